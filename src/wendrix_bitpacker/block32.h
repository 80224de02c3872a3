#pragma once
// Decoding of 32 values of width w (0 to 32) from the plain little-endian bit stream: they fill
// exactly w u32 words (4 * w bytes), read from a byte-aligned start. Scalar and AVX2 code, picked
// once per process unless scalar code is forced.

#include <cstddef>
#include <cstdint>

namespace wendrix_bitpacker {

// available: the bytes readable from in (at least 4 * num_bits); slack past the block lets the
// vector code use fewer loads.
void decode32(const std::uint8_t* in, std::uint32_t* out, unsigned num_bits, std::size_t available);
void decode32_scalar(const std::uint8_t* in, std::uint32_t* out, unsigned num_bits);

}  // namespace wendrix_bitpacker
