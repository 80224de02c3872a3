/*
 * Evaluates aggregate calls over small in-memory groups of rows and compares the outcome, a value
 * or an error, as one string. Most calls are written as SQL text: run() parses it into a function
 * and an argument, hands them to eval_aggregate with rows built by xs() or samples(), and renders
 * the result through outcome(). The star and DISTINCT forms of the third test are built straight
 * from AggFunc and AggArg instead. The tests share no state, so a new case needs just its rows and
 * the expected text.
 */
#include "kvoril_engine/exec/read/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::Expr;
using Field = std::pair<std::string, Value>;

// The kind chosen here matters as much as the number: a sum of I(1) and I(2) stays an Int, while
// I(1) and T(2) give Float(3.0).
Value I(std::int64_t v) { return Value::from_int(v); }
Value F(double v) { return Value::from_float(v); }
Value S(std::string v) { return Value::from_string(std::move(v)); }
Value T(std::int64_t ms) { return Value::from_timestamp(ms); }
// The value is m divided by 10 to the scale, so D(25, 1) is 2.5 and D(10, 1) is a 1.0 that ties
// with I(1) and F(1.0).
Value D(__int128 m, std::uint32_t scale) { return Value::from_decimal(m, scale); }
// A default-constructed Value is the NULL of these tables: count(*) counts its row, count(x) and
// the other aggregates pass over it.
const Value N;

Document row(std::vector<Field> fields) { return Document::from_fields(std::move(fields)); }

// One column x per row.
std::vector<Document> xs(std::vector<Value> values) {
  std::vector<Document> rows;
  // The vector was passed by value, so its elements can be moved out instead of copied.
  for (Value& v : values) rows.push_back(row({{"x", std::move(v)}}));
  return rows;
}

// Rows of (ts, v) and optionally a series.
std::vector<Document> samples(std::vector<std::pair<Value, Value>> points,
                              const char* series = nullptr) {
  std::vector<Document> rows;
  for (auto& [ts, v] : points) {
    std::vector<Field> fields = {{"ts", ts}, {"v", v}};
    // Without a series name the column is left out altogether, which puts the rows in the series
    // with the empty key.
    if (series != nullptr) fields.emplace_back("__series__", S(series));
    rows.push_back(row(std::move(fields)));
  }
  return rows;
}

// Going through the parser fills in DISTINCT and the percentile fraction as a real statement
// would. The text has to be one bare aggregate call. The node is returned by value because the
// statement that owns it ends with this function.
Expr::Aggregate parse_agg(const std::string& text) {
  auto st = kvoril_sql::parser::parse("SELECT " + text + " FROM t");
  EXPECT_TRUE(st.has_value()) << text;
  const Expr& e = st->get_if<kvoril_sql::ast::Select>()->items.at(0).expr;
  EXPECT_TRUE(e.is<Expr::Aggregate>()) << text;
  return *e.get_if<Expr::Aggregate>();
}

// Values and errors share one string form, so a single expected text covers both. The debug string
// names the kind, which keeps Int(3) and Float(3.0) apart.
std::string outcome(const std::expected<Value, EngineError>& r) {
  return r ? r->debug_string() : r.error().to_string();
}

std::string run(const std::string& agg, const std::vector<Document>& rows) {
  Expr::Aggregate a = parse_agg(agg);
  return outcome(eval_aggregate(a.func, a.arg, rows));
}

