/*
 * Checks compaction from the window arithmetic up to whole stores. Most store tests write blocks
 * straight to the fixture's file system, open a store over them, run compact_rounds and compare
 * block metadata, directories and query results with those from before. Merge job hooks and
 * injected file faults reach the moments in the middle of a job. Blocks have to be written before
 * open, and faults added after it, so that they hit compaction and not the opening.
 */
#include "kvoril_tsdb/compact.h"

#include <gtest/gtest.h>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

namespace op = kvoril_storage::posfile::op;
using std::chrono::seconds;

const Labels kA{{"host", "a"}};
const Labels kB{{"host", "b"}};

// In the larger group the rest is 5 + 7 + 9 = 21, and 84 is below 1'000, so index 1 goes. In the
// last case a wrapped product would be 2^64 - 4, just under the largest count, and would drop it;
// the capped one keeps both.
TEST(TsdbCompactAmortized, DropsOneBlockFourTimesLargerThanTheRest) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    std::vector<std::size_t> candidates;
    std::optional<std::vector<std::size_t>> want;
  } cases[] = {
      {"large one dropped, nothing left", {1'000'001, 250'000}, {0, 1}, std::nullopt},
      {"strict comparison keeps it", {1'000'000, 250'000}, {0, 1}, {{0, 1}}},
      {"equal counts: the later is largest, kept", {10, 10}, {0, 1}, {{0, 1}}},
      {"dropped from a larger group", {5, 1'000, 7, 9}, {0, 1, 2, 3}, {{0, 2, 3}}},
      {"one candidate", {5}, {0}, std::nullopt},
      {"rest times four saturates", {~0ull, ~0ull / 2}, {0, 1}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact::amortized_counts(c.samples, c.candidates), c.want);
  }
}

TEST(TsdbCompactWindows, WidthsGrowFourfoldAndSaturate) {
  EXPECT_EQ(compact::window_width(0, 7'200'000), 28'800'000);
  EXPECT_EQ(compact::window_width(1, 7'200'000), 115'200'000);
  // Level 8 multiplies by 4 nine times: 7'200'000 x 262'144. A span of 2^50 would reach 2^68 and
  // is capped.
  EXPECT_EQ(compact::window_width(8, 7'200'000), 1'887'436'800'000);
  EXPECT_EQ(compact::window_width(8, std::int64_t{1} << 50),
            std::numeric_limits<std::int64_t>::max());
  // Rounding toward zero would give 28'800'000 here.
  EXPECT_EQ(compact::window_end(-1, 28'800'000), 0);
  EXPECT_EQ(compact::window_end(28'799'999, 28'800'000), 28'800'000);
  EXPECT_EQ(compact::window_end(28'800'000, 28'800'000), 57'600'000);
}

// Writes blocks with a chosen sequence number, level and content, bypassing append and flush. The
// assertions inside put_all return from the helper alone, so a test runs on after one fails.
class TsdbCompact : public testutil::StoreFixture {
 protected:
  void put(std::uint64_t seq, std::uint32_t level, const std::vector<Sample>& samples,
           const Labels& labels = kA) {
    put_all(seq, level, {{labels, samples}});
  }
  void put_all(std::uint64_t seq, std::uint32_t level,
               const std::vector<std::pair<Labels, std::vector<Sample>>>& series) {
    ASSERT_TRUE(fs_->create_dir_all("/d/blocks", 0777));
    block::SeriesChunks chunks;
    for (const auto& [labels, samples] : series) {
      auto c = rechunk(samples, options_.block_span_ms);
      ASSERT_TRUE(c);
      chunks.emplace_back(labels, std::move(*c));
    }
    ASSERT_TRUE(block::write_block(*fs_, "/d/blocks", seq, level, std::move(chunks)));
  }

  // Samples lie 1 ms apart, so run(0, 10) covers 0 to 9.
  static std::vector<Sample> run(std::int64_t from, int n, double value = 1.0) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) out.push_back({from + i, value});
    return out;
  }

  bool on_disk(std::uint64_t seq) { return fs_->exists("/d/blocks/" + block::block_dir_name(seq)); }
};

// With 1'000 samples each, neither block outweighs the other fourfold, so both are merged. The
// output takes the next free sequence number, 3.
TEST_F(TsdbCompact, TwoSmallBlocksOfOneWindowBecomeOneOfTheNextLevel) {
  put(1, 0, run(0, 1'000));
  put(2, 0, run(3'600'000, 1'000));
  auto t = open();
  ASSERT_TRUE(t);
  auto before = everything(*t);
  t->compact_rounds(seconds(2));
  auto metas = t->block_metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].level, 1u);
  EXPECT_EQ(metas[0].samples, 2'000u);
  EXPECT_EQ(metas[0].seq, 3u);
  EXPECT_FALSE(on_disk(1));
  EXPECT_FALSE(on_disk(2));
  EXPECT_EQ(everything(*t), before);
  EXPECT_EQ(t->stats().maintenance_errors, 0u);
}

TEST_F(TsdbCompact, AStraddlingBlockIsCutAtTheSpanBoundary) {
  std::vector<Sample> s, other;
  for (std::int64_t ts = 28'799'000; ts <= 28'801'000; ts += 100) s.push_back({ts, double(ts)});
  // A second series on both sides of the boundary, and a third on the earlier side only.
  for (std::int64_t ts = 28'799'500; ts <= 28'800'500; ts += 250) other.push_back({ts, 2.0});
  put_all(1, 0, {{kA, s}, {kB, other}, {Labels{{"host", "c"}}, {{28'799'100, 3.0}}}});
  auto t = open();
  ASSERT_TRUE(t);
  auto before = everything(*t);
  t->compact_rounds(seconds(2));
  auto metas = t->block_metas();
  // A lone block forms no group, so the round falls through to the split. The two pieces then stay
  // apart, as the cut is also a level-0 window boundary.
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].level, 0u);
  EXPECT_EQ(metas[0].min_ts, 28'799'000);
  EXPECT_EQ(metas[0].max_ts, 28'799'900);
  EXPECT_EQ(metas[1].min_ts, 28'800'000);
  EXPECT_EQ(metas[1].max_ts, 28'801'000);
  // The first series has 10 samples before the boundary and 11 from it on, the second 2 and 3, the
  // third 1 and 0, which makes 13 and 14.
  EXPECT_EQ(metas[0].samples, 13u);
  EXPECT_EQ(metas[1].samples, 14u);
  EXPECT_FALSE(on_disk(1));
  EXPECT_EQ(everything(*t), before);
}

TEST_F(TsdbCompact, AGroupHoldsAtMost256Blocks) {
  for (int i = 0; i < 300; ++i) put(i + 1, 0, run(i * 10, 2));
  auto t = open();
  ASSERT_TRUE(t);
  auto before = everything(*t);
  t->compact_rounds(std::chrono::nanoseconds(0));  // one round
  auto metas = t->block_metas();
  // The first 256 blocks become one with 512 samples, leaving 44 beside it.
  ASSERT_EQ(metas.size(), 45u);
  EXPECT_EQ(metas[0].level, 1u);
  EXPECT_EQ(metas[0].samples, 512u);
  t->compact_rounds(seconds(2));
  metas = t->block_metas();
  // 256 against 44 blocks' samples: the larger is over four times the rest and stays apart.
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].samples + metas[1].samples, 600u);
  EXPECT_EQ(everything(*t), before);
}

TEST_F(TsdbCompact, TheLaterWriteWinsAndTopLevelBlocksStayTopLevel) {
  put(1, 8, {{10, 1}, {20, 1}});
  put(2, 8, {{20, 2}, {30, 2}});
  auto t = open();
  ASSERT_TRUE(t);
  t->compact_rounds(seconds(2));
  auto metas = t->block_metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].level, 8u);
  // Both blocks hold timestamp 20, so their chunks overlap and are decoded and merged, leaving 10,
  // 20 and 30.
  EXPECT_EQ(metas[0].samples, 3u);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{10, 20, 30}));
  EXPECT_EQ(all[0].second[1].value, 2);
  // The output keeps the write position of its newest input.
  t.reset();
  t = open();
  EXPECT_EQ(everything(*t)[0].second[1].value, 2);
}

