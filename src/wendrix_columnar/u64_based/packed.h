#pragma once
// Checks shared by the readers of packed runs: a stored width the unpacker can read, and data
// long enough for every row, so no read of a corrupt body leaves its buffer.

#include <cstdint>
#include <string>

#include "wendrix_bitpacker/bitpacker.h"
#include "wendrix_common/io_error.h"

namespace wendrix_columnar {

inline wendrix_common::IoResult<wendrix_bitpacker::BitUnpacker> unpacker_for_width(
    std::uint64_t num_bits) {
  if (num_bits > 64) {
    return std::unexpected(
        wendrix_common::IoError::invalid_data("Invalid bit width " + std::to_string(num_bits)));
  }
  auto unpacker = wendrix_bitpacker::BitUnpacker::create(static_cast<std::uint8_t>(num_bits));
  if (!unpacker) {
    return std::unexpected(
        wendrix_common::IoError::invalid_data("Invalid bit width " + std::to_string(num_bits)));
  }
  return *unpacker;
}

inline std::uint64_t packed_len(std::uint64_t count, std::uint64_t num_bits) {
  // count < 2^32 and num_bits <= 64: the product fits.
  return (count * num_bits + 7) / 8;
}

inline wendrix_common::IoResult<void> check_packed_len(std::size_t available, std::uint64_t count,
                                                       std::uint64_t num_bits) {
  if (available < packed_len(count, num_bits)) {
    return std::unexpected(wendrix_common::IoError::invalid_data(
        "Packed data of " + std::to_string(available) + " bytes is too short for " +
        std::to_string(count) + " values of " + std::to_string(num_bits) + " bits"));
  }
  return {};
}

}  // namespace wendrix_columnar
