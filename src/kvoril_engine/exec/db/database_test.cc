// Database open, table lookups, row lookups, DDL stamps and the write path's commit collection.

#include "kvoril_engine/exec/db/database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ddl/table_ddl.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;
namespace fs = std::filesystem;

// The check is an EXPECT because gtest's ASSERT macros need a function returning void. A failed
// open is therefore recorded and null comes back, so a caller that goes on to use the pointer must
// check it. The error text is built only when the check fails.
std::unique_ptr<Database> open_db(const fs::path& dir) {
  auto db = Database::open_with_options(dir, EngineOptions{});
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? std::move(*db) : nullptr;
}

// Gives the least a CREATE TABLE statement needs here. Tests that want more set it on the returned
// copy, as with toast_threshold = 10 for table b or if_not_exists for the second create of u.
kvoril_sql::ast::CreateTable table(std::string name) {
  kvoril_sql::ast::CreateTable ct;
  ct.name = std::move(name);
  ct.primary_key = {"id"};
  ct.witness = true;
  return ct;
}

// Builds a catalog record directly, without create_table, for catalogs that a test saves to disk
// before the first open. def_with({}) has no pins and no replication factor; def_with({}, 3) has
// the factor alone.
catalog::TableDef def_with(std::vector<std::string> pins, std::optional<std::uint32_t> rep = {}) {
  catalog::TableDef d;
  d.primary_key = {"id"};
  d.pinned_nodes = std::move(pins);
  d.replication = rep;
  return d;
}

