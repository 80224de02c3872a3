#include "base/crc32.h"

// GCC 12's AVX-512 headers leave a placeholder operand unset on purpose and then warn about it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace base {
namespace {

// Folding constants x^(D+32) and x^(D-32) mod P, bit-reflected and shifted left once, for a fold
// over D bits; the low half multiplies the low 64 bits of a lane.
#define WENDRIX_FOLD(name, lo, hi) constexpr long long name[2] = {lo, hi}
WENDRIX_FOLD(kFold128, 0x01751997d0, 0x00ccaa009e);
WENDRIX_FOLD(kFold512, 0x0154442bd4, 0x01c6e41596);
WENDRIX_FOLD(kFold2048, 0x011542778a, 0x01322d1430);
#undef WENDRIX_FOLD
constexpr long long kFold64 = 0x0163cd6124;
constexpr long long kBarrettPoly = 0x01db710641;  // P(x)', and below mu'
constexpr long long kBarrettMu = 0x01f7011641;

__attribute__((target("pclmul,sse4.1"))) __m128i fold_x(__m128i x, __m128i k, __m128i data) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

// Byte selectors of a shift by 1 to 15 bytes: 0xff yields a zero byte (and, as a blend mask,
// the other operand's byte).
alignas(16) constexpr std::uint8_t kShiftTable[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// Folds the remaining bytes into x, then reduces 128 bits to the 32-bit register. At least 16
// bytes lie before buf: a last partial block is read as the 16 bytes ending the data, so short
// records cost no bytewise tail.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t finish(__m128i x, const std::uint8_t* buf,
                                                              std::size_t len) {
  const __m128i k128 = _mm_set_epi64x(kFold128[1], kFold128[0]);
  for (; len >= 16; buf += 16, len -= 16) {
    x = fold_x(x, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)));
  }
  if (len > 0) {
    // The register followed by len bytes is the register's first len bytes behind zeros, then
    // its other bytes followed by the len bytes: one more fold.
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftTable + len));
    const __m128i right =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftTable + len + 16));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + len - 16));
    const __m128i head = _mm_shuffle_epi8(x, left);
    x = fold_x(head, k128, _mm_blendv_epi8(_mm_shuffle_epi8(x, right), last, right));
  }
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  // 128 to 64 bits.
  __m128i t = _mm_clmulepi64_si128(x, k128, 0x10);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), t);
  t = _mm_srli_si128(x, 4);
  x = _mm_and_si128(x, low32);
  x = _mm_clmulepi64_si128(x, _mm_set_epi64x(0, kFold64), 0x00);
  x = _mm_xor_si128(x, t);
  // Barrett reduction to 32 bits.
  const __m128i poly = _mm_set_epi64x(kBarrettMu, kBarrettPoly);
  t = _mm_and_si128(x, low32);
  t = _mm_clmulepi64_si128(t, poly, 0x10);
  t = _mm_and_si128(t, low32);
  t = _mm_clmulepi64_si128(t, poly, 0x00);
  x = _mm_xor_si128(x, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

// len >= 64; crc is the register before the final inversion.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_pclmul(const std::uint8_t* buf,
                                                                   std::size_t len,
                                                                   std::uint32_t crc) {
  auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i k512 = _mm_set_epi64x(kFold512[1], kFold512[0]);
  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16);
  __m128i x3 = load(buf + 32);
  __m128i x4 = load(buf + 48);
  for (buf += 64, len -= 64; len >= 64; buf += 64, len -= 64) {
    x1 = fold_x(x1, k512, load(buf));
    x2 = fold_x(x2, k512, load(buf + 16));
    x3 = fold_x(x3, k512, load(buf + 32));
    x4 = fold_x(x4, k512, load(buf + 48));
  }
  const __m128i k128 = _mm_set_epi64x(kFold128[1], kFold128[0]);
  x1 = fold_x(x1, k128, x2);
  x1 = fold_x(x1, k128, x3);
  x1 = fold_x(x1, k128, x4);
  return finish(x1, buf, len);
}

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) __m512i fold_z(__m512i z, __m512i k,
                                                                           __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, k, 0x00),
                                   _mm512_clmulepi64_epi128(z, k, 0x11), data, 0x96);
}

// len >= 256: four 512-bit accumulators, 256 bytes per step.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) std::uint32_t fold_vpclmul(
    const std::uint8_t* buf, std::size_t len, std::uint32_t crc) {
  const __m512i k2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold2048[1], kFold2048[0]));
  const __m512i k512 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold512[1], kFold512[0]));
  __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(buf),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i z1 = _mm512_loadu_si512(buf + 64);
  __m512i z2 = _mm512_loadu_si512(buf + 128);
  __m512i z3 = _mm512_loadu_si512(buf + 192);
  for (buf += 256, len -= 256; len >= 256; buf += 256, len -= 256) {
    z0 = fold_z(z0, k2048, _mm512_loadu_si512(buf));
    z1 = fold_z(z1, k2048, _mm512_loadu_si512(buf + 64));
    z2 = fold_z(z2, k2048, _mm512_loadu_si512(buf + 128));
    z3 = fold_z(z3, k2048, _mm512_loadu_si512(buf + 192));
  }
  z0 = fold_z(z0, k512, z1);
  z0 = fold_z(z0, k512, z2);
  z0 = fold_z(z0, k512, z3);
  for (; len >= 64; buf += 64, len -= 64) z0 = fold_z(z0, k512, _mm512_loadu_si512(buf));
  const __m128i k128 = _mm_set_epi64x(kFold128[1], kFold128[0]);
  __m128i x = _mm512_extracti32x4_epi32(z0, 0);
  x = fold_x(x, k128, _mm512_extracti32x4_epi32(z0, 1));
  x = fold_x(x, k128, _mm512_extracti32x4_epi32(z0, 2));
  x = fold_x(x, k128, _mm512_extracti32x4_epi32(z0, 3));
  return finish(x, buf, len);
}

// 16 <= len < 64, shorter than fold_pclmul takes: one lane.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_short(const std::uint8_t* buf,
                                                                  std::size_t len,
                                                                  std::uint32_t crc) {
  const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)),
                                  _mm_cvtsi32_si128(static_cast<int>(crc)));
  return finish(x, buf + 16, len - 16);
}

constexpr std::array<std::uint32_t, 256> kByteTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}();

// Fewer than 16 bytes one at a time, on a finished checksum: cheaper than a call into zlib,
// whose set-up pays off only on longer runs.
std::uint32_t bytewise(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  crc = ~crc;
  for (std::size_t i = 0; i < len; ++i) crc = kByteTable[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

bool has_pclmul() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

bool has_vpclmul() {
  static const bool supported =
      has_pclmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return supported;
}

std::atomic<Crc32::Path> g_path{Crc32::Path::kBest};

}  // namespace

void Crc32::force_path(Path path) { g_path.store(path); }

void Crc32::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t len = bytes.size();
  // zlib's table-driven CRC costs about as much as writing the bytes to a fast file system.
  const Path path = g_path.load(std::memory_order_relaxed);
  if (path == Path::kPortable || !has_pclmul()) {
    value_ = static_cast<std::uint32_t>(crc32_z(value_, data, len));
  } else if (path == Path::kBest && len >= 256 && has_vpclmul()) {
    value_ = ~fold_vpclmul(data, len, ~value_);
  } else if (len >= 64) {
    value_ = ~fold_pclmul(data, len, ~value_);
  } else if (len >= 16) {
    value_ = ~fold_short(data, len, ~value_);
  } else {
    value_ = bytewise(value_, data, len);
  }
}

}  // namespace base
