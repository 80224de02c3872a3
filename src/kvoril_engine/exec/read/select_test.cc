// SELECT routing, UNION, constant SELECTs and the single-table path, end to end through the
// script driver and against a cluster that records what it was asked.

#include "kvoril_engine/exec/read/select.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// Runs a script in its own directory. In the script, the comment lines under a statement are the
// output expected from it. Each fault the driver returns becomes a non-fatal failure, so one run
// reports them all.
void run_script(std::string_view name, std::string_view script) {
  ScriptDriver driver(testing::fresh_dir(name), EngineOptions{});
  for (const auto& fault : driver.run(script)) ADD_FAILURE() << fault;
}

// The text must be a valid SELECT, because the result is dereferenced whatever the expectation
// found; EXPECT is used since gtest's ASSERT macros cannot appear in a function that returns a
// value. The Select is returned by value and so outlives the parse result.
Select parse_select(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  return *st->get_if<Select>();
}

// An aggregate without GROUP BY gives one row even over no input (COUNT 0, SUM NULL), while GROUP
// BY gives none. That single row is still subject to OFFSET and HAVING: OFFSET 1 skips it, and 3 >
// 5 drops it, leaving just the column names. Of x = 4, NULL and 5, the filter x > 4 counts only
// the last.
TEST(SelectScript, CountsOverAnEmptyTable) {
  run_script("select_count_empty", R"(
    open
    CREATE TABLE empty (PRIMARY KEY (id))
    SELECT COUNT(*) FROM empty
    -- columns: count
    -- [0]
    SELECT COUNT(*) AS n FROM empty
    -- columns: n
    -- [0]
    SELECT COUNT(*) FROM empty OFFSET 1
    -- columns: count
    SELECT COUNT(*), SUM(x) FROM empty
    -- columns: count, sum
    -- [0,null]
    SELECT g, COUNT(*) FROM empty GROUP BY g
    -- columns: g, count
    INSERT INTO empty (id, x) VALUES (1, 4), (2, NULL), (3, 5)
    -- affected 3
    SELECT COUNT(*) FROM empty WHERE x > 4
    -- columns: count
    -- [1]
    SELECT COUNT(*), 1 FROM empty
    -- columns: count, expr
    -- [3,1]
    SELECT COUNT(*) FROM empty HAVING COUNT(*) > 5
    -- columns: count
  )");
}

// `*` expands to the names found in the documents read, in name order, and a row lacking one shows
// NULL. With LIMIT 0 there is no document to take names from, so `*` yields no columns, while a
// named list keeps its own. Items without an alias are named after the function or path, and other
// expressions become "expr".
TEST(SelectScript, ProjectionNamesAndStar) {
  run_script("select_projection", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a) VALUES (1, 1)
    -- affected 1
    INSERT INTO t (id, b) VALUES (2, 2)
    -- affected 1
    SELECT *, a FROM t
    -- columns: a, b, id, a
    -- [1,null,1,1]
    -- [null,2,2,null]
    INSERT INTO t (id, name, a) VALUES (3, 'Ann', {'b': 7})
    -- affected 1
    SELECT 1 + 1, coalesce(name), a.b FROM t WHERE id = 3
    -- columns: expr, coalesce, a.b
    -- [2,"Ann",7]
    SELECT id AS k, a.b AS ab FROM t WHERE id >= 2 ORDER BY id DESC
    -- columns: k, ab
    -- [3,7]
    -- [2,null]
    SELECT * FROM t LIMIT 0
    -- columns:
    SELECT id FROM t LIMIT 0
    -- columns: id
  )");
}

