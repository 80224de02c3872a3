/*
 * Feeds JSON texts to aggregations_from_json and checks either the exact error text or the values
 * read. The helpers do the plumbing: read() parses and reads, outcome() reduces the result to a
 * message or "ok", and only<T>() takes out the parameters of one aggregation. Tables of Case pair
 * a request with its outcome. Other tests write after keys as text and parse them back, and a
 * seeded generator builds bodies whose object and array forms must read alike.
 */
#include "wendrix/aggregation/agg_req.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace wendrix::aggregation {
namespace {

base::Result<Aggregations, RequestError> read(std::string_view text) {
  auto value = base::json::parse(text);
  // The text must be valid JSON, so that an error returned by this helper comes from the request
  // reader and not from the parser.
  EXPECT_TRUE(value.has_value()) << text;
  return aggregations_from_json(std::move(*value));
}

// The error message, or "ok" when the request reads.
std::string outcome(std::string_view text) {
  auto result = read(text);
  return result ? "ok" : result.error().message();
}

// Returns a copy of the parameters of the top-level aggregation with the given name. T must be the
// alternative that the request's kind key selects.
template <class T>
T only(std::string_view text, std::string_view name = "a") {
  auto result = read(text);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(result.has_value()) << text << ": " << result.error().message();
  const AggregationVariants& agg = result->at(std::string(name)).agg;
  const T* req = std::get_if<T>(&agg.value);
  EXPECT_NE(req, nullptr) << agg.debug_string();
  // With another kind a default T goes back, so the calling test continues to its own comparisons
  // after the failure is recorded.
  return req ? *req : T{};
}

// A request text and the exact text outcome() must give for it.
struct Case {
  const char* request;
  const char* outcome;
};

// Uses EXPECT and streams the request, so one run reports every case that differs and names it.
void expect_outcomes(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.request), c.outcome) << c.request;
}

// Covers the object around an aggregation, then the metric bodies. Since reading ends at the first
// error, a case with two faults also pins down which part is read first.
TEST(AggregationRequestTest, EnvelopeAndMetricBodyMessages) {
  // In the array form, trailing optional elements may be left out but required ones may not: [] is
  // too short for avg because field is required, and a third element is one too many. Numeric text
  // is accepted for "missing" but not for "sigma" or "percents", which take JSON numbers only.
  // Text that overflows a double, such as "1e400", gets the same message as "NaN".
  const Case cases[] = {
      {R"({})", "ok"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"a":5})", "invalid type: integer `5`, expected struct AggregationForDeserialization"},
      {R"({"a":{"aggs":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"a":{"avg":{"field":"x"},"sum":{"field":"x"}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"a":{"avg":{"field":"x"},"agg":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"a":{"avg":{"field":"x"},"aggs":null}})", "invalid type: null, expected a map"},
      {R"({"a":{"Avg":{"field":"x"}}})",
       "unknown variant `Avg`, expected one of `range`, `histogram`, `date_histogram`, `terms`, "
       "`filter`, `composite`, `avg`, `value_count`, `max`, `min`, `stats`, `extended_stats`, "
       "`sum`, `percentiles`, `top_hits`, `cardinality`"},
      // Nested aggregations are read before the kind: the inner error wins.
      {R"({"a":{"Avg":{},"aggs":{"b":{"min":{}}}}})", "missing field `field`"},
      // Names go in ascending byte order: "B" before "a".
      {R"({"a":{"avg":{}},"B":{"max":5}})",
       "invalid type: integer `5`, expected struct MaxAggregation"},
      {R"({"a":{"avg":{"field":"x","missing":"abc"}}})",
       R"(Failed to parse f64 from string: "abc")"},
      {R"({"a":{"avg":{"field":"x","missing":"NaN"}}})",
       R"(Value is not a valid f64 (NaN or Infinity): "NaN")"},
      {R"({"a":{"avg":{"field":"x","missing":"1e400"}}})",
       R"(Value is not a valid f64 (NaN or Infinity): "1e400")"},
      {R"({"a":{"avg":{"field":"x","missing":"1 "}}})", R"(Failed to parse f64 from string: "1 ")"},
      {R"({"a":{"avg":{"field":"x","missing":"0x10"}}})",
       R"(Failed to parse f64 from string: "0x10")"},
      {R"({"a":{"avg":{"field":"x","missing":true}}})",
       "invalid type: boolean `true`, expected a string or a float"},
      {R"({"a":{"avg":[]}})",
       "invalid length 0, expected struct AverageAggregation with 2 elements"},
      {R"({"a":{"avg":["p",1,2]}})", "invalid length 3, expected fewer elements in array"},
      {R"({"a":{"avg":{"field":5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"a":{"avg":null}})", "invalid type: null, expected struct AverageAggregation"},
      {R"({"a":{"value_count":"x"}})",
       R"(invalid type: string "x", expected struct CountAggregation)"},
      {R"({"a":{"avg":{"field":"x","foo":[1,{"b":null}]}}})", "ok"},
      {R"({"a":{"extended_stats":{"field":"x","sigma":"2"}}})",
       R"(invalid type: string "2", expected f64)"},
      {R"({"a":{"percentiles":{"field":"x","percents":[1,"5"]}}})",
       R"(invalid type: string "5", expected f64)"},
      {R"({"a":{"percentiles":{"field":"x","keyed":null}}})",
       "invalid type: null, expected a boolean"},
      {R"({"a":{"percentiles":["x"]}})",
       "invalid length 1, expected struct PercentilesAggregationReq with 4 elements"},
      {R"({"a":{"top_hits":{"size":3}}})", "missing field `sort`"},
      {R"({"a":{"top_hits":{}}})", "missing field `sort`"},
      {R"({"a":{"top_hits":{"sort":[]}}})", "missing field `size`"},
      {R"({"a":{"top_hits":{"sort":[],"size":-2}}})",
       "invalid value: integer `-2`, expected usize"},
      {R"({"a":{"top_hits":[[],1]}})",
       "invalid length 2, expected struct TopHitsAggregationReq with 10 elements"},
      {R"({"a":{"cardinality":{"field":"x","missing":[1]}}})",
       "data did not match any variant of untagged enum Key"},
  };
  expect_outcomes(cases);
}

