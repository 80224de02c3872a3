/*
 * Checks the expression evaluator by evaluating expressions against a document row and comparing
 * the text that outcome() gives, so values and errors are held to the same string equality.
 * Expressions arrive by two routes: SQL text sent through the parser, which also covers its
 * rewrites, and trees put together by hand, which give exact control over operand types, shape and
 * depth. The table tests share one sample row and keep going after a mismatch, naming the case
 * that failed. The nesting tests instead build very long or very deep trees and evaluate some of
 * them on threads of a chosen stack size, where overflowing would kill the process rather than
 * fail a case.
 */
#include "kvoril_engine/eval/eval.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval_test_util.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::eval {
namespace {

using namespace testing;  // NOLINT: expression builders

// Expected results in several tests depend on these values, so changing one means rechecking the
// tables: x = 5 decides the IN, BETWEEN and OR-chain cases, and tags holds exactly 'a' and 'b'.
// The key "missing" must stay absent, because cases use it to show that an unknown column reads as
// Null.
Document sample_row() {
  Document row;
  row.insert("x", Value::from_int(5));
  row.insert("zero", Value::from_int(0));
  row.insert("name", Value::from_string("Ada"));
  row.insert("tags", strs({"a", "b"}));
  row.insert("nothing", Value());
  // Milliseconds since the epoch for 2024-01-01T00:00:00Z, the instant that the ISO string cases
  // compare with.
  row.insert("when", Value::from_timestamp(1704067200000));
  Document inner;
  inner.insert("b", Value::from_int(2));
  Document outer;
  outer.insert("a", Value::from_document(std::move(inner)));
  // The path nested.a.b walks row, then nested, then a, and ends at Int(2).
  row.insert("nested", Value::from_document(std::move(outer)));
  return row;
}

// One row of a table whose expression is a ready-built tree. The label is only for the failure
// message, so it may describe an operand that SQL text cannot spell.
struct Case {
  std::string label;
  Expr expr;
  std::string want;  // debug form of the value, or the error's display text
};

void run_cases(const std::vector<Case>& cases, const Document& row) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the label
    // tells which entry failed.
    EXPECT_EQ(outcome(eval(c.expr, row)), c.want) << c.label;
  }
}

// The expression of SELECT <text>, as the parser builds it.
Expr parse_expr(const std::string& text) {
  // The parser takes whole statements, so the bare expression is wrapped in a SELECT without a
  // FROM.
  auto stmt = kvoril_sql::parser::parse("SELECT " + text);
  if (!stmt) {
    // A function that returns a value cannot use ASSERT, so a parse failure is recorded here and
    // an empty Expr goes back; the caller's comparison then still runs on it.
    ADD_FAILURE() << text << ": " << stmt.error().to_string();
    return Expr();
  }
  // Only the first select item is used, so text with a top-level comma would have its later items
  // ignored.
  return stmt->get_if<kvoril_sql::ast::Select>()->items.at(0).expr;
}

