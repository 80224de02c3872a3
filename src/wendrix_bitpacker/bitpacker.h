#pragma once
// The fixed-width bit stream shared by the term info store, the block address store and the
// bit-packed column codecs.
//
//   N values of width n (0 to 56, or 64): value i occupies stream bits i*n .. i*n + n - 1, least
//   significant bit first; stream bit k is bit k % 8 of byte k / 8. The stream is exactly
//   ceil(N*n / 8) bytes, with no padding; width 0 takes no bytes. Width and count are stored by
//   the owner.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_bitpacker {

struct BitpackerError {
  enum class Kind : std::uint8_t { kInvalidNumBits, kIndexOutOfBounds };
  Kind kind;

  std::string to_string() const;
};

// Width for a largest value: its significant bits, but 64 for every value of 2^56 or more.
std::uint8_t num_bits_for(std::uint64_t largest);

class BitStreamWriter {
 public:
  // Adds a value that fits in num_bits; full words go to the sink at once.
  wendrix_common::IoResult<void> append(std::uint64_t value, std::uint8_t num_bits,
                                        wendrix_common::Write& out);
  // Writes the partly filled word as ceil(filled / 8) bytes; nothing when empty.
  wendrix_common::IoResult<void> flush_tail(wendrix_common::Write& out);

 private:
  std::uint64_t buffer_ = 0;
  unsigned filled_ = 0;
};

class BitUnpacker {
 public:
  // Widths 57 to 63 (and above 64) are refused: a value plus its shift must fit one 8-byte load.
  static base::Result<BitUnpacker, BitpackerError> create(std::uint8_t num_bits);

  std::uint64_t num_bits() const { return num_bits_; }

  // The value at index; bytes beyond the data read as zero.
  std::uint64_t read_value(std::uint32_t index, std::span<const std::uint8_t> data) const {
    const std::uint64_t bit = std::uint64_t{index} * num_bits_;
    const std::uint64_t offset = bit / 8;
    const unsigned shift = bit % 8;
    if (offset + 8 <= data.size()) [[likely]] {
      std::uint64_t word;
      __builtin_memcpy(&word, data.data() + offset, 8);
      return (word >> shift) & mask_;
    }
    return get_slow_path(offset, shift, data);
  }
  std::uint64_t get_slow_path(std::uint64_t offset, unsigned shift,
                              std::span<const std::uint8_t> data) const;

  // Replaces out by the indices in [start, end), ascending, whose value lies in [lo, hi].
  // On the u32 path (widths up to 32) data too short for the range is an error.
  base::Result<void, BitpackerError> get_ids_for_value_range(std::uint64_t lo, std::uint64_t hi,
                                                             std::uint32_t start, std::uint32_t end,
                                                             std::span<const std::uint8_t> data,
                                                             std::vector<std::uint32_t>& out) const;

 private:
  explicit BitUnpacker(std::uint8_t num_bits)
      : num_bits_(num_bits), mask_(num_bits == 64 ? ~0ull : ((1ull << num_bits) - 1)) {}

  std::uint64_t num_bits_;
  std::uint64_t mask_;
};

}  // namespace wendrix_bitpacker