TEST(AggregationRequestTest, MetricBodiesKeepTheirValues) {
  // One element is enough for the array form here, as the second, missing, is optional.
  EXPECT_EQ(only<AverageAggregation>(R"({"a":{"avg":["price"]}})"),
            only<AverageAggregation>(R"({"a":{"avg":{"field":"price"}}})"));
  EXPECT_EQ(only<AverageAggregation>(R"({"a":{"avg":{"field":"p","missing":"12.5"}}})").missing,
            12.5);
  // An explicit null reads the same as an absent key.
  EXPECT_EQ(only<SumAggregation>(R"({"a":{"sum":{"field":"p","missing":null}}})").missing,
            std::nullopt);
  // A JSON integer is accepted where a double is wanted.
  EXPECT_EQ(
      only<ExtendedStatsAggregation>(R"({"a":{"extended_stats":{"field":"x","sigma":2}}})").sigma,
      2.0);
  const auto percentiles =
      only<PercentilesAggregationReq>(R"({"a":{"percentiles":{"field":"x"}}})");
  // The two absent keys differ: keyed gets a default of true, while percents stays unset, so a
  // later reader can tell that the request gave none.
  EXPECT_TRUE(percentiles.keyed);
  EXPECT_EQ(percentiles.percents, std::nullopt);

  const auto top = only<TopHitsAggregationReq>(
      R"({"a":{"top_hits":{"sort":[{"date":"desc"},{"id":"asc"}],"size":3,"_source":{"x":1}}}})");
  ASSERT_EQ(top.sort.size(), 2u);
  // The sort keys keep the order of the list, which decides their precedence.
  EXPECT_EQ(top.sort[0], (KeyOrder{"date", Order::kDesc}));
  EXPECT_EQ(top.sort[1], (KeyOrder{"id", Order::kAsc}));
  EXPECT_EQ(top.size, 3u);
  ASSERT_TRUE(top.source.has_value());
  // The "_source" value is kept as JSON, whatever its shape.
  EXPECT_EQ(base::json::to_string_compact(*top.source), R"({"x":1})");

  // "aggs" inside a body is an unknown key, not nesting.
  auto nested = read(R"({"a":{"terms":{"field":"t","aggs":{"b":{"avg":{"field":"x"}}}}}})");
  ASSERT_TRUE(nested.has_value());
  // The inner "aggs" belongs to the terms body, where unknown keys are skipped without an error,
  // so no nested aggregation appears.
  EXPECT_TRUE(nested->at("a").sub_aggregation.empty());
  // Here "aggs" stands beside the kind key and does nest. The empty outer name is a name like any
  // other.
  auto beside = read(R"({"":{"terms":{"field":"t"},"aggs":{"b":{"avg":{"field":"x"}}}}})");
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->at("").sub_aggregation.at("b").agg.kind(), AggregationVariants::Kind::kAverage);
}

// Builds an "avg" aggregation named "a" with the given number of further "aggs" levels below it,
// one inside the other; levels 0 gives a single aggregation.
std::string nested_request(int levels) {
  std::string text = R"({"a":{"avg":{"field":"x"})";
  // Each step leaves two objects open, the "aggs" map and the aggregation "a" in it. The body of
  // avg is already closed.
  for (int i = 0; i < levels; ++i) text += R"(,"aggs":{"a":{"avg":{"field":"x"})";
  // Closes those two per level; the last "}}" below closes the top-level aggregation and the
  // request itself.
  for (int i = 0; i < levels; ++i) text += "}}";
  return text + "}}";
}

// Tries both sides of kMaxAggregationDepth: 32 nested levels read, 33 do not.
TEST(AggregationRequestTest, NestingStopsAtTheDepthLimit) {
  auto deepest = read(nested_request(32));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
  // Walks down by pointer, so the tree is not copied at each level.
  const Aggregations* level = &*deepest;
  int depth = 0;
  // Counts how often a nested map is found, which leaves out the top level. This proves that the
  // levels were kept and not merely accepted.
  while (!level->at("a").sub_aggregation.empty()) {
    level = &level->at("a").sub_aggregation;
    ++depth;
  }
  EXPECT_EQ(depth, 32);

  auto too_deep = read(nested_request(33));
  ASSERT_FALSE(too_deep.has_value());
  // A non-null pointer tells the nesting error from a malformed request. It is an ASSERT because
  // the next check dereferences it.
  ASSERT_NE(too_deep.error().aggregation_error(), nullptr);
  EXPECT_EQ(too_deep.error().aggregation_error()->kind(), AggregationError::Kind::kInvalidRequest);
  // Looks only for the limit's number, so the wording around it may change.
  EXPECT_NE(too_deep.error().message().find("32"), std::string::npos);
}

