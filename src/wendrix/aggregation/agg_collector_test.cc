// Aggregation runs over real indexes: request resolution against a segment, the collector
// tree's checks and memory charge, the collector's merge, and the stats kinds against a plain
// loop over the live documents of a multi-segment index with deletions.

#include "wendrix/aggregation/agg_collector.h"

#include <gtest/gtest.h>

#include "wendrix/aggregation/agg_test_fixture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/final_result.h"
#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/executor.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/query_parser/query_parser_error.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture
using schema::Field;
using schema::IndexRecordOption;
using schema::Term;

// The four documents hold the values 1 to 4, with two on the second document and none on the
// third, so a count per value (4) differs from a count per document with a value (3).
TEST(StatsCollectorTest, ValuesOfOneToFour) {
  const TestIndex idx({docs_with_u({{1}, {2, 3}, {}, {4}})});
  EXPECT_EQ(run(idx, R"({"s": {"stats": {"field": "u"}}})"),
            R"({"s":{"avg":2.5,"count":4,"max":4.0,"min":1.0,"sum":10.0}})");
  const std::string single = run(idx, R"({"a": {"avg": {"field": "u"}}, "c": {"value_count":
      {"field": "u"}}, "mn": {"min": {"field": "u"}}, "mx": {"max": {"field": "u"}},
      "su": {"sum": {"field": "u"}}})");
  EXPECT_EQ(single, R"({"a":{"value":2.5},"c":{"value":4.0},"mn":{"value":1.0},"mx":{"value":4.0},)"
                    R"("su":{"value":10.0}})");

  const core::Searcher searcher = idx.searcher();
  auto ext = searcher.search(
      query::AllQuery(),
      AggregationCollector(request(R"({"e": {"extended_stats": {"field": "u"}}})"), std::nullopt));
  ASSERT_TRUE(ext) << ext.error().to_string();
  const auto& e = std::get<ExtendedStats>(std::get<MetricResult>(ext->at("e").value).value);
  EXPECT_EQ(e.count, 4u);
  // 1 + 4 + 9 + 16 = 30. The population variance is 30 / 4 - 2.5 * 2.5 = 1.25, while the sampling
  // variance divides the squared deviations by one less: 5 / 3 = 1.666...
  EXPECT_EQ(e.sum_of_squares, 30.0);
  EXPECT_EQ(e.variance, 1.25);
  EXPECT_EQ(e.variance_sampling, 1.6666666666666667);
  EXPECT_EQ(e.std_deviation, 1.118033988749895);
  ASSERT_TRUE(e.std_deviation_bounds);
  // Without a sigma in the request the bounds lie two standard deviations from the mean: 2.5 + 2 *
  // 1.1180 = 4.7361.
  EXPECT_EQ(e.std_deviation_bounds->upper, 4.73606797749979);

  // One matching document reads its rows directly: every value of it.
  const query::TermQuery second(Term::from_field_u64(Field(kId), 1), IndexRecordOption::kBasic);
  auto one = searcher.search(
      second, AggregationCollector(request(R"({"s": {"stats": {"field": "u"}}})"), std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(base::json::to_string_compact(to_json(*one)),
            R"({"s":{"avg":2.5,"count":2,"max":3.0,"min":2.0,"sum":5.0}})");

  // A missing value counts once per document without a value; sigma 3 widens the bounds.
  EXPECT_EQ(run(idx, R"({"s": {"stats": {"field": "u", "missing": 10}}})"),
            R"({"s":{"avg":4.0,"count":5,"max":10.0,"min":1.0,"sum":20.0}})");
  auto wide = searcher.search(
      query::AllQuery(),
      AggregationCollector(request(R"({"e": {"extended_stats": {"field": "u", "sigma": 3}}})"),
                           std::nullopt));
  ASSERT_TRUE(wide);
  const auto& w = std::get<ExtendedStats>(std::get<MetricResult>(wide->at("e").value).value);
  EXPECT_DOUBLE_EQ(w.std_deviation_bounds->upper, 2.5 + 3 * std::sqrt(1.25));
}

// Sparse fields: u has one value in the whole segment, t has three values on two documents, d has
// one, and b has none.
TEST(StatsCollectorTest, OneValueEmptyFieldTextAndDates) {
  std::vector<Doc> docs(3);
  for (std::uint64_t n = 0; n < 3; ++n) {
    docs[n].id = n;
    docs[n].body = "hello";
  }
  docs[0].u = {7};
  docs[0].t = {"x", "y"};
  docs[1].t = {"x"};
  docs[2].d = {2};
  const TestIndex idx({docs});
  const core::Searcher searcher = idx.searcher();
  auto out = searcher.search(
      query::AllQuery(),
      AggregationCollector(
          request(R"({"e": {"extended_stats": {"field": "u"}}, "n": {"extended_stats":
              {"field": "nosuch"}}, "c": {"value_count": {"field": "t"}}, "dt": {"sum":
              {"field": "d"}}, "bl": {"avg": {"field": "b"}}})"),
          std::nullopt));
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& e = std::get<ExtendedStats>(std::get<MetricResult>(out->at("e").value).value);
  EXPECT_EQ(e.min, 7.0);
  EXPECT_EQ(e.max, 7.0);
  EXPECT_EQ(e.avg, 7.0);
  // A single value has a minimum, a maximum and a mean but no spread, so variance, deviation and
  // bounds are absent rather than zero.
  EXPECT_EQ(e.variance, std::nullopt);
  EXPECT_EQ(e.std_deviation, std::nullopt);
  EXPECT_EQ(e.std_deviation_bounds, std::nullopt);
  // An unknown field is no error: the result is there, with count 0 and no extremes.
  const auto& n = std::get<ExtendedStats>(std::get<MetricResult>(out->at("n").value).value);
  EXPECT_EQ(n.count, 0u);
  EXPECT_EQ(n.min, std::nullopt);
  // Unwraps a single-value result by request name. A wrong name or another result kind throws here
  // instead of comparing equal by chance.
  auto single = [&](const char* name) {
    return std::get<SingleMetricResult>(std::get<MetricResult>(out->at(name).value).value).value;
  };
  // Every text value counts; the text itself is never read as a number.
  EXPECT_EQ(single("c"), 3.0);
  // The document's d of 2 is aggregated as 2e9, the same factor of 1e9 that field_values applies
  // to its model.
  EXPECT_EQ(single("dt"), 2e9);
  // No document was given a b value, and an average over nothing is null, not 0.
  EXPECT_EQ(single("bl"), std::nullopt);
}

