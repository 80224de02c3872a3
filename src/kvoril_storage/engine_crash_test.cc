// Crash loops. On the real file system: a child process writes and syncs, the parent kills it
// with SIGKILL at a random moment and reopens the engine, over and over in one directory. Every
// write the child saw acknowledged (its commit synced) must be there after every reopen.
// Power loss, in process: the fault-injecting file system fails every call from a random one on
// (the process dies there) and then crashes like a disk; with the WAL archive on, every
// acknowledged write must also reach the archive exactly once, in order.

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_storage/archive.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/fault_fs.h"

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

// ---- Power loss over the fault-injecting file system ----

struct AckedWrite {
  std::string key;
  std::string value;
  Hlc stamp;
};

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

class PowerLoss {
 public:
  // A whole cycle makes some 400 to 900 file system calls: most die on the way, some at the end.
  static constexpr std::uint64_t kKillRange = 1000;

  PowerLoss(posfile::CrashModel model, bool at_rest) : rng_(model.seed), at_rest_(at_rest) {
    fs_->set_crash_model(model);
  }

  EngineOptions options() const {
    EngineOptions o;
    o.fs = fs_;
    o.flush_threshold_bytes = 2048;  // freezes, flushes and compactions in every cycle
    o.l0_trigger = 3;
    // Small targets: compactions write several tables and move tables down whole, so kills
    // land inside them.
    o.level_base_bytes = 6000;
    o.target_table_bytes = 2048;
    o.wal_archive_dir = "/archive";
    o.wal_archive_max_lag_secs = 0;
    if (at_rest_) {
      crypto::KeyBytes k;
      k.fill(7);
      o.keyring = crypto::Keyring{crypto::Kek(k)};
      o.at_rest = true;
    }
    return o;
  }

  // One life of the engine: open, check, write until the process dies at a random call.
  void cycle(int n) {
    auto opened = Engine::open_with_options(dir_, options());
    ASSERT_TRUE(opened) << "cycle " << n << ": " << opened.error().to_string();
    Engine& e = **opened;
    check_acked(e);
    check_unacked_batches(e);
    if (::testing::Test::HasFailure()) return;

    fs_->add_fault({.ops = posfile::op::kAny, .nth = 1 + rng_() % kKillRange, .sticky = true});
    std::uint64_t i = 0;
    bool alive = true;
    for (int step = 0; step < 16 && alive; ++step) {
      std::uint64_t batch = 1 + rng_() % 12;
      std::vector<AckedWrite> written;
      std::optional<PendingCommit> last;
      if (rng_() % 2 == 0) {
        // One logged batch: whatever the crash keeps of it, it keeps all or nothing.
        std::vector<BatchOp> ops;
        for (std::uint64_t j = 0; j < batch; ++j, ++i) {
          std::string k = key_of(n, i);
          std::string v = value_of(k, rng_() % 4 == 0 ? 600 : 40);
          ops.push_back({bytes(k), bytes(v)});
          written.push_back({k, v, Hlc{}});
        }
        auto put = e.write_batch(std::move(ops));
        alive = put.has_value() && put->pending.sync().has_value();
        if (!alive) {
          unacked_batches_.push_back(std::move(written));
          break;
        }
        for (std::size_t j = 0; j < written.size(); ++j) written[j].stamp = put->stamps[j];
        ++batches_;
      } else {
        for (std::uint64_t j = 0; j < batch && alive; ++j, ++i) {
          std::string k = key_of(n, i);
          std::string v = value_of(k, rng_() % 4 == 0 ? 600 : 40);
          auto put = e.put_deferred(bytes(k), bytes(v));
          if (!put) {
            alive = false;
            break;
          }
          written.push_back({k, v, put->stamp});
          last = put->pending;
        }
        if (!alive || !last) break;
        alive = last->sync().has_value();
        if (!alive) break;
      }
      for (auto& w : written) acked_.push_back(std::move(w));
      switch (rng_() % 8) {
        case 0:
          alive = e.flush().has_value();
          break;
        case 1:
          alive = e.freeze().has_value();
          break;
        case 2:
          (void)e.archive_catch_up();
          break;
        default:
          break;
      }
    }
    if (!alive) ++killed_;
    deepest_ = std::max(deepest_, e.level_tables().size());
    for (const auto& level : e.level_tables()) widest_ = std::max(widest_, level.size());
    opened->reset();
    fs_->clear_faults();
    fs_->crash();
  }

  // Every acknowledged write reads back as written.
  void check_acked(const Engine& e) {
    for (const auto& w : acked_) {
      auto got = e.get_versioned(bytes(w.key));
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_TRUE(got->has_value()) << "acknowledged write lost: " << w.key;
      ASSERT_EQ((*got)->stamp, w.stamp) << w.key;
      ASSERT_TRUE((*got)->ver.is_value()) << w.key;
      ASSERT_EQ(std::string((*got)->ver.value->begin(), (*got)->ver.value->end()), w.value);
    }
  }

  // A batch that was never acknowledged is found whole or not at all, never in part.
  void check_unacked_batches(const Engine& e) {
    for (const auto& batch : unacked_batches_) {
      std::size_t found = 0;
      for (const auto& w : batch) {
        auto got = e.get(bytes(w.key));
        ASSERT_TRUE(got) << got.error().to_string();
        if (*got) {
          ++found;
          ASSERT_EQ(std::string((*got)->begin(), (*got)->end()), w.value) << w.key;
        }
      }
      ASSERT_TRUE(found == 0 || found == batch.size())
          << found << " of " << batch.size() << " writes of a batch survived, from "
          << batch.front().key;
    }
    unacked_batches_.clear();
  }

