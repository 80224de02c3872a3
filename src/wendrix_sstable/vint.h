#pragma once
// LEB128 as the sorted-string table writes it: 7 bits per byte, least significant group first,
// bit 0x80 set on every byte but the last; 1 to 10 bytes for a u64. (Not the library's VInt,
// which flags the last byte instead.)

#include <cstdint>
#include <span>
#include <vector>

#include "wendrix_common/io_error.h"

namespace wendrix_sstable::vint {

void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out);

// Reads one number off the front of bytes; a number that runs past the end or past 64 bits is
// InvalidData.
wendrix_common::IoResult<std::uint64_t> deserialize_read(std::span<const std::uint8_t>& bytes);

}  // namespace wendrix_sstable::vint
