// Global indexes on the cluster: the probe of one index's entries, read from the replicas of
// each probed value only, and the check of an index against its table that restores missing
// entries and removes stale ones.
//
// An entry key is a 16-bit big-endian length L, L bytes of the value tuple's key encoding, then
// the row's primary key; the first L + 2 bytes place it, so every entry of one value tuple lives
// on the same replicas.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/read/point_read.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/global_index.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
namespace kx = kvoril_engine::exec;

// One more than the candidate limit, so that an overflowing probe shows as overflowing. A
// replica's answer that fills it is cut short, and deletion markers count towards it: such a
// value is not probed, or live entries past the cut would be missed.
constexpr std::uint32_t kGidxRangeLimit = 10'001;
constexpr std::size_t kGidxCandidateMax = 10'000;
constexpr std::uint64_t kVerifyPage = 2'000;
constexpr std::chrono::milliseconds kVerifyPause{25};

// The length field of an entry key; none when the key is too short to hold it and its value.
std::optional<std::size_t> gi_prefix_len(std::span<const std::uint8_t> key) {
  if (key.size() < 2) return std::nullopt;
  const std::size_t len = (static_cast<std::size_t>(key[0]) << 8 | key[1]) + 2;
  if (key.size() < len) return std::nullopt;
  return len;
}

struct GiEntry {
  Hlc stamp;
  bool live = false;
};

// Newer stamps replace; at an equal stamp the first version seen stays.
void gi_merge(std::map<Node::Bytes, GiEntry>& into, Node::Bytes key, Hlc stamp, bool live) {
  auto [it, fresh] = into.try_emplace(std::move(key), GiEntry{stamp, live});
  if (!fresh && stamp > it->second.stamp) it->second = GiEntry{stamp, live};
}

}  // namespace

Node::EResult<std::optional<Node::PointRows>> Node::global_index_lookup(
    std::string_view table, std::string_view index,
    const std::vector<std::pair<Bytes, Bytes>>& probes, std::uint8_t consistency) {
  const std::string side = kx::gidx_table(index);
  const std::uint8_t level =
      consistency == 3 ? static_cast<std::uint8_t>(config_.read_consistency) : consistency;
  std::set<Bytes> candidates;
  for (const auto& [lower, upper] : probes) {
    const std::vector<NodeId> replicas = effective_replicas(side, lower);
    const bool local = std::find(replicas.begin(), replicas.end(), id_) != replicas.end();
    const std::size_t need =
        resync_read_need(read_answers_needed(level, std::max<std::size_t>(replicas.size(), 1)),
                         resyncing.load(), local, replicas.size());
    std::map<Bytes, GiEntry> entries;
    std::size_t answered = 0;
    for (const NodeId& id : replicas) {
      if (answered >= need) break;
      if (id == id_) {
        auto guard = local_read_bounded();
        if (!guard) continue;
        auto rows = kx::repair::local_scan_versioned_range(***guard, side, lower,
                                                           std::optional<Bytes>(upper),
                                                           kGidxRangeLimit);
        guard.reset();
        if (!rows) continue;
        if (rows->size() >= kGidxRangeLimit) return std::optional<PointRows>();
        for (auto& row : *rows) gi_merge(entries, std::move(row.key), row.stamp, row.live);
      } else {
        auto address = peer_addr(id);
        if (!address) continue;
        counters.peer_requests.fetch_add(1);
        auto reply =
            pool_.call(*address, Request::ScanRange{side, lower, upper, kGidxRangeLimit});
        auto* scan = reply ? std::get_if<Response::Scan>(&reply->kind) : nullptr;
        if (scan == nullptr) {
          counters.peer_errors.fetch_add(1);
          continue;
        }
        if (scan->rows.size() >= kGidxRangeLimit) return std::optional<PointRows>();
        for (auto& row : scan->rows) {
          gi_merge(entries, std::move(row.key), row.stamp, row.present);
        }
      }
      ++answered;
    }
    // Too few replicas answered for this value: a path that does not depend on them answers.
    if (answered < need) return std::optional<PointRows>();
    for (const auto& [key, entry] : entries) {
      if (!entry.live) continue;
      if (auto len = gi_prefix_len(key)) candidates.emplace(key.begin() + *len, key.end());
    }
    if (candidates.size() > kGidxCandidateMax) return std::optional<PointRows>();
  }
  return std::optional<PointRows>(
      KV_TRY(resolve_candidates(table, std::move(candidates), consistency, nullptr)));
}

