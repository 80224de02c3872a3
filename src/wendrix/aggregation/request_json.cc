/*
 * Turns parsed JSON values into typed request fields and words the error when a value doesn't fit.
 * A kind's reader passes a key table to read_body, which matches members or array positions to
 * table entries and hands each value to that entry's reader; the first error ends the reading.
 * Float texts go through two steps that must run in order: is_float_literal checks the grammar,
 * then literal_value converts. Strings are moved out of the JSON tree, so a body is good for one
 * reading. The debug helpers at the end render request records as text.
 */
#include "wendrix/aggregation/request_json.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace wendrix::aggregation {

using base::json::Unexpected;

// Each accessor is dereferenced only under the kind that guarantees it a value. Arrays and objects
// are named by kind alone, without their content.
Unexpected found(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return Unexpected::null();
    case JsonValue::Kind::kBool:
      return Unexpected::boolean_of(*v.as_bool());
    case JsonValue::Kind::kUnsigned:
      return Unexpected::unsigned_of(*v.as_u64());
    case JsonValue::Kind::kSigned:
      return Unexpected::signed_of(*v.as_i64());
    case JsonValue::Kind::kFloat:
      return Unexpected::float_of(*v.as_f64());
    case JsonValue::Kind::kString:
      return Unexpected::str_of(*v.as_string());
    case JsonValue::Kind::kArray:
      return Unexpected::seq();
    case JsonValue::Kind::kObject:
      return Unexpected::map();
  }
  // Reached only by a kind outside the enumerators; it keeps every path returning a value.
  return Unexpected::null();
}

JsonError type_error(const JsonValue& v, std::string_view expected) {
  return JsonError::invalid_type(found(v), expected);
}

