#pragma once
// The pieces every aggregation request reader is built from. Requests arrive as parsed JSON
// values (consumed while reading), and each reader gives the typed value or the first error.
//
// The request reader sorts the whole value first (Value::sort_keys: members in ascending byte
// order of their names, the last of duplicate names kept); the readers here expect objects in
// that form. A kind body is read by read_body: an object whose members are visited in order
// (unknown names skipped, a key met twice under two names refused, required keys checked last
// in table order), or an array read positionally in table order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "wendrix/aggregation/key.h"

namespace wendrix::aggregation {

using JsonValue = base::json::Value;
using JsonError = base::json::Error;
using ReadStatus = base::Result<void, JsonError>;

// How a value is named in "invalid type: <found>, expected ..." messages.
base::json::Unexpected found(const JsonValue& v);
JsonError type_error(const JsonValue& v, std::string_view expected);

// One key of a kind body.
struct BodyKey {
  enum class Presence : std::uint8_t {
    kRequired,  // "missing field" when absent; the array form must reach it
    kOptional,  // may be absent from the object form; the array form must reach it
    kDefault,   // may be absent from either form
  };
  std::string_view name;
  Presence presence;
  base::json::FunctionRef<ReadStatus(JsonValue&)> read;
  // Further names of the same key; meeting two of them is "duplicate field `<name>`".
  std::span<const std::string_view> aliases = {};
};

// A kind body in the object or the array form; anything else is "invalid type: <found>,
// expected struct <type_name>".
ReadStatus read_body(JsonValue& body, std::string_view type_name, std::span<const BodyKey> keys);
inline ReadStatus read_body(JsonValue& body, std::string_view type_name,
                            std::initializer_list<BodyKey> keys) {
  return read_body(body, type_name, std::span<const BodyKey>(keys.begin(), keys.size()));
}

// The value readers of the key tables.
ReadStatus read_string(JsonValue& v, std::string& out);
ReadStatus read_bool(JsonValue& v, bool& out);
ReadStatus read_u32(JsonValue& v, std::uint32_t& out);
ReadStatus read_u64(JsonValue& v, std::uint64_t& out);
ReadStatus read_usize(JsonValue& v, std::uint64_t& out);
// Any JSON number ("expected f64"); numeric text is refused.
ReadStatus read_f64(JsonValue& v, double& out);
ReadStatus read_f64_list(JsonValue& v, std::vector<double>& out);
ReadStatus read_string_list(JsonValue& v, std::vector<std::string>& out);

// A JSON array ("expected a sequence" otherwise) whose elements `read` reads one by one.
template <class T, class F>
ReadStatus read_list(JsonValue& v, std::vector<T>& out, F&& read) {
  JsonValue::Array* array = v.as_array();
  if (!array) return std::unexpected(type_error(v, "a sequence"));
  out.clear();
  out.reserve(array->size());
  for (JsonValue& element : *array) {
    T item{};
    KV_TRY(read(element, item));
    out.push_back(std::move(item));
  }
  return {};
}

// Null gives absent; anything else goes to `read`.
template <class T, class F>
ReadStatus read_nullable(JsonValue& v, std::optional<T>& out, F&& read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  KV_TRY(read(v, inner));
  out = std::move(inner);
  return {};
}

// A decimal floating-point text, or the words inf, infinity and nan; the value must be finite.
base::Result<double, JsonError> parse_str_into_f64(std::string_view text);
// A number, or a numeric text read by parse_str_into_f64.
ReadStatus deserialize_f64_or_string(JsonValue& v, double& out);
// As deserialize_f64_or_string; null gives absent.
ReadStatus deserialize_option_f64_or_string(JsonValue& v, std::optional<double>& out);

// The untagged key of "missing": a string, an integer (I64 when it fits, else U64) or any
// other number (F64); null gives absent.
ReadStatus read_key(JsonValue& v, std::optional<Key>& out);

// A unit enum written as a name, or as an object with that name as its only member and a null
// value. Gives the index of the name.
base::Result<std::size_t, JsonError> read_unit_enum(const JsonValue& v,
                                                    std::span<const std::string_view> names);

// The standard number texts with their failure reasons ("invalid digit found in string", ...).
// The sign rules are those of decimal integer texts: an optional "+", and "-" for signed ones.
base::Result<std::int64_t, std::string> parse_i64_text(std::string_view text);
base::Result<std::uint64_t, std::string> parse_u64_text(std::string_view text);
// Infinities and NaN are accepted; huge magnitudes become infinities.
base::Result<double, std::string> parse_f64_text(std::string_view text);

// Debug forms of request records: Name { field: value, ... }.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string rendered);
  std::string finish();

 private:
  std::string out_;
  bool has_fields_ = false;
};
std::string debug_of(const std::string& s);
std::string debug_of(bool b);
std::string debug_of(double d);
std::string debug_of(std::uint32_t n);
std::string debug_of(std::uint64_t n);
std::string debug_of(const Key& key);
std::string debug_of(const JsonValue& v);
template <class T>
std::string debug_of(const std::vector<T>& v);
template <class T>
std::string debug_of(const std::optional<T>& v) {
  return v ? "Some(" + debug_of(*v) + ")" : "None";
}
template <class T>
std::string debug_of(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_of(v[i]);
  }
  return out + "]";
}

}  // namespace wendrix::aggregation
