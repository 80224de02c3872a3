/*
 * Hashes a byte string under a 128-bit key. The key halves seed four state words, each full 8-byte
 * word is mixed in with one round, and a final word goes in before three closing rounds.
 */
#include "base/siphash.h"

#include <bit>

namespace base {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view in) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  // Words are read little-endian whatever the host, so a hash never depends on the machine.
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    return m;
  };
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = word(i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The 0 to 7 leftover bytes fill the low end and the length modulo 256 the top byte, so inputs
  // that differ only by trailing zero bytes give different final words.
  const std::uint64_t last = word(i, n - i) | (std::uint64_t{n & 0xff} << 56);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace base