namespace {

// Per member, the keys it is asked about.
using GiGroups = std::map<NodeId, std::vector<Node::Bytes>>;

// Writes each entry key as a put of the empty document, or a delete, with its own fresh stamp,
// to every replica of its value; a group counts as healed once one replica took it.
std::uint64_t gi_heal(Node& node, const FullPlacement& placement, const std::string& side,
                      const std::vector<Node::Bytes>& keys, bool put) {
  std::map<std::vector<NodeId>, std::vector<Node::BatchRow>> groups;
  for (const auto& key : keys) {
    Node::BatchRow item;
    item.key = key;
    if (put) item.row.assign(std::begin(kx::kEmptyDocument), std::end(kx::kEmptyDocument));
    item.hlc = node.hlc.now();
    item.put = put;
    groups[node.effective_replicas_in(placement, side, key)].push_back(std::move(item));
  }
  std::uint64_t healed = 0;
  for (const auto& [replicas, items] : groups) {
    bool taken = false;
    for (const NodeId& id : replicas) {
      if (id == node.id()) {
        taken = node.apply_batch_local(side, items).has_value() || taken;
      } else if (auto address = node.peer_addr(id)) {
        taken = node.send_batch(*address, side, items) || taken;
      }
    }
    if (taken) healed += items.size();
  }
  return healed;
}

// One member's answer to a KeysPresent or GidxProduced question; none when it gave none.
std::optional<std::set<Node::Bytes>> gi_ask(Node& node, const NodeId& member,
                                            const Request& request) {
  std::optional<std::vector<Node::Bytes>> keys;
  if (member == node.id()) {
    auto guard = node.db().try_read();
    if (!guard) return std::nullopt;
    const kx::Database& db = ***guard;
    auto answer = std::holds_alternative<Request::KeysPresent>(request.kind)
                      ? db.keys_present(std::get<Request::KeysPresent>(request.kind).table,
                                        std::get<Request::KeysPresent>(request.kind).keys)
                      : kx::gidx_produced(db, std::get<Request::GidxProduced>(request.kind).index,
                                          std::get<Request::GidxProduced>(request.kind).keys);
    if (!answer) return std::nullopt;
    keys = std::move(*answer);
  } else {
    auto address = node.peer_addr(member);
    if (!address) return std::nullopt;
    node.counters.peer_requests.fetch_add(1);
    auto reply = node.pool().call(*address, request);
    auto* got = reply ? std::get_if<Response::Keys>(&reply->kind) : nullptr;
    if (got == nullptr) {
      node.counters.peer_errors.fetch_add(1);
      return std::nullopt;
    }
    keys = std::move(got->keys);
  }
  return std::set<Node::Bytes>(keys->begin(), keys->end());
}

// The keys of `asked` its member did not name, healed; 0 when it did not answer.
std::uint64_t gi_settle(Node& node, const FullPlacement& placement, const std::string& side,
                        const NodeId& member, const Request& request,
                        const std::vector<Node::Bytes>& asked, bool put) {
  auto named = gi_ask(node, member, request);
  if (!named) return 0;
  std::vector<Node::Bytes> missing;
  for (const auto& key : asked) {
    if (!named->contains(key)) missing.push_back(key);
  }
  return missing.empty() ? 0 : gi_heal(node, placement, side, missing, put);
}

// One page of a table's local versions after `after`: none when the lock is poisoned, an
// empty page with `failed` on a read error.
struct GiPage {
  std::vector<kx::repair::VersionedRow> rows;
  bool failed = false;
};
std::optional<GiPage> gi_page(Node& node, const std::string& table,
                              const std::optional<Node::Bytes>& after) {
  auto guard = node.db().try_read();
  if (!guard) return std::nullopt;
  auto rows = kx::repair::local_scan_versioned_page(***guard, table, after, kVerifyPage);
  if (!rows) return GiPage{{}, true};
  return GiPage{std::move(*rows), false};
}

}  // namespace

