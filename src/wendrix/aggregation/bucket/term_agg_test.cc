// Terms aggregations run end to end over real indexes: segment cuts with their error bounds,
// the choice of term map, keys per column type, missing buckets, include and exclude, and a
// model check against a plain grouping of the live documents.

#include "wendrix/aggregation/bucket/term_agg.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/agg_test_fixture.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/query/term_query.h"
#include "wendrix/tokenizer/raw_tokenizer.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture
using base::json::Value;

// Reports an absent key as a test failure but still returns a valid reference, a static null, so
// that the caller can go on without a crash.
const Value& member(const Value& v, std::string_view key) {
  static const Value null_value;
  const Value* found = v.find(key);
  EXPECT_NE(found, nullptr) << key;
  return found != nullptr ? *found : null_value;
}
// A value that is not an unsigned integer reads as UINT64_MAX, which fails the comparisons with
// real counts.
std::uint64_t u64_of(const Value& v) { return v.as_u64().value_or(UINT64_MAX); }
// Anything but an array reads as empty, so a wrong shape shows up as a wrong size.
const std::vector<Value>& array_of(const Value& v) {
  static const std::vector<Value> none;
  return v.as_array() != nullptr ? *v.as_array() : none;
}

// One document per inner list, with ids from 0 in list order. An empty list makes a document
// without a tag, which the missing tests rely on.
std::vector<Doc> tag_docs(const std::vector<std::vector<std::string>>& tags) {
  std::vector<Doc> out;
  std::uint64_t id = 0;
  for (const auto& t : tags) {
    Doc d;
    d.id = id++;
    d.body = "hello";
    d.t = t;
    out.push_back(std::move(d));
  }
  return out;
}

// Documents holding value v of field u, `count` of them for each (v, count).
std::vector<Doc> counted_u(const std::vector<std::pair<std::uint64_t, int>>& counts) {
  std::vector<Doc> out;
  std::uint64_t id = 0;
  for (const auto& [v, n] : counts) {
    for (int k = 0; k < n; ++k) {
      Doc d;
      d.id = id++;
      d.body = "hello";
      d.u = {v};
      out.push_back(std::move(d));
    }
  }
  return out;
}

TEST(TermsAggregationTest, ByteExactResultsAndSegmentCuts) {
  // Counts are a 3, b 2 and c 1. The segment keeps all three because segment_size defaults to ten
  // times size, so c is dropped at the end and adds 1 to the other documents without any error
  // bound.
  const TestIndex tags({tag_docs({{"a"}, {"b"}, {"a"}, {"c"}, {"b"}, {"a"}})});
  EXPECT_EQ(run(tags, R"({"t":{"terms":{"field":"t","size":2}}})"),
            R"({"t":{"buckets":[{"doc_count":3,"key":"a"},{"doc_count":2,"key":"b"}],)"
            R"("doc_count_error_upper_bound":0,"sum_other_doc_count":1}})");

  struct Case {
    const char* req;
    const char* want;
  };
  // In the ascending case the two smallest counts win, 3 and 5, and the other documents are 9 + 7
  // = 16. No error bound is printed there, as it is shown by default just for some orders.
  const TestIndex counts({counted_u({{1, 9}, {2, 7}, {3, 5}, {4, 3}})});
  const TestIndex by_key({counted_u({{1, 4}, {2, 5}, {3, 6}})});
  const Case cases[] = {
      // The segment keeps 9 and 7; the first term cut off bounds the error.
      {R"({"t":{"terms":{"field":"u","size":2,"segment_size":2}}})",
       R"({"t":{"buckets":[{"doc_count":9,"key":1},{"doc_count":7,"key":2}],)"
       R"("doc_count_error_upper_bound":5,"sum_other_doc_count":8}})"},
      {R"({"t":{"terms":{"field":"u","size":2}}})",
       R"({"t":{"buckets":[{"doc_count":9,"key":1},{"doc_count":7,"key":2}],)"
       R"("doc_count_error_upper_bound":0,"sum_other_doc_count":8}})"},
      {R"({"t":{"terms":{"field":"u","size":2,"order":{"_count":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":3,"key":4},{"doc_count":5,"key":3}],)"
       R"("sum_other_doc_count":16}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(counts, c.req), c.want) << c.req;
  // Ordered by a sub-aggregation, the segment keeps every term whatever its segment_size.
  const std::string by_avg =
      run(counts, R"({"t":{"terms":{"field":"u","size":1,"segment_size":1,)"
                  R"("order":{"a":"desc"}},"aggs":{"a":{"avg":{"field":"u"}}}}})");
  // The average of u within a bucket equals its key, so key 4 comes first although it has the
  // fewest documents. A cut by count to one term would have lost it.
  EXPECT_NE(by_avg.find(R"({"a":{"value":4.0},"doc_count":3,"key":4})"), std::string::npos)
      << by_avg;
  // The other three terms hold 9 + 7 + 5 = 21 documents.
  EXPECT_NE(by_avg.find(R"("sum_other_doc_count":21)"), std::string::npos) << by_avg;
  // By descending key the segment keeps key 3 and cuts keys 2 and 1. The bound is the count of key
  // 2, which is 5, and the others add up to 5 + 4 = 9.
  EXPECT_EQ(run(by_key, R"({"t":{"terms":{"field":"u","size":1,"segment_size":1,)"
                        R"("order":{"_key":"desc"},"show_term_doc_count_error":true}}})"),
            R"({"t":{"buckets":[{"doc_count":6,"key":3}],)"
            R"("doc_count_error_upper_bound":5,"sum_other_doc_count":9}})");
}

