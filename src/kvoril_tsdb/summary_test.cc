/*
 * Checks that a series' summary depends on its resolved samples and not on where they are stored.
 * Most tests lay out blocks, open a store, perhaps append to its head, and compare the result with
 * a summary built from a plain sample list. Others count file operations to prove digests are
 * cached, or inject open failures to force the query fallback. The last one compares both paths
 * over random layouts, before and after compaction.
 */
#include "kvoril_tsdb/summary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kvoril_tsdb/test_util.h"

namespace kvoril_tsdb::store {
namespace {

namespace op = kvoril_storage::posfile::op;
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

const Labels kA{{"host", "a"}};
const Labels kB{{"host", "b"}};

// Uses the same hashing as the store, so comparisons against it test placement and duplicate
// handling; the hash itself is pinned by the constant in KnownSeriesAndBitExactValues. The
// argument is a copy because normalizing reorders it.
SeriesSummary summary_of(std::vector<Sample> samples) {
  normalize(samples);
  SeriesDigest d = digest_of(samples);
  return {d.count, d.hash};
}

class TsdbSummary : public testutil::StoreFixture {
 protected:
  // An error is recorded as a test failure and then looks like an absent series to the caller.
  std::optional<SeriesSummary> summary(Tsdb& t, const Labels& labels) {
    auto s = t.series_summary(labels);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : std::nullopt;
  }
};

TEST(TsdbSampleHash, KnownSeriesAndBitExactValues) {
  SeriesSummary s = summary_of({{1000, 1.0}, {2000, 2.0}, {3000, 3.0}});
  EXPECT_EQ(s.count, 3u);
  // A fixed value, so that any change to the mixing shows up here even though the other tests
  // would still agree with themselves.
  EXPECT_EQ(s.hash, 0x9678537BB2FEEDCFull);
  EXPECT_NE(sample_hash({100, 0.0}), sample_hash({100, -0.0}));
  // Negative timestamps hash their two's-complement pattern, and the shift is logical.
  EXPECT_NE(sample_hash({-1, 1.0}), sample_hash({1, 1.0}));
}

// Sorted stably, timestamp 10 has the values 2, 5 and timestamp 30 has 1, 3, 6; the last of each
// run stays, giving 5 and 6.
TEST(TsdbNormalize, KeepsTheFirstPositionWithTheLastValue) {
  std::vector<Sample> s{{30, 1}, {10, 2}, {30, 3}, {20, 4}, {10, 5}, {30, 6}};
  normalize(s);
  EXPECT_EQ(s, (std::vector<Sample>{{10, 5}, {20, 4}, {30, 6}}));
  std::vector<Sample> empty;
  normalize(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(digest_of(empty).count, 0u);
  EXPECT_EQ(digest_of(empty).hash, 0u);
}

TEST_F(TsdbSummary, OneBlockAndTheSameSamplesSplitOverTwoGiveEqualSummaries) {
  std::vector<Sample> all{{10, 1}, {20, 2}, {30, 3}, {40, 4}};
  put_block(1, kA, all);
  auto one = open();
  std::optional<SeriesSummary> whole = summary(*one, kA);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, summary_of(all));
  // The first store is closed before its file system is replaced by an empty one, where block 1
  // can be written again with other contents.
  one.reset();

  fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
  put_block(1, kA, {{10, 1}, {20, 2}});
  // The ranges [10,20] and [30,40] do not meet, so the two digests are combined without any region
  // being re-read.
  put_block(2, kA, {{30, 3}, {40, 4}});
  auto two = open();
  EXPECT_EQ(summary(*two, kA), whole);
}

TEST_F(TsdbSummary, AHeadValueWinsOverABlockValueAndCountsOnce) {
  // For kB the blocks hold 1 and 2 samples and share timestamp 100. The hashes of the shared
  // sample cancel in the plain XOR, so without the overlap correction the count would be 3 and the
  // hash that of timestamp 200 alone.
  put_block(2, kB, {{100, 1.0}});
  put_block(3, kB, {{100, 1.0}, {200, 2.0}});
  auto t = open();
  // The head's samples first: an append refuses to rewrite what a block holds, a peer's merge
  // does not look at the head.
  ASSERT_TRUE(t->append_batch({{kA, 100, 2.0}, {kA, 120, 3.0}}));
  ASSERT_TRUE(t->merge_samples({{kA, 50, 9}, {kA, 100, 1.0}, {kA, 150, 8}}));
  // Five samples went in for four timestamps: at 100 the head's 2.0 must replace the merged 1.0.
  EXPECT_EQ(summary(*t, kA), summary_of({{50, 9}, {100, 2.0}, {120, 3.0}, {150, 8}}));
  // Two blocks holding the same sample.
  EXPECT_EQ(summary(*t, kB), summary_of({{100, 1.0}, {200, 2.0}}));
}

TEST_F(TsdbSummary, ZeroAndNegativeZeroDiffer) {
  put_block(1, kA, {{100, 0.0}});
  put_block(2, kB, {{100, -0.0}});
  auto t = open();
  auto a = summary(*t, kA);
  auto b = summary(*t, kB);
  ASSERT_TRUE(a && b);
  // The two values compare equal as doubles, so only the bit-based hash can tell the series apart.
  EXPECT_EQ(a->count, b->count);
  EXPECT_NE(a->hash, b->hash);
}

TEST_F(TsdbSummary, ASeriesNowhereGivesNothingAndSummariesListTheRestInLabelOrder) {
  put_block(1, kB, {{10, 1}});
  auto t = open();
  // kA lives only in the head and kB only in a block, so the listing has to join both sources and
  // still put kA first.
  ASSERT_TRUE(t->append_batch({{kA, 20, 2}}));
  EXPECT_EQ(summary(*t, {{"host", "c"}}), std::nullopt);
  // Pair order is part of identity.
  EXPECT_EQ(summary(*t, {{"a", "1"}, {"host", "a"}}), std::nullopt);
  auto all = t->series_summaries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, kA);
  EXPECT_EQ((*all)[0].second, summary_of({{20, 2}}));
  EXPECT_EQ((*all)[1].first, kB);
  EXPECT_EQ((*all)[1].second, summary_of({{10, 1}}));
}

TEST_F(TsdbSummary, BlockDigestsAreComputedOnceForAllTheBlocksSeries) {
  put_series_block(1, {{kA, {{10, 1}, {20, 2}}}, {kB, {{15, 3}}}});
  auto t = open();
  ASSERT_TRUE(summary(*t, kA));
  // Taken after the first summary, which has already read the block for both series. With a single
  // piece there is no overlap to read, so the later calls must leave this count unchanged.
  std::uint64_t reads = fs_->calls(op::kOpen | op::kRead);
  EXPECT_EQ(summary(*t, kB), summary_of({{15, 3}}));
  EXPECT_EQ(summary(*t, kA), summary_of({{10, 1}, {20, 2}}));
  EXPECT_EQ(fs_->calls(op::kOpen | op::kRead), reads);
}

TEST_F(TsdbSummary, AnUnreadableChunkFileFallsBackToTheQueryPath) {
  put_block(1, kA, {{10, 1}, {20, 2}});
  put_block(2, kA, {{20, 5}, {30, 3}});
  auto t = open();
  // The fast path's first open fails; the query path reads both blocks.
  fs_->add_fault({.ops = op::kOpen, .nth = 1, .path_contains = "chunks.dat"});
  // Timestamp 20 is in both blocks, and block 2's value 5 wins on the query path as it would on
  // the fast one.
  EXPECT_EQ(summary(*t, kA), summary_of({{10, 1}, {20, 5}, {30, 3}}));
  // Failing for the query path too, the error is reported.
  fs_->clear_faults();
  put_block(3, kB, {{10, 1}});
  // Block 3 was written beneath the running store, which is opened anew to take it in; the fault
  // is set only after that.
  t.reset();
  t = open();
  // A sticky fault outlasts the fast path's attempt and makes the query's open fail as well.
  fs_->add_fault({.ops = op::kOpen, .sticky = true, .path_contains = "chunks.dat"});
  auto r = t->series_summary(kB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TsdbError::Kind::Io);
}

// The fast path against the query path, over random placements of the same samples: the head,
// one block, several overlapping blocks, before and after compaction.
TEST_F(TsdbSummary, PiecesAgreeWithTheQueryPathOverRandomPlacements) {
  // The seed is fixed, so a failing round number can be reproduced.
  std::mt19937_64 rng(44);
  const std::vector<Labels> series{kA, kB, {{"host", "c"}}};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    int blocks = static_cast<int>(rng() % 5);
    // With no blocks the head must be used, or there would be nowhere to place a sample and the
    // modulo below would divide by zero.
    bool use_head = blocks == 0 || rng() % 2 == 0;
    std::map<int, std::vector<std::pair<Labels, std::vector<Sample>>>> placed;
    std::vector<TsRow> head_rows;
    for (const Labels& l : series) {
      std::int64_t ts = static_cast<std::int64_t>(rng() % 50);
      int n = static_cast<int>(rng() % 40);
      // Keyed by timestamp, so each block's list comes out ascending with one value per timestamp,
      // even when both copies land in the same block.
      std::map<int, std::map<std::int64_t, double>> per_block;
      for (int i = 0; i < n; ++i) {
        ts += 1 + static_cast<std::int64_t>(rng() % 30);
        // Values repeat and collide across pieces, -0.0 included, so duplicates must resolve.
        double v = rng() % 7 == 0 ? -0.0 : static_cast<double>(rng() % 4);
        int copies = 1 + static_cast<int>(rng() % 2);
        for (int c = 0; c < copies; ++c) {
          // Indices below `blocks` name a block, and an index equal to it means the head.
          int where = static_cast<int>(rng() % (blocks + (use_head ? 1 : 0)));
          if (where == blocks) {
            head_rows.push_back({l, ts, v});
          } else {
            // A second copy put in a block differs by one from v, so the summary is right only if
            // the same write wins on both paths.
            per_block[where][ts] = c == 0 ? v : v + 1;
          }
        }
      }
      for (auto& [b, samples] : per_block) {
        std::vector<Sample> list;
        for (auto [at, v] : samples) list.push_back({at, v});
        placed[b].emplace_back(l, std::move(list));
      }
    }
    for (auto& [b, list] : placed) put_series_block(static_cast<std::uint64_t>(b + 1), list);
    auto t = open();
    ASSERT_TRUE(t);
    // The head takes each series in time order; repeats of a timestamp there replace nothing.
    std::stable_sort(head_rows.begin(), head_rows.end(),
                     [](const TsRow& x, const TsRow& y) { return x.ts < y.ts; });
    ASSERT_TRUE(t->append_batch(head_rows));
    // The first phase checks the layout as placed, the second what compaction made of it.
    for (int phase = 0; phase < 2; ++phase) {
      SCOPED_TRACE(phase);
      std::map<Labels, SeriesSummary> expected;
      for (const auto& [labels, samples] : everything(*t)) {
        SeriesDigest d = digest_of(samples);
        expected[labels] = {d.count, d.hash};
      }
      auto all = t->series_summaries();
      ASSERT_TRUE(all);
      // Checked first, because looking up an unexpected series in `expected` below would insert an
      // empty summary.
      ASSERT_EQ(all->size(), expected.size());
      for (const auto& [labels, s] : *all) EXPECT_EQ(s, expected[labels]);
      t->compact_rounds(std::chrono::seconds(2));
    }
  }
}

}  // namespace
}  // namespace kvoril_tsdb::store
