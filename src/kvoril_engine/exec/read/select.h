#pragma once
// SELECT through the Cluster interface: the routing of a statement to its constant, vector,
// compound or single-table form, the combining of UNION branches, and the single-table path,
// which asks the cluster for the cheapest answer it can give (a count, the distinct values of a
// column) before it gathers documents for the row pipeline. None of it reads storage itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {

using kvoril_sql::ast::Select;
using kvoril_sql::ast::SelectItem;
using result::QueryOutput;
using result::ResultSet;

template <class T>
using SResult = std::expected<T, EngineError>;

// Checks the LIMIT/OFFSET parameters, answers the statement and adds the table and the filter
// columns to a scan-budget failure, so the user sees what ran out.
SResult<QueryOutput> run_select(const Select& select, Cluster& cluster);
SResult<ResultSet> run_select_impl(const Select& select, Cluster& cluster);

// A SELECT without FROM: one row of the items evaluated over an empty document.
SResult<ResultSet> run_const_select(const std::vector<SelectItem>& items);

// One UNION branch: its rows with the branch's own DISTINCT, before any ORDER BY or LIMIT.
SResult<ResultSet> project_core(const Select& select, Cluster& cluster);

// DISTINCT, ORDER BY (over the output column names), OFFSET and LIMIT of a UNION over the
// combined rows.
SResult<ResultSet> finalize_compound(const Select& select, ResultSet combined);

// What the single-table path derives from the statement before it reads.
struct SelectShape {
  bool aggregating = false;
  std::optional<OrderRequest> order;
  bool bounded = false;
  std::uint64_t k = 0;  // LIMIT + OFFSET, saturating; meaningful only when bounded
};
SelectShape select_shape(const Select& select);

// A SELECT over one table that is not time-series and has no NEAREST, UNION or JOIN.
SResult<ResultSet> run_simple_select(const Select& select, Cluster& cluster);

// SELECT … AFTER (cursor) ORDER BY pk LIMIT n over a table with a one-column primary key. The
// statement must have the plain paging shape (plain_pk_page_shape).
SResult<ResultSet> run_select_pk_page(const Select& select, Cluster& cluster);

// Whether a function call the test accepts occurs in the tree. The arguments of COUNT(*),
// DISTINCT and approximate-distinct aggregates are not searched.
bool expr_has_func(const kvoril_sql::ast::Expr& expr,
                   const std::function<bool(std::string_view)>& is_call);
// The call test of score(): the exact lower-case name.
inline bool is_score_name(std::string_view name) { return name == "score"; }

// The output names of a select list that holds no `*`: aliases, else expression names.
std::vector<std::string> select_column_names(const Select& select);

}  // namespace kvoril_engine::exec