// The same approach for the bucket kinds: required keys, number ranges, array lengths, filter
// bodies and the sources of a composite.
TEST(AggregationRequestTest, BucketBodyMessages) {
  // The length in a message need not be the array's own. The histogram array ["p",10] has two
  // elements but reports 3: the third, offset, may be missing, and the fourth may not. shard_size
  // and split_size both stand for segment_size, so any two of the three count as a duplicate.
  // Sizes are strict: 4294967296 is one more than a u32 holds, and 10.0 is refused although it is
  // whole.
  const Case cases[] = {
      {R"({"a":{"range":{"field":"p","ranges":[]}}})", "ok"},
      {R"({"a":{"range":{"field":"p"}}})", "missing field `ranges`"},
      {R"({"a":{"histogram":{"field":"p","interval":"2.5","offset":"1"}}})", "ok"},
      {R"({"a":{"histogram":{"field":"p"}}})", "missing field `interval`"},
      {R"({"a":{"histogram":{}}})", "missing field `field`"},
      {R"({"a":{"histogram":{"field":"p","interval":null}}})",
       "invalid type: null, expected a string or a float"},
      {R"({"a":{"histogram":["p",10]}})",
       "invalid length 3, expected struct HistogramAggregation with 8 elements"},
      {R"({"a":{"histogram":["p",10,null,null,null,null]}})", "ok"},
      {R"({"a":{"date_histogram":{"field":"t","fixed_interval":"30d",)"
       R"("calendar_interval":"month"}}})",
       "ok"},
      {R"({"a":{"date_histogram":{"field":"t","offset":3600}}})",
       "invalid type: integer `3600`, expected a string"},
      {R"({"a":{"date_histogram":[null,null,"t"]}})",
       "invalid length 3, expected struct DateHistogramAggregationReq with 10 elements"},
      {R"({"a":{"terms":{"field":"f","shard_size":10,"split_size":20}}})",
       "duplicate field `segment_size`"},
      {R"({"a":{"terms":{"field":"f","segment_size":10,"shard_size":20}}})",
       "duplicate field `segment_size`"},
      {R"({"a":{"terms":{"field":"f","size":-1}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"a":{"terms":{"field":"f","size":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":{"terms":{"field":"f","size":10.5}}})",
       "invalid type: floating point `10.5`, expected u32"},
      {R"({"a":{"terms":{"field":"f","size":10.0}}})",
       "invalid type: floating point `10.0`, expected u32"},
      {R"({"a":{"terms":{"field":"f","size":"10"}}})",
       R"(invalid type: string "10", expected u32)"},
      {R"({"a":{"terms":{"field":"f","min_doc_count":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"a":{"terms":{"field":"f","include":5}}})",
       "invalid type: integer `5`, expected a string (regex) or an array of strings"},
      {R"({"a":{"terms":{"field":"f","exclude":["a",1]}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"a":{"terms":{"field":"f","missing":true}}})",
       "data did not match any variant of untagged enum Key"},
      {R"({"a":{"terms":7}})", "invalid type: integer `7`, expected struct TermsAggregation"},
      {R"({"a":{"filter":{"type":"term"}}})",
       "Failed to deserialize QueryBuilder: unknown variant `term`, there are no variants"},
      {R"({"a":{"filter":3}})",
       "Failed to deserialize QueryBuilder: invalid type: integer `3`, expected dyn QueryBuilder"},
      {R"({"a":{"filter":{"field":"x"}}})",
       "Failed to deserialize QueryBuilder: missing field `type`"},
      {R"({"a":{"filter":{"type":1}}})",
       "Failed to deserialize QueryBuilder: invalid type: integer `1`, expected dyn QueryBuilder"},
      {R"({"a":{"composite":{"sources":[{"a":{"terms":{"field":"x"}},)"
       R"("b":{"terms":{"field":"y"}}}],"size":10}}})",
       "An invalid argument was passed: 'each composite source must have exactly one named "
       "entry'"},
      {R"({"a":{"composite":{"sources":[{"a":{"terms":{"field":"x"}}}]}}})",
       "missing field `size`"},
      {R"({"a":{"composite":{"size":1}}})", "missing field `sources`"},
      {R"({"a":{"composite":{"sources":{},"size":1}}})", "invalid type: map, expected a sequence"},
      {R"({"a":{"composite":{"sources":[5],"size":1}}})",
       "invalid type: integer `5`, expected a map"},
      {R"({"a":{"composite":{"sources":[{"s":5}],"size":1}}})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"a":{"composite":{"sources":[{"s":{}}],"size":1}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"a":{"composite":{"sources":[{"s":{"range":{}}}],"size":1}}})",
       "unknown variant `range`, expected one of `terms`, `histogram`, `date_histogram`"},
      {R"({"a":{"composite":{"sources":[{"s":{"histogram":{"field":"x"}}}],"size":1}}})",
       "missing field `interval`"},
      {R"({"a":{"composite":{"sources":[{"s":{"terms":{"field":"x",)"
       R"("missing_order":"middle"}}}],"size":1}}})",
       "unknown variant `middle`, expected one of `default`, `first`, `last`"},
      {R"({"a":{"composite":{"sources":[{"s":{"terms":{"field":"x","order":"up"}}}],"size":1}}})",
       "unknown variant `up`, expected `asc` or `desc`"},
      {R"({"a":{"composite":{"sources":[{"s":{"date_histogram":{"field":"x",)"
       R"("calendar_interval":"day"}}}],"size":1}}})",
       "unknown variant `day`, expected one of `year`, `month`, `week`"},
  };
  // Composite sources go through the same tables of keys and messages, but their kind list has
  // only terms, histogram and date_histogram.
  expect_outcomes(cases);
}

