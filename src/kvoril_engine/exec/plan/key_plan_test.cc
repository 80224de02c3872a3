/*
 * Parses short SQL filters and SELECTs and compares the plans derived from them with expected
 * keys, ranges or refusals. Most expected keys come from the same value encoder the planner uses,
 * so those tests check which values are chosen, while a few literal byte strings hold the key
 * layout itself. The tests need no stored data and do not depend on one another.
 */
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/testing/test_driver.h"

#include <gtest/gtest.h>

#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using testing::where;
Bytes key_of(std::vector<Value> values) {
  return Value::from_array(kvoril_types::value::Array(values.begin(), values.end())).encode_key();
}

Value I(std::int64_t i) { return Value::from_int(i); }
Value S(std::string s) { return Value::from_string(std::move(s)); }

const std::vector<std::string> kId{"id"};
const std::vector<std::string> kAB{"a", "b"};

TEST(KeyPlanTest, PointKeyOfEqualityInEitherOrder) {
  // Spelled out in bytes to pin the encoding without help from the encoder: 09 opens the key, 00
  // closes it, and what stands between is the key of Int 5.
  const Bytes want{0x09, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0x05, 0x00};
  for (const char* text : {"id = 5", "5 = id"}) {
    Expr f = where(text);
    EXPECT_EQ(pk_point_key(kId, &f), want) << text;
  }
  struct Case {
    const char* where;
    bool has_point;
  };
  // Four refusals: a bound beside the `=`, a NULL literal, a bound alone, and an `=` on a column
  // outside the key.
  for (const Case& c : {Case{"id = 5 AND id > 3", false}, Case{"id = NULL", false},
                        Case{"id > 5", false}, Case{"a = 1", false}}) {
    Expr f = where(c.where);
    EXPECT_EQ(pk_point_key(kId, &f).has_value(), c.has_point) << c.where;
  }
  // The conjuncts come in reverse, yet the values must follow the order of the key columns.
  Expr both = where("b = 'x' AND a = 1");
  EXPECT_EQ(pk_point_key(kAB, &both), key_of({I(1), S("x")}));
  EXPECT_FALSE(pk_point_key(kAB, nullptr));
}

// The point key is the key of each key column's `=` in column_constraints, when no key column
// has a bound there: the two readings of one filter must agree.
TEST(KeyPlanTest, PointKeyAgreesWithTheColumnConstraints) {
  // Rebuilds the point key from the folded constraints, as an independent second reading to hold
  // against pk_point_key.
  auto from_constraints = [](const std::vector<std::string>& pk,
                             const Expr& f) -> std::optional<Bytes> {
    const ConstraintList list = column_constraints(&f);
    std::vector<Value> values;
    for (const auto& col : pk) {
      const ColConstraint* cc = find_constraint(list, col);
      if (cc == nullptr || cc->lower || cc->upper || !cc->eq) return std::nullopt;
      values.push_back(*cc->eq);
    }
    return key_of(values);
  };
  // A key that repeats a column must get the same value in both positions.
  const std::vector<std::string> kAA{"a", "a"};
  for (const char* text :
       {"id = 1 AND id = 2", "id = 5 AND x > 3", "x = 1 AND id = 'k'", "id BETWEEN 1 AND 1",
        "id = 1 AND id NOT BETWEEN 0 AND 2", "[1, 2] = id", "[1, 2] = id AND id = 3",
        "id = 1 OR id = 2", "id = 1 AND (x = 2 AND id < 9)", "a = 1", "b = 'x' AND a = 1 AND a = 2",
        "a = 1 AND b = 2 AND b >= 2", "a = 1.5 AND b = NULL"}) {
    Expr f = where(text);
    for (const auto* pk : {&kId, &kAB, &kAA}) {
      EXPECT_EQ(pk_point_key(*pk, &f), from_constraints(*pk, f)) << text << " / " << (*pk)[0];
    }
  }
  // Agreement alone would also hold if both readings took the first `=`, so this fixes that the
  // last one wins.
  Expr last = where("id = 1 AND id = 2");
  EXPECT_EQ(pk_point_key(kId, &last), key_of({I(2)}));
}

