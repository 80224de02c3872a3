#pragma once
// Definitions of the evaluator's tree-walking templates. Include this only in a source file that
// instantiates them for a row type (eval.cc does so for Document).

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_text.h"

namespace kvoril_engine::eval::detail {

// Counts the evaluator's nesting on this thread so that a tree deeper than kMaxEvalDepth is
// refused with an error instead of exhausting the stack.
class DepthGuard {
 public:
  DepthGuard() { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return depth_ > kMaxEvalDepth; }

 private:
  static inline thread_local int depth_ = 0;
};

// An operand of IS NULL, BETWEEN and LIKE: a literal or a column is read in place (a missing
// column reads as NULL), anything else is evaluated into `owned`.
template <RowAccess Row>
std::expected<const Value*, EngineError> operand(const Expr& e, const Row& row, Value& owned) {
  static const Value kNull;
  if (const auto* lit = e.get_if<Expr::Literal>()) return &lit->value;
  if (const auto* col = e.get_if<Expr::Column>()) {
    const Value* v = row.get_path(col->name);
    return v != nullptr ? v : &kNull;
  }
  auto v = eval(e, row);
  if (!v) return std::unexpected(std::move(v).error());
  owned = std::move(*v);
  return &owned;
}

inline bool is_equal(const std::optional<std::weak_ordering>& o) { return o && *o == 0; }

template <RowAccess Row>
[[gnu::noinline]] EvalResult eval_in_list(const Expr::InList& in, const Row& row) {
  auto v = eval(*in.expr, row);
  if (!v) return v;
  if (in.list.empty()) return Value::from_bool(in.negated);
  bool unknown = false;
  const auto* v_elements = v->get_array();
  for (const Expr& item : in.list) {
    auto iv = eval(item, row);
    if (!iv) return iv;
    auto test = [&](const Value& c) {
      if (v_elements == nullptr) {
        const auto o = compare(*v, c);
        if (!o) unknown = true;
        return is_equal(o);
      }
      if (c.is_null()) {
        unknown = true;
        return false;
      }
      if (c.get_array() != nullptr) return is_equal(compare(*v, c));
      for (const Value& e : *v_elements) {
        if (is_equal(compare(e, c))) return true;
      }
      return false;
    };
    bool matched = false;
    if (const auto* candidates = iv->get_array()) {
      for (const Value& c : *candidates) {
        if (test(c)) {
          matched = true;
          break;
        }
      }
    } else {
      matched = test(*iv);
    }
    if (matched) return Value::from_bool(!in.negated);
  }
  if (unknown) return Value();
  return Value::from_bool(in.negated);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult eval_between(const Expr::Between& b, const Row& row) {
  Value x_owned, lo_owned, hi_owned;
  auto x = operand(*b.expr, row, x_owned);
  if (!x) return std::unexpected(std::move(x).error());
  auto lo = operand(*b.lo, row, lo_owned);
  if (!lo) return std::unexpected(std::move(lo).error());
  auto hi = operand(*b.hi, row, hi_owned);
  if (!hi) return std::unexpected(std::move(hi).error());
  const auto l = compare(**x, **lo);
  const auto h = compare(**x, **hi);
  if (l && *l < 0) return Value::from_bool(b.negated);
  if (!h) return Value();
  if (*h > 0) return Value::from_bool(b.negated);
  if (!l) return Value();
  return Value::from_bool(!b.negated);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult eval_like(const Expr::Like& like, const Row& row) {
  Value text_owned, pattern_owned;
  auto text = operand(*like.expr, row, text_owned);
  if (!text) return std::unexpected(std::move(text).error());
  auto pattern = operand(*like.pattern, row, pattern_owned);
  if (!pattern) return std::unexpected(std::move(pattern).error());
  const std::string* t = (*text)->get_string();
  const std::string* p = (*pattern)->get_string();
  if (t == nullptr || p == nullptr) return Value();
  bool matched =
      like.case_insensitive ? like_match(lower_unicode(*t), lower_unicode(*p)) : like_match(*t, *p);
  return Value::from_bool(matched != like.negated);
}

template <RowAccess Row>
[[gnu::noinline]] EvalResult eval_is_null(const Expr::IsNull& n, const Row& row) {
  Value owned;
  auto v = operand(*n.expr, row, owned);
  if (!v) return std::unexpected(std::move(v).error());
  return Value::from_bool((*v)->is_null() != n.negated);
}

[[gnu::noinline]] inline EvalResult nested_too_deeply() {
  return std::unexpected(EngineError::type(
      fmt::format("expression nested too deeply (more than {} levels)", kMaxEvalDepth)));
}

// The pending links of a left spine: a few inline, more on the heap.
class SpineStack {
 public:
  void push(const Expr::Binary* b) {
    if (size_ < kInline) {
      inline_[size_++] = b;
    } else {
      heap_.push_back(b);
    }
  }
  const Expr::Binary* pop() {
    if (!heap_.empty()) {
      const Expr::Binary* b = heap_.back();
      heap_.pop_back();
      return b;
    }
    return size_ == 0 ? nullptr : inline_[--size_];
  }

 private:
  static constexpr std::size_t kInline = 16;
  const Expr::Binary* inline_[kInline];
  std::size_t size_ = 0;
  std::vector<const Expr::Binary*> heap_;
};

// The binary operator applied to an evaluated left value and the right expression.
template <RowAccess Row>
EvalResult combine(BinaryOp op, Value l, const Expr& right, const Row& row) {
  if (op == BinaryOp::And || op == BinaryOp::Or) {
    // The deciding value: FALSE for AND, TRUE for OR.
    const bool decides = op == BinaryOp::Or;
    const bool* lb = l.get_bool();
    if (lb == nullptr && !l.is_null()) return std::unexpected(expected_boolean(l));
    if (lb != nullptr && *lb == decides) return Value::from_bool(decides);
    auto r = eval(right, row);
    if (!r) return r;
    const bool* rb = r->get_bool();
    if (rb == nullptr && !r->is_null()) return std::unexpected(expected_boolean(*r));
    if (lb != nullptr) return r;  // TRUE AND r, FALSE OR r
    if (rb != nullptr && *rb == decides) return Value::from_bool(decides);
    return Value();
  }
  auto r = eval(right, row);
  if (!r) return r;
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
      return eval_arith(op, l, *r);
    default: {
      const auto truth = eval_comparison(op, l, *r);
      return truth ? Value::from_bool(*truth) : Value();
    }
  }
}

// A chain such as a + b + c … or x = 1 OR x = 2 OR … is a left-deep tree as long as the
// statement; its left spine is walked in a loop so that its length costs no stack. Kept out of
// eval_binary so that nesting on the right, which does recurse, does not carry the spine's frame.
template <RowAccess Row>
[[gnu::noinline]] EvalResult eval_spine(BinaryOp op, const Expr& left, const Expr& right,
                                        const Row& row) {
  SpineStack spine;
  const Expr* bottom = &left;
  while (const auto* b = bottom->get_if<Expr::Binary>()) {
    spine.push(b);
    bottom = b->left.get();
  }
  auto acc = eval(*bottom, row);
  if (!acc) return acc;
  while (const Expr::Binary* b = spine.pop()) {
    acc = combine(b->op, std::move(*acc), *b->right, row);
    if (!acc) return acc;
  }
  return combine(op, std::move(*acc), right, row);
}

}  // namespace kvoril_engine::eval::detail

namespace kvoril_engine::eval {

template <RowAccess Row>
EvalResult eval(const Expr& expr, const Row& row) {
  const detail::DepthGuard depth;
  if (depth.too_deep()) [[unlikely]]
    return detail::nested_too_deeply();
  switch (expr.kind()) {
    case Expr::Kind::Literal:
      return expr.get_if<Expr::Literal>()->value;
    case Expr::Kind::Parameter:
      return std::unexpected(EngineError::type("unbound parameter (`?`) in expression"));
    case Expr::Kind::Column: {
      const Value* v = row.get_path(expr.get_if<Expr::Column>()->name);
      return v != nullptr ? *v : Value();
    }
    case Expr::Kind::Unary: {
      const auto& u = *expr.get_if<Expr::Unary>();
      auto v = eval(*u.expr, row);
      if (!v) return v;
      return eval_unary(u.op, std::move(*v));
    }
    case Expr::Kind::Binary: {
      // eval_binary's steps in place: nesting on the right recurses here, one frame per level.
      const auto& b = *expr.get_if<Expr::Binary>();
      if (b.left->get_if<Expr::Binary>() != nullptr) {
        return detail::eval_spine(b.op, *b.left, *b.right, row);
      }
      auto l = eval(*b.left, row);
      if (!l) return l;
      return detail::combine(b.op, std::move(*l), *b.right, row);
    }
    case Expr::Kind::IsNull:
      return detail::eval_is_null(*expr.get_if<Expr::IsNull>(), row);
    case Expr::Kind::InList:
      return detail::eval_in_list(*expr.get_if<Expr::InList>(), row);
    case Expr::Kind::Between:
      return detail::eval_between(*expr.get_if<Expr::Between>(), row);
    case Expr::Kind::Like:
      return detail::eval_like(*expr.get_if<Expr::Like>(), row);
    case Expr::Kind::Aggregate:
      return std::unexpected(EngineError::type("aggregate function not allowed here"));
    case Expr::Kind::Func: {
      const auto& f = *expr.get_if<Expr::Func>();
      return eval_func(f.name, std::span<const Expr>(f.args), row);
    }
  }
  return Value();
}

template <RowAccess Row>
std::expected<bool, EngineError> eval_predicate(const Expr& expr, const Row& row) {
  auto v = eval(expr, row);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return false;
  if (const bool* b = v->get_bool()) return *b;
  return std::unexpected(expected_boolean(*v));
}

template <RowAccess Row>
EvalResult eval_binary(BinaryOp op, const Expr& left, const Expr& right, const Row& row) {
  if (left.get_if<Expr::Binary>() != nullptr) return detail::eval_spine(op, left, right, row);
  auto l = eval(left, row);
  if (!l) return l;
  return detail::combine(op, std::move(*l), right, row);
}

}  // namespace kvoril_engine::eval
