// Folded aggregate states against the aggregates over gathered rows.

#include "kvoril_engine/exec/read/agg_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kvoril_engine/exec/read/aggregate.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;
using kvoril_types::value::Decimal;

// Lets the tests write aggregate expressions as SQL; the text becomes the first select item of a
// small query.
Expr parse_expr(const std::string& text) {
  auto st = kvoril_sql::parser::parse("SELECT " + text + " FROM t");
  EXPECT_TRUE(st) << text;
  return st->get_if<Select>()->items[0].expr;
}

// Draws NULL one time in ten and a small Int four times in ten; the other half is Floats, Strings,
// Decimals and Timestamps, so most groups mix kinds.
Value random_value(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> small(-50, 50);
  switch (kind(rng)) {
    case 0:
      return Value();
    case 1:
      return Value::from_float(small(rng) * 0.1);
    case 2:
      // The exponent runs from -50 to 50, which spreads the magnitudes so far apart that plain
      // addition would lose low bits and depend on order.
      return Value::from_float(std::ldexp(static_cast<double>(small(rng)), small(rng)));
    case 3:
      // small % 5 lies in -4..4, so adding 5 gives a letter from 'b' to 'j'; the narrow range
      // makes duplicates likely.
      return Value::from_string(std::string(1, static_cast<char>('a' + small(rng) % 5 + 5)));
    case 4:
      return Value::from_decimal(Decimal{small(rng), 2});
    case 5:
      return Value::from_timestamp(small(rng));
    default:
      return Value::from_int(small(rng));
  }
}

// Any split of the rows into consecutive parts, folded and merged, gives the value the
// gathered aggregate gives over all rows.
TEST(AggState, FoldedAndMergedStatesEqualGatheredAggregates) {
  // CountStar is left out because the argument below is a plain column, for which NULLs are not
  // counted.
  const std::vector<std::pair<AggFunc::Kind, AggState::Kind>> kinds = {
      {AggFunc::Kind::Count, AggState::Kind::Count}, {AggFunc::Kind::Sum, AggState::Kind::Sum},
      {AggFunc::Kind::Avg, AggState::Kind::Avg},     {AggFunc::Kind::Min, AggState::Kind::Min},
      {AggFunc::Kind::Max, AggState::Kind::Max},
  };
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Every third round turns its non-null values into Ints, so that SUM regularly takes its
    // integer path; in mixed rounds one Float is enough to leave it.
    const bool ints_only = round % 3 == 0;
    std::vector<Document> rows;
    // Zero rows are included: SUM, AVG, MIN and MAX must then give NULL and COUNT must give 0.
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      Document d;
      Value v = random_value(rng);
      if (ints_only && !v.is_null())
        v = Value::from_int(std::uniform_int_distribution<int>(-9, 9)(rng));
      d.insert("x", std::move(v));
      rows.push_back(std::move(d));
    }
    // A cut of 0 or n leaves one of the two states without rows, so merging with an empty state is
    // covered from both sides.
    const std::size_t cut = n == 0 ? 0 : std::uniform_int_distribution<int>(0, n)(rng);
    for (const auto& [func, state_kind] : kinds) {
      const AggArg arg = AggArg::plain(Expr::column("x"));
      auto want = eval_aggregate(AggFunc::of(func), arg, rows);
      ASSERT_TRUE(want);
      AggState a(state_kind), b(state_kind);
      for (std::size_t i = 0; i < rows.size(); ++i) (i < cut ? a : b).fold(rows[i].get("x"));
      a.merge(std::move(b));
      auto got = a.finish();
      ASSERT_TRUE(got);
      // Bit-for-bit, sign of zero included.
      EXPECT_EQ(got->encode(), want->encode())
          << "round " << round << " kind " << static_cast<int>(func) << ": " << got->debug_string()
          << " vs " << want->debug_string();
    }
  }
}

