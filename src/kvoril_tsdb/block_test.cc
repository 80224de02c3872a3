/*
 * Exercises the block format from three sides: exact bytes on disk, reading back through Block,
 * and behaviour on damage or a crash. Most tests run on a FaultFs, where write_block or put_file
 * lays down meta.json, series.dat and chunks.dat, Block::open parses the first two, and
 * read_series or raw_series then fetches chunks through a separately opened chunks.dat. Damage is
 * split along that path: a malformed series.dat, or references that overlap or wrap, fail at open,
 * while references that disagree with chunks.dat fail on the reads. Error texts are compared in
 * full in most cases, so rewording a message in the block code breaks tests here.
 */
#include "kvoril_tsdb/block.h"

#include <gtest/gtest.h>

#include <random>

#include "kvoril_storage/fault_fs.h"
#include "kvoril_tsdb/wal.h"
#include "kvoril_types/test_bytes.h"

namespace kvoril_tsdb::block {
namespace {

namespace op = posfile::op;
using Bytes = std::vector<std::uint8_t>;

using kvoril_types::testing::hex;

std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

// Makes n samples at from, from + step and so on, with values 0, 0.25, 0.5, and cuts them into
// sealed chunks. The result is dereferenced unchecked, so step must stay positive: a chunk refuses
// a timestamp that does not rise.
std::vector<SealedChunk> chunks_of(std::int64_t from, int n, std::int64_t step = 10) {
  std::vector<Sample> samples;
  for (int i = 0; i < n; ++i) samples.push_back({from + i * step, i * 0.25});
  return *rechunk(samples, std::numeric_limits<std::int64_t>::max());
}

// The framework builds a new fixture object for each test, so every test starts with its own file
// system and can reuse block number 1.
class TsdbBlock : public ::testing::Test {
 protected:
  void SetUp() override { fs_->put_dir("/s/blocks", 0777); }
  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
};

// Pins the on-disk bytes. A failure here means that blocks already written may no longer be
// readable. In the empty block min_ts is above max_ts, so it has no valid time range.
TEST_F(TsdbBlock, FilesMatchTheirByteLayouts) {
  auto empty = write_block(*fs_, "/s/blocks", 1, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "/s/blocks/b-00000001");
  EXPECT_EQ(text(fs_->contents("/s/blocks/b-00000001/meta.json")),
            R"({"seq":1,"min_ts":9223372036854775807,"max_ts":-9223372036854775808,)"
            R"("series":0,"samples":0,"level":0})");
  EXPECT_EQ(hex(*fs_->contents("/s/blocks/b-00000001/series.dat")), "00");
  EXPECT_TRUE(fs_->contents("/s/blocks/b-00000001/chunks.dat")->empty());

  // A single sample has no delta or XOR code, which keeps the expected size easy to work out by
  // hand.
  SealedChunk one = seal([] {
    ChunkBuilder b;
    EXPECT_TRUE(b.append(0, 1.0));
    return b;
  }());
  // Two header bytes for the count, one byte for the zigzag varint of timestamp 0, and eight bytes
  // for the raw bits of 1.0.
  ASSERT_EQ(one.bytes.size(), 11u);
  ASSERT_TRUE(write_block(*fs_, "/s/blocks", 2, 0, {{{{"host", "a"}}, {one}}}));
  // Read in order: 01 series, 01 label, 04 "host", 01 "a", 01 chunk, offset 00, length 0B (11
  // bytes), zigzag min_ts 00 and max_ts 00, count 01.
  EXPECT_EQ(hex(*fs_->contents("/s/blocks/b-00000002/series.dat")),
            "01 01 04 68 6F 73 74 01 61 01 00 0B 00 00 01");
  EXPECT_EQ(*fs_->contents("/s/blocks/b-00000002/chunks.dat"), one.bytes);
}

TEST_F(TsdbBlock, WritesSeriesInLabelOrderAndReadsThemBack) {
  auto a = chunks_of(1000, 130);  // 120 + 10
  ASSERT_EQ(a.size(), 2u);
  // The series are handed over out of label order on purpose, so the order checked below comes
  // from write_block. The last one has no chunks and must still take a place in the block.
  SeriesChunks series = {
      {{{"host", "b"}}, chunks_of(5, 3)}, {{{"host", "a"}}, a}, {{{"host", "a"}, {"x", "1"}}, {}}};
  ASSERT_TRUE(write_block(*fs_, "/s/blocks", 12, 2, series));
  // min_ts 5 comes from host=b and max_ts 2290 from the last sample of host=a, 1000 + 129 * 10.
  // The 133 samples are 130 + 3 + 0, and the series without chunks still counts among the 3.
  EXPECT_EQ(text(fs_->contents("/s/blocks/b-00000012/meta.json")),
            R"({"seq":12,"min_ts":5,"max_ts":2290,"series":3,"samples":133,"level":2})");
  // host=a was passed second but sorts first, so its two chunks must open the file, with nothing
  // before or between them.
  Bytes chunks = *fs_->contents("/s/blocks/b-00000012/chunks.dat");
  Bytes expected = a[0].bytes;
  expected.insert(expected.end(), a[1].bytes.begin(), a[1].bytes.end());
  ASSERT_GE(chunks.size(), expected.size());
  EXPECT_EQ(Bytes(chunks.begin(), chunks.begin() + expected.size()), expected);

  auto block = Block::open(fs_, "/s/blocks/b-00000012");
  ASSERT_TRUE(block);
  const auto& s = (*block)->series();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].labels, (Labels{{"host", "a"}}));
  EXPECT_EQ(s[1].labels, (Labels{{"host", "a"}, {"x", "1"}}));
  EXPECT_EQ(s[2].labels, (Labels{{"host", "b"}}));
  EXPECT_EQ(s[0].chunks[1].offset, a[0].bytes.size());
  EXPECT_TRUE(s[1].chunks.empty());
  // Postings hold positions in series(), not ids of their own. Positions 0 and 1 both carry
  // host=a; the extra label x=1 does not take the second one out.
  EXPECT_EQ((*block)->postings().at("host").at("a"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ((*block)->level(), 2u);
  // The meta has no write_seq here, so the accessor falls back to seq.
  EXPECT_EQ((*block)->write_seq(), 12u);

  auto file = (*block)->open_chunks();
  ASSERT_TRUE(file);
  // A range inside the second chunk decodes only it and keeps the samples in range.
  auto inside = Block::read_series((*block)->dir(), **file, s[0], 2205, 2225);
  ASSERT_TRUE(inside && *inside);
  // The second chunk starts at sample 120, timestamp 1000 + 1200 = 2200. Of 2200, 2210, 2220 and
  // 2230, only 2210 and 2220 lie in [2205, 2225].
  ASSERT_EQ((*inside)->second.size(), 2u);
  EXPECT_EQ((*inside)->second[0].ts, 2210);
  // The inner optional is what is tested: a range past the last sample, 2290, is a successful read
  // with nothing in it, not an error. The same holds below for a series without chunks.
  EXPECT_FALSE(*Block::read_series((*block)->dir(), **file, s[0], 3000, 4000));
  EXPECT_FALSE(*Block::read_series((*block)->dir(), **file, s[1], 0, 4000));

  auto raw = (*block)->raw_series();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 3u);
  EXPECT_EQ((*raw)[0].second[1].bytes, a[1].bytes);
  EXPECT_EQ((*raw)[0].second[1].count, 10);
}

TEST_F(TsdbBlock, MetaAcceptsExtraKeysAndRefusesMissingOnes) {
  // Keys may come in any order, unknown ones are skipped whatever their value, and white space
  // after the object is allowed. The " x" case below shows that other trailing text is not.
  auto extra =
      decode_meta(R"({"level":0,"seq":3,"min_ts":1,"max_ts":2,"series":1,"samples":2,"x":[1]} )");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->seq, 3u);
  struct Case {
    std::string json;
    std::string prefix;
  } cases[] = {
      {R"({"seq":3,"min_ts":1,"max_ts":2,"series":1,"samples":2})",
       "corrupt data: block meta: missing field `level`"},
      {R"({"seq":3,"seq":3,"min_ts":1,"max_ts":2,"series":1,"samples":2,"level":0})",
       "corrupt data: block meta: duplicate field `seq`"},
      {R"({"seq":-3,"min_ts":1,"max_ts":2,"series":1,"samples":2,"level":0})",
       "corrupt data: block meta: invalid value"},
      {R"({"seq":3,"min_ts":1,"max_ts":2,"series":1,"samples":2,"level":0} x)",
       "corrupt data: block meta: trailing characters"},
      {"", "corrupt data: block meta: EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto r = decode_meta(c.json);
    ASSERT_FALSE(r) << c.json;
    // Only the start of the message is compared, so any detail the JSON reader adds after it stays
    // free to change.
    EXPECT_EQ(r.error().to_string().substr(0, c.prefix.size()), c.prefix) << r.error().to_string();
  }
  // The write sequence of a compaction output round-trips; a flush block leaves it out.
  BlockMeta m{9, 0, 1, 1, 1, 1, 4};
  // The last initialiser is write_seq, 4 against a seq of 9, so it has to be stored.
  EXPECT_EQ(decode_meta(encode_meta(m))->write_seq, 4u);
  // Here write_seq is set but equals seq, and encode_meta leaves the key out. Nothing is lost,
  // since Block::write_seq() gives seq when the field is absent.
  EXPECT_EQ(encode_meta(BlockMeta{9, 0, 1, 1, 1, 0, 9}).find("write_seq"), std::string::npos);
}

TEST_F(TsdbBlock, DamagedFilesFailToOpenOrRead) {
  ASSERT_TRUE(write_block(*fs_, "/s/blocks", 1, 0, {{{{"a", "1"}}, chunks_of(0, 5)}}));
  Bytes chunks = *fs_->contents("/s/blocks/b-00000001/chunks.dat");
  // Opened while the files are still whole, so the failures below come from the read paths, which
  // must check the length of chunks.dat as it is at the time of the read.
  auto block = Block::open(fs_, "/s/blocks/b-00000001");
  ASSERT_TRUE(block);

  // A chunks.dat shorter than a reference is a corrupt block, not an allocation of its length.
  fs_->put_file("/s/blocks/b-00000001/chunks.dat", Bytes(chunks.begin(), chunks.end() - 1));
  auto file = (*block)->open_chunks();
  auto r = Block::read_series((*block)->dir(), **file, (*block)->series()[0], 0, 100);
  ASSERT_FALSE(r);
  std::string past_end = "corrupt data: corrupt block /s/blocks/b-00000001: chunk reference at "
                         "offset 0 of " + std::to_string(chunks.size()) +
                         " bytes lies past the end of chunks.dat (" +
                         std::to_string(chunks.size() - 1) + " bytes)";
  EXPECT_EQ(r.error().to_string(), past_end);
  ASSERT_FALSE((*block)->raw_series());
  EXPECT_EQ((*block)->raw_series().error().to_string(), past_end);
  // read_chunk is given no directory, so its message cannot name the block. One byte is less than
  // the two-byte count header.
  EXPECT_EQ(Block::read_chunk(**file, 0, 1).error().to_string(),
            "corrupt data: chunk shorter than header");
  EXPECT_EQ(Block::read_chunk(**file, 1ull << 40, 1u << 31).error().kind(), TsdbError::Kind::Io);

  // 0xFF can never occur in UTF-8. A meta.json that is not text is reported as an I/O error, the
  // same kind as a missing one, and not as corrupt data.
  fs_->put_file("/s/blocks/b-00000001/meta.json", Bytes{'{', 0xFF, '}'});
  EXPECT_EQ(Block::open(fs_, "/s/blocks/b-00000001").error().kind(), TsdbError::Kind::Io);
  ASSERT_TRUE(fs_->remove_file("/s/blocks/b-00000001/meta.json"));
  EXPECT_EQ(Block::open(fs_, "/s/blocks/b-00000001").error().kind(), TsdbError::Kind::Io);
}

TEST_F(TsdbBlock, SeriesFileDecodeErrors) {
  // The last two images hold numbers that are valid varints but too wide for ChunkRef. The length
  // 80 80 80 80 10 is 16 << 28 = 2^32, one more than 32 bits hold, and the count 80 80 04 is 4 <<
  // 14 = 65536, one more than 16 bits hold. Both must be refused rather than cut down to 0.
  struct Case {
    Bytes image;
    std::string text;
  } cases[] = {
      {{}, "corrupt data: truncated byte"},
      {{0x01, 0x01, 0x04, 'h', 'o'}, "corrupt data: truncated bytes"},
      {{0x01, 0x01, 0x01, 0xFF, 0x00}, "corrupt data: invalid utf-8"},
      // Counts far beyond the input fail without reserving for them.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "corrupt data: truncated byte"},
      {{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "corrupt data: truncated byte"},
      {{0x01, 0x00, 0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0, 1},
       "corrupt data: chunk reference out of range"},
      {{0x01, 0x00, 0x01, 0x00, 0x02, 0, 0, 0x80, 0x80, 0x04},
       "corrupt data: chunk reference out of range"},
  };
  for (const Case& c : cases) {
    auto r = decode_series(c.image);
    ASSERT_FALSE(r) << hex(c.image);
    EXPECT_EQ(r.error().to_string(), c.text) << hex(c.image);
  }
  // Trailing bytes are ignored.
  EXPECT_TRUE(decode_series(Bytes{0x00, 0x55}));
}

// A series.dat written by hand: one series {a=1} per entry, each with its references.
struct RawRef {
  // The fields follow the order of series.dat, with length before the timestamps; ChunkRef has
  // length after them, so initialisers cannot be copied from one to the other.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int64_t min_ts = 0;
  std::int64_t max_ts = 0;
  std::uint64_t count = 0;
};
Bytes series_image(const std::vector<std::vector<RawRef>>& series) {
  Bytes out;
  wal::put_uvarint(out, series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    wal::put_uvarint(out, 1);
    wal::put_string(out, "a");
    // The label value is the entry's index, which keeps labels distinct and ascending for up to
    // ten entries; as text, "10" would sort before "2".
    wal::put_string(out, std::to_string(i));
    wal::put_uvarint(out, series[i].size());
    for (const RawRef& r : series[i]) {
      wal::put_uvarint(out, r.offset);
      wal::put_uvarint(out, r.length);
      wal::put_zigzag(out, r.min_ts);
      wal::put_zigzag(out, r.max_ts);
      wal::put_uvarint(out, r.count);
    }
  }
  return out;
}

// References that lie outside chunks.dat, share its bytes or claim a count other than their
// chunk's own are a corrupt block that names itself, at open or on every read path alike (the
// query's and compaction's), never a read outside the buffers or an allocation of the claim.
TEST_F(TsdbBlock, DamagedReferencesAreACorruptBlock) {
  // Three chunks of 3, 1 and 120 samples back to back.
  std::vector<SealedChunk> three = chunks_of(0, 3);
  std::vector<SealedChunk> one = chunks_of(100, 1);
  std::vector<SealedChunk> full = chunks_of(1000, 120);
  Bytes chunks = three[0].bytes;
  chunks.insert(chunks.end(), one[0].bytes.begin(), one[0].bytes.end());
  chunks.insert(chunks.end(), full[0].bytes.begin(), full[0].bytes.end());
  // With the chunks back to back, the valid offsets are 0, l3 and l3 + l1, and the file ends at l3
  // + l1 + l120. The cases build their bad references from these.
  const std::uint64_t l3 = three[0].bytes.size(), l1 = one[0].bytes.size();
  const std::uint64_t l120 = full[0].bytes.size();
  const std::string at = "corrupt data: corrupt block /s/blocks/b-00000001: ";
  struct Case {
    const char* name;
    std::vector<std::vector<RawRef>> series;
    // Open compares references with one another, so it catches overlap and wrapping. Whether a
    // reference fits chunks.dat, and whether its count is true, shows only on a read.
    std::string open_error;  // empty: the block opens and every read fails with read_error
    std::string read_error;
  } cases[] = {
      {"a wrapping reference",
       {{{0, l3, 0, 20, 3}}, {{~0ull - 2, 4, 0, 20, 1}}},
       at + "chunk reference at offset 18446744073709551613 of 4 bytes overlaps the one before "
            "it or runs past any file",
       ""},
      {"a reference sharing the bytes of the one before",
       {{{0, l3 + l1, 0, 100, 4}}, {{l3, l1, 100, 100, 1}}},
       at + "chunk reference at offset " + std::to_string(l3) + " of " + std::to_string(l1) +
           " bytes overlaps the one before it or runs past any file",
       ""},
      {"a reference past the end",
       {{{0, l3, 0, 20, 3}}, {{l3 + l1 + l120, 4, 0, 20, 1}}},
       "",
       at + "chunk reference at offset " + std::to_string(l3 + l1 + l120) +
           " of 4 bytes lies past the end of chunks.dat (" + std::to_string(chunks.size()) +
           " bytes)"},
      {"a count of 0 for a chunk of 3",
       {{{0, l3, 0, 20, 0}}},
       "",
       at + "chunk at offset 0 holds 3 samples, its reference claims 0"},
      {"a count of 65535 for a chunk of 1",
       {{{0, l3, 0, 20, 3}, {l3, l1, 100, 100, 65535}}},
       "",
       at + "chunk at offset " + std::to_string(l3) + " holds 1 samples, its reference claims "
            "65535"},
      {"a reference shorter than a chunk header",
       {{{0, 1, 0, 20, 3}}},
       "",
       at + "chunk at offset 0 shorter than header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The series count matches series.dat but the sample count of 1 does not match the references.
    // Cases with such a meta still open, so open does not compare the two.
    std::string meta = encode_meta(BlockMeta{1, 0, 2000, c.series.size(), 1, 0, std::nullopt});
    fs_->put_file("/s/blocks/b-00000001/meta.json", Bytes(meta.begin(), meta.end()));
    fs_->put_file("/s/blocks/b-00000001/series.dat", series_image(c.series));
    fs_->put_file("/s/blocks/b-00000001/chunks.dat", chunks);
    auto block = Block::open(fs_, "/s/blocks/b-00000001");
    if (!c.open_error.empty()) {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error().to_string(), c.open_error);
      continue;
    }
    ASSERT_TRUE(block) << block.error().to_string();
    auto file = (*block)->open_chunks();
    ASSERT_TRUE(file);
    std::optional<std::string> read;
    // The loop goes on after a success, because the damaged series may follow a sound one. The
    // range covers every reference's timestamps; a chunk outside it would be skipped and its
    // damage not seen. If nothing fails, read stays empty and the comparison fails.
    for (const BlockSeries& bs : (*block)->series()) {
      auto r = Block::read_series((*block)->dir(), **file, bs, -100, 5000);
      if (!r) read = r.error().to_string();
    }
    EXPECT_EQ(read, c.read_error);
    auto raw = (*block)->raw_series();
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().to_string(), c.read_error);
  }
  // The reads check a reference handed to them as well, before forming any span of it.
  fs_->put_file("/s/blocks/b-00000001/series.dat", series_image({{{0, l3, 0, 20, 3}}}));
  auto block = Block::open(fs_, "/s/blocks/b-00000001");
  ASSERT_TRUE(block);
  auto file = (*block)->open_chunks();
  // Open would refuse this reference, so it is built by hand. Its offset is 2^64 - 3, and adding
  // the length 4 wraps to 1, which a plain offset + length test would take for a place inside the
  // file.
  BlockSeries wrapped{{{"a", "0"}}, {ChunkRef{~0ull - 2, 0, 20, 4, 1}}};
  std::vector<Sample> out;
  auto r = Block::read_series_into((*block)->dir(), **file, wrapped, -100, 5000, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            at + "chunk reference at offset 18446744073709551613 of 4 bytes lies past the end "
                 "of chunks.dat (" + std::to_string(chunks.size()) + " bytes)");
}

// The fourth field is the length. Lengths 1 and 2 leave no stream after the header, so the bound
// is 0. Length 12 leaves 10 bytes at four samples each, 40. With 2^20 bytes the count of 120 is
// the smaller and wins.
TEST(TsdbBlockBound, ReservationsTrustACountOnlyAsFarAsTheChunkBytes) {
  EXPECT_EQ(sample_bound(ChunkRef{0, 0, 0, 1, 65535}), 0u);
  EXPECT_EQ(sample_bound(ChunkRef{0, 0, 0, 2, 65535}), 0u);
  EXPECT_EQ(sample_bound(ChunkRef{0, 0, 0, 12, 65535}), 40u);
  EXPECT_EQ(sample_bound(ChunkRef{0, 0, 0, 1u << 20, 120}), 120u);
  // The densest chunk the writer makes: a constant series holds four samples per stream byte.
  std::vector<Sample> flat;
  for (int i = 0; i < 65535; ++i) flat.push_back({i, 1.0});
  ChunkBuilder b;
  for (const Sample& s : flat) ASSERT_TRUE(b.append(s.ts, s.value));
  // The first sample takes 72 bits, the second 9, and the other 65533 take 2 each: 131147 bits, or
  // 16394 bytes. Four per byte allows 65576, just above 65535, so a lower factor would cut the
  // reservation for a genuine chunk.
  std::uint64_t len = b.blob().size();
  EXPECT_EQ(sample_bound(ChunkRef{0, 0, 0, static_cast<std::uint32_t>(len), 65535}), 65535u);
}

TEST_F(TsdbBlock, RandomDamageNeverCrashes) {
  ASSERT_TRUE(write_block(
      *fs_, "/s/blocks", 1, 0,
      {{{{"a", "1"}, {"b", "xyz"}}, chunks_of(0, 300)}, {{{"a", "2"}}, chunks_of(-50, 7)}}));
  Bytes series = *fs_->contents("/s/blocks/b-00000001/series.dat");
  Bytes chunks = *fs_->contents("/s/blocks/b-00000001/chunks.dat");
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 400; ++round) {
    // Each round damages new copies of the whole files, so damage does not build up until open
    // refuses everything.
    Bytes s = series;
    Bytes c = chunks;
    for (int i = 0; i < 2; ++i) {
      s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
      c[rng() % c.size()] = static_cast<std::uint8_t>(rng());
    }
    if (rng() % 3 == 0) s.resize(rng() % s.size());
    fs_->put_file("/s/blocks/b-00000001/series.dat", s);
    fs_->put_file("/s/blocks/b-00000001/chunks.dat", c);
    auto block = Block::open(fs_, "/s/blocks/b-00000001");
    // Being refused at open is a good outcome, and the read results below are dropped: the test
    // asks only that damaged bytes lead to no crash.
    if (!block) continue;
    auto file = (*block)->open_chunks();
    ASSERT_TRUE(file);
    for (const BlockSeries& bs : (*block)->series())
      (void)Block::read_series((*block)->dir(), **file, bs, -100, 5000);
    (void)(*block)->raw_series();
  }
}

