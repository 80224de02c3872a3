/*
 * Works on values that have already been evaluated: casts, time bucketing, distances, box tests
 * and array edits, none of which sees an expression or a row. The casts answer NULL for what they
 * cannot convert, while time_bucket, distance and array_set return a type error for a wrong
 * argument. The array edits own their elements and move them into the result, and the functions
 * that look for an element decide equality through one helper built on compare(). Nothing is kept
 * between calls.
 */
#include "kvoril_engine/eval/functions.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval_convert.h"
#include "kvoril_engine/eval/eval_text.h"
#include "kvoril_engine/eval/geo.h"

namespace kvoril_engine::eval {

namespace {

using kvoril_types::value::Array;

std::unexpected<EngineError> type_error(std::string message) {
  return std::unexpected(EngineError::type(std::move(message)));
}

// A pair for which compare() gives no order counts as different, so the array functions pass over
// such an element instead of failing.
bool equal_under_compare(const Value& a, const Value& b) {
  auto o = compare(a, b);
  return o && *o == 0;
}

// 10^scale as a 128-bit integer, or nothing when it does not fit.
std::optional<__int128> pow10_i128(std::uint32_t scale) {
  // 10^38 is the largest power of ten below 2^127, which is about 1.7 * 10^38; one more step would
  // overflow the signed type.
  if (scale > 38) return std::nullopt;
  __int128 p = 1;
  for (std::uint32_t i = 0; i < scale; ++i) p *= 10;
  return p;
}

// Clamps where a plain cast would wrap: 2^63 becomes 2^63 - 1.
std::int64_t saturate_i128(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}


}  // namespace

std::string_view lower_type_name(ValueType type) {
  switch (type) {
    case ValueType::Null:
      return "null";
    case ValueType::Bool:
      return "bool";
    case ValueType::Int:
      return "int";
    case ValueType::Float:
      return "float";
    case ValueType::Decimal:
      return "decimal";
    case ValueType::String:
      return "string";
    case ValueType::Bytes:
      return "bytes";
    case ValueType::Uuid:
      return "uuid";
    case ValueType::Timestamp:
      return "timestamp";
    case ValueType::Array:
      return "array";
    case ValueType::Document:
      return "document";
  }
  return "unknown";
}

Value to_int(const Value& v) {
  switch (v.type()) {
    case ValueType::Bool:
      return Value::from_int(v.as_bool() ? 1 : 0);
    case ValueType::Int:
      return v;
    case ValueType::Timestamp:
      return Value::from_int(v.as_timestamp());
    case ValueType::Float: {
      const double f = v.as_float();
      if (!std::isfinite(f)) return Value();
      return Value::from_int(saturate_to_i64(f));
    }
    case ValueType::Decimal: {
      // Exact division; a quotient beyond the Int range saturates like a Float does.
      const auto& d = v.as_decimal();
      const auto p = pow10_i128(d.scale);
      if (!p) return Value();
      // Integer division drops the fraction towards zero: mantissa 1999 with scale 3 gives 1, and
      // -1999 gives -1.
      return Value::from_int(saturate_i128(d.mantissa / *p));
    }
    case ValueType::String: {
      const std::string_view text = trim_unicode_ws(v.as_string());
      // The integer reading comes first because a double cannot hold every 64-bit integer:
      // "9007199254740993" would come back as 9007199254740992. The float reading then serves
      // "3.9" and "1e3", as well as whole numbers too big for Int; inf and nan end as NULL.
      if (auto i = parse_i64(text)) return Value::from_int(*i);
      if (auto f = parse_f64(text); f && std::isfinite(*f)) {
        return Value::from_int(saturate_to_i64(*f));
      }
      return Value();
    }
    default:
      return Value();
  }
}

Value to_float(const Value& v) {
  switch (v.type()) {
    case ValueType::Bool:
      return Value::from_float(v.as_bool() ? 1.0 : 0.0);
    case ValueType::Int:
      return Value::from_float(static_cast<double>(v.as_int()));
    case ValueType::Timestamp:
      return Value::from_float(static_cast<double>(v.as_timestamp()));
    case ValueType::Float:
      return v;
    case ValueType::Decimal: {
      const auto& d = v.as_decimal();
      return Value::from_float(static_cast<double>(d.mantissa) /
                               std::pow(10.0, static_cast<double>(d.scale)));
    }
    case ValueType::String: {
      auto f = parse_f64(trim_unicode_ws(v.as_string()));
      // Text that reads as infinity or NaN, "1e999" included, gives NULL, although a Float that
      // already holds one passes through above.
      if (!f || !std::isfinite(*f)) return Value();
      return Value::from_float(*f);
    }
    default:
      return Value();
  }
}

Value to_bool(const Value& v) {
  if (const auto* i = v.get_int()) return Value::from_bool(*i != 0);
  // get_bool() tells whether v is a Bool, not whether it is true, so false is returned here as
  // well.
  if (v.get_bool()) return v;
  if (const auto* s = v.get_string()) {
    const std::string t = base::ascii_lower(trim_unicode_ws(*s));
    if (t == "1" || t == "t" || t == "true") return Value::from_bool(true);
    if (t == "0" || t == "f" || t == "false") return Value::from_bool(false);
  }
  // Floats, decimals and any other text end as NULL; only an Int follows the nonzero rule.
  return Value();
}

// Takes apart fmt's exponent form and moves the decimal point by hand. 1.5e-07 has digits "15" and
// its point after 1 digit, so pos is 1 - 7 = -6 and six zeros go in front: 0.00000015. 1e+20 has
// pos 21, so twenty zeros follow the "1".
std::string float_to_plain_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", f);  // shortest round-trip digits, maybe with an exponent
  std::string sign;
  // The sign comes off first so that it does not shift the digit positions, and it is put back on
  // both paths below; -0 stays "-0".
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return sign + s;
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::size_t point = mant.find('.');
  if (point == std::string::npos) point = mant.size();
  std::string digits = mant.substr(0, point) + (point < mant.size() ? mant.substr(point + 1) : "");
  const long pos = static_cast<long>(point) + exp;  // digits before the decimal point
  std::string out;
  if (pos <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pos), '0') + digits;
  } else if (pos >= static_cast<long>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(pos) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pos)) + "." +
          digits.substr(static_cast<std::size_t>(pos));
  }
  return sign + out;
}

