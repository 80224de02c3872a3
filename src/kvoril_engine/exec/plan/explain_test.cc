// EXPLAIN: the plan lines of each statement kind, and the access line held against the path the
// runner then takes for the same SELECT.

#include "kvoril_engine/exec/plan/explain.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;
using testing::run_ok;

// Order decision shared by the cases that sort on one key with a LIMIT of at most 10000. A second
// sort key or a higher LIMIT gets its own text, spelled out in the case itself.
constexpr const char* kScatter =
    "ORDER BY + LIMIT uses top-k selection, not a full sort (clustered: bounded per-shard "
    "scatter)";

// Renders one result row the way the script driver prints it, with no space after the comma.
// Nothing is escaped here, so expected texts must not contain quotes or backslashes.
std::string row(const std::string& aspect, const std::string& decision) {
  return "[\"" + aspect + "\",\"" + decision + "\"]";
}

// Gives each test its own small database, since gtest builds a new fixture object per TEST_F. The
// schema offers one table per access path family: t has a single-column key, a secondary index on
// v and a geo index on loc, while x stays unindexed; k has a two-column key; orders lives in a
// second database, to exercise qualified names.
class ExplainTest : public ::testing::Test {
 protected:
  // The order of the USE statements matters: orders must be created while shop is current, and the
  // session must end in default, or the unqualified t and k in the tests would not resolve to the
  // tables made here.
  void SetUp() override {
    run_ok(d_, R"sql(
      open
      CREATE TABLE t (PRIMARY KEY (id))
      CREATE INDEX t_v ON t (v)
      CREATE GEO INDEX t_loc ON t (loc)
      CREATE TABLE k (PRIMARY KEY (a, b))
      CREATE DATABASE shop
      USE shop
      CREATE TABLE orders (PRIMARY KEY (id))
      USE default
      INSERT INTO t (id, v, x, loc) VALUES (1, 'a', 5, [1.0, 2.0]), (2, 'b', 6, [3.0, 4.0])
      INSERT INTO k (a, b) VALUES (1, 1), (1, 2), (2, 1)
    )sql");
  }

  // The EXPLAIN rows as "[aspect, decision]" texts.
  std::vector<std::string> explain(const std::string& sql) {
    // A successful EXPLAIN yields a header line followed by one line per row, while a failing one
    // yields a single error line.
    auto out = d_.exec("EXPLAIN " + sql);
    // The header is dropped only when it is exactly the expected one. An error line or a changed
    // header therefore stays in the result and shows up in the comparison.
    if (!out.empty() && out[0] == "columns: aspect, decision") out.erase(out.begin());
    return out;
  }

  ScriptDriver d_{testing::fresh_dir("explain"), EngineOptions{}};
};

