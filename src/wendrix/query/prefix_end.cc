/*
 * Computes the exclusive upper bound of a prefix range: {0x61, 0xFF} gives {0x62}.
 */
#include "wendrix/query/prefix_end.h"

namespace wendrix::query {

std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  // Cannot wrap, since trailing 0xFF bytes are gone.
  ++end.back();
  return end;
}

}  // namespace wendrix::query
