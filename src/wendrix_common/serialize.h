#pragma once
// The binary form of the library's values (BinarySerializable) and its basic types.
//
//   u8 1 byte | bool 1 byte, 0 or 1 | u32, u64, i64, f64: 4 or 8 bytes little-endian
//   VInt 1..10 bytes, VIntU128 1..19 bytes (vint.h)
//   text: its byte length as a VInt, then the UTF-8 bytes, no terminator
// Records serialise their fields one after another in declaration order, no padding, no tags.
//
// A type opts in by specialising BinarySerializable<T> with
//   static IoResult<void> serialize(const T&, Write&);
//   static IoResult<T> deserialize(Bytes& in);   // consumes exactly the value's bytes
//   static std::size_t num_bytes(const T&);      // what serialize writes
// Readers never trust a length from the input: anything longer than what is left fails.

#include <cstddef>
#include <cstdint>
#include <string>

#include "wendrix_common/io_error.h"
#include "wendrix_common/vint.h"
#include "wendrix_common/writer.h"

namespace wendrix_common {

template <class T>
struct BinarySerializable;

template <class T>
concept Serializable = requires(const T& v, Write& w, Bytes& in) {
  { BinarySerializable<T>::serialize(v, w) } -> std::same_as<IoResult<void>>;
  { BinarySerializable<T>::deserialize(in) } -> std::same_as<IoResult<T>>;
  { BinarySerializable<T>::num_bytes(v) } -> std::same_as<std::size_t>;
};

template <Serializable T>
IoResult<void> serialize(const T& value, Write& w) {
  return BinarySerializable<T>::serialize(value, w);
}
template <Serializable T>
IoResult<T> deserialize(Bytes& in) {
  return BinarySerializable<T>::deserialize(in);
}
template <Serializable T>
std::size_t num_bytes(const T& value) {
  return BinarySerializable<T>::num_bytes(value);
}

inline constexpr const char* kInvalidBool = "invalid bool value on deserialization, data corrupted";
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Fixed-width forms: exactly kSizeInBytes bytes; fewer left consumes them and fails with
// "failed to fill whole buffer".
#define WENDRIX_FIXED_SERIALIZABLE(T, N)                            \
  template <>                                                       \
  struct BinarySerializable<T> {                                    \
    static constexpr std::size_t kSizeInBytes = N;                  \
    static IoResult<void> serialize(const T& value, Write& w);      \
    static IoResult<T> deserialize(Bytes& in);                      \
    static std::size_t num_bytes(const T&) { return kSizeInBytes; } \
  };

WENDRIX_FIXED_SERIALIZABLE(std::uint8_t, 1)
WENDRIX_FIXED_SERIALIZABLE(bool, 1)
WENDRIX_FIXED_SERIALIZABLE(std::uint32_t, 4)
WENDRIX_FIXED_SERIALIZABLE(std::uint64_t, 8)
WENDRIX_FIXED_SERIALIZABLE(std::int64_t, 8)
WENDRIX_FIXED_SERIALIZABLE(double, 8)
#undef WENDRIX_FIXED_SERIALIZABLE

template <>
struct BinarySerializable<VInt> {
  static IoResult<void> serialize(const VInt& v, Write& w) { return v.serialize(w); }
  static IoResult<VInt> deserialize(Bytes& in) { return VInt::deserialize(in); }
  static std::size_t num_bytes(const VInt& v) { return v.num_bytes(); }
};

template <>
struct BinarySerializable<VIntU128> {
  static IoResult<void> serialize(const VIntU128& v, Write& w) { return v.serialize(w); }
  static IoResult<VIntU128> deserialize(Bytes& in) { return VIntU128::deserialize(in); }
  static std::size_t num_bytes(const VIntU128& v) { return v.num_bytes(); }
};

template <>
struct BinarySerializable<std::string> {
  static IoResult<void> serialize(const std::string& text, Write& w);
  // A text shorter than its announced length fails ("failed to fill whole buffer") before
  // anything is allocated for it.
  static IoResult<std::string> deserialize(Bytes& in);
  static std::size_t num_bytes(const std::string& text) {
    return vint_len(text.size()) + text.size();
  }
};

}  // namespace wendrix_common
