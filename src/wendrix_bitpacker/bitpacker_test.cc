/*
 * Checks bit packing from both ends: `pack` turns values into bytes through the stream writer, and
 * a `BitUnpacker` of the same width must read them back one at a time or as the indices of a value
 * range. Exact bytes are pinned for small inputs, while seeded random values cover the broad runs
 * and repeat identically. Range queries are compared with a plain loop, once as dispatched and
 * once with scalar code forced. The last test drives the AVX2 and scalar filters directly against
 * each other.
 */
#include "wendrix_bitpacker/bitpacker.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wendrix_bitpacker/cpu.h"
#include "wendrix_bitpacker/filter_vec.h"

namespace wendrix_bitpacker {
namespace {

// One writer must see the whole sequence, because it carries leftover bits from value to value.
// `flush_tail` then emits the last partial byte; without it the final values would be missing
// whenever the total is not a whole number of bytes.
std::vector<std::uint8_t> pack(const std::vector<std::uint64_t>& values, std::uint8_t width) {
  wendrix_common::VecWriter out;
  BitStreamWriter writer;
  for (std::uint64_t v : values) EXPECT_TRUE(writer.append(v, width, out).has_value());
  EXPECT_TRUE(writer.flush_tail(out).has_value());
  return std::move(out).take();
}

TEST(BitPackerTest, Width3StreamBytesAndSlowPathRead) {
  // Values fill bytes from the lowest bit up: 1 + (2 << 3) + (3 << 6) is 0xD1, and 4 and 5 at bits
  // 9 and 12 make the second byte 0x58. Fifteen bits round up to two bytes.
  const auto bytes = pack({1, 2, 3, 4, 5}, 3);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xD1, 0x58}));
  auto unpacker = BitUnpacker::create(3).value();
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(unpacker.read_value(i, bytes), i + 1);
  // Value 4 starts at bit 12, which is byte 1 with shift 4, and 0x58 >> 4 is 5. Fewer than 8 bytes
  // remain there, so a full 64-bit load would not fit.
  EXPECT_EQ(unpacker.get_slow_path(1, 4, bytes), 5u);
}

TEST(BitPackerTest, Width64AndWidth0) {
  const std::vector<std::uint64_t> values = {0, ~0ull, 0x0123456789ABCDEFull};
  const auto bytes = pack(values, 64);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[8], 0xFF);
  // Byte 16 opens the third value, and the low byte comes first, hence 0xEF and not 0x01.
  EXPECT_EQ(bytes[16], 0xEF);
  auto wide = BitUnpacker::create(64).value();
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(wide.read_value(i, bytes), values[i]);

  // Width 0 stores nothing, so index 1000 must read as 0 even from an empty buffer.
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
  auto zero = BitUnpacker::create(0).value();
  EXPECT_EQ(zero.read_value(1000, {}), 0u);
}

