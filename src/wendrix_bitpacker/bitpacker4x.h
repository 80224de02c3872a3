#pragma once
// The 4-lane packed block of postings and positions: 128 u32 values at one width b (0 to 32),
// 16 * b bytes.
//
//   value v[i] goes to lane i % 4 as that lane's (i / 4)-th value; each lane is a little-endian
//   bit stream of b-bit values cut into b u32 words; output group w (16 bytes) holds word w of
//   lanes 0, 1, 2, 3 in that order, each little-endian. Width 0 writes nothing.
//
// The vector (SSE2) and scalar code produce identical bytes; the choice is made once per packer
// from the processor's features.

#include <cstddef>
#include <cstdint>

namespace wendrix_bitpacker {

class BitPacker4x {
 public:
  static constexpr std::size_t kBlockLen = 128;

  using PackFn = void (*)(const std::uint32_t* in, std::uint8_t* out);
  using UnpackFn = void (*)(const std::uint8_t* in, std::uint32_t* out);

  // Picks the vector code when the processor has it and scalar code is not forced.
  BitPacker4x();

  // Packs 128 values at num_bits (0 to 32); bits above num_bits are ignored. Returns the bytes
  // written (16 * num_bits).
  std::size_t compress(const std::uint32_t* in, std::uint8_t* out, std::uint8_t num_bits) const;
  // Unpacks 128 values at num_bits from 16 * num_bits bytes; returns the bytes read.
  std::size_t decompress(const std::uint8_t* in, std::uint32_t* out, std::uint8_t num_bits) const;
  // The width of 128 values: significant bits of their bitwise OR.
  static std::uint8_t num_bits(const std::uint32_t* in);

  bool is_vectorised() const { return vectorised_; }

 private:
  bool vectorised_;
  const PackFn* pack_;
  const UnpackFn* unpack_;
};

}  // namespace wendrix_bitpacker
