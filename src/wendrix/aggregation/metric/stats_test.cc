/*
 * Checks the summaries on small inputs whose results can be worked out by hand, and on a split run
 * compared with a single pass. Exact equality is used where the arithmetic comes out exact or the
 * state is copied whole, and tolerances where the order of additions changes the rounding.
 */
#include "wendrix/aggregation/metric/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendrix::aggregation {
namespace {

TEST(StatsTest, MergeIsCompensatedAndIgnoresNaNBounds) {
  // A plain sum loses every 1.0 added to 1e16 one at a time.
  IntermediateStats collected, merged;
  collected.collect(1e16);
  merged.collect(1e16);
  // Neighbouring doubles at 1e16 are 2 apart, so a lone 1.0 is rounded away. The compensation
  // carries it to the next step, and ten of them arrive as five steps of 2.
  for (int i = 0; i < 10; ++i) {
    collected.collect(1.0);
    IntermediateStats one;
    one.collect(1.0);
    merged.merge(one);
  }
  EXPECT_EQ(collected.sum, 1e16 + 10);
  EXPECT_EQ(merged.sum, 1e16 + 10);
  EXPECT_EQ(merged.count, 11u);

  IntermediateStats nan_side;
  // The bounds are set by hand because `collect` cannot store a NaN in them: comparisons with NaN
  // are false.
  nan_side.count = 1;
  nan_side.min = std::numeric_limits<double>::quiet_NaN();
  nan_side.max = std::numeric_limits<double>::quiet_NaN();
  IntermediateStats other;
  other.collect(4);
  nan_side.merge(other);
  EXPECT_EQ(nan_side.min, 4);
  EXPECT_EQ(nan_side.max, 4);

  const IntermediateStats empty;
  EXPECT_EQ(empty.finalized_avg(), std::nullopt);
  EXPECT_EQ(empty.finalized_min(), std::nullopt);
  EXPECT_EQ(other.finalized_avg(), 4.0);
}

TEST(ExtendedStatsTest, FinalValuesOfOneToFour) {
  IntermediateExtendedStats s;
  // The squared deviations grow 0, 0.5, 2, 5, giving 5 / 4 for the population and 5 / 3 for the
  // sample.
  for (double v : {1.0, 2.0, 3.0, 4.0}) s.collect(v);
  const ExtendedStats f = s.finalize();
  EXPECT_EQ(f.count, 4u);
  EXPECT_EQ(f.sum, 10);
  EXPECT_EQ(f.avg, 2.5);
  EXPECT_EQ(f.sum_of_squares, 30);
  EXPECT_EQ(f.variance, 1.25);
  EXPECT_EQ(f.variance_population, 1.25);
  EXPECT_DOUBLE_EQ(*f.variance_sampling, 1.6666666666666667);
  ASSERT_TRUE(f.std_deviation_bounds.has_value());
  EXPECT_DOUBLE_EQ(f.std_deviation_bounds->upper, 2.5 + 2 * std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(f.std_deviation_bounds->lower_sampling, 2.5 - 2 * std::sqrt(5.0 / 3.0));

  IntermediateExtendedStats one;
  one.collect(7);
  const ExtendedStats g = one.finalize();
  EXPECT_EQ(g.min, 7.0);
  EXPECT_EQ(g.avg, 7.0);
  EXPECT_EQ(g.variance, std::nullopt);
  EXPECT_EQ(g.std_deviation_bounds, std::nullopt);
  EXPECT_EQ(IntermediateExtendedStats{}.finalize().min, std::nullopt);
}

TEST(ExtendedStatsTest, SplitMergeMatchesOnePassAndKeepsSelfSigma) {
  IntermediateExtendedStats whole, left, right;
  whole.sigma = left.sigma = 3;
  right.sigma = 5;
  // 101 is prime, so the hundred values are all different and come in scattered order; 34 go left
  // and 66 go right.
  for (int i = 0; i < 100; ++i) {
    const double v = (i * 37 % 101) / 7.0;
    whole.collect(v);
    (i % 3 == 0 ? left : right).collect(v);
  }
  left.merge(right);
  EXPECT_EQ(left.sigma, 3);
  const ExtendedStats a = whole.finalize(), b = left.finalize();
  EXPECT_EQ(a.count, b.count);
  EXPECT_NEAR(*a.variance, *b.variance, 1e-9);
  EXPECT_NEAR(*a.avg, *b.avg, 1e-12);
  EXPECT_NEAR(a.std_deviation_bounds->upper, b.std_deviation_bounds->upper, 1e-9);

  // An empty self takes the other whole, sigma included; an empty other changes nothing.
  IntermediateExtendedStats empty;
  empty.merge(right);
  EXPECT_EQ(empty.sigma, 5);
  EXPECT_EQ(empty, right);
  IntermediateExtendedStats copy = right;
  // Exact equality holds because merging an empty summary returns before any arithmetic.
  copy.merge(IntermediateExtendedStats{});
  EXPECT_EQ(copy, right);
}

}  // namespace
}  // namespace wendrix::aggregation
