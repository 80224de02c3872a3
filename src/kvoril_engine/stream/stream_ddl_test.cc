// CREATE, DROP and SHOW STREAMS through the session entry: refusals, options, stamps, the log
// table's life and the events SQL writes leave in it.

#include "kvoril_engine/stream/stream_ddl.h"

#include <gtest/gtest.h>

#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::stream {
namespace {

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::one;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;

// Runs stream statements through a script session and compares the answers, then looks into the
// catalog, engines and data directory for what the answers do not show. In the scripts, the "--"
// lines hold the expected output of the statement above them. Each test opens its own fresh
// directory, and statements within a test build on one another, so their order matters. Stamps are
// forced through the database object where a replayed statement has to be imitated.
TEST(StreamDdl, RefusalsAndOptionTexts) {
  ScriptDriver d(fresh_dir("stream_ddl_refusals"), EngineOptions{});
  // The refused statements for r come before the accepted one on purpose: had any of them left a
  // definition behind, the later plain CREATE STREAM r would answer "already exists". The
  // statements on _stream_r need r to exist, since its ownership comes from the stream.
  run_ok(d, R"(
    open
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE TABLE _stream_s (PRIMARY KEY (id))
    CREATE STREAM x ON nope WHEN (a > 1)
    -- error: table "nope" does not exist
    CREATE STREAM s ON orders WHEN (total > 1)
    -- error: constraint violation: cannot create stream 's': table '_stream_s' already exists and would be its event log — drop or rename it first
    CREATE STREAM r ON orders WHEN (total > 1) WITH (retention = '1.5h')
    -- error: constraint violation: retention must be a duration like '24h' (ms/s/m/h/d/w) or integer ms, got '1.5h'
    CREATE STREAM r ON orders WHEN (total > 1) WITH (retention = ' 90 ')
    -- error: constraint violation: retention must be a duration like '24h' (ms/s/m/h/d/w) or integer ms, got ' 90 '
    CREATE STREAM r ON orders WHEN (total > 1) WITH (retention = '-1h')
    -- error: constraint violation: retention must not be negative
    CREATE STREAM r ON orders WHEN (total > 1) WITH (start = 'later')
    -- error: constraint violation: start = 'later' is not supported — use 'now' or 'earliest'
    CREATE STREAM r ON orders WHEN (total > 1) WITH (pre_image = 'TRUE')
    -- error: constraint violation: pre_image must be true or false, got 'TRUE'
    CREATE STREAM r ON orders WHEN (total > 1) WITH (colour = 'red')
    -- error: constraint violation: unknown stream option 'colour' (expected start, retention, pre_image)
    CREATE STREAM r ON _job_runs WHEN (a > 1)
    -- error: table "_job_runs" does not exist
    CREATE STREAM r ON orders WHEN (total > 1)
    CREATE STREAM r ON orders WHEN (total > 1)
    -- error: constraint violation: stream 'r' already exists
    CREATE STREAM q ON _stream_r WHEN (a > 1)
    -- error: constraint violation: cannot create a stream on '_stream_r': it belongs to stream 'r', and a stream over it would capture its own writes
    INSERT INTO _stream_r (id) VALUES ('x')
    -- error: constraint violation: table '_stream_r' belongs to stream 'r' and is read-only to clients — a hand-written row would be indistinguishable from a real one
    DROP TABLE _stream_r
    -- error: constraint violation: table '_stream_r' belongs to stream 'r' — use DROP STREAM r
    DROP STREAM nope
    -- error: constraint violation: stream 'nope' does not exist
  )");
}

// An ordinary table with this name is enough to count as the job system's.
TEST(StreamDdl, StreamOnJobTableIsRefusedWithItsOwner) {
  ScriptDriver d(fresh_dir("stream_ddl_job_owner"), EngineOptions{});
  // The table must exist, because create_stream looks for the source before it asks for the owner.
  // In the test above the same name is missing and gives "does not exist".
  run_ok(d, "open\nCREATE TABLE _job_runs (PRIMARY KEY (id))");
  EXPECT_EQ(one(d, "CREATE STREAM s ON _job_runs WHEN (a > 1)"),
            "error: constraint violation: cannot create a stream on '_job_runs': it belongs to the "
            "job system, and a stream over it would capture its own writes");
}

// Follows one stream from creation through a reopen to its drop, with the log directory checked on
// both sides of the drop.
TEST(StreamDdl, ShowStreamsAndStatsAndTheLogLifetime) {
  ScriptDriver d(fresh_dir("stream_ddl_show"), EngineOptions{});
  run_ok(d, R"(
    open
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE STREAM big ON orders WHEN (total > 100) WITH (start = 'now', retention = '7d')
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    -- ["big","orders","total > 100",0,0]
  )");
  // This reference points into the catalog, so it is used up before the script below reopens the
  // database and drops the stream.
  const auto& def = d.db()->catalog().streams.at("big");
  // 7 days are 7 * 24 * 3600 * 1000 = 604800000 ms.
  EXPECT_EQ(def.retention_ms, 604800000);
  // The options are also kept as given, in their order, so the clause can be written out again.
  EXPECT_EQ(def.with_clause(), " WITH (start = 'now', retention = '7d')");
  // The retention takes effect as the log table's TTL.
  EXPECT_EQ(d.db()->catalog().tables.at("_stream_big").ttl_ms, 604800000);
  EXPECT_EQ(d.db()->catalog().tables.at("_stream_big").primary_key, std::vector<std::string>{"id"});

  // The figures depend on the name, 2 consumers for "big" and 9 for another, so the 2 in the
  // listing shows that the right name was asked for.
  struct Fake final : StreamStats {
    std::string fmt() const override { return "Fake"; }
    Figures stats(std::string_view s) const override { return {s == "big" ? 2u : 9u, 17}; }
  };
  EXPECT_TRUE(install_stream_stats(*d.db(), std::make_shared<Fake>()));
  // The first provider stays; a second one is turned away.
  EXPECT_FALSE(install_stream_stats(*d.db(), std::make_shared<Fake>()));
  // The definition comes back after the reopen but the provider does not, since it lives in
  // memory, so the figures fall from 2 and 17 to zero.
  run_ok(d, R"(
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    -- ["big","orders","total > 100",2,17]
    reopen
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    -- ["big","orders","total > 100",0,0]
    exists tables/_stream_big
    -- yes
    DROP STREAM big
    exists tables/_stream_big
    -- no
    SHOW TABLES
    -- columns: table, primary_key, replication, nodes, witness, transition, kind
    -- ["orders","id",null,null,true,false,"row"]
  )");
  // The version entry outlives the stream as a tombstone.
  EXPECT_TRUE(d.db()->catalog().schema_versions.at("str:big").dropped);
}

// The table has the name that the log of s would have, yet no stream s exists, so the table and
// its row must survive.
TEST(StreamDdl, DropIfExistsOfAMissingStreamSparesATableNamedLikeItsLog) {
  ScriptDriver d(fresh_dir("stream_ddl_drop_missing"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE TABLE _stream_s (PRIMARY KEY (id))
    INSERT INTO _stream_s (id) VALUES (1)
    DROP STREAM IF EXISTS s
    SELECT id FROM _stream_s
    -- columns: id
    -- [1]
  )");
  // The drop is recorded although there was nothing to remove.
  EXPECT_TRUE(d.db()->catalog().schema_versions.at("str:s").dropped);
}

// Covers a drop older than the create, then a create with the very stamp of the drop. Both answer
// ok and change nothing.
TEST(StreamDdl, OlderStampsChangeNothing) {
  ScriptDriver d(fresh_dir("stream_ddl_stamps"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE STREAM s ON t WHEN (a > 1)");
  Database& db = *d.db();
  const auto created = db.catalog().schema_versions.at("str:s");
  // One physical tick before the creation, so the drop is stale whatever the logical part.
  db.forced_ddl_stamp = exec::Hlc{created.physical - 1, 0};
  EXPECT_EQ(one(d, "DROP STREAM s"), "ok");
  // Later statements must take their stamps normally again, or the real drop below would be stale
  // as well.
  db.forced_ddl_stamp.reset();
  EXPECT_TRUE(db.catalog().streams.contains("s"));
  EXPECT_TRUE(db.table_engines().contains("_stream_s"));
  EXPECT_EQ(one(d, "DROP STREAM s"), "ok");
  const auto dropped = db.catalog().schema_versions.at("str:s");
  // Equal in both parts: a stamp has to be above the recorded one to take effect.
  db.forced_ddl_stamp = exec::Hlc{dropped.physical, dropped.logical};
  EXPECT_EQ(one(d, "CREATE STREAM s ON t WHEN (a > 1)"), "ok");
  db.forced_ddl_stamp.reset();
  EXPECT_FALSE(db.catalog().streams.contains("s"));
  EXPECT_FALSE(db.catalog().tables.contains("_stream_s"));
}

TEST(StreamDdl, IfNotExistsComparesTablePredicateAndPreImageOnly) {
  ScriptDriver d(fresh_dir("stream_ddl_if_not_exists"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE STREAM s ON t WHEN (a > 1) WITH (retention = '1h')
  )");
  // A copy, because the catalog entry is replaced further down and is compared with these values.
  const auto first = d.db()->catalog().streams.at("s");
  EXPECT_EQ(one(d, "CREATE STREAM IF NOT EXISTS s ON t WHEN (a > 1) WITH (retention = '2h')"),
            "ok");
  EXPECT_EQ(d.db()->catalog().streams.at("s"), first);
  // With a = 5 the row satisfies a > 1 and leaves one event in the log, which the count at the end
  // looks for.
  EXPECT_EQ(one(d, "INSERT INTO t (id, a) VALUES (1, 5)"), "affected 1");
  // Predicate and pre_image both differ, so this redefines the stream instead of being a no-op.
  EXPECT_EQ(one(d, "CREATE STREAM IF NOT EXISTS s ON t WHEN (a > 2) WITH (pre_image = 'true')"),
            "ok");
  const auto& again = d.db()->catalog().streams.at("s");
  EXPECT_EQ(again.predicate, "a > 2");
  EXPECT_TRUE(again.pre_image);
  // The new statement names no retention, so the earlier '1h' is cleared and not inherited.
  EXPECT_FALSE(again.retention_ms);
  // A redefinition takes a new stamp as its start.
  EXPECT_GT(*again.start_hlc, *first.start_hlc);
  // The log and its rows stay through the redefinition.
  EXPECT_EQ(one(d, "SELECT COUNT(*) FROM _stream_s"), "columns: count\n[1]");
}

// Uses a second database, so stored names carry a prefix and the listing must keep the databases
// apart.
TEST(StreamDdl, DropDatabaseRemovesItsStreamsWithTheirLogs) {
  ScriptDriver d(fresh_dir("stream_ddl_drop_database"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE DATABASE sales
    USE sales
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE STREAM s ON t WHEN (a > 1)
    INSERT INTO t (id, a) VALUES (1, 5)
    SELECT op FROM _stream_s
    -- columns: op
    -- ["put"]
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    -- ["s","t","a > 1",0,0]
    USE default
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    DROP DATABASE sales
  )");
  // Database, separator byte and stream name. The hex escape ends before the "s" because that is
  // not a hex digit; a name starting with a to f would be read as part of the escape.
  const std::string stored = std::string("sales\x1fs");
  EXPECT_FALSE(d.db()->catalog().streams.contains(stored));
  EXPECT_FALSE(d.db()->catalog().tables.contains(stream_log_table(stored)));
  // Dropping the database leaves a tombstone for the stream, just as DROP STREAM does.
  EXPECT_TRUE(d.db()->catalog().schema_versions.at("str:" + stored).dropped);
  EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "tables" / stream_log_table(stored)));
}

TEST(StreamDdl, NoStatementAnswersThatStreamsAreMissing) {
  ScriptDriver d(fresh_dir("stream_ddl_present"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))");
  // Order matters: DROP STREAM s finds the stream made by the first statement, and the IF EXISTS
  // form runs when it is already gone.
  for (const char* sql : {"CREATE STREAM s ON t WHEN (a > 1)", "SHOW STREAMS", "DROP STREAM s",
                          "DROP STREAM IF EXISTS s"}) {
    EXPECT_EQ(one(d, sql).find("not available"), std::string::npos) << sql;
  }
}

}  // namespace
}  // namespace kvoril_engine::stream
