/*
 * Checks what Tsdb::open makes of a directory. The tests put blocks, WAL segments and a watermark
 * straight into fs_, open the store, and compare its samples, counters and sequence numbers with
 * worked values. Setup has to come before open(), because that is when options_ and the files take
 * effect. The crash tests arm a fault on the nth file call, run one write, crash, clear the fault
 * and reopen. They and the damage test replace fs_ on each round, so that no state leaks from one
 * case into the next.
 */
#include "kvoril_tsdb/tsdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "kvoril_tsdb/test_util.h"

namespace kvoril_tsdb::store {
namespace {

using testutil::samples_record;
using testutil::series_record;
namespace op = kvoril_storage::posfile::op;
using Bytes = std::vector<std::uint8_t>;

class TsdbOpen : public testutil::StoreFixture {};

TEST_F(TsdbOpen, EmptyDirectoryStartsAnEmptyStore) {
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_TRUE(fs_->exists("/d/blocks"));
  EXPECT_TRUE(fs_->contents("/d/wal/00000001.wal"));
  EXPECT_EQ(t->max_ts(), kNoTs);
  EXPECT_EQ(t->max_ts_all(), kNoTs);
  EXPECT_EQ(t->flushed_through(), kNoTs);
  EXPECT_EQ(t->head_min_ts(), std::nullopt);
  EXPECT_EQ(t->ts_range(), std::nullopt);
  EXPECT_EQ(t->next_block_seq(), 1u);
  EXPECT_EQ(t->head_bytes(), 0u);
  TsdbStats s = t->stats();
  EXPECT_EQ(s.series, 0u);
  EXPECT_EQ(s.blocks, 0u);
  EXPECT_EQ(s.disk_bytes, 0u);
}

TEST_F(TsdbOpen, RetentionAndLateWindowChangeInPlace) {
  options_.retention_ms = 86'400'000;
  options_.ooo_window_ms = 60'000;
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->retention_ms(), 86'400'000);
  EXPECT_EQ(t->ooo_window_ms(), 60'000);
  // Retention has two distinct states near zero: nullopt means no limit is set, while 0 is a set
  // value and must come back as 0, not as nullopt.
  t->set_retention_ms(std::nullopt);
  t->set_ooo_window_ms(0);
  EXPECT_EQ(t->retention_ms(), std::nullopt);
  EXPECT_EQ(t->ooo_window_ms(), 0);
  t->set_retention_ms(0);
  EXPECT_EQ(t->retention_ms(), 0);
}

// A follower re-reads kLateSampleMs before the newest sample it saw; samples stored older than
// the newest by more are counted, appended or merged, also against blocks from before an open.
TEST_F(TsdbOpen, CountsSamplesThatArriveLate) {
  // One series per sample: each is in order within its series, as a device's late flush is.
  auto series = [](int i) { return Labels{{"name", "s" + std::to_string(i)}}; };
  std::uint64_t incarnation = 0;
  {
    auto t = open();
    ASSERT_TRUE(t);
    incarnation = t->incarnation();
    // The limit itself is not late: a sample exactly kLateSampleMs behind the newest leaves the
    // counter at 0, and the next batch's sample, one millisecond older, raises it to 1.
    ASSERT_TRUE(t->append_batch({{series(1), 1'000'000, 1}, {series(2), 1'000'000 - kLateSampleMs, 2}}));
    EXPECT_EQ(t->late_samples(), 0u);
    ASSERT_TRUE(t->append_batch({{series(3), 1'000'000 - kLateSampleMs - 1, 3}, {series(4), 2'000'000, 4}}));
    EXPECT_EQ(t->late_samples(), 1u);
    // The newest sample is now 2'000'000, so these two are 500'000 ms and 10'000 ms behind it. The
    // counter rises by one, for the older of them.
    ASSERT_TRUE(t->merge_samples({{series(5), 1'500'000, 5}, {series(6), 1'990'000, 6}}));
    EXPECT_EQ(t->late_samples(), 2u);
    ASSERT_TRUE(t->flush());
  }
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_NE(t->incarnation(), incarnation);
  EXPECT_EQ(t->late_samples(), 0u);
  // The counter restarts at 0 with the new incarnation, but the newest timestamp does not: 1'000
  // is late against the 2'000'000 that was flushed before the reopen.
  ASSERT_TRUE(t->append_batch({{series(7), 1'000, 7}}));
  EXPECT_EQ(t->late_samples(), 1u);
}

// The options are checked before anything is created, so a refused open leaves no directory
// behind.
TEST_F(TsdbOpen, InvalidSpanIsRefused) {
  options_.block_span_ms = 0;
  auto r = Tsdb::open(kDir, options_, fs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid argument: block_span_ms must be positive");
  EXPECT_FALSE(fs_->exists("/d"));
}

TEST_F(TsdbOpen, BlocksGiveTheNextSequenceAndTheFlushedThroughWatermark) {
  // The two samples sit on either side of a span edge. Spans are 7'200'000 ms wide here, so
  // 7'199'999 is the last timestamp of the first span and 7'200'000 the first of the second.
  put_block(2, {{"a", "1"}}, {{7'199'999, 1.0}});
  put_block(5, {{"a", "1"}}, {{7'200'000, 2.0}});
  fs_->put_file("/d/blocks/tmp-b-00000007/chunks.dat", Bytes{1});
  fs_->put_file("/d/blocks/b-00000003", Bytes{1});  // a file, not a block
  fs_->put_file("/d/blocks/other/x", Bytes{1});
  auto t = open();
  ASSERT_TRUE(t);
  // Opening deletes a leftover temporary block directory, and its number 7 does not count: the
  // next sequence is one past the highest real block, 5 + 1 = 6.
  EXPECT_FALSE(fs_->exists("/d/blocks/tmp-b-00000007"));
  EXPECT_EQ(t->next_block_seq(), 6u);
  // The watermark is the end of the span that holds the newest block sample, not that sample's own
  // time: 7'200'000 opens the second span, which ends at 14'400'000.
  EXPECT_EQ(t->flushed_through(), 14'400'000);
  EXPECT_EQ(t->max_ts_all(), 7'200'000);
  TsdbStats stats = t->stats();
  EXPECT_EQ(stats.blocks, 2u);
  EXPECT_EQ(stats.disk_bytes, *dir_size(*fs_, "/d"));
  EXPECT_GT(stats.disk_bytes, 0u);

  // The allocator skips numbers whose directory exists.
  fs_->put_dir("/d/blocks/b-00000006", 0777);
  // Number 6 is taken by the directory just made, so the allocator hands out 7 and leaves 8 as the
  // next candidate.
  Inner state;
  state.next_block_seq = 6;
  EXPECT_EQ(Tsdb::alloc_block_seq(*fs_, "/d", state), 7u);
  EXPECT_EQ(state.next_block_seq, 8u);
}

TEST_F(TsdbOpen, NegativeMaxTimestampFlushesThroughZero) {
  // The span holding -1 runs from -7'200'000 up to 0, so its end is 0. Division that rounds toward
  // zero would put -1 in the span starting at 0 and give 7'200'000.
  put_block(1, {{"a", "1"}}, {{-1, 1.0}});
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flushed_through(), 0);
}

TEST_F(TsdbOpen, DamagedBlockFailsTheOpen) {
  put_block(3, {{"a", "1"}}, {{1, 1.0}});
  // One byte is too short for the block's series data. The whole open fails instead of leaving the
  // block out, which would hide its samples without a word.
  fs_->put_file("/d/blocks/b-00000003/series.dat", Bytes{0x05});
  auto r = Tsdb::open(kDir, options_, fs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "corrupt data: truncated byte");
}

TEST_F(TsdbOpen, ReplayRebuildsTheHeadAndOpensTheNextSegment) {
  options_.ooo_window_ms = 1000;
  put_segment(1,
              {series_record(0, {{"host", "a"}}), samples_record({{0, 100, 1.0}, {0, 200, 2.0}})});
  // Series ids carry over between segments: id 0 is introduced in segment 1 and used again here.
  // Id 99 has no series record, so its sample is dropped and adds neither a series nor a
  // timestamp.
  put_segment(2, {series_record(7, {{"host", "b"}}),
                  samples_record({{7, 50, 3.0}, {0, 150, 4.0}, {0, 200, 9.0}, {99, 1, 1.0}})});
  auto t = open();
  ASSERT_TRUE(t);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, (Labels{{"host", "a"}}));
  // 150 came late and is buffered; the repeated 200 is dropped as out of order.
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{100, 150, 200}));
  EXPECT_EQ(all[0].second[2].value, 2.0);
  EXPECT_EQ(timestamps(all[1].second), (std::vector<std::int64_t>{50}));
  EXPECT_EQ(t->max_ts(), 200);
  // The minimum is taken over all series, so it is 50 from host b although host a starts at 100.
  EXPECT_EQ(t->head_min_ts(), 50);
  EXPECT_EQ(t->ts_range(), std::make_pair(std::int64_t{50}, std::int64_t{200}));
  EXPECT_TRUE(fs_->contents("/d/wal/00000003.wal"));
  EXPECT_EQ(t->stats().series, 2u);
  // Two open chunks (2 and 1 samples), one buffered sample, two series.
  EXPECT_EQ(t->head_bytes(), (4 * 2 + 64) + (4 * 1 + 64) + 24 + 64 * 2);
}

// A bad frame ends only its own segment: later segments still replay, and damage before the
// newest segment is logged.
TEST_F(TsdbOpen, BadFrameEndsOnlyItsSegment) {
  put_segment(1, {series_record(0, {{"a", "1"}}), samples_record({{0, 1, 1.0}})});
  put_segment(2, {samples_record({{0, 2, 1.0}})});
  Bytes three =
      testutil::segment_image({samples_record({{0, 3, 1.0}}), samples_record({{0, 4, 1.0}}),
                               samples_record({{0, 5, 1.0}})});
  // The three frames encode to the same size, so a third of the image is the offset where the
  // second one starts. Its checksum follows the four length bytes.
  std::size_t frame = three.size() / 3;
  three[frame + 4] ^= 0xFF;  // the second frame's checksum
  fs_->put_file("/d/wal/00000003.wal", three);
  put_segment(4, {samples_record({{0, 6, 1.0}})});
  testing::internal::CaptureStderr();
  auto t = open();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  auto all = everything(*t);
  ASSERT_EQ(all.size(), 1u);
  // Samples 4 and 5 are lost with the rest of segment 3, while 6 from segment 4 is kept. Segment 4
  // needs no series record of its own because id 0 is known from segment 1.
  EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{1, 2, 3, 6}));
  EXPECT_TRUE(fs_->contents("/d/wal/00000005.wal"));
  EXPECT_NE(log.find(" kvoril: TS WAL damaged in /d segment 3 at offset " + std::to_string(frame) +
                     " — rest of segment skipped\n"),
            std::string::npos)
      << log;

