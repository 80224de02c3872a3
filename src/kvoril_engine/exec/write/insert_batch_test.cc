// Multi-row INSERT into a table that needs nothing but its rows goes to storage as one batch.
// Checked against the row by row path of an indexed twin (a refused row stops both at the same
// place), and with the process killed at random: every acknowledged statement is there after the
// reopen, and the one in flight is there whole or not at all.
//
// KVORIL_INSERT_CRASH_CYCLES sets the number of kill cycles (default 12).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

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

// Runs multi-row inserts along different write paths and requires the same stored rows and the
// same error text from each. SQL goes through run() on databases opened in fresh directories,
// while the refusal test hands its rows to put_batch directly so that it can include a document
// with a reserved field. One test records which rows reach a stream layer. The crash test pairs
// run_statement, which writes to the database, with apply, which makes the same change to a map;
// both take their keys from key_of, so the two can be compared after a kill.
EngineOptions options() {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 16;
  return o;
}

EResult<QueryOutput> run(Database& db, const std::string& sql) { return testing::run_sql(db, sql); }

// Both tables get the same rows through put_batch; the index on twin is what sets their write
// paths apart. The tables are kept across the cases, so the ids of one case must not recur in
// another.
TEST(InsertBatch, RefusedRowStopsTheBatchWhereRowByRowWould) {
  const auto dir = testing::fresh_dir("insert_batch_refused");
  auto db = *Database::open_with_options(dir, options());
  ASSERT_TRUE(run(*db, "CREATE TABLE plain (PRIMARY KEY (id))"));
  ASSERT_TRUE(run(*db, "CREATE TABLE twin (PRIMARY KEY (id))"));
  ASSERT_TRUE(run(*db, "CREATE INDEX twin_v ON twin (v)"));
  auto row = [](std::int64_t id, std::int64_t v, bool reserved) {
    Document d;
    d.insert("id", Value::from_int(id));
    d.insert("v", Value::from_int(v));
    // The hex escape ends at the t, which is not a hex digit, so the name is byte 1 followed by
    // "toast". A name going on with a letter from a to f would be swallowed by the escape.
    if (reserved) d.insert("\x01toast", Value::from_array({}));
    return std::pair{*primary_key_bytes({"id"}, d), d};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, Document>> rows;
  };
  const Case cases[] = {
      {"refused in the middle",
       {row(1, 10, false), row(2, 20, false), row(3, 30, true), row(4, 40, false)}},
      {"refused first", {row(5, 50, true), row(6, 60, false)}},
      {"key given twice, later wins", {row(7, 70, false), row(8, 80, false), row(7, 71, false)}},
  };
  for (const Case& c : cases) {
    std::string errors[2];
    int i = 0;
    for (const char* table : {"plain", "twin"}) {
      LocalCluster lc(*db);
      auto put = lc.put_batch(table, c.rows);
      // Flushed even after a refusal, because the rows ahead of the refused one stay written: in
      // the first case rows 1 and 2 remain although row 3 is refused.
      auto flushed = lc.flush_pending();
      EXPECT_TRUE(flushed) << c.name;
      errors[i++] = put ? "ok" : put.error().to_string();
    }
    EXPECT_EQ(errors[0], errors[1]) << c.name;
    EXPECT_EQ(testing::id_to_v(*db, "plain"), testing::id_to_v(*db, "twin")) << c.name;
  }
  // Comparing the tables with each other would pass if both were wrong in the same way, so the
  // result is also checked outright. Rows 3 and 5 were refused, 4 and 6 came after them, and 7
  // holds the later of its two values.
  EXPECT_EQ(testing::id_to_v(*db, "plain"),
            (std::map<std::int64_t, std::int64_t>{{1, 10}, {2, 20}, {7, 71}, {8, 80}}));
}

