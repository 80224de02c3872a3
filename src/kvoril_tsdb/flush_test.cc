#include <gtest/gtest.h>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

namespace op = kvoril_storage::posfile::op;
using testutil::samples_record;
using testutil::series_record;

const Labels kA{{"host", "a"}};
const Labels kB{{"host", "b"}};

class TsdbFlush : public testutil::StoreFixture {
 protected:
  std::vector<std::uint64_t> segments() {
    auto s = wal::segment_seqs(*fs_, "/d/wal");
    EXPECT_TRUE(s);
    return s ? *s : std::vector<std::uint64_t>{};
  }
  // Blocks of distinct levels are never merged with each other or with flushed blocks.
  void put_level_block(std::uint64_t seq, std::uint32_t level, const std::vector<Sample>& s) {
    ASSERT_TRUE(fs_->create_dir_all("/d/blocks", 0777));
    auto c = rechunk(s, options_.block_span_ms);
    ASSERT_TRUE(c);
    block::SeriesChunks chunks{{kB, std::move(*c)}};
    ASSERT_TRUE(block::write_block(*fs_, "/d/blocks", seq, level, std::move(chunks)));
  }
  std::string watermark() {
    auto c = fs_->contents("/d/wal/watermark");
    return c ? std::string(c->begin(), c->end()) : "";
  }
};

TEST_F(TsdbFlush, FullFlushEmptiesTheHeadAndLeavesOneSnapshotSegment) {
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 10, 1}, {kB, 20, 2}, {kA, 30, 3}}));
  ASSERT_TRUE(t->flush());
  EXPECT_EQ(t->stats().series, 0u);
  ASSERT_EQ(t->block_metas().size(), 1u);
  EXPECT_EQ(t->block_metas()[0].samples, 3u);
  EXPECT_EQ(t->flushed_through(), 31);
  // The first batch crossed into span 0 (an empty flush), the explicit flush rolled again.
  EXPECT_EQ(segments(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(watermark(), "31 3\n");
  EXPECT_EQ(t->max_ts(), 30);  // never lowered by flushing

  t.reset();
  t = open();
  EXPECT_EQ(t->stats().series, 0u);  // nothing replayed back into the head
  EXPECT_EQ(everything(*t).size(), 2u);
}

// Idle series of one metric go together: the metric's postings list is filtered once, not
// once per series, so the work grows with the series removed, not with their square.
TEST_F(TsdbFlush, RemovingIdleSeriesVisitsEachPostingOnce) {
  auto t = open();
  ASSERT_TRUE(t);
  for (std::uint64_t n : {500u, 2000u}) {
    std::vector<TsRow> rows;
    for (std::uint64_t i = 0; i < n; ++i)
      rows.push_back({{{"name", "sd"}, {"s", std::to_string(i)}}, 10, 1});
    ASSERT_TRUE(t->append_batch(rows));
    std::uint64_t before = t->stats().postings_visited;
    ASSERT_TRUE(t->flush());
    EXPECT_EQ(t->stats().series, 0u);
    // Per series: its own list of one, and its share of the metric's list.
    EXPECT_EQ(t->stats().postings_visited - before, 2 * n) << n;
  }
}

TEST_F(TsdbFlush, FlushOfAFreshStoreTouchesNothing) {
  auto t = open();
  ASSERT_TRUE(t);
  std::uint64_t calls = fs_->calls(op::kAny);
  ASSERT_TRUE(t->flush());
  EXPECT_EQ(fs_->calls(op::kAny), calls);
}

TEST_F(TsdbFlush, TheSnapshotAloneReplaysWhatStaysInTheHead) {
  options_.ooo_window_ms = 1'000;
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 7'199'900, 1}, {kB, 7'200'300, 2}, {kB, 7'200'200, 3}}));
  t->wait_sealed();
  // The span flush took A into the block and out of the head; B's chunk and late sample stay.
  EXPECT_EQ(t->stats().series, 1u);
  EXPECT_EQ(segments(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(watermark(), "7200000 2\n");
  ASSERT_TRUE(t->append_batch({{kA, 7'199'950, 4}, {kB, 7'200'400, 5}}));
  for (int reopen = 0; reopen < 2; ++reopen) {
    t.reset();
    t = open();
    auto all = everything(*t);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{7'199'900, 7'199'950}));
    EXPECT_EQ(timestamps(all[1].second),
              (std::vector<std::int64_t>{7'200'200, 7'200'300, 7'200'400}));
    EXPECT_EQ(all[1].second[0].value, 3);
    EXPECT_EQ(t->stats().series, 2u);
  }
}

