/*
 * Checks the JSON forms of AggRequest and SortSpec through their public to_json and from_json.
 * Exact text is compared for writing, while reading is tried with tables of accepted and refused
 * inputs. Each table entry is run in a loop with its text attached to the failure message, so a
 * failing case can be told from the others.
 */
#include "kvoril_fts/agg_request.h"

#include <gtest/gtest.h>

#include "kvoril_fts/sort_spec.h"

namespace kvoril_fts {
namespace {

using F = AggMetricFunc;

// Covers both column states in one request: count without a column, which is written as null, and
// sum with one.
AggRequest keyword_count_sum() {
  return AggRequest{AggGroupBy::keyword("k"), {{F::kCount, std::nullopt}, {F::kSum, "x"}}};
}

// Each case is checked in both directions. The interval of -5 shows that the JSON layer does not
// judge the range of a width, and the column a"b shows that quotes are escaped on writing and
// restored on reading.
TEST(AggRequestJson, WritesCompactTextInFieldOrder) {
  const struct {
    AggRequest request;
    std::string text;
  } cases[] = {
      {keyword_count_sum(),
       R"({"group_by":{"Keyword":"k"},"metrics":[{"func":"count","column":null},{"func":"sum","column":"x"}]})"},
      {AggRequest{}, R"({"group_by":null,"metrics":[]})"},
      {AggRequest{AggGroupBy::date_histogram("ts", -5), {{F::kApproxCountDistinct, "a\"b"}}},
       R"({"group_by":{"DateHistogram":{"column":"ts","interval_ms":-5}},"metrics":[{"func":"approxcountdistinct","column":"a\"b"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.to_json(), c.text);
    auto back = AggRequest::from_json(c.text);
    // A fatal assertion, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.request) << c.text;
  }
}

TEST(AggRequestJson, EveryFunctionNameRoundTrips) {
  AggRequest request;
  // Codes 0 to 7 are cast to the enum and paired with columns c0 to c7, so a swapped or lost
  // metric breaks the final comparison.
  for (std::uint8_t code = 0; code < kAggMetricFuncNames.size(); ++code) {
    request.metrics.push_back({static_cast<F>(code), "c" + std::to_string(code)});
  }
  const std::string text = request.to_json();
  for (auto name : kAggMetricFuncNames) {
    // The closing quote belongs to the search text; without it "count" would also be found inside
    // "countdistinct".
    EXPECT_NE(text.find("\"func\":\"" + std::string(name) + "\""), std::string::npos) << name;
  }
  EXPECT_EQ(AggRequest::from_json(text).value(), request);
}

// In the array form position replaces the key: [{"Keyword":"k"},[["min","p"]]] is the group first,
// then a list holding one metric, itself written as function and column. The DateHistogram array
// ends in the lowest 64-bit integer, which must be read without loss.
TEST(AggRequestJson, ReadsTolerantForms) {
  const struct {
    std::string text;
    AggRequest expected;
  } cases[] = {
      {R"({"metrics":[]})", AggRequest{}},
      {R"({"metrics":[{"func":"count"}],"group_by":null})", AggRequest{std::nullopt, {{F::kCount, std::nullopt}}}},
      {R"({"metrics":[{"func":"count","column":null}]})", AggRequest{std::nullopt, {{F::kCount, std::nullopt}}}},
      {R"({"metrics":[{"func":{"sum":null},"column":"x"}]})", AggRequest{std::nullopt, {{F::kSum, "x"}}}},
      {R"({"extra":{"a":[1,2]},"metrics":[{"column":"x","func":"max","other":1}]})",
       AggRequest{std::nullopt, {{F::kMax, "x"}}}},
      {R"([{"Keyword":"k"},[["min","p"]]])", AggRequest{AggGroupBy::keyword("k"), {{F::kMin, "p"}}}},
      {R"({"group_by":{"DateHistogram":{"interval_ms":60000,"x":true,"column":"ts"}},"metrics":[]})",
       AggRequest{AggGroupBy::date_histogram("ts", 60000), {}}},
      {R"({"group_by":{"DateHistogram":["ts",-9223372036854775808]},"metrics":[]})",
       AggRequest{AggGroupBy::date_histogram("ts", INT64_MIN), {}}},
      {" {\"metrics\" : [ ] } ", AggRequest{}},
  };
  for (const auto& c : cases) {
    auto read = AggRequest::from_json(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Whole numbers written as 60000.0 or 1e3 are refused because the interval must be in integer
// form, and 9223372036854775808 is one above the 64-bit maximum. Unlike "group_by", "metrics" may
// not be left out. Text after the closing brace and empty text are refused as well.
TEST(AggRequestJson, RefusesMalformedRequests) {
  const char* cases[] = {
      R"({"group_by":null})",
      R"({"metrics":[{"func":"Count"}]})",
      R"({"metrics":[{"func":"median","column":"x"}]})",
      R"({"metrics":[{"column":"x"}]})",
      R"({"metrics":[{"func":{"sum":1}}]})",
      R"({"group_by":{"DateHistogram":{"column":"ts","interval_ms":60000.0}},"metrics":[]})",
      R"({"group_by":{"DateHistogram":{"column":"ts","interval_ms":1e3}},"metrics":[]})",
      R"({"group_by":{"DateHistogram":{"column":"ts","interval_ms":9223372036854775808}},"metrics":[]})",
      R"({"group_by":{"DateHistogram":{"column":"ts"}},"metrics":[]})",
      R"({"group_by":{"DateHistogram":{"column":"ts","column":"u","interval_ms":1}},"metrics":[]})",
      R"({"group_by":"Keyword","metrics":[]})",
      R"({"group_by":"DateHistogram","metrics":[]})",
      R"({"group_by":{"Terms":"k"},"metrics":[]})",
      R"({"group_by":{"Keyword":"k","DateHistogram":{"column":"ts","interval_ms":1}},"metrics":[]})",
      R"({"metrics":[],"metrics":[]})",
      R"({"group_by":null,"group_by":null,"metrics":[]})",
      R"({"metrics":[{"func":"count","func":"sum"}]})",
      R"({"metrics":[]} x)",
      R"({"metrics":{}})",
      "",
  };
  for (const char* text : cases) {
    auto read = AggRequest::from_json(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().kind(), FtsError::Kind::kInvalid) << text;
    EXPECT_FALSE(read.error().message().empty()) << text;
  }
  // Pins the reader's wording, which shows that its text reaches the FtsError unchanged enough to
  // name the repeated key.
  EXPECT_NE(AggRequest::from_json(R"({"metrics":[],"metrics":[]})").error().message().find(
                "duplicate field `metrics`"),
            std::string::npos);
}

// Members may come in either order, but both must be present, and the number 1 does not pass for a
// boolean.
TEST(SortSpecJson, RoundTripsAndNeedsBothMembers) {
  const SortSpec spec{"price", true};
  EXPECT_EQ(spec.to_json(), R"({"column":"price","descending":true})");
  EXPECT_EQ(SortSpec::from_json(spec.to_json()).value(), spec);
  EXPECT_EQ(SortSpec::from_json(R"({"descending":false,"column":"a"})").value(), (SortSpec{"a", false}));
  EXPECT_FALSE(SortSpec::from_json(R"({"column":"a"})").has_value());
  EXPECT_FALSE(SortSpec::from_json(R"({"column":"a","descending":1})").has_value());
}

}  // namespace
}  // namespace kvoril_fts
