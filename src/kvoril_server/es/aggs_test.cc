// Aggregations inside _search over a real standalone database; every grouped answer is checked
// against the same GROUP BY written as SQL.

#include "kvoril_server/es/aggs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "kvoril_server/es/bulk.h"
#include "kvoril_server/es/endpoints.h"
#include "kvoril_server/es/es_test_fixture.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::es {
namespace {

namespace msg = kvoril_proto::message;
using kvoril_types::value::Value;

// Takes the value by copy and sorts its members before printing, so two answers compare equal
// whatever order their members were added in. Expected strings written by hand in the tests
// therefore have to list members in sorted order, as in {"doc_count":3,"key":"info"}.
std::string compact(Json v) {
  v.sort_keys();
  return base::json::to_string_compact(v);
}

// Text that does not parse is recorded as a non-fatal failure and yields a default Json, so the
// caller goes on running; the text is added to the failure message.
Json parsed(std::string_view text) {
  auto j = base::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Fixture with two tables of different kinds: sales has no search index, docs has one over body
// and tag. Only the primary key is declared; the other columns first appear in the INSERT
// statements. Tests compare numbers with this data, so a change to a row or formula here can shift
// bucket counts, ties and page counts throughout.
struct EsAggs : testing_fixture::EsDatabase {
  void SetUp() override {
    sql("CREATE TABLE sales (PRIMARY KEY (id))");
    // Regions of uneven sizes (13 named ones and rows without any), so that a default terms
    // aggregation has to cut between groups of equal counts.
    for (int i = 1; i <= 80; ++i) {
      // Rows with an id divisible by 6 leave region out of the column list, and the value below is
      // left out on the same condition; the two must stay in step or the INSERT has unequal lists.
      // Ids 6, 12 and so on to 78 give 13 rows with a null region.
      std::string region = i % 6 == 0 ? "" : ", region";
      // Adding 100 and dropping the first digit pads the remainder to two digits: i = 1 gives 3,
      // then "103", then 'r03', the region one of the histogram cases filters on. The remainder
      // equals (i + 1) squared minus 1 modulo 23, which repeats values unevenly and so makes
      // groups of different sizes.
      std::string region_value =
          i % 6 == 0 ? "" : ", 'r" + std::to_string(100 + (i * i + 2 * i) % 23).substr(1) + "'";
      // qty runs from 0 to 10. price is a multiple of 1.25, so it is exact as a double and whole
      // for each fourth id. ts advances by 1234567 ms, about 20.6 minutes, so a 90 minute bucket
      // takes four or five rows and a 5 hour bucket about fifteen.
      sql("INSERT INTO sales (id" + region + ", qty, price, ts) VALUES (" + std::to_string(i) +
          region_value + ", " + std::to_string((i * 7) % 11) + ", " + std::to_string(i * 1.25) +
          ", " + std::to_string(1700000000000LL + i * 1234567LL) + ")");
    }
    sql("CREATE TABLE docs (PRIMARY KEY (id))");
    // Four bodies contain "fox": ids 1 and 6 with tag animal, 3 and 7 with tag media. The
    // full-text cases below get two groups of two from them, which is a tie in doc_count.
    const char* texts[][2] = {
        {"the quick brown fox", "animal"}, {"a lazy dog", "animal"},
        {"fox fox fox", "media"},          {"rows in tables", "tech"},
        {"quick answers", "tech"},         {"the dog and the fox", "animal"},
        {"a fox in the news", "media"},
    };
    int id = 1;
    for (auto& t : texts) {
      // n is ten times the id, so a maximum over n tells which document it came from: the animal
      // documents are 1, 2 and 6, and their maximum is 60.
      sql("INSERT INTO docs (id, body, tag, n) VALUES (" + std::to_string(id) + ", '" + t[0] +
          "', '" + t[1] + "', " + std::to_string(id * 10) + ")");
      ++id;
    }
    // The index is created after the rows are in, so the full-text cases also depend on it
    // covering rows that already exist.
    sql("CREATE SEARCH INDEX docs_s ON docs (body, tag) WITH (tag.type = 'keyword')");
  }

  // The search answer's aggregation "a", or "error: <message>".
  std::expected<Json, std::string> agg(const std::string& index, const std::string& body,
                                       const std::string& query = "") {
    // Splices raw JSON text into a request with a single aggregation named "a". An empty query
    // leaves the member out altogether instead of sending null, and size 0 asks for no hits beside
    // the aggregation.
    std::string request = R"({"size": 0, "aggs": {"a": )" + body + "}" +
                          (query.empty() ? "" : R"(, "query": )" + query) + "}";
    // Goes through the whole search entry point, not run_one_agg, so request parsing and error
    // passing are covered too. A refusal is handed back as the error for the caller to compare.
    auto o = search(ctx, admin, index, request);
    if (!o) return std::unexpected(o.error());
    // These checks are EXPECT because an ASSERT returns void and cannot be used in a function with
    // a result.
    EXPECT_EQ(o->first, 200);
    const Json* a = o->second.find("aggregations");
    EXPECT_NE(a, nullptr) << request;
    // Returns a null Json when the member is absent, so nothing is dereferenced through a null
    // pointer. If "aggregations" is there but "a" is not, no failure is raised here; it shows in
    // the caller's comparison.
    return a == nullptr || a->find("a") == nullptr ? Json() : *a->find("a");
  }
  std::string agg_text(const std::string& index, const std::string& body,
                       const std::string& query = "") {
    // Folds both outcomes into one string, so a single table of cases can hold answers and
    // refusals side by side.
    auto a = agg(index, body, query);
    return a ? compact(*a) : "error: " + a.error();
  }
};

// A metric of a bucket as the SQL columns give it: a single value, or one column per percent.
struct Metric {
  std::string name;
  // Empty for a single-value metric. Otherwise one result key per percentile column, in the order
  // of the SQL columns, which is request order and not key order.
  std::vector<std::string> percent_keys;
};

// The buckets the grouped SQL rows stand for: key, doc_count, then the metrics in name order;
// histograms ascending by key, terms by count with ties in row order, cut to `size`.
Json model_buckets(const msg::Rows& rows, const std::vector<Metric>& metrics, bool histogram,
                   std::uint64_t size) {
  // Documents without the field are in no bucket.
  std::vector<msg::Row> sorted;
  // SQL gives the rows with a null key a group of their own, which has to go before sorting and
  // cutting; left in, it could take one of the `size` places.
  for (const msg::Row& row : rows.rows)
    if (!row[0].is_null()) sorted.push_back(row);
  // Reads a count or a histogram key for sorting. A timestamp goes through its JSON form, and a
  // value of another type counts as 0, so a histogram over float keys would not be ordered by
  // this.
  auto int_of = [](const Value& v) -> std::int64_t {
    if (const auto* i = v.get_int()) return *i;
    if (v.is(kvoril_types::value::ValueType::Timestamp)) return json_of(v).as_i64().value_or(0);
    return 0;
  };
  if (histogram) {
    // Orders by bucket start and applies no cut, which is why the histogram cases can carry a size
    // of 0.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const msg::Row& a, const msg::Row& b) {
      return int_of(a[0]) < int_of(b[0]);
    });
  } else {
    // The sort has to be stable: groups of equal count keep the order in which SQL returned them,
    // and that order decides which of them survive the cut. An unstable sort could keep a
    // different group than the aggregation does.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const msg::Row& a, const msg::Row& b) {
      return int_of(a[1]) > int_of(b[1]);
    });
    // Cutting comes after sorting, so the largest groups are the ones kept. A size of 0 leaves an
    // empty bucket array, as the case with "size": 0 expects.
    if (sorted.size() > size) sorted.resize(size);
  }
  Json out = Json::array();
  for (const msg::Row& row : sorted) {
    Json bucket = Json::object();
    bucket.add_member("key", json_of(row[0]));
    bucket.add_member("doc_count", json_of(row[1]));
    // Columns 0 and 1 are the key and the count; the cursor then moves through the metrics. With p
    // holding two percents and s one sum, p reads columns 2 and 3 and s reads column 4, so the
    // SELECT list must name its metrics in the same order as the case does.
    std::size_t c = 2;
    for (const Metric& m : metrics) {
      Json shaped = Json::object();
      if (m.percent_keys.empty()) {
        shaped.add_member("value", json_of(row[c++]));
      } else {
        Json values = Json::object();
        for (const std::string& k : m.percent_keys) values.add_member(k, json_of(row[c++]));
        shaped.add_member("values", std::move(values));
      }
      bucket.add_member(m.name, std::move(shaped));
    }
    out.push_back(std::move(bucket));
  }
  Json wrapped = Json::object();
  wrapped.add_member("buckets", std::move(out));
  return wrapped;
}

