// ALTER TABLE SET and RENAME TO: option checks, all-or-nothing application, placement
// transitions and renaming a table with its side tables and indexes.

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;
using testing::run_ok;
using testing::one;

// Compares each refusal with its full error text, and checks that the refused statements left the
// table definition as it was. A change in wording fails here, as does a refusal that still altered
// the catalog.
TEST(AlterTableTest, OptionValueErrors) {
  ScriptDriver d(testing::fresh_dir("alter_texts"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE TABLE drivers (PRIMARY KEY (id))\n");
  const std::string cv = "error: constraint violation: ";
  // The message spells out the supported options, so this text has to follow when that list
  // changes.
  const std::string unknown =
      "error: unsupported: unknown ALTER TABLE option 'foo' (supported: ttl, witness, nodes, "
      "replication, toast_threshold, placement_finalized; retention/ooo apply to TIMESERIES "
      "tables)";
  // `set` is what goes between the parentheses of SET (...), and `out` is the whole expected line.
  // The numbers sit just past a limit: 9223372036854775808 is one more than a signed 64-bit
  // integer holds, and 4294967296 one more than an unsigned 32-bit one. '-5' does parse as a ttl
  // and is refused for its sign, while '+' has no digits and is refused as not being a duration.
  struct Case {
    std::string set;
    std::string out;
  } cases[] = {
      {"ttl = '30d'", cv + "ttl must be a duration like 30d (or integer ms), got '30d'"},
      {"ttl = '-5'", cv + "ttl must not be negative"},
      {"ttl = '+'", cv + "ttl must be a duration like 30d (or integer ms), got '+'"},
      {"ttl = '9223372036854775808'",
       cv + "ttl must be a duration like 30d (or integer ms), got '9223372036854775808'"},
      {"replication = 0", cv + "replication must be at least 1"},
      {"replication = '-1'", cv + "replication must be a positive integer, got '-1'"},
      {"replication = '4294967296'",
       cv + "replication must be a positive integer, got '4294967296'"},
      {"toast_threshold = 'x'", cv + "toast_threshold must be a byte count (0 = off), got 'x'"},
      {"nodes = ',,'",
       cv + "SET (nodes = ...) needs at least one member; to unpin, transition to ring "
            "placement with SET (replication = n)"},
      {"distribute_by = 'id'",
       "error: unsupported: distribute_by is fixed at CREATE TABLE: changing it would re-home "
       "every row (recreate the table and copy the data instead)"},
      {"foo = 1", unknown},
  };
  // Must be a copy. A reference into the catalog would later compare the entry with itself, and
  // the check after the loop could not fail.
  const catalog::TableDef before = d.db()->catalog().tables.at("t");
  for (const auto& c : cases) {
    EXPECT_EQ(one(d, "ALTER TABLE t SET (" + c.set + ")"), c.out) << c.set;
  }
  EXPECT_EQ(d.db()->catalog().tables.at("t"), before);
  EXPECT_EQ(one(d, "ALTER TABLE nope SET (ttl = 1)"), "error: table \"nope\" does not exist");
  // `drivers` came from an ordinary CREATE TABLE above, yet its name alone makes it a system table
  // here. Even a plain ttl is refused, with the message about placement and witness options.
  EXPECT_EQ(one(d, "ALTER TABLE drivers SET (ttl = 1)"),
            cv + "'drivers' is a system table: placement/witness options are not allowed");
}

// The ttl lives in two places, the catalog definition and the open table engine, so both are
// checked after each statement that succeeds or fails. The reopen then shows what was saved to
// disk.
TEST(AlterTableTest, SetAppliesAllOrNothingInMemoryAndOnDisk) {
  ScriptDriver d(testing::fresh_dir("alter_atomic"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    ALTER TABLE t SET (ttl = 30d)
  )sql");
  // 30d is 30 * 86400000 = 2592000000 ms.
  EXPECT_EQ(d.db()->catalog().tables.at("t").ttl_ms, std::optional<std::int64_t>(2592000000));
  EXPECT_EQ(d.db()->table_engines().at("t")->ttl_ms(), std::optional<std::uint64_t>(2592000000));
  // Schema versions are keyed by "t:" followed by the table name, so the second t in the key is
  // the table. The value is copied here to be compared after later statements.
  const auto version = d.db()->catalog().schema_versions.at("t:t");

  // In both statements the valid option comes first and the bad one second. Applying options while
  // still checking them would leave a ttl of 1d or a false witness behind, which the next checks
  // would catch.
  EXPECT_NE(one(d, "ALTER TABLE t SET (ttl = 1d, foo = 1)"), "ok");
  EXPECT_NE(one(d, "ALTER TABLE t SET (witness = false, replication = 0)"), "ok");
  EXPECT_EQ(d.db()->catalog().tables.at("t").ttl_ms, std::optional<std::int64_t>(2592000000));
  EXPECT_TRUE(d.db()->catalog().tables.at("t").witness);
  EXPECT_EQ(d.db()->table_engines().at("t")->ttl_ms(), std::optional<std::uint64_t>(2592000000));
  // A refused statement must not advance the schema version either.
  EXPECT_EQ(d.db()->catalog().schema_versions.at("t:t"), version);
  run_ok(d, "reopen\n");
  EXPECT_EQ(d.db()->catalog().tables.at("t").ttl_ms, std::optional<std::int64_t>(2592000000));
  EXPECT_TRUE(d.db()->catalog().tables.at("t").witness);

  // A ttl of 0 removes the expiry: catalog and engine then hold no value, rather than a stored 0.
  run_ok(d, "ALTER TABLE t SET (ttl = 0, witness = 1)\nreopen\n");
  EXPECT_EQ(d.db()->catalog().tables.at("t").ttl_ms, std::nullopt);
  EXPECT_EQ(d.db()->table_engines().at("t")->ttl_ms(), std::nullopt);
  EXPECT_TRUE(d.db()->catalog().tables.at("t").witness);
  const auto later = d.db()->catalog().schema_versions.at("t:t");
  // Pairs compare the physical part first and use the logical part to break a tie, so a change
  // within the same physical tick still counts as newer.
  EXPECT_GT(std::pair(later.physical, later.logical), std::pair(version.physical, version.logical));
}

// Follows `prev_placement` through a series of moves. It holds the placement being left while a
// transition is open, and is empty when none is. The statements build on one another, so their
// order matters.
TEST(AlterTableTest, WitnessAndPlacementTransitions) {
  ScriptDriver d(testing::fresh_dir("alter_placement"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 3)\n");
  // Returns a fresh copy on each call, so a check sees the current catalog even after a reopen has
  // replaced the database object.
  auto def = [&] { return d.db()->catalog().tables.at("t"); };
  using Prev = catalog::PrevPlacement;
  const std::string busy =
      "error: constraint violation: 't' already has a placement transition in progress; wait "
      "for it to finalize (or run REPAIR CLUSTER, then ALTER TABLE t SET (placement_finalized "
      "= true))";

  // Setting the replication the table already has is not a move, so no transition opens.
  run_ok(d, "ALTER TABLE t SET (replication = 3)\n");
  EXPECT_EQ(def().prev_placement, std::nullopt);
  // The bare values true and 1 turn the witness on. The quoted 'TRUE' and 'yes' are accepted
  // without an error but turn it off, so a quoted value does not act like the keyword.
  for (const auto& [value, flag] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"'TRUE'", false}, {"1", true}, {"'yes'", false}}) {
    run_ok(d, "ALTER TABLE t SET (witness = " + value + ")\n");
    EXPECT_EQ(def().witness, flag) << value;
  }

  // A single string is split at the commas and trimmed, so 'a, b' gives the members a and b.
  // Pinning clears the replication count, and the old count of 3 moves into `prev_placement` with
  // an empty node list.
  run_ok(d, "ALTER TABLE t SET (nodes = 'a, b')\n");
  EXPECT_EQ(def().pinned_nodes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(def().replication, std::nullopt);
  EXPECT_EQ(def().prev_placement, (Prev{3, {}}));
  // While `prev_placement` is set, a second move is refused, whether it pins nodes or changes the
  // count.
  EXPECT_EQ(one(d, "ALTER TABLE t SET (nodes = ['c'])"), busy);
  EXPECT_EQ(one(d, "ALTER TABLE t SET (replication = 2)"), busy);
  // Naming the option is enough to close the transition: even the value false clears
  // `prev_placement`.
  run_ok(d, "ALTER TABLE t SET (placement_finalized = false)\n");
  EXPECT_EQ(def().prev_placement, std::nullopt);

  // The list is the same as the current pin, so nothing opens. The next statement has the same
  // members in another order, and that does count as a move.
  run_ok(d, "ALTER TABLE t SET (nodes = ['a', 'b'])\n");
  EXPECT_EQ(def().prev_placement, std::nullopt);
  run_ok(d, "ALTER TABLE t SET (nodes = ['b', 'a'])\n");
  EXPECT_EQ(def().prev_placement, (Prev{std::nullopt, {"a", "b"}}));
  // Finalising and moving in one statement: the options apply in order.
  run_ok(d, "ALTER TABLE t SET (placement_finalized = 1, replication = 2)\nreopen\n");
  EXPECT_EQ(def().replication, std::optional<std::uint32_t>(2));
  EXPECT_TRUE(def().pinned_nodes.empty());
  // The earlier {a, b} is gone because placement_finalized ran first. What remains is {b, a}, the
  // pin that replication = 2 replaced. In the reverse order the second move would have met the
  // open transition.
  EXPECT_EQ(def().prev_placement, (Prev{std::nullopt, {"b", "a"}}));
}

// The time-series table is planted in catalog.json before the open instead of being created by a
// statement. Two unknown options show the order of checks: foo = 'x' fails on its value before its
// name is looked at, while foo = 1 is a valid number and so gets the unknown-option error.
TEST(AlterTableTest, TimeSeriesOptionsAndRefusals) {
  ScriptDriver d(testing::fresh_dir("alter_ts"), EngineOptions{});
  run_ok(d, R"sql(
    plant catalog.json {"tables":{},"indexes":{},"timeseries":{"m":{"series_key":["host"]}}}
    open
    ALTER TABLE m SET (retention = 7d, ooo = 5m)
    ALTER TABLE m SET (foo = 'x')
    -- error: constraint violation: foo must be a duration like 60d (or integer ms), got 'x'
    ALTER TABLE m SET (ooo = '-1')
    -- error: constraint violation: ooo must not be negative
    ALTER TABLE m SET (retention = 0, foo = 1)
    -- error: unsupported: unknown ALTER TABLE option 'foo' for a timeseries table (supported: retention, ooo)
    ALTER TABLE m RENAME TO n
    -- error: unsupported: timeseries tables support ALTER TABLE ... SET (retention/ooo) only
    reopen
  )sql");
  const auto& ts = d.db()->catalog().timeseries.at("m");
  // 7d is 7 * 86400000 = 604800000 ms and 5m is 5 * 60000 = 300000 ms. The refused retention = 0
  // came later in the script, so finding 7d after the reopen shows that it was not applied.
  EXPECT_EQ(ts.retention_ms, std::optional<std::int64_t>(604800000));
  EXPECT_EQ(ts.ooo_window_ms, 300000);
}

// Records what ALTER TABLE hands the time-series store.
struct RecordingTimeseries : TimeseriesLayer {
  // One entry per call: the table name, then "retention/ooo" in milliseconds, with "none" standing
  // for no retention.
  std::vector<std::pair<std::string, std::string>> set_calls;
  void set_options(std::string_view t, std::optional<std::int64_t> r, std::int64_t o) override {
    set_calls.emplace_back(std::string(t), (r ? std::to_string(*r) : "none") + "/" +
                                               std::to_string(o));
  }
};

// Retention and out-of-order window reach the open store; a refused statement reaches nothing.
TEST(AlterTableTest, TimeSeriesOptionsReachTheOpenStore) {
  // The test keeps its own shared pointer to the recorder, so it can read the calls while the
  // database holds the same object as its layer.
  auto ts = std::make_shared<RecordingTimeseries>();
  FeatureLayers layers;
  layers.timeseries = ts;
  const auto dir = testing::fresh_dir("alter_ts_seam");
  {
    // The planting driver has its own scope, so it is gone before the database opens the same
    // directory.
    ScriptDriver plant(dir, EngineOptions{});
    run_ok(plant, R"(plant catalog.json {"tables":{},"indexes":{},"timeseries":{"m":{"series_key":["host"]}}}
)");
  }
  auto db = Database::open_with_options(dir, EngineOptions{}, layers);
  ASSERT_TRUE(db) << db.error().to_string();
  auto run = [&](const std::string& sql) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    return (*db)->execute_statement(std::move(*st));
  };
  EXPECT_TRUE(run("ALTER TABLE m SET (retention = 7d, ooo = 5m)"));
  EXPECT_FALSE(run("ALTER TABLE m SET (ooo = 1m, foo = 1)"));
  EXPECT_FALSE(run("ALTER TABLE m RENAME TO n"));
  EXPECT_FALSE(run("ALTER TABLE m RENAME COLUMN host TO h"));
  EXPECT_TRUE(run("ALTER TABLE m SET (retention = 0)"));
  // The two successful statements give two calls; the three refusals give none. The second call
  // still carries 300000 although its statement named just the retention, so the store is handed
  // both current settings rather than the changed one. Retention 0 arrives as no value.
  EXPECT_EQ(ts->set_calls, (std::vector<std::pair<std::string, std::string>>{
                               {"m", "604800000/300000"}, {"m", "none/300000"}}));
}

TEST(AlterTableTest, RenameCarriesRowsIndexesAndLargeValues) {
  ScriptDriver d(testing::fresh_dir("alter_rename"), EngineOptions{});
  // At 200 bytes this is over the toast_threshold of 64, so the body is kept in the side table
  // __toast__t. The other row's 'small' is under it.
  const std::string big(200, 'x');
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64, ttl = 7d)
    CREATE TABLE u (PRIMARY KEY (id))
    CREATE INDEX v_ix ON t (v)
    CREATE GEO INDEX loc ON t (place)
    ALTER TABLE t RENAME TO u
    -- error: table "u" already exists
    ALTER TABLE t RENAME TO t
    -- error: table "t" already exists
  )sql");
  run_ok(d, "INSERT INTO t (id, v, body) VALUES (1, 'a', '" + big + "'), (2, 'b', 'small')\n");
  EXPECT_TRUE(d.db()->catalog().tables.contains("__toast__t"));
  run_ok(d, "DESCRIBE t FULL EXACT\nALTER TABLE t RENAME TO n\n");
  // The first round checks the running database and the second the reopened one, so memory and
  // disk must agree on the rename.
  for (int round = 0; round < 2; ++round) {
    const auto& c = d.db()->catalog();
    EXPECT_FALSE(c.tables.contains("t"));
    EXPECT_FALSE(c.tables.contains("__toast__t"));
    EXPECT_TRUE(c.tables.contains("__toast__n"));
    // The side table has the ttl of its main table: 7d is 604800000 ms.
    EXPECT_EQ(c.tables.at("__toast__n").ttl_ms, std::optional<std::int64_t>(604800000));
    EXPECT_EQ(c.indexes.at("v_ix").table, "n");
    EXPECT_EQ(c.geo_indexes.at("loc").table, "n");
    // The old name keeps a version entry marked as dropped instead of vanishing from the map.
    EXPECT_TRUE(c.schema_versions.at("t:t").dropped);
    EXPECT_FALSE(c.schema_versions.at("t:n").dropped);
    run_ok(d, "SELECT id, body FROM n WHERE v = 'a'\n-- columns: id, body\n-- [1,\"" + big +
                  "\"]\nDESCRIBE t\n-- error: table \"t\" does not exist\n"
                  "DESCRIBE n\n-- columns: column, key, indexes\n"
                  "-- [\"id\",\"primary key\",\"\"]\n-- [\"place\",\"\",\"loc (geo)\"]\n"
                  "-- [\"v\",\"\",\"v_ix (secondary)\"]\n");
    EXPECT_EQ(one(d, "rows n"), "{\"body\":\"" + big + "\",\"id\":1,\"v\":\"a\"}\n"
                                "{\"body\":\"small\",\"id\":2,\"v\":\"b\"}");
    run_ok(d, "reopen\n");
  }
  // A table created under the old name starts empty.
  run_ok(d, "CREATE TABLE t (PRIMARY KEY (id))\n");
  EXPECT_TRUE(d.exec("rows t").empty());
}

