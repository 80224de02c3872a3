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

// What one replica refused of a group, as a store counts it; the pure out-of-order count leaves
// the duplicates out.
struct Refused {
  std::uint64_t duplicate = 0, out_of_order = 0, series_limit = 0;
  std::int64_t first_duplicate_ts = 0, first_out_of_order_ts = 0, first_series_limit_ts = 0;
  std::uint64_t total() const { return duplicate + out_of_order + series_limit; }
};

Refused refused_of(const kvoril_tsdb::store::AppendCounts& c) {
  const auto& r = c.refusals;
  return {r.duplicate,          c.rejected_out_of_order - r.duplicate,
          c.rejected_series_limit, r.first_duplicate_ts,
          r.first_out_of_order_ts, r.first_series_limit_ts};
}

// A peer's refusals of the `sent` samples of a group; none when they cannot be of them.
std::optional<Refused> refused_of(const internode::TsRefusals& r, std::size_t sent) {
  if (r.duplicate > r.out_of_order || r.out_of_order > sent ||
      r.series_limit > sent - r.out_of_order)
    return std::nullopt;
  return Refused{r.duplicate,          r.out_of_order - r.duplicate,
                 r.series_limit,       r.first_duplicate_ts,
                 r.first_out_of_order_ts, r.first_series_limit_ts};
}

// Replicas in step refuse the same samples; one that missed earlier writes may take a sample
// the others refuse (another value at a time they hold, one too old for what they hold), and
// there the value they keep stands. So a group counts the refusals of the replica that refused
// the most, whole, never a sum over replicas.
void keep_most(std::optional<Refused>& most, const Refused& r) {
  if (!most || r.total() > most->total()) most = r;
}

}  // namespace

Coordinator::R<std::uint64_t> Coordinator::ts_append(std::string_view table,
                                                     const std::vector<TsSample>& samples) {
  auto counts = ts_append_counts(table, samples);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return counts->appended;
}

Coordinator::R<kvoril_tsdb::store::AppendCounts> Coordinator::ts_append_counts(
    std::string_view table, const std::vector<TsSample>& samples) {
  node::Node& node = *node_;
  if (node.disk_guard.blocked.load()) {
    node.disk_guard.rejections.fetch_add(1);
    return std::unexpected(EngineError::cluster("disk full: node is blocking writes, retry"));
  }
  // Series that differ only in their field share a placement key, hence one group. Groups and
  // their samples keep the order of the request, so the first refusal named is the first sent.
  std::map<std::string, std::size_t> group_of_key;
  std::map<std::vector<node::NodeId>, std::size_t> group_of_replicas;
  std::vector<std::pair<std::vector<node::NodeId>, internode::Samples>> groups;
  const std::size_t rf = node.config().replication_factor;
  for (const auto& s : samples) {
    std::string key = node::ts_placement_key(s.labels);
    auto at = group_of_key.find(key);
    if (at == group_of_key.end()) {
      auto replicas = node.replicas_for_rf(key_bytes(key), rf);
      auto [group, fresh] = group_of_replicas.try_emplace(replicas, groups.size());
      if (fresh) groups.emplace_back(std::move(replicas), internode::Samples{});
      at = group_of_key.emplace(std::move(key), group->second).first;
    }
    groups[at->second].second.push_back({s.labels, s.ts, s.value});
  }

  const std::uint8_t level =
      consistency_ == 3 ? static_cast<std::uint8_t>(node.config().write_consistency) : consistency_;
  kvoril_tsdb::store::AppendCounts out;
  auto& firsts = out.refusals;
  for (const auto& [replicas, group] : groups) {
    const std::size_t need = replication::acks_needed(level, replicas.size());
    std::size_t acks = 0;
    std::optional<Refused> most;
    for (const auto& id : replicas) {
      if (id == node.id()) {
        std::vector<TsRow> rows;
        rows.reserve(group.size());
        for (const auto& s : group) rows.push_back(TsRow{s.labels, s.ts, s.value});
        auto guard = node.db().try_read();
        if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
        auto counts = kx::ts_append(***guard, table, rows);
        if (!counts) return std::unexpected(std::move(counts.error()));
        keep_most(most, refused_of(*counts));
        ++acks;
        continue;
      }
      auto addr = node.peer_addr(id);
      if (!addr) continue;
      node.counters.peer_requests.fetch_add(1);
      auto answer =
          node.pool().call(*addr, internode::Request::TsAppend{std::string(table), group});
      const auto* ack =
          answer ? std::get_if<internode::Response::Ack>(&answer->kind) : nullptr;
      // Refusals that cannot be of the samples sent make the answer no answer.
      std::optional<Refused> refused = Refused{};
      if (ack && ack->refused) refused = refused_of(*ack->refused, group.size());
      if (ack && refused) {
        keep_most(most, *refused);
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
    const Refused r = most.value_or(Refused{});
    out.appended += group.size() - r.total();
    // Each reason's first time is that of the earliest group refusing for it.
    const std::uint64_t pure_out_of_order = out.rejected_out_of_order - firsts.duplicate;
    if (r.duplicate != 0 && firsts.duplicate == 0) firsts.first_duplicate_ts = r.first_duplicate_ts;
    if (r.out_of_order != 0 && pure_out_of_order == 0)
      firsts.first_out_of_order_ts = r.first_out_of_order_ts;
    if (r.series_limit != 0 && out.rejected_series_limit == 0)
      firsts.first_series_limit_ts = r.first_series_limit_ts;
    firsts.duplicate += r.duplicate;
    out.rejected_out_of_order += r.duplicate + r.out_of_order;
    out.rejected_series_limit += r.series_limit;
  }
  return out;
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
