/*
 * Keeps members' tokens in one map ordered by position and answers from it who holds a key and
 * which ranges a member leads. Adding a member fills the map; the lookups only read it, one
 * searching upwards from the key's hash, the other walking neighbouring tokens. Both treat a token
 * as owning the positions after its predecessor, up to and including itself.
 */
#include "kvoril_cluster/ring/ring.h"

#include <algorithm>
#include <array>
#include <limits>

#include "kvoril_storage/digest.h"

namespace kvoril_cluster::ring {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The token search indexes store in `_ring`: one function, so ring arcs select the same keys.
std::uint64_t ring_hash(std::span<const std::uint8_t> bytes) {
  return kvoril_storage::engine::ring_token(bytes);
}
std::uint64_t ring_hash(std::string_view bytes) { return ring_hash(as_bytes(bytes)); }

std::uint64_t vnode_token(std::string_view id, std::uint32_t vnode) {
  std::array<std::uint8_t, 4> le{};
  for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(vnode >> (8 * i));
  return kvoril_storage::engine::splitmix64_finalise(
      kvoril_storage::engine::fnv1a64(le, kvoril_storage::engine::fnv1a64(as_bytes(id))));
}

void Ring::add_node(NodeId id) {
  if (nodes_.contains(id)) return;
  // Assignment replaces the owner of a taken token, so after a collision two rings match only if
  // the colliding members were added in the same order.
  for (std::uint32_t j = 0; j < vnodes_; ++j) tokens_[token_fn_(id, j)] = id;
  nodes_.insert(std::move(id));
}

std::vector<NodeId> Ring::replicas_for(std::span<const std::uint8_t> key, std::size_t n) const {
  const std::size_t want = std::min(n, nodes_.size());
  std::vector<NodeId> out;
  if (want == 0) return out;
  out.reserve(want);
  const auto start = tokens_.lower_bound(ring_hash(key));
  auto visit = [&](auto from, auto to) {
    for (auto it = from; it != to && out.size() < want; ++it) {
      if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    }
  };
  // The walk wraps: with tokens 100 and 200, position 150 visits 200 first, then 100.
  visit(start, tokens_.end());
  visit(tokens_.begin(), start);
  return out;
}

std::vector<NodeId> Ring::replicas_for(std::string_view key, std::size_t n) const {
  return replicas_for(as_bytes(key), n);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Ring::primary_arcs(const NodeId& id) const {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> arcs;
  if (!nodes_.contains(id)) return arcs;
  if (nodes_.size() == 1) return {{0, kTop}};
  // Starting from the largest token gives the smallest one the wrapping arc: with tokens 100 and
  // 200, the owner of 100 gets 201 to the top and 0 to 100.
  std::uint64_t prev = tokens_.empty() ? 0 : tokens_.rbegin()->first;
  for (const auto& [token, owner] : tokens_) {
    if (owner == id) {
      if (prev < token) {
        arcs.emplace_back(prev + 1, token);
      } else {
        // At kTop, prev + 1 would overflow to 0 and claim the whole circle.
        if (prev != kTop) arcs.emplace_back(prev + 1, kTop);
        arcs.emplace_back(0, token);
      }
    }
    prev = token;
  }
  std::sort(arcs.begin(), arcs.end());
  return arcs;
}

}  // namespace kvoril_cluster::ring