// Each case states the same question twice, as a search body and as SQL, and passes the SQL rows
// through model_buckets to get the expected answer. The SQL must select the key, the count, then
// the metrics sorted by sub-aggregation name, whatever their order in the body.
TEST_F(EsAggs, BucketAggregationsAgreeWithGroupBy) {
  struct Case {
    const char* index;
    const char* query;  // empty: none
    const char* body;
    const char* sql;
    std::vector<Metric> metrics;
    bool histogram;
    // The cut the model makes for terms, written as the effective size: 10 where the body gives
    // none or an unusable one. It has no effect when `histogram` is set.
    std::uint64_t size;
  };
  const Case cases[] = {
      {"sales",
       "",
       R"({"terms": {"field": "region"}, "aggs": {"vc": {"value_count": {"field": "price"}},
           "avg": {"avg": {"field": "price"}}, "card": {"cardinality": {"field": "qty"}},
           "max": {"max": {"field": "qty"}}, "min": {"min": {"field": "qty"}},
           "sum": {"sum": {"field": "qty"}}}})",
       "SELECT region, COUNT(*), AVG(price), COUNT(DISTINCT qty), MAX(qty), MIN(qty), SUM(qty), "
       "COUNT(price) FROM sales GROUP BY region",
       {{"avg"}, {"card"}, {"max"}, {"min"}, {"sum"}, {"vc"}},
       false,
       10},
      {"sales",
       R"({"range": {"price": {"gte": 20}}})",
       R"({"terms": {"field": "qty", "size": 3}, "aggregations": {"s": {"sum": {"field": "price"}}}})",
       "SELECT qty, COUNT(*), SUM(price) FROM sales WHERE price >= 20 GROUP BY qty",
       {{"s"}},
       false,
       3},
      {"sales",
       "",
       R"({"terms": {"field": "qty", "size": 100}})",
       "SELECT qty, COUNT(*) FROM sales GROUP BY qty",
       {},
       false,
       100},
      // A size that is not a non-negative integer means the default.
      {"sales",
       "",
       R"({"terms": {"field": "region", "size": -1}})",
       "SELECT region, COUNT(*) FROM sales GROUP BY region",
       {},
       false,
       10},
      {"sales",
       "",
       R"({"terms": {"field": "region", "size": 2.5}})",
       "SELECT region, COUNT(*) FROM sales GROUP BY region",
       {},
       false,
       10},
      {"sales",
       "",
       R"({"terms": {"field": "region", "size": 0}})",
       "SELECT region, COUNT(*) FROM sales GROUP BY region",
       {},
       false,
       0},
      {"sales",
       "",
       R"({"date_histogram": {"field": "ts", "fixed_interval": "90m"},
           "aggs": {"s": {"sum": {"field": "qty"}},
                    "p": {"percentiles": {"field": "qty", "percents": [90, 50]}}}})",
       "SELECT time_bucket(5400000, ts), COUNT(*), PERCENTILE(qty, 0.9), PERCENTILE(qty, 0.5), "
       "SUM(qty) FROM sales GROUP BY time_bucket(5400000, ts)",
       {{"p", {"90.0", "50.0"}}, {"s"}},
       true,
       0},
      {"sales",
       R"({"term": {"region": "r03"}})",
       R"({"date_histogram": {"field": "ts", "fixed_interval": "1h", "terms": 1}})",
       "SELECT time_bucket(3600000, ts), COUNT(*) FROM sales WHERE region = 'r03' "
       "GROUP BY time_bucket(3600000, ts)",
       {},
       true,
       0},
      // Under a full-text query the groups come from the search index.
      {"docs",
       R"({"match": {"body": "fox"}})",
       R"({"terms": {"field": "tag"}, "aggs": {"m": {"max": {"field": "n"}}}})",
       "SELECT tag, COUNT(*), MAX(n) FROM docs WHERE MATCH(body, 'fox') GROUP BY tag",
       {{"m"}},
       false,
       10},
      {"docs",
       R"({"match": {"body": "fox"}})",
       R"({"date_histogram": {"field": "n", "fixed_interval": "20ms"}})",
       "SELECT time_bucket(20, n), COUNT(*) FROM docs WHERE MATCH(body, 'fox') "
       "GROUP BY time_bucket(20, n)",
       {},
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    msg::Rows expected_rows = rows(c.sql);
    // Guards against a case that proves nothing: with no rows from SQL, an aggregation that
    // wrongly returned no buckets would still match.
    ASSERT_FALSE(expected_rows.rows.empty()) << c.sql;
    EXPECT_EQ(agg_text(c.index, c.body, c.query),
              compact(model_buckets(expected_rows, c.metrics, c.histogram, c.size)));
  }

  // The region groups outnumber the default size: the ten largest are kept, largest first.
  Json terms = *agg("sales", R"({"terms": {"field": "region"}})");
  // A reference into `terms`, which is a named local for that reason; a temporary would be gone
  // before the checks below.
  const auto& kept = *terms.find("buckets")->as_array();
  ASSERT_EQ(kept.size(), 10u);
  // Shows that the cut really happened. Without more than ten groups in SQL, ten buckets would say
  // nothing about the default size.
  ASSERT_GT(rows("SELECT region, COUNT(*) FROM sales GROUP BY region").rows.size(), 10u);
  for (std::size_t i = 1; i < kept.size(); ++i)
    EXPECT_GE(*kept[i - 1].find("doc_count")->as_u64(), *kept[i].find("doc_count")->as_u64());
}

// Metrics outside a bucket give one value over the matching rows. The cases cover an empty match,
// a range query, a full-text query, and a metric with sub-aggregations that are ignored although
// they are malformed.
TEST_F(EsAggs, TopLevelMetricsAgreeWithSql) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"sum": {"field": "qty"}})", "", "SELECT SUM(qty) FROM sales"},
      {R"({"avg": {"field": "price"}})", "", "SELECT AVG(price) FROM sales"},
      {R"({"min": {"field": "price"}})", "", "SELECT MIN(price) FROM sales"},
      {R"({"max": {"field": "ts"}})", "", "SELECT MAX(ts) FROM sales"},
      {R"({"value_count": {"field": "region"}})", "", "SELECT COUNT(region) FROM sales"},
      {R"({"cardinality": {"field": "region"}})", "", "SELECT COUNT(DISTINCT region) FROM sales"},
      {R"({"cardinality": {"field": "qty"}, "aggs": {"x": 1}})", R"({"range": {"qty": {"lt": 4}}})",
       "SELECT COUNT(DISTINCT qty) FROM sales WHERE qty < 4"},
      {R"({"sum": {"field": "qty"}})", R"({"range": {"price": {"gt": 1000000}}})",
       "SELECT SUM(qty) FROM sales WHERE price > 1000000"},
      {R"({"max": {"field": "n"}})", R"({"match": {"body": "quick"}})",
       "SELECT MAX(n) FROM docs WHERE MATCH(body, 'quick')"},
  };
  for (const auto& [body, query, statement] : cases) {
    SCOPED_TRACE(body);
    // The table is taken from the SQL text, so a case names it once and the search and the
    // statement cannot end up on different tables.
    const std::string index =
        std::string_view(statement).find("FROM docs") != std::string_view::npos ? "docs" : "sales";
    msg::Rows r = rows(statement);
    // An aggregate SELECT without GROUP BY returns one row even when nothing matches, so this
    // holds for the case with price > 1000000 too; the largest price is 100.
    ASSERT_EQ(r.rows.size(), 1u);
    Json want = Json::object();
    // A sum over no value is 0.
    const bool is_sum = std::string_view(body).find("\"sum\"") != std::string_view::npos;
    // SQL gives NULL for SUM over no rows where the aggregation answers 0.0. The double matters,
    // as 0.0 and 0 print differently. The other metrics keep whatever SQL gave them, null
    // included.
    want.add_member("value", is_sum && r.rows[0][0].is_null() ? Json(0.0) : json_of(r.rows[0][0]));
    EXPECT_EQ(agg_text(index, body, query), compact(want));
  }
}