TEST(BitPackerTest, RefusesWidthsThatDoNotFitOneLoad) {
  // The gap between 56 and 64 is refused at creation, so callers have to round such widths up to
  // 64, as `num_bits_for` does.
  for (int width : {57, 60, 63, 65}) {
    auto made = BitUnpacker::create(static_cast<std::uint8_t>(width));
    ASSERT_FALSE(made.has_value()) << width;
    EXPECT_EQ(made.error().to_string(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
  EXPECT_TRUE(BitUnpacker::create(56).has_value());
}

TEST(BitPackerTest, NumBitsFor) {
  EXPECT_EQ(num_bits_for(0), 0);
  EXPECT_EQ(num_bits_for(1), 1);
  EXPECT_EQ(num_bits_for(255), 8);
  EXPECT_EQ(num_bits_for((1ull << 56) - 1), 56);
  // 1 << 56 needs 57 bits, a width the unpacker refuses, so the answer jumps to 64.
  EXPECT_EQ(num_bits_for(1ull << 56), 64);
}

// Every width round-trips random values, including reads in the last 7 bytes.
TEST(BitPackerTest, RoundTripsEveryWidth) {
  std::mt19937_64 rng(7);
  for (int width = 0; width <= 64; ++width) {
    if (width > 56 && width < 64) continue;
    // Shifting a 64-bit one by 64 is undefined, so the full width takes its mask from ~0.
    const std::uint64_t mask = width == 64 ? ~0ull : ((1ull << width) - 1);
    std::vector<std::uint64_t> values(77);
    for (auto& v : values) v = rng() & mask;
    const auto bytes = pack(values, static_cast<std::uint8_t>(width));
    // The size is the bit count rounded up to bytes, with no padding after it: 77 values of width
    // 3 are 231 bits, or 29 bytes.
    ASSERT_EQ(bytes.size(), (values.size() * width + 7) / 8);
    auto unpacker = BitUnpacker::create(static_cast<std::uint8_t>(width)).value();
    for (std::uint32_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(unpacker.read_value(i, bytes), values[i]) << width << " " << i;
    }
  }
}

// Reference answer for the range queries: both value bounds are inclusive, `end` is exclusive, and
// indices are absolute rather than relative to `start`.
std::vector<std::uint32_t> expected_ids(const std::vector<std::uint64_t>& values, std::uint64_t lo,
                                        std::uint64_t hi, std::uint32_t start, std::uint32_t end) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = start; i < end; ++i) {
    if (lo <= values[i] && values[i] <= hi) ids.push_back(i);
  }
  return ids;
}

// Scoped override of the process-wide scalar flag. The destructor clears it even when a failed
// ASSERT returns early, so later tests are not left on scalar code. It resets to false rather than
// to the earlier state, so guards must not be nested.
class ScalarGuard {
 public:
  explicit ScalarGuard(bool force) { force_scalar_for_testing(force); }
  ~ScalarGuard() { force_scalar_for_testing(false); }
};

// The vectorised decoder and filter against the scalar code and a plain model, for widths on
// both paths, odd starts and lengths.
TEST(BitPackerTest, IdsForValueRangeMatchModelAndScalar) {
  std::mt19937_64 rng(11);
  for (int width : {1, 3, 7, 8, 13, 17, 31, 32, 33, 48}) {
    const std::uint64_t mask = (1ull << width) - 1;
    std::vector<std::uint64_t> values(300);
    for (auto& v : values) v = rng() & mask;
    const auto bytes = pack(values, static_cast<std::uint8_t>(width));
    auto unpacker = BitUnpacker::create(static_cast<std::uint8_t>(width)).value();
    for (int round = 0; round < 40; ++round) {
      const std::uint32_t start = rng() % 300;
      // `end` falls between `start` and 300, so empty ranges and ranges reaching the last value
      // both occur.
      const std::uint32_t end = start + rng() % (301 - start);
      std::uint64_t lo = rng() & mask, hi = rng() & mask;
      if (lo > hi) std::swap(lo, hi);
      // The stale 99 shows that a query replaces the output's old contents instead of appending to
      // them.
      std::vector<std::uint32_t> fast{99}, slow;
      ASSERT_TRUE(unpacker.get_ids_for_value_range(lo, hi, start, end, bytes, fast));
      {
        ScalarGuard guard(true);
        ASSERT_TRUE(unpacker.get_ids_for_value_range(lo, hi, start, end, bytes, slow));
      }
      const auto want = expected_ids(values, lo, hi, start, end);
      ASSERT_EQ(fast, want) << width << " " << start << ".." << end;
      ASSERT_EQ(slow, want) << width << " " << start << ".." << end;
    }
  }
}

TEST(BitPackerTest, IdsForValueRangeEdges) {
  std::vector<std::uint64_t> values(40);
  for (std::uint32_t i = 0; i < 40; ++i) values[i] = i * 1000;
  const auto bytes = pack(values, 16);
  auto unpacker = BitUnpacker::create(16).value();
  std::vector<std::uint32_t> out{1, 2};
  // The lower bound is above anything 32 bits can hold. Cutting it to 32 bits would turn it into 0
  // and match all 40 values.
  ASSERT_TRUE(unpacker.get_ids_for_value_range(1ull << 32, ~0ull, 0, 40, bytes, out));
  EXPECT_TRUE(out.empty());
  // The upper bound exceeds the width, yet the largest value, 39000 at index 39, must still match.
  ASSERT_TRUE(unpacker.get_ids_for_value_range(39000, ~0ull, 0, 40, bytes, out));
  EXPECT_EQ(out, std::vector<std::uint32_t>{39});
  ASSERT_TRUE(unpacker.get_ids_for_value_range(0, ~0ull, 10, 10, bytes, out));
  EXPECT_TRUE(out.empty());
  // A reversed index range counts as empty, not as an error.
  ASSERT_TRUE(unpacker.get_ids_for_value_range(0, ~0ull, 30, 5, bytes, out));
  EXPECT_TRUE(out.empty());
  // Forty values of 16 bits take 80 bytes, so an end of 41 asks for one value beyond the data.
  auto too_far = unpacker.get_ids_for_value_range(0, 10, 0, 41, bytes, out);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().to_string(), "Requested index is out of bounds.");
}

TEST(FilterVecTest, Avx2AndScalarAgreeOnRandomValues) {
  // The AVX2 filter is called directly below, without dispatch, so the processor must support it.
  if (filter_vec::get_best_available_instruction_set() != filter_vec::kAvx2) {
    GTEST_SKIP() << "no AVX2";
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> values(rng() % 70);
    // Mostly small values make matches frequent, while the full-range quarter includes numbers
    // with the top bit set, which a signed comparison would misplace.
    for (auto& v : values) v = rng() % 4 == 0 ? rng() : rng() % 16;
    std::uint32_t lo = rng() % 8, hi = rng() % 3 == 0 ? 0xFFFFFFFFu : lo + rng() % 10;
    // Swapped bounds give an interval that is usually reversed, where both filters must keep
    // nothing.
    if (round % 5 == 0) std::swap(lo, hi);
    const std::uint32_t start = rng() % 1000;
    auto a = values, b = values;
    filter_vec::filter_vec_avx2(lo, hi, start, a);
    filter_vec::filter_vec_scalar(lo, hi, start, b);
    ASSERT_EQ(a, b);
  }
}

}  // namespace
}  // namespace wendrix_bitpacker
