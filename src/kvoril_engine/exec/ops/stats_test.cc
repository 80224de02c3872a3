// Database::stats, Database::inventory and SHOW STATUS: engine counters, per-object listings and
// the figures the feature layers report.

#include "kvoril_engine/exec/ops/stats.h"

#include <gtest/gtest.h>

#include <map>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;
using testing::run_ok;

// metric -> value as text.
std::map<std::string, std::string> status_of(Database& db) {
  std::map<std::string, std::string> out;
  const result::ResultSet rs = show_status(db);
  EXPECT_EQ(rs.columns, (std::vector<std::string>{"metric", "value"}));
  for (const auto& row : rs.rows) {
    const std::string metric = *row[0].get_string();
    // The map would silently keep just the last of two rows with the same metric, so a repeated
    // name has to fail here.
    EXPECT_FALSE(out.contains(metric)) << metric;
    // Most metrics are integers but a few, such as cache_hit_rate, are text; both end up as
    // strings, so tests compare with "2" or "33.3%".
    out[metric] = row[1].get_string() ? *row[1].get_string() : std::to_string(row[1].as_int());
  }
  return out;
}

// Keeps the rows in output order, which the map from status_of loses by sorting on the name.
std::vector<std::string> metric_names(Database& db) {
  std::vector<std::string> out;
  for (const auto& row : show_status(db).rows) out.push_back(*row[0].get_string());
  return out;
}