namespace {

// Gives the position in the key table, not the matched name, so an alias and its main name lead to
// the same index. The first entry that matches wins.
std::optional<std::size_t> key_index(std::span<const BodyKey> keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].name == name) return i;
    for (std::string_view alias : keys[i].aliases) {
      if (alias == name) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

ReadStatus read_body(JsonValue& body, std::string_view type_name, std::span<const BodyKey> keys) {
  if (JsonValue::Object* object = body.as_object()) {
    // One flag per table entry rather than per spelling: a member under an alias after one under
    // the main name finds its flag set and is refused, with the main name in the error.
    std::vector<bool> seen(keys.size(), false);
    for (JsonValue::Member& m : *object) {
      const std::optional<std::size_t> index = key_index(keys, m.key);
      if (!index) continue;
      if (seen[*index]) return std::unexpected(JsonError::duplicate_field(keys[*index].name));
      seen[*index] = true;
      KV_TRY(keys[*index].read(m.value));
    }
    // Runs after every present member was read, so a bad value is reported ahead of a missing key.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!seen[i] && keys[i].presence == BodyKey::Presence::kRequired) {
        return std::unexpected(JsonError::missing_field(keys[i].name));
      }
    }
    return {};
  }
  if (JsonValue::Array* array = body.as_array()) {
    // Position i fills table entry i, so reordering a table changes what the array form means.
    // With three keys and a one-element array, entry 1 is refused with length 1 unless it is
    // kDefault; if it is, the loop goes on and entry 2 is judged the same way.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i < array->size()) {
        KV_TRY(keys[i].read((*array)[i]));
      } else if (keys[i].presence != BodyKey::Presence::kDefault) {
        return std::unexpected(
            JsonError::invalid_length(i, "struct " + std::string(type_name) + " with " +
                                             std::to_string(keys.size()) + " elements"));
      }
    }
    // Surplus elements are counted only after the leading ones were read, so an error inside a
    // known element is reported first.
    if (array->size() > keys.size()) {
      return std::unexpected(JsonError::invalid_length(array->size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(type_error(body, "struct " + std::string(type_name)));
}

// The text is moved out, which is why the const of the accessor is cast away; v itself is not
// const. Afterwards v still has the string kind but its content is unspecified, so it must not be
// read again.
ReadStatus read_string(JsonValue& v, std::string& out) {
  std::string* s = const_cast<std::string*>(v.as_string());
  if (!s) return std::unexpected(type_error(v, "a string"));
  out = std::move(*s);
  return {};
}

ReadStatus read_bool(JsonValue& v, bool& out) {
  const std::optional<bool> b = v.as_bool();
  if (!b) return std::unexpected(type_error(v, "a boolean"));
  out = *b;
  return {};
}

namespace {

// Separates a wrong number from a wrong type: an unsigned value above max and a value of the
// signed kind give "invalid value", while floats, strings and the rest give "invalid type". For
// u32, 4294967296 is an invalid value.
base::Result<std::uint64_t, JsonError> read_unsigned(const JsonValue& v, std::uint64_t max,
                                                     std::string_view name) {
  switch (v.kind()) {
    case JsonValue::Kind::kUnsigned:
      if (*v.as_u64() > max) return std::unexpected(JsonError::invalid_value(found(v), name));
      return *v.as_u64();
    case JsonValue::Kind::kSigned:
      return std::unexpected(JsonError::invalid_value(found(v), name));
    default:
      return std::unexpected(type_error(v, name));
  }
}

}  // namespace

// The cast loses nothing, because read_unsigned has already refused values above the 32-bit
// maximum.
ReadStatus read_u32(JsonValue& v, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(
      KV_TRY(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")));
  return {};
}

ReadStatus read_u64(JsonValue& v, std::uint64_t& out) {
  out = KV_TRY(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"));
  return {};
}

// Same range as read_u64; only the type name in the error differs.
ReadStatus read_usize(JsonValue& v, std::uint64_t& out) {
  out = KV_TRY(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize"));
  return {};
}

ReadStatus read_f64(JsonValue& v, double& out) {
  const std::optional<double> d = v.as_f64();
  if (!d) return std::unexpected(type_error(v, "f64"));
  out = *d;
  return {};
}

ReadStatus read_f64_list(JsonValue& v, std::vector<double>& out) {
  return read_list(v, out, read_f64);
}

ReadStatus read_string_list(JsonValue& v, std::vector<std::string>& out) {
  return read_list(v, out, read_string);
}

namespace {

// Whether the text is a decimal float literal or a special word; `is_word` tells which.
bool is_float_literal(std::string_view text, bool& is_word) {
  is_word = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view rest = text.substr(i);
  // The words are compared after the optional sign, so "-inf" and "+NaN" pass as words.
  if (base::equals_ignore_ascii_case(rest, "inf") ||
      base::equals_ignore_ascii_case(rest, "infinity") ||
      base::equals_ignore_ascii_case(rest, "nan")) {
    is_word = true;
    return true;
  }
  auto is_digit = [&](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and a lone sign do
  // not.
  std::size_t digits = 0;
  while (is_digit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs at least one digit after its optional sign: "1e" and "1e+" are
    // refused.
    if (!is_digit(i)) return false;
    while (is_digit(i)) ++i;
  }
  // Anything left over refuses the text. This also keeps out forms strtod itself would take, such
  // as "0x10", where the scan stops at the x.
  return i == text.size();
}

// Expects text that is_float_literal accepted, with the is_word it reported: the word branch reads
// text[0] unchecked, and the conversion does not look for leftover characters. The sign of a nan
// is dropped.
double literal_value(std::string_view text, bool is_word) {
  const bool negative = !text.empty() && text[0] == '-';
  if (is_word) {
    const std::string_view rest = text.substr(text[0] == '+' || text[0] == '-' ? 1 : 0);
    if (base::equals_ignore_ascii_case(rest, "nan"))
      return std::numeric_limits<double>::quiet_NaN();
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The "C" locale, so a process locale with another decimal mark cannot change the value.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // A string_view need not end in a null character, which strtod_l relies on to find the end.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

base::Result<double, std::string> parse_f64_text(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  bool is_word = false;
  if (!is_float_literal(text, is_word)) return std::unexpected("invalid float literal");
  return literal_value(text, is_word);
}

base::Result<double, JsonError> parse_str_into_f64(std::string_view text) {
  bool is_word = false;
  if (!is_float_literal(text, is_word)) {
    return std::unexpected(
        JsonError::custom("Failed to parse f64 from string: " + base::debug_quoted(text)));
  }
  const double value = literal_value(text, is_word);
  // Catches the words and also plain digits that overflow: "1e999" passes the grammar but converts
  // to infinity.
  if (!std::isfinite(value)) {
    return std::unexpected(JsonError::custom("Value is not a valid f64 (NaN or Infinity): " +
                                             base::debug_quoted(text)));
  }
  return value;
}

ReadStatus deserialize_f64_or_string(JsonValue& v, double& out) {
  if (const std::optional<double> d = v.as_f64()) {
    out = *d;
    return {};
  }
  if (const std::string* s = v.as_string()) {
    out = KV_TRY(parse_str_into_f64(*s));
    return {};
  }
  return std::unexpected(type_error(v, "a string or a float"));
}

ReadStatus deserialize_option_f64_or_string(JsonValue& v, std::optional<double>& out) {
  return read_nullable(v, out, deserialize_f64_or_string);
}

ReadStatus read_key(JsonValue& v, std::optional<Key>& out) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out.reset();
      return {};
    case JsonValue::Kind::kString:
      out = Key::str(*v.as_string());
      return {};
    case JsonValue::Kind::kSigned:
      out = Key::i64(*v.as_i64());
      return {};
    case JsonValue::Kind::kUnsigned:
      // The signed form is preferred so that equal integers give the same kind of key: 5 becomes
      // an i64 key, while 9223372036854775808, one past the signed maximum, stays u64.
      if (const std::optional<std::int64_t> i = v.as_i64()) {
        out = Key::i64(*i);
      } else {
        out = Key::u64(*v.as_u64());
      }
      return {};
    case JsonValue::Kind::kFloat:
      out = Key::f64(*v.as_f64());
      return {};
    default:
      return std::unexpected(
          JsonError::custom("data did not match any variant of untagged enum Key"));
  }
}

base::Result<std::size_t, JsonError> read_unit_enum(const JsonValue& v,
                                                    std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> base::Result<std::size_t, JsonError> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(JsonError::unknown_variant(name, names));
  };
  if (const std::string* s = v.as_string()) return lookup(*s);
  if (const JsonValue::Object* object = v.as_object()) {
    if (object->size() != 1) {
      return std::unexpected(JsonError::invalid_value(Unexpected::map(), "map with a single key"));
    }
    // The name is looked up before the value is checked, so an unknown name with a non-null value
    // is reported as an unknown variant.
    const std::size_t index = KV_TRY(lookup(object->front().key));
    if (!object->front().value.is_null()) {
      return std::unexpected(type_error(object->front().value, "unit"));
    }
    return index;
  }
  return std::unexpected(type_error(v, "string or map"));
}

namespace {

constexpr const char* kInvalidDigit = "invalid digit found in string";

// Builds the value digit by digit with overflow checks, reading left to right, so whichever comes
// first, a bad character or an overflow, decides the error. For unsigned types a leading "-" is
// not taken as a sign and fails as an invalid digit.
template <class T>
base::Result<T, std::string> parse_integer_text(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+') {
    i = 1;
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    i = 1;
  }
  // A sign with nothing after it is an invalid digit, not an empty string.
  if (i == text.size()) return std::unexpected(kInvalidDigit);
  T result = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(c - '0');
    // Negative numbers are built by subtracting, since the signed minimum has no positive
    // counterpart: "-128" in 8 bits would go -1, -12, -120 - 8 = -128, whereas adding up to 128
    // would overflow.
    const bool overflow = __builtin_mul_overflow(result, T{10}, &result) ||
                          (negative ? __builtin_sub_overflow(result, digit, &result)
                                    : __builtin_add_overflow(result, digit, &result));
    if (overflow) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
  }
  return result;
}

}  // namespace

base::Result<std::int64_t, std::string> parse_i64_text(std::string_view text) {
  return parse_integer_text<std::int64_t>(text);
}

base::Result<std::uint64_t, std::string> parse_u64_text(std::string_view text) {
  return parse_integer_text<std::uint64_t>(text);
}

// The first field opens the brace and later ones add a comma, so fields appear in call order. The
// value must already be rendered, as it is appended unchanged.
DebugStruct& DebugStruct::field(std::string_view name, std::string rendered) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  return *this;
}

// Without fields the result is the bare name, with no braces. The buffer is moved out, so this is
// the last call on the object.
std::string DebugStruct::finish() {
  if (has_fields_) out_ += " }";
  return std::move(out_);
}

std::string debug_of(const std::string& s) { return base::debug_quoted(s); }
std::string debug_of(bool b) { return b ? "true" : "false"; }
std::string debug_of(double d) {
  // NaN and the infinities are handled first because JSON has no number text for them.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return base::json::float_text(d);
}
std::string debug_of(std::uint32_t n) { return std::to_string(n); }
std::string debug_of(std::uint64_t n) { return std::to_string(n); }
std::string debug_of(const Key& key) { return key.debug_string(); }
std::string debug_of(const JsonValue& v) { return base::json::to_string_compact(v); }

}  // namespace wendrix::aggregation
