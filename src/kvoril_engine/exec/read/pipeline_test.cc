/*
 * Tests the row pipeline with fixed statements, with randomized sorts checked against a model or
 * for repeatability, and with random statements run both here and by an in-memory SQLite. Inputs
 * are mostly written as JSON text and results rendered to strings, so one comparison covers column
 * names, values, order and error text. The random parts use fixed seeds, so a failing round comes
 * back when the same build runs again. In the SQLite fixture load has to run before check with the
 * same rows, because check only builds the documents for this side.
 */
#include "kvoril_engine/exec/read/pipeline.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::Expr;

// A parse error is recorded as a failure and an empty Select returned, so the calling test goes on
// instead of reading a missing statement. The text must be a SELECT, since the pointer from get_if
// is dereferenced directly.
Select parse_select(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().to_string());
  if (!st) return Select();
  return *st->get_if<Select>();
}

// Each array element must be an object. The array's order becomes the input order that the tie
// expectations depend on.
std::vector<Document> docs(const std::string& json_array) {
  std::vector<Document> out;
  for (const auto& j : nlohmann::json::parse(json_array)) {
    out.push_back(Value::from_json(j).as_document());
  }
  return out;
}

// "[1, NULL, 'x']" per row, rows joined by "; "; an error's display text instead.
std::string render_rows(const std::vector<ValueRow>& rows) {
  std::string out;
  for (const ValueRow& row : rows) {
    if (!out.empty()) out += "; ";
    out += "[";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ", ";
      // Quotes tell the string 'x' from other kinds, but Int 1 and Float 1.0 both render as 1. A
      // test that cares about the difference has to look at debug_string.
      out += row[i].get_string() ? "'" + row[i].to_string() + "'" : row[i].to_string();
    }
    out += "]";
  }
  return out;
}

// Gives the columns, " | ", then the rows, so an empty result still shows its columns, as in "a |
// ". An error's text replaces the whole string, which lets error cases share the same comparison.
std::string render(const PipeResult<ResultSet>& r) {
  if (!r) return r.error().to_string();
  std::string cols;
  for (const auto& c : r->columns) cols += (cols.empty() ? "" : ",") + c;
  return cols + " | " + render_rows(r->rows);
}

// Runs the unsorted path of select_rows with nothing hidden; apply = false plays the part of a
// UNION branch.
std::string run(const std::string& sql, const std::string& json_docs, bool apply = true) {
  return render(select_rows(parse_select(sql), docs(json_docs), false, {}, apply));
}

