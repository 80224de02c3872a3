/*
 * Wraps plain C++ values into literal nodes and composes them, with columns and parameters, into
 * operator, predicate and call nodes, so that a test can write a nested SQL expression as nested
 * calls. Each builder takes its operands by value and moves them into the new node, which then
 * owns its children. Nothing here evaluates anything; outcome() turns the result of an evaluation
 * into text, which lets one table of expected strings cover values and errors alike.
 */
#pragma once
// Builders of expression trees and rows for the evaluator's tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_engine/eval/eval.h"

namespace kvoril_engine::eval::testing {

using kvoril_sql::Box;
using kvoril_types::value::Array;

inline Expr lit(Value v) { return Expr::literal(std::move(v)); }
inline Expr i(std::int64_t v) { return lit(Value::from_int(v)); }
inline Expr f(double v) { return lit(Value::from_float(v)); }
inline Expr s(std::string v) { return lit(Value::from_string(std::move(v))); }
inline Expr b(bool v) { return lit(Value::from_bool(v)); }
inline Expr null() { return lit(Value()); }
inline Expr ts(std::int64_t ms) { return lit(Value::from_timestamp(ms)); }
// The value is m divided by 10 to the power of scale, so dec(1999, 3) stands for 1.999.
inline Expr dec(__int128 m, std::uint32_t scale) { return lit(Value::from_decimal(m, scale)); }
inline Expr col(std::string name) { return Expr::column(std::move(name)); }
inline Expr param(std::uint16_t index) { return Expr::parameter(index); }

// An empty vector gives an empty array, not NULL.
inline Value ints(std::vector<std::int64_t> values) {
  Array a;
  for (auto v : values) a.push_back(Value::from_int(v));
  return Value::from_array(std::move(a));
}
inline Value strs(std::vector<std::string> values) {
  Array a;
  for (auto& v : values) a.push_back(Value::from_string(v));
  return Value::from_array(std::move(a));
}
inline Value values(std::vector<Value> values) { return Value::from_array(std::move(values)); }

inline Expr bin(BinaryOp op, Expr l, Expr r) {
  return Expr::binary(op, std::move(l), std::move(r));
}
inline Expr add(Expr l, Expr r) { return bin(BinaryOp::Add, std::move(l), std::move(r)); }
inline Expr sub(Expr l, Expr r) { return bin(BinaryOp::Sub, std::move(l), std::move(r)); }
inline Expr mul(Expr l, Expr r) { return bin(BinaryOp::Mul, std::move(l), std::move(r)); }
inline Expr div(Expr l, Expr r) { return bin(BinaryOp::Div, std::move(l), std::move(r)); }
inline Expr eq(Expr l, Expr r) { return bin(BinaryOp::Eq, std::move(l), std::move(r)); }
inline Expr ne(Expr l, Expr r) { return bin(BinaryOp::NotEq, std::move(l), std::move(r)); }
inline Expr lt(Expr l, Expr r) { return bin(BinaryOp::Lt, std::move(l), std::move(r)); }
inline Expr gt(Expr l, Expr r) { return bin(BinaryOp::Gt, std::move(l), std::move(r)); }
// The trailing underscore is needed because and, or and not are operator tokens in C++ and cannot
// name functions.
inline Expr and_(Expr l, Expr r) { return bin(BinaryOp::And, std::move(l), std::move(r)); }
inline Expr or_(Expr l, Expr r) { return bin(BinaryOp::Or, std::move(l), std::move(r)); }
inline Expr not_(Expr e) { return Expr::unary(UnaryOp::Not, std::move(e)); }
inline Expr neg(Expr e) { return Expr::unary(UnaryOp::Neg, std::move(e)); }

inline Expr fn(std::string name, std::vector<Expr> args = {}) {
  return Expr::func(std::move(name), std::move(args));
}
// negated selects IS NOT NULL within the same node kind, so the tree differs from
// not_(is_null(e)); in, between, like and ilike treat their flag the same way.
inline Expr is_null(Expr e, bool negated = false) {
  return Expr::IsNull{Box<Expr>(std::move(e)), negated};
}
inline Expr in(Expr e, std::vector<Expr> list, bool negated = false) {
  return Expr::InList{Box<Expr>(std::move(e)), std::move(list), negated};
}
inline Expr between(Expr e, Expr lo, Expr hi, bool negated = false) {
  return Expr::Between{Box<Expr>(std::move(e)), Box<Expr>(std::move(lo)), Box<Expr>(std::move(hi)),
                       negated};
}
inline Expr like(Expr e, Expr pattern, bool negated = false) {
  return Expr::Like{Box<Expr>(std::move(e)), Box<Expr>(std::move(pattern)), false, negated};
}
// LIKE and ILIKE share one node kind and differ only in its third field, true here for ignoring
// case.
inline Expr ilike(Expr e, Expr pattern, bool negated = false) {
  return Expr::Like{Box<Expr>(std::move(e)), Box<Expr>(std::move(pattern)), true, negated};
}
inline Expr count_star() {
  return Expr::Aggregate{kvoril_sql::ast::AggFunc::of(kvoril_sql::ast::AggFunc::Kind::Count),
                         kvoril_sql::ast::AggArg::star()};
}

// The outcome of an evaluation as one comparable text: the value's debug form, or the error's
// display text.
inline std::string outcome(const EvalResult& r) {
  return r ? r->debug_string() : r.error().to_string();
}

}  // namespace kvoril_engine::eval::testing