// Ties keep key order in both directions: ids 1 and 4 share x = 3 and come out as 1, 4 under DESC
// too. Descending order is therefore 2, 1, 4, 3, and LIMIT 2 OFFSET 1 gives 1, 4. Sorting on x + 0
// tests a key that is not a bare column. In the last statement the tie follows the key and not the
// order of the IN list.
TEST(SelectScript, OrderingLimitsAndDistinct) {
  run_script("select_order", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, x, g) VALUES (1, 3, 'a'), (2, NULL, 'b'), (3, 1, 'a'), (4, 3, 'b')
    -- affected 4
    SELECT id, x FROM t ORDER BY x
    -- columns: id, x
    -- [3,1]
    -- [1,3]
    -- [4,3]
    -- [2,null]
    SELECT id, x FROM t ORDER BY x DESC
    -- columns: id, x
    -- [2,null]
    -- [1,3]
    -- [4,3]
    -- [3,1]
    SELECT id FROM t ORDER BY x DESC LIMIT 2 OFFSET 1
    -- columns: id
    -- [1]
    -- [4]
    SELECT id FROM t ORDER BY x + 0, id DESC LIMIT 2
    -- columns: id
    -- [3]
    -- [4]
    SELECT DISTINCT g FROM t
    -- columns: g
    -- ["a"]
    -- ["b"]
    SELECT DISTINCT x FROM t ORDER BY x DESC LIMIT 2
    -- columns: x
    -- [null]
    -- [3]
    SELECT DISTINCT g FROM t LIMIT 1 OFFSET 1
    -- columns: g
    -- ["b"]
    SELECT id FROM t WHERE id IN (4, 1, 3) ORDER BY x + 0
    -- columns: id
    -- [3]
    -- [1]
    -- [4]
  )");
}

TEST(SelectScript, TenRowsCutAfterSorting) {
  std::string script = R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
  )";
  // Keys descend as ids ascend, so a cut before sorting would keep the wrong rows.
  for (int i = 1; i <= 10; ++i) {
    // Row i gets v = 100 - i, so ordering by v lists the ids from 10 down to 1.
    script += "INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", " +
              std::to_string(100 - i) + ")\n-- affected 1\n";
  }
  // In v order the ids are 10, 9, 8, 7, 6 and so on, so OFFSET 3 LIMIT 2 gives 7 and 6. In the
  // last statement LIMIT plus OFFSET exceeds the signed 64-bit range; a sum that wrapped negative
  // could lose the one row left after skipping nine.
  script += R"(
    SELECT id FROM t ORDER BY v LIMIT 2 OFFSET 3
    -- columns: id
    -- [7]
    -- [6]
    SELECT id FROM t LIMIT 2 OFFSET 8
    -- columns: id
    -- [9]
    -- [10]
    SELECT id FROM t ORDER BY v LIMIT 9223372036854775807 OFFSET 9
    -- columns: id
    -- [1]
  )";
  run_script("select_cut", script);
}

// 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. Comparing through doubles would
// make ids 1 and 2 tie and come out in key order, so the expected 2, 1, 3 needs exact integer
// comparison. In the second half numbers sort before strings, and DESC reverses that.
TEST(SelectScript, ExactIntegersAndMixedKinds) {
  run_script("select_exact", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 9007199254740993), (2, 9007199254740992), (3, 9007199254740994)
    -- affected 3
    SELECT id FROM t ORDER BY v
    -- columns: id
    -- [2]
    -- [1]
    -- [3]
    INSERT INTO t (id, v) VALUES (4, 'x'), (5, 2.5)
    -- affected 2
    SELECT id FROM t WHERE id >= 4 ORDER BY v
    -- columns: id
    -- [5]
    -- [4]
    SELECT id FROM t WHERE id >= 4 ORDER BY v DESC
    -- columns: id
    -- [4]
    -- [5]
  )");
}

