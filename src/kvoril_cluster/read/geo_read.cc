// Geo reads on the cluster: the cell ranges that cover a WHERE's spatial condition, planned
// here, then the union of every member's geo-index keys in those ranges. The cells cover more
// than the condition, so the fetched rows are filtered by the whole WHERE before they return.

#include <optional>
#include <set>
#include <utility>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_engine/exec/plan/geo_plan.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_cluster::exec {

Coordinator::R<std::optional<Coordinator::RowList>> Coordinator::geo_lookup(
    std::string_view table, const Expr* filter, const Projection* projection) {
  std::optional<kvoril_engine::exec::GeoPlan> plan;
  {
    auto guard = node_->db().try_read();
    if (!guard) return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
    plan = kvoril_engine::exec::plan_geo_scan(***guard, table, filter);
  }
  if (!plan) return std::optional<RowList>();
  std::set<Bytes> candidates;
  for (const auto& range : plan->ranges) {
    auto found = KV_TRY(node_->index_candidate_keys(plan->index_name, range.lower, range.upper));
    if (!found.complete) return std::optional<RowList>();
    candidates.merge(found.keys);
  }
  auto rows = KV_TRY(node_->resolve_candidates(table, std::move(candidates), consistency_,
                                               projection));
  return std::optional<RowList>(KV_TRY(kvoril_engine::exec::filter_rows(filter, std::move(rows))));
}

}  // namespace kvoril_cluster::exec