// The cases every reader of the evaluator should be able to check at a glance, written as SQL.
TEST(EvalMustShow, TableOfCases) {
  struct SqlCase {
    std::string sql;
    std::string want;  // debug form of the value, or the error's display text
  };
  // Integer division truncates toward zero, so -7/2 gives -3 and not -4. 9007199254740993 is 2^53
  // + 1, which binary64 rounds to 2^53, so the mixed comparisons pass only if the integer is not
  // first converted to a float. The smallest integer is written as -9223372036854775807 - 1
  // because its magnitude does not fit in a positive 64-bit integer. The bucket case has a
  // one-minute width of 60000 ms: 125000 - 125000 % 60000 = 120000.
  const std::vector<SqlCase> cases = {
      {"7/0", "Null"},
      {"-7/2", "Int(-3)"},
      {"NOT 1", "type error: expected boolean, found Int"},
      {"'' LIKE '%'", "Bool(true)"},
      {"to_int('99999999999999999999')", "Int(9223372036854775807)"},
      {"to_string(to_timestamp(-1))", "String(\"1969-12-31T23:59:59.999Z\")"},
      {"foo()", "type error: unknown function foo()"},
      {"array_set([1,2],2,9)", "type error: array_set index 2 out of bounds for array of length 2"},
      // Exact numbers.
      {"9007199254740993 = 9007199254740992", "Bool(false)"},
      {"9007199254740993 > 9007199254740992", "Bool(true)"},
      {"9007199254740993 = 9007199254740992.0", "Bool(false)"},
      {"9007199254740993 > 9007199254740992.0", "Bool(true)"},
      {"9223372036854775807 < 9223372036854775808.0", "Bool(true)"},
      // Overflow is an error naming the operation.
      {"9223372036854775807 + 1", "type error: integer overflow in addition"},
      {"-9223372036854775807 - 2", "type error: integer overflow in subtraction"},
      {"9223372036854775807 * 2", "type error: integer overflow in multiplication"},
      {"(-9223372036854775807 - 1) / -1", "type error: integer overflow in division"},
      {"-(-9223372036854775807 - 1)", "type error: integer overflow in negation"},
      // Through the parser's own rewrites.
      {"CAST(' 12 ' AS INT)", "Int(12)"},
      {"CAST(1.5 AS STRING)", "String(\"1.5\")"},
      {"time_bucket(1m, 125000)", "Int(120000)"},
      {"'ΣΟΦΟΣ' ILIKE 'σοφος'", "Bool(true)"},
      {"x IN (1, 5)", "Bool(true)"},
      {"tags = 'b'", "Bool(true)"},
      {"nested.a.b + 1", "Int(3)"},
      {"COUNT(*)", "type error: aggregate function not allowed here"},
      {"? + 1", "type error: unbound parameter (`?`) in expression"},
  };
  const Document row = sample_row();
  for (const auto& c : cases) EXPECT_EQ(outcome(eval(parse_expr(c.sql), row)), c.want) << c.sql;
  // One millisecond before the epoch must borrow from the previous second: second -1 plus 999 ms.
  // Truncating -1 / 1000 to 0 would land in 1970 instead.
  EXPECT_EQ(format_iso8601_ms(-1), "1969-12-31T23:59:59.999Z");
}

