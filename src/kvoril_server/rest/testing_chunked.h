#pragma once
// Test helper: the payload of a chunked HTTP answer.

#include <string>
#include <string_view>
#include <utility>

namespace kvoril_server::rest::testing {

// The decoded payload of a chunked answer (head included in `raw`), and whether it ended with
// the end chunk.
inline std::pair<std::string, bool> dechunk(std::string_view raw) {
  raw.remove_prefix(raw.find("\r\n\r\n") + 4);
  std::string body;
  while (!raw.empty()) {
    std::size_t eol = raw.find("\r\n");
    std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0) return {body, raw == "\r\n"};
    body.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
  return {body, false};
}

}  // namespace kvoril_server::rest::testing
