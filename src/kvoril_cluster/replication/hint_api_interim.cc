// INTERIM, to be deleted when the hint queues land: hints are dropped, none is ever pending and
// a flush has nothing to deliver. Anti-entropy is then the only way a missed replica catches up.

#include "kvoril_cluster/replication/hint_api.h"

namespace kvoril_cluster::node {

void Node::store_hint(const NodeId&, std::string_view, const Bytes&, const replication::WriteOp&,
                      Hlc) {}

void Node::hint_batch(const NodeId& peer, std::string_view table,
                      const std::vector<replication::BatchWrite>& items) {
  for (const auto& item : items) store_hint(peer, table, item.key, replication::op_of(item), item.hlc);
}

bool Node::hints_pending() { return false; }

void Node::flush_hints() {}

}  // namespace kvoril_cluster::node
