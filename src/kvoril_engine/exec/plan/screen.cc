/*
 * Decides from a row's encoded bytes whether it passes a filter, trying the cheapest means first.
 * FilterScreen::make analyses the filter once into column names, range checks and comparison
 * lists, and the screening methods then run those against each row. Filters made only of
 * column-against-literal comparisons are tried on the raw bytes; what that leaves open goes to
 * screen_decoded, which extracts the named fields into slots_, applies the range checks and, if
 * the screen is complete, settles the filter itself. ColsRow lets the expression evaluator read
 * those slots as a row.
 */
#include "kvoril_engine/exec/plan/screen.h"

#include <algorithm>

#include "base/thread.h"
#include "kvoril_engine/eval/eval_impl.h"
#include "kvoril_engine/eval/functions_impl.h"
#include "kvoril_types/row_scan.h"

namespace kvoril_engine::eval {
// The evaluator is a template over the row type, so it is instantiated here for ColsRow, the row
// that screen_decoded hands it.
template EvalResult eval<exec::ColsRow>(const Expr&, const exec::ColsRow&);
template std::expected<bool, EngineError> eval_predicate<exec::ColsRow>(const Expr&,
                                                                        const exec::ColsRow&);
}  // namespace kvoril_engine::eval

namespace kvoril_engine::exec {

const Value* ColsRow::get(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // A name without a value gives nullptr, while a stored NULL gives a pointer to a null Value.
    // The size test covers a values span shorter than the names.
    if (names_[i] == name) return i < values_.size() && values_[i] ? &*values_[i] : nullptr;
  }
  return nullptr;
}

// Only the part before the first dot is looked up among the extracted fields; the rest is resolved
// inside that document. For a.b on {"a": 1} the head is not a document, so the result is nullptr.
const Value* ColsRow::get_path(std::string_view path) const {
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return get(path);
  const Value* head = get(path.substr(0, dot));
  if (head == nullptr || head->get_document() == nullptr) return nullptr;
  return head->get_document()->get_path(path.substr(dot + 1));
}

namespace {

bool is_plain_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::NotEq || op == BinaryOp::Lt ||
         op == BinaryOp::LtEq || op == BinaryOp::Gt || op == BinaryOp::GtEq;
}

bool is_operand(const Expr& e) { return e.is<Expr::Column>() || e.is<Expr::Literal>(); }

// False when some conjunct is not a comparison of columns and literals. Only short filters:
// a deep tree is left to the evaluator and its depth limit.
template <class Out>
bool plain_conjuncts(const Expr& e, Out& out) {
  // Walks the AND tree with an explicit stack instead of recursion. On false, out may already hold
  // some conjuncts, so the caller has to clear it.
  constexpr std::size_t kMaxConjuncts = 16;
  std::vector<const Expr*> todo{&e};
  while (!todo.empty()) {
    const auto* b = todo.back()->get_if<Expr::Binary>();
    todo.pop_back();
    if (b == nullptr || out.size() + todo.size() > kMaxConjuncts) return false;
    if (b->op == BinaryOp::And) {
      // Right goes in first so that left is popped first and the conjuncts come out in written
      // order.
      todo.push_back(&*b->right);
      todo.push_back(&*b->left);
      continue;
    }
    if (!is_plain_comparison(b->op) || !is_operand(*b->left) || !is_operand(*b->right)) {
      return false;
    }
    out.push_back({b->op, &*b->left, &*b->right});
  }
  return true;
}

// Expects an operand that is_operand accepted: anything but a literal is dereferenced as a column.
// A missing field reads as NULL.
const Value& operand_value(const Expr& e, const ColsRow& row) {
  static const Value kNull;
  if (const auto* lit = e.get_if<Expr::Literal>()) return lit->value;
  const Value* v = row.get_path(e.get_if<Expr::Column>()->name);
  return v != nullptr ? *v : kNull;
}

// A top-level column's name; nothing for a path or another expression.
std::optional<std::string_view> top_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr || c->name.find('.') != std::string::npos) return std::nullopt;
  return std::string_view(c->name);
}