// A keyword sub-field names its column wherever an aggregation takes a field; a ".keyword" name
// the search index does not list has no mapping.
TEST_F(EsAggs, KeywordSubFieldsReadTheirColumn) {
  // The fixture gives sales no search index, and the ".keyword" name is resolved through one, so
  // this test adds it first. Only region is listed, which leaves qty for the refusal below.
  sql("CREATE SEARCH INDEX sales_s ON sales (region) WITH (region.keyword = true)");
  const std::pair<const char*, const char*> same[] = {
      {R"({"terms": {"field": "region.keyword"}, "aggs": {"m": {"max": {"field": "region.keyword"}}}})",
       R"({"terms": {"field": "region"}, "aggs": {"m": {"max": {"field": "region"}}}})"},
      {R"({"cardinality": {"field": "region.keyword"}})",
       R"({"cardinality": {"field": "region"}})"},
      {R"({"composite": {"sources": [{"r": {"terms": {"field": "region.keyword"}}}]}})",
       R"({"composite": {"sources": [{"r": {"terms": {"field": "region"}}}]}})"},
  };
  for (const auto& [keyword, column] : same) {
    const std::string got = agg_text("sales", keyword);
    // Needed before the comparison: if both forms were refused with the same message, the two
    // texts would be equal and the test would pass for the wrong reason.
    EXPECT_FALSE(got.starts_with("error")) << got;
    EXPECT_EQ(got, agg_text("sales", column)) << keyword;
  }
  EXPECT_EQ(agg_text("sales", R"({"terms": {"field": "qty.keyword"}})"),
            "error: No mapping found for [qty.keyword]");
  // tag has the keyword type in docs_s, but the type alone does not create a "tag.keyword" name;
  // only the keyword option used above does.
  EXPECT_EQ(agg_text("docs", R"({"avg": {"field": "tag.keyword"}})"),
            "error: No mapping found for [tag.keyword]");
}

TEST_F(EsAggs, PercentileKeysValuesAndRange) {
  // The default percents, keyed in text order of their keys.
  auto defaults = agg("sales", R"({"percentiles": {"field": "qty"}})");
  ASSERT_TRUE(defaults) << defaults.error();
  std::string keys;
  // Walks the members as they are stored and does not use compact, which would sort them and hide
  // their order. Text order puts "25.0" before "5.0", because '2' sorts before '5'.
  for (const auto& m : *defaults->find("values")->as_object()) keys += m.key + " ";
  EXPECT_EQ(keys, "1.0 25.0 5.0 50.0 75.0 95.0 99.0 ");
  // The columns follow the text order of the keys, 1, 25, 5, 50 and so on, because the loop below
  // pairs members and columns by position alone.
  msg::Rows r = rows(
      "SELECT PERCENTILE(qty, 0.01), PERCENTILE(qty, 0.25), PERCENTILE(qty, 0.05), "
      "PERCENTILE(qty, 0.5), PERCENTILE(qty, 0.75), PERCENTILE(qty, 0.95), "
      "PERCENTILE(qty, 0.99) FROM sales");
  ASSERT_EQ(r.rows.size(), 1u);
  std::size_t i = 0;
  for (const auto& m : *defaults->find("values")->as_object())
    EXPECT_EQ(compact(m.value), compact(json_of(r.rows[0][i++]))) << m.key;

  msg::Rows fine = rows("SELECT PERCENTILE(price, 0.999), PERCENTILE(price, 0.1225) FROM sales");
  ASSERT_EQ(fine.rows.size(), 1u);
  // A percent asked for twice gives one member: 99.9 occurs at both ends of the list and once in
  // the answer. 12.25 becomes the fraction 0.1225, which needs all four decimal places that a
  // percentile keeps.
  EXPECT_EQ(
      agg_text("sales", R"({"percentiles": {"field": "price", "percents": [99.9, 12.25, 99.9]}})"),
      R"({"values":{"12.25":)" + compact(json_of(fine.rows[0][1])) + R"(,"99.9":)" +
          compact(json_of(fine.rows[0][0])) + "}}");

  // The accepted range excludes 0 and includes 100, and a single bad percent refuses the whole
  // aggregation, as in [50, 150]. The message prints the number in full digits, so 1e23 is written
  // out. A null expected text marks the case that is checked by its "p" member only.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"percentiles": {"field": "qty", "percents": []}})", R"({"values":{}})"},
      {R"({"percentiles": {"field": "qty", "percents": [0]}})",
       "error: percentile 0 out of range (0, 100]"},
      {R"({"percentiles": {"field": "qty", "percents": [50, 150]}})",
       "error: percentile 150 out of range (0, 100]"},
      {R"({"percentiles": {"field": "qty", "percents": [-0.5]}})",
       "error: percentile -0.5 out of range (0, 100]"},
      {R"({"percentiles": {"field": "qty", "percents": [100.000001]}})",
       "error: percentile 100.000001 out of range (0, 100]"},
      {R"({"percentiles": {"field": "qty", "percents": [1e23]}})",
       "error: percentile 100000000000000000000000 out of range (0, 100]"},
      {R"({"percentiles": {"field": "qty", "percents": ["50"]}})",
       "error: percents must be numbers"},
      {R"({"percentiles": {"field": "qty", "percents": 50}})",
       "error: percentiles.percents must be an array"},
      {R"({"percentiles": {"percents": [50]}})", "error: metric agg needs field"},
      // As a sub-aggregation an empty list adds no column.
      {R"({"terms": {"field": "qty", "size": 1}, "aggs": {"p": {"percentiles": {"field": "qty", "percents": []}}}})",
       nullptr},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    if (want != nullptr) {
      EXPECT_EQ(agg_text("sales", body), want);
      continue;
    }
    auto a = agg("sales", body);
    ASSERT_TRUE(a) << a.error();
    // Looks at the sub-aggregation alone, so the case need not fix which qty value has the most
    // rows. The member must be present with an empty "values", although it added no column to the
    // SELECT.
    const auto& bucket = a->find("buckets")->as_array()->front();
    EXPECT_EQ(compact(*bucket.find("p")), R"({"values":{}})");
  }
}

