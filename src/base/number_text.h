#pragma once
// Unsigned decimal numbers as option, analyzer and job texts write them.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// An optional plus sign, then one or more digits, within 64 bits; nothing else, not even blanks.
inline std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace base