  // A torn tail of the newest segment is silent.
  put_segment(5, {samples_record({{0, 7, 1.0}})});
  auto torn = *fs_->contents("/d/wal/00000005.wal");
  torn.resize(torn.size() - 2);
  fs_->put_file("/d/wal/00000005.wal", torn);
  t.reset();
  // Segment 3 is emptied because its damage would be logged again on this open. A segment of zero
  // bytes holds no bad frame, so nothing else should reach stderr.
  fs_->put_file("/d/wal/00000003.wal", Bytes{});
  testing::internal::CaptureStderr();
  t = open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(t);
}

// Damage in every position of a three-segment log: open succeeds and keeps every frame before
// the damage and every other segment.
TEST_F(TsdbOpen, DamageInEachPositionLosesOnlyTheRestOfItsSegment) {
  constexpr int kSegments = 3;
  constexpr int kFrames = 4;  // a series record then three samples records
  auto build = [&](int seg) {
    std::vector<wal::Record> records = {series_record(10 + seg, {{"s", std::to_string(seg)}})};
    for (int f = 1; f < kFrames; ++f)
      records.push_back(samples_record({{static_cast<std::uint64_t>(10 + seg), f * 10, 1.0}}));
    return records;
  };
  // A fixed seed picks the same bytes on every run, so a failing case can be repeated.
  std::mt19937_64 rng(5);
  for (int seg = 0; seg < kSegments; ++seg) {
    for (int frame = 0; frame < kFrames; ++frame) {
      for (int damage = 0; damage < 3; ++damage) {
        SCOPED_TRACE(testing::Message() << seg << " " << frame << " " << damage);
        fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
        std::vector<std::size_t> starts;
        for (int s = 0; s < kSegments; ++s) {
          auto records = build(s);
          Bytes image = testutil::segment_image(records);
          if (s == seg) {
            // Finds the byte offset of the damaged frame by adding up the encoded sizes of the
            // frames before it.
            std::size_t at = 0;
            for (int f = 0; f < frame; ++f) at += wal::encode_frame(records[f].encode()).size();
            std::size_t len = wal::encode_frame(records[frame].encode()).size();
            switch (damage) {
              case 0:
                // Skips the 8 header bytes and flips one bit in the payload, which the checksum
                // then catches.
                image[at + 8 + rng() % (len - 8)] ^= 0x40;
                break;  // payload
              case 1:
                image[at] ^= 0x7F;
                break;  // length
              default:
                // Keeps between 1 and len - 1 bytes of the frame. Cutting exactly at its start
                // would leave a shorter but intact segment and test nothing.
                image.resize(at + 1 + rng() % (len - 1));
                break;  // torn
            }
          }
          fs_->put_file("/d/wal/" + wal::segment_name(s + 1), image);
        }
        // Damage in the first two segments is logged; the output is captured and dropped to keep
        // the test log readable.
        testing::internal::CaptureStderr();
        auto t = open();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(t);
        std::map<std::string, std::vector<std::int64_t>> got;
        for (auto& [labels, samples] : everything(*t)) got[labels[0].second] = timestamps(samples);
        for (int s = 0; s < kSegments; ++s) {
          std::vector<std::int64_t> want;
          // Frame 0 is the series record and frame f holds the sample f * 10. Damage in frame 2
          // therefore leaves {10}, and damage in frame 0 or 1 leaves no samples.
          int kept = s == seg ? frame : kFrames;
          for (int f = 1; f < kept; ++f) want.push_back(f * 10);
          // A series that is absent counts as one without samples, since losing frame 0 also loses
          // the labels.
          auto it = got.find(std::to_string(s));
          EXPECT_EQ(it == got.end() ? std::vector<std::int64_t>{} : it->second, want) << s;
        }
      }
    }
  }
}

// Without a watermark file the cutoff comes from the block: its newest sample, 20, lies in the
// span ending at 7'200'000. The logged 10 and 20 fall below that and are skipped, while 7'200'000
// itself stays, as the cutoff is exclusive.
TEST_F(TsdbOpen, DerivedCutoffSkipsSamplesAlreadyInBlocks) {
  options_.ooo_window_ms = 0;
  put_block(1, {{"a", "1"}}, {{10, 1.0}, {20, 1.0}});
  put_segment(1, {series_record(0, {{"a", "1"}}),
                  samples_record({{0, 10, 1.0}, {0, 20, 1.0}, {0, 7'200'000, 5.0}})});
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flushed_through(), 7'200'000);
  EXPECT_EQ(t->head_min_ts(), 7'200'000);
}

