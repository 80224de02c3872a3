/*
 * Pins the exact bytes written for a single term, comparing them with values worked out by hand.
 * OneTerm drives the serializers into an in-memory directory, closes them, reopens the files and
 * cuts out the term's bytes by the ranges in its TermInfo. Two sums recur in the expected values:
 * a packed block of 128 values takes 16 bytes per bit of width, and a VInt sets 0x80 on its last
 * byte, so 5 is 0x85. The last test works on the serializers directly, because it needs calls that
 * throw.
 */
#include "wendrix/postings/serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix_bitpacker/bitpacker4x.h"

namespace wendrix::postings {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using Bytes = std::vector<std::uint8_t>;

// The single field is added first, which is why the tests address it as Field(0).
schema::Schema one_text_field(IndexRecordOption record) {
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{};
  text.indexing->record = record;
  EXPECT_TRUE(builder.add_field(FieldEntry("body", FieldType::str(text))).has_value());
  return std::move(builder).build();
}

// With positions recorded, deltas must hold exactly tf values; otherwise it may stay empty.
struct Doc {
  std::uint32_t doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> deltas;
};

// Writes one field with one term and gives back the term's postings and positions bytes.
struct OneTerm {
  // Must stay ahead of managed: members are initialized in declaration order, and managed's
  // initializer calls ram.
  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());
  TermInfo info;
  Bytes postings;
  Bytes positions;

  // Term, field and serializer are closed in that order before anything is read back. The checks
  // are EXPECT_ because gtest's ASSERT_ macros return from a void function, which a constructor
  // cannot do.
  OneTerm(IndexRecordOption record, const std::vector<Doc>& docs, bool record_tf = true,
          std::optional<fieldnorm::FieldNormReader> norms = std::nullopt) {
    InvertedIndexSerializer serializer(*managed.open_write("s.term"), *managed.open_write("s.idx"),
                                       *managed.open_write("s.pos"), one_text_field(record));
    // The token total is passed in, not counted from the docs: 1000 is expected back as bytes 0xE8
    // 0x03 whatever docs holds.
    auto field = serializer.new_field(Field(0), 1000, std::move(norms));
    EXPECT_TRUE(field.has_value());
    const std::string term = "t";
    EXPECT_TRUE(field->new_term({reinterpret_cast<const std::uint8_t*>(term.data()), 1},
                                static_cast<std::uint32_t>(docs.size()), record_tf)
                    .has_value());
    for (const Doc& d : docs) field->write_doc(d.doc, d.tf, d.deltas);
    EXPECT_TRUE(field->close_term().has_value());
    EXPECT_TRUE(std::move(*field).close().has_value());
    EXPECT_TRUE(std::move(serializer).close().has_value());

    auto dict = termdict::TermDictionary::open(*sub_file("s.term"));
    EXPECT_TRUE(dict.has_value());
    info = dict->get(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(term.data()), 1))
               .value()
               .value();
    const Bytes idx = bytes_of(*sub_file("s.idx"));
    EXPECT_GE(idx.size(), 8u);
    EXPECT_EQ(idx[0] | (idx[1] << 8), 1000);  // total tokens, u64 LE
    // Postings ranges count from behind the 8-byte token total, so it has to be stepped over. The
    // positions section has no such header and its range applies as is.
    postings.assign(idx.begin() + 8 + info.postings_range.start,
                    idx.begin() + 8 + info.postings_range.end);
    const Bytes pos = bytes_of(*sub_file("s.pos"));
    positions.assign(pos.begin() + info.positions_range.start,
                     pos.begin() + info.positions_range.end);
  }
  std::optional<wendrix_common::FileSlice> sub_file(const char* name) {
    auto file = directory::CompositeFile::open(*managed.open_read(name));
    EXPECT_TRUE(file.has_value());
    return file->open_read(0);
  }
  // Copies the bytes out, since b is destroyed on return.
  static Bytes bytes_of(const wendrix_common::FileSlice& slice) {
    auto b = slice.read_bytes();
    return Bytes(b->as_slice().begin(), b->as_slice().end());
  }
};

// Deltas stay empty, so a test that records positions has to fill them in first.
std::vector<Doc> docs_from(std::uint32_t first, std::uint32_t count, std::uint32_t step = 1,
                           std::uint32_t tf = 1) {
  std::vector<Doc> docs;
  for (std::uint32_t i = 0; i < count; ++i) docs.push_back({first + i * step, tf, {}});
  return docs;
}

