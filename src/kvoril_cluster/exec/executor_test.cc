// The cluster statement executor on in-process rings: EXPLAIN's routing rows, the transaction
// and RESTORE refusals, USE, the pending global-index list and the statement limits.

#include "kvoril_cluster/exec/executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvoril_cluster/exec/executor_testing.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_cluster::exec {
namespace {

using testing::exec_text;
using testing::Ring;

// The cluster rows EXPLAIN adds after the engine's own: (key, text) from "cluster.members" on.
std::vector<std::pair<std::string, std::string>> cluster_rows(node::Node& node,
                                                              std::string_view sql) {
  // Problems are reported with EXPECT and an empty result, because gtest's ASSERT macros only work
  // in functions that return void. The caller's comparison then fails too, since it wants at least
  // three rows.
  auto parsed = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(parsed) << sql;
  if (!parsed) return {};
  auto out = node.execute_session_parsed_txn("default", sql, std::move(*parsed), 3, nullptr);
  // The error text is built only when the check fails, so out.error() is not touched on success.
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  if (!out) return {};
  // The pointer reaches into `out`, so the rows are copied into strings of their own before this
  // function returns.
  const auto* rs = std::get<kvoril_engine::result::QueryOutput>(out->value).rows_value();
  EXPECT_NE(rs, nullptr);
  if (rs == nullptr) return {};
  EXPECT_EQ(rs->columns, (std::vector<std::string>{"aspect", "decision"}));
  std::vector<std::pair<std::string, std::string>> rows;
  bool cluster = false;
  for (const auto& row : rs->rows) {
    const std::string key = *row[0].get_string();
    // A latch: once "cluster.members" has been seen, that row and all after it are kept, whatever
    // their keys. An unexpected extra row at the end therefore shows up in the caller's
    // comparison.
    cluster = cluster || key == "cluster.members";
    if (cluster) rows.emplace_back(key, *row[1].get_string());
  }
  return rows;
}

TEST(ClusterExplain, RowsDescribeTheRouting) {
  // Replication 2 on three members matters: no member can be sure to hold all of `t`, so an
  // unkeyed read has to scatter. `whole` overrides this with replication 3 and is the contrast
  // case.
  Ring ring(3, 3, 2);
  node::Node& a = ring.node(0);
  // The ring draws its ports at run time, so the pinned table's DDL can only be put together once
  // the ring exists.
  const std::string pin = "['" + ring.member(1).addr + "']";
  // The list's element type is deduced, so its entries must all have one type. That is why the
  // plain literals are wrapped in std::string next to the concatenated one.
  for (const std::string& ddl : {
           std::string("CREATE TABLE t (PRIMARY KEY (id))"),
           std::string("CREATE INDEX ix ON t (v)"),
           std::string("CREATE TABLE whole (PRIMARY KEY (id)) WITH (replication = 3)"),
           std::string("CREATE TABLE pair (PRIMARY KEY (a, b))"),
           "CREATE TABLE pinned (PRIMARY KEY (id)) WITH (nodes = " + pin + ")",
           std::string("CREATE TABLE people (PRIMARY KEY (id))"),
           std::string("CREATE INDEX by_mail ON people (email) WITH (global = true)"),
           std::string("CREATE TABLE places (PRIMARY KEY (id))"),
           std::string("CREATE GEO INDEX at ON places (loc)"),
           std::string("CREATE TIMESERIES TABLE m (SERIES KEY (host))"),
       }) {
    ASSERT_EQ(exec_text(a, ddl), "ok") << ddl;
  }
  const std::string scatter = "scatter to all members, gather + LWW-merge at the coordinator";
  const std::string no_index =
      "NO usable index: the filter is pushed to every member, each SCANS ITS WHOLE SHARD to "
      "collect matching keys, which are then re-read at the read consistency";
  // The expected text holds two runs of 22 spaces. The comparison is exact, so they are part of
  // what is checked.
  const std::string ts_access =
      "time-series read: the ts-range and series-label pushdown" + std::string(22, ' ') +
      "narrow each member's scan to matching series' chunks;" + std::string(22, ' ') +
      "grouped aggregates merge per-series per-bucket partials";
  struct Case {
    std::string sql;
    std::string fan_out;
    std::optional<std::string> access;  // none: no access row
  };
  // The shape of the predicate picks the rows. On `t`, `id = 7` fixes the whole key and `id IN (1,
  // 2, 3)` gives three keys, so both are routed; `v` has an index and `w` has none. On `pair`, `a
  // = 1` fixes one of two key columns, which gives a slice and not a point read. The 256 equals
  // kIndexPointReadBound but is spelled out, so changing the constant means changing this text as
  // well.
  const std::vector<Case> cases = {
      {"EXPLAIN SELECT * FROM t WHERE id = 7", "point read routed to the key's replica set",
       "point read routed to the key's replica set — no scan"},
      {"EXPLAIN SELECT * FROM t WHERE id IN (1, 2, 3)",
       "point-read set (3 keys) routed to each key's replica set",
       "3 point read(s), each routed to its replica set — no scan"},
      {"EXPLAIN SELECT * FROM t", scatter,
       "no predicate: paged whole-table gather, LWW-merged at the coordinator"},
      {"EXPLAIN SELECT * FROM t WHERE v = 1", scatter,
       "index 'ix' candidate keys gathered from every member, then re-read at the read "
       "consistency — bound ENFORCED (up to 256 candidates resolve as per-key point reads; "
       "beyond that, one paged merge restricted to the candidate set)"},
      {"EXPLAIN SELECT * FROM t WHERE w = 1", scatter, no_index},
      {"EXPLAIN SELECT * FROM whole", "every member holds all data — served without fan-out",
       "no predicate: paged whole-table gather, LWW-merged at the coordinator"},
      {"EXPLAIN SELECT * FROM pair WHERE a = 1", scatter,
       "primary-key slice — every member narrows its walk to that key slice, matching keys "
       "re-read at the read consistency"},
      {"EXPLAIN SELECT * FROM pinned WHERE w = 2", "pinned table — gathered from its 1 pin(s)",
       no_index},
      {"EXPLAIN SELECT * FROM people WHERE email = 'x@y'",
       "global-index probe routed to the value's replica set",
       "global index 'by_mail' probe routed to the value's replica set"},
      {"EXPLAIN SELECT * FROM places WHERE geo_distance(loc, 1.0, 2.0) < 500", scatter,
       "geo candidate ranges scattered to every member, survivors re-read at the read "
       "consistency"},
      {"EXPLAIN SELECT * FROM m WHERE host = 'a'", scatter, ts_access},
      {"EXPLAIN INSERT INTO t (id, v) VALUES (1, 2)",
       "each key routes to its replica set, acked at the write consistency", std::nullopt},
      {"EXPLAIN DELETE FROM t WHERE id = 1",
       "each key routes to its replica set, acked at the write consistency", std::nullopt},
      {"EXPLAIN CALL p(1)", "executes per its statement type (local or broadcast)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The replication row is the ring's factor, 2, for every case, even for `whole` with its own
    // replication of 3 and for the pinned table.
    std::vector<std::pair<std::string, std::string>> want = {
        {"cluster.members", "3"},
        {"cluster.replication_factor", "2"},
        {"cluster.fan_out", c.fan_out},
    };
    // With no access text the wanted list stays at three rows, and the comparison of whole vectors
    // then also proves that EXPLAIN added no access row.
    if (c.access) want.emplace_back("cluster.access", *c.access);
    EXPECT_EQ(cluster_rows(a, c.sql), want) << c.sql;
  }
}

TEST(ClusterExplain, NamesResolveInTheSessionDatabase) {
  // One member at replication 1 holds everything, hence the "every member holds all data" fan-out
  // expected below.
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, "CREATE DATABASE shop"), "ok");
  ASSERT_EQ(exec_text(a, "CREATE TABLE t (PRIMARY KEY (id))", "shop"), "ok");
  ASSERT_EQ(exec_text(a, "CREATE INDEX ix ON t (v)", "shop"), "ok");
  // The stored index name carries the database; the row shows its own name.
  const std::string text = exec_text(a, "EXPLAIN SELECT * FROM t WHERE v = 3", "shop");
  // exec_text joins cells with a comma, so "cluster.access,index 'ix'" matches a key and its
  // decision within one row.
  EXPECT_NE(text.find("cluster.access,index 'ix' candidate keys"), std::string::npos) << text;
  EXPECT_NE(text.find("cluster.fan_out,every member holds all data"), std::string::npos) << text;
  // In "default" the table does not exist.
  EXPECT_EQ(exec_text(a, "EXPLAIN SELECT * FROM t WHERE v = 3").rfind("error: ", 0), 0u);
}

