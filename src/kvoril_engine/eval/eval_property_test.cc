// Properties of the evaluator over random inputs: it never stops the thread, every failure is a
// type error, comparisons order each family of comparable values totally, and numbers compare
// exactly, a Decimal with a Float in binary64 (checked against Python's fractions as an
// independent oracle).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/test_peers.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_test_util.h"
#include "kvoril_engine/eval/eval_text.h"

namespace kvoril_engine::eval {
namespace {

using namespace testing;  // NOLINT: expression builders

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Draws values, rows and expression trees from one seeded engine. Each draw advances that engine,
// so adding or reordering draws changes everything generated after them. The standard leaves the
// distribution algorithms and the order of argument evaluation open, so one seed can give
// different cases under another toolchain.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t bits() { return rng_(); }
  // Gives 0 to n - 1, so it can index an array of n entries directly; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  std::int64_t integer() {
    // 9007199254740992 is 2^53, and the next integer up has no double of its own, which exposes
    // any comparison that goes through floating point.
    static const std::int64_t kEdges[] = {0,
                                          1,
                                          -1,
                                          2,
                                          7,
                                          -7,
                                          9007199254740992,
                                          9007199254740993,
                                          -9007199254740993,
                                          kMax,
                                          kMin,
                                          kMax - 1,
                                          kMin + 1,
                                          60000,
                                          1704067200000};
    if (coin()) return kEdges[pick(std::size(kEdges))];
    // The arithmetic shift keeps the sign and spreads the magnitudes: a shift of 0 leaves all 64
    // bits, a shift of 62 leaves only -2 to 1.
    return static_cast<std::int64_t>(rng_()) >> pick(63);
  }

