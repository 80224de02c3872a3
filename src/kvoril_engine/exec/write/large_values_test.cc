// Filters over fields stored out of line see the real values on every read path, for SELECT,
// UPDATE, DELETE and COUNT, inside and outside a transaction.

#include <gtest/gtest.h>

#include <string>

#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// At 120 letters each value is over the threshold of 100 that setup() gives the table. Their
// order, a before b before c, decides the sorted cases.
const std::string kA(120, 'a');
const std::string kB(120, 'b');
const std::string kC(120, 'c');

// Quotes a value for SQL text, while j quotes it for the JSON in expected rows. Neither escapes
// anything, which is enough for these plain letters.
std::string q(const std::string& s) { return "'" + s + "'"; }
std::string j(const std::string& s) { return "\"" + s + "\""; }

class LargeValueFilterTest : public ::testing::Test {
 protected:
  LargeValueFilterTest() : driver_(testing::fresh_dir("large_value_filters"), EngineOptions{}) {}

  // A script mixes statements with the "-- " lines expected after them. Each fault the driver
  // reports becomes a non-fatal failure, so one run can show several.
  void run(const std::string& script) {
    for (const auto& fault : driver_.run(script)) ADD_FAILURE() << fault;
  }

  // Row 1 has a large big, row 2 has a large big and big2, and row 3 has a short big that stays in
  // the row. Rows 1 and 3 share n = 1, so a lookup by n alone finds two rows and the filter on big
  // has to choose.
  void setup() {
    run("open\n"
        "CREATE TABLE d (PRIMARY KEY (id)) WITH (toast_threshold = 100)\n"
        "INSERT INTO d (id, n, small, big, loc) VALUES (1, 1, 'x', " + q(kA) +
        ", {'lat': 10.0, 'lon': 10.0})\n-- affected 1\n"
        "INSERT INTO d (id, n, big, big2) VALUES (2, 2, " + q(kB) + ", " + q(kC) +
        ")\n-- affected 1\n"
        "INSERT INTO d (id, n, big) VALUES (3, 1, 'short')\n-- affected 1\n");
    // The long texts really are stored out of line, or the cases below show nothing.
    EXPECT_EQ(driver_.exec("get d [1]").at(0).find(kA), std::string::npos);
  }

  // Asks the planner which access path it would take, without running the query. Order and limit
  // are passed in rather than parsed, so they must agree with the ORDER BY and LIMIT written in
  // the case's SQL.
  std::string path_of(const std::string& where, std::optional<OrderRequest> order,
                      std::optional<std::uint64_t> limit) {
    auto st = kvoril_sql::parser::parse("SELECT * FROM d WHERE " + where);
    EXPECT_TRUE(st.has_value()) << where;
    // The filter lives inside the parsed statement, so st has to outlive the planning call.
    const auto& filter = *st->get_if<kvoril_sql::ast::Select>()->filter;
    auto plan = plan_access(*driver_.db(), "d", &filter, order, limit);
    EXPECT_TRUE(plan.has_value()) << where;
    return plan ? std::string(access_path_name(plan->path)) : "";
  }

  ScriptDriver driver_;
};

