// The database's time-series reads, the Cluster's time-series slots over them, and the folds
// into partial states.

#include "kvoril_engine/exec/ts/ts_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/ts_query/ts_query.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_tsdb::Labels;
using kvoril_tsdb::Sample;
using kvoril_tsdb::store::Matcher;
using testing::one;
using testing::ScriptDriver;
using ts_query::PartialResult;
using ts_query::SeriesSamples;
using ts_query::ts_partialize;
using ts_query::ts_windowed_partialize;
using ts_query::TsPartial;

// Checks the folds first on hand-worked cases and then against slow models that apply the
// definitions directly: model_state builds one state, while model_partials and model_windows
// choose the samples for it. Random series from fixed seeds go through both, and expect_same
// compares the results field by field. The TsOpsTest fixture then opens a real database with a row
// table, a series table and a rollup, and exercises store reads, Cluster slots, metering, caps and
// errors. The last test compares a parallel fold with a single-threaded one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One fixed label set, so tests can look at entry 0 of the result without searching.
std::vector<SeriesSamples> one_series(std::vector<Sample> samples) {
  return {{Labels{{"host", "a"}}, std::move(samples)}};
}

// Joins the buckets of all series in result order and drops the labels, so the list is unambiguous
// only for a single series.
std::vector<std::int64_t> buckets_of(const PartialResult& r) {
  std::vector<std::int64_t> out;
  for (const auto& [l, states] : r) {
    for (const auto& p : states) out.push_back(p.bucket);
  }
  return out;
}

// The negative times tell floor from truncation: -1 belongs to bucket -60,000, where truncating
// division would give 0, and -60,001 belongs to -120,000. A width of 0 or less puts everything
// into bucket 0.
TEST(TsPartializeTest, BucketsByFloorDivision) {
  struct Case {
    std::int64_t width;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> buckets;
  };
  const Case cases[] = {
      {60'000, {59'999, 60'000}, {0, 60'000}},
      {60'000, {-60'001, -1, 0}, {-120'000, -60'000, 0}},
      {0, {-5, 7, 1'000'000}, {0}},
      {-10, {1, 2}, {0}},
      {60'000, {kMin, kMin + 1}, {kMin}},  // the bucket below the smallest time saturates
  };
  for (const auto& c : cases) {
    std::vector<Sample> in;
    for (auto t : c.times) in.push_back({t, 1.0});
    const auto got = ts_partialize(one_series(in), c.width);
    EXPECT_EQ(buckets_of(got), c.buckets) << "width " << c.width;
    // The buckets alone would not show a sample dropped or counted twice, so the counts must add
    // up to the input.
    std::uint64_t total = 0;
    for (const auto& p : got.at(0).second) total += p.count;
    EXPECT_EQ(total, c.times.size());
  }
  // A series without samples yields no entry at all, not an entry with an empty list of states.
  EXPECT_TRUE(ts_partialize({{Labels{{"host", "x"}}, {}}}, 1000).empty());
}

TEST(TsPartializeTest, CounterResetsAndNaN) {
  const auto counter = ts_partialize(one_series({{1, 10}, {2, 15}, {3, 3}, {4, 8}}), 0).at(0);
  ASSERT_EQ(counter.second.size(), 1u);
  const TsPartial& c = counter.second[0];
  // The rise is 5 from 10 to 15, then 3, because a drop is read as a reset and the new value
  // counts in full, then 5 from 3 to 8: 13 together.
  EXPECT_EQ(c.inc, 13.0);
  EXPECT_EQ(c.count, 4u);
  EXPECT_EQ(c.sum, 36.0);
  EXPECT_EQ(c.min, 3.0);
  EXPECT_EQ(c.max, 15.0);
  EXPECT_EQ(std::make_pair(c.first_ts, c.first), std::make_pair(std::int64_t{1}, 10.0));
  EXPECT_EQ(std::make_pair(c.last_ts, c.last), std::make_pair(std::int64_t{4}, 8.0));

  // The NaN stands first on purpose: a minimum seeded with the first value would stay NaN, since
  // comparisons with NaN are false.
  const TsPartial nan_first = ts_partialize(one_series({{1, kNaN}, {2, 2.0}}), 0)[0].second[0];
  EXPECT_EQ(nan_first.min, 2.0);
  EXPECT_EQ(nan_first.max, 2.0);
  const TsPartial nan_later = ts_partialize(one_series({{1, 2.0}, {2, kNaN}}), 0)[0].second[0];
  EXPECT_EQ(nan_later.min, 2.0);
  EXPECT_EQ(nan_later.max, 2.0);
  // Only when no sample is a number do the minimum and maximum stay NaN.
  const TsPartial all_nan = ts_partialize(one_series({{1, kNaN}, {2, kNaN}}), 0)[0].second[0];
  EXPECT_TRUE(std::isnan(all_nan.min));
  EXPECT_TRUE(std::isnan(all_nan.max));
}

