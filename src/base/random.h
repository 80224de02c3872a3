#pragma once
// Random bytes from the operating system. There is deliberately no fallback generator: when the
// kernel cannot give random bytes, the operation that needed them fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace base {

// Fills out with getrandom(2) bytes; the error text names the OS error.
std::expected<void, std::string> fill_os_random(std::span<std::uint8_t> out);

}  // namespace base
