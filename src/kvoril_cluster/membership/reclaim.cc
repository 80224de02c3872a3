// Reclaim: the clean-up after data moved. A member drops the rows it holds but no longer owns,
// each only once an owner has confirmed a copy at least as new, and writes no tombstone for it:
// the row's versions are purged, so the key simply stops existing here.

#include <algorithm>

#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/membership/series_movement.h"
#include "kvoril_engine/exec/write/purge_rows.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::membership {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_engine::exec::ConfirmedRow;
using kvoril_storage::hlc::Hlc;

std::unexpected<EngineError> reclaim_failed(std::string text) {
  return std::unexpected(EngineError::cluster(std::move(text)));
}

// Whether `owner` answers a Get of the key with a version not older than `stamp`.
bool confirms(Node& node, const NodeId& owner, const std::string& table, const Bytes& key,
              Hlc stamp) {
  const auto addr = node.peer_addr(owner);
  if (!addr) return false;
  auto answer = node.pool().call(*addr, Request{Request::Get{table, key}});
  if (!answer) return false;
  const auto* got = std::get_if<Response::Get>(&answer->kind);
  return got != nullptr && got->entry && !(std::get<1>(*got->entry) < stamp);
}

// The rows of one table that an owner holds and this member does not own, with the stamps the
// owners confirmed.
EResult<std::vector<ConfirmedRow>> confirmed_rows(Node& node, const std::string& table) {
  const node::FullPlacement placement = node.table_placement_full(table);
  std::vector<ConfirmedRow> out;
  std::optional<Bytes> start;
  while (true) {
    std::vector<kvoril_engine::exec::repair::VersionedRow> page;
    {
      auto guard = node.db().try_read();
      if (!guard) return reclaim_failed("local lock poisoned");
      auto read =
          kvoril_engine::exec::repair::local_scan_versioned_page(***guard, table, start, kMovePage);
      if (!read) return std::unexpected(read.error());
      page = std::move(*read);
    }
    for (const auto& row : page) {
      const auto key = node::placement_key(table, placement.distribute_cols, row.key);
      const std::vector<NodeId> owners = node.placed_replicas(placement.current, key);
      if (std::find(owners.begin(), owners.end(), node.id()) != owners.end()) continue;
      for (const NodeId& owner : owners) {
        if (confirms(node, owner, table, row.key, row.stamp)) {
          out.push_back({row.key, row.stamp});
          break;
        }
      }
    }
    if (page.size() < kMovePage) break;
    start = page.back().key;
  }
  return out;
}

}  // namespace

EResult<std::uint64_t> reclaim(Node& node) {
  std::vector<std::string> tables;
  {
    auto guard = node.db().try_read();
    if (!guard) return reclaim_failed("local lock poisoned");
    tables = (***guard).persistent_table_names();
  }
  std::uint64_t removed = 0;
  for (const auto& table : tables) {
    auto rows = confirmed_rows(node, table);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) continue;
    // Rows written since their page was read are judged again under the write side: only the
    // version an owner confirmed may go.
    auto guard = node.db().try_write();
    if (!guard) return reclaim_failed("local lock poisoned");
    auto dropped = kvoril_engine::exec::purge_confirmed_rows(***guard, table, *rows);
    if (!dropped) return std::unexpected(dropped.error());
    removed += *dropped;
    kvoril_types::slog::server_log("kvoril: reclaim: " + std::to_string(*dropped) + " rows of " +
                                   table + " dropped");
  }
  auto series = reclaim_series(node);
  if (!series) return std::unexpected(series.error());
  return removed + *series;
}

EResult<std::uint64_t> reclaim_cluster(Node& node) {
  auto removed = reclaim(node);
  if (!removed) return removed;
  const Request request{Request::Reclaim{}};
  for (const auto& addr : node.peer_addrs()) (void)node.pool().call(addr, request);
  return removed;
}

Response serve(Node& node, const Request::Reclaim&) {
  auto removed = reclaim(node);
  if (!removed) return Response::Err{removed.error().to_string()};
  return Response::Ack{};
}

}  // namespace kvoril_cluster::membership