// A window covers [t - window, t] for each t = start, start + step and so on up to end. With
// window 25 and step 10, a sample at 30 lies in the windows of 30, 40 and 50 but not of 60, which
// begins at 35.
TEST(TsWindowedPartializeTest, WindowsOfEvaluationTimes) {
  struct Case {
    const char* what;
    std::int64_t start, end, step, window;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> buckets;  // evaluation times holding samples
  };
  // In the extreme case the evaluation times are kMin, -1 and kMax - 1, and one more step would
  // overflow. With window 0 the sample at 0 meets none of them, so two buckets remain.
  const Case cases[] = {
      {"window 0 hits one time", 0, 100, 10, 0, {30}, {30}},
      {"window 0 between times", 0, 100, 10, 0, {35}, {}},
      {"overlapping windows", 0, 100, 10, 25, {30}, {30, 40, 50}},
      {"both window ends included", 0, 100, 10, 20, {10}, {10, 20, 30}},
      {"before start", 0, 100, 10, 10, {-5}, {0}},
      {"after end", 0, 100, 10, 10, {101}, {}},
      {"end = start", 50, 50, 10, 5, {45, 50, 51}, {50}},
      {"step 0", 0, 100, 0, 10, {10}, {}},
      {"negative step", 0, 100, -5, 10, {10}, {}},
      {"end before start", 100, 0, 10, 10, {10}, {}},
      {"negative window", 0, 100, 10, -1, {10}, {}},
      {"extreme range", kMin, kMax, kMax, 0, {kMin, 0, kMax - 1}, {kMin, kMax - 1}},
  };
  for (const auto& c : cases) {
    std::vector<Sample> in;
    for (auto t : c.times) in.push_back({t, 1.0});
    const auto got = ts_windowed_partialize(one_series(in), c.start, c.end, c.step, c.window);
    EXPECT_EQ(buckets_of(got), c.buckets) << c.what;
  }
  // At time 0 the window [-10, 0] is empty; at 10 the window [0, 10] holds all four samples, so a
  // single state carries the increase of 13.
  const auto counter =
      ts_windowed_partialize(one_series({{1, 10}, {2, 15}, {3, 3}, {4, 8}}), 0, 10, 10, 10);
  ASSERT_EQ(buckets_of(counter), std::vector<std::int64_t>{10});
  EXPECT_EQ(counter[0].second[0].inc, 13.0);
  EXPECT_EQ(counter[0].second[0].first_ts, 1);
}

// The partial state of a list of samples, straight from the definitions.
std::optional<TsPartial> model_state(std::int64_t bucket, const std::vector<Sample>& in) {
  if (in.empty()) return std::nullopt;
  // First and last follow the position in the list, not the smallest and largest time. That
  // matters for the shuffled input below.
  TsPartial p{bucket,          0, 0, kNaN, kNaN, in.front().ts, in.front().value, in.back().ts,
              in.back().value, 0};
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double v = in[i].value;
    ++p.count;
    p.sum += v;
    if (!std::isnan(v)) {
      p.min = std::isnan(p.min) ? v : std::min(p.min, v);
      p.max = std::isnan(p.max) ? v : std::max(p.max, v);
    }
    // A NaN sample fails the comparison and is added itself, turning the increase into NaN. The
    // first sample has no predecessor and adds nothing.
    if (i > 0) p.inc += v >= in[i - 1].value ? v - in[i - 1].value : v;
  }
  return p;
}

// Equal, or both NaN: a NaN sample poisons the sum and the increase alike in both folds.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_same(const TsPartial& a, const TsPartial& b, const std::string& where) {
  EXPECT_EQ(a.bucket, b.bucket) << where;
  EXPECT_EQ(a.count, b.count) << where;
  EXPECT_EQ(a.first_ts, b.first_ts) << where;
  EXPECT_EQ(a.last_ts, b.last_ts) << where;
  // The doubles go through same, because EXPECT_EQ fails on two NaNs. The word number in a failure
  // message is the position in this list, so word 5 is the increase.
  const std::pair<double, double> words[] = {{a.sum, b.sum},     {a.min, b.min},   {a.max, b.max},
                                             {a.first, b.first}, {a.last, b.last}, {a.inc, b.inc}};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    EXPECT_TRUE(same(words[i].first, words[i].second))
        << where << " word " << i << ": " << words[i].first << " vs " << words[i].second;
  }
}