// Checks the two forms a percent takes: the result key, which has at least one decimal, and the
// argument to PERCENTILE, a whole number of ten-thousandths. 99.9 becomes 9990, and halves round
// up: 12.345 is 1234.5 and becomes 1235, 0.005 is 0.5 and becomes 1, while 0.004 becomes 0.
TEST(EsAggPieces, PercentKeysAndTenThousandths) {
  const std::pair<double, const char*> keys[] = {
      {50, "50.0"}, {1, "1.0"}, {100, "100.0"}, {99.9, "99.9"}, {12.25, "12.25"}, {0.001, "0.001"},
  };
  for (const auto& [p, want] : keys) EXPECT_EQ(percent_key(p), want);
  const std::pair<double, std::uint16_t> fractions[] = {
      {50, 5000}, {99.9, 9990}, {0.005, 1}, {0.004, 0}, {100, 10000}, {12.345, 1235},
  };
  for (const auto& [p, want] : fractions) {
    // std::to_string writes six decimals, enough for the values in this table to reach the parser
    // intact; a percent with more decimals would arrive changed.
    auto items = percentile_items("x", parsed(R"({"percents": [)" + std::to_string(p) + "]}"));
    ASSERT_TRUE(items) << p;
    // get_if yields null when the expression holds another kind, so the check below has to stop
    // the test before the pointer is used.
    const auto* a = (*items)[0].second.expr.get_if<kvoril_sql::ast::Expr::Aggregate>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->func, kvoril_sql::ast::AggFunc::percentile(want)) << p;
    EXPECT_EQ(a->arg, kvoril_sql::ast::AggArg::plain(kvoril_sql::ast::Expr::column("x")));
  }
}

