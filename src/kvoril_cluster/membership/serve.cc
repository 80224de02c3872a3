// The internode requests of membership changes, answered for the dispatcher.

#include "kvoril_cluster/membership/membership.h"

namespace kvoril_cluster::membership {
namespace {

using internode::Request;
using internode::Response;

Response answer(const EResult<void>& done) {
  if (done) return Response::Ack{};
  return Response::Err{done.error().to_string()};
}

}  // namespace

// Only a conflict is refused; any other install result is acknowledged.
Response serve(Node& node, const Request::SetMembership& r) {
  if (set_membership(node, r.members, r.previous, r.epoch) == Install::Conflict) {
    return Response::Err{kvoril_engine::EngineError::cluster(conflict_text(r.epoch)).to_string()};
  }
  return Response::Ack{};
}

// The acknowledgement is built after the rebalance returns, so the caller waits for the whole move
// and gets its error text if it fails.
Response serve(Node& node, const Request::Rebalance& r) { return answer(rebalance_to(node, r.target)); }

Response serve(Node& node, const Request::Drain& r) { return answer(drain_to(node, r.remaining)); }

Response serve(Node& node, const Request::Join& r) {
  const std::uint32_t own = node.config().replication_factor;
  // Checked before `add_member`, so a mismatch leaves the membership untouched: a joiner with rf=2
  // is refused by a cluster with rf=3.
  if (r.replication_factor != own) {
    return Response::Err{"replication-factor mismatch: joiner rf=" +
                         std::to_string(r.replication_factor) + ", cluster rf=" +
                         std::to_string(own) + "; make them equal before joining"};
  }
  return answer(add_member(node, r.node_id, r.address));
}

}  // namespace kvoril_cluster::membership