// The dialect has no decimal literal, so a filter on a Decimal column meets a written number as
// a Float: the two compare in binary64, the way arithmetic sees the Decimal. Decimals keep exact
// comparison with integers and with each other.
TEST(EvalDecimal, FloatsMeetDecimalsInBinary64) {
  Document row;
  // The arguments are the unscaled integer and the number of decimal places: 12345 with 2 places
  // is 123.45.
  row.insert("d", Value::from_decimal(12345, 2));
  row.insert("tenth", Value::from_decimal(1, 1));
  row.insert("three_tenths", Value::from_decimal(3, 1));
  // 0.1 to 34 places: just below the binary 0.1, which it rounds to.
  row.insert("long_tenth", Value::from_decimal(static_cast<__int128>(1000000000000000055ll) *
                                                   static_cast<__int128>(10000000000000000ll),
                                               35));
  row.insert("big", Value::from_decimal(9007199254740993, 0));  // 2^53 + 1
  // This is 10^-400, far below the smallest positive binary64 value. It therefore becomes 0.0 when
  // it meets a Float, yet still compares greater than the integer 0, which stays exact.
  row.insert("tiny", Value::from_decimal(1, 400));
  // An array holding one Decimal, to show that element matching in = and IN follows the same
  // Decimal-to-Float rule as a plain column.
  row.insert("ds", values({Value::from_decimal(12345, 2)}));
  struct SqlCase {
    std::string sql;
    std::string want;
  };
  // Some pairs look contradictory on purpose. tenth and long_tenth both equal the Float 0.1, yet
  // tenth < long_tenth holds because two Decimals are compared exactly. three_tenths differs from
  // 0.1 + 0.2 because that sum is 0.30000000000000004 in binary64, while the Decimal 0.3 converts
  // to the nearest value to 0.3.
  const std::vector<SqlCase> cases = {
      {"d = 123.45", "Bool(true)"},
      {"123.45 = d", "Bool(true)"},
      {"d != 123.45", "Bool(false)"},
      {"d >= 123.45", "Bool(true)"},
      {"d <= 123.45", "Bool(true)"},
      {"d < 123.45", "Bool(false)"},
      {"d > 123.45", "Bool(false)"},
      {"d < 123.46", "Bool(true)"},
      {"d > 123.44", "Bool(true)"},
      {"d IN (123.45)", "Bool(true)"},
      {"d NOT IN (1.5, 123.45)", "Bool(false)"},
      {"d BETWEEN 123.45 AND 123.45", "Bool(true)"},
      {"d * 1 = 123.45", "Bool(true)"},
      {"d < 1e999", "Bool(true)"},
      {"ds = 123.45", "Bool(true)"},
      {"123.45 IN (ds)", "Bool(true)"},
      {"tenth = 0.1", "Bool(true)"},
      {"three_tenths = 0.1 + 0.2", "Bool(false)"},
      {"long_tenth = 0.1", "Bool(true)"},
      {"big = 9007199254740992.0", "Bool(true)"},
      {"tiny = 0.0", "Bool(true)"},
      // Exact with integers and with Decimals.
      {"big = 9007199254740992", "Bool(false)"},
      {"big > 9007199254740992", "Bool(true)"},
      {"big = 9007199254740993", "Bool(true)"},
      {"tenth < long_tenth", "Bool(true)"},
      {"tiny > 0", "Bool(true)"},
      {"d > 123", "Bool(true)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(eval(parse_expr(c.sql), row)), c.want) << c.sql;
  // NaN has no order relative to a number, so the comparison gives Null and not false. Infinity
  // does have one and sorts below every finite Decimal.
  EXPECT_EQ(outcome(eval(eq(dec(12345, 2), f(NAN)), row)), "Null");
  EXPECT_EQ(outcome(eval(lt(f(-INFINITY), dec(-12345, 2)), row)), "Bool(true)");
}

TEST(EvalOperators, ArithmeticNegationAndLogic) {
  std::vector<Case> cases;
  cases.push_back({"7/2", div(i(7), i(2)), "Int(3)"});
  cases.push_back({"7/-2", div(i(7), i(-2)), "Int(-3)"});
  cases.push_back({"7.0/0", div(f(7.0), i(0)), "Null"});
  // Negative zero compares equal to zero, so it counts as a zero divisor and gives Null, not
  // negative infinity.
  cases.push_back({"7/-0.0", div(i(7), f(-0.0)), "Null"});
  cases.push_back({"7/2.0", div(i(7), f(2.0)), "Float(3.5)"});
  cases.push_back({"1 + NULL", add(i(1), null()), "Null"});
  // Arithmetic on a Decimal leaves the exact domain: 15 with one place is 1.5, and adding 1 gives
  // a Float.
  cases.push_back({"decimal + int", add(dec(15, 1), i(1)), "Float(2.5)"});
  // Timestamps take part in arithmetic as their millisecond counts and the result is a Float, no
  // longer a timestamp: 5000 - 1500 = 3500.0.
  cases.push_back({"ts - ts", sub(ts(5000), ts(1500)), "Float(3500.0)"});
  cases.push_back({"ts + int", add(ts(5000), i(1)), "Float(5001.0)"});
  cases.push_back(
      {"'a' + 1", add(s("a"), i(1)), "type error: cannot apply arithmetic to String and Int"});
  cases.push_back({"TRUE * NULL", mul(b(true), null()), "Null"});
  cases.push_back(
      {"TRUE * 2", mul(b(true), i(2)), "type error: cannot apply arithmetic to Bool and Int"});
  cases.push_back({"-5.0", neg(f(5.0)), "Float(-5.0)"});
  cases.push_back({"-decimal", neg(dec(1, 0)), "type error: cannot negate Decimal"});
  cases.push_back({"-'x'", neg(s("x")), "type error: cannot negate String"});
  cases.push_back({"-NULL", neg(null()), "Null"});
  cases.push_back({"NOT NULL", not_(null()), "Null"});
  cases.push_back({"NOT FALSE", not_(b(false)), "Bool(true)"});
  // The right side would be a type error if evaluated, so this passes only when a false left
  // operand stops AND early. The next case is the mirror image for OR.
  cases.push_back(
      {"FALSE AND (1 + 'x' = 2)", and_(b(false), eq(add(i(1), s("x")), i(2))), "Bool(false)"});
  cases.push_back({"TRUE OR error", or_(b(true), add(i(1), s("x"))), "Bool(true)"});
  // Null on the left does not settle AND, so the right side is still evaluated and must be boolean
  // or Null.
  cases.push_back({"NULL AND 5", and_(null(), i(5)), "type error: expected boolean, found Int"});
  // The left operand is type-checked before the right one is touched: the message names Int, not
  // the failed addition.
  cases.push_back(
      {"5 AND error", and_(i(5), add(i(1), s("x"))), "type error: expected boolean, found Int"});
  // Null stands for an unknown truth value. Unknown AND FALSE is FALSE whatever the unknown is,
  // while unknown AND TRUE stays unknown.
  cases.push_back({"NULL AND FALSE", and_(null(), b(false)), "Bool(false)"});
  cases.push_back({"NULL AND TRUE", and_(null(), b(true)), "Null"});
  cases.push_back({"TRUE AND NULL", and_(b(true), null()), "Null"});
  cases.push_back({"NULL OR TRUE", or_(null(), b(true)), "Bool(true)"});
  cases.push_back({"NULL OR FALSE", or_(null(), b(false)), "Null"});
  cases.push_back({"FALSE OR NULL", or_(b(false), null()), "Null"});
  cases.push_back(
      {"FALSE OR 'x'", or_(b(false), s("x")), "type error: expected boolean, found String"});
  cases.push_back(
      {"parameter", add(param(0), i(1)), "type error: unbound parameter (`?`) in expression"});
  cases.push_back({"aggregate", count_star(), "type error: aggregate function not allowed here"});
  run_cases(cases, sample_row());
}

TEST(EvalOperators, ComparisonsInBetweenAndColumns) {
  std::vector<Case> cases;
  // Comparing unrelated types is not an error; it gives Null, and the string is not converted to a
  // number.
  cases.push_back({"2 = '2'", eq(i(2), s("2")), "Null"});
  cases.push_back({"2 = 2.0", eq(i(2), f(2.0)), "Bool(true)"});
  cases.push_back({"NaN = NaN", eq(f(NAN), f(NAN)), "Null"});
  cases.push_back({"TRUE > FALSE", gt(b(true), b(false)), "Bool(true)"});
  cases.push_back({"'ab' < 'abc'", lt(s("ab"), s("abc")), "Bool(true)"});
  // In UTF-8 'é' starts with byte 0xC3 and 'z' is 0x7A. Read as signed chars, 0xC3 would be
  // negative and sort first.
  cases.push_back({"'z' < 'é' (bytes, unsigned)", lt(s("z"), s("é")), "Bool(true)"});
  cases.push_back({"bytes order",
                   lt(lit(Value::from_bytes({0x7f})), lit(Value::from_bytes({0x80}))),
                   "Bool(true)"});
  cases.push_back({"1 < TRUE", lt(i(1), b(true)), "Null"});
  cases.push_back({"[1,2] < [1,3]", lt(lit(ints({1, 2})), lit(ints({1, 3}))), "Bool(true)"});
  // A string compared with a timestamp is parsed as a date, with surrounding spaces ignored. A
  // string that does not parse gives Null, as the 'yesterday' case shows.
  cases.push_back({"ts = iso string", eq(col("when"), s(" 2024-01-01T00:00:00Z ")), "Bool(true)"});
  cases.push_back({"iso string < ts", lt(s("2023-12-31"), col("when")), "Bool(true)"});
  cases.push_back({"ts = 'yesterday'", eq(col("when"), s("yesterday")), "Null"});
  cases.push_back({"ts = int", eq(ts(5), i(5)), "Bool(true)"});
  // An array on the left of = is matched by membership, so one equal element is enough.
  cases.push_back({"tags = 'a'", eq(col("tags"), s("a")), "Bool(true)"});
  // This is the negation of membership, not "some element differs": 'b' differs from 'a', yet the
  // result is false.
  cases.push_back({"tags != 'a'", ne(col("tags"), s("a")), "Bool(false)"});
  cases.push_back({"tags != 'z'", ne(col("tags"), s("z")), "Bool(true)"});
  // Membership works only with the array on the left; turned round, it is a comparison of
  // unrelated types.
  cases.push_back({"'a' = tags", eq(s("a"), col("tags")), "Null"});
  cases.push_back({"tags = NULL", eq(col("tags"), null()), "Null"});
  cases.push_back({"tags = ['a','b']", eq(col("tags"), lit(strs({"a", "b"}))), "Bool(true)"});
  cases.push_back({"missing IS NULL", is_null(col("missing")), "Bool(true)"});
  cases.push_back({"missing = 1", eq(col("missing"), i(1)), "Null"});
  cases.push_back({"x IS NOT NULL", is_null(col("x"), true), "Bool(true)"});
  cases.push_back({"nested.a.b", col("nested.a.b"), "Int(2)"});
  cases.push_back({"1/0 IS NULL", is_null(div(i(1), i(0))), "Bool(true)"});
  // With no list items there is nothing to compare, so even a Null operand gives a definite
  // answer.
  cases.push_back({"NULL IN ()", in(null(), {}), "Bool(false)"});
  cases.push_back({"NULL NOT IN ()", in(null(), {}, true), "Bool(true)"});
  cases.push_back({"NULL IN (1)", in(null(), {i(1)}), "Null"});
  // A Null item leaves the answer open unless another item matches: here 1 might equal the
  // unknown, so the result is Null. In the next case a real match overrides the Null that comes
  // before it.
  cases.push_back({"1 IN (2, NULL)", in(i(1), {i(2), null()}), "Null"});
  cases.push_back({"1 IN (NULL, 1)", in(i(1), {null(), i(1)}), "Bool(true)"});
  cases.push_back({"1 NOT IN (NULL, 1)", in(i(1), {null(), i(1)}, true), "Bool(false)"});
  cases.push_back({"2 IN (1.0, 2.0)", in(i(2), {f(1.0), f(2.0)}), "Bool(true)"});
  // The search ends at the first match, so the faulty second item is not evaluated.
  cases.push_back({"1 IN (1, error)", in(i(1), {i(1), add(s("x"), i(1))}), "Bool(true)"});
  cases.push_back({"tags IN ('b','z')", in(col("tags"), {s("b"), s("z")}), "Bool(true)"});
  cases.push_back({"tags IN ('y', NULL)", in(col("tags"), {s("y"), null()}), "Null"});
  // The single list item is the array [['a','b']], so tags matches as a whole element of it, just
  // as 'b' matches inside tags in the next case.
  cases.push_back(
      {"tags IN (['a','b'])", in(col("tags"), {lit(values({strs({"a", "b"})}))}), "Bool(true)"});
  cases.push_back({"'b' IN (tags)", in(s("b"), {col("tags")}), "Bool(true)"});
  cases.push_back({"'q' IN (tags)", in(s("q"), {col("tags")}), "Bool(false)"});
  // BETWEEN behaves like two comparisons joined by AND. 0 >= 1 is already false, so the Null bound
  // does not matter; with 5 the lower bound holds and the Null decides.
  cases.push_back({"0 BETWEEN 1 AND NULL", between(i(0), i(1), null()), "Bool(false)"});
  cases.push_back({"5 BETWEEN 1 AND NULL", between(i(5), i(1), null()), "Null"});
  cases.push_back({"5 BETWEEN NULL AND 9", between(i(5), null(), i(9)), "Null"});
  cases.push_back({"5 BETWEEN 1 AND 5", between(col("x"), i(1), i(5)), "Bool(true)"});
  cases.push_back({"5 NOT BETWEEN 6 AND 9", between(i(5), i(6), i(9), true), "Bool(true)"});
  cases.push_back({"10 BETWEEN 1 AND 9", between(i(10), i(1), i(9)), "Bool(false)"});
  run_cases(cases, sample_row());
}

TEST(EvalLike, CaseSensitiveAndUnicodeInsensitive) {
  std::vector<Case> cases;
  cases.push_back({"'ABC' ILIKE 'a%'", ilike(s("ABC"), s("a%")), "Bool(true)"});
  cases.push_back({"'ABC' LIKE 'a%'", like(s("ABC"), s("a%")), "Bool(false)"});
  cases.push_back({"'' LIKE '_'", like(s(""), s("_")), "Bool(false)"});
  // 'é' takes two bytes in UTF-8, so the underscore must consume a character and not a byte.
  cases.push_back({"'é' LIKE '_'", like(s("é"), s("_")), "Bool(true)"});
  cases.push_back({"5 LIKE '5'", like(i(5), s("5")), "Null"});
  cases.push_back({"NULL LIKE '%'", like(null(), s("%")), "Null"});
  cases.push_back({"'abc' NOT LIKE 'a_c'", like(s("abc"), s("a_c"), true), "Bool(false)"});
  cases.push_back({"name ILIKE 'ADA'", ilike(col("name"), s("ADA")), "Bool(true)"});
  // Full lower-casing: final sigma, and a capital that lowers to two characters.
  cases.push_back({"'ΣΟΦΟΣ' ILIKE 'σοφος'", ilike(s("ΣΟΦΟΣ"), s("σοφος")), "Bool(true)"});
  cases.push_back({"'İ' ILIKE 'i_'", ilike(s("İ"), s("i_")), "Bool(true)"});
  cases.push_back({"'ÀÉÎ' ILIKE 'àéî'", ilike(s("ÀÉÎ"), s("àéî")), "Bool(true)"});
  cases.push_back({"'ÀÉÎ' LIKE 'àéî'", like(s("ÀÉÎ"), s("àéî")), "Bool(false)"});
  run_cases(cases, sample_row());
}

TEST(EvalNesting, LongChainsEvaluateAndDeepNestingIsRefused) {
  // x = 0 OR x = 1 OR … as the parser builds it: a left-deep tree as long as the statement.
  Expr chain = eq(col("x"), i(0));
  // Moving the chain into each new node avoids copying the whole tree on every step, which would
  // make building it quadratic.
  for (int k = 1; k < 50000; ++k) chain = or_(std::move(chain), eq(col("x"), i(k)));
  EXPECT_EQ(outcome(eval(chain, sample_row())), "Bool(true)");
  Expr sum = i(0);
  // Unlike the OR chain, a sum has no early exit, so its total proves that each of the 50000
  // additions was carried out.
  for (int k = 0; k < 50000; ++k) sum = add(std::move(sum), i(1));
  EXPECT_EQ(outcome(eval(sum, sample_row())), "Int(50000)");

  // Written nesting is bounded: kMaxEvalDepth levels evaluate, one more is refused.
  auto nested = [](int depth) {
    // The innermost literal counts as a level, so depth d has d - 1 additions and evaluates to d -
    // 1: depth 3 is 1 + (1 + 0) = 2. The nesting is on the right, unlike the chains above, which
    // is what makes it count toward the limit.
    Expr e = i(0);
    for (int k = 1; k < depth; ++k) e = add(i(1), std::move(e));
    return e;
  };
  EXPECT_EQ(outcome(eval(nested(kMaxEvalDepth), Document())),
            "Int(" + std::to_string(kMaxEvalDepth - 1) + ")");
  EXPECT_EQ(outcome(eval(nested(kMaxEvalDepth + 1), Document())),
            "type error: expression nested too deeply (more than " + std::to_string(kMaxEvalDepth) +
                " levels)");
  // Far past the limit the refusal has to come during the descent; measuring the depth by
  // unbounded recursion first would use up the stack it is meant to protect.
  EXPECT_EQ(outcome(eval(nested(20000), Document())),
            "type error: expression nested too deeply (more than " + std::to_string(kMaxEvalDepth) +
                " levels)");
  // The depth count unwinds: a shallow expression still evaluates afterwards.
  EXPECT_EQ(outcome(eval(add(i(1), i(1)), Document())), "Int(2)");
}

// Runs f to its end on a new thread with a stack of `bytes`, as the server starts its threads.
void run_on_stack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only. The caller carries on with whatever f had not
  // yet filled in, so its own comparisons must follow.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes; f
  // travels through the void pointer instead.
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&f)), 0);
  // The attributes are read when the thread is created, so they can be released while it is still
  // running.
  pthread_attr_destroy(&attr);
  // Joining before returning keeps f and the locals it captures by reference alive for the thread,
  // and makes its writes visible to the caller.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Runs f deeper down the stack, below `bytes` of frames already in use.
