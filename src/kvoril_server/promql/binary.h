#pragma once
// Binary operators between scalars and instant vectors, with vector matching.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvoril_server/promql/ast.h"
#include "kvoril_server/promql/parser.h"
#include "kvoril_server/promql/value.h"

namespace kvoril_server::promql {

// The labels without `__name__`.
LabelSet match_key(const LabelSet& labels);
// With `keep`, the labels named in `names`; otherwise the others less `__name__`. Label order
// is kept.
LabelSet cut_labels(const LabelSet& labels, const std::vector<std::string>& names, bool keep);
// The labels two elements are matched on under `matching` (match_key without one).
LabelSet matching_key(const LabelSet& labels, const std::optional<Matching>& matching);
// Removes `name`; a non-empty value is then added, keeping the set sorted.
LabelSet set_label(LabelSet labels, std::string_view name, std::string_view value);

// Codes 0-5 on two numbers.
double arithmetic(BinOp op, double x, double y);
// Codes 6-11; NaN compares false except under !=.
bool compare(BinOp op, double x, double y);

// Fails when two elements carry the same label set, as dropping the metric name can cause.
PResult<void> check_distinct_labels(const Vector& v);

// A Binary node over the steps of one query: each label set's matching key and each result's
// labels are worked out once, and the per-step lookups go into arrays indexed by key id.
class BinaryEval {
 public:
  BinaryEval(LabelTable& labels, BinOp op, bool return_bool,
             const std::optional<Matching>& matching);
  // One evaluation step.
  PResult<StepVal> step(StepVal lhs, StepVal rhs);

 private:
  PResult<Vector> vector_binary(Vector lhs, Vector rhs);
  PResult<Vector> one_to_one(Vector lhs, Vector rhs);
  PResult<Vector> grouped(Vector lhs, Vector rhs);
  Vector set_operation(Vector lhs, Vector rhs);
  LabelId key_of(LabelId id);
  LabelId without_name(LabelId id);
  LabelId key_without_name(LabelId key);
  LabelId filtered(LabelId id);
  LabelId grouped_labels(LabelId many, LabelId one, bool filter);
  // A fresh round of the per-key stamps.
  void next_round();
  void fit(LabelId key);

  LabelTable& labels_;
  BinOp op_;
  bool return_bool_;
  const std::optional<Matching>& matching_;
  LabelMemo key_, without_name_, key_without_name_, filtered_;
  std::unordered_map<std::uint64_t, LabelId> grouped_;
  std::vector<std::uint32_t> seen_, matched_;
  std::vector<std::uint32_t> at_;  // the other side's element index of a key seen this round
  std::uint32_t round_ = 0;
  DistinctIds distinct_;
};

}  // namespace kvoril_server::promql
