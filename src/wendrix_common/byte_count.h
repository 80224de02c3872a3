#pragma once
// A number of bytes with a human-readable form in decimal units: "999 B", "1.23 MB".

#include <cstdint>
#include <string>

namespace wendrix_common {

struct ByteCount {
  std::uint64_t bytes = 0;

  // Below 1000 the integer and " B"; otherwise the count over the largest of 10^3 .. 10^15 that
  // leaves at least 1, with two decimals, and KB, MB, GB, TB or PB.
  std::string debug_string() const;
  std::string to_string() const { return debug_string(); }

  bool operator==(const ByteCount&) const = default;
};

}  // namespace wendrix_common
