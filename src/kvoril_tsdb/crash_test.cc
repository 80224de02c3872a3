// Crash loops. A forked child appends random batches with sync on and reports each batch before
// it sends it and once it is acknowledged; the parent SIGKILLs it at a random point and reopens
// the store, twice, checking every acknowledged sample, nothing unsent and no duplicate.
// Power loss in process: the fault-injecting file system fails every call from the n-th one of
// a flush, a merge job, a peer merge or a series deletion on, then crashes like a disk, for
// every n.

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

namespace posfile = kvoril_storage::posfile;
using Key = std::pair<int, std::int64_t>;  // (series number, timestamp)
using Model = std::map<Key, double>;

constexpr int kSeries = 6;
constexpr std::int64_t kLateWindow = 300;

Labels series_labels(int s) { return {{"job", "crash"}, {"s", std::to_string(s)}}; }

// The value is a function of the key, so the parent knows it without being told.
double value_of(int s, std::int64_t ts) { return static_cast<double>(ts) * 0.25 + s; }

// Small spans, a late window and a tiny head budget: flushes, snapshots, splits and merges
// happen every few batches.
TsdbOptions crash_options() {
  TsdbOptions o;
  o.block_span_ms = 2'000;
  o.ooo_window_ms = kLateWindow;
  o.head_memory_budget = 2'048;
  o.sync_wal = true;
  return o;
}

// Batches over fresh time per generator: timestamps are unique per series, and late ones lie
// inside the window behind the series' newest, so the store accepts every row.
class Generator {
 public:
  Generator(std::uint64_t seed, std::int64_t base) : rng_(seed) {
    for (int s = 0; s < kSeries; ++s) newest_[s] = base;
  }

  std::vector<std::pair<Key, double>> batch() {
    std::vector<std::pair<Key, double>> out;
    std::size_t n = 1 + rng_() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      int s = static_cast<int>(rng_() % kSeries);
      std::int64_t ts = newest_[s] + 1 + static_cast<std::int64_t>(rng_() % 60);
      if (rng_() % 5 == 0) {
        std::int64_t late = newest_[s] - 1 - static_cast<std::int64_t>(rng_() % (kLateWindow - 1));
        if (used_[s].insert(late).second) {
          out.push_back({{s, late}, value_of(s, late)});
          continue;
        }
      }
      newest_[s] = ts;
      used_[s].insert(ts);
      out.push_back({{s, ts}, value_of(s, ts)});
    }
    return out;
  }

  static std::vector<TsRow> rows(const std::vector<std::pair<Key, double>>& b) {
    std::vector<TsRow> out;
    for (const auto& [k, v] : b) out.push_back({series_labels(k.first), k.second, v});
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::int64_t newest_[kSeries];
  std::set<std::int64_t> used_[kSeries];
};

Result<Model> read_all(Tsdb& t) {
  auto all = t.query({}, kNoTs, std::numeric_limits<std::int64_t>::max());
  if (!all) return std::unexpected(all.error());
  Model m;
  for (const auto& [labels, samples] : *all) {
    int s = std::stoi(std::string(label_value(labels, "s")));
    std::int64_t prev = kNoTs;
    for (const Sample& x : samples) {
      // A (series, ts) read twice would show up as a repeated or falling timestamp.
      if (x.ts <= prev) return std::unexpected(TsdbError::other("repeated timestamp"));
      prev = x.ts;
      m[{s, x.ts}] = x.value;
    }
  }
  return m;
}

// Every acknowledged sample with its value, nothing beyond the acknowledged and the in-flight
// samples; in-flight ones found become part of the model.
void check_against(const Model& found, Model& acked, const Model& in_flight) {
  for (const auto& [k, v] : acked) {
    auto it = found.find(k);
    ASSERT_NE(it, found.end()) << "acknowledged sample lost: s" << k.first << " ts " << k.second;
    ASSERT_EQ(it->second, v) << "s" << k.first << " ts " << k.second;
  }
  for (const auto& [k, v] : found) {
    if (acked.count(k)) continue;
    auto it = in_flight.find(k);
    ASSERT_NE(it, in_flight.end()) << "unsent sample appeared: s" << k.first << " ts " << k.second;
    ASSERT_EQ(it->second, v);
    acked[k] = v;
  }
  ASSERT_EQ(found.size(), acked.size());
}

