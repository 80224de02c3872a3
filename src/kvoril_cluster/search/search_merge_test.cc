// The arithmetic of searches across members, as tables of cases.

#include "kvoril_cluster/search/search_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvoril_cluster::search {
namespace {

using kvoril_fts::AggMetric;
using kvoril_fts::AggMetricFunc;
using kvoril_fts::AggRow;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using F = AggMetricFunc;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Covers both sides of the filtered maximum, the zero limit, the absent limit and saturation.
TEST(SearchFetchSizes, FollowTheLimitAndTheFilter) {
  struct Case {
    std::optional<std::uint64_t> limit;
    bool filtered;
    std::optional<std::uint64_t> fetch;
  };
  // With a filter, 10 gives max(40, 26) = 40 while 3 gives max(12, 19) = 19. For kMax / 2 it is
  // the multiplication by four that saturates; adding 16 would still fit.
  const Case cases[] = {{10, false, 10},    {10, true, 40},
                        {3, true, 19},      {0, false, 1},
                        {0, true, 16},      {std::nullopt, true, std::nullopt},
                        {kMax, true, kMax}, {kMax / 2, true, kMax}};
  for (const auto& c : cases) {
    // The 999 only stands for an absent limit in the failure message; it takes no part in the
    // check.
    EXPECT_EQ(search_fetch_size(c.limit, c.filtered), c.fetch)
        << c.limit.value_or(999) << " filtered=" << c.filtered;
  }
}

TEST(SearchFetchSizes, VectorCandidatesGrowFourfoldForExactRescoring) {
  struct Case {
    std::uint64_t k;
    bool filtered, rescore;
    std::uint64_t fetch, keep;
  };
  // Filter and re-scoring multiply in `fetch` (10 to 40 to 160), but only re-scoring widens
  // `keep`. The zero row shows the two parting: one candidate is still fetched and none is kept.
  const Case cases[] = {{10, false, false, 10, 10}, {10, true, false, 40, 10},
                        {10, true, true, 160, 40},  {10, false, true, 40, 40},
                        {0, false, false, 1, 0},    {kMax, true, true, kMax, kMax}};
  for (const auto& c : cases) {
    const VectorSizes got = vector_sizes(c.k, c.filtered, c.rescore);
    EXPECT_EQ(got.fetch, c.fetch) << c.k << c.filtered << c.rescore;
    EXPECT_EQ(got.keep, c.keep) << c.k << c.filtered << c.rescore;
  }
}

TEST(SearchMerge, EachKeyKeepsItsBestScoreOrLeastDistance) {
  const Bytes k1{1}, k2{2};
  CandidateMap scores;
  // The best score sits in the middle, so the test fails both for code that keeps the first value
  // and for code that keeps the last.
  for (float s : {1.5f, 2.5f, 2.0f}) keep_best_score(scores, k1, s);
  keep_best_score(scores, k1, std::nanf(""));  // never replaces
  keep_best_score(scores, k2, 0.5f);
  EXPECT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores.at(k1), 2.5f);

  CandidateMap distances;
  // Same arrangement as for the scores, with the least distance in the middle.
  for (float d : {0.30f, 0.25f, 0.40f}) keep_least_distance(distances, k1, d);
  EXPECT_EQ(distances.at(k1), 0.25f);
}

// The row read back is past its matches only when every member said which version it found
// the key by and each of those is older than the row.
TEST(SearchMerge, ARowReadBackIsPastItsMatchesOnlyWhenEveryFoundVersionIsOlder) {
  const Hlc row{10, 2};
  // `older` differs from the row in the second field alone, so the stamp comparison has to reach
  // that field. `unsaid` is left empty and plays the member that gave no version.
  const std::optional<Hlc> older = Hlc{10, 1}, same = row, unsaid;
  const struct {
    std::vector<std::optional<Hlc>> found;
    bool past;
  } cases[] = {
      {{older}, true},          {{older, older}, true},
      {{older, same}, false},   {{same, older}, false},
      {{older, unsaid}, false}, {{unsaid, older}, false},
      {{Hlc{11, 0}}, false},    {{}, false},
  };
  // Stamps are fed in the listed order, and the mixed pairs appear both ways round, because the
  // outcome must not depend on which member answers first. The empty list leaves the key out of
  // the map altogether, which also has to answer false.
  for (const auto& c : cases) {
    MatchStamps matched;
    for (const auto& stamp : c.found) keep_newest_match(matched, Bytes{1}, stamp);
    EXPECT_EQ(read_past_matches(matched, Bytes{1}, row), c.past) << c.found.size();
  }
}

