#pragma once
// SELECT with full-text search: a MATCH()/SEARCH()-style predicate in WHERE, score() in the
// select list, ORDER BY or TOP … BY, and the hybrid RANK BY RRF form that fuses a text leg with
// a NEAREST vector leg. The shape is checked first, in a fixed order; then the WHERE is split into
// search queries and a residual filter, the cluster's search operations answer, and the hits go
// to the row pipeline or to aggregation.
//
// The SQL side of search (splitting the WHERE, highlights, index-side aggregates, AFTER paging,
// reranking) is reached through SearchSqlLayer; its defaults find no search predicate, so a
// statement routed here only by score() is refused, and every refusal of the shape checks stays
// the engine's own.

#include <optional>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/agg_state.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/exec/search/pending_rerank.h"

namespace kvoril_engine::exec {

struct SplitFilter {
  std::vector<SearchQuery> queries;
  std::optional<Expr> residual;
};

class SearchSqlLayer {
 public:
  virtual ~SearchSqlLayer() = default;
  virtual PipeResult<SplitFilter> split_search_filter(const Expr* where) const;
  virtual PipeResult<std::vector<HighlightRequest>> collect_highlights(
      const std::vector<kvoril_sql::ast::SelectItem>& items) const;
  // The search aggregation request of a grouped SELECT and the target of each select item;
  // none when the index cannot be handed the statement.
  virtual std::optional<std::pair<AggRequest, std::vector<AggTarget>>> map_search_aggregate(
      const Select& select) const;
  virtual PipeResult<result::QueryOutput> run_search_after(const Select& select, Cluster& cluster,
                                                           const SearchQuery& query,
                                                           const Expr* residual) const;
  // The documents in reranked order, each with its rerank score as "_score".
  virtual PipeResult<std::vector<Document>> apply_rerank(Cluster& cluster,
                                                         const kvoril_sql::ast::Rerank& clause,
                                                         const SearchQuery& query,
                                                         std::vector<Document> docs) const;
};

const SearchSqlLayer& default_search_layer();

PipeResult<void> check_rerank(const Select& select);

// The fused reciprocal-rank score of a hit at 0-based rank r with constant k, in 32-bit floats.
float rrf_term(std::size_t rank, std::uint32_t k);

// With `rerank_out`, a statement that would call the reranker leaves its candidates there
// instead, and what it returns is not its result: finish_rerank gives that.
PipeResult<result::QueryOutput> run_search_select(
    const Select& select, Cluster& cluster, std::optional<PendingRerank>* rerank_out = nullptr);
PipeResult<result::QueryOutput> run_hybrid_select(
    const Select& select, Cluster& cluster, std::optional<PendingRerank>* rerank_out = nullptr);

}  // namespace kvoril_engine::exec
