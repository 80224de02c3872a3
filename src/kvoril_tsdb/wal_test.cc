/*
 * Checks the log from the bytes up. The first tests encode records into frames, walk them back and
 * feed the decoder malformed input, all in memory. The fixture tests then drive a writer over a
 * simulated file system that can fail chosen calls and crash, and look at segment contents to see
 * what was buffered, written out or kept. The last test repeats the archive sweep on the real file
 * system, because it depends on actual modification times. Expected sizes throughout come from the
 * frame layout: 8 header bytes plus the payload.
 */
#include "kvoril_tsdb/wal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>

#include "kvoril_storage/fault_fs.h"
#include "kvoril_types/test_bytes.h"

namespace kvoril_tsdb::wal {
namespace {

namespace op = posfile::op;
using Bytes = std::vector<std::uint8_t>;

using kvoril_types::testing::hex;

// Reads two hex digits at every third position, so the bytes must be separated by exactly one
// character. Empty text gives no bytes.
Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3)
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Record series(std::uint64_t id, Labels labels) {
  return Record{SeriesRecord{id, std::move(labels)}};
}
Record samples(std::int64_t wall, std::vector<WalSample> s) {
  return Record{SamplesRecord{wall, std::move(s)}};
}

// Unix milliseconds, the same scale as the cutoff that sweep_archive takes.
std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// In the second frame the length 13 hex is 19 bytes: type 1, wall time 6, count 1, id 1, timestamp
// 2, value 8. The timestamp 1000 is zigzag-mapped to 2000, whose varint is D0 0F.
TEST(TsdbWal, FramesMatchTheirByteLayout) {
  struct Case {
    Record record;
    std::string frame;
  } cases[] = {
      {series(0, {{"host", "a"}}), "0A 00 00 00 1F E5 B4 C2 01 00 01 04 68 6F 73 74 01 61"},
      {samples(1'700'000'000'000, {{0, 1000, 1.5}}),
       "13 00 00 00 8E 59 40 2F 03 80 A0 AB FE F9 62 01 00 D0 0F 00 00 00 00 00 00 F8 3F"},
  };
  for (const Case& c : cases) {
    Bytes frame = encode_frame(c.record.encode());
    EXPECT_EQ(hex(frame), c.frame);
    std::vector<Record> back;
    EXPECT_EQ(walk_frames(frame, [&](Record&& r) { back.push_back(std::move(r)); }), std::nullopt);
    ASSERT_EQ(back.size(), 1u);
    // Records are compared through their encodings, which covers the type and each field at once.
    EXPECT_EQ(back[0].encode(), c.record.encode());
  }
}

TEST(TsdbWal, DecodeAcceptsEveryRecordForm) {
  // Type 3, wall time 0, count 0: a samples record without samples is valid.
  auto empty = Record::decode(unhex("03 00 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<SamplesRecord>(empty->body).samples.empty());
  // Type 2 has no wall time; bytes after the last field are ignored.
  auto old = Record::decode(unhex("02 01 05 08 00 00 00 00 00 00 F0 3F FF FF"));
  ASSERT_TRUE(old);
  const auto& r = std::get<SamplesRecord>(old->body);
  EXPECT_EQ(r.wall_ms, 0);
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples[0].series_id, 5u);
  // The byte 08 is the zigzag form of 4; a plain varint would read as 8.
  EXPECT_EQ(r.samples[0].ts, 4);
  EXPECT_EQ(r.samples[0].value, 1.0);
}

// The texts tell apart where a read ran short. A string length of 4 with three bytes left gives
// "truncated bytes", while the largest 64-bit length gives "truncated length". A varint still
// unfinished after ten bytes is "truncated uvarint" even though an eleventh byte follows. The huge
// counts are 2^63 - 1, and decoding fails on the first missing entry.
TEST(TsdbWal, DecodeErrorsCarryTheirTexts) {
  struct Case {
    std::string payload;
    std::string text;
  } cases[] = {
      {"", "corrupt data: truncated byte"},
      {"09", "corrupt data: unknown wal record 9"},
      {"01 00 01 04 68 6F 73 74 01 FF", "corrupt data: invalid utf-8"},
      {"01 00 01 04 68 6F 73", "corrupt data: truncated bytes"},
      {"03 00 01 00 D0 0F 00 00 00 00 00 00 F8", "corrupt data: truncated u64"},
      {"01 80 80 80 80 80 80 80 80 80 80 00", "corrupt data: truncated uvarint"},
      {"01 00 01 FF FF FF FF FF FF FF FF FF 01", "corrupt data: truncated length"},
      {"01 00", "corrupt data: truncated byte"},
      // A count far beyond the payload fails without allocating for it.
      {"03 00 FF FF FF FF FF FF FF FF 7F", "corrupt data: truncated byte"},
      {"01 00 FF FF FF FF FF FF FF FF 7F", "corrupt data: truncated byte"},
  };
  for (const Case& c : cases) {
    auto r = Record::decode(unhex(c.payload));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().to_string(), c.text) << c.payload;
  }
}

TEST(TsdbWal, RandomDamageNeverCrashes) {
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937_64 rng(11);
  Bytes image;
  for (int i = 0; i < 20; ++i) {
    Bytes f = encode_frame(series(i, {{"host", std::to_string(i)}, {"job", "x"}}).encode());
    image.insert(image.end(), f.begin(), f.end());
    f = encode_frame(samples(i, {{0, i, 1.0}, {1, i + 1, 2.0}}).encode());
    image.insert(image.end(), f.begin(), f.end());
  }
  for (int round = 0; round < 3000; ++round) {
    Bytes b = image;
    for (int f = 0; f < 3; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // About half of the rounds also cut the image to a random shorter length, possibly to nothing.
    if (rng() % 2) b.resize(rng() % b.size());
    walk_frames(b, [](Record&&) {});
    // An empty image has no start offset to pick: the modulo below would divide by zero.
    if (b.empty()) continue;
    // The checksum stops most damaged frames before their payload is decoded, so the decoder is
    // also given raw bytes from a random offset.
    Bytes payload(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), b.end());
    (void)Record::decode(payload);
  }
}

// Each frame is 15 bytes, 8 of header and 7 of payload, so the second starts at offset 15 and the
// image is 30 long. Damage in the second frame still delivers the first record and reports 15.
// Cutting to 22 leaves only 7 bytes after the first frame, too few for a header, which counts as a
// normal end. Offset 8 is the first payload byte of the first frame, so nothing is delivered.
TEST(TsdbWal, WalkStopsAtTheFirstBadFrame) {
  Bytes a = encode_frame(series(0, {{"a", "1"}}).encode());
  Bytes b = encode_frame(series(1, {{"b", "2"}}).encode());
  Bytes image = a;
  image.insert(image.end(), b.begin(), b.end());
  struct Case {
    std::function<void(Bytes&)> damage;
    std::size_t records;
    std::optional<std::uint64_t> stop;
  } cases[] = {
      {[](Bytes&) {}, 2, std::nullopt},
      {[](Bytes& i) { i.resize(i.size() - 1); }, 1, 15},      // payload past the end
      {[](Bytes& i) { i[i.size() - 1] ^= 1; }, 1, 15},        // checksum
      {[](Bytes& i) { i.resize(15 + 7); }, 1, std::nullopt},  // under 8 bytes: normal end
      {[](Bytes& i) { i[8] ^= 1; }, 0, 0},
  };
  for (auto& c : cases) {
    Bytes i = image;
    c.damage(i);
    std::size_t n = 0;
    EXPECT_EQ(walk_frames(i, [&](Record&&) { n++; }), c.stop);
    EXPECT_EQ(n, c.records);
  }
}

TEST(TsdbWal, SegmentNamesAndListing) {
  posfile::FaultFs fs;
  fs.put_dir("/w", 0777);
  for (const char* name :
       {"00000002.wal", "00000010.wal", "+7.wal", "x.wal", "-.wal", "00000003.tmp", ".wal"})
    fs.put_file(std::filesystem::path("/w") / name, Bytes{});
  // The order is numeric, whatever the spelling: "+7.wal" sorts between 2 and 10, and names that
  // do not parse are left out.
  EXPECT_EQ(*segment_seqs(fs, "/w"), (std::vector<std::uint64_t>{2, 7, 10}));
  EXPECT_EQ(segment_name(1), "00000001.wal");
  // Eight digits are a minimum width; a longer number is not cut.
  EXPECT_EQ(segment_name(100000000), "100000000.wal");
  // This is 2^64, one more than an unsigned 64-bit number holds.
  EXPECT_EQ(parse_segment_name("18446744073709551616.wal"), std::nullopt);
  // A missing directory is an error, not an empty log.
  EXPECT_FALSE(segment_seqs(fs, "/missing"));
}

class TsdbWalWriter : public ::testing::Test {
 protected:
  void SetUp() override { fs_->put_dir("/w", 0777); }
  // Throws when the segment does not exist, so a test that expects absence must ask contents
  // directly.
  Bytes segment(std::uint64_t seq) { return fs_->contents("/w/" + segment_name(seq)).value(); }
  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
};

TEST_F(TsdbWalWriter, AppendBuffersUntilSynced) {
  auto wal = Wal::create(fs_, "/w", 1);
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->append(series(0, {{"host", "a"}})));
  // The file exists from creation on, but the 18-byte frame is still in the writer's buffer.
  EXPECT_TRUE(segment(1).empty());
  ASSERT_TRUE((*wal)->sync());
  EXPECT_EQ(segment(1).size(), 18u);
  EXPECT_EQ((*wal)->bytes(), 18u);
  fs_->crash();
  EXPECT_EQ(segment(1).size(), 18u);        // data and name both durable
  EXPECT_FALSE(Wal::create(fs_, "/w", 1));  // an existing segment is never reused
}