TEST(ClusterExecutor, TransactionAndRestoreRefusals) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  // One slot serves all the cases that ask for a connection, so a statement that wrongly opened a
  // transaction would also change the answers of the COMMIT and ROLLBACK after it.
  ClusterTxn slot;
  const std::string multi = "error: unsupported: " + std::string(kNoMultiStatementTxn);
  struct Case {
    std::string sql;
    bool with_slot;
    std::string want;
  };
  // BEGIN is refused with or without a slot. COMMIT and ROLLBACK depend on it: without a slot they
  // get the same refusal, with an empty one they report that no transaction is in progress. The
  // last three texts are written out in full, so a change to those constants has to be repeated
  // here.
  const std::vector<Case> cases = {
      {"BEGIN", false, multi},
      {"BEGIN", true, multi},
      {"COMMIT", false, multi},
      {"ROLLBACK", false, multi},
      {"COMMIT", true, "error: constraint violation: no transaction in progress"},
      {"ROLLBACK", true, "error: constraint violation: no transaction in progress"},
      {"BEGIN ATOMIC PARTITION (region = 'eu')", false,
       "error: unsupported: BEGIN ATOMIC PARTITION needs a driver connection (stateless surfaces "
       "autocommit)"},
      {"RESTORE FROM '/tmp/none'", false,
       "error: unsupported: RESTORE is not available on a cluster — stop the node and restore "
       "its data directory offline, then let repair converge it"},
      {"RESTORE FROM '/tmp/none' TO TIMESTAMP '2026-01-01T00:00:00Z'", true,
       "error: unsupported: point-in-time RESTORE is not available on a live cluster — stop "
       "EVERY member, run the same RESTORE ... TO TIMESTAMP on each node's data directory "
       "offline (identical target: replicas converge only if they replay to the same instant), "
       "then start the ring and let repair close what any down node missed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_text(a, c.sql, "default", c.with_slot ? &slot : nullptr), c.want) << c.sql;
  }
  EXPECT_FALSE(slot.is_open());
}

