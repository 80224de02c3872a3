#pragma once
// Bounds-checked decoding of the 32-bit VInts of postings tails and positions (stop bit on the
// last byte, at most 5 bytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wendrix::postings {

// Decodes one value at data[pos], advancing pos; none when it runs past the end or past 32 bits.
inline std::optional<std::uint32_t> read_vint_u32(std::span<const std::uint8_t> data,
                                                  std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (pos >= data.size()) return std::nullopt;
    const std::uint8_t b = data[pos++];
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if (b & 0x80) {
      if (value > 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

// A u64 length, as written before skip data and position widths.
inline std::optional<std::uint64_t> read_vint_u64(std::span<const std::uint8_t> data,
                                                  std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= data.size()) return std::nullopt;
    const std::uint8_t b = data[pos++];
    if (shift == 63 && (b & 0x7E) != 0) return std::nullopt;
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if (b & 0x80) return value;
  }
  return std::nullopt;
}

}  // namespace wendrix::postings