[[gnu::noinline]] void with_stack_in_use(std::size_t bytes, const std::function<void()>& f) {
  // alloca memory lasts until this function returns, so the block stays below f's frames for the
  // whole call. Inlining would merge the block into the caller's frame, hence the attribute. bytes
  // must be above zero because the first byte is written.
  auto* used = static_cast<volatile char*>(alloca(bytes));
  // Volatile writes at 4096-byte steps make the block really used, not just reserved, and cannot
  // be optimized away.
  for (std::size_t k = 0; k < bytes; k += 4096) used[k] = 1;
  f();
  used[0] = 0;  // keeps the block alive across the call
}

// Session statements run on connection threads: binary and HTTP connections on threads with the
// platform's default stack of 2 MiB, MQTT connections (whose sinks write rows through the
// statement entry, change-stream predicates included) on threads of 256 KiB. In every shape
// that recurses, the deepest expression the evaluator accepts must evaluate on a session thread
// in half its stack, the other half left to the statement's own frames, and one level more must
// be refused, not overflow. On an MQTT thread the same holds for expressions as deep as the
// parser accepts, and the deepest accepted expression still evaluates there.
TEST(EvalNesting, DeepestAcceptedExpressionFitsTheServersThreadStacks) {
  // A recipe for one recursive form. It starts from seed and is wrapped repeatedly, so one recipe
  // yields trees for several depth limits.
  struct Shape {
    std::string name;
    Expr seed;
    int levels;                            // evaluator levels that one wrap adds
    std::function<Expr(Expr)> wrap;        // one more wrap around e
    std::function<std::string(int)> want;  // after k wraps
    int seed_levels = 1;                   // 0 where the innermost wrap reads its literal in place
  };
  auto call = [](std::string name, std::vector<Expr> args) {
    return fn(std::move(name), std::move(args));
  };
  // A braced vector initializer would copy its element, and here that element is the whole tree
  // built so far; push_back moves it.
  auto one = [](Expr e) {
    std::vector<Expr> args;
    args.push_back(std::move(e));
    return args;
  };
  // For shapes whose result does not depend on the number of wraps. The text is captured by value
  // because the inner lambda outlives this call.
  auto fixed = [](std::string text) { return [text](int) { return text; }; };
  std::vector<Shape> shapes;
  shapes.push_back({"1 + (…)", i(0), 1, [](Expr e) { return add(i(1), std::move(e)); },
                    [](int k) { return "Int(" + std::to_string(k) + ")"; }});
  // One wrap costs two levels, the AND and the IS NOT NULL under it. After the first wrap the
  // inner test sees a boolean, which is never Null, so the result stays true.
  shapes.push_back({"TRUE AND (… IS NOT NULL)", i(0), 2,
                    [](Expr e) { return and_(b(true), is_null(std::move(e), true)); },
                    fixed("Bool(true)"), 0});
  shapes.push_back({"NOT (…)", b(true), 1, [](Expr e) { return not_(std::move(e)); },
                    [](int k) { return k % 2 == 0 ? "Bool(true)" : "Bool(false)"; }});
  // Each wrap flips the sign, so an odd number of wraps leaves -7; a wrong wrap count by one would
  // show.
  shapes.push_back({"-(…)", i(7), 1, [](Expr e) { return neg(std::move(e)); },
                    [](int k) { return k % 2 == 0 ? "Int(7)" : "Int(-7)"; }});
  shapes.push_back({"coalesce(…)", i(0), 1,
                    [&](Expr e) { return call("coalesce", one(std::move(e))); }, fixed("Int(0)")});
  shapes.push_back({"if(TRUE, …)", i(0), 1,
                    [&](Expr e) {
                      std::vector<Expr> args;
                      args.push_back(b(true));
                      args.push_back(std::move(e));
                      return call("if", std::move(args));
                    },
                    fixed("Int(0)")});
  shapes.push_back({"… IN (TRUE)", b(true), 1, [](Expr e) { return in(std::move(e), {b(true)}); },
                    fixed("Bool(true)")});
  shapes.push_back({"TRUE IN (…)", b(true), 1, [](Expr e) { return in(b(true), {std::move(e)}); },
                    fixed("Bool(true)")});
  shapes.push_back({"… BETWEEN FALSE AND TRUE", b(true), 1,
                    [](Expr e) { return between(std::move(e), b(false), b(true)); },
                    fixed("Bool(true)"), 0});
  shapes.push_back({"… IS NULL", i(0), 1, [](Expr e) { return is_null(std::move(e)); },
                    fixed("Bool(false)"), 0});
  shapes.push_back({"to_string(…) LIKE '%'", s("x"), 2,
                    [&](Expr e) { return like(call("to_string", one(std::move(e))), s("%")); },
                    fixed("Bool(true)")});
  const std::string refused_text = "type error: expression nested too deeply (more than " +
                                   std::to_string(kMaxEvalDepth) + " levels)";
  // Wraps the seed as long as one more wrap still fits in max_depth, and reports how many were
  // added. With a seed of 1 level, 2 levels per wrap and a limit of 10, the depth goes 1, 3, 5, 7,
  // 9 and stops after 4 wraps. Another wrap would reach 11, which is why wrapping the result once
  // more always exceeds the limit.
  auto nest = [](const Shape& shape, int max_depth, int& wraps) {
    Expr e = shape.seed;
    wraps = 0;
    for (int depth = shape.seed_levels; depth + shape.levels <= max_depth;
         depth += shape.levels, ++wraps) {
      e = shape.wrap(std::move(e));
    }
    return e;
  };
  constexpr std::size_t kSessionStack = std::size_t{2} << 20;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's redzones make the evaluator's frames five to six times larger; a server
  // built with it needs its small MQTT stacks scaled alike.
  constexpr std::size_t kMqttStack = std::size_t{6 * 256} << 10;
#else
  constexpr std::size_t kMqttStack = std::size_t{256} << 10;
#endif
  constexpr int kParsedDepth = static_cast<int>(kvoril_sql::parser::kMaxNesting) + 1;
  for (const auto& shape : shapes) {
    int wraps = 0, parsed_wraps = 0;
    // The trees are built and copied here, on the test's own thread, so the small stacks below
    // carry just the evaluation.
    const Expr deepest = nest(shape, kMaxEvalDepth, wraps);
    // wrap takes its argument by value, so this works on a copy and deepest remains usable.
    const Expr too_deep = shape.wrap(deepest);
    const Expr parsed = nest(shape, kParsedDepth, parsed_wraps);
    std::string got, refused, got_parsed, got_bare;
    run_on_stack(kSessionStack, [&] {
      with_stack_in_use(kSessionStack / 2, [&] {
        got = outcome(eval(deepest, Document()));
        refused = outcome(eval(too_deep, Document()));
      });
    });
    EXPECT_EQ(got, shape.want(wraps)) << shape.name;
    EXPECT_EQ(refused, refused_text) << shape.name;
    // The small stack gets two separate checks: the evaluator's deepest tree with the stack
    // otherwise free, then the shallower parser-depth tree with half of it already occupied.
    run_on_stack(kMqttStack, [&] {
      got_bare = outcome(eval(deepest, Document()));
      with_stack_in_use(kMqttStack / 2, [&] { got_parsed = outcome(eval(parsed, Document())); });
    });
    EXPECT_EQ(got_bare, shape.want(wraps)) << shape.name;
    EXPECT_EQ(got_parsed, shape.want(parsed_wraps)) << shape.name;
  }
}

TEST(EvalPredicate, FiltersTreatNullAsFalse) {
  const Document row = sample_row();
  EXPECT_EQ(eval_predicate(eq(col("x"), i(5)), row), true);
  // The missing column makes the comparison Null, which a filter turns into false so that the row
  // is dropped without an error.
  EXPECT_EQ(eval_predicate(eq(col("missing"), i(5)), row), false);
  // Only Null is folded into false. A value of another type, here Int(5), is still an error and is
  // not treated as true.
  auto bad = eval_predicate(col("x"), row);
  // ASSERT stops the test here if a value came back, since the next line reads the error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "type error: expected boolean, found Int");
}

}  // namespace
}  // namespace kvoril_engine::eval