// A plain comparison of two Ints; absent for another operator.
[[gnu::always_inline]] inline std::optional<bool> int_truth(BinaryOp op, std::int64_t x,
                                                            std::int64_t y) {
  switch (op) {
    case BinaryOp::Eq:
      return x == y;
    case BinaryOp::NotEq:
      return x != y;
    case BinaryOp::Lt:
      return x < y;
    case BinaryOp::LtEq:
      return x <= y;
    case BinaryOp::Gt:
      return x > y;
    case BinaryOp::GtEq:
      return x >= y;
    default:
      return std::nullopt;
  }
}

// The evaluator's comparison, with two Ints (the common column kind) compared here.
std::optional<bool> compare_for(BinaryOp op, const Value& a, const Value& b) {
  const std::int64_t* x = a.get_int();
  const std::int64_t* y = b.get_int();
  if (x != nullptr && y != nullptr) {
    if (auto truth = int_truth(op, *x, *y)) return truth;
  }
  return eval::eval_comparison(op, a, b);
}

}  // namespace

// The screen keeps raw pointers into the filter's expression tree and its literals, so the filter
// must outlive it.
std::optional<FilterScreen> FilterScreen::make(const Expr* filter, bool whole_filter) {
  if (filter == nullptr) return std::nullopt;
  FilterScreen s;
  s.filter_ = filter;
  const ConstraintList list = column_constraints(filter);
  std::vector<std::string> heads;
  if (whole_filter && filter_column_heads(*filter, heads)) {
    s.heads_ = std::move(heads);
    s.complete_ = true;
  } else {
    // Only the constrained columns are extracted here, so the screen can reject but never accept.
    // For lower(name) = 'bob' AND age > 30 only age is read: 30 is rejected, 31 stays Undecided.
    for (const auto& [name, cc] : list) s.heads_.push_back(name);
  }
  for (const auto& [name, cc] : list) {
    // Checks refer to columns by position in heads_, which is also the position in slots_. A
    // constraint whose name is not in heads_ gets no check; that can happen only on a complete
    // screen, which goes on to decide the whole filter anyway.
    for (std::size_t i = 0; i < s.heads_.size(); ++i) {
      if (s.heads_[i] == name) {
        s.checks_.emplace_back(i, cc);
        break;
      }
    }
  }
  if (s.heads_.empty()) return std::nullopt;
  if (s.complete_ && !plain_conjuncts(*filter, s.comparisons_)) s.comparisons_.clear();
  for (const auto& c : s.comparisons_) {
    const auto* left_lit = c.left->get_if<Expr::Literal>();
    const auto* right_lit = c.right->get_if<Expr::Literal>();
    const auto column = top_column(left_lit != nullptr ? *c.right : *c.left);
    const Expr::Literal* lit = left_lit != nullptr ? left_lit : right_lit;
    // All or nothing: one conjunct with a path, two columns or two literals empties both lists,
    // and screen_quick then leaves every row to screen_decoded.
    if (!column || lit == nullptr || (left_lit != nullptr && right_lit != nullptr)) {
      s.field_comparisons_.clear();
      s.field_names_.clear();
      break;
    }
    // Conjuncts on the same column share one entry: x >= 5 AND x < 7 gives one field name and two
    // comparisons.
    auto at = std::find(s.field_names_.begin(), s.field_names_.end(), *column);
    if (at == s.field_names_.end()) at = s.field_names_.emplace(s.field_names_.end(), *column);
    FieldComparison fc{c.op, static_cast<std::size_t>(at - s.field_names_.begin()), &lit->value,
                       left_lit == nullptr};
    if (const std::int64_t* n = lit->value.get_int()) {
      fc.has_int_literal = true;
      fc.int_literal = *n;
      // 5 < x is stored as x > 5, so the Int path can always put the field first. The op member
      // keeps the written operator for the general path.
      fc.field_op = fc.is_field_left ? c.op : mirrored(c.op);
    }
    s.field_comparisons_.push_back(fc);
  }
  s.spots_.resize(s.field_names_.size());
  return s;
}

