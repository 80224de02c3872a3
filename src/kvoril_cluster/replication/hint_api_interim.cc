// INTERIM, to be deleted when the hint queues land: hints are dropped, none is ever pending and
// a flush has nothing to deliver. Anti-entropy is then the only way a missed replica catches up.

#include "kvoril_cluster/replication/hint_api.h"

namespace kvoril_cluster::node {

void Node::store_hint(const NodeId&, std::string_view, std::span<const std::uint8_t>,
                      const replication::WriteOp&, Hlc) {}

void Node::hint_batch(const NodeId& peer, std::string_view table,
                      std::span<const replication::BatchWrite> items) {
  for (const auto& item : items) store_hint(peer, table, item.key, replication::op_of(item), item.hlc);
}

bool Node::hints_pending() { return false; }

std::uint64_t Node::flush_hints() { return 0; }

}  // namespace kvoril_cluster::node