// Layers that report fixed figures for the objects they hold.
struct FakeTimeseries : TimeseriesLayer {
  // Returned as they are, whether or not the catalog knows the names, so a test can report a store
  // that no catalog entry matches.
  std::vector<std::pair<std::string, StoreStats>> stores;
  std::vector<std::pair<std::string, StoreStats>> store_stats() const override { return stores; }
};
// A name missing from held gives nullopt rather than zero, which is how the value_or(0) in stats()
// gets exercised.
struct FakeVectors : VectorLayer {
  std::map<std::string, std::uint64_t> held;
  std::optional<std::uint64_t> vectors_held(std::string_view n) const override {
    auto it = held.find(std::string(n));
    if (it == held.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t snapshot_bytes(std::string_view) const override { return 0; }
  // Differs from the 34 of FakeSearch, so mixing up the two rebuild times would show.
  std::uint64_t catchup_ms() const override { return 12; }
};
// Only names in open have figures; a catalog index outside it stands for one the layer cannot
// report on.
struct FakeSearch : SearchLayer {
  std::map<std::string, IndexStats> open;
  std::optional<IndexStats> index_stats(std::string_view n) const override {
    auto it = open.find(std::string(n));
    if (it == open.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t catchup_ms() const override { return 34; }
};

// Compares the whole DbStats through its defaulted equality, so a counter that is not zero on a
// fresh database fails here even if no line names it.
TEST(StatsTest, EmptyDatabaseHasZeroCounters) {
  ScriptDriver d(testing::fresh_dir("stats_empty"), EngineOptions{});
  run_ok(d, "open\n");
  DbStats expected;
  // The threshold is a setting copied from the options, not a counter, so it is the one field
  // expected to differ from a default DbStats.
  expected.flush_threshold_bytes = EngineOptions{}.flush_threshold_bytes;
  EXPECT_EQ(stats(*d.db(), true), expected);
  EXPECT_EQ(inventory(*d.db()), Inventory{});
  const auto status = status_of(*d.db());
  EXPECT_EQ(status.at("cache_hit_rate"), "n/a");
  EXPECT_EQ(status.at("cache_hits"), "0");
  EXPECT_EQ(status.at("timeseries_tables"), "0");
}

// Writes rows to three tables, closes the database, damages the files of q, and opens it again.
// The damage has to come between close and open, because it is the second open that meets the
// planted file and sets q aside.
TEST(StatsTest, TablesIndexesAndQuarantine) {
  ScriptDriver d(testing::fresh_dir("stats_tables"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 1d, replication = 2)
    CREATE TABLE q (PRIMARY KEY (id))
    CREATE INDEX t_v ON t (v)
    CREATE INDEX t_g ON t (g) WITH (global = true)
    CREATE DATABASE shop
    USE shop
    CREATE TABLE orders (PRIMARY KEY (id))
    INSERT INTO orders (id) VALUES (1)
    USE default
    INSERT INTO t (id, v, g) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)
    DELETE FROM t WHERE id = 3
    INSERT INTO q (id) VALUES (1)
    close
    plant tables/q/sst/00000000000000000001.sst not a table at all
    append tables/q/sst/MANIFEST 0 00000000000000000001.sst\n
    open
  )sql");
  // The later checks that q is not listed mean something only if q really was quarantined, so the
  // test stops here otherwise.
  ASSERT_TRUE(d.db()->quarantined().contains("q"));
  const DbStats s = stats(*d.db(), true);
  EXPECT_EQ(s.tables, d.db()->catalog().tables.size());
  EXPECT_EQ(s.quarantined_tables, 1u);
  // Both t_v and the global t_g count here, while the inventory further down lists one index.
  EXPECT_EQ(s.secondary_indexes, 2u);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& t : s.table_stats) listed.emplace_back(t.database, t.table);
  // table_stats is built from the open table engines, so the quarantined q must not appear.
  EXPECT_TRUE(std::find(listed.begin(), listed.end(),
                        std::pair<std::string, std::string>("default", "q")) == listed.end());
  // Pairs compare by database first and table second, the same order stats() sorts by.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  auto find = [&](std::string db, std::string t) {
    for (const auto& ts : s.table_stats)
      if (ts.database == db && ts.table == t) return ts;
    // ADD_FAILURE records the problem without stopping the test, so an empty row is returned and
    // the caller can go on comparing.
    ADD_FAILURE() << db << "." << t << " not listed";
    return TableStats{};
  };
  // Three rows went in and one was deleted, which leaves two live keys and one tombstone.
  EXPECT_EQ(find("default", "t").live_keys, 2u);
  EXPECT_EQ(find("default", "t").tombstones, 1u);
  EXPECT_EQ(find("shop", "orders").live_keys, 1u);
  // Without details the totals are still filled but the per-table list stays empty.
  EXPECT_TRUE(stats(*d.db(), false).table_stats.empty());

  const Inventory inv = inventory(*d.db());
  std::vector<std::string> tables;
  for (const auto& t : inv.tables) tables.push_back(t.name);
  EXPECT_TRUE(std::find(tables.begin(), tables.end(), "q") == tables.end());
  // Inventory names keep the stored form with the \x1f separator, unlike table_stats, which splits
  // them.
  EXPECT_TRUE(std::find(tables.begin(), tables.end(),
                        "shop\x1f"
                        "orders") != tables.end());
  const auto t = std::find_if(inv.tables.begin(), inv.tables.end(),
                              [](const InventoryTable& e) { return e.name == "t"; });
  ASSERT_NE(t, inv.tables.end());
  // A ttl of 1d is 24 * 60 * 60 * 1000 = 86400000 milliseconds.
  EXPECT_EQ(t->ttl_ms, std::optional<std::int64_t>(86400000));
  EXPECT_EQ(t->replication, std::optional<std::uint32_t>(2));
  EXPECT_EQ(t->key, (std::vector<std::string>{"id"}));
  EXPECT_FALSE(t->moving);
  EXPECT_EQ(t->live_keys, 2u);
  // The global index has no engine of its own, so only the local one is listed.
  ASSERT_EQ(inv.indexes.size(), 1u);
  EXPECT_EQ(inv.indexes[0].name, "t_v");
  // The deleted row with v = 'c' must have left the index too, or this would be 3.
  EXPECT_EQ(inv.indexes[0].entries, 2u);
  // The definition is rendered with IF NOT EXISTS although the statement that created the index
  // had none.
  EXPECT_EQ(inv.indexes[0].definition, "CREATE INDEX IF NOT EXISTS t_v ON t (v)");

  const auto status = status_of(*d.db());
  EXPECT_EQ(status.at("tables"), std::to_string(s.tables));
  EXPECT_EQ(status.at("table.default.t.live_keys"), "2");
  EXPECT_EQ(status.at("table.default.t.tombstones"), "1");
  EXPECT_EQ(status.at("table.shop.orders.live_keys"), "1");
  EXPECT_FALSE(status.contains("table.default.q.live_keys"));
}

TEST(StatsTest, CacheHitRate) {
  EngineOptions opts;
  // Room for 1000 entries and only two keys in use, so an eviction cannot turn the second read of
  // key 1 into a miss.
  opts.read_cache_entries = 1000;
  ScriptDriver d(testing::fresh_dir("stats_cache"), opts);
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1), (2)\n");
  // The flush moves the rows out of the memtable, and the reopen that follows starts the counters
  // afresh, as the "n/a" check confirms before any read.
  ASSERT_TRUE(d.db()->table_engines().at("t")->flush());
  run_ok(d, "reopen\n");
  EXPECT_EQ(status_of(*d.db()).at("cache_hit_rate"), "n/a");
  // Looked up after the reopen, so the reads below go to the engine whose counters status_of
  // reports.
  const Engine& t = *d.db()->table_engines().at("t");
  auto key = [](int id) { return testing::pk_key({Value::from_int(id)}); };
  ASSERT_TRUE(t.get(key(1)));  // miss
  ASSERT_TRUE(t.get(key(1)));  // hit
  ASSERT_TRUE(t.get(key(2)));  // miss
  const auto status = status_of(*d.db());
  EXPECT_EQ(status.at("cache_hits"), "1");
  EXPECT_EQ(status.at("cache_misses"), "2");
  // One hit in three lookups is 33.33 percent, cut to one decimal.
  EXPECT_EQ(status.at("cache_hit_rate"), "33.3%");
}

