#pragma once
// The few protobuf reads remote write needs: a bounds-checked cursor over untrusted bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kvoril_server::promwrite {

class Proto {
 public:
  explicit Proto(std::span<const std::uint8_t> buf) : buf_(buf) {}

  bool done() const { return pos_ >= buf_.size(); }
  std::size_t position() const { return pos_; }

  std::expected<std::uint64_t, std::string> varint();
  // A length-prefixed run of bytes, not checked as text.
  std::expected<std::span<const std::uint8_t>, std::string> bytes();
  // A length-prefixed UTF-8 text.
  std::expected<std::string, std::string> string();
  std::expected<std::uint64_t, std::string> fixed64();
  std::expected<void, std::string> skip(std::uint32_t wire_type);

 private:
  std::expected<void, std::string> advance(std::size_t n, std::string_view truncated);

  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace kvoril_server::promwrite