// Each case goes through select_rows from parsing to rendering. In the LIMIT 2 OFFSET 3 case the
// sort is bounded with k = 5, so 0 to 4 survive the selection, and dropping three of them leaves 3
// and 4.
TEST(RowPipelineTest, SelectsProjectsOrdersAndCuts) {
  struct Case {
    const char* sql;
    const char* docs;
    const char* want;
  };
  const std::vector<Case> cases = {
      // NULLs last ascending, first descending.
      {"SELECT a FROM t ORDER BY a", R"([{"a":3},{"a":null},{"a":1}])", "a | [1]; [3]; [NULL]"},
      {"SELECT a FROM t ORDER BY a DESC", R"([{"a":3},{"a":null},{"a":1}])",
       "a | [NULL]; [3]; [1]"},
      // A missing field sorts as NULL.
      {"SELECT a FROM t ORDER BY a", R"([{"b":1},{"a":2}])", "a | [2]; [NULL]"},
      // Equal keys keep input order, ascending and descending, with and without LIMIT.
      {"SELECT id FROM t ORDER BY k",
       R"([{"k":1,"id":0},{"k":0,"id":1},{"k":1,"id":2},{"k":0,"id":3}])",
       "id | [1]; [3]; [0]; [2]"},
      {"SELECT id FROM t ORDER BY k DESC",
       R"([{"k":1,"id":0},{"k":0,"id":1},{"k":1,"id":2},{"k":0,"id":3}])",
       "id | [0]; [2]; [1]; [3]"},
      {"SELECT id FROM t ORDER BY k LIMIT 3",
       R"([{"k":1,"id":0},{"k":0,"id":1},{"k":1,"id":2},{"k":0,"id":3}])", "id | [1]; [3]; [0]"},
      // Second key breaks ties of the first, in its own direction.
      {"SELECT id FROM t ORDER BY k, id DESC",
       R"([{"k":1,"id":0},{"k":0,"id":1},{"k":1,"id":2},{"k":0,"id":3}])",
       "id | [3]; [1]; [2]; [0]"},
      // Int and Float compare numerically; mixed kinds fall back to the total order.
      {"SELECT a FROM t ORDER BY a", R"([{"a":"x"},{"a":2.5},{"a":1},{"a":true}])",
       "a | [true]; [1]; [2.5]; ['x']"},
      // An expression key.
      {"SELECT a FROM t ORDER BY 0 - a", R"([{"a":1},{"a":3},{"a":2}])", "a | [3]; [2]; [1]"},
      {"SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 3",
       R"([{"a":9},{"a":0},{"a":8},{"a":1},{"a":7},{"a":2},{"a":6},{"a":3},{"a":5},{"a":4}])",
       "a | [3]; [4]"},
      {"SELECT a FROM t LIMIT 2 OFFSET 1", R"([{"a":1},{"a":2},{"a":3},{"a":4}])", "a | [2]; [3]"},
      {"SELECT a FROM t OFFSET 10", R"([{"a":1},{"a":2}])", "a | "},
      // LIMIT 0: expression names stay, `*` expands to nothing.
      {"SELECT a, * FROM t LIMIT 0", R"([{"a":1,"b":2}])", "a | "},
      {"SELECT *, a FROM t", R"([{"a":1},{"b":2}])", "a,b,a | [1, NULL, 1]; [NULL, 2, NULL]"},
      {"SELECT *, * FROM t", R"([{"b":1},{"a":2}])",
       "a,b,a,b | [NULL, 1, NULL, 1]; [2, NULL, 2, NULL]"},
      {"SELECT 1 + 1, lower(name), a.b FROM t", "[]", "expr,lower,a.b | "},
      {"SELECT 1 + 1, coalesce(name, 'x'), a.b FROM t", R"([{"a":{"b":7}}])",
       "expr,coalesce,a.b | [2, 'x', 7]"},
      {"SELECT a AS x, a + 1 AS y FROM t", R"([{"a":1}])", "x,y | [1, 2]"},
      // DISTINCT: OFFSET and LIMIT count distinct rows.
      {"SELECT DISTINCT a FROM t LIMIT 2", R"([{"a":1},{"a":1},{"a":1},{"a":2},{"a":3}])",
       "a | [1]; [2]"},
      {"SELECT DISTINCT a FROM t ORDER BY a LIMIT 1 OFFSET 1",
       R"([{"a":3},{"a":1},{"a":1},{"a":2}])", "a | [2]"},
      // Int 1 and Float 1.0 differ; two NULL rows are one.
      {"SELECT DISTINCT a FROM t", R"([{"a":1},{"a":1.0},{"a":null},{"b":0},{"a":1}])",
       "a | [1]; [1]; [NULL]"},
      {"SELECT DISTINCT a, b FROM t", R"([{"a":1,"b":2},{"a":1,"b":3},{"a":1,"b":2}])",
       "a,b | [1, 2]; [1, 3]"},
      // Errors of keys and items come back whole.
      {"SELECT a FROM t ORDER BY a + 'x'", R"([{"a":1}])",
       "type error: cannot apply arithmetic to Int and String"},
      {"SELECT a + 'x' FROM t", R"([{"a":1}])",
       "type error: cannot apply arithmetic to Int and String"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.sql, c.docs), c.want) << c.sql << " over " << c.docs;
  }
}

TEST(RowPipelineTest, ApplyOffLeavesOrderAndLimitsToTheCaller) {
  const char* rows = R"([{"a":3},{"a":1},{"a":1},{"a":2}])";
  // Neither the sort nor the cut runs, so the rows stay in input order and all four come back
  // despite LIMIT 1.
  EXPECT_EQ(run("SELECT a FROM t ORDER BY a LIMIT 1 OFFSET 1", rows, false),
            "a | [3]; [1]; [1]; [2]");
  // DISTINCT still applies per branch.
  EXPECT_EQ(run("SELECT DISTINCT a FROM t ORDER BY a LIMIT 1", rows, false), "a | [3]; [1]; [2]");
}

TEST(RowPipelineTest, AlreadyOrderedSkipsTheSortButNotTheCut) {
  // The input runs downwards while the statement asks for ascending order, so a sort would be
  // visible: it would give 3 and 4. The expected 4 and 3 are the input without its first row, cut
  // to two.
  Select s = parse_select("SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 1");
  auto r = select_rows(s, docs(R"([{"a":5},{"a":4},{"a":3},{"a":2}])"), true, {}, true);
  EXPECT_EQ(render(r), "a | [4]; [3]");
}