  // After a last clean flush: the archive's segments, in number order, hold every acknowledged
  // write once, in the order they were acknowledged, and no record twice.
  void check_archive() {
    auto opened = Engine::open_with_options(dir_, options());
    ASSERT_TRUE(opened) << opened.error().to_string();
    Engine& e = **opened;
    check_acked(e);
    check_unacked_batches(e);
    ASSERT_TRUE(e.flush());
    EXPECT_EQ(e.archive_catch_up(), 0u);
    EXPECT_TRUE(e.archive_pending().empty());

    auto archive = wal_archive::WalArchive::open(fs_, "/archive", "t1");
    ASSERT_TRUE(archive);
    std::optional<crypto::Keyring> keyring = options().keyring;
    std::map<std::pair<std::string, Hlc>, std::uint64_t> seen;  // record -> position
    std::uint64_t position = 0;
    std::uint64_t segments = 0;
    for (const auto& seg : archive->segments()) {
      ++segments;
      auto streamed = wal_archive::stream_segment(
          *fs_, seg.path, keyring ? &*keyring : nullptr,
          [&](wal::WalRecord&& r) -> wal::Result<wal::Visit> {
            std::string k(r.key.begin(), r.key.end());
            auto [it, fresh] = seen.emplace(std::pair{k, r.stamp}, position++);
            EXPECT_TRUE(fresh) << "archived twice: " << k << " (segment " << seg.seq << ")";
            return wal::Visit::kContinue;
          });
      ASSERT_TRUE(streamed) << streamed.error().to_string();
    }
    std::optional<std::uint64_t> previous;
    for (const auto& w : acked_) {
      auto it = seen.find({w.key, w.stamp});
      ASSERT_NE(it, seen.end()) << "acknowledged write missing from the archive: " << w.key;
      if (previous) {
        ASSERT_GT(it->second, *previous) << "out of order in the archive: " << w.key;
      }
      previous = it->second;
    }
    EXPECT_GT(segments, 1u);
  }

  std::size_t acked() const { return acked_.size(); }
  std::uint64_t killed() const { return killed_; }
  std::size_t deepest() const { return deepest_; }
  std::size_t widest() const { return widest_; }
  std::uint64_t batches() const { return batches_; }

 private:
  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
  std::filesystem::path dir_ = "/data/t1";
  std::mt19937_64 rng_;
  bool at_rest_;
  std::uint64_t killed_ = 0;  // cycles that died at their kill point, not at their end
  std::size_t deepest_ = 0;   // most levels below level 0 seen
  std::size_t widest_ = 0;    // most tables in one level seen
  std::vector<AckedWrite> acked_;
  std::vector<std::vector<AckedWrite>> unacked_batches_;  // checked at the next open
  std::uint64_t batches_ = 0;        // acknowledged batches
};

void run_power_loss(bool in_order) {
  std::uint64_t first = env_count("KVORIL_POWER_LOSS_FIRST_SEED", 1);
  std::uint64_t seeds = base::testing::test_size("KVORIL_POWER_LOSS_SEEDS", 4, 20);
  int restarts = static_cast<int>(env_count("KVORIL_POWER_LOSS_RESTARTS", 24));
  std::size_t acked = 0;
  std::uint64_t killed = 0;
  std::size_t deepest = 0, widest = 0;
  std::uint64_t batches = 0;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Every third seed encrypts the log and the tables.
    PowerLoss loop({.seed = seed, .torn_pages = seed % 2 == 0, .in_order = in_order},
                   seed % 3 == 0);
    ::testing::internal::CaptureStderr();  // the dying engine's failure lines
    for (int n = 0; n < restarts && !::testing::Test::HasFailure(); ++n) loop.cycle(n);
    if (!::testing::Test::HasFailure()) loop.check_archive();
    std::string log = ::testing::internal::GetCapturedStderr();
    if (::testing::Test::HasFailure()) {
      std::printf("%s", log.c_str());
      return;
    }
    acked += loop.acked();
    killed += loop.killed();
    deepest = std::max(deepest, loop.deepest());
    widest = std::max(widest, loop.widest());
    batches += loop.batches();
  }
  // The kills must have met a tree of several levels and levels of several tables.
  EXPECT_GE(deepest, 2u);
  EXPECT_GE(widest, 2u);
  EXPECT_GT(acked, 0u);
  EXPECT_GT(killed, 0u);
  EXPECT_GT(batches, 0u);
  std::printf("%llu seeds x %d restarts (%llu killed mid-way), %zu acknowledged writes\n",
              static_cast<unsigned long long>(seeds), restarts,
              static_cast<unsigned long long>(killed), acked);
}

TEST(StorageEngineCrash, PowerLossKeepsEveryAcknowledgedWriteAndArchivesItOnceInOrder) {
  run_power_loss(/*in_order=*/true);
}

// Pages of the active log reaching the disk out of order leave a damaged record with valid ones
// after it; recovery must take that as a torn tail. Disabled until the log recovers it so.
TEST(StorageEngineCrash, PowerLossWithPagesPersistedOutOfOrder) {
  run_power_loss(/*in_order=*/false);
}

}  // namespace
}  // namespace kvoril_storage::engine
