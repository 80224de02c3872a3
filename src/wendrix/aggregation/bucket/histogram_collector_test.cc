// Histograms and date histograms run end to end: bucket positions, offsets, hard bounds, the
// build-time checks, date keys, and a plain grouping of the live documents.

#include "wendrix/aggregation/bucket/histogram_collector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/agg_test_fixture.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture

// Covers bucket keys, empty buckets and the checks made while the collector is built. Expected
// errors are compared as complete texts, so rewording a message breaks these cases.
TEST(HistogramCollectorTest, BucketsBoundsAndChecks) {
  const TestIndex p({docs_with_u({{5}, {12}, {15}, {37}})});
  // 5 falls to key 0, 12 and 15 to 10, and 37 to 30. No value falls in 20: that bucket is added by
  // the final conversion, because min_doc_count is absent.
  EXPECT_EQ(run(p, R"({"h":{"histogram":{"field":"u","interval":10}}})"),
            R"({"h":{"buckets":[{"doc_count":1,"key":0.0},{"doc_count":2,"key":10.0},)"
            R"({"doc_count":0,"key":20.0},{"doc_count":1,"key":30.0}]}})");

  // `body` is spliced into the request after the field name. `want` is either the result JSON or
  // the error text, since run returns both as a string.
  struct Case {
    std::vector<std::vector<double>> values;
    const char* body;
    const char* want;
  };
  // In the first case -5 has position floor(-0.5) = -1 and lands at -10, where truncation would
  // put it at 0, and min_doc_count 1 suppresses the empty buckets at 0 and 10. In the last case
  // the value 1 fills only key 0, and the extended bounds up to 20 add the empty buckets at 10 and
  // 20.
  const Case cases[] = {
      {{{25}, {-5}, {30}},
       R"("interval":10,"min_doc_count":1)",
       R"({"h":{"buckets":[{"doc_count":1,"key":-10.0},{"doc_count":1,"key":20.0},)"
       R"({"doc_count":1,"key":30.0}]}})"},
      {{{4}}, R"("interval":10,"offset":5)", R"({"h":{"buckets":[{"doc_count":1,"key":-5.0}]}})"},
      // Both bounds inclusive.
      {{{0}, {100}, {-0.5}, {100.5}},
       R"("interval":50,"hard_bounds":{"min":0,"max":100})",
       R"({"h":{"buckets":[{"doc_count":1,"key":0.0},{"doc_count":0,"key":50.0},)"
       R"({"doc_count":1,"key":100.0}]}})"},
      // Counts are per value.
      {{{1, 2}}, R"("interval":10)", R"({"h":{"buckets":[{"doc_count":2,"key":0.0}]}})"},
      {{{1}},
       R"("interval":0)",
       "An invalid argument was passed: 'interval must be a positive value'"},
      {{{1}},
       R"("interval":-1)",
       "An invalid argument was passed: 'interval must be a positive value'"},
      {{{1}},
       R"("interval":10,"hard_bounds":{"min":0,"max":100},"extended_bounds":{"min":-10,"max":100})",
       "An invalid argument was passed: 'extended_bounds have to be inside hard_bounds, "
       "extended_bounds: [-10,100], hard_bounds [0,100]'"},
      {{{1}},
       R"("interval":10,"min_doc_count":1,"extended_bounds":{"min":0,"max":20})",
       "An invalid argument was passed: 'Cannot set min_doc_count and extended_bounds at the "
       "same time'"},
      {{{1}},
       R"("interval":10,"min_doc_count":0,"extended_bounds":{"min":0,"max":20})",
       R"({"h":{"buckets":[{"doc_count":1,"key":0.0},{"doc_count":0,"key":10.0},)"
       R"({"doc_count":0,"key":20.0}]}})"},
  };
  for (const Case& c : cases) {
    // Each case gets its own index, so its expected counts depend on its own values alone.
    const TestIndex idx({docs_with_f(c.values)});
    const std::string req = std::string(R"({"h":{"histogram":{"field":"f",)") + c.body + "}}}";
    EXPECT_EQ(run(idx, req), c.want) << req;
  }
}

