/*
 * Judges a row from its encoded bytes against a filter, reading just the columns the filter needs.
 * FilterScreen::make works out the column heads and per-column bounds once; screen scans a row's
 * fields into slots_, which each call overwrites, tests the bounds and, if the heads cover the
 * whole filter, evaluates it through ColsRow. Undecided leaves the row to the caller.
 */
#include "kvoril_engine/screen.h"

#include "base/thread.h"
#include "kvoril_engine/eval_impl.h"
#include "kvoril_engine/functions_impl.h"

namespace kvoril_engine::eval {
template EvalResult eval<exec::ColsRow>(const Expr&, const exec::ColsRow&);
template std::expected<bool, EngineError> eval_predicate<exec::ColsRow>(const Expr&,
                                                                        const exec::ColsRow&);
}  // namespace kvoril_engine::eval

namespace kvoril_engine::exec {

const Value* ColsRow::get(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i < values_.size() && values_[i] ? &*values_[i] : nullptr;
  }
  return nullptr;
}

// Splits at the first dot: "a.b.c" reads column "a" and asks its document for "b.c". A head that
// is not a document gives null.
const Value* ColsRow::get_path(std::string_view path) const {
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return get(path);
  const Value* head = get(path.substr(0, dot));
  if (head == nullptr || head->get_document() == nullptr) return nullptr;
  return head->get_document()->get_path(path.substr(dot + 1));
}

std::optional<FilterScreen> FilterScreen::make(const Expr* filter, bool whole_filter) {
  if (filter == nullptr) return std::nullopt;
  FilterScreen s;
  // Kept as a pointer, so the expression must outlive the screen.
  s.filter_ = filter;
  const ConstraintList list = column_constraints(filter);
  std::vector<std::string> heads;
  // Without the full list of heads the screen keeps the constrained columns alone, and can then
  // reject a row but not accept it.
  if (whole_filter && filter_column_heads(*filter, heads)) {
    s.heads_ = std::move(heads);
    s.complete_ = true;
  } else {
    for (const auto& [name, cc] : list) s.heads_.push_back(name);
  }
  for (const auto& [name, cc] : list) {
    for (std::size_t i = 0; i < s.heads_.size(); ++i) {
      if (s.heads_[i] == name) {
        s.checks_.emplace_back(i, cc);
        break;
      }
    }
  }
  if (s.heads_.empty()) return std::nullopt;
  return s;
}

std::expected<Verdict, EngineError> FilterScreen::screen(std::span<const std::uint8_t> encoded) {
  auto reserved = Value::scan_fields_into(encoded, heads_, slots_);
  if (!reserved || *reserved) return Verdict::Undecided;
  for (const auto& [at, cc] : checks_) {
    if (at >= slots_.size()) throw base::ThreadStop("filter screen: check outside the slots");
    const auto& slot = slots_[at];
    // A missing, NULL or array value is not held to the bounds; the full evaluation or the caller
    // decides it.
    if (!slot || slot->is_null() || slot->get_array() != nullptr) continue;
    if (cc.eq) {
      auto o = eval::compare(*slot, *cc.eq);
      if (o && *o != 0) return Verdict::Reject;
    }
    if (cc.lower) {
      auto o = eval::compare(*slot, *cc.lower);
      // With an inclusive bound of 5, a value of 5 compares as 0 and stays; an exclusive bound
      // rejects it. A comparison without a result rejects nothing.
      if (o && (cc.lower_inclusive ? *o < 0 : *o <= 0)) return Verdict::Reject;
    }
    if (cc.upper) {
      auto o = eval::compare(*slot, *cc.upper);
      if (o && (cc.upper_inclusive ? *o > 0 : *o >= 0)) return Verdict::Reject;
    }
  }
  // Passing the bounds does not prove a match, since they may cover just a part of the filter.
  if (!complete_) return Verdict::Undecided;
  auto v = eval::eval(*filter_, ColsRow(heads_, slots_));
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return Verdict::Reject;
  if (const bool* b = v->get_bool()) return *b ? Verdict::Accept : Verdict::Reject;
  return std::unexpected(eval::expected_boolean(*v));
}

}  // namespace kvoril_engine::exec
