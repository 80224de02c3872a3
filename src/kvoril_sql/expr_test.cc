/*
 * Checks the debug text, structural equality, deep copying, destruction and self-referencing
 * assignment of the expression tree. Small helpers build columns, integers and aggregates, and the
 * tests combine them into larger trees. The later tests judge their results with operator== and
 * debug_string, so a failure in the first two tests can make the others misleading.
 */
#include "kvoril_sql/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kvoril_sql::ast {
namespace {

Expr col(std::string n) { return Expr::column(std::move(n)); }
Expr int_lit(int64_t v) { return Expr::literal(Value::from_int(v)); }
// Expr has no factory for aggregates, so this goes through the converting constructor.
Expr agg(AggFunc f, AggArg a) { return Expr::Aggregate{f, std::move(a)}; }

TEST(SqlExprTree, DebugForms) {
  struct Case {
    Expr e;
    const char* debug;
  };
  // Each row pairs a tree with its exact text, and the table has at least one row for every
  // Expr::Kind.
  const Case cases[] = {
      {int_lit(5), "Literal(Int(5))"},
      {Expr(), "Literal(Null)"},
      {Expr::parameter(0), "Parameter(0)"},
      {col("db.t.a"), "Column(\"db.t.a\")"},
      {Expr::unary(UnaryOp::Neg, col("x")), "Unary { op: Neg, expr: Column(\"x\") }"},
      {Expr::binary(BinaryOp::Eq, col("a"), int_lit(1)),
       "Binary { op: Eq, left: Column(\"a\"), right: Literal(Int(1)) }"},
      {Expr::IsNull{col("a"), true}, "IsNull { expr: Column(\"a\"), negated: true }"},
      {Expr::InList{col("a"), {int_lit(1), int_lit(2)}, false},
       "InList { expr: Column(\"a\"), list: [Literal(Int(1)), Literal(Int(2))], negated: false }"},
      {Expr::Between{col("x"), int_lit(1), int_lit(5), false},
       "Between { expr: Column(\"x\"), lo: Literal(Int(1)), hi: Literal(Int(5)), negated: false }"},
      {Expr::Like{col("s"), Expr::literal(Value::from_string("a%")), true, true},
       "Like { expr: Column(\"s\"), pattern: Literal(String(\"a%\")), case_insensitive: true, "
       "negated: true }"},
      {agg(AggFunc::of(AggFunc::Kind::Count), AggArg::star()),
       "Aggregate { func: Count, arg: Star }"},
      {agg(AggFunc::percentile(9500), AggArg::plain(col("x"))),
       "Aggregate { func: Percentile(9500), arg: Expr(Column(\"x\")) }"},
      {agg(AggFunc::of(AggFunc::Kind::Count), AggArg::approx_distinct(col("u"))),
       "Aggregate { func: Count, arg: ApproxDistinct(Column(\"u\")) }"},
      {Expr::func("now", {}), "Func { name: \"now\", args: [] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.debug_string(), c.debug);
  // The parentheses around Call{...} are needed because the preprocessor would otherwise split the
  // macro arguments at the comma inside the braces.
  EXPECT_EQ((Call{"p", {int_lit(1)}}).debug_string(), "Call { name: \"p\", args: [Literal(Int(1))] }");
}

TEST(SqlExprTree, StructuralEquality) {
  const AggFunc count = AggFunc::of(AggFunc::Kind::Count);
  EXPECT_NE(agg(count, AggArg::star()), agg(count, AggArg::plain(col("x"))));
  // Both sides hold the same column, so only the argument kind can tell them apart.
  EXPECT_NE(agg(count, AggArg::distinct(col("x"))), agg(count, AggArg::plain(col("x"))));
  EXPECT_EQ(agg(count, AggArg::distinct(col("x"))), agg(count, AggArg::distinct(col("x"))));
  EXPECT_NE(agg(AggFunc::percentile(5000), AggArg::plain(col("x"))),
            agg(AggFunc::percentile(9000), AggArg::plain(col("x"))));
  EXPECT_EQ(agg(AggFunc::percentile(5000), AggArg::plain(col("x"))),
            agg(AggFunc::percentile(5000), AggArg::plain(col("x"))));
  // A fraction of 7 on Sum is ignored, as the fraction is compared for Percentile only.
  EXPECT_EQ(AggFunc::of(AggFunc::Kind::Sum), (AggFunc{AggFunc::Kind::Sum, 7}));
  EXPECT_NE(col("A"), col("a"));
  EXPECT_EQ(Expr::func("now", {}), Expr::func("now", {}));
  EXPECT_NE(Expr::func("now", {}), Expr::func("now", {int_lit(1)}));
  // The literal's type is part of its value, so the integer 1 and the float 1.0 differ.
  EXPECT_NE(int_lit(1), Expr::literal(Value::from_float(1.0)));
  // NaN is unequal to itself, so a tree holding one is not even equal to its own copy.
  EXPECT_NE(Expr::literal(Value::from_float(NAN)), Expr::literal(Value::from_float(NAN)));
  EXPECT_NE(Expr::binary(BinaryOp::Lt, col("a"), col("b")),
            Expr::binary(BinaryOp::Lt, col("b"), col("a")));
  EXPECT_NE((Expr::Like{col("a"), col("p"), true, false}),
            (Expr::Like{col("a"), col("p"), false, false}));
  EXPECT_NE((Expr::InList{col("a"), {int_lit(1)}, false}),
            (Expr::InList{col("a"), {int_lit(1), int_lit(2)}, false}));
  EXPECT_NE(Expr::parameter(0), Expr::parameter(1));
  EXPECT_NE(Expr(Expr::IsNull{col("a"), false}), Expr(Expr::IsNull{col("a"), true}));
}

TEST(SqlExprTree, DeepCopySharesNothing) {
  std::vector<Expr> list;
  for (int i = 0; i < 10000; ++i) list.push_back(int_lit(i));
  Expr src = Expr::InList{Expr::binary(BinaryOp::Add, col("a"), int_lit(1)), std::move(list),
                          false};
  Expr copy = src;
  EXPECT_EQ(copy, src);
  auto* s = src.get_if<Expr::InList>();
  auto* c = copy.get_if<Expr::InList>();
  ASSERT_TRUE(s && c);
  // Different addresses show that both the list buffer and the boxed child were duplicated.
  EXPECT_NE(s->list.data(), c->list.data());
  EXPECT_NE(s->expr.get(), c->expr.get());
  // Changes the copy at the end of its list and inside its boxed subtree; the source must keep
  // 9999 and column a.
  c->list[9999] = int_lit(-1);
  std::get<Expr::Binary>(c->expr->node).left = col("b");
  EXPECT_NE(copy, src);
  EXPECT_EQ(s->list[9999], int_lit(9999));
  EXPECT_EQ(std::get<Expr::Binary>(s->expr->node).left->debug_string(), "Column(\"a\")");
}

// A right-leaning chain leaves one leaf waiting per level while it is freed, far more than the
// destructor keeps off the heap; a left-leaning one leaves almost none. Both must free without
// recursing (a crash here, or a leak under the sanitizers, is the failure).
TEST(SqlExprTree, FreesLongChainsLeaningEitherWay) {
  constexpr int kLength = 200000;
  // The finished chains are freed when these two go out of scope, after the assertions have run.
  Expr right = int_lit(0);
  Expr left = int_lit(0);
  for (int i = 1; i < kLength; ++i) {
    right = Expr::binary(BinaryOp::Add, col("c" + std::to_string(i)), std::move(right));
    left = Expr::binary(BinaryOp::Or, std::move(left), Expr::unary(UnaryOp::Not, int_lit(i)));
  }
  int depth = 0;
  // Walks with a loop because operator== and debug_string recurse once per level, too deep for
  // this chain. It stops at the innermost literal, the first node that is not a Binary.
  for (const Expr* e = &right; const auto* b = e->get_if<Expr::Binary>(); e = b->right.get()) {
    ++depth;
  }
  // The loop above starts at 1, so it wraps the first literal 199,999 times.
  EXPECT_EQ(depth, kLength - 1);
  const auto* top = left.get_if<Expr::Binary>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(*top->right, Expr::unary(UnaryOp::Not, int_lit(kLength - 1)));
}

TEST(SqlExprTree, AssigningADescendantKeepsItAlive) {
  Expr e = Expr::unary(UnaryOp::Not, Expr::binary(BinaryOp::And, col("a"), col("b")));
  // The source sits inside the tree being replaced, so it must be taken out before the old node is
  // destroyed. The tree goes from NOT (a AND b) to a AND b.
  e = *e.get_if<Expr::Unary>()->expr;  // copy-assign from inside the node itself
  EXPECT_EQ(e, Expr::binary(BinaryOp::And, col("a"), col("b")));
  Expr& left = *e.get_if<Expr::Binary>()->left;
  // The And that owned this child is destroyed by the assignment, so left dangles afterwards and
  // must not be read.
  e = std::move(left);  // move-assign likewise
  EXPECT_EQ(e, col("a"));
}

}  // namespace
}  // namespace kvoril_sql::ast