TEST(RowPipelineTest, StarLeavesOutHiddenAndEngineFields) {
  Select s = parse_select("SELECT * FROM t");
  std::vector<Document> in = docs(R"([{"a":1,"__k":2,"b":3}])");
  // This field is left out because of its 0x01 prefix, `__k` because it is in the hidden set. The
  // hex escape ends at `m`, which is no hex digit; a name beginning with a to f would be read as
  // part of the escape.
  in[0].insert("\x01manifest", Value::from_int(9));
  auto r = select_rows(s, std::move(in), false, HiddenColumns{"__k"}, true);
  EXPECT_EQ(render(r), "a,b | [1, 3]");
}

TEST(RowPipelineTest, IntsBeyondDoublePrecisionSortExactly) {
  // 2^53 + 1 and 2^53 are one double apart from nothing: a float comparison calls them equal.
  const char* rows =
      R"([{"a":9007199254740993},{"a":9007199254740992},{"a":9223372036854775807},{"a":9223372036854775806}])";
  // 9007199254740993 has no exact double and rounds to 9007199254740992. Compared as floats the
  // first two rows would tie and keep input order, with the larger one first.
  EXPECT_EQ(run("SELECT a FROM t ORDER BY a", rows),
            "a | [9007199254740992]; [9007199254740993]; [9223372036854775806]; "
            "[9223372036854775807]");
  // Takes the bounded path with k = 1: the heap holds a single entry, and the largest value has to
  // win over a neighbour that is smaller by one.
  EXPECT_EQ(run("SELECT a FROM t ORDER BY a DESC LIMIT 1", rows), "a | [9223372036854775807]");
}

TEST(SortDocsTest, BoundedSortKeepsOnlyTheFirstK) {
  std::vector<Document> d =
      docs(R"([{"a":9},{"a":0},{"a":8},{"a":1},{"a":7},{"a":2},{"a":6},{"a":3},{"a":5},{"a":4}])");
  Select s = parse_select("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(sort_docs(d, s.order_by, true, 5));
  // Only the five smallest survive the selection; they alone are sorted.
  ASSERT_EQ(d.size(), 5u);
  // The five smallest values are 0 to 4, so after sorting each value equals its index.
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].get("a")->as_int(), std::int64_t(i));

  std::vector<Document> all = docs(R"([{"a":2},{"a":1}])");
  // A bound of 0 keeps nothing; it does not mean unbounded.
  ASSERT_TRUE(sort_docs(all, s.order_by, true, 0));
  EXPECT_TRUE(all.empty());
  std::vector<Document> few = docs(R"([{"a":2},{"a":1}])");
  // A bound above the number of documents cuts nothing, and order_positions sorts the full list.
  ASSERT_TRUE(sort_docs(few, s.order_by, true, 5));
  EXPECT_EQ(few.size(), 2u);
}

TEST(SortDocsTest, EvaluationErrorLeavesDocumentsAsTheyWere) {
  // The keys of the first two documents evaluate and the third fails, so the error comes when part
  // of the work is done. Comparing with the copy shows that no document had been moved by then.
  std::vector<Document> d = docs(R"([{"a":2},{"a":1},{"a":"x"}])");
  const std::vector<Document> before = d;
  Select s = parse_select("SELECT a FROM t ORDER BY a + 1");
  auto r = sort_docs(d, s.order_by, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "type error: cannot apply arithmetic to String and Int");
  EXPECT_EQ(d, before);
}

// Against a plain stable sort with a comparator written out here, over Ints and NULLs, where the
// order is consistent: every bound gives the full order's prefix.
TEST(SortDocsTest, MatchesAStableSortFollowedByTruncation) {
  std::mt19937_64 rng(7);
  const std::vector<OrderKey> keys = parse_select("SELECT a FROM t ORDER BY a, b DESC").order_by;
  for (int round = 0; round < 300; ++round) {
    // n can be 0 and k goes up to 44 while n stops at 39, so empty inputs, a bound of 0 and bounds
    // past the end are all within reach.
    const std::size_t n = rng() % 40;
    std::vector<Document> d;
    for (std::size_t i = 0; i < n; ++i) {
      Document doc;
      // With six values for a, three for b and about a quarter of each field left out, ties on
      // both keys are frequent. pos records the input position, which is how the comparison below
      // sees whether ties kept their order.
      if (rng() % 4 != 0) doc.insert("a", Value::from_int(static_cast<std::int64_t>(rng() % 6)));
      if (rng() % 4 != 0) doc.insert("b", Value::from_int(static_cast<std::int64_t>(rng() % 3)));
      doc.insert("pos", Value::from_int(static_cast<std::int64_t>(i)));
      d.push_back(std::move(doc));
    }
    std::vector<Document> model = d;
    // Reads a missing field and an explicit NULL alike as nullopt, matching how an ORDER BY key
    // treats them.
    auto key = [](const Document& doc, const char* name) -> std::optional<std::int64_t> {
      const Value* v = doc.get(name);
      if (v == nullptr || v->is_null()) return std::nullopt;
      return v->as_int();
    };
    std::stable_sort(model.begin(), model.end(), [&](const Document& x, const Document& y) {
      auto xa = key(x, "a"), ya = key(y, "a");
      // Traced with xa NULL and ya = 2: !ya is false and xa is empty, so x does not come first.
      // With the two swapped, !ya is true and the 2 goes ahead of the NULL.
      if (xa != ya) return !ya || (xa && *xa < *ya);  // NULL last
      auto xb = key(x, "b"), yb = key(y, "b");
      if (xb != yb) return !xb || (yb && *xb > *yb);  // descending: NULL first
      return false;
    });
    const bool bounded = rng() % 2 == 0;
    const std::uint64_t k = rng() % 45;
    ASSERT_TRUE(sort_docs(d, keys, bounded, k));
    // The model is cut only after its full sort, so the heap selection is held against the true
    // prefix.
    if (bounded && k < model.size()) model.resize(k);
    ASSERT_EQ(d.size(), model.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      ASSERT_EQ(*d[i].get("pos"), *model[i].get("pos")) << "round " << round << " at " << i;
    }
  }
}