TEST(ClusterExecutor, UseSwitchesOnlyToAnExistingDatabase) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, "CREATE DATABASE shop"), "ok");
  // USE changes nothing that later calls would pick up: it returns a switch effect, which
  // exec_text prints as "use shop". The session's database is an argument of every call, which is
  // why the next check passes "shop" itself.
  EXPECT_EQ(exec_text(a, "USE shop"), "use shop");
  EXPECT_EQ(exec_text(a, "USE default", "shop"), "use default");
  EXPECT_EQ(exec_text(a, "USE nowhere"),
            "error: " + kvoril_engine::EngineError::database_not_found("nowhere").to_string());
}

TEST(ClusterExecutor, CatalogReadsAnswerFromTheLocalDatabase) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, "CREATE DATABASE shop"), "ok");
  ASSERT_EQ(exec_text(a, "CREATE TABLE orders (PRIMARY KEY (id))", "shop"), "ok");
  EXPECT_NE(exec_text(a, "SHOW TABLES", "shop").find("orders"), std::string::npos);
  EXPECT_EQ(exec_text(a, "SHOW TABLES").find("orders"), std::string::npos);
  // Two rows of two cells: ("default", "") and ("shop", "*"). The star marks the database the
  // statement ran in; the other cell is an empty string, as a null would print as "NULL".
  EXPECT_EQ(exec_text(a, "SHOW DATABASES", "shop"), "default,;shop,*");
}

