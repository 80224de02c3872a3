/*
 * Checks the CRC-32 code against independent answers: fixed check values, a bit-at-a-time loop,
 * and zlib reached through the portable path. Input lengths straddle 16, 64 and 256 bytes, where
 * update() switches method. Split inputs show that a finished checksum can be carried on. Without
 * PCLMULQDQ on the CPU, update() uses zlib whichever path is forced.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace base::crc32 {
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

TEST(Crc32, KnownVectors) {
  EXPECT_EQ(value({}), 0u);
  EXPECT_EQ(value(bytes_of("123456789")), 0xCBF43926u);
  // zlib.crc32(bytes(range(256)) * 5)
  std::vector<std::uint8_t> block;
  for (int r = 0; r < 5; ++r)
    for (int b = 0; b < 256; ++b) block.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(value(block), 0x1e7a6d24u);
}

TEST(Crc32, MatchesBitwiseReferenceAtEveryLengthAndOffset) {
  // Lengths up to 97 reach the byte table (below 16), the single lane (16 to 63) and the four-lane
  // fold (from 64), but not the 256-byte one.
  std::vector<std::uint8_t> data(97);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; off + len <= data.size(); ++len) {
      auto part = std::span<const std::uint8_t>(data).subspan(off, len);
      ASSERT_EQ(value(part), reference(part)) << "offset " << off << " length " << len;
    }
  }
}

TEST(Crc32, ExtendContinuesAChecksum) {
  auto all = bytes_of("the quick brown fox jumps over the lazy dog");
  // The end values of cut make one side empty, which must leave the checksum unchanged.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(extend(value(all.first(cut)), all.subspan(cut)), value(all));
  }
}

// Every fast path must agree with zlib alone, across lengths, offsets and split updates.
TEST(Crc32, EveryPathMatchesZlibForEveryLengthAndSplit) {
  std::vector<std::uint8_t> data(5000);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // Needs split <= len, or len - split wraps around. The forced path is process-wide, so it is put
  // back before returning, and a failed ASSERT cannot leave it set.
  auto crc_of = [&](std::size_t offset, std::size_t len, std::size_t split, Crc32::Path path) {
    Crc32::force_path(path);
    Crc32 crc;
    crc.update(std::span<const std::uint8_t>(data.data() + offset, split));
    crc.update(std::span<const std::uint8_t>(data.data() + offset + split, len - split));
    Crc32::force_path(Crc32::Path::kBest);
    return crc.value();
  };
  for (Crc32::Path path : {Crc32::Path::kBest, Crc32::Path::kPclmul}) {
    for (std::size_t len = 0; len < 1100; ++len) {
      for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
        const std::uint32_t expected = crc_of(offset, len, 0, Crc32::Path::kPortable);
        ASSERT_EQ(crc_of(offset, len, 0, path), expected) << len;
        ASSERT_EQ(crc_of(offset, len, len / 3, path), expected) << len;
      }
    }
    // 77 bytes fold as 64 plus a 13-byte tail; the other 4922 are 19 blocks of 256 and 58 left
    // over.
    EXPECT_EQ(crc_of(0, 4999, 77, path), crc_of(0, 4999, 0, Crc32::Path::kPortable));
  }
}

}  // namespace
}  // namespace base::crc32
