// Crash loop on the real file system: a child process writes and syncs, the parent kills it with
// SIGKILL at a random moment and reopens the engine, over and over in one directory. Every write
// the child saw acknowledged (its commit synced) must be there after every reopen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "kvoril_storage/engine.h"

namespace kvoril_storage::engine {
namespace {

constexpr int kCycles = 100;
constexpr std::uint64_t kFirstCycleKeys = 10000;

std::string key_of(int cycle, std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "c%03d-%06llu", cycle, static_cast<unsigned long long>(i));
  return buf;
}

// Values are derived from the key so the parent knows them without being told.
std::string value_of(const std::string& key, std::uint64_t max_len) {
  std::uint64_t h = std::hash<std::string>{}(key);
  std::string v(max_len == 0 ? 0 : h % (max_len + 1), '\0');
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>('a' + (h >> (i % 50)) % 26);
  return v;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Small memtables: the writer is also killed inside freezes, flushes, compactions and MANIFEST
// rewrites, and reopening replays only what no table holds yet.
EngineOptions crash_options() {
  EngineOptions o;
  o.flush_threshold_bytes = 1024 * 1024;
    return o;
}

// The child: writes `count` keys in batches, syncs each batch and reports the acknowledged count
// through the pipe; then writes further keys it never syncs, and waits to be killed.
[[noreturn]] void run_writer(const std::filesystem::path& dir, int cycle, std::uint64_t count,
                             std::uint64_t max_len, std::uint64_t seed, int ack_fd) {
  auto opened = Engine::open_with_options(dir, crash_options());
  if (!opened) _exit(2);
  Engine& e = **opened;
  std::mt19937_64 rng(seed);
  std::uint64_t i = 0;
  while (i < count) {
    std::uint64_t batch = std::min<std::uint64_t>(count - i, 1 + rng() % 64);
    std::optional<PendingCommit> last;
    for (std::uint64_t j = 0; j < batch; ++j, ++i) {
      std::string k = key_of(cycle, i);
      auto put = e.put_deferred(bytes(k), bytes(value_of(k, max_len)));
      if (!put) _exit(3);
      last = put->pending;
    }
    if (!last->sync()) _exit(4);
    std::uint64_t acked = i;
    if (::write(ack_fd, &acked, sizeof acked) != sizeof acked) _exit(5);
  }
  for (std::uint64_t j = 0; j < 20; ++j) {
    std::string k = "unacked-" + key_of(cycle, j);
    if (!e.put_deferred(bytes(k), bytes(value_of(k, max_len)))) _exit(6);
  }
  for (;;) ::pause();
}

TEST(StorageEngineCrash, SigkilledWriterLosesNoAcknowledgedWrite) {
  // A process kill leaves the page cache intact, so memory-backed storage shows the same
  // outcome as a disk and keeps a hundred cycles of disk flushes fast; power loss is the
  // in-memory file system's crash() in the other engine tests.
  std::filesystem::path root = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  std::filesystem::path dir = root / ("kvoril-engine-crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::map<std::string, std::string> acked;
  std::mt19937_64 rng(20261216);
  auto started = std::chrono::steady_clock::now();

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    std::uint64_t count = cycle == 0 ? kFirstCycleKeys : 1 + rng() % 100;
    std::uint64_t max_len = rng() % 8 == 0 ? 1000 : rng() % 150;
    // Killed once everything is acknowledged, or at a random point on the way.
    std::uint64_t kill_after = rng() % 2 == 0 ? count : rng() % (count + 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(dir, cycle, count, max_len, rng(), fds[1]);
    }
    ::close(fds[1]);
    std::uint64_t seen = 0;
    while (seen < kill_after) {
      std::uint64_t n;
      ssize_t r = ::read(fds[0], &n, sizeof n);
      if (r != sizeof n) break;  // the child ended early: checked below
      seen = n;
    }
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    // Acknowledgements sent before the kill are still in the pipe.
    for (std::uint64_t n; ::read(fds[0], &n, sizeof n) == sizeof n;) seen = n;
    ::close(fds[0]);
    ASSERT_GE(seen, kill_after);
    for (std::uint64_t i = 0; i < seen; ++i) {
      std::string k = key_of(cycle, i);
      acked[k] = value_of(k, max_len);
    }

    auto opened = Engine::open_with_options(dir, crash_options());
    ASSERT_TRUE(opened) << opened.error().to_string();
    Engine& e = **opened;
    auto all = e.scan_versioned_with_tombstones();
    ASSERT_TRUE(all) << all.error().to_string();
    Hlc largest{};
    std::size_t found = 0;
    auto want = acked.begin();
    for (const auto& entry : *all) {
      largest = std::max(largest, entry.stamp);
      std::string k(entry.key.begin(), entry.key.end());
      while (want != acked.end() && want->first < k) {
        ADD_FAILURE() << "acknowledged write lost: " << want->first;
        ++want;
      }
      if (want != acked.end() && want->first == k) {
        ASSERT_TRUE(entry.ver.is_value()) << k;
        ASSERT_EQ(std::string(entry.ver.value->begin(), entry.ver.value->end()), want->second)
            << k;
        ++found;
        ++want;
      }
    }
    ASSERT_EQ(found, acked.size());
    EXPECT_GT(e.clock().now(), largest);
    opened->reset();
    all->clear();
    all->shrink_to_fit();
    // Hand the freed heap back before the next fork, or the child copies it page by page.
    ::malloc_trim(0);
  }
  std::filesystem::remove_all(dir);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d kill/reopen cycles, %zu acknowledged writes, %.1f s\n", kCycles, acked.size(),
              secs);
}

}  // namespace
}  // namespace kvoril_storage::engine