TEST_F(TsdbWalWriter, DropWritesOutTheBuffer) {
  {
    auto wal = Wal::create(fs_, "/w", 4);
    ASSERT_TRUE((*wal)->append(series(0, {{"host", "a"}})));
  }
  // Read after the writer's scope has ended and without a crash: the destructor writes out but
  // does not sync.
  EXPECT_EQ(segment(4).size(), 18u);
}

// A frame of `total` bytes holding one series record.
Record record_of_frame_size(std::uint64_t total) {
  // type, id, count, name length, "a", value length (4 bytes for these sizes), value
  std::uint64_t value_len = total - 8 - 1 - 1 - 1 - 1 - 1 - 4;
  // The 17 bytes taken off assume a four-byte length varint, which covers 2^21 to 2^28 - 1. A
  // smaller value would encode its length in fewer bytes and the frame would fall short of
  // `total`.
  return series(0, {{"a", std::string(value_len, 'v')}});
}

// Tests both sides of the limit: one byte under stays in segment 1, exactly 64 MiB rolls.
TEST_F(TsdbWalWriter, RollsWhenAFrameReaches64MiB) {
  for (std::uint64_t total : {kSegmentRollBytes - 1, kSegmentRollBytes}) {
    SCOPED_TRACE(total);
    auto fs = std::make_shared<posfile::FaultFs>();
    fs->put_dir("/w", 0777);
    auto wal = Wal::create(fs, "/w", 1);
    ASSERT_TRUE((*wal)->append(record_of_frame_size(total)));
    bool rolled = total == kSegmentRollBytes;
    EXPECT_EQ((*wal)->seq(), rolled ? 2u : 1u);
    EXPECT_EQ((*wal)->bytes(), rolled ? 0u : total);
    EXPECT_EQ(fs->contents("/w/00000002.wal").has_value(), rolled);
    if (rolled) {
      // The frame that reaches the limit stays whole in the old segment; the new one starts empty.
      EXPECT_EQ(fs->contents("/w/00000001.wal")->size(), total);
    }
  }
}