// A plain loop's summary of one field over the live documents a predicate keeps.
struct ModelStats {
  // One entry per value, not per document, so the size is the expected count and a document with
  // two values weighs twice.
  std::vector<double> values;
  double sum() const {
    double s = 0;
    for (double v : values) s += v;
    return s;
  }
};

// Turns one document's values for a field letter into the doubles that the aggregations are
// expected to see. An unknown letter gives an empty list, just like a document without a value.
std::vector<double> field_values(const Doc& m, char field) {
  std::vector<double> out;
  switch (field) {
    case 'u':
      for (auto v : m.u) out.push_back(static_cast<double>(v));
      break;
    case 'i':
      for (auto v : m.i) out.push_back(static_cast<double>(v));
      break;
    case 'f':
      out = m.f;
      break;
    case 'd':
      for (auto v : m.d) out.push_back(static_cast<double>(v) * 1e9);
      break;
    case 'b':
      // These 1s and 0s only matter by their number: the main test uses them for value_count and
      // leaves them out for the numeric kinds.
      for (bool v : m.b) out.push_back(v ? 1 : 0);
      break;
  }
  return out;
}

// The tolerance is relative, with an absolute floor near zero: a wanted 1e12 allows a difference
// of 1000, a wanted 0 allows 1e-9. Sums need it because adding doubles in another order, by
// segment or block, rounds differently.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(1e-9, std::abs(want) * 1e-9)) << what;
}

