/*
 * Builds small trees of partial aggregation results by hand, merges them with push and
 * merge_fruits, and compares the merged entries or the finalized output with expected values. The
 * helpers stack up: histogram, terms, composite and stats prepare one result, bucket wraps a
 * bucket result, tree puts it under a name, and finalize joins the tree with a JSON request. That
 * name has to be the one used in the request text, because results and request are paired by name.
 * The last test draws random segments and checks that merge order and grouping leave the final
 * text unchanged.
 */
#include "wendrix/aggregation/final_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "base/thread.h"

namespace wendrix::aggregation {
namespace {

// A request that is valid JSON but refused by aggregations_from_json is recorded as a test failure
// and replaced by an empty Aggregations, so the calling test runs on. An error that a test wants
// to see must therefore come from into_final_result, after this step.
Aggregations request(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto req = aggregations_from_json(std::move(*value));
  EXPECT_TRUE(req.has_value()) << text << ": " << req.error().message();
  return req ? std::move(*req) : Aggregations{};
}

// The final JSON text, or the error's display text.
std::string finalize(IntermediateAggregationResults results, std::string_view req_text,
                     AggregationLimits limits = AggregationLimits()) {
  auto out = into_final_result(std::move(results), request(req_text), std::move(limits));
  if (!out) return out.error().to_string();
  return base::json::to_string_compact(to_json(*out));
}

// Takes whichever bucket struct IntermediateBucketResult can hold; the struct's type alone decides
// the kind that merging later compares.
IntermediateAggregationResult bucket(auto result) {
  return {IntermediateBucketResult{std::move(result)}};
}

// Works for the kinds whose value is an IntermediateStats: average, count, max, min, stats and
// sum. The collected numbers are the same for all of them, and kind selects which figure
// finalization reads. Extended stats have their own value type and are built separately in
// terms_with_subs.
IntermediateAggregationResult stats(IntermediateMetricResult::Kind kind,
                                    std::initializer_list<double> values) {
  IntermediateStats s;
  for (double v : values) s.collect(v);
  return {IntermediateMetricResult{kind, s}};
}

// The push goes into an empty tree, so it stores the result as it is and cannot run into a merge.
IntermediateAggregationResults tree(std::string name, IntermediateAggregationResult result) {
  IntermediateAggregationResults out;
  EXPECT_TRUE(out.push(std::move(name), std::move(result)).has_value());
  return out;
}

// List the keys in ascending order with NaN last and without repeats. merge_histograms walks two
// sorted lists side by side and does not sort them itself.
IntermediateHistogramBucketResult histogram(std::initializer_list<std::pair<double, int>> keys,
                                            bool is_date = false) {
  IntermediateHistogramBucketResult h;
  h.is_date_agg = is_date;
  for (auto [key, count] : keys) {
    h.buckets.push_back({key, static_cast<std::uint64_t>(count), {}});
  }
  return h;
}

// A key listed twice keeps its first count, since emplace does not overwrite; use push or
// merge_fruits to add counts up.
IntermediateTermBucketResult terms(
    std::initializer_list<std::pair<IntermediateKey, std::uint64_t>> keys) {
  IntermediateTermBucketResult t;
  for (const auto& [key, count] : keys) {
    t.entries.emplace(key, IntermediateTermBucketEntry{count, {}});
  }
  return t;
}

// Key 3 is on both sides, so its counts add to 2 + 4 = 6, and the two NaN buckets add to 1 + 2 =
// 3. Keys 1 and 2 come from one side each and are interleaved in order, which leaves four buckets.
TEST(IntermediateMergeTest, HistogramsMergeByKeyWithNaNsTogether) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto a = tree("h", bucket(histogram({{1, 1}, {3, 2}, {nan, 1}})));
  ASSERT_TRUE(a.merge_fruits(tree("h", bucket(histogram({{2, 5}, {3, 4}, {nan, 2}})))).has_value());
  const auto& merged = std::get<IntermediateHistogramBucketResult>(
      std::get<IntermediateBucketResult>(a.results().at("h").value).value);
  ASSERT_EQ(merged.buckets.size(), 4u);
  EXPECT_EQ(merged.buckets[0].key, 1);
  EXPECT_EQ(merged.buckets[1].key, 2);
  EXPECT_EQ(merged.buckets[2].key, 3);
  EXPECT_EQ(merged.buckets[2].doc_count, 6u);
  // NaN is not equal to itself, so the key is checked with isnan; a plain EXPECT_EQ would fail
  // even on the right bucket.
  EXPECT_TRUE(std::isnan(merged.buckets[3].key));
  EXPECT_EQ(merged.buckets[3].doc_count, 3u);
}

// The second NaN has its sign bit set and must still land in the first one's entry, giving 1 + 2 =
// 3. The two counts of 3,000,000,000 fit in 32 bits, but their sum of 6,000,000,000 does not, so a
// narrower counter anywhere on the way would show up here.
TEST(IntermediateMergeTest, TermsKeysMergeWithNaNAsOneKeyAndWideCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto a = tree("t", bucket(terms({{{nan}, 1}, {{0.0}, 1}, {{std::int64_t{1}}, 3'000'000'000}})));
  ASSERT_TRUE(
      a.push("t", bucket(terms({{{-nan}, 2}, {{-0.0}, 1}, {{std::int64_t{1}}, 3'000'000'000}})))
          .has_value());
  const auto& t = std::get<IntermediateTermBucketResult>(
      std::get<IntermediateBucketResult>(a.results().at("t").value).value);
  // NaN keys gather in one entry; 0.0 and -0.0 stay two.
  EXPECT_EQ(t.entries.size(), 4u);
  // Looking up a NaN works because the map's key equality, unlike ==, treats NaN as equal to NaN.
  EXPECT_EQ(t.entries.at(IntermediateKey{nan}).doc_count, 3u);
  EXPECT_EQ(t.entries.at(IntermediateKey{std::int64_t{1}}).doc_count, 6'000'000'000u);
  // Ascending key order goes by number kind first: the integer 1 precedes the floats although it
  // is larger than 0.0. Among the floats -0.0 comes before 0.0 and NaN goes last, written as null
  // because JSON has no NaN.
  EXPECT_EQ(finalize(std::move(a), R"({"t":{"terms":{"field":"f","order":{"_key":"asc"}}}})"),
            R"({"t":{"buckets":[{"doc_count":6000000000,"key":1},{"doc_count":1,"key":-0.0},)"
            R"({"doc_count":1,"key":0.0},{"doc_count":3,"key":null}],"sum_other_doc_count":0}})");
}

// Covers the three levels where kinds are compared: metric against bucket, sum against max
// although both hold an IntermediateStats, and histogram against terms. A mismatch is a
// programming error and stops the thread instead of coming back as an error value.
TEST(IntermediateMergeTest, KindMismatchesStopTheThread) {
  auto a = tree("x", stats(IntermediateMetricResult::Kind::kSum, {1}));
  EXPECT_THROW((void)a.push("x", bucket(histogram({}))), base::ThreadStop);
  auto b = tree("x", stats(IntermediateMetricResult::Kind::kSum, {1}));
  EXPECT_THROW((void)b.push("x", stats(IntermediateMetricResult::Kind::kMax, {1})),
               base::ThreadStop);
  auto c = tree("x", bucket(histogram({})));
  EXPECT_THROW((void)c.push("x", bucket(terms({}))), base::ThreadStop);
}

// One ascending source with a count of 1 per key. The target size and orders travel inside the
// result, because merging has no request at hand and still needs both to trim.
IntermediateCompositeBucketResult composite(std::initializer_list<std::int64_t> keys,
                                            std::uint32_t size) {
  IntermediateCompositeBucketResult c;
  c.target_size = size;
  c.orders = {{Order::kAsc, MissingOrder::kDefault}};
  for (std::int64_t k : keys) {
    c.entries.emplace(CompositeKeyList{CompositeIntermediateKey{k}},
                      IntermediateTermBucketEntry{1, {}});
  }
  return c;
}

// With a target size of 2, {4, 1} and {3, 2, 1} merge to the four keys 1 to 4. Four is not more
// than 2 * 2, so nothing is cut, even though the final page holds just two.
TEST(IntermediateMergeTest, CompositeTrimsOnlyBeyondTwiceTheTargetSize) {
  auto at_limit = tree("c", bucket(composite({4, 1}, 2)));
  ASSERT_TRUE(at_limit.push("c", bucket(composite({3, 2, 1}, 2))).has_value());
  EXPECT_EQ(std::get<IntermediateCompositeBucketResult>(
                std::get<IntermediateBucketResult>(at_limit.results().at("c").value).value)
                .entries.size(),
            4u);
  // Here the union is 1 to 5. Five exceeds four, so the merge trims straight down to the target
  // size of 2, not to the limit of 4, and keeps the first two keys in ascending order.
  auto over = tree("c", bucket(composite({5, 4, 1}, 2)));
  ASSERT_TRUE(over.push("c", bucket(composite({3, 2}, 2))).has_value());
  const auto& kept = std::get<IntermediateCompositeBucketResult>(
      std::get<IntermediateBucketResult>(over.results().at("c").value).value);
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_TRUE(kept.entries.contains(CompositeKeyList{CompositeIntermediateKey{std::int64_t{1}}}));
  EXPECT_TRUE(kept.entries.contains(CompositeKeyList{CompositeIntermediateKey{std::int64_t{2}}}));
}

TEST(CompositeOrderingTest, NullsKindsNumbersAndNaN) {
  using K = CompositeIntermediateKey;
  // Reduces the ordering to -1, 0 or 1 and uses 9 for a comparison that failed, so one EXPECT_EQ
  // covers both outcomes.
  auto cmp = [](K a, K b, Order o = Order::kAsc, MissingOrder m = MissingOrder::kDefault) {
    auto r = composite_intermediate_key_ordering(a, b, o, m);
    return r ? (*r < 0 ? -1 : (*r > 0 ? 1 : 0)) : 9;
  };
  const K null{NullKey{}}, one{std::int64_t{1}};
  // By default null is the lowest value and therefore moves to the end under descending order. An
  // explicit kFirst or kLast fixes its place in the output and is not turned round by the sort
  // direction.
  EXPECT_EQ(cmp(null, one), -1);
  EXPECT_EQ(cmp(null, one, Order::kDesc), 1);
  EXPECT_EQ(cmp(null, one, Order::kDesc, MissingOrder::kFirst), -1);
  EXPECT_EQ(cmp(null, one, Order::kAsc, MissingOrder::kLast), 1);
  EXPECT_EQ(cmp(null, null), 0);
  // Values of different kinds are ordered by kind alone: booleans before strings, strings before
  // numbers, IP addresses before dates. That is why "a" precedes -5, and descending order flips
  // this as well.
  EXPECT_EQ(cmp(K{true}, K{std::string("a")}), -1);
  EXPECT_EQ(cmp(K{std::string("a")}, K{std::int64_t{-5}}), -1);
  EXPECT_EQ(cmp(K{std::string("a")}, K{std::int64_t{-5}}, Order::kDesc), 1);
  EXPECT_EQ(cmp(K{DateTimeNanos{0}}, K{schema::ipv4_mapped(1, 1, 1, 1)}), 1);
  // Exact across the number kinds: 2^53 + 1 is above the float 2^53.
  EXPECT_EQ(cmp(K{9007199254740992.0}, K{std::uint64_t{9007199254740993ULL}}), -1);
  // Converting -1 to unsigned would make it the largest 64-bit value, so mixed signs need a
  // comparison that looks at the sign first.
  EXPECT_EQ(cmp(K{std::int64_t{-1}}, K{std::uint64_t{0}}), -1);
  EXPECT_EQ(cmp(K{1.0}, K{std::uint64_t{1}}), 0);
  // 1e300 is far beyond the 64-bit integer range, so the comparison cannot simply cast the float
  // to an integer.
  EXPECT_EQ(cmp(K{1e300}, K{std::int64_t{5}}), 1);
  EXPECT_EQ(cmp(K{std::numeric_limits<double>::quiet_NaN()}, one), 9);
  auto nan_error = composite_intermediate_key_ordering(K{std::numeric_limits<double>::quiet_NaN()},
                                                       one, Order::kAsc, MissingOrder::kDefault);
  ASSERT_FALSE(nan_error.has_value());
  EXPECT_EQ(nan_error.error(), "NaN comparison is not supported");

  // Two entries are needed: trimming sorts, and a list of one is returned without a comparison, so
  // a single NaN key would raise no error.
  auto entries = composite({1}, 1).entries;
  entries.emplace(CompositeKeyList{K{std::numeric_limits<double>::quiet_NaN()}},
                  IntermediateTermBucketEntry{1, {}});
  auto trimmed =
      trim_composite_buckets(std::move(entries), {{Order::kAsc, MissingOrder::kDefault}}, 1);
  ASSERT_FALSE(trimmed.has_value());
  // The plain text from the key comparison reaches the caller wrapped as an invalid-argument
  // error.
  EXPECT_EQ(trimmed.error().to_string(),
            "An invalid argument was passed: 'NaN comparison is not supported'");
}

TEST(FinalResultTest, HistogramGapsAndBounds) {
  // The expected keys are written as key:count pairs in output order, separated by blanks; an
  // empty string means no buckets.
  struct Case {
    IntermediateHistogramBucketResult result;
    const char* req;
    const char* keys;
  };
  // Keys 0 and 30 at interval 10 show the gap rules: a min_doc_count of 0 adds 10 and 20 with
  // count 0, 1 adds nothing, and 2 also drops 0:1. Without min_doc_count gaps are filled as with
  // 0. Extended bounds create buckets even for no data, both ends included, so [0,20] gives 0, 10
  // and 20, while wider hard bounds add none of their own.
  const Case cases[] = {
      {histogram({{0, 1}, {30, 2}}),
       R"({"h":{"histogram":{"field":"p","interval":10,"min_doc_count":0}}})",
       "0:1 10:0 20:0 30:2"},
      {histogram({{0, 1}, {30, 2}}),
       R"({"h":{"histogram":{"field":"p","interval":10,"min_doc_count":1}}})", "0:1 30:2"},
      {histogram({{0, 1}, {30, 2}}),
       R"({"h":{"histogram":{"field":"p","interval":10,"min_doc_count":2}}})", "30:2"},
      {histogram({}), R"({"h":{"histogram":{"field":"p","interval":10}}})", ""},
      {histogram({}), R"({"h":{"histogram":{"field":"p","interval":10,"extended_bounds":[0,20]}}})",
       "0:0 10:0 20:0"},
      {histogram({}),
       R"({"h":{"histogram":{"field":"p","interval":5,"min_doc_count":0,)"
       R"("extended_bounds":[10,20],"hard_bounds":[0,50]}}})",
       "10:0 15:0 20:0"},
      {histogram({{5, 1}}), R"({"h":{"histogram":{"field":"p","interval":10,"offset":5}}})", "5:1"},
      // Buckets outside the generated range still come out, in key order.
      {histogram({{-10, 1}, {0, 1}, {50, 1}}),
       R"({"h":{"histogram":{"field":"p","interval":10,"hard_bounds":[0,20]}}})",
       "-10:1 0:1 10:0 20:0 50:1"},
  };
  for (const Case& c : cases) {
    // The cases are const, so c.result is copied into the tree and the table stays intact for the
    // failure message.
    auto out = into_final_result(tree("h", bucket(c.result)), request(c.req), AggregationLimits());
    ASSERT_TRUE(out.has_value()) << c.req << ": " << out.error().to_string();
    // This takes the list form of the buckets, which a request without "keyed" produces; std::get
    // would throw for the keyed form.
    const auto& h = std::get<HistogramResult>(std::get<BucketResult>(out->at("h").value).value);
    std::string keys;
    for (const BucketEntry& b : std::get<std::vector<BucketEntry>>(h.buckets.value)) {
      if (!keys.empty()) keys += " ";
      keys += b.key.to_string() + ":" + std::to_string(b.doc_count);
    }
    EXPECT_EQ(keys, c.keys) << c.req;
  }
}

// Buckets 0 and 20 are given no sub-result either, so all three depend on finalization to supply
// the requested "s". An empty sum comes out as 0.0, not null.
TEST(FinalResultTest, GeneratedBucketsCarryEmptySubResults) {
  EXPECT_EQ(
      finalize(
          tree("h", bucket(histogram({{0, 1}, {20, 1}}))),
          R"({"h":{"histogram":{"field":"p","interval":10},"aggs":{"s":{"sum":{"field":"x"}}}}})"),
      R"({"h":{"buckets":[{"doc_count":1,"key":0.0,"s":{"value":0.0}},{"doc_count":0,"key":10.0,)"
      R"("s":{"value":0.0}},{"doc_count":1,"key":20.0,"s":{"value":0.0}}]}})");
}

// Keys 0 and 1e12 at interval 1 would call for about 10^12 gap buckets. The cost has to be worked
// out from the range and refused up front, since filling the gaps first would exhaust memory
// before any check ran.
TEST(FinalResultTest, TinyIntervalFailsBeforeMakingBuckets) {
  AggregationLimits limits;
  // Taken before the call and read after it, to see whether any memory is still charged.
  AggregationLimits observer = limits;
  auto out =
      into_final_result(tree("h", bucket(histogram({{0, 1}, {1e12, 1}}))),
                        request(R"({"h":{"histogram":{"field":"p","interval":1}}})"), limits);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().aggregation_error()->kind(), AggregationError::Kind::kMemoryExceeded);
  // The text is matched up to the current amount, and the amount itself is left open.
  EXPECT_NE(out.error().to_string().find("Limit: 500.00 MB, Current: "), std::string::npos);
  // The holder was handed over and dropped: its charge is given back.
  EXPECT_EQ(observer.memory_consumption(), 0u);
}

TEST(FinalResultTest, DateHistogramKeysAreMillisecondsWithDateTexts) {
  // Midnight of 2024-01-01 UTC in nanoseconds. Doubles of this size lie 256 apart; this value and
  // the one 1.5e9 above it are both multiples of 256, so neither key is rounded.
  const double midnight_ns = 1'704'067'200'000'000'000.0;
  // Keys enter in nanoseconds and leave in milliseconds: adding 1.5e9 ns shows as 1500 more in
  // "key" and as 01.5 seconds in the text.
  EXPECT_EQ(
      finalize(tree("d", bucket(histogram({{midnight_ns, 2}, {midnight_ns + 1.5e9, 1}}, true))),
               R"({"d":{"date_histogram":{"field":"t","fixed_interval":"1500ms",)"
               R"("min_doc_count":1}}})"),
      R"({"d":{"buckets":[{"doc_count":2,"key":1704067200000.0,"key_as_string":)"
      R"("2024-01-01T00:00:00Z"},{"doc_count":1,"key":1704067201500.0,"key_as_string":)"
      R"("2024-01-01T00:00:01.5Z"}]}})");
  // In keyed form the object name is the millisecond value without a fraction, while the "key"
  // field inside stays a float.
  EXPECT_EQ(
      finalize(tree("d", bucket(histogram({{midnight_ns, 2}}, true))),
               R"({"d":{"date_histogram":{"field":"t","fixed_interval":"1d","keyed":true}}})"),
      R"({"d":{"buckets":{"1704067200000":{"doc_count":2,"key":1704067200000.0,)"
      R"("key_as_string":"2024-01-01T00:00:00Z"}}}})");
  // The request is accepted when parsed, and the unit "w" is refused during finalization, even
  // though there is no bucket to process.
  EXPECT_EQ(finalize(tree("d", bucket(histogram({}, true))),
                     R"({"d":{"date_histogram":{"field":"t","fixed_interval":"1w"}}})"),
            R"(Date histogram parse error: UnitNotRecognized("w"))");
  EXPECT_EQ(finalize(tree("d", bucket(histogram({}, true))),
                     R"({"d":{"date_histogram":{"field":"t","calendar_interval":"1d"}}})"),
            "An invalid argument was passed: '`calendar_interval` parameter \"1d\" in date "
            "histogram is unsupported, only `fixed_interval` is supported'");
}

// Each tuple holds key, document count and values. The same values go into "st" and "ext", so a
// test can order by either. The count is independent of the number of values, and an empty list
// leaves a bucket whose average is absent.
IntermediateTermBucketResult terms_with_subs(
    std::initializer_list<std::tuple<std::string, int, std::initializer_list<double>>> buckets) {
  IntermediateTermBucketResult t;
  for (const auto& [key, count, values] : buckets) {
    IntermediateTermBucketEntry e{static_cast<std::uint64_t>(count), {}};
    EXPECT_TRUE(e.sub_aggregation.push("st", stats(IntermediateMetricResult::Kind::kStats, values))
                    .has_value());
    // Built by hand because the stats helper wraps a plain IntermediateStats, which is the wrong
    // value type for this kind.
    IntermediateExtendedStats ext;
    for (double v : values) ext.collect(v);
    EXPECT_TRUE(e.sub_aggregation
                    .push("ext", {IntermediateMetricResult{
                                     IntermediateMetricResult::Kind::kExtendedStats, ext}})
                    .has_value());
    t.entries.emplace(IntermediateKey{key}, std::move(e));
  }
  return t;
}

// The bucket keys in result order, with sum_other_doc_count, or the error text.
std::string terms_outcome(IntermediateTermBucketResult result, std::string_view terms_body) {
  // Adds sub-aggregations named "st" and "ext" to the given terms body, matching what
  // terms_with_subs stores, so order paths such as "st.avg" can be resolved.
  const std::string req =
      R"({"t":{"terms":)" + std::string(terms_body) +
      R"(,"aggs":{"st":{"stats":{"field":"x"}},"ext":{"extended_stats":{"field":"x"}}}}})";
  auto out =
      into_final_result(tree("t", bucket(std::move(result))), request(req), AggregationLimits());
  if (!out) return out.error().to_string();
  const auto& t = std::get<TermsResult>(std::get<BucketResult>(out->at("t").value).value);
  std::string keys;
  for (const BucketEntry& b : t.buckets) keys += b.key.to_string() + " ";
  keys += "other=" + std::to_string(t.sum_other_doc_count);
  // Records just whether the error bound is present; its value is not part of the outcome.
  if (t.doc_count_error_upper_bound) keys += " bound";
  return keys;
}

TEST(FinalResultTest, TermsOrderCutAndErrors) {
  // Makes new data per case, because finalizing consumes the tree it is given.
  auto data = [] {
    return terms_with_subs({{"a", 9, {1}}, {"b", 7, {5, 6}}, {"c", 5, {2, 20}}, {"d", 3, {}}});
  };
  struct Case {
    const char* body;
    const char* outcome;
  };
  // The counts are 9 + 7 + 5 + 3 = 24. Size 2 keeps a and b with 16, so other is 8; min_doc_count
  // 6 removes c and d without adding them to other. The error bound appears for the default order,
  // or when asked for. The averages are a 1, b 5.5, c 11 and d none. Ordering by st.max with size
  // 1 keeps c, whose maximum is 20, and leaves 9 + 7 + 3 = 19.
  const Case cases[] = {
      {R"({"field":"f","size":2})", "a b other=8 bound"},
      {R"({"field":"f","size":4})", "a b c d other=0 bound"},
      {R"({"field":"f","min_doc_count":6})", "a b other=0 bound"},
      {R"({"field":"f","order":{"_key":"desc"}})", "d c b a other=0"},
      {R"({"field":"f","order":{"_key":"desc"},"show_term_doc_count_error":true})",
       "d c b a other=0 bound"},
      {R"({"field":"f","order":{"_count":"asc"},"size":3})", "d c b other=9"},
      // An absent average sorts as the lowest value.
      {R"({"field":"f","order":{"st.avg":"asc"}})", "d a b c other=0"},
      {R"({"field":"f","order":{"st.avg":"desc"}})", "c b a d other=0"},
      {R"({"field":"f","order":{"st.max":"desc"},"size":1})", "c other=19"},
      {R"({"field":"f","order":{"ext.std_deviation_bounds.upper":"desc"}})", "c b a d other=0"},
      {R"({"field":"f","order":{"st.median":"asc"}})",
       "An invalid argument was passed: 'Unknown property median on stats metric aggregation'"},
      {R"({"field":"f","order":{"nothere":"asc"}})",
       "Internal error: 'Can't find aggregation \"nothere\" in sub-aggregations'"},
  };
  for (const Case& c : cases) EXPECT_EQ(terms_outcome(data(), c.body), c.outcome) << c.body;
}

// Calls the lookup directly on a hand-made final bucket. Percentiles are refused even when the
// path names a percentile, as in "p.50".
TEST(FinalResultTest, OrderValueLookupRefusesSketchesAndBuckets) {
  BucketEntry b{std::nullopt, Key::str("x"), 1, {}};
  // Empty results are enough here, since the refusals expected below concern the kind of the
  // aggregation and not its data.
  b.sub_aggregation.emplace(
      "p", AggregationResult{MetricResult{MetricResult::Kind::kPercentiles, PercentilesResult{}}});
  b.sub_aggregation.emplace(
      "top", AggregationResult{MetricResult{MetricResult::Kind::kTopHits, TopHitsResult{}}});
  b.sub_aggregation.emplace("inner", AggregationResult{BucketResult{FilterResult{}}});
  b.sub_aggregation.emplace("card", AggregationResult{MetricResult{MetricResult::Kind::kCardinality,
                                                                   SingleMetricResult{4.0}}});
  EXPECT_EQ(term_bucket_order_value(b, "p.50").error().to_string(),
            "InvalidRequest: \"percentiles can't be used to order\"");
  EXPECT_EQ(term_bucket_order_value(b, "top").error().to_string(),
            "InvalidRequest: \"top_hits can't be used to order\"");
  EXPECT_NE(term_bucket_order_value(b, "inner")
                .error()
                .to_string()
                .find("Tried to retrieve value from bucket aggregation"),
            std::string::npos);
  // Cardinality has a single value, so whatever follows the dot in the path is ignored.
  EXPECT_EQ(term_bucket_order_value(b, "card.whatever").value(), 4.0);
}

// Boolean keys are written as 1 and 0, with the word in key_as_string. The order comes from the
// default of highest count first, not from the keys.
TEST(FinalResultTest, BooleanTermsAndAbsentNames) {
  EXPECT_EQ(finalize(tree("t", bucket(terms({{{true}, 2}, {{false}, 1}}))),
                     R"({"t":{"terms":{"field":"f"}}})"),
            R"({"t":{"buckets":[{"doc_count":2,"key":1,"key_as_string":"true"},{"doc_count":1,)"
            R"("key":0,"key_as_string":"false"}],"doc_count_error_upper_bound":0,)"
            R"("sum_other_doc_count":0}})");
  // With no results at all, the requested names still appear with the value of an empty run.
  // Averages, minima and maxima become null, sums and counts 0, bucket lists stay empty, and the
  // filter still fills in its sub-aggregation.
  EXPECT_EQ(finalize({}, R"({"a":{"avg":{"field":"x"}},"c":{"value_count":{"field":"x"}},)"
                         R"("f":{"filter":"*","aggs":{"s":{"stats":{"field":"x"}}}},)"
                         R"("h":{"histogram":{"field":"x","interval":1}},)"
                         R"("r":{"range":{"field":"x","ranges":[]}},"s":{"sum":{"field":"x"}},)"
                         R"("t":{"terms":{"field":"x"}}})"),
            R"({"a":{"value":null},"c":{"value":0.0},"f":{"doc_count":0,"s":{"avg":null,"count":0,)"
            R"("max":null,"min":null,"sum":0.0}},"h":{"buckets":[]},)"
            R"("r":{"buckets":[]},"s":{"value":0.0},"t":{"buckets":[],)"
            R"("doc_count_error_upper_bound":0,"sum_other_doc_count":0}})");
  // The percents are object names sorted as text, which is why 25.0 stands before 5.0.
  EXPECT_EQ(finalize({}, R"({"p":{"percentiles":{"field":"x"}},"c":{"cardinality":{"field":"x"}},)"
                         R"("h":{"top_hits":{"size":2,"sort":[]}}})"),
            R"({"c":{"value":0.0},"h":{"hits":[]},"p":{"values":{"1.0":null,"25.0":null,)"
            R"("5.0":null,"50.0":null,"75.0":null,"95.0":null,"99.0":null}}})");
}

TEST(FinalResultTest, BucketLimitAtTheTopAndInsideFilters) {
  // Makes n buckets with distinct integer keys, so the bucket count is exactly n.
  auto many = [](int n) {
    IntermediateTermBucketResult t;
    for (int i = 0; i < n; ++i)
      t.entries.emplace(IntermediateKey{std::int64_t{i}}, IntermediateTermBucketEntry{1, {}});
    return t;
  };
  // The size lies above both bucket counts used below, so the cut to size cannot hide an excess.
  const char* top = R"({"t":{"terms":{"field":"f","size":70000}}})";
  // Exactly 65000 buckets still pass, and one more fails. The result is long, so just its first
  // six characters are compared, which is enough to tell it from an error text.
  EXPECT_EQ(finalize(tree("t", bucket(many(65000))), top).substr(0, 6), R"({"t":{)");
  EXPECT_EQ(finalize(tree("t", bucket(many(65001))), top),
            "Aborting aggregation because bucket limit was exceeded. Limit: 65000, Current: 65001");
  const char* in_filter = R"({"f":{"filter":"*","aggs":{"t":{"terms":{"field":"f","size":10}}}}})";
  // The limits passed below allow two buckets. The three term buckets inside the filter go over
  // that, which shows that nested buckets count too.
  IntermediateFilterBucketResult f{3, tree("t", bucket(many(3)))};
  EXPECT_EQ(finalize(tree("f", bucket(std::move(f))), in_filter, AggregationLimits(1000, 2)),
            "Aborting aggregation because bucket limit was exceeded. Limit: 2, Current: 3");
}

// The range without a lower bound comes first although it is inserted second. The column type
// decides whether bounds get a date text: 1.5e9 ns is written as 1.5 seconds after the epoch. The
// numeric bounds stay in nanoseconds, unlike date histogram keys.
TEST(FinalResultTest, RangesSortByFromWithDateTexts) {
  IntermediateRangeBucketResult r;
  r.column_type = wendrix_columnar::ColumnType::kDateTime;
  r.buckets.emplace("b",
                    IntermediateRangeBucketEntry{{std::string("b")}, 2, {}, 1.5e9, std::nullopt});
  r.buckets.emplace("a",
                    IntermediateRangeBucketEntry{{std::string("a")}, 1, {}, std::nullopt, 1.5e9});
  EXPECT_EQ(finalize(tree("r", bucket(r)), R"({"r":{"range":{"field":"t","ranges":[]}}})"),
            R"({"r":{"buckets":[{"doc_count":1,"key":"a","to":1500000000.0,"to_as_string":)"
            R"("1970-01-01T00:00:01.5Z"},{"doc_count":2,"from":1500000000.0,"from_as_string":)"
            R"("1970-01-01T00:00:01.5Z","key":"b"}]}})");
  // The earlier call got a copy of r, so it can be used again. As a float column the same bounds
  // are plain numbers and lose their date texts.
  r.column_type = wendrix_columnar::ColumnType::kF64;
  EXPECT_EQ(
      finalize(tree("r", bucket(r)), R"({"r":{"range":{"field":"t","ranges":[],"keyed":true}}})"),
      R"({"r":{"buckets":{"a":{"doc_count":1,"key":"a","to":1500000000.0},"b":{"doc_count":2,)"
      R"("from":1500000000.0,"key":"b"}}}})");
}

// Bucket i has the i-th letter and a date of i times 1.5 seconds, so both sources rise together
// and the page order is clear. The page size is fixed at 2; stay within 26 buckets to remain in
// the alphabet.
IntermediateCompositeBucketResult text_and_date_page(int buckets) {
  IntermediateCompositeBucketResult c;
  c.target_size = 2;
  c.orders = {{Order::kAsc, MissingOrder::kDefault}, {Order::kAsc, MissingOrder::kDefault}};
  for (int i = 0; i < buckets; ++i) {
    c.entries.emplace(
        CompositeKeyList{CompositeIntermediateKey{std::string(1, 'a' + i)},
                         CompositeIntermediateKey{DateTimeNanos{i * 1'500'000'000LL}}},
        IntermediateTermBucketEntry{1, {}});
  }
  return c;
}

TEST(FinalResultTest, CompositePagesCarryAnAfterKeyWhenFull) {
  const char* req = R"({"c":{"composite":{"size":2,"sources":[{"s":{"terms":{"field":"s"}}},)"
                    R"({"d":{"date_histogram":{"field":"d","fixed_interval":"1d"}}}]}}})";
  // Three buckets have not been through a merge, so the cut to 2 happens in finalization. The
  // after key describes the last bucket kept, b, with a type prefix and the date in full
  // nanoseconds, 1500000000, while the bucket itself shows 1500 milliseconds.
  EXPECT_EQ(finalize(tree("c", bucket(text_and_date_page(3))), req),
            R"({"c":{"after_key":{"d":"dt:1500000000","s":"str:b"},"buckets":[{"doc_count":1,)"
            R"("key":{"d":0,"s":"a"}},{"doc_count":1,"key":{"d":1500,"s":"b"}}]}})");
  // A full last page keeps an after key; the next request then has nothing.
  EXPECT_NE(finalize(tree("c", bucket(text_and_date_page(2))), req).find("after_key"),
            std::string::npos);
  // One bucket is less than the page size of 2, so no after key is written; the same holds for an
  // empty page.
  EXPECT_EQ(finalize(tree("c", bucket(text_and_date_page(1))), req),
            R"({"c":{"buckets":[{"doc_count":1,"key":{"d":0,"s":"a"}}]}})");
  EXPECT_EQ(finalize(tree("c", bucket(text_and_date_page(0))), req), R"({"c":{"buckets":[]}})");
}

// Segment results of one request: every kind but extended stats (whose merge order moves the
// last bits of its variance), with integral values so that every sum is exact.
IntermediateAggregationResults segment(std::mt19937& rng) {
  // Gives 0 to n - 1, so n must be at least 1. All draws share one generator, and adding or
  // removing a call changes everything drawn after it.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  IntermediateAggregationResults out;
  IntermediateTermBucketResult t;
  for (int i = pick(5); i > 0; --i) {
    IntermediateTermBucketEntry e{static_cast<std::uint64_t>(1 + pick(9)), {}};
    EXPECT_TRUE(e.sub_aggregation
                    .push("m", stats(IntermediateMetricResult::Kind::kMax,
                                     {static_cast<double>(pick(100))}))
                    .has_value());
    // Copied before e may be moved into the map, so that the branch for a repeated key has its own
    // sub-aggregations to give away.
    IntermediateTermBucketEntry copy = e;
    const IntermediateKey key{std::string(1, 'a' + pick(6))};
    // Up to four draws from six letters can repeat a key. emplace would drop the second draw, so
    // its maximum and count are merged into the existing entry.
    if (auto found = t.entries.find(key); found != t.entries.end()) {
      EXPECT_TRUE(
          found->second.sub_aggregation.merge_fruits(std::move(copy.sub_aggregation)).has_value());
      found->second.doc_count += copy.doc_count;
    } else {
      t.entries.emplace(key, std::move(e));
    }
  }
  t.sum_other_doc_count = pick(3);
  EXPECT_TRUE(out.push("t", bucket(std::move(t))).has_value());
  IntermediateHistogramBucketResult h;
  // Counting k upwards keeps the bucket list sorted, as merge_histograms needs. About half of the
  // six keys are left out, so segments overlap in part and gaps arise.
  for (int k = 0; k < 6; ++k) {
    if (pick(2)) h.buckets.push_back({k * 10.0, static_cast<std::uint64_t>(1 + pick(4)), {}});
  }
  EXPECT_TRUE(out.push("h", bucket(std::move(h))).has_value());
  // Both ranges are present in each segment with the same bounds, even at count 0. Merging adds
  // counts and keeps the bounds of the receiving side.
  IntermediateRangeBucketResult r;
  r.buckets.emplace(
      "lo", IntermediateRangeBucketEntry{
                {std::string("lo")}, static_cast<std::uint64_t>(pick(5)), {}, std::nullopt, 10.0});
  r.buckets.emplace(
      "hi", IntermediateRangeBucketEntry{
                {std::string("hi")}, static_cast<std::uint64_t>(pick(5)), {}, 10.0, std::nullopt});
  EXPECT_TRUE(out.push("r", bucket(std::move(r))).has_value());
  IntermediateFilterBucketResult f{static_cast<std::uint64_t>(pick(7)), {}};
  EXPECT_TRUE(f.sub_aggregations
                  .push("s", stats(IntermediateMetricResult::Kind::kStats,
                                   {static_cast<double>(pick(50)), -2.0}))
                  .has_value());
  EXPECT_TRUE(out.push("f", bucket(std::move(f))).has_value());
  IntermediateCompositeBucketResult c;
  // Size, direction and null placement repeat the composite source in the request of
  // MergeOrderAndGroupingDoNotChangeTheResult; change them together.
  c.target_size = 3;
  c.orders = {{Order::kDesc, MissingOrder::kLast}};
  for (int i = pick(4); i > 0; --i) {
    // One key in four is null on average, so merging and trimming also meet the rule that places
    // nulls last.
    const CompositeKeyList key{pick(4) == 0 ? CompositeIntermediateKey{NullKey{}}
                                            : CompositeIntermediateKey{std::uint64_t(pick(20))}};
    c.entries[key].doc_count += 1;
  }
  EXPECT_TRUE(out.push("c", bucket(std::move(c))).has_value());
  // Left out in about a third of the segments, so merge_fruits also meets names that just one side
  // has.
  if (pick(3) > 0) {
    EXPECT_TRUE(out.push("sum", stats(IntermediateMetricResult::Kind::kSum, {double(pick(9))}))
                    .has_value());
  }
  return out;
}

// Partial results may arrive and be combined in any order, so the final text has to depend on the
// set of segments alone. Terms are cut to 3 of up to six keys, so equal counts at the cut must be
// resolved the same way each time.
TEST(FinalResultTest, MergeOrderAndGroupingDoNotChangeTheResult) {
  const char* req =
      R"({"t":{"terms":{"field":"f","size":3},"aggs":{"m":{"max":{"field":"x"}}}},)"
      R"("h":{"histogram":{"field":"x","interval":10}},)"
      R"("r":{"range":{"field":"x","ranges":[{"to":10},{"from":10}]}},)"
      R"("f":{"filter":"*","aggs":{"s":{"stats":{"field":"x"}}}},)"
      R"("c":{"composite":{"size":3,"sources":[{"k":{"terms":{"field":"k","order":"desc",)"
      R"("missing_bucket":true,"missing_order":"last"}}}]}},"sum":{"sum":{"field":"x"}}})";
  // The seed fixes the generator's raw sequence, but the standard leaves the distribution and
  // shuffle algorithms to the library, so the segments can differ between standard libraries.
  std::mt19937 rng(85);
  for (int round = 0; round < 30; ++round) {
    std::vector<IntermediateAggregationResults> segments;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) segments.push_back(segment(rng));

    // Left to right, one segment at a time.
    IntermediateAggregationResults linear;
    // Passing s as an lvalue copies it into the by-value parameter, which keeps segments whole for
    // the other two ways of merging.
    for (const auto& s : segments) ASSERT_TRUE(linear.merge_fruits(s).has_value());
    const std::string expected = finalize(std::move(linear), req);

    // Shuffled, then merged pairwise as a tree.
    std::vector<IntermediateAggregationResults> work = segments;
    std::shuffle(work.begin(), work.end(), rng);
    while (work.size() > 1) {
      std::vector<IntermediateAggregationResults> next;
      // An odd count leaves the last element out of the pairs, so five trees become three, then
      // two, then one. With a single segment the loop does not run at all.
      for (std::size_t i = 0; i + 1 < work.size(); i += 2) {
        // The later tree receives the earlier one, the reverse of the linear pass, so swapping the
        // two sides is tested as well.
        ASSERT_TRUE(work[i + 1].merge_fruits(std::move(work[i])).has_value());
        next.push_back(std::move(work[i + 1]));
      }
      if (work.size() % 2 == 1) next.push_back(std::move(work.back()));
      work = std::move(next);
    }
    EXPECT_EQ(finalize(std::move(work.front()), req), expected);

    // Into an empty tree, and an empty tree into it.
    IntermediateAggregationResults empty_first;
    for (const auto& s : segments) ASSERT_TRUE(empty_first.merge_fruits(s).has_value());
    // An empty argument has no names to match or move over, so the tree must come out as it was.
    ASSERT_TRUE(empty_first.merge_fruits(IntermediateAggregationResults{}).has_value());
    EXPECT_EQ(finalize(std::move(empty_first), req), expected);
  }
}

}  // namespace
}  // namespace wendrix::aggregation