void expect_same(const PartialResult& got, const PartialResult& want) {
  // The sizes are asserted, not just expected, since the loops index want by the positions of got.
  // A failed assertion leaves this helper only, and the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    ASSERT_EQ(got[i].second.size(), want[i].second.size()) << i;
    for (std::size_t j = 0; j < got[i].second.size(); ++j) {
      expect_same(got[i].second[j], want[i].second[j],
                  "series " + std::to_string(i) + " state " + std::to_string(j));
    }
  }
}

// Integer division truncates toward zero, so -1 / 60 would give 0 where this gives -1. The
// conversion to double is exact up to 2^53, far above the times the models are given.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(a) / static_cast<double>(b)));
}

PartialResult model_partials(const std::vector<SeriesSamples>& series, std::int64_t width) {
  PartialResult out;
  for (const auto& [labels, samples] : series) {
    // The map yields the buckets in ascending order, the order the fold must produce, while each
    // list keeps its samples in input order.
    std::map<std::int64_t, std::vector<Sample>> by;
    for (const auto& s : samples) by[width > 0 ? floor_div(s.ts, width) * width : 0].push_back(s);
    std::vector<TsPartial> states;
    // A bucket exists only once a sample was pushed into it, so model_state has a value to
    // dereference here.
    for (const auto& [b, in] : by) states.push_back(*model_state(b, in));
    if (!states.empty()) out.emplace_back(labels, states);
  }
  return out;
}

// Tests every sample against every evaluation time, with no assumption about sample order. It
// needs step > 0 and times far from the 64-bit limits, since t advances by plain addition.
PartialResult model_windows(const std::vector<SeriesSamples>& series, std::int64_t start,
                            std::int64_t end, std::int64_t step, std::int64_t window) {
  PartialResult out;
  for (const auto& [labels, samples] : series) {
    std::vector<TsPartial> states;
    for (std::int64_t t = start; t <= end; t += step) {
      std::vector<Sample> in;
      for (const auto& s : samples) {
        if (s.ts >= t - window && s.ts <= t) in.push_back(s);
      }
      // An evaluation time whose window holds nothing leaves no state.
      if (auto p = model_state(t, in)) states.push_back(*p);
    }
    if (!states.empty()) out.emplace_back(labels, states);
  }
  return out;
}

// Gives up to four series of up to 40 samples, so empty lists and empty series occur too. Times
// may start below zero and rise strictly, as the gap is at least 1.
std::vector<SeriesSamples> random_series(std::mt19937_64& rng) {
  std::vector<SeriesSamples> out;
  const int n = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < n; ++i) {
    std::vector<Sample> samples;
    std::int64_t t = std::uniform_int_distribution<std::int64_t>(-300, 100)(rng);
    const int len = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int j = 0; j < len; ++j) {
      t += std::uniform_int_distribution<std::int64_t>(1, 25)(rng);
      const int pick = std::uniform_int_distribution<int>(0, 19)(rng);
      // About one value in twenty is NaN. The others are small integers, whose sums are exact in a
      // double, so results can be compared for equality without a tolerance.
      const double v = pick == 0 ? kNaN : std::uniform_int_distribution<int>(0, 50)(rng);
      samples.push_back({t, v});
    }
    out.emplace_back(Labels{{"host", "h" + std::to_string(i)}}, std::move(samples));
  }
  return out;
}

TEST(TsPartializeTest, AgreesWithModelOnRandomSeries) {
  // The fixed seed makes a failing round repeatable, and the trace names that round.
  std::mt19937_64 rng(46);
  for (int round = 0; round < 200; ++round) {
    const auto series = random_series(rng);
    // The range includes -1 and 0, so the single-bucket case is drawn as well.
    const std::int64_t width = std::uniform_int_distribution<std::int64_t>(-1, 90)(rng);
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same(ts_partialize(series, width), model_partials(series, width));
    const std::int64_t start = std::uniform_int_distribution<std::int64_t>(-200, 200)(rng);
    // end is never below start, and step below is at least 1, so the model's loop ends.
    const std::int64_t end = start + std::uniform_int_distribution<std::int64_t>(0, 400)(rng);
    const std::int64_t step = std::uniform_int_distribution<std::int64_t>(1, 40)(rng);
    const std::int64_t window = std::uniform_int_distribution<std::int64_t>(0, 80)(rng);
    expect_same(ts_windowed_partialize(series, start, end, step, window),
                model_windows(series, start, end, step, window));
    // Repeated times keep the in-order path; samples out of order take the other one.
    auto repeated = series;
    for (auto& [labels, samples] : repeated) {
      // Copies the earlier time at positions 1, 4, 7 and so on, which makes equal neighbours but
      // never a step backwards.
      for (std::size_t i = 1; i < samples.size(); i += 3) samples[i].ts = samples[i - 1].ts;
    }
    expect_same(ts_windowed_partialize(repeated, start, end, step, window),
                model_windows(repeated, start, end, step, window));
    auto shuffled = series;
    // Values move along with their times, so the first, last and increase of a window now depend
    // on the shuffled order, and the fold must follow it as the model does.
    for (auto& [labels, samples] : shuffled) std::shuffle(samples.begin(), samples.end(), rng);
    expect_same(ts_windowed_partialize(shuffled, start, end, step, window),
                model_windows(shuffled, start, end, step, window));
  }
}