Value to_string(const Value& v) {
  switch (v.type()) {
    case ValueType::Bool:
      return Value::from_string(v.as_bool() ? "true" : "false");
    case ValueType::Int:
      return Value::from_string(std::to_string(v.as_int()));
    case ValueType::Float:
      return Value::from_string(float_to_plain_text(v.as_float()));
    case ValueType::Decimal:
      return Value::from_string(v.as_decimal().to_string());
    case ValueType::String:
      return v;
    case ValueType::Uuid:
      return Value::from_string(kvoril_types::value::uuid_to_string(v.as_uuid()));
    case ValueType::Timestamp:
      return Value::from_string(format_iso8601_ms(v.as_timestamp()));
    default:
      return Value();
  }
}

Value to_timestamp(const Value& v) {
  switch (v.type()) {
    case ValueType::Int:
      // An Int is taken as milliseconds without scaling.
      return Value::from_timestamp(v.as_int());
    case ValueType::Timestamp:
      return v;
    case ValueType::Float:
      return Value::from_timestamp(saturate_to_i64(v.as_float()));
    case ValueType::String: {
      auto ms = parse_iso8601_ms(trim_unicode_ws(v.as_string()));
      return ms ? Value::from_timestamp(*ms) : Value();
    }
    default:
      return Value();
  }
}

