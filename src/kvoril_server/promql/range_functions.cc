/*
 * Turns one window of samples into a single value for each PromQL range function. window_value
 * chooses the calculation and returns nothing where the window has too few samples for an answer.
 * Samples must be in time order, since first, last and neighbouring ones are found by position.
 * The rate family goes through extrapolated and the regressions through fit, while averages and
 * variances feed accumulators one value at a time. quantile_of and median_of reorder the vector
 * they get, so they are handed a copy of the values.
 */
#include "kvoril_server/promql/range_functions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kvoril_server/promql/order.h"

namespace kvoril_server::promql {

namespace {

using kvoril_tsdb::Sample;
constexpr double kInf = std::numeric_limits<double>::infinity();

// rate, increase and delta: the difference over the window, scaled to the whole range when
// the samples stop short of its ends by less than about one interval.
std::optional<double> extrapolated(std::span<const Sample> w, std::int64_t t, std::int64_t range_ms,
                                   bool counter, bool per_second, bool no_drop) {
  std::size_t n = w.size();
  // Also keeps sampled and n - 1 above zero, as both are divisors below.
  if (n < 2 || w.back().ts - w.front().ts <= 0) return std::nullopt;
  double d = w.back().value - w.front().value;
  // Without a drop the loop below adds only zeros after the first sample, and a zero added
  // there cannot change d: d is -0.0 only when the first value is +0.0, which adds nothing.
  if (counter && !no_drop) {
    // A drop is a restart from zero: what was counted before it is added back.
    double last = 0;
    // For 5, 8, 2, 4 the plain difference is -1; the drop to 2 adds back 8, giving 7 = 3 + 2 + 2.
    for (const Sample& s : w) {
      if (s.value < last) d += last;
      last = s.value;
    }
  }
  double to_start = static_cast<double>(w.front().ts - (t - range_ms)) / 1000;
  double to_end = static_cast<double>(t - w.back().ts) / 1000;
  double sampled = static_cast<double>(w.back().ts - w.front().ts) / 1000;
  double avg = sampled / static_cast<double>(n - 1);
  // A counter cannot have been below zero, so the extension stops where the line would reach it: a
  // first value of 10, a rise of 100 and 50 s sampled allow 5 s before the first sample.
  if (counter && d > 0 && w.front().value >= 0) {
    double to_zero = sampled * (w.front().value / d);
    if (to_zero < to_start) to_start = to_zero;
  }
  double threshold = avg * 1.1;
  double span = sampled;
  // With samples 15 s apart the threshold is 16.5 s: a gap of 10 s is covered in full, one of 40 s
  // adds only 7.5 s.
  span += to_start < threshold ? to_start : avg / 2;
  span += to_end < threshold ? to_end : avg / 2;
  double result = d * (span / sampled);
  if (per_second) result /= static_cast<double>(range_ms) / 1000;
  return result;
}

// Least-squares fit of the values against seconds relative to t: (slope, value at t).
std::optional<std::pair<double, double>> fit(std::span<const Sample> w, std::int64_t t) {
  if (w.size() < 2) return std::nullopt;
  double n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  bool constant = true;
  for (const Sample& s : w) {
    // NaN is unequal to itself, so a window holding one is never constant and the sums carry the
    // NaN on.
    constant = constant && s.value == w.front().value;
    // Measuring from t keeps x small and makes the intercept the value at t.
    double x = static_cast<double>(s.ts - t) / 1000;
    n += 1;
    sx += x;
    sy += s.value;
    sxy += x * s.value;
    sxx += x * x;
  }
  if (constant) {
    // An exact fit; a constant infinity has no meaningful slope.
    if (std::isinf(w.front().value)) {
      return std::pair{std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::quiet_NaN()};
    }
    return std::pair{0.0, w.front().value};
  }
  double cov = sxy - sx * sy / n;
  double var = sxx - sx * sx / n;
  if (var == 0) return std::nullopt;
  double slope = cov / var;
  // For (-10, 1) and (0, 3): cov = 10, var = 50, slope 0.2 and value 3 at t.
  return std::pair{slope, sy / n - slope * sx / n};
}

std::vector<double> values_of(std::span<const Sample> w) {
  std::vector<double> out;
  out.reserve(w.size());
  for (const Sample& s : w) out.push_back(s.value);
  return out;
}

}  // namespace

void CompensatedSum::add(double v) {
  double t = sum + v;
  // Recovers the low digits the addition dropped, taken from the smaller operand. For 1, 1e100, 1,
  // -1e100 sum ends at 0 and c at 2, the true total.
  c += std::abs(sum) >= std::abs(v) ? (sum - t) + v : (v - t) + sum;
  sum = t;
}

void RunningMean::add(double v) {
  count_ += 1;
  double& mean = mean_.sum;
  if (!compensated_ && count_ == 1) {
    mean = v;  // the first value as it is, -0 and infinities included
    return;
  }
  // An infinite mean stays under finite values and infinities of its own sign; subtracting would
  // make it NaN. The opposite infinity or a NaN falls through and does yield NaN.
  if (std::isinf(mean)) {
    if (std::isinf(v) && (mean > 0) == (v > 0)) return;
    if (!std::isinf(v) && !std::isnan(v)) return;
  }
  // Divides before subtracting, so large values of opposite sign do not overflow.
  double inc = v / count_ - mean / count_;
  if (compensated_) {
    mean_.add(inc);
  } else {
    mean += inc;
  }
}

void RunningVariance::add(double v) {
  count_ += 1;
  if (!compensated_ && count_ == 1) {
    mean_.sum = v;
    return;
  }
  auto add = [&](CompensatedSum& s, double inc) {
    if (compensated_) {
      s.add(inc);
    } else {
      s.sum += inc;
    }
  };
  // delta uses the mean before v and the second factor the mean after it, so the order of the two
  // adds matters. For 2 then 4, delta is 2, the mean becomes 3 and aux_ gains 2.
  double delta = v - (mean_.sum + mean_.c);
  add(mean_, delta / count_);
  add(aux_, delta * (v - (mean_.sum + mean_.c)));
}

double quantile_of(double q, std::vector<double>& values) {
  if (q < 0) return -kInf;
  if (q > 1) return kInf;
  if (std::isnan(q)) return q;
  // NaN sorts before all numbers, which also gives the sort the consistent order it requires.
  // values must not be empty once q is within 0 to 1.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    return a < b;
  });
  double n = static_cast<double>(values.size());
  // For q = 0.9 and four values the rank is 2.7: 0.3 of the third plus 0.7 of the fourth.
  double rank = q * (n - 1);
  double lo = std::max(0.0, std::floor(rank));
  double hi = std::min(n - 1, lo + 1);
  double w = rank - std::floor(rank);
  return values[static_cast<std::size_t>(lo)] * (1 - w) + values[static_cast<std::size_t>(hi)] * w;
}

