/*
 * Packs and unpacks blocks of 128 values with one function per bit width, in a scalar and an SSE2
 * form. The templates take the width as a compile-time constant, and four tables, indexed by
 * width, hold their function pointers. The constructor picks one pack table and one unpack table,
 * and compress and decompress only look up the width and call. Both forms must keep the same byte
 * layout, since data packed by one may be unpacked by the other.
 */
#include "wendrix_bitpacker/bitpacker4x.h"

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "wendrix_bitpacker/cpu.h"

namespace wendrix_bitpacker {
namespace {

constexpr std::uint32_t mask_of(int b) {
  // Shifting a 32-bit value by 32 is undefined, so the full width gets its mask directly.
  return b >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << b) - 1);
}

static_assert(std::endian::native == std::endian::little, "the layouts are little-endian");

// memcpy allows p to have any alignment, and it copies the host's byte order, which the assertion
// above fixes.
void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Packs one lane after the other through a 64-bit accumulator. Fewer than 32 bits are pending
// before each value, so adding up to 32 more cannot overflow it. At width 5 the seventh value
// brings 30 bits to 35: one word is stored and 3 bits stay. The 32 values of a lane fill exactly B
// words, so nothing is left to flush.
template <int B>
void pack_scalar(const std::uint32_t* in, std::uint8_t* out) {
  constexpr std::uint32_t kMask = mask_of(B);
  for (int lane = 0; lane < 4; ++lane) {
    std::uint64_t acc = 0;
    int filled = 0;
    int word = 0;
    for (int k = 0; k < 32; ++k) {
      acc |= std::uint64_t{in[4 * k + lane] & kMask} << filled;
      filled += B;
      if (filled >= 32) {
        store_u32(out + 16 * word + 4 * lane, static_cast<std::uint32_t>(acc));
        acc >>= 32;
        filled -= 32;
        ++word;
      }
    }
  }
}

template <int B>
void unpack_scalar(const std::uint8_t* in, std::uint32_t* out) {
  constexpr std::uint32_t kMask = mask_of(B);
  for (int lane = 0; lane < 4; ++lane) {
    for (int k = 0; k < 32; ++k) {
      const int bit = k * B;
      const int word = bit / 32;
      const int shift = bit % 32;
      std::uint64_t x = load_u32(in + 16 * word + 4 * lane);
      // The next word is loaded only when the value crosses into it, as at width 5 for k = 6,
      // which starts at bit 30. For the last value that word would lie past the block.
      if (shift + B > 32) x |= std::uint64_t{load_u32(in + 16 * (word + 1) + 4 * lane)} << 32;
      out[4 * k + lane] = static_cast<std::uint32_t>(x >> shift) & kMask;
    }
  }
}

// Lane j of a 128-bit vector is lane j of the layout, so four consecutive input values are one
// vector and each output group is one vector store.
template <int B>
__attribute__((target("sse2"))) void pack_sse2(const std::uint32_t* in, std::uint8_t* out) {
  // Input bits above the width are cleared in every lane; otherwise they would run into the next
  // value.
  const __m128i mask = _mm_set1_epi32(static_cast<int>(mask_of(B)));
  __m128i acc = _mm_setzero_si128();
  int word = 0;
#pragma GCC unroll 32
  for (int k = 0; k < 32; ++k) {
    // The shift is the same for all four lanes, because each lane has taken in k values of equal
    // width.
    const int shift = (k * B) % 32;
    const __m128i v =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k)), mask);
    acc = _mm_or_si128(acc, _mm_slli_epi32(v, shift));
    if (shift + B >= 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * word), acc);
      ++word;
      // Carries over the bits that the left shift pushed out: at shift 30 and width 5 two bits
      // were stored, and v >> 2 keeps the other three. On an exact fit the next word starts empty.
      acc = shift + B > 32 ? _mm_srli_epi32(v, 32 - shift) : _mm_setzero_si128();
    }
  }
}