// Walks the limits between the map types and reads the choice from the collector's debug string,
// then runs the same request to see that the counts hold.
TEST(TermsAggregationTest, TermMapChoice) {
  // Value 0 occurs once and the largest value twice, so the bucket checked at the end has a count
  // of 2.
  auto u_docs = [](std::uint64_t max) { return counted_u({{0, 1}, {max, 2}}); };
  struct Case {
    std::uint64_t max;
    const char* req;
    const char* map;  // with the number of slots of parent bucket 0
  };
  // The number in brackets is what slots() reports before any document is collected. A vector has
  // one slot per id, so 99 gives 100. Pages for 2047 give 2048 / 1024 + 1 = 3. A hash table is
  // still empty and gives 0.
  const Case cases[] = {
      {99, R"({"t":{"terms":{"field":"u"}}})", "VecTermBucketsNoAgg(100)"},
      {99, R"({"t":{"terms":{"field":"u"},"aggs":{"a":{"avg":{"field":"u"}}}}})",
       "VecTermBuckets(100)"},
      {100, R"({"t":{"terms":{"field":"u"}}})", "PagedTermMap(1)"},
      {2047, R"({"t":{"terms":{"field":"u"}}})", "PagedTermMap(3)"},
      {8'000'000, R"({"t":{"terms":{"field":"u"}}})", "HashMapTermBuckets(0)"},
      // Nested under another terms aggregation: always hashed.
      {3, R"({"o":{"terms":{"field":"u"},"aggs":{"t":{"terms":{"field":"u"}}}}})",
       "HashMapTermBuckets(0)"},
  };
  for (const Case& c : cases) {
    const TestIndex idx({u_docs(c.max)});
    const core::Searcher searcher = idx.searcher();
    // The same context must serve both build steps: the first stores the request data in it, and
    // the collector reads the data back from there.
    AggregationsSegmentCtx ctx(
        AggContextParams(AggregationLimits(), tokenizer::TokenizerManager::default_()));
    const Aggregations req = request(c.req);
    // Each request has a single top-level aggregation, so the first entry is the whole request.
    const auto& [name, agg] = *req.begin();
    auto nodes = build_nodes(name, agg, searcher.segment_reader(0), 0, ctx, true);
    ASSERT_TRUE(nodes) << nodes.error().to_string();
    auto built = build_segment_agg_collectors_generic(ctx, *nodes);
    ASSERT_TRUE(built) << built.error().to_string();
    // The debug string includes the sub-aggregations, so the inner collector of the nested case is
    // found as well.
    EXPECT_NE((*built)->debug_string().find(c.map), std::string::npos)
        << c.max << ": " << (*built)->debug_string();
    // The map still counts right.
    const std::string out = run(idx, c.req);
    // The closing brace right after the key matters. In the nested case the outer bucket goes on
    // with its sub-result, so the match is the inner bucket.
    EXPECT_NE(out.find(R"("doc_count":2,"key":)" + std::to_string(c.max) + "}"), std::string::npos)
        << out;
  }
}

