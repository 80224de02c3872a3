/*
 * Checks grouped SELECTs from SQL text to result: a statement is parsed, its rows come from a JSON
 * array, and the outcome is turned into one line of text to compare. Errors go through the same
 * text, so a table of cases can hold good and failing statements side by side. Fixed cases cover
 * grouping, HAVING, ordering, TOP … BY and the byte budget, and smaller tests cover the helpers
 * that inspect a parsed statement. The last test compares random rows with a separate model of the
 * same query.
 */
#include "kvoril_engine/exec/read/group_by.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

// A parse failure is recorded without stopping the test, and an empty Select is returned so that
// the caller can go on. The statement must be a SELECT, since the result of get_if is dereferenced
// unchecked.
Select parse_select(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().to_string());
  if (!st) return Select();
  return *st->get_if<Select>();
}

// Takes a JSON array of objects, one per row. An object without a column stands for a row that
// lacks it, which the cases use next to an explicit null.
std::vector<Document> docs(const std::string& json_array) {
  std::vector<Document> out;
  for (const auto& j : nlohmann::json::parse(json_array)) {
    out.push_back(Value::from_json(j).as_document());
  }
  return out;
}

// Writes column names, a bar, then the rows, as in "g,count | ['b', 2]; [1, 2]". Strings are
// quoted so that text '1' and the number 1 look different. A result without rows ends right at the
// bar, and an error gives its message alone.
std::string render(const PipeResult<ResultSet>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& c : r->columns) out += (out.empty() ? "" : ",") + c;
  out += " |";
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    out += i == 0 ? " [" : "; [";
    for (std::size_t j = 0; j < r->rows[i].size(); ++j) {
      const Value& v = r->rows[i][j];
      out += (j == 0 ? "" : ", ") + (v.get_string() ? "'" + v.to_string() + "'" : v.to_string());
    }
    out += "]";
  }
  return out;
}

std::string run(const std::string& sql, const std::string& json_docs, bool finish = true) {
  return render(select_aggregate(parse_select(sql), docs(json_docs), finish));
}

// Several expectations rest on these rows. First appearance gives eng, ops, hr. The eng salaries
// add up to 120 + 150 + 100 = 370 and the ops ones to 90 + 95 + 95 = 280, and hr has one row. The
// tie of eve and gus at 95 tests that equal ranks keep row order.
const char* kStaff = R"([
  {"name":"ann","dept":"eng","salary":120},
  {"name":"bob","dept":"ops","salary":90},
  {"name":"cid","dept":"eng","salary":150},
  {"name":"dee","dept":"eng","salary":100},
  {"name":"eve","dept":"ops","salary":95},
  {"name":"fay","dept":"hr","salary":70},
  {"name":"gus","dept":"ops","salary":95}
])";

