/*
 * Supplies the interpreter with procedure definitions and statement results, compiled for both
 * cluster types.
 */
#include "kvoril_cluster/jobs/proc_hosts.h"

#include <type_traits>

#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/proc/proc_ddl.h"

namespace kvoril_cluster::jobs {

template <class ClusterT>
std::optional<kvoril_engine::catalog::ProcDef> ClusterProcHost<ClusterT>::lookup(
    std::string_view stored_name) {
  // Held until the result is built and released on return, so no statement of the body runs under
  // it.
  auto guard = node_.db().try_read();
  if (!guard) return std::nullopt;
  return kvoril_engine::exec::procedure_def(***guard, stored_name);
}

template <class ClusterT>
kvoril_engine::proc::EResult<kvoril_engine::proc::QueryOutput> ClusterProcHost<ClusterT>::step(
    kvoril_sql::ast::Statement statement) {
  // Each statement of a procedure stamps its writes from its own start.
  if constexpr (std::is_same_v<ClusterT, exec::Coordinator>) cluster_.begin_statement();
  return kvoril_engine::exec::run(statement, cluster_);
}

// Member bodies are visible only here, so another ClusterT needs its own instantiation or fails to
// link.
template class ClusterProcHost<exec::Coordinator>;
template class ClusterProcHost<txn::TxnCoordinator>;

}  // namespace kvoril_cluster::jobs
