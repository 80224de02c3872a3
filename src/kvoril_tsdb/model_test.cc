// The store against an in-memory model: random appends, flushes, compaction rounds, retention
// and late-window changes and reopens. The most recent accepted write of a (series, ts) is what
// reads return, compaction never changes a read, and retention removes exactly the blocks that
// end before its cutoff.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

using Key = std::pair<int, std::int64_t>;
constexpr int kSeries = 4;

Labels labels_of(int s) { return {{"m", "x"}, {"s", std::to_string(s)}}; }

class TsdbModel : public testutil::StoreFixture, public ::testing::WithParamInterface<int> {
 protected:
  std::map<Key, double> read(Tsdb& t, std::int64_t from, std::int64_t to) {
    std::map<Key, double> out;
    auto r = t.query({}, from, to);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return out;
    for (const auto& [labels, samples] : *r) {
      int s = std::stoi(std::string(label_value(labels, "s")));
      for (const Sample& x : samples) EXPECT_TRUE(out.emplace(Key{s, x.ts}, x.value).second);
    }
    return out;
  }

  // Reads equal the model at and after the highest retention cutoff; below it blocks may have
  // expired, so reads there only hold samples the model knows.
  void check(Tsdb& t) {
    std::map<Key, double> got = read(t, kNoTs, std::numeric_limits<std::int64_t>::max());
    for (const auto& [k, v] : model_) {
      if (k.second < cutoff_) continue;
      auto it = got.find(k);
      ASSERT_NE(it, got.end()) << "lost s" << k.first << " ts " << k.second;
      ASSERT_EQ(it->second, v) << "s" << k.first << " ts " << k.second;
    }
    for (const auto& [k, v] : got) {
      auto it = model_.find(k);
      ASSERT_NE(it, model_.end()) << "unknown s" << k.first << " ts " << k.second;
      if (k.second >= cutoff_) ASSERT_EQ(it->second, v);
    }
  }

  void note_cutoff(Tsdb& t) {
    auto retention = t.retention_ms();
    if (!retention || t.max_ts() == kNoTs) return;
    std::int64_t newest = std::min<std::int64_t>(t.max_ts(), now_wall_ms());
    cutoff_ = std::max(cutoff_, newest - *retention);
  }

  std::map<Key, double> model_;
  std::int64_t cutoff_ = kNoTs;
};

TEST_P(TsdbModel, ReadsFollowTheModelThroughEveryOperation) {
  std::mt19937_64 rng(GetParam());
  options_.block_span_ms = 1'000;
  options_.ooo_window_ms = 200;
  options_.head_memory_budget = rng() % 2 ? 0 : 1'500;
  auto t = open();
  ASSERT_TRUE(t);
  std::int64_t clock = 0;
  std::uint64_t flushes = 0;
  bool merged = false;
  for (int step = 0; step < 1'500; ++step) {
    std::uint64_t op = rng() % 100;
    if (op < 70) {
      // One row, so the outcome says whether it was taken: mostly new, sometimes late, sometimes
      // an old timestamp rewritten.
      int s = static_cast<int>(rng() % kSeries);
      std::int64_t ts = clock;
      std::uint64_t kind = rng() % 10;
      if (kind < 6) {
        clock += 1 + static_cast<std::int64_t>(rng() % 40);
        ts = clock;
      } else if (kind < 9) {
        ts = clock - static_cast<std::int64_t>(rng() % 400);
      } else {
        ts = clock - static_cast<std::int64_t>(rng() % 5'000);
      }
      double v = static_cast<double>(rng() % 1'000) / 4;
      auto r = t->append_batch_with_flush({{labels_of(s), ts, v}});
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->appended + r->rejected_out_of_order, 1u);
      if (r->appended == 1) model_[{s, ts}] = v;
      if (!r->flushed.empty()) flushes++;
      note_cutoff(*t);
    } else if (op < 76) {
      // A batch of every series past all data: always taken.
      std::vector<TsRow> rows;
      clock += 1 + static_cast<std::int64_t>(rng() % 900);
      for (int s = 0; s < kSeries; ++s) rows.push_back({labels_of(s), clock, double(step)});
      auto r = t->append_batch(rows);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->appended, rows.size());
      for (int s = 0; s < kSeries; ++s) model_[{s, clock}] = step;
      note_cutoff(*t);
    } else if (op < 84) {
      auto before = t->block_metas();
      ASSERT_TRUE(t->flush());
      note_cutoff(*t);
      if (auto retention = t->retention_ms(); retention && t->max_ts() != kNoTs) {
        std::int64_t cut = std::min<std::int64_t>(t->max_ts(), now_wall_ms()) - *retention;
        for (const auto& old : before) {
          if (old.max_ts >= cut) continue;
          for (const auto& now : t->block_metas()) EXPECT_NE(now.seq, old.seq) << "expired";
        }
      }
      flushes++;
    } else if (op < 92) {
      // A seal still under way may expire blocks; only the compaction may run in between.
      t->wait_sealed();
      auto before = read(*t, kNoTs, std::numeric_limits<std::int64_t>::max());
      t->compact_rounds(rng() % 2 ? std::chrono::nanoseconds(0) : std::chrono::seconds(2));
      ASSERT_EQ(read(*t, kNoTs, std::numeric_limits<std::int64_t>::max()), before);
    } else if (op < 95) {
      std::uint64_t r = rng() % 3;
      // A seal under way applies the retention it finds; the model's cutoff follows the old one.
      t->wait_sealed();
      t->set_retention_ms(r == 0 ? std::nullopt : std::optional<std::int64_t>(r * 3'000));
      t->set_ooo_window_ms(static_cast<std::int64_t>(rng() % 3) * 150);
    } else {
      options_.retention_ms = t->retention_ms();
      options_.ooo_window_ms = t->ooo_window_ms();
      t.reset();
      t = open();
      ASSERT_TRUE(t);
    }
    check(*t);
    if (HasFatalFailure()) return;
    ASSERT_EQ(t->stats().maintenance_errors, 0u);
    for (const auto& m : t->block_metas()) merged = merged || m.level > 0;
    if (step % 100 == 0) {
      // A random range reads as the model's slice of it.
      std::int64_t from = cutoff_ == kNoTs ? clock / 2 : std::max(cutoff_, clock / 2);
      std::int64_t to = from + static_cast<std::int64_t>(rng() % 3'000);
      std::map<Key, double> want;
      for (const auto& [k, v] : model_)
        if (k.second >= from && k.second <= to) want[k] = v;
      EXPECT_EQ(read(*t, from, to), want);
    }
  }
  EXPECT_GT(flushes, 10u);
  EXPECT_TRUE(merged);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TsdbModel, ::testing::Range(1, 9));

}  // namespace
}  // namespace kvoril_tsdb::store