EvalResult time_bucket(const Value& step, const Value& ts) {
  // A NULL timestamp wins over a bad step, which is not even looked at.
  if (ts.is_null()) return Value();
  const auto step_ms = as_int_ms(step);
  if (!step_ms) return type_error("time_bucket step must be a duration or integer ms");
  if (*step_ms <= 0) return type_error("time_bucket step must be positive");
  const auto ts_ms = as_int_ms(ts);
  if (!ts_ms) return type_error("time_bucket timestamp must be numeric");
  // Division truncates towards zero, so a negative timestamp off a boundary needs one step down:
  // ts -1 with step 1000 gives q = 0, then -1, and bucket -1000 rather than 0. The 128-bit type is
  // for the multiplication: the smallest Int with step 1000 lands on -9223372036854776000, below
  // the range, and is reported instead of overflowing.
  __int128 q = *ts_ms / *step_ms;
  if (*ts_ms % *step_ms != 0 && *ts_ms < 0) --q;
  const __int128 bucket = q * *step_ms;
  // Only a bucket below the smallest Int can fall outside the range.
  if (bucket < std::numeric_limits<std::int64_t>::min()) {
    return type_error("integer overflow in time_bucket");
  }
  const auto b = static_cast<std::int64_t>(bucket);
  return ts.get_timestamp() ? Value::from_timestamp(b) : Value::from_int(b);
}

EvalResult distance(const Value& v) {
  if (v.is_null()) return Value();
  if (const auto* i = v.get_int()) return Value::from_float(static_cast<double>(*i));
  if (v.get_float()) return v;
  if (const auto* s = v.get_string()) {
    if (auto m = geo::parse_distance_m(*s)) return Value::from_float(*m);
    return type_error(
        fmt::format("distance(): cannot parse '{}' (use e.g. '500m', '5km', '1mi', '3NM')", *s));
  }
  return type_error(fmt::format(
      "distance() takes a string like '5km' or a number of metres, got {}", kind_name(v)));
}

bool in_bbox(double lat, double lon, double min_lat, double min_lon, double max_lat,
             double max_lon) {
  // Written as a negated test so that a NaN latitude, which fails both comparisons, counts as
  // outside.
  if (!(min_lat <= lat && lat <= max_lat)) return false;
  if (min_lon <= max_lon) return min_lon <= lon && lon <= max_lon;
  // With min_lon 170 and max_lon -170, longitudes 175 and -175 are inside and 0 is not.
  if (min_lon > max_lon) return lon >= min_lon || lon <= max_lon;
  return false;  // a NaN bound
}

bool array_contains(const Value& array, const Value& v) {
  const auto* elements = array.get_array();
  // NULL or any other non-array simply does not contain v; it is no error.
  if (elements == nullptr) return false;
  for (const Value& e : *elements) {
    if (equal_under_compare(e, v)) return true;
  }
  return false;
}

Value array_append(Array elements, Value v) {
  elements.push_back(std::move(v));
  return Value::from_array(std::move(elements));
}

Value array_append_distinct(Array elements, Value v) {
  // Only v is checked: duplicates already in the array stay, so [1, 1] with 1 comes back
  // unchanged.
  for (const Value& e : elements) {
    if (equal_under_compare(e, v)) return Value::from_array(std::move(elements));
  }
  elements.push_back(std::move(v));
  return Value::from_array(std::move(elements));
}

Value array_remove(Array elements, const Value& v) {
  Array kept;
  kept.reserve(elements.size());
  // Drops every match, not just the first, and keeps the order of the rest.
  for (Value& e : elements) {
    if (!equal_under_compare(e, v)) kept.push_back(std::move(e));
  }
  return Value::from_array(std::move(kept));
}

EvalResult array_set(Value array, const Value& index, Value v) {
  // NULL acts as an empty array, for which every non-negative index is then out of bounds.
  Array elements;
  if (auto* a = array.get_array()) {
    elements = std::move(*a);
  } else if (!array.is_null()) {
    return type_error(
        fmt::format("array_set expects an array, got {}", lower_type_name(array.type())));
  }
  const auto* i = index.get_int();
  if (i == nullptr || *i < 0) {
    return type_error(fmt::format("array_set index must be a non-negative integer, got {}",
                                  index.debug_string()));
  }
  // The cast relies on negative indexes having been refused above. An index equal to the length is
  // refused too, since this function replaces elements and never appends.
  if (static_cast<std::uint64_t>(*i) >= elements.size()) {
    return type_error(fmt::format("array_set index {} out of bounds for array of length {}", *i,
                                  elements.size()));
  }
  elements[static_cast<std::size_t>(*i)] = std::move(v);
  return Value::from_array(std::move(elements));
}

}  // namespace kvoril_engine::eval
