#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/json.h"
#include "kvoril_fts/index/agg_rows.h"
#include "kvoril_fts/index/search_fast_fields_test_support.h"
#include "wendrix/query/all_query.h"

namespace kvoril_fts::index {
namespace {

using testing::body_has;
using testing::FastFieldIndex;
using testing::vfloat;
using testing::vint;
using testing::vstr;
using F = AggMetricFunc;
using Rows = std::vector<AggRow>;

constexpr std::int64_t k62 = std::int64_t{1} << 62;

// Rows in key order (Null first), so that answers compare whatever order the index gave.
Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end(),
            [](const AggRow& a, const AggRow& b) { return a.key.total_cmp(b.key) < 0; });
  return rows;
}

std::optional<Rows> answer(FastFieldIndex& f, const AggRequest& request,
                           const std::string& word = "x") {
  auto result = f.index().aggregate(body_has(word), request);
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  if (!result || !*result) return std::nullopt;
  return sorted(std::move(**result));
}

TEST(SearchAggregate, WithoutGroupByGivesOneRowWithExactLongMetrics) {
  FastFieldIndex f;
  f.put("a", "x", {{"price", vint(2)}});
  f.put("b", "x", {{"price", vint(3)}});
  f.put("c", "x", {});
  f.put("d", "y", {{"price", vint(100)}});
  f.commit();

  EXPECT_EQ(answer(f, {std::nullopt, {{F::kCount, std::nullopt}, {F::kSum, "price"}}}),
            (Rows{{Value(), 3, {vint(3), vint(5)}}}));
  EXPECT_EQ(answer(f, {}), (Rows{{Value(), 3, {}}}));
  // Nothing matches: still the one row, metrics without values Null.
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kCount, std::nullopt}, {F::kSum, "price"},
                                      {F::kValueCount, "price"}, {F::kAvg, "score"}}},
                   "nothing"),
            (Rows{{Value(), 0, {vint(0), Value(), vint(0), Value()}}}));
  // A Double column no matching document has: the sum is Null, not 0.
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kSum, "score"}, {F::kMin, "score"}}}),
            (Rows{{Value(), 3, {Value(), Value()}}}));
}

TEST(SearchAggregate, LongMetricsAreExactBeyondDoublePrecision) {
  FastFieldIndex f;
  f.put("a", "x", {{"price", vint(k62)}});
  f.put("b", "x", {{"price", vint(k62 - 1)}});
  f.put("c", "x", {{"price", vint(-3)}});
  f.put("d", "y", {{"price", vint(3)}});
  f.commit();
  const AggRequest request{std::nullopt,
                           {{F::kSum, "price"}, {F::kMin, "price"}, {F::kMax, "price"},
                            {F::kAvg, "price"}}};
  // 2^63 - 4 and 2^62 - 1 are not doubles; a float accumulation would give other values.
  EXPECT_EQ(answer(f, request),
            (Rows{{Value(), 3,
                   {vint(k62 + (k62 - 4)), vint(-3), vint(k62),
                    vfloat(static_cast<double>((2 * (k62 - 2)) / 3) + 0.0)}}}));

  // The same metrics grouped: the fold is exact per group too.
  const AggRequest grouped{AggGroupBy::keyword("brand"), request.metrics};
  EXPECT_EQ(answer(f, grouped),
            (Rows{{Value(), 3,
                   {vint(k62 + (k62 - 4)), vint(-3), vint(k62),
                    vfloat(static_cast<double>((2 * (k62 - 2)) / 3))}}}));
}

