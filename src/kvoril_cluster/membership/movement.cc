// Moving data when membership changes: a joiner is sent what it now owns by the old member that
// comes first for each key on the ring without it; a leaver sends each of its rows and series to
// the survivors that will own them and do not own them now. Neither deletes anything at the
// source. Rows move first, then series.

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/membership/series_movement.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::membership {
namespace {

using kvoril_engine::EngineError;
using kvoril_engine::exec::repair::VersionedRow;
using node::TablePlacement;
using replication::BatchWrite;
using Clock = std::chrono::steady_clock;

constexpr int kBatchRetries = 5;
// Doubling from here, the retries span the 10 s a busy peer's breaker stays open.
constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
constexpr auto kDrainPause = std::chrono::milliseconds(10);

std::unexpected<EngineError> fail(std::string text) {
  return std::unexpected(EngineError::cluster(std::move(text)));
}

std::uint32_t ring_vnodes(Node& node) { return std::max<std::uint32_t>(node.config().vnodes_per_node, 1); }

EResult<std::vector<std::string>> table_names(Node& node) {
  auto guard = node.db().try_read();
  if (!guard) return fail("local lock poisoned");
  return (***guard).persistent_table_names();
}

EResult<std::vector<VersionedRow>> read_page(Node& node, const std::string& table,
                                             const std::optional<Bytes>& after) {
  auto guard = node.db().try_read();
  if (!guard) return fail("local lock poisoned");
  return kvoril_engine::exec::repair::local_scan_versioned_page(***guard, table, after, kMovePage);
}

BatchWrite batch_item(const VersionedRow& r) { return {r.key, r.value, r.stamp, r.live}; }

bool contains(const std::vector<NodeId>& ids, const NodeId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sends one chunk, retrying with a doubling pause; a busy joiner must not fail the whole join.
bool send_with_retries(Node& node, const std::string& addr, const std::string& table,
                       const std::vector<BatchWrite>& chunk) {
  auto backoff = kFirstBackoff;
  for (int attempt = 0;; ++attempt) {
    if (node.send_batch(addr, table, chunk)) return true;
    if (attempt == kBatchRetries || !node.wait_running(backoff)) return false;
    backoff *= 2;
  }
}

std::chrono::duration<double> duty_pause(Node& node, Clock::duration took) {
  const double p = static_cast<double>(std::clamp<std::uint64_t>(node.bootstrap_duty_pct.load(), 1, 90));
  const std::chrono::duration<double> paced =
      std::chrono::duration<double>(took) * (100.0 - p) / p;
  const std::chrono::duration<double> floor =
      std::chrono::milliseconds(node.movement_pause_ms.load());
  return std::max(paced, floor);
}

}  // namespace

EResult<void> rebalance_to(Node& node, const NodeId& target) {
  if (target == node.id()) return {};
  const auto addr = node.peer_addr(target);
  if (!addr) return fail("joiner " + target + " not in topology");
  ring::Ring old_ring(ring_vnodes(node));
  for (const auto& [id, a] : node.members_snapshot()) {
    if (id != target) old_ring.add_node(id);
  }
  const auto dir = node.data_dir();
  if (!dir) return fail("local lock poisoned");
  const std::optional<Checkpoint> checkpoint = read_checkpoint(*dir, target);
  kvoril_types::slog::server_log(
      "kvoril: rebalance to " + target +
      (checkpoint ? " resumes in " + checkpoint->table : std::string(" starts")));
  auto tables = table_names(node);
  if (!tables) return std::unexpected(tables.error());
  std::sort(tables->begin(), tables->end());
  const std::size_t batch = std::max<std::uint64_t>(node.movement_batch_rows.load(), 1);

  for (const auto& table : *tables) {
    const node::FullPlacement placement = node.table_placement_full(table);
    const auto* pinned = std::get_if<TablePlacement::Pinned>(&placement.current.v);
    if (pinned) {
      // Sent whole, by the first listed member other than the joiner.
      auto sender = std::find_if(pinned->nodes.begin(), pinned->nodes.end(),
                                 [&](const NodeId& n) { return n != target; });
      if (!contains(pinned->nodes, target) || sender == pinned->nodes.end() ||
          *sender != node.id()) {
        continue;
      }
    }
    std::optional<Bytes> start;
    if (checkpoint) {
      if (table < checkpoint->table) continue;
      if (table == checkpoint->table) start = checkpoint->key;
    }
    while (true) {
      auto page = read_page(node, table, start);
      if (!page) return std::unexpected(page.error());
      std::vector<BatchWrite> selected;
      for (const auto& row : *page) {
        if (!pinned) {
          const auto key = node::placement_key(table, placement.distribute_cols, row.key);
          if (!contains(node.placed_replicas(placement.current, key), target)) continue;
          const auto first = old_ring.replicas_for(key, 1);
          if (first.empty() || first.front() != node.id()) continue;
        }
        selected.push_back(batch_item(row));
      }
      for (std::size_t from = 0; from < selected.size(); from += batch) {
        const auto began = Clock::now();
        const std::vector<BatchWrite> chunk(
            selected.begin() + static_cast<std::ptrdiff_t>(from),
            selected.begin() + static_cast<std::ptrdiff_t>(std::min(selected.size(), from + batch)));
        if (!send_with_retries(node, *addr, table, chunk)) {
          return fail("rebalance to " + target + ": batch not acked");
        }
        write_checkpoint(*dir, target, {table, chunk.back().key});
        const auto pause = duty_pause(node, Clock::now() - began);
        node.wait_running(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
      }
      if (page->size() < kMovePage) break;
      start = page->back().key;
    }
  }
  if (auto series = rebalance_series_to(node, target, *addr, old_ring); !series) {
    return std::unexpected(series.error());
  }
  remove_checkpoint(*dir, target);
  return {};
}

ring::Ring holders_ring(Node& node) {
  auto topo = node.topo().try_read();
  if (!topo) base::stop_thread("topo lock");
  return (*topo)->previous_ring ? *(*topo)->previous_ring : (*topo)->ring;
}

EResult<void> drain_to(Node& node, const MemberList& survivors) {
  // Writes of factor-1 tables taken meanwhile would stay here alone: they are refused until the
  // drain ends.
  node.draining.store(true);
  struct Done {
    Node& node;
    ~Done() { node.draining.store(false); }
  } done{node};
  ring::Ring ring(ring_vnodes(node));
  std::map<NodeId, std::string> addrs;
  for (const auto& [id, addr] : survivors) {
    ring.add_node(id);
    addrs.emplace(id, addr);
  }
  // While the removal's window is open the installed ring is already the survivors'.
  const ring::Ring holders = holders_ring(node);
  auto tables = table_names(node);
  if (!tables) return std::unexpected(tables.error());
  const std::size_t batch = std::max<std::uint64_t>(node.movement_batch_rows.load(), 1);
  const auto pause = std::max<std::chrono::milliseconds>(
      kDrainPause, std::chrono::milliseconds(node.movement_pause_ms.load()));

  for (const auto& table : *tables) {
    const node::FullPlacement placement = node.table_placement_full(table);
    if (std::holds_alternative<TablePlacement::Pinned>(placement.current.v)) continue;
    std::size_t rf = node.config().replication_factor;
    if (const auto* own = std::get_if<TablePlacement::TableRing>(&placement.current.v)) {
      rf = own->replication_factor;
    }
    std::optional<Bytes> start;
    while (true) {
      auto page = read_page(node, table, start);
      if (!page) return std::unexpected(page.error());
      std::map<NodeId, std::vector<BatchWrite>> to;
      for (const auto& row : *page) {
        const auto key = node::placement_key(table, placement.distribute_cols, row.key);
        const auto current = holders.replicas_for(key, rf);
        for (const auto& m : ring.replicas_for(key, rf)) {
          if (!contains(current, m) && addrs.contains(m)) to[m].push_back(batch_item(row));
        }
      }
      for (const auto& [dest, rows] : to) {
        for (std::size_t from = 0; from < rows.size(); from += batch) {
          const std::vector<BatchWrite> chunk(
              rows.begin() + static_cast<std::ptrdiff_t>(from),
              rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), from + batch)));
          const std::string& addr = addrs.at(dest);
          if (!node.send_batch(addr, table, chunk) && !node.send_batch(addr, table, chunk)) {
            kvoril_types::slog::server_log("kvoril: drain: " + std::to_string(chunk.size()) +
                                           " rows for " + dest +
                                           " not acked — hinted for replay/repair");
            for (const auto& item : chunk) {
              node.store_hint(dest, table, item.key, replication::op_of(item), item.hlc);
            }
          }
          node.wait_running(pause);
        }
      }
      if (page->size() < kMovePage) break;
      start = page->back().key;
    }
  }
  auto series = drain_series_to(node, ring, addrs);
  if (series) node.has_drained_out.store(true);
  return series;
}

}  // namespace kvoril_cluster::membership
