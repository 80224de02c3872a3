// The seal at a span boundary runs beside appends and queries: held at each of its steps, the
// store takes writes, answers reads with every sample once, and a crash there loses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

using Step = Tsdb::SealStep;
namespace op = kvoril_storage::posfile::op;

constexpr std::int64_t kBoundary = 7'200'000;
constexpr int kSeries = 20;

Labels series(int i) { return {{"s", std::to_string(i)}}; }

// Holds the seal thread at each of a list of points in turn, a point being the nth arrival at a
// step counted from the hold before it, until the test releases it.
class SealLatch {
 public:
  void arm(std::vector<std::pair<Step, int>> holds) {
    std::lock_guard lock(mu_);
    holds_ = std::move(holds);
  }
  void on_step(Step s) {
    std::unique_lock lock(mu_);
    if (next_ >= holds_.size() || s != holds_[next_].first || ++seen_ != holds_[next_].second)
      return;
    seen_ = 0;
    const std::size_t mine = ++next_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= mine; });
  }
  // Whether the seal reached its kth hold. A bound for a broken seal only: a held seal arrives
  // as soon as the thread runs.
  bool wait_held(std::size_t k = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return next_ >= k; });
  }
  void release(std::size_t through = std::numeric_limits<std::size_t>::max()) {
    std::lock_guard lock(mu_);
    released_ = std::max(released_, through);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Step, int>> holds_;
  std::size_t next_ = 0;
  int seen_ = 0;
  std::size_t released_ = 0;
};

using Model = std::map<Labels, std::map<std::int64_t, double>>;

struct HoldCase {
  const char* name;
  Step step;
  int nth;
  // Whether the block is listed at that point.
  bool listed;
};

// Between two cut slices, before the block write, before it is listed, between two snapshot
// slices, before the snapshot is synced and the watermark moves.
const HoldCase kHolds[] = {
    {"cut", Step::kCut, 2, false},      {"write", Step::kWrite, 1, false},
    {"list", Step::kList, 1, false},    {"snapshot", Step::kSnapshot, 2, true},
    {"finish", Step::kFinish, 1, true},
};