// Filter shapes the point key reads or must refuse: only top-level AND conjuncts of a bare column
// against a non-NULL literal count, on either side; any bound on a key column refuses.
TEST(KeyPlanTest, PointKeyOfFilterShapes) {
  struct Case {
    const char* where;
    std::optional<Bytes> key;
  };
  // Several cases keep a point although another conjunct is not understood, such as `id = 1 AND
  // NOT id > 3`: the point is still correct because readers apply the filter. Names must match as
  // written, so `ID` and `t.id` do not stand for `id`. `id BETWEEN 2 AND 2` counts as two bounds,
  // not as an `=`.
  const std::vector<Case> cases = {
      {"7 = id AND 5 = id", key_of({I(5)})},
      {"5 < id AND id = 6", std::nullopt},
      {"id = 6 AND 9 >= id", std::nullopt},
      {"(x = 1 AND (id = 2 AND y = 3)) AND z = 4", key_of({I(2)})},
      {"id = 1 OR id = 2", std::nullopt},
      {"id = 1 AND (id = 2 OR x = 3)", key_of({I(1)})},
      {"NOT id = 1", std::nullopt},
      {"id = 1 AND NOT id > 3", key_of({I(1)})},
      {"id IN (1)", std::nullopt},
      {"id IS NULL", std::nullopt},
      {"id = 3 AND id IS NOT NULL", key_of({I(3)})},
      {"id = 3 AND id <> 4", key_of({I(3)})},
      {"CAST(id AS INT) = 1", std::nullopt},
      {"id = CAST(1 AS INT)", std::nullopt},
      {"ID = 1", std::nullopt},
      {"t.id = 1", std::nullopt},
      {"\"id\" = 1", key_of({I(1)})},
      {"id = NULL AND id = 4", key_of({I(4)})},
      {"id = 4 AND id = NULL", key_of({I(4)})},
      {"id BETWEEN 2 AND 2", std::nullopt},
      {"id = 2 AND id NOT BETWEEN 5 AND 6", key_of({I(2)})},
      {"id = 'k' AND id = 2.5", key_of({Value::from_float(2.5)})},
  };
  for (const Case& c : cases) {
    Expr f = where(c.where);
    EXPECT_EQ(pk_point_key(kId, &f), c.key) << c.where;
  }
  // A two-column key needs both columns pinned, and a bound on either one refuses the point.
  for (const char* text : {"a = 1", "b = 2 AND a = 1 AND a < 5", "a = 1 AND b BETWEEN 2 AND 3"}) {
    Expr f = where(text);
    EXPECT_FALSE(pk_point_key(kAB, &f)) << text;
  }
  // The last `=` is picked per column: b moves from 2 to 3 while a keeps 1.
  Expr f = where("b = 2 AND a = 1 AND b = 3");
  EXPECT_EQ(pk_point_key(kAB, &f), key_of({I(1), I(3)}));
}

TEST(KeyPlanTest, PointKeySets) {
  struct Case {
    const char* where;
    std::optional<std::vector<Bytes>> keys;
  };
  // An empty vector and nullopt mean different things here. `id IN (NULL, NULL)` is a plan that
  // reads nothing, while `id IN (1, id2)` is no plan. Unlike the single point, a key set survives
  // a bound on the same column.
  const std::vector<Case> cases = {
      {"id IN (3, 1, 3)", std::vector<Bytes>{key_of({I(1)}), key_of({I(3)})}},
      {"id IN (NULL, NULL)", std::vector<Bytes>{}},
      {"id = 5 AND id > 3", std::vector<Bytes>{key_of({I(5)})}},
      {"id IN (1, id2)", std::nullopt},
      {"id IN (1, 2, 3) AND id = 2", std::vector<Bytes>{key_of({I(2)})}},
      {"id > 3", std::nullopt},
  };
  for (const Case& c : cases) {
    Expr f = where(c.where);
    EXPECT_EQ(pk_point_keys(kId, &f), c.keys) << c.where;
  }
}