TEST_F(TsdbFlush, ALateRewriteOfAChunkSampleIsRefusedAndTheFirstStays) {
  options_.ooo_window_ms = 1'000;
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 7'199'000, 1}, {kA, 7'199'500, 2}}));
  auto last = t->append_batch({{kA, 7'199'500, 9}});  // equal to the last, another value
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rejected_out_of_order, 1u);
  auto late = t->append_batch({{kA, 7'199'600, 3}, {kA, 7'199'000, 7}});  // late, same ts
  ASSERT_TRUE(late);
  EXPECT_EQ(late->appended, 1u);
  EXPECT_EQ(late->rejected_out_of_order, 1u);
  ASSERT_TRUE(t->append_batch_with_flush({{kA, 7'200'100, 4}}));
  t->wait_sealed();
  ASSERT_EQ(t->append_batch_with_flush({})->flushed.size(), 1u);
  ASSERT_EQ(t->block_metas().size(), 1u);
  EXPECT_EQ(t->block_metas()[0].samples, 3u);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].second.size(), 4u);
  EXPECT_EQ(all[0].second[0].value, 1);
  EXPECT_EQ(all[0].second[1].value, 2);
}

TEST_F(TsdbFlush, AFailedBlockWriteLeavesHeadWatermarkAndLogAsTheyWere) {
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 10, 1}}));
  ASSERT_TRUE(t->flush());
  ASSERT_TRUE(t->append_batch({{kA, 40, 2}, {kB, 50, 3}}));
  std::string mark = watermark();
  std::vector<std::uint64_t> segs = segments();
  auto wal_image = fs_->contents("/d/wal/" + wal::segment_name(segs.back()));
  for (std::uint32_t ops : {op::kRename, op::kSyncAll, op::kOpen}) {
    SCOPED_TRACE(ops);
    fs_->add_fault({.ops = ops, .nth = 1, .path_contains = "blocks"});
    auto r = t->flush();
    ASSERT_FALSE(r);
    fs_->clear_faults();
    EXPECT_EQ(t->stats().series, 2u);
    EXPECT_EQ(t->head_min_ts(), 40);
    EXPECT_EQ(t->flushed_through(), 11);
    EXPECT_EQ(t->block_metas().size(), 1u);
    EXPECT_EQ(watermark(), mark);
    EXPECT_EQ(segments(), segs);
    EXPECT_EQ(fs_->contents("/d/wal/" + wal::segment_name(segs.back())), wal_image);
  }
  // Not a log failure: the store keeps working and the retry flushes.
  ASSERT_TRUE(t->flush());
  EXPECT_EQ(t->stats().series, 0u);
  t.reset();
  t = open();
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{10, 40}));
}

// A span flush that fails after the append's samples were logged and synced: the append is
// done (the samples are durable), the failure is counted apart, and the next flush writes them.
TEST_F(TsdbFlush, AFlushFailingAfterTheSyncLeavesTheAppendDone) {
  for (std::uint32_t ops : {op::kWrite, op::kRename}) {
    SCOPED_TRACE(ops);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    auto t = open();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->append_batch({{kA, 10, 1}}));
    t->wait_sealed();
    fs_->add_fault({.ops = ops, .nth = 1, .path_contains = "blocks"});
    // Crosses into the next span: the seal of span 0 fails.
    auto out = t->append_batch_with_flush({{kA, 7'200'010, 2}});
    ASSERT_TRUE(out) << out.error().to_string();
    t->wait_sealed();
    fs_->clear_faults();
    EXPECT_EQ(out->appended, 1u);
    EXPECT_FALSE(out->flush_error);
    EXPECT_EQ(t->stats().samples_appended, 2u);
    EXPECT_EQ(t->stats().flush_errors, 1u);
    EXPECT_EQ(t->stats().maintenance_errors, 1u);
    EXPECT_TRUE(t->block_metas().empty());
    auto all = everything(*t);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{10, 7'200'010}));

    // The next append finds the boundary still ahead and asks again: the block is written.
    auto next = t->append_batch_with_flush({{kA, 7'200'020, 3}});
    ASSERT_TRUE(next) << next.error().to_string();
    t->wait_sealed();
    ASSERT_EQ(t->append_batch_with_flush({})->flushed.size(), 1u);
    ASSERT_EQ(t->block_metas().size(), 1u);
    EXPECT_EQ(t->block_metas()[0].samples, 1u);
    EXPECT_EQ(t->stats().flush_errors, 1u);

    // The sample of the append whose flush failed survives a crash.
    t.reset();
    fs_->crash();
    t = open();
    ASSERT_TRUE(t);
    all = everything(*t);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{10, 7'200'010, 7'200'020}));
  }
}