  double floating() {
    // NaN is deliberately not produced by this method, because the total-order and Python tests
    // need every drawn Float to have an ordering; value() mixes NaN in itself.
    // 9223372036854775808.0 is 2^63, one above the largest Int.
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    0.5,
                                    -2.5,
                                    0.1,
                                    1e300,
                                    -1e300,
                                    5e-324,
                                    9007199254740992.0,
                                    9223372036854775808.0,
                                    -9223372036854775808.0,
                                    INFINITY,
                                    -INFINITY};
    if (coin()) return kEdges[pick(std::size(kEdges))];
    if (coin()) return static_cast<double>(integer());
    return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), pick(200) - 100);
  }

  kvoril_types::value::Decimal decimal() {
    // Widened before the multiplication below: two 64-bit factors give at most 2^126 in magnitude,
    // which still fits a signed 128-bit integer.
    __int128 m = static_cast<__int128>(integer());
    if (pick(4) == 0) m *= static_cast<__int128>(integer());  // beyond 64 bits
    // 10^38 is the largest power of ten a signed 128-bit integer holds, so scale 39 rules out
    // plain integer rescaling, and 10^400 is beyond the range of a double.
    static const std::uint32_t kScales[] = {0, 1, 2, 18, 38, 39, 400, 70000};
    return {m, kScales[pick(std::size(kScales))]};
  }

  std::string text() {
    static const char* kTexts[] = {
        "",    "a",    "b",   "ab",   "abc",   "ABC",        "%",
        "_",   "a%",   "%b_", "é",    "ΣΟΦΟΣ", "2024-01-01", " 2024-01-01T00:00:00Z",
        "1e3", " 42 ", "5km", "true", "nan",   "\u3000x",    "lat",
        "-0"};
    return kTexts[pick(std::size(kTexts))];
  }

  Value value(int depth = 0) {
    // Arrays and documents are cases 10 and 11, which can be drawn only below depth 2, so
    // containers nest at most two levels and the recursion ends.
    switch (pick(depth < 2 ? 12 : 10)) {
      case 0:
        return Value();
      case 1:
        return Value::from_bool(coin());
      case 2:
        return Value::from_int(integer());
      case 3:
        return Value::from_float(pick(8) == 0 ? NAN : floating());
      case 4:
        return Value::from_decimal(decimal());
      case 5:
      case 6:
        return Value::from_string(text());
      case 7:
        // Only three different byte strings are possible, so equal pairs turn up often.
        return Value::from_bytes({static_cast<std::uint8_t>(pick(3)), 0});
      case 8: {
        kvoril_types::value::Uuid u{};
        u[pick(16)] = static_cast<std::uint8_t>(pick(256));
        return Value::from_uuid(u);
      }
      case 9:
        return Value::from_timestamp(integer());
      case 10: {
        kvoril_types::value::Array a;
        for (int n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return Value::from_array(std::move(a));
      }
      default: {
        Document d;
        static const char* kFields[] = {"lat", "lon", "lng", "a", "b"};
        for (int n = pick(4); n > 0; --n) d.insert(kFields[pick(5)], value(depth + 1));
        return Value::from_document(std::move(d));
      }
    }
  }

  Document row() {
    Document d;
    static const char* kNames[] = {"a", "b", "c", "tags", "loc", "_score", "_highlight_a"};
    // Each name is left out about half the time, so the same column reads as a value in one row
    // and as NULL in another.
    for (const char* name : kNames) {
      if (coin()) d.insert(name, value());
    }
    return d;
  }

  Expr expr(int depth = 0) {
    // From depth 4 on only literals and columns are drawn. Trees are therefore at most five levels
    // deep, far below kMaxEvalDepth, and the nesting error plays no part in these tests.
    if (depth >= 4) return pick(2) == 0 ? lit(value()) : column();
    switch (pick(14)) {
      case 0:
      case 1:
        return lit(value());
      case 2:
        return column();
      case 3:
        // An unbound parameter always fails, and an error ends the evaluation around it, so it is
        // kept to one draw in twenty here to leave enough expressions that yield values.
        return pick(20) == 0 ? param(0) : not_(expr(depth + 1));
      case 4:
        return neg(expr(depth + 1));
      case 5:
      case 6:
        // The cast takes the numbers 0 to 11 as operators, so the bound has to change together
        // with the BinaryOp enumeration.
        return bin(static_cast<BinaryOp>(pick(12)), expr(depth + 1), expr(depth + 1));
      case 7:
        return is_null(expr(depth + 1), coin());
      case 8: {
        std::vector<Expr> list;
        // The list may stay empty, which reaches the evaluator's early answer: IN gives false and
        // NOT IN gives true, even for a NULL on the left.
        for (int n = pick(4); n > 0; --n) list.push_back(expr(depth + 1));
        return in(expr(depth + 1), std::move(list), coin());
      }
      case 9:
        return between(expr(depth + 1), expr(depth + 1), expr(depth + 1), coin());
      case 10:
        return coin() ? like(expr(depth + 1), expr(depth + 1), coin())
                      : ilike(expr(depth + 1), expr(depth + 1), coin());
      case 11:
        // An aggregate is a type error wherever the evaluator meets it, so it too is drawn rarely.
        return pick(10) == 0 ? count_star() : lit(value());
      default: {
        static const char* kFns[] = {"if",
                                     "coalesce",
                                     "nullif",
                                     "to_int",
                                     "to_float",
                                     "to_bool",
                                     "to_string",
                                     "to_timestamp",
                                     "now",
                                     "time_bucket",
                                     "distance",
                                     "geo_distance",
                                     "geo_bbox",
                                     "array_length",
                                     "array_contains",
                                     "array_append",
                                     "array_append_distinct",
                                     "array_remove",
                                     "array_set",
                                     "score",
                                     "rrf_score",
                                     "highlight",
                                     "match",
                                     "foo"};
        std::vector<Expr> args;
        // Between 0 and 5 arguments of arbitrary kinds, whatever the function takes, so wrong
        // counts and wrong kinds are exercised as well as valid calls.
        for (int n = pick(6); n > 0; --n) args.push_back(expr(depth + 1));
        return fn(kFns[pick(std::size(kFns))], std::move(args));
      }
    }
  }

 private:
  Expr column() {
    // "missing" is never a field of row(), so it reads as NULL, while the dotted names make
    // get_path descend into nested documents, or fail to when the parent is of another kind.
    static const char* kCols[] = {"a", "b", "c", "tags", "loc", "loc.lat", "missing", "a.b"};
    return col(kCols[pick(std::size(kCols))]);
  }

  std::mt19937_64 rng_;
};

