#include "wendrix_bitpacker/block32.h"

#include <immintrin.h>

#include <cstring>

#include "wendrix_bitpacker/cpu.h"

namespace wendrix_bitpacker {
namespace {

std::uint32_t load_word(const std::uint8_t* in, unsigned w) {
  std::uint32_t v;
  std::memcpy(&v, in + 4 * w, 4);
  return v;
}

// Reads the block's words with 32-bit gathers only: a 64-bit window would run past the block's
// last word, which may be the end of the data.
__attribute__((target("avx2"))) void decode32_avx2(const std::uint8_t* in, std::uint32_t* out,
                                                   unsigned num_bits) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i width = _mm256_set1_epi32(static_cast<int>(num_bits));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(num_bits - 1));
  const __m256i mask =
      _mm256_set1_epi32(num_bits == 32 ? -1 : static_cast<int>((std::uint32_t{1} << num_bits) - 1));
  const __m256i thirty_two = _mm256_set1_epi32(32);
  const int* base = reinterpret_cast<const int*>(in);
  for (int g = 0; g < 4; ++g) {
    const __m256i index = _mm256_add_epi32(lanes, _mm256_set1_epi32(8 * g));
    const __m256i bit = _mm256_mullo_epi32(index, width);
    const __m256i word = _mm256_srli_epi32(bit, 5);
    const __m256i shift = _mm256_and_si256(bit, _mm256_set1_epi32(31));
    const __m256i next = _mm256_min_epu32(_mm256_add_epi32(word, _mm256_set1_epi32(1)), last);
    const __m256i low = _mm256_i32gather_epi32(base, word, 4);
    const __m256i high = _mm256_i32gather_epi32(base, next, 4);
    // sllv by 32 gives 0, so a value that does not straddle takes nothing from the next word.
    const __m256i v = _mm256_or_si256(_mm256_srlv_epi32(low, shift),
                                      _mm256_sllv_epi32(high, _mm256_sub_epi32(thirty_two, shift)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), _mm256_and_si256(v, mask));
  }
}

// Widths up to 25: a value plus its bit shift fits in the 4 bytes at its first byte, so one
// byte-addressed gather per 8 values does. Reads up to 4 bytes past the block.
__attribute__((target("avx2"))) void decode32_avx2_narrow(const std::uint8_t* in,
                                                          std::uint32_t* out, unsigned num_bits) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i width = _mm256_set1_epi32(static_cast<int>(num_bits));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>((std::uint32_t{1} << num_bits) - 1));
  const __m256i seven = _mm256_set1_epi32(7);
  const int* base = reinterpret_cast<const int*>(in);
  for (int g = 0; g < 4; ++g) {
    const __m256i bit =
        _mm256_mullo_epi32(_mm256_add_epi32(lanes, _mm256_set1_epi32(8 * g)), width);
    const __m256i word = _mm256_i32gather_epi32(base, _mm256_srli_epi32(bit, 3), 1);
    const __m256i v = _mm256_srlv_epi32(word, _mm256_and_si256(bit, seven));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), _mm256_and_si256(v, mask));
  }
}

}  // namespace

void decode32_scalar(const std::uint8_t* in, std::uint32_t* out, unsigned num_bits) {
  if (num_bits == 0) {
    std::memset(out, 0, 32 * 4);
    return;
  }
  const std::uint64_t mask = (std::uint64_t{1} << num_bits) - 1;
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned bit = i * num_bits;
    const unsigned w = bit / 32;
    const unsigned shift = bit % 32;
    std::uint64_t x = load_word(in, w);
    if (shift + num_bits > 32) x |= std::uint64_t{load_word(in, w + 1)} << 32;
    out[i] = static_cast<std::uint32_t>((x >> shift) & mask);
  }
}

void decode32(const std::uint8_t* in, std::uint32_t* out, unsigned num_bits,
              std::size_t available) {
  if (num_bits != 0 && has_avx2()) {
    if (num_bits <= 25 && available >= 4 * std::size_t{num_bits} + 4) {
      decode32_avx2_narrow(in, out, num_bits);
    } else {
      decode32_avx2(in, out, num_bits);
    }
  } else {
    decode32_scalar(in, out, num_bits);
  }
}

}  // namespace wendrix_bitpacker