// Branches combine from left to right: UNION removes duplicates from everything gathered so far,
// UNION ALL only appends. With t.a = 1, 2, 2 and u.a = 2, NULL, ending in UNION gives 1, 2, NULL,
// but ending in UNION ALL leaves the last branch's 2 and NULL repeated. A DISTINCT on the first
// branch also reaches the combined rows, so 1, 2, 2, NULL becomes 1, 2, NULL. Output names come
// from the first branch, and ORDER BY refers to them.
TEST(SelectScript, UnionBranches) {
  run_script("select_union", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE TABLE u (PRIMARY KEY (id))
    INSERT INTO t (id, a, b) VALUES (1, 1, 0), (2, 2, 0), (3, 2, 0)
    -- affected 3
    INSERT INTO u (id, a) VALUES (1, 2), (2, NULL)
    -- affected 2
    SELECT a FROM t UNION SELECT a FROM u
    -- columns: a
    -- [1]
    -- [2]
    -- [null]
    SELECT a FROM t UNION ALL SELECT a FROM u
    -- columns: a
    -- [1]
    -- [2]
    -- [2]
    -- [2]
    -- [null]
    SELECT a FROM t UNION ALL SELECT a FROM u UNION SELECT a FROM u
    -- columns: a
    -- [1]
    -- [2]
    -- [null]
    SELECT a FROM t UNION SELECT a FROM u UNION ALL SELECT a FROM u
    -- columns: a
    -- [1]
    -- [2]
    -- [null]
    -- [2]
    -- [null]
    SELECT a FROM t UNION SELECT 7
    -- columns: a
    -- [1]
    -- [2]
    -- [7]
    SELECT DISTINCT a FROM t UNION ALL SELECT a FROM u
    -- columns: a
    -- [1]
    -- [2]
    -- [null]
    SELECT a, b FROM t UNION SELECT a FROM u
    -- error: unsupported: UNION branches must have the same number of columns
    SELECT a AS x FROM t UNION SELECT a FROM u ORDER BY x DESC
    -- columns: x
    -- [null]
    -- [2]
    -- [1]
    SELECT a AS x FROM t UNION ALL SELECT a FROM u ORDER BY x LIMIT 2 OFFSET 1
    -- columns: x
    -- [2]
    -- [2]
    SELECT COUNT(*) AS n FROM t UNION ALL SELECT COUNT(*) FROM u
    -- columns: n
    -- [3]
    -- [2]
    SELECT a FROM t UNION SELECT a FROM missing
    -- error: table "missing" does not exist
  )");
}

// The cursor is exclusive: AFTER (1) starts at id 2, and rows the filter drops do not use up the
// LIMIT. The table has no vector index, yet a bad k, an ORDER BY, an aggregate or a bad query
// vector each gets its own message, so those checks must come before the index lookup. Moving the
// lookup forward would change these errors.
TEST(SelectScript, ParametersCursorsAndNearest) {
  run_script("select_refusals", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE TABLE two (PRIMARY KEY (a, b))
    INSERT INTO t (id, v) VALUES (1, 10), (2, 20), (3, 30), (4, 40)
    -- affected 4
    SELECT id FROM t LIMIT ?
    -- error: type error: unbound parameter (`?`) in LIMIT/OFFSET
    SELECT id FROM t LIMIT 1 OFFSET ?
    -- error: type error: unbound parameter (`?`) in LIMIT/OFFSET
    SELECT id, v FROM t ORDER BY id LIMIT 2 AFTER (1)
    -- columns: id, v
    -- [2,20]
    -- [3,30]
    SELECT id AS k FROM t WHERE v <> 30 ORDER BY id LIMIT 5 AFTER (1)
    -- columns: k
    -- [2]
    -- [4]
    SELECT id FROM t ORDER BY id LIMIT 2 AFTER (NULL)
    -- error: unsupported: AFTER cursor must be non-NULL
    SELECT v FROM t ORDER BY v LIMIT 2 AFTER (1)
    -- error: unsupported: AFTER on a plain SELECT requires ORDER BY the table's single-column primary key ASC
    SELECT a FROM two ORDER BY a LIMIT 2 AFTER (1)
    -- error: unsupported: AFTER on a plain SELECT requires ORDER BY the table's single-column primary key ASC
    SELECT id FROM t NEAREST (emb, [1.0, 2.0], 3)
    -- error: unsupported: no vector index on t (emb)
    SELECT id FROM t NEAREST (emb, [1.0, 2.0], 0)
    -- error: type error: NEAREST k must be a positive integer
    SELECT id FROM t NEAREST (emb, [1.0, 2.0], 3) ORDER BY id
    -- error: unsupported: NEAREST results are already ordered by distance; ORDER BY is not supported
    SELECT COUNT(*) FROM t NEAREST (emb, [1.0], 3)
    -- error: unsupported: NEAREST cannot be combined with aggregates or GROUP BY
    SELECT id FROM t NEAREST (emb, [1.0, 'x'], 3)
    -- error: type error: query vector must be a numeric array
    SELECT id FROM t NEAREST (emb, 7, 3)
    -- error: type error: NEAREST query must be a numeric array, or a string for a managed EMBED index
    SELECT 1 + 1 AS two, 'a'
    -- columns: two, expr
    -- [2,"a"]
    SELECT id FROM missing
    -- error: table "missing" does not exist
  )");
}