// The counterpart to the messages: what a well-formed bucket body leaves in its parameter struct.
TEST(AggregationRequestTest, BucketBodiesKeepTheirValues) {
  const auto histogram = only<HistogramAggregation>(
      R"({"a":{"histogram":{"field":"p","interval":"2.5","offset":"1"}}})");
  EXPECT_EQ(histogram.interval, 2.5);
  EXPECT_EQ(histogram.offset, 1.0);
  // Text and number end up as the same double, so the two requests compare equal.
  EXPECT_EQ(only<HistogramAggregation>(R"({"a":{"histogram":{"field":"p","interval":"10"}}})"),
            only<HistogramAggregation>(R"({"a":{"histogram":{"field":"p","interval":10}}})"));

  const auto date = only<DateHistogramAggregationReq>(
      R"({"a":{"date_histogram":{"field":"t","fixed_interval":"30d",)"
      R"("calendar_interval":"month"}}})");
  // Both intervals are kept as the text given. Reading neither parses them nor objects that two
  // are present.
  EXPECT_EQ(date.fixed_interval, "30d");
  EXPECT_EQ(date.calendar_interval, "month");

  // The alias fills the main field; nothing records which spelling was used.
  EXPECT_EQ(
      only<TermsAggregation>(R"({"a":{"terms":{"field":"f","shard_size":100}}})").segment_size,
      100u);
  EXPECT_EQ(only<TermsAggregation>(R"({"a":{"terms":["f"]}})"),
            only<TermsAggregation>(R"({"a":{"terms":{"field":"f"}}})"));
  // The JSON type decides the meaning: a string is a regex, an array is a list of exact values.
  EXPECT_EQ(only<TermsAggregation>(R"({"a":{"terms":{"field":"f","include":"ab.*"}}})").include,
            (IncludeExcludeParam{IncludeExcludeParam::Regex{"ab.*"}}));
  EXPECT_EQ(only<TermsAggregation>(R"({"a":{"terms":{"field":"f","exclude":["a","b"]}}})").exclude,
            (IncludeExcludeParam{std::vector<std::string>{"a", "b"}}));

  // A plain string is stored as query text and is not parsed at this point.
  EXPECT_EQ(only<FilterAggregation>(R"({"a":{"filter":"title:foo"}})").query.value,
            (FilterQuery{FilterQuery::Text{"title:foo"}}).value);

  const auto composite = only<CompositeAggregation>(
      R"({"a":{"composite":{"sources":[{"z":{"terms":{"field":"x"}}},)"
      R"({"b":{"histogram":{"field":"y","interval":"5","order":"desc"}}}],"size":10,)"
      R"("after":{"z":"str:a","b":"f64:5"}}}})");
  ASSERT_EQ(composite.sources.size(), 2u);
  // "z" stays ahead of "b": sorting applies to the keys of objects, while the sources are a list
  // whose order is kept.
  EXPECT_EQ(composite.sources[0].first, "z");
  EXPECT_EQ(composite.sources[1].first, "b");
  // std::get throws if the source was read as another kind, which fails the test.
  const auto& hist =
      std::get<HistogramCompositeAggregationSource>(composite.sources[1].second.value);
  EXPECT_EQ(hist.interval, 5.0);
  EXPECT_EQ(hist.order, Order::kDesc);
  EXPECT_EQ(composite.size, 10u);
  // After keys are looked up by source name. The text before the first colon gives the type and
  // the rest the value, so "f64:5" is the double 5.0.
  EXPECT_EQ(composite.after.at("z"), AfterKey{std::string("a")});
  EXPECT_EQ(composite.after.at("b"), AfterKey{5.0});
}

