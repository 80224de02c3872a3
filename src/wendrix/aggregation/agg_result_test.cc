/*
 * Compares the JSON text of aggregation results, document values and dates with exact expected
 * strings, and checks how buckets are counted across nested results. Small helpers wrap bucket and
 * metric results so that each case can be written as a literal tree. The table tests build their
 * cases, then run one loop that renders each value and compares it. Nothing is shared between
 * tests, so they can run in any order.
 */
#include "wendrix/aggregation/agg_result.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace wendrix::aggregation {
namespace {

using schema::document::OwnedValue;

std::string json_text(const AggregationResults& results) {
  return base::json::to_string_compact(to_json(results));
}

AggregationResult bucket(auto result) { return {BucketResult{std::move(result)}}; }
AggregationResult metric(MetricResult::Kind kind, auto value) {
  return {MetricResult{kind, std::move(value)}};
}

// The leading optional stays empty, so the expected buckets hold just doc_count, key and the
// sub-results.
BucketEntry entry(Key key, std::uint64_t doc_count, AggregationResults subs = {}) {
  return BucketEntry{std::nullopt, std::move(key), doc_count, std::move(subs)};
}

TEST(AggregationResultJsonTest, Texts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AggregationResults results;
    const char* json;
  };
  // The map sorts its keys as text, so the expected order is "10", "100", "2". The map key of 2.0
  // is written as 2, while the key field inside the bucket keeps 2.0.
  std::map<std::string, BucketEntry> keyed;
  for (double k : {2.0, 10.0, 100.0}) keyed.emplace(Key::f64(k).to_string(), entry(Key::f64(k), 1));
  AggregationResults sub_named_key;
  sub_named_key.emplace("key", metric(MetricResult::Kind::kAverage, SingleMetricResult{1.5}));
  sub_named_key.emplace("a", metric(MetricResult::Kind::kSum, SingleMetricResult{0.0}));
  // The range case that uses these subs also has a NaN upper bound, which prints as null, and no
  // text for it, so no to_as_string appears.
  AggregationResults range_sub;
  range_sub.emplace("from", metric(MetricResult::Kind::kMax, SingleMetricResult{7.0}));