// Inside the transaction the table holds ids 2 and 3. A count that saw only the insert would be 3,
// and one that saw only the delete would be 1. The ordered read must find the pending row with v =
// 5 ahead of the committed 20. After ROLLBACK both committed rows are back.
TEST(SelectScript, OwnTransactionWritesAreSeen) {
  run_script("select_txn", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 10), (2, 20)
    -- affected 2
    BEGIN
    INSERT INTO t (id, v) VALUES (3, 5)
    -- affected 1
    DELETE FROM t WHERE id = 1
    -- affected 1
    SELECT id FROM t ORDER BY v LIMIT 1
    -- columns: id
    -- [3]
    SELECT COUNT(*) FROM t
    -- columns: count
    -- [2]
    ROLLBACK
    SELECT id FROM t ORDER BY v
    -- columns: id
    -- [1]
    -- [2]
  )");
}

// Rows of the open transaction reach the projection as decoded documents: a column selected
// twice, sorted on and filtered on keeps its value in every place.
TEST(SelectScript, OwnTransactionRowsFillEveryPlaceOfAColumn) {
  // Only the pending row has w, so in the last query it sorts first and the two NULLs behind it
  // are settled by id, which leaves id 1 inside the LIMIT. The second v in ORDER BY v DESC, v
  // changes nothing.
  run_script("select_txn_columns", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 10), (2, 20)
    -- affected 2
    BEGIN
    INSERT INTO t (id, v, w) VALUES (3, 5, 'x')
    -- affected 1
    SELECT v, v, id, w FROM t WHERE id = 3
    -- columns: v, v, id, w
    -- [5,5,3,"x"]
    SELECT v, id, v FROM t WHERE v > 5 ORDER BY v DESC, v
    -- columns: v, id, v
    -- [20,2,20]
    -- [10,1,10]
    SELECT id, w FROM t WHERE v < 30 ORDER BY w, id LIMIT 2
    -- columns: id, w
    -- [3,"x"]
    -- [1,null]
    ROLLBACK
  )");
}

// PERCENTILE skips NULL and interpolates: the middle of 1, 2, 3, 4 lies between 2 and 3, hence
// 2.5. TOP returns rows of each group and ranks descending unless ASC is given, so salaries 10,
// 30, 20 keep ids 2 and 3 for TOP 2; the outer ORDER BY then arranges what was kept. HAVING drops
// dept b, whose average is 6. Adding 1 to the largest 64-bit integer is an error and does not
// wrap.
TEST(SelectScript, AggregatesAndGroups) {
  run_script("select_groups", R"(
    open
    CREATE TABLE e (PRIMARY KEY (id))
    INSERT INTO e (id, dept, salary, x) VALUES (1, 'a', 10, 1), (2, 'a', 30, 2), (3, 'a', 20, 3), (4, 'b', 5, 4), (5, 'b', 7, NULL)
    -- affected 5
    SELECT PERCENTILE(x, 0.5) FROM e
    -- columns: percentile
    -- [2.5]
    SELECT dept, COUNT(*) AS n, SUM(salary), MIN(x), MAX(x) FROM e GROUP BY dept ORDER BY dept
    -- columns: dept, n, sum, min, max
    -- ["a",3,60,1,3]
    -- ["b",2,12,4,4]
    SELECT dept, AVG(salary) AS a FROM e GROUP BY dept HAVING AVG(salary) > 10
    -- columns: dept, a
    -- ["a",20.0]
    SELECT dept, id FROM e GROUP BY dept TOP 2 BY salary ORDER BY dept, id
    -- columns: dept, id
    -- ["a",2]
    -- ["a",3]
    -- ["b",4]
    -- ["b",5]
    SELECT dept, salary FROM e GROUP BY dept TOP 1 BY salary ASC ORDER BY dept
    -- columns: dept, salary
    -- ["a",10]
    -- ["b",5]
    SELECT dept FROM e GROUP BY dept TOP 1 BY MAX(salary)
    -- error: unsupported: TOP ... BY ranks individual rows — the ranking expression cannot contain an aggregate
    SELECT dept, COUNT(*) FROM e GROUP BY dept TOP 1 BY salary
    -- error: unsupported: With GROUP BY ... TOP the output is the groups' rows, not aggregates — drop the aggregate or the TOP clause
    SELECT COUNT(DISTINCT dept) AS d FROM e
    -- columns: d
    -- [2]
    SELECT SUM(DISTINCT salary) FROM e
    -- error: unsupported: DISTINCT aggregate arguments are supported for COUNT only
    SELECT *, COUNT(*) FROM e
    -- error: unsupported: `*` cannot be combined with aggregates or GROUP BY
    INSERT INTO e (id, dept, salary) VALUES (6, 'c', 9223372036854775807), (7, 'c', 1)
    -- affected 2
    SELECT SUM(salary) FROM e WHERE dept = 'c'
    -- error: type error: integer overflow in sum()
  )");
}

