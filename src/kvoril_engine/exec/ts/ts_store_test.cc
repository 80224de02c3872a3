// Time-series and rollup tables: creation texts, the rows a rollup keeps, the append and merge
// feeds, reopening, and a process killed while appending.

#include "kvoril_engine/exec/ts/ts_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <random>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_tsdb::Labels;
using kvoril_tsdb::Sample;
using testing::ScriptDriver;
using testing::one;

// (labels, ts) -> value of every rollup row.
using RollupMap = std::map<std::pair<Labels, std::int64_t>, double>;

// Keying by labels and time drops the row order, and of two rows with the same key the later one
// wins. A test that cares about order or duplicates must look at the vector or at the map's size
// as well.
RollupMap as_map(const std::vector<TsRow>& rows) {
  RollupMap m;
  for (const auto& r : rows) m[{r.labels, r.ts}] = r.value;
  return m;
}

// Reads the rollup through its own store, over the full time range and with no label filter. A
// failure is recorded with EXPECT, since ASSERT needs a function returning void, and the caller
// then gets an empty map.
RollupMap read_rollup(Database& db, const std::string& name) {
  RollupMap m;
  auto store = ts_store(db, name);
  EXPECT_TRUE(store.has_value());
  if (!store) return m;
  auto series = (*store)->query({}, INT64_MIN, INT64_MAX);
  EXPECT_TRUE(series.has_value());
  if (!series) return m;
  for (const auto& [l, samples] : *series) {
    for (const auto& s : samples) m[{l, s.ts}] = s.value;
  }
  return m;
}

// The statistics straight from their definitions, one bucket at a time.
RollupMap model_rollup(const std::map<Labels, std::vector<Sample>>& source, std::int64_t w) {
  RollupMap m;
  for (const auto& [labels, samples] : source) {
    // A series without a `__field__` label gets the default name, so its statistics are
    // `value_count`, `value_sum` and so on. With `__field__` = `cpu` they become `cpu_count`, and
    // the original label is left out of `base`.
    std::string field = "value";
    Labels base;
    for (const auto& l : labels) {
      if (l.first == "__field__")
        field = l.second;
      else
        base.push_back(l);
    }
    std::map<std::int64_t, std::vector<Sample>> by_bucket;
    for (const auto& s : samples) {
      // Integer division truncates toward zero and would put ts -1 in bucket 0. The floor gives
      // -1, so with w = 60'000 the sample lands in bucket -60'000, which covers -60'000 up to but
      // not including 0.
      const std::int64_t b = static_cast<std::int64_t>(std::floor(double(s.ts) / double(w))) * w;
      by_bucket[b].push_back(s);
    }
    for (const auto& [b, in] : by_bucket) {
      // The infinities are also results: a bucket holding nothing but NaN never updates them, so
      // its min stays +INFINITY and its max -INFINITY, while its sum turns NaN.
      double sum = 0, mn = INFINITY, mx = -INFINITY;
      Sample first = in.front(), last = in.front();
      for (const auto& s : in) {
        sum += s.value;
        if (!std::isnan(s.value)) mn = std::min(mn, s.value), mx = std::max(mx, s.value);
        // The strict `<` here and the `>=` below settle ties by arrival order: of {7, 1.0} and {7,
        // 2.0} the first is 1.0 and the last is 2.0. Comparing times also makes unsorted input
        // work.
        if (s.ts < first.ts) first = s;
        if (s.ts >= last.ts) last = s;
      }
      const std::pair<const char*, double> stats[] = {
          {"count", double(in.size())}, {"sum", sum},        {"min", mn}, {"max", mx},
          {"first", first.value},       {"last", last.value}};
      for (const auto& [name, v] : stats) {
        Labels l = base;
        l.emplace_back("__field__", field + "_" + name);
        // Labels compare element by element as part of the map key, so the field label added at
        // the end has to be moved to its sorted place or no lookup would match.
        std::sort(l.begin(), l.end());
        m[{l, b}] = v;
      }
    }
  }
  return m;
}

// Takes `base` by value, so the caller's labels stay as they are, and sorts the result so that it
// compares equal to the labels of a rollup row.
Labels with_field(Labels base, const std::string& f) {
  base.emplace_back("__field__", f);
  std::sort(base.begin(), base.end());
  return base;
}