TEST(ClusterExecutor, GlobalIndexesQueueTheirBackfill) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  for (const auto& [sql, db] : std::vector<std::pair<std::string, std::string>>{
           {"CREATE DATABASE shop", "default"},
           {"CREATE TABLE t (PRIMARY KEY (id))", "default"},
           {"CREATE TABLE t (PRIMARY KEY (id))", "shop"},
           {"CREATE INDEX local_ix ON t (v)", "default"},
           {"CREATE INDEX g ON t (v) WITH (global = true)", "default"},
           {"CREATE INDEX g2 ON t (w) WITH (global = true)", "shop"},
       }) {
    ASSERT_EQ(exec_text(a, sql, db), "ok") << sql;
  }
  // `local_ix` is not queued, only the global indexes are, in creation order. A name outside
  // "default" is stored as database, \x1f, index. The literal works because `g` is not a hex digit
  // and ends the escape; an index name starting with a digit or a to f would be read as part of
  // it.
  EXPECT_EQ(*a.gidx_backfill_queue.lock(), (std::vector<std::string>{"g", "shop\x1fg2"}));
  // A failed statement queues nothing.
  EXPECT_NE(exec_text(a, "CREATE INDEX g ON t (v) WITH (global = true)"), "ok");
  // The guard is a temporary that ends with the statement, so the list is unlocked again before
  // the next CREATE INDEX needs it.
  EXPECT_EQ(a.gidx_backfill_queue.lock()->size(), 2u);
  // A poisoned list loses the name, and the index still stands.
  try {
    auto held = a.gidx_backfill_queue.lock();
    // Throwing while `held` is alive unwinds through the guard, and that is what poisons the list.
    throw base::ThreadStop("test");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(exec_text(a, "CREATE INDEX g3 ON t (x) WITH (global = true)"), "ok");
  EXPECT_NE(exec_text(a, "SHOW INDEXES").find("g3"), std::string::npos);
}

