// Random single-table SELECTs answered by kvoril and by an in-memory SQLite over the same rows.
//
// Where the designs differ the statements are written so both mean the same: NULLs sort last
// ascending and first descending here (SQLite is told NULLS LAST / NULLS FIRST), rows that tie on
// every ORDER BY key keep key order here (SQLite gets a final "id" key), groups and DISTINCT rows
// come in first-appearance order here (compared as multisets), and LIKE is case-sensitive here
// (PRAGMA case_sensitive_like). Every column holds one kind, so 1 and 1.0 never meet.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/testing/sqlite_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using Rows = testing::SqliteRows;

// LIKE is case-sensitive here, as in kvoril.
class Sqlite : public testing::Sqlite {
 public:
  Sqlite() { exec("PRAGMA case_sensitive_like = ON"); }
};

// Floats need a tolerance because SUM and AVG may add the same numbers in another order on each
// side. The allowance is 1e-9 of the larger magnitude, with 1.0 as the floor: about 2.5e-7 at
// 250.5, but a flat 1e-9 near zero. When either side is not a Float, including NULL, the values
// must be exactly equal.
bool same_value(const Value& a, const Value& b) {
  if (a.get_float() && b.get_float()) {
    double x = *a.get_float(), y = *b.get_float();
    return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
  }
  return a == b;
}

// Comparison is by position, so callers sort both sides first when only the multiset counts.
bool same_rows(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Rows of unequal width end the comparison here; without this check the inner loop could index
    // past the end of b[i].
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (!same_value(a[i][j], b[i][j])) return false;
  }
  return true;
}

Rows sorted(Rows rows) { return testing::sorted_rows(std::move(rows)); }
std::string show(const Rows& rows) { return testing::show_rows(rows); }

// The statement generator: columns a (Int), b (Int, few values), s (String), f (Float), each
// NULL now and then.
class Gen {
 public:
  // The whole run follows from the seed, yet a failing seed is only sure to repeat with the same
  // standard library, since the results of uniform_int_distribution are left to the
  // implementation.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Both bounds are inclusive, so the result lies in 0 to n - 1 and n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // Stored values and predicate literals both come from here, so the small ranges make filters hit
  // often: a is -5 to 5, b is 0 to 3, s is one letter from 'a' to 'd'.
  std::string literal_for(const std::string& col) {
    if (col == "s") return "'" + std::string(1, static_cast<char>('a' + pick(4))) + "'";
    // A draw of 5 gives "0.5" and a draw of 4 gives "-1.5", so values run from -5.5 to 4.5 without
    // -0.5. Halves are exact in binary, which keeps = and <> on f meaningful.
    if (col == "f") return std::to_string(pick(10) - 5) + ".5";
    if (col == "b") return std::to_string(pick(4));
    return std::to_string(pick(11) - 5);
  }
  std::string column() {
    static const char* kCols[] = {"a", "b", "s", "f"};
    return kCols[pick(4)];
  }
  // Draws 4 and 5 land in the default branch, as does draw 3 for a column other than s, so plain
  // comparisons are the most frequent form.
  std::string atom() {
    std::string c = column();
    static const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (pick(6)) {
      case 0:
        return c + (chance(50) ? " IS NULL" : " IS NOT NULL");
      case 1:
        return c + " IN (" + literal_for(c) + ", " + literal_for(c) + ")";
      case 2:
        // The bounds are drawn independently and may be reversed; BETWEEN 3 AND -2 is valid SQL
        // that matches no row.
        return c + " BETWEEN " + literal_for(c) + " AND " + literal_for(c);
      case 3:
        if (c == "s") return "s LIKE '" + std::string(1, static_cast<char>('a' + pick(4))) + "%'";
        [[fallthrough]];
      default:
        return c + " " + kOps[pick(6)] + " " + literal_for(c);
    }
  }
  // The result starts with a space or is empty, so callers can append it straight after the table
  // name.
  std::string where() {
    if (chance(20)) return "";
    std::string w = atom();
    // Each round wraps what came before, giving for example ((a = 1 AND b = 2) OR s IS NULL). The
    // grouping is explicit, so the relative precedence of AND and OR does not enter the
    // comparison.
    for (int n = pick(3); n > 0; --n) w = "(" + w + (chance(50) ? " AND " : " OR ") + atom() + ")";
    // Three-valued logic gets exercised here: a comparison with NULL stays NULL under NOT, so the
    // row is still left out.
    if (chance(10)) w = "NOT " + w;
    return " WHERE " + w;
  }

 private:
  std::mt19937 rng_;
};

// Two texts are kept because an ordered statement has to spell out NULL placement and the
// tie-breaker for SQLite.
struct Pair {
  std::string ours;
  std::string theirs;
  bool ordered;  // compare in order; else as multisets
};