TEST(EvalProperty, RandomExpressionsNeverStopTheThread) {
  Gen gen(15);
  std::size_t values = 0, errors = 0;
  for (int n = 0; n < 20000; ++n) {
    const Expr e = gen.expr();
    const Document row = gen.row();
    // Failures must come back inside the std::expected, so any exception is a test failure;
    // catching it here lets the message show the expression and row that caused it.
    try {
      auto r = eval(e, row);
      if (r) {
        ++values;
      } else {
        ++errors;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Type) << e.debug_string();
        EXPECT_TRUE(r.error().to_string().starts_with("type error: ")) << e.debug_string();
      }
      auto p = eval_predicate(e, row);
      // When both calls succeed, the predicate is true exactly for a Bool true; NULL and false
      // both give false.
      if (r && p) {
        EXPECT_EQ(*p, r->get_bool() != nullptr && *r->get_bool());
      }
      // A value that the predicate rejects must be neither NULL nor a Bool, such as the Int 3.
      // get_bool() returns a pointer, so a Bool false also counts as a Bool here.
      if (r && !p) {
        EXPECT_FALSE(r->is_null() || r->get_bool()) << e.debug_string();
      }
    } catch (...) {
      ADD_FAILURE() << "evaluation threw for " << e.debug_string() << " over "
                    << row.debug_string();
    }
  }
  // Both outcomes must be well represented, or the generator tests too little.
  EXPECT_GT(values, 5000u);
  EXPECT_GT(errors, 1000u);
}

// Within each family of mutually comparable values, compare is a total order: every pair has an
// ordering, it is antisymmetric, and both the order and the equivalence are transitive.
void expect_total_order(const std::vector<Value>& pool, const char* family) {
  // Compares every ordered pair once and keeps the sign in an n by n table, so the triple loop
  // below only reads integers: a pool of about 100 values already means over a million triples.
  const std::size_t n = pool.size();
  std::vector<int> m(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      auto o = compare(pool[a], pool[b]);
      // The ordering is dereferenced just below, so an empty one must stop here. The assertion
      // leaves only this helper; the calling test goes on to its next family.
      ASSERT_TRUE(o.has_value()) << family << ": " << pool[a].debug_string() << " vs "
                                 << pool[b].debug_string();
      m[a * n + b] = *o < 0 ? -1 : *o > 0 ? 1 : 0;
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    EXPECT_EQ(m[a * n + a], 0) << family << ": " << pool[a].debug_string();
    for (std::size_t b = 0; b < n; ++b) {
      ASSERT_EQ(m[a * n + b], -m[b * n + a])
          << family << ": " << pool[a].debug_string() << " vs " << pool[b].debug_string();
      for (std::size_t c = 0; c < n; ++c) {
        // Checking "less or equal" is enough for equivalence too: if a equals b and b equals c,
        // the loops also visit c, b, a, and the two results together force a to equal c.
        if (m[a * n + b] <= 0 && m[b * n + c] <= 0) {
          ASSERT_LE(m[a * n + c], 0)
              << family << ": " << pool[a].debug_string() << " <= " << pool[b].debug_string()
              << " <= " << pool[c].debug_string();
        }
      }
    }
  }
}

