#pragma once
// Standard base64 (alphabet A-Z, a-z, 0-9, "+", "/") with "=" padding to a multiple of four.

#include <cstdint>
#include <span>
#include <string>

namespace wendrix_common {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace wendrix_common
