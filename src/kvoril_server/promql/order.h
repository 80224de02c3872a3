#pragma once
// Orders of float values used when sorting samples.

#include <bit>
#include <cmath>
#include <cstdint>

namespace kvoril_server::promql {

// IEEE 754 total order: -NaN, -Inf, negatives, -0, +0, positives, +Inf, +NaN.
inline std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Ascending (or descending) by value with every NaN after every number, whatever its sign.
inline bool nan_last_less(double a, double b, bool descending) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return descending ? a > b : a < b;
}

}  // namespace kvoril_server::promql
