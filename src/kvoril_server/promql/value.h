#pragma once
// The value of a PromQL expression at one evaluation time.

#include <bit>
#include <cstdint>
#include <vector>

#include "kvoril_server/promql/labels.h"

namespace kvoril_server::promql {

struct Element {
  LabelSet labels;
  double value = 0;
};
using Vector = std::vector<Element>;

struct StepVal {
  enum class Kind : std::uint8_t { Scalar, Vector };
  Kind kind = Kind::Vector;
  double scalar = 0;
  promql::Vector vector;

  static StepVal make_scalar(double v) { return StepVal{Kind::Scalar, v, {}}; }
  static StepVal make_vector(promql::Vector v) { return StepVal{Kind::Vector, 0, std::move(v)}; }
  bool is_scalar() const { return kind == Kind::Scalar; }
};

// The NaN that marks a series as ended; stored and sent bit for bit, never a value.
inline constexpr std::uint64_t kStaleMarkerBits = 0x7ff0000000000002ULL;
inline bool is_stale_marker(double v) {
  return std::bit_cast<std::uint64_t>(v) == kStaleMarkerBits;
}

}  // namespace kvoril_server::promql
