#pragma once
// CRC-32 as in IEEE 802.3: reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF (the check value of "123456789" is 0xCBF43926). Checksums the frames of WAL records
// and of the re-wrap journal.

#include <cstdint>
#include <span>

namespace kvoril_storage::crc32 {

// The checksum of data.
std::uint32_t value(std::span<const std::uint8_t> data);

// Continues a checksum: extend(value(a), b) == value(a followed by b). extend(0, x) == value(x).
std::uint32_t extend(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace kvoril_storage::crc32
