#pragma once
// The node's background delivery worker: it drains the delivery channel, up to 256 items a
// cycle, and sends what replicated writes left for it, coalesced per peer and table into batch
// requests of at most 2000 items. Every miss becomes a hint.

#include <cstddef>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "kvoril_cluster/replication/write_op.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::replication {

inline constexpr std::size_t kDeliveryCycleItems = 256;
inline constexpr std::size_t kDeliveryChunkItems = 2000;

// One cycle's items: a single item as it is, several coalesced; a hint flush, if any was asked
// for, after the deliveries.
void run_delivery_cycle(node::Node& node, std::vector<BgTask> items);

// Until the channel closes or the node is gone; holds the node only during a cycle.
void run_delivery_worker(std::weak_ptr<node::Node> weak, base::Receiver<BgTask> rx);

// Installs the worker's starter for every node built afterwards.
void install_delivery_worker();

}  // namespace kvoril_cluster::replication