// Opens a planted catalog with fake layers whose names only partly match it, then follows the same
// figures through stats(), inventory() and the status rows.
TEST(StatsTest, LayerFiguresAndTheirRows) {
  auto ts = std::make_shared<FakeTimeseries>();
  auto vectors = std::make_shared<FakeVectors>();
  auto search = std::make_shared<FakeSearch>();
  // The numbers are series, blocks, samples appended, samples rejected, disk bytes and maintenance
  // errors, in that order. They differ within store m, so a swapped field shows up.
  ts->stores = {{"m", {4, 5, 60, 7, 800, 1}}, {"db\x1fm2", {1, 1, 1, 0, 10, 0}}};
  vectors->held = {{"emb", 9}};
  search->open = {{"s_open", {3, 2048, 1}}};
  FeatureLayers layers;
  layers.timeseries = ts;
  layers.vectors = vectors;
  layers.search = search;
  const auto dir = testing::fresh_dir("stats_layers");
  {
    // The inner scope ends the driver before the same directory is opened with the fake layers.
    // The catalog it plants names gone and s_closed, which those layers do not know.
    ScriptDriver plant(dir, EngineOptions{});
    run_ok(
        plant,
        R"(plant catalog.json {"tables":{"t":{"primary_key":["id"]}},"indexes":{},"timeseries":{"m":{"series_key":["host"],"retention_ms":5000}},"vector_indexes":{"emb":{"table":"t","path":"e","metric":"cosine","dim":3,"quantized":true,"embed":true},"gone":{"table":"t","path":"f","metric":"l2","dim":2}},"search_indexes":{"s_closed":{"table":"t","paths":["b"]},"s_open":{"table":"t","paths":["a"]}}}
)");
  }
  auto opened = Database::open_with_options(dir, EngineOptions{}, layers);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The first star unwraps the result and the second the pointer inside it, so opened has to
  // outlive db.
  Database& db = **opened;

  const DbStats s = stats(db, true);
  EXPECT_EQ(s.vector_indexes, 2u);
  EXPECT_EQ(s.vectors_indexed, 9u);
  EXPECT_EQ(s.vector_rebuild_ms, 12u);
  EXPECT_EQ(s.search_indexes, 2u);
  EXPECT_EQ(s.search_docs, 3u);
  EXPECT_EQ(s.search_disk_bytes, 2048u);
  EXPECT_EQ(s.search_rebuild_ms, 34u);
  ASSERT_EQ(s.ts_stats.size(), 2u);
  // The layer returned m first; sorting puts database db ahead of default.
  EXPECT_EQ(s.ts_stats[0], (TsTableStats{"db", "m2", 1, 1, 1, 0, 10, 0}));
  EXPECT_EQ(s.ts_stats[1], (TsTableStats{"default", "m", 4, 5, 60, 7, 800, 1}));

  const Inventory inv = inventory(db);
  // Only m is in the catalog, so the inventory lists one store where ts_stats has two.
  ASSERT_EQ(inv.timeseries.size(), 1u);
  EXPECT_EQ(inv.timeseries[0], (InventoryTimeseries{"m", {"host"}, 5000, std::nullopt, 4, 800}));
  // The index gone is in the catalog but not held by the layer, and the inventory leaves it out
  // although vector_indexes counts it.
  ASSERT_EQ(inv.vectors.size(), 1u);
  EXPECT_EQ(inv.vectors[0].entries, 9u);
  EXPECT_EQ(inv.vectors[0].disk_bytes, 0u);
  EXPECT_EQ(inv.vectors[0].definition,
            "CREATE VECTOR INDEX IF NOT EXISTS emb ON t (e) DIM 3 USING cosine QUANTIZED EMBED");
  ASSERT_EQ(inv.search.size(), 1u);
  EXPECT_EQ(inv.search[0].name, "s_open");
  EXPECT_EQ(inv.search[0].uncommitted, 1u);

  const auto status = status_of(db);
  const std::map<std::string, std::string> want = {
      {"vectors_indexed", "9"},
      {"search_indexes", "2"},
      {"search_docs", "3"},
      {"table.default.m.kind", "timeseries"},
      {"table.default.m.series", "4"},
      {"table.default.m.samples_appended", "60"},
      {"table.db.m2.kind", "timeseries"},
      {"search.s_open.docs", "3"},
      {"search.s_open.disk_bytes", "2048"},
      {"search.s_open.uncommitted", "1"},
      {"timeseries_tables", "2"},
      {"timeseries.m.series", "4"},
      {"timeseries.m.samples_rejected", "7"},
      {"timeseries.m.maintenance_errors", "1"},
      {"timeseries.db.m2.disk_bytes", "10"},
  };
  for (const auto& [metric, value] : want) {
    ASSERT_TRUE(status.contains(metric)) << metric;
    EXPECT_EQ(status.at(metric), value) << metric;
  }
  EXPECT_FALSE(status.contains("search.s_closed.docs"));
  // The engine-wide rows lead in their fixed order; the per-object rows follow.
  const std::vector<std::string> names = metric_names(db);
  // The engine-wide block is 28 rows, indexes 0 to 27. A row inserted into it shifts the fixed
  // positions checked next, and the assertion keeps names[27] within bounds.
  ASSERT_GE(names.size(), 28u);
  EXPECT_EQ(names[0], "tables");
  EXPECT_EQ(names[20], "cache_hit_rate");
  EXPECT_EQ(names[27], "bloom_negatives");
  // A metric that is not found maps to names.size(), which is past every real row.
  const auto at = [&](const std::string& m) {
    return std::find(names.begin(), names.end(), m) - names.begin();
  };
  EXPECT_LT(at("table.default.t.live_keys"), at("table.default.m.kind"));
  EXPECT_LT(at("table.db.m2.kind"), at("search.s_open.docs"));
  EXPECT_LT(at("search.s_open.docs"), at("timeseries_tables"));
  EXPECT_LT(at("timeseries_tables"), at("timeseries.m.series"));
}

}  // namespace
}  // namespace kvoril_engine::exec
