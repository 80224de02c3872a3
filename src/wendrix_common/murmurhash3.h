/*
 * Hashes a byte run to 128 bits in one pass: whole 16-byte blocks are mixed into two 64-bit lanes,
 * then the 0 to 15 bytes left over, then the length. A final mix makes both halves depend on both
 * lanes. Constants, rotations and step order define the digest, so changing one changes the stored
 * or compared hashes.
 */
#pragma once
// MurmurHash3 x64 128-bit (Austin Appleby's public-domain algorithm): the hash the cardinality
// sketches are fed with. Little-endian reads, as the reference on x86-64.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace wendrix_common {

struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  bool operator==(const Hash128&) const = default;
};

namespace murmur_detail {

inline std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  // memcpy because p may have no 8-byte alignment.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace murmur_detail

inline Hash128 murmurhash3_x64_128(std::span<const std::uint8_t> data, std::uint32_t seed) {
  using murmur_detail::fmix64;
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  const std::uint8_t* p = data.data();
  const std::size_t len = data.size();
  const std::size_t nblocks = len / 16;
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;

  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t k1 = murmur_detail::load_le64(p + 16 * i);
    std::uint64_t k2 = murmur_detail::load_le64(p + 16 * i + 8);
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = std::rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = std::rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  const std::uint8_t* tail = p + nblocks * 16;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  // Bytes 8 and up of the tail fill k2 from its low end. With rest = 11, tail[10], tail[9] and
  // tail[8] are shifted by 16, 8 and 0.
  for (std::size_t i = rest; i > 8; --i) k2 |= std::uint64_t{tail[i - 1]} << (8 * (i - 9));
  if (rest > 8) {
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  for (std::size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 |= std::uint64_t{tail[i - 1]} << (8 * (i - 1));
  if (rest > 0) {
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }

  // The missing tail bytes read as zero, so the length is what tells "a" from "a" followed by a
  // zero byte.
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

}  // namespace wendrix_common
