/*
 * Supplies the slower and less common reads of the protobuf cursor: multi-byte varints, checked
 * text and skipping of unwanted fields. They share pos_ with the inline reads in the header, and
 * each success leaves it just past what was read. A failure comes back as an error string and may
 * leave pos_ already moved, so a failed read can't simply be retried.
 */
#include "kvoril_server/promwrite/proto.h"

#include "base/text.h"

namespace kvoril_server::promwrite {

// Nine bytes give seven bits each, lowest group first, and the tenth supplies only bit 63. AC 02
// reads as 0x2C | (2 << 7) = 300.
std::expected<std::uint64_t, std::string> Proto::long_varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= buf_.size()) return std::unexpected("truncated varint");
    std::uint8_t b = buf_[pos_++];
    if (i == 9) {
      if (b & 0x80) return std::unexpected("varint overflow");
      return v | (static_cast<std::uint64_t>(b & 1) << 63);
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached: the tenth byte returns
}

std::expected<void, std::string> Proto::advance(std::size_t n, std::string_view truncated) {
  // Subtracting instead of adding keeps a large n from wrapping; it relies on pos_ never passing
  // the end.
  if (buf_.size() - pos_ < n) return std::unexpected(std::string(truncated));
  pos_ += n;
  return {};
}

std::expected<std::span<const std::uint8_t>, std::string> Proto::out_of_bytes(
    std::uint64_t len) const {
  std::size_t end;
  // Both outcomes are errors; the sum only picks the message.
  if (__builtin_add_overflow(pos_, len, &end)) return std::unexpected("length overflow");
  return std::unexpected("truncated bytes");
}

std::expected<std::string, std::string> Proto::string() {
  auto t = text();
  if (!t) return std::unexpected(std::move(t.error()));
  return std::string(*t);
}

std::expected<std::string_view, std::string> Proto::text() {
  auto b = bytes();
  if (!b) return std::unexpected(std::move(b.error()));
  // The view borrows the buffer, which must outlive it.
  std::string_view t(reinterpret_cast<const char*>(b->data()), b->size());
  if (!base::is_valid_utf8(t)) return std::unexpected("invalid utf-8");
  return t;
}

std::expected<void, std::string> Proto::skip(std::uint32_t wire_type) {
  switch (wire_type) {
    case 0: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 1:
      return advance(8, "truncated fixed64");
    case 2: {
      auto b = bytes();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case 5:
      return advance(4, "truncated fixed32");
    default:
      return std::unexpected("unsupported wire type " + std::to_string(wire_type));
  }
}

}  // namespace kvoril_server::promwrite