// With a watermark, only segments before the snapshot skip samples below its boundary; a
// series logged after a full flush keeps samples the derived boundary would have hidden.
TEST_F(TsdbOpen, WatermarkLimitsTheCutoffToSegmentsBeforeTheSnapshot) {
  put_block(1, {{"a", "1"}}, {{10, 1.0}, {20, 1.0}});
  put_segment(1, {series_record(0, {{"a", "1"}}), samples_record({{0, 10, 1.0}, {0, 20, 1.0}})});
  put_segment(2, {series_record(0, {{"a", "1"}}), samples_record({{0, 5, 2.0}})});
  // Boundary 21 applies to segments before number 2. Segment 1 loses 10 and 20, and segment 2
  // keeps 5 although it is below 21. The file also replaces the derived cutoff, which would be
  // 7'200'000.
  ASSERT_TRUE(write_watermark(*fs_, "/d/wal", {21, 2}));
  EXPECT_EQ(read_watermark(*fs_, "/d/wal")->value().boundary, 21);
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flushed_through(), 21);
  EXPECT_EQ(t->head_min_ts(), 5);
  EXPECT_EQ(t->max_ts(), 5);

  // The format is two numbers with a single space between them. An empty file is corrupt too, and
  // does not count as a missing watermark.
  for (const char* bad : {"", "21", "x 2", "21 -2", "21 2 3", "21  2"}) {
    fs_->put_file("/d/wal/watermark", Bytes(bad, bad + std::strlen(bad)));
    auto r = Tsdb::open(kDir, options_, fs_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "corrupt data: bad wal watermark");
  }
}