// The child: appends `batches` batches, reporting 2i before batch i and 2i+1 once it is
// acknowledged; then waits to be killed.
[[noreturn]] void run_writer(const std::filesystem::path& dir, std::uint64_t seed,
                             std::int64_t base, std::uint64_t batches, int fd) {
  auto opened = Tsdb::open(dir, crash_options());
  if (!opened) _exit(2);
  Generator g(seed, base);
  for (std::uint64_t i = 0; i < batches; ++i) {
    auto rows = Generator::rows(g.batch());
    std::uint64_t msg = 2 * i;
    if (::write(fd, &msg, sizeof msg) != sizeof msg) _exit(3);
    auto r = (*opened)->append_batch(rows);
    if (!r || r->appended != rows.size()) _exit(4);
    msg = 2 * i + 1;
    if (::write(fd, &msg, sizeof msg) != sizeof msg) _exit(5);
  }
  for (;;) ::pause();
}

void sigkill_loop(const std::filesystem::path& dir, std::uint64_t cycles, std::uint64_t batches) {
  std::filesystem::remove_all(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  Model acked;
  std::mt19937_64 rng(20261217);
  std::uint64_t blocks_seen = 0;
  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    std::uint64_t seed = rng();
    std::int64_t base = static_cast<std::int64_t>(cycle + 1) * 100'000'000;
    std::uint64_t kill_after = rng() % 3 == 0 ? batches : rng() % (batches + 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(dir, seed, base, batches, fds[1]);
    }
    ::close(fds[1]);
    std::uint64_t acks = 0;
    std::optional<std::uint64_t> sending;
    auto take = [&](std::uint64_t msg) {
      if (msg % 2 == 0) {
        sending = msg / 2;
      } else {
        acks = msg / 2 + 1;
        sending.reset();
      }
    };
    while (acks < kill_after) {
      std::uint64_t msg;
      if (::read(fds[0], &msg, sizeof msg) != sizeof msg) break;
      take(msg);
    }
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    for (std::uint64_t msg; ::read(fds[0], &msg, sizeof msg) == sizeof msg;) take(msg);
    ::close(fds[0]);
    ASSERT_GE(acks, kill_after);

    Generator g(seed, base);
    Model in_flight;
    for (std::uint64_t i = 0; i < acks + (sending ? 1 : 0); ++i) {
      for (const auto& [k, v] : g.batch()) (i < acks ? acked : in_flight)[k] = v;
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto t = Tsdb::open(dir, crash_options());
      ASSERT_TRUE(t) << t.error().to_string();
      auto found = read_all(**t);
      ASSERT_TRUE(found) << found.error().to_string();
      check_against(*found, acked, in_flight);
      if (::testing::Test::HasFatalFailure()) return;
      blocks_seen = std::max<std::uint64_t>(blocks_seen, (*t)->block_metas().size());
    }
    ::malloc_trim(0);
  }
  EXPECT_GT(blocks_seen, 0u);  // the loop did reach blocks, not only the log
  std::printf("%llu kill/reopen cycles, %zu acknowledged samples\n",
              static_cast<unsigned long long>(cycles), acked.size());
}

TEST(TsdbCrash, SigkilledWriterOnMemoryLosesNoAcknowledgedSample) {
  std::filesystem::path root = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  sigkill_loop(root / ("kvoril-tsdb-crash-" + std::to_string(::getpid())),
               base::testing::test_size("KVORIL_TSDB_CRASH_CYCLES", 40, 200), 120);
}

TEST(TsdbCrash, SigkilledWriterOnDiskLosesNoAcknowledgedSample) {
  // The working directory of the test run sits on the disk; fsyncs are real here.
  std::filesystem::path dir =
      std::filesystem::current_path() / ("kvoril-tsdb-crash-disk-" + std::to_string(::getpid()));
  sigkill_loop(dir, base::testing::test_size("KVORIL_TSDB_CRASH_DISK_CYCLES", 6, 30), 40);
}

// ---- Power loss over the fault-injecting file system ----

class PowerLoss {
 public:
  explicit PowerLoss(std::uint64_t seed) : seed_(seed) {
    fs_->set_crash_model(
        {.fate = posfile::CrashModel::Fate::kRandom, .seed = seed, .torn_pages = true});
  }

