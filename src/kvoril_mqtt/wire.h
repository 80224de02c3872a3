#pragma once
// MQTT wire primitives: the decode error, the body cursor and the writers of the basic types.
//
//   two-byte integer  u16 big-endian          four-byte integer  u32 big-endian
//   string            u16 length | UTF-8 bytes, no U+0000
//   binary data       u16 length | bytes
//   variable integer  7 bits a byte, least significant group first, high bit on all but the
//                     last byte, at most 4 bytes (up to 268,435,455)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_mqtt::codec {

inline constexpr std::uint32_t kMaxVarint = 268'435'455;

struct DecodeError {
  enum class Kind : std::uint8_t { Incomplete, Malformed, UnsupportedProtocol };
  Kind kind = Kind::Incomplete;
  std::string_view text;   // Malformed only; always one of the codec's fixed texts
  std::uint8_t level = 0;  // UnsupportedProtocol only: the level byte as received

  static DecodeError incomplete() { return {Kind::Incomplete, {}, 0}; }
  static DecodeError malformed(std::string_view text) { return {Kind::Malformed, text, 0}; }
  static DecodeError unsupported_protocol(std::uint8_t level) {
    return {Kind::UnsupportedProtocol, {}, level};
  }
  // "incomplete packet", the malformed text, or "unsupported protocol level 3".
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// A cursor over a packet body; the position only moves forward.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

  DecodeResult<std::span<const std::uint8_t>> bytes(std::size_t count);
  DecodeResult<std::uint8_t> u8();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint32_t> u32();
  // A fourth byte with its high bit set is "varint too long".
  DecodeResult<std::uint32_t> varint();
  // A two-byte length and that many bytes, as a view.
  DecodeResult<std::span<const std::uint8_t>> binary_view();
  DecodeResult<std::vector<std::uint8_t>> binary();
  // As binary, then "invalid UTF-8" and "U+0000 in string", checked in that order after the
  // cursor has moved past the string.
  DecodeResult<std::string> string();
  std::span<const std::uint8_t> rest();

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
// As many bytes as the value needs.
void put_varint(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_binary(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void put_string(std::vector<std::uint8_t>& out, std::string_view text);

}  // namespace kvoril_mqtt::codec
