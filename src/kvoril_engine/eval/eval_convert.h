#pragma once
// Conversions of values shared by the evaluator, the built-in functions and statement handlers:
// a value as epoch milliseconds or as a float, a geographic point, great-circle distance.

#include <cstdint>
#include <optional>
#include <utility>

#include "kvoril_types/value.h"

namespace kvoril_engine::eval {

using kvoril_types::value::Value;

// Int and Timestamp as they are; a Float truncated and saturated (NaN is 0); a String trimmed
// of Unicode white space and read as ISO 8601. Nothing for any other kind.
std::optional<std::int64_t> as_int_ms(const Value& v);

// Int (nearest float), Float, and Decimal correctly rounded from its text. Nothing otherwise.
std::optional<double> as_f64(const Value& v);

// (latitude, longitude) of a document with "lat" and "lon" (or "lng"), or of a two-element array.
std::optional<std::pair<double, double>> read_point(const Value& v);

// Great-circle distance in metres on a sphere of radius 6,371,000 m; inputs in degrees.
double haversine_m(double lat1, double lon1, double lat2, double lon2);

// A float truncated toward zero and saturated to the Int range; NaN gives 0.
std::int64_t saturate_to_i64(double f);

}  // namespace kvoril_engine::eval