TEST(TermsAggregationTest, PagedMapYieldsTermsInOrder) {
  BucketIdProvider ids;
  // The largest id 3000 needs 3 page slots, each charged as an 8-byte pointer before any page
  // exists.
  PagedTermMap map(3000, ids, true);
  EXPECT_EQ(map.memory(), 8u * 3);
  // Ids are handed out by first appearance: term 2000 gets 0, term 5 gets 1, and counting 2000
  // again returns its old id.
  EXPECT_EQ(map.count(2000, ids), 0u);
  EXPECT_EQ(map.count(5, ids), 1u);
  EXPECT_EQ(map.count(2000, ids), 0u);
  // Terms 2000 and 5 lie on pages 1 and 0, so two pages were allocated. The repeated term added
  // nothing.
  EXPECT_EQ(map.memory(), 8u * 3 + 2 * PagedTermMap::kPageBytes);
  const TermEntries entries = std::move(map).into_vec();
  ASSERT_EQ(entries.size(), 2u);
  // Term 5 was counted second but comes out first, as the pages are walked in ascending order.
  EXPECT_EQ(entries[0].first, 5u);
  EXPECT_EQ(entries[0].second.count, 1u);
  EXPECT_EQ(entries[1].first, 2000u);
  EXPECT_EQ(entries[1].second.count, 2u);
  // A map that was never counted in has no pages and yields no entries.
  EXPECT_TRUE(std::move(PagedTermMap(10, ids, false)).into_vec().empty());
}

