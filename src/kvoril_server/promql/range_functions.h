#pragma once
// Range-vector functions over the samples of one window, and the numeric kernels they share
// with the aggregation operators.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_server/promql/ast.h"
#include "kvoril_tsdb/chunk.h"

namespace kvoril_server::promql {

// The value of `fn` over a window of ascending samples at time t, or none. The window never
// holds stale markers. `no_drop`: the caller knows that no sample of the window is below the one
// before it, so rate() and increase() need not look for counter resets.
std::optional<double> window_value(RangeFn fn, std::span<const kvoril_tsdb::Sample> window,
                                   std::int64_t t, std::int64_t range_ms, double param,
                                   bool no_drop = false);

// The q-quantile of non-empty `values` (reordered in place): NaN ranks below every number,
// and the two neighbours of the rank are weighted v[lo] * (1 - w) + v[hi] * w.
double quantile_of(double q, std::vector<double>& values);

// The median of non-empty `values` in IEEE total order (reordered in place).
double median_of(std::vector<double>& values);

// A sum that carries the rounding error of each addition (Neumaier's form of Kahan's).
struct CompensatedSum {
  double sum = 0;
  double c = 0;
  void add(double v);
  // An infinite sum is its own value: the error term would turn it into NaN.
  double value() const { return std::isinf(sum) ? sum : sum + c; }
};

// Running mean that does not overflow for large values; an infinite mean stays as it is
// unless a NaN or an infinity of the other sign arrives. The over-time functions compensate
// its additions, the aggregation operators do not.
class RunningMean {
 public:
  explicit RunningMean(bool compensated) : compensated_(compensated) {}
  void add(double v);
  double value() const { return compensated_ ? mean_.value() : mean_.sum; }

 private:
  bool compensated_;
  CompensatedSum mean_;
  double count_ = 0;
};

// One-pass (Welford) population variance, compensated as RunningMean is.
class RunningVariance {
 public:
  explicit RunningVariance(bool compensated) : compensated_(compensated) {}
  void add(double v);
  double variance() const { return (aux_.sum + aux_.c) / count_; }

 private:
  bool compensated_;
  CompensatedSum mean_, aux_;
  double count_ = 0;
};

}  // namespace kvoril_server::promql