TEST(AggState, FloatSumsDoNotDependOnOrder) {
  // 1e16 and -1e16 cancel, but in plain addition 1e16 + 1.0 rounds back to 1e16, so the result
  // would depend on where the 1.0 falls.
  std::vector<double> xs = {1e16, 1.0, -1e16, 3.5, 1e-3, -2.25, 7e15, 0.1, 0.2, 0.3};
  ExactSum first;
  for (double x : xs) first.add(x);
  std::mt19937 rng(3);
  for (int i = 0; i < 50; ++i) {
    std::shuffle(xs.begin(), xs.end(), rng);
    ExactSum left, right;
    // Odd positions go left and even ones right, so both partial sums hold addends from across the
    // shuffled order.
    for (std::size_t j = 0; j < xs.size(); ++j) (j % 2 ? left : right).add(xs[j]);
    left.merge(right);
    EXPECT_EQ(left.value(), first.value());
  }
  // The addends other than the cancelling pair and 7e15 total 2.851. Doubles near 7e15 are 1
  // apart, so 7000000000000002.851 rounds to 7000000000000003.
  EXPECT_EQ(first.value(), 7000000000000003.0);
  struct Case {
    std::vector<double> in;
    double out;
    bool negative_zero;
  };
  const double inf = INFINITY;
  for (const Case& c :
       std::vector<Case>{{{}, -0.0, true},
                         {{-0.0}, -0.0, true},
                         {{-0.0, 0.0}, 0.0, false},
                         {{1.0, -1.0}, 0.0, false},
                         {{inf, 1.0}, inf, false},
                         {{1.7976931348623157e308, 1.7976931348623157e308}, inf, false}}) {
    ExactSum s;
    for (double x : c.in) s.add(x);
    EXPECT_EQ(s.value(), c.out);
    // The equality above cannot tell -0.0 from 0.0, so the sign is compared separately.
    EXPECT_EQ(std::signbit(s.value()), c.negative_zero);
  }
  ExactSum nan;
  nan.add(inf);
  nan.add(-inf);
  EXPECT_TRUE(std::isnan(nan.value()));
}

// Ints mixed with Floats: the floating total is the exact sum of every addend rounded once,
// whatever the order and split, and the sign of a zero total follows IEEE addition.
TEST(AggState, MixedIntAndFloatSumsRoundOnce) {
  const std::int64_t two53 = std::int64_t{1} << 53;
  struct Case {
    std::vector<Value> in;
    AggState::Kind kind;
    double out;
  };
  // In the AVG cases the total is rounded before the division: 2^53 + 3 - 0.5 is 2^53 + 2.5, which
  // rounds to 9007199254740994 and is then divided by 3. Where Ints total 0 beside a -0.0, the
  // result must be 0.0, since those Ints count as +0.0.
  const std::vector<Case> cases = {
      // 2^53 + 2.5 lies between the doubles 2^53 + 2 and 2^53 + 4.
      {{Value::from_int(two53), Value::from_int(1), Value::from_int(1), Value::from_float(0.5)},
       AggState::Kind::Sum,
       9007199254740994.0},
      // An Int past 2^53 adds as its own double, 2^53 + 1 rounding to 2^53.
      {{Value::from_int(two53 + 1), Value::from_float(0.0)},
       AggState::Kind::Sum,
       9007199254740992.0},
      {{Value::from_int(two53), Value::from_int(-two53), Value::from_float(0.125)},
       AggState::Kind::Sum,
       0.125},
      {{Value::from_float(-0.0), Value::from_int(0)}, AggState::Kind::Sum, 0.0},
      {{Value::from_int(5), Value::from_int(-5), Value::from_float(-0.0)},
       AggState::Kind::Sum,
       0.0},
      {{Value::from_int(3), Value::from_float(0.25)}, AggState::Kind::Avg, 1.625},
      {{Value::from_int(two53), Value::from_int(3), Value::from_decimal(Decimal{-5, 1})},
       AggState::Kind::Avg,
       9007199254740994.0 / 3},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<Value> in = c.in;
    for (int round = 0; round < 20; ++round) {
      std::shuffle(in.begin(), in.end(), rng);
      AggState left(c.kind), right(c.kind);
      // Steps through every split point, both empty sides included: with 4 values the cut cycles
      // through 0 to 4, four times in 20 rounds.
      const std::size_t cut = round % (in.size() + 1);
      for (std::size_t i = 0; i < in.size(); ++i) (i < cut ? left : right).fold(&in[i]);
      left.merge(std::move(right));
      auto got = left.finish();
      ASSERT_TRUE(got);
      // One Float or Decimal makes the result a Float even when its value is whole.
      ASSERT_NE(got->get_float(), nullptr) << got->debug_string();
      EXPECT_EQ(*got->get_float(), c.out) << c.in.size() << " values, round " << round;
      EXPECT_EQ(std::signbit(*got->get_float()), std::signbit(c.out));
    }
  }
}

