/*
 * Converts between byte vectors and spaced hex text, so that tests can state expected bytes
 * readably, and wraps vectors as OwnedBytes for readers.
 */
#pragma once
// Helpers the columnar tests share.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wendrix_common/owned_bytes.h"

namespace wendrix_columnar::testing {

// "00 8a 8a" -> bytes.
inline std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Digits are taken in pairs, so each byte needs two; stoul throws on text that is not hex.
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating null.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buf;
  }
  return out;
}

inline wendrix_common::OwnedBytes owned(std::vector<std::uint8_t> bytes) {
  return wendrix_common::OwnedBytes(std::move(bytes));
}

}  // namespace wendrix_columnar::testing