TEST(GroupByTest, GroupsAggregatesAndFinishing) {
  struct Case {
    const char* sql;
    const char* docs;
    const char* want;
  };
  // Two of the staff cases traced: HAVING COUNT(*) BETWEEN 2 AND 3 AND MAX(salary) > 96 keeps eng
  // (3 rows, maximum 150) and drops ops (3 rows, maximum 95) and hr (1 row). ORDER BY dept gives
  // eng, hr, ops, so OFFSET 1 LIMIT 1 leaves hr.
  const std::vector<Case> cases = {
      // No rows: one group without GROUP BY, none with it.
      {"SELECT COUNT(*), SUM(x) FROM t", "[]", "count,sum | [0, NULL]"},
      {"SELECT COUNT(*) AS n FROM t", "[]", "n | [0]"},
      // The one group of no rows reads its columns from an empty row.
      {"SELECT a, COUNT(*) FROM t", "[]", "a,count | [NULL, 0]"},
      {"SELECT COUNT(*), SUM(x) FROM t GROUP BY g", "[]", "count,sum |"},
      {"SELECT COUNT(*) FROM t OFFSET 1", "[]", "count |"},
      // Groups in order of first appearance; Int 1 and Float 1.0 apart, NULLs together.
      {"SELECT g, COUNT(*) FROM t GROUP BY g",
       R"([{"g":"b"},{"g":1},{"g":1.0},{"g":null},{"g":"b"},{},{"g":1}])",
       "g,count | ['b', 2]; [1, 2]; [1, 1]; [NULL, 2]"},
      {"SELECT g, h, COUNT(*) FROM t GROUP BY g, h",
       R"([{"g":1,"h":1},{"g":1,"h":2},{"g":1,"h":1}])", "g,h,count | [1, 1, 2]; [1, 2, 1]"},
      // A column neither grouped nor aggregated reads the group's first row.
      {"SELECT name, COUNT(*) FROM t GROUP BY dept", kStaff,
       "name,count | ['ann', 3]; ['bob', 3]; ['fay', 1]"},
      {"SELECT dept, SUM(salary), AVG(salary), MIN(name), MAX(salary) FROM t GROUP BY dept", kStaff,
       "dept,sum,avg,min,max | ['eng', 370, 123.33333333333333, 'ann', 150]; "
       "['ops', 280, 93.33333333333333, 'bob', 95]; ['hr', 70, 70, 'fay', 70]"},
      // Expressions over aggregates and group keys.
      {"SELECT coalesce(dept, '-') AS d, MAX(salary) - MIN(salary) AS spread FROM t "
       "GROUP BY dept",
       kStaff, "d,spread | ['eng', 50]; ['ops', 5]; ['hr', 0]"},
      {"SELECT coalesce(g, 'z'), COUNT(*) FROM t GROUP BY coalesce(g, 'z')",
       R"([{"g":"a"},{},{"g":"a"},{"g":null}])", "coalesce,count | ['a', 2]; ['z', 2]"},
      // HAVING, with the aggregate anywhere in the tree.
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 5", R"([{},{},{}])", "count |"},
      {"SELECT dept FROM t GROUP BY dept HAVING COUNT(*) BETWEEN 2 AND 3 AND MAX(salary) > 96",
       kStaff, "dept | ['eng']"},
      {"SELECT dept FROM t GROUP BY dept HAVING SUM(salary) IN (70, 280)", kStaff,
       "dept | ['ops']; ['hr']"},
      {"SELECT dept FROM t GROUP BY dept HAVING dept LIKE 'e%' OR COUNT(*) = 1", kStaff,
       "dept | ['eng']; ['hr']"},
      // ORDER BY over groups: NULL last ascending, first descending; ties keep group order.
      {"SELECT g, SUM(x) FROM t GROUP BY g ORDER BY SUM(x) DESC",
       R"([{"g":"a","x":1},{"g":"b"},{"g":"c","x":5}])", "g,sum | ['b', NULL]; ['c', 5]; ['a', 1]"},
      {"SELECT g, SUM(x) FROM t GROUP BY g ORDER BY SUM(x)",
       R"([{"g":"a","x":1},{"g":"b"},{"g":"c","x":5}])", "g,sum | ['a', 1]; ['c', 5]; ['b', NULL]"},
      {"SELECT g FROM t GROUP BY g ORDER BY COUNT(*)",
       R"([{"g":"a"},{"g":"b"},{"g":"b"},{"g":"c"},{"g":"d"},{"g":"d"}])",
       "g | ['a']; ['c']; ['b']; ['d']"},
      {"SELECT dept FROM t GROUP BY dept ORDER BY dept LIMIT 1 OFFSET 1", kStaff, "dept | ['hr']"},
      // DISTINCT over the output rows.
      {"SELECT DISTINCT COUNT(*) FROM t GROUP BY g",
       R"([{"g":1},{"g":2},{"g":2},{"g":3},{"g":4},{"g":4}])", "count | [1]; [2]"},
      // Errors.
      {"SELECT *, COUNT(*) FROM t", R"([{}])",
       "unsupported: `*` cannot be combined with aggregates or GROUP BY"},
      {"SELECT g FROM t GROUP BY g + 1", R"([{"g":"x"}])",
       "type error: cannot apply arithmetic to String and Int"},
      {"SELECT COUNT(*) FROM t HAVING SUM(x)", R"([{"x":1}])",
       "type error: expected boolean, found Int"},
      {"SELECT SUM(DISTINCT x) FROM t GROUP BY g", R"([{"g":1,"x":1}])",
       "unsupported: DISTINCT aggregate arguments are supported for COUNT only"},
  };
  // The SQL is added to the failure message because one assertion serves the whole table.
  for (const Case& c : cases) EXPECT_EQ(run(c.sql, c.docs), c.want) << c.sql;
}