// Inverse of pack_sse2: step k rebuilds four consecutive values, one from each lane. The following
// vector is read only for values that cross a word, and the last step ends exactly at the block's
// end, so no load goes past 16 * B bytes.
template <int B>
__attribute__((target("sse2"))) void unpack_sse2(const std::uint8_t* in, std::uint32_t* out) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(mask_of(B)));
#pragma GCC unroll 32
  for (int k = 0; k < 32; ++k) {
    const int bit = k * B;
    const int word = bit / 32;
    const int shift = bit % 32;
    __m128i v =
        _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * word)), shift);
    if (shift + B > 32) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (word + 1)));
      v = _mm_or_si128(v, _mm_slli_epi32(next, 32 - shift));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_and_si128(v, mask));
  }
}

void pack_zero(const std::uint32_t*, std::uint8_t*) {}
// Width 0 has no input bytes, but the output must still be set, or the caller would see old
// contents.
void unpack_zero(const std::uint8_t*, std::uint32_t* out) {
  std::memset(out, 0, BitPacker4x::kBlockLen * 4);
}

// Builds a table whose entry i is the function for width i. The index sequence must have 33
// entries to match the array; a shorter one would leave null pointers at the high widths.
template <template <int> class Sel, std::size_t... I>
constexpr auto make_table(std::index_sequence<I...>) {
  return std::array<typename Sel<0>::Fn, 33>{Sel<static_cast<int>(I)>::fn...};
}

// This selector and the three below it give make_table a common shape, and they route width 0 to
// the special functions.
template <int B>
struct ScalarPack {
  using Fn = BitPacker4x::PackFn;
  static constexpr Fn fn = B == 0 ? pack_zero : pack_scalar<B>;
};
template <int B>
struct ScalarUnpack {
  using Fn = BitPacker4x::UnpackFn;
  static constexpr Fn fn = B == 0 ? unpack_zero : unpack_scalar<B>;
};
template <int B>
struct Sse2Pack {
  using Fn = BitPacker4x::PackFn;
  static constexpr Fn fn = B == 0 ? pack_zero : pack_sse2<B>;
};
template <int B>
struct Sse2Unpack {
  using Fn = BitPacker4x::UnpackFn;
  static constexpr Fn fn = B == 0 ? unpack_zero : unpack_sse2<B>;
};

constexpr auto kScalarPack = make_table<ScalarPack>(std::make_index_sequence<33>());
constexpr auto kScalarUnpack = make_table<ScalarUnpack>(std::make_index_sequence<33>());
constexpr auto kSse2Pack = make_table<Sse2Pack>(std::make_index_sequence<33>());
constexpr auto kSse2Unpack = make_table<Sse2Unpack>(std::make_index_sequence<33>());

}  // namespace

// vectorised_ is declared before the two pointers and so is set before they read it. The tables
// have static storage, so copies of a packer can share the pointers.
BitPacker4x::BitPacker4x()
    : vectorised_(has_sse2()),
      pack_(vectorised_ ? kSse2Pack.data() : kScalarPack.data()),
      unpack_(vectorised_ ? kSse2Unpack.data() : kScalarUnpack.data()) {}

std::size_t BitPacker4x::compress(const std::uint32_t* in, std::uint8_t* out,
                                  std::uint8_t num_bits) const {
  // The clamp keeps the index inside the 33 entries; a larger width is handled as 32 and returns
  // 512.
  const int b = num_bits > 32 ? 32 : num_bits;
  pack_[b](in, out);
  return 16 * static_cast<std::size_t>(b);
}

std::size_t BitPacker4x::decompress(const std::uint8_t* in, std::uint32_t* out,
                                    std::uint8_t num_bits) const {
  const int b = num_bits > 32 ? 32 : num_bits;
  unpack_[b](in, out);
  return 16 * static_cast<std::size_t>(b);
}

std::uint8_t BitPacker4x::num_bits(const std::uint32_t* in) {
  std::uint32_t all = 0;
  // OR keeps the highest set bit of all the values, so its width equals that of the largest: 5 | 2
  // is 7, which needs 3 bits just as 5 does. A block of zeros gives 0.
  for (std::size_t i = 0; i < kBlockLen; ++i) all |= in[i];
  return static_cast<std::uint8_t>(32 - std::countl_zero(all));
}

}  // namespace wendrix_bitpacker