// The filter, direction and cut are drawn once and go into both texts; only the NULLS clauses and
// the last key differ. The sort key may be b, which is not in the select list, so sorting on an
// unprojected column is covered too.
Pair order_query(Gen& g) {
  std::string w = g.where();
  std::string ours = "SELECT id, a, s, f FROM t" + w;
  std::string theirs = ours;
  int keys = 1 + g.pick(2);
  for (int i = 0; i < keys; ++i) {
    std::string c = g.column();
    bool desc = g.chance(50);
    ours += std::string(i ? ", " : " ORDER BY ") + c + (desc ? " DESC" : "");
    theirs +=
        std::string(i ? ", " : " ORDER BY ") + c + (desc ? " DESC NULLS FIRST" : " NULLS LAST");
  }
  // With a LIMIT, ties decide which rows survive and not just their order, so SQLite needs this
  // key to cut at the same row.
  theirs += ", id";
  std::string cut;
  if (g.chance(60)) {
    cut = " LIMIT " + std::to_string(g.pick(12));
    // OFFSET is added only behind a LIMIT because SQLite's grammar does not accept it alone.
    if (g.chance(50)) cut += " OFFSET " + std::to_string(g.pick(8));
  }
  return {ours + cut, theirs + cut, true};
}

// There is no LIMIT here: the order of distinct rows may differ, so a cut could keep different
// values on each side.
Pair distinct_query(Gen& g) {
  std::string c = g.column();
  std::string q = "SELECT DISTINCT " + c + (g.chance(50) ? ", b" : "") + " FROM t" + g.where();
  return {q, q, false};
}

// Choosing between a and f runs the aggregates over Int and Float input. NULLs in b form a group
// of their own, and a group whose aggregated values are all NULL has COUNT 0 and SUM NULL.
Pair group_query(Gen& g) {
  std::string agg = g.chance(50) ? "a" : "f";
  std::string q = "SELECT b, COUNT(*), COUNT(" + agg + "), SUM(" + agg + "), AVG(" + agg +
                  "), MIN(" + agg + "), MAX(s) FROM t" + g.where() + " GROUP BY b";
  if (g.chance(40)) q += " HAVING COUNT(*) > " + std::to_string(g.pick(4));
  return {q, q, false};
}

// Without GROUP BY there is one row even when the filter matches nothing, so order plays no part
// and the rows can be compared directly.
Pair whole_query(Gen& g) {
  std::string q =
      "SELECT COUNT(*), SUM(a), AVG(f), MIN(s), MAX(a), COUNT(DISTINCT b) FROM t" + g.where();
  return {q, q, true};
}

// Each branch draws its own filter, and a and b are both Int, so duplicates across the branches do
// occur for UNION to remove.
Pair union_query(Gen& g) {
  std::string q = "SELECT a FROM t" + g.where() + (g.chance(50) ? " UNION ALL " : " UNION ") +
                  "SELECT b FROM t" + g.where();
  return {q, q, false};
}

TEST(SelectSqlite, RandomStatementsAgreeWithSqlite) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    Gen g(seed);
    testing::ScriptDriver driver(testing::fresh_dir("select_sqlite"), EngineOptions{});
    ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"});
    ASSERT_EQ(driver.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
    Sqlite lite;
    lite.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT, f REAL)");
    const int n = 30 + g.pick(30);
    for (int id = 1; id <= n; ++id) {
      // The literal is drawn before the 15 percent chance of NULL replaces it.
      auto maybe = [&](std::string v) { return g.chance(15) ? std::string("NULL") : v; };
      // The value list is built once and sent to both engines; separate draws would load different
      // rows.
      std::string values = std::to_string(id) + ", " + maybe(g.literal_for("a")) + ", " +
                           maybe(g.literal_for("b")) + ", " + maybe(g.literal_for("s")) + ", " +
                           maybe(g.literal_for("f"));
      ASSERT_EQ(driver.exec("INSERT INTO t (id, a, b, s, f) VALUES (" + values + ")"),
                std::vector<std::string>{"affected 1"});
      lite.exec("INSERT INTO t (id, a, b, s, f) VALUES (" + values + ")");
    }
    LocalRead reader(*driver.db());
    for (int i = 0; i < 150; ++i) {
      Pair p;
      switch (g.pick(5)) {
        case 0:
          p = order_query(g);
          break;
        case 1:
          p = distinct_query(g);
          break;
        case 2:
          p = group_query(g);
          break;
        case 3:
          p = whole_query(g);
          break;
        default:
          p = union_query(g);
          break;
      }
      auto st = kvoril_sql::parser::parse(p.ours);
      ASSERT_TRUE(st) << p.ours;
      auto out = run_select(*st->get_if<Select>(), reader);
      ASSERT_TRUE(out) << p.ours << ": " << out.error().to_string();
      // This is a copy, because out is still compared whole with the second run below and sorting
      // must not disturb it.
      Rows ours = out->rows_value()->rows;
      // The read-write implementation reads exactly like the read-only one.
      LocalCluster writer(*driver.db());
      auto again = run_select(*st->get_if<Select>(), writer);
      ASSERT_TRUE(again) << p.ours;
      // Both runs come from the same engine, so equality is exact here, row order included.
      EXPECT_EQ(*again, *out) << p.ours;
      Rows theirs = lite.query(p.theirs);
      if (!p.ordered) {
        ours = sorted(std::move(ours));
        theirs = sorted(std::move(theirs));
      }
      EXPECT_TRUE(same_rows(ours, theirs))
          << "seed " << seed << ": " << p.ours << "\nkvoril:" << show(ours)
          << "\nsqlite:" << show(theirs);
    }
  }
}


