/*
 * Encodes and decodes integers in 7-bit groups with a stop bit on the last byte. One pair of
 * templates serves both widths; the public types add the buffer size, the overflow text and the
 * writing.
 */
#include "wendrix_common/vint.h"

#include <array>
#include <climits>
#include <string>

namespace wendrix_common {
namespace {

template <class U, std::size_t N>
std::size_t encode(U v, std::span<std::uint8_t, N> buf) {
  std::size_t n = 0;
  // 300 leaves 300 & 0x7F = 0x2C and carries on with 300 >> 7 = 2, which ends the loop and is
  // written as 0x82. Zero skips the loop and still takes one byte, 0x80.
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v | 0x80);
  return n;
}

template <class U>
IoResult<U> decode(Bytes& in, const char* overflow_text) {
  constexpr unsigned kBits = sizeof(U) * CHAR_BIT;
  U result = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // In 64 bits the tenth byte has shift 63, so its group may only be 0 or 1. An eleventh byte is
    // refused even when its group is zero. Padded forms within the width are accepted: 00 80 reads
    // as 0, so re-encoding may give fewer bytes.
    const std::uint64_t group = in[i] & 0x7F;
    // Bits that do not fit would be lost: such a number is corrupt, not a value.
    if (shift >= kBits || (group >> (kBits - shift < 7 ? kBits - shift : 7)) != 0) {
      in = in.subspan(i + 1);
      return std::unexpected(IoError::invalid_data(overflow_text));
    }
    // Widened before the shift, or groups above bit 63 would be lost for the 128-bit type.
    result |= static_cast<U>(group) << shift;
    if (in[i] & 0x80) {
      in = in.subspan(i + 1);
      return result;
    }
    shift += 7;
  }
  in = in.subspan(in.size());
  return std::unexpected(IoError::invalid_data(kVIntEndOfBuffer));
}

}  // namespace

std::size_t VInt::serialize_into(std::span<std::uint8_t, kMaxLen> buf) const {
  return encode(value, buf);
}

IoResult<void> VInt::serialize(Write& w) const {
  std::array<std::uint8_t, kMaxLen> buf;
  std::size_t n = serialize_into(buf);
  // Only the first n bytes of buf have been set.
  return w.write_all(Bytes(buf.data(), n));
}

IoResult<VInt> VInt::deserialize(Bytes& in) {
  auto v = decode<std::uint64_t>(in, "VInt does not fit in 64 bits");
  if (!v) return std::unexpected(std::move(v.error()));
  return VInt{*v};
}

std::size_t VIntU128::serialize_into(std::span<std::uint8_t, kMaxLen> buf) const {
  return encode(value, buf);
}

IoResult<void> VIntU128::serialize(Write& w) const {
  std::array<std::uint8_t, kMaxLen> buf;
  std::size_t n = serialize_into(buf);
  return w.write_all(Bytes(buf.data(), n));
}

IoResult<VIntU128> VIntU128::deserialize(Bytes& in) {
  auto v = decode<unsigned __int128>(in, "VIntU128 does not fit in 128 bits");
  if (!v) return std::unexpected(std::move(v.error()));
  return VIntU128{*v};
}

std::size_t VIntU128::num_bytes() const {
  // Starts at 1 because zero still takes a byte; 128 >> 7 = 1 adds one more, giving 2.
  std::size_t n = 1;
  for (unsigned __int128 v = value >> 7; v != 0; v >>= 7) ++n;
  return n;
}

}  // namespace wendrix_common
