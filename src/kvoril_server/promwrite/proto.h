#pragma once
// The few protobuf reads remote write needs: a bounds-checked cursor over untrusted bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kvoril_server::promwrite {

class Proto {
 public:
  explicit Proto(std::span<const std::uint8_t> buf) : buf_(buf) {}

  bool done() const { return pos_ >= buf_.size(); }
  std::size_t position() const { return pos_; }

  // Inline for the one-byte case, which field keys and most lengths are.
  std::expected<std::uint64_t, std::string> varint() {
    if (pos_ < buf_.size() && buf_[pos_] < 0x80) return buf_[pos_++];
    return long_varint();
  }
  // A length-prefixed run of bytes, not checked as text.
  std::expected<std::span<const std::uint8_t>, std::string> bytes() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > buf_.size() - pos_) return out_of_bytes(*len);
    auto out = buf_.subspan(pos_, static_cast<std::size_t>(*len));
    pos_ += out.size();
    return out;
  }
  // A length-prefixed UTF-8 text, as a copy or as a view into the buffer.
  std::expected<std::string, std::string> string();
  std::expected<std::string_view, std::string> text();
  std::expected<std::uint64_t, std::string> fixed64() {
    if (buf_.size() - pos_ < 8) return std::unexpected(std::string("truncated fixed64"));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | buf_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
  }
  std::expected<void, std::string> skip(std::uint32_t wire_type);

 private:
  std::expected<std::uint64_t, std::string> long_varint();
  // The error of a length that runs past the end.
  std::expected<std::span<const std::uint8_t>, std::string> out_of_bytes(std::uint64_t len) const;
  std::expected<void, std::string> advance(std::size_t n, std::string_view truncated);

  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace kvoril_server::promwrite
