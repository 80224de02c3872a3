// The Coordinator's time-series reads that ask every member: raw series and partial states, at
// the statement's consistency.

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/ts/ts_scatter.h"
#include "kvoril_engine/exec/ts/ts_ops.h"

namespace kvoril_cluster::exec {

// Matchers are converted before the scatter, so one that fails conversion ends the call before any
// member is asked. The scatter is not given args.fields; they are applied here, to the series it
// collected.
Coordinator::R<std::vector<Coordinator::TsSeries>> Coordinator::ts_query(std::string_view table,
                                                                         const TsQueryArgs& args) {
  const auto matchers = KV_TRY(kvoril_engine::exec::store_matchers(args.matchers));
  return kvoril_engine::exec::ts_series_rows(
      KV_TRY(node::ts_scatter(*node_, table, matchers, args.lower, args.upper, consistency_)),
      args.fields);
}

// Unlike ts_query, the bucket width goes out with the scatter, and its result or error is returned
// as it comes.
Coordinator::R<std::vector<Coordinator::TsPartialSeries>> Coordinator::ts_partials(
    std::string_view table, const std::vector<LabelMatcher>& matchers, std::int64_t lower,
    std::int64_t upper, std::int64_t bucket_ms) {
  const auto store = KV_TRY(kvoril_engine::exec::store_matchers(matchers));
  return node::ts_partials_scatter(*node_, table, store, lower, upper, bucket_ms, consistency_);
}

}  // namespace kvoril_cluster::exec