// Samples handed over in pieces of any size give the states of the whole series; a restart
// forgets what came before it.
TEST(TsPartializeTest, FolderTakesPiecesAndRestarts) {
  std::mt19937_64 rng(64);
  for (int round = 0; round < 100; ++round) {
    const auto series = random_series(rng);
    const std::int64_t width = std::uniform_int_distribution<std::int64_t>(-1, 90)(rng);
    SCOPED_TRACE("round " + std::to_string(round));
    PartialResult got;
    // A single folder serves all series of the round, so anything take left behind would show up
    // in the next series.
    ts_query::PartialFolder folder(width);
    for (const auto& [labels, samples] : series) {
      // About one series in three first feeds half its samples and restarts; if the restart kept
      // them, they would be counted twice.
      if (rng() % 3 == 0) {  // a false start
        folder.add(std::span(samples).first(samples.size() / 2));
        folder.restart();
      }
      std::span<const Sample> rest(samples);
      while (!rest.empty()) {
        // At least 1 and at most what is left, so the loop always advances and never cuts past the
        // end.
        const std::size_t n = 1 + rng() % rest.size();
        folder.add(rest.first(n));
        rest = rest.subspan(n);
      }
      auto states = folder.take();
      if (!states.empty()) got.emplace_back(labels, std::move(states));
    }
    expect_same(got, model_partials(series, width));
  }
}

// ---- The database and the Cluster slots over a real store ----

class TsOpsTest : public ::testing::Test {
 protected:
  // Opens the database before anything else, as db() dereferences what the driver holds. The
  // tables are a plain row table t, a series table m and r, a rollup of m.
  TsOpsTest() : d_(testing::fresh_dir("ts_ops"), EngineOptions{}) {
    for (const char* sql :
         {"open", "CREATE TABLE t (PRIMARY KEY (id))",
          "CREATE TIMESERIES TABLE m (SERIES KEY (job, host))", "CREATE ROLLUP r ON m BUCKET 1m"}) {
      // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
      // used in a constructor.
      EXPECT_EQ(one(d_, sql), "ok") << sql;
    }
  }
  Database& db() { return *d_.db(); }
  void append(const std::vector<TsRow>& rows) {
    auto got = ts_append(db(), "m", rows);
    ASSERT_TRUE(got) << got.error().to_string();
    // The count catches rows the store did not take, which would make later expectations fail for
    // an unrelated reason.
    ASSERT_EQ(got->appended, rows.size());
  }
  std::string error_text(const EngineError& e) { return e.to_string(); }

  ScriptDriver d_;
  // The two series differ in host and job, so a matcher on job can pick either one. In the
  // listings checked below api_ comes before web_.
  const Labels api_ = {{"__field__", "value"}, {"host", "a"}, {"job", "api"}};
  const Labels web_ = {{"__field__", "value"}, {"host", "b"}, {"job", "web"}};
};

