/*
 * Writes and reads the basic values as bytes. Multi-byte numbers pass through one pair of
 * little-endian helpers, with signed and floating values first turned into a 64-bit pattern; text
 * is a variable-length size followed by its bytes. Reads advance the caller's view as they go, so
 * consecutive values are read by calling in the order they were written, and a failed read does
 * not rewind it.
 */
#include "wendrix_common/serialize.h"

#include <bit>
#include <cstring>

#include "base/text.h"

namespace wendrix_common {
namespace {

// Takes exactly n bytes from the front of in, or consumes all of it and fails.
IoResult<Bytes> take(Bytes& in, std::size_t n) {
  // Compares before slicing, since n may come straight from the input and first(n) requires n to
  // be within the view.
  if (in.size() < n) {
    in = in.subspan(in.size());
    return std::unexpected(IoError::unexpected_eof());
  }
  // A view into the input, not a copy: it is valid only as long as the caller's bytes.
  Bytes taken = in.first(n);
  in = in.subspan(n);
  return taken;
}

template <class U>
IoResult<void> write_le(U value, Write& w) {
  std::uint8_t buf[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // Shifting the value rather than copying its memory gives the same order on any host:
    // 0x01020304 becomes 04 03 02 01.
    buf[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return w.write_all(Bytes(buf, sizeof(U)));
}

template <class U>
IoResult<U> read_le(Bytes& in) {
  auto bytes = take(in, sizeof(U));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  U value = 0;
  // The cast comes before the shift: an uncast byte would be promoted to int, too narrow for the
  // shifts up to 56 that a u64 needs.
  for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>((*bytes)[i]) << (8 * i);
  return value;
}

}  // namespace

IoResult<void> BinarySerializable<std::uint8_t>::serialize(const std::uint8_t& value, Write& w) {
  return w.write_all(Bytes(&value, 1));
}
IoResult<std::uint8_t> BinarySerializable<std::uint8_t>::deserialize(Bytes& in) {
  return read_le<std::uint8_t>(in);
}

IoResult<void> BinarySerializable<bool>::serialize(const bool& value, Write& w) {
  std::uint8_t b = value ? 1 : 0;
  return w.write_all(Bytes(&b, 1));
}
IoResult<bool> BinarySerializable<bool>::deserialize(Bytes& in) {
  auto b = read_le<std::uint8_t>(in);
  if (!b) return std::unexpected(std::move(b.error()));
  // The byte is already consumed when a value such as 2 is refused.
  if (*b > 1) return std::unexpected(IoError::invalid_data(kInvalidBool));
  return *b == 1;
}

IoResult<void> BinarySerializable<std::uint32_t>::serialize(const std::uint32_t& value, Write& w) {
  return write_le(value, w);
}
IoResult<std::uint32_t> BinarySerializable<std::uint32_t>::deserialize(Bytes& in) {
  return read_le<std::uint32_t>(in);
}

IoResult<void> BinarySerializable<std::uint64_t>::serialize(const std::uint64_t& value, Write& w) {
  return write_le(value, w);
}
IoResult<std::uint64_t> BinarySerializable<std::uint64_t>::deserialize(Bytes& in) {
  return read_le<std::uint64_t>(in);
}

IoResult<void> BinarySerializable<std::int64_t>::serialize(const std::int64_t& value, Write& w) {
  // Two's complement pattern: -2 is written as FE followed by seven FF bytes.
  return write_le(static_cast<std::uint64_t>(value), w);
}
IoResult<std::int64_t> BinarySerializable<std::int64_t>::deserialize(Bytes& in) {
  auto v = read_le<std::uint64_t>(in);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int64_t>(*v);
}

IoResult<void> BinarySerializable<double>::serialize(const double& value, Write& w) {
  // Stores the bit pattern, not a converted number, so infinities, NaN and negative zero keep
  // their form.
  return write_le(std::bit_cast<std::uint64_t>(value), w);
}
IoResult<double> BinarySerializable<double>::deserialize(Bytes& in) {
  auto v = read_le<std::uint64_t>(in);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::bit_cast<double>(*v);
}

IoResult<void> BinarySerializable<std::string>::serialize(const std::string& text, Write& w) {
  // The prefix counts bytes, not characters. If writing it fails, the text is not attempted.
  if (auto done = VInt{text.size()}.serialize(w); !done) return done;
  return w.write_all(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoResult<std::string> BinarySerializable<std::string>::deserialize(Bytes& in) {
  auto len = VInt::deserialize(in);
  if (!len) return std::unexpected(std::move(len.error()));
  auto bytes = take(in, len->value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Built with an explicit size, so zero bytes inside the text are kept.
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) return std::unexpected(IoError::invalid_data(kInvalidUtf8));
  return text;
}

}  // namespace wendrix_common