TEST_F(TsdbBlock, LeftoverTemporaryDirectoryIsReplaced) {
  fs_->put_file("/s/blocks/tmp-b-00000007/chunks.dat", Bytes(100, 1));
  // A file that write_block does not itself write. If the old directory were reused instead of
  // cleared, the rename would carry this file into the finished block.
  fs_->put_file("/s/blocks/tmp-b-00000007/junk", Bytes{1});
  ASSERT_TRUE(write_block(*fs_, "/s/blocks", 7, 0, {{{{"a", "1"}}, chunks_of(0, 2)}}));
  EXPECT_FALSE(fs_->contents("/s/blocks/b-00000007/junk"));
  EXPECT_FALSE(fs_->exists("/s/blocks/tmp-b-00000007"));
  EXPECT_TRUE(Block::open(fs_, "/s/blocks/b-00000007"));
}

// A crash at each file call of write_block leaves either no block or the whole new block.
TEST_F(TsdbBlock, CrashAtEachFileCallShowsOldOrCompleteNewState) {
  SeriesChunks series = {{{{"a", "1"}}, chunks_of(0, 130)}, {{{"b", "2"}}, chunks_of(3, 4)}};
  bool completed = false;
  // Each round fails one call later than the last. Once nth is past the last call write_block
  // makes, the fault no longer fires, the write succeeds and the loop ends; the limit of 100 stops
  // a write that never succeeds.
  for (std::uint64_t nth = 1; !completed; ++nth) {
    ASSERT_LT(nth, 100u);
    SCOPED_TRACE(nth);
    auto fs = std::make_shared<posfile::FaultFs>();
    fs->put_dir("/s/blocks", 0777);
    fs->add_fault({.ops = op::kAny, .nth = nth});
    completed = write_block(*fs, "/s/blocks", 3, 0, series).has_value();
    // The crash follows successful writes too, so a block reported as written must already be
    // durable.
    fs->crash();
    fs->clear_faults();
    if (!fs->exists("/s/blocks/b-00000003")) {
      // The reverse is allowed: a call that fails after the rename can leave the block in place
      // although write_block reported an error. It must then be complete, which the checks below
      // establish.
      EXPECT_FALSE(completed);
      continue;
    }
    auto block = Block::open(fs, "/s/blocks/b-00000003");
    ASSERT_TRUE(block) << block.error().to_string();
    auto raw = (*block)->raw_series();
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 2u);
    EXPECT_EQ((*raw)[0].second.size(), 2u);
    EXPECT_EQ((*raw)[1].second[0].bytes, series[1].second[0].bytes);
  }
}

TEST_F(TsdbBlock, RetiredBlockIsRemovedWhenTheLastHolderDropsIt) {
  ASSERT_TRUE(write_block(*fs_, "/s/blocks", 1, 0, {{{{"a", "1"}}, chunks_of(0, 2)}}));
  auto block = Block::open(fs_, "/s/blocks/b-00000001");
  ASSERT_TRUE(block);
  // A second holder, standing for a query that took the block before it was retired.
  BlockRef reader = *block;
  (*block)->remove_when_dropped();
  // Drops the first holder. The block is already marked for removal, but its files must stay while
  // reader holds it.
  block->reset();
  auto file = reader->open_chunks();
  ASSERT_TRUE(file);
  EXPECT_TRUE(*Block::read_series(reader->dir(), **file, reader->series()[0], 0, 100));
  // The last reference goes here, so the destructor runs and removes the directory before reset
  // returns.
  reader.reset();
  EXPECT_FALSE(fs_->exists("/s/blocks/b-00000001"));
}

}  // namespace
}  // namespace kvoril_tsdb::block
