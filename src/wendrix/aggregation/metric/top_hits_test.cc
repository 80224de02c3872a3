// Top hits through the aggregation collector: rank order with absent values and ties across
// segments, from and size, docvalue fields and their globs, refused keys, the size cap, and a
// sort of the live documents of a multi-segment index with deletions.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "wendrix/aggregation/agg_test_fixture.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture

std::vector<Doc> docs_with_ui(std::initializer_list<std::pair<std::vector<std::uint64_t>,
                                                              std::int64_t>> values) {
  std::vector<Doc> out;
  std::uint64_t id = 0;
  for (const auto& [u, i] : values) {
    Doc d;
    d.id = id++;
    d.body = "hello";
    d.u = u;
    d.i = {i};
    out.push_back(std::move(d));
  }
  return out;
}

std::string top_hits(const TestIndex& idx, std::string_view body) {
  return run(idx, std::string(R"({"t": {"top_hits": )") + std::string(body) + "}}");
}

// The i values of the hits, in order.
std::vector<std::int64_t> hit_ids(const TestIndex& idx, std::string_view body) {
  auto out = idx.searcher().search(
      query::AllQuery(),
      AggregationCollector(request(std::string(R"({"t": {"top_hits": )") + std::string(body) + "}}"),
                           std::nullopt));
  EXPECT_TRUE(out) << out.error().to_string();
  std::vector<std::int64_t> ids;
  if (!out) return ids;
  const auto& hits = std::get<TopHitsResult>(std::get<MetricResult>(out->at("t").value).value).hits;
  for (const TopHitsVecEntry& hit : hits) {
    const auto& arr = std::get<OwnedValue::Array>(hit.docvalue_fields.at("i").storage());
    EXPECT_EQ(arr.size(), 1u);
    ids.push_back(arr.empty() ? -1 : std::get<std::int64_t>(arr[0].storage()));
  }
  return ids;
}

