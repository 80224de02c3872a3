#pragma once
// The procedure hosts of a cluster member. Definitions come from the local Database, each under
// the read side of the local lock for that question alone; every statement of a body runs through
// the caller's Cluster. Outside a transaction that is a plain Coordinator, so the body's writes
// replicate at once at its consistency (NodeProcHost); inside an atomic partition transaction it
// is the transaction's coordinator, which buffers them and lets the body read them back
// (TxnProcHost). Built on the caller's stack for one CALL.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/txn/txn_coordinator.h"
#include "kvoril_engine/proc/proc_host.h"

namespace kvoril_cluster::jobs {

template <class ClusterT>
class ClusterProcHost final : public kvoril_engine::proc::ProcHost {
 public:
  ClusterProcHost(node::Node& node, ClusterT& cluster) : node_(node), cluster_(cluster) {}

  // None also when the local lock is poisoned: the interpreter then reports the procedure missing.
  std::optional<kvoril_engine::catalog::ProcDef> lookup(std::string_view stored_name) override;
  kvoril_engine::proc::EResult<kvoril_engine::proc::QueryOutput> step(
      kvoril_sql::ast::Statement statement) override;
  kvoril_engine::proc::EResult<std::vector<std::string>> primary_key(
      std::string_view table) override {
    return cluster_.primary_key(table);
  }

 private:
  node::Node& node_;
  ClusterT& cluster_;
};

using NodeProcHost = ClusterProcHost<exec::Coordinator>;
using TxnProcHost = ClusterProcHost<txn::TxnCoordinator>;

extern template class ClusterProcHost<exec::Coordinator>;
extern template class ClusterProcHost<txn::TxnCoordinator>;

}  // namespace kvoril_cluster::jobs