// A crash at each file call of a roll leaves the old segment whole and at most an empty new one.
TEST_F(TsdbWalWriter, CrashAtEachCallOfARollKeepsTheLog) {
  for (std::uint64_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    auto fs = std::make_shared<posfile::FaultFs>();
    fs->put_dir("/w", 0777);
    auto wal = Wal::create(fs, "/w", 1);
    ASSERT_TRUE((*wal)->append(series(0, {{"host", "a"}})));
    // Added only after the segment is created and the record buffered, so the fault cannot hit the
    // setup.
    fs->add_fault({.ops = op::kAny, .nth = nth});
    bool ok = (*wal)->roll().has_value();
    // The writer is still alive here, so the contents read below do not include anything its
    // destructor writes out later.
    fs->crash();
    auto seqs = *segment_seqs(*fs, "/w");
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs[0], 1u);
    Bytes first = fs->contents("/w/00000001.wal").value();
    // A roll that reports success must have made both the old data and the new name durable.
    if (ok) {
      EXPECT_EQ(first.size(), 18u);
      EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2}));
    }
    // After a failed roll the buffered record may be lost, but half a frame must not remain.
    EXPECT_TRUE(first.empty() || first.size() == 18u);
    if (seqs.size() > 1) {
      EXPECT_TRUE(fs->contents("/w/00000002.wal")->empty());
    }
  }
}

