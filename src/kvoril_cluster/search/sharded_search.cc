// Sorted search and search aggregation split by ownership: each member searches only the rows of
// the ring arcs it is the first replica of, so every row is answered once and nothing is
// de-duplicated. The split holds for one topology epoch: the coordinator reads the epoch before
// and after the fan-out, and every shard refuses another epoch than the coordinator's. Any
// missing member, changed epoch or refusal makes the request "not served" (none), never partial.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/search/fanout.h"
#include "kvoril_cluster/search/search_merge.h"
#include "kvoril_engine/search/search_layer.h"

namespace kvoril_cluster::node {

namespace engine_search = kvoril_engine::search;
using search::local_poisoned;

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> Node::shard_arcs(
    std::string_view table, std::uint64_t epoch) {
  if (distribute_cols(table) != 0) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> arcs;
  {
    auto topo = topo_.try_read();
    if (!topo) base::stop_thread("topo lock");
    if ((*topo)->epoch != epoch || (*topo)->previous_ring) return std::nullopt;
    arcs = (*topo)->ring.primary_arcs(id_);
  }
  if (arcs.empty()) return std::nullopt;
  return arcs;
}

Node::EResult<std::optional<Node::ScoredRows>> Node::search_sorted_shard(
    std::string_view table, const kvoril_engine::exec::SearchQuery& query,
    const kvoril_fts::SortSpec& sort, std::uint64_t limit,
    const std::vector<kvoril_engine::exec::HighlightRequest>& highlights, std::uint64_t epoch) {
  auto arcs = shard_arcs(table, epoch);
  if (!arcs) return std::optional<ScoredRows>();
  // A row whose upkeep is still queued may have been found by a version it no longer has. The
  // hits are collected with the lock released.
  for (int pass = 0;; ++pass) {
    bool done = false;
    auto rows =
        KV_TRY(engine_search::run_collecting_outside([&]() -> EResult<std::optional<ScoredRows>> {
          auto db = db_.try_write();
          if (!db) return std::unexpected(local_poisoned());
          auto found = KV_TRY(engine_search::search_sorted(***db, table, query, sort, limit,
                                                           nullptr, highlights, *arcs));
          done = pass > 0 || !found ||
                 !search::upkeep_pending_among(***db, table, search::keys_of(*found));
          return found;
        }));
    if (done) return rows;
    search::await_upkeep(*this);
  }
}

Node::EResult<std::optional<Node::AggRows>> Node::search_agg_shard(
    std::string_view table, const kvoril_engine::exec::SearchQuery& query,
    const kvoril_fts::AggRequest& request, std::uint64_t epoch) {
  auto arcs = shard_arcs(table, epoch);
  if (!arcs) return std::optional<AggRows>();
  return engine_search::run_collecting_outside([&]() -> EResult<std::optional<AggRows>> {
    auto db = db_.try_write();
    if (!db) return std::unexpected(local_poisoned());
    return engine_search::search_aggregate(***db, table, query, request, *arcs);
  });
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::exec {
namespace {

using internode::Request;
using internode::Response;

// The epoch a sharded request is planned with; none while a resharding moves data.
std::optional<std::uint64_t> planning_epoch(node::Node& node) {
  auto topo = node.topo().try_read();
  if (!topo) base::stop_thread("topo lock");
  if ((*topo)->previous_ring) return std::nullopt;
  return (*topo)->epoch;
}

bool same_epoch(node::Node& node, std::uint64_t epoch) {
  const auto now = planning_epoch(node);
  return now && *now == epoch;
}

// Sharded reads ask each row's first replica only, so they serve the level ONE alone: at
// QUORUM or ALL the general path reads a row the first replica missed.
bool shards_serve(const Coordinator& c, std::string_view table) {
  if (c.consistency() != static_cast<std::uint8_t>(node::ConsistencyByte::One)) return false;
  return !std::holds_alternative<node::TablePlacement::Pinned>(
      c.node().table_placement_full(table).current.v);
}

// Every member's answer, or none when one of them gave none.
template <class T>
std::optional<std::vector<T>> all_or_none(std::vector<std::optional<T>> answers) {
  std::vector<T> out;
  out.reserve(answers.size());
  for (auto& a : answers) {
    if (!a) return std::nullopt;
    out.push_back(std::move(*a));
  }
  return out;
}

std::vector<std::string> member_addresses(node::Node& node) {
  std::vector<std::string> out;
  for (auto& [id, address] : node.peers_with_ids()) out.push_back(std::move(address));
  return out;
}

}  // namespace

Coordinator::R<std::optional<std::vector<Coordinator::ScoredRow>>> Coordinator::search_sorted(
    std::string_view table, const SearchQuery& query, const SortSpec& sort,
    std::optional<std::uint64_t> limit, const Expr* filter,
    const std::vector<HighlightRequest>& highlights) {
  using Out = std::optional<std::vector<ScoredRow>>;
  const std::uint64_t cut = limit.value_or(UINT64_MAX);
  if (node_->member_count() < 2 || node_->holds_full_table(table)) {
    // A row whose upkeep is still queued may have been found by a version it no longer has.
    // The hits are collected with the lock released.
    for (int pass = 0;; ++pass) {
      bool done = false;
      auto rows = KV_TRY(kvoril_engine::search::run_collecting_outside([&]() -> R<Out> {
        auto db = node_->db().try_write();
        if (!db) return std::unexpected(search::local_poisoned());
        auto found = KV_TRY(kvoril_engine::search::search_sorted(***db, table, query, sort, cut,
                                                                 filter, highlights, std::nullopt));
        done = pass > 0 || !found ||
               !search::upkeep_pending_among(***db, table, search::keys_of(*found));
        return found;
      }));
      if (done) return rows;
      search::await_upkeep(*node_);
    }
  }
  if (!shards_serve(*this, table) || filter != nullptr) return Out();
  const auto epoch = planning_epoch(*node_);
  if (!epoch) return Out();
  auto local = KV_TRY(node_->search_sorted_shard(table, query, sort, cut, highlights, *epoch));
  if (!local) return Out();

  std::vector<internode::Highlight> wire_highlights;
  for (const auto& h : highlights) {
    wire_highlights.push_back({h.column, search::wire_count(h.options.max_chars)});
  }
  const Request request = Request::SearchSorted{
      std::string(table),         query.to_json(), sort.to_json(), search::wire_count(cut),
      std::move(wire_highlights), *epoch};
  auto members = all_or_none(search::ask_members<Response::SortedRows>(
      *node_, member_addresses(*node_), request,
      [](Response::SortedRows& k) -> std::optional<std::vector<internode::SortedRow>> {
        if (!k.rows) return std::nullopt;
        auto rows = internode::decode_sorted_rows(*k.rows);
        if (!rows) return std::nullopt;
        return std::move(*rows);
      }));
  if (!members || !same_epoch(*node_, *epoch)) return Out();

  std::vector<ScoredRow> rows = std::move(*local);
  for (auto& member : *members) {
    for (auto& [key, doc] : member) rows.push_back({std::move(key), std::move(doc), 0.0f});
  }
  std::ranges::stable_sort(rows, [&sort](const ScoredRow& a, const ScoredRow& b) {
    return search::sorted_row_before(a.doc, b.doc, sort);
  });
  if (rows.size() > cut) rows.resize(cut);
  return Out(std::move(rows));
}

Coordinator::R<std::optional<Coordinator::AggRows>> Coordinator::search_aggregate(
    std::string_view table, const SearchQuery& query, const AggRequest& request) {
  using Out = std::optional<AggRows>;
  if (node_->member_count() < 2 || node_->holds_full_table(table)) {
    return kvoril_engine::search::run_collecting_outside([&]() -> R<Out> {
      auto db = node_->db().try_write();
      if (!db) return std::unexpected(search::local_poisoned());
      return kvoril_engine::search::search_aggregate(***db, table, query, request, std::nullopt);
    });
  }
  if (!shards_serve(*this, table) || search::has_distinct_count(request)) return Out();
  const AggRequest sent = search::shard_request(request);
  const auto epoch = planning_epoch(*node_);
  if (!epoch) return Out();
  auto local = KV_TRY(node_->search_agg_shard(table, query, sent, *epoch));
  if (!local) return Out();

  const Request wire =
      Request::SearchAgg{std::string(table), query.to_json(), sent.to_json(), *epoch};
  const std::size_t width = sent.metrics.size();
  auto members = all_or_none(search::ask_members<Response::SearchAggRows>(
      *node_, member_addresses(*node_), wire,
      [width](Response::SearchAggRows& k) -> std::optional<AggRows> {
        if (!k.rows) return std::nullopt;
        auto rows = internode::decode_agg_rows(*k.rows);
        if (!rows) return std::nullopt;
        // A row of another width than the request cannot be merged by position.
        for (const auto& row : *rows) {
          if (row.values.size() != width) return std::nullopt;
        }
        return std::move(*rows);
      }));
  if (!members || !same_epoch(*node_, *epoch)) return Out();

  std::vector<AggRows> shards;
  shards.reserve(members->size() + 1);
  shards.push_back(std::move(*local));
  for (auto& m : *members) shards.push_back(std::move(m));
  AggRows merged = search::merge_agg_shards(sent.metrics, shards);
  if (sent.metrics.size() != request.metrics.size()) {
    std::vector<kvoril_fts::AggMetricFunc> funcs;
    for (const auto& m : request.metrics) funcs.push_back(m.func);
    search::rebuild_averages(funcs, merged);
  }
  return Out(std::move(merged));
}

}  // namespace kvoril_cluster::exec
