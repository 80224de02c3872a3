// Rollup reads: which rollup serves a statement bucket, where its coverage ends, how its records
// turn into partial states, and that rollup plus raw partial states match raw alone.

#include "kvoril_engine/ts_query/ts_rollup_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <random>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/testing/read_only_reads.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::ts_query {
namespace {

using exec::EngineOptions;
using exec::TsLabels;
using exec::TsQueryArgs;
using exec::TsRollupInfo;
using exec::TsSeries;
using exec::testing::ScriptDriver;

// The extremes stand for a range open on that side. read_rollups uses kMin as the start without
// rounding it up, and works in 128 bits, so hi + 1 does not overflow when hi is kMax.
constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMinute = 60'000;

// One logged ts_query call. Both bounds are inclusive, as read_rollups passes them, so tests can
// compare them directly with the expected rollup range.
struct Read {
  std::string table;
  std::vector<LabelMatcher> matchers;
  std::int64_t lower = 0, upper = 0;
};

// Answers rollup info and sample reads from fixed data and records every call.
class CountingCluster final : public exec::testing::ReadOnlyReads {
 public:
  explicit CountingCluster(const exec::Database& db) : ReadOnlyReads(db) {}
  // read_rollups asks twice: first for the source table, then for the chosen rollup by its own
  // name. The second call finds an entry in rollup_info only if a test put one there; otherwise it
  // gets an empty TsRollupInfo, whose absent retention cutoff leaves the start of the rollup range
  // alone.
  R<TsRollupInfo> ts_rollup_info(std::string_view table) override {
    ++info_calls;
    if (info_error) return std::unexpected(EngineError::timeseries("info failed"));
    if (auto it = rollup_info.find(std::string(table)); it != rollup_info.end()) return it->second;
    return table == "m" ? info : TsRollupInfo{};
  }
  // Filters the rows in tables by matchers and time. The call is logged before read_error is
  // checked, so a failing read is counted too. Series left with no sample in the range are omitted
  // from the answer.
  R<std::vector<TsSeries>> ts_query(std::string_view table, const TsQueryArgs& args) override {
    reads.push_back({std::string(table), args.matchers, args.lower, args.upper});
    if (read_error) return std::unexpected(EngineError::timeseries("read failed"));
    auto matchers = exec::store_matchers(args.matchers);
    if (!matchers) return std::unexpected(std::move(matchers.error()));
    std::vector<TsSeries> out;
    // Indexing the map creates an empty entry for a table without rows, so a test that checks only
    // which reads are made needs no data and gets an empty answer rather than an error.
    for (const auto& s : tables[std::string(table)]) {
      const bool keep = std::all_of(matchers->begin(), matchers->end(),
                                    [&](const auto& m) { return m.matches(s.labels); });
      if (!keep) continue;
      TsSeries cut{s.labels, {}};
      for (const auto& p : s.samples) {
        if (p.first >= args.lower && p.first <= args.upper) cut.samples.push_back(p);
      }
      if (!cut.samples.empty()) out.push_back(std::move(cut));
    }
    // In label order, as a store answers.
    std::stable_sort(out.begin(), out.end(),
                     [](const TsSeries& a, const TsSeries& b) { return a.labels < b.labels; });
    return out;
  }