TEST(SearchAggregate, FloatSumsAreRoundedOnceWhateverTheOrder) {
  FastFieldIndex f;
  // Added one by one, 1e16 + 1 rounds back to 1e16 twice; the exact total 1e16 + 2 is a double.
  f.put("1", "x", {{"score", vfloat(1e16)}, {"brand", vstr("b")}});
  f.put("2", "x", {{"score", vfloat(1.0)}, {"brand", vstr("b")}});
  f.put("3", "x", {{"score", vfloat(1.0)}, {"brand", vstr("b")}});
  f.commit();
  const std::vector<AggMetric> metrics{{F::kSum, "score"}, {F::kAvg, "score"}};
  const Rows expected{{Value(), 3, {vfloat(1e16 + 2), vfloat((1e16 + 2) / 3)}}};
  EXPECT_EQ(answer(f, {std::nullopt, metrics}), expected);
  auto grouped = answer(f, {AggGroupBy::keyword("brand"), metrics});
  ASSERT_TRUE(grouped.has_value());
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_EQ((*grouped)[0].values, expected[0].values);
}

TEST(SearchAggregate, LongSumOutsideSixtyFourBitsGivesNoAnswer) {
  FastFieldIndex f;
  f.put("a", "x", {{"price", vint(k62)}, {"brand", vstr("b")}});
  f.put("b", "x", {{"price", vint(k62 - 1)}, {"brand", vstr("b")}});
  f.put("c", "x", {{"price", vint(3)}, {"brand", vstr("b")}});
  f.commit();
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kSum, "price"}}}), std::nullopt);
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"), {{F::kSum, "price"}}}), std::nullopt);
  // The average of the same values needs no 64-bit total.
  auto avg = answer(f, {std::nullopt, {{F::kAvg, "price"}}});
  ASSERT_TRUE(avg.has_value());
  EXPECT_EQ((*avg)[0].values[0], vfloat(3074457345618258602.0 + 2.0 / 3.0));
}

TEST(SearchAggregate, FoldMergesGroupsAcrossSegments) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", vstr("a")}, {"score", vfloat(1.5)}});
  f.put("2", "x", {{"brand", vstr("b")}, {"score", vfloat(2.0)}});
  f.commit();
  f.put("3", "x", {{"brand", vstr("b")}, {"score", vfloat(-4.0)}});
  f.put("4", "x", {{"brand", vstr("c")}});
  f.put("5", "x", {{"score", vfloat(8.0)}});
  f.commit();
  ASSERT_EQ(f.segments(), 2u);
  const AggRequest request{AggGroupBy::keyword("brand"),
                           {{F::kCount, std::nullopt}, {F::kValueCount, "score"},
                            {F::kSum, "score"}, {F::kAvg, "score"}, {F::kMin, "score"},
                            {F::kMax, "score"}}};
  EXPECT_EQ(answer(f, request),
            (Rows{{Value(), 1, {vint(1), vint(1), vfloat(8), vfloat(8), vfloat(8), vfloat(8)}},
                  {vstr("a"), 1, {vint(1), vint(1), vfloat(1.5), vfloat(1.5), vfloat(1.5), vfloat(1.5)}},
                  {vstr("b"), 2, {vint(2), vint(2), vfloat(-2), vfloat(-1), vfloat(-4), vfloat(2)}},
                  {vstr("c"), 1, {vint(1), vint(0), Value(), Value(), Value(), Value()}}}));
}

TEST(SearchAggregate, SegmentsWithoutTheColumnsJoinTheGroupWithoutValue) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", vstr("a")}, {"price", vint(4)}, {"score", vfloat(1)}});
  f.commit();
  f.put("2", "x", {});
  f.put("3", "x", {});
  f.commit();
  ASSERT_EQ(f.segments(), 2u);
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"),
                       {{F::kSum, "price"}, {F::kMax, "score"}, {F::kValueCount, "price"}}}),
            (Rows{{Value(), 2, {Value(), Value(), vint(0)}}, {vstr("a"), 1, {vint(4), vfloat(1), vint(1)}}}));
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kSum, "price"}, {F::kCount, std::nullopt}}}),
            (Rows{{Value(), 3, {vint(4), vint(3)}}}));
}