TEST_F(TsdbCompact, OverlappingBlocksOfOneLevelMergeAcrossWindows) {
  // Each fits no shared window, but they share time: pass B pairs them.
  put(1, 1, {{100'000'000, 1}, {115'199'999, 1}}, kA);
  put(2, 1, {{115'100'000, 2}, {120'000'000, 2}}, kB);
  auto t = open();
  ASSERT_TRUE(t);
  auto before = everything(*t);
  // Block 2 crosses the level-1 boundary at 115'200'000, so the aligned pass cannot start a run
  // with it. It begins at 115'100'000, before block 1 ends, which is what select_overlapping looks
  // for.
  t->compact_rounds(seconds(2));
  auto metas = t->block_metas();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].level, 2u);
  EXPECT_EQ(metas[0].series, 2u);
  EXPECT_EQ(everything(*t), before);
}

TEST_F(TsdbCompact, ACallDuringAnotherMergeJobReturnsAtOnce) {
  put(1, 0, run(0, 10));
  put(2, 0, run(100, 10));
  auto t = open();
  ASSERT_TRUE(t);
  int nested = 0;
  t->set_merge_job_hook([&] {
    if (nested++ > 0) return;
    // The hook runs with the state lock released but compaction_busy set, so this call stops
    // before selecting and both inputs are still listed.
    t->compact_rounds(seconds(2));
    EXPECT_EQ(t->block_metas().size(), 2u);
  });
  t->compact_rounds(seconds(2));
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(t->block_metas().size(), 1u);
}

