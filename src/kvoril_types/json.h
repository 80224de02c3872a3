#pragma once
// The JSON mapping of values and the text form of a value.
//
// Value::to_json (never fails):
//   Null -> null; Bool -> true/false; Int, Timestamp -> integer (a Timestamp is its millisecond
//   count); Float -> number when finite, null for NaN and the infinities; Decimal -> string of
//   its text form; String -> string; Bytes -> array of integers 0..255; Uuid -> string of its
//   hyphenated text; Array -> array; Document -> object in name order.
//
// Value::from_json (never fails):
//   null -> Null; true/false -> Bool; a signed integer, or an unsigned one up to
//   9223372036854775807 -> Int; a larger unsigned integer -> Float (nearest); a float -> Float;
//   string -> String; array -> Array; object -> Document (members inserted in turn).
//
// The two are not inverse: Decimal, Uuid and Bytes come back as String, String and Array of Int,
// a Timestamp as Int, a non-finite Float as Null.
//
// Text form (Value::to_string): "NULL"; "true"/"false"; integers in decimal; floats as the
// shortest digits that read back to the same number, never with an exponent (1.0 is 1, 1e21 is
// 1 and 21 zeros, 1e-7 is 0.0000001, -0.0 is -0), "NaN", "inf", "-inf"; a Decimal's text form;
// a String's text unquoted; Bytes as "0x" and two lowercase hex digits per byte; a UUID's
// hyphenated text; arrays and documents as the compact JSON text of to_json.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kvoril_types/value.h"

namespace base::json {
class Writer;
}  // namespace base::json

namespace kvoril_types::json {

// The text form of a float (see above).
std::string float_text(double f);

}  // namespace kvoril_types::json

namespace kvoril_types::value {

// Writes the JSON mapping of the value straight to a writer, without building a tree; found by
// argument-dependent lookup, so base::json::to_string_compact(value) works.
void encode_json(base::json::Writer& w, const Value& v);

// nlohmann-json conversion hooks (found by argument-dependent lookup), so that a Value converts
// wherever a JSON value is expected: nlohmann::json j = value;
void to_json(nlohmann::json& j, const Value& v);
void from_json(const nlohmann::json& j, Value& v);

}  // namespace kvoril_types::value
