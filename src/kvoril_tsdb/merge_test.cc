/*
 * Checks Tsdb::merge_samples and Tsdb::replay_archive_to on a filesystem that can count calls and
 * inject faults. The merge tests look at the block a call leaves behind, at what it must not
 * touch, and at the compaction it may start. The replay tests build archived segments frame by
 * frame, replay them into an open store and read the samples back. Since replay hands each
 * segment's rows to merge_samples, block counts there show which segments contributed. The last
 * test takes its archive from the store's own flushes and compares replay with a model built from
 * the same frames.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "kvoril_tsdb/test_util.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

namespace op = kvoril_storage::posfile::op;
using testutil::samples_record;
using testutil::segment_image;
using testutil::series_record;
using Bytes = std::vector<std::uint8_t>;

// kA sorts before kB, which the assertions that index into label-ordered results rely on.
const Labels kA{{"a", "1"}};
const Labels kB{{"b", "1"}};

class TsdbMerge : public testutil::StoreFixture {
 protected:
  // Opens the block from its directory rather than through the store, so the caller inspects what
  // was written to disk. Returns null after recording a failure, because ASSERT macros cannot be
  // used in a function that returns a value; callers assert on the pointer.
  block::BlockRef only_block(Tsdb& t) {
    auto metas = t.block_metas();
    EXPECT_EQ(metas.size(), 1u);
    if (metas.size() != 1) return nullptr;
    auto b = block::Block::open(fs_, std::filesystem::path(kDir) / "blocks" /
                                         block::block_dir_name(metas[0].seq));
    EXPECT_TRUE(b);
    return b ? *b : nullptr;
  }
};

TEST_F(TsdbMerge, NoRowsWriteNothing) {
  auto t = open();
  // The count is taken after open(), so the later comparison covers the merge call alone.
  std::uint64_t calls = fs_->calls(op::kAny);
  auto r = t->merge_samples({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fs_->calls(op::kAny), calls);
  EXPECT_TRUE(t->block_metas().empty());
}

TEST_F(TsdbMerge, KeepsTheFirstRowOfATimestampAndLeavesHeadLogAndCountersAlone) {
  auto t = open();
  ASSERT_TRUE(t->append_batch({{kB, 7, 4.0}}));
  // Seal work must be finished before the snapshots below, or it could change the log or the
  // counters in between and be mistaken for an effect of the merge.
  t->wait_sealed();
  auto wal_files = [&] {
    std::map<std::string, std::optional<Bytes>> files;
    auto names = fs_->list_dir("/d/wal");
    EXPECT_TRUE(names);
    for (const std::string& name : names.value_or(std::vector<std::string>{}))
      files[name] = fs_->contents("/d/wal/" + name);
    return files;
  };
  auto log_before = wal_files();
  // Makes sure the snapshot really includes the watermark file, so that comparing the maps also
  // proves the merge left it as it was.
  ASSERT_TRUE(log_before.count(kWatermarkFile));
  TsdbStats before = t->stats();
  std::int64_t flushed = t->flushed_through();
  std::uint64_t head = t->head_bytes();

  // Sorted by time the rows are 5, 10, 10. The sort is stable, so 1.0 stays ahead of 2.0 at
  // timestamp 10 and is the one kept, and the returned count is 2, not 3.
  auto r = t->merge_samples({{kA, 10, 1.0}, {kA, 10, 2.0}, {kA, 5, 3.0}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 2u);
  block::BlockRef b = only_block(*t);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->level(), 0u);
  auto raw = b->raw_series();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].first, kA);
  std::vector<Sample> held;
  for (const SealedChunk& c : (*raw)[0].second) {
    auto d = decode_blob(c.bytes);
    ASSERT_TRUE(d);
    held.insert(held.end(), d->begin(), d->end());
  }
  EXPECT_EQ(held, (std::vector<Sample>{{5, 3.0}, {10, 1.0}}));

  EXPECT_EQ(wal_files(), log_before);
  EXPECT_EQ(t->flushed_through(), flushed);
  EXPECT_EQ(t->head_bytes(), head);
  TsdbStats after = t->stats();
  EXPECT_EQ(after.series, before.series);
  EXPECT_EQ(after.samples_appended, before.samples_appended);
  EXPECT_EQ(after.samples_rejected, before.samples_rejected);
  // The appended kB sample is still in the head, so the merged block is the only one.
  EXPECT_EQ(after.blocks, 1u);
}

TEST_F(TsdbMerge, SeriesGoIntoOneBlockInLabelOrderAndAreChunkedBySpan) {
  options_.block_span_ms = 100;
  auto t = open();
  // With 100 ms windows, kA's 99 and 100 fall on either side of a boundary, and kB's 10 and 250
  // lie two windows apart, so each series needs two chunks.
  auto r = t->merge_samples({{kB, 250, 1}, {kA, 99, 2}, {kB, 10, 3}, {kA, 100, 4}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  block::BlockRef b = only_block(*t);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->series().size(), 2u);
  EXPECT_EQ(b->series()[0].labels, kA);
  EXPECT_EQ(b->series()[1].labels, kB);
  // No chunk crosses a span window.
  EXPECT_EQ(b->series()[0].chunks.size(), 2u);
  EXPECT_EQ(b->series()[1].chunks.size(), 2u);
  // The block survives a restart on its own: nothing of it is in the log.
  t.reset();
  // The old store is destroyed first, so two stores never have the directory open together.
  t = open();
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].second, (std::vector<Sample>{{10, 3}, {250, 1}}));
}

TEST_F(TsdbMerge, AMergeOver64BlocksCompactsForHalfASecond) {
  options_.block_span_ms = 1'000;
  auto t = open();
  // Pairs of blocks per level-0 window, so every compaction round is one merge job.
  auto merge_block = [&](int i) {
    // i = 0 and 1 give 0 and 1, i = 2 and 3 give 4000 and 4001, and so on; i = 64 gives 128000 and
    // has no partner.
    std::int64_t ts = (i / 2) * 4'000 + i % 2;
    ASSERT_TRUE(t->merge_samples({{kA, ts, 1.0}}));
  };
  std::atomic<int> jobs = 0;
  // The sleep gives each job a known minimum cost, which is what makes the number of jobs within
  // the time budget predictable.
  t->set_merge_job_hook([&] {
    jobs++;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  for (int i = 0; i < 64; ++i) merge_block(i);
  // Compaction starts only when the list is longer than the threshold, so exactly 64 blocks must
  // not trigger it.
  EXPECT_EQ(jobs.load(), 0);
  EXPECT_EQ(t->block_metas().size(), 64u);
  merge_block(64);
  // 200 ms per job: a half-second budget stops after the second or third.
  EXPECT_GE(jobs.load(), 2);
  EXPECT_LE(jobs.load(), 3);
  // Each job replaces a pair of blocks with one, so the list shrinks by one per job: two jobs
  // leave 63 and three leave 62.
  EXPECT_EQ(t->block_metas().size(), 65u - static_cast<std::size_t>(jobs.load()));
}

TEST_F(TsdbMerge, AFailedBlockWriteLeavesNoBlockNowOrAfterReopen) {
  auto t = open();
  // Fails different steps of the block write in turn, so the cleanup is tried with the block
  // directory in different states of completion.
  for (std::uint32_t ops : {op::kSyncAll, op::kRename, op::kSyncDir}) {
    SCOPED_TRACE(ops);
    fs_->add_fault({.ops = ops, .nth = 1, .path_contains = "blocks"});
    auto r = t->merge_samples({{kA, 10, 1.0}});
    // Cleared before the checks, so that neither the next round nor the reopen below runs into
    // this fault.
    fs_->clear_faults();
    ASSERT_FALSE(r);
    EXPECT_TRUE(t->block_metas().empty());
  }
  t.reset();
  // Opening lists the blocks found on disk, so a directory the failed merges had left behind would
  // show up here even though the first store never listed it.
  t = open();
  EXPECT_TRUE(t->block_metas().empty());
  EXPECT_TRUE(everything(*t).empty());
}

// ---- Archive replay ----

// A type-2 samples payload, the older format without a wall-clock stamp.
Bytes unstamped_samples(std::uint64_t id, std::int64_t ts, double value) {
  // Layout: the type byte, a sample count of one, the series id, the zigzag timestamp, then the
  // value's eight bytes, lowest first.
  Bytes p{wal::kSamplesRecordNoWall};
  wal::put_uvarint(p, 1);
  wal::put_uvarint(p, id);
  wal::put_zigzag(p, ts);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return p;
}

class TsdbReplay : public testutil::StoreFixture {
 protected:
  // Uses the log's own naming, so that replay finds the file and takes the sequence number from
  // its name.
  void put_archived(std::uint64_t seq, const Bytes& image) {
    fs_->put_file(std::filesystem::path("/arch") / wal::segment_name(seq), image);
  }
  Result<std::uint64_t> replay(Tsdb& t, std::int64_t up_to) {
    return t.replay_archive_to("/arch", up_to);
  }
};

TEST_F(TsdbReplay, StampsAfterTheUpToTimeAreSkippedWhole) {
  put_archived(1, segment_image({series_record(0, kA), samples_record({{0, 10, 1}}, 1'000),
                                 samples_record({{0, 20, 2}}, 2'000)}));
  auto t = open();
  // The limit is compared with the record's wall-clock stamp, not with sample timestamps: 10 and
  // 20 are far below 999, yet both records are skipped because they are stamped 1000 and 2000.
  auto none = replay(*t, 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(t->block_metas().empty());
  // Later records of the segment are still examined after a skipped one.
  fs_->put_file("/arch/00000001.wal",
                segment_image({series_record(0, kA), samples_record({{0, 20, 2}}, 2'000),
                               samples_record({{0, 10, 1}}, 1'000)}));
  // The limit is inclusive, so the record stamped exactly 1000 is replayed.
  auto some = replay(*t, 1'000);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 1u);
  EXPECT_EQ(everything(*t)[0].second, (std::vector<Sample>{{10, 1}}));
}

TEST_F(TsdbReplay, ADamagedFrameCutsOnlyItsSegment) {
  Bytes first = segment_image({series_record(0, kA), samples_record({{0, 10, 1}})});
  // The length of the first two frames is also the offset at which the third begins.
  std::size_t third = first.size();
  Bytes rest = segment_image({samples_record({{0, 20, 2}}), samples_record({{0, 30, 3}})});
  first.insert(first.end(), rest.begin(), rest.end());
  first[third + wal::kFrameHeaderBytes] ^= 0xff;  // the third frame's payload
  put_archived(1, first);
  // Has no series record of its own: id 0 resolves through the one read from segment 1, which the
  // damage there did not reach.
  put_archived(2, segment_image({samples_record({{0, 40, 4}})}));
  auto t = open();
  auto r = replay(*t, 1'000);
  ASSERT_TRUE(r) << r.error().to_string();
  // Samples 10 and 40 survive. Sample 20 is in the damaged frame, and 30 is lost although its own
  // frame is intact, because it lies behind it.
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(t->block_metas().size(), 2u);  // one block per segment with samples
  EXPECT_EQ(timestamps(everything(*t)[0].second), (std::vector<std::int64_t>{10, 40}));
}

TEST_F(TsdbReplay, SeriesRecordsCarryAcrossSegmentsAndUnknownIdsAreDropped) {
  put_archived(1, segment_image({series_record(0, kA), series_record(1, kB)}));
  // Id 7 has no series record anywhere, so its sample is dropped without failing the replay.
  Bytes second = segment_image({samples_record({{0, 10, 1}, {7, 11, 9}, {1, 12, 2}})});
  // The older format counts as stamped 0.
  Bytes old = wal::encode_frame(unstamped_samples(1, 13, 3));
  second.insert(second.end(), old.begin(), old.end());
  put_archived(2, second);
  // A later series record replaces the labels of its id.
  put_archived(3, segment_image({series_record(0, {{"c", "1"}}), samples_record({{0, 14, 4}})}));
  auto t = open();
  auto r = replay(*t, 1);
  ASSERT_TRUE(r);
  // The samples at 10, 12, 13 and 14. The one at 10 was merged with segment 1's labels for id 0,
  // so the new labels in segment 3 do not move it.
  EXPECT_EQ(*r, 4u);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].second, (std::vector<Sample>{{10, 1}}));
  EXPECT_EQ(all[1].second, (std::vector<Sample>{{12, 2}, {13, 3}}));
  EXPECT_EQ(all[2].first, (Labels{{"c", "1"}}));

  // Stamped 0, the old record is not replayed before the epoch.
  fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
  put_archived(1, segment_image({series_record(1, kB)}));
  put_archived(2, wal::encode_frame(unstamped_samples(1, 13, 3)));
  t.reset();
  t = open();
  EXPECT_EQ(*replay(*t, -1), 0u);
  // The stamp of 0 is not greater than the limit of 0, so the record now counts.
  EXPECT_EQ(*replay(*t, 0), 1u);
}

TEST_F(TsdbReplay, AnUnreadableSegmentFailsNamingItsPathAfterEarlierOnesMerged) {
  put_archived(1, segment_image({series_record(0, kA), samples_record({{0, 10, 1}})}));
  put_archived(2, segment_image({samples_record({{0, 20, 2}})}));
  auto t = open();
  // Sticky, so a repeated open or read fails as well and the segment stays unreadable.
  fs_->add_fault({.ops = op::kOpen | op::kRead, .sticky = true, .path_contains = "/arch/00000002"});
  auto r = replay(*t, 1'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TsdbError::Kind::Io);
  EXPECT_NE(r.error().to_string().find("/arch/00000002.wal"), std::string::npos)
      << r.error().to_string();
  // Segments are merged one at a time and not rolled back, so the block from segment 1 remains
  // after the error.
  EXPECT_EQ(t->block_metas().size(), 1u);
}

TEST_F(TsdbReplay, NoArchiveGivesZero) {
  auto t = open();
  auto r = replay(*t, 1'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

// An archive written by the store's own flushes, each segment cut at a random frame boundary
// (now and then with a torn piece of the next frame), replays exactly what the kept frames say.
TEST_F(TsdbReplay, ArchivedSegmentsCutAtRandomFramesReplayTheirKeptFrames) {
  const std::vector<Labels> series{kA, kB, {{"c", "1"}}};
  // The value follows from series index and timestamp, so a sample can be checked without any
  // record of it: series 1 at 10 holds 21.
  auto value = [](std::size_t s, std::int64_t ts) { return static_cast<double>(ts) * 2 + s; };
  options_.block_span_ms = 1'000;
  options_.wal_archive_dir = "/arch";
  {
    auto t = open();
    std::mt19937_64 rng(7);
    std::int64_t ts = 0;
    for (int batch = 0; batch < 40; ++batch) {
      std::vector<TsRow> rows;
      for (int i = 0; i < 5; ++i) {
        // Timestamps strictly increase, so no sample is late and none repeats. The model below
        // keeps the last value of a timestamp and merge_samples the first; they agree only because
        // of this.
        ts += 1 + static_cast<std::int64_t>(rng() % 90);
        std::size_t s = rng() % series.size();
        rows.push_back({series[s], ts, value(s, ts)});
      }
      ASSERT_TRUE(t->append_batch(rows));
      // One flush per span crossed, not fewer merged ones.
      t->wait_sealed();
    }
  }
  auto archived = wal::Wal::archived_segments(*fs_, "/arch");
  // 200 rows at about 45 ms apart cover roughly 9 seconds, or nine spans of 1000 ms, so more than
  // five segments are expected.
  ASSERT_GT(archived.size(), 5u);
  std::vector<Bytes> images;
  for (const auto& [seq, path] : archived) images.push_back(*fs_->contents(path));

  std::mt19937_64 rng(44);
  // The replaying stores must not archive their own log into the directory they are reading from.
  options_.wal_archive_dir.reset();
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    // Lives across the segments of a round, as the id map in replay does: a series record cut from
    // one segment also affects samples in later ones.
    std::map<std::uint64_t, Labels> known;
    std::map<Labels, std::map<std::int64_t, double>> expected;
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::vector<wal::Record> records;
      ASSERT_EQ(wal::walk_frames(images[i], [&](wal::Record&& r) { records.push_back(std::move(r)); }),
                std::nullopt);
      // ends[k] is the offset just after the first k frames, so three frames give four entries.
      // The length is read from the header's first four bytes, lowest first.
      std::vector<std::size_t> ends{0};
      while (ends.back() + wal::kFrameHeaderBytes <= images[i].size()) {
        const std::uint8_t* h = images[i].data() + ends.back();
        std::size_t len = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::size_t>(h[3]) << 24;
        ends.push_back(ends.back() + wal::kFrameHeaderBytes + len);
      }
      ASSERT_EQ(ends.size(), records.size() + 1);
      // May be anything from 0, which leaves no whole frame, to the full number of frames.
      std::size_t keep = rng() % ends.size();
      Bytes cut(images[i].begin(), images[i].begin() + static_cast<std::ptrdiff_t>(ends[keep]));
      if (keep + 1 < ends.size() && rng() % 3 == 0) {
        // For a next frame of L bytes this gives 1 to L - 1, so the piece is never empty and never
        // a complete frame that replay would accept.
        std::size_t torn = 1 + rng() % (ends[keep + 1] - ends[keep] - 1);
        cut.insert(cut.end(), images[i].begin() + static_cast<std::ptrdiff_t>(ends[keep]),
                   images[i].begin() + static_cast<std::ptrdiff_t>(ends[keep] + torn));
      }
      put_archived(archived[i].first, cut);
      for (std::size_t k = 0; k < keep; ++k) {
        if (auto* s = std::get_if<wal::SeriesRecord>(&records[k].body)) {
          known[s->id] = s->labels;
          continue;
        }
        for (const auto& x : std::get<wal::SamplesRecord>(records[k].body).samples) {
          // A sample whose series record was cut away has no labels and is left out, just as
          // replay drops it.
          if (known.count(x.series_id)) expected[known[x.series_id]][x.ts] = x.value;
        }
      }
    }
    auto t = open();
    auto r = t->replay_archive_to("/arch", std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(r) << r.error().to_string();
    std::map<Labels, std::map<std::int64_t, double>> found;
    for (const auto& [labels, samples] : everything(*t)) {
      for (const Sample& s : samples) found[labels][s.ts] = s.value;
    }
    EXPECT_EQ(found, expected);
    for (const auto& [labels, samples] : found) {
      std::size_t s = static_cast<std::size_t>(
          std::find(series.begin(), series.end(), labels) - series.begin());
      // The model was decoded with the same walk_frames that replay uses, so a decoding mistake
      // could affect both sides alike. Recomputing the value from the formula does not depend on
      // it.
      for (const auto& [at, v] : samples) ASSERT_EQ(v, value(s, at));
    }
  }
}

}  // namespace
}  // namespace kvoril_tsdb::store