double median_of(std::vector<double>& values) {
  std::sort(values.begin(), values.end(), total_less);
  std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

std::optional<double> window_value(RangeFn fn, std::span<const Sample> w, std::int64_t t,
                                   std::int64_t range_ms, double param, bool no_drop) {
  // Everything below may rely on front() and back().
  if (w.empty()) return std::nullopt;
  std::size_t n = w.size();
  switch (fn) {
    case RangeFn::Rate:
      return extrapolated(w, t, range_ms, true, true, no_drop);
    case RangeFn::Increase:
      return extrapolated(w, t, range_ms, true, false, no_drop);
    case RangeFn::Delta:
      return extrapolated(w, t, range_ms, false, false, false);
    case RangeFn::AvgOverTime: {
      RunningMean mean(true);
      for (const Sample& s : w) mean.add(s.value);
      return mean.value();
    }
    case RangeFn::MinOverTime:
    case RangeFn::MaxOverTime: {
      // NaN gives way to any number, so only a window of NaN alone yields NaN.
      bool max = fn == RangeFn::MaxOverTime;
      double m = w.front().value;
      for (const Sample& s : w) {
        if (std::isnan(m) || (max ? s.value > m : s.value < m)) m = s.value;
      }
      return m;
    }
    case RangeFn::SumOverTime: {
      CompensatedSum sum;
      for (const Sample& s : w) sum.add(s.value);
      return sum.value();
    }
    case RangeFn::CountOverTime:
      return static_cast<double>(n);
    case RangeFn::LastOverTime:
      return w.back().value;
    case RangeFn::Irate:
    case RangeFn::Idelta: {
      if (n < 2) return std::nullopt;
      const Sample& a = w[n - 2];
      const Sample& b = w[n - 1];
      bool rate = fn == RangeFn::Irate;
      // After a drop the counter restarted from zero, so 100 then 5 is an increase of 5.
      double d = rate && b.value < a.value ? b.value : b.value - a.value;
      if (!rate) return d;
      if (b.ts - a.ts <= 0) return std::nullopt;
      return d / (static_cast<double>(b.ts - a.ts) / 1000);
    }
    case RangeFn::PresentOverTime:
      return 1.0;
    case RangeFn::Changes: {
      double count = 0;
      for (std::size_t i = 1; i < n; ++i) {
        double a = w[i - 1].value, b = w[i].value;
        if (a != b && !(std::isnan(a) && std::isnan(b))) count += 1;
      }
      return count;
    }
    case RangeFn::Resets: {
      double count = 0;
      for (std::size_t i = 1; i < n; ++i) {
        if (w[i].value < w[i - 1].value) count += 1;
      }
      return count;
    }
    case RangeFn::Deriv: {
      auto f = fit(w, t);
      if (!f) return std::nullopt;
      return f->first;
    }
    case RangeFn::PredictLinear: {
      auto f = fit(w, t);
      if (!f) return std::nullopt;
      // param is in seconds past t: slope 0.2, value 3 and param 600 predict 123.
      return f->first * param + f->second;
    }
    case RangeFn::StddevOverTime:
    case RangeFn::StdvarOverTime: {
      RunningVariance var(true);
      for (const Sample& s : w) var.add(s.value);
      return fn == RangeFn::StddevOverTime ? std::sqrt(var.variance()) : var.variance();
    }
    case RangeFn::MadOverTime: {
      std::vector<double> values = values_of(w);
      double m = median_of(values);
      // Overwrites the sorted values with their distances, which median_of sorts anew: 1, 2, 4 has
      // median 2, distances 1, 0, 2 and result 1.
      for (double& v : values) v = std::abs(v - m);
      return median_of(values);
    }
    case RangeFn::QuantileOverTime: {
      std::vector<double> values = values_of(w);
      return quantile_of(param, values);
    }
  }
  return std::nullopt;
}

}  // namespace kvoril_server::promql
