/*
 * Pins the table format down byte by byte: small tables are built in memory and their frames,
 * footer, key headers, range values and varints are compared with bytes worked out by hand. A
 * block opens with a 4-byte little-endian length and a flag byte, so its body is looked for at
 * offset 5. Some tests also read the table back through a dictionary, and the misuse tests expect
 * base::ThreadStop when key order or range contiguity is violated.
 */
#include "wendrix_sstable/writer.h"

#include <gtest/gtest.h>

#include <random>

#include "base/thread.h"
#include "wendrix_sstable/test_util.h"
#include "wendrix_sstable/vint.h"

namespace wendrix_sstable {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::le32_at;
using testing::le64_at;
using testing::void_table;

TEST(SSTableFormat, EmptyTableIsTheEndMarkerAndFooter) {
  const Bytes t = void_table(std::vector<Bytes>{});
  const Bytes expected = {0, 0, 0, 0,                      // end marker
                          0, 0, 0, 0, 0, 0, 0, 0,          // fst_length
                          4, 0, 0, 0, 0, 0, 0, 0,          // index_offset
                          0, 0, 0, 0, 0, 0, 0, 0,          // term_count
                          3, 0, 0, 0};                     // version
  EXPECT_EQ(t, expected);
}

TEST(SSTableFormat, OneBlockTableHasNoIndexRegion) {
  const Bytes t = void_table({"a", "b", "c"});
  const std::size_t footer = t.size() - kFooterLen;
  EXPECT_EQ(le64_at(t, footer), 0u);                 // fst_length
  EXPECT_EQ(le64_at(t, footer + 8), footer);         // index_offset points at the footer
  EXPECT_EQ(le64_at(t, footer + 16), 3u);            // term_count
  EXPECT_EQ(le32_at(t, footer - 4), 0u);             // the end marker just before it
  // Frame: length word, flag 0, then keys a, b, c each stored whole (keep 0, add 1).
  const Bytes expected_block = {7, 0, 0, 0, 0, 0x10, 'a', 0x10, 'b', 0x10, 'c'};
  // The length word counts the flag byte: 1 + three keys of 2 bytes = 7. In a key header the high
  // nibble is the number of bytes added, the low nibble the number kept from the previous key.
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 11), expected_block);
}

TEST(SSTableFormat, KeyHeadersUseTheShortFormBelowSixteen) {
  struct Case {
    std::size_t key_len;
    Bytes header;
  };
  // Sixteen no longer fits a nibble, so 0x01 announces the long form, with keep and add as
  // varints. No short header clashes with it: read as one, 0x01 would mean keep 1 and add 0, a
  // prefix of the previous key, which key order rules out.
  for (const auto& c : std::vector<Case>{{15, {0xF0}}, {16, {0x01, 0x00, 0x10}}, {0, {0x00}}}) {
    const Bytes t = void_table(std::vector<Bytes>{Bytes(c.key_len, 'x')});
    EXPECT_EQ(Bytes(t.begin() + 5, t.begin() + 5 + c.header.size()), c.header) << c.key_len;
  }
  // A later key that keeps 3 bytes and adds 20 takes the long form with both numbers.
  const Bytes t = void_table({"abc", "abc" + std::string(20, 'z')});
  const Bytes expected = {0x30, 'a', 'b', 'c', 0x01, 0x03, 0x14};
  EXPECT_EQ(Bytes(t.begin() + 5, t.begin() + 12), expected);
}

TEST(SSTableFormat, IncompressibleLargeBlockIsStoredPlain) {
  std::mt19937 rng(7);
  // 2045 is 0x7FD, so its varint is 0xFD 0x0F: the low seven bits 0x7D with the continuation bit,
  // then 2045 >> 7 = 15.
  Bytes key(2045);  // header 01 00 FD 0F + 2045 bytes = a 2049-byte body
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  const Bytes t = void_table(std::vector<Bytes>{key});
  EXPECT_EQ(le32_at(t, 0), 2050u);
  EXPECT_EQ(t[4], 0);
  EXPECT_EQ(Bytes(t.begin() + 5, t.begin() + 9), (Bytes{0x01, 0x00, 0xFD, 0x0F}));
}

TEST(SSTableFormat, CompressibleLargeBlockIsZstd) {
  const Bytes t = void_table(std::vector<Bytes>{Bytes(3000, 'q')});
  EXPECT_EQ(t[4], 1);
  EXPECT_LT(le32_at(t, 0), 3000u);
  const auto dict = testing::open_dict<VoidSSTable>(t);
  std::vector<std::uint8_t> key;
  ASSERT_TRUE(dict.ord_to_term(0, key).value());
  EXPECT_EQ(key, Bytes(3000, 'q'));
}

