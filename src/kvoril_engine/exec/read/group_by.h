#pragma once
// GROUP BY over gathered rows: groups formed by the encoded GROUP BY values, HAVING, the
// projection and the ORDER BY keys evaluated once per group with every aggregate call replaced
// by its value over the group's rows, then ordering, DISTINCT, OFFSET and LIMIT. Also the
// per-group top-k form GROUP BY … TOP k BY expr, whose output is rows, not aggregates.
//
// Two rows share a group exactly when the value-codec encodings of their GROUP BY values (as one
// Array) are equal: NULLs group together, Int 1 and Float 1.0 do not. Groups come out in order of
// first appearance unless ORDER BY reorders them. Column references outside aggregate calls read
// the group's first row. Every new group is charged to the statement's byte budget.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_engine::exec {

using kvoril_sql::ast::Expr;

// The result of a grouped SELECT over the rows, which it consumes. `finish` applies ORDER BY,
// OFFSET and LIMIT here; the UNION path clears it and orders the combined rows itself. DISTINCT
// applies either way.
PipeResult<ResultSet> select_aggregate(const Select& select, std::vector<Document> rows,
                                       bool finish);

// A copy of the expression with every aggregate call replaced by what `fn` makes of it; calls
// are visited left to right, and their arguments are not entered.
using AggregateMapper = std::function<PipeResult<Expr>(const Expr& call)>;
PipeResult<Expr> map_aggregates(const Expr& expr, const AggregateMapper& fn);

// A copy of the expression with every aggregate call replaced by a literal of its value over
// the rows.
PipeResult<Expr> lower_aggregates(const Expr& expr, std::span<const Document> rows);

// Whether an aggregate call occurs anywhere in the tree.
bool contains_aggregate(const Expr& expr);

// Some select-list expression holds an aggregate, or GROUP BY is not empty.
bool is_grouped(const Select& select);

// Adds the top-level column of every column the expression reads (a.b counts as a); COUNT(*)
// reads none.
void column_refs(const Expr& expr, std::set<std::string>& out);

// The top-level columns a grouped SELECT reads (WHERE, GROUP BY, select list, HAVING, ORDER BY);
// nothing unless it is grouped and has no TOP … BY, no `*`, no join, no UNION and no NEAREST.
std::optional<std::set<std::string>> group_by_projection_columns(const Select& select);

}  // namespace kvoril_engine::exec