// Messages of the smaller forms that sit inside bodies: bucket order, bounds, after keys, range
// lists and sort lists.
TEST(ValueFormTest, Messages) {
  // The first message shows _count before _key although the request has them the other way round,
  // because keys were sorted before the body was read. A bound that is null is a bad number, not a
  // missing one. For after keys the numbers sit just past the ends of their types:
  // 18446744073709551616 is 2^64, and -9223372036854775809 is one below the smallest i64. Type
  // tags are case-sensitive, so "F64" is unknown.
  const Case cases[] = {
      // Bucket order.
      {R"({"a":{"terms":{"field":"f","order":{"_key":"asc","_count":"desc"}}}})",
       R"(expected exactly one key-value pair in the order map, but got {"_count":"desc",)"
       R"("_key":"asc"})"},
      {R"({"a":{"terms":{"field":"f","order":[]}}})",
       "unexpected empty array in order, but got []"},
      {R"({"a":{"terms":{"field":"f","order":[{}]}}})",
       "expected exactly one key-value pair in the order map, but got {}"},
      {R"({"a":{"terms":{"field":"f","order":[{"_key":"asc"},{"_count":"asc"}]}}})",
       R"(only one sort order supported currently, but got [{"_key":"asc"},{"_count":"asc"}])"},
      {R"({"a":{"terms":{"field":"f","order":[1]}}})", "expected object as sort order, but got 1"},
      {R"({"a":{"terms":{"field":"f","order":"_key"}}})",
       R"(unexpected type, expected an object or array, but got "_key")"},
      {R"({"a":{"terms":{"field":"f","order":{"_key":"up"}}}})",
       "unknown variant `up`, expected `asc` or `desc`"},
      // Histogram bounds.
      {R"({"a":{"histogram":{"field":"p","interval":1,"hard_bounds":{"max":1}}}})",
       "missing field `min`"},
      {R"({"a":{"histogram":{"field":"p","interval":1,"hard_bounds":{}}}})", "missing field `min`"},
      {R"({"a":{"histogram":{"field":"p","interval":1,"hard_bounds":[1]}}})",
       "invalid length 1, expected struct HistogramBounds with 2 elements"},
      {R"({"a":{"histogram":{"field":"p","interval":1,"hard_bounds":[1,2,3]}}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"a":{"histogram":{"field":"p","interval":1,"hard_bounds":"x"}}})",
       R"(invalid type: string "x", expected struct HistogramBounds)"},
      {R"({"a":{"histogram":{"field":"p","interval":1,"extended_bounds":{"min":null,"max":1}}}})",
       "Invalid number format"},
      {R"({"a":{"histogram":{"field":"p","interval":1,)"
       R"("extended_bounds":{"min":"yesterday","max":1}}}})",
       "Invalid Rfc3339 formatted date"},
      // After keys.
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"u64:-1"}}}})",
       "failed to parse u64: invalid digit found in string"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"u64:18446744073709551616"}}}})",
       "failed to parse u64: number too large to fit in target type"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"i64:-9223372036854775809"}}}})",
       "failed to parse i64: number too small to fit in target type"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"dt:"}}}})",
       "failed to parse datetime: cannot parse integer from empty string"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"f64:NaN"}}}})",
       "NaN is not supported in after key"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"f64:1,5"}}}})",
       "failed to parse f64: invalid float literal"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"f64:"}}}})",
       "failed to parse f64: cannot parse float from empty string"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"f64"}}}})",
       "invalid after key format"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"F64:1"}}}})",
       "invalid after key type"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"bool:True"}}}})",
       "failed to parse bool: provided string was not `true` or `false`"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":"ip:1.2.3"}}}})",
       "failed to parse ip: invalid IP address syntax"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":null}}})",
       "invalid type: null, expected a map"},
      {R"({"a":{"composite":{"sources":[],"size":1,"after":{"s":1}}}})",
       "invalid type: integer `1`, expected a string"},
      // Range lists.
      {R"({"a":{"range":{"field":"p","ranges":null}}})", "invalid type: null, expected a sequence"},
      {R"({"a":{"range":{"field":"p","ranges":[["k",1,2,3]]}}})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"a":{"range":{"field":"p","ranges":[{"from":"one"}]}}})",
       R"(Failed to parse f64 from string: "one")"},
      {R"({"a":{"range":{"field":"p","ranges":[{"key":1}]}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"a":{"range":{"field":"p","ranges":[5]}}})",
       "invalid type: integer `5`, expected struct RangeAggregationRange"},
      // Top-hits sort lists.
      {R"({"a":{"top_hits":{"sort":[{}],"size":1}}})",
       "Expected exactly one key-value pair in sort parameter of top_hits, found none"},
      {R"({"a":{"top_hits":{"sort":[{"a":"asc","b":"desc"}],"size":1}}})",
       R"(Expected exactly one key-value pair in sort parameter of top_hits, found [("a",)"
       R"( Asc), ("b", Desc)])"},
      {R"({"a":{"top_hits":{"sort":[["a"]],"size":1}}})", "invalid type: sequence, expected a map"},
      {R"({"a":{"top_hits":{"sort":{"a":"asc"},"size":1}}})",
       "invalid type: map, expected a sequence"},
      {R"({"a":{"top_hits":{"sort":[{"a":5}],"size":1}}})",
       "invalid type: integer `5`, expected string or map"},
  };
  expect_outcomes(cases);
}

