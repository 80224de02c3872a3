#pragma once
// A node's whole view of the membership at one epoch: the members in their given order, the
// address of every peer, the ring of the members and, while data moves after a change, the ring
// of the members before it. Replaced wholesale under the node's "topo lock" on every change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_cluster/ring/ring.h"

namespace kvoril_cluster::ring {

// (id, internode address) pairs in order.
using MemberList = std::vector<std::pair<NodeId, std::string>>;

struct Topology {
  std::optional<Ring> previous_ring;
  MemberList members;
  // The members the previous ring was built from: a resumed change sends them again.
  MemberList previous;
  // Every member but this node; a later duplicate's address wins.
  std::map<NodeId, std::string> addrs;
  std::uint64_t epoch = 0;
  Ring ring{1};

  // A vnode count of 0 builds one vnode per member; an empty previous list leaves no previous
  // ring.
  static Topology build(const MemberList& members, const MemberList& previous, const NodeId& self,
                        std::uint32_t vnodes, std::uint64_t epoch);
};

}  // namespace kvoril_cluster::ring
