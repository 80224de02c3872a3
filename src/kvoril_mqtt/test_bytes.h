/*
 * Converts between hex text and bytes so that test cases can be written and compared as readable
 * strings.
 */
#pragma once
// Hex fixtures for the codec tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_mqtt::testing {

// "c1 00 0a" or "c1000a": blanks are ignored.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // -1 means no high digit is pending; a lone last digit is dropped.
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Skips every character that is not a hex digit, even between the two digits of a byte.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace kvoril_mqtt::testing