  // The answer for the source table "m", which the fixture's read() always names. Tests set the
  // rollups, the retention cutoff and rolled_through here before reading.
  TsRollupInfo info;
  std::map<std::string, TsRollupInfo> rollup_info;  // of the rollup tables themselves
  bool info_error = false, read_error = false;
  std::map<std::string, std::vector<TsSeries>> tables;
  int info_calls = 0;
  std::vector<Read> reads;
};

// Runs read_rollups on table "m" against canned answers. cluster_ is declared after driver_ and so
// is destroyed first, and never outlives the database it was built on.
class RollupReadTest : public ::testing::Test {
 protected:
  RollupReadTest() : driver_(exec::testing::fresh_dir("ts_rollup_read"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
    cluster_ = std::make_unique<CountingCluster>(*driver_.db());
  }
  std::expected<RollupRead, EngineError> read(const std::vector<std::string>& fields,
                                              std::int64_t bucket_ms, std::int64_t lo,
                                              std::int64_t hi, bool uses_counter = false,
                                              const std::vector<LabelMatcher>& matchers = {}) {
    return read_rollups(*cluster_, "m", fields, bucket_ms, uses_counter, matchers, lo, hi);
  }
  ScriptDriver driver_;
  std::unique_ptr<CountingCluster> cluster_;
};

using Ranges = std::vector<exec::TsRange>;

// A positive bucket must be a multiple of the rollup's width: 10 minutes divides by 5, 7 minutes
// only by 1, and 90 seconds leaves 30 over a minute, so no rollup serves it. A bucket of 0 or less
// sets no such condition and takes the coarsest rollup.
TEST_F(RollupReadTest, ChoosesTheCoarsestRollupThatDividesTheBucket) {
  cluster_->info.rollups = {{"r1", kMinute, {}}, {"r5", 5 * kMinute, {}}};
  // One day is far enough that the boundary stays above lo = 0 for each bucket here; for 7 minutes
  // it floors to 1,435 minutes. Without a boundary above lo the read would go raw whichever rollup
  // was chosen.
  cluster_->info.rolled_through = 24 * 60 * kMinute;
  struct Case {
    std::int64_t bucket_ms;
    std::optional<std::string> rollup;
  } cases[] = {
      {10 * kMinute, "r5"}, {7 * kMinute, "r1"},      {30'000, std::nullopt},
      {0, "r5"},            {60 * kMinute, "r5"},     {kMinute, "r1"},
      {90'000, std::nullopt}, {-5 * kMinute, "r5"},
  };
  for (const auto& c : cases) {
    // The log grows across calls, so it is emptied before each case to make the count below that
    // of this case alone.
    cluster_->reads.clear();
    auto got = read({"cpu"}, c.bucket_ms, 0, kMax);
    ASSERT_TRUE(got.has_value()) << c.bucket_ms;
    if (!c.rollup) {
      EXPECT_TRUE(cluster_->reads.empty()) << c.bucket_ms;
      EXPECT_EQ(got->raw, (Ranges{{0, kMax}})) << c.bucket_ms;
      continue;
    }
    // One field gives one read, since a single pattern selects all six stat series of a name that
    // is valid UTF-8.
    ASSERT_EQ(cluster_->reads.size(), 1u) << c.bucket_ms;
    for (const auto& r : cluster_->reads) EXPECT_EQ(r.table, *c.rollup) << c.bucket_ms;
  }
}

// choose_rollup skips widths of 0 or less before looking at anything else, and compares the others
// with >=, so of the two 1-minute rollups the one listed later replaces the earlier.
TEST_F(RollupReadTest, LaterRollupWinsATieAndOddWidthsAreIgnored) {
  cluster_->info.rollups = {{"bad", 0, {}}, {"first", kMinute, {}}, {"second", kMinute, {}},
                            {"neg", -kMinute, {}}};
  cluster_->info.rolled_through = 10 * kMinute;
  ASSERT_TRUE(read({"cpu"}, 0, 0, kMax).has_value());
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(cluster_->reads.empty());
  for (const auto& r : cluster_->reads) EXPECT_EQ(r.table, "second");
}

TEST_F(RollupReadTest, NothingIsReadForCountersNoFieldsOrAnEmptyRange) {
  cluster_->info.rollups = {{"r1", kMinute, {}}};
  cluster_->info.rolled_through = 10 * kMinute;
  auto rate = read({"cpu"}, 0, 0, kMax, /*uses_counter=*/true);
  ASSERT_TRUE(rate.has_value());
  EXPECT_EQ(rate->raw, (Ranges{{0, kMax}}));
  auto none = read({}, kMinute, 5, 100);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->raw, (Ranges{{5, 100}}));
  auto empty = read({"cpu"}, kMinute, 100, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->raw.empty());
  for (const auto* r : {&*rate, &*none, &*empty}) EXPECT_TRUE(r->partials.empty());
  // The checks for an empty range, counter use and no fields all come before the first cluster
  // call, so these reads cost no lookup and cannot fail because of one.
  EXPECT_EQ(cluster_->info_calls, 0);
  EXPECT_TRUE(cluster_->reads.empty());
}

// The one-rollup range read and the raw ranges left; together they tile [lo, hi] exactly.
TEST_F(RollupReadTest, BoundaryAndEdgeRanges) {
  constexpr std::int64_t k5 = 5 * kMinute, k10 = 10 * kMinute;
  // The boundary is the larger of the cutoff rounded up and rolled_through rounded down, in
  // statement buckets: 1,000,000 becomes 1,200,000 as a cutoff but 600,000 as rolled_through. With
  // no statement bucket the rollup's 300,000 is the unit, so rolled_through 1,000,000 gives
  // 900,000.
  struct Case {
    const char* name;
    // An empty optional leaves that limit out. With neither cutoff nor rolled there is no boundary
    // and everything is read raw; from is rounded up to a rollup bucket, so 1,000,000 starts the
    // rollup range at 1,200,000.
    std::optional<std::int64_t> cutoff, rolled, from;
    std::int64_t bucket_ms, lo, hi;
    // The inclusive range expected in the rollup read, or nothing when no read may happen. For lo
    // = 1 and hi = 1,000,000 the start rounds up to 300,000 and the end is floor(1,000,001 to
    // 300,000) - 1 = 899,999; raw gets the two edges.
    std::optional<exec::TsRange> rollup;
    Ranges raw;
  } cases[] = {
      {"cutoff raised", 1'000'000, {}, {}, k10, 0, kMax, {{0, 1'199'999}}, {{1'200'000, kMax}}},
      {"cutoff on a multiple", 1'200'000, {}, {}, k10, 0, kMax, {{0, 1'199'999}},
       {{1'200'000, kMax}}},
      {"rolled floored", {}, 1'000'000, {}, k10, 0, kMax, {{0, 599'999}}, {{600'000, kMax}}},
      {"larger of both", 1'000'000, 2'500'000, {}, k10, 0, kMax, {{0, 2'399'999}},
       {{2'400'000, kMax}}},
      {"cutoff larger", 2'500'000, 1'000'000, {}, k10, 0, kMax, {{0, 2'999'999}},
       {{3'000'000, kMax}}},
      {"negative rolled", {}, -1, {}, k10, kMin, kMax, {{kMin, -600'001}}, {{-600'000, kMax}}},
      {"no bucket uses the rollup width", {}, 1'000'000, {}, 0, 0, kMax, {{0, 899'999}},
       {{900'000, kMax}}},
      {"neither", {}, {}, {}, k10, 0, kMax, {}, {{0, kMax}}},
      {"lo at the boundary", {}, 1'200'000, {}, k10, 1'200'000, kMax, {}, {{1'200'000, kMax}}},
      {"lo after the boundary", {}, 1'200'000, {}, k10, 1'500'000, 2'000'000, {},
       {{1'500'000, 2'000'000}}},
      {"edges on both sides", {}, 2'400'000, {}, k10, 1, 1'000'000, {{300'000, 899'999}},
       {{1, 299'999}, {900'000, 1'000'000}}},
      {"hi just before a bucket end", {}, 2'400'000, {}, k10, 0, 899'998, {{0, 599'999}},
       {{600'000, 899'998}}},
      {"hi at the boundary", {}, 2'400'000, {}, k10, 0, 2'400'000, {{0, 2'399'999}},
       {{2'400'000, 2'400'000}}},
      {"no whole bucket", {}, 2'400'000, {}, k10, 1, 299'998, {}, {{1, 299'998}}},
      {"created over old data", {}, 2'400'000, 1'000'000, k10, 0, kMax, {{1'200'000, 2'399'999}},
       {{0, 1'199'999}, {2'400'000, kMax}}},
      {"created after the boundary", {}, 2'400'000, 3'000'000, k10, 0, kMax, {}, {{0, kMax}}},
  };
  for (const auto& c : cases) {
    cluster_->info = TsRollupInfo{};
    cluster_->info.rollups = {{"r5", k5, c.from}};
    cluster_->info.retention_cutoff = c.cutoff;
    cluster_->info.rolled_through = c.rolled;
    cluster_->reads.clear();
    auto got = read({"cpu"}, c.bucket_ms, c.lo, c.hi);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->raw, c.raw) << c.name;
    if (!c.rollup) {
      EXPECT_TRUE(cluster_->reads.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(cluster_->reads.size(), 1u) << c.name;
    for (const auto& r : cluster_->reads) {
      // No rows exist for "r5" in this test, so the partial states are empty and the logged bounds
      // are what shows which range was asked of the rollup.
      EXPECT_EQ(r.lower, c.rollup->first) << c.name;
      EXPECT_EQ(r.upper, c.rollup->second) << c.name;
    }
  }
}

// Whether a matcher selects exactly the six stat series names of `field`.
bool selects_only_stats(const LabelMatcher& m, const std::string& field) {
  // The matcher is evaluated, not compared as text, so the pattern may be written differently as
  // long as it selects the same names.
  auto store = exec::store_matchers({m});
  if (!store || store->size() != 1) return false;
  auto selects = [&](const std::string& value) {
    return (*store)[0].matches({{"__field__", value}});
  };
  for (const char* s : {"count", "sum", "min", "max", "first", "last"}) {
    if (!selects(field + "_" + s)) return false;
  }
  // Near misses: the bare field, a missing stat, text after or before a valid name, and a stat
  // without its field. They fail only if the pattern has to match the whole value.
  for (const std::string& other : {field, field + "_", field + "_counts", field + "_count_sum",
                                   "x" + field + "_sum", std::string("count")}) {
    if (selects(other)) return false;
  }
  return true;
}

// The labels are sorted after __field__ is added, because its place depends on the other names:
// "Zone" sorts before it and "host" after it.
TsSeries stat(TsLabels base, const std::string& field_stat,
              std::vector<std::pair<std::int64_t, double>> samples) {
  base.emplace_back("__field__", field_stat);
  std::sort(base.begin(), base.end());
  return TsSeries{std::move(base), std::move(samples)};
}

// Six series of one base label set and field, one sample per record at the given times.
void add_records(std::vector<TsSeries>& into, const TsLabels& base, const std::string& field,
                 const std::vector<std::pair<std::int64_t, std::array<double, 6>>>& records) {
  // The order must be that of the six values in a record, since the position s picks both the name
  // and the value.
  const char* stats[] = {"count", "sum", "min", "max", "first", "last"};
  for (int s = 0; s < 6; ++s) {
    std::vector<std::pair<std::int64_t, double>> samples;
    for (const auto& [t, rec] : records) {
      // NaN in a record means no sample at that time, not a stored NaN. The series then has a gap,
      // which the reader has to line up with the other five series by time.
      if (!std::isnan(rec[s])) samples.emplace_back(t, rec[s]);
    }
    into.push_back(stat(base, field + "_" + stats[s], samples));
  }
}

// Feeds 1-minute records into 2-minute buckets, so up to two records meet in one state. It also
// covers negative times, records without a usable count, and the order of the answer.
TEST_F(RollupReadTest, RecordsMergeIntoStatementBuckets) {
  cluster_->info.rollups = {{"r1", kMinute, {}}};
  cluster_->info.rolled_through = 100 * kMinute;
  const double nan = NAN;
  auto& rows = cluster_->tables["r1"];
  // Base labels whose names sort on both sides of __field__.
  add_records(rows, {{"Zone", "z"}, {"host", "b"}}, "cpu",
              {{0, {2, 5, 1, 4, 1, 4}},
               {kMinute, {3, 9, 0.5, 6, 2, 3}},
               {2 * kMinute, {1, 7, 7, 7, 7, 7}},
               {3 * kMinute, {0, 100, -100, 100, 100, 100}},   // empty bucket
               {4 * kMinute, {nan, 100, -100, 100, 100, 100}},  // no count sample
               {5 * kMinute, {1, 2, nan, nan, 2, 2}}});
  add_records(rows, {{"Zone", "z"}, {"host", "a"}}, "cpu", {{-kMinute, {1.9, 1, 1, 1, 1, 1}}});
  add_records(rows, {{"Zone", "z"}, {"host", "a"}}, "mem", {{0, {4, 8, 1, 3, 3, 1}}});

  auto got = read({"mem", "cpu"}, 2 * kMinute, kMin, kMax, false,
                  {{"Zone", LabelMatcher::Op::Eq, "z"}});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // The boundary is 100 minutes, already a multiple of the 2-minute bucket. Nothing is left raw
  // below the rollup range because lo is the smallest time and is not rounded up.
  EXPECT_EQ(got->raw, (Ranges{{100 * kMinute, kMax}}));
  const TsLabels a_mem = {{"Zone", "z"}, {"__field__", "mem"}, {"host", "a"}};
  const TsLabels a_cpu = {{"Zone", "z"}, {"__field__", "cpu"}, {"host", "a"}};
  const TsLabels b_cpu = {{"Zone", "z"}, {"__field__", "cpu"}, {"host", "b"}};
  ASSERT_EQ(got->partials.size(), 3u);
  EXPECT_EQ(got->partials[0].first, a_mem);  // fields in the statement's order
  EXPECT_EQ(got->partials[1].first, a_cpu);  // then base labels ascending
  EXPECT_EQ(got->partials[2].first, b_cpu);

  const auto& a = got->partials[1].second;
  ASSERT_EQ(a.size(), 1u);
  // The record at -1 minute rounds down to the bucket at -2 minutes; division that truncates
  // toward zero would put it into bucket 0.
  EXPECT_EQ(a[0].bucket, -2 * kMinute);
  EXPECT_EQ(a[0].count, 1u);  // a fractional count is cut

  const auto& b = got->partials[2].second;
  ASSERT_EQ(b.size(), 3u);
  // Buckets 0 and 1 minute merge: first from the earlier record, last from the later.
  EXPECT_EQ(b[0].bucket, 0);
  // Records at 0 and 1 minute add up: count 2 + 3 = 5 and sum 5 + 9 = 14, while min is the smaller
  // of 1 and 0.5 and max the larger of 4 and 6.
  EXPECT_EQ(b[0].count, 5u);
  EXPECT_EQ(b[0].sum, 14);
  EXPECT_EQ(b[0].min, 0.5);
  EXPECT_EQ(b[0].max, 6);
  EXPECT_EQ(b[0].first_ts, 0);
  EXPECT_EQ(b[0].first, 1);
  EXPECT_EQ(b[0].last_ts, kMinute);
  EXPECT_EQ(b[0].last, 3);
  // Rollup records carry no counter increase, so states made from them have inc at 0. That is why
  // read_rollups keeps counter functions away from rollups.
  EXPECT_EQ(b[0].inc, 0);
  // The 2-minute bucket keeps only its first record; the records without a count are dropped.
  EXPECT_EQ(b[1].bucket, 2 * kMinute);
  EXPECT_EQ(b[1].count, 1u);
  EXPECT_EQ(b[1].sum, 7);
  // The record at 3 minutes has a count of 0 and is skipped whole, so neither its time nor its
  // extreme values of 100 and -100 reach this state.
  EXPECT_EQ(b[1].last_ts, 2 * kMinute);
  // A missing statistic stays missing.
  EXPECT_EQ(b[2].bucket, 4 * kMinute);
  // Only the record at 5 minutes is left in this bucket, as the one at 4 minutes has no count. The
  // state is still labelled with the bucket start, 4 minutes.
  EXPECT_EQ(b[2].count, 1u);
  EXPECT_TRUE(std::isnan(b[2].min) && std::isnan(b[2].max));
  EXPECT_EQ(b[2].first, 2);

  // One read per field keeps the statement's matchers and selects the field's six stat series.
  ASSERT_EQ(cluster_->reads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = cluster_->reads[i].matchers;
    // The statement's own matcher comes first and the __field__ one is appended after it, which
    // the indexes below rely on.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].name, "Zone");
    EXPECT_EQ(m[1].name, "__field__");
    EXPECT_TRUE(selects_only_stats(m[1], i == 0 ? "mem" : "cpu"));
  }
}

// A source series whose rollup lacks whole stat series: the stats they would give stay
// missing, and without a count series nothing of it is answered. Base label sets whose names
// sort on both sides of __field__ come out of the store in another order than their own.
TEST_F(RollupReadTest, MissingStatSeriesLeaveTheirStatsMissing) {
  cluster_->info.rollups = {{"r1", kMinute, {}}};
  cluster_->info.rolled_through = 100 * kMinute;
  auto& rows = cluster_->tables["r1"];
  rows.push_back(stat({{"host", "a"}}, "cpu_count", {{0, 2}, {kMinute, 3}}));
  rows.push_back(stat({{"host", "a"}}, "cpu_sum", {{0, 5}, {kMinute, 9}}));
  rows.push_back(stat({{"host", "a"}}, "cpu_last", {{0, 4}}));
  for (const char* s : {"cpu_min", "cpu_max", "cpu_first", "cpu_last"})
    rows.push_back(stat({{"host", "b"}}, s, {{0, 1}}));
  add_records(rows, {{"A", "x"}}, "cpu", {{0, {1, 2, 2, 2, 2, 2}}});
  // With __field__ present this series sorts before the one with only label A, because "B"
  // precedes "__field__". Without __field__ the shorter list is a prefix and comes first, so the
  // reader has to reorder what the store returns.
  add_records(rows, {{"A", "x"}, {"B", "y"}}, "cpu", {{kMinute, {4, 8, 1, 3, 3, 1}}});

  auto got = read({"cpu"}, 0, kMin, kMax);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(cluster_->reads.size(), 1u);
  // Host b has four stat series but no count, so each of its records is skipped and the group
  // yields no state; the other three label sets remain.
  ASSERT_EQ(got->partials.size(), 3u);
  EXPECT_EQ(got->partials[0].first, (TsLabels{{"A", "x"}, {"__field__", "cpu"}}));
  EXPECT_EQ(got->partials[1].first, (TsLabels{{"A", "x"}, {"B", "y"}, {"__field__", "cpu"}}));
  EXPECT_EQ(got->partials[2].first, (TsLabels{{"__field__", "cpu"}, {"host", "a"}}));
  ASSERT_EQ(got->partials[0].second.size(), 1u);
  EXPECT_EQ(got->partials[0].second[0].count, 1u);
  EXPECT_EQ(got->partials[0].second[0].sum, 2);
  ASSERT_EQ(got->partials[1].second.size(), 1u);
  EXPECT_EQ(got->partials[1].second[0].count, 4u);
  EXPECT_EQ(got->partials[1].second[0].first_ts, kMinute);

  ASSERT_EQ(got->partials[2].second.size(), 1u);
  const TsPartial& a = got->partials[2].second[0];
  EXPECT_EQ(a.count, 5u);
  EXPECT_EQ(a.sum, 14);
  // Merging a missing min or max into a missing one leaves it NaN, and first comes from the
  // earliest record alone, which has none here.
  EXPECT_TRUE(std::isnan(a.min) && std::isnan(a.max) && std::isnan(a.first));
  EXPECT_EQ(a.first_ts, 0);
  EXPECT_EQ(a.last_ts, kMinute);
  // Unlike min and max, last is overwritten by each later record, so the 4 stored at time 0 is not
  // kept when the record at 1 minute lacks a value.
  EXPECT_TRUE(std::isnan(a.last));  // the latest record has no last sample
}

// The one selection of a field's stat series takes its name literally, whatever characters it
// holds; a name the selection pattern cannot carry is read stat by stat.
TEST_F(RollupReadTest, FieldNamesSelectOnlyTheirOwnStatSeries) {
  cluster_->info.rollups = {{"r1", kMinute, {}}};
  cluster_->info.rolled_through = 100 * kMinute;
  const struct Case {
    std::string field;
    // Six when the name is not valid UTF-8, as with the byte 0xff: each stat is then read with its
    // own equality matcher. The other names are escaped into one pattern.
    std::size_t reads;
  } cases[] = {{"a.b+", 1}, {"c(x)|d", 1}, {"e\\f", 1}, {"g\xffh", 6}};
  for (const Case& c : cases) {
    cluster_->tables.clear();
    cluster_->reads.clear();
    auto& rows = cluster_->tables["r1"];
    add_records(rows, {{"host", "a"}}, c.field, {{0, {1, 1, 1, 1, 1, 1}}});
    // Names a loose reading of the field would also take.
    add_records(rows, {{"host", "b"}}, "aXb+", {{0, {2, 2, 2, 2, 2, 2}}});
    // An unescaped plus would repeat the b and take this name. In the same way an unescaped bar in
    // "c(x)|d" would make "d" with a stat suffix an alternative of its own.
    add_records(rows, {{"host", "c"}}, "a.bb", {{0, {3, 3, 3, 3, 3, 3}}});
    add_records(rows, {{"host", "d"}}, "d", {{0, {4, 4, 4, 4, 4, 4}}});
    add_records(rows, {{"host", "e"}}, c.field + "_count", {{0, {5, 5, 5, 5, 5, 5}}});
    auto got = read({c.field}, 0, kMin, kMax);
    ASSERT_TRUE(got.has_value()) << c.field << ": " << got.error().to_string();
    EXPECT_EQ(cluster_->reads.size(), c.reads) << c.field;
    // Only host a may remain. After the read, rollup_partials checks the field prefix and stat
    // name again, so a series of another field would be dropped there even if the selection
    // returned it.
    ASSERT_EQ(got->partials.size(), 1u) << c.field;
    EXPECT_EQ(got->partials[0].first, (TsLabels{{"__field__", c.field}, {"host", "a"}}));
    ASSERT_EQ(got->partials[0].second.size(), 1u);
    EXPECT_EQ(got->partials[0].second[0].count, 1u) << c.field;
  }
}

// With no statement bucket every record gets bucket 0, so the three merge across any distance in
// time: count 1 + 2 + 1 = 4 and sum 4 + 3 + 1 = 8.
TEST_F(RollupReadTest, WithoutABucketEveryRecordMergesIntoOne) {
  cluster_->info.rollups = {{"r1", kMinute, {}}};
  cluster_->info.rolled_through = 100 * kMinute;
  add_records(cluster_->tables["r1"], {{"host", "a"}}, "cpu",
              {{-kMinute, {1, 4, 4, 4, 4, 4}},
               {kMinute, {2, 3, -1, 4, 5, 6}},
               {7 * kMinute, {1, 1, 1, 1, 1, 9}}});
  auto got = read({"cpu"}, 0, kMin, kMax);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->partials.size(), 1u);
  ASSERT_EQ(got->partials[0].second.size(), 1u);
  const TsPartial& p = got->partials[0].second[0];
  EXPECT_EQ(p.bucket, 0);
  EXPECT_EQ(p.count, 4u);
  EXPECT_EQ(p.sum, 8);
  EXPECT_EQ(p.min, -1);
  EXPECT_EQ(p.max, 4);
  EXPECT_EQ(p.first_ts, -kMinute);
  EXPECT_EQ(p.first, 4);
  EXPECT_EQ(p.last_ts, 7 * kMinute);
  EXPECT_EQ(p.last, 9);
}

TEST_F(RollupReadTest, ErrorsOfInfoAndReadsAreReturned) {
  cluster_->info.rollups = {{"r1", kMinute, {}}};
  cluster_->info.rolled_through = 100 * kMinute;
  cluster_->info_error = true;
  auto info = read({"cpu"}, 0, 0, kMax);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().to_string(), "time-series error: info failed");
  // The lookup runs before any read, so its error has to be switched off for the read error to be
  // reached.
  cluster_->info_error = false;
  cluster_->read_error = true;
  auto reads = read({"cpu"}, 0, 0, kMax);
  ASSERT_FALSE(reads.has_value());
  EXPECT_EQ(reads.error().to_string(), "time-series error: read failed");
}

// Buckets the rollup's own retention may have dropped come from raw samples, which the source
// still holds.
TEST_F(RollupReadTest, ARollupsOwnRetentionCutoffSendsOlderTimeToRaw) {
  cluster_->info.rollups = {{"r5", 5 * kMinute, {}}};
  cluster_->info.rolled_through = 100 * kMinute;
  cluster_->rollup_info["r5"].retention_cutoff = 42 * kMinute + 1;
  auto got = read({"cpu"}, 0, 0, kMax);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto& reads = cluster_->reads;
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].table, "r5");
  // The rollup's own cutoff, 42 minutes and 1 ms, rounds up to the next 5-minute bucket at 45
  // minutes, because the bucket it falls in may be incomplete.
  EXPECT_EQ(reads[0].lower, 45 * kMinute);
  EXPECT_EQ(reads[0].upper, 100 * kMinute - 1);
  EXPECT_EQ(got->raw, (Ranges{{0, 45 * kMinute - 1}, {100 * kMinute, kMax}}));

