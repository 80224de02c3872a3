/*
 * Tests the compact space codec from the choice of ranges up to whole encoded columns. Columns are
 * written by encode and read back through open_body, which strips the header, or through
 * open_u128_as_compact_u64, which takes the bytes whole. The recurring column cycles 10, 11, 12,
 * 100, 101 over 1000 rows, so its codes, widths and bytes can be worked out by hand. The
 * randomized test compares reads and range queries with plain loops over the same values, and the
 * last test damages single fields and cuts the bytes short.
 */
#include "wendrix_columnar/u128_based/compact_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "base/thread.h"
#include "wendrix_columnar/test_util.h"
#include "wendrix_columnar/u128_based/u128_based.h"

namespace wendrix_columnar {
namespace {

using testing::hex;
using testing::owned;
using testing::unhex;
using wendrix_common::IoErrorKind;

std::vector<std::uint8_t> encode(const std::vector<u128>& values) {
  wendrix_common::VecWriter out;
  auto done = serialize_compact_space_values(SpanIterable<u128>(values), out);
  EXPECT_TRUE(done.has_value());
  return std::move(out).take();
}

// The bytes after the header.
CompactSpaceDecompressor open_body(const std::vector<std::uint8_t>& bytes) {
  wendrix_common::Bytes in(bytes);
  EXPECT_TRUE(U128Header::deserialize(in).has_value());
  // Deserializing the header shortens in, so what is left of it marks where the body begins; open
  // expects bytes without the header.
  auto d = CompactSpaceDecompressor::open(owned({bytes.end() - in.size(), bytes.end()}));
  EXPECT_TRUE(d.has_value()) << d.error().to_string();
  return std::move(*d);
}

std::vector<u128> repeat(std::vector<u128> pattern, std::size_t rows) {
  std::vector<u128> out;
  for (std::size_t i = 0; i < rows; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

TEST(CompactSpaceTest, BlankIsKeptOrCutByItsSavings) {
  const std::vector<u128> distinct = {10, 11, 12, 100, 101};
  const CompactSpace few = get_compact_space(distinct, 5, kCostPerBlank);
  ASSERT_EQ(few.ranges().size(), 1u);
  EXPECT_EQ(few.ranges()[0].start, u128{10});
  EXPECT_EQ(few.ranges()[0].end, u128{101});
  // The single range 10..=101 numbers the unused values 13 to 99 as well: 1 + 91 = 92, a 7-bit
  // code.
  EXPECT_EQ(few.last_code(), 92u);
  EXPECT_EQ(open_body(encode(distinct)).params().num_bits, 7);

  const CompactSpace many = get_compact_space(distinct, 1000, kCostPerBlank);
  ASSERT_EQ(many.ranges().size(), 2u);
  EXPECT_EQ(many.ranges()[0].end, u128{12});
  EXPECT_EQ(many.ranges()[1].start, u128{100});
  EXPECT_EQ(many.ranges()[1].compact_start, 4u);
  EXPECT_EQ(many.u128_to_compact(101), 5u);
  EXPECT_EQ(many.u128_to_compact(50), std::unexpected(std::size_t{1}));
  EXPECT_EQ(many.u128_to_compact(5), std::unexpected(std::size_t{0}));
  EXPECT_EQ(many.u128_to_compact(102), std::unexpected(std::size_t{2}));
  EXPECT_EQ(many.compact_to_u128(4), u128{100});

  const auto bytes = encode(repeat(distinct, 1000));
  // 1000 is 7 * 128 + 104: the low seven bits, 68, come first, then 7 with the high bit marking
  // the last byte. The codec byte 01 follows.
  EXPECT_EQ(hex({bytes.begin(), bytes.begin() + 3}), "68 87 01");
  // 1000 codes of 3 bits: 375 bytes.
  const std::size_t codes_end = 3 + 375;
  EXPECT_EQ(hex({bytes.begin() + codes_end, bytes.begin() + codes_end + 8}),
            "00 00 00 00 00 00 00 00");
  // In order: min 10, max 101, 1000 values, width 3, two ranges, then 10, 2, 88, 1 for the ranges
  // 10..=12 and 100..=101. The 88 is 100 - 12, counted from the previous end.
  EXPECT_EQ(hex({bytes.begin() + codes_end + 8, bytes.end() - 4}), "8a e5 68 87 03 82 8a 82 d8 81");
  // 18 is the 8 guard bytes plus the 10 parameter bytes above.
  EXPECT_EQ(hex({bytes.end() - 4, bytes.end()}), "12 00 00 00");
  const auto d = open_body(bytes);
  EXPECT_EQ(d.num_vals(), 1000u);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(d.get_val(i), distinct[i % 5]);
  EXPECT_EQ(d.code(3), 4u);
}

TEST(CompactSpaceTest, GapsOfThreeOrMoreAreCandidates) {
  // Cut only when worth it: over many rows every candidate pays.
  EXPECT_EQ(get_compact_space(std::vector<u128>{5, 8}, 100000, kCostPerBlank).ranges().size(), 1u);
  // Cutting the three values between 5 and 9 takes the amplitude from 5 to 2 and saves a bit.
  // Cutting the two between 5 and 8 would save one as well, from 4 to 2, so it is the size limit
  // alone that keeps them.
  EXPECT_EQ(get_compact_space(std::vector<u128>{5, 9}, 100000, kCostPerBlank).ranges().size(), 2u);
}

TEST(CompactSpaceTest, EdgeColumns) {
  const auto single = open_body(encode({u128{77}, u128{77}}));
  ASSERT_EQ(single.params().compact_space.ranges().size(), 1u);
  EXPECT_EQ(single.params().num_bits, 1);
  EXPECT_EQ(single.code(0), 1u);
  EXPECT_EQ(single.get_val(1), u128{77});

  const auto none = open_body(encode({}));
  EXPECT_EQ(none.min_value(), u128{0});
  EXPECT_EQ(none.max_value(), u128{0});
  EXPECT_EQ(none.params().num_bits, 1);
  ASSERT_EQ(none.params().compact_space.ranges().size(), 1u);
  EXPECT_EQ(none.params().compact_space.ranges()[0].end, u128{0});

  // Values spanning the whole space: amplitudes above 32 bits are cut whatever the cost.
  const u128 top = ~u128{0};
  // The rows are not ascending: the encoder sorts a copy to choose the ranges but packs codes in
  // row order, so row 1 still reads as top.
  const auto wide = open_body(encode({0, top, u128{1} << 100, 5}));
  EXPECT_LE(wide.params().num_bits, 32);
  EXPECT_EQ(wide.get_val(1), top);
  EXPECT_EQ(wide.get_val(2), u128{1} << 100);

  EXPECT_THROW(
      [] {
        CompactSpaceBuilder b;
        // 15 lies inside 10..=20, so finish stops the thread, which the test sees as an exception.
        b.add_blank({10, 20});
        b.add_blank({15, 30});
        (void)std::move(b).finish();
      }(),
      base::ThreadStop);
}

// Random columns against a model: values by row, value ranges, code ranges.
TEST(CompactSpaceTest, MatchesTheModel) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 60; ++round) {
    const std::size_t rows = round < 3 ? round : 1 + rng() % 3000;
    const std::size_t distinct_count = 1 + rng() % 40;
    std::vector<u128> pool;
    u128 v = (static_cast<u128>(rng()) << (rng() % 64)) | rng() % 1000;
    for (std::size_t i = 0; i < distinct_count; ++i) {
      pool.push_back(v);
      // Steps of every size: neighbours, small gaps, huge gaps.
      const int kind = rng() % 4;
      // Steps of 1 to 6 fall on both sides of the candidate limit of 4. A step of 0 is possible
      // and repeats a value, so the pool ascends but may hold duplicates.
      v += kind == 0 ? 1 : kind == 1 ? 1 + rng() % 6 : kind == 2 ? rng() % 100000 : rng();
    }
    std::vector<u128> values;
    for (std::size_t i = 0; i < rows; ++i) values.push_back(pool[rng() % pool.size()]);
    const auto bytes = encode(values);
    const auto d = open_body(bytes);
    ASSERT_EQ(d.num_vals(), rows);
    for (std::uint32_t i = 0; i < rows; ++i) ASSERT_EQ(d.get_val(i), values[i]) << round;
    // The bounds below are drawn with rng() % rows, which needs at least one row.
    if (rows == 0) continue;
    std::vector<u128> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(d.min_value() == sorted.front() && d.max_value() == sorted.back());

    auto accessor = open_u128_as_compact_u64(owned(bytes));
    ASSERT_TRUE(accessor.has_value());
    for (int q = 0; q < 20; ++q) {
      u128 low = values[rng() % rows];
      u128 high = values[rng() % rows];
      if (q % 3 == 1) low -= rng() % 4;  // into a blank or the range below
      if (q % 3 == 2) high += rng() % 4;
      // When q is a multiple of 5, bounds drawn in reverse stay reversed; the model then expects
      // no rows.
      if (low > high && q % 5 != 0) std::swap(low, high);
      const RowId begin = static_cast<RowId>(rng() % rows);
      // end may pass the last row; the model clips it to rows, as the method does.
      const RowId end = static_cast<RowId>(begin + rng() % (rows + 5));
      std::vector<RowId> expected;
      for (RowId r = begin; r < std::min<std::size_t>(end, rows); ++r) {
        if (low <= values[r] && values[r] <= high) expected.push_back(r);
      }
      std::vector<RowId> hits;
      d.get_row_ids_for_value_range({low, high}, {begin, end}, hits);
      ASSERT_EQ(hits, expected) << round << " q" << q;

      // The same range asked in codes, from rows' own codes.
      const std::uint64_t code_low = (*accessor)->get_val(static_cast<RowId>(rng() % rows));
      const std::uint64_t code_high = (*accessor)->get_val(static_cast<RowId>(rng() % rows));
      if (code_low > code_high) continue;
      expected.clear();
      for (RowId r = begin; r < std::min<std::size_t>(end, rows); ++r) {
        const auto c = (*accessor)->get_val(r);
        if (code_low <= c && c <= code_high) expected.push_back(r);
      }
      hits.clear();
      (*accessor)->get_row_ids_for_value_range({code_low, code_high}, {begin, end}, hits);
      ASSERT_EQ(hits, expected) << round << " codes q" << q;
    }
    // Codes keep the order of values.
    for (std::uint32_t i = 1; i < rows; ++i) {
      // Range queries compare codes in place of values, which works only if both are ordered the
      // same way.
      ASSERT_EQ(values[i - 1] < values[i], d.code(i - 1) < d.code(i));
    }
    EXPECT_EQ((*accessor)->min_value(), *d.u128_to_compact(sorted.front()));
    EXPECT_EQ((*accessor)->max_value(), *d.u128_to_compact(sorted.back()));
  }
}

TEST(CompactSpaceTest, RangeInsideOneCutBlankSelectsNothing) {
  const auto d = open_body(encode(repeat({10, 11, 12, 100, 101}, 1000)));
  // The stale 99 shows whether hits is cleared even when the query returns early.
  std::vector<RowId> hits = {99};
  d.get_row_ids_for_value_range({20, 90}, {0, 1000}, hits);
  EXPECT_TRUE(hits.empty());
  // The lower bound 20 lies in the blank and moves up to 100, code 4, so rows 3 and 8 match.
  d.get_row_ids_for_value_range({20, 100}, {0, 10}, hits);
  EXPECT_EQ(hits, (std::vector<RowId>{3, 8}));
  // 0..=9 lies before the first range and 102..=500 after the last, so in both queries the two
  // bounds share a blank index.
  d.get_row_ids_for_value_range({0, 9}, {0, 1000}, hits);
  EXPECT_TRUE(hits.empty());
  d.get_row_ids_for_value_range({102, 500}, {0, 1000}, hits);
  EXPECT_TRUE(hits.empty());
}

TEST(CompactSpaceTest, DamagedBytesAreRefused) {
  const auto good = encode(repeat({10, 11, 12, 100, 101}, 1000));
  auto with_len = [&](std::uint32_t len) {
    auto b = good;
    std::memcpy(b.data() + b.size() - 4, &len, 4);
    return b;
  };
  // from_end is 1 for the last byte, so 4 + k reaches the k-th parameter byte from the end,
  // skipping the length field.
  auto with_byte = [&](std::size_t from_end, std::uint8_t v) {
    auto b = good;
    b[b.size() - from_end] = v;
    return b;
  };
  auto with_code0 = [&](std::uint8_t code) {
    auto b = good;
    // Byte 3 is the first after the header and its low three bits hold row 0's code; the other
    // bits belong to later rows and are kept.
    b[3] = static_cast<std::uint8_t>((b[3] & ~7) | code);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  };
  // The expected messages also pin the order of the checks in open. Length 9 leaves the single
  // parameter byte 81, read as min 1, so max finds the buffer empty. As a range count, FF reads as
  // 127 while four bytes remain, enough for two ranges. Width 31 would need 3875 bytes of codes
  // where there are 375.
  const Case cases[] = {
      {"codec byte 0", unhex("68 87 00"), IoErrorKind::kInvalidData, "Unknown code `{code}.`"},
      {"codec byte missing", unhex("68 87"), IoErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"header cut", unhex("68"), IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt"},
      {"length below 8", with_len(7), IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"length past bytes", with_len(5000), IoErrorKind::kInvalidData,
       "Compact space parameters of 5000 bytes do not fit"},
      {"no length field", unhex("68 87 01 00 00"), IoErrorKind::kInvalidData,
       "Compact space values have no length field"},
      {"params cut", with_len(9), IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt"},
      // num_bits is the 6th byte from the parameters' end.
      {"width 57", with_byte(4 + 6, 57), IoErrorKind::kInvalidData, "Invalid bit width 57"},
      {"codes short", with_byte(4 + 6, 31), IoErrorKind::kInvalidData,
       "Packed data of 375 bytes is too short for 1000 values of 31 bits"},
      {"range count huge", with_byte(4 + 5, 0xFF), IoErrorKind::kInvalidData,
       "Compact space of 127 ranges does not fit its bytes"},
      // Row 0's code 1 (bits 001) becomes 6, one past the last code.
      {"code past the ranges", with_code0(6), IoErrorKind::kInvalidData,
       "Compact space code 6 of row 0 lies outside its ranges"},
      {"code 0", with_code0(0), IoErrorKind::kInvalidData,
       "Compact space code 0 of row 0 lies outside its ranges"},
      // The last range's length 1 -> 0: max 101 no longer has a code, nor do rows holding it.
      {"max outside", with_byte(4 + 1, 0x80), IoErrorKind::kInvalidData,
       "Compact space code 5 of row 4 lies outside its ranges"},
  };
  for (const Case& c : cases) {
    auto d = open_u128_as_compact_u64(owned(c.bytes));
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().kind, c.kind) << c.name;
    EXPECT_EQ(d.error().message, c.message) << c.name;
  }
  // Tries each proper prefix, the empty one included. A prefix may open if its last four bytes
  // happen to form a fitting length; its rows must then be readable, whatever they hold.
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto d = open_u128_as_compact_u64(owned({good.begin(), good.begin() + len}));
    if (!d) continue;
    for (std::uint32_t i = 0; i < (*d)->num_vals(); ++i) (void)(*d)->get_val(i);
  }
}

}  // namespace
}  // namespace wendrix_columnar
