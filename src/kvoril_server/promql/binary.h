#pragma once
// Binary operators between scalars and instant vectors, with vector matching.

#include <optional>
#include <string>
#include <string_view>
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

// One evaluation step of a Binary node.
PResult<StepVal> combine_step(BinOp op, bool return_bool, const std::optional<Matching>& matching,
                              StepVal lhs, StepVal rhs);
// Arithmetic and comparisons between two vectors.
PResult<Vector> vector_binary(BinOp op, bool return_bool, const std::optional<Matching>& matching,
                              Vector lhs, Vector rhs);

}  // namespace kvoril_server::promql
