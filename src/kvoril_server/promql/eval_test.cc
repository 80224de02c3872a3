/*
 * Runs PromQL queries against small in-memory series and compares the rendered result or error
 * text, then checks the resource limits and the fetch windows. eval_at evaluates a query at a list
 * of times and renders one string per step; eval1 and check narrow that to a single time and to a
 * table of cases. The limit tests call testing::evaluate instead, because they also need the error
 * kind and the peak point count. The last test evaluates nothing: it parses a query and looks at
 * the slots and windows its selectors are given.
 */
#include "kvoril_server/promql/eval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_server/promql/testing.h"

namespace kvoril_server::promql {
namespace {

using testing::MemorySeries;
using testing::run_query;

const double kStale = std::bit_cast<double>(kStaleMarkerBits);
// One hour in milliseconds. Queries write times in seconds, so `@ 3600.001` means kT + 1.
constexpr std::int64_t kT = 3600000;  // a multiple of every step used below

// A successful query gives one string per time, empty where the step has no elements. A failed one
// gives a single string starting with "error: " however many times were asked, so failures compare
// like results.
std::vector<std::string> eval_at(std::string_view query, const std::vector<MemorySeries>& store,
                                 std::vector<std::int64_t> times) {
  auto steps = run_query(query, store, times);
  if (!steps) return {"error: " + steps.error()};
  EXPECT_EQ(steps->steps.size(), times.size()) << query;
  std::vector<std::string> out;
  for (const StepVal& v : steps->steps) out.push_back(testing::render(steps->labels, v));
  return out;
}

std::string eval1(std::string_view query, const std::vector<MemorySeries>& store,
                  std::int64_t t = kT) {
  auto out = eval_at(query, store, {t});
  return out.empty() ? "" : out[0];
}

struct Case {
  std::string_view query;
  std::string_view want;
  std::int64_t t = kT;
};

// EXPECT lets the remaining cases run after a mismatch, and the query text in the message tells
// which case failed.
void check(const std::vector<MemorySeries>& store, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(eval1(c.query, store, c.t), c.want) << c.query;
}

MemorySeries series(LabelSet labels, std::vector<kvoril_tsdb::Sample> samples) {
  return {std::move(labels), std::move(samples)};
}

TEST(PromqlEval, InstantSelectorLooksBackFiveMinutesInclusive) {
  // The samples sit 1 ms apart around both edges of the look-back: 300000 ms old is still seen,
  // 300001 ms is not, and a sample 1 ms ahead of the evaluation time is not seen either. The NaN
  // is an ordinary value, and the `__field__` label does not appear in the output.
  std::vector<MemorySeries> store = {
      series({{"job", "edge"}, {"name", "x"}}, {{kT - 300000, 1}}),
      series({{"job", "past"}, {"name", "x"}}, {{kT - 300001, 2}}),
      series({{"job", "future"}, {"name", "x"}}, {{kT + 1, 3}}),
      series({{"__field__", "f"}, {"job", "nan"}, {"name", "x"}}, {{kT - 10, NAN}}),
  };
  // Moving the time to kT + 1 shifts the window to start at kT - 299999: the edge sample drops out
  // and the future one, now exactly at the evaluation time, comes in.
  check(store, {
                   {"x", "{__name__=x,job=edge} 1; {__name__=x,job=nan} nan"},
                   {"x @ 3600.001", "{__name__=x,job=future} 3; {__name__=x,job=nan} nan"},
                   {"x{job=~\"e.*\"}", "{__name__=x,job=edge} 1"},
               });
}

TEST(PromqlEval, StaleMarkersEndASeries) {
  std::vector<MemorySeries> store = {
      series({{"name", "x"}},
             {{kT - 600000, 1}, {kT - 540000, 2}, {kT - 120000, kStale}, {kT + 60000, 7}})};
  // At kT - 180000 the newest value, 2, is already 360000 ms old and so past the five-minute
  // look-back; that step is empty without the marker having a part in it.
  std::vector<std::int64_t> times = {kT - 180000, kT, kT + 60000};
  EXPECT_EQ(eval_at("x", store, times), (std::vector<std::string>{"", "", "{__name__=x} 7"}))
      << "a marker newest in the window hides the older sample; a later value is seen again";
  // Range functions skip the marker but keep the values around it. At kT the ten-minute window
  // holds 1, 2 and the marker, which counts 2; at kT + 60000 it holds 2, the marker and 7, which
  // is 2 again. The three-minute window holds just the marker, so it is as good as empty and
  // absent_over_time answers.
  check(store, {
                   {"count_over_time(x[10m])", "{} 2"},
                   {"count_over_time(x[10m])", "{} 2", kT + 60000},
                   {"last_over_time(x[3m])", ""},
                   {"absent_over_time(x[3m])", "{} 1"},
                   {"absent(x)", "{} 1"},
               });
  // Only the exact marker bits end a series; other NaN payloads are values.
  double other_nan = std::bit_cast<double>(kStaleMarkerBits + 1);
  std::vector<MemorySeries> nan_store = {series({{"name", "x"}}, {{kT, other_nan}})};
  EXPECT_EQ(eval1("x", nan_store), "{__name__=x} nan");
}

TEST(PromqlEval, RangeWindowsIncludeBothEnds) {
  // The two values of 100 lie 1 ms outside the window on either side, so an edge that is off by
  // one changes the sum, count, maximum and average.
  std::vector<MemorySeries> store = {
      series({{"job", "j"}, {"name", "x"}},
             {{kT - 300001, 100}, {kT - 300000, 1}, {kT - 1000, 5}, {kT, 3}, {kT + 1, 100}})};
  // The window at kT holds 1, 5 and 3: three samples, average 9 / 3. At kT + 1 it loses the 1 and
  // gains the later 100, giving 5 + 3 + 100 = 108. last_over_time keeps the metric name while the
  // other functions here drop it.
  check(store, {
                   {"count_over_time(x[5m])", "{job=j} 3"},
                   {"max_over_time(x[5m])", "{job=j} 5"},
                   {"last_over_time(x[5m])", "{__name__=x,job=j} 3"},
                   {"sum_over_time(x[5m] @ 3600.001)", "{job=j} 108"},
                   {"avg_over_time(x[5m])", "{job=j} 3"},
               });
}

TEST(PromqlEval, SubqueryGridIsAlignedToTheEpoch) {
  std::vector<MemorySeries> none;
  // At kT the grid runs from kT - 300000 to kT with both ends included, so six inner steps. At kT
  // + 30000 the window starts at kT - 270000, and the multiples of a minute inside it run from kT
  // - 240000 to kT, which makes five.
  check(none, {
                  {"count_over_time(vector(1)[5m:1m])", "{} 6"},
                  {"count_over_time(vector(1)[5m:1m])", "{} 5", kT + 30000},
                  {"max_over_time(vector(1)[5m:1m])", "{} 1"},
              });
  // time() at the inner times: the last inner time is T, the first T - 300000.
  check(none, {
                  {"max_over_time(vector(time())[5m:1m])", "{} 3600"},
                  {"min_over_time(vector(time())[5m:1m])", "{} 3300"},
                  {"min_over_time(vector(time())[5m:1m] offset 10m)", "{} 2700"},
                  {"max_over_time(vector(time())[5m:1m] @ 100)", "{} 60"},
                  {"max_over_time(vector(time())[5m:1m] @ 120)", "{} 120"},
                  {"min_over_time(vector(time())[1m:1m] @ -90)", "{} -120"},
              });
  std::vector<MemorySeries> store = {series({{"name", "x"}}, {{kT - 60000, 4}, {kT, 5}})};
  // In the nested sum the inner steps are kT - 120000, kT - 60000 and kT. The first sees no
  // sample, the second sees 4, the third sees 4 + 5 = 9 because the inner window includes its left
  // end, and the total is 13.
  check(store, {
                   {"last_over_time(x[2m:1m])", "{__name__=x} 5"},
                   {"max_over_time(x[2m:1m])", "{} 5"},
                   {"sum_over_time(sum_over_time(x[1m])[2m:1m])", "{} 13"},
               });
}

TEST(PromqlEval, SelectorOffsetUsesTheMovedSamples) {
  // With a ten-minute offset, the sample at kT - 600000 is the one that counts at kT, and the 9
  // stored at kT must not show.
  std::vector<MemorySeries> store = {series({{"name", "x"}}, {{kT - 600000, 8}, {kT, 9}})};
  check(store, {
                   {"x offset 10m", "{__name__=x} 8"},
                   {"last_over_time(x[1m] offset 10m)", "{__name__=x} 8"},
               });
}

TEST(PromqlEval, ShapeErrors) {
  std::vector<MemorySeries> store = {series({{"name", "m"}}, {{kT, 1}}),
                                     series({{"name", "n"}}, {{kT, 2}})};
  // This one works on two series that differ only in their names because last_over_time keeps the
  // name; the functions below that drop it fail on the same selector.
  EXPECT_EQ(eval1("last_over_time({name=~\"m|n\"}[5m])", store), "{__name__=m} 1; {__name__=n} 2");
  // The step bound counts both ends of a window, so `[500s:1ms]` has 500001 steps: one such
  // subquery would pass, two make 1000002 and do not. In the nested case the outer grid has 600001
  // steps and each inner window spans two grid points, so the sum is over the bound although
  // neither window is large alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"m[5m]", "range selectors need rate()/increase()/delta()"},
      {"m[1h:1m]", "a subquery must feed a range function, e.g. max_over_time(rate(m[5m])[1h:1m])"},
      // What Prometheus's type check refuses is refused before anything is read.
      {"count_over_time(m)",
       "expected type range vector in call to function \"count_over_time\", got instant vector"},
      {"max_over_time(sum_over_time(m[5m]))",
       "expected type range vector in call to function \"max_over_time\", got instant vector"},
      {"max_over_time(time()[5m:1m])",
       "subquery is only allowed on instant vector, got scalar instead"},
      {"vector(m)", "expected type scalar in call to function \"vector\", got instant vector"},
      {"max_over_time(vector(1)[1000w:1ms])",
       "subqueries need too many steps (more than 1000000 in one query)"},
      // The bound is on all subqueries together, nested or side by side.
      {"max_over_time(vector(1)[500s:1ms]) + max_over_time(vector(1)[500s:1ms])",
       "subqueries need too many steps (more than 1000000 in one query)"},
      {"max_over_time(max_over_time(vector(1)[1ms:1ms])[600s:1ms])",
       "subqueries need too many steps (more than 1000000 in one query)"},
      {"label_replace(time(), \"a\", \"b\", \"c\", \"d\")",
       "expected type instant vector in call to function \"label_replace\", got scalar"},
      {"label_join(1, \"a\", \"-\", \"b\")",
       "expected type instant vector in call to function \"label_join\", got scalar"},
      {"topk(0/0, m)", "Scalar value NaN overflows int64"},
      {"bottomk(-1/0, m)", "Scalar value -Inf overflows int64"},
      {"topk(1e19, m)", "Scalar value 1e+19 overflows int64"},
      // Dropping the metric name makes the two series one.
      {"abs({name=~\"m|n\"})", "vector cannot contain metrics with the same labelset"},
      {"label_replace({name=~\"m|n\"}, \"__name__\", \"\", \"\", \"\")",
       "vector cannot contain metrics with the same labelset"},
      {"timestamp({name=~\"m|n\"})", "vector cannot contain metrics with the same labelset"},
      {"m + m[5m]", "binary expression must contain only scalar and instant vector types"},
      {"max_over_time({name=~\"m|n\"}[5m])",
       "vector cannot contain metrics with the same labelset"},
      {"max_over_time({name=~\"m|n\"}[5m:1m])",
       "vector cannot contain metrics with the same labelset"},
  };
  for (const auto& [query, message] : cases) {
    EXPECT_EQ(eval1(query, store), "error: " + std::string(message)) << query;
  }
  // Series that share their labels without the name, never at one step: a range function or
  // a negation fails over the whole result, arithmetic and the other functions per step.
  std::vector<MemorySeries> apart = {series({{"name", "m"}}, {{kT, 1}}),
                                     series({{"name", "n"}}, {{kT + 1200000, 2}})};
  const std::vector<std::int64_t> times = {kT, kT + 1200000};
  const std::pair<std::string_view, std::string_view> whole[] = {
      {"max_over_time({name=~\"m|n\"}[5m])",
       "error: vector cannot contain metrics with the same labelset"},
      {"-{name=~\"m|n\"}", "error: vector cannot contain metrics with the same labelset"},
      {"abs({name=~\"m|n\"})", "{} 1|{} 2"},
      {"-1 * {name=~\"m|n\"}", "{} -1|{} -2"},
  };
  // Steps are joined with a bar, so "{} 1|{} 2" is one answer per time. A failure is a single
  // string and therefore has no bar.
  for (const auto& [query, want] : whole) {
    std::string got;
    for (const std::string& step : eval_at(query, apart, times))
      got += (got.empty() ? "" : "|") + step;
    EXPECT_EQ(got, want) << query;
  }
}

TEST(PromqlEval, ShapingFunctions) {
  std::vector<MemorySeries> store = {series({{"i", "1"}, {"name", "m"}}, {{kT, 2}}),
                                     series({{"i", "2"}, {"name", "m"}}, {{kT, 3}})};
  // scalar() needs exactly one element: two series or none both give NaN. absent() takes the
  // labels of its answer from the equality matchers, hence `job=j` for a series that does not
  // exist. A scalar renders without braces, a vector element without labels as `{}`.
  check(store, {
                   {"time()", "3600"},
                   {"scalar(m{i=\"1\"})", "2"},
                   {"scalar(m)", "nan"},
                   {"scalar(nothing)", "nan"},
                   {"vector(time())", "{} 3600"},
                   {"absent(m)", ""},
                   {"absent(nothing{job=\"j\"})", "{job=j} 1"},
               });
}

TEST(PromqlEval, NoTimesGiveNoSteps) {
  std::vector<MemorySeries> store = {series({{"name", "m"}}, {{kT, 1}})};
  // The list includes functions that give a value even without data, such as absent() and
  // vector(1): without evaluation times they must succeed and still produce no step.
  for (std::string_view query :
       {"m", "1", "time()", "m + 1", "max_over_time(m[1m])", "max_over_time(m[5m:1m])", "absent(m)",
        "absent_over_time(m[1m])", "vector(1)", "scalar(m)"}) {
    auto steps = run_query(query, store, {});
    ASSERT_TRUE(steps) << query << ": " << steps.error();
    EXPECT_TRUE(steps->steps.empty()) << query;
  }
}

// keep{i="0".."99"}, ten samples each, one a second from 0: what a small remote write leaves.
std::vector<MemorySeries> keep_series() {
  std::vector<MemorySeries> store;
  for (int i = 0; i < 100; ++i) {
    std::vector<kvoril_tsdb::Sample> samples;
    for (int t = 0; t < 10; ++t) samples.push_back({t * 1000, i * 100.0 + t});
    store.push_back(series({{"i", std::to_string(i)}, {"name", "keep"}}, std::move(samples)));
  }
  return store;
}

// A 1 ms subquery over 16 minutes: each of keep's 309,001 inner steps with a sample in its
// look-back holds all 100 series. One selector's steps fit under the cap of points held at once;
// three of them do not, and the refusal comes as the cap is passed, not after building them all.
TEST(PromqlEval, PointsHeldAtOnceAreCapped) {
  // The inner grid runs from 0 to 960000. The samples lie between 0 and 9000 and stay visible for
  // 300000 ms, so inner steps 0 to 309000 have data, which makes 309001.
  const std::vector<MemorySeries> store = keep_series();
  const std::vector<std::int64_t> at = {960000};
  auto refused = testing::evaluate("count_over_time((keep + keep * keep)[16m:1ms])", store, at);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EvalError::Kind::Execution);
  EXPECT_EQ(refused.error().message,
            "query processing would load too many samples into memory in query execution");
  // The peak may pass the cap by at most 100 points, the size of one step over the 100 series. A
  // larger overshoot would mean that more had been built before the check.
  EXPECT_GT(refused.error().peak_points, kMaxQueryPoints);
  EXPECT_LE(refused.error().peak_points, kMaxQueryPoints + 100);

