// The query API and the metadata routes over a real standalone store.
#include "kvoril_server/promql/api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_server::promql {
namespace {

using base::json::Value;
using Row = kvoril_tsdb::store::TsRow;

// Joins status and compact body with one space, as in `200 {"data":...}`, so a single string
// comparison or prefix check covers both. Key order and number spelling therefore count in the
// tests that compare it.
std::string dump(const JsonReply& r) {
  return std::to_string(r.first) + " " + base::json::to_string_compact(r.second);
}

// GoogleTest builds a new fixture object for each test, so the tables a test creates belong to its
// own context. This lets several tests create `metrics` under the same stored name.
class PromApi : public ::testing::Test {
 protected:
  // Must stay declared before `ctx`: members are initialised in declaration order, and `ctx` binds
  // to what this object holds.
  kvoril_server::testing::TestContext t;
  shared::Context& ctx = *t.ctx;
  // With no table named, this scope reads the stored table `metrics`, which is why the tests
  // create that name and then query through `def`.
  Scope def = Scope::make("default", std::nullopt);

  // Creates the table directly in the local store under its write lock. The guard lives until this
  // helper returns, so the lock is free again before the test calls `append` or runs a query.
  void create(const std::string& stored, const std::string& key) {
    auto guard = ctx.backend().as_local()->lock().write();
    auto made = kvoril_engine::exec::create_timeseries_table(**guard, stored, {key}, std::nullopt,
                                                             3600000, true);
    // A fatal assertion leaves just this helper, not the test that called it, so a failed creation
    // is followed by further failures in that test. The first message is the one to read.
    ASSERT_TRUE(made) << made.error().to_string();
  }
  // Each row is a label set, a timestamp in milliseconds and a value. Rows go through the
  // backend's own append call instead of the locked store, so no guard may be held here.
  void append(const std::string& stored, std::vector<Row> rows) {
    auto n = ctx.backend().ts_append(stored, rows);
    ASSERT_TRUE(n) << n.error().to_string();
  }
};

TEST_F(PromApi, ParameterAndRangeErrors) {
  // Each case fixes the start of the reply. The time cases convert to seconds:
  // `2024-05-01T12:00:00.5+02:30` is 09:30:00.5 UTC, hence 1714555800.5. A timestamp without a
  // zone is refused, while the same one with `Z` reads as 60. Steps accept compound durations, so
  // `1h30m` from 0 to 5400 gives exactly two points, both ends included.
  struct Case {
    bool range;
    Params params;
    std::string want;  // the start of the status and document
  } cases[] = {
      {false, {}, R"(400 {"error":"missing query parameter","errorType":"bad_data")"},
      {false, {{"query", ""}}, R"(400 {"error":")"},
      {false,
       {{"query", "1"}, {"time", "1700000000"}},
       R"(200 {"data":{"result":[1700000000.0,"1"],"resultType":"scalar"})"},
      {false,
       {{"query", "1/0"}, {"time", "1.25"}},
       R"(200 {"data":{"result":[1.25,"+Inf"],"resultType":"scalar"})"},
      {false, {{"query", "up{"}}, R"(400 {"error":")"},
      {true,
       {{"query", "1"}},
       R"(400 {"error":"invalid parameter \"start\": cannot parse \"\" to a valid timestamp")"},
      {true,
       {{"query", "1"}, {"start", "x"}, {"end", "1"}},
       R"(400 {"error":"invalid parameter \"start\": cannot parse \"x\" to a valid timestamp")"},
      {true,
       {{"query", "1"}, {"start", "1"}, {"end", "2024-13-01T00:00:00Z"}},
       R"(400 {"error":"invalid parameter \"end\": cannot parse \"2024-13-01T00:00:00Z\" to a valid timestamp")"},
      {false,
       {{"query", "1"}, {"time", "1970-01-01T00:01:00"}},
       R"(400 {"error":"invalid parameter \"time\": Invalid time value for 'time': cannot parse \"1970-01-01T00:01:00\" to a valid timestamp")"},
      {false,
       {{"query", "1"}, {"time", "1970-01-01T00:01:00Z"}},
       R"(200 {"data":{"result":[60.0,"1"],"resultType":"scalar"})"},
      {false,
       {{"query", "1"}, {"time", "2024-05-01T12:00:00.5+02:30"}},
       R"(200 {"data":{"result":[1714555800.5,"1"],"resultType":"scalar"})"},
      {false,
       {{"query", "1"}, {"time", "1.001"}},
       R"(200 {"data":{"result":[1.001,"1"],"resultType":"scalar"})"},
      {true,
       {{"query", "1"}, {"start", "1970-01-01T00:00:00Z"}, {"end", "120"}, {"step", "1m"}},
       R"(200 {"data":{"result":[{"metric":{},"values":[[0.0,"1"],[60.0,"1"],[120.0,"1"]]}])"},
      {true,
       {{"query", "1"}, {"start", "10"}, {"end", "5"}},
       R"(400 {"error":"invalid parameter \"end\": end timestamp must not be before start time","errorType":"bad_data","status":"error"})"},
      {true,
       {{"query", "1"}, {"start", "0"}, {"end", "5400"}, {"step", "1h30m"}},
       R"(200 {"data":{"result":[{"metric":{},"values":[[0.0,"1"],[5400.0,"1"]]}])"},
      {true,
       {{"query", "1"}, {"start", "0"}, {"end", "120"}, {"step", "junk"}},
       R"(400 {"error":"invalid parameter \"step\": cannot parse \"junk\" to a valid duration")"},
      {true,
       {{"query", "1"}, {"start", "0"}, {"end", "120"}, {"step", "15s "}},
       R"(400 {"error":"invalid parameter \"step\": cannot parse \"15s \" to a valid duration")"},
      {true,
       {{"query", "1"}, {"start", "+5"}, {"end", "5"}, {"step", "0"}},
       R"(400 {"error":"invalid parameter \"step\": zero or negative query resolution step widths are not accepted. Try a positive integer")"},
  };
  for (const auto& c : cases) {
    std::string got = dump(c.range ? query_range(ctx, def, c.params) : query(ctx, def, c.params));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // Some expected prefixes stop inside the error message, whose wording is left open there. This
    // check still pins the error type of such a refusal.
    if (got.starts_with("400")) EXPECT_NE(got.find(R"("errorType":"bad_data")"), std::string::npos);
  }
  // Without a time the query runs now.
  auto now = query(ctx, def, {{"query", "time()"}});
  // Fatal, because the next line dereferences lookups that an error document would not satisfy.
  ASSERT_EQ(now.first, 200);
  // A scalar result is a pair of time and value; element 0 is the evaluation time in seconds.
  double at = *(*now.second.find("data")->find("result")->as_array())[0].as_f64();
  // A lower bound is enough to show that the clock was used: 1.7e9 seconds falls in November 2023,
  // whereas a default of zero would fail.
  EXPECT_GT(at, 1.7e9);
}

