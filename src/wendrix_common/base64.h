#pragma once
// Standard base64 (alphabet A-Z, a-z, 0-9, "+", "/") with "=" padding to a multiple of four.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix_common {

std::string base64_encode(std::span<const std::uint8_t> bytes);

struct Base64DecodeError {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // the length for InvalidLength
  std::uint8_t byte = 0;

  // "InvalidByte(3, 64)", "InvalidLength(5)", "InvalidLastSymbol(2, 66)" or "InvalidPadding".
  std::string debug_text() const;
  bool operator==(const Base64DecodeError&) const = default;
};

// Strict: padding to a multiple of four is required, and the bits the last symbol carries past
// the data must be zero, so every byte string has exactly one accepted text.
std::expected<std::vector<std::uint8_t>, Base64DecodeError> base64_decode(std::string_view text);

}  // namespace wendrix_common