// Runs the same questions through both Cluster implementations. The answers must agree, missing
// and row tables included, and only appending differs at the end.
TEST_F(TsOpsTest, SlotAnswersThroughBothLocalImplementations) {
  append({{api_, 1'000, 1.0}, {api_, 2'000, 2.0}, {web_, 5'000, 7.0}});
  LocalCluster lc(db());
  LocalRead lr(db());
  for (Cluster* c : std::initializer_list<Cluster*>{&lc, &lr}) {
    const std::string who = c == &lc ? "LocalCluster" : "LocalRead";
    // The dereference matters: for a row table or an unknown name the slot succeeds with an empty
    // answer and does not return an error.
    EXPECT_EQ(*c->ts_series_key("t"), std::nullopt) << who;
    EXPECT_EQ(*c->ts_series_key("nope"), std::nullopt) << who;
    EXPECT_EQ(*c->ts_series_key("m"), (std::vector<std::string>{"job", "host"})) << who;
    EXPECT_EQ(*c->ts_series_key("r"), (std::vector<std::string>{"job", "host"})) << who;
    EXPECT_EQ(*c->ts_local_range("nope"), std::nullopt) << who;
    EXPECT_EQ(*c->ts_local_range("m"), (TsRange{1'000, 5'000})) << who;
    EXPECT_EQ(*c->ts_bounds("m"), (TsRange{1'000, 5'000})) << who;
    EXPECT_EQ(*c->ts_local_range("r"), std::nullopt) << who;  // nothing rolled yet

    const std::vector<LabelMatcher> job_api = {{"job", LabelMatcher::Op::Eq, "api"}};
    EXPECT_EQ(*c->ts_series_sets("m", job_api), std::vector<TsLabels>{api_}) << who;
    EXPECT_EQ(*c->ts_series_sets("m", {}), (std::vector<TsLabels>{api_, web_})) << who;
    // The lower bound 1,500 cuts off the sample at 1,000, so of the api series only the one at
    // 2,000 is left.
    TsQueryArgs args{{{"job", LabelMatcher::Op::Re, "a.*"}}, 1'500, kMax, std::nullopt};
    const auto q = c->ts_query("m", args);
    ASSERT_TRUE(q) << who;
    ASSERT_EQ(q->size(), 1u) << who;
    EXPECT_EQ((*q)[0].labels, api_);
    EXPECT_EQ((*q)[0].samples, (std::vector<std::pair<std::int64_t, double>>{{2'000, 2.0}}));
    // The matching series carries the field value, so asking for another field leaves an empty
    // list and no error.
    args.fields = std::vector<std::string>{"other"};
    EXPECT_TRUE(c->ts_query("m", args)->empty()) << who;
    const auto parts = c->ts_partials("m", {}, kMin, kMax, 60'000);
    ASSERT_TRUE(parts) << who;
    ASSERT_EQ(parts->size(), 2u);
    // The samples at 1,000 and 2,000 both fall into the minute bucket 0, hence a count of 2.
    EXPECT_EQ((*parts)[0].second.at(0).count, 2u);
    EXPECT_EQ(c->ts_rollup_info("m")->rollups.size(), 1u) << who;

    struct Refusal {
      const char* what;
      std::optional<EngineError> got;
      std::string text;
    };
    // Yields nothing when a call succeeds, so the assertion on got below fails for a request that
    // should have been refused.
    auto err = [](auto r) { return r ? std::nullopt : std::optional<EngineError>(r.error()); };
    const Refusal refusals[] = {
        {"query of a row table", err(c->ts_query("t", TsQueryArgs{})),
         "table \"t\" does not exist"},
        {"sets of a missing table", err(c->ts_series_sets("zz", {})),
         "table \"zz\" does not exist"},
        {"partials of a missing table", err(c->ts_partials("zz", {}, 0, 1, 0)),
         "table \"zz\" does not exist"},
        {"bad pattern", err(c->ts_series_sets("m", {{"job", LabelMatcher::Op::NotRe, "("}})),
         "time-series error: corrupt data: bad regex matcher"},
        {"rollup info of a row table", err(c->ts_rollup_info("t")), "table \"t\" does not exist"},
    };
    for (const auto& r : refusals) {
      ASSERT_TRUE(r.got) << who << ": " << r.what;
      // Compares only the beginning, so text that follows the expected part does not matter.
      EXPECT_TRUE(r.got->to_string().starts_with(r.text))
          << who << ": " << r.what << ": " << r.got->to_string();
    }
  }
  // Stands after the loop because the append through the LocalCluster adds a sample at 9,000,
  // which would change the range expected there.
  auto ro = lr.ts_append("m", {TsSample{api_, 9'000, 1.0}});
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().to_string(),
            "unsupported: time-series tables are not available on this backend");
  EXPECT_EQ(*lc.ts_append("m", {TsSample{api_, 9'000, 1.0}}), 1u);
}

TEST_F(TsOpsTest, SqlInsertReachesTheStoreOutsideTransactionsOnly) {
  // One row with two value columns counts as one affected row but becomes two series, one for the
  // field value and one for cpu.
  EXPECT_EQ(one(d_, "INSERT INTO m (job, host, ts, value, cpu) VALUES ('api', 'a', 10, 1.5, 3)"),
            "affected 1");
  EXPECT_EQ(one(d_, "BEGIN"), "ok");
  EXPECT_EQ(one(d_, "INSERT INTO m (job, host, ts, value) VALUES ('api', 'a', 20, 2.5)"),
            "error: unsupported: time-series tables cannot be written inside a transaction");
  one(d_, "ROLLBACK");
  const auto got = ts_query(db(), "m", {}, kMin, kMax);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  const Labels cpu = {{"__field__", "cpu"}, {"host", "a"}, {"job", "api"}};
  // The cpu series comes first because its field name sorts before value, the other labels being
  // equal.
  EXPECT_EQ((*got)[0].first, cpu);
  ASSERT_EQ((*got)[0].second.size(), 1u);
  EXPECT_EQ((*got)[0].second[0].ts, 10);
  EXPECT_EQ((*got)[0].second[0].value, 3.0);
  EXPECT_EQ((*got)[1].first, api_);
  ASSERT_EQ((*got)[1].second.size(), 1u);  // the refused row left nothing
  EXPECT_EQ((*got)[1].second[0].value, 1.5);
}

TEST_F(TsOpsTest, MeterStopsReadsWithItsOwnError) {
  std::vector<TsRow> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({api_, i, 1.0});
  append(rows);
  {
    scan_meter::StatementObserver observer;
    // The flag is raised before the reads begin, so they are refused by the kill and not by a
    // limit.
    observer.killed->store(true);
    auto watched = scan_meter::observe(observer);
    auto armed = scan_meter::arm(0, 0, 0);
    const auto q = ts_query(db(), "m", {}, kMin, kMax);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().to_string(), "resource limit: terminated by KILL QUERY");
    // The windowed read loads rows through the same metered query, so it must report the kill with
    // the same text.
    const auto w = ts_windowed_partials(db(), "m", {}, 0, 3000, 100, 500);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "resource limit: terminated by KILL QUERY");
    scan_meter::set_totals(0, 0);
  }
  {
    // The limit of 100 lies far below the 3,000 samples stored, so the fold is refused on its way.
    // The guard lasts to the end of this block, which leaves the reads after it unmetered.
    auto armed = scan_meter::arm(100, 0, 0);
    const auto p = ts_partials(db(), "m", {}, kMin, kMax, 60'000);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().to_string().starts_with("resource limit: ")) << p.error().to_string();
  }
  // Unmetered, the same reads succeed.
  EXPECT_EQ(ts_query(db(), "m", {}, kMin, kMax)->at(0).second.size(), 3000u);
  // Width 0 gathers everything into one state, so a single count shows that all samples were read.
  EXPECT_EQ(ts_partials(db(), "m", {}, kMin, kMax, 0)->at(0).second.at(0).count, 3000u);
}

TEST_F(TsOpsTest, StoreErrorsKeepTheirTextBehindThePrefix) {
  std::vector<TsRow> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({api_, i * 1000, double(i)});
  append(rows);
  // Moves the samples into block files first, because the damage below touches only files under
  // blocks.
  ASSERT_TRUE(ts_flush(db(), "m"));
  // Damage every chunk file of the store, so reading a block fails inside the store.
  const auto blocks = db().data_dir() / "timeseries" / "m" / "blocks";
  for (const auto& e : std::filesystem::recursive_directory_iterator(blocks)) {
    if (e.path().filename() != "chunks.dat") continue;
    // Only the chunk files are cut short. The table itself stays in the catalog, so the failure
    // arises in the read and not in the lookup.
    std::filesystem::resize_file(e.path(), 8);
  }
  const auto q = ts_query(db(), "m", {}, kMin, kMax);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().to_string().starts_with("time-series error: ")) << q.error().to_string();
}

TEST_F(TsOpsTest, CappedReadsCountScannedSamples) {
  struct Case {
    std::uint64_t cap;
    std::int64_t from;
    std::size_t series;
    bool complete;
  };
  append({{api_, 5, 1.0}});
  // One matching sample; a range past it matches nothing.
  for (const Case& c : {Case{0, kMin, 0, false}, Case{0, 100, 0, true}, Case{1, kMin, 1, true}}) {
    const auto got = ts_query_capped(db(), "m", {}, c.from, kMax, c.cap);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->first.size(), c.series) << "cap " << c.cap << " from " << c.from;
    EXPECT_EQ(got->second, c.complete) << "cap " << c.cap << " from " << c.from;
  }
}

TEST_F(TsOpsTest, CappedReadsCountBlockAndHeadTogether) {
  std::vector<TsRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back({web_, 1'003 + i, 1.0});
  // The head first: an append takes nothing a block already holds, a peer's merge bypasses it.
  append(rows);
  // The block gets 1,000 to 1,005 and the head holds 1,003 to 1,008, so three times are stored
  // twice: 12 samples to scan, 9 distinct.
  for (auto& r : rows) r.ts -= 3;          // half of them the same times again, in a block
  ASSERT_TRUE(ts_merge(db(), "m", rows));
  // Either part with its 6 samples would fit under 10, so the refusal shows that their counts are
  // added up.
  const auto capped = ts_query_capped(db(), "m", {Matcher::equal("job", "web")}, kMin, kMax, 10);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->first.empty());
  EXPECT_FALSE(capped->second);
  const auto whole = ts_query_capped(db(), "m", {}, kMin, kMax, 12);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->second);
  ASSERT_EQ(whole->first.size(), 1u);
  // The cap of 12 counts the duplicates, while the list returned holds each time once.
  EXPECT_EQ(whole->first[0].second.size(), 9u);
}

TEST_F(TsOpsTest, WindowedReadFromTheSmallestTimeSaturates) {
  append({{api_, kMin + 5, 1.0}, {api_, kMin + 40, 2.0}});
  // The sample at kMin + 5 lies in the windows ending at kMin + 10, + 20 and + 30, and the one at
  // kMin + 40 in those ending at + 40, + 50 and + 60.
  const auto got = ts_windowed_partials(db(), "m", {}, kMin, kMin + 100, 10, 25);
  ASSERT_TRUE(got) << got.error().to_string();
  // Unsaturated, start - window would wrap to the far future and the read would find nothing.
  EXPECT_EQ(buckets_of(*got), (std::vector<std::int64_t>{kMin + 10, kMin + 20, kMin + 30, kMin + 40,
                                                         kMin + 50, kMin + 60}));
  // An end before start is an empty answer when the table exists; the unknown table just below is
  // an error.
  EXPECT_TRUE(ts_windowed_partials(db(), "m", {}, 10, 0, 10, 25)->empty());
  EXPECT_EQ(ts_windowed_partials(db(), "zz", {}, 0, 1, 1, 1).error().to_string(),
            "table \"zz\" does not exist");
}

TEST_F(TsOpsTest, CatalogLookupsSummariesAndDeletion) {
  ASSERT_EQ(one(d_, "CREATE TIMESERIES TABLE a (SERIES KEY (x))"), "ok");
  // Table a was created last yet comes first, and the row table t is absent because it is not in
  // the time-series catalog.
  EXPECT_EQ(ts_table_names(db()), (std::vector<std::string>{"a", "m", "r"}));
  EXPECT_EQ(ts_table_def(db(), "r")->rollup_of, "m");
  EXPECT_EQ(ts_table_def(db(), "t"), std::nullopt);
  EXPECT_EQ(ts_local_range(db(), "t"), std::nullopt);

  append({{api_, 1'000, 1.0}, {api_, 2'000, 2.0}, {web_, 3'000, 3.0}});
  EXPECT_EQ(*ts_series_labels(db(), "m"), (std::vector<Labels>{api_, web_}));
  const auto summary = ts_series_summary(db(), "m", api_);
  // Two layers are checked: the call succeeded, and it found the series. Unknown labels pass the
  // first and fail the second.
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_EQ(*ts_series_summary(db(), "m", Labels{{"host", "q"}}), std::nullopt);
  const auto all = ts_summaries(db(), "m");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, api_);
  EXPECT_EQ((*all)[0].second, **summary);

  // The labels that match no series are ignored and not counted, so the result is 1.
  EXPECT_EQ(*ts_drop_series(db(), "m", {web_, Labels{{"host", "q"}}}), 1u);
  EXPECT_EQ(*ts_series_sets(db(), "m", {}), std::vector<Labels>{api_});
  // web_ held the only sample at 3,000, so the range now ends at 2,000.
  EXPECT_EQ(ts_local_range(db(), "m"), (std::pair<std::int64_t, std::int64_t>{1'000, 2'000}));
  // Even an empty request needs an existing table, since the lookup comes before the deletion.
  EXPECT_EQ(ts_drop_series(db(), "zz", {}).error().to_string(), "table \"zz\" does not exist");
  EXPECT_EQ(ts_summaries(db(), "zz").error().to_string(), "table \"zz\" does not exist");
}

// Partial states read from the store agree with a plain fold of the rows the same store returns,
// whatever mix of head, flushed blocks and compacted blocks holds them.
TEST_F(TsOpsTest, PartialsAgreeWithAFoldOfQueriedRows) {
  std::mt19937_64 rng(4646);
  // The third series shares the job api but has another field, so the matcher below selects two of
  // the three series and must leave web_ out.
  const std::vector<Labels> series = {
      api_, web_, {{"__field__", "x"}, {"host", "c"}, {"job", "api"}}};
  std::map<Labels, std::int64_t> next;
  for (int round = 0; round < 12; ++round) {
    std::vector<TsRow> rows;
    for (const auto& l : series) {
      const int n = std::uniform_int_distribution<int>(0, 30)(rng);
      for (int i = 0; i < n; ++i) {
        // The last time of each series is carried across rounds and grows by at least 1, so no
        // append repeats a time and the count check in append holds.
        next[l] += std::uniform_int_distribution<std::int64_t>(1, 400'000)(rng);
        rows.push_back({l, next[l], double(std::uniform_int_distribution<int>(0, 100)(rng))});
      }
    }
    append(rows);
    // Flushes in rounds 1, 4, 7 and 10 and compacts in rounds 3, 7 and 11, so the later reads meet
    // samples in the head and in blocks of different ages.
    if (round % 3 == 1) ASSERT_TRUE(ts_flush(db(), "m"));
    if (round % 4 == 3) (*ts_store(db(), "m"))->compact_rounds(std::chrono::seconds(2));

    const std::vector<Matcher> matchers = {Matcher::equal("job", "api")};
    const std::int64_t from = std::uniform_int_distribution<std::int64_t>(0, 20'000'000)(rng);
    const std::int64_t to = from + 40'000'000;
    const auto rows_read = ts_query(db(), "m", matchers, from, to);
    ASSERT_TRUE(rows_read);
    const auto parts = ts_partials(db(), "m", matchers, from, to, 300'000);
    ASSERT_TRUE(parts);
    SCOPED_TRACE("round " + std::to_string(round));
    // Both reads use the same bounds, so a bucket cut by from or to holds the same samples on
    // either side.
    expect_same(*parts, model_partials(*rows_read, 300'000));
    const auto windows = ts_windowed_partials(db(), "m", matchers, from, to, 1'800'000, 3'600'000);
    ASSERT_TRUE(windows);
    // Reads one window further back than from, since the first evaluation time covers [from -
    // 3,600,000, from]; without that the model would lack those samples.
    const auto wide = ts_query(db(), "m", matchers, from - 3'600'000, to);
    expect_same(*windows, model_windows(*wide, from, to, 1'800'000, 3'600'000));
  }
}

// Enough samples to fold on scan workers: the states are those of one thread, series for series,
// and the workers charge the statement's one meter.
TEST(TsPartialsParallelTest, WorkersGiveTheStatesOfOneThreadAndShareTheMeter) {
  std::map<std::uint64_t, PartialResult> by_threads;
  // A fresh database for each setting, differing only in the number of scan threads.
  for (std::uint64_t threads : {1, 4}) {
    EngineOptions o;
    o.parallel_scan_threads = threads;
    ScriptDriver d(testing::fresh_dir("ts_par"), o);
    ASSERT_EQ(one(d, "open"), "ok");
    ASSERT_EQ(one(d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
    // Seeded anew inside the loop, so both databases receive exactly the same rows.
    std::mt19937_64 rng(9);
    for (int part = 0; part < 3; ++part) {
      std::vector<TsRow> rows;
      for (int host = 0; host < 300; ++host) {
        const Labels l = {{"__field__", "value"}, {"host", "h" + std::to_string(host)}};
        for (int i = 0; i < 400; ++i) {
          // Within a part the offsets stay below 5,985,300, less than the 10,000,000 between
          // parts, so the times of each series keep rising from part to part.
          const std::int64_t ts = part * 10'000'000 + i * 15'000 + host;
          // Dividing by 7 gives values that are not exact in a double, so the sums depend on the
          // order of addition. The equality at the end thus also requires workers to add in the
          // order one thread does.
          rows.push_back({l, ts, double(rng() % 1000) / 7});
        }
      }
      auto got = ts_append(*d.db(), "m", rows);
      ASSERT_TRUE(got);
      if (part < 2) ASSERT_TRUE(ts_flush(*d.db(), "m"));  // two blocks, then the head
    }
    // 300 series with 1,200 samples each make 360,000, above the 262,144 from which the fold may
    // use workers.
    auto parts = ts_partials(*d.db(), "m", {}, kMin, kMax, 3'600'000);
    ASSERT_TRUE(parts) << parts.error().to_string();
    ASSERT_EQ(parts->size(), 300u);
    by_threads[threads] = std::move(*parts);
    {
      // The limit is below the 360,000 samples to scan, so the fold must be refused. The block
      // ends this arming before the next one starts.
      auto armed = scan_meter::arm(100'000, 0, 0);
      const auto p = ts_partials(*d.db(), "m", {}, kMin, kMax, 0);
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().to_string().starts_with("resource limit: ")) << p.error().to_string();
    }
    auto armed = scan_meter::arm(10'000'000, 0, 0);
    ASSERT_TRUE(ts_partials(*d.db(), "m", {}, kMin, kMax, 0));
    // Every sample is charged once, whatever the number of workers: a total kept per worker would
    // come out lower with four threads.
    EXPECT_EQ(scan_meter::examined(), 360'000u);
  }
  expect_same(by_threads[4], by_threads[1]);
}

}  // namespace
}  // namespace kvoril_engine::exec
