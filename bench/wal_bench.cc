// Write-ahead log commit throughput: writers each append one record under the engine's exclusive
// lock, release it and wait for durability with sync_through, so concurrent writers share
// fdatasyncs. BM_RawFdatasync measures the disk's own rate (one small write plus one fdatasync)
// in the same run, on the same directory, for comparison, and BM_RocksDbSyncedPut the same
// pattern through RocksDB's own group commit (WriteOptions.sync = true, one put per write).
//
// The directory is $KVORIL_BENCH_DIR, or a fresh one under /var/tmp (a real disk, not tmpfs).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

rocksdb::DB* rocks = nullptr;

void rocks_setup(const benchmark::State&) {
  fs::path dir = bench_dir() / ("rocksdb-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  rocksdb::Options o;
  o.create_if_missing = true;
  if (!rocksdb::DB::Open(o, dir.string(), &rocks).ok()) std::abort();
}

void rocks_teardown(const benchmark::State&) {
  delete rocks;
  rocks = nullptr;
  fs::remove_all(bench_dir() / ("rocksdb-" + std::to_string(::getpid())));
}

void BM_RocksDbSyncedPut(benchmark::State& state) {
  static std::atomic<std::uint64_t> next{0};
  std::string value(100, '\0');
  rocksdb::WriteOptions synced;
  synced.sync = true;
  for (auto _ : state) {
    std::uint64_t n = next.fetch_add(1);
    std::string key(16, 'k');
    std::memcpy(key.data(), &n, sizeof n);
    if (!rocks->Put(synced, key, value).ok()) {
      state.SkipWithError("RocksDB put failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RocksDbSyncedPut)
    ->Setup(rocks_setup)
    ->Teardown(rocks_teardown)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);

// After the runs: each writer count's rate beside one writer's (kvoril and RocksDB), kvoril
// against RocksDB, and the disk's raw rate.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  ScalingReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto rate = r.counters.find("items_per_second");
      if (rate == r.counters.end() || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      if (name == "BM_Commit") kvoril_[r.threads] = rate->second.value;
      if (name == "BM_RocksDbSyncedPut") rocksdb_[r.threads] = rate->second.value;
      if (name == "BM_RawFdatasync") raw_ = rate->second.value;
    }
  }
  void print() const {
    std::printf("\n%8s %14s %10s %14s %10s %9s\n", "writers", "kvoril/s", "vs 1", "rocksdb/s",
                "vs 1", "ratio");
    for (const auto& [threads, rate] : kvoril_) {
      auto peer = rocksdb_.find(threads);
      double peer_rate = peer == rocksdb_.end() ? 0 : peer->second;
      std::printf("%8d %14.0f %10.2f %14.0f %10.2f %9.2f\n", threads, rate,
                  scaling(kvoril_, threads), peer_rate, scaling(rocksdb_, threads),
                  peer_rate > 0 ? rate / peer_rate : 0);
    }
    std::printf("raw write + fdatasync: %.0f/s\n", raw_);
  }

 private:
  static double scaling(const std::map<int, double>& rates, int threads) {
    auto one = rates.find(1);
    auto it = rates.find(threads);
    return one == rates.end() || it == rates.end() || one->second == 0 ? 0
                                                                       : it->second / one->second;
  }
  std::map<int, double> kvoril_;
  std::map<int, double> rocksdb_;
  double raw_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