// Pins the exact access and order wording per query shape. The pair LIMIT 10000 and LIMIT 10001
// sits on either side of the bound for the per-shard scatter: the first still gets the bounded
// text, the second the gather-at-coordinator text. A point read with ORDER BY and LIMIT keeps its
// order line as well.
TEST_F(ExplainTest, SelectAccessAndOrderLines) {
  const std::string t = row("statement", "SELECT") + row("table", "t");
  struct Case {
    std::string sql;
    std::vector<std::string> lines;  // after statement and table
  } cases[] = {
      {"SELECT * FROM t WHERE id = 7", {row("access", "point read (primary-key equality)")}},
      {"SELECT * FROM t WHERE id = 7 ORDER BY x LIMIT 5",
       {row("access", "point read (primary-key equality)"), row("order", kScatter)}},
      {"SELECT * FROM t WHERE id IN (1, 2, 3)",
       {row("access", "point-read set (primary-key =/IN, 3 keys)")}},
      {"SELECT * FROM t ORDER BY id DESC LIMIT 10",
       {row("access",
            "primary-key ordered walk on 'id' (DESC tail-walk, early-stop at LIMIT; the table IS "
            "the primary index, so no sort and no separate index read)"),
        row("order", kScatter)}},
      {"SELECT * FROM t ORDER BY x LIMIT 10000",
       {row("access", "full table scan (streaming k-way merge)"), row("order", kScatter)}},
      {"SELECT * FROM t ORDER BY x LIMIT 10001",
       {row("access", "full table scan (streaming k-way merge)"),
        row("order",
            "ORDER BY + LIMIT uses top-k selection locally, but a LIMIT above 10000 has no "
            "bounded scatter — clustered, this gathers every matching row and sorts at the "
            "coordinator")}},
      {"SELECT * FROM t ORDER BY x, v LIMIT 3",
       {row("access", "full table scan (streaming k-way merge)"),
        row("order",
            "ORDER BY + LIMIT uses top-k selection, not a full sort (clustered: a MULTI-KEY sort "
            "rides leading-column windows under a completeness proof, falling back to a full "
            "gather-and-sort when the proof fails — e.g. when the leading column has too few "
            "distinct values)")}},
      {"SELECT * FROM t WHERE v = 'a'", {row("access", "index scan via 't_v' (bounded range)")}},
      {"SELECT * FROM t", {row("access", "full table scan (streaming k-way merge)")}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {row("statement", "SELECT"), row("table", "t")};
    // Only the lines after statement and table vary, because each case reads from t.
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    // Whole vectors are compared, so an extra, missing or reordered line fails the case too, and
    // the SQL text tells which case it was.
    EXPECT_EQ(explain(c.sql), want) << c.sql;
  }
  // The key of k is (a, b), so a = 1 fixes just its leading column. That leaves a slice of keys,
  // here (1, 1) and (1, 2), rather than a point read.
  EXPECT_EQ(explain("SELECT * FROM k WHERE a = 1"),
            (std::vector<std::string>{
                row("statement", "SELECT"), row("table", "k"),
                row("access",
                    "primary-key range slice (leftmost PK column(s) equality-pinned and/or a "
                    "range on the next PK column; every shard scans only that key slice)")}));
  // The table line keeps the database qualifier, and the key of shop.orders is still recognised
  // from outside that database.
  EXPECT_EQ(explain("SELECT * FROM shop.orders WHERE id = 1"),
            (std::vector<std::string>{row("statement", "SELECT"), row("table", "shop.orders"),
                                      row("access", "point read (primary-key equality)")}));
  // The geo plan ends the access lines: no order line even with ORDER BY and LIMIT.
  const auto geo =
      explain("SELECT * FROM t WHERE geo_distance(loc, 1.0, 2.0) < 500 ORDER BY id LIMIT 3");
  // Four lines are statement, table, access and residual_filter; an order line would make five.
  // The check is an ASSERT because the next lines index into the vector.
  ASSERT_EQ(geo.size(), 4u);
  // rfind with position 0 is a starts-with test. The text inside the parentheses is deliberately
  // left open.
  EXPECT_EQ(geo[2].rfind("[\"access\",\"geo index scan via 't_loc' (", 0), 0u) << geo[2];
  // The index cells can reach beyond the searched box, so candidates may include rows outside the
  // radius, and the plan has to mention the exact check.
  EXPECT_EQ(geo[3], row("residual_filter", "exact geo_distance/geo_bbox re-checked on candidates"));
  // Just the last line is compared; the access lines that come before the join line are not pinned
  // here.
  EXPECT_EQ(explain("SELECT * FROM t JOIN k ON t.id = k.a").back(),
            row("join",
                "equi-joins hash-join, other predicates nested-loop; on a cluster both sides "
                "gather at the coordinator"));
}

// The access line names the path the runner takes when the SELECT runs.
TEST_F(ExplainTest, AccessLineMatchesThePathThatRuns) {
  // Maps the path recorded by the runner to the start of the access text EXPLAIN should give for
  // it. Several paths share a text: both walk directions, and top-k with the full scan, since
  // top-k changes how rows are kept and not how they are read. The prefix for kIndex is just
  // "index", so it accepts differently worded index plans.
  auto prefix_of = [](AccessPath p) -> std::string {
    switch (p) {
      case AccessPath::kPoint:
        return "point read (";
      case AccessPath::kKeySet:
        return "point-read set";
      case AccessPath::kWalk:
      case AccessPath::kWalkDesc:
        return "primary-key ordered walk";
      case AccessPath::kRange:
        return "primary-key range slice";
      case AccessPath::kGeo:
        return "geo index scan";
      case AccessPath::kIndex:
        return "index";
      case AccessPath::kTopK:
      case AccessPath::kFullScan:
        return "full table scan";
    }
    // Reached only by a value with no case above. No access text starts with "?", so the
    // comparison then fails instead of passing unnoticed.
    return "?";
  };
  // No expected path is written beside these queries, because the expectation comes from running
  // them. A new access path needs a query here that triggers it, or its wording is not checked
  // against the runner.
  const char* selects[] = {
      "SELECT * FROM t WHERE id = 1",
      "SELECT v FROM t WHERE id IN (1, 2)",
      "SELECT * FROM t ORDER BY id LIMIT 1",
      "SELECT * FROM t ORDER BY id DESC LIMIT 1",
      "SELECT * FROM t WHERE v = 'b'",
      "SELECT id FROM t WHERE v > 'a' ORDER BY v LIMIT 1",
      "SELECT * FROM t WHERE geo_distance(loc, 1.0, 2.0) < 500",
      "SELECT * FROM k WHERE a = 1",
      "SELECT * FROM k WHERE a = 1 AND b > 1",
      "SELECT * FROM t ORDER BY x LIMIT 1",
      "SELECT * FROM t WHERE x > 5",
  };
  for (const char* sql : selects) {
    // EXPLAIN goes first and the recorded path is cleared after it, so what is read below can only
    // come from the SELECT itself.
    const auto lines = explain(sql);
    // The access line is the third, after statement and table. A failed EXPLAIN gives one line,
    // and indexing it at 2 would read out of range.
    ASSERT_GE(lines.size(), 3u) << sql;
    // Without the reset, the path left by the previous query could stand in for one this SELECT
    // never recorded.
    last_planned_path().reset();
    const auto out = d_.exec(sql);
    ASSERT_FALSE(out.empty());
    // Reports a failing SELECT by its own message rather than as a puzzling path mismatch.
    EXPECT_NE(out[0].rfind("error", 0), 0u) << sql << ": " << out[0];
    ASSERT_TRUE(last_planned_path().has_value()) << sql;
    // The closing quote is left off so that this works as a prefix. For id = 1 the runner records
    // kPoint, which gives ["access","point read ( and matches the line ending in primary-key
    // equality.
    const std::string want = "[\"access\",\"" + prefix_of(*last_planned_path());
    EXPECT_EQ(lines[2].rfind(want, 0), 0u)
        << sql << ": " << lines[2] << " vs " << access_path_name(*last_planned_path());
  }
}

// Covers the statements that are not plain SELECTs, along with the error cases. UPDATE and DELETE
// are described as a point read only with key equality; v = 'a' gives the scan wording even though
// v has an index. The NEAREST query on a missing table still gets a plan, with a placeholder for
// the index name, whereas a plain SELECT or DELETE on that table is an error.
TEST_F(ExplainTest, WritesCallsAndOtherStatements) {
  const std::string write =
      "keys route to their replica sets; acked at the write consistency; secondary/search/vector "
      "indexes maintained per replica";
  struct Case {
    std::string sql;
    std::vector<std::string> lines;
  } cases[] = {
      {"INSERT INTO t (id) VALUES (9)",
       {row("statement", "INSERT"), row("table", "t"), row("write", write)}},
      {"UPDATE t SET v = 'z' WHERE id = 1",
       {row("statement", "UPDATE"), row("table", "t"),
        row("access", "point read (primary-key equality), then write")}},
      {"UPDATE t SET v = 'z' WHERE v = 'a'",
       {row("statement", "UPDATE"), row("table", "t"),
        row("access", "scan matching rows, then write each")}},
      {"DELETE FROM t WHERE id = 1",
       {row("statement", "DELETE"), row("table", "t"),
        row("access", "point read (primary-key equality), then tombstone")}},
      {"DELETE FROM shop.orders",
       {row("statement", "DELETE"), row("table", "shop.orders"),
        row("access", "scan matching rows, then tombstone each")}},
      {"DROP TABLE t",
       {row("statement", "DropTable"), row("plan", "executes directly (no data-access plan)")}},
      {"CALL p()",
       {row("statement", "CALL"), row("procedure", "p"), row("plan", "no such procedure")}},
      {"SELECT * FROM missing NEAREST (e, [1.0], 3) WHERE id > 1",
       {row("statement", "SELECT"), row("table", "missing"),
        row("access", "vector search (HNSW) via index '<missing vector index>'"),
        row("residual_filter", "applied to candidates after the search"),
        row("nearest_path",
            "HNSW graph walk, the filter applied to its candidates; exact distances over the "
            "rows that pass it once doubling ef would visit more than a quarter of the graph")}},
      {"DELETE FROM missing", {"error: table \"missing\" does not exist"}},
      {"SELECT * FROM missing WHERE id = 1", {"error: table \"missing\" does not exist"}},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.sql), c.lines) << c.sql;
  // The statement line carries more than the kind for CREATE TABLE, so only its start is pinned,
  // apart from the exact cases above.
  const auto create = explain("CREATE TABLE z (PRIMARY KEY (id))");
  // One statement line and one further line; the size is asserted before create[0] is read.
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[0].rfind("[\"statement\",\"CreateTable(", 0), 0u) << create[0];
  // Nothing ran: the table is still there and has no row 9.
  run_ok(d_,
         "SELECT id FROM t WHERE id = 9\n-- columns: id\nSHOW CREATE TABLE z\n"
         "-- error: table \"z\" does not exist\n");
}

}  // namespace
}  // namespace kvoril_engine::exec