std::uint64_t Node::gidx_verify_sharded(std::string_view index) {
  std::uint64_t healed = 0;
  std::optional<std::pair<std::string, std::vector<std::string>>> def;
  {
    auto guard = db_.try_read();
    if (!guard) return 0;
    def = kx::gidx_def(***guard, index);
  }
  if (!def) return 0;
  const auto& [table, columns] = *def;
  const std::string side = kx::gidx_table(index);
  // Rows and entries are placed by the indexed table's current placement; the previous one of
  // a placement change is the repair pass's to reconcile.
  FullPlacement placement = table_placement_full(table);
  placement.previous.reset();
  auto first_replica = [&](std::string_view placed_in, std::span<const std::uint8_t> key) {
    auto replicas = effective_replicas_in(placement, placed_in, key);
    return replicas.empty() ? NodeId() : replicas.front();
  };

  // Rows to entries: every entry a row of this node's produces must exist.
  std::optional<Bytes> after;
  while (true) {
    auto page = gi_page(*this, table, after);
    if (!page) return healed;
    if (page->failed) break;
    GiGroups groups;
    for (const auto& row : page->rows) {
      if (!row.live || first_replica(table, row.key) != id_) continue;
      auto doc = kx::decode_stored_document(row.value);
      if (!doc || !*doc) continue;
      auto delta = kx::global_entry_delta(columns, row.key, nullptr, &**doc);
      if (!delta) continue;
      for (auto& entry : delta->add) {
        NodeId holder = first_replica(side, entry);
        groups[holder].push_back(std::move(entry));
      }
    }
    for (const auto& [member, keys] : groups) {
      healed += gi_settle(*this, placement, side, member, Request{Request::KeysPresent{side, keys}},
                          keys, true);
    }
    if (page->rows.size() < kVerifyPage) break;
    after = page->rows.back().key;
    std::this_thread::sleep_for(kVerifyPause);
  }

  // Entries to rows: every entry this node places first must still be produced by its row.
  after.reset();
  while (true) {
    auto page = gi_page(*this, side, after);
    if (!page) return healed;
    if (page->failed) break;
    GiGroups groups;
    for (const auto& entry : page->rows) {
      if (!entry.live || first_replica(side, entry.key) != id_) continue;
      auto len = gi_prefix_len(entry.key);
      if (!len) {
        healed += gi_heal(*this, placement, side, {entry.key}, false);
        continue;
      }
      const std::span<const std::uint8_t> pk = std::span(entry.key).subspan(*len);
      groups[first_replica(table, pk)].push_back(entry.key);
    }
    for (const auto& [member, keys] : groups) {
      healed += gi_settle(*this, placement, side, member,
                          Request{Request::GidxProduced{std::string(index), keys}}, keys, false);
    }
    if (page->rows.size() < kVerifyPage) break;
    after = page->rows.back().key;
    std::this_thread::sleep_for(kVerifyPause);
  }
  return healed;
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::exec {

Coordinator::R<std::optional<kvoril_engine::exec::GlobalProbePlan>>
Coordinator::plan_global_probe(std::string_view table, const Expr* filter) {
  using Plan = std::optional<kvoril_engine::exec::GlobalProbePlan>;
  if (filter == nullptr) return Plan();
  auto guard = node_->db().try_read();
  if (!guard) return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
  return kvoril_engine::exec::plan_global_probe(***guard, table, filter);
}

}  // namespace kvoril_cluster::exec
