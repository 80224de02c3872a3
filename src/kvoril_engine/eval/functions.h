#pragma once
// The value-level halves of the built-in scalar functions: conversions, time buckets, distance
// texts, bounding boxes and array edits. eval_func (functions_impl.h) evaluates the arguments
// and calls these.

#include <cstdint>
#include <string>
#include <string_view>

#include "kvoril_engine/eval/eval.h"

namespace kvoril_engine::eval {

// Lower-case kind names used by the array functions' messages ("int", "array").
std::string_view lower_type_name(ValueType type);

// CAST targets. Conversions that cannot be done give NULL.
Value to_int(const Value& v);
Value to_float(const Value& v);
Value to_bool(const Value& v);
Value to_string(const Value& v);
Value to_timestamp(const Value& v);

// The shortest plain decimal text that reads back to the same float, never in exponent form
// (1 for 1.0, 0.1, -0, 100000000000000000000 for 1e20); NaN, inf and -inf spelt that way.
std::string float_to_plain_text(double f);

// The largest multiple of step not above ts, as a Timestamp when ts is one, else an Int.
EvalResult time_bucket(const Value& step, const Value& ts);

// distance(): metres of a number or of a distance text.
EvalResult distance(const Value& v);

// Whether (lat, lon) lies in the box; min_lon > max_lon is a box across the 180th meridian.
bool in_bbox(double lat, double lon, double min_lat, double min_lon, double max_lat,
             double max_lon);

bool array_contains(const Value& array, const Value& v);
Value array_append(kvoril_types::value::Array elements, Value v);
Value array_append_distinct(kvoril_types::value::Array elements, Value v);
Value array_remove(kvoril_types::value::Array elements, const Value& v);
EvalResult array_set(Value array, const Value& index, Value v);

}  // namespace kvoril_engine::eval
