#include "kvoril_cluster/ring/topology.h"

namespace kvoril_cluster::ring {
namespace {

Ring ring_of(const MemberList& members, std::uint32_t vnodes) {
  Ring ring(vnodes);
  for (const auto& [id, addr] : members) ring.add_node(id);
  return ring;
}

}  // namespace

Topology Topology::build(const MemberList& members, const MemberList& previous, const NodeId& self,
                         std::uint32_t vnodes, std::uint64_t epoch) {
  const std::uint32_t v = vnodes == 0 ? 1 : vnodes;
  Topology t;
  t.ring = ring_of(members, v);
  if (!previous.empty()) t.previous_ring = ring_of(previous, v);
  for (const auto& [id, addr] : members) {
    if (id != self) t.addrs[id] = addr;
  }
  // A member leaving under an open window still holds rows and takes writes: it stays reachable.
  for (const auto& [id, addr] : previous) {
    if (id != self) t.addrs.try_emplace(id, addr);
  }
  t.members = members;
  t.previous = previous;
  t.epoch = epoch;
  return t;
}

}  // namespace kvoril_cluster::ring