TEST(SearchAggregate, NanInADoubleGroupIsSummedButNeverMinOrMax) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", vstr("g")}, {"score", vfloat(std::nan(""))}});
  f.put("2", "x", {{"brand", vstr("g")}, {"score", vfloat(1.0)}});
  f.commit();
  auto rows = answer(f, {AggGroupBy::keyword("brand"),
                         {{F::kMin, "score"}, {F::kMax, "score"}, {F::kSum, "score"},
                          {F::kValueCount, "score"}}});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& v = (*rows)[0].values;
  EXPECT_EQ(v[0], vfloat(1.0));
  EXPECT_EQ(v[1], vfloat(1.0));
  ASSERT_NE(v[2].get_float(), nullptr);
  EXPECT_TRUE(std::isnan(*v[2].get_float()));
  EXPECT_EQ(v[3], vint(2));
}

TEST(SearchAggregate, KeywordCountsComeFromTheLibraryWithTheMissingGroup) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", vstr("acme")}, {"title", vstr("Red Fox")}});
  f.put("2", "x", {{"brand", vstr("acme")}, {"title", vstr("Red Fox")}});
  f.put("3", "x", {{"brand", vstr("zeta")}});
  f.put("4", "x", {});
  f.put("5", "y", {{"brand", vstr("other")}});
  f.commit();
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"), {{F::kCount, std::nullopt}}}),
            (Rows{{Value(), 1, {vint(1)}}, {vstr("acme"), 2, {vint(2)}}, {vstr("zeta"), 1, {vint(1)}}}));
  // A text column with a keyword sub-field groups by the whole text.
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("title"), {}}),
            (Rows{{Value(), 2, {}}, {vstr("Red Fox"), 2, {}}}));
}

TEST(SearchAggregate, LibraryMetricsWithoutGroupBy) {
  FastFieldIndex f;
  for (int i = 0; i < 10; ++i) {
    f.put("k" + std::to_string(i), "x",
          {{"brand", vstr(i % 2 == 0 ? "even" : "odd")}, {"score", vfloat(i * 0.5)}});
  }
  f.commit();
  EXPECT_EQ(answer(f, {std::nullopt,
                       {{F::kCountDistinct, "brand"}, {F::kApproxCountDistinct, "brand"},
                        {F::kValueCount, "score"}, {F::kCount, "score"}}}),
            (Rows{{Value(), 10, {vint(2), vint(2), vint(10), vint(10)}}}));
  // Float extremes come from the fold, which puts -0.0 below 0.0 as the rows do; distinct
  // doubles are left to the rows, the library making one value of -0.0 and 0.0.
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kMin, "score"}, {F::kMax, "score"}}}),
            (Rows{{Value(), 10, {vfloat(0), vfloat(4.5)}}}));
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kCountDistinct, "score"}}}), std::nullopt);
}

TEST(SearchAggregate, DistinctCountBeyondTheBucketBoundGivesNoAnswer) {
  FastFieldIndex f;
  for (int i = 0; i < 65'537; ++i) {
    f.put("k" + std::to_string(i), "x", {{"price", vint(i)}});
  }
  f.commit();
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kCountDistinct, "price"}}}), std::nullopt);
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kValueCount, "price"}}}),
            (Rows{{Value(), 65'537, {vint(65'537)}}}));
}