class TsdbSeal : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    options_.seal_slice = 4;
    options_.ooo_window_ms = 8'000'000;
  }

  std::unique_ptr<Tsdb> open_latched() {
    auto t = open();
    if (!t) return t;
    t->set_seal_hook([latch = latch_](Step s) { latch->on_step(s); });
    return t;
  }

  void append(Tsdb& t, const std::vector<TsRow>& rows) {
    auto r = t.append_batch(rows);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->appended, rows.size());
    for (const TsRow& row : rows) model_[row.labels][row.ts] = row.value;
  }

  // One sample per series before the boundary, then the crossing sample, with the seal held.
  void fill_and_cross(Tsdb& t, const HoldCase& c, const HoldCase* later = nullptr) {
    std::vector<TsRow> rows;
    for (int i = 0; i < kSeries; ++i) rows.push_back({series(i), 1'000 + i, 1.0 * i});
    append(t, rows);
    t.wait_sealed();
    std::vector<std::pair<Step, int>> holds{{c.step, c.nth}};
    if (later) holds.emplace_back(later->step, later->nth);
    latch_->arm(std::move(holds));
    append(t, {{series(0), kBoundary + 500, -1}});
    ASSERT_TRUE(latch_->wait_held()) << "the seal never reached its step";
  }

  // Appends of every kind while the seal is held: in order behind the boundary, late before it
  // (into series cut already and series not yet cut), and a new series.
  void append_while_held(Tsdb& t) {
    std::vector<TsRow> rows;
    for (int i = 0; i < kSeries; ++i) rows.push_back({series(i), kBoundary + 1'000 + i, 100.0 + i});
    append(t, rows);
    rows.clear();
    for (int i = 0; i < kSeries; i += 3) rows.push_back({series(i), 2'000 + i, 200.0 + i});
    append(t, rows);
    append(t, {{series(kSeries), kBoundary + 3'000, 300}});
  }

  void expect_model(Tsdb& t) {
    Model found;
    for (const auto& [labels, samples] : everything(t)) {
      for (const Sample& s : samples) {
        EXPECT_TRUE(found[labels].emplace(s.ts, s.value).second) << "twice: " << s.ts;
      }
    }
    EXPECT_EQ(found, model_);
  }

  std::shared_ptr<SealLatch> latch_ = std::make_shared<SealLatch>();
  Model model_;
};

TEST_F(TsdbSeal, HeldAtEachStepAppendsAndQueriesGoOnAndSeeEachSampleOnce) {
  for (const HoldCase& c : kHolds) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    latch_ = std::make_shared<SealLatch>();
    model_.clear();
    auto t = open_latched();
    ASSERT_TRUE(t);
    struct Release {
      SealLatch& latch;
      ~Release() { latch.release(); }
    } release{*latch_};
    fill_and_cross(*t, c);
    if (HasFatalFailure()) return;
    // The samples before the boundary are in the head until the block is listed, then only in
    // the block.
    EXPECT_EQ(t->block_metas().size(), c.listed ? 1u : 0u);
    EXPECT_EQ(t->head_min_ts(), c.listed ? kBoundary + 500 : 1'000);
    expect_model(*t);
    append_while_held(*t);
    expect_model(*t);
    latch_->release();
    t->wait_sealed();
    EXPECT_EQ(t->stats().flush_errors, 0u);
    ASSERT_EQ(t->block_metas().size(), 1u);
    expect_model(*t);
    for (int reopen = 0; reopen < 2; ++reopen) {
      t.reset();
      t = open();
      ASSERT_TRUE(t);
      expect_model(*t);
    }
    // What stayed behind the boundary goes at the next flush, once.
    ASSERT_TRUE(t->flush());
    EXPECT_EQ(t->head_min_ts(), std::nullopt);
    expect_model(*t);
  }
}

// Appends while the seal is held at one step, then a crash at the same step or a later one: the
// seal thread's next file call fails, the unsynced bytes go, and the reopened store holds every
// acknowledged sample once.
TEST_F(TsdbSeal, ACrashAtEachStepLosesNothing) {
  for (std::size_t at = 0; at < std::size(kHolds); ++at) {
    for (std::size_t crash = at; crash < std::size(kHolds); ++crash) {
      const HoldCase& c = kHolds[at];
      SCOPED_TRACE(std::string("appends at ") + c.name + ", crash at " + kHolds[crash].name);
      fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
      latch_ = std::make_shared<SealLatch>();
      model_.clear();
      auto t = open_latched();
      ASSERT_TRUE(t);
      struct Release {
        SealLatch& latch;
        ~Release() { latch.release(); }
      } release{*latch_};
      fill_and_cross(*t, c, crash == at ? nullptr : &kHolds[crash]);
      if (HasFatalFailure()) return;
      append_while_held(*t);
      if (crash != at) {
        latch_->release(1);
        ASSERT_TRUE(latch_->wait_held(2)) << "the seal never reached " << kHolds[crash].name;
      }
      fs_->add_fault({.ops = op::kAny, .nth = 1, .sticky = true});
      latch_->release();
      t->wait_sealed();
      t.reset();
      fs_->clear_faults();
      fs_->crash();
      for (int reopen = 0; reopen < 2; ++reopen) {
        t = open();
        ASSERT_TRUE(t);
        expect_model(*t);
        t.reset();
      }
      // The reopened store seals and flushes what it replayed, once more losing nothing.
      t = open();
      ASSERT_TRUE(t->append_batch({{series(0), 2 * kBoundary + 1, 7}}));
      model_[series(0)][2 * kBoundary + 1] = 7;
      t->wait_sealed();
      ASSERT_TRUE(t->flush());
      t.reset();
      t = open();
      expect_model(*t);
    }
  }
}

// A flush under the lock (here a full late-sample buffer) takes over a held seal: it writes
// everything itself, the seal's own block is never listed nor left behind, and the chunks the
// seal had handed over are the head's own again for the seals after it.
TEST_F(TsdbSeal, AFlushUnderTheLockTakesOverAHeldSeal) {
  for (const HoldCase& c : kHolds) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    latch_ = std::make_shared<SealLatch>();
    model_.clear();
    auto t = open_latched();
    ASSERT_TRUE(t);
    struct Release {
      SealLatch& latch;
      ~Release() { latch.release(); }
    } release{*latch_};
    fill_and_cross(*t, c);
    if (HasFatalFailure()) return;
    append_while_held(*t);
    std::vector<TsRow> late;
    for (std::int64_t i = 0; i <= static_cast<std::int64_t>(kOooBufferCap); ++i)
      late.push_back({series(1), 10'000 + i, 1.0 * i});
    append(*t, late);
    EXPECT_EQ(t->block_metas().size(), c.listed ? 2u : 1u) << "no flush took the seal over";
    expect_model(*t);
    latch_->release();
    t->wait_sealed();
    EXPECT_EQ(t->stats().flush_errors, 0u);
    auto listed = fs_->list_dir("/d/blocks");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), t->block_metas().size());
    expect_model(*t);
    // Samples between the two boundaries, in chunks behind what the seal had handed over.
    std::vector<TsRow> rows;
    for (int i = 0; i < kSeries; ++i) rows.push_back({series(i), kBoundary + 5'000 + i, 1.5 * i});
    append(*t, rows);
    append(*t, {{series(0), 2 * kBoundary + 1, 9}});
    t->wait_sealed();
    expect_model(*t);
    t.reset();
    t = open();
    ASSERT_TRUE(t);
    expect_model(*t);
  }
}

}  // namespace
}  // namespace kvoril_tsdb::store