TEST(AggState, IntegerSumsAreExactAndFailOnOverflowAfterMerge) {
  AggState a(AggState::Kind::Sum), b(AggState::Kind::Sum);
  const Value big = Value::from_int(INT64_MAX);
  const Value minus = Value::from_int(-10);
  a.fold(&big);
  b.fold(&big);
  b.fold(&minus);
  // Copied while `a` holds a single INT64_MAX, so the fitting and the overflowing totals start
  // from the same state.
  AggState c = a;
  c.fold(&minus);
  auto fits = c.finish();
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, Value::from_int(INT64_MAX - 10));
  // The merged total is 2 * INT64_MAX - 10. The merge itself accepts it; the error appears in
  // finish.
  a.merge(std::move(b));
  auto over = a.finish();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "type error: integer overflow in sum()");
}

TEST(AggState, FoldableAggregatesAreCollectedOnce) {
  struct Case {
    const char* expr;
    bool foldable;
    std::size_t calls;
  };
  // The cases place calls inside arithmetic, BETWEEN, IN and a function argument, to show that the
  // walk reaches them there. SUM(x) written twice yields one entry, hence 2 calls in the first
  // case.
  for (const Case& c : std::vector<Case>{
           {"SUM(x) + SUM(x) * COUNT(*)", true, 2},
           {"COUNT(x) BETWEEN MIN(y) AND MAX(y)", true, 3},
           {"AVG(x) IN (1, COUNT(*))", true, 2},
           {"COUNT(DISTINCT x)", false, 0},
           {"APPROX_COUNT_DISTINCT(x)", false, 0},
           {"PERCENTILE(x, 0.5)", false, 0},
           {"FIRST(x)", false, 0},
           {"lower(MAX(s))", true, 1},
       }) {
    AggTemplate calls;
    EXPECT_EQ(collect_foldable_aggregates(parse_expr(c.expr), calls), c.foldable) << c.expr;
    // The size is compared only for foldable expressions, as the template's content is not relied
    // on after a false result.
    if (c.foldable) EXPECT_EQ(calls.size(), c.calls) << c.expr;
  }
}

TEST(AggState, LoweringReplacesCallsByTheirFinishedValues) {
  AggTemplate calls;
  const Expr e = parse_expr("SUM(x) * 10 + COUNT(*)");
  ASSERT_TRUE(collect_foldable_aggregates(e, calls));
  std::vector<AggState> states;
  // Copies the initial states in template order, the order in which lowering pairs them with the
  // calls.
  for (const auto& [call, s] : calls) states.push_back(s);
  const Value one = Value::from_int(1), two = Value::from_int(2);
  // Both states get the same values: SUM reaches 3, while COUNT(*) ignores what it is given and
  // reaches 2.
  for (auto& s : states) {
    s.fold(&one);
    s.fold(&two);
  }
  auto lowered = lower_aggregates_from_states(e, calls, states);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(*lowered, parse_expr("3 * 10 + 2"));
}

TEST(AggState, PushedDownGroupsComeInKeyOrderUpToTheLimit) {
  auto st = kvoril_sql::parser::parse("SELECT COUNT(*) AS n, g FROM t GROUP BY g LIMIT 3");
  ASSERT_TRUE(st);
  // The index hands its groups over in no defined order; the count it carries is not used.
  std::vector<AggRow> rows;
  // Key and metric come from the same number ('a' with 0, 'b' with 1), so a row that lost its own
  // metric in sorting would show.
  for (int i : {3, 0, 4, 1, 2}) {
    rows.push_back(AggRow{Value::from_string(std::string(1, 'a' + i)), 99, {Value::from_int(i)}});
  }
  // Given last but expected first, since NULL sorts before the strings.
  rows.push_back(AggRow{Value(), 99, {Value::from_int(7)}});
  // The metric target precedes the group target, matching the select list, where the count comes
  // before g.
  auto out = finish_agg_pushdown(*st->get_if<Select>(), rows,
                                 {AggTarget::of_metric(0), AggTarget::group()});
  EXPECT_EQ(out.columns, (std::vector<std::string>{"n", "g"}));
  // Six groups go in; the limit is applied after sorting, so c, d and e are the ones cut.
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_EQ(out.rows[0], (std::vector<Value>{Value::from_int(7), Value()}));
  EXPECT_EQ(out.rows[1], (std::vector<Value>{Value::from_int(0), Value::from_string("a")}));
  EXPECT_EQ(out.rows[2], (std::vector<Value>{Value::from_int(1), Value::from_string("b")}));
}

}  // namespace
}  // namespace kvoril_engine::exec