TEST_F(TsdbWalWriter, FailedRollStaysOnTheOldSegmentAndAdvancesTheNumber) {
  auto wal = Wal::create(fs_, "/w", 1);
  // Occupies the next number, so the exclusive creation inside roll fails.
  fs_->put_file("/w/00000002.wal", Bytes{});
  auto rolled = (*wal)->roll();
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().kind(), TsdbError::Kind::Io);
  ASSERT_TRUE((*wal)->append(series(0, {{"a", "1"}})));
  ASSERT_TRUE((*wal)->sync());
  EXPECT_EQ(segment(1).size(), 15u);
  ASSERT_TRUE((*wal)->roll());
  // The second roll goes on to 3; trying 2 again would meet the same file each time.
  EXPECT_EQ((*wal)->seq(), 3u);
}

TEST_F(TsdbWalWriter, TruncateBeforeDeletesOrArchives) {
  for (std::uint64_t seq : {3, 4, 5, 6}) fs_->put_file("/w/" + segment_name(seq), Bytes{1, 2});
  // The hard link fails, as across file systems: the segments are copied.
  fs_->add_fault({.ops = op::kLink, .error = EXDEV, .sticky = true});
  // The limit itself is kept: 3 and 4 go, 5 stays. The archive directory was not created
  // beforehand.
  ASSERT_TRUE(Wal::truncate_before(*fs_, "/w", 5, std::filesystem::path("/arch/t")));
  EXPECT_EQ(*segment_seqs(*fs_, "/w"), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(fs_->contents("/arch/t/00000003.wal"), (Bytes{1, 2}));
  EXPECT_EQ(fs_->contents("/arch/t/00000004.wal"), (Bytes{1, 2}));
  auto archived = Wal::archived_segments(*fs_, "/arch/t");
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0].first, 3u);

  ASSERT_TRUE(Wal::truncate_before(*fs_, "/w", 6, std::nullopt));
  EXPECT_EQ(*segment_seqs(*fs_, "/w"), (std::vector<std::uint64_t>{6}));
  EXPECT_FALSE(Wal::truncate_before(*fs_, "/missing", 6, std::nullopt));
}