// A statement writing 1,000 rows syncs the table's log once.
TEST(WritePath, ManyRowsInOneStatementShareOneSync) {
  testing::ScriptDriver driver(testing::fresh_dir("one_sync"), EngineOptions{});
  ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"});
  ASSERT_EQ(driver.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
  // Read after the CREATE, so that syncs made while creating the table stay out of the difference
  // measured below.
  const auto before = std::stoull(driver.exec("syncs t")[0]);
  std::string insert = "INSERT INTO t (id, v) VALUES ";
  // Row 0 adds "(0, 'x')" and row 1 adds ", (1, 'x')", so the list has no leading or trailing
  // comma.
  for (int i = 0; i < 1000; ++i) insert += (i ? ", (" : "(") + std::to_string(i) + ", 'x')";
  EXPECT_EQ(driver.exec(insert), std::vector<std::string>{"affected 1000"});
  // The match is exact: a statement that never synced would leave the count at before, and one
  // sync per row would give before + 1000.
  EXPECT_EQ(std::stoull(driver.exec("syncs t")[0]), before + 1);
  EXPECT_EQ(driver.exec("rows t").size(), 1000u);

  // With deferred commits the statement only hands its one commit over.
  Database& db = *driver.db();
  // Engaging the optional with an empty list is what switches the mode on. The put and flush below
  // must then add one entry to the list and leave the sync count where the INSERT left it.
  db.deferred_commits.emplace();
  LocalCluster lc(db);
  Document d;
  d.insert("id", Value::from_int(5000));
  ASSERT_TRUE(lc.put("t", *primary_key_bytes({"id"}, d), d));
  ASSERT_TRUE(lc.flush_pending());
  EXPECT_EQ(db.deferred_commits->size(), 1u);
  EXPECT_EQ(std::stoull(driver.exec("syncs t")[0]), before + 1);
}

TEST(LocalRead, RefusesEveryWrite) {
  auto db = open_db(testing::fresh_dir("local_read"));
  ASSERT_TRUE(create_table(*db, table("t")));
  LocalRead lr(*db);
  Document d;
  d.insert("id", Value::from_int(1));
  const Bytes key = *primary_key_bytes({"id"}, d);
  EXPECT_EQ(lr.put("t", key, d).error().to_string(),
            "unsupported: write statement reached the read-only executor");
  EXPECT_EQ(lr.del("t", key, d).error().to_string(),
            "unsupported: write statement reached the read-only executor");
  // An empty batch has nothing to refuse and succeeds. The same call with one row gives the error
  // that put gives.
  EXPECT_TRUE(lr.put_batch("t", {}));
  EXPECT_EQ(lr.put_batch("t", {{key, d}}).error().to_string(),
            "unsupported: write statement reached the read-only executor");
  EXPECT_EQ(lr.upsert_row("t", key, d, {}).error().to_string(), "unsupported: read-only context");
  EXPECT_EQ(lr.primary_key("t").value(), std::vector<std::string>{"id"});
  EXPECT_EQ(lr.primary_key("x").error().to_string(), "table \"x\" does not exist");
}

TEST(TableDdl, StampsFollowTheStaleStampRule) {
  auto db = open_db(testing::fresh_dir("ddl_stamps"));
  ASSERT_TRUE(create_table(*db, table("t")));
  ASSERT_TRUE(drop_table(*db, "t", false));
  // A drop keeps an entry for the name, marked dropped, under the kind prefix "t:". It is copied
  // here because its stamp is needed after further DDL.
  const auto tomb = db->catalog().schema_versions.at("t:t");
  EXPECT_TRUE(tomb.dropped);
  // A replicated CREATE stamped before the drop changes nothing.
  db->forced_ddl_stamp = Hlc{tomb.physical, tomb.logical};
  // The forced stamp equals the tombstone's, so this is the tie, and the drop wins it. The create
  // still reports success; only the catalog and the engine map show that nothing was made.
  ASSERT_TRUE(create_table(*db, table("t")));
  // Cleared before the DDL below, which ends by requiring the second stamp of u to be later than
  // the first.
  db->forced_ddl_stamp.reset();
  EXPECT_FALSE(db->catalog().tables.contains("t"));
  EXPECT_FALSE(db->table_engines().contains("t"));
  // DROP IF EXISTS of an unknown name leaves a tombstone; IF NOT EXISTS refreshes the entry.
  ASSERT_TRUE(drop_table(*db, "nope", true));
  EXPECT_TRUE(db->catalog().schema_versions.at("t:nope").dropped);
  EXPECT_EQ(drop_table(*db, "nope", false).error().to_string(), "table \"nope\" does not exist");
  ASSERT_TRUE(create_table(*db, table("u")));
  auto again = table("u");
  again.if_not_exists = true;
  // Taken by value, since the repeated create replaces this entry and a reference would compare
  // the new stamp with itself.
  const auto first = db->catalog().schema_versions.at("t:u");
  ASSERT_TRUE(create_table(*db, again));
  const auto second = db->catalog().schema_versions.at("t:u");
  EXPECT_FALSE(second.dropped);
  // Pairs compare physical time first and the logical counter second, so two creates within the
  // same millisecond still have an order: (1000, 3) is later than (1000, 2).
  EXPECT_GT(std::pair(second.physical, second.logical), std::pair(first.physical, first.logical));
  // A table and its large-value side table go with one stamp.
  auto big = table("b");
  big.toast_threshold = 10;
  ASSERT_TRUE(create_table(*db, big));
  EXPECT_TRUE(db->catalog().tables.contains("__toast__b"));
  EXPECT_EQ(db->catalog().tables.at("__toast__b").primary_key, std::vector<std::string>{"k"});
  ASSERT_TRUE(drop_table(*db, "b", false));
  EXPECT_FALSE(db->catalog().tables.contains("__toast__b"));
  EXPECT_FALSE(fs::exists(db->data_dir() / "tables" / "__toast__b"));
  // Whole entries are compared, so the dropped flag must agree as well as the stamp.
  EXPECT_EQ(db->catalog().schema_versions.at("t:b"),
            db->catalog().schema_versions.at("t:__toast__b"));
  // Everything above is in catalog.json.
  const auto dir = db->data_dir();
  const auto saved = db->catalog();
  // The first Database has to be destroyed before the directory is opened again: it holds the
  // directory's lock under an exclusive flock for as long as it lives. The path and the catalog
  // were copied above for the same reason.
  db.reset();
  EXPECT_EQ(open_db(dir)->catalog(), saved);
}

// Open with a planted catalog: lookups, index engines and placement.
TEST(Open, PlantedCatalogLookupsAndPlacement) {
  const auto dir = testing::fresh_dir("planted");
  catalog::Catalog c;
  c.tables["t"] = def_with({"alpha", "beta"});
  // Table t is in the middle of a placement change, from gamma to alpha and beta. The placement
  // and pinning checks below depend on both halves.
  c.tables["t"].prev_placement = catalog::PrevPlacement{std::nullopt, {"gamma"}};
  c.tables["t"].distribute_by = {"id"};
  c.tables["m"] = def_with({}, 3);
  c.tables["m"].memory = true;
  // The byte 0x1f separates a prefix from the table name. A hex escape swallows every hex digit
  // after it, so a name starting with 0-9 or a-f would need the literal split in two after \x1f.
  c.tables["shop\x1fo"] = def_with({});
  c.tables["__gidx__g"] = def_with({});
  c.tables["__gidx__g"].distribute_by = {"k"};
  // Of the three flags, the first marks an index still being built, as for b_ix, and the second a
  // global one, as for g. A global index keeps its entries in the table named __gidx__ plus the
  // index name.
  c.indexes["g"] = catalog::IndexDef{"t", {"a"}, false, true, false};
  c.indexes["b_ix"] = catalog::IndexDef{"t", {"b"}, true, false, false};
  c.indexes["a_ix"] = catalog::IndexDef{"t", {"a"}, false, false, false};
  c.indexes["shop\x1fg2"] = catalog::IndexDef{"shop\x1fo", {"a"}, false, true, false};
  c.tables["shop\x1f__gidx__g2"] = def_with({});
  // The stamp lies far ahead of the wall clock, so a clock that merely read the time would fail
  // the check after the open.
  c.schema_versions["t:t"] = {4102444800000, 7, false};  // 2100-01-01
  fs::create_directories(dir);
  ASSERT_TRUE(catalog::save_catalog(c, dir));
  EngineOptions deferred;
  deferred.defer_startup_work = true;  // the building index stays queued
  auto opened = Database::open_with_options(dir, deferred);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto db = std::move(*opened);
  // The clock moved past every recorded version.
  EXPECT_GT(db->clock().now(), (Hlc{4102444800000, 7}));
  // Local index engines open; the global index has none; the building one waits.
  EXPECT_TRUE(db->index_engines().contains("a_ix"));
  EXPECT_TRUE(db->index_engines().contains("b_ix"));
  EXPECT_FALSE(db->index_engines().contains("g"));
  EXPECT_TRUE(fs::exists(dir / "indexes" / "a_ix"));
  EXPECT_EQ(db->pending_index_backfills(), std::vector<std::string>{"b_ix"});
  // The list is in index-name order whatever order they were planted in, and it includes both the
  // unfinished b_ix and the global g.
  EXPECT_EQ(db->indexes_on("t"), (IndexList{{"a_ix", {"a"}}, {"b_ix", {"b"}}, {"g", {"a"}}}));
  EXPECT_EQ(db->global_indexes_of("t"), (IndexList{{"g", {"a"}}}));
  EXPECT_TRUE(db->needs_doc_on_write("t"));
  EXPECT_FALSE(db->needs_doc_on_write("__gidx__g"));
  EXPECT_FALSE(db->needs_doc_on_write("shop\x1ft"));
  // Placement.
  EXPECT_EQ(db->table_placement("nope"), Placement{});
  EXPECT_EQ(db->table_placement("m"), (Placement{{3, {}}, std::nullopt}));
  // The side table's own record has no pins. Its placement comes from t, the table that g indexes,
  // with the previous placement included.
  EXPECT_EQ(db->table_placement("__gidx__g"),
            (Placement{{std::nullopt, {"alpha", "beta"}}, PlacementPair{std::nullopt, {"gamma"}}}));
  EXPECT_EQ(db->table_placement("__gidx__a_ix"), Placement{});  // not a global index
  EXPECT_EQ(db->table_placement("shop\x1f__gidx__g2"), Placement{});
  // Gamma appears only in the previous placement, yet t still counts as pinning it while the
  // change is under way.
  EXPECT_EQ(db->tables_pinning("gamma"), std::vector<std::string>{"t"});
  EXPECT_EQ(db->tables_pinning("alpha"), std::vector<std::string>{"t"});
  EXPECT_TRUE(db->tables_pinning("ALPHA").empty());
  EXPECT_EQ(db->table_distribute_cols("t"), 1u);
  // The side table's record does name a distribution column, k, but the count reported for it is
  // 0.
  EXPECT_EQ(db->table_distribute_cols("__gidx__g"), 0u);
  EXPECT_EQ(db->table_is_memory("m"), true);
  // An unknown table gives no answer, which callers can tell apart from false for a table that is
  // not in memory.
  EXPECT_EQ(db->table_is_memory("nope"), std::nullopt);
  auto persistent = db->persistent_table_names();
  EXPECT_EQ(std::count(persistent.begin(), persistent.end(), "m"), 0);
  EXPECT_TRUE(std::is_sorted(persistent.begin(), persistent.end()));
  // Writes keep every index: the local ones in their engines, the global one in its side table.
  auto doc = [](std::int64_t id) {
    Document d;
    d.insert("id", Value::from_int(id));
    d.insert("a", Value::from_int(5));
    return d;
  };
  {
    LocalCluster lc(*db);
    ASSERT_TRUE(lc.put("t", *primary_key_bytes({"id"}, doc(1)), doc(1)));
    ASSERT_TRUE(lc.flush_pending());
  }
  EXPECT_EQ(db->index_engines().at("a_ix")->scan()->size(), 1u);
  // The documents have no field b, and b_ix is still waiting for its backfill. The write adds an
  // entry for the row all the same.
  EXPECT_EQ(db->index_engines().at("b_ix")->scan()->size(), 1u);
  EXPECT_EQ(db->table_engines().at("__gidx__g")->scan()->size(), 1u);
  // So does a COMMIT, which leaves no journal behind.
  ASSERT_TRUE(db->begin());
  {
    LocalCluster txn(*db);
    // No flush_pending follows, unlike the block above: the transaction holds this write until
    // commit applies it to the table, the local indexes and the global side table.
    ASSERT_TRUE(txn.put("t", *primary_key_bytes({"id"}, doc(2)), doc(2)));
  }
  ASSERT_TRUE(db->commit());
  EXPECT_EQ(db->index_engines().at("a_ix")->scan()->size(), 2u);
  EXPECT_EQ(db->table_engines().at("__gidx__g")->scan()->size(), 2u);
  EXPECT_FALSE(fs::exists(dir / kJournalName));
  EXPECT_FALSE(db->has_pending_journal());
  // An internal table opens once and its record is written afresh.
  ASSERT_TRUE(db->open_internal_table("_job_state", {"job"}, 1000));
  // The second call succeeds on the existing table and replaces its record, so the 1000 ms
  // lifetime given first is gone afterwards.
  ASSERT_TRUE(db->open_internal_table("_job_state", {"job"}, std::nullopt));
  EXPECT_TRUE(db->table_engines().contains("_job_state"));
  EXPECT_EQ(db->catalog().tables.at("_job_state").ttl_ms, std::nullopt);
  EXPECT_TRUE(db->catalog().tables.at("_job_state").witness);
}

TEST(TableDdl, DropRemovesEverythingDerivedWithOneStamp) {
  const auto dir = testing::fresh_dir("drop_all");
  catalog::Catalog c;
  c.tables["t"] = def_with({});
  c.tables["__gidx__g"] = def_with({});
  c.tables["__uniq__u"] = def_with({});
  c.tables["__toast__t"] = def_with({});
  c.indexes["g"] = catalog::IndexDef{"t", {"a"}, false, true, false};
  c.indexes["u"] = catalog::IndexDef{"t", {"b"}, false, false, true};
  c.geo_indexes["p"] = catalog::GeoIndexDef{"t", "loc", true};
  c.search_indexes["s"] = catalog::SearchIndexDef{"t", {"body"}, {}};
  c.vector_indexes["v"] = catalog::VectorIndexDef{"t", "emb", "cosine", 3};
  // The rollup link is recorded on both sides: ts lists r1, and r1 names ts. r2 has no link, so it
  // outlives both drops and is there for the last check.
  c.timeseries["ts"] =
      catalog::TsTableDef{{"host"}, std::nullopt, 0, {{"r1", 60000}}, std::nullopt};
  c.timeseries["r1"] = catalog::TsTableDef{{"host"}, std::nullopt, 0, {}, "ts"};
  c.timeseries["r2"] = catalog::TsTableDef{{"host"}, std::nullopt, 0, {}, std::nullopt};
  // These directories are planted by hand so that their removal can be observed. The table and
  // index directories come from the open, as the first loop confirms.
  fs::create_directories(dir / "fts" / "s");
  fs::create_directories(dir / "timeseries" / "ts");
  fs::create_directories(dir / "timeseries" / "r1");
  ASSERT_TRUE(catalog::save_catalog(c, dir));
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->pending_geo_backfills(), std::vector<std::string>{"p"});
  for (const char* d : {"tables/t", "tables/__gidx__g", "tables/__uniq__u", "tables/__toast__t",
                        "indexes/u", "indexes/p"}) {
    EXPECT_TRUE(fs::exists(dir / d)) << d;
  }
  ASSERT_TRUE(drop_table(*db, "t", false));
  const auto& k = db->catalog();
  EXPECT_TRUE(k.tables.empty());
  EXPECT_TRUE(k.indexes.empty());
  EXPECT_TRUE(k.geo_indexes.empty());
  EXPECT_TRUE(k.search_indexes.empty());
  EXPECT_TRUE(k.vector_indexes.empty());
  EXPECT_TRUE(db->table_engines().empty());
  EXPECT_TRUE(db->index_engines().empty());
  EXPECT_TRUE(db->pending_geo_backfills().empty());
  // Entries are keyed by kind: t for tables, i for indexes, g for geo, s for search and v for
  // vector. Each one listed must carry the stamp of the table's own drop.
  const auto stamp = k.schema_versions.at("t:t");
  for (const char* v : {"t:__gidx__g", "t:__toast__t", "i:g", "i:u", "g:p", "s:s", "v:v"}) {
    ASSERT_TRUE(k.schema_versions.contains(v)) << v;
    EXPECT_EQ(k.schema_versions.at(v), stamp) << v;
    EXPECT_TRUE(k.schema_versions.at(v).dropped) << v;
  }
  for (const char* d : {"tables/t", "tables/__gidx__g", "tables/__uniq__u", "tables/__toast__t",
                        "indexes/u", "indexes/p", "fts/s"}) {
    EXPECT_FALSE(fs::exists(dir / d)) << d;
  }
  // A rollup leaves its parent; the parent takes its remaining rollups with it.
  ASSERT_TRUE(drop_table(*db, "r1", false));
  EXPECT_TRUE(db->catalog().timeseries.at("ts").rollups.empty());
  EXPECT_FALSE(fs::exists(dir / "timeseries" / "r1"));
  ASSERT_TRUE(drop_table(*db, "ts", false));
  EXPECT_FALSE(db->catalog().timeseries.contains("ts"));
  // Time-series names share the "t:" prefix with ordinary tables.
  EXPECT_TRUE(db->catalog().schema_versions.at("t:ts").dropped);
  EXPECT_FALSE(fs::exists(dir / "timeseries" / "ts"));
  // CREATE over a time-series name is refused as existing.
  EXPECT_EQ(create_table(*db, table("r2")).error().to_string(), "table \"r2\" already exists");
}