// Each lambda below places a fragment of JSON into a full request and returns the one field it
// affects, so the checks show only the fragment.
TEST(ValueFormTest, Values) {
  // The return type is deduced as a value, so the field outlives the temporary request it is taken
  // from.
  auto order_of = [](std::string_view order) {
    return only<TermsAggregation>(R"({"a":{"terms":{"field":"f","order":)" + std::string(order) +
                                  "}}}")
        .order;
  };
  const CustomOrder count_desc{OrderTarget{OrderTarget::Count{}}, Order::kDesc};
  EXPECT_EQ(order_of(R"({"_count":"desc"})"), count_desc);
  // An array is accepted if it holds exactly one order object.
  EXPECT_EQ(order_of(R"([{"_count":"desc"}])"), count_desc);
  // The direction may also be written as an object with one key and a null value.
  EXPECT_EQ(order_of(R"({"_count":{"desc":null}})"), count_desc);
  // The match with "_key" is exact. "_Key" is therefore taken as the name of a sub-aggregation and
  // is not an error.
  EXPECT_EQ(order_of(R"({"_Key":"asc"})"),
            (CustomOrder{OrderTarget{OrderTarget::SubAggregation{"_Key"}}, Order::kAsc}));
  EXPECT_EQ(order_of(R"({"_key":"asc"})")->target, OrderTarget{OrderTarget::Key{}});
  // A null order is the same as none; no default order is filled in.
  EXPECT_EQ(order_of("null"), std::nullopt);

  auto bounds_of = [](std::string_view bounds) {
    return only<HistogramAggregation>(
               R"({"a":{"histogram":{"field":"p","interval":1,"hard_bounds":)" +
               std::string(bounds) + "}}}")
        .hard_bounds;
  };
  EXPECT_EQ(bounds_of("[0,100]"), (HistogramBounds{0, 100}));
  // The unknown key is skipped, and its value is not checked.
  EXPECT_EQ(bounds_of(R"({"min":0,"max":100,"other":[]})"), (HistogramBounds{0, 100}));
  // Dates become milliseconds since 1970. The first is one second, so 1000. The second is 01:00 at
  // an offset of +01:00, which is midnight UTC plus 1.9 ms, and the fraction is cut to 1. That min
  // is then above max is not an error here.
  EXPECT_EQ(bounds_of(R"({"min":"1970-01-01T00:00:01Z","max":"1970-01-01T01:00:00.0019+01:00"})"),
            (HistogramBounds{1000, 1}));
  // Half a millisecond before 1970 is -0.5 ms, which becomes 0 and not -1: the cut goes towards
  // zero.
  EXPECT_EQ(bounds_of(R"(["1969-12-31T23:59:59.9995Z",1])"), (HistogramBounds{0, 1}));
  // A whole double is written without a fraction, so 1 and not 1.0.
  EXPECT_EQ((HistogramBounds{1, 2.5}).to_string(), "[1,2.5]");

  auto key_of = [](std::string_view missing) {
    return only<TermsAggregation>(R"({"a":{"terms":{"field":"f","missing":)" +
                                  std::string(missing) + "}}}")
        .missing;
  };
  // The JSON spelling picks the type of the key: 5 is an i64, while 5.0 stays an f64 even though
  // the values are equal.
  EXPECT_EQ(key_of("5"), Key::i64(5));
  EXPECT_EQ(key_of("5.0"), Key::f64(5.0));
  EXPECT_EQ(key_of("-1"), Key::i64(-1));
  EXPECT_EQ(key_of("1.5"), Key::f64(1.5));
  // This is the largest u64. Signed 64 bits cannot hold it, so it is kept unsigned.
  EXPECT_EQ(key_of("18446744073709551615"), Key::u64(18446744073709551615ULL));
  EXPECT_EQ(key_of(R"("x")"), Key::str("x"));
  EXPECT_EQ(key_of("null"), std::nullopt);

  // Mixes both forms of a range in one list. The array form is key, from, to, with null for a part
  // not given and the end free to stop early.
  const auto range = only<RangeAggregation>(
      R"({"a":{"range":{"field":"p","ranges":[{"to":1},{"from":1,"to":2},{"from":2,)"
      R"("key":"k"},["k",1,2],[null,"5"]]}}})");
  ASSERT_EQ(range.ranges.size(), 5u);
  // The fields are key, from, to. An end that is not given stays empty and is not replaced by an
  // infinity.
  EXPECT_EQ(range.ranges[0], (RangeAggregationRange{std::nullopt, std::nullopt, 1.0}));
  EXPECT_EQ(range.ranges[1], (RangeAggregationRange{std::nullopt, 1.0, 2.0}));
  // With only "from" given, the range is open at the top.
  EXPECT_EQ(range.ranges[2], (RangeAggregationRange{"k", 2.0, std::nullopt}));
  EXPECT_EQ(range.ranges[3], (RangeAggregationRange{"k", 1.0, 2.0}));
  // From [null,"5"]: no key, a lower end given as text, and no third element.
  EXPECT_EQ(range.ranges[4], (RangeAggregationRange{std::nullopt, 5.0, std::nullopt}));
}

