/*
 * Checks the checksum against known values, against a slow bitwise version, and for continuing
 * over split input.
 */
#include "kvoril_storage/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvoril_storage::crc32 {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bit-at-a-time reference, to check the table-driven version at every length and alignment.
std::uint32_t reference(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

TEST(StorageCrc32, KnownVectors) {
  // Without input the starting inversion is undone at once, which gives 0.
  EXPECT_EQ(value({}), 0u);
  EXPECT_EQ(value(bytes_of("123456789")), 0xCBF43926u);
  // zlib.crc32(bytes(range(256)) * 5)
  std::vector<std::uint8_t> block;
  for (int r = 0; r < 5; ++r)
    for (int b = 0; b < 256; ++b) block.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(value(block), 0x1e7a6d24u);
}

TEST(StorageCrc32, MatchesBitwiseReferenceAtEveryLengthAndOffset) {
  std::vector<std::uint8_t> data(97);
  // The multiplier is odd, so the 97 bytes all differ and a swapped or skipped byte changes the
  // input.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Lengths from 0 up cover inputs with no eight-byte step and every remainder of 0 to 7 bytes
  // after the steps.
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; off + len <= data.size(); ++len) {
      auto part = std::span<const std::uint8_t>(data).subspan(off, len);
      ASSERT_EQ(value(part), reference(part)) << "offset " << off << " length " << len;
    }
  }
}

TEST(StorageCrc32, ExtendContinuesAChecksum) {
  auto all = bytes_of("the quick brown fox jumps over the lazy dog");
  // Both end cuts are included, so an empty first piece and an empty second piece must change
  // nothing.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(extend(value(all.first(cut)), all.subspan(cut)), value(all));
  }
}

}  // namespace
}  // namespace kvoril_storage::crc32
