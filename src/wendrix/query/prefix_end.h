#pragma once
// The end of a key prefix's range in the dictionary's unsigned byte order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wendrix::query {

// The smallest byte string above every string that starts with prefix: trailing 0xFF bytes
// dropped and the last remaining byte raised by one; none when no byte remains.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);

}  // namespace wendrix::query