// Writes each key with after_key_text and parses it again. A client sends this text back to go on
// with a composite result, so nothing may be lost on the way.
TEST(AfterKeyTest, TextsReadBackToTheSameKey) {
  const double inf = std::numeric_limits<double>::infinity();
  // Mostly edge values. "a:b" holds a colon itself, so only the first colon of the text may
  // separate type from value. 5e-324 is the smallest positive double. The smallest i64 is written
  // as a subtraction because its digits alone do not fit the signed type. DateTimeNanos{-1} lies
  // before 1970.
  const AfterKey keys[] = {
      {true},
      {false},
      {std::string("a:b")},
      {std::string("")},
      {0.1},
      {-0.0},
      {1e300},
      {5e-324},
      {inf},
      {-inf},
      {std::int64_t{-9223372036854775807 - 1}},
      {std::uint64_t{18446744073709551615ULL}},
      {DateTimeNanos{-1}},
      {DateTimeNanos{1'700'000'000'123'456'789}},
      {schema::ipv4_mapped(1, 2, 3, 4)},
      {Ipv6Addr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
      {NullKey{}},
  };
  for (const AfterKey& key : keys) {
    const std::string text = after_key_text(key);
    auto back = parse_after_key(text);
    // An ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_TRUE(*back == key) << text;
    // As doubles, -0.0 and 0.0 compare equal, so equality alone would not show a lost sign.
    if (key.kind() == AfterKey::Kind::kF64) {
      EXPECT_EQ(std::signbit(std::get<double>(back->value)),
                std::signbit(std::get<double>(key.value)));
    }
  }
  // An IPv4 value is written in its IPv6-mapped form. The first colon ends the type tag, and the
  // two after it belong to the address.
  EXPECT_EQ(after_key_text({schema::ipv4_mapped(1, 2, 3, 4)}), "ip:::ffff:1.2.3.4");
  // The plain IPv4 spelling reads to the same key as the mapped one.
  EXPECT_TRUE(*parse_after_key("ip:1.2.3.4") == *parse_after_key("ip:::ffff:1.2.3.4"));
  // Nothing after the null tag is looked at.
  EXPECT_TRUE(*parse_after_key("null:whatever") == AfterKey{NullKey{}});
  EXPECT_TRUE(*parse_after_key("i64:+5") == AfterKey{std::int64_t{5}});
  // The long spelling is accepted as well; the loop above covers the one that after_key_text
  // writes.
  EXPECT_TRUE(*parse_after_key("f64:infinity") == AfterKey{inf});
}

// Builds one valid body per kind from random values, in both the object and the array form.
class BodyGenerator {
 public:
  // A fixed seed makes the engine repeat its sequence, so a failure can be run again.
  explicit BodyGenerator(std::uint32_t seed) : rng_(seed) {}

  // Keys in table order, with the value of each.
  std::vector<std::pair<std::string, JsonValue>> body(std::string_view kind) {
    if (kind == "range") {
      // The position of a pair matters as much as its key, because the caller builds the array
      // form from this order. A braced list is evaluated from left to right, so the random draws
      // also happen in a fixed order.
      return {{"field", name()}, {"ranges", ranges()}, {"keyed", coin()}};
    }
    if (kind == "histogram") {
      return {{"field", name()},
              {"interval", number_or_text()},
              {"offset", maybe(number_or_text())},
              {"min_doc_count", maybe(count())},
              {"hard_bounds", maybe(bounds())},
              {"extended_bounds", maybe(bounds())},
              {"keyed", coin()},
              {"is_normalized_to_ns", coin()}};
    }
    if (kind == "date_histogram") {
      // The intervals and the format are arbitrary names such as "f12"; reading keeps them as
      // text, so they need not be valid durations. field stands third, not first.
      return {{"interval", maybe(name())},
              {"calendar_interval", maybe(name())},
              {"field", name()},
              {"format", maybe(name())},
              {"fixed_interval", maybe(name())},
              {"offset", maybe(name())},
              {"min_doc_count", maybe(count())},
              {"hard_bounds", maybe(bounds())},
              {"extended_bounds", maybe(bounds())},
              {"keyed", coin()}};
    }
    if (kind == "terms") {
      // Uses segment_size alone, as adding one of its aliases would be a duplicate.
      return {{"field", name()},
              {"size", maybe(count())},
              {"segment_size", maybe(count())},
              {"show_term_doc_count_error", maybe(coin())},
              {"min_doc_count", maybe(count())},
              {"order", maybe(order())},
              {"missing", maybe(key())},
              {"include", maybe(include())},
              {"exclude", maybe(include())}};
    }
    if (kind == "composite") {
      JsonValue sources = JsonValue::array();
      // Runs from pick(3) down to 0, so there are one to three sources. With 2 they are s2, s1,
      // s0, and s0 exists in every case.
      for (int i = pick(3); i >= 0; --i) {
        JsonValue source = JsonValue::object();
        JsonValue body = JsonValue::object();
        body.add_member("field", name());
        // coin() gives a JsonValue, so it is compared with one and not used as a condition.
        body.add_member("order", coin() == JsonValue(true) ? "asc" : "desc");
        const bool is_histogram = pick(2) == 0;
        // Only a histogram source needs an interval.
        if (is_histogram) body.add_member("interval", number_or_text());
        JsonValue kind_object = JsonValue::object();
        kind_object.add_member(is_histogram ? "histogram" : "terms", std::move(body));
        source.add_member("s" + std::to_string(i), std::move(kind_object));
        sources.push_back(std::move(source));
      }
      JsonValue after = JsonValue::object();
      // Refers to s0, the one source that is sure to exist, with a number from -50 to 49.
      after.add_member("s0", "i64:" + std::to_string(pick(100) - 50));
      return {{"sources", std::move(sources)}, {"size", count()}, {"after", std::move(after)}};
    }
    if (kind == "extended_stats") {
      return {{"field", name()}, {"missing", maybe(number())}, {"sigma", maybe(number())}};
    }
    if (kind == "percentiles") {
      JsonValue percents = JsonValue::array();
      // Gives zero to three percents; the empty list is a valid value.
      for (int i = pick(4); i > 0; --i) percents.push_back(number());
      return {{"field", name()},
              {"percents", maybe(std::move(percents))},
              {"keyed", coin()},
              {"missing", maybe(number_or_text())}};
    }
    if (kind == "top_hits") {
      JsonValue sort = JsonValue::array();
      for (int i = pick(3); i > 0; --i) {
        JsonValue entry = JsonValue::object();
        // as_string() points into the temporary from name(), which lives until the end of this
        // statement, so the key is still there when add_member takes it.
        entry.add_member(*name().as_string(), coin() == JsonValue(true) ? "asc" : "desc");
        sort.push_back(std::move(entry));
      }
      // This list is never null, unlike the keys around it that go through maybe().
      JsonValue fields = JsonValue::array();
      fields.push_back(name());
      return {{"sort", std::move(sort)},         {"size", count()},
              {"from", maybe(count())},          {"docvalue_fields", std::move(fields)},
              {"_source", maybe(coin())},        {"fields", maybe(name())},
              {"script_fields", maybe(count())}, {"highlight", maybe(number())},
              {"explain", maybe(coin())},        {"version", maybe(coin())}};
    }
    // Here missing is a key that may be text or a number, unlike in the other metrics.
    if (kind == "cardinality") return {{"field", name()}, {"missing", maybe(key())}};
    // Reached by avg, value_count, max, min, stats and sum, which share this shape.
    return {{"field", name()}, {"missing", maybe(number_or_text())}};
  }

 private:
  // Gives 0 to n - 1, both ends included, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  JsonValue name() { return "f" + std::to_string(pick(1000)); }
  JsonValue coin() { return JsonValue(pick(2) == 0); }
  // Stays below 100,000 and so fits the u32 sizes as well as the u64 counts.
  JsonValue count() { return JsonValue(static_cast<std::uint64_t>(pick(100000))); }
  JsonValue number() {
    // Either a whole number from -1000 to 999 or a multiple of one eighth, which a double holds
    // exactly.
    return pick(2) == 0 ? JsonValue(pick(2000) - 1000) : JsonValue((pick(20000) - 10000) / 8.0);
  }
  JsonValue number_or_text() {
    // A third of the draws are text, such as "412.25", for the keys that accept numbers in either
    // form.
    if (pick(3) == 0) return std::to_string(pick(1000)) + ".25";
    return number();
  }
  // Turns about one value in three into null. The argument is drawn before this choice, so a
  // dropped value still uses up its random numbers.
  JsonValue maybe(JsonValue v) { return pick(3) == 0 ? JsonValue() : std::move(v); }
  JsonValue bounds() {
    JsonValue b = JsonValue::array();
    b.push_back(number());
    // Only the upper bound may be a date. The two ends are drawn independently, so min can exceed
    // max.
    b.push_back(pick(2) == 0 ? number() : JsonValue("2020-01-02T03:04:05.678Z"));
    return b;
  }
  JsonValue order() {
    JsonValue o = JsonValue::object();
    // One target of each sort. "sub.avg" names a sub-aggregation that the request does not have,
    // which reading does not check.
    const char* targets[] = {"_key", "_count", "sub.avg"};
    o.add_member(targets[pick(3)], pick(2) == 0 ? "asc" : "desc");
    return o;
  }
  JsonValue key() {
    switch (pick(3)) {
      case 0:
        return name();
      case 1:
        return JsonValue(pick(2000) - 1000);
      default:
        // Gives 0.5 to 25.25 in steps of a quarter. The value is built as a double, so even 1.0 is
        // a floating-point key.
        return JsonValue(pick(100) / 4.0 + 0.5);
    }
  }
  JsonValue include() {
    // A string stands for a regex; the list below, of zero to two names, for exact values.
    if (pick(2) == 0) return "a.*";
    JsonValue list = JsonValue::array();
    for (int i = pick(3); i > 0; --i) list.push_back(name());
    return list;
  }
  JsonValue ranges() {
    JsonValue list = JsonValue::array();
    for (int i = pick(3); i > 0; --i) {
      // The ranges are arrays in both forms of the body, so what the comparison varies is the
      // outer body alone.
      JsonValue r = JsonValue::array();
      r.push_back(maybe(name()));
      r.push_back(maybe(number_or_text()));
      r.push_back(maybe(number()));
      list.push_back(std::move(r));
    }
    return list;
  }

  std::mt19937 rng_;
};

// The two forms go through the same request reader but find their values by key in one and by
// position in the other. Comparing the results catches a key placed wrongly in the order.
TEST(AggregationRequestTest, GeneratedBodiesReadAlikeInBothForms) {
  // The filter kind is left out: its body is a query and not a table of keys, and body() has no
  // branch for it.
  const char* kinds[] = {"range",       "histogram", "date_histogram", "terms",
                         "composite",   "avg",       "value_count",    "max",
                         "min",         "stats",     "extended_stats", "sum",
                         "percentiles", "top_hits",  "cardinality"};
  BodyGenerator gen(20261219);
  // 40 rounds of 15 kinds make 600 bodies, enough for each optional key to be both present and
  // null many times over. Even rounds leave null keys out of the object form; odd rounds write
  // them as null.
  for (int round = 0; round < 40; ++round) {
    for (const char* kind : kinds) {
      auto keys = gen.body(kind);
      JsonValue object_body = JsonValue::object();
      JsonValue array_body = JsonValue::array();
      for (auto& [name, value] : keys) {
        // An absent optional key and a null one read alike; drop some from the object form.
        if (!(value.is_null() && round % 2 == 0)) object_body.add_member(name, value);
        // The array keeps its nulls, because leaving one out would shift each later value to the
        // wrong key.
        array_body.push_back(value);
      }
      // Builds the full request {"a":{kind:body}} around either form.
      auto wrap = [&](JsonValue body) {
        JsonValue kind_object = JsonValue::object();
        kind_object.add_member(kind, std::move(body));
        JsonValue request = JsonValue::object();
        request.add_member("a", std::move(kind_object));
        return request;
      };
      // Taken for the failure messages, which then show the values that can be put into a request
      // by hand.
      const std::string shown = base::json::to_string_compact(object_body);
      // wrap gets a copy, as each body is consumed by the reading.
      auto from_object = aggregations_from_json(wrap(object_body));
      auto from_array = aggregations_from_json(wrap(array_body));
      // Both are ASSERTs because the comparisons below dereference the results.
      ASSERT_TRUE(from_object.has_value())
          << kind << " " << shown << ": " << from_object.error().message();
      ASSERT_TRUE(from_array.has_value())
          << kind << " " << shown << ": " << from_array.error().message();
      EXPECT_EQ(*from_object, *from_array) << kind << " " << shown;
      // Checks the debug text too, which would show a difference that equality does not look at.
      EXPECT_EQ(from_object->at("a").agg.debug_string(), from_array->at("a").agg.debug_string());
    }
  }
}

// Pins the exact text, because callers may compare or log it.
TEST(AggregationRequestTest, DebugFormNamesTheVariantAndItsParameters) {
  auto result = read(R"({"a":{"terms":{"field":"f","size":3,"missing":1.5}}})");
  ASSERT_TRUE(result.has_value());
  // Optional fields show as Some(..) or None, and the key inside missing also names its type: 1.5
  // becomes Some(F64(1.5)).
  EXPECT_EQ(result->at("a").agg.debug_string(),
            "Terms(TermsAggregation { field: \"f\", size: Some(3), segment_size: None, "
            "show_term_doc_count_error: None, min_doc_count: None, order: None, missing: "
            "Some(F64(1.5)), include: None, exclude: None })");
  auto avg = read(R"({"a":{"avg":{"field":"p"}}})");
  ASSERT_TRUE(avg.has_value());
  // The outer name comes from the variant and the inner one from the request type; neither is the
  // request key "avg".
  EXPECT_EQ(avg->at("a").agg.debug_string(),
            "Average(AverageAggregation { field: \"p\", missing: None })");
}

}  // namespace
}  // namespace wendrix::aggregation