// Separates text that is not a number, which gives no value, from NaN, which is a number and gives
// 0.
TEST(PromSeconds, Reading) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  } cases[] = {{"1.5", 1500},           {"-2", -2000},         {"+3e1", 30000},
               {"1e400", INT64_MAX},    {"-inf", INT64_MIN},   {"NaN", 0},
               {"Infinity", INT64_MAX}, {"", std::nullopt},    {"1s", std::nullopt},
               {"+-1", std::nullopt},   {"0x10", std::nullopt}, {"1.001", 1001},
               {"-1.5", -1500},         {"0.0005", 1},         {"1700000000.123", 1700000000123}};
  // `1e400` is beyond the range of a double and is expected to saturate like infinity. `0.0005` is
  // half a millisecond and is expected as 1. Units, hexadecimal and a doubled sign are refused,
  // although a single leading plus is accepted.
  for (const auto& c : cases) EXPECT_EQ(seconds_param_ms(c.text), c.ms) << c.text;
}

TEST(PromRender, MatrixOrdersSeriesAndKeepsPoints) {
  LabelTable labels;
  // `b` is interned before `a` and also comes first in the first step. Output that followed ids or
  // arrival order would put `b` first, so the expected text proves that series are sorted by label
  // set.
  Element b{labels.intern({{"__name__", "b"}}), 2}, a{labels.intern({{"__name__", "a"}}), 1};
  // The second step holds `b` twice and no `a`; the third interns the label set of `a` again. The
  // expected matrix keeps both `b` points at 2.0, leaves a gap for `a` there, and puts the last
  // point into the existing `a` series.
  std::vector<StepVal> steps{StepVal::make_vector({b, a}), StepVal::make_vector({b, b}),
                             StepVal::make_vector({{labels.intern({{"__name__", "a"}}), -0.0}})};
  // Runs parallel to `steps`: entry i is the time of step i, in milliseconds. 3500 is therefore
  // rendered as 3.5 beside the negative zero, whose sign must survive as `-0`.
  std::int64_t times[] = {1000, 2000, 3500};
  EXPECT_EQ(
      dump(render_matrix(labels, steps, times)),
      R"(200 {"data":{"result":[{"metric":{"__name__":"a"},"values":[[1.0,"1"],[3.5,"-0"]]},)"
      R"({"metric":{"__name__":"b"},"values":[[1.0,"2"],[2.0,"2"],[2.0,"2"]]}],"resultType":"matrix"},"status":"success"})");
  // Labels come out sorted by name, and of a repeated name the last value wins: `b` is given as 1
  // and then 2, and 2 remains.
  EXPECT_EQ(base::json::to_string_compact(labels_json({{"b", "1"}, {"a", "x"}, {"b", "2"}})),
            R"({"a":"x","b":"2"})");
  // The text a range query is sent as is the document's compact form, byte for byte: labels
  // that need escaping, every kind of value, a scalar series, times of any fraction.
  LabelId odd = labels.intern({{"__name__", "m"}, {"q", "a\"b\\c\n\u00e9\x01"}});
  // The four steps cover NaN, an infinity, very large and very small values, a scalar among
  // vectors, and an empty vector that consumes a time without adding a point.
  std::vector<StepVal> mixed{
      StepVal::make_vector({{odd, std::numeric_limits<double>::quiet_NaN()}, {b.labels, 1e21}}),
      StepVal::make_vector({{odd, -std::numeric_limits<double>::infinity()}, {a.labels, 1e-7}}),
      StepVal::make_scalar(-0.0), StepVal::make_vector({})};
  // Picks times where a hand-written formatter could differ from the JSON library: a negative
  // fraction, a present-day time with milliseconds, a very large one, and 7 ms, which needs
  // leading zeros after the point.
  std::int64_t odd_times[] = {-1500, 1700000000123, 999999999999999, 7};
  // The expected side is computed by the document renderer, not written out, so a change to number
  // formatting or escaping in one renderer alone fails here. The literal check earlier in the test
  // ties the document form to a fixed text.
  EXPECT_EQ(render_matrix_text(labels, mixed, odd_times),
            base::json::to_string_compact(render_matrix(labels, mixed, odd_times).second));
  // No steps and no times must still give a complete document, in the same form from both
  // renderers.
  EXPECT_EQ(render_matrix_text(labels, {}, {}),
            base::json::to_string_compact(render_matrix(labels, {}, {}).second));
}