// Runs every stats kind on every field, with and without a missing value, through each mix of
// query, executor and scoring mode. Each answer must match one model computed from the source
// documents, so none of these choices may change a result.
TEST(AggregationCollectorTest, StatsKindsEqualAPlainLoopOverLiveDocuments) {
  // The fixed seed makes the documents the same on each run. Adding or reordering a draw below
  // changes all the data after it.
  std::mt19937 rng(86);
  std::vector<std::vector<Doc>> segments;
  std::uint64_t next_id = 0;
  // Segment 0 has more than 2048 live documents behind deletions (the buffered path), segment 1
  // no deletion (the block path).
  for (std::size_t size : {2600u, 300u, 150u}) {
    std::vector<Doc> docs;
    for (std::size_t n = 0; n < size; ++n) {
      Doc m;
      // Ids run on across segments, so each document has its own.
      m.id = next_id++;
      m.body = rng() % 3 == 0 ? "hello w1" : "w2";
      // Zero to two values per field, each equally likely, so about a third of the documents have
      // none and take the missing value.
      const auto count = [&] { return rng() % 3; };
      // The count is drawn once, in the loop's initializer, and not again on each pass.
      for (auto k = count(); k > 0; --k) m.u.push_back(rng() % 1000);
      for (auto k = count(); k > 0; --k)
        m.i.push_back(static_cast<std::int64_t>(rng() % 2001) - 1000);
      // Multiples of 1/8 from -300 to 949.875 are exact in a double, so these inputs carry no
      // rounding of their own.
      for (auto k = count(); k > 0; --k)
        m.f.push_back(static_cast<double>(rng() % 10000) / 8 - 300);
      for (auto k = count(); k > 0; --k) {
        m.d.push_back(1'600'000'000 + static_cast<std::int64_t>(rng() % 1'000'000));
      }
      for (auto k = count(); k > 0; --k) m.b.push_back(rng() % 2 == 0);
      // The current segment is not pushed yet, so a size of 1 means segment 1 is being filled.
      // Elsewhere about one document in seven is deleted, which leaves roughly 2230 of the 2600 in
      // segment 0, still above 2048.
      m.alive = segments.size() == 1 || rng() % 7 != 0;
      docs.push_back(std::move(m));
    }
    segments.push_back(std::move(docs));
  }
  const TestIndex idx(segments);
  const core::Searcher searcher = idx.searcher();
  // The path coverage depends on the three document lists staying three segments. If they were
  // merged into one, the results could still be right but segment 1 would no longer test the block
  // path.
  ASSERT_EQ(searcher.segment_readers().size(), 3u);

  // One request holds 5 fields * 7 kinds * 2 variants = 70 aggregations, named like "avg_u" and
  // "avg_u_m", where _m marks the variant with a missing value.
  std::string req_text = "{";
  const std::string fields = "uifdb";
  for (char f : fields) {
    const std::string name(1, f);
    for (const std::string kind :
         {"avg", "stats", "value_count", "extended_stats", "min", "max", "sum"}) {
      req_text +=
          "\"" + kind + "_" + name + "\": {\"" + kind + "\": {\"field\": \"" + name + "\"}},";
      req_text += "\"" + kind + "_" + name + "_m\": {\"" + kind + "\": {\"field\": \"" + name +
                  "\", \"missing\": 7}},";
    }
  }
  // Each entry ends in a comma, so the last one is overwritten with the closing brace.
  req_text.back() = '}';
  // The same collector serves all the runs below, so a run must leave nothing behind in it that
  // changes the next one.
  const AggregationCollector aggs(request(req_text), idx.index.tokenizers());

  const query::AllQuery all;
  const query::TermQuery hello(Term::from_field_text(Field(kBody), "hello"),
                               IndexRecordOption::kWithFreqs);
  auto pool = core::Executor::multi_thread(3, "agg-test-");
  ASSERT_TRUE(pool.has_value());
  core::Executor single = core::Executor::single_thread();
  // The casts give both pointers one type, without which the braced list could not be deduced.
  for (const query::Query* q :
       {static_cast<const query::Query*>(&all), static_cast<const query::Query*>(&hello)}) {
    const bool only_hello = q == &hello;
    for (const core::Executor* executor : {&single, &*pool}) {
      for (bool scored : {false, true}) {
        SCOPED_TRACE(std::string(only_hello ? "hello" : "all") +
                     (executor->is_single_thread() ? " single" : " pool") +
                     (scored ? " scored" : " unscored"));
        const query::ScoringMode mode =
            scored ? query::ScoringMode::enabled(searcher)
                   : query::ScoringMode::disabled(searcher.schema(), &searcher);
        // The aggregations run beside a count and a top-3 by u, so they must also hold when they
        // share one pass with other collectors.
        const collector::TupleCollector tuple(collector::Count(), aggs,
                                              collector::TopBySortKeyCollector<std::uint64_t>(
                                                  "u", collector::ComparatorEnum(), 0, 3));
        auto out = searcher.search_with_executor(*q, tuple, *executor, mode);
        ASSERT_TRUE(out) << out.error().to_string();
        const auto& [count, results, top] = *out;

        std::uint64_t live = 0;
        for (const auto& seg : idx.segments) {
          for (const Doc& m : seg) {
            // Bodies are "hello w1" or "w2", so a prefix test on the raw text picks the same
            // documents as the term query for hello.
            if (m.alive && (!only_hello || m.body.starts_with("hello"))) ++live;
          }
        }
        EXPECT_EQ(count, live);
        EXPECT_EQ(top.size(), 3u);

        for (char f : fields) {
          for (bool with_missing : {false, true}) {
            // Numeric kinds see no bool column; value_count sees it.
            for (bool counting : {false, true}) {
              // The model is rebuilt for each combination from the documents kept in the fixture,
              // so it shares no state with the search under test.
              ModelStats model;
              for (const auto& seg : idx.segments) {
                for (const Doc& m : seg) {
                  if (!m.alive || (only_hello && !m.body.starts_with("hello"))) continue;
                  // For b the numeric kinds start from an empty list on every document. With a
                  // missing value each document then counts as 7, and without one the whole result
                  // is empty.
                  std::vector<double> vals =
                      (f == 'b' && !counting) ? std::vector<double>{} : field_values(m, f);
                  // The missing value goes in as given: 7 for d too, not 7e9, since only stored
                  // dates are scaled.
                  if (vals.empty() && with_missing) vals.push_back(7);
                  for (double v : vals) model.values.push_back(v);
                }
              }
              const std::string suffix = std::string("_") + f + (with_missing ? "_m" : "");
              // Looks up a result by kind and suffix, such as "stats" + "_u_m". The returned
              // reference points into results, which outlives its uses here.
              auto metric = [&](const std::string& kind) -> const MetricResult& {
                return std::get<MetricResult>(results.at(kind + suffix).value);
              };
              const double n = static_cast<double>(model.values.size());
              if (counting) {
                EXPECT_EQ(std::get<SingleMetricResult>(metric("value_count").value).value, n)
                    << suffix;
                // value_count is the only kind compared on this pass. The numeric kinds would
                // disagree with a model that includes the bool values.
                continue;
              }
              const auto& stats = std::get<StatsResult>(metric("stats").value);
              // Stops the test on a mismatch, since the sums and means below say little once the
              // number of values differs.
              ASSERT_EQ(stats.count, model.values.size()) << suffix;
              expect_close(stats.sum, model.sum(), "sum" + suffix);
              const auto avg = std::get<SingleMetricResult>(metric("avg").value).value;
              const auto& ext = std::get<ExtendedStats>(metric("extended_stats").value);
              EXPECT_EQ(ext.count, model.values.size());
              // An empty model must stop here: the mean would divide by zero, and min_element
              // would return the end iterator, which may not be dereferenced. Field b without a
              // missing value gets here on every run.
              if (model.values.empty()) {
                EXPECT_EQ(avg, std::nullopt) << suffix;
                EXPECT_EQ(stats.min, std::nullopt);
                EXPECT_EQ(ext.avg, std::nullopt);
                continue;
              }
              const double mean = model.sum() / n;
              const double lo = *std::min_element(model.values.begin(), model.values.end());
              const double hi = *std::max_element(model.values.begin(), model.values.end());
              ASSERT_TRUE(avg.has_value()) << suffix;
              expect_close(*avg, mean, "avg" + suffix);
              // Extremes are picked from the values and not accumulated, so they must match
              // exactly, unlike the sums and means.
              EXPECT_EQ(stats.min, lo);
              EXPECT_EQ(stats.max, hi);
              EXPECT_EQ(std::get<SingleMetricResult>(metric("min").value).value, lo);
              EXPECT_EQ(std::get<SingleMetricResult>(metric("max").value).value, hi);
              expect_close(*std::get<SingleMetricResult>(metric("sum").value).value, model.sum(),
                           "sum" + suffix);
              // The squared deviations are added up in a second pass over a known mean, a direct
              // reference for the reported variance.
              double m2 = 0;
              for (double v : model.values) m2 += (v - mean) * (v - mean);
              expect_close(*ext.avg, mean, "ext avg" + suffix);
              // A variance exists only from two values on, and reading the optionals below would
              // be invalid without one.
              if (model.values.size() >= 2) {
                ASSERT_TRUE(ext.variance.has_value());
                EXPECT_NEAR(*ext.variance, m2 / n, std::abs(m2 / n) * 1e-6 + 1e-9) << suffix;
                // The tolerance follows the mean, not the deviation: for d the mean is near
                // 1.6e18, and the bound inherits the rounding of a number that large.
                EXPECT_NEAR(ext.std_deviation_bounds->upper, mean + 2 * std::sqrt(m2 / n),
                            std::abs(mean) * 1e-6 + 1e-6)
                    << suffix;
              }
            }
          }
        }
      }
    }
  }
}

// A fresh segment context over segment 0 with the given tokenizers.
struct Resolution {
  // Held by reference, so the index must outlive this object. It is declared before searcher
  // because members are initialized in declaration order and searcher's initializer reads it.
  const TestIndex& idx;
  core::Searcher searcher = idx.searcher();
  // The nodes that resolve returns hold positions in this context's request records, so they mean
  // something only together with it. Tests that look at slot 0 take a new Resolution for that
  // reason.
  AggregationsSegmentCtx ctx;
  Resolution(const TestIndex& index, tokenizer::TokenizerManager tokenizers)
      : idx(index), ctx(AggContextParams(AggregationLimits(), std::move(tokenizers))) {}
  // The default registry does not know the fixture's "kv_words" tokenizer, so filters on body fail
  // to resolve with it.
  explicit Resolution(const TestIndex& index)
      : Resolution(index, tokenizer::TokenizerManager::default_()) {}

  // Resolves a request with exactly one aggregation, since only the first entry is used. The nodes
  // go back to the caller and are not added to the context's tree, while their records stay in
  // ctx.
  wendrix::Result<std::vector<AggRefNode>> resolve(std::string_view req_text) {
    Aggregations req = request(req_text);
    EXPECT_EQ(req.size(), 1u);
    const auto& [name, agg] = *req.begin();
    return build_nodes(name, agg, searcher.segment_reader(0), 0, ctx, true);
  }
};

// Documents with tags, bools and one u64 each; "body" holds "hello" in every other one.
TestIndex tagged_index() {
  std::vector<Doc> docs;
  const char* tags[] = {"a", "b", "c", "d"};
  for (std::uint64_t n = 0; n < 8; ++n) {
    Doc d;
    d.id = n;
    d.body = n % 2 == 0 ? "hello there" : "there";
    // Each tag falls on two documents, n and n + 4, so the sorted dictionary a, b, c, d has the
    // ordinals 0 to 3.
    d.t = {tags[n % 4]};
    d.b = {n % 3 == 0};
    d.u = {n};
    // Document 2 is deleted. It holds hello and the tag c, so four documents match hello but three
    // are live, and c survives on document 6.
    d.alive = n != 2;
    docs.push_back(std::move(d));
  }
  return TestIndex({docs});
}

TEST(ResolutionTest, ErrorTexts) {
  const TestIndex idx = tagged_index();
  struct Case {
    const char* req;
    WendrixError::Kind kind;
    std::string text;  // the display text, or for InvalidArgument the argument's text
  };
  const Case cases[] = {
      {R"({"p": {"percentiles": {"field": "u", "percents": [100.5]}}})",
       WendrixError::Kind::kAggregationError,
       "InvalidRequest: \"All percentiles have to be between 0.0 and 100.0\""},
      {R"({"p": {"percentiles": {"field": "u", "percents": [-1]}}})",
       WendrixError::Kind::kAggregationError,
       "InvalidRequest: \"All percentiles have to be between 0.0 and 100.0\""},
      {R"({"m": {"terms": {"field": "b", "missing": 1}}})", WendrixError::Kind::kInvalidArgument,
       "Missing value I64(1) for field b is not supported for column type Bool"},
      {R"({"c": {"cardinality": {"field": "u", "missing": "x"}}})",
       WendrixError::Kind::kInvalidArgument,
       "Cardinality aggregation with missing on non-text/number field is not supported."},
      {R"({"f": {"filter": "nosuch:foo"}})", WendrixError::Kind::kInvalidArgument,
       query::QueryParserError::field_does_not_exist("nosuch").text()},
      {R"({"t": {"terms": {"field": "t", "include": "("}}})", WendrixError::Kind::kInvalidArgument,
       "Invalid regex `(`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req);
    // A new context per case keeps the records of one failed request out of the next.
    Resolution r(idx);
    auto nodes = r.resolve(c.req);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().kind(), c.kind);
    // For an invalid argument text() gives the bare message, without the "An invalid argument was
    // passed" wrapping that to_string() adds. The other kind is compared by its full display text.
    const std::string got = c.kind == WendrixError::Kind::kInvalidArgument
                                ? nodes.error().text()
                                : nodes.error().to_string();
    // An expected text that ends in ": " is only a prefix, and the result must be longer than it,
    // so an empty reason fails.
    if (std::string_view(c.text).ends_with(": ")) {
      // The compiler's own text follows.
      EXPECT_TRUE(got.starts_with(c.text) && got.size() > c.text.size()) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
  // Both ends of the range are allowed: 0 and 100 pass where -1 and 100.5 were refused.
  Resolution ok(idx);
  EXPECT_TRUE(ok.resolve(R"({"p": {"percentiles": {"field": "u", "percents": [0, 100]}}})"));
}

TEST(ResolutionTest, MissingCodesAndNodes) {
  const TestIndex idx = tagged_index();
  {
    // A text missing value on a u64-only field: a missing-term node, then a terms node without
    // a code; the number 5 gives one node coded 5.
    Resolution r(idx);
    auto nodes = r.resolve(R"({"m": {"terms": {"field": "u", "missing": "x"}}})");
    ASSERT_TRUE(nodes) << nodes.error().to_string();
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ((*nodes)[0].kind.kind, AggKind::Kind::kMissingTerm);
    EXPECT_EQ((*nodes)[1].kind.kind, AggKind::Kind::kTerms);
    EXPECT_EQ(r.ctx.per_request.term_req_data[0]->missing_value_for_accessor, std::nullopt);
    // Both nodes answer to the one name in the request, although their records are of different
    // kinds.
    EXPECT_EQ(r.ctx.per_request.get_name((*nodes)[0]), "m");
    EXPECT_EQ(r.ctx.per_request.get_name((*nodes)[1]), "m");
    // A record taken out of its slot is not there to be named.
    const auto taken = std::move(r.ctx.per_request.term_req_data[0]);
    try {
      (void)r.ctx.per_request.get_name((*nodes)[1]);
      ADD_FAILURE() << "an empty slot was named";
    } catch (const base::ThreadStop& stop) {
      EXPECT_STREQ(stop.what(), "term_req_data slot is empty (taken)");
    }
    Resolution five(idx);
    nodes = five.resolve(R"({"m": {"terms": {"field": "u", "missing": 5}}})");
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(five.ctx.per_request.term_req_data[0]->missing_value_for_accessor, 5u);
  }
  {
    // On a text field: terms codes one past the largest ordinal, cardinality all bits set.
    Resolution r(idx);
    ASSERT_TRUE(r.resolve(R"({"m": {"terms": {"field": "t", "missing": "zz"}}})"));
    // "zz" is not in the dictionary. Its largest ordinal is 3, for d, so the missing value gets 4,
    // a code that no stored term uses.
    EXPECT_EQ(r.ctx.per_request.term_req_data[0]->missing_value_for_accessor, 4u);
    Resolution c(idx);
    ASSERT_TRUE(c.resolve(R"({"m": {"cardinality": {"field": "t", "missing": "zz"}}})"));
    EXPECT_EQ(c.ctx.per_request.cardinality_req_data[0].missing_value_for_accessor, UINT64_MAX);
  }
  {
    // A metric with sub-aggregations resolves them too; a field without column sees nothing.
    Resolution r(idx);
    auto nodes =
        r.resolve(R"({"a": {"avg": {"field": "nosuch"}, "aggs": {"b": {"sum": {"field": "u"}}}}})");
    ASSERT_TRUE(nodes);
    ASSERT_EQ((*nodes)[0].children.size(), 1u);
    EXPECT_EQ(r.ctx.per_request.metric_req_data.size(), 2u);
    // Records are reached through the index in their node, so the test does not depend on whether
    // the parent or the child was stored first.
    const MetricAggReqData& avg = r.ctx.per_request.metric_req_data[(*nodes)[0].idx_in_req_data];
    EXPECT_EQ(avg.name, "a");
    // Without a column the accessor is an empty u64 one, so collecting over it needs no special
    // case.
    EXPECT_EQ(avg.column_type, ColumnType::kU64);
    EXPECT_EQ(avg.accessor.values->num_vals(), 0u);
    const MetricAggReqData& sum =
        r.ctx.per_request.metric_req_data[(*nodes)[0].children[0].idx_in_req_data];
    EXPECT_EQ(sum.name, "b");
    // The column still holds the value of deleted document 2, hence 8 and not 7.
    EXPECT_EQ(sum.accessor.values->num_vals(), 8u);
    auto dynamic = get_dynamic_columns(r.searcher.segment_reader(0), "t");
    ASSERT_TRUE(dynamic);
    ASSERT_EQ(dynamic->size(), 1u);
    EXPECT_EQ((*dynamic)[0].column_type(), ColumnType::kStr);
  }
}

TEST(ResolutionTest, IncludeAndExclude) {
  const TestIndex idx = tagged_index();
  // Resolves one terms request and lists the ordinals its bit set allows. It returns a value, so
  // it cannot use ASSERT macros and instead leaves early with an empty list, after the EXPECT has
  // recorded the failure.
  auto allowed = [&](std::string_view req) -> std::vector<std::uint32_t> {
    Resolution r(idx);
    auto nodes = r.resolve(req);
    EXPECT_TRUE(nodes) << (nodes ? "" : nodes.error().to_string());
    if (!nodes || r.ctx.per_request.term_req_data.empty()) return {};
    const auto& bits = r.ctx.per_request.term_req_data[0]->allowed_term_ids;
    EXPECT_TRUE(bits.has_value());
    std::vector<std::uint32_t> out;
    // The check on bits keeps a request without a set from being dereferenced, since the EXPECT
    // above does not stop the lambda.
    for (std::uint32_t ord = 0; bits && ord < bits->max_value(); ++ord) {
      if (bits->contains(ord)) out.push_back(ord);
    }
    return out;
  };
  // Ordinals of a, b, c, d are 0 to 3; a listed term absent from the dictionary is ignored.
  EXPECT_EQ(allowed(R"({"t": {"terms": {"field": "t", "include": ["a", "b", "zz"]}}})"),
            (std::vector<std::uint32_t>{0, 1}));
  // A plain string is a regular expression, while an array lists exact terms. Here [cd] removes
  // the ordinals 2 and 3.
  EXPECT_EQ(allowed(R"({"t": {"terms": {"field": "t", "exclude": "[cd]"}}})"),
            (std::vector<std::uint32_t>{0, 1}));
  // Exclude is applied on top of include: [a-c] gives 0, 1, 2, and b takes away 1.
  EXPECT_EQ(allowed(R"({"t": {"terms": {"field": "t", "include": "[a-c]", "exclude": ["b"]}}})"),
            (std::vector<std::uint32_t>{0, 2}));
  Resolution numeric(idx);
  auto none = numeric.resolve(R"({"t": {"terms": {"field": "u", "include": ["1"]}}})");
  ASSERT_TRUE(none);
  // Include on a numeric field resolves without an error but yields no node, so nothing would be
  // collected for it.
  EXPECT_TRUE(none->empty());
}

TEST(ResolutionTest, FiltersParseWithTheGivenTokenizers) {
  const TestIndex idx = tagged_index();
  {
    Resolution r(idx);
    ASSERT_TRUE(r.resolve(R"({"f": {"filter": "*"}})"));
    // Deleted documents stay in the set; collectors only ever see live ones.
    EXPECT_EQ(r.ctx.per_request.filter_req_data[0]->docs.len(), 8u);
  }
  {
    Resolution r(idx, idx.index.tokenizers());
    ASSERT_TRUE(r.resolve(R"({"f": {"filter": "body:hello"}})"));
    const auto& docs = r.ctx.per_request.filter_req_data[0]->docs;
    EXPECT_EQ(docs.len(), 4u);
    // Hello is on the even documents 0, 2, 4 and 6, and the deleted document 2 is among them.
    for (std::uint32_t d = 0; d < 8; ++d) EXPECT_EQ(docs.contains(d), d % 2 == 0) << d;
  }
  {
    Resolution r(idx);
    auto nodes = r.resolve(R"({"f": {"filter": "body:hello"}})");
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().kind(), WendrixError::Kind::kInvalidArgument);
    EXPECT_EQ(nodes.error().text(),
              "The tokenizer '\"kv_words\"' for the field '\"body\"' is unknown");
  }
  // The collector's short constructor hands the index's manager on; without one the default.
  // Of the four documents with hello, one is deleted.
  EXPECT_EQ(run(idx, R"({"f": {"filter": "body:hello"}})", idx.index.tokenizers()),
            R"({"f":{"doc_count":3}})");
  EXPECT_EQ(run(idx, R"({"f": {"filter": "body:hello"}})"),
            "An invalid argument was passed: 'The tokenizer '\"kv_words\"' for the field "
            "'\"body\"' is unknown'");
}

TEST(CollectorTreeTest, CompositeChecksInOrder) {
  const TestIndex idx = tagged_index();
  std::string many = R"({"c": {"composite": {"size": 0, "sources": [)";
  // Seventeen sources, one above the maximum, together with size 0: the request breaks two rules
  // at once, and the error shows which is checked first.
  for (int s = 0; s < 17; ++s) {
    many += (s > 0 ? "," : "") + std::string(R"({"s)") + std::to_string(s) +
            R"(": {"terms": {"field": "t"}}})";
  }
  many += "]}}}";
  EXPECT_EQ(run(idx, many),
            "An invalid argument was passed: 'composite aggregation 'size' must be > 0'");
  std::string sized = many;
  // Replaces the 9 characters of the size entry, so only the number of sources is still wrong.
  sized.replace(sized.find("\"size\": 0"), 9, "\"size\": 5");
  EXPECT_EQ(run(idx, sized),
            "An invalid argument was passed: 'composite aggregation source supports maximum 16 "
            "sources'");
  EXPECT_EQ(run(idx, R"({"c": {"composite": {"size": 5, "sources": []}}})"),
            "An invalid argument was passed: 'composite aggregation must have at least one "
            "source'");
}

TEST(CollectorTreeTest, MemoryChargeOncePerContextAndReturnedOnDrop) {
  // Segments of two, one and two documents. One estimate fits all three below, so the charge
  // follows the request and not the number of documents.
  const TestIndex idx({docs_with_u({{1}, {2}}), docs_with_u({{3}}), docs_with_u({{4}, {5}})});
  const core::Searcher searcher = idx.searcher();
  // Nested five levels deep under metrics.
  const Aggregations nested = request(
      R"({"l1": {"avg": {"field": "u"}, "aggs": {"l2": {"sum": {"field": "u"}, "aggs": {"l3":
          {"min": {"field": "u"}, "aggs": {"l4": {"max": {"field": "u"}, "aggs": {"l5":
          {"stats": {"field": "u"}}}}}}}}}}})");
  AggregationsSegmentCtx probe_ctx(
      AggContextParams(AggregationLimits(), tokenizer::TokenizerManager::default_()));
  for (const auto& [name, agg] : nested) {
    auto nodes = build_nodes(name, agg, searcher.segment_reader(0), 0, probe_ctx, true);
    ASSERT_TRUE(nodes);
    // The nodes are moved into the context's tree, because the loop over the levels below starts
    // from there.
    for (auto& n : *nodes) probe_ctx.per_request.agg_tree.push_back(std::move(n));
  }
  const std::uint64_t estimate = segment_ctx_memory_estimate(probe_ctx.per_request);
  // Five nested metrics leave at least five records. This also makes sure that estimate - 1 below
  // cannot wrap around to a huge limit.
  EXPECT_GT(estimate, 5 * sizeof(MetricAggReqData));

  // Building the tree at every level (as bucket collectors build their children) charges the
  // context once.
  std::vector<const std::vector<AggRefNode>*> levels;
  // Walks down the first child of each node until a level has no children. The pointers refer into
  // agg_tree, so the tree must not change while they are in use.
  for (const auto* level = &probe_ctx.per_request.agg_tree; !level->empty();
       level = &(*level)[0].children) {
    levels.push_back(level);
  }
  ASSERT_EQ(levels.size(), 5u);
  // Five builds on one context, deepest level first. Charging on every build would leave five
  // times the estimate in allocated().
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const std::vector<AggRefNode> copy = **it;
    ASSERT_TRUE(build_segment_agg_collectors_generic(probe_ctx, copy));
  }
  EXPECT_EQ(probe_ctx.context.limits.allocated(), estimate);

  // A limit just above one context's estimate passes on each segment alone; a limit below it
  // fails every segment.
  for (std::uint32_t ord = 0; ord < 3; ++ord) {
    // Each limits object starts a counter of its own, so charges from other segments or from the
    // refused attempt do not add up against this limit.
    const AggregationLimits just_above(estimate + 1, kDefaultBucketLimit);
    auto built = AggregationSegmentCollector::from_agg_req_and_reader(
        nested, searcher.segment_reader(ord), ord,
        AggContextParams(just_above, tokenizer::TokenizerManager::default_()));
    EXPECT_TRUE(built) << built.error().to_string();
    const AggregationLimits below(estimate - 1, kDefaultBucketLimit);
    auto refused = AggregationSegmentCollector::from_agg_req_and_reader(
        nested, searcher.segment_reader(ord), ord,
        AggContextParams(below, tokenizer::TokenizerManager::default_()));
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().aggregation_error(), nullptr);
    EXPECT_EQ(refused.error().aggregation_error()->kind(), AggregationError::Kind::kMemoryExceeded);
  }

  // A counting holder: each live segment context holds its charge; harvest and drop give it
  // back.
  const AggregationLimits probe;
  const AggContextParams params(probe, tokenizer::TokenizerManager::default_());
  {
    auto first = AggregationSegmentCollector::from_agg_req_and_reader(
        nested, searcher.segment_reader(0), 0, params);
    auto second = AggregationSegmentCollector::from_agg_req_and_reader(
        nested, searcher.segment_reader(1), 1, params);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(probe.memory_consumption(), 2 * estimate);
    // Harvest uses up the first collector and returns its charge, while the second is still alive
    // and keeps one estimate on the counter.
    auto fruit = std::move(*first).harvest();
    ASSERT_TRUE(fruit);
    EXPECT_EQ(probe.memory_consumption(), estimate);
  }
  // The second collector was never harvested, so leaving the block is what gave its charge back.
  EXPECT_EQ(probe.memory_consumption(), 0u);
  const AggregationCollector limited(nested,
                                     AggContextParams(AggregationLimits(estimate - 1, 10),
                                                      tokenizer::TokenizerManager::default_()));
  // The same refusal seen through a whole search: the segment's error comes out as the search's
  // error, not as a partial result.
  auto failed = searcher.search(query::AllQuery(), limited);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "Aborting aggregation because memory limit was exceeded."));
}

