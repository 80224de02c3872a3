#pragma once
// Aggregate functions: the value of one aggregate call over the rows of one group. The argument
// is evaluated against one row at a time; the rows are not changed.
//
// Exact numbers: SUM over Ints is exact and an out-of-range total is a type error, not a wrapped
// result; AVG over Ints and Timestamps sums exactly before it divides. MIN and MAX choose by
// aggregate_order, one fixed order of all values, so their answer does not depend on row order.
//
// The time-dependent aggregates read two columns of fixed meaning: `ts`, the row's time (an Int
// or Timestamp in milliseconds, a Float truncated, an ISO 8601 String), and `__series__`, the
// series of a row for RATE, INCREASE and DELTA (its String bytes; anything else is the series
// with the empty key).

#include <compare>
#include <expected>
#include <span>

#include "kvoril_engine/error.h"
#include "kvoril_sql/expr.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

// The aggregate over the group's rows, in input order. `func` carries the percentile fraction.
std::expected<Value, EngineError> eval_aggregate(const AggFunc& func, const AggArg& arg,
                                                 std::span<const Document> rows);

// The order MIN and MAX choose by. Kinds rank as in the key encoding, except that all numbers
// (Int, Float, Decimal, Timestamp) rank together at the place of Int, a NaN after every other
// number. Within a rank eval::compare decides, and Value::total_cmp where compare gives no order
// or calls two values equal (Int 1 before Float 1.0).
std::weak_ordering aggregate_order(const Value& a, const Value& b);

}  // namespace kvoril_engine::exec