// Mixes where compare is not transitive (a NaN between Ints and Decimals, strings read as
// instants) must still give a permutation, the same one on every run, bounded or not.
TEST(SortDocsTest, InconsistentMixesStayDeterministicPermutations) {
  // The two date strings name the same moment, which is also the timestamp beside them when read
  // as Unix milliseconds. As text the strings differ, so whether two entries count as equal can
  // depend on what each is compared with.
  std::vector<Value> pool = {Value::from_float(std::nan("")),
                             Value::from_int(5),
                             Value::from_decimal(10, 1),
                             Value::from_float(1.5),
                             Value::from_string("2024-01-01T00:00:00Z"),
                             Value::from_string("2024-01-01T05:00:00+05:00"),
                             Value::from_timestamp(1704067200000),
                             Value::from_string("b"),
                             Value(),
                             Value::from_bool(true),
                             Value::from_int(-3)};
  std::mt19937_64 rng(11);
  const std::vector<OrderKey> keys = parse_select("SELECT a FROM t ORDER BY a").order_by;
  for (int round = 0; round < 200; ++round) {
    std::vector<Document> d;
    const std::size_t n = 1 + rng() % 30;
    for (std::size_t i = 0; i < n; ++i) {
      Document doc;
      doc.insert("a", pool[rng() % pool.size()]);
      doc.insert("pos", Value::from_int(static_cast<std::int64_t>(i)));
      d.push_back(std::move(doc));
    }
    const bool bounded = rng() % 2 == 0;
    const std::uint64_t k = rng() % 35;
    // No single right order exists for these mixes, so there is no model here: two copies of one
    // input go through the same call and must come out the same.
    std::vector<Document> first = d, second = d;
    ASSERT_TRUE(sort_docs(first, keys, bounded, k));
    ASSERT_TRUE(sort_docs(second, keys, bounded, k));
    auto positions = [](const std::vector<Document>& sorted) {
      std::vector<std::int64_t> out;
      for (const Document& doc : sorted) out.push_back(doc.get("pos")->as_int());
      return out;
    };
    EXPECT_EQ(positions(first), positions(second));
    // The right length together with distinct pos values shows that no row was repeated, and for
    // an unbounded sort that none was lost.
    ASSERT_EQ(first.size(), bounded ? std::min<std::size_t>(k, n) : n);
    std::vector<std::int64_t> seen = positions(first);
    // Sorting brings equal positions next to each other, so adjacent_find reaching the end means
    // there is no duplicate.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "duplicated row";
  }
}

TEST(DedupRowsTest, KeepsFirstOccurrenceInOrder) {
  std::vector<ValueRow> rows = {
      {Value::from_int(2)},     {Value::from_int(1)}, {Value::from_int(2)}, {Value()}, {Value()},
      {Value::from_float(2.0)}, {Value::from_int(1)}};
  dedup_rows(rows);
  EXPECT_EQ(render_rows(rows), "[2]; [1]; [NULL]; [2]");
  // Int 2 and Float 2.0 both render as 2, so the debug text is needed to show that the last
  // survivor is the float and not a second copy of the first row.
  EXPECT_EQ(rows[3][0].debug_string(), "Float(2.0)");
}

