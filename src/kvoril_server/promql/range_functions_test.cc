/*
 * Runs window_value and apply_math over tables of inputs and wanted results. Windows are placed
 * relative to one fixed time, kT, which is also the evaluation time passed in. The large window
 * table is judged by same, which allows for rounding, and show puts a missing result into words;
 * the one-sample table compares exactly. Rows share no state, so each can change alone.
 */
#include "kvoril_server/promql/range_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvoril_server/promql/math_functions.h"

namespace kvoril_server::promql {
namespace {

using kvoril_tsdb::Sample;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kT = 3600000;

// A window of values one minute apart that ends `end_s` seconds before kT.
std::vector<Sample> minutely(std::vector<double> values, std::int64_t end_s = 0) {
  std::vector<Sample> out;
  // Counts back from the newest sample to the oldest, so that the loop pushes in ascending time
  // order, as window_value requires. Three values with end_s = 300 fall at 3180000, 3240000 and
  // 3300000.
  std::int64_t ts = kT - end_s * 1000 - static_cast<std::int64_t>(values.size() - 1) * 60000;
  for (double v : values) {
    out.push_back({ts, v});
    ts += 60000;
  }
  return out;
}

// Same value: equal numbers, both NaN, or both none; "none" otherwise shown as such.
std::string show(std::optional<double> v) { return v ? std::to_string(*v) : "none"; }
// The tolerance is relative, 1e-12 of the wanted value, so a wanted 0 must be met exactly, and
// zeros must agree in sign too.
bool same(std::optional<double> got, std::optional<double> want) {
  if (!got || !want) return !got && !want;
  if (std::isnan(*want)) return std::isnan(*got);
  if (*got == *want) return std::signbit(*got) == std::signbit(*want);
  return std::abs(*got - *want) <= 1e-12 * std::abs(*want);
}

struct WindowCase {
  std::string_view what;
  RangeFn fn;
  std::vector<Sample> window;
  std::int64_t range_ms;
  std::optional<double> want;
  // Set in the rows whose function takes a scalar: the quantile, or for predict_linear the seconds
  // ahead of t.
  double param = 0;
};

TEST(PromqlWindowValue, Kernels) {
  using enum RangeFn;
  // In the two rows with 0, 10, 20 ending 300 s before t, the samples span 120 s. Delta gains 30 s
  // at either end: 20 * 180 / 120 = 30. Increase starts from 0 and gains only the later 30 s: 20 *
  // 150 / 120 = 25. For mad_over_time, 1, 2, 3, 4 have the median 2.5 and deviations 1.5, 0.5,
  // 0.5, 1.5, whose median is 1.
  const WindowCase cases[] = {
      {"rate over exactly the range", Rate, {{kT - 60000, 0}, {kT, 60}}, 60000, 1},
      // 10, 20, 5, 15 counts 10 + 5 + 10; the window is covered, so nothing is added.
      {"increase across a reset", Increase, minutely({10, 20, 5, 15}), 180000, 25},
      {"delta ignores resets", Delta, minutely({10, 20, 5, 15}), 180000, 5},
      // Far from the window start, but a counter at 1 rising 1 a minute was zero a minute
      // before its first sample: extrapolated that far and no further.
      {"increase stops where the counter was zero", Increase, minutely({1, 2, 3}), 600000, 3},
      {"a gap longer than an interval adds half one at either end", Delta,
       minutely({0, 10, 20}, 300), 600000, 30},
      {"a counter that started at 0 is not extrapolated before its first sample", Increase,
       minutely({0, 10, 20}, 300), 600000, 25},
      // 60 a minute from 60: zero a minute before the first sample, which is within reach.
      {"rate per second of the range", Rate, minutely({60, 120, 180}), 300000, 180.0 / 300},
      {"irate of the last two", Irate, minutely({0, 100, 160}), 300000, 1},
      {"irate after a reset takes the new value", Irate, minutely({100, 30}), 300000, 0.5},
      {"irate through NaN is NaN", Irate, minutely({5, kNaN}), 300000, kNaN},
      {"idelta may be negative", Idelta, minutely({100, 30}), 300000, -70},
      {"changes: two NaN in a row are no change", Changes, minutely({1, kNaN, kNaN}), 300000, 1},
      {"changes between numbers and NaN", Changes, minutely({kNaN, 1, kNaN}), 300000, 2},
      {"resets skip a pair with NaN", Resets, minutely({3, kNaN, 1}), 300000, 0},
      {"resets count drops", Resets, minutely({3, 1, 2, 0}), 300000, 2},
      {"deriv per second", Deriv, minutely({0, 60, 120}), 300000, 1},
      {"deriv of a constant is 0", Deriv, minutely({5, 5, 5}), 300000, 0},
      {"deriv of a constant infinity is NaN", Deriv, minutely({kInf, kInf}), 300000, kNaN},
      // 0 and 1 at two and one minutes before t: the line reaches 2 at t, not 1.
      {"predict_linear from the evaluation time", PredictLinear, minutely({0, 1}, 60), 600000, 2,
       0},
      {"predict_linear ahead", PredictLinear, minutely({0, 1}, 60), 600000, 3, 60},
      {"avg_over_time does not overflow", AvgOverTime, minutely({1e308, 1e308}), 300000, 1e308},
      {"avg_over_time keeps an infinity", AvgOverTime, minutely({kInf, 1, kInf}), 300000, kInf},
      {"avg_over_time of opposite infinities", AvgOverTime, minutely({kInf, -kInf}), 300000, kNaN},
      {"sum_over_time compensates", SumOverTime, minutely({1e100, 1, -1e100}), 300000, 1},
      {"min_over_time skips NaN", MinOverTime, minutely({kNaN, 3, 1}), 300000, 1},
      {"min_over_time of NaN alone", MinOverTime, minutely({kNaN, kNaN}), 300000, kNaN},
      {"max_over_time of NaN alone", MaxOverTime, minutely({kNaN, kNaN}), 300000, kNaN},
      {"max_over_time skips NaN", MaxOverTime, minutely({2, kNaN}), 300000, 2},
      {"stddev_over_time, population form", StddevOverTime, minutely({2, 4, 4, 4, 5, 5, 7, 9}),
       600000, 2},
      {"stdvar_over_time", StdvarOverTime, minutely({2, 4, 4, 4, 5, 5, 7, 9}), 600000, 4},
      {"quantile_over_time interpolates", QuantileOverTime, minutely({4, 1, 3, 2}), 300000, 2.5,
       0.5},
      {"quantile_over_time: NaN ranks lowest", QuantileOverTime, minutely({1, kNaN, 2}), 300000, 1,
       0.5},
      {"quantile_over_time below 0", QuantileOverTime, minutely({kNaN}), 300000, -kInf, -0.1},
      {"quantile_over_time above 1", QuantileOverTime, minutely({kNaN}), 300000, kInf, 2},
      {"quantile_over_time of a NaN quantile", QuantileOverTime, minutely({1, 2}), 300000, kNaN,
       kNaN},
      {"mad_over_time, odd count", MadOverTime, minutely({100, 1, 3, 2, 4}), 300000, 1},
      {"mad_over_time, even count", MadOverTime, minutely({1, 2, 3, 4}), 300000, 1},
      {"empty window", SumOverTime, {}, 300000, std::nullopt},
  };
  for (const WindowCase& c : cases) {
    // no_drop keeps its default of false because some windows do fall, such as 10, 20, 5, 15; true
    // would promise otherwise.
    auto got = window_value(c.fn, c.window, kT, c.range_ms, c.param);
    EXPECT_TRUE(same(got, c.want)) << c.what << ": got " << show(got) << ", want " << show(c.want);
  }
}

TEST(PromqlWindowValue, OneSampleWindows) {
  using enum RangeFn;
  const std::vector<Sample> lone = {{kT - 30000, 7}};
  for (RangeFn fn : {Rate, Increase, Delta, Irate, Idelta, Deriv, PredictLinear}) {
    // Tests that no value is present: a result of 0 would fail here too.
    EXPECT_FALSE(window_value(fn, lone, kT, 60000, 0)) << range_fn_name(fn);
  }
  // One sample has no neighbour to compare with and no spread, so changes, resets, deviation and
  // variance are 0 rather than none.
  const std::pair<RangeFn, double> values[] = {
      {Changes, 0},     {Resets, 0},           {StddevOverTime, 0}, {StdvarOverTime, 0},
      {AvgOverTime, 7}, {CountOverTime, 1},    {LastOverTime, 7},   {PresentOverTime, 1},
      {MadOverTime, 0}, {QuantileOverTime, 7},
  };
  for (auto [fn, want] : values) {
    EXPECT_EQ(window_value(fn, lone, kT, 60000, 0.5), want) << range_fn_name(fn);
  }
}

TEST(PromqlMath, Values) {
  using enum MathFn;
  struct MathCase {
    MathFn fn;
    double x;
    double want;
    // The meaning depends on the function: the step for Round, the lower and upper limits for
    // Clamp, the single limit for ClampMin and ClampMax.
    double p1 = 0;
    double p2 = 0;
  };
  // Seconds of some days: 2000-02-29, 2000-12-31 and 1900-03-01 (1900 is no leap year).
  constexpr double kLeapDay = 951782400, kLastOf2000 = 978220800, k1900Mar1 = -2203891200;
  // Halves round towards positive infinity: 2.5 gives 3 but -2.5 gives -2. Second -1 is 23:59:59
  // of the day before the epoch, and the second before 1900-03-01 lies in a February of 28 days.
  const MathCase cases[] = {
      {Round, 2.5, 3, 1},
      {Round, -2.5, -2, 1},
      {Round, 7, 5, 5},
      {Round, 12.25, 12.3, 0.1},
      {Round, 3, kNaN, 0},
      {Clamp, kNaN, kNaN, 0, 10},
      {Clamp, 12, 10, 0, 10},
      {Clamp, -3, 0, 0, 10},
      {ClampMin, kNaN, kNaN, 7},
      {ClampMax, kNaN, kNaN, 1},
      {ClampMin, -0.0, 0, 0},
      {Sgn, -0.0, -0.0},
      {Sgn, kNaN, kNaN},
      {Sgn, -kInf, -1},
      {Abs, -0.0, 0},
      {Ln, 0, -kInf},
      {Sqrt, -1, kNaN},
      {Log2, 8, 3},
      {DayOfWeek, 0, 4},
      {Hour, -1, 23},
      {Minute, -1, 59},
      {DaysInMonth, kLeapDay, 29},
      {DayOfMonth, kLeapDay, 29},
      {DayOfYear, kLastOf2000, 366},
      {Month, kLastOf2000, 12},
      {Year, kLastOf2000, 2000},
      {DaysInMonth, k1900Mar1 - 1, 28},
      {Year, -62135596800, 1},
      {Year, kNaN, 1970},
      {Year, 1e300, 292277026596},
  };
  for (const MathCase& c : cases) {
    // The parameters go before x, unlike in the row; all three are doubles, so a swap would still
    // compile.
    double got = apply_math(c.fn, c.p1, c.p2, c.x);
    // Signs are compared as well because 0 == -0.0: Abs must turn -0.0 into 0, while Sgn must keep
    // it.
    bool ok = std::isnan(c.want) ? std::isnan(got)
                                 : got == c.want && std::signbit(got) == std::signbit(c.want);
    // 0.1 has no exact binary form, so the result may miss the literal 12.3 in its last bits; this
    // row gets a tolerance in place of the exact verdict.
    if (c.fn == Round && c.p1 == 0.1) ok = std::abs(got - c.want) < 1e-12;
    EXPECT_TRUE(ok) << math_fn_name(c.fn) << "(" << c.x << ") = " << got << ", want " << c.want;
  }
}

}  // namespace
}  // namespace kvoril_server::promql