TEST(ClusterExecutor, DataStatementsReplicateAtTheSessionsConsistency) {
  Ring ring(3, 3, 2);
  node::Node& a = ring.node(0);
  node::Node& c = ring.node(2);
  ASSERT_EQ(exec_text(a, "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  // ONE, QUORUM, ALL and the node default: written on one member, read on another.
  for (std::uint8_t level : {0, 1, 2, 3}) {
    // The level doubles as the row's id, so the loop leaves rows 0 to 3, one per consistency
    // level.
    const std::string id = std::to_string(level);
    EXPECT_EQ(exec_text(a, "INSERT INTO t (id, v) VALUES (" + id + ", 'v" + id + "')", "default",
                        nullptr, level),
              "affected 1");
    // A write at ONE may still be on its way to the other replica.
    EXPECT_EQ(exec_text(c, "SELECT v FROM t WHERE id = " + id, "default", nullptr,
                        level == 0 ? 2 : level),
              "v" + id);
  }
  // The update and the delete are sent to two different members, and the result is read on the
  // third. All three statements run at ALL, so the read cannot meet a replica that has yet to hear
  // of them: row 1 is now `z`, row 2 is gone.
  EXPECT_EQ(exec_text(ring.node(1), "UPDATE t SET v = 'z' WHERE id = 1", "default", nullptr, 2),
            "affected 1");
  EXPECT_EQ(exec_text(c, "DELETE FROM t WHERE id = 2", "default", nullptr, 2), "affected 1");
  EXPECT_EQ(exec_text(a, "SELECT id, v FROM t ORDER BY id", "default", nullptr, 2),
            "0,v0;1,z;3,v3");
  // now() is fixed once for the statement, here.
  EXPECT_EQ(exec_text(a, "INSERT INTO t (id, at) VALUES (9, now())", "default", nullptr, 2),
            "affected 1");
  // This now() is evaluated later than the one stored by the INSERT, and both members run on the
  // same machine's clock, so `at <= now()` holds.
  EXPECT_EQ(exec_text(c, "SELECT id FROM t WHERE at <= now() AND id = 9", "default", nullptr, 2),
            "9");
}

// A member that was down while a quorum took two writes (and has not been repaired since) holds
// ten of the twelve rows. Every count asked of it above ONE must still see all twelve, as the
// rows of the same statements do; only ONE may answer from its own copy.
TEST(ClusterExecutor, CountsAboveOneSeeTheRowsAQuorumWroteWhileThisMemberWasDown) {
  // Replication 3 on three members makes a local answer tempting, since this member is a replica
  // of every row. It is never really stopped; the writes below simply go around it.
  Ring ring(3, 3, 3);
  node::Node& behind = ring.node(0);
  ASSERT_EQ(exec_text(behind, "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(exec_text(behind, "CREATE INDEX t_v ON t (v)"), "ok");
  for (int id = 1; id <= 10; ++id) {
    ASSERT_EQ(exec_text(behind, "INSERT INTO t (id, v) VALUES (" + std::to_string(id) + ", " +
                                    std::to_string(id) + ")",
                        "default", nullptr, 2),
              "affected 1");
  }
  for (int id = 11; id <= 12; ++id) {
    kvoril_types::value::Document doc;
    doc.insert("id", kvoril_types::value::Value::from_int(id));
    doc.insert("v", kvoril_types::value::Value::from_int(id));
    // The storage key is the encoded array of primary key values, an array of one here. It must
    // match what an INSERT produces, or the row would not be found under its id.
    const auto key = kvoril_types::value::Value::from_array(
                         {kvoril_types::value::Value::from_int(id)})
                         .encode_key();
    // Members 1 and 2 are two of three replicas, a quorum. Writing straight to their storage sends
    // nothing to member 0. Their clocks may stamp the copies differently, but the contents are
    // equal, so either may win a merge.
    for (std::size_t i : {1, 2}) {
      node::Node& n = ring.node(i);
      ASSERT_TRUE(n.apply_write_local("t", key, kvoril_types::value::Value::encode_document(doc),
                                      n.hlc.now()));
    }
  }
  struct Case {
    std::string sql;
    std::uint8_t level;
    std::string want;
  };
  // ONE first: reads above it repair this member's copy as they go.
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM t", 0, "10"},
      {"SELECT COUNT(*) FROM t WHERE v >= 1", 0, "10"},
      {"SELECT COUNT(*) FROM t", 1, "12"},
      {"SELECT COUNT(*) FROM t", 2, "12"},
      {"SELECT COUNT(*) FROM t", 3, "12"},
      // Counts a member may answer from its indexes alone when it answers by itself.
      {"SELECT COUNT(*) FROM t WHERE v >= 1", 1, "12"},
      {"SELECT COUNT(*) FROM t WHERE v > 5", 3, "7"},
      {"SELECT COUNT(*) FROM t WHERE v <> 11", 1, "11"},
      {"SELECT id FROM t WHERE id > 10 ORDER BY id", 1, "11;12"},
  };
  for (const auto& c : cases) {
    // A quorum read asks two of three members, so it meets at least one that has rows 11 and 12.
    // `v > 5` then counts 6 to 12, which is 7, where the stale copy alone would give 5; `v <> 11`
    // gives 11 instead of 10. The level is cast because a uint8_t would print as a character.
    EXPECT_EQ(exec_text(behind, c.sql, "default", nullptr, c.level), c.want)
        << c.sql << " at " << int(c.level);
  }
}

TEST(ClusterExecutor, DataErrorsNameTablesAsTheSessionSeesThem) {
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, "CREATE DATABASE shop"), "ok");
  ASSERT_EQ(exec_text(a, "CREATE TABLE t (PRIMARY KEY (id))", "shop"), "ok");
  EXPECT_EQ(exec_text(a, "INSERT INTO t (id) VALUES (1)", "shop"), "affected 1");
  EXPECT_EQ(exec_text(a, "SELECT id FROM t", "shop"), "1");
  // The error must carry the name as the session typed it, with no trace of the "shop" it was
  // resolved in.
  EXPECT_EQ(exec_text(a, "SELECT * FROM nope", "shop"),
            "error: " + kvoril_engine::EngineError::table_not_found("nope").to_string());
  EXPECT_EQ(exec_text(a, "SELECT id FROM shop.t"), "1");
}

TEST(ClusterExecutor, ProceduresWriteThroughTheCoordinator) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  for (const char* sql : {
           "CREATE TABLE u (PRIMARY KEY (id))",
           "CREATE PROCEDURE ins(a INT, b TEXT) BEGIN INSERT INTO u (id, b) VALUES (a, b); END",
       }) {
    ASSERT_EQ(exec_text(a, sql), "ok") << sql;
  }
  EXPECT_EQ(exec_text(a, "CALL ins(4, 'x')", "default", nullptr, 2).rfind("error", 0),
            std::string::npos);
  // Written at ALL: every member has the row in its own storage.
  for (node::Node* n : ring.live()) {
    // Reading through the member's own Database bypasses the coordinator, so a row held only by
    // another replica cannot hide a gap here.
    auto db = n->db().read();
    auto rows = (*db)->committed_doc(
        "u", kvoril_types::value::Value::from_array({kvoril_types::value::Value::from_int(4)})
                 .encode_key());
    // Two separate checks: first that the lookup itself worked, then that it found a row.
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->has_value());
  }
  EXPECT_EQ(exec_text(a, "CALL missing(1)").rfind("error: ", 0), 0u);
}

