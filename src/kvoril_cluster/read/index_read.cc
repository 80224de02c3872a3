// Secondary-index reads and filter push-down. Secondary indexes are local to each member, so the
// keys of an index range (or of a filter) are the union of every member's answer; a union that
// misses a member is never read from, since a row only that member indexes would be lost.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/internode/wire.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/scatter.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/read/key_scan.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;

EngineError ir_poisoned() { return EngineError::cluster("local lock poisoned"); }

// Asks every peer the same key question; per peer its keys, or none when it gave no keys.
std::vector<std::optional<std::vector<Node::Bytes>>> ir_ask_peers(Node& node,
                                                                  const Request& request) {
  const std::vector<std::string> peers = node.peer_addrs();
  return replication::scatter(peers, [&](const std::string& address)
                                         -> std::optional<std::vector<Node::Bytes>> {
    node.counters.peer_requests.fetch_add(1);
    auto reply = node.pool().call(address, request);
    if (reply) {
      if (auto* keys = std::get_if<Response::Keys>(&reply->kind)) return std::move(keys->keys);
    }
    node.counters.peer_errors.fetch_add(1);
    return std::nullopt;
  });
}

// Adds every peer's keys to `into`; false, counted once, when one of them gave none.
bool ir_union(Node& node, std::vector<std::optional<std::vector<Node::Bytes>>> answers,
              std::set<Node::Bytes>& into) {
  for (auto& answer : answers) {
    if (!answer) {
      node.counters.index_union_incomplete.fetch_add(1);
      return false;
    }
    for (auto& key : *answer) into.insert(std::move(key));
  }
  return true;
}

}  // namespace

Node::EResult<Node::CandidateKeys> Node::index_candidate_keys(std::string_view index,
                                                              const std::optional<Bytes>& lower,
                                                              const std::optional<Bytes>& upper) {
  CandidateKeys out;
  {
    auto guard = db_.try_read();
    if (!guard) return std::unexpected(ir_poisoned());
    // This member's index may still lack rows it holds; the union would not be the whole set.
    if (kvoril_engine::exec::index_upkeep_owed(***guard, index)) {
      counters.index_union_incomplete.fetch_add(1);
      return CandidateKeys{};
    }
    for (auto& key : KV_TRY(kvoril_engine::exec::index_scan_keys(***guard, index, lower, upper))) {
      out.keys.insert(std::move(key));
    }
  }
  const Request request = Request::IndexScanKeys{std::string(index), lower, upper};
  if (!ir_union(*this, ir_ask_peers(*this, request), out.keys)) return CandidateKeys{};
  out.complete = true;
  return out;
}

Node::EResult<std::optional<Node::PointRows>> Node::index_lookup(
    std::string_view table, std::string_view index, const std::optional<Bytes>& lower,
    const std::optional<Bytes>& upper, std::uint8_t consistency) {
  CandidateKeys candidates = KV_TRY(index_candidate_keys(index, lower, upper));
  if (!candidates.complete) return std::optional<PointRows>();
  return std::optional<PointRows>(
      KV_TRY(resolve_candidates(table, std::move(candidates.keys), consistency, nullptr)));
}

namespace {

// The keys of the rows that match the filter on this node and on every peer; none when a peer
// did not answer, or, without asking anyone, when the filter holds a kind no member could read
// (a function call, say): that is no missing member, so it is not counted as one.
Node::EResult<std::optional<std::set<Node::Bytes>>> ir_filtered_keys(
    Node& node, std::string_view table, const kvoril_sql::ast::Expr& filter) {
  if (!internode::has_wire_form(filter)) return std::optional<std::set<Node::Bytes>>();
  std::set<Node::Bytes> keys;
  {
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(ir_poisoned());
    for (auto& key :
         KV_TRY(kvoril_engine::exec::local_scan_filtered_keys(***guard, table, &filter))) {
      keys.insert(std::move(key));
    }
  }
  const Request request = Request::FilteredKeys{std::string(table), filter};
  if (!ir_union(node, ir_ask_peers(node, request), keys)) {
    return std::optional<std::set<Node::Bytes>>();
  }
  return std::optional<std::set<Node::Bytes>>(std::move(keys));
}

}  // namespace

Node::EResult<std::optional<Node::PointRows>> Node::filtered_lookup(
    std::string_view table, const kvoril_sql::ast::Expr& filter, std::uint8_t consistency,
    const std::set<std::string>* projection) {
  auto keys = KV_TRY(ir_filtered_keys(*this, table, filter));
  if (!keys) return std::optional<PointRows>();
  return std::optional<PointRows>(
      KV_TRY(resolve_candidates(table, std::move(*keys), consistency, projection)));
}

Node::EResult<bool> Node::filtered_lookup_fold(std::string_view table,
                                               const kvoril_sql::ast::Expr& filter,
                                               std::uint8_t consistency,
                                               const std::set<std::string>* projection,
                                               const RowFoldFn& callback) {
  auto keys = KV_TRY(ir_filtered_keys(*this, table, filter));
  if (!keys) return false;
  KV_TRY(resolve_candidates_fold(table, std::move(*keys), consistency, &filter, projection,
                                 callback));
  return true;
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::exec {

Coordinator::R<std::optional<kvoril_engine::exec::IndexPlan>> Coordinator::plan_index_scan(
    std::string_view table, const Expr* filter) {
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(node::ir_poisoned());
  return kvoril_engine::exec::plan_index_scan(***guard, table, filter);
}

}  // namespace kvoril_cluster::exec
