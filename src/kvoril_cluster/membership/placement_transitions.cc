// Closing a table's placement change: the smallest member among the table's replicas waits until
// every member has run two repair passes since it first saw them all answer, asking for passes
// meanwhile, and then has every member drop the previous placement.

#include <algorithm>
#include <chrono>

#include "base/thread.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/repair/ae_loop.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::membership {
namespace {

using internode::Request;
using internode::Response;
using Counters = std::vector<std::pair<NodeId, std::uint64_t>>;

constexpr std::uint64_t kPassesNeeded = 2;
constexpr auto kRepairCallTimeout = std::chrono::seconds(3600);

// Every member's counter, this one first; nothing when some member does not answer.
std::optional<Counters> repair_counters(Node& node, const MemberList& peers) {
  Counters out{{node.id(), node.repair_passes.load()}};
  const Request query{Request::RepairSeqQuery{}};
  for (const auto& [id, addr] : peers) {
    auto answer = node.pool().call(addr, query);
    if (!answer) return std::nullopt;
    const auto* seq = std::get_if<Response::RepairSeq>(&answer->kind);
    if (seq == nullptr) return std::nullopt;
    out.emplace_back(id, seq->passes);
  }
  return out;
}

void ask_for_repairs(const std::shared_ptr<Node>& node, const MemberList& peers) {
  for (const auto& [id, addr] : peers) {
    try {
      base::spawn("placement repair request", [node, addr] {
        (void)node->pool().call_timeout(addr, Request{Request::Repair{}}, kRepairCallTimeout);
      }).detach();
    } catch (const std::system_error&) {
      base::stop_thread("failed to spawn thread");
    }
  }
  repair::spawn_placement_repair(node);
}

void finalize(Node& node, const std::string& table) {
  const auto [database, name] = kvoril_engine::names::split(table);
  const std::string sql = "ALTER TABLE " + std::string(database) + "." + std::string(name) +
                          " SET (placement_finalized = true)";
  auto done = node.broadcast_ddl("default", sql);
  if (done) {
    kvoril_types::slog::server_log("kvoril: placement transition on " + table + ": finalized");
  } else {
    kvoril_types::slog::server_log("kvoril: placement transition on " + table +
                                   ": finalize broadcast failed (" + done.error().to_string() +
                                   "); retrying next pass");
  }
}

}  // namespace

bool placement_ready(const Counters& baseline, const Counters& now) {
  if (baseline.empty()) return false;
  return std::all_of(now.begin(), now.end(), [&](const auto& c) {
    auto b = std::find_if(baseline.begin(), baseline.end(),
                          [&](const auto& e) { return e.first == c.first; });
    return b != baseline.end() && c.second >= b->second + kPassesNeeded;
  });
}

void drive_placement_transitions(const std::shared_ptr<Node>& node) {
  std::vector<std::string> tables;
  {
    auto guard = node->db().try_read();
    if (!guard) return;
    tables = kvoril_engine::exec::repair::tables_in_placement_transition(***guard);
  }
  if (auto marks = node->movement_marks.try_lock()) {
    std::erase_if(**marks, [&](const auto& e) {
      return std::find(tables.begin(), tables.end(), e.first) == tables.end();
    });
  }
  for (const auto& table : tables) {
    auto replicas = node->effective_replicas(table, {});
    std::sort(replicas.begin(), replicas.end());
    if (replicas.empty() || replicas.front() != node->id()) continue;
    const MemberList peers = node->peers_with_ids();
    const auto now = repair_counters(*node, peers);
    if (!now) {
      kvoril_types::slog::server_log(
          "kvoril: placement transition on " + table +
          ": a member is unreachable (or predates RepairSeq); the union window stays open "
          "until all members answer");
      continue;
    }
    Counters baseline;
    {
      auto marks = node->movement_marks.try_lock();
      if (!marks) continue;
      baseline = (**marks).try_emplace(table, *now).first->second;
    }
    if (placement_ready(baseline, *now)) {
      finalize(*node, table);
    } else {
      ask_for_repairs(node, node->peers_with_ids());
    }
  }
}

}  // namespace kvoril_cluster::membership