// One document short of a block, so there is no skip length at all. Documents 3, 5, 7 and so on
// give one delta of 3 and 126 deltas of 2; the 127 freqs of 5 follow after all the deltas.
TEST(PostingsSerializerTest, FewerThan128DocumentsAreOnlyAVIntTail) {
  OneTerm t(IndexRecordOption::kWithFreqs, docs_from(3, 127, 2, 5));
  EXPECT_EQ(t.info.doc_freq, 127u);
  Bytes want = {0x83};  // first delta is the doc itself
  want.insert(want.end(), 126, 0x82);
  want.insert(want.end(), 127, 0x85);
  EXPECT_EQ(t.postings, want);
  EXPECT_TRUE(t.positions.empty());
}

// The expected bytes are skip length 5, last doc 127 in four bytes, then width 0 with the
// minus-one flag. Document 200 adds 200 - 127 = 73, because tail deltas are not reduced by one as
// packed ones are.
TEST(PostingsSerializerTest, ExactlyOneBlockThenATailDeltaFromTheBlocksLastDocument) {
  // Documents 0..127: every minus-one delta is 0, so the block packs to nothing.
  OneTerm block(IndexRecordOption::kBasic, docs_from(0, 128));
  EXPECT_EQ(block.postings, (Bytes{0x85, 127, 0, 0, 0, 0x40}));

  std::vector<Doc> docs = docs_from(0, 128);
  docs.push_back({200, 1, {}});
  OneTerm tail(IndexRecordOption::kBasic, docs);
  EXPECT_EQ(tail.postings, (Bytes{0x85, 127, 0, 0, 0, 0x40, 0x80 | 73}));
}

TEST(PostingsSerializerTest, PackedBlocksHoldMinusOneDeltasAndTfMinusOne) {
  // Second block: deltas against the first block's last doc, minus one.
  std::vector<Doc> docs;
  // Steps of 3 become packed deltas of 2, and freqs cycling through 1 to 4 become 0 to 3, which
  // fit 2 bits.
  for (std::uint32_t i = 0; i < 256; ++i) docs.push_back({10 + 3 * i, 1 + i % 4, {}});
  OneTerm t(IndexRecordOption::kWithFreqs, docs);
  const Bytes& p = t.postings;
  ASSERT_EQ(p[0], 0x80 | 16);  // two 8-byte entries
  // Entry 1: last doc 10 + 3 * 127 = 391, doc width of max(10, 2) = 4, tf width 2.
  EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 7), (Bytes{391 & 0xFF, 391 >> 8, 0, 0, 0x44, 2}));
  wendrix_bitpacker::BitPacker4x packer;
  std::uint32_t out[128];
  // Block data starts behind 1 length byte and two 8-byte entries. Each decompress call returns
  // the bytes it consumed, so at moves by 64 for width 4 and by 32 for width 2.
  std::size_t at = 17;
  at += packer.decompress(&p[at], out, 4);
  EXPECT_EQ(out[0], 10u);
  EXPECT_EQ(out[1], 2u);
  at += packer.decompress(&p[at], out, 2);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[3], 3u);
  // Entry 2 of block 2: width of 394 - 391 - 1 = 2.
  EXPECT_EQ(p[9 + 4], 0x42);
  at += packer.decompress(&p[at], out, 2);
  EXPECT_EQ(out[0], 2u);
  at += packer.decompress(&p[at], out, 2);
  EXPECT_EQ(at, p.size());  // no tail
}

// In the last case the field allows freqs but the term does not record them, and its entry shrinks
// to the 5 bytes of a documents-only field.
TEST(PostingsSerializerTest, SkipEntryLengthFollowsFreqsAndPositions) {
  struct Case {
    IndexRecordOption record;
    bool record_tf;
    std::size_t entry_len;
  };
  for (const Case& c : {Case{IndexRecordOption::kBasic, true, 5},
                        Case{IndexRecordOption::kWithFreqs, true, 8},
                        Case{IndexRecordOption::kWithFreqsAndPositions, true, 12},
                        Case{IndexRecordOption::kWithFreqs, false, 5}}) {
    std::vector<Doc> docs = docs_from(0, 128);
    for (auto& d : docs) d.deltas = {0};
    OneTerm t(c.record, docs, c.record_tf);
    ASSERT_FALSE(t.postings.empty());
    EXPECT_EQ(t.postings[0], 0x80 | c.entry_len) << c.entry_len;
    // All tf 1: the tf block has width 0 and no bytes, so the entry is all there is.
    EXPECT_EQ(t.postings.size(), 1 + c.entry_len);
    if (c.entry_len == 12) {
      // The tf sum sits behind the length byte, 4 bytes of last doc and 2 width bytes; 128
      // documents of tf 1 sum to 128.
      EXPECT_EQ(Bytes(t.postings.begin() + 7, t.postings.begin() + 11), (Bytes{128, 0, 0, 0}));
    }
  }
}