TEST_F(TsdbOpen, WalListingAndReadFailuresFailTheOpen) {
  put_segment(1, {series_record(0, {{"a", "1"}})});
  // A read error must not pass for a damaged frame: skipping the segment would drop samples that
  // are still on disk.
  fs_->add_fault({.ops = op::kRead, .path_contains = ".wal"});
  auto r = Tsdb::open(kDir, options_, fs_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: Input/output error (os error 5)");
  fs_->clear_faults();
  fs_->add_fault({.ops = op::kListDir, .path_contains = "/d/wal"});
  EXPECT_FALSE(Tsdb::open(kDir, options_, fs_));
}

// A crash at each file call of writing a block into an open store's directory: the next open
// sees no block or the whole block, and the logged samples either way.
TEST_F(TsdbOpen, CrashWhileWritingABlockOpensTheOldOrTheNewState) {
  bool completed = false;
  for (std::uint64_t nth = 1; !completed; ++nth) {
    // The loop ends once nth exceeds the number of file calls write_block makes, because it then
    // succeeds. This bound stops the test if that never happens.
    ASSERT_LT(nth, 100u);
    SCOPED_TRACE(nth);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    // The logged sample lies beyond 7'200'000, the end of the span of the block written below.
    // Otherwise the cutoff derived from that block would skip it on reopening.
    put_segment(1, {series_record(0, {{"a", "1"}}), samples_record({{0, 8'000'000, 1.0}})});
    {
      // Opening and dropping the store once creates the directories that write_block writes into.
      auto t = open();
      ASSERT_TRUE(t);
    }
    block::SeriesChunks chunks = {{{{"a", "1"}}, *rechunk(std::vector<Sample>{{5, 2.0}}, 100)}};
    fs_->add_fault({.ops = op::kAny, .nth = nth});
    completed = block::write_block(*fs_, "/d/blocks", 1, 0, chunks).has_value();
    fs_->crash();
    fs_->clear_faults();
    auto t = open();
    ASSERT_TRUE(t);
    auto all = everything(*t);
    ASSERT_EQ(all.size(), 1u);
    std::vector<std::int64_t> ts = timestamps(all[0].second);
    EXPECT_TRUE(ts == (std::vector<std::int64_t>{8'000'000}) ||
                ts == (std::vector<std::int64_t>{5, 8'000'000}));
    if (completed) {
      // After write_block has reported success, the block must survive the crash.
      EXPECT_EQ(ts.size(), 2u);
    }
  }
}

// A crash at each file call of a WAL roll: the next open replays every synced sample.
TEST_F(TsdbOpen, CrashDuringARollKeepsEverySyncedSample) {
  // The log is already synced, so roll() makes three file calls: a data sync, the creation of the
  // next segment and a directory sync. Round 4 therefore covers a roll that completes.
  for (std::uint64_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    fs_ = std::make_shared<kvoril_storage::posfile::FaultFs>();
    // Wal::create does not make its directory, so the test has to.
    fs_->put_dir("/d/wal", 0777);
    auto w = wal::Wal::create(fs_, "/d/wal", 1);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->append(series_record(0, {{"a", "1"}})));
    ASSERT_TRUE((*w)->append(samples_record({{0, 1, 1.0}, {0, 2, 2.0}})));
    ASSERT_TRUE((*w)->sync());
    fs_->add_fault({.ops = op::kAny, .nth = nth});
    (void)(*w)->roll();
    fs_->crash();
    w->reset();
    fs_->clear_faults();
    auto t = open();
    ASSERT_TRUE(t);
    auto all = everything(*t);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(timestamps(all[0].second), (std::vector<std::int64_t>{1, 2}));
  }
}

TEST(TsdbDirSize, SumsFilesRecursively) {
  auto fs = std::make_shared<kvoril_storage::posfile::FaultFs>();
  fs->put_file("/x/a", Bytes(10));
  fs->put_file("/x/d/b", Bytes(5));
  fs->put_file("/x/d/e/c", Bytes(1));
  // 10 + 5 + 1 bytes over three levels; directories add nothing to the sum.
  EXPECT_EQ(dir_size(*fs, "/x"), 16u);
  EXPECT_FALSE(dir_size(*fs, "/missing"));
  // A plausibility check on the unit: a clock that returned seconds would be about a thousand
  // times too small.
  EXPECT_GT(now_wall_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace kvoril_tsdb::store