// Decimals and Floats meet in binary64 while Decimals compare exactly among themselves, so the
// two do not share one family: two distinct Decimals can both equal one Float.
TEST(EvalProperty, ComparisonsFormATotalOrderPerFamily) {
  Gen gen(7);
  std::vector<Value> with_floats, with_decimals, strings, arrays;
  for (std::int64_t v :
       {std::int64_t{9007199254740992}, std::int64_t{9007199254740993}, kMax, kMin}) {
    for (auto* pool : {&with_floats, &with_decimals}) {
      pool->push_back(Value::from_int(v));
      pool->push_back(Value::from_timestamp(v));
    }
    // The Int 9007199254740993 becomes the Float 9007199254740992 here. Comparing as doubles would
    // make that Float equal to both neighbouring Ints although these differ from each other, which
    // breaks transitivity.
    with_floats.push_back(Value::from_float(static_cast<double>(v)));
    with_decimals.push_back(Value::from_decimal(v, 0));
    // Stands for v + 0.1, a value strictly between two Ints. For kMax it lies above every Int, and
    // the widening to 128 bits keeps the multiplication by 10 from overflowing.
    with_decimals.push_back(Value::from_decimal(static_cast<__int128>(v) * 10 + 1, 1));
  }
  for (int k = 0; k < 90; ++k) {
    switch (gen.pick(3)) {
      case 0:
        with_floats.push_back(Value::from_int(gen.integer()));
        with_decimals.push_back(Value::from_int(gen.integer()));
        break;
      case 1:
        with_floats.push_back(Value::from_timestamp(gen.integer()));
        with_decimals.push_back(Value::from_timestamp(gen.integer()));
        break;
      default:
        with_floats.push_back(Value::from_float(gen.floating()));
        with_decimals.push_back(Value::from_decimal(gen.decimal()));
        break;
    }
  }
  expect_total_order(with_floats, "integers and floats");
  expect_total_order(with_decimals, "integers and decimals");
  // With 40 draws from 22 texts, some strings are certain to repeat, so equivalence is tested
  // along with order.
  for (int k = 0; k < 40; ++k) strings.push_back(Value::from_string(gen.text()));
  expect_total_order(strings, "strings");
  for (int k = 0; k < 40; ++k) {
    kvoril_types::value::Array a;
    // Lengths 0 to 2 over the elements 0 to 2 allow 1 + 3 + 9 = 13 different arrays, so 40 draws
    // must contain duplicates; the empty array and shared prefixes are likely as well.
    for (int n = gen.pick(3); n > 0; --n) a.push_back(Value::from_int(gen.pick(3)));
    arrays.push_back(Value::from_array(std::move(a)));
  }
  expect_total_order(arrays, "arrays");
  expect_total_order({Value::from_bool(true), Value::from_bool(false)}, "bools");
}

TEST(EvalProperty, ComparisonOperatorsAgreeWithCompare) {
  Gen gen(3);
  for (int n = 0; n < 5000; ++n) {
    const Value a = gen.value(), b = gen.value();
    const auto o = compare(a, b);
    // Eq and NotEq are left out because an Array on their left is searched for the right value, so
    // their answer need not follow compare.
    for (BinaryOp op : {BinaryOp::Lt, BinaryOp::LtEq, BinaryOp::Gt, BinaryOp::GtEq}) {
      auto r = eval(bin(op, lit(a), lit(b)), Document());
      ASSERT_TRUE(r);
      // Values without an order, such as a NULL, a NaN or two kinds that do not compare, must make
      // each of these operators yield NULL rather than false.
      if (!o) {
        EXPECT_TRUE(r->is_null());
        continue;
      }
      const bool want = op == BinaryOp::Lt     ? *o < 0
                        : op == BinaryOp::LtEq ? *o <= 0
                        : op == BinaryOp::Gt   ? *o > 0
                                               : *o >= 0;
      EXPECT_EQ(outcome(r), Value::from_bool(want).debug_string())
          << a.debug_string() << " vs " << b.debug_string();
    }
  }
}

// A Decimal compares with a Float as arithmetic sees it: d and d * 1 (a Float) give the same
// answer against every Float, in both directions.
TEST(EvalProperty, DecimalsMeetFloatsAsArithmeticSeesThem) {
  Gen gen(21);
  for (int n = 0; n < 5000; ++n) {
    const Value d = Value::from_decimal(gen.decimal());
    const Value f = Value::from_float(gen.pick(10) == 0 ? NAN : gen.floating());
    // Arithmetic on a Decimal and an Int is done in floats, so multiplying by 1 yields the
    // Decimal's own binary64 view without changing it further.
    auto times_one = eval(mul(lit(d), i(1)), Document());
    ASSERT_TRUE(times_one && times_one->get_float()) << d.debug_string();
    // Half the time the Float is the Decimal's own view, or next to it.
    const Value g = gen.coin() ? f
                    : gen.coin()
                        ? *times_one
                        : Value::from_float(std::nextafter(times_one->as_float(), INFINITY));
    const auto o = compare(d, g);
    const auto back = compare(g, d);
    // Two empty optionals count as equal, so a NaN passes when neither comparison has an order.
    EXPECT_EQ(o, compare(*times_one, g)) << d.debug_string() << " vs " << g.debug_string();
    ASSERT_EQ(o.has_value(), back.has_value());
    if (o) {
      // Putting 0 on the left reverses an ordering, turning less into greater, which is what
      // swapping the operands must do.
      EXPECT_EQ(*o, 0 <=> *back) << d.debug_string() << " vs " << g.debug_string();
    }
  }
}