// Prometheus's refusals in its status and words, and its forms of answers.
TEST_F(PromApi, PrometheusAnswersAndRefusals) {
  create("metrics", "name");
  // The two series differ in nothing but `name`. Once an operation drops the metric name, as `* 2`
  // and `avg_over_time` do, their label sets coincide, which produces the duplicate-labelset
  // refusals below. The values are small and large enough to show when exponents are printed.
  append("metrics", {{{{"__field__", "value"}, {"job", "j"}, {"name", "a"}}, 1000, 1e-7},
                     {{{"__field__", "value"}, {"job", "j"}, {"name", "b"}}, 1000, 1.5e21}});
  // Number format depends on the result type: an instant scalar prints 1e-7 as `0.0000001`, while
  // vector and matrix values print `1e-07`. The limit counts steps, not seconds: 0 to 11001 by 1
  // and 0 to 110.01 by 0.01 are both 11,001 steps and refused. The `j` delimiter on some raw
  // strings is needed because their text contains a closing parenthesis followed by a quote, which
  // would end a plain raw string.
  struct Case {
    bool range;
    Params params;
    std::string want;
  } cases[] = {
      // 11,000 steps are the most: 11,001 points per series.
      {true,
       {{"query", "1"}, {"start", "0"}, {"end", "11001"}, {"step", "1"}},
       R"(400 {"error":"exceeded maximum resolution of 11,000 points per timeseries. Try )"
       R"j(decreasing the query resolution (?step=XX)","errorType":"bad_data","status":"error"})j"},
      {true,
       {{"query", "1"}, {"start", "0"}, {"end", "110.01"}, {"step", "0.01"}},
       R"(400 {"error":"exceeded maximum resolution of 11,000 points per timeseries. Try )"
       R"j(decreasing the query resolution (?step=XX)","errorType":"bad_data","status":"error"})j"},
      {false,
       {{"query", R"(label_replace(vector(1), "1a", "", "", ""))"}, {"time", "1"}},
       R"(422 {"error":"invalid destination label name in label_replace(): 1a",)"
       R"("errorType":"execution","status":"error"})"},
      {false,
       {{"query", R"(label_replace(vector(1), "1a", "", "", "("))"}, {"time", "1"}},
       R"(422 {"error":"invalid regular expression in label_replace(): (",)"
       R"("errorType":"execution","status":"error"})"},
      {true,
       {{"query", R"(label_replace(vector(1), "x", "", "", "a(b"))"}, {"start", "0"}, {"end", "1"}},
       R"(422 {"error":"invalid regular expression in label_replace(): a(b",)"
       R"("errorType":"execution","status":"error"})"},
      {false,
       {{"query", R"({job="j"} * 2)"}, {"time", "1"}},
       R"(422 {"error":"vector cannot contain metrics with the same labelset",)"
       R"("errorType":"execution","status":"error"})"},
      // The same through the range path's windowed partials.
      {true,
       {{"query", R"(avg_over_time({job="j"}[5m]))"}, {"start", "1"}, {"end", "2"}},
       R"(422 {"error":"vector cannot contain metrics with the same labelset",)"
       R"("errorType":"execution","status":"error"})"},
      {false,
       {{"query", R"({__name__=~".*"})"}, {"time", "1"}},
       R"(400 {"error":"vector selector must contain at least one non-empty matcher",)"
       R"("errorType":"bad_data","status":"error"})"},
      {false,
       {{"query", R"({job="j"})"}, {"time", "1"}},
       R"(200 {"data":{"result":[{"metric":{"__name__":"a","job":"j"},"value":[1.0,"1e-07"]},)"
       R"({"metric":{"__name__":"b","job":"j"},"value":[1.0,"1.5e+21"]}],"resultType":"vector"})"},
      {false,
       {{"query", "1.5e21 + 0 * 1e-7"}, {"time", "1"}},
       R"(200 {"data":{"result":[1.0,"1500000000000000000000"],"resultType":"scalar"})"},
      {false,
       {{"query", "1e-7"}, {"time", "1"}},
       R"(200 {"data":{"result":[1.0,"0.0000001"],"resultType":"scalar"})"},
      {true,
       {{"query", "1e-7"}, {"start", "1"}, {"end", "1"}},
       R"(200 {"data":{"result":[{"metric":{},"values":[[1.0,"1e-07"]]}])"},
      {true,
       {{"query", "b"}, {"start", "1"}, {"end", "1"}},
       R"(200 {"data":{"result":[{"metric":{"__name__":"b","job":"j"},"values":[[1.0,"1.5e+21"]]}])"},
      {false,
       {{"query", R"("hello\x21" # greeting)"}, {"time", "7"}},
       R"(200 {"data":{"result":[7.0,"hello!"],"resultType":"string"},"status":"success"})"},
      {false,
       {{"query", R"("a\.b")"}, {"time", "7"}},
       R"(400 {"error":"unknown escape sequence U+002E '.'","errorType":"bad_data","status":"error"})"},
      {true,
       {{"query", R"(("hello"))"}, {"start", "0"}, {"end", "1"}},
       R"(400 {"error":"invalid expression type \"string\" for range query, must be Scalar or )"
       R"(instant Vector","errorType":"bad_data","status":"error"})"},
      {false,
       {{"query", R"(count({job="\x6a"}))"}, {"time", "1"}},
       R"(200 {"data":{"result":[{"metric":{},"value":[1.0,"2"]}],"resultType":"vector"})"},
      {false,
       {{"query", R"(count(a @ 1e0) + count(b @ 0x1))"}, {"time", "100"}},
       R"(200 {"data":{"result":[{"metric":{},"value":[100.0,"2"]}],"resultType":"vector"})"},
  };
  // Both kinds of query share the table; `range` picks the entry point, so a refusal can be
  // checked on either one with the same wording.
  for (const auto& c : cases) {
    std::string got = dump(c.range ? query_range(ctx, def, c.params) : query(ctx, def, c.params));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  // 11,000 steps, 11,001 points, are answered.
  auto widest =
      query_range(ctx, def, {{"query", "1"}, {"start", "0"}, {"end", "11000"}, {"step", "1"}});
  ASSERT_EQ(widest.first, 200);
  // Points into the document owned by `widest`, so that reply has to outlive the check.
  const Value* values = (*widest.second.find("data")->find("result")->as_array())[0].find("values");
  // Both ends are evaluated, so 0 to 11000 by 1 gives 11000 / 1 + 1 = 11,001 points, the largest
  // accepted count.
  EXPECT_EQ(values->as_array()->size(), 11001u);
}

// A query that would hold more points at once than Prometheus's default cap is refused as
// Prometheus refuses it: 422 with errorType execution. A passed deadline is its 503 timeout.
TEST_F(PromApi, PointCapAndDeadlineAnswers) {
  create("metrics", "name");
  std::vector<Row> rows;
  // Writes 1,000 samples: 100 series, told apart by `i`, with ten samples one second apart. Values
  // do not repeat; series 3 at 4 s holds 304.
  for (int i = 0; i < 100; ++i)
    for (int t = 0; t < 10; ++t)
      rows.push_back({{{"__field__", "value"}, {"i", std::to_string(i)}, {"name", "keep"}},
                      t * 1000,
                      i * 100.0 + t});
  append("metrics", rows);
  // The subquery asks for a huge number of inner steps from little stored data: 16 minutes at 1 ms
  // is 960,000 steps, each over up to 100 series. Evaluating at 960 s puts the start of the window
  // at time 0, where the samples are.
  EXPECT_EQ(
      dump(query(ctx, def,
                 {{"query", "count_over_time((keep + keep * keep)[16m:1ms])"}, {"time", "960"}})),
      R"(422 {"error":"query processing would load too many samples into memory in query )"
      R"(execution","errorType":"execution","status":"error"})");
  // The error is built by hand, so the mapping to status and wording is tested without waiting for
  // a real deadline to pass.
  EXPECT_EQ(dump(eval_error_json({EvalError::Kind::Timeout, std::string(kTimedOut)})),
            R"(503 {"error":"query timed out in expression evaluation","errorType":"timeout",)"
            R"("status":"error"})");
}