// Runs one kind of filter through each access path, then through projections and counts. The last
// count expects 3: 120 letters a sort after the single 'a' they begin with, and the values of rows
// 2 and 3 sort after it too.
TEST_F(LargeValueFilterTest, SelectFiltersOnRealValuesOnEveryPath) {
  setup();
  // The indexes are added once the rows exist and are then filled from them. Neither covers big,
  // so the filter on it still needs the out-of-line value.
  run("plant-index d_n d n\nindex-fill d_n\nplant-geo-index d_loc d loc\nindex-fill d_loc\n");
  const std::string a = "big = " + q(kA);
  struct Case {
    std::string where;
    std::optional<OrderRequest> order;
    std::optional<std::uint64_t> limit;
    std::string path;
    std::string sql;
    std::string rows;
  };
  // The limited cases show that the filter runs before the limit counts: walking keys downwards
  // meets rows 3 and 2 first, yet LIMIT 1 must return row 1. In the descending top-k case rows 1
  // and 2 pass the filter, and b sorts above a, so row 2 wins.
  const std::vector<Case> cases = {
      {a, {}, {}, "full scan", "SELECT id FROM d WHERE " + a, "-- [1]\n"},
      {"id = 1 AND " + a, {}, {}, "point", "SELECT id FROM d WHERE id = 1 AND " + a, "-- [1]\n"},
      {"id = 2 AND " + a, {}, {}, "point", "SELECT id FROM d WHERE id = 2 AND " + a, ""},
      {"id IN (1, 2) AND " + a, {}, {}, "key set",
       "SELECT id FROM d WHERE id IN (1, 2) AND " + a, "-- [1]\n"},
      {"id >= 1 AND id < 3 AND " + a, {}, {}, "key range",
       "SELECT id FROM d WHERE id >= 1 AND id < 3 AND " + a, "-- [1]\n"},
      {a, OrderRequest{"id", false, true}, 1, "key walk",
       "SELECT id FROM d WHERE " + a + " ORDER BY id LIMIT 1", "-- [1]\n"},
      {a, OrderRequest{"id", true, true}, 1, "key walk descending",
       "SELECT id FROM d WHERE " + a + " ORDER BY id DESC LIMIT 1", "-- [1]\n"},
      {"big >= ''", OrderRequest{"big", false, true}, 1, "top-k scan",
       "SELECT id FROM d WHERE big >= '' ORDER BY big LIMIT 1", "-- [1]\n"},
      {"big <> 'short'", OrderRequest{"big", true, true}, 1, "top-k scan",
       "SELECT id FROM d WHERE big <> 'short' ORDER BY big DESC LIMIT 1", "-- [2]\n"},
      {"n = 1 AND " + a, {}, {}, "index", "SELECT id FROM d WHERE n = 1 AND " + a, "-- [1]\n"},
      {"geo_distance(loc, 10, 10) < 1000 AND " + a, {}, {}, "geo index",
       "SELECT id FROM d WHERE geo_distance(loc, 10, 10) < 1000 AND " + a, "-- [1]\n"},
      // A function call hides which fields it reads, so the whole row is put back first.
      {"coalesce(big) = " + q(kB), {}, {}, "full scan",
       "SELECT id FROM d WHERE coalesce(big) = " + q(kB), "-- [2]\n"},
  };
  for (const auto& c : cases) {
    // The path is checked apart from the rows, because a full scan could give the right rows while
    // the intended path went untested.
    EXPECT_EQ(path_of(c.where, c.order, c.limit), c.path) << c.where;
    run(c.sql + "\n-- columns: id\n" + c.rows);
  }
  // Projected reads: the filter's large field is read, the projection's large field is put
  // back, and a field fetched only for the filter does not leak into the row.
  run("SELECT id, small FROM d WHERE " + a + "\n-- columns: id, small\n-- [1,\"x\"]\n"
      "SELECT big FROM d WHERE big2 = " + q(kC) + "\n-- columns: big\n-- [" + j(kB) + "]\n"
      "SELECT * FROM d WHERE big2 = " + q(kC) + "\n-- columns: big, big2, id, n\n-- [" + j(kB) +
      "," + j(kC) + ",2,2]\n"
      "SELECT COUNT(*) FROM d WHERE " + a + "\n-- columns: count\n-- [1]\n"
      "SELECT COUNT(*) FROM d WHERE big > 'a'\n-- columns: count\n-- [3]\n");
}

// Updating only n must leave big readable afterwards. The delete names rows 1 and 3, but row 3
// holds 'short', so one row goes. After the reopen, row 2 must still be found by its large value
// and carry n = 7.
TEST_F(LargeValueFilterTest, UpdateAndDeleteFindRowsByLargeFields) {
  setup();
  run("UPDATE d SET n = 5 WHERE big = " + q(kA) + "\n-- affected 1\n"
      "SELECT id, n, big FROM d WHERE id = 1\n-- columns: id, n, big\n-- [1,5," + j(kA) + "]\n"
      "UPDATE d SET n = 7 WHERE id = 2 AND big2 = " + q(kC) + "\n-- affected 1\n"
      "SELECT n FROM d WHERE id = 2\n-- columns: n\n-- [7]\n"
      "DELETE FROM d WHERE id IN (1, 3) AND big = " + q(kA) + "\n-- affected 1\n"
      "SELECT id FROM d\n-- columns: id\n-- [2]\n-- [3]\n"
      "reopen\n"
      "SELECT id, n FROM d WHERE big = " + q(kB) + "\n-- columns: id, n\n-- [2,7]\n");
}

// Row 1 is stored and row 4 exists only in the transaction's buffer, so the count of 2 needs both
// sources, and the delete must remove both. The second transaction deletes row 2 and rolls back;
// finding it again through big2 shows that its out-of-line value survived as well.
TEST_F(LargeValueFilterTest, TransactionsSeeLargeFieldsOfStoredAndBufferedRows) {
  setup();
  run("BEGIN\n"
      "UPDATE d SET n = 6 WHERE big = " + q(kB) + "\n-- affected 1\n"
      "SELECT id, n FROM d WHERE big = " + q(kB) + "\n-- columns: id, n\n-- [2,6]\n"
      "INSERT INTO d (id, n, big) VALUES (4, 4, " + q(kA) + ")\n-- affected 1\n"
      "SELECT COUNT(*) FROM d WHERE big = " + q(kA) + "\n-- columns: count\n-- [2]\n"
      "SELECT id FROM d WHERE big = " + q(kA) + "\n-- columns: id\n-- [1]\n-- [4]\n"
      "DELETE FROM d WHERE big = " + q(kA) + "\n-- affected 2\n"
      "SELECT id FROM d WHERE big = " + q(kA) + "\n-- columns: id\n"
      "COMMIT\n"
      "SELECT id, n FROM d\n-- columns: id, n\n-- [2,6]\n-- [3,1]\n"
      "BEGIN\n"
      "DELETE FROM d WHERE big2 = " + q(kC) + "\n-- affected 1\n"
      "ROLLBACK\n"
      "SELECT id FROM d WHERE big2 = " + q(kC) + "\n-- columns: id\n-- [2]\n");
}

}  // namespace
}  // namespace kvoril_engine::exec