  std::unique_ptr<Tsdb> open() {
    TsdbOptions o = crash_options();
    o.head_memory_budget = 0;
    auto t = Tsdb::open("/d", o, fs_);
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? std::move(*t) : nullptr;
  }

  // Acknowledged batches that leave blocks, a snapshot and late samples behind; with
  // `blocks`, first that many level-0 blocks of one window, overlapping, for a merge job.
  std::unique_ptr<Tsdb> fill(int batches, int blocks = 0) {
    for (int b = 0; b < blocks; ++b) {
      block::SeriesChunks chunks;
      for (int s = 0; s < 2; ++s) {
        std::vector<Sample> samples;
        for (std::int64_t ts = 100 * b; ts < 100 * b + 150; ts += 10) {
          samples.push_back({ts, value_of(s, ts)});
          acked_[{s, ts}] = value_of(s, ts);
        }
        chunks.emplace_back(series_labels(s), *rechunk(samples, 2'000));
      }
      EXPECT_TRUE(fs_->create_dir_all("/d/blocks", 0777));
      EXPECT_TRUE(block::write_block(*fs_, "/d/blocks", b + 1, 0, std::move(chunks)));
    }
    auto t = open();
    Generator g(7, 1'000'000);
    for (int i = 0; i < batches; ++i) {
      auto b = g.batch();
      auto r = t->append_batch(Generator::rows(b));
      EXPECT_TRUE(r && r->appended == b.size());
      for (const auto& [k, v] : b) acked_[k] = v;
      // The step's file calls are counted from here: no seal of the filling may run into them.
      t->wait_sealed();
    }
    return t;
  }

  void crash_and_check() {
    fs_->clear_faults();
    fs_->crash();
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto t = open();
      ASSERT_TRUE(t);
      auto found = read_all(*t);
      ASSERT_TRUE(found) << found.error().to_string();
      check_against(*found, acked_, in_flight_);
    }
  }

  // A batch that lands in fresh spans: its call flushes at a span boundary and leaves the
  // batch's newer half in the head. Acknowledged when the call succeeds.
  void append_across_span(Tsdb& t) {
    std::vector<std::pair<Key, double>> b;
    for (int s = 0; s < kSeries; ++s) {
      for (std::int64_t ts : {9'000'000 + 1'990, 9'000'000 + 2'010, 9'000'000 + 1'995}) {
        b.push_back({{s, ts + s}, value_of(s, ts + s)});
      }
    }
    auto r = t.append_batch(Generator::rows(b));
    for (const auto& [k, v] : b) (r ? acked_ : in_flight_)[k] = v;
  }

  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
  Model acked_;
  Model in_flight_;
  std::uint64_t seed_;
};

// Runs `step` on a filled store once to count its file calls, then once per call with every call
// from that one on failing and a crash after.
template <class Step>
void crash_at_every_call(int batches, int blocks, Step step) {
  std::uint64_t calls = 0;
  {
    PowerLoss p(1);
    auto t = p.fill(batches, blocks);
    std::uint64_t before = p.fs_->calls(posfile::op::kAny);
    step(p, *t);
    calls = p.fs_->calls(posfile::op::kAny) - before;
  }
  ASSERT_GT(calls, 10u);
  for (std::uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    PowerLoss p(n);
    auto t = p.fill(batches, blocks);
    p.fs_->add_fault({.ops = posfile::op::kAny, .nth = n, .sticky = true});
    step(p, *t);
    t.reset();
    p.crash_and_check();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TsdbPowerLoss, CrashAtEveryCallOfAFlushKeepsEveryAcknowledgedSample) {
  crash_at_every_call(30, 0, [](PowerLoss& p, Tsdb& t) {
    p.append_across_span(t);
    (void)t.flush();
  });
}

TEST(TsdbPowerLoss, CrashAtEveryCallOfAMergeJobKeepsEveryAcknowledgedSample) {
  // Three overlapping level-0 blocks of one window.
  crash_at_every_call(0, 3, [](PowerLoss&, Tsdb& t) {
    ASSERT_EQ(t.block_metas().size(), 3u);
    t.compact_rounds(std::chrono::seconds(2));
  });
}

// The same, then `check` on a reopened store with the step's outcome.
template <class Step, class Check>
void crash_at_every_call_then(int batches, int blocks, Step step, Check check) {
  std::uint64_t calls = 0;
  {
    PowerLoss p(1);
    auto t = p.fill(batches, blocks);
    std::uint64_t before = p.fs_->calls(posfile::op::kAny);
    (void)step(p, *t);
    calls = p.fs_->calls(posfile::op::kAny) - before;
  }
  ASSERT_GT(calls, 10u);
  for (std::uint64_t n = 1; n <= calls + 1; ++n) {
    SCOPED_TRACE(n);
    PowerLoss p(n);
    auto t = p.fill(batches, blocks);
    p.fs_->add_fault({.ops = posfile::op::kAny, .nth = n, .sticky = true});
    bool succeeded = step(p, *t);
    EXPECT_TRUE(succeeded || n <= calls);
    t.reset();
    p.crash_and_check();
    if (::testing::Test::HasFatalFailure()) return;
    auto reopened = p.open();
    ASSERT_TRUE(reopened);
    check(p, *reopened, succeeded);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TsdbPowerLoss, CrashAtEveryCallOfAPeerMergeLeavesAllOfItOrNothing) {
  std::vector<std::pair<Key, double>> merged;
  for (int s = 0; s < kSeries; ++s) {
    for (std::int64_t ts = 500; ts < 900; ts += 7) merged.push_back({{s, ts}, value_of(s, ts)});
  }
  crash_at_every_call_then(
      20, 2,
      [&](PowerLoss& p, Tsdb& t) {
        auto r = t.merge_samples(Generator::rows(merged));
        for (const auto& [k, v] : merged) (r ? p.acked_ : p.in_flight_)[k] = v;
        return r.has_value();
      },
      [&](PowerLoss&, Tsdb& t, bool succeeded) {
        auto found = read_all(t);
        ASSERT_TRUE(found);
        std::size_t present = 0;
        for (const auto& [k, v] : merged) present += found->count(k);
        if (succeeded) {
          EXPECT_EQ(present, merged.size());
        } else {
          EXPECT_TRUE(present == 0 || present == merged.size()) << present;
        }
      });
}

TEST(TsdbPowerLoss, CrashAtEveryCallOfASeriesDeletionLeavesItDoneOrRepeatable) {
  const Labels deleted = series_labels(0);
  auto is_deleted = [](const Key& k) { return k.first == 0; };
  crash_at_every_call_then(
      20, 3,
      [&](PowerLoss& p, Tsdb& t) {
        // The deleted series' samples may or may not be found after a crash; no other may go.
        for (auto it = p.acked_.begin(); it != p.acked_.end();) {
          if (!is_deleted(it->first)) {
            ++it;
            continue;
          }
          p.in_flight_.insert(*it);
          it = p.acked_.erase(it);
        }
        return t.drop_series({deleted}).has_value();
      },
      [&](PowerLoss& p, Tsdb& t, bool succeeded) {
        std::erase_if(p.acked_, [&](const auto& e) { return is_deleted(e.first); });
        auto found = read_all(t);
        ASSERT_TRUE(found);
        bool any_left = std::any_of(found->begin(), found->end(),
                                    [&](const auto& e) { return is_deleted(e.first); });
        EXPECT_FALSE(succeeded && any_left);
        // A repeat completes, durably.
        ASSERT_TRUE(t.drop_series({deleted}));
        for (int round = 0; round < 2; ++round) {
          auto after = read_all(t);
          ASSERT_TRUE(after);
          Model rest = *after;
          EXPECT_EQ(std::erase_if(rest, [&](const auto& e) { return is_deleted(e.first); }), 0u);
          check_against(rest, p.acked_, {});
          if (round == 0) {
            p.fs_->crash();
            auto again = p.open();
            ASSERT_TRUE(again);
            auto reread = read_all(*again);
            ASSERT_TRUE(reread);
            EXPECT_TRUE(std::none_of(reread->begin(), reread->end(),
                                     [&](const auto& e) { return is_deleted(e.first); }));
            check_against(*reread, p.acked_, {});
          }
        }
      });
}

}  // namespace
}  // namespace kvoril_tsdb::store