TEST(SearchMerge, RankingFollowsTheTotalOrderOfFloats) {
  CandidateMap map;
  map[{1}] = 0.5f;
  // The standard quiet NaN has its sign bit clear, so its order key lies above those of all finite
  // floats.
  map[{2}] = std::numeric_limits<float>::quiet_NaN();
  map[{3}] = -1.0f;
  map[{4}] = 2.0f;
  // Negative zero maps to 0x7FFFFFFF, just under the 0x80000000 of positive zero.
  map[{5}] = -0.0f;
  std::vector<Bytes> best_first;
  for (auto& [key, score] : ranked(map, true)) best_first.push_back(key);
  // A positive NaN sorts above every number; -0 below +0.5 and above -1.
  EXPECT_EQ(best_first, (std::vector<Bytes>{{2}, {4}, {1}, {5}, {3}}));
  std::vector<Bytes> nearest_first;
  for (auto& [key, score] : ranked(map, false)) nearest_first.push_back(key);
  // No two floats here share an order key, so ascending is the exact reverse of descending and the
  // map's iteration order cannot affect the result.
  EXPECT_EQ(nearest_first, (std::vector<Bytes>{{3}, {5}, {1}, {4}, {2}}));
}

TEST(SearchMerge, SortedRowsWithoutTheValueLeadAscendingAndTrailDescending) {
  Document none, one, two;
  one.insert("n", Value::from_int(1));
  two.insert("n", Value::from_int(2));
  const kvoril_fts::SortSpec asc{"n", false}, desc{"n", true};
  EXPECT_TRUE(sorted_row_before(none, one, asc));
  EXPECT_FALSE(sorted_row_before(one, none, asc));
  EXPECT_TRUE(sorted_row_before(one, two, asc));
  EXPECT_TRUE(sorted_row_before(two, one, desc));
  EXPECT_TRUE(sorted_row_before(one, none, desc));
  // Two rows without the value must tie: a comparator that puts a row before its equal breaks the
  // sort.
  EXPECT_FALSE(sorted_row_before(none, none, asc));
  // Checked descending because a comparator that merely negated the ascending answer would return
  // true here.
  EXPECT_FALSE(sorted_row_before(one, one, desc));
}

// Builds a shard row from its group key, its row count and its metric values in request order.
AggRow row(Value key, std::uint64_t count, std::vector<Value> values) {
  return AggRow{std::move(key), count, std::move(values)};
}

// Each case folds one metric over shards that all report the same group, so only the rule for that
// metric decides the outcome.
TEST(SearchAggMerge, MetricsMergePositionByPosition) {
  struct Case {
    const char* name;
    F func;
    std::vector<Value> shard_values;  // one shard each, one group
    Value merged;
  };
  // The expected values pin the type as well as the number: the maximum of 5 and 4.5 stays an Int,
  // as the winning value itself is kept, while a sum of Int and Float becomes a Float. Null
  // appears on either side because stored and incoming values are treated differently.
  const Case cases[] = {
      {"min of Int and Float",
       F::kMin,
       {Value::from_int(5), Value::from_float(4.5)},
       Value::from_float(4.5)},
      {"max of Int and Float",
       F::kMax,
       {Value::from_int(5), Value::from_float(4.5)},
       Value::from_int(5)},
      {"min after a Null", F::kMin, {Value::null(), Value::from_int(7)}, Value::from_int(7)},
      {"max keeps a number over Null",
       F::kMax,
       {Value::from_int(7), Value::null()},
       Value::from_int(7)},
      {"sum of Int and Float",
       F::kSum,
       {Value::from_int(3), Value::from_float(0.5)},
       Value::from_float(3.5)},
      {"sum of Int and Null", F::kSum, {Value::from_int(3), Value::null()}, Value::from_int(3)},
      {"sum after a Null", F::kSum, {Value::null(), Value::from_int(3)}, Value::from_int(3)},
      {"count adds", F::kCount, {Value::from_int(2), Value::from_int(5)}, Value::from_int(7)},
      {"sum keeps a text",
       F::kSum,
       {Value::from_string("x"), Value::from_int(1)},
       Value::from_string("x")},
  };
  for (const auto& c : cases) {
    std::vector<AggRows> shards;
    // Wrapping each value in its own shard makes the merge take the first as stored and the next
    // as incoming.
    for (const Value& v : c.shard_values) shards.push_back({row(Value::from_string("g"), 1, {v})});
    const AggRows merged = merge_agg_shards({AggMetric{c.func, "n"}}, shards);
    ASSERT_EQ(merged.size(), 1u) << c.name;
    // Every row was built with a count of 1, so the merged count equals the number of shards.
    EXPECT_EQ(merged[0].count, c.shard_values.size()) << c.name;
    EXPECT_EQ(merged[0].values, std::vector<Value>{c.merged}) << c.name;
  }
}