  // A cutoff beyond the 100-minute boundary puts the start after the end, so no whole bucket is
  // left and the entire range goes raw.
  cluster_->rollup_info["r5"].retention_cutoff = 200 * kMinute;
  auto none = read({"cpu"}, 0, 0, kMax);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->partials.empty());
  EXPECT_EQ(none->raw, (Ranges{{0, kMax}}));
}

// ---- Through the engine: real rollups fed by flushes ----

using exec::TsPartialSeries;
using PieceKey = std::pair<TsLabels, std::int64_t>;  // (labels, bucket)
// The starting values lose every comparison: NaN extremes are replaced by the first state, and the
// first and last times begin at opposite ends of the time range.
struct Folded {
  std::uint64_t count = 0;
  double sum = 0, min = NAN, max = NAN;
  std::int64_t first_ts = kMax, last_ts = kMin;
  double first = NAN, last = NAN;
};

// Re-aggregates partial states of any origin per series and bucket, as the evaluator would.
std::map<PieceKey, Folded> fold(const std::vector<TsPartialSeries>& parts) {
  std::map<PieceKey, Folded> out;
  for (const auto& [labels, states] : parts) {
    for (const auto& p : states) {
      // Several states may share a key, since a statement bucket can be cut between rollup and raw
      // ranges; indexing creates the entry on first use and later states fold into it.
      Folded& f = out[{labels, p.bucket}];
      f.count += p.count;
      f.sum += p.sum;
      if (std::isnan(f.min) || p.min < f.min) f.min = p.min;
      if (std::isnan(f.max) || p.max > f.max) f.max = p.max;
      if (p.first_ts < f.first_ts) f.first_ts = p.first_ts, f.first = p.first;
      if (p.last_ts >= f.last_ts) f.last_ts = p.last_ts, f.last = p.last;
    }
  }
  return out;
}