TEST(ApplyOffsetLimitTest, OffsetThenLimit) {
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    const char* want;
  };
  // With offset 2 and limit 5 one of the three rows is left, so the limit changes nothing. The
  // largest possible offset is clamped to 3 before it becomes an iterator step.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "[0]; [1]; [2]"},
      {1, std::nullopt, "[1]; [2]"},
      {5, std::nullopt, ""},
      {std::nullopt, 2, "[0]; [1]"},
      {std::nullopt, 0, ""},
      {2, 5, "[2]"},
      {std::numeric_limits<std::uint64_t>::max(), 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<ValueRow> rows = {{Value::from_int(0)}, {Value::from_int(1)}, {Value::from_int(2)}};
    apply_offset_limit(rows, c.offset, c.limit);
    EXPECT_EQ(render_rows(rows), c.want);
  }
}

TEST(RowPipelineTest, CountsAndNames) {
  EXPECT_EQ(limit_plus_offset(5, 10), 15u);
  EXPECT_EQ(limit_plus_offset(5, std::nullopt), 5u);
  // The room left above the limit is 0, so an offset of 1 saturates; a plain sum would wrap around
  // to 0.
  EXPECT_EQ(limit_plus_offset(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());

  // Only LIMIT is a parameter here and only OFFSET in the second statement: either one alone is
  // enough for the refusal.
  Select bound = parse_select("SELECT a FROM t LIMIT ? OFFSET 2");
  auto r = check_bound_counts(bound.limit_param, bound.offset_param);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "type error: unbound parameter (`?`) in LIMIT/OFFSET");
  Select offset_only = parse_select("SELECT a FROM t OFFSET ?");
  EXPECT_FALSE(check_bound_counts(offset_only.limit_param, offset_only.offset_param));
  EXPECT_TRUE(check_bound_counts(std::nullopt, std::nullopt));

  // Only the outermost node of an expression decides its name. That is why sum(a) + 1 gives "expr"
  // although it contains a sum, and why count(DISTINCT x) is named like count(*).
  Select s = parse_select(
      "SELECT a.b, coalesce(a, 1), count(*), sum(x), avg(x), min(x), max(x), percentile(x, 0.5), "
      "count(DISTINCT x), -a, 'lit', a = 1, sum(a) + 1 FROM t");
  std::string names;
  for (const SelectItem& item : s.items) names += (names.empty() ? "" : ",") + expr_name(item.expr);
  EXPECT_EQ(names, "a.b,coalesce,count,sum,avg,min,max,percentile,count,expr,expr,expr,expr");
}

TEST(FilterRowsTest, KeepsOnlyRowsTheFilterHolds) {
  // Numbers the rows with one-byte keys 0, 1, 2 and so on, so the keys that come back tell which
  // rows were kept.
  auto make = [](const std::string& json) {
    std::vector<Row> rows;
    std::uint8_t key = 0;
    for (Document& d : docs(json)) rows.emplace_back(Bytes{key++}, std::move(d));
    return rows;
  };
  const std::string json = R"([{"a":1},{"a":5},{"b":9},{"a":7}])";
  Expr where = *parse_select("SELECT * FROM t WHERE a > 2").filter;
  auto kept = filter_rows(&where, make(json));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);  // the row without a is NULL, so dropped
  EXPECT_EQ((*kept)[0].first, Bytes{1});
  EXPECT_EQ((*kept)[1].first, Bytes{3});

  auto all = filter_rows(nullptr, make(json));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);

  // The filter parses, but on the first row it gives an Int instead of a boolean. The error arises
  // in evaluation and fails the whole call, with no partial list of rows.
  Expr not_bool = *parse_select("SELECT * FROM t WHERE a + 1").filter;
  auto bad = filter_rows(&not_bool, make(json));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "type error: expected boolean, found Int");
}

