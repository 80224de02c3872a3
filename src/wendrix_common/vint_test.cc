/*
 * Pins down a variable-length integer format: seven bits per byte, low bits first, with the high
 * bit set on the last byte. Fixed tables check exact bytes, error texts and how much input a
 * decode consumes, while seeded random rounds send values through serialize and deserialize.
 * Predicted sizes are compared with the bytes actually produced.
 */
#include "wendrix_common/vint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "wendrix_common/writer.h"

namespace wendrix_common {
namespace {

std::vector<std::uint8_t> encode(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  VInt{v}.serialize_into_vec(out);
  return out;
}

TEST(VIntTest, EncodesWithStopBitOnLastByte) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // 300 is 2 * 128 + 44, so its bytes are 0x2C and then 0x02 with the stop bit, 0x82. UINT64_MAX
  // fills nine bytes with 63 bits, which leaves one bit for a tenth, 0x81.
  const Case cases[] = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes) << c.value;
    EXPECT_EQ(VInt{c.value}.num_bytes(), c.bytes.size()) << c.value;
    // encode() used serialize_into_vec; the path through a Write must give the same bytes.
    VecWriter w;
    ASSERT_TRUE(VInt{c.value}.serialize(w).has_value());
    EXPECT_EQ(w.bytes(), c.bytes);
  }
}

TEST(VIntTest, LengthStepsAtEveryPowerOf128) {
  for (std::size_t k = 1; k <= 9; ++k) {
    // This is 128^k: for k = 2 the limit is 16384, so 16383 takes two bytes and 16384 three. k
    // ends at 9 because a shift by 70 would exceed the 64-bit type.
    const std::uint64_t limit = std::uint64_t{1} << (7 * k);
    EXPECT_EQ(vint_len(limit - 1), k);
    EXPECT_EQ(vint_len(limit), k + 1);
  }
  EXPECT_EQ(vint_len(std::uint64_t{1} << 63), 10u);
}

TEST(VIntTest, DecodeConsumesExactlyOneNumber) {
  // 0x05 has no stop bit and 0x85 does, so the value is 5 + 5 * 128 = 645, and 0x81 is left
  // unread.
  const std::vector<std::uint8_t> bytes = {0x05, 0x85, 0x81};
  Bytes in(bytes);
  auto v = VInt::deserialize(in);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, 645u);
  EXPECT_EQ(in.size(), 1u);
}

TEST(VIntTest, MalformedInputIsAnErrorThatConsumesTheInput) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // Eleven zero bytes hold no stop bit, yet the error is the width limit and not the end of the
  // buffer.
  const Case cases[] = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x05}, "Reach end of buffer while reading VInt"},
      {{0x7F, 0x7F}, "Reach end of buffer while reading VInt"},
      // 2^64 needs a tenth byte of 0x82.
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x82},
       "VInt does not fit in 64 bits"},
      {std::vector<std::uint8_t>(11, 0x00), "VInt does not fit in 64 bits"},
  };
  for (const Case& c : cases) {
    Bytes in(c.bytes);
    auto v = VInt::deserialize(in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, IoErrorKind::kInvalidData);
    EXPECT_EQ(v.error().message, c.text);
    EXPECT_TRUE(in.empty());
  }
}

TEST(VIntTest, RoundTripsValuesOfEveryLength) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 5000; ++i) {
    // The random shift spreads values over the lengths; unshifted ones would nearly all take nine
    // or ten bytes.
    const std::uint64_t v = rng() >> (rng() % 64);
    std::vector<std::uint8_t> bytes = encode(v);
    ASSERT_EQ(bytes.size(), vint_len(v));
    bytes.push_back(0xAA);  // a following byte must stay unread
    Bytes in(bytes);
    auto back = VInt::deserialize(in);
    ASSERT_TRUE(back.has_value()) << v;
    ASSERT_EQ(back->value, v);
    ASSERT_EQ(in.size(), 1u);
  }
}

TEST(VIntU128Test, RoundTripsValuesOfEveryLength) {
  std::mt19937_64 rng(128);
  for (int i = 0; i < 5000; ++i) {
    unsigned __int128 v = (static_cast<unsigned __int128>(rng()) << 64) | rng();
    v >>= rng() % 128;
    VecWriter w;
    ASSERT_TRUE(VIntU128{v}.serialize(w).has_value());
    ASSERT_EQ(w.bytes().size(), VIntU128{v}.num_bytes());
    ASSERT_LE(w.bytes().size(), VIntU128::kMaxLen);
    ASSERT_EQ(w.bytes().back() & 0x80, 0x80);
    Bytes in(w.bytes());
    auto back = VIntU128::deserialize(in);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->value == v);
    ASSERT_TRUE(in.empty());
  }
}

TEST(VIntU128Test, LargestValueTakesNineteenBytesThroughCountingWriter) {
  CountingWriter<VecWriter> w{VecWriter()};
  // Eighteen bytes carry 126 bits; the top two go in a nineteenth as 3 plus the stop bit, 0x83.
  ASSERT_TRUE(VIntU128{~static_cast<unsigned __int128>(0)}.serialize(w).has_value());
  EXPECT_EQ(w.written_bytes(), 19u);
  EXPECT_EQ(w.inner().bytes().back(), 0x83);
  ASSERT_TRUE(VIntU128{5}.serialize(w).has_value());
  EXPECT_EQ(w.written_bytes(), 20u);

  std::vector<std::uint8_t> too_wide(18, 0x7F);
  too_wide.push_back(0x84);  // bit 128
  Bytes in(too_wide);
  auto v = VIntU128::deserialize(in);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "VIntU128 does not fit in 128 bits");
}

}  // namespace
}  // namespace wendrix_common
