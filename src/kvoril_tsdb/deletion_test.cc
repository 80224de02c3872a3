/*
 * Runs Tsdb::drop_series against stores opened over prepared blocks and compares the count it
 * returns, the block list, the samples read back and the directories left on disk. Faults set on
 * fs_ make chosen file operations fail, and fs_->crash() followed by open() shows what was
 * durable. Several tests call drop_series again after a failure, since a repeat must be able to
 * finish the deletion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

namespace op = kvoril_storage::posfile::op;
using Set = std::unordered_set<Labels, LabelsHash>;

const Labels kA{{"host", "a"}};
const Labels kB{{"host", "b"}};
const Labels kC{{"host", "c"}};

class TsdbDropSeries : public testutil::StoreFixture {
 protected:
  // Keeps the order in which everything() yields the series, so comparisons with its result depend
  // on order too.
  std::vector<Labels> listed(Tsdb& t) {
    std::vector<Labels> out;
    for (const auto& [labels, samples] : everything(t)) out.push_back(labels);
    return out;
  }
  // Asks the file system, not the store's block list: a block can be unlisted while its directory
  // still exists.
  bool block_dir(std::uint64_t seq) {
    return fs_->exists(std::filesystem::path(kDir) / "blocks" / block::block_dir_name(seq));
  }
};

TEST_F(TsdbDropSeries, AnEmptySetTouchesNothing) {
  auto t = open();
  ASSERT_TRUE(t->append_batch({{kA, 10, 1}}));
  // Taken after the append, so only drop_series itself can raise the count.
  std::uint64_t calls = fs_->calls(op::kAny);
  auto r = t->drop_series({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fs_->calls(op::kAny), calls);
  EXPECT_EQ(t->stats().series, 1u);  // not flushed
}

TEST_F(TsdbDropSeries, BlocksHoldingTheSeriesAreReplacedAtLevelZeroWithoutIt) {
  put_series_block(1, {{kA, {{10, 1}, {20, 2}}}, {kB, {{15, 5}}}});
  put_series_block(2, {{kA, {{30, 3}}}, {kC, {{35, 6}}}});
  ASSERT_TRUE(block::write_block(*fs_, "/d/blocks", 3, 2,
                                 {{kB, *rechunk(std::vector<Sample>{{50, 7}}, 7'200'000)}}));
  auto t = open();
  auto r = t->drop_series({kA});
  ASSERT_TRUE(r) << r.error().to_string();
  // The result counts distinct label sets, not blocks: kA sits in blocks 1 and 2 but counts once.
  EXPECT_EQ(*r, 1u);
  // The first pass checks the list in memory, the second what a reopened store finds on disk.
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    auto metas = t->block_metas();
    ASSERT_EQ(metas.size(), 3u);
    std::set<std::uint64_t> seqs;
    for (const auto& m : metas) {
      seqs.insert(m.seq);
      if (m.seq != 3) {
        EXPECT_EQ(m.level, 0u);
      }
    }
    // Blocks 1 and 2 are rewritten under the new numbers 4 and 5, while block 3 holds no kA and
    // keeps its number and level.
    EXPECT_EQ(seqs, (std::set<std::uint64_t>{3, 4, 5}));  // the unaffected block stays
    EXPECT_FALSE(block_dir(1));
    EXPECT_FALSE(block_dir(2));
    auto all = everything(*t);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, kB);
    EXPECT_EQ(all[0].second, (std::vector<Sample>{{15, 5}, {50, 7}}));
    EXPECT_EQ(all[1].first, kC);
    EXPECT_EQ(all[1].second, (std::vector<Sample>{{35, 6}}));
    // Without the reset, open() would run while the old store still exists, as the assignment
    // destroys it only afterwards.
    t.reset();
    t = open();
  }
}

TEST_F(TsdbDropSeries, ABlockOfOnlyDeletedSeriesGoesWithoutReplacement) {
  put_series_block(1, {{kA, {{10, 1}}}, {kB, {{20, 2}}}});
  put_block(2, kC, {{30, 3}});
  auto t = open();
  auto r = t->drop_series({kA, kB});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  // Nothing of block 1 remains once kA and kB are taken out, so no new number is used and only
  // block 2 is listed.
  ASSERT_EQ(t->block_metas().size(), 1u);
  EXPECT_EQ(t->block_metas()[0].seq, 2u);
  EXPECT_FALSE(block_dir(1));
}

TEST_F(TsdbDropSeries, OnlyExactLabelListsAreFoundAndTheHeadIsFlushedRegardless) {
  const Labels stored{{"b", "2"}, {"a", "1"}};
  put_block(1, stored, {{10, 1}});
  auto t = open();
  ASSERT_TRUE(t->append_batch({{kC, 20, 2}}));
  // The same pairs as in the stored list but in another order, which makes a different key; kA is
  // stored nowhere. Neither counts as found.
  auto r = t->drop_series({{{"a", "1"}, {"b", "2"}}, kA});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  // The flush comes before the search for affected blocks, so kC has left the head for a block
  // although nothing was deleted.
  EXPECT_EQ(t->stats().series, 0u);
  EXPECT_EQ(listed(*t), (std::vector<Labels>{stored, kC}));
}

TEST_F(TsdbDropSeries, ReplacementsKeepTheWritePositionOfTheBlockTheyReplace) {
  // Block 6 holds older writes than block 5 (a compaction output of early blocks): at ts 100
  // block 5's value wins, and must still win once block 6 is rewritten under a new number.
  put_series_block(5, {{kA, {{100, 2.0}}}});
  put_series_block(6, {{kA, {{100, 1.0}, {110, 1.5}}}, {kB, {{100, 9.0}}}}, 2);
  auto t = open();
  // Block 5 must win before the deletion, or the final check would say nothing about the rewrite.
  ASSERT_EQ(everything(*t)[0].second[0].value, 2.0);
  ASSERT_TRUE(t->drop_series({kB}));
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  // Block 6 loses kB and is rewritten with kA at 100 and 110. Placed as the newest write, it would
  // turn the value at 100 from 2.0 into 1.0.
  EXPECT_EQ(all[0].second, (std::vector<Sample>{{100, 2.0}, {110, 1.5}}));
}

TEST_F(TsdbDropSeries, ASampleAppendedRightAfterTheFlushSurvives) {
  put_block(1, kA, {{10, 1}, {20, 2}});
  put_block(2, kA, {{30, 3}});
  auto t = open();
  // Gives the head a sample: with max_ts still at kNoTs, flush() returns before it reaches
  // compaction.
  ASSERT_TRUE(t->append_batch({{kA, 40, 4}}));
  // The flush's compaction runs a merge job outside the lock; the append lands there.
  bool appended = false;
  t->set_merge_job_hook([&] {
    // The hook may run for more than one merge job; only the first appends.
    if (appended) return;
    appended = true;
    ASSERT_TRUE(t->append_batch({{kA, 50, 5}}));
  });
  auto r = t->drop_series({kA});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  ASSERT_TRUE(appended);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  // The samples from 10 to 40 were in blocks when the rewrite began. The one at 50 was in the
  // head, which drop_series does not touch after its flush.
  EXPECT_EQ(all[0].second, (std::vector<Sample>{{50, 5}}));
}

// Success only once the removal is durable: a failed directory flush is reported, a crash
// then may bring the series back, and a repeat of the call completes the deletion.
TEST_F(TsdbDropSeries, AnUnflushedRemovalIsReportedAndARepeatCompletesIt) {
  for (bool crash_first : {false, true}) {
    SCOPED_TRACE(crash_first);
    // A fresh file system for each pass, so block numbers 1 and 2 can be written again.
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    put_block(1, kA, {{10, 1}});
    put_block(2, kB, {{20, 2}});
    auto t = open();
    fs_->add_fault({.ops = op::kSyncDir, .sticky = true, .path_contains = "/d/blocks"});
    auto r = t->drop_series({kA});
    fs_->clear_faults();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TsdbError::Kind::Io);
    if (crash_first) {
      t.reset();
      fs_->crash();
      t = open();
      // Whether the old block came back depends on what reached the disk.
      std::vector<Labels> back = listed(*t);
      EXPECT_TRUE(back == (std::vector<Labels>{kA, kB}) || back == (std::vector<Labels>{kB}));
      auto again = t->drop_series({kA});
      ASSERT_TRUE(again);
      // If block 1 came back, kA is found once more; if not, the count is 0, yet the call still
      // syncs the directory and succeeds.
      EXPECT_EQ(*again, back.size() == 2 ? 1u : 0u);
    } else {
      // Only the sync failed: block 1 was already removed and unlisted.
      EXPECT_EQ(listed(*t), (std::vector<Labels>{kB}));
      ASSERT_TRUE(t->drop_series({kA}));
    }
    t.reset();
    fs_->crash();
    t = open();
    EXPECT_EQ(listed(*t), (std::vector<Labels>{kB}));
  }
}

TEST_F(TsdbDropSeries, AnOldBlockThatCannotBeRemovedStaysListedForARepeat) {
  put_series_block(1, {{kA, {{10, 1}}}, {kB, {{20, 2}}}});
  auto t = open();
  // The path matches block 1 alone, so its replacement can still be written and removed.
  fs_->add_fault({.ops = op::kRename, .path_contains = "/d/blocks/b-00000001"});
  auto r = t->drop_series({kA});
  ASSERT_FALSE(r);
  // The old block still answers, and its redundant replacement is gone.
  EXPECT_EQ(listed(*t), (std::vector<Labels>{kA, kB}));
  ASSERT_EQ(t->block_metas().size(), 1u);
  EXPECT_EQ(t->block_metas()[0].seq, 1u);
  // The faults are not cleared first, so the rename fault must be spent after one failure.
  auto again = t->drop_series({kA});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
  t.reset();
  fs_->crash();
  t = open();
  EXPECT_EQ(listed(*t), (std::vector<Labels>{kB}));
}

TEST_F(TsdbDropSeries, AFailedRewriteKeepsTheBlockAndItsSeries) {
  put_series_block(1, {{kA, {{10, 1}}}, {kB, {{20, 2}}}});
  auto t = open();
  // All passes share one store, so each failed attempt must leave it usable for the next.
  for (std::uint32_t ops : {op::kOpen, op::kRead, op::kSyncAll}) {
    SCOPED_TRACE(ops);
    fs_->add_fault({.ops = ops, .nth = 1, .path_contains = "/d/blocks"});
    auto r = t->drop_series({kA});
    fs_->clear_faults();
    ASSERT_FALSE(r);
    // The old block is unlisted only after its replacement is written and opened, so a failure
    // before that leaves both series readable.
    EXPECT_EQ(listed(*t), (std::vector<Labels>{kA, kB}));
  }
  ASSERT_TRUE(t->drop_series({kA}));
  EXPECT_EQ(listed(*t), (std::vector<Labels>{kB}));
}

// Readers take blocks under the lock and read their files after it; reads running while a
// deletion rewrites the blocks never fail and always see the kept series whole.
TEST_F(TsdbDropSeries, ReadsDuringADeletionSeeTheOldOrTheNewBlocks) {
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    std::int64_t ts = static_cast<std::int64_t>(seq) * 10;
    put_series_block(seq, {{kA, {{ts, 1}}}, {kB, {{ts, 2}}}});
  }
  auto t = open();
  std::atomic<bool> done = false;
  std::atomic<int> failures = 0;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    // Goes on to at least 20 reads even when the deletion ends sooner.
    while (!done.load() || reads.load() < 20) {
      auto r = t->query({Matcher::equal("host", "b")}, kNoTs, 1'000);
      // Each of the 20 blocks holds one kB sample, so a block missed during the swap would give
      // 19.
      if (!r || r->size() != 1 || (*r)[0].second.size() != 20) failures++;
      reads++;
    }
  });
  auto dropped = t->drop_series({kA});
  done = true;
  // Joined before the next ASSERT, whose early return would destroy a joinable thread and end the
  // process.
  reader.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1u);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(listed(*t), (std::vector<Labels>{kB}));
}

}  // namespace
}  // namespace kvoril_tsdb::store