  auto answered = testing::evaluate("count_over_time(keep[16m:1ms])", store, at);
  ASSERT_TRUE(answered) << answered.error().message;
  const Vector& v = answered->steps.at(0).vector;
  ASSERT_EQ(v.size(), 100u);
  for (const Element& e : v)
    EXPECT_EQ(e.value, 309001) << testing::render(answered->labels, answered->steps[0]);
  // The fetched samples, the inner steps' elements (moved, not copied, into the gathered series)
  // and the answer.
  EXPECT_EQ(answered->peak_points, 1000u + 309001u * 100u + 100u);
}

// Queries running at once draw on one budget: each fits alone, two do not, and whatever a query
// held, answered or refused, is given back when it ends.
TEST(PromqlEval, RunningQueriesShareOnePointBudget) {
  const std::vector<MemorySeries> store = keep_series();
  const std::vector<std::int64_t> at = {960000};
  // The grid is 100 ms here, so of the inner steps with data, 0 to 309000, there are 3091. That
  // gives a peak of 310200 points: under the budget of 400000 for one query, over it for two.
  constexpr std::string_view kQuery = "count_over_time(keep[16m:100ms])";
  // 3,091 inner steps of 100 series, the fetched samples and the answer.
  constexpr std::uint64_t kPeak = 1000 + 3091 * 100 + 100;
  PointBudget budget(400000);
  EvalLimits limits;
  limits.shared = &budget;
  // Folds the whole outcome into one string, peak included, so that the concurrent runs below can
  // be compared with just two expected values.
  auto outcome = [&] {
    auto got = testing::evaluate(kQuery, store, at, limits);
    if (got) return "answered " + std::to_string(got->peak_points);
    return std::string(got.error().kind == EvalError::Kind::Execution ? "execution: " : "other: ") +
           got.error().message;
  };
  const std::string answered = "answered " + std::to_string(kPeak);
  const std::string refused = "execution: " + std::string(kTooManyPoints);
  EXPECT_EQ(outcome(), answered);
  EXPECT_EQ(budget.held(), 0u);

  // Another query holds part of the budget: this one is refused as the two pass the cap.
  ASSERT_TRUE(budget.try_charge(400000 - kPeak + 1));
  EXPECT_EQ(outcome(), refused);
  // The refused query has given back its own points and left the other holder's charge alone.
  EXPECT_EQ(budget.held(), 400000 - kPeak + 1);
  budget.release(400000 - kPeak + 1);
  EXPECT_EQ(outcome(), answered);

  // Six at once: each answers or is refused, never more is held than the cap, nothing stays.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> most{0};
  // Samples the budget while the queries run. This thread alone writes `most`, so the separate
  // load and store lose no update. It can miss short peaks, so the check below is an upper bound
  // on what was seen.
  std::thread watcher([&] {
    while (!done.load()) {
      most = std::max(most.load(), budget.held());
      std::this_thread::yield();
    }
  });
  // Sized before the threads start: each thread writes to its own element through a reference,
  // which a growing vector would invalidate.
  std::vector<std::string> outcomes(6);
  {
    std::vector<std::thread> queries;
    for (std::string& o : outcomes) queries.emplace_back([&] { o = outcome(); });
    for (std::thread& q : queries) q.join();
  }
  // Set after the queries are joined, so the watcher covers their whole run; `most` is read only
  // after the watcher has been joined as well.
  done = true;
  watcher.join();
  for (const std::string& o : outcomes) EXPECT_TRUE(o == answered || o == refused) << o;
  EXPECT_LE(most.load(), 400000u);
  EXPECT_EQ(budget.held(), 0u);

  // A charge above the cap is refused even with nothing held, and a refused charge must leave the
  // held count at zero.
  EXPECT_FALSE(budget.try_charge(400001));
  EXPECT_FALSE(budget.try_charge(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(budget.held(), 0u);
}

// The deadline is asked once per step of each node; once it has passed the query ends as timed
// out, whatever it was doing.
TEST(PromqlEval, PassedDeadlineEndsTheQuery) {
  std::vector<std::int64_t> times;
  // Fifty steps, so a single node already asks more often than the 30 times the callback below
  // allows.
  for (int k = 0; k < 50; ++k) times.push_back(600000 + k * 15000);
  int asked = 0;
  EvalLimits limits;
  limits.expired = [&] { return ++asked > 30; };
  auto got = testing::evaluate("sum by (i) (rate(keep[5m]))", keep_series(), times, limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EvalError::Kind::Timeout);
  EXPECT_EQ(got.error().message, "query timed out in expression evaluation");
  EXPECT_EQ(asked, 31) << "the check after the deadline is the last";
  // The same query with a deadline that never passes must answer, which ties the failure above to
  // the callback.
  limits.expired = [&] { return false; };
  EXPECT_TRUE(testing::evaluate("sum by (i) (rate(keep[5m]))", keep_series(), times, limits));
}

TEST(PromqlEval, SlotsAndFetchWindows) {
  // resolve_at comes before assign_slots so that the specs carry `@ start()` and `@ end()` as
  // plain times, here 1000 and 5000.
  auto prepare = [](std::string_view query) {
    auto e = P::parse(query);
    EXPECT_TRUE(e) << query;
    resolve_at(**e, 1000, 5000);
    std::vector<FetchSpec> specs;
    assign_slots(**e, specs);
    return std::pair{std::move(*e), std::move(specs)};
  };
  auto [sum, two] = prepare("a + b");
  ASSERT_EQ(two.size(), 2u);
  // Slots are numbered from left to right and index the spec list, so `b` in slot 1 must find its
  // matchers in two[1].
  EXPECT_EQ(sum->as<Binary>().lhs->as<Selector>().slot, 0u);
  EXPECT_EQ(sum->as<Binary>().rhs->as<Selector>().slot, 1u);
  EXPECT_EQ(two[1].matchers[0].value(), "b");

  auto [sub, nested] = prepare("max_over_time(rate(x[5m] offset 1m)[30m:1m] offset 1h)");
  ASSERT_EQ(nested.size(), 1u);
  // What the enclosing subquery adds to the reach back in time: its range, one step and its own
  // offset. The selector's offset and range stay in their own fields and are not counted here
  // again.
  EXPECT_EQ(nested[0].extra_ms, 1800000 + 60000 + 3600000);
  EXPECT_EQ(nested[0].offset_ms, 60000);
  EXPECT_EQ(nested[0].range_ms, 300000);
  EXPECT_FALSE(nested[0].has_at);

  auto [pinned, at] =
      prepare("max_over_time(x[1m:1m] @ end()) + y @ start() + max_over_time(z[1m:1m] @ 7)");
  ASSERT_EQ(at.size(), 3u);
  // The `@` stands on the subquery, not on x, yet the selector inside it is pinned too.
  EXPECT_TRUE(at[0].has_at);
  EXPECT_EQ(at[0].at_ms, 5000);
  EXPECT_EQ(at[1].at_ms, 1000);
  EXPECT_EQ(at[2].at_ms, 7000);
  // Range plus step of the subquery, 60000 + 60000.
  EXPECT_EQ(at[2].extra_ms, 120000);

  // The range alone is the largest 64-bit value, so adding the 1 ms step is what would overflow.
  auto [far, huge] = prepare("max_over_time(x[9223372036854775807ms:1ms])");
  EXPECT_EQ(huge[0].extra_ms, std::numeric_limits<std::int64_t>::max())
      << "the look-back saturates instead of wrapping";
}

}  // namespace
}  // namespace kvoril_server::promql
