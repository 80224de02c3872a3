// UPDATE and DELETE over many rows of a table that needs nothing but its rows go to storage as
// one batch. Checked against the row by row path of an indexed twin, statement by statement and
// after a reopen that replays the batches from the log; and with the process killed at random:
// every acknowledged statement is there after the reopen, and the one in flight is there whole
// or not at all.
//
// KVORIL_UPDATE_CRASH_CYCLES sets the number of kill cycles (default 12).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "base/test_sizes.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/statement_crash_loop.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

EngineOptions options() {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 16;
  return o;
}

EResult<QueryOutput> run(Database& db, const std::string& sql) { return testing::run_sql(db, sql); }

std::string outcome(const EResult<QueryOutput>& r) {
  if (!r) return r.error().to_string();
  if (!r->is_affected()) return "not a count";
  return "affected " + std::to_string(*r->affected_value());
}

void create_tables(Database& db) {
  ASSERT_TRUE(run(db, "CREATE TABLE plain (PRIMARY KEY (id))"));
  ASSERT_TRUE(run(db, "CREATE TABLE twin (PRIMARY KEY (id))"));
  // The index makes every write of the twin go row by row.
  ASSERT_TRUE(run(db, "CREATE INDEX twin_v ON twin (v)"));
  for (const char* table : {"plain", "twin"}) {
    std::string sql = std::string("INSERT INTO ") + table + " (id, v) VALUES ";
    for (int i = 0; i < 40; ++i) {
      if (i) sql += ", ";
      sql += "(" + std::to_string(i) + ", " + std::to_string(i * 10) + ")";
    }
    ASSERT_TRUE(run(db, sql));
  }
}

TEST(UpdateDeleteBatch, LeaveTheRowsRowByRowWritesLeave) {
  const auto dir = testing::fresh_dir("update_delete_batch_same_rows");
  {
    auto db = *Database::open_with_options(dir, options());
    create_tables(*db);
    struct Case {
      const char* name;
      const char* sql;                        // T stands for the table
      std::optional<std::uint64_t> affected;  // none: the statement is refused
    };
    const Case cases[] = {
        {"value changed in place", "UPDATE T SET v = v + 1 WHERE id < 10", 10},
        {"same row updated again", "UPDATE T SET v = v * 2 WHERE id < 3", 3},
        {"keys moved to free keys", "UPDATE T SET id = id + 100 WHERE id >= 10 AND id < 15", 5},
        {"keys moved onto keys other moving rows vacate",
         "UPDATE T SET id = id + 1 WHERE id >= 110", 5},
        {"moved back", "UPDATE T SET id = id - 101, v = v + 5 WHERE id >= 100", 5},
        {"no row matches the update", "UPDATE T SET v = 0 WHERE id = 9999", 0},
        {"rows deleted", "DELETE FROM T WHERE v > 300", 9},
        {"no row matches the delete", "DELETE FROM T WHERE id = 9999", 0},
        {"deleted keys written again", "INSERT INTO T (id, v) VALUES (35, 1), (36, 2)", 2},
        {"move refused: the target is held", "UPDATE T SET id = 36 WHERE id = 35", std::nullopt},
        {"rows deleted before the rest are updated", "DELETE FROM T WHERE id < 5", 5},
        {"every row updated", "UPDATE T SET v = v - 1", 28},
    };
    for (const Case& c : cases) {
      std::string got[2];
      int i = 0;
      for (const std::string table : {"plain", "twin"}) {
        std::string sql = c.sql;
        sql.replace(sql.find(" T "), 3, " " + table + " ");
        got[i++] = outcome(run(*db, sql));
      }
      EXPECT_EQ(got[0], got[1]) << c.name;
      if (c.affected) {
        EXPECT_EQ(got[0], "affected " + std::to_string(*c.affected)) << c.name;
      } else {
        EXPECT_EQ(got[0].rfind("affected", 0), std::string::npos) << c.name;
      }
      EXPECT_EQ(testing::id_to_v(*db, "plain"), testing::id_to_v(*db, "twin")) << c.name;
    }
    const auto rows = testing::id_to_v(*db, "plain");
    // Spot checks that the statements wrote: a row moved out and back, one left alone, the
    // deleted ones and those written again.
    EXPECT_EQ(rows.size(), 28u);
    EXPECT_EQ(rows.at(12), 124);
    EXPECT_EQ(rows.count(115), 0u);
    EXPECT_EQ(rows.at(20), 199);
    EXPECT_EQ(rows.at(30), 299);
    EXPECT_EQ(rows.count(31), 0u);
    EXPECT_EQ(rows.count(2), 0u);
    EXPECT_EQ(rows.at(35), 0);
  }
  auto db = *Database::open_with_options(dir, options());
  EXPECT_EQ(testing::id_to_v(*db, "plain"), testing::id_to_v(*db, "twin"));
  EXPECT_EQ(testing::id_to_v(*db, "plain").at(12), 124);
}

