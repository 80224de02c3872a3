#include "kvoril_mqtt/wire.h"

#include "base/text.h"

namespace kvoril_mqtt::codec {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::Incomplete:
      return "incomplete packet";
    case Kind::Malformed:
      return std::string(text);
    case Kind::UnsupportedProtocol:
      return "unsupported protocol level " + std::to_string(level);
  }
  return {};
}

DecodeResult<std::span<const std::uint8_t>> Reader::bytes(std::size_t count) {
  if (count > remaining()) return std::unexpected(DecodeError::incomplete());
  auto out = body_.subspan(pos_, count);
  pos_ += count;
  return out;
}

DecodeResult<std::uint8_t> Reader::u8() {
  if (at_end()) return std::unexpected(DecodeError::incomplete());
  return body_[pos_++];
}

DecodeResult<std::uint16_t> Reader::u16() {
  auto b = bytes(2);
  if (!b) return std::unexpected(b.error());
  return static_cast<std::uint16_t>((*b)[0] << 8 | (*b)[1]);
}

DecodeResult<std::uint32_t> Reader::u32() {
  auto b = bytes(4);
  if (!b) return std::unexpected(b.error());
  return std::uint32_t{(*b)[0]} << 24 | std::uint32_t{(*b)[1]} << 16 | std::uint32_t{(*b)[2]} << 8 |
         (*b)[3];
}

DecodeResult<std::uint32_t> Reader::varint() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    value |= std::uint32_t{*b & 0x7Fu} << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return std::unexpected(DecodeError::malformed("varint too long"));
}

DecodeResult<std::span<const std::uint8_t>> Reader::binary_view() {
  auto len = u16();
  if (!len) return std::unexpected(len.error());
  return bytes(*len);
}

DecodeResult<std::vector<std::uint8_t>> Reader::binary() {
  auto view = binary_view();
  if (!view) return std::unexpected(view.error());
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

DecodeResult<std::string> Reader::string() {
  auto view = binary_view();
  if (!view) return std::unexpected(view.error());
  std::string text(view->begin(), view->end());
  if (!base::is_valid_utf8(text)) return std::unexpected(DecodeError::malformed("invalid UTF-8"));
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(DecodeError::malformed("U+0000 in string"));
  }
  return text;
}

std::span<const std::uint8_t> Reader::rest() {
  auto out = body_.subspan(pos_);
  pos_ = body_.size();
  return out;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

void put_binary(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u16(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace kvoril_mqtt::codec