TEST_F(TsdbCompact, RetentionDuringAMergeJobDiscardsItsOutput) {
  // Block 1 ends at 1, well over 1'000 before the 6'500 appended below, while block 2 ends at
  // 6'001 and is kept.
  options_.retention_ms = 1'000;
  put(1, 0, run(0, 2, 1));
  put(2, 0, run(6'000, 2, 2));
  auto t = open();
  ASSERT_TRUE(t);
  int jobs = 0;
  t->set_merge_job_hook([&] {
    if (jobs++ > 0) return;
    // Expires block 1 (max 9) while the job holds what it read of it.
    ASSERT_TRUE(t->append_batch({{kB, 6'500, 0}}));
    ASSERT_TRUE(t->flush());
  });
  t->compact_rounds(seconds(2));
  EXPECT_GE(jobs, 2);  // the next round selected again
  // Throwing an output away because an input went is not counted as an error.
  EXPECT_EQ(t->stats().maintenance_errors, 0u);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second.front().ts, 6'000);  // block 1's samples did not come back
  EXPECT_FALSE(on_disk(1));
  EXPECT_FALSE(on_disk(3));  // the discarded output
}

TEST_F(TsdbCompact, AFailedMergeJobCountsOnceAndKeepsItsInputs) {
  put(1, 0, run(0, 10));
  put(2, 0, run(100, 10));
  auto t = open();
  ASSERT_TRUE(t);
  // The fault fires once, on the merge job's own opening of block 1. Both blocks remain after the
  // call because a failure stops the loop; another round in it would have succeeded.
  fs_->add_fault({.ops = op::kOpen, .nth = 1, .path_contains = "b-00000001/meta"});
  t->compact_rounds(seconds(2));
  EXPECT_EQ(t->stats().maintenance_errors, 1u);
  EXPECT_EQ(t->block_metas().size(), 2u);
  EXPECT_TRUE(on_disk(1));
  EXPECT_TRUE(on_disk(2));
  // The next caller tries again.
  t->compact_rounds(seconds(2));
  EXPECT_EQ(t->block_metas().size(), 1u);
  EXPECT_EQ(t->stats().maintenance_errors, 1u);
}

// The three samples fall into three windows. With the second piece failing, the list holds the
// original and the first piece, which agree on the sample they share.
TEST_F(TsdbCompact, AFailedSplitKeepsTheBlockAndTheFinishedPieces) {
  put(1, 0, {{28'799'000, 1}, {28'801'000, 2}, {36'000'500, 3}});
  auto t = open();
  ASSERT_TRUE(t);
  auto before = everything(*t);
  // The second piece's rename fails.
  fs_->add_fault({.ops = op::kRename, .nth = 2, .path_contains = "tmp-b-"});
  t->compact_rounds(seconds(2));
  EXPECT_EQ(t->stats().maintenance_errors, 1u);
  auto metas = t->block_metas();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_TRUE(on_disk(1));
  EXPECT_EQ(everything(*t), before);
}

TEST_F(TsdbCompact, OutputsDoNotReorderABlockWrittenBetweenTheirInputs) {
  // Block 2 (level 1, written between 1 and 3) shares timestamp 50 with block 1 only; merging
  // 1 and 3 alone would let block 1's older value win over it.
  put(1, 0, {{50, 1}, {60, 1}});
  put(2, 1, {{50, 2}});
  put(3, 0, {{70, 3}});
  auto t = open();
  ASSERT_TRUE(t);
  auto before = everything(*t);
  ASSERT_EQ(before[0].second[0].value, 2);
  // The aligned pass groups level-0 blocks 1 and 3, covering 50 to 70. Block 2 overlaps that range
  // and was written between them, so close_over_write_order adds it and its value at 50 still
  // wins.
  t->compact_rounds(seconds(2));
  EXPECT_EQ(everything(*t), before);
}

}  // namespace
}  // namespace kvoril_tsdb::store