// Checks that date keys come back in milliseconds with a matching text, and that malformed
// durations are reported with the part that failed.
TEST(HistogramCollectorTest, DateHistograms) {
  std::vector<Doc> docs;
  // Times are in seconds: midnight on 2024-01-01, one hour later, and one minute past the next
  // midnight. Daily buckets therefore hold two documents and one.
  for (std::int64_t s : {1'704'067'200, 1'704'067'200 + 3600, 1'704'153'600 + 60}) {
    Doc d;
    d.id = docs.size();
    d.d = {s};
    docs.push_back(std::move(d));
  }
  const TestIndex idx({docs});
  struct Case {
    const char* body;
    const char* want;
  };
  // The OutOfBounds case is one millisecond above the largest accepted duration. In the "1.5h"
  // case the error quotes only ".5h", because the digits before it were already taken as the
  // number.
  const Case cases[] = {
      {R"("fixed_interval":"1d")",
       R"({"h":{"buckets":[{"doc_count":2,"key":1704067200000.0,)"
       R"("key_as_string":"2024-01-01T00:00:00Z"},{"doc_count":1,"key":1704153600000.0,)"
       R"("key_as_string":"2024-01-02T00:00:00Z"}]}})"},
      {R"("fixed_interval":"1w")", R"(Date histogram parse error: UnitNotRecognized("w"))"},
      {R"("fixed_interval":"1.5h")", R"(Date histogram parse error: UnitNotRecognized(".5h"))"},
      {R"("fixed_interval":"1d","offset":"")", R"(Date histogram parse error: InvalidOffset(""))"},
      {R"("fixed_interval":"9223372036855ms")",
       R"(Date histogram parse error: OutOfBounds("9223372036855ms"))"},
      {R"("calendar_interval":"1d","fixed_interval":"1d")",
       "An invalid argument was passed: '`calendar_interval` parameter \"1d\" in date histogram "
       "is unsupported, only `fixed_interval` is supported'"},
      {"", "An invalid argument was passed: 'fixed_interval in date histogram is missing'"},
  };
  for (const Case& c : cases) {
    // The last case has an empty body, and a comma without a following key would make the request
    // invalid JSON instead of testing the missing interval.
    const std::string req = std::string(R"({"h":{"date_histogram":{"field":"d")") +
                            (*c.body ? "," : "") + c.body + "}}}";
    EXPECT_EQ(run(idx, req), c.want) << req;
  }
  // A plain histogram over the date column reads its interval in milliseconds.
  const std::string hourly = run(idx, R"({"h":{"histogram":{"field":"d","interval":3600000,)"
                                      R"("min_doc_count":1}}})");
  // Looks only for the bucket of the second document: 1704067200000 + 3600000 = 1704070800000. The
  // surrounding buckets are not compared.
  EXPECT_NE(hourly.find(
                R"({"doc_count":1,"key":1704070800000.0,"key_as_string":"2024-01-01T01:00:00Z"})"),
            std::string::npos)
      << hourly;
}

// Compares the engine with a direct grouping computed from the same documents, across two
// segments, with deleted documents and with a histogram nested under a terms aggregation.
TEST(HistogramCollectorTest, EqualsAPlainGroupingOfLiveDocuments) {
  // The fixed seed makes each run use the same documents, so a failure can be repeated.
  std::mt19937 rng(24);
  std::vector<std::vector<Doc>> segments;
  std::uint64_t next_id = 0;
  for (std::size_t size : {2300u, 200u}) {
    std::vector<Doc> docs;
    for (std::size_t n = 0; n < size; ++n) {
      Doc m;
      m.id = next_id++;
      // Draws zero, one or two values, so documents without the field and documents with several
      // values both occur.
      for (auto k = rng() % 3; k > 0; --k) {
        // Gives multiples of 1/8 from -200 to 299.875, which doubles hold exactly, so no rounding
        // enters the input.
        m.f.push_back(static_cast<double>(static_cast<int>(rng() % 4000)) / 8 - 200);
      }
      m.t = {rng() % 2 == 0 ? "x" : "y"};
      m.alive = rng() % 5 != 0;
      docs.push_back(std::move(m));
    }
    segments.push_back(std::move(docs));
  }
  const TestIndex idx(segments);
  // Per tag, per bucket key (interval 7, offset 3): the live values.
  std::map<std::string, std::map<double, std::uint64_t>> want;
  for (const auto& seg : segments) {
    for (const Doc& m : seg) {
      if (!m.alive) continue;
      // Counts once per value, as the collector does. For -200 this gives floor(-203 / 7) * 7 + 3
      // = -200, a value lying exactly on a bucket's lower edge.
      for (double v : m.f) ++want[m.t[0]][std::floor((v - 3) / 7) * 7 + 3];
    }
  }
  // The terms level gives the histogram two parent buckets, so counts mixed between parents would
  // show up. min_doc_count 1 keeps out empty buckets, which `want` does not contain.
  const std::string out =
      run(idx, R"({"t":{"terms":{"field":"t"},"aggs":{"h":{"histogram":)"
               R"({"field":"f","interval":7,"offset":3,"min_doc_count":1}}}}})");
  auto parsed = base::json::parse(out);
  ASSERT_TRUE(parsed) << out;
  const auto* t = parsed->find("t");
  ASSERT_NE(t, nullptr);
  const auto* buckets = t->find("buckets")->as_array();
  ASSERT_NE(buckets, nullptr);
  // Without this check a missing tag would go unnoticed, because the loop visits only the tags
  // that were returned.
  ASSERT_EQ(buckets->size(), 2u);
  for (const auto& tb : *buckets) {
    const std::string tag = *tb.find("key")->as_string();
    const auto* hb = tb.find("h")->find("buckets")->as_array();
    ASSERT_NE(hb, nullptr);
    std::map<double, std::uint64_t> got;
    // The keys are whole numbers computed by the same formula on both sides, so comparing them as
    // exact doubles is sound.
    for (const auto& b : *hb) got[*b.find("key")->as_f64()] = *b.find("doc_count")->as_u64();
    EXPECT_EQ(got, want[tag]) << tag;
  }
}

}  // namespace
}  // namespace wendrix::aggregation