TEST(PostingsSerializerTest, BlockMaxPairPicksTheBestScoreAndCapsTheTf) {
  // Doc 5 is short with tf 300; doc 7 is long with tf 301: the short one scores higher.
  Bytes ids(128, fieldnorm::encode_fieldnorm(1000));
  ids[5] = fieldnorm::encode_fieldnorm(300);
  auto norms = fieldnorm::FieldNormReader::open(wendrix_common::FileSlice::from_vec(ids));
  ASSERT_TRUE(norms.has_value());
  std::vector<Doc> docs = docs_from(0, 128);
  docs[5].tf = 300;
  docs[7].tf = 301;
  OneTerm t(IndexRecordOption::kWithFreqs, docs, true, *norms);
  ASSERT_GE(t.postings.size(), 9u);
  // Behind the length byte, last doc and two widths, index 7 is the fieldnorm id and index 8 the
  // tf.
  EXPECT_EQ(t.postings[7], fieldnorm::encode_fieldnorm(300));
  // 300 does not fit in a byte; SkipReader turns 255 back into the largest u32, so it remains an
  // upper bound.
  EXPECT_EQ(t.postings[8], 255);

  // Without a norms reader the pair is still written, as two zeros.
  OneTerm none(IndexRecordOption::kWithFreqs, docs);
  EXPECT_EQ(none.postings[7], 0);
  EXPECT_EQ(none.postings[8], 0);
}

TEST(PositionSerializerTest, ThreeHundredPositionsAreTwoBlocksAnd44VInts) {
  std::vector<Doc> docs;
  // Each document d adds 100 deltas equal to d, so blocks fill up across document boundaries.
  for (std::uint32_t d = 0; d < 3; ++d) docs.push_back({d, 100, std::vector<std::uint32_t>(100, d)});
  OneTerm t(IndexRecordOption::kWithFreqsAndPositions, docs);
  const Bytes& p = t.positions;
  // Block 1: 100 zeros then 28 ones (width 1); block 2: 72 ones then 56 twos (width 2).
  ASSERT_EQ(p.size(), 1 + 2 + 16 * 1 + 16 * 2 + 44u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 3), (Bytes{0x82, 1, 2}));
  wendrix_bitpacker::BitPacker4x packer;
  std::uint32_t out[128];
  packer.decompress(&p[3], out, 1);
  EXPECT_EQ(out[99], 0u);
  EXPECT_EQ(out[100], 1u);
  packer.decompress(&p[19], out, 2);
  EXPECT_EQ(out[71], 1u);
  EXPECT_EQ(out[72], 2u);
  // The tail starts at 3 header bytes + 16 + 32 = 51 and holds the last 300 - 256 = 44 deltas, all
  // 2.
  EXPECT_EQ(Bytes(p.begin() + 51, p.end()), Bytes(44, 0x82));
}

// The one byte is VInt 0, the number of packed position blocks.
TEST(PositionSerializerTest, TermWithoutDocumentsIsOneByte) {
  OneTerm t(IndexRecordOption::kWithFreqsAndPositions, {});
  EXPECT_TRUE(t.postings.empty());
  EXPECT_EQ(t.positions, Bytes{0x80});
  EXPECT_EQ(t.info.doc_freq, 0u);
}

TEST(FieldSerializerTest, ContractViolationsStop) {
  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());
  InvertedIndexSerializer serializer(*managed.open_write("s.term"), *managed.open_write("s.idx"),
                                     *managed.open_write("s.pos"),
                                     one_text_field(IndexRecordOption::kWithFreqsAndPositions));
  auto field = serializer.new_field(Field(0), 10, std::nullopt);
  ASSERT_TRUE(field.has_value());
  const std::uint8_t a[] = {'a'};
  ASSERT_TRUE(field->new_term(a, 1, true).has_value());
  // A tf of 2 with a single delta breaks the contract. The throw leaves the term open, which is
  // what the next new_term call stops on.
  EXPECT_THROW(field->write_doc(0, 2, std::vector<std::uint32_t>{1}), base::ThreadStop);
  try {
    (void)field->new_term(a, 1, true);
    FAIL();
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "Called new_term, while the previous term was not closed.");
  }
}

}  // namespace
}  // namespace wendrix::postings