// Appends two hosts and two fields at an odd step over [from, to), one batch per 200 steps.
void append_span(exec::Database& db, const std::string& table, std::int64_t from, std::int64_t to,
                 std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-50, 50);
  // Samples lie 7,001 ms apart, which does not divide a minute, so their offsets shift from bucket
  // to bucket. A full batch spans 1,400,200 ms and holds 800 rows: 200 times, two hosts and two
  // fields.
  for (std::int64_t t = from; t < to; t += 200 * 7'001) {
    std::vector<kvoril_tsdb::store::TsRow> batch;
    for (std::int64_t u = t; u < std::min(to, t + 200 * 7'001); u += 7'001) {
      for (const char* host : {"a", "b"}) {
        for (const char* field : {"cpu", "mem"}) {
          batch.push_back({{{"__field__", field}, {"host", host}}, u, value(rng)});
        }
      }
    }
    // A failed fatal assertion leaves only this function; the calling test goes on with the rows
    // appended so far.
    ASSERT_TRUE(ts_append(db, table, batch).has_value());
  }
}

struct RangeCase {
  std::int64_t bucket_ms, lo, hi;
};

// Rollup partial states plus raw partial states over the ranges left equal raw partial states over
// the whole range, per series and bucket, for every statistic the rollups keep.
void expect_matches_raw(exec::Database& db, const std::string& table,
                        const std::vector<RangeCase>& cases, const std::string& when) {
  exec::LocalCluster cluster(db);
  const std::vector<std::string> fields = {"cpu", "mem"};
  // The data has only hosts a and b, so this matcher drops nothing but still has to be carried
  // through both the rollup and the raw reads.
  const std::vector<LabelMatcher> matchers = {{"host", LabelMatcher::Op::Ne, "c"}};
  auto raw_over = [&](std::int64_t lo, std::int64_t hi, std::int64_t bucket_ms) {
    std::vector<TsPartialSeries> out;
    for (const auto& f : fields) {
      auto m = matchers;
      m.push_back({"__field__", LabelMatcher::Op::Eq, f});
      auto part = cluster.ts_partials(table, m, lo, hi, bucket_ms);
      // The lambda returns a value, so the fatal form of the assertion, which returns nothing,
      // cannot be used here.
      EXPECT_TRUE(part.has_value());
      if (part) out.insert(out.end(), part->begin(), part->end());
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::string what = when + " " + std::to_string(c.bucket_ms) + " [" +
                             std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]";
    auto got = read_rollups(cluster, table, fields, c.bucket_ms, false, matchers, c.lo, c.hi);
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
    // An empty rollup part would turn the comparison into raw against raw, which always agrees.
    ASSERT_FALSE(got->partials.empty()) << what;
    auto mixed = got->partials;
    for (const auto& [lo, hi] : got->raw) {
      auto more = raw_over(lo, hi, c.bucket_ms);
      mixed.insert(mixed.end(), more.begin(), more.end());
    }
    const auto want = fold(raw_over(c.lo, c.hi, c.bucket_ms));
    const auto have = fold(mixed);
    ASSERT_FALSE(want.empty()) << what;
    // Equal sizes, together with finding every wanted key below, show that both sides have the
    // same series and buckets with none extra.
    ASSERT_EQ(have.size(), want.size()) << what;
    for (const auto& [key, w] : want) {
      auto it = have.find(key);
      ASSERT_NE(it, have.end()) << what << " bucket " << key.second;
      const Folded& h = it->second;
      const std::string at = what + " bucket " + std::to_string(key.second);
      EXPECT_EQ(h.count, w.count) << at;
      // Sums are added in different orders on the two sides, and floating-point addition depends
      // on order, hence the tolerance. The other statistics are picked from the samples unchanged
      // and must match exactly. first_ts and last_ts are left out because rollup states take them
      // from the rollup's records.
      EXPECT_NEAR(h.sum, w.sum, 1e-9 * std::max(1.0, std::fabs(w.sum))) << at;
      EXPECT_EQ(h.min, w.min) << at;
      EXPECT_EQ(h.max, w.max) << at;
      EXPECT_EQ(h.first, w.first) << at;
      EXPECT_EQ(h.last, w.last) << at;
    }
  }
}