namespace kvoril_engine::exec {
namespace {

// A stored procedure's plan: its signature and footprint, then each statement of its body
// explained in turn.
TEST(ExplainCallTest, ProcedureBodiesAreExplainedStatementByStatement) {
  ScriptDriver d(testing::fresh_dir("explain_call"), EngineOptions{});
  // The catalog is planted before open so that the database starts with all three procedures
  // already defined: p is valid, broken has a body that does not parse, and gone parses but names
  // a table absent from the catalog.
  run_ok(
      d,
      R"(plant catalog.json {"tables":{"t":{"primary_key":["id"]}},"indexes":{},"procedures":{"p":{"params":[["x","INT"]],"body":"SELECT * FROM t WHERE id = 1; DELETE FROM t WHERE v = 2;","footprint":[["read","t"],["write","t"]]},"broken":{"params":[],"body":"SELEC nothing;","footprint":[]},"gone":{"params":[],"body":"DELETE FROM nowhere;","footprint":[]}}}
open
)");
  auto lines = d.exec("EXPLAIN CALL p(1)");
  // This calls the driver directly, so the header line is part of the expectation. Each body
  // statement is explained on its own and its rows are folded into one decision, as "aspect =
  // decision" joined by semicolons. A footprint pair such as ["read","t"] becomes "read t".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "columns: aspect, decision",
                       row("statement", "CALL"),
                       row("procedure", "p"),
                       row("params", "x INT"),
                       row("footprint", "read t, write t"),
                       row("plan",
                           "2 step(s), run at this coordinator; a RETURN's value is the result, "
                           "otherwise the last statement's rows"),
                       row("statement 1",
                           "statement = SELECT; table = t; access = point read "
                           "(primary-key equality)"),
                       row("statement 2",
                           "statement = DELETE; table = t; access = scan matching "
                           "rows, then tombstone each"),
                   }));
  lines = d.exec("EXPLAIN CALL broken()");
  // The header plus five rows, with the plan row last. An unparsable body is thus reported inside
  // a successful EXPLAIN, unlike the missing table further down, which turns the whole result into
  // an error.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5].rfind(
                "[\"plan\",\"constraint violation: procedure broken has an unparsable body: ", 0),
            0u)
      << lines[5];
  // A nested statement's failure fails the whole EXPLAIN.
  EXPECT_EQ(d.exec("EXPLAIN CALL gone()"),
            (std::vector<std::string>{"error: table \"nowhere\" does not exist"}));
}

}  // namespace
}  // namespace kvoril_engine::exec

