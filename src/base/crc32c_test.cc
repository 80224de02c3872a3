#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace base::crc32c {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t bitwise(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

TEST(Crc32c, KnownVectorsAndBitwiseReferenceAtEveryLength) {
  EXPECT_EQ(value({}), 0u);
  EXPECT_EQ(value(bytes_of("123456789")), 0xE3069283u);
  // RFC 3720 B.4: 32 bytes of zeros.
  EXPECT_EQ(value(std::vector<std::uint8_t>(32, 0)), 0x8A9136AAu);
  std::vector<std::uint8_t> data(70);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; off + len <= data.size(); ++len) {
      std::span<const std::uint8_t> part(data.data() + off, len);
      ASSERT_EQ(value(part), bitwise(part)) << off << " " << len;
      ASSERT_EQ(extend(value(part.first(len / 2)), part.subspan(len / 2)), value(part));
    }
  }
}

// Joining two checksums gives the checksum of the joined bytes at lengths that use each bit of
// the length (one byte, powers of two, odd sizes, megabytes), and a window's checksum follows
// from the checksums of the prefixes that end at its two edges.
TEST(Crc32c, CombineJoinsChecksumsAtEveryLengthBit) {
  std::vector<std::uint8_t> data(3 * 1048576 + 77);
  std::uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  const std::span<const std::uint8_t> all(data);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                            std::size_t{8}, std::size_t{255}, std::size_t{256}, std::size_t{4097},
                            std::size_t{65536}, std::size_t{1048577}, data.size() - 1000}) {
      const auto a = all.first(cut);
      const auto b = all.subspan(cut, len);
      const auto ab = all.first(cut + len);
      ASSERT_EQ(combine(value(a), value(b), len), value(ab)) << cut << " " << len;
      ASSERT_EQ(value(ab) ^ combine(value(a), 0, len), value(b)) << cut << " " << len;
    }
  }
}

}  // namespace
}  // namespace base::crc32c