TEST(SSTableFormat, RangeValuesStoreBoundaryDifferences) {
  Writer<value::RangeValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
  ASSERT_TRUE(w.insert("a", ByteRange{0, 10}).has_value());
  ASSERT_TRUE(w.insert("b", ByteRange{10, 25}).has_value());
  ASSERT_TRUE(w.insert("c", ByteRange{25, 25}).has_value());
  const Bytes t = testing::finish(std::move(w));
  // Adjacent ranges share an edge, so three ranges need just four boundaries: 0, 10, 25, 25. After
  // the leading 4 they are stored as steps: 0, 10, 15, 0.
  EXPECT_EQ(Bytes(t.begin() + 5, t.begin() + 10), (Bytes{4, 0, 10, 15, 0}));
  const auto dict = testing::open_dict<RangeSSTable>(t);
  auto s = dict.stream().value();
  std::vector<ByteRange> got;
  while (s.advance()) got.push_back(s.current_value());
  EXPECT_EQ(got, (std::vector<ByteRange>{{0, 10}, {10, 25}, {25, 25}}));
}

TEST(SSTableFormat, NonContiguousRangesInOneBlockStopTheThread) {
  Writer<value::RangeValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
  ASSERT_TRUE(w.insert("a", ByteRange{0, 10}).has_value());
  // Starting at 11 after an end of 10 leaves a gap, and one shared boundary cannot hold both
  // numbers.
  EXPECT_THROW((void)w.insert("b", ByteRange{11, 12}), base::ThreadStop);
}

TEST(SSTableFormat, BlockKeysAreTightened) {
  struct Case {
    std::string block_key, next, expected;
  };
  // The result must stay at or above the block key yet below the next one. The byte where the two
  // differ is kept, the first later byte below 0xFF is raised by one and the rest dropped: abcdef
  // before abz differs at c, so d becomes e and the old tail goes.
  const std::vector<Case> cases = {
      {"abcdef", "abz", "abce"},
      {std::string("ab\xFF\xFF"), "ac", std::string("ab\xFF\xFF")},
      {"ab", "abc", "ab"},           // a prefix of the next key stays
      {"ab\xFF" "c", "b", "ac"},
      {"a", "b", "a"},               // nothing after the differing byte
  };
  for (const auto& c : cases) {
    Bytes k = bytes_of(c.block_key);
    tighten_block_key(k, bytes_of(c.next));
    EXPECT_EQ(k, bytes_of(c.expected)) << c.block_key;
  }
  Bytes k = bytes_of("b");
  EXPECT_THROW(tighten_block_key(k, bytes_of("b")), base::ThreadStop);
}

TEST(SSTableFormat, KeysThatDoNotIncreaseStopTheThread) {
  // Inside a block, equal and smaller keys.
  for (const char* second : {"b", "a", ""}) {
    Writer<value::VoidValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
    ASSERT_TRUE(w.insert("b", {}).has_value());
    try {
      (void)w.insert(second, {});
      ADD_FAILURE() << "accepted " << second;
    } catch (const base::ThreadStop& e) {
      EXPECT_EQ(std::string(e.what()), "Keys should be increasing. (\"b\" > \"" + std::string(second) + "\")");
    }
  }
  // At a block start, where the previous block's key stands in for the previous key.
  Writer<value::VoidValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
  const Bytes big(4001, 'm');
  ASSERT_TRUE(w.insert(big, {}).has_value());  // fills and flushes a block
  EXPECT_THROW((void)w.insert(big, {}), base::ThreadStop);
}

TEST(SSTableFormat, Leb128) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  // Nine bytes of seven bits carry 63 bits, so UINT64_MAX needs a tenth byte for the one bit left.
  const std::vector<Case> cases = {{0, {0}},
                                   {127, {0x7F}},
                                   {128, {0x80, 0x01}},
                                   {2047, {0xFF, 0x0F}},
                                   {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const auto& c : cases) {
    Bytes out;
    vint::serialize_into_vec(c.v, out);
    EXPECT_EQ(out, c.bytes) << c.v;
    std::span<const std::uint8_t> in(out);
    EXPECT_EQ(vint::deserialize_read(in).value(), c.v);
    EXPECT_TRUE(in.empty());
  }
  // Rejected are an empty input, a continuation bit with nothing after it, ten bytes that still
  // continue, and a tenth byte of 2, which would set bit 64.
  for (const Bytes& bad : {Bytes{}, Bytes{0x80}, Bytes(10, 0xFF), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}}) {
    std::span<const std::uint8_t> in(bad);
    EXPECT_FALSE(vint::deserialize_read(in).has_value()) << bad.size();
  }
}

}  // namespace
}  // namespace wendrix_sstable
