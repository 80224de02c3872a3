/*
 * Runs the binder and its companion rewrites on parsed SQL and compares the result, mostly as
 * debug text. The tests cover parameter counting, binding and its errors, fixing now() to one
 * instant, select aliases, column references, and replacing variables and functions by values.
 * bind() returns a new statement and leaves its source alone, while the resolve, substitute and
 * mutate calls change the tree they are given, so those tests read the same object afterwards. The
 * expected strings depend on the exact debug form of the syntax tree.
 */
#include "kvoril_sql/bind.h"

#include <gtest/gtest.h>

#include "kvoril_sql/parser.h"

namespace kvoril_sql::bind {
namespace {

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The ShowTables fallback gives the caller a valid statement, so the test runs on and
// reports its other mismatches too.
Statement parsed(std::string_view sql) {
  auto r = parser::parse(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Statement(Statement::ShowTables{});
}

// Folds both outcomes into one string. The "bound: " prefix makes an unexpected success fail the
// comparison and show the statement that was produced.
std::string bind_error(std::string_view sql, std::vector<Value> values) {
  auto r = bind::bind(parsed(sql), values);
  return r ? "bound: " + r->debug_string() : r.error().to_string();
}

TEST(SqlBinder, ParamCountAndPreparability) {
  struct Case {
    const char* sql;
    bool preparable;
    std::size_t count;
  };
  // Counts add up over all clauses: a filter, a limit and an offset parameter give 3. Parameters
  // inside EXPLAIN and in the second branch of a UNION count as well, but the one in
  // count(distinct ?) does not.
  const Case cases[] = {
      {"select a from t", true, 0},
      {"select a from t where a = ? and b = ?", true, 2},
      {"select a from t where a = ? limit ? offset ?", true, 3},
      {"explain select a from t where a = ?", true, 1},
      {"insert into t (a, b) values (?, ?) on conflict do update set a = ?", true, 3},
      {"update t set a = ? where b = ?", true, 2},
      {"delete from t where a = ?", true, 1},
      {"call p(?, 1)", true, 1},
      {"select count(distinct ?) from t", true, 0},
      {"show tables", false, 0},
      {"begin", false, 0},
      {"select a from t union select b from u where b = ?", true, 1},
  };
  for (const auto& c : cases) {
    ParamCount pc = param_count(parsed(c.sql));
    EXPECT_EQ(pc.preparable, c.preparable) << c.sql;
    EXPECT_EQ(pc.count, c.count) << c.sql;
  }
  // Indexes 0 and 2 without 1 still need three values.
  Statement gap(ast::Delete{"t", Expr::binary(ast::BinaryOp::And, Expr::parameter(0),
                                              Expr::parameter(2))});
  EXPECT_EQ(param_count(gap).count, 3u);
}

TEST(SqlBinder, Errors) {
  EXPECT_EQ(bind_error("select a from t", {Value::from_int(1)}),
            "statement expects 0 parameters, got 1");
  EXPECT_EQ(bind_error("select a from t where a = ?", {}),
            "statement expects 1 parameters, got 0");
  // Zero values would match a count of zero, so this shows that the statement kind is reported
  // rather than an arity error.
  EXPECT_EQ(bind_error("show tables", {}), "statement kind cannot be prepared");
  // A negative integer gets the same message as a wrong type, and the message names the type of
  // the value, not the value itself.
  EXPECT_EQ(bind_error("select a from t limit ?", {Value::from_int(-1)}),
            "LIMIT parameter must be a non-negative integer, got Int");
  EXPECT_EQ(bind_error("select a from t limit ?", {Value::from_string("5")}),
            "LIMIT parameter must be a non-negative integer, got String");
  // Even a whole float such as 1.0 is refused; it is not converted to an integer.
  EXPECT_EQ(bind_error("select a from t offset ?", {Value::from_float(1.0)}),
            "OFFSET parameter must be a non-negative integer, got Float");
}

TEST(SqlBinder, BindsValuesIntoACopy) {
  // Parameters are numbered in the order they appear: 0 is compared with a, 1 stands in the list
  // next to the literal 3, 2 is the limit and 3 the offset.
  Statement src = parsed("explain select a from t where a = ? and b in (?, 3) limit ? offset ?");
  std::vector<Value> values = {Value::from_string("x"), Value::from_int(2), Value::from_int(5),
                               Value::from_int(0)};
  auto r = bind::bind(src, values);
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& sel = *r->get_if<Statement::Explain>()->statement->get_if<Select>();
  EXPECT_EQ(sel.limit, 5u);
  EXPECT_EQ(sel.offset, 0u);
  // Binding moves the limit and offset from a parameter index to a plain number, so the index must
  // be cleared once the number is set.
  EXPECT_FALSE(sel.limit_param || sel.offset_param);
  EXPECT_EQ(sel.filter->debug_string(),
            "Binary { op: And, left: Binary { op: Eq, left: Column(\"a\"), right: "
            "Literal(String(\"x\")) }, right: InList { expr: Column(\"b\"), list: "
            "[Literal(Int(2)), Literal(Int(3))], negated: false } }");
  // The source keeps its parameters.
  const auto& orig = *src.get_if<Statement::Explain>()->statement->get_if<Select>();
  EXPECT_EQ(orig.limit_param, 2);
  EXPECT_NE(orig.filter->debug_string().find("Parameter(0)"), std::string::npos);

  // With a count of 0 an empty value list is accepted, and the parameter under DISTINCT stays in
  // the bound statement as Parameter(0).
  auto count = bind::bind(parsed("select count(distinct ?) from t"), {});
  ASSERT_TRUE(count);
  EXPECT_NE(count->debug_string().find("Distinct(Parameter(0))"), std::string::npos);
}

TEST(SqlBinder, ResolveNowFixesOneInstant) {
  Statement s = parsed(
      "select now(), now(1), current_time() from t where ts < now() union select now() from u");
  // Only now() without arguments becomes the given timestamp. now(1) and current_time() stay
  // calls, while the filter and the UNION branch receive the same instant as the select list.
  resolve_now(s, 1700000000000);
  const auto& sel = *s.get_if<Select>();
  EXPECT_EQ(sel.items[0].expr.debug_string(), "Literal(Timestamp(1700000000000))");
  EXPECT_EQ(sel.items[1].expr.debug_string(), "Func { name: \"now\", args: [Literal(Int(1))] }");
  EXPECT_EQ(sel.items[2].expr.debug_string(), "Func { name: \"current_time\", args: [] }");
  EXPECT_EQ(sel.filter->debug_string(),
            "Binary { op: Lt, left: Column(\"ts\"), right: Literal(Timestamp(1700000000000)) }");
  EXPECT_EQ(sel.set_ops[0].select.items[0].expr.debug_string(),
            "Literal(Timestamp(1700000000000))");
}

TEST(SqlBinder, SelectAliases) {
  // Returns the Select by value, since the statement that owns it ends with the lambda.
  auto resolved = [](std::string_view sql) {
    Statement s = parsed(sql);
    resolve_select_aliases(*s.get_if<Select>());
    return *s.get_if<Select>();
  };
  Select a = resolved("select x as y from t order by y");
  EXPECT_EQ(a.order_by[0].expr.debug_string(), "Column(\"x\")");
  // WHERE is left alone: y stays a column there, although ORDER BY y above turned into x.
  Select b = resolved("select x as y from t where y > 1");
  EXPECT_EQ(b.filter->debug_string(),
            "Binary { op: Gt, left: Column(\"y\"), right: Literal(Int(1)) }");
  // Alias d is replaced by b * 2 in both GROUP BY and HAVING. Alias a stands for a + 1, which
  // names a itself, so a stays a plain column in both places.
  Select c = resolved("select a + 1 as a, b * 2 as d from t group by a, d having d > a");
  EXPECT_EQ(c.group_by[0].debug_string(), "Column(\"a\")");  // self-reference stays
  EXPECT_EQ(c.group_by[1].debug_string(),
            "Binary { op: Mul, left: Column(\"b\"), right: Literal(Int(2)) }");
  EXPECT_EQ(c.having->debug_string(),
            "Binary { op: Gt, left: Binary { op: Mul, left: Column(\"b\"), right: "
            "Literal(Int(2)) }, right: Column(\"a\") }");
  // A replaced subtree is not walked again: d's expression names b, itself an alias here.
  Select d = resolved("select x as b, b + 1 as d from t having d > 0");
  EXPECT_EQ(d.having->debug_string(),
            "Binary { op: Gt, left: Binary { op: Add, left: Column(\"b\"), right: "
            "Literal(Int(1)) }, right: Literal(Int(0)) }");
}

TEST(SqlBinder, ColumnRefs) {
  // Column a is used twice but listed once, at its first position.
  EXPECT_EQ(column_refs(parsed("select a, b from t where a > 1")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(column_refs(parsed("insert into t (c) values (1)")).empty());
  // The assignment target x is not a reference, whereas y on the right side is. A dotted path is
  // reported whole.
  EXPECT_EQ(column_refs(parsed("update t set x = y + 1 where doc.k = 2")),
            (std::vector<std::string>{"y", "doc.k"}));
}

TEST(SqlBinder, SubstituteVariablesAndFunctions) {
  kvoril_types::value::Document inner;
  inner.insert("b", Value::from_int(1));
  kvoril_types::value::Document doc;
  doc.insert("a", Value::from_document(inner));
  std::vector<std::pair<std::string, Value>> vars = {
      {"doc", Value::from_document(doc)}, {"n", Value::from_int(7)}, {"n", Value::from_int(8)}};
  // The path doc.a.b is followed through the nested documents to 1, and the missing doc.x gives
  // Null. A name without a variable, such as other or k, stays a column.
  Statement s = parsed("select doc.a.b, doc.x, doc, n, n.z, other from t where k = n");
  substitute_params(s, vars);
  const auto& sel = *s.get_if<Select>();
  EXPECT_EQ(sel.items[0].expr.debug_string(), "Literal(Int(1))");
  EXPECT_EQ(sel.items[1].expr.debug_string(), "Literal(Null)");
  EXPECT_EQ(sel.items[2].expr.debug_string(),
            "Literal(Document(Document({\"a\": Document(Document({\"b\": Int(1)}))})))");
  EXPECT_EQ(sel.items[3].expr.debug_string(), "Literal(Int(7))");  // first pair wins
  EXPECT_EQ(sel.items[4].expr.debug_string(), "Literal(Null)");    // n is no document
  EXPECT_EQ(sel.items[5].expr.debug_string(), "Column(\"other\")");
  EXPECT_EQ(sel.filter->debug_string(),
            "Binary { op: Eq, left: Column(\"k\"), right: Literal(Int(7)) }");

  // The variable v matches the bare name as well as the calls v() and V(), so three of the four
  // operands become 3. The expression is copied out because the parse result lives only until the
  // end of this statement.
  std::vector<std::pair<std::string, Value>> both = {{"v", Value::from_int(3)}};
  Expr e = parser::parse("select v() + v + V() + w from t")->get_if<Select>()->items[0].expr;
  mutate_expr(e, both);
  EXPECT_EQ(e.debug_string(),
            "Binary { op: Add, left: Binary { op: Add, left: Binary { op: Add, left: "
            "Literal(Int(3)), right: Literal(Int(3)) }, right: Literal(Int(3)) }, right: "
            "Column(\"w\") }");

  // The function name matches without regard to case, but only a call without arguments is
  // replaced.
  std::vector<std::pair<std::string, Value>> funcs = {{"CURRENT_USER", Value::from_string("bob")}};
  Statement f = parsed("call p(current_user(), current_user(1))");
  substitute_functions(f, funcs);
  EXPECT_EQ(f.debug_string(),
            "Call(Call { name: \"p\", args: [Literal(String(\"bob\")), Func { name: "
            "\"current_user\", args: [Literal(Int(1))] }] })");
}

}  // namespace
}  // namespace kvoril_sql::bind