TEST(GroupByTest, UnfinishedLeavesOrderAndLimitsButDeduplicates) {
  // Groups a, b and c hold 1, 2 and 1 rows.
  const char* rows = R"([{"g":"a"},{"g":"b"},{"g":"b"},{"g":"c"}])";
  // Finished, this would be the single row 'c'. Unfinished, the groups stay in first-appearance
  // order and uncut.
  EXPECT_EQ(run("SELECT g FROM t GROUP BY g ORDER BY g DESC LIMIT 1", rows, false),
            "g | ['a']; ['b']; ['c']");
  // The counts 1, 2, 1 lose their duplicate, while LIMIT 1 has no effect.
  EXPECT_EQ(run("SELECT DISTINCT COUNT(*) FROM t GROUP BY g LIMIT 1", rows, false),
            "count | [1]; [2]");
}

TEST(GroupByTest, TopRowsPerGroup) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // Without ASC the ranking is descending. TOP 2 BY salary takes 150 and 120 from eng, both 95s
  // from ops with eve ahead of gus, and the one row hr has. With HAVING COUNT(*) > 1 the hr group
  // goes as a whole, so fay is missing from the TOP 1 result.
  const std::vector<Case> cases = {
      {"SELECT dept, name, salary FROM t GROUP BY dept TOP 2 BY salary",
       "dept,name,salary | ['eng', 'cid', 150]; ['eng', 'ann', 120]; ['ops', 'eve', 95]; "
       "['ops', 'gus', 95]; ['hr', 'fay', 70]"},
      {"SELECT dept, name FROM t GROUP BY dept TOP 2 BY salary ASC",
       "dept,name | ['eng', 'dee']; ['eng', 'ann']; ['ops', 'bob']; ['ops', 'eve']; "
       "['hr', 'fay']"},
      // HAVING filters groups; the pipeline then orders and cuts the kept rows.
      {"SELECT name FROM t GROUP BY dept TOP 1 BY salary HAVING COUNT(*) > 1 ORDER BY name",
       "name | ['cid']; ['eve']"},
      {"SELECT * FROM t GROUP BY dept TOP 1 BY salary LIMIT 1",
       "dept,name,salary | ['eng', 'cid', 150]"},
      {"SELECT name, COUNT(*) FROM t GROUP BY dept TOP 2 BY salary",
       "unsupported: With GROUP BY ... TOP the output is the groups' rows, not aggregates \u2014 "
       "drop the aggregate or the TOP clause"},
      {"SELECT name FROM t GROUP BY dept TOP 2 BY SUM(salary)",
       "unsupported: TOP ... BY ranks individual rows \u2014 the ranking expression cannot "
       "contain an aggregate"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.sql, kStaff), c.want) << c.sql;
  // No rows form no groups, so only the column name is left.
  EXPECT_EQ(run("SELECT name FROM t GROUP BY dept TOP 2 BY salary", "[]"), "name |");
}

// Uses one input twice under the same budget, changing only how many groups it falls into.
TEST(GroupByTest, ManyGroupsFailOnTheByteBudget) {
  std::string json = "[";
  // Each row gets its own g from 0 to 199, so GROUP BY g makes 200 groups.
  for (int i = 0; i < 200; ++i)
    json += (i ? "," : "") + std::string(R"({"g":)") + std::to_string(i) + "}";
  json += "]";
  {
    // The meter is armed in a block of its own so that the second half starts from a fresh count.
    // The 4096 is the byte limit that the error message repeats.
    auto armed = scan_meter::arm(0, 4096, 0);
    EXPECT_EQ(run("SELECT g, COUNT(*) FROM t GROUP BY g", json),
              "resource limit: scan result exceeded 4096 bytes materialized: add a LIMIT, narrow "
              "the projection/filter, or raise storage.scan_byte_budget");
  }
  {
    // A few groups over the same rows stay inside the same budget.
    auto armed = scan_meter::arm(0, 4096, 0);
    // The key g - g is 0 for each row, so the 200 rows make one group.
    EXPECT_EQ(run("SELECT COUNT(*) FROM t GROUP BY g - g", json), "count | [200]");
  }
}