TEST(TopHitsAggregationTest, SizeFromAndOrder) {
  const TestIndex idx({docs_with_ui({{{5}, 0}, {{3}, 1}, {{9}, 2}, {{1}, 3}, {{7}, 4}})});
  struct Case {
    const char* body;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {R"({"size": 3, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})", {3, 1, 0}},
      {R"({"size": 3, "from": 1, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})", {1, 0, 4}},
      {R"({"size": 2, "sort": [{"u": "desc"}], "docvalue_fields": ["i"]})", {2, 4}},
      {R"({"size": 0, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})", {}},
      {R"({"size": 3, "from": 5, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})", {}},
      {R"({"size": 9, "from": 3, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})", {4, 2}},
      // No sort keys: the smallest document ids.
      {R"({"size": 2, "sort": [], "docvalue_fields": ["i"]})", {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(hit_ids(idx, c.body), c.want) << c.body;
  // Sort codes as codes, best first; no docvalue member without docvalue fields.
  EXPECT_EQ(top_hits(idx, R"({"size": 2, "sort": [{"u": "desc"}]})"),
            R"({"t":{"hits":[{"sort":[9]},{"sort":[7]}]}})");
}

TEST(TopHitsAggregationTest, AbsentValuesFirstAndTiesByAddressAcrossSegments) {
  // u absent in documents i=1 and i=3.
  const TestIndex idx({docs_with_ui({{{5}, 0}, {{}, 1}, {{9}, 2}, {{}, 3}})});
  EXPECT_EQ(hit_ids(idx, R"({"size": 3, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})"),
            (std::vector<std::int64_t>{1, 3, 0}));
  EXPECT_EQ(hit_ids(idx, R"({"size": 3, "sort": [{"u": "desc"}], "docvalue_fields": ["i"]})"),
            (std::vector<std::int64_t>{1, 3, 2}));
  // A multi-valued key sorts by the document's first value.
  const TestIndex multi({docs_with_ui({{{9, 1}, 0}, {{5}, 1}, {{7, 8}, 2}})});
  EXPECT_EQ(hit_ids(multi, R"({"size": 3, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})"),
            (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(top_hits(idx, R"({"size": 1, "sort": [{"u": "asc"}, {"i": "desc"}]})"),
            R"({"t":{"hits":[{"sort":[null,9223372036854775811]}]}})");

  // Equal keys everywhere: segment ordinal, then document id. The segments differ in size, so
  // the reader tells which one has ordinal 0.
  const TestIndex ties({docs_with_ui({{{5}, 10}, {{5}, 11}}),
                        docs_with_ui({{{5}, 20}, {{5}, 21}, {{5}, 22}})});
  const bool small_first = ties.searcher().segment_reader(0).max_doc() == 2;
  const std::vector<std::int64_t> want =
      small_first ? std::vector<std::int64_t>{10, 11, 20, 21}
                  : std::vector<std::int64_t>{20, 21, 22, 10};
  EXPECT_EQ(hit_ids(ties, R"({"size": 4, "sort": [{"u": "asc"}], "docvalue_fields": ["i"]})"),
            want);
}

TEST(TopHitsAggregationTest, DocvalueFieldsAndGlobs) {
  std::vector<Doc> docs = docs_with_ui({{{4, 2}, -1}, {{}, 7}});
  docs[0].t = {"x"};
  docs[0].ip = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}};
  const TestIndex idx({docs});
  // "i*" matches the columns i and ip; a document without a value gets an empty array; every
  // value of a multi-valued field is listed.
  EXPECT_EQ(top_hits(idx, R"({"size": 2, "sort": [{"i": "asc"}], "docvalue_fields": ["i*", "u",
                              "t"]})"),
            R"({"t":{"hits":[{"docvalue_fields":{"i":[-1],"ip":["1.2.3.4"],"t":["x"],)"
            R"("u":[4,2]},"sort":[9223372036854775807]},{"docvalue_fields":{"i":[7],"ip":[],)"
            R"("t":[],"u":[]},"sort":[9223372036854775815]}]}})");
  EXPECT_NE(top_hits(idx, R"({"size": 1, "sort": [], "docvalue_fields": ["i", "zz*"]})")
                .find("No fields matched the glob 'zz*' in docvalue_fields"),
            std::string::npos);
  EXPECT_NE(top_hits(idx, R"({"size": 1, "sort": [], "docvalue_fields": ["nosuch"]})")
                .find("No fields matched the glob 'nosuch' in docvalue_fields"),
            std::string::npos);
}

TEST(TopHitsAggregationTest, RefusedKeysAndTheSizeCap) {
  const TestIndex idx({docs_with_ui({{{1}, 0}})});
  struct Case {
    const char* body;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"size": 1, "sort": [], "explain": true})",
       "The `explain` parameter is not supported in the `top_hits` aggregation"},
      {R"({"size": 1, "sort": [], "version": true, "_source": true})",
       "The `_source` parameter is not supported, only `docvalue_fields` is supported in "
       "`top_hits` aggregation"},
      {R"({"size": 1, "sort": [], "highlight": null})", ""},
      {R"({"size": 1, "sort": [], "fields": null, "script_fields": ["x"]})",
       "The `script_fields` parameter is not supported, only `docvalue_fields` is supported"},
      {R"({"size": 60000, "from": 5001, "sort": []})", "must not exceed 65000"},
      {R"({"size": 18446744073709551615, "from": 1, "sort": []})", "must not exceed 65000"},
      {R"({"size": 60000, "from": 5000, "sort": []})", ""},
  };
  for (const Case& c : cases) {
    const std::string out = top_hits(idx, c.body);
    if (*c.error == 0) {
      EXPECT_EQ(out.rfind(R"({"t":{"hits":[)", 0), 0u) << c.body << ": " << out;
    } else {
      EXPECT_NE(out.find(c.error), std::string::npos) << c.body << ": " << out;
    }
  }
  // The candidate buffers, 2 x (size + from) per bucket, count against the memory limit.
  const AggregationCollector limited(
      request(R"({"t": {"top_hits": {"size": 60000, "from": 1000, "sort": []}}})"),
      AggContextParams(AggregationLimits(1'000'000, 65'000), tokenizer::TokenizerManager::default_()));
  auto charged = idx.searcher().search(query::AllQuery(), limited);
  ASSERT_FALSE(charged);
  EXPECT_NE(charged.error().to_string().find("memory limit was exceeded"), std::string::npos)
      << charged.error().to_string();

  // With no segment the empty result is built from the request, and refused the same way.
  const AggregationCollector collector(
      request(R"({"t": {"top_hits": {"size": 18446744073709551615, "from": 1, "sort": []}}})"),
      std::nullopt);
  auto none = collector.merge_fruits({});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("must not exceed 65000"), std::string::npos);
}

TEST(TopHitsAggregationTest, EqualsASortOfTheLiveDocuments) {
  std::mt19937_64 rng(170);
  std::vector<std::vector<Doc>> segments;
  std::int64_t next = 0;
  for (std::size_t size : {400u, 250u, 90u}) {
    std::vector<Doc> docs;
    for (std::size_t n = 0; n < size; ++n) {
      Doc m;
      m.id = static_cast<std::uint64_t>(next);
      m.body = "hello";
      m.i = {next++};
      if (rng() % 5 != 0) m.u = {rng() % 40};
      m.alive = rng() % 7 != 0;
      docs.push_back(std::move(m));
    }
    segments.push_back(std::move(docs));
  }
  const TestIndex idx(std::move(segments));
  // u descending, absent first; then i ascending, unique, so no tie reaches the address.
  std::vector<std::tuple<int, std::uint64_t, std::int64_t>> model;
  for (const auto& seg : idx.segments) {
    for (const Doc& m : seg) {
      if (!m.alive) continue;
      model.emplace_back(m.u.empty() ? 0 : 1, m.u.empty() ? 0 : ~m.u[0], m.i[0]);
    }
  }
  std::sort(model.begin(), model.end());
  for (auto [size, from] : {std::pair{10, 0}, std::pair{25, 130}, std::pair{1000, 5}}) {
    std::vector<std::int64_t> want;
    for (std::size_t k = from; k < model.size() && want.size() < static_cast<std::size_t>(size);
         ++k) {
      want.push_back(std::get<2>(model[k]));
    }
    const std::string body = R"({"size": )" + std::to_string(size) + R"(, "from": )" +
                             std::to_string(from) +
                             R"(, "sort": [{"u": "desc"}, {"i": "asc"}], "docvalue_fields": ["i"]})";
    EXPECT_EQ(hit_ids(idx, body), want) << body;
  }
}

}  // namespace
}  // namespace wendrix::aggregation