TEST(SearchAggregate, DateHistogramBucketsEveryDatedMatch) {
  FastFieldIndex f;
  const std::int64_t hour = 3'600'000;
  f.put("1", "x", {{"ts", Value::from_timestamp(10 * hour + 5)}});
  f.put("2", "x", {{"ts", Value::from_timestamp(10 * hour + hour - 1)}});
  f.put("3", "x", {{"ts", vint(12 * hour)}});
  f.put("4", "y", {});
  f.commit();
  EXPECT_EQ(answer(f, {AggGroupBy::date_histogram("ts", hour), {{F::kCount, std::nullopt}}}),
            (Rows{{Value::from_timestamp(10 * hour), 2, {vint(2)}},
                  {Value::from_timestamp(12 * hour), 1, {vint(1)}}}));
  // A width that is not whole seconds still buckets by the rows' milliseconds.
  f.put("5", "z", {{"ts", Value::from_timestamp(1'700)}});
  f.commit();
  EXPECT_EQ(answer(f, {AggGroupBy::date_histogram("ts", 1'500), {}}, "z"),
            (Rows{{Value::from_timestamp(1'500), 1, {}}}));
  // A matching document without a date belongs to no bucket.
  EXPECT_EQ(answer(f, {AggGroupBy::date_histogram("ts", hour), {}}, "x OR y"), std::nullopt);
}

TEST(SearchAggregate, RequestsTheIndexCannotAnswer) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", vstr("a")}, {"price", vint(1)}, {"ts", vint(5)}, {"note", vstr("n")}});
  f.commit();
  const struct {
    const char* name;
    AggRequest request;
  } cases[] = {
      {"group by a long column", {AggGroupBy::keyword("price"), {}}},
      {"group by a text column without keyword field", {AggGroupBy::keyword("note"), {}}},
      {"date histogram over a keyword", {AggGroupBy::date_histogram("brand", 10), {}}},
      {"date histogram of width 0", {AggGroupBy::date_histogram("ts", 0), {}}},
      {"date histogram with a sum", {AggGroupBy::date_histogram("ts", 10), {{F::kSum, "price"}}}},
      {"keyword group with a distinct count",
       {AggGroupBy::keyword("brand"), {{F::kSum, "price"}, {F::kCountDistinct, "price"}}}},
      {"keyword group with a sum over a keyword", {AggGroupBy::keyword("brand"), {{F::kSum, "brand"}}}},
      {"keyword group with a sum without column", {AggGroupBy::keyword("brand"), {{F::kSum, std::nullopt}}}},
      {"sum over a keyword", {std::nullopt, {{F::kSum, "brand"}}}},
      {"sum over an unknown column", {std::nullopt, {{F::kValueCount, "nope"}}}},
      {"distinct count over a date", {std::nullopt, {{F::kCountDistinct, "ts"}}}},
      {"long sum beside a distinct count", {std::nullopt, {{F::kSum, "price"}, {F::kApproxCountDistinct, "brand"}}}},
      {"float average beside a distinct count", {std::nullopt, {{F::kAvg, "score"}, {F::kCountDistinct, "brand"}}}},
  };
  for (const auto& c : cases) {
    auto result = f.index().aggregate(body_has("x"), c.request);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(*result, std::nullopt) << c.name;
  }

  auto unknown = f.index().aggregate(body_has("x"), {AggGroupBy::keyword("nope"), {}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            FtsError::invalid("GROUP BY column 'nope' is not on the search index — declare it as "
                              "a keyword fast field (WITH ('nope.type' = 'keyword') + REBUILD "
                              "SEARCH INDEX) to group index-side, or group without a search "
                              "predicate"));
}

TEST(SearchAggregate, ValuesARowHoldsAsOneArrayGiveNoAnswer) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", Value::from_array({vstr("a"), vstr("b")})}, {"price", vint(1)}});
  f.put("2", "x", {{"brand", vstr("a")}, {"price", Value::from_array({vint(1), vint(2)})}});
  f.commit();
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"), {{F::kCount, std::nullopt}}}), std::nullopt);
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"), {{F::kSum, "price"}}}), std::nullopt);
  EXPECT_EQ(answer(f, {std::nullopt, {{F::kValueCount, "price"}}}), std::nullopt);
}

TEST(SearchAggregate, AKeywordTermEqualToTheMissingMarkerGivesNoLibraryAnswer) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", vstr("__kvoril_missing__")}});
  f.put("2", "x", {});
  f.commit();
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"), {{F::kCount, std::nullopt}}}), std::nullopt);
  // The fold keeps the two groups apart.
  EXPECT_EQ(answer(f, {AggGroupBy::keyword("brand"), {{F::kValueCount, "price"}}}),
            (Rows{{Value(), 1, {vint(0)}}, {vstr("__kvoril_missing__"), 1, {vint(0)}}}));
}

TEST(SearchAggregate, RingArcsRestrictTheDocuments) {
  FastFieldIndex f;
  for (int i = 0; i < 20; ++i) f.put("k" + std::to_string(i), "x", {{"price", vint(1)}});
  f.commit();
  const AggRequest request{std::nullopt, {{F::kCount, std::nullopt}, {F::kSum, "price"}}};
  const std::vector<RingArc> everything{{0, UINT64_MAX}};
  const std::vector<RingArc> lower_half{{0, UINT64_MAX / 2}};
  const std::vector<RingArc> nothing{{5, 4}};
  auto count_in = [&](const std::vector<RingArc>& arcs) {
    auto rows = f.index().aggregate(body_has("x"), request, arcs);
    EXPECT_TRUE(rows.has_value() && rows->has_value());
    return (**rows)[0].count;
  };
  EXPECT_EQ(count_in(everything), 20u);
  EXPECT_EQ(count_in(nothing), 0u);
  const std::uint64_t lower = count_in(lower_half);
  EXPECT_GT(lower, 0u);
  EXPECT_LT(lower, 20u);
  auto rows = f.index().aggregate(body_has("x"), request, lower_half);
  EXPECT_EQ((**rows)[0].values, (std::vector<Value>{vint(static_cast<std::int64_t>(lower)),
                                                    vint(static_cast<std::int64_t>(lower))}));
}

SearchIndex::ColumnKind kinds() {
  return [](std::string_view name) -> std::optional<FieldType> {
    if (name == "l") return FieldType::kLong;
    if (name == "d") return FieldType::kDouble;
    if (name == "k") return FieldType::kKeyword;
    return std::nullopt;
  };
}

std::optional<Rows> rows_of(const std::string& json, std::uint64_t total, const AggRequest& request) {
  auto parsed = base::json::parse(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  return agg_rows_from_library(*parsed, total, request, kinds());
}

TEST(SearchAggregateRows, ValuesFollowTheResultRules) {
  const AggRequest request{std::nullopt,
                           {{F::kApproxCountDistinct, "k"}, {F::kApproxCountDistinct, "k"},
                            {F::kValueCount, "l"}, {F::kSum, "l"}, {F::kSum, "d"},
                            {F::kMin, "l"}, {F::kAvg, "l"}, {F::kCountDistinct, "k"},
                            {F::kMax, "d"}, {F::kSum, std::nullopt}}};
  const std::string json = R"({"m0":{"value":41.5},"m1":{"value":-2.5},"m2":{"value":7.0},
      "m3":{"value":1e30},"m3n":{"value":2},"m4":{"value":1.25},"m4n":{"value":0},
      "m5":{"value":-3.9},"m6":{"value":2.5},"m7":{"buckets":[{},{},{}],"sum_other_doc_count":0},
      "m8":{"value":null}})";
  EXPECT_EQ(rows_of(json, 4, request),
            (Rows{{Value(), 4,
                   {vint(42), vint(-3), vint(7), vint(INT64_MAX), Value(), vint(-3), vfloat(2.5),
                    vint(3), Value(), Value()}}}));
  EXPECT_EQ(rows_of(R"({"m0":{"buckets":[],"sum_other_doc_count":5}})", 1,
                    {std::nullopt, {{F::kCountDistinct, "k"}}}),
            std::nullopt);
}

TEST(SearchAggregateRows, BucketsMustAccountForEveryMatch) {
  const AggRequest keyword{AggGroupBy::keyword("k"), {{F::kCount, std::nullopt}}};
  const AggRequest dates{AggGroupBy::date_histogram("t", 10), {}};
  const struct {
    const char* name;
    std::string json;
    std::uint64_t total;
    const AggRequest* request;
    std::optional<Rows> expected;
  } cases[] = {
      {"terms with the missing bucket",
       R"({"g":{"buckets":[{"key":"a","doc_count":2},{"key":"__kvoril_missing__","doc_count":1},{"key":"z","doc_count":0}],"sum_other_doc_count":0}})",
       3, &keyword, Rows{{vstr("a"), 2, {vint(2)}}, {Value(), 1, {vint(1)}}}},
      {"groups cut off",
       R"({"g":{"buckets":[{"key":"a","doc_count":2}],"sum_other_doc_count":1}})", 3, &keyword,
       std::nullopt},
      {"counts above the total",
       R"({"g":{"buckets":[{"key":"a","doc_count":2},{"key":"b","doc_count":2}],"sum_other_doc_count":0}})",
       3, &keyword, std::nullopt},
      {"no buckets array", R"({"g":{"buckets":{}}})", 0, &keyword, std::nullopt},
      {"nothing matched", R"({"g":{"buckets":[]}})", 0, &keyword, Rows{}},
      {"a bucket without a count is skipped",
       R"({"g":{"buckets":[{"key":"a","doc_count":-1},{"key":"b","doc_count":1}]}})", 1, &keyword,
       Rows{{vstr("b"), 1, {vint(1)}}}},
      {"date keys", R"({"g":{"buckets":[{"key":20.0,"doc_count":1},{"key":30,"doc_count":0}]}})", 1,
       &dates, Rows{{Value::from_timestamp(20), 1, {}}}},
      {"a date key that is not a number", R"({"g":{"buckets":[{"key":"20","doc_count":1}]}})", 1,
       &dates, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.json, c.total, *c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace kvoril_fts::index

namespace kvoril_fts::index {
namespace {

std::optional<Rows> fold_all(FastFieldIndex& f, std::optional<std::string_view> group,
                             const AggRequest& request) {
  const auto searcher = f.index().reader().searcher();
  const wendrix::query::AllQuery all;
  const SearchIndex::ColumnKind kind = [&](std::string_view name) -> std::optional<FieldType> {
    for (const auto& c : f.index().columns()) {
      if (c.name == name) return c.field_type;
    }
    return std::nullopt;
  };
  auto rows = SearchIndex::grouped_metrics_fold(searcher, all, group, request, kind);
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  if (!rows || !*rows) return std::nullopt;
  return sorted(std::move(**rows));
}

TEST(GroupedMetricsFold, ADocumentCountsOnceInEachOfItsDistinctTerms) {
  FastFieldIndex f;
  f.put("1", "x", {{"brand", Value::from_array({vstr("x"), vstr("y")})}, {"score", vfloat(1)}});
  f.put("2", "x", {{"brand", Value::from_array({vstr("x"), vstr("x")})}, {"score", vfloat(2)}});
  f.commit();
  EXPECT_EQ(fold_all(f, "brand", {std::nullopt, {{F::kCount, std::nullopt}, {F::kSum, "score"}}}),
            (Rows{{vstr("x"), 2, {vint(2), vfloat(3)}}, {vstr("y"), 1, {vint(1), vfloat(1)}}}));
}

TEST(GroupedMetricsFold, GroupsBeyondTheBoundGiveNoAnswer) {
  FastFieldIndex f;
  for (int i = 0; i < 65'536; ++i) f.put("k" + std::to_string(i), "x", {{"brand", vstr("t" + std::to_string(i))}});
  f.commit();
  const AggRequest request{std::nullopt, {{F::kValueCount, "price"}}};
  auto rows = fold_all(f, "brand", request);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 65'536u);
  f.put("extra", "x", {{"brand", vstr("new")}});
  f.commit();
  EXPECT_EQ(fold_all(f, "brand", request), std::nullopt);
}

}  // namespace
}  // namespace kvoril_fts::index