TEST(GroupByTest, ProjectionColumnsOfGroupedStatements) {
  // Keeps two answers apart that are easy to confuse: "none" means no column list can be given,
  // while an empty string means the list exists and is empty.
  auto cols = [](const std::string& sql) -> std::string {
    auto c = group_by_projection_columns(parse_select(sql));
    if (!c) return "none";
    std::string out;
    for (const auto& name : *c) out += (out.empty() ? "" : ",") + name;
    return out;
  };
  // The names come from a std::set, so they are listed alphabetically and not in the order of the
  // clauses.
  EXPECT_EQ(cols("SELECT a, SUM(b.c) FROM t WHERE d > 0 GROUP BY a ORDER BY e"), "a,b,d,e");
  // Grouped, yet no column is needed: an empty set, not "none".
  EXPECT_EQ(cols("SELECT COUNT(*) FROM t"), "");
  EXPECT_EQ(cols("SELECT COUNT(x) FROM t HAVING MAX(y) > 1"), "x,y");
  // From here on each statement breaks one condition for having a list: no grouping, a `*`, a
  // join, TOP … BY, a UNION.
  EXPECT_EQ(cols("SELECT a FROM t"), "none");
  EXPECT_EQ(cols("SELECT *, COUNT(*) FROM t"), "none");
  EXPECT_EQ(cols("SELECT a, COUNT(*) FROM t JOIN u ON t.a = u.a GROUP BY a"), "none");
  EXPECT_EQ(cols("SELECT a FROM t GROUP BY a TOP 1 BY b"), "none");
  EXPECT_EQ(cols("SELECT COUNT(*) FROM t UNION SELECT COUNT(*) FROM u"), "none");
}

TEST(GroupByTest, FindsAggregatesAnywhereInATree) {
  struct Case {
    const char* expr;
    bool has;
  };
  // Puts the aggregate under different kinds of node, and on both sides of IN, so that a tree walk
  // that forgets one operand fails on a case of its own.
  const std::vector<Case> cases = {
      {"a + 1", false},
      {"lower(a)", false},
      {"-COUNT(*)", true},
      {"NOT MAX(a)", true},
      {"1 + SUM(a)", true},
      {"MIN(a) IS NULL", true},
      {"a IN (1, MAX(b))", true},
      {"MAX(b) IN (1, 2)", true},
      {"a BETWEEN 0 AND MAX(b)", true},
      {"a LIKE MAX(b)", true},
      {"coalesce(a, lower(SUM(b)))", true},
  };
  for (const Case& c : cases) {
    // The expression is copied out because the parsed Select is a temporary that ends with this
    // statement.
    const Expr e = parse_select(std::string("SELECT ") + c.expr + " FROM t").items.at(0).expr;
    EXPECT_EQ(contains_aggregate(e), c.has) << c.expr;
  }
  // GROUP BY alone is enough, and so is an aggregate inside a larger expression; ORDER BY alone is
  // not.
  EXPECT_TRUE(is_grouped(parse_select("SELECT a FROM t GROUP BY a")));
  EXPECT_TRUE(is_grouped(parse_select("SELECT 1 + COUNT(*) FROM t")));
  EXPECT_FALSE(is_grouped(parse_select("SELECT a FROM t ORDER BY a")));
}

// COUNT(*) over one row yields one group, which OFFSET 1 then skips. The second statement has no
// grouping and shows that `*` leaves out a hidden column: k is gone and the row with a = 2 comes
// first.
TEST(GroupByTest, ProjectSendsGroupedStatementsToAggregation) {
  EXPECT_EQ(
      render(project(parse_select("SELECT COUNT(*) FROM t LIMIT 1 OFFSET 1"), docs("[{}]"), {})),
      "count |");
  EXPECT_EQ(render(project(parse_select("SELECT * FROM t ORDER BY a DESC LIMIT 1"),
                           docs(R"([{"a":1,"k":0},{"a":2,"k":1}])"), HiddenColumns{"k"})),
            "a | [2]");
}