// The cap counts every running query together: while others hold nearly all of it, a small
// query, on the full path or on the windowed one, gets the refusal; once they end it answers.
TEST_F(PromApi, PointCapIsSharedByRunningQueries) {
  create("metrics", "name");
  // The same 100 series of ten samples as in the previous test, so 1,000 samples are stored.
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i)
    for (int t = 0; t < 10; ++t)
      rows.push_back({{{"__field__", "value"}, {"i", std::to_string(i)}, {"name", "keep"}},
                      t * 1000,
                      i * 100.0 + t});
  append("metrics", rows);
  // The budget is shared by the server's queries and not owned by the fixture. Whatever this test
  // charges must be released again, or later tests in the same process would run with less room.
  PointBudget& budget = server_point_budget();
  // Starts from a known zero; a charge left behind by an earlier query would shift the figures
  // below.
  ASSERT_EQ(budget.held(), 0u);
  const std::string refused =
      R"(422 {"error":"query processing would load too many samples into memory in query )"
      R"(execution","errorType":"execution","status":"error"})";
  // Leaves room for 500 points, half of the 1,000 stored samples, and less than either query below
  // is expected to need.
  const std::uint64_t others = kMaxQueryPoints - 500;
  // Plays the part of the other running queries by holding their points directly. If the charge
  // failed, the refusals below could not occur, so the test stops here with nothing to release.
  ASSERT_TRUE(budget.try_charge(others));
  // From here to the release the checks are non-fatal on purpose: a fatal one would return from
  // the test with the large charge still held.
  EXPECT_EQ(dump(query(ctx, def, {{"query", "count(keep)"}, {"time", "9"}})), refused);
  // A bare `count_over_time` over a plain selector is a form the windowed partials can answer, so
  // this range query exercises the second path.
  const Params windowed = {
      {"query", "count_over_time(keep[5s])"}, {"start", "0"}, {"end", "9"}, {"step", "1"}};
  const std::uint64_t partials = ctx.metrics().get("kvoril_promql_windowed_partials_total");
  EXPECT_EQ(dump(query_range(ctx, def, windowed)), refused);
  // The counter moves even though the query was refused. This shows that the refusal arose on the
  // windowed path and not on the full one.
  EXPECT_EQ(ctx.metrics().get("kvoril_promql_windowed_partials_total"), partials + 1);
  // Refused queries must give back whatever they had charged before hitting the cap, leaving
  // exactly the simulated share.
  EXPECT_EQ(budget.held(), others);
  budget.release(others);
  // The identical query now succeeds and counts all 100 series, so the earlier refusal came from
  // the shared charge and not from the query's own size.
  EXPECT_EQ(dump(query(ctx, def, {{"query", "count(keep)"}, {"time", "9"}})),
            R"(200 {"data":{"result":[{"metric":{},"value":[9.0,"100"]}],"resultType":"vector"},)"
            R"("status":"success"})");
  EXPECT_EQ(query_range(ctx, def, windowed).first, 200);
  // Successful queries must release their points as well; with the simulated share gone, the
  // balance returns to zero.
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(PromApi, SelectorsLabelsAndSeries) {
  create("metrics", "name");
  // The rows show how stored labels map to Prometheus ones. `name` becomes `__name__`,
  // `exported_name` appears as `name`, and `__field__` and `__shard` are hidden. The two rows that
  // differ only in `__shard` therefore appear as one series. The timestamps are 1000 s.
  append("metrics", {
                        {{{"__field__", "value"}, {"job", "api"}, {"name", "up"}}, 1000000, 1},
                        {{{"__field__", "value"},
                          {"exported_name", "x"},
                          {"job", "api"},
                          {"name", "up"},
                          {"__shard", "3"}},
                         1000000,
                         2},
                        {{{"__field__", "value"},
                          {"exported_name", "x"},
                          {"job", "api"},
                          {"name", "up"},
                          {"__shard", "4"}},
                         1000000,
                         3},
                        {{{"__field__", "value"}, {"job", "db"}, {"name", "mem"}}, 1000000, 7},
                    });
  // Series come in the store's order of the stored label sets.
  EXPECT_TRUE(
      dump(query(ctx, def, {{"query", "up{job=\"api\"}"}, {"time", "1000"}}))
          .starts_with(
              R"(200 {"data":{"result":[{"metric":{"__name__":"up","job":"api","name":"x"},"value":[1000.0,)"));
  // offset 1h reads an hour back and shows the samples at the query's time.
  auto shifted = dump(query(ctx, def, {{"query", "mem offset 1h"}, {"time", "4600"}}));
  // The query at 4600 s looks 3600 s back and finds the sample stored at 1000 s, but the reply
  // must carry 4600.
  EXPECT_NE(shifted.find(R"({"metric":{"__name__":"mem","job":"db"},"value":[4600.0,"7"]})"),
            std::string::npos)
      << shifted;
  // Lists the label names after mapping, so `__field__`, `__shard` and `exported_name` must not
  // appear.
  EXPECT_EQ(dump(labels(ctx, def, std::nullopt, {})),
            R"(200 {"data":["__name__","job","name"],"status":"success"})");
  EXPECT_EQ(dump(labels(ctx, def, "__name__", {})), R"(200 {"data":["mem","up"],"status":"success"})");
  // Asking for `name` gives the values stored as `exported_name`, not the metric names, which are
  // reached through `__name__`.
  EXPECT_EQ(dump(labels(ctx, def, "name", {})), R"(200 {"data":["x"],"status":"success"})");
  // An empty label name is answered with an empty list and status 200, unlike the absent name
  // above, which lists label names.
  EXPECT_EQ(dump(labels(ctx, def, "", {})), R"(200 {"data":[],"status":"success"})");
  // A match may be a whole expression, from which a selector is taken: `rate(up[5m])` lists the
  // series of `up`, and `mem + up` lists those of `mem` alone. Expressions without a selector are
  // refused.
  struct Case {
    std::string match, want;
  } cases[] = {
      {"rate(up[5m])",
       R"(200 {"data":[{"__name__":"up","job":"api","name":"x"},{"__name__":"up","job":"api"}],"status":"success"})"},
      {"mem + up", R"(200 {"data":[{"__name__":"mem","job":"db"}],"status":"success"})"},
      {"1",
       R"(400 {"error":"number-only expressions are not supported","errorType":"bad_data","status":"error"})"},
      {"time()",
       R"(400 {"error":"number-only expressions are not supported","errorType":"bad_data","status":"error"})"},
  };
  // Compares the whole reply, so the order of series and the merging of the two shards are checked
  // too: three stored `up` rows give two entries.
  for (const auto& c : cases) EXPECT_EQ(dump(series(ctx, def, {{"match[]", c.match}})), c.want);
  // A table that does not exist is empty everywhere, not an error.
  Scope missing = Scope::make("nowhere", std::nullopt);
  // Outside `default`, the stored name is the database, a 0x1f separator byte and the table. The
  // escape in the literal ends before `metrics` because `m` is not a hexadecimal digit.
  EXPECT_EQ(missing.qualified, std::string("nowhere\x1fmetrics"));
  EXPECT_EQ(dump(series(ctx, missing, {})), R"(200 {"data":[],"status":"success"})");
  EXPECT_EQ(dump(query(ctx, missing, {{"query", "up"}, {"time", "1000"}})),
            R"(200 {"data":{"result":[],"resultType":"vector"},"status":"success"})");
}