// Rows of literals are built straight from the statement; rows with an expression in them are
// evaluated. Both must store the same documents and refuse the same rows with the same text.
TEST(InsertBatch, LiteralRowsStoreWhatEvaluatedRowsStore) {
  struct Case {
    const char* name;
    const char* literal;
    const char* evaluated;
    bool is_refused;
  };
  // Within a pair the two statements mean the same rows, with a constant such as 2 spelled 1 + 1
  // in the evaluated form. Where a column is named twice the last value counts, also for the key:
  // (id, v, id) with (1, 2, 3) is stored under 3, and a NULL in the last place is refused even
  // though the first is 3. The sum 9223372036854775807 + 1 goes past the largest signed 64-bit
  // integer.
  const Case cases[] = {
      {"columns out of name order", "INSERT INTO t (v, id, a) VALUES (1, 1, 'x'), (2, 2, 'y')",
       "INSERT INTO t (v, id, a) VALUES (0 + 1, 1, 'x'), (2, 1 + 1, 'y')", false},
      {"repeated column, the later wins", "INSERT INTO t (v, id, v) VALUES (1, 3, 2)",
       "INSERT INTO t (v, id, v) VALUES (1, 3, 1 + 1)", false},
      {"a literal row after an evaluated one", "INSERT INTO t (id, v) VALUES (4, 40), (5, 50)",
       "INSERT INTO t (id, v) VALUES (2 + 2, 40), (5, 50)", false},
      {"an evaluated row after literal ones",
       "INSERT INTO t (id, v) VALUES (4, 40), (5, 50), (6, 60), (7, 70)",
       "INSERT INTO t (id, v) VALUES (4, 40), (5, 50), (6, 60), (7, 7 * 10)", false},
      {"rows of unlike sizes",
       "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'a much longer text than the first row''s'), "
       "(3, NULL), (4, -9223372036854775807), (5, '')",
       "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'a much longer text than the first row''s'), "
       "(3, NULL), (4, -9223372036854775807), (2 + 3, '')",
       false},
      {"a refused literal row before an evaluated one",
       "INSERT INTO t (id, v) VALUES (1, 1), (NULL, 2), (3, 3)",
       "INSERT INTO t (id, v) VALUES (1, 1), (NULL, 2), (3, 1 + 2)", true},
      {"a refused literal row before an evaluation error",
       "INSERT INTO t (id, v) VALUES (NULL, 2), (3, 9223372036854775807 + 1)",
       "INSERT INTO t (id, v) VALUES (NULL, 2 + 0), (3, 9223372036854775807 + 1)", true},
      {"key column missing", "INSERT INTO t (v) VALUES (1)", "INSERT INTO t (v) VALUES (0 + 1)",
       true},
      {"key column NULL, after a stored row", "INSERT INTO t (id, v) VALUES (6, 1), (NULL, 2)",
       "INSERT INTO t (id, v) VALUES (6, 0 + 1), (NULL, 2)", true},
      {"repeated key column, the later is the key", "INSERT INTO t (id, v, id) VALUES (1, 2, 3)",
       "INSERT INTO t (id, v, id) VALUES (1, 2, 1 + 2)", false},
      {"repeated key column, NULL first", "INSERT INTO t (id, v, id) VALUES (NULL, 2, 3)",
       "INSERT INTO t (id, v, id) VALUES (NULL, 2, 1 + 2)", false},
      {"repeated key column, NULL last", "INSERT INTO t (id, v, id) VALUES (3, 2, NULL)",
       "INSERT INTO t (id, v, id) VALUES (1 + 2, 2, NULL)", true},
      {"a string key and literals of each kind",
       "INSERT INTO t (s, id, n, f, d, b, e, neg) VALUES ('x', 'k', NULL, 2.5, 1.25, TRUE, 7, -3)",
       "INSERT INTO t (s, id, n, f, d, b, e, neg) VALUES ('x', 'k', NULL, 2.5, 1.25, TRUE, 3 + 4, "
       "-3)",
       false},
      {"float key", "INSERT INTO t (id, e) VALUES (2.5, 7), (-0.5, 8)",
       "INSERT INTO t (id, e) VALUES (2.5, 3 + 4), (-0.5, 8)", false},
      {"more names than a row has values", "INSERT INTO t (id, v, w) VALUES (1, 2)",
       "INSERT INTO t (id, v, w) VALUES (1, 1 + 1)", true},
  };
  // The key bytes are part of the text, so the right document under the wrong key still shows as a
  // difference.
  auto stored = [](Database& db) {
    std::string out;
    auto rows = testing::visible_rows(db, "t", nullptr);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& [k, d] : *rows) {
        out += std::string(k.begin(), k.end()) + " " + d.debug_string() + "\n";
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    std::string errors[2];
    std::string rows[2];
    int i = 0;
    for (const char* sql : {c.literal, c.evaluated}) {
      // Each form gets a database of its own, so the second statement cannot meet the first one's
      // rows and an empty table after a refusal means that statement stored nothing.
      const auto dir = testing::fresh_dir(std::string("insert_batch_literal_") + std::to_string(i));
      auto db = *Database::open_with_options(dir, options());
      ASSERT_TRUE(run(*db, "CREATE TABLE t (PRIMARY KEY (id))"));
      auto out = run(*db, sql);
      errors[i] = out ? "ok" : out.error().to_string();
      rows[i] = stored(*db);
      ++i;
    }
    EXPECT_EQ(errors[0], errors[1]) << c.name;
    // Equal texts alone would also accept a pair in which both forms are wrongly refused, or both
    // wrongly accepted; this pins the outcome, and the message shows the error met.
    EXPECT_EQ(errors[0] != "ok", c.is_refused) << c.name << ": " << errors[0];
    EXPECT_EQ(rows[0], rows[1]) << c.name;
    // A refused statement stores none of its rows.
    EXPECT_EQ(rows[0].empty(), c.is_refused) << c.name;
  }
}

