#pragma once
// CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value and final xor 0xFFFFFFFF;
// the check value of "123456789" is 0xE3069283). The SSE4.2 crc32 instruction is used when the
// processor has it (chosen once at run time), else a byte table.

#include <cstdint>
#include <span>

namespace base::crc32c {

// The checksum of data.
std::uint32_t value(std::span<const std::uint8_t> data);

// Continues a checksum: extend(value(a), b) == value(a followed by b). extend(0, x) == value(x).
std::uint32_t extend(std::uint32_t crc, std::span<const std::uint8_t> data);

// The checksum of a followed by b, from the two checksums and b's length:
// combine(value(a), value(b), b.size()) == value(a followed by b). Linear in b's checksum, so a
// window's checksum follows from two prefix checksums: value(b) == value(a followed by b) ^
// combine(value(a), 0, b.size()).
std::uint32_t combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

}  // namespace base::crc32c
