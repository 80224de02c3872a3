// Range and filter aggregations end to end: gap filling, bucket bounds, key texts, the overlap
// and empty-list refusals, date bounds, parents without documents, sub-aggregations against a
// loop over the documents, and filter buckets per parent.

#include "wendrix/aggregation/bucket/range_collector.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/agg_test_fixture.h"
#include "wendrix/query/query_parser/query_parser.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture

TEST(RangeAggregationTest, BucketsCoverTheAxis) {
  const TestIndex f_idx({docs_with_f({{50}, {100}, {199.5}, {200}, {250}, {300}, {1e6}, {}})});
  struct Case {
    const TestIndex* idx;
    const char* req;
    const char* want;
  };
  const TestIndex u_idx({docs_with_u({{0}, {3}, {10}, {12, 13}})});
  const Case cases[] = {
      // The gap from 200 to 300 gets a bucket of its own; a value equal to `to` goes to the
      // next bucket.
      {&f_idx,
       R"({"r":{"range":{"field":"f","ranges":[{"to":100},{"from":100,"to":200},)"
       R"({"from":300}]}}})",
       R"({"r":{"buckets":[{"doc_count":1,"key":"*-100","to":100.0},)"
       R"({"doc_count":2,"from":100.0,"key":"100-200","to":200.0},)"
       R"({"doc_count":2,"from":200.0,"key":"200-300","to":300.0},)"
       R"({"doc_count":2,"from":300.0,"key":"300-*"}]}})"},
      // Requested keys replace the range text; ranges given out of order are sorted.
      {&f_idx,
       R"({"r":{"range":{"field":"f","ranges":[{"key":"high","from":250},)"
       R"({"key":"low","to":250}]}}})",
       R"({"r":{"buckets":[{"doc_count":4,"key":"low","to":250.0},)"
       R"({"doc_count":3,"from":250.0,"key":"high"}]}})"},
      {&f_idx, R"({"r":{"range":{"field":"f","ranges":[{"from":"12.5"}]}}})",
       R"({"r":{"buckets":[{"doc_count":0,"key":"*-12.5","to":12.5},)"
       R"({"doc_count":7,"from":12.5,"key":"12.5-*"}]}})"},
      // A bound given as text.
      {&f_idx, R"({"r":{"range":{"field":"f","ranges":[{"from":"199.5","to":"250.5"}]}}})",
       R"({"r":{"buckets":[{"doc_count":2,"key":"*-199.5","to":199.5},)"
       R"({"doc_count":3,"from":199.5,"key":"199.5-250.5","to":250.5},)"
       R"({"doc_count":2,"from":250.5,"key":"250.5-*"}]}})"},
      // On an unsigned column 0 is the open start: no "from", and an asterisk. Values count
      // one each, so a document with two values in one range adds two.
      {&u_idx, R"({"r":{"range":{"field":"u","ranges":[{"from":0,"to":10}]}}})",
       R"({"r":{"buckets":[{"doc_count":2,"key":"*-10","to":10.0},)"
       R"({"doc_count":3,"from":10.0,"key":"10-*"}]}})"},
      // Keyed output is a map by key.
      {&u_idx, R"({"r":{"range":{"field":"u","keyed":true,"ranges":[{"key":"a","to":5}]}}})",
       R"({"r":{"buckets":{"5-*":{"doc_count":3,"from":5.0,"key":"5-*"},)"
       R"("a":{"doc_count":2,"key":"a","to":5.0}}}})"},
      // A field without a numeric column counts nothing, its texts written as for U64.
      {&u_idx, R"({"r":{"range":{"field":"t","ranges":[{"from":1,"to":2}]}}})",
       R"({"r":{"buckets":[{"doc_count":0,"key":"*-1","to":1.0},)"
       R"({"doc_count":0,"from":1.0,"key":"1-2","to":2.0},)"
       R"({"doc_count":0,"from":2.0,"key":"2-*"}]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(*c.idx, c.req), c.want) << c.req;
  }
}

TEST(RangeAggregationTest, RefusedRanges) {
  const TestIndex u_idx({docs_with_u({{1}})});
  const TestIndex f_idx({docs_with_f({{1}})});
  struct Case {
    const TestIndex* idx;
    const char* req;
    const char* want;
  };
  const Case cases[] = {
      {&u_idx, R"({"r":{"range":{"field":"u","ranges":[{"from":0,"to":10},{"from":5,"to":20}]}}})",
       "An invalid argument was passed: 'Overlapping ranges not supported range "
       "InternalRangeAggregationRange { key: None, range: 0..10 }, range+1 "
       "InternalRangeAggregationRange { key: None, range: 5..20 }'"},
      // Bounds show in the column's u64 form: 0.0 is 2^63 on a float column.
      {&f_idx,
       R"({"r":{"range":{"field":"f","ranges":[{"key":"x","from":0,"to":10},)"
       R"({"from":5,"to":20}]}}})",
       "An invalid argument was passed: 'Overlapping ranges not supported range "
       "InternalRangeAggregationRange { key: Some(\"x\"), range: "
       "9223372036854775808..13845191154443747328 }, range+1 InternalRangeAggregationRange { "
       "key: None, range: 13840687554816376832..13849694754071117824 }'"},
      // A range whose from is above its to would cover the values of the range after it
      // (here 5 to 10) a second time.
      {&u_idx, R"({"r":{"range":{"field":"u","ranges":[{"from":10,"to":5}]}}})",
       "An invalid argument was passed: 'Overlapping ranges not supported range "
       "InternalRangeAggregationRange { key: None, range: 10..5 }, range+1 "
       "InternalRangeAggregationRange { key: None, range: 5..18446744073709551615 }'"},
      {&u_idx, R"({"r":{"range":{"field":"u","ranges":[]}}})",
       "An invalid argument was passed: 'range aggregation needs at least one range'"},
      // Also when the field has no column in the segment.
      {&u_idx, R"({"r":{"range":{"field":"nothing","ranges":[]}}})",
       "An invalid argument was passed: 'range aggregation needs at least one range'"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(*c.idx, c.req), c.want) << c.req;

  // The same checks without a search.
  EXPECT_EQ(
      extend_validate_ranges({RangeAggregationRange{std::nullopt, 1.0, 2.0}}, ColumnType::kStr)
          .error()
          .to_string(),
      "An invalid argument was passed: 'invalid field type'");
  auto full = extend_validate_ranges({RangeAggregationRange{std::nullopt, 3.0, 4.0},
                                      RangeAggregationRange{std::nullopt, 1.0, 2.0}},
                                     ColumnType::kU64);
  ASSERT_TRUE(full);
  std::vector<std::string> texts;
  for (const auto& r : *full) texts.push_back(*range_to_string(r, ColumnType::kU64));
  EXPECT_EQ(texts, (std::vector<std::string>{"*-1", "1-2", "2-3", "3-4", "4-*"}));

  // Many ranges, given in reverse, with a gap after each: every gap is closed, the list runs
  // from 0 to the open end without a hole, and the request costs no walk per gap.
  std::vector<RangeAggregationRange> many;
  for (int k = 50'000; k > 0; --k) {
    many.push_back(RangeAggregationRange{std::nullopt, 2.0 * k, 2.0 * k + 1});
  }
  auto closed = extend_validate_ranges(many, ColumnType::kU64);
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 100'001u);
  EXPECT_EQ(closed->front().from, 0u);
  EXPECT_EQ(closed->back().to, std::numeric_limits<std::uint64_t>::max());
  for (std::size_t n = 1; n < closed->size(); ++n) {
    ASSERT_EQ((*closed)[n].from, (*closed)[n - 1].to) << n;
    ASSERT_LT((*closed)[n].from, (*closed)[n].to) << n;
  }
}

TEST(RangeAggregationTest, DateBoundsAndEmptyParents) {
  std::vector<Doc> docs;
  for (std::int64_t secs : {1'704'067'199, 1'704'067'200, 1'704'153'600}) {
    Doc d;
    d.id = docs.size();
    d.body = "hello";
    d.d = {secs};
    docs.push_back(std::move(d));
  }
  const TestIndex idx({docs});
  // Date bounds are nanoseconds.
  EXPECT_EQ(run(idx, R"({"r":{"range":{"field":"d","ranges":[{"from":1704067200000000000,)"
                     R"("to":1704153600000000000}]}}})"),
            R"({"r":{"buckets":[{"doc_count":1,"key":"*-2024-01-01T00:00:00Z",)"
            R"("to":1.7040672e18,"to_as_string":"2024-01-01T00:00:00Z"},)"
            R"({"doc_count":1,"from":1.7040672e18,"from_as_string":"2024-01-01T00:00:00Z",)"
            R"("key":"2024-01-01T00:00:00Z-2024-01-02T00:00:00Z","to":1.7041536e18,)"
            R"("to_as_string":"2024-01-02T00:00:00Z"},)"
            R"({"doc_count":1,"from":1.7041536e18,"from_as_string":"2024-01-02T00:00:00Z",)"
            R"("key":"2024-01-02T00:00:00Z-*"}]}})");
  // Under a filter that matches nothing every range bucket is still there, at 0.
  EXPECT_EQ(run(idx,
                R"({"f":{"filter":"body:nothing","aggs":{"r":{"range":{"field":"d",)"
                R"("ranges":[{"key":"k","from":1704067200000000000}]}}}}})",
                index_tokenizers()),
            R"({"f":{"doc_count":0,"r":{"buckets":[{"doc_count":0,)"
            R"("key":"*-2024-01-01T00:00:00Z","to":1.7040672e18,)"
            R"("to_as_string":"2024-01-01T00:00:00Z"},{"doc_count":0,"from":1.7040672e18,)"
            R"("from_as_string":"2024-01-01T00:00:00Z","key":"k"}]}}})");
}

// Counts and a sum per bucket against a loop over the live documents, with the range at the
// top (per-bucket document lists) and nested in a terms aggregation, over several segments.
TEST(RangeAggregationTest, SubAggregationsMatchALoop) {
  std::mt19937 rng(20261219);
  std::vector<std::vector<Doc>> segments(3);
  std::uint64_t id = 0;
  for (auto& seg : segments) {
    for (int n = 0; n < 400; ++n) {
      Doc d;
      d.id = id++;
      d.body = "hello";
      const int values = static_cast<int>(rng() % 3);
      for (int v = 0; v < values; ++v) d.u.push_back(rng() % 1000);
      d.i = {static_cast<std::int64_t>(rng() % 5)};
      d.alive = rng() % 10 != 0;
      seg.push_back(std::move(d));
    }
  }
  const TestIndex idx(segments);
  for (int ranges : {3, 65}) {
    // Bounds every 15, leaving gaps between some of them.
    std::string list;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
    for (int r = 0; r < ranges; ++r) {
      const std::uint64_t from = static_cast<std::uint64_t>(r) * 15;
      const std::uint64_t to = from + (r % 2 == 0 ? 15 : 10);
      bounds.emplace_back(from, to);
      if (!list.empty()) list += ",";
      list += R"({"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) + "}";
    }
    const std::string range =
        R"({"range":{"field":"u","ranges":[)" + list + R"(]},"aggs":{"s":{"sum":{"field":"i"}}}})";
    // Expected count and sum per bucket key text, per terms key ("" for the top level).
    std::map<std::string, std::map<std::string, std::pair<std::uint64_t, double>>> want;
    auto text_of = [&](std::uint64_t v) {
      std::uint64_t from = 0;
      std::uint64_t to = UINT64_MAX;
      for (const auto& [f, t] : bounds) {
        if (v >= f && v < t) return (f == 0 ? "*" : std::to_string(f)) + "-" + std::to_string(t);
        if (f <= v) from = t;
        if (f > v && to == UINT64_MAX) to = f;
      }
      return (from == 0 ? "*" : std::to_string(from)) + "-" +
             (to == UINT64_MAX ? "*" : std::to_string(to));
    };
    for (const auto& seg : segments) {
      for (const Doc& d : seg) {
        if (!d.alive) continue;
        for (std::uint64_t v : d.u) {
          for (const std::string& parent : {std::string(), std::to_string(d.i[0])}) {
            auto& cell = want[parent][text_of(v)];
            cell.first += 1;
            cell.second += static_cast<double>(d.i[0]);
          }
        }
      }
    }
    const std::string req =
        R"({"top":)" + range + R"(,"by_i":{"terms":{"field":"i"},"aggs":{"r":)" + range + "}}}";
    const std::string out = run(idx, req);
    auto json = base::json::parse(out);
    ASSERT_TRUE(json.has_value()) << out;
    auto check = [&](const base::json::Value& buckets, const std::string& parent) {
      ASSERT_TRUE(buckets.as_array()) << out.substr(0, 300);
      std::size_t nonzero = 0;
      for (const auto& b : *buckets.as_array()) {
        const std::string key = *b.find("key")->as_string();
        const auto count = b.find("doc_count")->as_u64();
        ASSERT_TRUE(count.has_value());
        const auto it = want[parent].find(key);
        if (*count == 0) {
          EXPECT_TRUE(it == want[parent].end()) << parent << " " << key;
          continue;
        }
        ++nonzero;
        ASSERT_TRUE(it != want[parent].end()) << parent << " " << key;
        EXPECT_EQ(*count, it->second.first) << parent << " " << key;
        EXPECT_EQ(*b.find("s")->find("value")->as_f64(), it->second.second) << parent << key;
      }
      EXPECT_EQ(nonzero, want[parent].size()) << parent;
    };
    check(*json->find("top")->find("buckets"), "");
    for (const auto& t : *json->find("by_i")->find("buckets")->as_array()) {
      const std::string parent = std::to_string(*t.find("key")->as_u64());
      check(*t.find("r")->find("buckets"), parent);
    }
  }
}

TEST(FilterAggregationTest, BucketsPerParent) {
  std::vector<Doc> docs;
  const char* bodies[] = {"x y", "x", "y", "z", "x z"};
  for (std::uint64_t n = 0; n < 5; ++n) {
    Doc d;
    d.id = n;
    d.body = bodies[n];
    d.u = {n % 2};
    d.i = {static_cast<std::int64_t>(n * 10)};
    d.alive = n != 4;
    docs.push_back(std::move(d));
  }
  const TestIndex idx({docs});
  struct Case {
    const char* req;
    const char* want;
  };
  const Case cases[] = {
      // Two filters count independently; a document may be in both. The deleted "x z" is in
      // neither.
      {R"({"a":{"filter":"body:x"},"b":{"filter":"body:y"}})",
       R"({"a":{"doc_count":2},"b":{"doc_count":2}})"},
      {R"({"all":{"filter":"*","aggs":{"m":{"max":{"field":"i"}}}}})",
       R"({"all":{"doc_count":4,"m":{"value":30.0}}})"},
      // Per terms bucket, also where nothing matches.
      {R"({"t":{"terms":{"field":"u"},"aggs":{"x":{"filter":"body:x","aggs":{"m":{"min":{"field":"i"}}}},)"
       R"("none":{"filter":"body:nothing"}}}})",
       R"({"t":{"buckets":[{"doc_count":2,"key":0,"none":{"doc_count":0},)"
       R"("x":{"doc_count":1,"m":{"value":0.0}}},)"
       R"({"doc_count":2,"key":1,"none":{"doc_count":0},"x":{"doc_count":1,"m":{"value":10.0}}}],)"
       R"("doc_count_error_upper_bound":0,"sum_other_doc_count":0}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(idx, c.req, index_tokenizers()), c.want) << c.req;
  }
  // The run's analyzers are the index's when the caller gives them, else the default ones,
  // which do not know the body field's.
  EXPECT_EQ(run(idx, R"({"a":{"filter":"body:x"}})"),
            "An invalid argument was passed: 'The tokenizer '\"kv_words\"' for the field "
            "'\"body\"' is unknown'");

  // Without default fields a bare word is refused with the parser's own text.
  const query::QueryParser parser =
      query::QueryParser::new_(idx.index.schema(), {}, index_tokenizers());
  auto parsed = parser.parse_query("x");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(run(idx, R"({"a":{"filter":"x"}})", index_tokenizers()),
            "An invalid argument was passed: '" + parsed.error().text() + "'");
}

TEST(FilterAggregationTest, BuilderObjectsAreRefused) {
  struct Case {
    const char* req;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":{"filter":{"term":{"body":"x"}}}})",
       "Failed to deserialize QueryBuilder: missing field `type`"},
      {R"({"a":{"filter":{"type":"term","field":"body"}}})",
       "Failed to deserialize QueryBuilder: "},
      {R"({"a":{"filter":7}})", "Failed to deserialize QueryBuilder: "},
  };
  for (const Case& c : cases) {
    auto value = base::json::parse(c.req);
    ASSERT_TRUE(value.has_value());
    auto req = aggregations_from_json(std::move(*value));
    ASSERT_FALSE(req.has_value()) << c.req;
    EXPECT_EQ(req.error().message().rfind(c.want, 0), 0u) << req.error().message();
  }
}

}  // namespace
}  // namespace wendrix::aggregation