TEST(Lookups, RowReadsAndKeyPresence) {
  auto db = open_db(testing::fresh_dir("lookups"));
  ASSERT_TRUE(create_table(*db, table("t")));
  // Writing straight to the engine skips the row path, which lets the test store a value that is
  // not a document under k2.
  Engine* engine = *db->table_engine_mut("t");
  const Bytes k1 = {9, 2, 1, 0}, k2 = {9, 2, 2, 0}, k3 = {9, 2, 3, 0};
  Document d;
  d.insert("id", Value::from_int(1));
  ASSERT_TRUE(engine->put_deferred(k1, Value::encode_document(d)));
  ASSERT_TRUE(engine->put_deferred(k2, Value::from_array({}).encode()));  // not a document
  EXPECT_EQ(db->committed_doc("t", k1).value(), d);
  // A stored value that is not a document reads as no row, without an error. keys_present below
  // still counts k2, because it looks at keys alone.
  EXPECT_EQ(db->committed_doc("t", k2).value(), std::nullopt);
  EXPECT_EQ(db->committed_doc("x", k1).error().to_string(), "table \"x\" does not exist");
  EXPECT_EQ(db->get_internal("x", k1), std::nullopt);
  // The answer keeps the order and the repeats of the request: k3, k1, k2, k1 with k3 absent gives
  // k1, k2, k1.
  EXPECT_EQ(db->keys_present("t", {k3, k1, k2, k1}).value(), (std::vector<Bytes>{k1, k2, k1}));
  EXPECT_TRUE(db->keys_present("x", {k1}).value().empty());
  EXPECT_EQ(db->table_def("x").error().to_string(), "table \"x\" does not exist");
}

