/*
 * Pins the byte form of the basic values, their announced sizes and the errors for damaged input.
 * Two helpers carry the round trips: one serialises a value and compares the length with
 * num_bytes, the other reads it back and requires that nothing is left over. Expected bytes are
 * written out by hand, so a matching mistake in writer and reader would still show.
 */
#include "wendrix_common/serialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace wendrix_common {
namespace {

template <class T>
std::vector<std::uint8_t> bytes_of(const T& v) {
  VecWriter w;
  EXPECT_TRUE(serialize(v, w).has_value());
  // Checked for each value passed through here, which ties num_bytes to what serialize really
  // writes.
  EXPECT_EQ(w.bytes().size(), num_bytes(v));
  return w.bytes();
}

template <class T>
T read_back(const std::vector<std::uint8_t>& bytes) {
  Bytes in(bytes);
  auto v = deserialize<T>(in);
  // The streamed error is evaluated only when the expectation fails, so a successful read never
  // touches error().
  EXPECT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_TRUE(in.empty());
  return *v;
}

using B = std::vector<std::uint8_t>;

TEST(BinarySerializableTest, BasicFormsAreLittleEndianAndRoundTrip) {
  EXPECT_EQ(bytes_of(std::uint8_t{0xAB}), (B{0xAB}));
  EXPECT_EQ(bytes_of(true), (B{0x01}));
  EXPECT_EQ(bytes_of(false), (B{0x00}));
  EXPECT_EQ(bytes_of(std::uint32_t{0x01020304}), (B{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(bytes_of(std::uint64_t{0x0102030405060708}),
            (B{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(bytes_of(std::int64_t{-2}), (B{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 1.0 has the bit pattern 0x3FF0000000000000, so its two non-zero bytes come last.
  EXPECT_EQ(bytes_of(1.0), (B{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(bytes_of(std::string()), (B{0x80}));
  // é takes two UTF-8 bytes, so the length is 3, written as 3 | 0x80 = 0x83.
  EXPECT_EQ(bytes_of(std::string("hé")), (B{0x83, 'h', 0xC3, 0xA9}));

  EXPECT_EQ(read_back<std::uint32_t>({0x04, 0x03, 0x02, 0x01}), 0x01020304u);
  EXPECT_EQ(read_back<std::int64_t>(bytes_of(std::int64_t{INT64_MIN})), INT64_MIN);
  EXPECT_TRUE(std::isnan(read_back<double>(bytes_of(std::nan("")))));
  EXPECT_EQ(read_back<bool>({0x01}), true);
  EXPECT_EQ(read_back<std::string>(bytes_of(std::string("wendrix"))), "wendrix");
  // 0x2C gives 44 without a stop bit; 0x82 stops and adds 2 << 7 = 256, which makes 300.
  EXPECT_EQ(read_back<VInt>({0x2C, 0x82}).value, 300u);
}

TEST(BinarySerializableTest, RecordSizeIsTheSumOfItsFields) {
  // A record of four VInt fields, as column statistics headers are.
  const VInt fields[] = {{1}, {200}, {70000}, {UINT64_MAX}};
  std::size_t total = 0;
  for (const VInt& f : fields) total += num_bytes(f);
  // 200 passes 127 and needs two bytes, 70000 passes 16383 and needs three, and 64 bits in groups
  // of 7 need ten.
  EXPECT_EQ(total, 1u + 2u + 3u + 10u);
}

TEST(BinarySerializableTest, BadInputIsAnError) {
  struct Case {
    const char* name;
    B bytes;
    IoErrorKind kind;
    const char* text;
    std::size_t left;  // bytes not consumed
  };
  auto run = [](const Case& c, auto read) {
    Bytes in(c.bytes);
    auto v = read(in);
    // ASSERT leaves only this lambda, so the cases after a failing one still run.
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().kind, c.kind) << c.name;
    EXPECT_EQ(v.error().message, c.text) << c.name;
    EXPECT_EQ(in.size(), c.left) << c.name;
  };
  run({"bool 2",
       {0x02},
       IoErrorKind::kInvalidData,
       "invalid bool value on deserialization, data corrupted",
       0},
      [](Bytes& in) { return deserialize<bool>(in); });
  // The three bytes present are consumed too, hence nothing left.
  run({"u64 short", {1, 2, 3}, IoErrorKind::kUnexpectedEof, "failed to fill whole buffer", 0},
      [](Bytes& in) { return deserialize<std::uint64_t>(in); });
  run({"u32 empty", {}, IoErrorKind::kUnexpectedEof, "failed to fill whole buffer", 0},
      [](Bytes& in) { return deserialize<std::uint32_t>(in); });
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The length itself is
  // correct, so only the UTF-8 check can refuse this.
  run({"text bad utf8",
       {0x82, 0xC3, 0x28},
       IoErrorKind::kInvalidData,
       "stream did not contain valid UTF-8",
       0},
      [](Bytes& in) { return deserialize<std::string>(in); });
  // Shorter than announced: an error, not the truncated text.
  run({"text short",
       {0x85, 'a', 'b', 'c'},
       IoErrorKind::kUnexpectedEof,
       "failed to fill whole buffer",
       0},
      [](Bytes& in) { return deserialize<std::string>(in); });
  // 0x05 lacks the stop bit, so the input ends inside the length and the error comes from the VInt
  // reader, with its own kind and text.
  run({"text length cut",
       {0x05},
       IoErrorKind::kInvalidData,
       "Reach end of buffer while reading VInt",
       0},
      [](Bytes& in) { return deserialize<std::string>(in); });
}

TEST(BinarySerializableTest, ConsecutiveValuesReadBackInOrder) {
  VecWriter w;
  ASSERT_TRUE(serialize(std::string("ab"), w).has_value());
  ASSERT_TRUE(serialize(std::uint32_t{7}, w).has_value());
  ASSERT_TRUE(serialize(VInt{1000}, w).has_value());
  ASSERT_TRUE(serialize(false, w).has_value());
  // One view is shared by the reads below; each must stop exactly where the next value begins.
  Bytes in(w.bytes());
  EXPECT_EQ(*deserialize<std::string>(in), "ab");
  EXPECT_EQ(*deserialize<std::uint32_t>(in), 7u);
  EXPECT_EQ(deserialize<VInt>(in)->value, 1000u);
  EXPECT_EQ(*deserialize<bool>(in), false);
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace wendrix_common