TEST_F(PromApi, CustomTableKeepsTheNameInField) {
  create("cpu", "host");
  // Here the metric name is the value of `__field__`, and there is no `name` label. The `disk` row
  // shares host and time with `cpu`, so a selector that ignored the field would return both.
  append("cpu", {{{{"__field__", "cpu"}, {"host", "a"}}, 1000, 5},
                 {{{"__field__", "disk"}, {"host", "a"}}, 1000, 6}});
  Scope cpu = Scope::make("default", "cpu");
  // Fatal because the remaining checks depend on the scope reading names from the field instead of
  // from a `name` label.
  ASSERT_TRUE(cpu.custom_table);
  EXPECT_EQ(dump(series(ctx, cpu, {{"match[]", "cpu"}})),
            R"(200 {"data":[{"__name__":"cpu","host":"a"}],"status":"success"})");
  EXPECT_EQ(
      dump(query(ctx, cpu, {{"query", "cpu"}, {"time", "1"}})),
      R"(200 {"data":{"result":[{"metric":{"__name__":"cpu","host":"a"},"value":[1.0,"5"]}],"resultType":"vector"},"status":"success"})");
  // Both field values are listed as metric names. In the default table the field value `value` is
  // hidden and the names come from `name`.
  EXPECT_EQ(dump(labels(ctx, cpu, "__name__", {})),
            R"(200 {"data":["cpu","disk"],"status":"success"})");
}