TEST(UpdateDeleteBatch, RefusedRowStopsTheBatchWhereRowByRowWould) {
  const auto dir = testing::fresh_dir("update_delete_batch_refused");
  auto db = *Database::open_with_options(dir, options());
  create_tables(*db);
  auto row = [](std::int64_t id, std::int64_t v, bool reserved) {
    Document d;
    d.insert("id", Value::from_int(id));
    d.insert("v", Value::from_int(v));
    if (reserved) d.insert("\x01toast", Value::from_array({}));
    return std::pair{*primary_key_bytes({"id"}, d), d};
  };
  struct Case {
    const char* name;
    RowList leaving;
    RowList rows;
  };
  const Case cases[] = {
      {"refused in the middle, moved rows gone",
       {row(1, 10, false), row(2, 20, false)},
       {row(101, 11, false), row(102, 21, true), row(3, 31, false)}},
      {"refused first", {row(4, 40, false)}, {row(104, 41, true), row(5, 51, false)}},
      {"tombstones and puts of one key", {row(6, 60, false)}, {row(6, 61, false)}},
  };
  for (const Case& c : cases) {
    std::string errors[2];
    int i = 0;
    for (const char* table : {"plain", "twin"}) {
      LocalCluster lc(*db);
      auto written = lc.update_batch(table, c.leaving, c.rows);
      EXPECT_TRUE(lc.flush_pending()) << c.name;
      errors[i++] = written ? "ok" : written.error().to_string();
    }
    EXPECT_EQ(errors[0], errors[1]) << c.name;
    EXPECT_EQ(testing::id_to_v(*db, "plain"), testing::id_to_v(*db, "twin")) << c.name;
  }
  const auto rows = testing::id_to_v(*db, "plain");
  EXPECT_EQ(rows.at(101), 11);
  EXPECT_EQ(rows.count(102), 0u);
  EXPECT_EQ(rows.at(3), 30);
  EXPECT_EQ(rows.count(1), 0u);
  EXPECT_EQ(rows.count(4), 0u);
  EXPECT_EQ(rows.at(5), 50);
  EXPECT_EQ(rows.at(6), 61);
}

// Search and vector indexes need nothing written but the row: the batch keeps them, a key
// vacated and written again in one statement included, as the row by row path of the twin does.
TEST(UpdateDeleteBatch, SearchAndVectorIndexesFollowTheBatchAsRowByRow) {
  testing::ScriptDriver driver(testing::fresh_dir("update_delete_batch_search"), options());
  using Lines = std::vector<std::string>;
  ASSERT_EQ(driver.exec("open"), Lines{"ok"});
  for (const std::string table : {"plain", "twin"}) {
    ASSERT_EQ(driver.exec("CREATE TABLE " + table + " (PRIMARY KEY (id))"), Lines{"ok"});
    std::string sql = "INSERT INTO " + table + " (id, v, body, emb) VALUES ";
    for (int i = 0; i < 20; ++i) {
      if (i) sql += ", ";
      sql += "(" + std::to_string(i) + ", " + std::to_string(i) + ", '" +
             (i % 2 ? "red fox" : "grey dog") + "', [" + std::to_string(i) + ", 0])";
    }
    ASSERT_EQ(driver.exec(sql), Lines{"affected 20"});
    ASSERT_EQ(driver.exec("CREATE SEARCH INDEX " + table + "_s ON " + table + " (body)"),
              Lines{"ok"});
    ASSERT_EQ(
        driver.exec("CREATE VECTOR INDEX " + table + "_e ON " + table + " (emb) DIM 2 USING l2"),
        Lines{"ok"});
  }
  // The index makes every write of the twin go row by row.
  ASSERT_EQ(driver.exec("CREATE INDEX twin_v ON twin (v)"), Lines{"ok"});
  const char* statements[] = {
      // Rows 10..18 move onto the keys 11..19 vacate; 19 moves to a free key.
      "UPDATE T SET id = id + 1, body = 'blue fox' WHERE id >= 10",
      "DELETE FROM T WHERE id < 4",
      "UPDATE T SET body = 'red cat' WHERE id >= 4 AND id < 8",
  };
  const char* queries[] = {
      "SELECT id FROM T WHERE MATCH(body, 'fox') ORDER BY id",
      "SELECT id FROM T WHERE MATCH(body, 'cat') ORDER BY id",
      "SELECT id FROM T NEAREST (emb, [19, 0], 2)",
      "SELECT id FROM T NEAREST (emb, [0, 0], 3)",
  };
  auto on = [](std::string sql, const std::string& table) {
    for (auto at = sql.find(" T "); at != std::string::npos; at = sql.find(" T ")) {
      sql.replace(at, 3, " " + table + " ");
    }
    return sql;
  };
  for (const char* statement : statements) {
    EXPECT_EQ(driver.exec(on(statement, "plain")), driver.exec(on(statement, "twin"))) << statement;
    for (const char* query : queries) {
      EXPECT_EQ(driver.exec(on(query, "plain")), driver.exec(on(query, "twin")))
          << statement << " / " << query;
    }
  }
  EXPECT_EQ(driver.exec(on(queries[0], "plain")),
            (Lines{"columns: id", "[9]", "[11]", "[12]", "[13]", "[14]", "[15]", "[16]", "[17]",
                   "[18]", "[19]", "[20]"}));
  EXPECT_EQ(driver.exec(on(queries[1], "plain")),
            (Lines{"columns: id", "[4]", "[5]", "[6]", "[7]"}));
  EXPECT_EQ(driver.exec(on(queries[2], "plain")), (Lines{"columns: id", "[20]", "[19]"}));
  EXPECT_EQ(driver.exec(on(queries[3], "plain")), (Lines{"columns: id", "[4]", "[5]", "[6]"}));
}