TEST(AggregationCollectorTest, EmptyRequestsNoSegmentsAndErrorOrder) {
  const TestIndex idx({docs_with_u({{1}})});
  EXPECT_EQ(run(idx, "{}"), "{}");

  const AggregationCollector collector(
      request(R"({"a": {"avg": {"field": "u"}}, "s": {"stats": {"field": "u"}}})"), std::nullopt);
  // With no segments there is nothing to take names from except the request itself, yet each
  // aggregation still appears: averages and extremes as null, count and sum as 0.
  auto none = collector.merge_fruits({});
  ASSERT_TRUE(none);
  EXPECT_EQ(base::json::to_string_compact(to_json(*none)),
            R"({"a":{"value":null},"s":{"avg":null,"count":0,"max":null,"min":null,"sum":0.0}})");

  auto err = [](const char* text) -> AggregationFruit {
    return std::unexpected(WendrixError::internal_error(text));
  };
  auto ok = []() -> AggregationFruit { return IntermediateAggregationResults(); };
  // Merges the fruits and returns the text of the one error that is reported, or "ok".
  auto first_error = [&](std::vector<AggregationFruit> fruits) {
    auto merged = merge_fruits(std::move(fruits));
    return merged ? std::string("ok") : merged.error().text();
  };
  std::vector<AggregationFruit> last_failed;
  last_failed.push_back(err("one"));
  last_failed.push_back(ok());
  last_failed.push_back(err("three"));
  // A failure in the last fruit wins, even over an earlier one: "three" and not "one".
  EXPECT_EQ(first_error(std::move(last_failed)), "three");
  std::vector<AggregationFruit> last_ok;
  last_ok.push_back(ok());
  last_ok.push_back(err("two"));
  last_ok.push_back(err("three"));
  last_ok.push_back(ok());
  // With a good last fruit the earliest failure is reported, so "two" comes before "three".
  EXPECT_EQ(first_error(std::move(last_ok)), "two");
}

}  // namespace
}  // namespace wendrix::aggregation
