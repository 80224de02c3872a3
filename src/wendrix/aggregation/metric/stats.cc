/*
 * Folds doubles one at a time into running summaries, merges summaries built over separate parts
 * of the data, and turns them into final values. The plain summary keeps a count, a compensated
 * sum and bounds; the extended one wraps it and adds a running mean with squared deviations.
 * Finalizing reads the state without changing it and leaves out values that the count cannot
 * support.
 */
#include "wendrix/aggregation/metric/stats.h"

#include <cmath>

namespace wendrix::aggregation {
namespace {

// The smaller (larger) of two values, a NaN on one side giving the other.
double min_ignoring_nan(double a, double b) {
  // With NaN on both sides this returns b, so the result stays NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

void IntermediateStats::collect(double v) {
  ++count;
  // `delta` is the excess that the last rounding put into `sum`, so it comes off the next value.
  // At 1e16 adding 1 leaves the sum as it was and sets `delta` to -1; the next 1 then counts as 2,
  // which the sum can hold.
  const double y = v - delta;
  const double t = sum + y;
  delta = (t - sum) - y;
  sum = t;
  if (v < min) min = v;
  if (v > max) max = v;
}

void IntermediateStats::merge(const IntermediateStats& other) {
  count += other.count;
  const double y = other.sum - (other.delta + delta);
  const double t = sum + y;
  delta = (t - sum) - y;
  sum = t;
  min = min_ignoring_nan(min, other.min);
  max = max_ignoring_nan(max, other.max);
}

// An empty summary still holds the largest double as its minimum, so the count decides whether
// there is a value.
std::optional<double> IntermediateStats::finalized_min() const {
  return count == 0 ? std::nullopt : std::optional<double>(min);
}
std::optional<double> IntermediateStats::finalized_max() const {
  return count == 0 ? std::nullopt : std::optional<double>(max);
}
std::optional<double> IntermediateStats::finalized_avg() const {
  return count == 0 ? std::nullopt : std::optional<double>(sum / static_cast<double>(count));
}

void IntermediateExtendedStats::collect(double v) {
  IntermediateStats& s = intermediate_stats;
  ++s.count;
  const double y = v - s.delta;
  const double t = s.sum + y;
  s.delta = (t - s.sum) - y;
  s.sum = t;
  const double y2 = v * v - delta_sum_for_squares_elastic;
  const double t2 = sum_of_squares_elastic + y2;
  delta_sum_for_squares_elastic = (t2 - sum_of_squares_elastic) - y2;
  sum_of_squares_elastic = t2;
  const double m = s.sum / static_cast<double>(s.count);
  // Multiplies the distances to the new and the old mean, so `mean` may be replaced only
  // afterwards. For 1 then 2, m is 1.5 and (2 - 1.5) * (2 - 1) adds 0.5.
  sum_of_squares += (v - m) * (v - mean);
  mean = m;
  if (v < s.min) s.min = v;
  if (v > s.max) s.max = v;
}

void IntermediateExtendedStats::merge(const IntermediateExtendedStats& other) {
  if (other.intermediate_stats.count == 0) return;
  if (intermediate_stats.count == 0) {
    *this = other;
    return;
  }
  const double self_count = static_cast<double>(intermediate_stats.count);
  const double other_count = static_cast<double>(other.intermediate_stats.count);
  const double n = self_count + other_count;
  // Uses both means and counts from before the merge, which is why the nested summary is merged
  // last. For {1, 2} and {3, 4}, d is 2 and the result is 0.5 + 0.5 + 2 * 4 * 2 / 4 = 5.
  const double d = other.mean - mean;
  sum_of_squares =
      sum_of_squares + other.sum_of_squares + ((self_count * (d * d)) * other_count) / n;
  sum_of_squares_elastic += other.sum_of_squares_elastic;
  delta_sum_for_squares_elastic += other.delta_sum_for_squares_elastic;
  mean = (intermediate_stats.sum + other.intermediate_stats.sum) / n;
  intermediate_stats.merge(other.intermediate_stats);
}

ExtendedStats IntermediateExtendedStats::finalize() const {
  const IntermediateStats& s = intermediate_stats;
  ExtendedStats out;
  out.count = s.count;
  out.sum = s.sum;
  if (s.count == 0) return out;
  out.min = s.min;
  out.max = s.max;
  out.avg = mean;
  out.sum_of_squares = sum_of_squares_elastic;
  // With one value, n - 1 is zero and the sampling variance would be 0 / 0, so the whole variance
  // group stays unset.
  if (s.count == 1) return out;
  const double n = static_cast<double>(s.count);
  const double population = sum_of_squares / n;
  const double sampling = sum_of_squares / (n - 1);
  out.variance = out.variance_population = population;
  out.variance_sampling = sampling;
  const double std_population = std::sqrt(population);
  const double std_sampling = std::sqrt(sampling);
  out.std_deviation = out.std_deviation_population = std_population;
  out.std_deviation_sampling = std_sampling;
  StdDeviationBounds b;
  b.upper = b.upper_population = mean + sigma * std_population;
  b.lower = b.lower_population = mean - sigma * std_population;
  b.upper_sampling = mean + sigma * std_sampling;
  b.lower_sampling = mean - sigma * std_sampling;
  out.std_deviation_bounds = b;
  return out;
}

}  // namespace wendrix::aggregation
