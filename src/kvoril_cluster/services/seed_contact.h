#pragma once
// Two small threads of a cluster node that talk to peers through its pool:
//   - seed contact announces a node that has not joined a cluster yet (epoch 0) to the configured
//     peers, 15 rounds 2 s apart, until one of them admits it or already lists it;
//   - the placement-change repair trigger asks one peer for a repair pass and forgets about it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kvoril_cluster/host/guards.h"
#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/ring/topology.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::services {

inline constexpr int kSeedContactCycles = 15;
inline constexpr std::chrono::seconds kSeedContactPause{2};

// What the seed contact works with; the node fills it from itself, tests inject each part.
struct SeedContact {
  std::string self_id;
  std::string self_addr;
  std::uint32_t replication_factor = 0;
  ring::MemberList members;  // the configured member list, this node possibly included
  std::function<std::uint64_t()> epoch;
  internode::Pool* pool = nullptr;
  // Waits before a round; false ends the thread (the node is stopping).
  std::function<bool(std::chrono::milliseconds)> sleep;
  host::LogLine log;
};

void run_seed_contact(const SeedContact& contact);
// The node's seed-contact thread body.
void run_seed_contact(const std::shared_ptr<node::Node>& node);

// Sends Repair to the peer and drops the answer or the failure unseen.
void send_repair_trigger(internode::Pool& pool, const std::string& peer);
// One detached thread per call, holding the node until the request is done.
void spawn_repair_trigger(std::shared_ptr<node::Node> node, std::string peer);

}  // namespace kvoril_cluster::services