// Differential test against SQLite in process: random single-kind columns with NULLs, random
// WHERE, DISTINCT, GROUP BY, HAVING, aggregates, ORDER BY, LIMIT and OFFSET, each statement run
// by SQLite and by filter_rows + project here. Where the designs differ the statement adapts:
// SQLite gets explicit NULLS LAST / NULLS FIRST, LIKE is case-sensitive there too, ties are
// broken by a unique key so the order is total, and statements without ORDER BY compare their
// rows as multisets.
class SqliteDifferentialTest : public ::testing::Test {
 protected:
  // nullopt stands for SQL NULL. One list of these rows feeds both engines, through load on the
  // SQLite side and documents on this one.
  struct TableRow {
    std::int64_t id;
    std::optional<std::int64_t> a;
    std::optional<std::string> b;
    std::optional<double> c;
  };

  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("PRAGMA case_sensitive_like = ON");
  }
  void TearDown() override { sqlite3_close(db_); }

  // The ASSERT macros here and in load and check leave only the helper they stand in, not the test
  // body, which is why the test asks HasFailure after each round.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }

  void load(const std::vector<TableRow>& rows) {
    // Starting from a fresh table means that only the current round's rows are present. The REAL
    // column matters too: a value such as 3.0 reads back as a float and not as an integer.
    exec("DROP TABLE IF EXISTS t");
    exec("CREATE TABLE t (id INTEGER, a INTEGER, b TEXT, c REAL)");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &st, nullptr),
              SQLITE_OK);
    for (const TableRow& r : rows) {
      sqlite3_bind_int64(st, 1, r.id);
      r.a ? sqlite3_bind_int64(st, 2, *r.a) : sqlite3_bind_null(st, 2);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
      // depend on how long r lives; -1 lets it find the length from the terminator.
      r.b ? sqlite3_bind_text(st, 3, r.b->c_str(), -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, 3);
      r.c ? sqlite3_bind_double(st, 4, *r.c) : sqlite3_bind_null(st, 4);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      // A statement that has been stepped must be reset before it can be bound again. Old bindings
      // survive the reset, so every column is bound anew for each row, NULLs included.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }

  // Seventeen significant digits tell any two different finite doubles apart, so comparing these
  // strings compares the values exactly. The prefix keeps Float 2 distinct from Int 2.
  static std::string cell_of_double(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "f:%.17g", d);
    return buf;
  }

  std::vector<std::string> sqlite_rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    if (st == nullptr) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        row += i ? " " : "";
        // SQLite types each value and not the column, so the kind is asked for cell by cell.
        // Written as a prefix it makes the comparison cover kinds as well: SUM(a) has to be an
        // integer and AVG(a) a float on both sides.
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row += "i:" + std::to_string(sqlite3_column_int64(st, i));
            break;
          case SQLITE_FLOAT:
            row += cell_of_double(sqlite3_column_double(st, i));
            break;
          case SQLITE_TEXT:
            row += "s:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            break;
          default:
            row += "N";
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

  // Has to write exactly the cell format of sqlite_rows, since check compares the finished
  // strings.
  static std::vector<std::string> our_rows(const ResultSet& rs) {
    std::vector<std::string> out;
    for (const ValueRow& r : rs.rows) {
      std::string row;
      for (std::size_t i = 0; i < r.size(); ++i) {
        row += i ? " " : "";
        if (const auto* n = r[i].get_int()) {
          row += "i:" + std::to_string(*n);
        } else if (const auto* f = r[i].get_float()) {
          row += cell_of_double(*f);
        } else if (const auto* t = r[i].get_string()) {
          row += "s:" + *t;
        } else if (r[i].is_null()) {
          row += "N";
        } else {
          // A kind outside the four above gets a mark that sqlite_rows never writes, so it shows
          // up as a mismatch with its debug text.
          row += "?" + r[i].debug_string();
        }
      }
      out.push_back(row);
    }
    return out;
  }

  // Gives 0 to n - 1, and n must be positive because it is the divisor. Used as a condition,
  // pick(5) is false about one time in five.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // The result refers into v. Callers pass braced lists, whose temporary vector ends with the full
  // expression, so they have to copy the value at once. v must not be empty.
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[pick(static_cast<int>(v.size()))];
  }

  std::vector<TableRow> random_rows() {
    std::vector<TableRow> rows;
    // Between 0 and 25 rows: empty tables take part, and the one-byte row keys made in check
    // cannot wrap.
    const int n = pick(26);
    for (int i = 0; i < n; ++i) {
      TableRow r{i, {}, {}, {}};
      // a lies between -4 and 4, close to the constants in predicate, so comparisons tend to split
      // the rows. Each of the three columns is NULL about one time in five.
      if (pick(5)) r.a = pick(9) - 4;
      if (pick(5)) r.b = one_of<std::string>({"x", "y", "xa", "Y", "ab", "z"});
      // All of these are multiples of 0.25, which doubles hold exactly, so a sum over the few rows
      // here is the same whatever order an engine adds them in.
      if (pick(5)) r.c = one_of<double>({-2.0, 0.5, 1.25, 3.0, 1.5});
      rows.push_back(r);
    }
    return rows;
  }

  // Each NULL becomes a missing field or an explicit NULL, which read alike.
  std::vector<Document> documents(const std::vector<TableRow>& rows) {
    // Draws from rng_ to choose between the two forms of NULL, so two calls with the same rows may
    // build different documents. For b only the missing field is used.
    std::vector<Document> out;
    for (const TableRow& r : rows) {
      Document d;
      d.insert("id", Value::from_int(r.id));
      if (r.a) {
        d.insert("a", Value::from_int(*r.a));
      } else if (pick(2)) {
        d.insert("a", Value());
      }
      if (r.b) d.insert("b", Value::from_string(*r.b));
      if (r.c) {
        d.insert("c", Value::from_float(*r.c));
      } else if (pick(2)) {
        d.insert("c", Value());
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  std::string predicate(int depth) {
    // Nesting stops at depth 2, so one predicate has at most four simple conditions. The
    // parentheses keep each operand whole whatever the precedence of AND, OR and NOT.
    if (depth < 2 && pick(3) == 0) {
      switch (pick(3)) {
        case 0:
          return "(" + predicate(depth + 1) + ") AND (" + predicate(depth + 1) + ")";
        case 1:
          return "(" + predicate(depth + 1) + ") OR (" + predicate(depth + 1) + ")";
        default:
          return "NOT (" + predicate(depth + 1) + ")";
      }
    }
    const std::string k = std::to_string(pick(7) - 3);
    switch (pick(11)) {
      case 0:
        return "a > " + k;
      case 1:
        return "a = " + k;
      case 2:
        return "a + 1 <= " + k;
      case 3:
        return one_of<std::string>({"b = 'x'", "b < 'y'", "b >= 'Y'", "b <> 'ab'"});
      case 4:
        return one_of<std::string>({"c > 1", "c <= 0.5", "c = 1.25", "c * 2 < a"});
      case 5:
        return one_of<std::string>({"a IS NULL", "b IS NOT NULL", "c IS NULL"});
      case 6:
        return "a BETWEEN " + k + " AND " + std::to_string(pick(5));
      // The upper bound is 0 to 4 and may lie below the lower one, as in BETWEEN 3 AND 0, which no
      // value satisfies.
      case 7:
        return "a IN (" + k + ", 2, -1)";
      case 8:
        return one_of<std::string>({"b LIKE 'x%'", "b LIKE '_'", "b NOT LIKE '%a%'"});
      case 9:
        // Division by zero gives NULL in SQLite, so this condition holds for every row there and
        // has to hold here too, not raise an error.
        return "a / 0 IS NULL";
      default:
        return "b IN ('x', 'z')";
    }
  }

  // One ORDER BY key in both dialects.
  static std::pair<std::string, std::string> order_key(const std::string& expr, bool desc) {
    // SQLite sorts NULL below every other value by default, first when ascending and last when
    // descending. That is the reverse of the order here, so both directions need the clause.
    return {expr + (desc ? " DESC" : ""), expr + (desc ? " DESC NULLS FIRST" : " ASC NULLS LAST")};
  }

  // ordered tells check whether the row order is part of the result or only the set of rows with
  // their counts.
  struct Statement {
    std::string ours, theirs;
    bool ordered = false;
  };

  Statement plain_statement() {
    const std::string where = pick(3) ? " WHERE " + predicate(0) : "";
    const bool distinct = pick(4) == 0;
    std::vector<std::string> cols = {"a", "b", "c", "id"};
    if (!distinct) cols.push_back("a + 1");
    std::shuffle(cols.begin(), cols.end(), rng_);
    // Keeps the first few columns of the shuffled list: one to three under DISTINCT, otherwise one
    // to four.
    cols.resize(1 + pick(distinct ? 3 : 4));
    std::string list;
    for (const auto& c : cols) list += (list.empty() ? "" : ", ") + c;
    Statement s;
    s.ours = s.theirs =
        std::string("SELECT ") + (distinct ? "DISTINCT " : "") + list + " FROM t" + where;
    std::vector<std::pair<std::string, std::string>> keys;
    if (distinct && pick(2)) {
      // Every selected column is a key, so distinct rows are totally ordered.
      for (const auto& c : cols) keys.push_back(order_key(c, pick(2)));
    } else if (!distinct && pick(5) < 3) {
      // The same expression may be drawn for both keys, in which case the second never decides
      // anything.
      for (int i = 0, n = 1 + pick(2); i < n; ++i) {
        keys.push_back(order_key(one_of<std::string>({"a", "b", "c", "a + c"}), pick(2)));
      }
      // id differs in every row, so the order has no ties left. Without that, LIMIT could keep
      // different rows in the two engines.
      keys.push_back(order_key("id", false));
    }
    append_order_and_limits(s, keys);
    return s;
  }

  Statement grouped_statement() {
    const std::string where = pick(3) ? " WHERE " + predicate(0) : "";
    // Without GROUP BY the whole table is one group, which yields a row even when WHERE lets
    // nothing through, unless HAVING rejects it.
    const bool grouped = pick(5) != 0;
    const std::string g = one_of<std::string>({"a", "b", "c"});
    std::vector<std::string> aggs = {"COUNT(*)", "COUNT(b)", "SUM(a)",           "SUM(c)",
                                     "AVG(a)",   "AVG(c)",   "MIN(b)",           "MAX(a)",
                                     "MIN(c)",   "MAX(b)",   "COUNT(DISTINCT a)"};
    std::shuffle(aggs.begin(), aggs.end(), rng_);
    aggs.resize(1 + pick(3));
    std::string list = grouped ? g : "";
    for (const auto& a : aggs) list += (list.empty() ? "" : ", ") + a;
    Statement s;
    s.ours = s.theirs = "SELECT " + list + " FROM t" + where + (grouped ? " GROUP BY " + g : "");
    // The aggregate in HAVING is drawn independently of the select list, so it is often one that
    // the statement does not output.
    if (pick(5) < 2) {
      const std::string having =
          " HAVING " +
          one_of<std::string>({"COUNT(*) > " + std::to_string(pick(4)),
                               "SUM(a) > " + std::to_string(pick(5) - 2), "MIN(b) < 'y'",
                               "MAX(c) >= 1.5", "COUNT(c) = 0 OR AVG(a) < 0"});
      s.ours += having;
      s.theirs += having;
    }
    std::vector<std::pair<std::string, std::string>> keys;
    if (grouped && pick(2)) {
      keys.push_back(order_key(one_of(aggs), pick(2)));
      // There is one row per value of g, so this last key settles ties between equal aggregates.
      // Ungrouped statements return at most one row and need no order.
      keys.push_back(order_key(g, pick(2)));
    }
    append_order_and_limits(s, keys);
    return s;
  }

  void append_order_and_limits(Statement& s,
                               const std::vector<std::pair<std::string, std::string>>& keys) {
    // Without keys no LIMIT is added either: each engine could then keep different rows, and
    // sorting both results in check would not make up for that.
    if (keys.empty()) return;
    s.ordered = true;
    std::string ours, theirs;
    for (const auto& [o, t] : keys) {
      ours += (ours.empty() ? " ORDER BY " : ", ") + o;
      theirs += (theirs.empty() ? " ORDER BY " : ", ") + t;
    }
    s.ours += ours;
    s.theirs += theirs;
    if (pick(2)) {
      // The limit is 0 to 7 and the offset 0 to 5, so empty results and offsets past the end both
      // come up.
      std::string cut = " LIMIT " + std::to_string(pick(8));
      if (pick(2)) cut += " OFFSET " + std::to_string(pick(6));
      s.ours += cut;
      s.theirs += cut;
    }
  }

  void check(const std::vector<TableRow>& rows, const Statement& s) {
    Select select = parse_select(s.ours);
    std::vector<Row> gathered;
    std::uint8_t key = 0;
    for (Document& d : documents(rows)) gathered.emplace_back(Bytes{key++}, std::move(d));
    // Applies WHERE separately because project does not look at it. A statement without WHERE
    // passes a null filter, which keeps every row.
    auto kept = filter_rows(select.filter ? &*select.filter : nullptr, std::move(gathered));
    ASSERT_TRUE(kept) << s.ours << ": " << kept.error().to_string();
    std::vector<Document> docs;
    for (Row& r : *kept) docs.push_back(std::move(r.second));
    auto ours = project(select, std::move(docs), {});
    ASSERT_TRUE(ours) << s.ours << ": " << ours.error().to_string();
    std::vector<std::string> mine = our_rows(*ours), theirs = sqlite_rows(s.theirs);
    // Without ORDER BY neither engine promises a sequence, so both lists are sorted; repeated rows
    // still have to occur equally often.
    if (!s.ordered) {
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(mine, theirs) << s.ours << "\n  sqlite: " << s.theirs;
  }

  sqlite3* db_ = nullptr;
  // Rows, documents and statements all draw from this one generator, so adding or removing a
  // single draw changes every case after it.
  std::mt19937_64 rng_{2026};
};

TEST_F(SqliteDifferentialTest, RandomStatementsAgree) {
  // Makes 150 tables with 12 statements each, 1800 comparisons in all.
  for (int round = 0; round < 150; ++round) {
    const std::vector<TableRow> rows = random_rows();
    load(rows);
    for (int i = 0; i < 6; ++i) {
      check(rows, plain_statement());
      check(rows, grouped_statement());
    }
    // Stops after the first round with a mismatch, which keeps the output to the statements run
    // over one table.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
