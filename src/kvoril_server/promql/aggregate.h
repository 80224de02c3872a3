#pragma once
// Aggregation operators: each evaluation time's vector folded or thinned per group.

#include <optional>
#include <string>
#include <vector>

#include "kvoril_server/promql/ast.h"
#include "kvoril_server/promql/parser.h"
#include "kvoril_server/promql/value.h"

namespace kvoril_server::promql {

using LabelNames = std::optional<std::vector<std::string>>;

// The labels an element is grouped by: the `by` ones, or all but the `without` ones and the
// metric name, or none.
LabelSet group_key(const LabelNames& by, const LabelNames& without, const LabelSet& labels);

// Fails when topk / bottomk are given a count that is no 64-bit integer (NaN, infinite).
PResult<void> check_selection_count(AggOp op, double param);

// Replaces each step by its aggregate; a scalar step gives an empty vector. The group of each
// label set is worked out once for all steps.
std::vector<StepVal> fold_agg(LabelTable& labels, std::vector<StepVal> steps, AggOp op,
                              double param, const LabelNames& by, const LabelNames& without);

}  // namespace kvoril_server::promql