TEST(ClusterExecutor, StatementLimitsAreDisarmedOnEveryWayOut) {
  namespace meter = kvoril_engine::scan_meter;
  Ring ring(1, 1, 1);
  node::Node& a = ring.node(0);
  // Five is below the eight rows inserted next. The INSERT still passes under this budget; the
  // unindexed SELECT, which has to walk the rows, does not.
  a.scan_row_budget = 5;
  a.statement_timeout_secs = 30;
  ASSERT_EQ(exec_text(a, "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(exec_text(a, "INSERT INTO t (id) VALUES (1), (2), (3), (4), (5), (6), (7), (8)"),
            "affected 8");
  // The node's budget holds for a statement on the cluster path too.
  const std::string over = exec_text(a, "SELECT * FROM t WHERE w = 1");
  EXPECT_NE(over.find("scan budget exceeded"), std::string::npos) << over;
  a.scan_row_budget = 0;
  // A budget of 0 means no row limit, so the walk completes. No row has a `w`, and an empty result
  // prints as an empty string.
  EXPECT_EQ(exec_text(a, "SELECT * FROM t WHERE w = 1"), "");
  // The budget is set again so that the failing statements below run with limits to arm.
  a.scan_row_budget = 5;
  node::testing::poison(a.db());
  // SHOW, USE and BACKUP all need the local Database, so its poisoned lock makes all three leave
  // by an error return, where a forgotten disarm would stay on the thread.
  EXPECT_EQ(exec_text(a, "SHOW TABLES"), "error: cluster error: local lock poisoned");
  EXPECT_EQ(exec_text(a, "USE default"), "error: cluster error: local lock poisoned");
  EXPECT_EQ(exec_text(a, "BACKUP TO '/tmp/none'"), "error: cluster error: local lock poisoned");
  {
    // Nothing stayed armed on this thread: a new statement may arm its own limits.
    auto probe = meter::arm(1, 0, 0);
    // Only the outermost arm on a thread owns the limits. Had one of the failed statements left
    // its own in place, this probe would not own. The block ends the probe before the next arm.
    EXPECT_TRUE(probe.owns());
  }
  {
    // Limits a caller armed are left as they are.
    auto outer = meter::arm(100, 0, 0);
    ASSERT_TRUE(outer.owns());
    EXPECT_EQ(exec_text(a, "SHOW TABLES"), "error: cluster error: local lock poisoned");
    auto probe = meter::arm(1, 0, 0);
    // `outer` is still in force, so the probe must not own. If the statement in between had
    // disarmed its caller's limits on the way out, the probe would have become the owner.
    EXPECT_FALSE(probe.owns());
  }
}

}  // namespace
}  // namespace kvoril_cluster::exec