TEST(KeyPlanTest, KeySetIsCappedAtOneThousandCombinations) {
  // Lists 0 to n - 1 without repeats, so the number of distinct keys equals the product of the
  // list lengths.
  auto in_list = [](const char* col, int n) {
    std::string s = std::string(col) + " IN (";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
    return s + ")";
  };
  Expr ok = where(in_list("a", 40) + " AND " + in_list("b", 25));
  auto keys = pk_point_keys(kAB, &ok);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1000u);
  EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
  // One more value for a gives 41 * 25 = 1025 combinations, just past the cap that 40 * 25 meets
  // exactly.
  Expr over = where(in_list("a", 41) + " AND " + in_list("b", 25));
  EXPECT_FALSE(pk_point_keys(kAB, &over));
}

TEST(KeyPlanTest, ConstraintsFoldBounds) {
  Expr f = where("a = 1 AND a = 2 AND x > 5 AND x >= 5 AND y >= 5 AND y >= 7 AND z < 3 AND z <= 3");
  ConstraintList list = column_constraints(&f);
  // Eight comparisons fold into four entries, and the indexes below rely on the order of first
  // appearance: a, x, y, z.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].first, "a");
  EXPECT_EQ(*list[0].second.eq, I(2));
  EXPECT_EQ(*list[1].second.lower, I(5));
  EXPECT_FALSE(list[1].second.lower_inclusive);
  EXPECT_EQ(*list[2].second.lower, I(7));
  EXPECT_TRUE(list[2].second.lower_inclusive);
  EXPECT_EQ(*list[3].second.upper, I(3));
  EXPECT_FALSE(list[3].second.upper_inclusive);
  // The BETWEEN must fill both sides of w, and `9 > v` must arrive mirrored as an exclusive upper
  // bound on v.
  Expr between = where("w BETWEEN 1 AND 4 AND 9 > v");
  list = column_constraints(&between);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0].second.lower, I(1));
  EXPECT_EQ(*list[0].second.upper, I(4));
  EXPECT_EQ(*list[1].second.upper, I(9));
  EXPECT_FALSE(list[1].second.upper_inclusive);
}

TEST(KeyPlanTest, PrefixesAndUpperBounds) {
  // With no values the prefix is the opening byte alone, and its upper bound is that byte plus
  // one.
  EXPECT_EQ(index_prefix_n({}, 0), Bytes{0x09});
  EXPECT_EQ(index_upper_bound_n({}, 0), Bytes{0x0A});
  EXPECT_EQ(prefix_upper_bound({0x09, 0x41, 0xFF, 0xFF}), (Bytes{0x09, 0x42}));
  // No key sorts above every extension of an all-FF prefix, and the empty prefix gives no bound
  // either.
  EXPECT_FALSE(prefix_upper_bound({0xFF, 0xFF}));
  EXPECT_FALSE(prefix_upper_bound({}));
  Bytes p = index_prefix_n({I(1), S("a")}, 2);
  Bytes full = key_of({I(1), S("a")});
  EXPECT_EQ(p, Bytes(full.begin(), full.end() - 1));
}

TEST(KeyPlanTest, PrimaryKeyRanges) {
  Expr f = where("a = 1 AND b > 10");
  auto r = pk_prefix_scan_range(kAB, &f);
  ASSERT_TRUE(r);
  // The lower key starts at 10 although the filter says `b > 10`, since this range may include
  // rows the filter drops. The upper key is simply the end of a = 1.
  EXPECT_EQ(r->lower, index_prefix_n({I(1), I(10)}, 2));
  EXPECT_EQ(r->upper, index_upper_bound_n({I(1)}, 1));
  Expr pinned = where("a = 1");
  r = pk_prefix_scan_range(kAB, &pinned);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lower, index_prefix_n({I(1)}, 1));
  // With the first key column free, a bound on the second one cannot narrow the scan.
  Expr second_only = where("b > 10");
  EXPECT_FALSE(pk_prefix_scan_range(kAB, &second_only));
  Expr all = where("a = 1 AND b = 2");
  EXPECT_FALSE(pk_prefix_scan_range(kAB, &all));

  const std::vector<std::string> kK{"k"};
  Expr exact = where("k >= 'm' AND k <= 'p'");
  auto e = pk_prefix_scan_range_exact(kK, &exact);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->lower, index_prefix_n({S("m")}, 1));
  EXPECT_EQ(e->upper, index_upper_bound_n({S("p")}, 1));
  // The literal leads and there is no upper bound, so the range must end at the fixed key and not
  // stay open.
  Expr open = where("'m' <= k");
  e = pk_prefix_scan_range_exact(kK, &open);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->upper, (Bytes{0x09, 0x06}));
  // A condition on v ends exactness, but the wider range ignores it and is still usable.
  Expr extra = where("k >= 'm' AND k <= 'p' AND v = 1");
  EXPECT_FALSE(pk_prefix_scan_range_exact(kK, &extra));
  EXPECT_TRUE(pk_prefix_scan_range(kK, &extra));
  Expr inverted = where("k <= 'a' AND k >= 'b'");
  EXPECT_FALSE(pk_prefix_scan_range_exact(kK, &inverted));
  EXPECT_FALSE(pk_prefix_scan_range(kK, &inverted));
}