TEST(SelectBudget, ScanBudgetFailureNamesTableAndFilterColumns) {
  ScriptDriver driver(testing::fresh_dir("select_budget"), EngineOptions{});
  std::string script =
      "open\nCREATE DATABASE sales\nCREATE TABLE sales.orders (PRIMARY KEY (id))\n";
  // The 40 rows are loaded before a budget is armed, so the inserts do not count against it.
  for (int i = 0; i < 40; ++i) {
    script += "INSERT INTO sales.orders (id, status, total) VALUES (" + std::to_string(i) +
              ", 'x', " + std::to_string(i) + ")\n-- affected 1\n";
  }
  for (const auto& fault : driver.run(script)) ADD_FAILURE() << fault;
  struct Case {
    std::string sql;
    std::string hint;
  };
  // Filter columns are listed in the order they appear. A filter without columns, such as 1 = 1,
  // gets the same hint as no filter at all.
  std::vector<Case> cases = {
      {"SELECT id FROM sales.orders WHERE status = 'x' AND total > 5",
       " [table sales.orders, filter column(s): status, total]"},
      {"SELECT id FROM sales.orders", " [table sales.orders]"},
      {"SELECT id FROM sales.orders WHERE 1 = 1", " [table sales.orders]"},
  };
  for (const auto& c : cases) {
    // Ten is well below the 40 rows that each statement has to scan.
    auto armed = scan_meter::arm(10, 0, 0);
    auto got = driver.exec(c.sql);
    ASSERT_EQ(got.size(), 1u) << c.sql;
    // Only the two ends of the message are checked, which leaves the wording between them free to
    // change.
    EXPECT_TRUE(got[0].starts_with("error: resource limit: scan budget exceeded")) << got[0];
    EXPECT_TRUE(got[0].ends_with(c.hint)) << got[0];
  }
  // The byte budget bounds gathered rows and groups alike; its text carries no hint.
  for (std::string sql :
       {"SELECT * FROM sales.orders", "SELECT id, COUNT(*) FROM sales.orders GROUP BY id"}) {
    // Here the first limit is 0 and the 40 rows get past it, so 0 does not act as a budget of
    // zero. Grouping by id makes 40 groups, enough for the group state alone to pass 300 bytes.
    auto armed = scan_meter::arm(0, 300, 0);
    auto got = driver.exec(sql);
    ASSERT_EQ(got.size(), 1u) << sql;
    EXPECT_EQ(got[0],
              "error: resource limit: scan result exceeded 300 bytes materialized: add a LIMIT, "
              "narrow the projection/filter, or raise storage.scan_byte_budget")
        << sql;
  }
}

// Reads like LocalRead; answers counts and distinct values when told to and records the
// ordering request and limit of every read of rows (gathers, raw collections and folds).
class RecordingCluster final : public LocalReads {
 public:
  explicit RecordingCluster(const Database& db) : LocalReads(db) {}

