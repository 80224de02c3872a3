#pragma once
// The members' side of a search: one request to every other member at once, each answer kept
// only when it is the kind asked for. Nothing is retried; a member without a usable answer
// gives none.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/scatter.h"
#include "kvoril_fts/index/search_index.h"

namespace kvoril_cluster::search {

// Per member, in the order of `addrs`: what `take` makes of an answer of kind K, or none for a
// transport failure, an Err or any other kind. `take` returns an optional of its own, for
// answers of the right kind that still cannot be used.
template <class K, class Take>
auto ask_members(node::Node& node, const std::vector<std::string>& addrs,
                 const internode::Request& request, Take take) {
  return replication::scatter(
      addrs, [&](const std::string& address) -> decltype(take(std::declval<K&>())) {
        node.counters.peer_requests.fetch_add(1);
        auto reply = node.pool().call(address, request);
        if (reply) {
          if (auto* kind = std::get_if<K>(&reply->kind)) return take(*kind);
        }
        node.counters.peer_errors.fetch_add(1);
        return std::nullopt;
      });
}

// The (key, score) hits of SearchHits or VectorHits answers; each member that gave none is
// counted once in search_shard_missing.
template <class K>
std::vector<internode::Hits> member_hits(node::Node& node, const internode::Request& request) {
  auto answers = ask_members<K>(node, node.peer_addrs(), request, [](K& kind) {
    return std::optional<internode::Hits>(std::move(kind.hits));
  });
  std::vector<internode::Hits> out;
  out.reserve(answers.size());
  for (auto& answer : answers) {
    if (!answer) {
      node.counters.search_shard_missing.fetch_add(1);
      continue;
    }
    out.push_back(std::move(*answer));
  }
  return out;
}

// The SearchHits answers of every other member; each member that gave none is counted once in
// search_shard_missing. An answer's stamps are dropped unless there is one per hit.
std::vector<internode::Response::SearchHits> member_search_hits(node::Node& node,
                                                                const internode::Request& request);

// Whether some of these rows has upkeep still on its way through the apply loop: its newest
// stored version is at or above the lowest stamp the loop has yet to apply for the table. The
// index may then have found such a row by a version it no longer holds.
bool upkeep_pending_among(const kvoril_engine::exec::Database& db, std::string_view table,
                          const std::vector<const std::vector<std::uint8_t>*>& keys);
// Waits for the apply loop to apply what is queued, at most two seconds. Never call it while
// holding the database lock: the loop needs it.
void await_upkeep(node::Node& node);
// Per hit, the stamp of the row version the index found it by, read under the same hold as the
// search's commit: the row's newest stored version. The zero stamp where the row's upkeep is
// still queued (the index holds an older version than storage) or the row cannot be read.
std::vector<internode::Hlc> match_stamps(const kvoril_engine::exec::Database& db,
                                         std::string_view table,
                                         const std::vector<kvoril_fts::index::SearchHit>& hits);
template <class Rows>
std::vector<const std::vector<std::uint8_t>*> keys_of(const Rows& rows) {
  std::vector<const std::vector<std::uint8_t>*> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(&row.key);
  return out;
}

inline std::uint32_t wire_count(std::uint64_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

inline kvoril_engine::EngineError local_poisoned() {
  return kvoril_engine::EngineError::cluster("local lock poisoned");
}

}  // namespace kvoril_cluster::search