constexpr std::int64_t kKeys = 200;
constexpr std::int64_t kAway = 1000;  // rows moved away sit at their key plus this

// Statement n of the loop: a mix of multi-row writes that keeps the keys within [0, 2 * kAway).
std::string statement(std::uint64_t n) {
  const std::int64_t a = static_cast<std::int64_t>((n * 37) % kKeys);
  const std::string lo = std::to_string(a);
  const std::string v = std::to_string(n);
  switch (n % 5) {
    case 0: {
      std::string sql = "INSERT INTO p (id, v) VALUES ";
      for (std::int64_t j = 0; j < 40; ++j) {
        if (j) sql += ", ";
        sql += "(" + std::to_string((a + j) % kKeys) + ", " + v + ")";
      }
      return sql;
    }
    case 1:
      return "UPDATE p SET v = " + v + " WHERE id >= " + lo + " AND id < " + std::to_string(a + 60);
    case 2:
      return "UPDATE p SET id = id + " + std::to_string(kAway) + " WHERE id >= " + lo +
             " AND id < " + std::to_string(a + 30);
    case 3:
      return "UPDATE p SET id = id - " + std::to_string(kAway) + ", v = " + v +
             " WHERE id >= " + std::to_string(kAway);
    default:
      return "DELETE FROM p WHERE id >= " + lo + " AND id < " + std::to_string(a + 25);
  }
}

// What statement n leaves; a move onto a key held is refused whole.
void apply(std::map<std::int64_t, std::int64_t>& s, std::uint64_t n) {
  const std::int64_t a = static_cast<std::int64_t>((n * 37) % kKeys);
  const std::int64_t v = static_cast<std::int64_t>(n);
  auto move = [&](std::int64_t from, std::int64_t to, std::int64_t by, bool set_v) {
    std::map<std::int64_t, std::int64_t> moved;
    for (auto it = s.lower_bound(from); it != s.end() && it->first < to; ++it) {
      if (s.contains(it->first + by)) return;
      moved[it->first + by] = set_v ? v : it->second;
    }
    s.erase(s.lower_bound(from), s.lower_bound(to));
    s.merge(moved);
  };
  switch (n % 5) {
    case 0:
      for (std::int64_t j = 0; j < 40; ++j) s[(a + j) % kKeys] = v;
      return;
    case 1:
      for (auto it = s.lower_bound(a); it != s.end() && it->first < a + 60; ++it) it->second = v;
      return;
    case 2:
      return move(a, a + 30, kAway, false);
    case 3:
      return move(kAway, 2 * kAway, -kAway, true);
    default:
      s.erase(s.lower_bound(a), s.lower_bound(a + 25));
  }
}

// Statement n as the child runs it.
bool run_statement(Database& db, std::uint64_t n) {
  // A refused move changes nothing and is acknowledged like the others.
  (void)run(db, statement(n));
  return true;
}

TEST(UpdateDeleteBatch, CrashKeepsAcknowledgedStatementsAndTheOneInFlightWholeOrNot) {
  const int cycles = base::testing::test_size("KVORIL_UPDATE_CRASH_CYCLES", 12, 60);
  const auto dir = testing::fresh_dir("update_delete_batch_crash");
  {
    auto db = *Database::open_with_options(dir, options());
    ASSERT_TRUE(run(*db, "CREATE TABLE p (PRIMARY KEY (id))"));
  }
  using Rows = std::map<std::int64_t, std::int64_t>;
  const auto counts = testing::statement_crash_loop<Rows>(
      dir, options(), cycles, 20261228, 0, run_statement, apply,
      [](Database& db) { return testing::id_to_v(db, "p"); });
  std::printf(
      "update crash loop: %d cycles, %d statements acknowledged, %d in flight kept, %d lost\n",
      cycles, counts.acknowledged, counts.inflight_kept, counts.inflight_lost);
  // A loop whose children never got a statement through checked nothing.
  EXPECT_GT(counts.acknowledged, 0);
}

}  // namespace
}  // namespace kvoril_engine::exec
