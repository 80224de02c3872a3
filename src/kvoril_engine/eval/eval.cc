/*
 * Implements comparison, arithmetic and negation on single values for the expression evaluator.
 * compare() yields an ordering or nothing, and eval_comparison() turns that into true, false or
 * unknown. Two numbers are compared exactly, except that a Decimal meeting a Float uses the
 * Float's precision. In arithmetic, null operands and zero divisors give null, while integer
 * overflow and unsuitable types give an error. The file ends by instantiating the evaluator
 * templates for Document.
 */
#include "kvoril_engine/eval/eval.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "kvoril_engine/eval/datetime.h"
#include "kvoril_engine/eval/eval_impl.h"
#include "kvoril_engine/eval/eval_text.h"
#include "kvoril_engine/eval/functions_impl.h"

namespace kvoril_engine::eval {

namespace {

using Ord = std::weak_ordering;

// Timestamp counts as a number, so it can be compared with an Int, Float or Decimal and take part
// in arithmetic.
bool is_numeric(const Value& v) {
  switch (v.type()) {
    case ValueType::Int:
    case ValueType::Timestamp:
    case ValueType::Float:
    case ValueType::Decimal:
      return true;
    default:
      return false;
  }
}

// An exact number written as sign × 0.d1d2d3… × 10^exp, with d1 ≠ 0 and no trailing zero
// digit; zero has sign 0 and no digits. Comparing two of these is exact for any Int or Decimal.
struct ExactNumber {
  int sign = 0;
  // Without leading or trailing zeros each number has one form, so at equal `exp` plain string
  // order is numeric order.
  std::string digits;
  std::int64_t exp = 0;
};

std::string u128_digits(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

// The value is m / 10^scale. For m = 12300 and scale 2 the five digits shrink to "123" and exp is
// 5 - 2 = 3, that is 0.123 × 10^3.
ExactNumber exact_of_integer(__int128 m, std::uint32_t scale) {
  ExactNumber n;
  n.sign = m < 0 ? -1 : m > 0 ? 1 : 0;
  if (n.sign == 0) return n;
  // The lowest 128-bit value has no positive counterpart in the signed type, so 1 is added before
  // negating and added back once unsigned.
  const unsigned __int128 mag =
      m < 0 ? static_cast<unsigned __int128>(-(m + 1)) + 1 : static_cast<unsigned __int128>(m);
  std::string d = u128_digits(mag);
  // The length has to be taken before the trailing zeros go, because the exponent depends on it.
  const auto len = static_cast<std::int64_t>(d.size());
  d.erase(d.find_last_not_of('0') + 1);
  n.digits = std::move(d);
  n.exp = len - static_cast<std::int64_t>(scale);
  return n;
}

Ord cmp_exact(const ExactNumber& a, const ExactNumber& b) {
  if (a.sign != b.sign) return a.sign <=> b.sign;
  if (a.sign == 0) return Ord::equivalent;
  // The first digit is never zero, so a larger exponent always means a larger magnitude; digits
  // decide only when exponents match. "12" sorts before "123", as 0.12 is below 0.123.
  Ord magnitude = a.exp != b.exp ? Ord(a.exp <=> b.exp) : Ord(a.digits.compare(b.digits) <=> 0);
  return a.sign > 0 ? magnitude : 0 <=> magnitude;
}

// Exact comparison of an integer with a float; none for NaN.
std::optional<Ord> cmp_int_float(std::int64_t i, double f) {
  if (std::isnan(f)) return std::nullopt;
  // These limits are ±2^63. They must be tested before the cast below, which is undefined for
  // values outside the integer's range; -2^63 itself fits and passes.
  if (f >= 9223372036854775808.0) return Ord::less;
  if (f < -9223372036854775808.0) return Ord::greater;
  const double whole = std::trunc(f);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i <=> w;
  const double frac = f - whole;  // exact
  // The whole parts are equal here, so the fraction decides: -2 against -2.5 has the fraction -0.5
  // and is greater.
  return frac > 0 ? Ord::less : frac < 0 ? Ord::greater : Ord::equivalent;
}

std::optional<std::int64_t> integer_of(const Value& v) {
  if (const auto* i = v.get_int()) return *i;
  if (const auto* t = v.get_timestamp()) return *t;
  return std::nullopt;
}

// The numeric view of arithmetic: every number as a 64-bit float.
double float_view(const Value& v) {
  if (const auto* i = v.get_int()) return static_cast<double>(*i);
  if (const auto* t = v.get_timestamp()) return static_cast<double>(*t);
  if (const auto* f = v.get_float()) return *f;
  // Callers pass numeric values only, so what remains at this point is a Decimal.
  const auto& d = *v.get_decimal();
  return static_cast<double>(d.mantissa) / std::pow(10.0, static_cast<double>(d.scale));
}

std::optional<Ord> compare_floats(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return x < y ? Ord::less : x > y ? Ord::greater : Ord::equivalent;
}

// The order of the cases matters: Decimal with Float is settled before the integer cases, and
// whatever gets past them holds no Float, which the exact steps at the end rely on.
std::optional<Ord> compare_numbers(const Value& a, const Value& b) {
  const auto ia = integer_of(a), ib = integer_of(b);
  const double* fa = a.get_float();
  const double* fb = b.get_float();
  if (ia && ib) return *ia <=> *ib;
  if (fa && fb) return compare_floats(*fa, *fb);
  // A Decimal meets a Float in the Float's own precision, the view arithmetic uses too: with no
  // decimal literal in the dialect, a written 123.45 must equal the Decimal 123.45 (and d * 1
  // must compare as d does). Its exact binary expansion would make it differ from every short
  // decimal.
  if ((fa && b.get_decimal()) || (fb && a.get_decimal())) {
    return compare_floats(float_view(a), float_view(b));
  }
  if (ia && fb) return cmp_int_float(*ia, *fb);
  if (fa && ib) {
    auto o = cmp_int_float(*ib, *fa);
    if (!o) return std::nullopt;
    // The call above had its operands swapped, so the ordering is reversed.
    return 0 <=> *o;
  }
  // A Decimal with an integer or a Decimal: exact. Both first try one scale in 128 bits;
  // anything that does not fit there compares by exact decimal expansions.
  auto scaled = [](const Value& v) -> std::optional<std::pair<__int128, std::uint32_t>> {
    if (const auto* d = v.get_decimal()) return std::pair{d->mantissa, d->scale};
    if (auto i = integer_of(v)) return std::pair{static_cast<__int128>(*i), 0u};
    return std::nullopt;
  };
  if (auto sa = scaled(a), sb = scaled(b); sa && sb) {
    auto [ma, sca] = *sa;
    auto [mb, scb] = *sb;
    // Refers to the mantissa with the smaller scale, which is multiplied up to the other's.
    // Decimal 1.5 (15, scale 1) against Int 2 becomes 15 against 20.
    auto& low = sca < scb ? ma : mb;
    const std::uint32_t diff = sca < scb ? scb - sca : sca - scb;
    // 10^38 is the largest power of ten in a signed 128-bit integer, so a wider gap goes straight
    // to the exact path.
    bool fits = diff <= 38;
    for (std::uint32_t k = 0; fits && k < diff; ++k) fits = !__builtin_mul_overflow(low, 10, &low);
    if (fits) return ma <=> mb;
  }
  auto exact = [](const Value& v) {
    if (const auto* d = v.get_decimal()) return exact_of_integer(d->mantissa, d->scale);
    return exact_of_integer(*integer_of(v), 0);
  };
  // Starts again from `a` and `b`, since a failed scaling has already altered the mantissa copies.
  const ExactNumber ea = exact(a), eb = exact(b);
  return cmp_exact(ea, eb);
}

std::string_view op_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
      return "addition";
    case BinaryOp::Sub:
      return "subtraction";
    case BinaryOp::Mul:
      return "multiplication";
    default:
      return "division";
  }
}

EngineError overflow(std::string_view operation) {
  return EngineError::type(fmt::format("integer overflow in {}", operation));
}

}  // namespace