// Rows of literals go to storage without a document made of them only where no layer keeps
// anything of the table's rows; a layer that keeps them, or cannot tell, gets every row.
TEST(InsertBatch, LiteralRowsReachEveryLayerThatKeepsThem) {
  // Stands in for a stream layer: keeps is the answer it gives about the table's rows, and ids
  // records the key of each change it is handed, in order of arrival.
  struct Recorder : StreamLayer {
    bool keeps = true;
    std::vector<std::int64_t> ids;
    bool keeps_rows_of(const Database&, std::string_view) const override { return keeps; }
    std::expected<void, EngineError> emit_change(Database&, std::string_view,
                                                 const std::optional<Document>&,
                                                 const Document& doc, const KeyBytes&,
                                                 Hlc) override {
      ids.push_back(doc.get("id")->as_int());
      return {};
    }
  };
  for (bool keeps : {true, false}) {
    // The test holds its own shared pointer, so it can still read the recorded ids after the layer
    // has been handed to the database.
    auto rec = std::make_shared<Recorder>();
    rec->keeps = keeps;
    FeatureLayers layers;
    layers.streams = rec;
    auto db = *Database::open_with_options(testing::fresh_dir("insert_batch_layers"), options(),
                                           layers);
    ASSERT_TRUE(run(*db, "CREATE TABLE t (PRIMARY KEY (id))"));
    ASSERT_TRUE(run(*db, "INSERT INTO t (id, v) VALUES (1, 10), (2, 20), (1, 11)"));
    // Key 1 is given twice and both rows must be reported, in statement order, although only the
    // later one survives in the table. With keeps false nothing may arrive, yet the stored rows
    // must be the same.
    const std::vector<std::int64_t> reached = keeps ? std::vector<std::int64_t>{1, 2, 1}
                                                    : std::vector<std::int64_t>{};
    EXPECT_EQ(rec->ids, reached) << keeps;
    EXPECT_EQ(testing::id_to_v(*db, "t"), (std::map<std::int64_t, std::int64_t>{{1, 11}, {2, 20}}))
        << keeps;
  }
}

constexpr int kRowsPerStatement = 50;
constexpr int kKeys = 200;

// The keys of one statement are consecutive modulo 200, and distinct as long as kRowsPerStatement
// does not exceed kKeys. Statement 11 starts at 187, runs to 199 and wraps round to 0 through 36.
// The next statement starts 17 keys further on and so rewrites 33 of the same keys.
std::int64_t key_of(std::uint64_t statement, int j) {
  return static_cast<std::int64_t>((statement * 17 + static_cast<std::uint64_t>(j)) % kKeys);
}

// Each key holds the number of the last statement that wrote it, so a statement stored only in
// part leaves a mix of numbers that matches the map neither before nor after it.
void apply(std::map<std::int64_t, std::int64_t>& s, std::uint64_t statement) {
  for (int j = 0; j < kRowsPerStatement; ++j) s[key_of(statement, j)] = std::int64_t(statement);
}

// Statement n as the child runs it.
bool run_statement(Database& db, std::uint64_t n) {
  std::string sql = "INSERT INTO p (id, v) VALUES ";
  for (int j = 0; j < kRowsPerStatement; ++j) {
    if (j) sql += ", ";
    sql += "(" + std::to_string(key_of(n, j)) + ", " + std::to_string(n) + ")";
  }
  // True only when the insert succeeded, whatever row count it reports.
  return run(db, sql).has_value();
}

TEST(InsertBatch, CrashKeepsAcknowledgedStatementsAndTheOneInFlightWholeOrNot) {
  const int cycles = base::testing::test_size("KVORIL_INSERT_CRASH_CYCLES", 12, 60);
  const auto dir = testing::fresh_dir("insert_batch_crash");
  {
    // The inner scope destroys this handle before the loop starts, since the loop gets the
    // directory and options to open the database itself.
    auto db = *Database::open_with_options(dir, options());
    ASSERT_TRUE(run(*db, "CREATE TABLE p (PRIMARY KEY (id))"));
  }
  using Rows = std::map<std::int64_t, std::int64_t>;
  // The statement runner and the model must stay in step: a change to the keys or values in one
  // needs the same change in the other, or intact data would be reported as wrong. The last
  // argument reads the table back in the model's own map type.
  const auto counts = testing::statement_crash_loop<Rows>(
      dir, options(), cycles, 20261219, 1, run_statement, apply,
      [](Database& db) { return testing::id_to_v(db, "p"); });
  std::printf(
      "insert crash loop: %d cycles, %d statements acknowledged, %d in flight kept, %d lost\n",
      cycles, counts.acknowledged, counts.inflight_kept, counts.inflight_lost);
  // A loop whose children never got a statement through checked nothing.
  EXPECT_GT(counts.acknowledged, 0);
}

}  // namespace
}  // namespace kvoril_engine::exec
