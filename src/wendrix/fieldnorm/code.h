#pragma once
// The fieldnorm id: a one-byte lossy code of a field's length in one document. Ids 0 to 40 are
// the lengths themselves; from id 41 on, groups of 8 ids whose step doubles from group to group
// (value = 24 + (8 + r) * 2^k with j = id - 41, k = j / 8 + 1, r = j % 8 + 1), up to
// 2,013,265,944 at id 255. A length encodes to the largest id whose value does not exceed it.

#include <array>
#include <cstdint>

namespace wendrix::fieldnorm {

inline constexpr std::array<std::uint32_t, 256> FIELDNORM_VALUES = [] {
  std::array<std::uint32_t, 256> values{};
  for (std::uint32_t id = 0; id < 256; ++id) {
    if (id <= 40) {
      values[id] = id;
    } else {
      const std::uint32_t j = id - 41;
      const std::uint32_t k = j / 8 + 1;
      const std::uint32_t r = j % 8 + 1;
      values[id] = 24 + ((8 + r) << k);
    }
  }
  return values;
}();

constexpr std::uint32_t decode_fieldnorm(std::uint8_t id) { return FIELDNORM_VALUES[id]; }

constexpr std::uint8_t encode_fieldnorm(std::uint32_t fieldnorm) {
  std::uint32_t base = 0;
  std::uint32_t size = 256;
  while (size > 1) {
    const std::uint32_t half = size / 2;
    if (FIELDNORM_VALUES[base + half] <= fieldnorm) base += half;
    size -= half;
  }
  return static_cast<std::uint8_t>(FIELDNORM_VALUES[base] <= fieldnorm ? base : base - 1);
}

}  // namespace wendrix::fieldnorm
