#pragma once
// What replication calls of the hint side, all members of node::Node declared in node.h and
// defined with the hint queues:
//
//   void Node::store_hint(const NodeId& peer, std::string_view table,
//                         std::span<const std::uint8_t> key, const replication::WriteOp& op,
//                         Hlc hlc);
//   void Node::hint_batch(const NodeId& peer, std::string_view table,
//                         std::span<const replication::BatchWrite> items);
//   bool Node::hints_pending();
//   std::uint64_t Node::flush_hints();
//
// WriteOp and BatchWrite are in write_op.h.

#include "kvoril_cluster/node/node.h"