// One table covers the value rules, NULL handling and error order. The sums near kMax and kMin
// tell a total that does not fit from one that merely passes the limit on the way: kMax + 1 fails,
// but kMax + 1 - 2 is 9223372036854775806.
TEST(AggregateTest, ValuesOverGroups) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* agg;
    std::vector<Document> rows;
    const char* want;
  };
  // Some results worked out: the average of 2^62, 1 and -2^62 is 1/3, where adding doubles would
  // lose the 1 and give 0. The median of 1 to 4 lies at position 0.5 * 3 = 1.5, halfway from 2 to
  // 3. For percentile 0.25 the string drops out, and 1.0 + 0.25 * (5 - 1) is 2.0. The counter 10,
  // 20, 5 rises by 10, then restarts and adds 5, so the increase is 15, the rate over two seconds
  // 7.5, and the delta 5 - 10 = -5.
  const std::vector<Case> cases = {
      {"count(*)", {}, "Int(0)"},
      {"count(*)", xs({N, N, I(1)}), "Int(3)"},
      {"count(x)",
       {row({{"x", I(1)}}), row({{"x", N}}), row({{"y", I(2)}}), row({{"x", S("a")}})},
       "Int(2)"},
      {"count(DISTINCT x)", {}, "Int(0)"},
      {"count(DISTINCT x)", xs({I(1), F(1.0), I(1), N}), "Int(2)"},
      {"approx_count_distinct(x)", xs({S("a"), S("b"), S("a")}), "Int(2)"},
      // Empty groups and groups of NULLs.
      {"sum(x)", {}, "Null"},
      {"avg(x)", xs({N, N}), "Null"},
      {"min(x)", {}, "Null"},
      {"max(x)", xs({N}), "Null"},
      {"percentile(x, 0.5)", xs({N}), "Null"},
      // SUM: exact over Ints, floating once another kind joins.
      {"sum(x)", xs({I(1), I(2), N, I(3)}), "Int(6)"},
      {"sum(x)", xs({I(kMax), I(1)}), "type error: integer overflow in sum()"},
      {"sum(x)", xs({I(kMin), I(-1)}), "type error: integer overflow in sum()"},
      // Only the total must fit.
      {"sum(x)", xs({I(kMax), I(1), I(-2)}), "Int(9223372036854775806)"},
      {"sum(x)", xs({I(1), F(0.5)}), "Float(1.5)"},
      {"sum(x)", xs({I(1), T(2)}), "Float(3.0)"},
      {"sum(x)", xs({D(25, 1), I(1)}), "Float(3.5)"},
      {"sum(x)", xs({S("a"), S("b")}), "Float(-0.0)"},
      // AVG: every non-NULL value divides; Ints are summed exactly before the division.
      {"avg(x)", xs({S("a"), I(2)}), "Float(1.0)"},
      {"avg(x)", xs({I(1), I(2), N}), "Float(1.5)"},
      {"avg(x)", xs({I(4611686018427387904), I(1), I(-4611686018427387904)}),
       "Float(0.3333333333333333)"},
      {"avg(x)", xs({I(kMax), I(kMax)}), "Float(9.223372036854776e18)"},
      {"avg(x)", xs({F(1.0), D(20, 1)}), "Float(1.5)"},
      // MIN and MAX: numbers by value, kinds that do not compare by the total order.
      {"min(x)", xs({I(3), F(2.5), D(24, 1)}), "Decimal(Decimal { mantissa: 24, scale: 1 })"},
      {"max(x)", xs({S("b"), I(5), S("c")}), "String(\"c\")"},
      {"min(x)", xs({I(3), S("x"), I(1)}), "Int(1)"},
      {"max(x)", xs({I(3), S("x"), I(1)}), "String(\"x\")"},
      {"max(x)", xs({I(9007199254740993), I(9007199254740992)}), "Int(9007199254740993)"},
      // PERCENTILE interpolates between the closest ranks; non-finite numbers drop out.
      {"percentile(x, 0.5)", xs({I(1), I(2), I(3), I(4)}), "Float(2.5)"},
      {"percentile(x, 1)", xs({I(7), I(1), I(3)}), "Float(7.0)"},
      {"percentile(x, 0.9)", xs({F(std::nan("")), F(inf), I(3)}), "Float(3.0)"},
      {"percentile(x, 0.25)", xs({D(10, 1), S("a"), I(5)}), "Float(2.0)"},
      {"percentile(x, 0.01)", xs({I(42)}), "Float(42.0)"},
      // FIRST and LAST by the row time, earliest row winning ties.
      {"first(v)", samples({{I(20), S("b")}, {I(10), S("a")}, {I(10), S("c")}}), "String(\"a\")"},
      {"last(v)", samples({{I(5), I(1)}, {I(5), I(2)}}), "Int(1)"},
      {"last(v)", samples({{I(5), I(1)}, {I(9), N}}), "Int(1)"},
      {"first(v)", samples({{S(" 2024-01-02T00:00:00Z "), I(2)}, {T(1704067200000), I(1)}}),
       "Int(1)"},
      {"first(v)", samples({{I(1), N}}), "Null"},
      {"first(v)",
       {row({{"ts", I(1)}, {"v", I(1)}}), row({{"v", N}})},
       "type error: first()/last() require a `ts` column on every row"},
      {"last(v)",
       {row({{"ts", S("yesterday")}, {"v", I(1)}})},
       "type error: first()/last() require a `ts` column on every row"},
      // Counters: a drop restarts from zero; samples are put in time order first.
      {"increase(v)", samples({{I(0), I(10)}, {I(1000), I(20)}, {I(2000), I(5)}}), "Float(15.0)"},
      {"rate(v)", samples({{I(0), I(10)}, {I(1000), I(20)}, {I(2000), I(5)}}), "Float(7.5)"},
      {"delta(v)", samples({{I(0), I(10)}, {I(1000), I(20)}, {I(2000), I(5)}}), "Float(-5.0)"},
      {"delta(v)", samples({{I(2000), I(5)}, {I(1000), I(10)}}), "Float(-5.0)"},
      {"rate(v)", samples({{I(1000), I(1)}, {I(1000), I(3)}}), "Null"},
      {"increase(v)", samples({{I(0), I(1)}, {I(10), S("x")}}), "Null"},
      {"increase(v)", samples({{I(0), F(std::nan(""))}, {I(10), D(40, 1)}, {I(20), I(6)}}),
       "Float(6.0)"},
      {"rate(v)", samples({{I(0), N}}), "Null"},
      {"rate(v)",
       {row({{"v", I(1)}})},
       "type error: rate()/increase()/delta() require a `ts` column on every row"},
      // DISTINCT is refused before any row is evaluated.
      {"sum(DISTINCT x + 'a')", xs({I(1)}),
       "unsupported: DISTINCT aggregate arguments are supported for COUNT only"},
      // The argument's error comes before the time check.
      {"first(v + 'a')",
       {row({{"v", I(1)}})},
       "type error: cannot apply arithmetic to Int and String"},
      {"count(DISTINCT x + 'a')", xs({I(1)}),
       "type error: cannot apply arithmetic to Int and String"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the aggregate text tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(run(c.agg, c.rows), c.want) << c.agg;
}

// The counter functions work out a result per series and add these up, so samples of different
// series must not be joined into one run.
TEST(AggregateTest, CountersAddUpSeriesInFirstAppearanceOrder) {
  std::vector<Document> rows = samples({{I(0), I(1)}, {I(2000), I(5)}}, "a");
  // A lone sample has nothing to be compared with, so series b adds nothing, however large its 100
  // is.
  for (Document& d : samples({{I(0), I(100)}}, "b")) rows.push_back(std::move(d));  // one sample
  for (Document& d : samples({{I(0), I(10)}, {I(1000), I(40)}}, "c")) rows.push_back(std::move(d));
  // A row whose series is not a String belongs to the series with the empty key.
  rows.push_back(row({{"ts", I(0)}, {"v", I(0)}, {"__series__", I(7)}}));
  // With no series column this row joins the Int(7) row above, giving 0 to 8 over four seconds.
  // Were the two kept apart, both would be lone samples and the increase would be 34, not 42.
  rows.push_back(row({{"ts", I(4000)}, {"v", I(8)}}));
  EXPECT_EQ(run("increase(v)", rows), "Float(42.0)");  // 4 + 30 + 8
  // Rates are added per series. Dividing the whole increase by the whole time span would give 42 /
  // 4 = 10.5 instead.
  EXPECT_EQ(run("rate(v)", rows), "Float(34.0)");      // 2 + 30 + 2
  // No series here drops, so the delta equals the increase.
  EXPECT_EQ(run("delta(v)", rows), "Float(42.0)");
}

TEST(AggregateTest, StarAndDistinctFormsOfFieldAggregatesFail) {
  using K = AggFunc::Kind;
  // The row has a `ts` and a `v`, so the errors below come from the form of the argument and not
  // from a missing time.
  const std::vector<Document> rows = samples({{I(1), I(1)}});
  struct Case {
    AggFunc func;
    AggArg arg;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({AggFunc::of(K::First), AggArg::star(),
                   "type error: first()/last() take a field argument, not *"});
  cases.push_back({AggFunc::of(K::Last), AggArg::star(),
                   "type error: first()/last() take a field argument, not *"});
  for (K k : {K::Rate, K::Increase, K::Delta}) {
    cases.push_back({AggFunc::of(k), AggArg::star(),
                     "type error: rate()/increase()/delta() take a field argument, not *"});
  }
  cases.push_back({AggFunc::percentile(5000), AggArg::star(),
                   "type error: percentile() takes a field argument, not * or DISTINCT"});
  // DISTINCT meets the general refusal before percentile's own message, although that message
  // names DISTINCT too.
  cases.push_back({AggFunc::percentile(5000), AggArg::distinct(Expr::column("v")),
                   "unsupported: DISTINCT aggregate arguments are supported for COUNT only"});
  // These four take a star without an error and give Null, even though the group has a row.
  for (K k : {K::Sum, K::Avg, K::Min, K::Max}) {
    cases.push_back({AggFunc::of(k), AggArg::star(), "Null"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(eval_aggregate(c.func, c.arg, rows)), c.want) << c.func.debug_string();
  }
}

// MIN and MAX must not depend on the order rows arrive in, whatever kinds meet.
TEST(AggregateTest, MinAndMaxIgnoreRowOrder) {
  // The groups mix numbers that are equal by value but differ in kind, such as Int 1, Float 1.0
  // and Decimal 1.0, with kinds that have no natural order between them. Those are the places
  // where keeping the first row seen would make the answer depend on row order.
  const std::vector<std::vector<Value>> groups = {
      {I(1), F(1.0)},
      {I(3), S("x"), I(1), T(2)},
      {D(10, 1), I(1), F(1.0)},
      {S("b"), N, Value::from_bool(true), I(-4)},
  };
  for (const auto& values : groups) {
    std::vector<Value> forward = values, backward(values.rbegin(), values.rend());
    for (const char* agg : {"min(x)", "max(x)"}) {
      EXPECT_EQ(run(agg, xs(forward)), run(agg, xs(backward))) << agg;
    }
  }
  // The loop above shows that both directions agree, not which value wins. These two lines fix the
  // tie: Int 1 ranks before Float 1.0, so it is the minimum even when it arrives second, and the
  // Float is the maximum.
  EXPECT_EQ(run("min(x)", xs({F(1.0), I(1)})), "Int(1)");
  EXPECT_EQ(run("max(x)", xs({F(1.0), I(1)})), "Float(1.0)");
}

}  // namespace
}  // namespace kvoril_engine::exec
