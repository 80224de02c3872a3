/*
 * Computes a 32-bit checksum with one of two kernels that give the same result, and joins two
 * checksums without rereading their bytes. The kernels work on the bare register, and extend does
 * the inversions around them. The join advances the first checksum over zero bytes with tables,
 * built on first use by doubling a one-byte step, then xors in the second.
 */
#include "base/crc32c.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace base::crc32c {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;

// Entry i is what eight single-bit steps make of i. For i = 128, seven plain shifts leave 1 and
// the eighth gives kPoly.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

std::uint32_t raw_table(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t raw_sse42(std::uint32_t c, const std::uint8_t* p,
                                                           std::size_t n) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t word;
    // The copy permits p at an unaligned address; x86 loads the low byte first, so one 8-byte step
    // equals eight byte steps in order.
    std::memcpy(&word, p, 8);
    c64 = _mm_crc32_u64(c64, word);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n > 0) {
    c = _mm_crc32_u8(c, *p++);
    --n;
  }
  return c;
}

bool has_sse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

std::uint32_t raw(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  if (has_sse42()) return raw_sse42(c, p, n);
#endif
  return raw_table(c, p, n);
}

// A linear map of the register, one table per register byte.
using ZeroShift = std::array<std::array<std::uint32_t, 256>, 4>;

std::uint32_t apply_shift(const ZeroShift& m, std::uint32_t c) {
  return m[0][c & 0xff] ^ m[1][(c >> 8) & 0xff] ^ m[2][(c >> 16) & 0xff] ^ m[3][c >> 24];
}

// Entry k: what 2^k zero bytes do to the register.
const std::vector<ZeroShift>& zero_shifts() {
  static const std::vector<ZeroShift> shifts = [] {
    std::vector<ZeroShift> out(64);
    for (int i = 0; i < 4; ++i) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        const std::uint32_t c = b << (8 * i);
        out[0][i][b] = kTable[c & 0xff] ^ (c >> 8);
      }
    }
    for (std::size_t k = 1; k < out.size(); ++k) {
      for (int i = 0; i < 4; ++i) {
        for (std::uint32_t b = 0; b < 256; ++b) {
          // The step for 2^(k-1) zero bytes applied twice covers 2^k.
          out[k][i][b] = apply_shift(out[k - 1], apply_shift(out[k - 1], b << (8 * i)));
        }
      }
    }
    return out;
  }();
  return shifts;
}

}  // namespace

std::uint32_t combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
  // a's checksum run on over as many zero bytes as b has, plus what b's bytes add; the initial
  // and final xors cancel out.
  const auto& shifts = zero_shifts();
  std::uint32_t c = crc_a;
  // Takes the set bits of len_b from the lowest up: a length of 5 applies the maps for 1 and 4
  // zero bytes. A length of 0 leaves crc_a as it is.
  for (; len_b != 0; len_b &= len_b - 1) c = apply_shift(shifts[std::countr_zero(len_b)], c);
  return c ^ crc_b;
}

std::uint32_t extend(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return ~raw(~crc, data.data(), data.size());
}

std::uint32_t value(std::span<const std::uint8_t> data) { return extend(0, data); }

}  // namespace base::crc32c
