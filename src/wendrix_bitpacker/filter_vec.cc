/*
 * Replaces a vector of decoded values by the indices of those inside an inclusive range, reusing
 * the same storage. The dispatcher picks AVX2 or scalar code from a cached processor check and the
 * scalar override. The AVX2 path handles whole blocks of 8 and passes the remainder to the scalar
 * step, and the vector is cut to the number of matches at the end.
 */
#include "wendrix_bitpacker/filter_vec.h"

#include <immintrin.h>

#include <array>
#include <bit>

#include "wendrix_bitpacker/cpu.h"

namespace wendrix_bitpacker::filter_vec {

std::atomic<std::uint8_t> INSTRUCTION_SET_BYTE{kUndetected};

namespace {

// Entry m: the numbers of the set bits of m, ascending, padded with zeros.
constexpr std::array<std::array<std::int32_t, 8>, 256> make_permutations() {
  std::array<std::array<std::int32_t, 8>, 256> table{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // m = 37 has bits 0, 2 and 5 set, so its entry is 0, 2, 5 and then five zeros.
      if (m & (1 << bit)) table[m][k++] = bit;
    }
  }
  return table;
}
constexpr auto kPermutations = make_permutations();

// Stores each index unconditionally and advances `k` only on a match, which avoids a branch on the
// data. `dst` may share the array with `values`: the value is read before the store, and the write
// position never overtakes the read position. Values 5, 1, 7 with range 5..9 and first index 10
// leave 10, 12.
std::size_t scalar_step(const std::uint32_t* values, std::uint32_t* dst, std::size_t count,
                        std::uint32_t lo, std::uint32_t hi, std::uint32_t first_index) {
  std::size_t k = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint32_t v = values[j];
    dst[k] = first_index + static_cast<std::uint32_t>(j);
    k += (lo <= v && v <= hi) ? 1 : 0;
  }
  return k;
}

__attribute__((target("avx2"))) std::size_t avx2_step(std::uint32_t* values, std::uint32_t lo,
                                                      std::uint32_t hi, std::uint32_t first_index,
                                                      std::size_t num_blocks) {
  // AVX2 compares 32-bit integers only as signed. Flipping the top bit of values and bounds maps
  // unsigned order onto signed order.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo_v = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(lo)), flip);
  const __m256i hi_v = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(hi)), flip);
  __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first_index)),
                                   _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  std::size_t written = 0;
  for (std::size_t b = 0; b < num_blocks; ++b) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * b)), flip);
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi32(lo_v, v), _mm256_cmpgt_epi32(v, hi_v));
    const unsigned m =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
    // The permutation moves matching lanes to the front: indices 100..107 with m = 37 start with
    // 100, 102, 105, and `written` grows by 3. The filler behind them is overwritten later or cut
    // off by the caller.
    const __m256i perm =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPermutations[m].data()));
    // The store covers 8 slots at the write position, never past the block just read.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + written),
                        _mm256_permutevar8x32_epi32(index, perm));
    written += static_cast<std::size_t>(std::popcount(m));
    index = _mm256_add_epi32(index, eight);
  }
  return written;
}

}  // namespace

// Racing first calls may both detect, but they store the same answer.
std::uint8_t get_best_available_instruction_set() {
  std::uint8_t set = INSTRUCTION_SET_BYTE.load(std::memory_order_relaxed);
  if (set == kUndetected) {
    __builtin_cpu_init();
    set = __builtin_cpu_supports("avx2") ? kAvx2 : kScalar;
    INSTRUCTION_SET_BYTE.store(set, std::memory_order_relaxed);
  }
  return set;
}

void filter_vec_scalar(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                       std::vector<std::uint32_t>& out) {
  out.resize(scalar_step(out.data(), out.data(), out.size(), lo, hi, start));
}

std::size_t filter_vec_avx2_aux(std::uint32_t* values, std::uint32_t lo, std::uint32_t hi,
                                std::uint32_t first_index, std::size_t num_blocks) {
  return avx2_step(values, lo, hi, first_index, num_blocks);
}

// With 20 values, two blocks cover 16 and the scalar step takes the last 4, numbering them from
// start + 16 and writing right behind the matches so far.
void filter_vec_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                     std::vector<std::uint32_t>& out) {
  const std::size_t n = out.size();
  const std::size_t blocks = n / 8;
  std::size_t k = avx2_step(out.data(), lo, hi, start, blocks);
  const std::size_t done = blocks * 8;
  k += scalar_step(out.data() + done, out.data() + k, n - done, lo, hi,
                   start + static_cast<std::uint32_t>(done));
  out.resize(k);
}

void filter_vec_in_place(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                         std::vector<std::uint32_t>& out) {
  // The cached byte describes the processor alone, so the override is checked on every call.
  if (get_best_available_instruction_set() == kAvx2 && !scalar_forced()) {
    filter_vec_avx2(lo, hi, start, out);
  } else {
    filter_vec_scalar(lo, hi, start, out);
  }
}

}  // namespace wendrix_bitpacker::filter_vec
