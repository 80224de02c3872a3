/*
 * Formats a byte count by picking a decimal unit first and rounding afterwards, so 999999 prints
 * as "1000.00 KB" and does not move up to MB.
 */
#include "wendrix_common/byte_count.h"

#include <cstdio>

namespace wendrix_common {

std::string ByteCount::debug_string() const {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000'000'000, "PB"},
                                    {1'000'000'000'000, "TB"},
                                    {1'000'000'000, "GB"},
                                    {1'000'000, "MB"},
                                    {1'000, "KB"}};
  // Units run from largest to smallest, so the first one not above the count is the largest that
  // fits.
  for (const Unit& unit : kUnits) {
    if (bytes < unit.size) continue;
    char buf[64];
    // printf rounds to nearest with exact halves to even, on the double's exact value.
    std::snprintf(buf, sizeof buf, "%.2f %s",
                  static_cast<double>(bytes) / static_cast<double>(unit.size), unit.name);
    return buf;
  }
  return std::to_string(bytes) + " B";
}

}  // namespace wendrix_common
