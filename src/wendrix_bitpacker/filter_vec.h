#pragma once
// In-place value-range filter of decoded u32 values: keeps the index start + j of every value j
// in [lo, hi]. AVX2 and scalar code give identical lists.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wendrix_bitpacker::filter_vec {

enum : std::uint8_t { kAvx2 = 0, kScalar = 1, kUndetected = 255 };

// The filter this process uses; kUndetected until the first filter call.
extern std::atomic<std::uint8_t> INSTRUCTION_SET_BYTE;
std::uint8_t get_best_available_instruction_set();

// Filters out (values in, indices out) with the detected filter.
void filter_vec_in_place(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                         std::vector<std::uint32_t>& out);
void filter_vec_scalar(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                       std::vector<std::uint32_t>& out);
// Requires AVX2.
void filter_vec_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                     std::vector<std::uint32_t>& out);

// One AVX2 step over num_blocks blocks of 8 values read from and written to out (in place);
// returns the number of indices written.
std::size_t filter_vec_avx2_aux(std::uint32_t* values, std::uint32_t lo, std::uint32_t hi,
                                std::uint32_t first_index, std::size_t num_blocks);

}  // namespace wendrix_bitpacker::filter_vec