  // Each row read is noted and then passed to LocalReads, so results are real and only the request
  // is observed.
  R<std::pair<RowList, bool>> matching_rows_ordered(std::string_view table, const Expr* filter,
                                                    const std::optional<OrderRequest>& order,
                                                    std::optional<std::uint64_t> limit) override {
    ++gathers;
    last_order = order;
    last_limit = limit;
    return LocalReads::matching_rows_ordered(table, filter, order, limit);
  }
  R<bool> collect_rows_raw(std::string_view table, const Expr* filter,
                           const std::optional<OrderRequest>& order,
                           std::optional<std::uint64_t> limit, const Projection* projection,
                           const RawCallback& callback) override {
    ++gathers;
    last_order = order;
    last_limit = limit;
    return LocalReads::collect_rows_raw(table, filter, order, limit, projection, callback);
  }
  // This call carries neither an order nor a limit, so both records are cleared; otherwise they
  // would still show an earlier read on the same cluster.
  R<void> fold_rows_par(std::string_view table, const Expr* filter, const Projection* projection,
                        ParFold& fold) override {
    ++gathers;
    last_order.reset();
    last_limit.reset();
    return LocalReads::fold_rows_par(table, filter, projection, fold);
  }
  R<void> fold_rows(std::string_view table, const Expr* filter, const Projection* projection,
                    const DocCallback& callback) override {
    ++gathers;
    last_order.reset();
    last_limit.reset();
    return LocalReads::fold_rows(table, filter, projection, callback);
  }
  R<RowList> matching_rows_projected(std::string_view table, const Expr* filter,
                                     const Projection& projection) override {
    ++gathers;
    last_order.reset();
    last_limit.reset();
    return LocalReads::matching_rows_projected(table, filter, projection);
  }
  // An empty answer means the cluster cannot tell cheaply, and the caller then goes on to read
  // rows. That is the state a new RecordingCluster starts in.
  R<std::optional<std::uint64_t>> count_rows(std::string_view) override {
    ++counts;
    return count_answer;
  }
  // Declines even when count_answer is set, so a filtered count can only be answered through
  // count_matching.
  R<std::optional<std::uint64_t>> count_filtered(std::string_view, const Expr*) override {
    ++counts;
    return std::optional<std::uint64_t>();
  }
  R<std::optional<std::uint64_t>> count_matching(std::string_view, const Expr*) override {
    ++counts;
    return count_answer;
  }
  R<std::optional<std::vector<Value>>> distinct_values(std::string_view, std::string_view,
                                                       const Expr*) override {
    ++distincts;
    return distinct_answer;
  }
  // Writes report success and store nothing; the tests using this cluster only run SELECTs.
  R<void> put(std::string_view, const RowBytes&, const Document&) override { return {}; }
  R<void> del(std::string_view, const RowBytes&, const Document&) override { return {}; }
  R<bool> upsert_row(std::string_view, const RowBytes&, const Document&,
                     const kvoril_sql::ast::OnConflict&) override {
    return false;
  }

  // Set by a test to make the cluster answer; left empty, the statement has to be answered by
  // reading.
  std::optional<std::uint64_t> count_answer;
  std::optional<std::vector<Value>> distinct_answer;
  int gathers = 0, counts = 0, distincts = 0;
  // Both describe the latest read only, so they are meaningful once gathers is above zero.
  std::optional<OrderRequest> last_order;
  std::optional<std::uint64_t> last_limit;
};

class SelectPathTest : public ::testing::Test {
 protected:
  // The rows contain a tie on a (4 twice) and a repeated g ('x' twice), which the ordering and
  // DISTINCT cases depend on. gtest builds a new fixture for each test, so each one loads its own
  // table.
  SelectPathTest() : driver_(testing::fresh_dir("select_path"), EngineOptions{}) {
    for (const auto& fault : driver_.run(R"(
      open
      CREATE TABLE t (PRIMARY KEY (id))
      INSERT INTO t (id, a, g) VALUES (1, 5, 'x'), (2, 4, 'y'), (3, 4, 'x')
      -- affected 3
    )")) {
      ADD_FAILURE() << fault;
    }
  }
  // Calls the single-table path directly, bypassing the routing in run_select, so the statement
  // must already have that form. A failure is recorded and an empty result returned, which lets
  // the remaining cases run. The message reads error() only when the expectation fails, that is,
  // when there is an error to read.
  ResultSet run(RecordingCluster& c, const std::string& sql) {
    auto rs = run_simple_select(parse_select(sql), c);
    EXPECT_TRUE(rs) << sql << ": " << rs.error().to_string();
    return rs ? *rs : ResultSet{};
  }
  ScriptDriver driver_;
};