TEST(EvalProperty, FloatTextIsPlainShortestAndReadsBack) {
  Gen gen(5);
  // Reduces a number's text to its significant digits by dropping the exponent, sign, point and
  // outer zeros, so "1e+300" and a 1 followed by 300 zeros both become "1", and "0.00125" becomes
  // "125".
  auto significant = [](std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // For zero there is no non-zero digit and the search returns npos; taking the minimum with the
    // size erases the whole string. On the next line npos + 1 wraps to 0, which is valid on an
    // empty string.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
  };
  for (int n = 0; n < 20000; ++n) {
    // Odd rounds use the generator's edge cases and moderate sizes, even rounds use raw bit
    // patterns, which reach every exponent, subnormals included.
    const double f = n % 2 ? gen.floating() : std::bit_cast<double>(gen.bits());
    if (!std::isfinite(f)) continue;
    auto text = eval(fn("to_string", {lit(Value::from_float(f))}), Document());
    ASSERT_TRUE(text && text->get_string());
    const std::string& t = *text->get_string();
    EXPECT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    EXPECT_EQ(parse_f64(t), f) << t;
    // The same significant digits as the shortest round-trip form.
    EXPECT_EQ(significant(t), significant(fmt::format("{}", f))) << t;
  }
}

std::string int128_text(__int128 v) {
  const bool negative = v < 0;
  // The smallest __int128 has no positive counterpart, so it cannot be negated directly. Adding 1
  // first and giving it back after the cast avoids that: for -5, -(-4) + 1 = 5.
  unsigned __int128 mag =
      negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  // The body runs at least once so that 0 prints as "0". Digits come out lowest first, hence the
  // insertion at the front.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  return (negative ? "-" : "") + digits;
}