TEST(LargeValues, IndexGuardAndSideTableCreation) {
  auto db = open_db(testing::fresh_dir("toast_guard"));
  auto t = table("t");
  t.toast_threshold = 20;
  ASSERT_TRUE(create_table(*db, t));
  // An empty side table guards nothing.
  EXPECT_TRUE(db->toast_index_guard("t", {"body"}, "t"));
  LocalCluster lc(*db);
  Document d;
  d.insert("id", Value::from_int(1));
  // At 40 characters the value exceeds the threshold of 20 and moves to the side table, which is
  // what makes the guard below refuse an index on body.
  d.insert("body", Value::from_string(std::string(40, 'x')));
  ASSERT_TRUE(lc.put("t", *primary_key_bytes({"id"}, d), d));
  ASSERT_TRUE(lc.flush_pending());
  EXPECT_EQ(db->toast_manifest_of("t", *primary_key_bytes({"id"}, d)).value(),
            std::vector<std::string>{"body"});
  EXPECT_EQ(db->toast_index_guard("t", {"body"}, "t").error().to_string(),
            "constraint violation: cannot index 'body' on value-TOAST table 't': rows already "
            "stored out-of-line would be invisible to the index. Set toast_threshold = 0 and "
            "rewrite existing rows first.");
  EXPECT_TRUE(db->toast_index_guard("t", {"id"}, "t"));  // the key is never moved
  EXPECT_EQ(db->toast_protected_fields("t"), std::set<std::string>{"id"});
  // Reading only other fields leaves the blob unread and the field absent.
  Document stored = *db->committed_doc("t", *primary_key_bytes({"id"}, d)).value();
  const std::set<std::string> wanted = {"id"};
  ASSERT_TRUE(db->toast_resolve("t", *primary_key_bytes({"id"}, d), stored, &wanted));
  EXPECT_EQ(Value::from_document(stored).to_string(), R"({"id":1})");
  // The side table is made once.
  ASSERT_TRUE(db->ensure_toast_table("t"));
  ASSERT_TRUE(db->ensure_toast_table("t"));
  // The two engines are t and its side table. create_table had already made the latter, so both
  // calls above found it in place.
  EXPECT_EQ(db->table_engines().size(), 2u);
  EXPECT_EQ(db->ensure_toast_table("nope").error().to_string(), "table \"nope\" does not exist");
}

TEST(Open, UnreplayableJournalFailsTheOpenAndStays) {
  const auto dir = testing::fresh_dir("journal_fatal");
  { open_db(dir); }
  TxnBuffer w;
  Document d;
  d.insert("id", Value::from_int(1));
  // The journal is well formed but names a table the catalog does not have, so it decodes and then
  // fails on replay.
  w[{"zz", {9, 0}}] = d;
  auto bytes = encode_txn_journal(w);
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before the open below reads it.
  std::ofstream(dir / kJournalName, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto db = Database::open_with_options(dir, EngineOptions{});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(),
            "storage error: cannot replay the interrupted transaction commit in txn.journal "
            "(table \"zz\" does not exist); the commit is still pending and txn.journal is kept "
            "for the next open");
  EXPECT_TRUE(fs::exists(dir / kJournalName));
}

}  // namespace
}  // namespace kvoril_engine::exec