TEST(RollupReadEngineTest, RollupAndRawPartialsEqualRawAlone) {
  ScriptDriver d(exec::testing::fresh_dir("ts_rollup_read_engine"), EngineOptions{});
  ASSERT_EQ(d.exec("open"), std::vector<std::string>{"ok"});
  for (const char* sql : {"CREATE TIMESERIES TABLE m (SERIES KEY (host))",
                          "CREATE ROLLUP m1 ON m BUCKET 1m", "CREATE ROLLUP m5 ON m BUCKET 5m"}) {
    ASSERT_EQ(d.exec(sql), std::vector<std::string>{"ok"}) << sql;
  }
  exec::Database& db = *d.db();
  std::mt19937_64 rng(47);
  // Three hours and more; the last span stays in the head until the flush.
  append_span(db, "m", -3'000'000, 10'800'000, rng);
  const std::vector<RangeCase> cases = {
      {10 * kMinute, kMin, kMax}, {7 * kMinute, 12'345, 9'000'000},
      {0, 100'001, 5'000'000},    {60 * kMinute, -5, kMax},
      {0, kMin, kMax},            {2 * kMinute, -2'999'999, 3'700'001},
  };
  // The same cases run before and after the flush, so the answer may not depend on whether the
  // newest samples have left the head.
  expect_matches_raw(db, "m", cases, "head");
  ASSERT_TRUE(ts_flush(db, "m").has_value());
  expect_matches_raw(db, "m", cases, "flushed");

  // A statement bucket no rollup divides reads everything raw.
  exec::LocalCluster cluster(db);
  // 30 seconds is no multiple of 1 or 5 minutes, so no rollup qualifies and the whole range comes
  // back as raw.
  auto none = read_rollups(cluster, "m", {"cpu"}, 30'000, false, {}, kMin, kMax);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->partials.empty());
  EXPECT_EQ(none->raw, (Ranges{{kMin, kMax}}));
}

// A rollup created over existing samples holds nothing of the time before it; that time is read
// raw, even when later flushes leave parts of it in the rollup.
TEST(RollupReadEngineTest, RollupCreatedOverOldDataAnswersOnlyAfterwards) {
  ScriptDriver d(exec::testing::fresh_dir("ts_rollup_read_late"), EngineOptions{});
  ASSERT_EQ(d.exec("open"), std::vector<std::string>{"ok"});
  ASSERT_EQ(d.exec("CREATE TIMESERIES TABLE n (SERIES KEY (host))"),
            std::vector<std::string>{"ok"});
  exec::Database& db = *d.db();
  std::mt19937_64 rng(7);
  append_span(db, "n", 0, 8'000'000, rng);
  // The order matters: the rollup must be created between the two appends, so that samples exist
  // on both sides of its creation.
  ASSERT_EQ(d.exec("CREATE ROLLUP n5 ON n BUCKET 5m"), std::vector<std::string>{"ok"});
  append_span(db, "n", 8'000'001, 16'000'000, rng);
  // Both ranges begin before the second append and reach into it, so the rollup can serve only
  // their later part and raw states must fill in the rest.
  expect_matches_raw(db, "n", {{10 * kMinute, kMin, kMax}, {0, 0, 15'000'000}}, "late");
}

}  // namespace
}  // namespace kvoril_engine::ts_query