// The parser takes a sign and accepts zero and negative results, such as "-1m" as -60000. It is
// time_bucket that refuses a step of zero, as the "0ms" case in RefusedAggregations shows.
TEST(EsAggPieces, IntervalTexts) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"90m", 5400000}, {"1h", 3600000}, {"2d", 172800000}, {"15s", 15000},
      {"250ms", 250},   {"+5m", 300000}, {"-1m", -60000},   {"0s", 0},
  };
  for (const auto& [text, ms] : good) {
    auto r = parse_interval_ms(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, ms) << text;
  }
  // The message tells which half failed. If the number cannot be used, the whole text is quoted;
  // if the number is fine, only the unit is, so "300" reports an empty unit. In
  // "9223372036854775807d" the number still fits 64 bits, but multiplying by 86400000 does not,
  // and that is reported as a bad interval too.
  const std::pair<const char*, const char*> bad[] = {
      {"1.5h", "bad interval '1.5h'"},
      {"1H", "bad interval unit 'H'"},
      {"1 h", "bad interval '1 h'"},
      {"300", "bad interval unit ''"},
      {"", "bad interval ''"},
      {"h", "bad interval 'h'"},
      {"-h", "bad interval '-h'"},
      {"+-5m", "bad interval '+-5m'"},
      {"5mins", "bad interval unit 'mins'"},
      {"5m ", "bad interval unit 'm '"},
      {"99999999999999999999m", "bad interval '99999999999999999999m'"},
      {"9223372036854775807d", "bad interval '9223372036854775807d'"},
      // A non-ASCII letter opens the unit; a non-ASCII symbol does not.
      {"5\xC2\xB5s", "bad interval unit '\xC2\xB5s'"},
      {"5\xE2\x82\xAC", "bad interval '5\xE2\x82\xAC'"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_interval_ms(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

TEST_F(EsAggs, RefusedAggregations) {
  // Some messages depend on the order of the checks. Sub-aggregation {"x": 1} reports the absent
  // field, not the unknown kind, so the field is checked first there. The "0ms" text begins with
  // "type error" because it comes from running the statement and not from reading the request.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "aggregation must be an object"},
      {"{}", "empty aggregation"},
      {R"({"aggs": {}})", "empty aggregation"},
      {R"({"stats": {"field": "qty"}})", "unsupported aggregation 'stats'"},
      {R"({"sum": {"field": 5}})", "metric agg needs field"},
      {R"({"avg": "qty"})", "metric agg needs field"},
      {R"({"terms": {}})", "bucket agg needs field"},
      {R"({"date_histogram": {"field": "ts"}})", "date_histogram needs fixed_interval"},
      {R"({"date_histogram": {"field": "ts", "fixed_interval": "1.5h"}})", "bad interval '1.5h'"},
      {R"({"date_histogram": {"field": "ts", "fixed_interval": "1H"}})", "bad interval unit 'H'"},
      {R"({"date_histogram": {"field": "ts", "fixed_interval": "0ms"}})",
       "type error: time_bucket step must be positive"},
      {R"({"terms": {"field": "qty"}, "aggs": {"x": 1}})", "sub-agg must be an object"},
      {R"({"terms": {"field": "qty"}, "aggs": {"x": {}}})", "empty sub-agg"},
      {R"({"terms": {"field": "qty"}, "aggs": {"x": {"stats": {"field": "qty"}}}})",
       "unsupported sub-aggregation 'stats'"},
      {R"({"terms": {"field": "qty"}, "aggs": {"x": {"terms": {"field": "qty"}}}})",
       "unsupported sub-aggregation 'terms'"},
      {R"({"terms": {"field": "qty"}, "aggs": {"x": {"sum": {}}}})", "metric agg needs field"},
      {R"({"terms": {"field": "qty"}, "aggs": {"a": {"sum": {"field": "qty"}}, "b": {"x": 1}}})",
       "metric agg needs field"},
      {R"({"terms": {"field": "qty"}, "aggs": {"t": {"top_hits": {"sort": ["id"]}}}})",
       "top_hits sort is not supported (hits come back relevance-ordered)"},
      {R"({"terms": {"field": "qty"}, "aggs": {"p": {"percentiles": {"field": "qty", "percents": [0]}}}})",
       "percentile 0 out of range (0, 100]"},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(agg_text("sales", body), std::string("error: ") + message) << body;
  // Only part of the message is matched, since the text for an unknown table is not one this test
  // means to fix.
  EXPECT_NE(agg_text("nowhere", R"({"sum": {"field": "qty"}})").find("does not exist"),
            std::string::npos);
}

TEST_F(EsAggs, SearchAnswerCarriesAggregationsOnlyWhenAsked) {
  // Returns the whole answer as text, not just one aggregation, because these checks are about
  // which members the answer has.
  auto answer = [&](const std::string& body) {
    auto o = search(ctx, admin, "sales", body);
    return o ? compact(o->second) : "error: " + o.error();
  };
  msg::Rows total = rows("SELECT SUM(qty) FROM sales");
  ASSERT_EQ(total.rows.size(), 1u);
  const std::string sum = compact(json_of(total.rows[0][0]));
  std::string plain = answer(R"({"size": 0})");
  EXPECT_EQ(plain.find("aggregations"), std::string::npos) << plain;
  // "aggs" wins over "aggregations"; each named result sits under its name.
  EXPECT_TRUE(answer(R"({"size": 0, "aggs": {"s": {"sum": {"field": "qty"}}}, "aggregations": 7})")
                  .starts_with(R"({"aggregations":{"s":{"value":)" + sum + "}}"));
  EXPECT_TRUE(answer(R"({"size": 0, "aggregations": {"s": {"sum": {"field": "qty"}}}})")
                  .starts_with(R"({"aggregations":{"s":{"value":)" + sum + "}}"));
  // An empty "aggs" object still counts as asking, so the member is present and empty; a request
  // without "aggs" has no such member. The prefix checks work because "aggregations" sorts before
  // the other members.
  EXPECT_TRUE(answer(R"({"size": 0, "aggs": {}})").starts_with(R"({"aggregations":{},"hits")"));
  EXPECT_EQ(answer(R"({"aggs": []})"), "error: aggs must be an object");
  // The first failing aggregation fails the request, whatever came before it.
  EXPECT_EQ(answer(R"({"aggs": {"a": {"sum": {"field": "qty"}}, "b": {"bad": {}}}})"),
            "error: unsupported aggregation 'bad'");
  // Hits and aggregations in one answer, the aggregation over the query's matches only.
  auto both = search(
      ctx, admin, "sales",
      R"({"size": 2, "query": {"range": {"qty": {"gte": 5}}}, "aggs": {"c": {"value_count": {"field": "id"}}}})");
  ASSERT_TRUE(both) << both.error();
  // The hits stop at the requested 2 while the aggregation counts all matches, so the page size
  // must not limit the aggregated rows.
  EXPECT_EQ(both->second.find("hits")->find("hits")->as_array()->size(), 2u);
  // id is the primary key and thus never null, so counting its values gives the number of matching
  // rows, which the total must equal.
  EXPECT_EQ(compact(*both->second.find("aggregations")->find("c")->find("value")),
            compact(*both->second.find("hits")->find("total")->find("value")));
}

// A composite source's value as the model orders it: null first, then numbers, then texts.
using ModelKey = std::vector<std::tuple<int, std::int64_t, std::string>>;
// The first number of each tuple is the rank of the type: 0 for null, 1 for an integer, 2 for
// text. Tuples compare from the left, so values of different types are settled by rank and the
// unused slot is constant. Any other type records a failure and leaves the key one part short.
ModelKey model_key(const msg::Row& row, std::size_t n) {
  ModelKey key;
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = row[i];
    if (v.is_null())
      key.emplace_back(0, 0, "");
    else if (const auto* x = v.get_int())
      key.emplace_back(1, *x, "");
    else if (const auto* s = v.get_string())
      key.emplace_back(2, 0, *s);
    else
      ADD_FAILURE() << "unexpected group value " << v.debug_string();
  }
  return key;
}

// Follows after_key from page to page and compares the buckets gathered with the full SQL grouping
// sorted by key. Composite buckets include the null region, unlike terms buckets, so no row is
// dropped from the model.
TEST_F(EsAggs, CompositePagingVisitsEveryGroupOnceInKeyOrder) {
  msg::Rows groups = rows(
      "SELECT region, time_bucket(18000000, ts), COUNT(*), MAX(qty) FROM sales "
      "GROUP BY region, time_bucket(18000000, ts)");
  std::vector<msg::Row> model = groups.rows;
  std::stable_sort(model.begin(), model.end(), [](const msg::Row& a, const msg::Row& b) {
    return model_key(a, 2) < model_key(b, 2);
  });
  // With more than 7 groups even the largest page size tried below needs at least two pages, so
  // resuming is tested for each size.
  ASSERT_GT(model.size(), 7u);

  // The order 1 is not text and is accepted like "asc"; "desc" is refused in CompositeRefusals.
  // The 5h step has to equal the 18000000 ms used in the SQL above.
  const std::string sources =
      R"("sources": [{"region": {"terms": {"field": "region", "order": 1}}},
                     {"when": {"date_histogram": {"field": "ts", "fixed_interval": "5h", "order": "asc"}}}])";
  for (std::uint64_t size : {1u, 3u, 7u}) {
    SCOPED_TRACE(size);
    std::vector<std::string> seen;
    std::string after;
    int pages = 0;
    for (;; ++pages) {
      // Stops the test if after_key fails to advance, which would otherwise loop forever. There
      // are at most 80 groups for the 80 rows, so even pages of one bucket stay below the limit.
      ASSERT_LE(pages, 200);
      auto page =
          agg("sales", R"({"composite": {"size": )" + std::to_string(size) + ", " + sources +
                           after + R"(}, "aggs": {"top": {"max": {"field": "qty"}}}})");
      ASSERT_TRUE(page) << page.error();
      const auto& buckets = *page->find("buckets")->as_array();
      EXPECT_LE(buckets.size(), size);
      for (const Json& b : buckets) seen.push_back(compact(b));
      const Json* next = page->find("after_key");
      if (buckets.empty()) {
        // The end is known only from an empty page: a short last page still carries an after_key,
        // so the client asks once more. The break skips the increment, and `pages` ends as the
        // number of pages that held buckets.
        EXPECT_EQ(next, nullptr) << "an empty page has no after_key";
        break;
      }
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(compact(*next), compact(*buckets.back().find("key")));
      // The key is sent back exactly as it was received, null regions included, which checks that
      // a key printed as JSON is read back as the same position.
      after = R"(, "after": )" + compact(*next);
    }
    std::vector<std::string> want;
    for (const msg::Row& row : model) {
      Json key = Json::object();
      key.add_member("region", json_of(row[0]));
      key.add_member("when", json_of(row[1]));
      Json top = Json::object();
      top.add_member("value", json_of(row[3]));
      Json bucket = Json::object();
      bucket.add_member("key", std::move(key));
      bucket.add_member("doc_count", json_of(row[2]));
      bucket.add_member("top", std::move(top));
      want.push_back(compact(bucket));
    }
    // Comparing whole sequences catches a skipped group, a repeated one and a wrong order at once.
    EXPECT_EQ(seen, want);
    // The division rounds up: 15 groups in pages of 7 would be (15 + 6) / 7 = 3 pages.
    EXPECT_EQ(pages, static_cast<int>((model.size() + size - 1) / size));
  }

  // An after key naming no source reads as nulls, which sort before every value; one past the
  // last group leaves nothing.
  auto first = agg(
      "sales",
      R"({"composite": {"size": 1, "sources": [{"r": {"terms": {"field": "region"}}}], "after": {}}})");
  ASSERT_TRUE(first) << first.error();
  msg::Rows regions = rows("SELECT region, COUNT(*) FROM sales GROUP BY region");
  std::vector<std::string> names;
  for (const auto& row : regions.rows)
    if (const auto* s = row[0].get_string()) names.push_back(*s);
  std::sort(names.begin(), names.end());
  // The empty after object stands for a null region, and paging resumes strictly after it. The
  // null group is therefore passed over and the smallest named region comes first.
  EXPECT_EQ(compact(*first->find("after_key")), R"({"r":")" + names.front() + R"("})");
  EXPECT_EQ(
      agg_text(
          "sales",
          R"({"composite": {"sources": [{"r": {"terms": {"field": "region"}}}], "after": {"r": "zzz"}}})"),
      R"({"buckets":[]})");
  EXPECT_EQ(
      agg_text("sales",
               R"({"composite": {"size": 0, "sources": [{"r": {"terms": {"field": "region"}}}]}})"),
      R"({"buckets":[]})");
  // Without an after key the first page starts with the null group.
  auto nulls = agg(
      "sales", R"({"composite": {"size": 1, "sources": [{"r": {"terms": {"field": "region"}}}]}})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(compact(*nulls->find("after_key")), R"({"r":null})");
  // A repeated source name keeps the later source's value in the key.
  auto twice = agg(
      "sales",
      R"({"composite": {"size": 1, "sources": [{"k": {"terms": {"field": "qty"}}}, {"k": {"terms": {"field": "region"}}}], "after": {"k": 0}}})");
  // Both sources share the name "k", so the single after value 0 is read for each of them. qty is
  // always an integer here, so a "k" that is not an integer shows that the region source supplied
  // the value.
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_TRUE(compact(*twice->find("after_key")).starts_with(R"({"k":)")) << compact(*twice);
  EXPECT_FALSE(twice->find("after_key")->find("k")->is_integer()) << compact(*twice);
}

TEST_F(EsAggs, CompositeRefusals) {
  // An entry that is not an object, an empty object and a source without a kind share one message.
  // top_hits is refused under composite even with an empty body.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"composite": {}})", "composite needs sources: [...]"},
      {R"({"composite": {"sources": {}}})", "composite needs sources: [...]"},
      {R"({"composite": {"sources": []}})", "composite needs at least one source"},
      {R"({"composite": {"sources": [{}]}})", "empty composite source"},
      {R"({"composite": {"sources": [5]}})", "empty composite source"},
      {R"({"composite": {"sources": [{"r": {}}]}})", "empty composite source"},
      {R"({"composite": {"sources": [{"r": {"terms": {"field": "region", "order": "desc"}}}]}})",
       "composite sources support ascending order only"},
      {R"({"composite": {"sources": [{"r": {"terms": {}}}]}})", "composite source needs field"},
      {R"({"composite": {"sources": [{"r": {"date_histogram": {"field": "ts"}}}]}})",
       "composite date_histogram needs fixed_interval"},
      {R"({"composite": {"sources": [{"r": {"date_histogram": {"field": "ts", "fixed_interval": "5x"}}}]}})",
       "bad interval unit 'x'"},
      {R"({"composite": {"sources": [{"r": {"histogram": {"field": "ts"}}}]}})",
       "composite source 'histogram' is not supported (terms, date_histogram)"},
      {R"({"composite": {"sources": [{"r": {"terms": {"field": "region"}}}]}, "aggs": {"t": {"top_hits": {}}}})",
       "top_hits under composite is not supported"},
      {R"({"composite": {"sources": [{"r": {"terms": {"field": "region"}}}], "after": ["r1"]}})",
       "composite.after must be an object"},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(agg_text("sales", body), std::string("error: ") + message) << body;
}

TEST_F(EsAggs, TopHitsPerBucket) {
  // Terms buckets: each bucket's hits are its own documents, size capped, ids as text.
  auto terms = agg(
      "sales",
      R"({"terms": {"field": "qty", "size": 4}, "aggs": {"h": {"top_hits": {"size": 2}}, "q": {"top_hits": {"_source": false}}}})");
  ASSERT_TRUE(terms) << terms.error();
  const auto& buckets = *terms->find("buckets")->as_array();
  ASSERT_EQ(buckets.size(), 4u);
  for (const Json& b : buckets) {
    // The doc_count is the true size of the bucket, and the checks below use it to tell a small
    // bucket from one cut by top_hits' own size.
    const std::uint64_t count = *b.find("doc_count")->as_u64();
    const Json& h = *b.find("h")->find("hits");
    EXPECT_EQ(h.find("hits")->as_array()->size(), std::min<std::uint64_t>(count, 2));
    // The total counts the hits returned, not the documents in the bucket: a bucket of 8 documents
    // with size 2 reports 2.
    EXPECT_EQ(
        compact(*h.find("total")),
        R"({"relation":"eq","value":)" + std::to_string(std::min<std::uint64_t>(count, 2)) + "}");
    for (const Json& hit : *h.find("hits")->as_array()) {
      EXPECT_EQ(compact(*hit.find("_source")->find("qty")), compact(*b.find("key")));
      EXPECT_EQ(*hit.find("_index"), Json("sales"));
      EXPECT_TRUE(hit.find("_score")->is_null());
      // The source has id as a number while _id is text, so the number is printed first and
      // compared as a string.
      EXPECT_EQ(*hit.find("_id"), Json(compact(*hit.find("_source")->find("id"))));
    }
    const auto& q = *b.find("q")->find("hits")->find("hits")->as_array();
    // The "q" request gives no size, so the default of 3 applies.
    EXPECT_EQ(q.size(), std::min<std::uint64_t>(count, 3));
    for (const Json& hit : q) EXPECT_EQ(hit.find("_source"), nullptr);
  }

  // Histogram buckets select their interval's documents, both ends checked against SQL.
  auto hist = agg(
      "sales",
      R"({"date_histogram": {"field": "ts", "fixed_interval": "5h"}, "aggs": {"h": {"top_hits": {"size": 100}}}})");
  // A size of 100 exceeds the 80 rows, so no hit is cut and the ids can be compared with the
  // complete interval.
  ASSERT_TRUE(hist) << hist.error();
  for (const Json& b : *hist->find("buckets")->as_array()) {
    const std::int64_t k = *b.find("key")->as_i64();
    // The interval is half-open: its start belongs to the bucket and its end to the next one.
    // 18000000 is the 5h step in milliseconds and must change together with it.
    msg::Rows ids = rows("SELECT id FROM sales WHERE ts >= " + std::to_string(k) + " AND ts < " +
                         std::to_string(k + 18000000) + " ORDER BY id");
    // Sets, because the order of hits without a score is not part of what is checked.
    std::set<std::string> want, got;
    for (const auto& row : ids.rows) want.insert(compact(json_of(row[0])));
    for (const Json& hit : *b.find("h")->find("hits")->find("hits")->as_array())
      got.insert(*hit.find("_id")->as_string());
    EXPECT_EQ(got, want) << k;
    EXPECT_EQ(*b.find("doc_count")->as_u64(), want.size());
  }

  // Under a full-text query hits carry scores, best first.
  auto scored =
      agg("docs", R"({"terms": {"field": "tag"}, "aggs": {"h": {"top_hits": {"size": 5}}}})",
          R"({"match": {"body": "fox"}})");
  ASSERT_TRUE(scored) << scored.error();
  std::size_t hits_seen = 0;
  for (const Json& b : *scored->find("buckets")->as_array()) {
    // Larger than any score to be expected, so the first hit passes. It is reset for each bucket
    // because hits are ordered within a bucket, not across buckets.
    double last = 1e300;
    for (const Json& hit : *b.find("h")->find("hits")->find("hits")->as_array()) {
      auto score = hit.find("_score")->as_f64();
      ASSERT_TRUE(score) << compact(hit);
      EXPECT_LE(*score, last);
      last = *score;
      EXPECT_NE(hit.find("_source")->find("body")->as_string()->find("fox"), std::string::npos);
      EXPECT_EQ(*hit.find("_source")->find("tag"), *b.find("key"));
      ++hits_seen;
    }
  }
  // Each document has exactly one tag and so falls into one bucket, which makes the hits over the
  // buckets add up to the matches. The size of 5 is above the four matches, so none is cut.
  EXPECT_EQ(hits_seen, rows("SELECT id FROM docs WHERE MATCH(body, 'fox')").rows.size());

  // A sub-aggregation named "key" replaces that member of the bucket.
  EXPECT_EQ(
      agg_text(
          "docs",
          R"({"terms": {"field": "tag", "size": 1}, "aggs": {"key": {"max": {"field": "n"}}}})"),
      R"({"buckets":[{"doc_count":3,"key":{"value":60}}]})");
}

TEST_F(EsAggs, HistogramBucketEdgesAndNullKeys) {
  sql("CREATE TABLE gaps (PRIMARY KEY (id))");
  sql("INSERT INTO gaps (id, t) VALUES (1, 5000)");
  sql("INSERT INTO gaps (id) VALUES (2)");
  sql("INSERT INTO gaps (id, t) VALUES (3, -5000)");
  // 6000 lies exactly one step after the 5000 bucket starts, so a top_hits range that included its
  // end would list this row in both buckets. The negative value above checks that keys below zero
  // keep their order and value.
  sql("INSERT INTO gaps (id, t) VALUES (4, 6000)");
  // A document without the field is in no bucket.
  EXPECT_EQ(
      agg_text("gaps", R"({"date_histogram": {"field": "t", "fixed_interval": "1s"}})"),
      R"({"buckets":[{"doc_count":1,"key":-5000},{"doc_count":1,"key":5000},{"doc_count":1,"key":6000}]})");
  // A value on the next bucket's start belongs to that bucket only.
  auto hist = agg(
      "gaps",
      R"({"date_histogram": {"field": "t", "fixed_interval": "1s"}, "aggs": {"h": {"top_hits": {"_source": false}}}})",
      R"({"exists": {"field": "t"}})");
  ASSERT_TRUE(hist) << hist.error();
  std::string ids;
  for (const Json& b : *hist->find("buckets")->as_array()) {
    ids += compact(*b.find("key")) + ":";
    for (const Json& hit : *b.find("h")->find("hits")->find("hits")->as_array())
      ids += *hit.find("_id")->as_string() + " ";
  }
  // Each bucket lists its key and the ids of its hits; id 4 appears under 6000 and not under 5000,
  // and id 2, which has no t, appears nowhere.
  EXPECT_EQ(ids, "-5000:3 5000:1 6000:4 ");
}

// Documents as a client indexes them: arrays, members some documents lack, a member sent as null.
struct EsAggsOverDocuments : EsAggs {
  void SetUp() override {
    EsAggs::SetUp();
    // No table is created first; the bulk request brings these indexes into being. 1798588800000
    // is a multiple of 86400000, so it starts a day, and the log one millisecond later shares its
    // 1d bucket, whose key is that same number.
    index(R"({"index":{"_index":"books","_id":"1"}}
{"tags":["animal","classic"],"year":1999}
{"index":{"_index":"books","_id":"2"}}
{"tags":["animal"],"year":2005}
{"index":{"_index":"books","_id":"3"}}
{"tags":["guide"],"year":2012}
{"index":{"_index":"logs","_id":"1"}}
{"level":"info","ms":1798588800000}
{"index":{"_index":"logs","_id":"2"}}
{"level":"warn","ms":1798588800001}
{"index":{"_index":"logs","_id":"3"}}
{"body":"c"}
{"index":{"_index":"levels","_id":"1"}}
{"level":"info"}
{"index":{"_index":"levels","_id":"2"}}
{"level":"info"}
{"index":{"_index":"levels","_id":"3"}}
{"level":"info"}
{"index":{"_index":"levels","_id":"4"}}
{"level":"warn"}
{"index":{"_index":"levels","_id":"5"}}
{"level":"warn"}
{"index":{"_index":"levels","_id":"6"}}
{"level":"error"}
{"index":{"_index":"het","_id":"1"}}
{"a":"x y"}
{"index":{"_index":"het","_id":"2"}}
{"a":"y","b":"z"}
{"index":{"_index":"het","_id":"3"}}
{"a":"y","b":null}
)");
  }
  void index(const std::string& body) {
    BulkOptions options;
    // Makes the documents visible to searches by the time the request returns, which the tests
    // rely on as they search at once.
    options.refresh = true;
    auto answer = bulk_text(ctx, admin, std::nullopt, body, options);
    ASSERT_TRUE(answer) << answer.error();
    // A bulk request can succeed as a whole while single documents fail, so the answer's own error
    // flag has to be checked as well.
    ASSERT_NE(answer->find(R"("errors":false)"), std::string::npos) << *answer;
  }
};

// The expected answers are written out by hand because a plain GROUP BY on an array column would
// group by whole arrays. Metrics use the whole document: the animal bucket holds books 1 and 2, so
// its count of tags is 2 + 1 = 3, "classic" included, and its sum of years is 1999 + 2005 = 4004.
TEST_F(EsAggsOverDocuments, ArraysAndMissingFieldsBucketAsElasticsearch) {
  struct Case {
    const char* table;
    const char* body;
    const char* want;
    const char* query = "";
  };
  const Case cases[] = {
      // Each element of an array is a key, its document counted once per distinct element.
      {"books", R"({"terms": {"field": "tags"}})",
       R"({"buckets":[{"doc_count":2,"key":"animal"},{"doc_count":1,"key":"classic"},{"doc_count":1,"key":"guide"}]})"},
      {"books",
       R"({"terms": {"field": "tags", "order": {"_key": "desc"}}, "aggs": {"y": {"sum": {"field": "year"}}, "n": {"value_count": {"field": "tags"}}}})",
       R"({"buckets":[{"doc_count":1,"key":"guide","n":{"value":1},"y":{"value":2012}},{"doc_count":1,"key":"classic","n":{"value":2},"y":{"value":1999}},{"doc_count":2,"key":"animal","n":{"value":3},"y":{"value":4004}}]})"},
      {"books", R"({"value_count": {"field": "tags"}})", R"({"value":4})"},
      // Books 1 and 3: two distinct arrays, three distinct elements.
      {"books", R"({"cardinality": {"field": "tags"}})", R"({"value":3})",
       R"({"bool": {"must_not": {"term": {"year": 2005}}}})"},
      // Documents without the field are in no bucket, unless "missing" names one for them.
      {"logs", R"({"terms": {"field": "level.keyword"}})",
       R"({"buckets":[{"doc_count":1,"key":"info"},{"doc_count":1,"key":"warn"}]})"},
      {"logs",
       R"({"terms": {"field": "level", "missing": "none", "order": {"_key": "asc"}}, "aggs": {"t": {"top_hits": {"_source": false}}}})",
       R"({"buckets":[{"doc_count":1,"key":"info","t":{"hits":{"hits":[{"_id":"1","_index":"logs","_score":null}],"total":{"relation":"eq","value":1}}}},{"doc_count":1,"key":"none","t":{"hits":{"hits":[{"_id":"3","_index":"logs","_score":null}],"total":{"relation":"eq","value":1}}}},{"doc_count":1,"key":"warn","t":{"hits":{"hits":[{"_id":"2","_index":"logs","_score":null}],"total":{"relation":"eq","value":1}}}}]})"},
      {"logs", R"({"date_histogram": {"field": "ms", "fixed_interval": "1d"}})",
       R"({"buckets":[{"doc_count":2,"key":1798588800000}]})"},
      // The order applies before the size cut.
      {"levels", R"({"terms": {"field": "level.keyword", "size": 2, "order": {"_key": "asc"}}})",
       R"({"buckets":[{"doc_count":1,"key":"error"},{"doc_count":3,"key":"info"}]})"},
      {"levels", R"({"terms": {"field": "level.keyword", "size": 2, "order": {"_count": "asc"}}})",
       R"({"buckets":[{"doc_count":1,"key":"error"},{"doc_count":2,"key":"warn"}]})"},
      {"books", R"({"terms": {"field": "tags", "order": [{"_count": "desc"}, {"_key": "desc"}]}})",
       R"({"buckets":[{"doc_count":2,"key":"animal"},{"doc_count":1,"key":"guide"},{"doc_count":1,"key":"classic"}]})"},
      {"levels",
       R"({"terms": {"field": "level.keyword", "order": {"x": "asc"}}, "aggs": {"x": {"max": {"field": "n"}}}})",
       "error: terms order [x] is not supported"},
      {"levels", R"({"sum": {"field": "nosuch"}})", R"({"value":0.0})"},
      {"levels",
       R"({"terms": {"field": "level.keyword", "size": 1}, "aggs": {"s": {"sum": {"field": "nosuch"}}}})",
       R"({"buckets":[{"doc_count":3,"key":"info","s":{"value":0.0}}]})"},
      // top_hits' sources are the documents as sent: no key column, no member another has.
      {"het",
       R"({"terms": {"field": "a.keyword", "order": {"_key": "asc"}}, "aggs": {"t": {"top_hits": {}}}})",
       R"({"buckets":[{"doc_count":1,"key":"x y","t":{"hits":{"hits":[{"_id":"1","_index":"het","_score":null,"_source":{"a":"x y"}}],"total":{"relation":"eq","value":1}}}},{"doc_count":2,"key":"y","t":{"hits":{"hits":[{"_id":"2","_index":"het","_score":null,"_source":{"a":"y","b":"z"}},{"_id":"3","_index":"het","_score":null,"_source":{"a":"y","b":null}}],"total":{"relation":"eq","value":2}}}}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(agg_text(c.table, c.body, c.query), c.want) << c.body;
}

// Whole floats as a JavaScript client sends them back: 5.0 becomes 5.
Json as_javascript_writes(Json key) {
  // Changes only direct members that are floats without a fraction; nested values stay as they
  // are, and a key that is not an object is returned unchanged.
  if (auto* members = key.as_object())
    for (auto& m : *members)
      if (m.value.kind() == Json::Kind::kFloat &&
          *m.value.as_f64() == std::trunc(*m.value.as_f64()))
        m.value = Json(static_cast<std::int64_t>(*m.value.as_f64()));
  return key;
}

TEST_F(EsAggs, FloatKeysPageWhenWholeValuesComeBackAsIntegers) {
  msg::Rows groups = rows("SELECT price, COUNT(*) FROM sales GROUP BY price");
  std::vector<double> want;
  for (const auto& row : groups.rows) {
    // The column must read back as float even for whole prices; otherwise the keys would be
    // integers already and the conversion would test nothing.
    ASSERT_NE(row[0].get_float(), nullptr) << row[0].debug_string();
    want.push_back(*row[0].get_float());
  }
  std::sort(want.begin(), want.end());
  // Makes sure there are whole prices to convert. Each fourth id has one, from 5 up to 100, which
  // is 20 of the 80.
  ASSERT_GT(std::count_if(want.begin(), want.end(), [](double p) { return p == std::trunc(p); }),
            3);
  std::vector<double> seen;
  std::string after;
  // 80 distinct prices in pages of 3 take 27 pages and one empty page. The limit only ends a loop
  // that does not advance, and the comparison below then fails.
  for (int page = 0; page < 100; ++page) {
    auto a = agg("sales",
                 R"({"composite": {"size": 3, "sources": [{"p": {"terms": {"field": "price"}}}])" +
                     after + "}}");
    ASSERT_TRUE(a) << a.error();
    for (const Json& b : *a->find("buckets")->as_array())
      seen.push_back(*b.find("key")->find("p")->as_f64());
    const Json* next = a->find("after_key");
    if (next == nullptr) break;
    after = R"(, "after": )" + compact(as_javascript_writes(*next));
  }
  // Exact comparison of doubles is sound here because multiples of 1.25 have an exact binary form
  // and survive printing and parsing.
  EXPECT_EQ(seen, want);
  // An integer between two float groups resumes after the smaller one.
  auto mid = agg(
      "sales",
      R"({"composite": {"size": 1, "sources": [{"p": {"terms": {"field": "price"}}}], "after": {"p": 6}}})");
  ASSERT_TRUE(mid) << mid.error();
  // No price equals 6; its neighbours are 5 and 6.25, so the integer has to be compared by value
  // with the float column.
  EXPECT_EQ(compact(*mid->find("after_key")), R"({"p":6.25})");
}

TEST_F(EsAggs, TimestampKeysPageAndSelectTheirDocuments) {
  sql("CREATE TABLE events (PRIMARY KEY (id))");
  // The times are 1500, 3000 and so on to 13500 ms. In steps of 3000 they fall into the buckets 0,
  // 3000, 6000, 9000 and 12000, the first with one row and the others with two.
  for (int i = 1; i <= 9; ++i)
    sql("INSERT INTO events (id, at) VALUES (" + std::to_string(i) + ", to_timestamp(" +
        std::to_string(i * 1500) + "))");
  msg::Rows kinds = rows("SELECT at FROM events");
  ASSERT_FALSE(kinds.rows.empty());
  // Confirms that the column really holds timestamps. As plain integers the keys would page
  // correctly without any conversion, and the test would miss what it is for.
  ASSERT_TRUE(kinds.rows[0][0].is(kvoril_types::value::ValueType::Timestamp))
      << kinds.rows[0][0].debug_string();
  // Keys come back as JSON numbers, and fed back as after keys they resume where they left off.
  msg::Rows groups =
      rows("SELECT time_bucket(3000, at), COUNT(*) FROM events GROUP BY time_bucket(3000, at)");
  // The set puts the SQL keys in ascending order, the order in which composite pages return them.
  std::set<std::int64_t> want;
  for (const auto& row : groups.rows) want.insert(*json_of(row[0]).as_i64());
  std::vector<std::int64_t> seen;
  std::string after;
  for (int page = 0; page < 20; ++page) {
    auto a = agg(
        "events",
        R"({"composite": {"size": 2, "sources": [{"t": {"date_histogram": {"field": "at", "fixed_interval": "3s"}}}])" +
            after + "}}");
    ASSERT_TRUE(a) << a.error();
    for (const Json& b : *a->find("buckets")->as_array())
      seen.push_back(*b.find("key")->find("t")->as_i64());
    const Json* next = a->find("after_key");
    if (next == nullptr) break;
    after = R"(, "after": )" + compact(*next);
  }
  EXPECT_EQ(seen, std::vector<std::int64_t>(want.begin(), want.end()));
  // A hand-written after value between groups is read as a time as well.
  auto mid = agg(
      "events",
      R"({"composite": {"size": 1, "sources": [{"t": {"date_histogram": {"field": "at", "fixed_interval": "3s"}}}], "after": {"t": 4000}}})");
  ASSERT_TRUE(mid) << mid.error();
  // 4000 is no bucket start; it lies between 3000 and 6000, so the next group is 6000.
  EXPECT_EQ(compact(*mid->find("after_key")), R"({"t":6000})");

  auto hist = agg(
      "events",
      R"({"date_histogram": {"field": "at", "fixed_interval": "3s"}, "aggs": {"h": {"top_hits": {"size": 9, "_source": false}}}})");
  ASSERT_TRUE(hist) << hist.error();
  // The hits of a bucket are selected by a second statement from its key. The size of 9 covers all
  // rows, so the total equals doc_count only if the key was turned back into the right time range.
  for (const Json& b : *hist->find("buckets")->as_array())
    EXPECT_EQ(compact(*b.find("h")->find("hits")->find("total")->find("value")),
              compact(*b.find("doc_count")))
        << compact(b);
}

// Builds its own database and context instead of using the fixture, because the query log has to
// be set up in the options before the context exists.
TEST(EsAggAudit, StatementsCarryTheirTags) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time apart; the removal
  // below clears what an earlier run with the same id may have left.
  const fs::path dir =
      fs::temp_directory_path() / ("kv_esaggs_audit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    // Logs statements unmasked to a file in the test's own directory, where the checks at the end
    // can read them.
    options.config.observability.query_log_masked = false;
    options.config.observability.query_log_file = (dir / "query.log").string();
    auto auth = authn::AuthState::disabled(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    shared::Context ctx(shared::Backend::local(std::move(*db)), std::move(*auth),
                        std::move(options));
    for (const char* s :
         {"CREATE TABLE t (PRIMARY KEY (id))", "INSERT INTO t (id, g) VALUES (1, 'a')"}) {
      auto r = shared::execute_as(ctx, "admin", s);
      ASSERT_EQ(std::get_if<msg::Error>(&r.body), nullptr) << s;
    }
    // One terms aggregation with one top_hits under it runs both kinds of statement, the grouped
    // SELECT and the SELECT for its single bucket, so both tags should be in the log.
    auto o = search(
        ctx, "admin", "t",
        R"({"size": 0, "aggs": {"g": {"terms": {"field": "g"}, "aggs": {"h": {"top_hits": {}}}}}})");
    ASSERT_TRUE(o) << o.error();
  }
  // Read only after the block above has ended and the context with its database is destroyed, so
  // the log is no longer in use.
  std::ifstream in(dir / "query.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is in memory by now, so the directory is removed before the checks and does not stay
  // behind when one of them fails.
  fs::remove_all(dir);
  EXPECT_NE(log.find("es:aggs"), std::string::npos) << log;
  EXPECT_NE(log.find("es:top_hits"), std::string::npos) << log;
}

}  // namespace
}  // namespace kvoril_server::es
