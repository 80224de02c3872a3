#pragma once
// Value codec: the tagged binary form of a Value, in stored rows, protocol frames, internode
// messages, hints and journals.
//
// One tag byte, then the payload of the kind. No header, version, padding or checksum; every
// multi-byte integer is little-endian.
//
//   0x00 Null       -
//   0x01 Bool       1 byte: 0x00 false, 0x01 true (any non-zero byte reads as true)
//   0x02 Int        8 bytes, two's complement
//   0x03 Float      8 bytes, the IEEE 754 bit pattern as stored (NaN payloads, -0.0 kept)
//   0x04 Decimal    16 bytes mantissa (two's complement), then u32 scale
//   0x05 String     u32 length n, n bytes of UTF-8
//   0x06 Bytes      u32 length n, n bytes
//   0x07 Uuid       16 bytes in stored order
//   0x08 Timestamp  8 bytes, two's complement milliseconds
//   0x09 Array      u32 count n, then n encoded values
//   0x0A Document   u32 count n, then n fields in ascending name order;
//                   a field is u32 name length m, m bytes of UTF-8 name, the encoded value
//
// Example: the document {a: true} is 0A 01000000 01000000 61 01 01.
//
// Decoding untrusted input is bounded: a length larger than the bytes that remain fails before
// anything is allocated for it; for a count, no more entries are reserved ahead than the
// remaining bytes could hold (at most 1024), and the entries are then read in order, so the first
// entry that fails reports its own fault; arrays and documents nest at most kMaxNestingDepth
// levels deep (a deeper value fails with "nesting deeper than 128 levels"). Every decoding failure
// is a ValueError of the kind Unrepresentable with one of the k*Error texts below.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_types::codec {

using value::Value;
using value::ValueError;
using value::ValueResult;

inline constexpr uint8_t kTagNull = 0x00;
inline constexpr uint8_t kTagBool = 0x01;
inline constexpr uint8_t kTagInt = 0x02;
inline constexpr uint8_t kTagFloat = 0x03;
inline constexpr uint8_t kTagDecimal = 0x04;
inline constexpr uint8_t kTagString = 0x05;
inline constexpr uint8_t kTagBytes = 0x06;
inline constexpr uint8_t kTagUuid = 0x07;
inline constexpr uint8_t kTagTimestamp = 0x08;
inline constexpr uint8_t kTagArray = 0x09;
inline constexpr uint8_t kTagDocument = 0x0A;

// Arrays and documents inside one decoded value nest at most this deep (the outermost array or
// document is level 1).
inline constexpr int kMaxNestingDepth = 128;

inline constexpr std::string_view kUnknownTagError = "unknown value tag";
inline constexpr std::string_view kEndOfInputError = "unexpected end of input";
inline constexpr std::string_view kLengthOverflowError = "length overflow";
inline constexpr std::string_view kInvalidUtf8Error = "invalid utf-8 in string";
inline constexpr std::string_view kTrailingBytesError = "trailing bytes after value";
inline constexpr std::string_view kTooDeepError = "nesting deeper than 128 levels";
inline constexpr std::string_view kProjectedNotDocumentError =
    "decode_document_projected: not a document";
inline constexpr std::string_view kReservedNotDocumentError = "doc_has_reserved: not a document";
inline constexpr std::string_view kScanNotDocumentError = "scan_fields: not a document";

// Reserved (engine bookkeeping) field names start with this byte.
inline constexpr uint8_t kReservedNamePrefix = 0x01;

// A reading position over a borrowed buffer. After a successful read the position stands just
// past what was read; after a failure it is unspecified and the cursor should be dropped.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  std::span<const uint8_t> data() const { return data_; }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= data_.size(); }

  // A u32 length, then that many bytes of UTF-8 text (String payloads and field names).
  ValueResult<std::string> string();

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_;
};

// Reads one value at the cursor.
ValueResult<Value> decode_value(Cursor& cursor);
// Moves the cursor past one value without building it; texts are not checked for UTF-8.
ValueResult<void> skip_value(Cursor& cursor);
// Appends the encoding of the value (the same as value.encode_value(out)).
void encode_value(const Value& value, std::vector<uint8_t>& out);
// The number of bytes encode_value appends.
std::size_t encoded_size(const Value& value);
// A document handed over as its fields, names ascending and each once: encoded as the Document
// of those fields encodes, for writers that have the values but no Document of them.
struct FieldRef {
  std::string_view name;
  const Value* value;
};
std::size_t encoded_fields_size(std::span<const FieldRef> fields);
// Writes the encoding (encoded_fields_size bytes) at `out` and returns its end.
uint8_t* encode_fields_to(uint8_t* out, std::span<const FieldRef> fields);
// Writes the encoding at `out` when it fits in `room` bytes and returns its size; returns 0 when
// it does not fit. The common scalars are sized and written in one step, inline, for encoders
// that write many small values.
std::size_t encode_other_within(const Value& value, uint8_t* out, std::size_t room);
inline std::size_t encode_value_within(const Value& value, uint8_t* out, std::size_t room) {
  static_assert(std::endian::native == std::endian::little);
  switch (value.type()) {
    case value::ValueType::Null:
      if (room < 1) return 0;
      *out = kTagNull;
      return 1;
    case value::ValueType::Int:
    case value::ValueType::Timestamp: {
      if (room < 9) return 0;
      *out = static_cast<uint8_t>(value.type());
      int64_t v = value.type() == value::ValueType::Int ? value.as_int() : value.as_timestamp();
      std::memcpy(out + 1, &v, 8);
      return 9;
    }
    case value::ValueType::Float: {
      if (room < 9) return 0;
      *out = kTagFloat;
      double v = value.as_float();
      std::memcpy(out + 1, &v, 8);
      return 9;
    }
    case value::ValueType::String: {
      const std::string& s = value.as_string();
      if (s.size() > 16) break;
      if (room < 5 + s.size()) return 0;
      *out = kTagString;
      uint32_t n = static_cast<uint32_t>(s.size());
      std::memcpy(out + 1, &n, 4);
      // A short text is copied with two fixed-size moves that overlap in the middle: no call
      // and no loop for the few bytes of a typical column value.
      const char* src = s.data();
      uint8_t* dst = out + 5;
      if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
      } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
      } else {
        for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i]);
      }
      return 5 + s.size();
    }
    default:
      break;
  }
  return encode_other_within(value, out, room);
}
// Decodes exactly one value filling `bytes` into `out`, which holds Null: no temporary to move.
ValueResult<void> decode_exact_into(std::span<const uint8_t> bytes, Value& out);

bool is_valid_utf8(std::span<const uint8_t> bytes);

// The wanted field names of a projected decode. Up to kLinearLimit names are compared byte for
// byte in turn; a larger set is looked up by hash.
class FieldSet {
 public:
  static constexpr std::size_t kLinearLimit = 8;

  FieldSet() = default;
  FieldSet(std::initializer_list<std::string_view> names);
  // From any range of texts: a vector or set of strings, string views, ...
  template <class Range>
  requires requires(const Range& r) { std::string_view(*std::begin(r)); }
  explicit FieldSet(const Range& names) {
    for (const auto& n : names) add(std::string_view(n));
  }

  std::size_t size() const { return names_.size(); }
  bool uses_hash() const { return names_.size() > kLinearLimit; }
  bool contains(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void add(std::string_view name);

  std::vector<std::string> names_;
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

}  // namespace kvoril_types::codec