// One small index with a float, a bool, a date and an integer column checks how stored codes are
// turned back into keys.
TEST(TermsAggregationTest, KeysPerColumnType) {
  std::vector<Doc> docs;
  // Covers a whole number, a fraction, negative zero, a whole number that fits just the unsigned
  // range, and one beyond 64 bits.
  const double floats[] = {3.0, 2.5, -0.0, 1e19, 1e20};
  for (std::size_t n = 0; n < 5; ++n) {
    Doc d;
    d.id = n;
    d.f = {floats[n]};
    // Documents 0, 2 and 4 are true, giving 3 true and 2 false.
    d.b = {n % 2 == 0};
    // n / 3 is an integer division, so documents 0 to 2 fall on the first day and 3 and 4 on the
    // next.
    d.d = {1'704'067'200 + static_cast<std::int64_t>(n / 3) * 86'400};
    // Gives -2 to 2, so that the order across zero is checked too.
    d.i = {static_cast<std::int64_t>(n) - 2};
    docs.push_back(std::move(d));
  }
  const TestIndex idx({docs});
  struct Case {
    const char* field;
    const char* want;
  };
  const Case cases[] = {
      {"f",
       // -0.0 is the integer 0; whole floats within 64 bits become integers. The final stage
       // orders integer keys before float keys.
       R"({"t":{"buckets":[{"doc_count":1,"key":0},{"doc_count":1,"key":3},)"
       R"({"doc_count":1,"key":10000000000000000000},{"doc_count":1,"key":2.5},)"
       R"({"doc_count":1,"key":1e20}],"sum_other_doc_count":0}})"},
      {"b", R"({"t":{"buckets":[{"doc_count":2,"key":0,"key_as_string":"false"},)"
            R"({"doc_count":3,"key":1,"key_as_string":"true"}],"sum_other_doc_count":0}})"},
      {"i", R"({"t":{"buckets":[{"doc_count":1,"key":-2},{"doc_count":1,"key":-1},)"
            R"({"doc_count":1,"key":0},{"doc_count":1,"key":1},{"doc_count":1,"key":2}],)"
            R"("sum_other_doc_count":0}})"},
      {"d", R"({"t":{"buckets":[{"doc_count":3,"key":"2024-01-01T00:00:00Z"},)"
            R"({"doc_count":2,"key":"2024-01-02T00:00:00Z"}],"sum_other_doc_count":0}})"},
  };
  for (const Case& c : cases) {
    // Ordering by key makes the bucket order certain even though many counts are equal.
    const std::string req =
        std::string(R"({"t":{"terms":{"field":")") + c.field + R"(","order":{"_key":"asc"}}}})";
    EXPECT_EQ(run(idx, req), c.want) << c.field;
  }
}

TEST(TermsAggregationTest, ErrorsAndZeroCountTerms) {
  const TestIndex idx({tag_docs({{"a"}, {"b"}})});
  // The path is cut at the dot, so the message names x and not x.avg.
  EXPECT_EQ(run(idx, R"({"t":{"terms":{"field":"t","order":{"x.avg":"asc"}}}})"),
            "An invalid argument was passed: 'could not find aggregation with name x in metric "
            "sub_aggregations'");
  // Any other spelling of _count names a sub-aggregation.
  EXPECT_EQ(run(idx, R"({"t":{"terms":{"field":"t","order":{"_COUNT":"asc"}},)"
                     R"("aggs":{"y":{"avg":{"field":"u"}}}}})"),
            "An invalid argument was passed: 'could not find aggregation with name _COUNT in "
            "metric sub_aggregations'");

  // Ten dictionary terms, seven of them only in deleted documents; one document holds its
  // term twice.
  std::vector<Doc> docs = tag_docs(
      {{"t0", "t0"}, {"t1"}, {"t2"}, {"t3"}, {"t4"}, {"t5"}, {"t6"}, {"t7"}, {"t8"}, {"t9"}});
  // Documents 0, 4 and 9 stay alive. The other terms remain in the dictionary, where a request
  // with min_doc_count 0 can still find them.
  for (std::size_t n = 0; n < docs.size(); ++n) docs[n].alive = n == 0 || n == 4 || n == 9;
  const TestIndex dict({docs});
  // With the default min_doc_count of 1 the deleted terms do not appear, and t0 counts once
  // despite being stored twice.
  EXPECT_EQ(run(dict, R"({"t":{"terms":{"field":"t"}}})"),
            R"({"t":{"buckets":[{"doc_count":1,"key":"t0"},{"doc_count":1,"key":"t4"},)"
            R"({"doc_count":1,"key":"t9"}],"doc_count_error_upper_bound":0,)"
            R"("sum_other_doc_count":0}})");
  // segment_size is 10 times 10, so the zero-count fill is not stopped early and reaches all ten
  // dictionary terms.
  const std::string zero = run(
      dict, R"({"t":{"terms":{"field":"t","size":10,"min_doc_count":0,"order":{"_key":"asc"}}}})");
  EXPECT_EQ(zero,
            R"({"t":{"buckets":[{"doc_count":1,"key":"t0"},{"doc_count":0,"key":"t1"},)"
            R"({"doc_count":0,"key":"t2"},{"doc_count":0,"key":"t3"},{"doc_count":1,"key":"t4"},)"
            R"({"doc_count":0,"key":"t5"},{"doc_count":0,"key":"t6"},{"doc_count":0,"key":"t7"},)"
            R"({"doc_count":0,"key":"t8"},{"doc_count":1,"key":"t9"}],"sum_other_doc_count":0}})");
}

// A dictionary term that is not UTF-8 cannot be a key text: the aggregation fails with a
// corrupt-data error instead of stopping the thread.
TEST(TermsAggregationTest, TermsThatAreNotUtf8) {
  index::Index index = index_with_a_cut_term();
  auto reader = index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader.has_value());
  const AggregationCollector collector(request(R"({"c":{"terms":{"field":"t"}}})"), std::nullopt);
  auto out = reader->searcher().search(query::AllQuery(), collector);
  // The message is evaluated only when the assertion fails, and in that case `out` does hold a
  // value to print.
  ASSERT_FALSE(out.has_value()) << base::json::to_string_compact(to_json(*out));
  EXPECT_EQ(out.error().to_string(),
            "Data corrupted: 'Data corruption: invalid utf-8 in term dictionary term.'");
}