std::string_view kind_name(const Value& v) { return kvoril_types::value::debug_string(v.type()); }

EngineError expected_boolean(const Value& v) {
  return EngineError::type(fmt::format("expected boolean, found {}", kind_name(v)));
}

// No ordering is returned for null, NaN, type pairs without a rule and text that is not a
// timestamp. Callers must treat that as unknown, not as unequal.
std::optional<std::weak_ordering> compare(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
  const ValueType ta = a.type(), tb = b.type();
  if (ta == ValueType::Bool && tb == ValueType::Bool) return a.as_bool() <=> b.as_bool();
  if (ta == ValueType::String && tb == ValueType::String) {
    return Ord(a.as_string().compare(b.as_string()) <=> 0);
  }
  if (ta == ValueType::Bytes && tb == ValueType::Bytes) return a.as_bytes() <=> b.as_bytes();
  if (ta == ValueType::Uuid && tb == ValueType::Uuid) return a.as_uuid() <=> b.as_uuid();
  if (ta == ValueType::String && tb == ValueType::Timestamp) {
    // The parser refuses surrounding blanks, so the text is trimmed first.
    auto ms = parse_iso8601_ms(trim_unicode_ws(a.as_string()));
    if (!ms) return std::nullopt;
    return *ms <=> b.as_timestamp();
  }
  if (ta == ValueType::Timestamp && tb == ValueType::String) {
    auto ms = parse_iso8601_ms(trim_unicode_ws(b.as_string()));
    if (!ms) return std::nullopt;
    return a.as_timestamp() <=> *ms;
  }
  if ((ta == ValueType::Array && tb == ValueType::Array) ||
      (ta == ValueType::Document && tb == ValueType::Document)) {
    // Containers are ordered by the value's own total_cmp() and not element by element through
    // compare().
    return a.total_cmp(b);
  }
  return std::nullopt;
}