// Against a model written out here: GROUP BY g with COUNT, SUM, MIN and MAX over random Ints and
// NULLs, groups in first-appearance order, also through HAVING and ORDER BY.
TEST(GroupByTest, MatchesAModelOverRandomRows) {
  // The fixed seed makes each run see the same rows, so a failing round can be repeated.
  std::mt19937_64 rng(3);
  const Select plain =
      parse_select("SELECT g, COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x) FROM t GROUP BY g");
  // The second sort key g differs between groups, so the order is total and LIMIT 4 has one right
  // answer.
  const Select ordered = parse_select(
      "SELECT g, COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x) FROM t GROUP BY g "
      "HAVING COUNT(*) > 1 ORDER BY SUM(x) DESC, g LIMIT 4");
  for (int round = 0; round < 200; ++round) {
    std::vector<Document> rows;
    // `n` counts the rows and `count` those with an x. When `count` is 0, `sum` is still 0 but
    // stands for NULL, and readers of the struct must check for that.
    struct Group {
      std::optional<std::int64_t> g;
      std::int64_t n = 0, count = 0, sum = 0;
      std::optional<std::int64_t> min, max;
    };
    std::vector<Group> model;
    // Maps a key to its position in `model`, which keeps first-appearance order. An empty optional
    // is a key like the others, so rows without g share one group.
    std::map<std::optional<std::int64_t>, std::size_t> index;
    // From 0 to 29 rows, so empty input comes up too.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      Document d;
      std::optional<std::int64_t> g, x;
      // About one row in five lacks g and the rest get 0 to 4, which allows up to six groups,
      // enough for LIMIT 4 to cut.
      if (rng() % 5 != 0) g = static_cast<std::int64_t>(rng() % 5);
      // The cast comes before the subtraction because rng() is unsigned and would wrap below zero.
      // The range is -10 to 10, so a real sum of 0 can occur beside a NULL one.
      if (rng() % 4 != 0) x = static_cast<std::int64_t>(rng() % 21) - 10;
      if (g) d.insert("g", Value::from_int(*g));
      if (x) d.insert("x", Value::from_int(*x));
      rows.push_back(std::move(d));
      // model.size() is the position the new group takes if the key is fresh, so the push_back
      // must follow directly.
      auto [it, fresh] = index.try_emplace(g, model.size());
      if (fresh) model.push_back(Group{g});
      Group& m = model[it->second];
      ++m.n;
      if (x) {
        ++m.count;
        m.sum += *x;
        m.min = m.min ? std::min(*m.min, *x) : *x;
        m.max = m.max ? std::max(*m.max, *x) : *x;
      }
    }
    auto text = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; };
    auto row_text = [&](const Group& m) {
      // A group whose rows all lack x prints NULL for the sum, not 0.
      return "[" + text(m.g) + ", " + std::to_string(m.n) + ", " + std::to_string(m.count) + ", " +
             (m.count ? std::to_string(m.sum) : "NULL") + ", " + text(m.min) + ", " + text(m.max) +
             "]";
    };
    std::string want = "g,count,count,sum,min,max |";
    for (std::size_t i = 0; i < model.size(); ++i) want += (i ? "; " : " ") + row_text(model[i]);
    // `rows` is copied here because the ordered query below still needs it.
    EXPECT_EQ(render(select_aggregate(plain, rows, true)), want) << "round " << round;

    std::vector<Group> kept;
    // HAVING comes first, then the sort, then the cut to four; another order would drop the wrong
    // groups.
    for (const Group& m : model) {
      if (m.n > 1) kept.push_back(m);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Group& a, const Group& b) {
      // An absent sum becomes an empty optional so that it sorts as NULL. Sums 1, NULL and 5 come
      // out as NULL, 5, 1.
      const std::optional<std::int64_t> sa = a.count ? std::optional(a.sum) : std::nullopt;
      const std::optional<std::int64_t> sb = b.count ? std::optional(b.sum) : std::nullopt;
      if (sa != sb) return !sa || (sb && *sa > *sb);        // descending: NULL first
      if (a.g != b.g) return !b.g || (a.g && *a.g < *b.g);  // ascending: NULL last
      return false;
    });
    if (kept.size() > 4) kept.resize(4);
    std::string want_ordered = "g,count,count,sum,min,max |";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      want_ordered += (i ? "; " : " ") + row_text(kept[i]);
    }
    EXPECT_EQ(render(select_aggregate(ordered, std::move(rows), true)), want_ordered)
        << "round " << round;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
