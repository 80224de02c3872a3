// Series move with their own requests rather than the row batches: a series is read whole here
// and sent in chunks, since the receiving store files samples by series and time, not by key.
// The chunks are merges, not appends: a receiver that already took a newer sample of the series
// (a joiner takes live writes while the history moves) would refuse older appended samples as out
// of order, and still acknowledge the request.

#include "kvoril_cluster/membership/series_movement.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/result.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_tsdb/summary.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::membership {
namespace {

namespace kx = kvoril_engine::exec;
using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_tsdb::store::Matcher;

constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
// A receiver whose local lock stays busy answers "busy"; a few spaced tries ride that out.
constexpr int kBusyRetries = 5;
constexpr auto kFirstBusyPause = std::chrono::milliseconds(250);

std::unexpected<EngineError> fail(std::string text) {
  return std::unexpected(EngineError::cluster(std::move(text)));
}

std::span<const std::uint8_t> key_bytes(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

bool contains(const std::vector<NodeId>& ids, const NodeId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

EResult<std::vector<std::string>> ts_tables(Node& node) {
  auto guard = node.db().try_read();
  if (!guard) return fail("local lock poisoned");
  return kx::ts_table_names(***guard);
}

EResult<std::vector<SeriesLabels>> series_of(Node& node, const std::string& table) {
  auto guard = node.db().try_read();
  if (!guard) return fail("local lock poisoned");
  return kx::ts_series_labels(***guard, table);
}

bool is_busy(const transport::IoResult<Response>& answer) {
  const auto* e = answer ? std::get_if<Response::Err>(&answer->kind) : nullptr;
  return e != nullptr && e->text.starts_with("busy");
}

transport::IoResult<Response> merge_call(Node& node, const std::string& addr,
                                         const Request::TsMerge& merge) {
  auto pause = kFirstBusyPause;
  for (int attempt = 0;; ++attempt) {
    auto answer = node.pool().call(addr, Request{merge});
    if (!is_busy(answer) || attempt == kBusyRetries || !node.wait_running(pause)) return answer;
    pause *= 2;
  }
}

std::string answer_text(const transport::IoResult<Response>& answer) {
  return answer ? answer->debug_string() : answer.error().to_string();
}

// Every sample of the series and of those whose labels include all of its pairs.
EResult<kx::TsSeriesList> read_series(Node& node, std::string_view table,
                                      const SeriesLabels& labels) {
  std::vector<Matcher> matchers;
  matchers.reserve(labels.size());
  for (const auto& [name, value] : labels) matchers.push_back(Matcher::equal(name, value));
  auto guard = node.db().try_read();
  if (!guard) return fail("local lock poisoned");
  return kx::ts_query(***guard, table, matchers, kEarliest, kLatest);
}

// A series a drain could not push waits in the time-series hint queue of its destination, so
// it still arrives if the destination comes back while this member runs. Queued in push-sized
// pieces: the queue refuses a piece that does not fit whole, so a long series keeps what fits.
void hint_series(Node& node, const NodeId& dest, const std::string& table,
                 const SeriesLabels& labels) {
  auto series = read_series(node, table, labels);
  if (!series) return;
  for (const auto& [series_labels, samples] : *series) {
    for (std::size_t at = 0; at < samples.size(); at += kSeriesPushChunk) {
      const std::size_t n = std::min(kSeriesPushChunk, samples.size() - at);
      std::vector<internode::Sample> out;
      out.reserve(n);
      for (std::size_t i = at; i < at + n; ++i) {
        out.push_back({series_labels, samples[i].ts, samples[i].value});
      }
      node.queue_ts_hint(dest, table, std::move(out));
    }
  }
}

}  // namespace

EResult<void> ts_push_series(Node& node, const std::string& peer_addr, std::string_view table,
                             const SeriesLabels& labels) {
  const auto series = KV_TRY(read_series(node, table, labels));
  for (const auto& [series_labels, samples] : series) {
    for (std::size_t at = 0; at < samples.size(); at += kSeriesPushChunk) {
      const std::size_t n = std::min(kSeriesPushChunk, samples.size() - at);
      Request::TsMerge merge{std::string(table), {}};
      merge.samples.reserve(n);
      for (std::size_t i = at; i < at + n; ++i) {
        merge.samples.push_back({series_labels, samples[i].ts, samples[i].value});
      }
      auto answer = merge_call(node, peer_addr, merge);
      if (!answer || !std::holds_alternative<Response::Ack>(answer->kind)) {
        return fail("ts migration: append to " + peer_addr + " not acked: " + answer_text(answer));
      }
    }
  }
  return {};
}

EResult<void> rebalance_series_to(Node& node, const NodeId& target, const std::string& target_addr,
                                  const ring::Ring& old_ring) {
  const auto tables = KV_TRY(ts_tables(node));
  const std::size_t rf = node.config().replication_factor;
  for (const auto& table : tables) {
    const auto series = KV_TRY(series_of(node, table));
    for (const auto& labels : series) {
      const std::string key = node::ts_placement_key(labels);
      if (!contains(node.replicas_for_rf(key_bytes(key), rf), target)) continue;
      const auto old_owners = old_ring.replicas_for(key_bytes(key), rf);
      if (old_owners.empty() || old_owners.front() != node.id()) continue;
      KV_TRY(ts_push_series(node, target_addr, table, labels));
    }
  }
  return {};
}

EResult<void> drain_series_to(Node& node, const ring::Ring& survivors,
                              const std::map<NodeId, std::string>& addrs,
                              std::span<const std::chrono::milliseconds> pauses) {
  const auto tables = KV_TRY(ts_tables(node));
  const std::size_t rf = node.config().replication_factor;
  const ring::Ring holders = holders_ring(node);
  for (const auto& table : tables) {
    const auto series = KV_TRY(series_of(node, table));
    for (const auto& labels : series) {
      const std::string key = node::ts_placement_key(labels);
      const auto current = holders.replicas_for(key_bytes(key), rf);
      for (const auto& dest : survivors.replicas_for(key_bytes(key), rf)) {
        const auto addr = addrs.find(dest);
        if (contains(current, dest) || addr == addrs.end()) continue;
        bool pushed = ts_push_series(node, addr->second, table, labels).has_value();
        for (std::size_t retry = 0; !pushed && retry < pauses.size(); ++retry) {
          if (!node.wait_running(pauses[retry])) break;
          pushed = ts_push_series(node, addr->second, table, labels).has_value();
        }
        if (!pushed) {
          kvoril_types::slog::server_log("kvoril: ts drain: series in " + table +
                                         " not pushed to " + dest +
                                         " — ts repair will converge it");
          hint_series(node, dest, table, labels);
        }
      }
    }
  }
  return {};
}

EResult<std::uint64_t> reclaim_series(Node& node) {
  using Summary = std::pair<std::uint64_t, std::uint64_t>;
  const auto tables = KV_TRY(ts_tables(node));
  const std::size_t rf = node.config().replication_factor;
  std::uint64_t dropped = 0;
  for (const auto& table : tables) {
    std::vector<std::pair<SeriesLabels, kvoril_tsdb::SeriesSummary>> local;
    {
      auto guard = node.db().try_read();
      if (!guard) return fail("local lock poisoned");
      local = KV_TRY(kx::ts_summaries(***guard, table));
    }
    // An owner's summaries are asked once per table; an owner that cannot answer is not asked
    // again for this table.
    std::map<NodeId, std::optional<std::map<SeriesLabels, Summary>>> owners;
    const auto summaries_of = [&](const NodeId& owner) -> const std::optional<std::map<SeriesLabels, Summary>>& {
      auto it = owners.find(owner);
      if (it != owners.end()) return it->second;
      std::optional<std::map<SeriesLabels, Summary>> got;
      if (const auto addr = node.peer_addr(owner)) {
        auto answer = node.pool().call(*addr, Request{Request::TsSummary{table}});
        if (const auto* s = answer ? std::get_if<Response::TsSummaries>(&answer->kind) : nullptr) {
          got.emplace();
          for (const auto& [labels, count, hash] : s->series) (*got)[labels] = {count, hash};
        }
      }
      return owners.emplace(owner, std::move(got)).first->second;
    };
    std::vector<SeriesLabels> confirmed;
    for (const auto& [labels, summary] : local) {
      const std::string key = node::ts_placement_key(labels);
      const auto replicas = node.replicas_for_rf(key_bytes(key), rf);
      if (replicas.empty() || contains(replicas, node.id())) continue;
      bool held_elsewhere = false;
      for (const auto& owner : replicas) {
        const auto& theirs = summaries_of(owner);
        if (!theirs) continue;
        const auto it = theirs->find(labels);
        if (it != theirs->end() && it->second == Summary{summary.count, summary.hash}) {
          held_elsewhere = true;
          break;
        }
      }
      if (held_elsewhere) {
        confirmed.push_back(labels);
      } else if (const auto first = node.peer_addr(replicas.front())) {
        // Kept until a later reclaim finds the first owner caught up.
        (void)ts::ts_reconcile_series(node, table, *first, labels);
      }
    }
    if (confirmed.empty()) continue;
    auto guard = node.db().try_write();
    if (!guard) return fail("local lock poisoned");
    dropped += KV_TRY(kx::ts_drop_series(***guard, table, confirmed));
  }
  return dropped;
}

}  // namespace kvoril_cluster::membership