std::optional<bool> eval_comparison(BinaryOp op, const Value& a, const Value& b) {
  // With an array on the left only, = asks whether any element equals `b` and != whether none
  // does: [1, 2] = 2 is true and [1, 2] != 2 is false. Elements that cannot be compared count as
  // no match, so an empty array gives false for = and true for !=. The reverse, a scalar on the
  // left, has no such rule.
  if ((op == BinaryOp::Eq || op == BinaryOp::NotEq) && a.get_array() != nullptr &&
      b.get_array() == nullptr) {
    if (b.is_null()) return std::nullopt;
    bool found = false;
    for (const Value& e : a.as_array()) {
      auto o = compare(e, b);
      if (o && *o == 0) {
        found = true;
        break;
      }
    }
    return op == BinaryOp::Eq ? found : !found;
  }
  const auto o = compare(a, b);
  if (!o) return std::nullopt;
  switch (op) {
    case BinaryOp::Eq:
      return *o == 0;
    case BinaryOp::NotEq:
      return *o != 0;
    case BinaryOp::Lt:
      return *o < 0;
    case BinaryOp::LtEq:
      return *o <= 0;
    case BinaryOp::Gt:
      return *o > 0;
    case BinaryOp::GtEq:
      return *o >= 0;
    default:
      return std::nullopt;
  }
}

EvalResult eval_arith(BinaryOp op, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value();
  // Only Int with Int stays integral; a Timestamp on either side takes the floating-point path
  // below.
  if (a.get_int() && b.get_int()) {
    const std::int64_t x = a.as_int(), y = b.as_int();
    std::int64_t r = 0;
    switch (op) {
      case BinaryOp::Add:
        if (__builtin_add_overflow(x, y, &r)) return std::unexpected(overflow(op_name(op)));
        return Value::from_int(r);
      case BinaryOp::Sub:
        if (__builtin_sub_overflow(x, y, &r)) return std::unexpected(overflow(op_name(op)));
        return Value::from_int(r);
      case BinaryOp::Mul:
        if (__builtin_mul_overflow(x, y, &r)) return std::unexpected(overflow(op_name(op)));
        return Value::from_int(r);
      default:
        // Both tests must precede the division: a zero divisor gives null, and the minimum divided
        // by -1 would be 2^63, which does not fit.
        if (y == 0) return Value();
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          return std::unexpected(overflow(op_name(op)));
        }
        // Truncates toward zero, so -7 / 2 is -3.
        return Value::from_int(x / y);
    }
  }
  if (is_numeric(a) && is_numeric(b)) {
    // Results are Floats even for two Decimals, and a result too large becomes infinity instead of
    // an overflow error.
    const double x = float_view(a), y = float_view(b);
    switch (op) {
      case BinaryOp::Add:
        return Value::from_float(x + y);
      case BinaryOp::Sub:
        return Value::from_float(x - y);
      case BinaryOp::Mul:
        return Value::from_float(x * y);
      default:
        // Also true for -0.0, so neither zero divides.
        if (y == 0.0) return Value();
        return Value::from_float(x / y);
    }
  }
  return std::unexpected(EngineError::type(
      fmt::format("cannot apply arithmetic to {} and {}", kind_name(a), kind_name(b))));
}

EvalResult eval_unary(UnaryOp op, Value v) {
  // Null passes through both NOT and negation before any type check.
  if (v.is_null()) return v;
  if (op == UnaryOp::Not) {
    if (const bool* b = v.get_bool()) return Value::from_bool(!*b);
    return std::unexpected(expected_boolean(v));
  }
  if (const auto* i = v.get_int()) {
    // The minimum has no positive counterpart in 64 bits.
    if (*i == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(overflow("negation"));
    }
    return Value::from_int(-*i);
  }
  if (const auto* f = v.get_float()) return Value::from_float(-*f);
  // Decimal and Timestamp end here too, although binary arithmetic accepts them.
  return std::unexpected(EngineError::type(fmt::format("cannot negate {}", kind_name(v))));
}

// Explicit instantiations emit the Document versions in this unit, so code that sees only the
// template declarations can link against them.
template EvalResult eval<Document>(const Expr&, const Document&);
template std::expected<bool, EngineError> eval_predicate<Document>(const Expr&, const Document&);
template EvalResult eval_binary<Document>(BinaryOp, const Expr&, const Expr&, const Document&);
template EvalResult eval_func<Document>(std::string_view, std::span<const Expr>, const Document&);

}  // namespace kvoril_engine::eval