// An archive directory that cannot be created, or a copy that fails after the hard link did,
// keeps every segment and logs one line per segment.
TEST_F(TsdbWalWriter, FailedArchiveKeepsTheSegmentAndLogs) {
  std::vector<posfile::Fault> create_fails = {
      {.ops = op::kCreateDir, .sticky = true, .path_contains = "/arch"}};
  std::vector<posfile::Fault> copy_fails = {
      {.ops = op::kLink, .sticky = true},
      {.ops = op::kOpen, .sticky = true, .path_contains = "/arch/"}};
  for (const auto& faults : {create_fails, copy_fails}) {
    // A new file system for each round, since sticky faults and call counts would otherwise carry
    // over.
    fs_ = std::make_shared<posfile::FaultFs>();
    for (std::uint64_t seq : {1, 2}) fs_->put_file("/w/" + segment_name(seq), Bytes{1});
    for (const auto& f : faults) fs_->add_fault(f);
    testing::internal::CaptureStderr();
    // A failed archive is not an error to the caller: the call succeeds, and only the log and the
    // remaining segments show it.
    ASSERT_TRUE(Wal::truncate_before(*fs_, "/w", 3, std::filesystem::path("/arch")));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*segment_seqs(*fs_, "/w"), (std::vector<std::uint64_t>{1, 2}));
    for (int seq : {1, 2}) {
      EXPECT_NE(log.find(" kvoril: TS WAL archive failed for /w segment " + std::to_string(seq) +
                         ": io error: Input/output error (os error 5) — segment retained "
                         "(point-in-time recovery needs it)\n"),
                std::string::npos)
          << log;
    }
  }
  // Once the archive works again the retained segments are archived by hard link.
  fs_->clear_faults();
  ASSERT_TRUE(Wal::truncate_before(*fs_, "/w", 3, std::filesystem::path("/arch")));
  EXPECT_TRUE(segment_seqs(*fs_, "/w")->empty());
  EXPECT_EQ(Wal::archived_segments(*fs_, "/arch").size(), 2u);
  // Failed calls count too: two links refused in the last round of the loop and two that succeeded
  // just now.
  EXPECT_EQ(fs_->calls(op::kLink), 4u);
}

TEST_F(TsdbWalWriter, SweepRemovesSegmentsOlderThanTheCutoff) {
  EXPECT_TRUE(Wal::archived_segments(*fs_, "/none").empty());
  EXPECT_EQ(Wal::sweep_archive(*fs_, "/none", 0), 0u);
  fs_->put_dir("/arch", 0777);
  fs_->put_file("/arch/00000001.wal", Bytes{1});
  fs_->put_file("/arch/00000002.wal", Bytes{1});
  fs_->put_file("/arch/notes.txt", Bytes{1});
  // A minute's margin on either side keeps the outcome independent of how long the test takes.
  std::int64_t now = wall_now_ms();
  EXPECT_EQ(Wal::sweep_archive(*fs_, "/arch", now - 60'000), 0u);
  EXPECT_EQ(Wal::sweep_archive(*fs_, "/arch", now + 60'000), 2u);
  EXPECT_TRUE(Wal::archived_segments(*fs_, "/arch").empty());
  EXPECT_TRUE(fs_->contents("/arch/notes.txt"));
}

// The real file system's modification times: a segment two minutes old goes, a fresh one stays.
TEST(TsdbWalArchive, SweepReadsRealModificationTimes) {
  auto fs = posfile::default_file_system();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tsdb_sweep_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(fs->create_dir_all(dir, 0777));
  for (const char* name : {"00000001.wal", "00000002.wal"}) {
    auto f = fs->open(dir / name, posfile::OpenOptions::create_truncate());
    ASSERT_TRUE(f);
  }
  // The first entry leaves the access time alone; the second is the modification time, set two
  // minutes back below. With the cutoff one minute back, each file is about a minute away from it.
  struct timespec old[2] = {{0, UTIME_OMIT}, {0, 0}};
  old[1].tv_sec = static_cast<time_t>(wall_now_ms() / 1000 - 120);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "00000001.wal").c_str(), old, 0), 0);
  EXPECT_EQ(Wal::sweep_archive(*fs, dir, wall_now_ms() - 60'000), 1u);
  auto left = Wal::archived_segments(*fs, dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_tsdb::wal
