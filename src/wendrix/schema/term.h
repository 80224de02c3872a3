#pragma once
// Terms: a field beside bytes whose bytewise order is the order of the values.
//
//   byte 0      type code: 's' 'u' 'i' 'f' 'o' 'd' 'h' 'b' 'j' 'p'
//   then        's' UTF-8 text | 'b' raw bytes | 'h' facet encoded path
//               'u' 'i' 'f' 'o' 'd': 8 bytes big-endian of the order-preserving u64 mapping
//               'p' 16 octets of the IPv6 address, network order
//               'j' path segments joined by 0x01, end-of-path 0x00, then a nested type code
//                   and its value bytes
// The field is never part of the bytes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix/schema/facet.h"
#include "wendrix/schema/field_type.h"
#include "wendrix/schema/ip_addr.h"
#include "wendrix/schema/schema.h"
#include "wendrix_common/bounds.h"
#include "wendrix_common/date_time.h"

namespace wendrix::schema {

using wendrix_common::DateTime;

// Order-preserving mappings to u64.
constexpr std::uint64_t i64_to_u64(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ 0x8000000000000000ULL;
}
constexpr std::int64_t u64_to_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(v ^ 0x8000000000000000ULL);
}
inline std::uint64_t f64_to_u64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return (bits & 0x8000000000000000ULL) != 0 ? ~bits : bits ^ 0x8000000000000000ULL;
}
inline double u64_to_f64(std::uint64_t v) {
  const std::uint64_t bits = (v & 0x8000000000000000ULL) != 0 ? v ^ 0x8000000000000000ULL : ~v;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

using ByteSpan = std::span<const std::uint8_t>;

namespace detail {
std::optional<Type> value_type_of(ByteSpan bytes);
std::optional<std::uint64_t> fixed_u64(ByteSpan bytes, Type type);
std::optional<std::string_view> utf8_value(ByteSpan bytes, Type type);
std::optional<std::pair<std::string_view, ByteSpan>> json_value(ByteSpan bytes);
// Appends "type=<name>, <value>"; false (with what was written) when the value cannot be
// printed: an invalid type code, or a JSON path that is not UTF-8.
bool append_typed_debug(std::string& out, ByteSpan bytes);
}  // namespace detail

// The bytes of a term without its field: a type code, then the value bytes. `B` is the storage:
// std::vector<std::uint8_t> (owned) or ByteSpan (borrowed). Decoding never fails; a value that
// does not fit its type's form is absent.
template <class B>
class ValueBytes {
 public:
  explicit ValueBytes(B bytes) : bytes_(std::move(bytes)) {}

  ByteSpan as_slice() const { return ByteSpan(bytes_.data(), bytes_.size()); }
  // The type of byte 0; none for an empty buffer or an unknown code.
  std::optional<Type> typ() const { return detail::value_type_of(as_slice()); }
  ByteSpan value_bytes_payload() const {
    return as_slice().empty() ? ByteSpan() : as_slice().subspan(1);
  }

  std::optional<std::uint64_t> as_u64() const { return detail::fixed_u64(as_slice(), Type::kU64); }
  std::optional<std::int64_t> as_i64() const {
    auto v = detail::fixed_u64(as_slice(), Type::kI64);
    return v ? std::optional(u64_to_i64(*v)) : std::nullopt;
  }
  std::optional<double> as_f64() const {
    auto v = detail::fixed_u64(as_slice(), Type::kF64);
    return v ? std::optional(u64_to_f64(*v)) : std::nullopt;
  }
  std::optional<bool> as_bool() const {
    auto v = detail::fixed_u64(as_slice(), Type::kBool);
    return v ? std::optional(*v != 0) : std::nullopt;
  }
  std::optional<DateTime> as_date() const {
    auto v = detail::fixed_u64(as_slice(), Type::kDate);
    return v ? std::optional(DateTime::from_timestamp_nanos(u64_to_i64(*v))) : std::nullopt;
  }
  std::optional<std::string_view> as_str() const {
    return detail::utf8_value(as_slice(), Type::kStr);
  }
  // The facet's encoded path.
  std::optional<std::string_view> as_facet() const {
    return detail::utf8_value(as_slice(), Type::kFacet);
  }
  std::optional<ByteSpan> as_bytes() const {
    if (typ() != Type::kBytes) return std::nullopt;
    return value_bytes_payload();
  }
  std::optional<Ipv6Addr> as_ip_addr() const {
    if (typ() != Type::kIpAddr || as_slice().size() != 17) return std::nullopt;
    Ipv6Addr addr;
    std::memcpy(addr.data(), as_slice().data() + 1, 16);
    return addr;
  }
  // The path (bytes before the first 0x00) and the nested value bytes after it.
  std::optional<std::pair<std::string_view, ValueBytes<ByteSpan>>> as_json() const {
    auto v = detail::json_value(as_slice());
    if (!v) return std::nullopt;
    return std::pair{v->first, ValueBytes<ByteSpan>(v->second)};
  }

  friend bool operator==(const ValueBytes& a, const ValueBytes& b) {
    return std::ranges::equal(a.as_slice(), b.as_slice());
  }

 private:
  B bytes_;
};

using ValueBytesRef = ValueBytes<ByteSpan>;

class Term {
 public:
  // Field 0, the placeholder type byte 0 (not a valid code) and room for `capacity` more bytes.
  static Term with_capacity(std::size_t capacity);

  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_bytes(Field field, ByteSpan bytes);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);
  static Term from_facet(Field field, const Facet& facet);
  static Term from_field_u64(Field field, std::uint64_t v);
  static Term from_field_i64(Field field, std::int64_t v);
  static Term from_field_f64(Field field, double v);
  static Term from_field_bool(Field field, bool v);
  static Term from_field_date(Field field, DateTime v);
  // A term over bytes as stored (type code first, at least one byte), e.g. from a dictionary.
  static Term wrap(Field field, ByteSpan bytes);
  // Type 'j', the path's segments (split_json_path) pushed into a JsonPathWriter, then 0x00.
  static Term from_field_json_path(Field field, std::string_view path, bool expand_dots);

  Field field() const { return field_; }
  void set_field(Field field) { field_ = field; }
  // The type of byte 0; an invalid code stops the thread ("The term has an invalid type code").
  Type typ() const;
  ValueBytesRef value() const { return ValueBytesRef(serialized_value_bytes()); }
  // All bytes, type code included.
  ByteSpan serialized_value_bytes() const { return ByteSpan(bytes_.data(), bytes_.size()); }
  bool is_empty() const { return bytes_.size() == 1; }

  // Appends value bytes (JSON terms: the nested type code and value).
  void append_bytes(ByteSpan bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append_type_and_fast_value_u64(Type type, std::uint64_t mapped);

  // The path part of a Json term, 0x01 separators as stored; none for other terms or without
  // an end-of-path byte.
  std::optional<std::string_view> get_json_path() const;
  // The field's name, then "." and the JSON path when there is one.
  std::string get_full_path(const Schema& schema) const;

  // "Term(field=3, type=Str, \"abc\")"; nothing for a value that cannot be decoded.
  std::string debug_string() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend auto operator<=>(const Term& a, const Term& b) {
    if (auto c = a.field_ <=> b.field_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  Term(Field field, Type type, std::size_t capacity);
  Field field_;
  std::vector<std::uint8_t> bytes_;
};

// Ranges of terms use the library's common bounds.
using wendrix_common::Bound;
using wendrix_common::bound_debug_string;
using wendrix_common::bounds_range_debug_string;
using wendrix_common::BoundsRange;

}  // namespace wendrix::schema
