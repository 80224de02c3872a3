#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

namespace op = kvoril_storage::posfile::op;

const Labels kA{{"host", "a"}};
const Labels kB{{"host", "b"}};
const Labels kC{{"host", "c"}};

class TsdbIngest : public testutil::StoreFixture {
 protected:
  AppendOutcome append(Tsdb& t, std::vector<TsRow> rows) {
    auto r = t.append_batch_with_flush(rows);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : AppendOutcome{};
  }
};

TEST_F(TsdbIngest, CrossingASpanFlushesEverythingBeforeIt) {
  auto t = open();
  ASSERT_TRUE(t);
  AppendOutcome first = append(*t, {{kA, 1'000, 1.5}});
  EXPECT_EQ(first.appended, 1u);
  EXPECT_TRUE(first.flushed.empty());
  t->wait_sealed();
  EXPECT_EQ(t->flushed_through(), 0);
  EXPECT_FALSE(fs_->exists("/d/blocks/b-00000001"));

  // The crossing call asks for the seal; the chunks it wrote come with the next call.
  EXPECT_TRUE(append(*t, {{kA, 7'200'500, 2.5}}).flushed.empty());
  t->wait_sealed();
  AppendOutcome second = append(*t, {});
  EXPECT_TRUE(fs_->exists("/d/blocks/b-00000001"));
  EXPECT_EQ(t->flushed_through(), 7'200'000);
  ASSERT_EQ(second.flushed.size(), 1u);
  EXPECT_EQ(second.flushed[0].first, kA);
  ASSERT_EQ(second.flushed[0].second.size(), 1u);
  EXPECT_EQ(second.flushed[0].second[0].min_ts, 1'000);
  EXPECT_EQ(second.flushed[0].second[0].count, 1u);
  EXPECT_EQ(t->head_min_ts(), 7'200'500);

  t.reset();
  t = open();
  ASSERT_TRUE(t);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{1'000, 7'200'500}));
  EXPECT_EQ(all[0].second[0].value, 1.5);
  EXPECT_EQ(t->head_min_ts(), 7'200'500);  // the block's sample did not come back
  EXPECT_EQ(t->flushed_through(), 7'200'000);
}

TEST_F(TsdbIngest, FullLateBufferFlushesTheWholeHeadAndTheRowStillCounts) {
  options_.ooo_window_ms = 1'000'000;
  auto t = open();
  ASSERT_TRUE(t);
  append(*t, {{kA, 100'000, 0.0}, {kB, 100'000, 0.0}});
  std::vector<TsRow> late;
  for (int i = 0; i < 512; ++i) late.push_back({kA, 1'000 + i, double(i)});
  AppendOutcome filled = append(*t, late);
  EXPECT_EQ(filled.appended, 512u);
  EXPECT_TRUE(filled.flushed.empty());

  AppendOutcome o = append(*t, {{kA, 50'000, 9.0}});
  EXPECT_EQ(o.appended, 1u);
  EXPECT_EQ(o.rejected_out_of_order, 0u);
  ASSERT_EQ(o.flushed.size(), 2u);  // both series, the whole head
  EXPECT_EQ(t->block_metas().size(), 1u);
  EXPECT_EQ(t->block_metas()[0].samples, 514u);
  EXPECT_EQ(t->stats().series, 1u);  // only the new entry for the retried row
  EXPECT_EQ(t->head_min_ts(), 50'000);

  t.reset();
  t = open();
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second.size(), 514u);
  EXPECT_EQ(all[0].second[512].ts, 50'000);
  EXPECT_EQ(all[0].second[512].value, 9.0);
}

TEST_F(TsdbIngest, HeadOverItsBudgetIsFlushedToNoLiveSeries) {
  options_.head_memory_budget = 200;
  auto t = open();
  ASSERT_TRUE(t);
  AppendOutcome o = append(*t, {{kA, 10, 1}, {kB, 10, 2}, {kC, 10, 3}});
  EXPECT_EQ(o.flushed.size(), 3u);
  EXPECT_EQ(t->stats().series, 0u);
  EXPECT_EQ(t->head_bytes(), 0u);
  EXPECT_EQ(t->flushed_through(), 11);
  // Gone from the head, a flushed series keeps its history: an older sample is out of order,
  // a newer one in order.
  AppendOutcome again = append(*t, {{kA, 5, 4}, {kA, 12, 5}});
  EXPECT_EQ(again.appended, 1u);
  EXPECT_EQ(again.rejected_out_of_order, 1u);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{10, 12}));
}

TEST_F(TsdbIngest, RowsAreCountedByTheirFate) {
  struct Case {
    const char* name;
    std::int64_t window;
    std::uint64_t limit;
    std::vector<TsRow> rows;
    AppendCounts want;
  } cases[] = {
      {"same timestamp twice", 0, 10, {{kA, 10, 1}, {kA, 10, 2}}, {1, 1, 0}},
      {"older row, no window", 0, 10, {{kA, 10, 1}, {kA, 9, 2}}, {1, 1, 0}},
      {"late row inside the window", 5, 10, {{kA, 10, 1}, {kA, 6, 2}}, {2, 0, 0}},
      {"late row at the window's edge", 5, 10, {{kA, 10, 1}, {kA, 5, 2}}, {1, 1, 0}},
      {"series over the limit", 0, 2, {{kA, 1, 1}, {kB, 1, 1}, {kC, 1, 1}, {kA, 2, 1}}, {3, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    options_.ooo_window_ms = c.window;
    options_.max_series = c.limit;
    auto t = open();
    ASSERT_TRUE(t);
    auto r = t->append_batch(c.rows);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->appended, c.want.appended);
    EXPECT_EQ(r->rejected_out_of_order, c.want.rejected_out_of_order);
    EXPECT_EQ(r->rejected_series_limit, c.want.rejected_series_limit);
    TsdbStats s = t->stats();
    EXPECT_EQ(s.samples_appended, c.want.appended);
    EXPECT_EQ(s.samples_rejected, c.want.rejected_out_of_order + c.want.rejected_series_limit);
    // What was counted as appended is what a reopened store reads back.
    t.reset();
    t = open();
    std::uint64_t stored = 0;
    for (const auto& [labels, samples] : everything(*t)) stored += samples.size();
    EXPECT_EQ(stored, c.want.appended);
  }
}

// A sample already flushed to a block is judged as the head judges its own: sent again as it
// was it is a no-op, with another value it is a duplicate and the block's value stays, and a
// series gone from the head still refuses what lies before its window.
TEST_F(TsdbIngest, FlushedSamplesAreJudgedAsHeadSamplesAre) {
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    const char* name;
    std::vector<TsRow> before;  // then the whole head is flushed
    std::vector<TsRow> probe;
    std::uint64_t appended, out_of_order, duplicate;
    std::vector<std::pair<std::int64_t, double>> want;  // kA afterwards
  } cases[] = {
      {"repeat of a flushed sample", {{kA, 1'000, 1}, {kA, 2'000, 2}}, {{kA, 1'000, 1}}, 1, 0, 0,
       {{1'000, 1}, {2'000, 2}}},
      {"rewrite of a flushed sample", {{kA, 1'000, 1}, {kA, 2'000, 2}}, {{kA, 1'000, 5}}, 0, 1, 1,
       {{1'000, 1}, {2'000, 2}}},
      {"rewrite of the newest flushed sample", {{kA, 1'000, 1}, {kA, 2'000, 2}}, {{kA, 2'000, 7}},
       0, 1, 1, {{1'000, 1}, {2'000, 2}}},
      {"new time between flushed samples", {{kA, 1'000, 1}, {kA, 2'000, 2}}, {{kA, 1'500, 3}}, 1,
       0, 0, {{1'000, 1}, {1'500, 3}, {2'000, 2}}},
      {"older than the window of a flushed series", {{kA, 1'000, 1}, {kA, 5'000'000, 2}},
       {{kA, 5'000'000 - kHour, 3}}, 0, 1, 0, {{1'000, 1}, {5'000'000, 2}}},
      {"just inside the window of a flushed series", {{kA, 1'000, 1}, {kA, 5'000'000, 2}},
       {{kA, 5'000'001 - kHour, 3}}, 1, 0, 0, {{1'000, 1}, {5'000'001 - kHour, 3}, {5'000'000, 2}}},
      {"another series' block is no history", {{kB, 1'000, 1}}, {{kA, 1'000, 4}}, 1, 0, 0,
       {{1'000, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    options_.ooo_window_ms = kHour;
    auto t = open();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->append_batch(c.before));
    ASSERT_TRUE(t->flush());
    ASSERT_EQ(t->stats().series, 0u);
    auto r = t->append_batch(c.probe);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->appended, c.appended);
    EXPECT_EQ(r->rejected_out_of_order, c.out_of_order);
    EXPECT_EQ(r->refusals.duplicate, c.duplicate);
    for (int reopened = 0; reopened < 2; ++reopened) {
      std::vector<std::pair<std::int64_t, double>> got;
      for (const auto& [labels, samples] : everything(*t))
        if (labels == kA)
          for (const Sample& x : samples) got.emplace_back(x.ts, x.value);
      EXPECT_EQ(got, c.want);
      t.reset();
      t = open();
      ASSERT_TRUE(t);
    }
  }
}

// A series still in the head whose older samples went to a block keeps them as sent.
TEST_F(TsdbIngest, ALiveSeriesRefusesRewritesOfItsFlushedSamples) {
  options_.ooo_window_ms = 8'000'000;
  auto t = open();
  ASSERT_TRUE(t);
  append(*t, {{kA, 1'000, 1}});
  append(*t, {{kA, 7'200'500, 2}});
  t->wait_sealed();
  ASSERT_EQ(t->block_metas().size(), 1u);
  auto r = t->append_batch({{kA, 1'000, 9}, {kA, 1'000, 1}, {kA, 2'000, 3}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->appended, 2u);
  EXPECT_EQ(r->refusals.duplicate, 1u);
  EXPECT_EQ(r->refusals.first_duplicate_ts, 1'000);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::pair<std::int64_t, double>> got;
  for (const Sample& x : all[0].second) got.emplace_back(x.ts, x.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, double>>{
                     {1'000, 1}, {2'000, 3}, {7'200'500, 2}}));
}

// Rows that change place, appear and vanish between batches still reach their own series,
// before and after a reopen: a position's previous series is only ever a guess.
TEST_F(TsdbIngest, RowsReachTheirSeriesWhateverTheirPosition) {
  auto t = open();
  ASSERT_TRUE(t);
  const std::vector<std::vector<TsRow>> batches = {
      {{kA, 1, 10}, {kB, 1, 20}},
      {{kB, 2, 21}, {kA, 2, 11}},
      {{kC, 3, 30}, {kA, 3, 12}, {kB, 3, 22}},
      {{kA, 4, 13}},
      {{kA, 5, 14}, {kC, 5, 31}, {kB, 5, 23}},
  };
  for (const auto& b : batches) ASSERT_EQ(append(*t, b).appended, b.size());
  const std::vector<std::pair<Labels, std::vector<std::pair<std::int64_t, double>>>> want = {
      {kA, {{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}}},
      {kB, {{1, 20}, {2, 21}, {3, 22}, {5, 23}}},
      {kC, {{3, 30}, {5, 31}}},
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "live" : "reopened");
    auto got = everything(*t);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first);
      std::vector<std::pair<std::int64_t, double>> samples;
      for (const Sample& s : got[i].second) samples.emplace_back(s.ts, s.value);
      EXPECT_EQ(samples, want[i].second);
    }
    t.reset();
    t = open();
    ASSERT_TRUE(t);
  }
  EXPECT_EQ(t->stats().series, 3u);
}

TEST_F(TsdbIngest, EmptyBatchStillSyncsAndFlushesNothing) {
  auto t = open();
  ASSERT_TRUE(t);
  std::uint64_t syncs = fs_->calls(op::kSyncData);
  auto r = t->append_batch({});
  ASSERT_TRUE(r);
  EXPECT_EQ(fs_->calls(op::kSyncData), syncs + 1);
  EXPECT_EQ(t->flushed_through(), kNoTs);
  EXPECT_EQ(fs_->contents("/d/wal/00000001.wal")->size(), 0u);
}

// Appends that overlap share their log syncs, and every one reported as done survives a crash
// that loses whatever was not synced.
TEST_F(TsdbIngest, ConcurrentAppendsShareSyncsAndSurviveACrash) {
  fs_->set_crash_model({.fate = kvoril_storage::posfile::CrashModel::Fate::kLose});
  auto t = open();
  ASSERT_TRUE(t);
  fs_->set_flush_time(std::chrono::milliseconds(10));
  constexpr int kThreads = 8;
  constexpr int kCalls = 12;
  const std::uint64_t syncs_before = fs_->calls(op::kSyncData);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      const Labels mine{{"writer", std::to_string(w)}};
      for (int i = 0; i < kCalls; ++i) {
        auto r = t->append_batch({{mine, 1'000 + i, 1.0 * i}});
        if (!r || r->appended != 1) failed++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  const std::uint64_t syncs = fs_->calls(op::kSyncData) - syncs_before;
  // One sync per call would be 96; waiting calls are covered by the sync that follows theirs.
  EXPECT_LT(syncs, static_cast<std::uint64_t>(kThreads * kCalls) / 2);
  fs_->set_flush_time(std::chrono::microseconds(0));
  t.reset();
  fs_->crash();
  t = open();
  ASSERT_TRUE(t);
  const auto got = everything(*t);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [labels, samples] : got) {
    SCOPED_TRACE(labels[0].second);
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(kCalls));
  }
}

namespace posfile = kvoril_storage::posfile;

// Once armed, holds the first `hold` data syncs of log segments until opened, and counts the
// syncs started and ended from then on, and the descriptors the held ones went through.
struct SyncGate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  std::uint64_t hold = 1;
  std::uint64_t held = 0;  // syncs waiting at the gate
  bool open = false;
  std::uint64_t started = 0;
  std::uint64_t ended = 0;
  std::set<const void*> held_through;
  // Held syncs (by the order they reached the gate, from 0) let through before `open`, and the
  // one that then fails instead of syncing.
  std::set<std::uint64_t> let_through;
  std::optional<std::uint64_t> failing;
};

class GatedFile final : public posfile::File {
 public:
  GatedFile(posfile::FileRef inner, std::shared_ptr<SyncGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  posfile::Result<std::size_t> read_at(std::span<std::uint8_t> b, std::uint64_t o) override {
    return inner_->read_at(b, o);
  }
  posfile::Result<std::size_t> write_at(std::span<const std::uint8_t> b, std::uint64_t o) override {
    return inner_->write_at(b, o);
  }
  posfile::Result<void> sync_data() override {
    {
      std::unique_lock lock(gate_->mu);
      if (!gate_->armed) return inner_->sync_data();
      if (const std::uint64_t at = gate_->started++; at < gate_->hold) {
        gate_->held++;
        gate_->held_through.insert(this);
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return gate_->open || gate_->let_through.contains(at); });
        if (gate_->failing == at) {
          gate_->ended++;
          gate_->cv.notify_all();
          return std::unexpected(kvoril_storage::StorageError::io_errno(5));
        }
      }
    }
    auto r = inner_->sync_data();
    std::lock_guard lock(gate_->mu);
    if (gate_->armed) gate_->ended++;
    gate_->cv.notify_all();
    return r;
  }
  posfile::Result<void> sync_all() override { return inner_->sync_all(); }
  posfile::Result<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  posfile::Result<std::uint64_t> len() override { return inner_->len(); }

 private:
  posfile::FileRef inner_;
  std::shared_ptr<SyncGate> gate_;
};

// Gates the data syncs of the log's segments; everything else goes straight through.
class GatedFs final : public posfile::FileSystem {
 public:
  GatedFs(std::shared_ptr<posfile::FaultFs> inner, std::shared_ptr<SyncGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  posfile::Result<posfile::FileRef> open(const std::filesystem::path& path,
                                const posfile::OpenOptions& options) override {
    auto f = KV_TRY(inner_->open(path, options));
    if (path.extension() != ".wal") return f;
    return posfile::FileRef(std::make_shared<GatedFile>(std::move(f), gate_));
  }
  posfile::Result<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_->rename(a, b);
  }
  posfile::Result<void> remove_file(const std::filesystem::path& p) override {
    return inner_->remove_file(p);
  }
  posfile::Result<void> hard_link(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_->hard_link(a, b);
  }
  posfile::Result<void> create_dir_all(const std::filesystem::path& p, std::uint32_t mode) override {
    return inner_->create_dir_all(p, mode);
  }
  posfile::Result<void> remove_dir_all(const std::filesystem::path& p) override {
    return inner_->remove_dir_all(p);
  }
  posfile::Result<std::vector<std::string>> list_dir(const std::filesystem::path& p) override {
    return inner_->list_dir(p);
  }
  posfile::Result<void> sync_dir(const std::filesystem::path& p) override { return inner_->sync_dir(p); }
  posfile::Result<posfile::Stat> stat(const std::filesystem::path& p) override { return inner_->stat(p); }

 private:
  std::shared_ptr<posfile::FaultFs> inner_;
  std::shared_ptr<SyncGate> gate_;
};

// A call logged while syncs are under way starts one of its own, on a descriptor of its own,
// until kSyncsAtOnce run; calls logged while that many run are all covered by the one sync that
// follows, and none returns before a sync that started after its records were logged.
TEST_F(TsdbIngest, CallsLoggedDuringSyncsSyncBesideThemThenShareTheNextOne) {
  fs_->set_crash_model({.fate = posfile::CrashModel::Fate::kLose});
  constexpr int kAtOnce = Tsdb::kSyncsAtOnce;
  auto gate = std::make_shared<SyncGate>();
  gate->hold = kAtOnce;
  auto opened = Tsdb::open(kDir, options_, std::make_shared<GatedFs>(fs_, gate));
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::unique_ptr<Tsdb> t = std::move(*opened);
  constexpr int kLate = 6;
  constexpr int kThreads = kAtOnce + kLate;
  auto labels_of = [](int w) { return Labels{{"writer", std::to_string(w)}}; };
  // The first append also flushes the empty span before it, with syncs of its own.
  ASSERT_TRUE(t->append_batch({{kA, 1'000, 0}}));
  t->wait_sealed();
  {
    std::lock_guard lock(gate->mu);
    gate->armed = true;
  }
  // What each call saw of the syncs when it returned: started, ended.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen(kThreads);
  // One byte per writer: the bits of a vector<bool> share words, and writers setting theirs at
  // once can lose each other's.
  std::vector<char> ok(kThreads, 0);
  std::vector<std::string> outcome(kThreads);
  auto call = [&](int w) {
    auto r = t->append_batch({{labels_of(w), 2'000, 1.0 * w}});
    ok[w] = r && r->appended == 1;
    outcome[w] = r ? "appended " + std::to_string(r->appended) + ", out of order " +
                         std::to_string(r->rejected_out_of_order)
                   : r.error().to_string();
    std::lock_guard lock(gate->mu);
    seen[w] = {gate->started, gate->ended};
  };
  std::vector<std::thread> writers;
  auto release = [&] {
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    for (auto& w : writers) w.join();
  };
  // Each call starts while the syncs before it are held.
  for (int w = 0; w < kAtOnce; ++w) {
    writers.emplace_back(call, w);
    std::unique_lock lock(gate->mu);
    if (!gate->cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return gate->held == static_cast<std::uint64_t>(w + 1); })) {
      ADD_FAILURE() << "call " << w << " waited for the " << gate->held
                    << " sync(s) under way instead of syncing beside them";
      lock.unlock();
      release();
      return;
    }
  }
  EXPECT_EQ(gate->held_through.size(), static_cast<std::size_t>(kAtOnce))
      << "syncs side by side went through one descriptor";
  const std::uint64_t syncs_before = gate->started;
  for (int w = kAtOnce; w < kThreads; ++w) writers.emplace_back(call, w);
  // A sample in the head is logged: both happen in one hold of the store's lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (everything(*t).size() < static_cast<std::size_t>(kThreads + 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(everything(*t).size(), static_cast<std::size_t>(kThreads + 1));
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->started, syncs_before) << "a call synced past the syncs under way";
  }
  release();
  for (int w = 0; w < kThreads; ++w) EXPECT_TRUE(ok[w]) << w << ": " << outcome[w];
  EXPECT_LE(gate->started, syncs_before + 1) << "the calls that waited synced one by one";
  for (int w = 0; w < kAtOnce; ++w) EXPECT_GE(seen[w].second, 1u) << w;
  for (int w = kAtOnce; w < kThreads; ++w) {
    SCOPED_TRACE(w);
    // The held syncs began before this call logged: only a later one, ended, vouches for it.
    EXPECT_GE(seen[w].second, 2u);
  }
  t.reset();
  fs_->crash();
  t = open();
  ASSERT_TRUE(t);
  EXPECT_EQ(everything(*t).size(), static_cast<std::size_t>(kThreads + 1));
}

// Syncs side by side count in the order they began: the kernel may tell only the earlier one
// of a write-back error on pages the later one's target covers, so when the earlier fails, the
// later one's call fails too, even though its own sync ended first and well.
TEST_F(TsdbIngest, ALaterSyncEndingWellStandsOnlyOnceEveryEarlierOneDid) {
  auto gate = std::make_shared<SyncGate>();
  gate->hold = 2;
  gate->failing = 0;
  auto opened = Tsdb::open(kDir, options_, std::make_shared<GatedFs>(fs_, gate));
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::unique_ptr<Tsdb> t = std::move(*opened);
  ASSERT_TRUE(t->append_batch({{kA, 1'000, 0}}));
  t->wait_sealed();
  {
    std::lock_guard lock(gate->mu);
    gate->armed = true;
  }
  std::optional<Result<AppendCounts>> first, second;
  std::thread a([&] { first = t->append_batch({{kB, 2'000, 1}}); });
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->held == 1; }));
  }
  std::thread b([&] { second = t->append_batch({{kC, 2'000, 1}}); });
  bool beside = false;
  {
    // The second sync runs and ends while the first is still held.
    std::unique_lock lock(gate->mu);
    beside = gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->held == 2; });
    if (beside) {
      gate->let_through.insert(1);
      gate->cv.notify_all();
      beside = gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->ended == 1; });
    }
    gate->open = true;
  }
  gate->cv.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(beside) << "the second call's sync did not run beside the first";
  EXPECT_FALSE(*first);
  ASSERT_FALSE(*second) << "a call reported durable while an earlier sync failed";
  EXPECT_TRUE(second->error().to_string().starts_with("io error: ")) << second->error().to_string();
  EXPECT_FALSE(t->append_batch({{kA, 3'000, 2}}));
}

// Grouped samples land as the same rows one at a time would, counted by their fate.
TEST_F(TsdbIngest, GroupedSamplesLandAsRowsWould) {
  auto grouped = open();
  ASSERT_TRUE(grouped);
  const std::vector<SeriesSamples> series = {
      {kA, {{1, 10}, {2, 11}, {3, 12}}},
      {kB, {}},
      {kB, {{5, 20}, {4, 19}}},  // the second is out of order
      {kA, {{4, 13}}},
  };
  auto out = grouped->append_series_with_flush(series);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->appended, 5u);
  EXPECT_EQ(out->rejected_out_of_order, 1u);
  const auto got = everything(*grouped);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, kA);
  EXPECT_EQ(timestamps(got[0].second), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(got[1].first, kB);
  EXPECT_EQ(timestamps(got[1].second), (std::vector<std::int64_t>{5}));
  grouped.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(everything(*reopened).size(), 2u);
}

TEST_F(TsdbIngest, AFailedLogSyncFailsEveryLaterWriteUntilReopen) {
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 1, 1}}));
  fs_->add_fault({.ops = op::kSyncData, .nth = 1});
  auto failed = t->append_batch({{kA, 2, 2}});
  ASSERT_FALSE(failed);
  std::string first = failed.error().to_string();
  EXPECT_TRUE(first.starts_with("io error: ")) << first;
  // The fault was one-shot, yet the store keeps refusing with the first error.
  auto later = t->append_batch({{kA, 3, 3}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), first);
  auto flushed = t->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), first);
  EXPECT_TRUE(t->block_metas().empty());

  t.reset();
  t = open();
  ASSERT_TRUE(t);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].second.front().ts, 1);
  EXPECT_TRUE(t->append_batch({{kA, 4, 4}}));
}

// More late samples of kA, before its sample at 10'000, than its out-of-order buffer holds:
// appending them forces a flush.
std::vector<TsRow> overflowing_late_rows() {
  std::vector<TsRow> late;
  for (int i = 0; i < 600; ++i) late.push_back({kA, 5'000 + i, 2});
  return late;
}

// The flush an overflowing out-of-order buffer forces follows the log's sync: when that sync
// fails, no block holds the samples of the call reported failed.
TEST_F(TsdbIngest, AFailedSyncBeforeAForcedFlushLeavesNoBlock) {
  options_.ooo_window_ms = 10'000;
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 10'000, 1}}));
  const std::vector<TsRow> late = overflowing_late_rows();
  fs_->add_fault({.ops = op::kSyncData, .path_contains = ".wal"});
  ASSERT_FALSE(t->append_batch(late));
  t.reset();
  t = open();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->block_metas().empty());
  const auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{10'000}));
}

// A forced flush whose log sync would overlap a leader's must wait for it: when the leader's
// sync fails, the flush's own sync may not vouch for the log, and the call that waited on the
// leader is told of the failure, not that its sample is durable.
TEST_F(TsdbIngest, AFlushSyncNeverOverlapsAFailingLeaderSync) {
  options_.ooo_window_ms = 10'000;
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 10'000, 1}}));
  const std::vector<TsRow> late = overflowing_late_rows();
  // Every sync takes long enough for the calls below to pile up behind the first; that one
  // fails, and the forced flush's block write fails too, so its sync's success is all that
  // could vouch for the waiting call.
  fs_->set_flush_time(std::chrono::milliseconds(400));
  fs_->add_fault({.ops = op::kSyncData, .path_contains = ".wal"});
  fs_->add_fault({.ops = op::kOpen | op::kCreateDir, .path_contains = "tmp-b-"});
  std::optional<Result<AppendCounts>> leader, waiter;
  std::thread a([&] { leader = t->append_batch({{kB, 10'000, 1}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread c([&] { waiter = t->append_batch({{kC, 10'000, 1}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto forced = t->append_batch(late);
  a.join();
  c.join();
  fs_->set_flush_time(std::chrono::microseconds(0));
  EXPECT_FALSE(*leader);
  EXPECT_FALSE(*waiter) << "a sample reported durable after the only sync for it failed";
  EXPECT_FALSE(forced);
  EXPECT_FALSE(t->append_batch({{kA, 10'001, 3}}));
}

}  // namespace
}  // namespace kvoril_tsdb::store
