#pragma once
// The search functions of SQL turned into search queries: which parts of a WHERE are search
// predicates, the checks of every call with their fixed messages, and the residual filter left
// for the rows. Pure: no index, no lock.

#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/search/search_select.h"

namespace kvoril_engine::search {

using exec::Expr;
using exec::SearchQuery;

bool is_search_func(std::string_view name);
bool is_pure_search(const Expr& expr);
bool is_score_call(const Expr& expr);
exec::PipeResult<SearchQuery> search_query_from_func(std::string_view name,
                                                     const std::vector<Expr>& args);
exec::PipeResult<SearchQuery> to_search_query(const Expr& expr);
exec::PipeResult<exec::SplitFilter> split_search_filter(const Expr* where);
exec::PipeResult<std::optional<SearchQuery>> filter_search_query(const Expr* where);

// The request a grouped search SELECT hands to the index, and each select item's target; none
// when the statement's shape or one of its aggregates has no index-side form.
using AggMapping = std::pair<exec::AggRequest, std::vector<exec::AggTarget>>;
std::optional<AggMapping> map_search_aggregate(const exec::Select& select);

// The SQL side of search over the node's own full-text indexes.
class FtsSqlLayer : public exec::SearchSqlLayer {
 public:
  exec::PipeResult<exec::SplitFilter> split_search_filter(const Expr* where) const override;
  std::optional<AggMapping> map_search_aggregate(const exec::Select& select) const override;
  exec::PipeResult<std::vector<exec::HighlightRequest>> collect_highlights(
      const std::vector<kvoril_sql::ast::SelectItem>& items) const override;
  // Keyset paging (search_after.h).
  exec::PipeResult<result::QueryOutput> run_search_after(const exec::Select& select,
                                                               exec::Cluster& cluster,
                                                               const SearchQuery& query,
                                                               const Expr* residual) const override;
};

const exec::SearchSqlLayer& fts_sql_layer();

}  // namespace kvoril_engine::search
