// Sample appends routed to the replicas of their series, and the split of label matchers into
// the part members apply and the part the asker keeps.

#include <algorithm>
#include <map>
#include <span>

#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/replication/write_op.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_store.h"

namespace kvoril_cluster::exec {
namespace {

namespace kx = kvoril_engine::exec;
using kvoril_engine::EngineError;
using kvoril_tsdb::store::TsRow;

std::span<const std::uint8_t> key_bytes(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

}  // namespace

Coordinator::R<std::uint64_t> Coordinator::ts_append(std::string_view table,
                                                     const std::vector<TsSample>& samples) {
  node::Node& node = *node_;
  if (node.disk_guard.blocked.load()) {
    node.disk_guard.rejections.fetch_add(1);
    return std::unexpected(EngineError::cluster("disk full: node is blocking writes, retry"));
  }
  // Series that differ only in their field share a placement key, hence one group.
  std::map<std::string, std::vector<const TsSample*>> by_key;
  for (const auto& s : samples) by_key[node::ts_placement_key(s.labels)].push_back(&s);
  std::map<std::vector<node::NodeId>, internode::Samples> groups;
  const std::size_t rf = node.config().replication_factor;
  for (const auto& [key, of_key] : by_key) {
    auto& group = groups[node.replicas_for_rf(key_bytes(key), rf)];
    for (const TsSample* s : of_key) group.push_back({s->labels, s->ts, s->value});
  }

  const std::uint8_t level =
      consistency_ == 3 ? static_cast<std::uint8_t>(node.config().write_consistency) : consistency_;
  std::uint64_t written = 0;
  for (const auto& [replicas, group] : groups) {
    const std::size_t need = replication::acks_needed(level, replicas.size());
    std::size_t acks = 0;
    std::optional<std::uint64_t> local_count;
    for (const auto& id : replicas) {
      if (id == node.id()) {
        std::vector<TsRow> rows;
        rows.reserve(group.size());
        for (const auto& s : group) rows.push_back(TsRow{s.labels, s.ts, s.value});
        auto guard = node.db().try_read();
        if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
        auto counts = kx::ts_append(***guard, table, rows);
        if (!counts) return std::unexpected(std::move(counts.error()));
        local_count = counts->appended;
        ++acks;
        continue;
      }
      auto addr = node.peer_addr(id);
      if (!addr) continue;
      node.counters.peer_requests.fetch_add(1);
      auto answer =
          node.pool().call(*addr, internode::Request::TsAppend{std::string(table), group});
      if (answer && std::holds_alternative<internode::Response::Ack>(answer->kind)) {
        ++acks;
        continue;
      }
      node.counters.peer_errors.fetch_add(1);
      node.queue_ts_hint(id, table, group);
    }
    if (acks < need) {
      node.counters.write_quorum_failures.fetch_add(1);
      return std::unexpected(EngineError::cluster(
          "write quorum not met: " + std::to_string(acks) + "/" + std::to_string(need) +
          " replicas acked (the write may have been applied)"));
    }
    written += local_count.value_or(group.size());
  }
  return written;
}

}  // namespace kvoril_cluster::exec

namespace kvoril_cluster::ts {

std::pair<internode::Matchers, std::vector<kvoril_tsdb::store::Matcher>> split_wire_matchers(
    const std::vector<kvoril_tsdb::store::Matcher>& matchers) {
  using Kind = kvoril_tsdb::store::Matcher::Kind;
  std::pair<internode::Matchers, std::vector<kvoril_tsdb::store::Matcher>> out;
  for (const auto& m : matchers) {
    if (m.kind() == Kind::Equal || m.kind() == Kind::NotEqual) {
      out.first.push_back({m.kind() == Kind::NotEqual, m.name(), m.value()});
    } else {
      out.second.push_back(m);
    }
  }
  return out;
}

}  // namespace kvoril_cluster::ts
