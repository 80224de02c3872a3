#pragma once
// The consistent-hash ring: every member owns `vnodes` positions (tokens) on a 64-bit circle, and
// a key belongs to the owners of the tokens that follow its position clockwise. Positions and
// tokens share one hash: FNV-1a 64 finished by the splitmix64 output mix. The token of vnode j of
// member m hashes m's bytes followed by j as 4 little-endian bytes. The ring holds no addresses
// and does no I/O; a membership change builds a new one.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvoril_cluster::ring {

// A member's identifier; ordered and compared by its bytes.
using NodeId = std::string;

// The position of `bytes` on the circle.
std::uint64_t ring_hash(std::span<const std::uint8_t> bytes);
std::uint64_t ring_hash(std::string_view bytes);
std::uint64_t vnode_token(std::string_view id, std::uint32_t vnode);

class Ring {
 public:
  using TokenFn = std::uint64_t (*)(std::string_view id, std::uint32_t vnode);

  explicit Ring(std::uint32_t vnodes) : vnodes_(vnodes) {}
  // Tests place tokens themselves, to make collisions.
  Ring(std::uint32_t vnodes, TokenFn token_fn) : vnodes_(vnodes), token_fn_(token_fn) {}

  // A member already present changes nothing; a token that collides goes to the member added
  // later.
  void add_node(NodeId id);
  // The first min(n, members) distinct owners clockwise from the key's position, primary first.
  std::vector<NodeId> replicas_for(std::span<const std::uint8_t> key, std::size_t n) const;
  std::vector<NodeId> replicas_for(std::string_view key, std::size_t n) const;
  // Inclusive position ranges whose primary is `id`, sorted by start then end, not merged.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> primary_arcs(const NodeId& id) const;

  const std::map<std::uint64_t, NodeId>& tokens() const { return tokens_; }
  const std::set<NodeId>& nodes() const { return nodes_; }
  std::uint32_t vnodes() const { return vnodes_; }

 private:
  std::map<std::uint64_t, NodeId> tokens_;
  std::set<NodeId> nodes_;
  std::uint32_t vnodes_;
  TokenFn token_fn_ = &vnode_token;
};

}  // namespace kvoril_cluster::ring
