/*
 * Converts between byte vectors and hex text so that expected layouts can be written readably;
 * unhex takes either letter case, while hex gives one fixed upper-case form.
 */
#pragma once
// Hex helpers for the byte-layout tests of this component.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_types::testing {

// "02 01 00" -> {0x02, 0x01, 0x00}; blanks are ignored.
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      continue;
    // hi is -1 while no first digit waits, so "0 2" also gives 0x02; an unpaired last digit adds
    // no byte.
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

// {0x02, 0x01} -> "02 01"
inline std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace kvoril_types::testing