std::optional<Verdict> FilterScreen::screen_on_fields(std::span<const std::uint8_t> encoded) {
  // A row of the layout last learnt is read at the learnt places themselves.
  const std::size_t* spots = layout_.spots_if_matches(encoded, field_names_);
  if (spots == nullptr) {
    auto found = kvoril_types::codec::learn_fixed_fields(encoded, field_names_, spots_, layout_);
    // A row whose fields cannot all be read at fixed places is left to screen_decoded.
    if (!found || *found != kvoril_types::codec::FieldSpots::kFixed) return std::nullopt;
    spots = spots_.data();
  }
  static const Value kNull;
  // Each conjunct is TRUE, FALSE or NULL; the AND accepts only when all are TRUE.
  for (const auto& c : field_comparisons_) {
    const std::size_t at = spots[c.field];
    // An Int field against an Int literal is compared off the bytes, with no value made.
    std::int64_t stored;
    if (c.has_int_literal && at != kvoril_types::codec::kFieldAbsent &&
        kvoril_types::codec::fixed_int_at(encoded, at, stored)) {
      const auto truth = int_truth(c.field_op, stored, c.int_literal);
      if (truth) {
        if (!*truth) return Verdict::Reject;
        continue;
      }
    }
    const Value field =
        at == kvoril_types::codec::kFieldAbsent ? kNull
                                                : kvoril_types::codec::fixed_value_at(encoded, at);
    // Operands keep their written order here because c.op is not mirrored.
    const auto truth = c.is_field_left ? compare_for(c.op, field, *c.literal)
                                       : compare_for(c.op, *c.literal, field);
    if (!truth || !*truth) return Verdict::Reject;
  }
  return Verdict::Accept;
}

// A row screen_quick cannot decide (a column of another kind, a reserved field, damage) comes
// here, which gives it the verdict it always had.
std::expected<Verdict, EngineError> FilterScreen::screen_decoded(
    std::span<const std::uint8_t> encoded) {
  auto reserved = Value::scan_fields_into(encoded, heads_, slots_);
  // This comes before the checks, so a damaged row or one with a reserved field is Undecided even
  // where a check would reject it.
  if (!reserved || *reserved) return Verdict::Undecided;
  for (const auto& [at, cc] : checks_) {
    if (at >= slots_.size()) throw base::ThreadStop("filter screen: check outside the slots");
    const auto& slot = slots_[at];
    // Missing, NULL and array values skip the range checks. An array can satisfy tags = 'x'
    // through one of its elements, so comparing it whole could reject a matching row.
    if (!slot || slot->is_null() || slot->get_array() != nullptr) continue;
    if (cc.eq) {
      auto o = eval::compare(*slot, *cc.eq);
      if (o && *o != 0) return Verdict::Reject;
    }
    if (cc.lower) {
      auto o = eval::compare(*slot, *cc.lower);
      // For age > 30 the bound is exclusive: a stored 30 compares as 0, and 0 <= 0 rejects it.
      // Values that cannot be compared give no order and are not rejected here.
      if (o && (cc.lower_inclusive ? *o < 0 : *o <= 0)) return Verdict::Reject;
    }
    if (cc.upper) {
      auto o = eval::compare(*slot, *cc.upper);
      if (o && (cc.upper_inclusive ? *o > 0 : *o >= 0)) return Verdict::Reject;
    }
  }
  if (!complete_) return Verdict::Undecided;
  if (!comparisons_.empty()) {
    // Each conjunct is TRUE, FALSE or NULL; the AND accepts only when all are TRUE.
    const ColsRow row(heads_, slots_);
    for (const auto& c : comparisons_) {
      const auto truth =
          eval::eval_comparison(c.op, operand_value(*c.left, row), operand_value(*c.right, row));
      if (!truth || !*truth) return Verdict::Reject;
    }
    return Verdict::Accept;
  }
  // Reached by complete filters with other shapes, such as an OR. NULL rejects like FALSE, and a
  // result that is not boolean is an error: age + 1 reports a type error for Int.
  auto v = eval::eval(*filter_, ColsRow(heads_, slots_));
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return Verdict::Reject;
  if (const bool* b = v->get_bool()) return *b ? Verdict::Accept : Verdict::Reject;
  return std::unexpected(eval::expected_boolean(*v));
}

}  // namespace kvoril_engine::exec