// Covers a missing key that is new, equal to a real term, of another type than the column, or
// filtered by include and exclude, as well as one below a parent bucket.
TEST(TermsAggregationTest, MissingBuckets) {
  // Documents 0..5: tags a, a, b, -, -, c; u only on the tagged ones but 5.
  std::vector<Doc> docs = tag_docs({{"a"}, {"a"}, {"b"}, {}, {}, {"c"}});
  // After the next two lines documents 0, 2 and 4 hold 0, document 1 holds 1, and documents 3 and
  // 5 have no value in u. That gives the counts 3, 1 and 2 of the numeric case.
  for (std::size_t n = 0; n < 5; ++n) docs[n].u = {n % 2};
  docs[3].u.clear();
  const TestIndex idx({docs});
  struct Case {
    const char* req;
    const char* want;
  };
  // Documents 3 and 4 have no tag, hence the count of 2 for "z", and 2 + 2 = 4 when the missing
  // key is "a". In the nested case they belong to no outer bucket, so only document 5 under "c"
  // counts as missing.
  const Case cases[] = {
      {R"({"t":{"terms":{"field":"t","missing":"z","order":{"_key":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":2,"key":"a"},{"doc_count":1,"key":"b"},)"
       R"({"doc_count":1,"key":"c"},{"doc_count":2,"key":"z"}],"sum_other_doc_count":0}})"},
      // The missing key is a real term: one bucket holds both.
      {R"({"t":{"terms":{"field":"t","missing":"a","order":{"_key":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":4,"key":"a"},{"doc_count":1,"key":"b"},)"
       R"({"doc_count":1,"key":"c"}],"sum_other_doc_count":0}})"},
      // A number as the missing key of a text column (text keys order before numbers).
      {R"({"t":{"terms":{"field":"t","missing":0,"order":{"_key":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":2,"key":"a"},{"doc_count":1,"key":"b"},)"
       R"({"doc_count":1,"key":"c"},{"doc_count":2,"key":0}],"sum_other_doc_count":0}})"},
      {R"({"t":{"terms":{"field":"t","missing":"z","include":["b"]}}})",
       R"({"t":{"buckets":[{"doc_count":1,"key":"b"}],"doc_count_error_upper_bound":0,)"
       R"("sum_other_doc_count":0}})"},
      {R"({"t":{"terms":{"field":"t","missing":"z","include":["b","z"],"order":{"_key":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":1,"key":"b"},{"doc_count":2,"key":"z"}],)"
       R"("sum_other_doc_count":0}})"},
      {R"({"t":{"terms":{"field":"t","missing":"z","exclude":"z|a","order":{"_key":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":1,"key":"b"},{"doc_count":1,"key":"c"}],)"
       R"("sum_other_doc_count":0}})"},
      // A number column with a text missing key: the separate missing collector counts 3 and 5.
      {R"({"t":{"terms":{"field":"u","missing":"none","order":{"_key":"asc"}}}})",
       R"({"t":{"buckets":[{"doc_count":2,"key":"none"},{"doc_count":3,"key":0},)"
       R"({"doc_count":1,"key":1}],"sum_other_doc_count":0}})"},
      // Under a parent bucket none of whose documents is missing, the bucket counts 0.
      {R"({"o":{"terms":{"field":"t","order":{"_key":"asc"}},"aggs":{"m":{"terms":)"
       R"({"field":"u","missing":"none","min_doc_count":0,"order":{"_key":"asc"}}}}}})",
       R"({"o":{"buckets":[{"doc_count":2,"key":"a","m":{"buckets":[{"doc_count":0,"key":"none"},)"
       R"({"doc_count":1,"key":0},{"doc_count":1,"key":1}],"sum_other_doc_count":0}},)"
       R"({"doc_count":1,"key":"b","m":{"buckets":[{"doc_count":0,"key":"none"},)"
       R"({"doc_count":1,"key":0}],"sum_other_doc_count":0}},)"
       R"({"doc_count":1,"key":"c","m":{"buckets":[{"doc_count":1,"key":"none"}],)"
       R"("sum_other_doc_count":0}}],"sum_other_doc_count":0}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(idx, c.req), c.want) << c.req;
}

