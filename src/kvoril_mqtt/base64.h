#pragma once
// Base64 of the broker's stored texts and of the WebSocket accept value: the standard alphabet,
// always padded with "=" on output, read leniently.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_mqtt {

std::string b64(std::span<const std::uint8_t> bytes);
inline std::string b64(std::string_view bytes) {
  return b64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()));
}

// Every "=" is dropped wherever it stands; any other character outside the alphabet makes the
// result absent. A final group of 3, 2 or 1 characters gives 2, 1 or 1 bytes.
std::optional<std::vector<std::uint8_t>> unb64(std::string_view text);

}  // namespace kvoril_mqtt