// The full evaluation that the partials short-cut must agree with.
JsonReply full_path(shared::Context& ctx, const Scope& scope, const std::string& text,
                    std::int64_t start, std::int64_t end, std::int64_t step) {
  // GoogleTest's fatal assertions cannot be used in a function that returns a value, so failures
  // here do not stop it. Callers must pass an expression that parses and can be fetched and
  // evaluated.
  auto tree = P::parse(text);
  EXPECT_TRUE(tree);
  resolve_at(**tree, start, end);
  // Filled by `assign_slots` and then read by `fetch_all`, so the order is fixed. Evaluation
  // afterwards uses the same tree together with the data fetched from these specs.
  std::vector<FetchSpec> specs;
  assign_slots(**tree, specs);
  auto fetched = fetch_all(ctx, scope, specs, start, end);
  EXPECT_TRUE(fetched);
  std::vector<std::int64_t> times;
  // Includes `end` when it falls on the grid; 0 to 100 by 30 gives 0, 30, 60 and 90. `step` must
  // be positive or the loop does not end.
  for (std::int64_t t = start; t <= end; t += step) times.push_back(t);
  auto steps = eval_steps(**tree, *fetched, times);
  EXPECT_TRUE(steps);
  return render_matrix(steps->labels, steps->steps, times);
}

