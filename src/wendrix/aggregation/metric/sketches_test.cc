// The quantile and distinct-count sketches against their published guarantees: DDSketch's
// relative accuracy (also after merges and once a store folds its lowest bins), HyperLogLog's
// error bound across its coupon and register modes, and the union.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "wendrix/aggregation/metric/ddsketch.h"
#include "wendrix/aggregation/metric/hyperloglog.h"
#include "wendrix_common/murmurhash3.h"

namespace wendrix::aggregation {
namespace {

// Rounding in the logarithm may put a value just on the wrong side of a bin edge, where either
// bin is a hair past 1 %; the slack is far below any real fault.
constexpr double kSlack = 1e-12;

// Takes the lower rank without interpolating: with 100,000 values, q = 0.5 gives 49,999.5 and so
// index 49,999. The input must be sorted and not empty, since size() - 1 would wrap for an empty
// one.
double exact_quantile(std::vector<double> sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Every q of 0, 0.01, …, 1 within 1 % whose exact value `keep` accepts; the number checked.
int expect_within_accuracy(const DDSketch& sketch, const std::vector<double>& sorted,
                           const std::string& what,
                           const std::function<bool(double)>& keep = nullptr) {
  int checked = 0;
  for (int i = 0; i <= 100; ++i) {
    // Dividing the counter avoids the drift of adding 0.01 repeatedly, so the last q is exactly 1.
    const double q = i / 100.0;
    const double exact = exact_quantile(sorted, q);
    if (keep && !keep(exact)) continue;
    auto est = sketch.quantile(q);
    EXPECT_TRUE(est && *est) << what;
    // Both levels are tested before the value is read: the outer one fails for a refused q, the
    // inner one is empty for a sketch without values. Returning early leaves the count short,
    // which a caller expecting a certain number notices.
    if (!est || !*est) return checked;
    EXPECT_LE(std::abs(**est - exact), 0.01 * std::abs(exact) * (1 + kSlack))
        << what << " q=" << q << " exact=" << exact << " estimate=" << **est;
    ++checked;
  }
  return checked;
}

TEST(DDSketchTest, RelativeAccuracyOverDistributionsAndMerges) {
  std::mt19937_64 rng(22);
  std::uniform_real_distribution<double> uniform(1e-3, 1e4);
  std::lognormal_distribution<double> lognormal(0.0, 2.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::bernoulli_distribution sign(0.5);
  // Inverse sampling of a Pareto distribution with shape 1.5 and minimum 1: a draw of 0.75 gives
  // about 2.52. unit never reaches 1, so the base stays above 0 and the division is defined.
  auto pareto = [&] { return 1.0 / std::pow(1.0 - unit(rng), 1.0 / 1.5); };
  struct Case {
    const char* name;
    std::function<double()> draw;
  };
  // The cases share one generator, so their order decides which numbers each one gets. In the
  // mixed-sign case magnitudes are kept from falling below 1e-9, because a value such as 1e-10 is
  // counted as zero and would lose its relative accuracy.
  const Case cases[] = {
      {"uniform", [&] { return uniform(rng); }},
      {"log-normal", [&] { return lognormal(rng); }},
      {"pareto", pareto},
      {"negative", [&] { return -lognormal(rng); }},
      {"mixed sign", [&] { return (sign(rng) ? 1 : -1) * std::max(1e-9, lognormal(rng)); }},
  };
  for (const Case& c : cases) {
    std::vector<double> values(100'000);
    for (double& v : values) v = c.draw();
    DDSketch whole;
    for (double v : values) whole.add(v);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // 101 means that every q from 0 to 1 was checked and none was skipped.
    EXPECT_EQ(expect_within_accuracy(whole, sorted, c.name), 101);
    EXPECT_EQ(whole.count(), values.size());
    // The extremes are compared for equality because the sketch keeps them as they are, not as bin
    // estimates.
    EXPECT_EQ(whole.min(), sorted.front());
    EXPECT_EQ(whole.max(), sorted.back());

    for (std::size_t splits : {2u, 7u}) {
      std::vector<DDSketch> parts(splits);
      // Dealing values out in turn gives each part a sample of the whole range. With 7 parts, five
      // get 14,286 values and two get 14,285.
      for (std::size_t i = 0; i < values.size(); ++i) parts[i % splits].add(values[i]);
      // The first part becomes the merge target, so the loop below starts at 1 and does not touch
      // the moved-from sketch.
      DDSketch merged = std::move(parts[0]);
      for (std::size_t s = 1; s < splits; ++s) ASSERT_TRUE(merged.merge(parts[s]));
      EXPECT_EQ(merged.count(), values.size());
      expect_within_accuracy(merged, sorted,
                             std::string(c.name) + " merged from " + std::to_string(splits));
    }
  }
}

TEST(DDSketchTest, FoldedStoreKeepsAccuracyAboveTheFoldedRange) {
  // Magnitudes from 1e-9 to 1e30 need about 4,500 bins; 2,048 remain.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-9.0, 30.0);
  std::vector<double> values(100'000);
  // A uniform exponent spreads the values evenly over the logarithmic bins, so the folded share of
  // bins is also about the folded share of values.
  for (double& v : values) v = std::pow(10.0, exponent(rng));
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // One part tests folding through adds alone; seven parts also test merging.
  for (std::size_t splits : {1u, 7u}) {
    std::vector<DDSketch> parts(splits);
    for (std::size_t i = 0; i < values.size(); ++i) parts[i % splits].add(values[i]);
    DDSketch sketch = std::move(parts[0]);
    for (std::size_t s = 1; s < splits; ++s) ASSERT_TRUE(sketch.merge(parts[s]));
    ASSERT_TRUE(sketch.positive().collapsed());
    EXPECT_EQ(sketch.positive().bin_count(), 2048u);
    // 1.01 / 0.99 is the ratio between neighbouring bin edges at 1 % accuracy, and raising it to
    // the lowest key gives that bin's upper edge. Values up to there may have been folded together
    // and carry no accuracy promise.
    const double folded_top = std::pow((1.01 / 0.99), sketch.positive().min_key());
    const int checked = expect_within_accuracy(sketch, sorted, "folded",
                                               [&](double exact) { return exact > folded_top; });
    // Keeps the test from passing with hardly anything checked. 2,048 of about 4,500 bins cover
    // some 46 % of the values, so roughly 46 quantiles should qualify.
    EXPECT_GT(checked, 40);
  }
}

TEST(DDSketchTest, ZerosEmptyRangeAndConfiguration) {
  DDSketch empty;
  EXPECT_EQ(*empty.quantile(0.5), std::nullopt);
  // The range is checked even when the sketch is empty: 1.5 is an error, while 0.5 merely has no
  // value.
  EXPECT_EQ(empty.quantile(1.5).error(), DDSketchError::kQuantile);
  EXPECT_EQ(empty.quantile(-0.01).error(), DDSketchError::kQuantile);
  // NaN compares false against both bounds, so a check that only looked for q below 0 or above 1
  // would let it through.
  EXPECT_EQ(empty.quantile(std::nan("")).error(), DDSketchError::kQuantile);

  DDSketch s;
  // 1e-10, -1e-10 and 0.0 all land in the zero count, leaving one negative and one positive value.
  for (double v : {-5.0, 1e-10, -1e-10, 0.0, 3.0}) s.add(v);
  EXPECT_EQ(s.zero_count(), 3u);
  EXPECT_EQ(s.negative().count(), 1u);
  EXPECT_EQ(**s.quantile(0.0), -5.0);
  // Rank 0.5 * 4 = 2 falls among the zeros, which hold ranks 1 to 3 after the single negative
  // value.
  EXPECT_EQ(**s.quantile(0.5), 0.0);
  EXPECT_EQ(**s.quantile(1.0), 3.0);

  DDSketch other(DDSketchConfig{0.02, 2048, 1e-9});
  // The other sketch holds a value, so a merge that went through in part would show up as a count
  // of 6.
  other.add(1.0);
  EXPECT_EQ(s.merge(other).error(), DDSketchError::kMerge);
  EXPECT_EQ(s.count(), 5u);  // a refused merge changes nothing
  EXPECT_EQ(name(DDSketchError::kMerge), "Merge");
}

// Hashes the value's 8 bytes, least significant first, with the cardinality seed but without a
// salt byte, so these coupons differ from those CardinalityCollector produces.
std::uint32_t coupon_of_u64(std::uint64_t v) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  const wendrix_common::Hash128 h = wendrix_common::murmurhash3_x64_128(bytes, 9001);
  return hll_coupon(h.h1, h.h2);
}

// Sketches the n consecutive integers from first on, so the true distinct count is n; n = 0 leaves
// the sketch empty.
HyperLogLog sketch_of(std::uint64_t first, std::uint64_t n) {
  HyperLogLog s;
  for (std::uint64_t v = first; v < first + n; ++v) s.update(coupon_of_u64(v));
  return s;
}

TEST(HyperLogLogTest, CouponModesCountWithinOnePercent) {
  using Mode = HyperLogLog::Mode;
  struct Case {
    std::uint64_t n;
    Mode mode;
  };
  // The sizes sit on both sides of each switch: 8 coupons still form a list and 9 a set, 1,536
  // stay a set and 1,537 turn dense.
  const Case cases[] = {{0, Mode::kList},   {1, Mode::kList},   {8, Mode::kList},
                        {9, Mode::kSet},    {100, Mode::kSet},  {1000, Mode::kSet},
                        {1536, Mode::kSet}, {1537, Mode::kDense8}};
  for (const Case& c : cases) {
    HyperLogLog s = sketch_of(1'000'000, c.n);
    // Repeats change nothing.
    for (std::uint64_t v = 1'000'000; v < 1'000'000 + c.n; v += 3) s.update(coupon_of_u64(v));
    EXPECT_EQ(s.mode(), c.mode) << c.n;
    const double n = static_cast<double>(c.n);
    if (c.n <= 1000) {
      EXPECT_LE(std::abs(s.estimate() - n), 0.01 * n) << c.n;
    }
  }
  EXPECT_EQ(HyperLogLog().estimate(), 0.0);
}

TEST(HyperLogLogTest, DenseEstimatesWithinThreeStandardErrors) {
  const double bound = 3 * 1.04 / std::sqrt(2048.0);
  for (std::uint64_t n : {10'000ull, 100'000ull, 1'000'000ull, 10'000'000ull}) {
    const double est = sketch_of(n * 977, n).estimate();
    EXPECT_LE(std::abs(est - n) / n, bound) << n << " estimated " << est;
  }
  for (std::uint64_t n : {10'000ull, 100'000ull, 1'000'000ull}) {
    double total = 0;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      // Starting points lie 2^40 apart, far more than the largest n, so the 20 runs use disjoint
      // values.
      const double est = sketch_of((seed + 1) << 40, n).estimate();
      total += std::abs(est - n) / n;
    }
    // The mean error has a tighter limit than a single run: with a standard error near 0.023, the
    // average absolute error should be about 0.018.
    EXPECT_LT(total / 20, 0.025) << n;
  }
}

TEST(HyperLogLogTest, UnionEqualsOneSketchOfEverything) {
  struct Case {
    std::uint64_t a_first, a_n, b_first, b_n;
    HyperLogLog::Mode mode;
  };
  using Mode = HyperLogLog::Mode;
  const Case cases[] = {
      {0, 5, 3, 5, Mode::kList},           // overlapping lists
      {0, 600, 300, 600, Mode::kSet},      // sets, 900 distinct
      {0, 1000, 1000, 1000, Mode::kDense4},  // sets whose union turns dense
      {0, 50'000, 25'000, 50'000, Mode::kDense4},
      {0, 7, 0, 40'000, Mode::kDense4},    // a list into a dense sketch
      {0, 40'000, 5, 300, Mode::kDense4},  // a set into a dense one
  };
  for (const Case& c : cases) {
    HyperLogLog a = sketch_of(c.a_first, c.a_n);
    const HyperLogLog b = sketch_of(c.b_first, c.b_n);
    const std::uint64_t lo = std::min(c.a_first, c.b_first);
    const std::uint64_t hi = std::max(c.a_first + c.a_n, c.b_first + c.b_n);
    // One sketch over the whole span equals the union only because the two ranges overlap or
    // touch; a gap would add values that neither side has. For 0 to 599 and 300 to 899 the span
    // holds 900.
    const HyperLogLog all = sketch_of(lo, hi - lo);
    a.union_with(b);
    EXPECT_EQ(a.mode(), c.mode) << c.a_n << "+" << c.b_n;
    for (std::uint32_t slot = 0; slot < kHllRegisters; ++slot) {
      ASSERT_EQ(a.register_at(slot), all.register_at(slot)) << "slot " << slot;
    }
    // Registers must match exactly, but the estimates may differ by floating-point rounding.
    EXPECT_NEAR(a.estimate(), all.estimate(), 1e-9 * all.estimate());
    if (a.mode() != Mode::kDense4) {
      EXPECT_EQ(a.coupon_count(), all.coupon_count());
    }
  }
  // 4-bit registers keep values far above the shared offset.
  HyperLogLog high;
  // A hand-made coupon for slot 5 with value 63, the largest the upper 6 bits can hold.
  high.update((62u + 1) << 26 | 5);
  HyperLogLog dense = sketch_of(0, 5000);
  dense.union_with(high);
  EXPECT_EQ(dense.register_at(5), 63);
  HyperLogLog again = sketch_of(0, 5000);
  // Repeats the check with both sides dense, so the large value has to survive being read from one
  // dense sketch and written into another.
  again.union_with(dense);
  EXPECT_EQ(again.register_at(5), 63);
}

TEST(HyperLogLogTest, CouponLayout) {
  // Low 26 bits of h1, then min(leading zeros of h2, 62) + 1.
  EXPECT_EQ(hll_coupon(0xFFFF'FFFF'FFFF'FFFFull, 1ull << 63), (1u << 26) | 0x3FFFFFFu);
  EXPECT_EQ(hll_coupon(0xABCD'0000'0000'1234ull, 1), (63u << 26) | 0x1234u);
  EXPECT_EQ(hll_coupon(0x1234, 0) >> 26, 63u);
  EXPECT_EQ(hll_coupon(0x1234, 1) >> 26, 63u);
  // 2 has exactly 62 leading zeros and reaches the cap by itself, as 0 and 1 do only by being cut
  // down; 4 has 61 and gives 62.
  EXPECT_EQ(hll_coupon(0x1234, 2) >> 26, 63u);
  EXPECT_EQ(hll_coupon(0x1234, 4) >> 26, 62u);
}

}  // namespace
}  // namespace wendrix::aggregation