TEST(KeyPlanTest, ShapeQuestions) {
  std::vector<Expr> rest;
  std::vector<NegatedEq> neg;
  Expr split = where("c <> 'x' OR c IS NULL");
  EXPECT_TRUE(split_one_negated_eq::collect(split, rest, neg));
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(neg[0].value, S("x"));
  // collect appends to both lists, so they are emptied before the next call.
  rest.clear();
  neg.clear();
  // The shape is the accepted one, but 5 is a number and not one of the exact kinds.
  Expr number = where("c <> 5 OR c IS NULL");
  EXPECT_FALSE(split_one_negated_eq::collect(number, rest, neg));

  std::vector<std::string> heads;
  EXPECT_TRUE(filter_column_heads(where("a.b = 1 AND c > 2 AND a.d < 3"), heads));
  EXPECT_EQ(heads, (std::vector<std::string>{"a", "c"}));
  heads.clear();
  EXPECT_FALSE(filter_column_heads(where("lower(a) = 'x'"), heads));
  std::vector<std::string> cols;
  // This walk keeps full dotted names and goes into call arguments, where filter_column_heads
  // stops.
  collect_filter_columns(where("a.b = 1 AND lower(c) = 'x' AND a.b > 0"), cols);
  EXPECT_EQ(cols, (std::vector<std::string>{"a.b", "c"}));

  // A leading literal and mixed column names are fine as long as each value is a String or a Bool
  // here.
  EXPECT_TRUE(filter_is_conjunctive(where("s >= 'a' AND 'c' > s AND b = true")));
  EXPECT_FALSE(filter_is_conjunctive(where("n > 5")));
  EXPECT_FALSE(filter_is_conjunctive(where("s = 'a' OR s = 'b'")));
}

TEST(KeyPlanTest, KeysetPagingShape) {
  auto select = [](const std::string& sql) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    return std::move(*st->get_if<kvoril_sql::ast::Select>());
  };
  EXPECT_TRUE(plain_pk_page_shape(
      select("SELECT id, v FROM t WHERE v > 1 ORDER BY id LIMIT 10 AFTER (5)")));
  // This and the next two statements each break one rule of the accepted form: a descending order,
  // a `*` item and an OFFSET.
  EXPECT_FALSE(plain_pk_page_shape(select("SELECT id FROM t ORDER BY id DESC LIMIT 10 AFTER (5)")));
  EXPECT_FALSE(plain_pk_page_shape(select("SELECT * FROM t ORDER BY id LIMIT 10 AFTER (5)")));
  EXPECT_FALSE(
      plain_pk_page_shape(select("SELECT id FROM t ORDER BY id LIMIT 10 OFFSET 2 AFTER (5)")));
  // The ordered walk asks only about ORDER BY and the key, so a statement without AFTER serves
  // here.
  auto s = select("SELECT id FROM t ORDER BY id LIMIT 3");
  EXPECT_TRUE(pk_ordered_walk_serves(kId, s.order_by));
  EXPECT_FALSE(pk_ordered_walk_serves({}, s.order_by));
}

}  // namespace
}  // namespace kvoril_engine::exec
