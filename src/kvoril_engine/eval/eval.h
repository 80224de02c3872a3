#pragma once
// The expression evaluator: the value of one SQL expression over one row, with three-valued
// logic. Stateless; every function may run on any number of threads at once.
//
// The tree-walking functions are templates over the row type (static dispatch, no interface
// object). Their definitions live in eval_impl.h and functions_impl.h; eval.cc instantiates them
// for Document, and any other row type instantiates them the same way in its own source.

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kvoril_engine/error.h"
#include "kvoril_sql/expr.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::eval {

using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::Expr;
using kvoril_sql::ast::UnaryOp;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using kvoril_types::value::ValueType;

using EvalResult = std::expected<Value, EngineError>;

// Deepest nesting of expressions the evaluator accepts; deeper trees fail with a type error.
// Left-deep chains of binary operators (a + b + c …, x = 1 OR x = 2 OR …) do not count their
// length, so only written nesting (parentheses, nested calls, NOT NOT …) reaches this bound.
// It is twice what the parser accepts, and small enough that the deepest tree evaluates in half
// the 2 MiB stack of a session thread and within the 256 KiB stack of an MQTT connection thread.
inline constexpr int kMaxEvalDepth = 256;

// How the evaluator reads a row: the top-level field of exactly that name, and a dotted path
// through nested documents. Both give nullptr when absent.
template <class R>
concept RowAccess = requires(const R& row, std::string_view name) {
  { row.get(name) } -> std::convertible_to<const Value*>;
  { row.get_path(name) } -> std::convertible_to<const Value*>;
};

// Ordering of two values, or none when they have no order (a NULL, kinds that do not compare, a
// NaN). Ints, Timestamps and Decimals compare exactly with each other, and Ints and Timestamps
// with Floats, so Ints beyond 2^53 never compare equal to their neighbours. A Decimal and a Float
// compare in binary64: the Decimal's numeric view (mantissa / 10^scale in floating point, as
// arithmetic takes it) against the Float, so the Decimal 123.45 equals the Float 123.45. That
// equality is not transitive across kinds (two distinct Decimals can both equal one Float), so
// a sort over mixed Decimals and Floats needs a total order of its own.
std::optional<std::weak_ordering> compare(const Value& a, const Value& b);

// A comparison operator (Eq to GtEq) applied to two values: true, false, or none for unknown.
// An Array on the left of Eq or NotEq is searched for the right value.
std::optional<bool> eval_comparison(BinaryOp op, const Value& a, const Value& b);

// Add, Sub, Mul or Div applied to two values. Two Ints stay Ints, and an Int result that does
// not fit (the smallest Int divided by -1 included) is a type error naming the operation; any
// other pair of numbers is combined as floats. A zero divisor or a NULL operand gives NULL.
EvalResult eval_arith(BinaryOp op, const Value& a, const Value& b);

// Not or Neg applied to a value; negating the smallest Int is an overflow error.
EvalResult eval_unary(UnaryOp op, Value v);

// The debug name of a value's kind ("Int"), as error messages name it.
std::string_view kind_name(const Value& v);

// "type error: expected boolean, found <kind>".
EngineError expected_boolean(const Value& v);

template <RowAccess Row>
EvalResult eval(const Expr& expr, const Row& row);

// A row filter: NULL is false, a Bool its value, any other kind an error.
template <RowAccess Row>
std::expected<bool, EngineError> eval_predicate(const Expr& expr, const Row& row);

template <RowAccess Row>
EvalResult eval_binary(BinaryOp op, const Expr& left, const Expr& right, const Row& row);

// One call of a built-in scalar function; `name` is already lower case.
template <RowAccess Row>
EvalResult eval_func(std::string_view name, std::span<const Expr> args, const Row& row);

// The single argument of `name`, evaluated; an error naming `name` when there is not exactly one.
template <RowAccess Row>
EvalResult one_arg(std::string_view name, std::span<const Expr> args, const Row& row);

struct ArrayArg2 {
  kvoril_types::value::Array elements;  // NULL counts as an empty array
  Value value;
};
// (array, value) arguments of `name`: exactly two, the first NULL or an Array.
template <RowAccess Row>
std::expected<ArrayArg2, EngineError> array_arg2(std::string_view name, std::span<const Expr> args,
                                                 const Row& row);

extern template EvalResult eval<Document>(const Expr&, const Document&);
extern template std::expected<bool, EngineError> eval_predicate<Document>(const Expr&,
                                                                          const Document&);
extern template EvalResult eval_binary<Document>(BinaryOp, const Expr&, const Expr&,
                                                 const Document&);
extern template EvalResult eval_func<Document>(std::string_view, std::span<const Expr>,
                                               const Document&);

}  // namespace kvoril_engine::eval