// Series order, labels, point counts and times must agree exactly; sample values may differ by
// rounding. `what` names the expression in failure messages.
void expect_same_matrix(const Value& a, const Value& b, const std::string& what) {
  const auto& ra = *a.find("data")->find("result")->as_array();
  const auto& rb = *b.find("data")->find("result")->as_array();
  // Fatal, since the loop indexes both arrays with the same counter. The check on point counts is
  // fatal for the same reason.
  ASSERT_EQ(ra.size(), rb.size()) << what;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    EXPECT_EQ(base::json::to_string_compact(*ra[i].find("metric")),
              base::json::to_string_compact(*rb[i].find("metric")))
        << what;
    const auto& pa = *ra[i].find("values")->as_array();
    const auto& pb = *rb[i].find("values")->as_array();
    ASSERT_EQ(pa.size(), pb.size()) << what;
    for (std::size_t k = 0; k < pa.size(); ++k) {
      EXPECT_EQ(*(*pa[k].as_array())[0].as_f64(), *(*pb[k].as_array())[0].as_f64()) << what;
      // Sample values are strings in the JSON, unlike the times, so they are parsed back before
      // comparison.
      double x = std::stod(*(*pa[k].as_array())[1].as_string());
      double y = std::stod(*(*pb[k].as_array())[1].as_string());
      // The tolerance is relative: values near 1000 may differ by about 1e-9. Combining partial
      // sums in another order can change the last bits. Less-or-equal matters when both values are
      // zero, because the tolerance is then zero too.
      EXPECT_LE(std::fabs(x - y), 1e-12 * std::max(std::fabs(x), std::fabs(y))) << what;
    }
  }
}