// Comparison of numbers, against Python's exact rationals: exact, except that a Decimal meets a
// Float in binary64.
TEST(EvalProperty, NumbersCompareExactlyLikePythonFractions) {
  if (std::system("python3 -c 'import fractions' >/dev/null 2>&1") != 0) {
    KVORIL_PEER_MISSING() << "python3 is not available";
  }
  Gen gen(11);
  // A Decimal against a Float is compared in binary64, as arithmetic converts it (Python's pow
  // overflows where C's gives infinity).
  auto binary_view = [](const Value& v) -> std::string {
    const auto& d = *v.get_decimal();
    // Mantissa 12345 with scale 2 becomes V(12345, 2), which the script evaluates as 12345.0 /
    // 100.0 before making it a fraction.
    return fmt::format("V({}, {})", int128_text(d.mantissa), d.scale);
  };
  // Writes a value as an exact Python expression. Floats go through hexadecimal text so that no
  // decimal rounding enters, and infinities stay Python floats because a Fraction cannot hold
  // them.
  auto rational = [](const Value& v) -> std::string {
    if (const auto* i = v.get_int()) return fmt::format("F({})", *i);
    if (const auto* t = v.get_timestamp()) return fmt::format("F({})", *t);
    if (const auto* f = v.get_float()) {
      return std::isinf(*f) ? (*f > 0 ? "INF" : "-INF")
                            : fmt::format("F(float.fromhex('{:a}'))", *f);
    }
    const auto& d = *v.get_decimal();
    return fmt::format("F({}, 10**{})", int128_text(d.mantissa), d.scale);
  };
  // Both vectors grow in step, and line k of the script's output answers entry k of each.
  std::vector<std::pair<Value, Value>> pairs;
  std::vector<int> ours;
  auto number = [&]() {
    switch (gen.pick(4)) {
      case 0:
        return Value::from_int(gen.integer());
      case 1:
        return Value::from_timestamp(gen.integer());
      case 2:
        return Value::from_float(gen.floating());
      default: {
        auto d = gen.decimal();
        // 10^400 still overflows a double, so the capped Decimals keep exercising the infinite
        // divisor.
        if (d.scale > 400) d.scale = 400;  // keeps Python's work small
        return Value::from_decimal(d);
      }
    }
  };
  // A number of another kind at (or next to) the same place.
  auto neighbour = [&](const Value& a) {
    if (const auto* i = a.get_int()) {
      switch (gen.pick(3)) {
        case 0:
          return Value::from_float(static_cast<double>(*i));
        case 1:
          // Gives a tenth below, exactly at, or a tenth above the Int: 7 becomes 6.9, 7.0 or 7.1.
          return Value::from_decimal(static_cast<__int128>(*i) * 10 + gen.pick(3) - 1, 1);
        default:
          return Value::from_timestamp(*i + (gen.coin() ? 1 : 0));
      }
    }
    if (const auto* f = a.get_float()) {
      // An infinity has no Int next to it; the largest Int is used, which must still sort below
      // positive and above negative infinity.
      if (std::isinf(*f)) return Value::from_int(kMax);
      // Clamping to 9.2e18, just inside the Int range, keeps the cast defined; 1e300 becomes
      // 9200000000000000000.
      return gen.coin() ? Value::from_int(
                              static_cast<std::int64_t>(std::fmax(std::fmin(*f, 9.2e18), -9.2e18)))
                        : Value::from_float(std::nextafter(*f, INFINITY));
    }
    if (const auto* t = a.get_timestamp()) return Value::from_float(static_cast<double>(*t));
    const auto& d = *a.get_decimal();
    return Value::from_float(static_cast<double>(d.mantissa) / std::pow(10.0, d.scale));
  };
  for (int n = 0; n < 3000; ++n) {
    Value a = number();
    // Neighbours of a make the close calls that floats get wrong.
    Value b = gen.coin() ? number() : neighbour(a);
    const auto o = compare(a, b);
    ASSERT_TRUE(o.has_value()) << a.debug_string() << " vs " << b.debug_string();
    ours.push_back(*o < 0 ? -1 : *o > 0 ? 1 : 0);
    // The values are moved from here, so the comparison and the failure message above must come
    // first.
    pairs.emplace_back(std::move(a), std::move(b));
  }
  // The process id keeps test processes running at the same time from overwriting each other's
  // script and output.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kvoril_exact_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // script.
    std::ofstream py(dir / "cmp.py");
    // c returns -1, 0 or 1, the same coding as in ours. V catches Python's overflow error and
    // divides by infinity instead, as floating point does in C++.
    py << "from fractions import Fraction as F\n"
          "INF = float('inf')\n"
          "def V(m, s):\n"
          "    try:\n"
          "        p = 10.0 ** s\n"
          "    except OverflowError:\n"
          "        p = INF\n"
          "    return F(float(m) / p)\n"
          "def c(a, b):\n"
          "    return (a > b) - (a < b)\n";
    for (const auto& [a, b] : pairs) {
      // Only a Decimal paired with a Float takes the binary64 view. Against an Int, a Timestamp or
      // another Decimal it is written as an exact fraction, so those pairs are held to exact
      // comparison.
      const bool meet = (a.get_decimal() && b.get_float()) || (a.get_float() && b.get_decimal());
      py << "print(c(" << (meet && a.get_decimal() ? binary_view(a) : rational(a)) << ", "
         << (meet && b.get_decimal() ? binary_view(b) : rational(b)) << "))\n";
    }
  }
  const std::string cmd = "python3 " + (dir / "cmp.py").string() + " > " + (dir / "out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out");
  std::size_t k = 0;
  // Reading stops at the end of the output or at anything that is not an integer, so the count is
  // checked after the loop; otherwise truncated output would pass unnoticed.
  for (int want; out >> want; ++k) {
    ASSERT_LT(k, pairs.size());
    EXPECT_EQ(ours[k], want) << pairs[k].first.debug_string() << " vs "
                             << pairs[k].second.debug_string();
  }
  EXPECT_EQ(k, pairs.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_engine::eval