TEST(SearchAggMerge, GroupsComeOutInKeyOrderWhateverTheShardsSent) {
  const std::vector<AggMetric> metrics{{F::kCount, std::nullopt}};
  // Neither shard sends its groups sorted, and "a" comes second in both, so order of arrival would
  // give c, a, b.
  const AggRows merged =
      merge_agg_shards(metrics, {{row(Value::from_string("c"), 1, {Value::from_int(1)}),
                                  row(Value::from_string("a"), 2, {Value::from_int(2)})},
                                 {row(Value::from_string("b"), 4, {Value::from_int(4)}),
                                  row(Value::from_string("a"), 1, {Value::from_int(1)})}});
  ASSERT_EQ(merged.size(), 3u);
  // Both the row count and the metric add up over the two shards: 2 + 1 = 3.
  EXPECT_EQ(merged[0], row(Value::from_string("a"), 3, {Value::from_int(3)}));
  EXPECT_EQ(merged[1], row(Value::from_string("b"), 4, {Value::from_int(4)}));  // one shard only
  EXPECT_EQ(merged[2], row(Value::from_string("c"), 1, {Value::from_int(1)}));
}

TEST(SearchAggMerge, AveragesTravelAsSumAndCountAndAreDividedAfterTheMerge) {
  // The average stands between two other metrics, so a mistake in how many values it takes would
  // shift the maximum after it.
  const kvoril_fts::AggRequest asked{std::nullopt,
                                     {{F::kCount, std::nullopt}, {F::kAvg, "n"}, {F::kMax, "n"}}};
  const kvoril_fts::AggRequest sent = shard_request(asked);
  EXPECT_EQ(sent.metrics,
            (std::vector<AggMetric>{
                {F::kCount, std::nullopt}, {F::kSum, "n"}, {F::kValueCount, "n"}, {F::kMax, "n"}}));
  // With no grouping each shard sends a single row under the same Null key, and these merge into
  // one.
  const Value all = Value::null();
  // The values follow the layout of `sent`: count, sum, value count, maximum. The sum doubles as
  // the maximum to keep the cases short.
  auto shard = [&](std::int64_t sum, std::int64_t count) {
    return AggRows{row(all, static_cast<std::uint64_t>(count),
                       {Value::from_int(count), Value::from_int(sum), Value::from_int(count),
                        Value::from_int(sum)})};
  };
  // Merging takes the metrics as sent, rebuilding the functions as asked. Sums give 10 + 20 + 30 =
  // 60 and counts 1 + 2 + 3 = 6, hence 10.0; averaging the shards' own averages would need
  // weights.
  AggRows merged = merge_agg_shards(sent.metrics, {shard(10, 1), shard(20, 2), shard(30, 3)});
  rebuild_averages({F::kCount, F::kAvg, F::kMax}, merged);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].values,
            (std::vector<Value>{Value::from_int(6), Value::from_float(10.0), Value::from_int(30)}));

  // A group with nothing to average: a Null sum and a zero count must give Null, not a division by
  // zero.
  AggRows unseen{row(all, 0, {Value::from_int(0), Value::null(), Value::from_int(0)})};
  rebuild_averages({F::kCount, F::kAvg}, unseen);
  EXPECT_EQ(unseen[0].values, (std::vector<Value>{Value::from_int(0), Value::null()}));
}

TEST(SearchAggMerge, DistinctCountsAreNotMergeable) {
  for (F f : {F::kCountDistinct, F::kApproxCountDistinct}) {
    // The distinct metric comes second, so the check has to look beyond the first one.
    EXPECT_TRUE(has_distinct_count({std::nullopt, {{F::kSum, "n"}, {f, "n"}}}));
  }
  // An average does not count as distinct, since it can be split into a sum and a count.
  EXPECT_FALSE(has_distinct_count({std::nullopt, {{F::kSum, "n"}, {F::kAvg, "n"}}}));
}

}  // namespace
}  // namespace kvoril_cluster::search