// Checks that the memory a term map gains while collecting is charged to the limit and that the
// search fails with an error once it is exceeded.
TEST(TermsAggregationTest, MemoryLimit) {
  std::vector<std::pair<std::uint64_t, int>> counts;
  // The values reach 14997 in steps of 3, which touches 15 pages of 1024 ids. At 8320 bytes a
  // page, three pages already need 24960 bytes, more than the limit of 20000.
  for (std::uint64_t v = 0; v < 5000; ++v) counts.push_back({v * 3, 1});
  const TestIndex idx({counted_u(counts)});
  const core::Searcher searcher = idx.searcher();
  const AggregationCollector collector(
      request(R"({"t":{"terms":{"field":"u"}}})"),
      AggContextParams(AggregationLimits(20'000, kDefaultBucketLimit),
                       tokenizer::TokenizerManager::default_()));
  auto out = searcher.search(query::AllQuery(), collector);
  ASSERT_FALSE(out);
  // Just the start of the message is compared, as the amount in use depends on how many documents
  // each call collects.
  EXPECT_TRUE(out.error().to_string().starts_with(
      "Aborting aggregation because memory limit was exceeded. Limit: 20.00 KB, Current: "))
      << out.error().to_string();
}

// Random multi-segment indexes with deletions against a grouping of the live documents.
TEST(TermsAggregationTest, EqualsAPlainGroupingOfLiveDocuments) {
  // A fixed seed and plain remainders instead of a distribution keep the documents the same on
  // every platform.
  std::mt19937 rng(23);
  std::vector<std::vector<Doc>> segments;
  std::uint64_t next_id = 0;
  // Segments of different sizes make the final counts depend on merging, not on one segment alone.
  for (std::size_t size : {2500u, 400u, 90u}) {
    std::vector<Doc> docs;
    for (std::size_t n = 0; n < size; ++n) {
      Doc m;
      m.id = next_id++;
      m.body = rng() % 3 == 0 ? "hello" : "w";
      // A document gets 0, 1 or 2 values, and the two can be equal. This exercises missing values,
      // several values and duplicates in one index.
      for (auto k = rng() % 3; k > 0; --k) m.u.push_back(rng() % 40);
      for (auto k = rng() % 3; k > 0; --k) m.t.push_back("k" + std::to_string(rng() % 30));
      for (auto k = rng() % 2; k > 0; --k) m.i.push_back(static_cast<std::int64_t>(rng() % 300));
      // About one document in six is deleted, and the model below has to skip it just as the
      // search does.
      m.alive = rng() % 6 != 0;
      docs.push_back(std::move(m));
    }
    segments.push_back(std::move(docs));
  }
  const TestIndex idx(segments);

  // Brute force: per key, the live documents holding it, and the sum of their i values.
  struct Group {
    std::uint64_t count = 0;
    double i_sum = 0;
    std::uint64_t i_count = 0;
  };
  // Builds the expected groups without the aggregation code. The keys are written as JSON, text in
  // quotes and numbers bare, so that they compare directly with the keys in the output.
  auto group_by = [&](char field, bool with_missing) {
    std::map<std::string, Group> out;
    for (const auto& seg : segments) {
      for (const Doc& m : seg) {
        if (!m.alive) continue;
        std::vector<std::string> keys;
        if (field == 'u') {
          for (auto v : m.u) keys.push_back(std::to_string(v));
        } else {
          for (const auto& v : m.t) keys.push_back("\"" + v + "\"");
        }
        std::sort(keys.begin(), keys.end());
        // unique() removes equal neighbours only, which is why the keys are sorted first. A
        // document counts once per distinct key.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        // A document is missing when it has no key at all, so this adds the one key it will have.
        if (keys.empty() && with_missing) keys.push_back("\"none\"");
        for (const auto& k : keys) {
          Group& g = out[k];
          ++g.count;
          // Each i value is added to every group the document belongs to, as the stats
          // sub-aggregation sees the document once per bucket.
          for (auto v : m.i) {
            g.i_sum += static_cast<double>(v);
            ++g.i_count;
          }
        }
      }
    }
    return out;
  };

  for (char field : {'u', 't'}) {
    for (bool with_missing : {false, true}) {
      // At most 40 values of u or 30 of t exist, plus the missing key. A size of 100 therefore
      // keeps every group, and the output can be compared in full.
      const std::map<std::string, Group> want = group_by(field, with_missing);
      std::string req = std::string(R"({"t":{"terms":{"field":")") + field + R"(","size":100)" +
                        (with_missing ? R"(,"missing":"none")" : "") +
                        R"(},"aggs":{"s":{"stats":{"field":"i"}}}}})";
      auto parsed = base::json::parse(run(idx, req));
      ASSERT_TRUE(parsed) << req;
      const Value& t = member(*parsed, "t");
      const auto& buckets = array_of(member(t, "buckets"));
      // Equal sizes, together with the lookup of each key below, show that no group is lost or
      // invented.
      ASSERT_EQ(buckets.size(), want.size()) << req;
      // Starts at the maximum so that the first bucket passes; after that the counts must not
      // rise.
      std::uint64_t previous = UINT64_MAX;
      for (const auto& b : buckets) {
        const std::string key = base::json::to_string_compact(member(b, "key"));
        ASSERT_TRUE(want.contains(key)) << key;
        const Group& g = want.at(key);
        const auto count = u64_of(member(b, "doc_count"));
        EXPECT_EQ(count, g.count) << key;
        EXPECT_LE(count, previous);
        previous = count;
        EXPECT_EQ(u64_of(member(member(b, "s"), "count")), g.i_count) << key;
        // The fallback of -1 cannot equal an expected sum, since the i values are not negative.
        // The sums are whole numbers small enough to be exact in a double.
        EXPECT_DOUBLE_EQ(member(member(b, "s"), "sum").as_f64().value_or(-1), g.i_sum) << key;
      }
      // Nothing was cut, so no documents are left over and the error bound is zero.
      EXPECT_EQ(u64_of(member(t, "sum_other_doc_count")), 0u);
      EXPECT_EQ(u64_of(member(t, "doc_count_error_upper_bound")), 0u);

      // A small cut: every reported count within the error bound below the true count.
      std::string small = std::string(R"({"t":{"terms":{"field":")") + field +
                          R"(","size":3,"segment_size":4)" +
                          (with_missing ? R"(,"missing":"none")" : "") + "}}}";
      // Each segment now hands on at most four terms, so a term can be reported without its
      // documents from a segment that cut it.
      auto cut = base::json::parse(run(idx, small));
      ASSERT_TRUE(cut);
      const Value& ct = member(*cut, "t");
      const auto bound = u64_of(member(ct, "doc_count_error_upper_bound"));
      ASSERT_EQ(array_of(member(ct, "buckets")).size(), 3u);
      for (const auto& b : array_of(member(ct, "buckets"))) {
        const std::string key = base::json::to_string_compact(member(b, "key"));
        ASSERT_TRUE(want.contains(key)) << key;
        const auto count = u64_of(member(b, "doc_count"));
        // A cut can lose documents but not add any, so the reported count is at most the true one.
        EXPECT_LE(count, want.at(key).count) << key;
        // A term cut in a segment had no more documents there than the first term left out. With
        // counts 9, 7, 5, 3 cut after two, at most 5 are lost, so adding the bound must reach the
        // true count.
        EXPECT_GE(count + bound, want.at(key).count) << key;
      }
    }
  }
}

}  // namespace
}  // namespace wendrix::aggregation
