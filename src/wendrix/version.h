#pragma once
// A library version as the file footer carries it.

#include <cstdint>
#include <string>

namespace wendrix {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  // "Version { major: 0, minor: 21, patch: 3, index_format_version: 6 }"
  std::string debug_string() const;
  bool operator==(const Version&) const = default;
};

// This library's version, as every file it writes records it.
inline constexpr Version VERSION{0, 26, 1, 7};

}  // namespace wendrix