  std::vector<Case> cases;
  cases.push_back({{}, "{}"});
  cases.push_back({{{"h", bucket(HistogramResult{{std::move(keyed)}})}},
                   R"({"h":{"buckets":{"10":{"doc_count":1,"key":10.0},"100":{"doc_count":1,)"
                   R"("key":100.0},"2":{"doc_count":1,"key":2.0}}}})"});
  // An unset error bound leaves its field out, while the next case sets it to 0 and expects the
  // field to be printed.
  cases.push_back({{{"t", bucket(TermsResult{{entry(Key::str("a"), 2)}, 0, std::nullopt})}},
                   R"({"t":{"buckets":[{"doc_count":2,"key":"a"}],"sum_other_doc_count":0}})"});
  cases.push_back(
      {{{"t", bucket(TermsResult{{entry(Key::i64(-1), 2)}, 3, std::optional<std::uint64_t>(0)})}},
       R"({"t":{"buckets":[{"doc_count":2,"key":-1}],"doc_count_error_upper_bound":0,)"
       R"("sum_other_doc_count":3}})"});
  cases.push_back({{{"avg", metric(MetricResult::Kind::kAverage, SingleMetricResult{})}},
                   R"({"avg":{"value":null}})"});
  // With no values collected, count and sum print as zero, while avg, min and max print as null.
  cases.push_back({{{"s", metric(MetricResult::Kind::kStats, StatsResult{})}},
                   R"({"s":{"avg":null,"count":0,"max":null,"min":null,"sum":0.0}})"});
  // A sub-aggregation named "key" replaces the key; "a" sorts before doc_count and key.
  cases.push_back(
      {{{"t",
         bucket(TermsResult{{entry(Key::u64(5), 1, std::move(sub_named_key))}, 0, std::nullopt})}},
       R"({"t":{"buckets":[{"a":{"value":0.0},"doc_count":1,"key":{"value":1.5}}],)"
       R"("sum_other_doc_count":0}})"});
  // JSON has no NaN or infinity, so both keys become null, yet the two buckets stay separate
  // entries in the array.
  cases.push_back(
      {{{"t", bucket(TermsResult{
                  {entry(Key::f64(nan), 1), entry(Key::f64(-inf), 1)}, 0, std::nullopt})}},
       R"({"t":{"buckets":[{"doc_count":1,"key":null},{"doc_count":1,"key":null}],)"
       R"("sum_other_doc_count":0}})"});
  // A range's own "from" replaces a sub-aggregation of that name.
  cases.push_back(
      {{{"r", bucket(RangeResult{{std::vector<RangeBucketEntry>{
                  {Key::str("a"), 4, std::move(range_sub), 1.0, nan, "x", std::nullopt}}}})}},
       R"({"r":{"buckets":[{"doc_count":4,"from":1.0,"from_as_string":"x","key":"a",)"
       R"("to":null}]}})"});
  // A filter holds a single bucket, so its sub-results sit beside doc_count without a buckets
  // array.
  AggregationResults filter_subs;
  filter_subs.emplace("c", metric(MetricResult::Kind::kCount, SingleMetricResult{0.0}));
  cases.push_back({{{"f", bucket(FilterResult{0, std::move(filter_subs)})}},
                   R"({"f":{"c":{"value":0.0},"doc_count":0}})"});
  // Bucket keys print as plain values, but after_key values carry a type prefix: the date of
  // 1,500,000,000 nanoseconds becomes dt:1500000000 and the string x becomes str:x.
  CompositeResult composite;
  composite.buckets.push_back(CompositeBucketEntry{
      {{"s", CompositeKey{std::string("x")}}, {"d", CompositeKey{std::int64_t{1500}}}}, 2, {}});
  composite.after_key.emplace("s", AfterKey{std::string("x")});
  composite.after_key.emplace("d", AfterKey{DateTimeNanos{1'500'000'000}});
  cases.push_back({{{"c", bucket(std::move(composite))}},
                   R"({"c":{"after_key":{"d":"dt:1500000000","s":"str:x"},"buckets":[{"doc_count":)"
                   R"(2,"key":{"d":1500,"s":"x"}}]}})"});
  // Without an after key the after_key field is left out, not written as an empty object.
  cases.push_back({{{"c", bucket(CompositeResult{})}}, R"({"c":{"buckets":[]}})"});
  cases.push_back({{{"p", metric(MetricResult::Kind::kPercentiles,
                                 PercentilesResult{std::vector<PercentileValue>{{50, inf}}})}},
                   R"({"p":{"values":[{"key":50.0,"value":null}]}})"});
  // Three fields are set by hand and nothing is derived from them, so avg stays null even though
  // count and sum are known.
  ExtendedStats ext;
  ext.count = 1;
  ext.sum = 2;
  ext.min = 2;
  cases.push_back({{{"e", metric(MetricResult::Kind::kExtendedStats, ext)}},
                   R"({"e":{"avg":null,"count":1,"max":null,"min":2.0,"std_deviation":null,)"
                   R"("std_deviation_bounds":null,"std_deviation_population":null,)"
                   R"("std_deviation_sampling":null,"sum":2.0,"sum_of_squares":null,)"
                   R"("variance":null,"variance_population":null,"variance_sampling":null}})"});
  // The first hit has no document values and omits docvalue_fields, while the second has no sort
  // values and still prints an empty sort array. An unset sort value prints as null, bytes print
  // as padded base64, and a mapped IPv4 address prints in dotted form.
  TopHitsResult top;
  top.hits.push_back({{std::optional<std::uint64_t>(3), std::nullopt}, {}});
  top.hits.push_back({{},
                      {{"b", OwnedValue::bytes({1, 2, 3, 4})},
                       {"ip", OwnedValue::ip_addr(schema::ipv4_mapped(1, 2, 3, 4))}}});
  cases.push_back({{{"top", metric(MetricResult::Kind::kTopHits, std::move(top))}},
                   R"({"top":{"hits":[{"sort":[3,null]},{"docvalue_fields":{"b":"AQIDBA==",)"
                   R"("ip":"1.2.3.4"},"sort":[]}]}})"});
  for (const Case& c : cases) EXPECT_EQ(json_text(c.results), c.json);
}

TEST(AggregationResultJsonTest, DocumentValues) {
  struct Case {
    OwnedValue value;
    const char* json;
  };
  const Case cases[] = {
      {OwnedValue::date(wendrix_common::DateTime::from_timestamp_nanos(-1)),
       R"("1969-12-31T23:59:59.999999999Z")"},
      {OwnedValue::bytes({0xff}), R"("/w==")"},
      {OwnedValue::f64(std::numeric_limits<double>::infinity()), "null"},
      {OwnedValue::ip_addr(Ipv6Addr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       R"("2001:db8::1")"},
      {OwnedValue::object(
           {{"z", OwnedValue::i64(-2)}, {"a", OwnedValue::array({OwnedValue::null()})}}),
       R"({"a":[null],"z":-2})"},
  };
  for (const Case& c : cases) {
    JsonValue json = document_value_to_json(c.value);
    // Sorting puts a before z, so the expected text doesn't depend on the order in which the
    // object's fields were produced.
    json.sort_keys();
    EXPECT_EQ(base::json::to_string_compact(json), c.json);
  }
}

TEST(FormatDateTest, FloorsAndCutsTrailingZeros) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // Negative times must round down: -1 is second -1 plus 999,999,999 nanoseconds, the last instant
  // of 1969. A fraction loses its trailing zeros, and a zero fraction loses its point as well.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'000'000'001, "1970-01-01T00:00:01.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1'704'067'200'000'000'000, "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_date(c.nanos), c.text);
}

TEST(BucketCountTest, CountsBucketsBelowEveryLevel) {
  // Every one of the n buckets gets its own copy of the same sub-results.
  auto terms_of = [](int n, AggregationResults subs) {
    TermsResult t;
    for (int i = 0; i < n; ++i) t.buckets.push_back(entry(Key::i64(i), 1, subs));
    return t;
  };
  AggregationResults three;
  three.emplace("t", bucket(terms_of(3, {})));
  AggregationResults filter;
  filter.emplace("f", bucket(FilterResult{5, three}));
  // The filter adds nothing for itself; the 3 comes from the terms buckets below it.
  EXPECT_EQ(get_bucket_count(filter), 3u);

  AggregationResults histogram;
  histogram.emplace("h", bucket(HistogramResult{{std::vector<BucketEntry>{
                             entry(Key::f64(0), 1), entry(Key::f64(1), 1)}}}));
  histogram.emplace("m", metric(MetricResult::Kind::kSum, SingleMetricResult{1.0}));
  AggregationResults nested;
  nested.emplace("t", bucket(terms_of(3, histogram)));
  // Three terms buckets plus two histogram buckets under each give 3 + 3 * 2 = 9; the sum metric
  // adds none.
  EXPECT_EQ(get_bucket_count(nested), 9u);
}

}  // namespace
}  // namespace wendrix::aggregation
