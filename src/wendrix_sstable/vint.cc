/*
 * Appends numbers to a vector and takes them off the front of a span, so calls in a row handle a
 * sequence without separators.
 */
#include "wendrix_sstable/vint.h"

namespace wendrix_sstable::vint {

void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits: 300 is written as AC 02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

wendrix_common::IoResult<std::uint64_t> deserialize_read(std::span<const std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const std::uint8_t b = bytes[i];
    const std::uint64_t group = b & 0x7F;
    // Nine groups fill 63 bits, so the tenth may add only one more.
    if (i == 9 && group > 1) break;  // more than 64 bits
    value |= group << (7 * i);
    if ((b & 0x80) == 0) {
      // The span moves only on success; a failed read leaves it as it was.
      bytes = bytes.subspan(i + 1);
      return value;
    }
  }
  return std::unexpected(wendrix_common::IoError::invalid_data("invalid LEB128 number in sstable"));
}

}  // namespace wendrix_sstable::vint