// Joins of t with u (id, t_id, v, w) compared with SQLite as multisets; qualified columns only,
// since a merged row's unqualified names follow their own precedence.
TEST(SelectSqlite, RandomJoinsAgreeWithSqlite) {
  for (std::uint32_t seed : {4u, 5u}) {
    Gen g(seed);
    testing::ScriptDriver driver(testing::fresh_dir("join_sqlite"), EngineOptions{});
    ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"});
    ASSERT_EQ(driver.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
    ASSERT_EQ(driver.exec("CREATE TABLE u (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
    Sqlite lite;
    lite.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    lite.exec("CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, w INTEGER)");
    auto maybe = [&](std::string v) { return g.chance(15) ? std::string("NULL") : v; };
    for (int id = 1; id <= 25; ++id) {
      const std::string values = std::to_string(id) + ", " + maybe(g.literal_for("a")) + ", " +
                                 maybe(g.literal_for("b"));
      ASSERT_EQ(driver.exec("INSERT INTO t (id, a, b) VALUES (" + values + ")"),
                std::vector<std::string>{"affected 1"});
      lite.exec("INSERT INTO t (id, a, b) VALUES (" + values + ")");
    }
    for (int id = 1; id <= 20; ++id) {
      // t_id reaches 30 while t has ids 1 to 25, so some rows of u can lack a partner. With 20
      // rows in u, at least five rows of t have none on t.id = u.t_id, which gives the outer joins
      // rows to pad.
      const std::string values = std::to_string(id) + ", " + maybe(std::to_string(1 + g.pick(30))) +
                                 ", " + maybe(g.literal_for("a")) + ", " + maybe(g.literal_for("b"));
      ASSERT_EQ(driver.exec("INSERT INTO u (id, t_id, v, w) VALUES (" + values + ")"),
                std::vector<std::string>{"affected 1"});
      lite.exec("INSERT INTO u (id, t_id, v, w) VALUES (" + values + ")");
    }
    LocalRead reader(*driver.db());
    static const char* kKinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "CROSS JOIN"};
    static const char* kOns[] = {" ON t.id = u.t_id", " ON u.t_id = t.id AND u.v > t.a",
                                 " ON t.a < u.v", " ON t.b = u.w", ""};
    for (int i = 0; i < 120; ++i) {
      const std::string kind = kKinds[g.pick(4)];
      std::string on = kOns[g.pick(5)];
      // Only CROSS JOIN may go without a condition; other kinds that draw the empty one get the
      // key equality instead. A CROSS JOIN can still draw an ON clause.
      if (kind != "CROSS JOIN" && on.empty()) on = kOns[0];
      std::string where;
      // WHERE applies after the join, so u.v > 2 also drops the NULL-padded rows that a LEFT JOIN
      // adds.
      if (g.chance(50)) {
        where = g.chance(50) ? " WHERE u.v > " + g.literal_for("a")
                             : " WHERE t.a IS NOT NULL AND t.b <> " + g.literal_for("b");
      }
      std::string q;
      if (g.chance(30)) {
        // COUNT(*) and COUNT(u.id) differ on padded rows: a row of t without a partner adds 1 to
        // the first and 0 to the second.
        q = "SELECT t.b, COUNT(*), COUNT(u.id), SUM(u.v), MIN(u.w), MAX(t.a) FROM t " + kind +
            " u" + on + where + " GROUP BY t.b";
        if (g.chance(40)) q += " HAVING COUNT(*) > 1";
      } else {
        q = "SELECT t.id, u.id, t.a, u.v FROM t " + kind + " u" + on + where;
      }
      auto st = kvoril_sql::parser::parse(q);
      ASSERT_TRUE(st) << q;
      auto out = run_select(*st->get_if<Select>(), reader);
      ASSERT_TRUE(out) << q << ": " << out.error().to_string();
      Rows ours = sorted(out->rows_value()->rows);
      Rows theirs = sorted(lite.query(q));
      EXPECT_TRUE(same_rows(ours, theirs))
          << "seed " << seed << ": " << q << "\nkvoril:" << show(ours) << "\nsqlite:" << show(theirs);
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
