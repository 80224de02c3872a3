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

}  // namespace
}  // namespace base::crc32c