TEST(RollupRowsTest, SixStatisticsPerBucket) {
  const Labels host = {{"host", "a"}};
  // With one-minute buckets the samples at 0 and 30'000 share bucket 0, and 90'000 falls in bucket
  // 60'000. Each pair below holds the values of those two buckets in that order, such as sums 4
  // and 2.
  const auto rows = rollup_partial_rows(host, {{0, 1.0}, {30'000, 3.0}, {90'000, 2.0}}, 60'000);
  const std::pair<const char*, std::pair<double, double>> want[] = {
      {"value_count", {2, 1}}, {"value_sum", {4, 2}},   {"value_min", {1, 2}},
      {"value_max", {3, 2}},   {"value_first", {1, 2}}, {"value_last", {3, 2}}};
  auto m = as_map(rows);
  // Six statistics for each of two buckets. The size is checked before the lookups because
  // `operator[]` inserts a zero for a missing key, which would hide a wrong row count.
  ASSERT_EQ(m.size(), 12u);
  for (const auto& [field, v] : want) {
    EXPECT_EQ((m[{with_field(host, field), 0}]), v.first) << field;
    EXPECT_EQ((m[{with_field(host, field), 60'000}]), v.second) << field;
  }
  // Buckets ascend, and within one the statistics keep their fixed order.
  EXPECT_EQ(rows[0].labels, with_field(host, "value_count"));
  // The sixth row closes the first bucket and the seventh opens the next one.
  EXPECT_EQ(rows[5].labels, with_field(host, "value_last"));
  EXPECT_EQ(rows[6].ts, 60'000);
}

TEST(RollupRowsTest, FieldLabelNegativeTimesTiesAndNaN) {
  const Labels cpu = {{"__field__", "cpu"}, {"host", "a"}};
  // One sample just before zero tests rounding down to bucket -60'000, and two samples with the
  // same time test which of them counts as first and which as last.
  auto m = as_map(rollup_partial_rows(cpu, {{-1, 5.0}, {7, 1.0}, {7, 2.0}}, 60'000));
  EXPECT_EQ((m[{with_field({{"host", "a"}}, "cpu_count"), -60'000}]), 1.0);
  EXPECT_EQ((m[{with_field({{"host", "a"}}, "cpu_first"), 0}]), 1.0);
  EXPECT_EQ((m[{with_field({{"host", "a"}}, "cpu_last"), 0}]), 2.0);
  // The statistic's field label replaces the one of the source; no row may still carry the plain
  // `cpu` field.
  for (const auto& [k, v] : m) {
    for (const auto& l : k.first)
      EXPECT_NE(l, (std::pair<std::string, std::string>("__field__", "cpu")));
  }
  auto nan = as_map(rollup_partial_rows({{"h", "x"}}, {{0, NAN}}, 1000));
  // NaN is unequal to itself, so the sum needs `isnan` in place of an equality check.
  EXPECT_TRUE(std::isnan((nan[{with_field({{"h", "x"}}, "value_sum"), 0}])));
  EXPECT_EQ((nan[{with_field({{"h", "x"}}, "value_min"), 0}]), INFINITY);
  EXPECT_EQ((nan[{with_field({{"h", "x"}}, "value_max"), 0}]), -INFINITY);
}

TEST(RollupRowsTest, AgreesWithModelOnRandomSeries) {
  // The fixed seed gives the same series on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(45);
  for (const std::int64_t w : {1000, 60'000, 7'200'000}) {
    std::map<Labels, std::vector<Sample>> src;
    std::vector<TsRow> rows;
    for (int s = 0; s < 3; ++s) {
      Labels l = {{"host", "h" + std::to_string(s)}};
      auto& v = src[l];
      for (int i = 0; i < 200; ++i) {
        // The times run from -10'000'000 to 9'999'999 in no order. The remainder is cast to signed
        // before the subtraction, which would otherwise wrap around. Sevenths have mostly inexact
        // binary values, so the sums are sensitive to rounding.
        v.push_back({std::int64_t(rng() % 20'000'000) - 10'000'000, double(rng() % 1000) / 7});
      }
      auto part = rollup_partial_rows(l, v, w);
      rows.insert(rows.end(), part.begin(), part.end());
    }
    // The doubles are compared exactly, so both sides must add a bucket's values in the same
    // order; another order may round differently.
    EXPECT_EQ(as_map(rows), model_rollup(src, w)) << w;
  }
}

TEST(TsTableTest, CreationTexts) {
  ScriptDriver d(testing::fresh_dir("ts_create_texts"), EngineOptions{});
  ASSERT_EQ(one(d, "open"), "ok");
  // An ordinary row table, needed below as a name already taken and as a rollup source that must
  // be refused.
  ASSERT_EQ(one(d, "CREATE TABLE m (PRIMARY KEY (id))"), "ok");
  const std::string reserved =
      "error: constraint violation: series key columns may not be named `ts` or start with `__`";
  const std::string bucket =
      "error: constraint violation: BUCKET must be positive and evenly divide 2h";
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TIMESERIES TABLE a (SERIES KEY (ts))", reserved},
      {"CREATE TIMESERIES TABLE a (SERIES KEY (host, __x))", reserved},
      {"CREATE TIMESERIES TABLE a (SERIES KEY (_x))", "ok"},
      {"CREATE TIMESERIES TABLE b (SERIES KEY (t))", "ok"},
      {"CREATE TIMESERIES TABLE m (SERIES KEY (host))", "error: table \"m\" already exists"},
      {"CREATE TIMESERIES TABLE b (SERIES KEY (host))", "error: table \"b\" already exists"},
      {"CREATE ROLLUP r5 ON b BUCKET 5m", "ok"},
      {"CREATE ROLLUP r2 ON b BUCKET 2h", "ok"},
      {"CREATE ROLLUP r7 ON b BUCKET 7m", bucket},
      {"CREATE ROLLUP r3 ON b BUCKET 3h", bucket},
      {"CREATE ROLLUP r0 ON b BUCKET 0s", bucket},
      {"CREATE ROLLUP rx ON m BUCKET 5m",
       "error: unsupported: ROLLUP source m must be a timeseries table"},
      {"CREATE ROLLUP rr ON r5 BUCKET 5m",
       "error: unsupported: cannot create a rollup of a rollup"},
      {"CREATE ROLLUP m ON b BUCKET 5m", "error: table \"m\" already exists"},
  };
  // The cases share one database and depend on their order: `a` can be created third because the
  // two refusals before it left nothing behind, and `b` must exist before its rollups. Of the
  // buckets, 5m fits into 2h 24 times, 7m leaves a remainder, 3h is longer than 2h and 0s is not
  // positive.
  for (const auto& [sql, out] : cases) EXPECT_EQ(one(d, sql), out) << sql;
  auto* db = d.db();
  // Calls the function directly with an empty key list, without going through a statement.
  EXPECT_EQ(create_timeseries_table(*db, "e", {}, std::nullopt, 0, false).error().to_string(),
            "constraint violation: SERIES KEY must have at least one column");
  EXPECT_FALSE(db->catalog().timeseries.contains("e"));
  const auto& b = db->catalog().timeseries.at("b");
  // Just the two accepted rollups are listed, in creation order; the refused buckets left no entry
  // on the source.
  ASSERT_EQ(b.rollups.size(), 2u);
  EXPECT_EQ(b.rollups[0], (catalog::RollupDef{"r5", 300'000}));
  EXPECT_EQ(db->catalog().timeseries.at("r5").rollup_of, "b");
  // A rollup takes over the series key of its source.
  EXPECT_EQ(db->catalog().timeseries.at("r5").series_key, std::vector<std::string>{"t"});

  // IF NOT EXISTS over a row table moves only its schema version.
  const auto before = db->catalog();
  EXPECT_EQ(one(d, "CREATE TIMESERIES TABLE IF NOT EXISTS m (SERIES KEY (host))"), "ok");
  EXPECT_EQ(one(d, "CREATE ROLLUP IF NOT EXISTS r5 ON b BUCKET 1m"), "ok");
  auto after = db->catalog();
  EXPECT_NE(after.schema_versions.at("t:m"), before.schema_versions.at("t:m"));
  EXPECT_NE(after.schema_versions.at("t:r5"), before.schema_versions.at("t:r5"));
  // Putting the old versions back lets one comparison of the whole catalog show that nothing else
  // moved. It also proves that `r5` kept its 5m bucket although the repeated statement asked for
  // 1m.
  after.schema_versions = before.schema_versions;
  EXPECT_EQ(after, before);

  // Rollup stores come back with the database.
  ASSERT_EQ(one(d, "reopen"), "ok");
  // The database is fetched from the driver again, because `db` was taken before the reopen.
  EXPECT_TRUE(ts_store(*d.db(), "r5").has_value());
  EXPECT_TRUE(ts_store(*d.db(), "r2").has_value());
  EXPECT_EQ(ts_store(*d.db(), "nope").error().to_string(), "table \"nope\" does not exist");
}

TEST(TsTableTest, OlderReplayedStampChangesNothing) {
  ScriptDriver d(testing::fresh_dir("ts_stale_stamp"), EngineOptions{});
  ASSERT_EQ(one(d, "open"), "ok");
  auto* db = d.db();
  ASSERT_TRUE(db->execute_session_with_hlc("default", "CREATE TIMESERIES TABLE s (SERIES KEY (h))",
                                           2'000'000'000'000, 0));
  ASSERT_TRUE(db->execute_session_with_hlc("default", "DROP TABLE s", 2'000'000'000'005, 0));
  const auto before = db->catalog();
  // This stamp lies between those of the creation and the drop, so the drop is newer and wins
  // although it ran earlier. The statement still has to succeed, and the whole catalog, schema
  // versions included, must stay equal.
  ASSERT_TRUE(db->execute_session_with_hlc("default", "CREATE TIMESERIES TABLE s (SERIES KEY (x))",
                                           2'000'000'000'001, 0));
  EXPECT_EQ(db->catalog(), before);
  EXPECT_FALSE(ts_store(*db, "s").has_value());
}

struct Fixture {
  ScriptDriver d;
  explicit Fixture(const std::string& name, std::uint64_t head = 0)
      : d(testing::fresh_dir(name), [&] {
          // The options are built inside the initializer because the driver needs them at
          // construction.
          EngineOptions o;
          o.tsdb_head_bytes = head;
          return o;
        }()) {
    // A constructor cannot use ASSERT, so a failed open is recorded here and the test body still
    // runs.
    EXPECT_EQ(one(d, "open"), "ok");
  }
  // Asks the driver on each call and keeps no pointer of its own; the database must be open.
  Database& db() { return *d.db(); }
};

TEST(TsTableTest, AppendsFeedRollupsOnlyWhenTheyFlush) {
  Fixture f("ts_append_feed");
  for (const char* sql : {"CREATE TIMESERIES TABLE m (SERIES KEY (host))",
                          "CREATE ROLLUP m1 ON m BUCKET 1m", "CREATE ROLLUP m5 ON m BUCKET 5m"}) {
    ASSERT_EQ(one(f.d, sql), "ok") << sql;
  }
  const Labels a = {{"__field__", "cpu"}, {"host", "a"}};
  const std::vector<TsRow> first = {{a, 0, 1.0}, {a, 30'000, 3.0}, {a, 90'000, 2.0}};
  auto counts = ts_append(f.db(), "m", first);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(counts->appended, 3u);
  // All three samples lie in the first two-hour span and are still in the head, so the rollup has
  // nothing yet.
  EXPECT_TRUE(read_rollup(f.db(), "m1").empty());
  // The newest sample enters the next span: the first span is flushed and rolled up.
  ASSERT_TRUE(ts_append(f.db(), "m", {{a, 7'200'000, 9.0}}));
  // The sample at 7'200'000 is left out of the model: it opened the next span and has not been
  // flushed itself.
  std::map<Labels, std::vector<Sample>> src = {{a, {{0, 1.0}, {30'000, 3.0}, {90'000, 2.0}}}};
  EXPECT_EQ(read_rollup(f.db(), "m1"), model_rollup(src, 60'000));
  EXPECT_EQ(read_rollup(f.db(), "m5"), model_rollup(src, 300'000));
  // The store's refusals come back as counts; an INSERT counts only the samples kept.
  counts = ts_append(f.db(), "m", {{a, 5, 1.0}});
  ASSERT_TRUE(counts.has_value());
  // The table has no out-of-order window, so a sample at time 5 is refused after 7'200'000. The
  // call itself still succeeds.
  EXPECT_EQ(counts->appended, 0u);
  EXPECT_EQ(counts->rejected_out_of_order, 1u);
  EXPECT_EQ(one(f.d, "INSERT INTO m (host, ts, cpu) VALUES ('a', 5, 1.0)"), "affected 0");
  EXPECT_EQ(ts_append(f.db(), "zz", first).error().to_string(), "table \"zz\" does not exist");

  // The store's own figures reach the statistics and the inventory.
  std::map<std::string, TimeseriesLayer::StoreStats> stats;
  for (const auto& [name, st] : f.db().layers().timeseries->store_stats()) stats[name] = st;
  // The source and each of its two rollups have a store of their own.
  ASSERT_EQ(stats.size(), 3u);
  // Four samples were kept, three in the first batch and one at 7'200'000. The two refusals
  // counted below are the direct append and the INSERT at time 5.
  EXPECT_EQ(stats["m"].samples_appended, 4u);
  EXPECT_EQ(stats["m"].samples_rejected, 2u);
  EXPECT_GE(stats["m"].blocks, 1u);
  EXPECT_GT(stats["m1"].disk_bytes, 0u);
  const auto inv = inventory(f.db());
  ASSERT_EQ(inv.timeseries.size(), 3u);
  EXPECT_EQ(inv.timeseries[1].name, "m1");
  EXPECT_EQ(inv.timeseries[1].rollup_of, "m");

  auto info = ts_rollup_info(f.db(), "m");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->rollups.size(), 2u);
  // The end of the rolled range is exclusive: everything before 7'200'000 is in the rollups, the
  // sample at that very time is not.
  EXPECT_EQ(info->rolled_through, 7'200'000);
  EXPECT_FALSE(info->retention_cutoff.has_value());
}

// Each span the source flushes gives the rollup one small block; the rollup compacts them as
// they come, so a read of a day visits a few blocks, not one per span, and still reads every
// bucket.
TEST(TsTableTest, ARollupFedSpanBySpanKeepsFewBlocks) {
  Fixture f("ts_rollup_blocks");
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  ASSERT_EQ(one(f.d, "CREATE ROLLUP r ON m BUCKET 1h"), "ok");
  std::map<Labels, std::vector<Sample>> src;
  constexpr std::int64_t kStep = 1'200'000;  // three samples an hour, 12 spans in a day
  for (std::int64_t t = 0; t < 24 * 3'600'000; t += kStep) {
    std::vector<TsRow> rows;
    for (const char* host : {"a", "b"}) {
      const Labels l = {{"host", host}};
      // The half added for host `b` keeps the two series distinct, so values mixed up between
      // hosts would show in the comparison.
      const double v = double(t / kStep) + (host[0] == 'b' ? 0.5 : 0.0);
      rows.push_back({l, t, v});
      src[l].push_back({t, v});
    }
    ASSERT_TRUE(ts_append(f.db(), "m", rows));
  }
  // No later sample arrives to push out the last span of the day, so it has to be flushed
  // explicitly before the rollup can be complete.
  ASSERT_TRUE(ts_flush(f.db(), "m"));
  auto rollup = ts_store(f.db(), "r");
  ASSERT_TRUE(rollup.has_value());
  EXPECT_EQ((*rollup)->stats().maintenance_errors, 0u);
  EXPECT_LE((*rollup)->stats().blocks, 3u);
  // Compaction must not lose or double anything: 24 hourly buckets, two hosts and six statistics
  // give 288 values.
  EXPECT_EQ(read_rollup(f.db(), "r"), model_rollup(src, 3'600'000));
}

TEST(TsTableTest, MergeRecomputesTouchedBuckets) {
  Fixture f("ts_merge_feed");
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  ASSERT_EQ(one(f.d, "CREATE ROLLUP r ON m BUCKET 1m"), "ok");
  const Labels a = {{"host", "a"}};
  const Labels b = {{"host", "b"}};
  // Leaves bucket 0 of `a` with count 1 and sum 4, and puts the sample of `b` in bucket 480'000.
  ASSERT_TRUE(ts_merge(f.db(), "m", {{a, 5'000, 4.0}, {b, 500'000, 1.0}}));
  // The sample at 10'000 falls in a bucket already rolled up, whose row must be replaced by count
  // 2, sum 5, min 1 and last 1. The one at 70'000 opens a new bucket, and the bucket of `b` must
  // survive untouched.
  const auto n = ts_merge(f.db(), "m", {{a, 10'000, 1.0}, {a, 70'000, 2.0}});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  std::map<Labels, std::vector<Sample>> src = {{a, {{5'000, 4.0}, {10'000, 1.0}, {70'000, 2.0}}},
                                               {b, {{500'000, 1.0}}}};
  EXPECT_EQ(read_rollup(f.db(), "r"), model_rollup(src, 60'000));
}

TEST(TsTableTest, LateSamplesAndCutBucketsAreRecomputed) {
  // A head budget this small flushes the whole head on every append, cutting buckets.
  Fixture f("ts_cut_buckets", 1);
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE m (SERIES KEY (host), OOO 10m)"), "ok");
  ASSERT_EQ(one(f.d, "CREATE ROLLUP r ON m BUCKET 5m"), "ok");
  const Labels a = {{"host", "a"}};
  std::map<Labels, std::vector<Sample>> src;
  // 30'000 and 100 arrive late but within the ten-minute window: 100 is 399'900 ms behind the
  // newest sample, and 600'000 are allowed. The last one reaches back into bucket 0 after the
  // later bucket was begun and changes its first value to 100, its count to 5 and its sum to
  // 94'100.
  for (const std::int64_t t : {1'000, 2'000, 61'000, 30'000, 400'000, 100}) {
    auto counts = ts_append(f.db(), "m", {{a, t, double(t)}});
    ASSERT_TRUE(counts.has_value());
    ASSERT_EQ(counts->appended, 1u) << t;
    src[a].push_back({t, double(t)});
  }
  EXPECT_EQ(read_rollup(f.db(), "r"), model_rollup(src, 300'000));
}

TEST(TsTableTest, DropAndAlterReachTheStores) {
  Fixture f("ts_drop_alter");
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  ASSERT_EQ(one(f.d, "CREATE ROLLUP r ON m BUCKET 1m"), "ok");
  ASSERT_EQ(one(f.d, "ALTER TABLE m SET (retention = 1h, ooo = 5m)"), "ok");
  auto store = ts_store(f.db(), "m");
  ASSERT_TRUE(store.has_value());
  // The altered settings must reach the store that is already open, converted to milliseconds.
  EXPECT_EQ((*store)->retention_ms(), 3'600'000);
  EXPECT_EQ((*store)->ooo_window_ms(), 300'000);
  auto info = ts_rollup_info(f.db(), "m");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->retention_cutoff.has_value());  // nothing flushed yet
  ASSERT_EQ(one(f.d, "DROP TABLE m"), "ok");
  EXPECT_FALSE(ts_store(f.db(), "m").has_value());
  // Dropping the source takes its rollup along, store and directory both.
  EXPECT_FALSE(ts_store(f.db(), "r").has_value());
  EXPECT_FALSE(std::filesystem::exists(f.d.data_dir() / "timeseries" / "r"));
  EXPECT_EQ(ts_rollup_info(f.db(), "m").error().to_string(), "table \"m\" does not exist");
}

// The source flushed into blocks while no engine fed its rollup (the process died between the
// two); the next open rolls those blocks before taking writes.
TEST(TsTableTest, OpenRollsSourceBlocksTheRollupMissed) {
  const auto dir = testing::fresh_dir("ts_open_catch_up");
  {
    // The inner scope closes the database before the source's store is opened on its own below.
    ScriptDriver d(dir, EngineOptions{});
    ASSERT_EQ(one(d, "open"), "ok");
    ASSERT_EQ(one(d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
    ASSERT_EQ(one(d, "CREATE ROLLUP r ON m BUCKET 1m"), "ok");
  }
  const Labels a = {{"host", "a"}};
  {
    // Opening the store directly bypasses the engine, so its flush feeds no rollup.
    auto raw = Tsdb::open(dir / "timeseries" / "m", {});
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE((*raw)->append_batch_with_flush({{a, 1'000, 2.0}, {a, 50'000, 4.0}}));
    // A sample in the second span makes the store flush the first one, up to 7'200'000.
    ASSERT_TRUE((*raw)->append_batch_with_flush({{a, 7'300'000, 1.0}}));
    (*raw)->wait_sealed();
    // Confirms the starting point: the source has flushed blocks that the rollup knows nothing of.
    ASSERT_EQ((*raw)->flushed_through(), 7'200'000);
  }
  auto db = Database::open_with_options(dir, EngineOptions{});
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // Bucket 0 must hold count 2 and sum 6. The sample at 7'300'000 is absent because its span has
  // not been flushed.
  EXPECT_EQ(read_rollup(**db, "r"), model_rollup({{a, {{1'000, 2.0}, {50'000, 4.0}}}}, 60'000));
}

TEST(TsTableTest, RollupOverExistingDataAnswersFromItsCreation) {
  Fixture f("ts_from_ms");
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  ASSERT_EQ(one(f.d, "CREATE ROLLUP empty ON m BUCKET 1m"), "ok");
  ASSERT_TRUE(ts_append(f.db(), "m", {{{{"host", "a"}}, 41'000, 1.0}}));
  ASSERT_EQ(one(f.d, "CREATE ROLLUP late ON m BUCKET 1m"), "ok");
  const auto& rollups = f.db().catalog().timeseries.at("m").rollups;
  // Created over an empty table, this rollup misses nothing and carries no lower bound.
  EXPECT_EQ(rollups[0].from_ms, std::nullopt);
  // The newest sample was at 41'000 when `late` was created, so it answers from the next
  // millisecond on.
  EXPECT_EQ(rollups[1].from_ms, 41'001);
  ASSERT_EQ(one(f.d, "reopen"), "ok");
  // The bound has to be stored with the catalog. It is read afresh here, as the reference above
  // belongs to the catalog before the reopen.
  EXPECT_EQ(f.d.db()->catalog().timeseries.at("m").rollups[1].from_ms, 41'001);
}

TEST(TsTableTest, MemoryReleaseFlushFeedsRollups) {
  Fixture f("ts_release");
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  // A table without samples, so that the release also meets an empty head.
  ASSERT_EQ(one(f.d, "CREATE TIMESERIES TABLE idle (SERIES KEY (host))"), "ok");
  ASSERT_EQ(one(f.d, "CREATE ROLLUP r ON m BUCKET 1m"), "ok");
  const Labels a = {{"host", "a"}};
  ASSERT_TRUE(ts_append(f.db(), "m", {{a, 1'000, 2.0}, {a, 2'000, 5.0}}));
  EXPECT_GT(ts_release_heads(f.db(), 1), 0u);
  EXPECT_EQ(ts_store(f.db(), "m").value()->head_bytes(), 0u);
  EXPECT_EQ(read_rollup(f.db(), "r"), model_rollup({{a, {{1'000, 2.0}, {2'000, 5.0}}}}, 60'000));
  // A later sample of the bucket the flush cut is not refused by the rollup: the bucket is
  // recomputed whole.
  ASSERT_TRUE(ts_append(f.db(), "m", {{a, 3'000, 1.0}}));
  ASSERT_TRUE(ts_flush(f.db(), "m"));
  EXPECT_EQ(read_rollup(f.db(), "r"),
            model_rollup({{a, {{1'000, 2.0}, {2'000, 5.0}, {3'000, 1.0}}}}, 60'000));
}

TEST(TsTableTest, ManyBlocksAreAnnouncedAtOpen) {
  const auto dir = testing::fresh_dir("ts_many_blocks");
  ScriptDriver d(dir, EngineOptions{});
  ASSERT_EQ(one(d, "open"), "ok");
  ASSERT_EQ(one(d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  // Closed first, so that the files are already there when the next open counts the blocks.
  ASSERT_EQ(one(d, "close"), "ok");
  // Plain files count like block directories and are skipped by the store itself.
  for (int i = 0; i < 5000; ++i) {
    std::FILE* f =
        std::fopen((dir / "timeseries/m/blocks" / ("b-x" + std::to_string(i))).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(one(d, "open"), "ok");
  const auto lines = d.exec("log");
  // Stops the test here if lines are missing, since the checks below index the first two.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kvoril: ts table m: opening 5000 blocks...");
  // The elapsed time differs between runs, so the text is matched around it.
  EXPECT_TRUE(lines[1].starts_with("kvoril: ts table m: 5000 blocks opened in ") &&
              lines[1].ends_with("s"))
      << lines[1];
}

// A child appends one sample at a time with a head budget that flushes on almost every append,
// and is killed mid-way; after reopening, every whole rollup bucket before the rolled-through
// time holds exactly what the source's samples give.
TEST(TsTableTest, CrashWhileAppendingLeavesRollupsConsistent) {
  const auto dir = testing::fresh_dir("ts_crash_loop");
  EngineOptions opts;
  opts.tsdb_head_bytes = 2048;
  {
    ScriptDriver d(dir, opts);
    ASSERT_EQ(one(d, "open"), "ok");
    ASSERT_EQ(one(d, "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
    ASSERT_EQ(one(d, "CREATE ROLLUP m1 ON m BUCKET 1m"), "ok");
    ASSERT_EQ(one(d, "CREATE ROLLUP m5 ON m BUCKET 5m"), "ok");
  }
  for (int round = 0; round < 3; ++round) {
    // No database is open in the parent at this point: the setup scope has ended, and the one
    // opened in each round is destroyed with that round. The child opens its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = Database::open_with_options(dir, opts);
      // `_exit` ends the child without running the exit handlers inherited from the test process.
      // The codes 3 and 4 tell a failed open from a failed append.
      if (!db) _exit(3);
      // Later rounds continue one millisecond after the newest stored sample, because this table
      // accepts no out-of-order samples. An empty table starts at 0.
      std::int64_t t = ts_store(**db, "m").value()->max_ts_all();
      t = t == kvoril_tsdb::kNoTs ? 0 : t + 1;
      // The loop has no end of its own; the child runs until it is killed or an append fails.
      for (;; t += 7'000) {
        std::vector<TsRow> batch;
        for (const char* h : {"a", "b"}) batch.push_back({{{"host", h}}, t, double(t % 97)});
        if (!ts_append(**db, "m", batch)) _exit(4);
      }
    }
    // Waits 150, 250 and 350 ms over the rounds, so the kill lands at different points of the
    // work.
    usleep(150'000 + round * 100'000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that left by itself, with code 3 or 4, was not killed while appending, so the round
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto db = Database::open_with_options(dir, opts);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    auto info = ts_rollup_info(**db, "m");
    ASSERT_TRUE(info.has_value() && info->rolled_through.has_value());
    const std::int64_t through = *info->rolled_through;
    auto series = ts_store(**db, "m").value()->query({}, INT64_MIN, INT64_MAX);
    ASSERT_TRUE(series.has_value());
    // The expected values come from whatever samples the source still holds after recovery, so
    // losing the newest appends is no failure; a rollup that disagrees with its source is.
    std::map<Labels, std::vector<Sample>> src(series->begin(), series->end());
    for (const auto& [name, w] :
         {std::pair<std::string, std::int64_t>{"m1", 60'000}, {"m5", 300'000}}) {
      RollupMap want, got;
      for (auto& [k, v] : model_rollup(src, w)) {
        // A bucket counts as whole when its end is at or before `through`. With `through` at
        // 7'200'000 and w = 300'000 the last one compared starts at 6'900'000; later buckets may
        // still be partly fed.
        if (k.second + w <= through) want[k] = v;
      }
      for (auto& [k, v] : read_rollup(**db, name)) {
        if (k.second + w <= through) got[k] = v;
      }
      // Two empty maps would compare equal, so this makes sure that at least one whole bucket was
      // checked.
      EXPECT_FALSE(want.empty()) << name << " round " << round;
      EXPECT_EQ(got, want) << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
