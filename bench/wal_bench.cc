// Write-ahead log commit throughput: writers each append one record under the engine's exclusive
// lock, release it and wait for durability with sync_through, so concurrent writers share
// fdatasyncs. BM_RawFdatasync measures the disk's own rate (one small write plus one fdatasync)
// in the same run, on the same directory, for comparison.
//
// The directory is $KVORIL_BENCH_DIR, or a fresh one under /var/tmp (a real disk, not tmpfs).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "kvoril_storage/posfile.h"
#include "kvoril_storage/wal.h"

namespace {

namespace fs = std::filesystem;
using kvoril_storage::Hlc;
using kvoril_storage::wal::Wal;

fs::path bench_dir() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("KVORIL_BENCH_DIR")) return fs::path(d);
    std::string tmpl = "/var/tmp/kvoril-wal-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

struct Shared {
  std::unique_ptr<Wal> wal;
  std::mutex engine;  // stands for the owner's exclusive engine access
  std::atomic<std::uint64_t> stamp{1};
};
Shared* shared = nullptr;

void setup(const benchmark::State&) {
  fs::path dir = bench_dir() / ("wal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened =
      Wal::open(kvoril_storage::posfile::default_file_system(), dir, nullptr, false, 1 << 20);
  if (!opened) std::abort();
  shared = new Shared;
  shared->wal = std::move(opened->wal);
}

void teardown(const benchmark::State&) {
  fs::path dir = shared->wal->path().parent_path();
  delete shared;
  shared = nullptr;
  fs::remove_all(dir);
}

void BM_Commit(benchmark::State& state) {
  std::uint8_t key[16] = {'k'};
  std::uint8_t value[100] = {};
  std::uint64_t syncs_before = shared->wal->sync()->syncs();
  auto flush_time_before = shared->wal->sync()->flush_time();
  for (auto _ : state) {
    kvoril_storage::wal::WalSyncRef sync;
    kvoril_storage::wal::WalCommit commit;
    {
      std::lock_guard lock(shared->engine);
      auto c = shared->wal->append_op(Hlc{shared->stamp.fetch_add(1), 0}, key,
                                      std::span<const std::uint8_t>(value));
      if (!c) {
        state.SkipWithError(c.error().to_string().c_str());
        break;
      }
      commit = *c;
      sync = shared->wal->sync();
    }
    if (auto r = sync->sync_through(commit); !r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Commits served per flush, all writers together (approximate: writers finish at slightly
  // different times).
  if (state.thread_index() == 0) {
    double flushes = static_cast<double>(shared->wal->sync()->syncs() - syncs_before);
    double commits = static_cast<double>(state.iterations()) * state.threads();
    state.counters["commits_per_fdatasync"] = flushes > 0 ? commits / flushes : 0;
    // How long one flush takes with this many writers: beside the raw rate, it shows what the
    // disk gives a flush of a whole batch.
    double flush_us = std::chrono::duration<double, std::micro>(
                          shared->wal->sync()->flush_time() - flush_time_before)
                          .count();
    state.counters["us_per_fdatasync"] = flushes > 0 ? flush_us / flushes : 0;
  }
}
BENCHMARK(BM_Commit)
    ->Setup(setup)
    ->Teardown(teardown)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_RawFdatasync(benchmark::State& state) {
  fs::path path = bench_dir() / ("raw-" + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  if (::ftruncate(fd, 1 << 20) != 0) std::abort();  // preallocated, as the log is
  ::fsync(fd);
  char record[128] = {};
  off_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, record, sizeof record, offset) != static_cast<ssize_t>(sizeof record) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    offset = (offset + static_cast<off_t>(sizeof record)) % (1 << 20);
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_RawFdatasync)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