namespace kvoril_engine::exec {
namespace {

// Plans a SELECT as searched when its WHERE is a match() call, alone or and-ed with more.
struct PlanningSearch : SearchLayer {
  // Passed through as the second field of each plan. The test flips it between queries to switch
  // the aggregation text from the row-gather fallback to the facet pushdown.
  bool mapped = false;
  // An empty optional means the SELECT is not a search, and ordinary planning takes over, as the
  // id = 1 case shows. This stub never returns an error.
  std::expected<std::optional<SelectPlan>, EngineError> plan_select(
      const Database&, const kvoril_sql::ast::Select& s) const override {
    using Expr = kvoril_sql::ast::Expr;
    if (!s.filter) return std::nullopt;
    // Looks at the function name alone; the arguments of match() play no part in the plan.
    auto is_match = [](const Expr& e) {
      const auto* f = e.get_if<Expr::Func>();
      return f != nullptr && f->name == "match";
    };
    if (is_match(*s.filter)) return SelectPlan{"t_text", mapped, false};
    // Only the left operand is tried, so match() has to come first: match(body, 'x') AND id > 1 is
    // planned as a search, while the same terms swapped are not.
    if (const auto* b = s.filter->get_if<Expr::Binary>(); b != nullptr && is_match(*b->left)) {
      // The last field is true because a predicate remains beside match(); the top-k case shows it
      // as a residual_filter row.
      return SelectPlan{"t_text", mapped, true};
    }
    return std::nullopt;
  }
};

// Checks that the wording follows both the search plan and the query shape. With LIMIT 5,
// descending score gives the top-k pushdown, ascending score falls back to the unranked text, and
// sorting by a column gets the fast-field text.
TEST(ExplainSearchTest, SearchLinesFollowTheSearchPlan) {
  // The test keeps its own pointer to the stub so that it can change mapped after the layers have
  // been handed to the database.
  auto search = std::make_shared<PlanningSearch>();
  FeatureLayers layers;
  layers.search = search;
  const auto dir = testing::fresh_dir("explain_search");
  {
    // The table is made through a plain driver, which is closed and destroyed at the end of this
    // scope before the same directory is opened again with the search layer.
    ScriptDriver d(dir, EngineOptions{});
    run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nclose\n");
  }
  auto db = Database::open_with_options(dir, EngineOptions{}, layers);
  ASSERT_TRUE(db) << db.error().to_string();
  // Calls explain_statement directly on the parsed SQL, so the text carries no EXPLAIN keyword.
  // Failures use EXPECT plus an early return because gtest's ASSERT macros do not compile in a
  // function that returns a value.
  auto explain = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    auto rs = explain_statement(**db, *st);
    EXPECT_TRUE(rs) << sql;
    if (!rs) return out;
    // Starts at 2 to skip the statement and table rows, which leaves the access line first.
    for (std::size_t i = 2; i < rs->rows.size(); ++i) {
      out.push_back(row(*rs->rows[i][0].get_string(), *rs->rows[i][1].get_string()));
    }
    return out;
  };
  const std::string residual =
      row("residual_filter", "ordinary predicates filter the matches after the index");
  struct Case {
    std::string sql;
    std::vector<std::string> lines;
  } cases[] = {
      {"SELECT * FROM t WHERE match(body, 'x')",
       {row("access", "unranked search via 't_text' (all matching keys)")}},
      {"SELECT * FROM t WHERE match(body, 'x') AND id > 1 ORDER BY score() DESC LIMIT 5",
       {row("access", "BM25 top-k pushdown via 't_text' (k = 5)"), residual}},
      {"SELECT * FROM t WHERE match(body, 'x') ORDER BY score() LIMIT 5",
       {row("access", "unranked search via 't_text' (all matching keys)")}},
      {"SELECT * FROM t WHERE match(body, 'x') ORDER BY v LIMIT 5",
       {row("access",
            "search via 't_text', index-ordered top-k when the sort column is a "
            "declared fast field (else gather + sort)")}},
      {"SELECT count(*) FROM t WHERE match(body, 'x') AND id > 1",
       {row("access",
            "search aggregation: row-gather fallback via 't_text' (shape not servable "
            "by the fast-field pushdown)")}},
      {"SELECT * FROM t WHERE id = 1", {row("access", "point read (primary-key equality)")}},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.sql), c.lines) << c.sql;
  // The open database consults the same stub object, so the change takes effect on the next
  // EXPLAIN without reopening.
  search->mapped = true;
  EXPECT_EQ(explain("SELECT v, count(*) FROM t WHERE match(body, 'x') GROUP BY v"),
            (std::vector<std::string>{
                row("access",
                    "search aggregation: exact fast-field facet pushdown via 't_text' "
                    "(declines to the row gather on any inexactness)")}));
}

}  // namespace
}  // namespace kvoril_engine::exec