TEST_F(TsdbFlush, RetiredSegmentsGoToTheArchive) {
  options_.wal_archive_dir = "/archive";
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 10, 1}}));
  ASSERT_TRUE(t->flush());
  auto archived = wal::Wal::archived_segments(*fs_, "/archive");
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0].first, 1u);
  EXPECT_EQ(archived[1].first, 2u);
  EXPECT_EQ(segments(), (std::vector<std::uint64_t>{3}));
}

struct RetentionCase {
  const char* name;
  std::optional<std::int64_t> retention;
  std::int64_t newest;
  std::vector<std::int64_t> block_max;
  std::vector<bool> kept;
};

class TsdbRetention : public TsdbFlush, public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(TsdbRetention, DeletesExactlyTheBlocksEndingBeforeTheCutoff) {
  const RetentionCase& c = GetParam();
  options_.retention_ms = c.retention;
  for (std::size_t i = 0; i < c.block_max.size(); ++i)
    put_level_block(i + 1, 3 + std::uint32_t(i), {{c.block_max[i] - 50, 1}, {c.block_max[i], 2}});
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, c.newest, 0}}));
  ASSERT_TRUE(t->flush());
  for (std::size_t i = 0; i < c.block_max.size(); ++i) {
    bool listed = false;
    for (const auto& m : t->block_metas()) listed = listed || m.seq == i + 1;
    EXPECT_EQ(listed, c.kept[i]) << "block " << i + 1;
    EXPECT_EQ(fs_->exists("/d/blocks/" + block::block_dir_name(i + 1)), c.kept[i]);
  }
}

std::int64_t now_ms() { return static_cast<std::int64_t>(now_wall_ms()); }

INSTANTIATE_TEST_SUITE_P(
    Cutoffs, TsdbRetention,
    ::testing::Values(
        RetentionCase{"edge", 86'400'000, 1'000'000'000, {913'599'999, 913'600'000}, {false, true}},
        RetentionCase{"none", std::nullopt, 1'000'000'000, {1, 913'599'999}, {true, true}},
        RetentionCase{"block starts before the cutoff", 100, 1'000, {899, 905}, {false, true}},
        // One sample far in the future must not expire data younger than the retention.
        RetentionCase{"future sample",
                      86'400'000,
                      now_ms() + 365LL * 86'400'000,
                      {now_ms() - 3'600'000, now_ms() - 2 * 86'400'000},
                      {true, false}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(TsdbFlush, ABlockThatCannotBeDeletedStaysListedAndReadable) {
  options_.retention_ms = 10;
  put_level_block(1, 5, {{1, 1}, {2, 2}});
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append_batch({{kA, 1'000, 0}}));
  fs_->add_fault({.ops = op::kRename, .nth = 1, .sticky = true, .path_contains = "/b-00000001"});
  ASSERT_TRUE(t->flush());
  fs_->clear_faults();
  ASSERT_EQ(t->block_metas().size(), 2u);
  EXPECT_EQ(everything(*t).size(), 2u);
  ASSERT_TRUE(t->append_batch({{kA, 2'000, 0}}));
  ASSERT_TRUE(t->flush());
  for (const auto& m : t->block_metas()) EXPECT_NE(m.seq, 1u);
}

}  // namespace
}  // namespace kvoril_tsdb::store