TEST_F(PromApi, WindowedPartialsAgreeWithTheFullPath) {
  create("metrics", "name");
  // The fixed seed makes each run draw the same data and queries, so a failing round can be
  // repeated. Adding or reordering draws changes everything that follows.
  std::mt19937_64 rng(7);
  std::vector<Row> rows;
  // Four series with irregular gaps of 15 s to just under 45 s over one hour, so samples do not
  // line up with steps or window edges. Dividing by 7 gives values that mostly have no exact
  // binary form, which brings rounding into the sums.
  for (int s = 0; s < 4; ++s)
    for (std::int64_t ts = 0; ts < 3600000; ts += 15000 + static_cast<std::int64_t>(rng() % 30000))
      rows.push_back({{{"__field__", "value"}, {"job", "j" + std::to_string(s)}, {"name", "m"}},
                      ts,
                      static_cast<double>(rng() % 100000) / 7.0});
  append("metrics", rows);
  const char* fns[] = {"avg_over_time",   "min_over_time",  "max_over_time",    "sum_over_time",
                       "count_over_time", "last_over_time", "present_over_time"};
  auto& m = ctx.metrics();
  // Ten rounds over seven functions: each runs at least once, and the first three run again with
  // another range.
  for (int round = 0; round < 10; ++round) {
    // Start, step and window are whole seconds because the parameters below are sent divided by
    // 1000; a fraction would be lost there and the two paths would see different ranges.
    std::int64_t start = static_cast<std::int64_t>(rng() % 3000) * 1000;
    std::int64_t step = 1000 * (1 + static_cast<std::int64_t>(rng() % 120));
    // The end lies on the step grid, 0 to 39 steps after the start, so a range may be a single
    // point. It can also pass the last sample, which lets windows with no data occur.
    std::int64_t end = start + step * static_cast<std::int64_t>(rng() % 40);
    // Windows run from 1 to 600 s. The short ones are smaller than the gaps between samples, so
    // some steps find nothing.
    std::string window = std::to_string(1 + rng() % 600) + "s";
    std::string text = std::string(fns[round % 7]) + "(m[" + window + "])";
    std::uint64_t before = m.get("kvoril_promql_windowed_partials_total");
    auto fast = query_range(ctx, def,
                            {{"query", text},
                             {"start", std::to_string(start / 1000)},
                             {"end", std::to_string(end / 1000)},
                             {"step", std::to_string(step / 1000)}});
    ASSERT_EQ(fast.first, 200) << dump(fast);
    // Confirms that the partials produced this answer. Otherwise the comparison on the next line
    // could be the full path compared with itself.
    EXPECT_EQ(m.get("kvoril_promql_windowed_partials_total"), before + 1) << text;
    expect_same_matrix(fast.second, full_path(ctx, def, text, start, end, step).second, text);
  }
  // Forms the partials cannot answer take the full path and leave the counter alone.
  std::uint64_t before = m.get("kvoril_promql_windowed_partials_total");
  // An offset, an `@` time, a function outside the list above and an enclosing aggregation each
  // rule out the short-cut. These requests also omit the step, so a default one is used.
  for (const char* text : {"avg_over_time(m[5m] offset 1m)", "avg_over_time(m[5m] @ 100)",
                           "rate(m[5m])", "sum(avg_over_time(m[5m]))"})
    EXPECT_EQ(query_range(ctx, def, {{"query", text}, {"start", "0"}, {"end", "600"}}).first, 200);
  EXPECT_EQ(m.get("kvoril_promql_windowed_partials_total"), before);
  // A missing table is an empty matrix on the fast path.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dump(query_range(ctx, Scope::make("none", std::nullopt),
                             {{"query", "avg_over_time(m[5m])"}, {"start", "0"}, {"end", "60"}})),
            R"(200 {"data":{"result":[],"resultType":"matrix"},"status":"success"})");
  // Reading the capture also ends it. A table that does not exist is an ordinary case and must not
  // write anything to standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PromApi, PoisonedLockFailsEveryTimeSeriesOperation) {
  create("metrics", "name");
  // Throwing while the write guard is held unwinds through the guard, which leaves the lock
  // poisoned. The exception is caught at once so that the test can go on. The table is created
  // beforehand because creation needs the same lock.
  try {
    auto guard = ctx.backend().as_local()->lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  auto& b = ctx.backend();
  const std::string want = "cluster error: lock poisoned";
  // Reads, series listing, windowed partials and appends must each return the poisoning as an
  // error value, with the same text, instead of throwing or reporting an empty table.
  EXPECT_EQ(b.ts_query("metrics", {}, 0, 1).error().to_string(), want);
  EXPECT_EQ(b.ts_series_sets("metrics", {}).error().to_string(), want);
  EXPECT_EQ(b.ts_windowed_partials("metrics", {}, 0, 1, 1, 1).error().to_string(), want);
  EXPECT_EQ(b.ts_append("metrics", {{{{"name", "x"}}, 1, 1}}).error().to_string(), want);
  // Not a missing table, so the query routes report it.
  EXPECT_EQ(
      dump(labels(ctx, def, std::nullopt, {})),
      R"(400 {"error":"cluster error: lock poisoned","errorType":"bad_data","status":"error"})");
}

}  // namespace
}  // namespace kvoril_server::promql