// A limit may go down to the read only if no later step can remove or reorder rows. LIMIT 5 OFFSET
// 10 asks for 15, since the skipped rows must be read too. DISTINCT passes the order but no limit,
// because 15 rows may hold fewer than 15 values. An expression key or GROUP BY passes neither:
// cutting first would lose rows that belong in the answer.
TEST_F(SelectPathTest, BoundsAndOrderingRequestsPushedToTheRead) {
  struct Case {
    std::string sql;
    std::optional<OrderRequest> order;
    std::optional<std::uint64_t> limit;
  };
  std::vector<Case> cases = {
      {"SELECT a FROM t LIMIT 5 OFFSET 10", std::nullopt, 15},
      {"SELECT DISTINCT a FROM t ORDER BY a LIMIT 5 OFFSET 10", OrderRequest{"a", false, true},
       std::nullopt},
      {"SELECT a FROM t ORDER BY a DESC, id LIMIT 1 OFFSET 1", OrderRequest{"a", true, false}, 2},
      {"SELECT a FROM t ORDER BY a + 1 LIMIT 3", std::nullopt, std::nullopt},
      {"SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g LIMIT 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new cluster for each case starts the counters at zero, so exactly one gather can be
    // expected.
    RecordingCluster rc(*driver_.db());
    run(rc, c.sql);
    EXPECT_EQ(rc.gathers, 1) << c.sql;
    EXPECT_EQ(rc.last_limit, c.limit) << c.sql;
    // Being fatal, this check protects the dereferences of last_order that follow.
    ASSERT_EQ(rc.last_order.has_value(), c.order.has_value()) << c.sql;
    if (c.order) {
      EXPECT_EQ(rc.last_order->column, c.order->column) << c.sql;
      EXPECT_EQ(rc.last_order->descending, c.order->descending) << c.sql;
      EXPECT_EQ(rc.last_order->sole_key, c.order->sole_key) << c.sql;
    }
  }
}

TEST_F(SelectPathTest, LimitPlusOffsetSaturates) {
  Select s = parse_select("SELECT a FROM t ORDER BY a LIMIT 1 OFFSET 1");
  // UINT64_MAX plus the offset of 1 would wrap to 0 and ask the read for no rows at all. Held at
  // the maximum, the read returns all three rows and two remain after the offset.
  s.limit = UINT64_MAX;
  RecordingCluster rc(*driver_.db());
  auto rs = run_simple_select(s, rc);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rc.last_limit, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(rs->rows.size(), 2u);
  EXPECT_EQ(select_shape(s).k, UINT64_MAX);
}

// Runs each statement twice, once by reading rows and once with the cluster ready to answer, and
// requires equal results. The shapes marked false in both columns must not consult the shortcuts:
// a second item, HAVING or ORDER BY needs more than a bare count or value list.
TEST_F(SelectPathTest, CountAndDistinctAnswersGiveWhatReadingGives) {
  struct Case {
    std::string sql;
    bool takes_count;
    bool takes_distinct;
  };
  std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM t", true, false},
      {"SELECT COUNT(*) AS n FROM t WHERE a = 4", true, false},
      {"SELECT COUNT(*) FROM t LIMIT 1 OFFSET 1", true, false},
      {"SELECT COUNT(*), 1 FROM t", false, false},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 1", false, false},
      {"SELECT DISTINCT g FROM t", false, true},
      {"SELECT DISTINCT g AS h FROM t LIMIT 1 OFFSET 1", false, true},
      {"SELECT DISTINCT g FROM t ORDER BY g", false, false},
  };
  for (const auto& c : cases) {
    RecordingCluster reading(*driver_.db());
    ResultSet want = run(reading, c.sql);
    // The same statement when the cluster answers: the answers are what reading counted.
    RecordingCluster answering(*driver_.db());
    Select s = parse_select(c.sql);
    if (c.takes_count) {
      // The count the read gives when OFFSET and LIMIT are off.
      Select whole = s;
      // A cluster reports the total, whatever the statement skips. The bounds also have to go
      // because LIMIT 1 OFFSET 1 leaves no row, and rows[0] below would not exist. The path itself
      // must then apply the OFFSET to the answer, giving an empty result again.
      whole.limit.reset();
      whole.offset.reset();
      RecordingCluster counter(*driver_.db());
      auto all = run_simple_select(whole, counter);
      ASSERT_TRUE(all);
      answering.count_answer = static_cast<std::uint64_t>(all->rows[0][0].as_int());
    }
    if (c.takes_distinct) {
      // These are the values of g in first-appearance order (x, y, x), the order that reading
      // gives. With LIMIT 1 OFFSET 1 the expected row is therefore y.
      answering.distinct_answer =
          std::vector<Value>{Value::from_string("x"), Value::from_string("y")};
    }
    ResultSet got = run(answering, c.sql);
    EXPECT_EQ(got, want) << c.sql;
    // An answered statement must not touch rows at all, and an unanswered one must read them
    // exactly once.
    EXPECT_EQ(answering.gathers, c.takes_count || c.takes_distinct ? 0 : 1) << c.sql;
    EXPECT_EQ(answering.counts > 0, c.takes_count) << c.sql;
    EXPECT_EQ(answering.distincts > 0, c.takes_distinct) << c.sql;
  }
}