// A rename cut short at each of its steps completes at the next open: rows, large values and
// index definitions are all found under the new name.
TEST(AlterTableTest, InterruptedRenameCompletesAtOpen) {
  namespace fs = std::filesystem;
  const std::string big(200, 'y');
  // The states a rename passes through, in order: journal written, main directory moved,
  // side-table directory moved, catalog saved. The journal is still on disk in all four.
  enum Step { kJournalOnly, kTableMoved, kBothMoved, kCatalogSaved };
  for (Step step : {kJournalOnly, kTableMoved, kBothMoved, kCatalogSaved}) {
    SCOPED_TRACE(step);
    ScriptDriver d(testing::fresh_dir("alter_rename_crash"), EngineOptions{});
    run_ok(d, R"sql(
      open
      CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)
      CREATE INDEX v_ix ON t (v)
    )sql");
    run_ok(d, "INSERT INTO t (id, v, body) VALUES (1, 'a', '" + big + "')\n");
    const fs::path dir = d.data_dir();
    // For the last state the whole rename runs and the journal is planted again afterwards, which
    // leaves the disk as a crash just before the journal's removal would.
    if (step == kCatalogSaved) {
      run_ok(d, "ALTER TABLE t RENAME TO n\nclose\n");
    } else {
      run_ok(d, "close\n");
    }
    // The journal as the statement writes it before moving anything.
    run_ok(d, "plant rename.journal {\"from\":\"t\",\"logical\":0,\"physical\":1,\"to\":\"n\"}\n");
    // The directories are moved by hand while the database is closed, so that the next open finds
    // them half moved.
    if (step == kTableMoved || step == kBothMoved) fs::rename(dir / "tables/t", dir / "tables/n");
    if (step == kBothMoved) fs::rename(dir / "tables/__toast__t", dir / "tables/__toast__n");
    run_ok(d, "open\n");
    // The journal must go once the rename is complete, or a later open would find it again.
    EXPECT_FALSE(fs::exists(dir / "rename.journal"));
    EXPECT_FALSE(d.db()->catalog().tables.contains("t"));
    EXPECT_EQ(d.db()->catalog().indexes.at("v_ix").table, "n");
    EXPECT_EQ(one(d, "rows n"), "{\"body\":\"" + big + "\",\"id\":1,\"v\":\"a\"}");
    run_ok(d, "SELECT id FROM n WHERE v = 'a'\n-- columns: id\n-- [1]\n");
  }
}

// Here the rename had finished and a new table took the old name before the journal turned up
// again. Carrying it out blindly would move the new t onto n, so the row with id 7 must still be
// found under t.
TEST(AlterTableTest, StaleRenameJournalLeavesANewTableAlone) {
  ScriptDriver d(testing::fresh_dir("alter_rename_stale"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    ALTER TABLE t RENAME TO n
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, w) VALUES (7, 1)
    close
    plant rename.journal {"from":"t","logical":0,"physical":1,"to":"n"}
    open
  )sql");
  EXPECT_EQ(one(d, "rows t"), "{\"id\":7,\"w\":1}");
  EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "rename.journal"));
  run_ok(d, "plant rename.journal {\"from\":\"t\"}\n");
  // A journal without its other fields makes the open fail instead of being skipped. Searching
  // with rfind from position 0 tests for a prefix, so the rest of the message is free to vary.
  EXPECT_EQ(one(d, "reopen").rfind("error: constraint violation: corrupt rename journal", 0), 0u);
}

}  // namespace
}  // namespace kvoril_engine::exec