// A wildcard is refused even when it follows a valid item. An empty list still gives one row, with
// no columns, and an evaluation error such as 1 + 'a' fails the whole statement.
TEST(SelectConst, StarNeedsATableAndEveryItemIsEvaluatedOnce) {
  std::vector<SelectItem> items;
  items.push_back(SelectItem::of(Expr::literal(Value::from_int(1))));
  items.push_back(SelectItem::wildcard());
  auto star = run_const_select(items);
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().to_string(), "unsupported: SELECT * requires a FROM table");
  auto none = run_const_select({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  ASSERT_EQ(none->rows.size(), 1u);
  EXPECT_TRUE(none->rows[0].empty());
  auto bad = run_const_select(parse_select("SELECT 1 + 'a'").items);
  EXPECT_FALSE(bad);
}

// The search goes through operators, BETWEEN, IN, LIKE, IS NULL and ordinary function or aggregate
// arguments, but stops at a DISTINCT aggregate: sum(score()) is found and count(DISTINCT score())
// is not. The name must match in full, so scores(x) does not count.
TEST(SelectFuncSearch, FindsCallsOutsideDistinctAggregates) {
  struct Case {
    std::string expr;
    bool found;
  };
  std::vector<Case> cases = {
      {"score() * 2", true},
      {"x BETWEEN 0 AND score()", true},
      {"count(DISTINCT score())", false},
      {"sum(score())", true},
      {"x IN (1, abs(score()))", true},
      {"NOT (score() IS NULL)", true},
      {"lower(x) LIKE score()", true},
      {"scores(x) + 1", false},
      {"x + 1", false},
  };
  for (const auto& c : cases) {
    // Wrapping the text in a SELECT lets the parser build the expression as the first item.
    // Nothing is executed, so table t need not exist.
    Select s = parse_select("SELECT " + c.expr + " FROM t");
    EXPECT_EQ(expr_has_func(s.items[0].expr, is_score_name), c.found) << c.expr;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec

namespace kvoril_engine::exec {
namespace {

// A column named again later, or read inside by a later path or expression, keeps its value for
// that later item.
TEST(SelectScript, RepeatedAndOverlappingColumnsAllGetTheirValues) {
  // The two statements name the pair in opposite orders, a before a.b and then a.b before a. The
  // closing `*` expands to a, id and s, so it needs a and s once more after earlier items have
  // used them.
  run_script("select_repeated_columns", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a, s) VALUES (1, {'b': 7}, 'x')
    -- affected 1
    SELECT s, s, a, a.b, id FROM t WHERE id >= 1
    -- columns: s, s, a, a.b, id
    -- ["x","x",{"b":7},7,1]
    SELECT a.b, a, coalesce(s), s, * FROM t
    -- columns: a.b, a, coalesce, s, a, id, s
    -- [7,{"b":7},"x","x",{"b":7},1,"x"]
  )");
}

}  // namespace
}  // namespace kvoril_engine::exec
