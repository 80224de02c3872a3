/*
 * Runs the searches other members ask for on this node's own data and turns each outcome into a
 * wire response. Queries, sort orders and keys are decoded first, so malformed input is refused
 * before any lock is asked for. Vector search then reads under the shared side of the local lock,
 * full-text search and explain take the write side with a time limit, and the sorted and aggregate
 * shards go through node methods that also receive the request's epoch. Failures travel back as
 * error text.
 */
#include "kvoril_cluster/dispatch/search_handlers.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/search/fanout.h"
#include "kvoril_engine/search/search_explain.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/vector/vector_search.h"

namespace kvoril_cluster::dispatch {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::exec::SearchQuery;

// Limits the wait for the write side in serve_search and serve_search_explain; without the lock
// the peer gets the busy answer.
constexpr auto kBoundedWrite = std::chrono::milliseconds(1500);

Response err(std::string text) { return Response::Err{std::move(text)}; }

}  // namespace

Response serve_vector_search(node::Node& node, const Request::VectorSearch& r) {
  auto guard = node.local_read_bounded();
  if (!guard) return err(std::string(kBusyLocked));
  auto hits = kvoril_engine::vector::vector_search_local(***guard, r.index, r.query, r.k);
  if (!hits) return err(hits.error().to_string());
  return Response::VectorHits{std::move(*hits)};
}

Response serve_search(node::Node& node, const Request::Search& r) {
  auto query = SearchQuery::from_json(r.query);
  if (!query) return err("bad search query: " + query.error().message());
  // On the wire 0 means no limit and becomes nullopt; a limit of 10 asks for the top 10.
  const std::optional<std::uint64_t> top =
      r.limit == 0 ? std::nullopt : std::optional<std::uint64_t>(r.limit);
  // A hit whose row has upkeep still queued may have been found by a version the row no longer
  // has: the queue is waited for and the search runs once more. The index commits and hands over
  // its searcher under the write side; the matches are collected with the lock released.
  std::vector<kvoril_fts::index::SearchHit> hits;
  // Declared outside the loop, like hits, because the callback fills in the stamps and the reply
  // is built after it.
  Response::SearchHits out;
  for (int pass = 0;; ++pass) {
    bool again = false;
    // The callback returns a Response only on failure; nullopt means hits holds this pass's
    // matches.
    auto answered = kvoril_engine::search::run_collecting_outside([&]() -> std::optional<Response> {
      auto guard = node.local_write_bounded(kBoundedWrite);
      if (!guard) return err(std::string(kBusyLocked));
      auto found =
          kvoril_engine::search::search_local_commit_if_dirty(***guard, r.table, *query, top);
      if (!found) return err(found.error().to_string());
      hits = std::move(*found);
      // Only pass 0 can ask for another run. Pass 1 is accepted even if upkeep is queued again, so
      // a steadily written table cannot keep the loop going.
      again = pass == 0 && search::upkeep_pending_among(***guard, r.table, search::keys_of(hits));
      if (!again) out.stamps = search::match_stamps(***guard, r.table, hits);
      return std::nullopt;
    });
    if (answered) return std::move(*answered);
    if (!again) break;
    // The callback's guard ended with it, so nothing here holds the local lock during the wait.
    search::await_upkeep(node);
  }
  out.hits.reserve(hits.size());
  // The keys are moved out only now, after match_stamps has read them.
  for (auto& h : hits) out.hits.emplace_back(std::move(h.key), h.score);
  return out;
}

Response serve_search_agg(node::Node& node, const Request::SearchAgg& r) {
  auto query = SearchQuery::from_json(r.query);
  auto request = kvoril_fts::AggRequest::from_json(r.aggregation);
  if (!query || !request) return err("bad search-agg request");
  auto rows = node.search_agg_shard(r.table, *query, *request, r.epoch);
  if (!rows) return err(rows.error().to_string());
  // A shard that succeeds without a row set gets a default answer, not an error.
  if (!*rows) return Response::SearchAggRows{};
  return Response::SearchAggRows{internode::encode_agg_rows(**rows)};
}

Response serve_search_sorted(node::Node& node, const Request::SearchSorted& r) {
  auto query = SearchQuery::from_json(r.query);
  auto sort = kvoril_fts::SortSpec::from_json(r.sort);
  if (!query || !sort) return err("bad search-sorted request");
  std::vector<kvoril_engine::exec::HighlightRequest> highlights;
  highlights.reserve(r.highlights.size());
  for (const auto& h : r.highlights) {
    kvoril_engine::exec::HighlightOpts options;
    // Only the column and max_chars come from the request; whatever else HighlightOpts holds stays
    // at its default.
    options.max_chars = h.max_chars;
    highlights.push_back({h.column, std::move(options)});
  }
  auto rows = node.search_sorted_shard(r.table, *query, *sort, r.limit, highlights, r.epoch);
  if (!rows) return err(rows.error().to_string());
  if (!*rows) return Response::SortedRows{};
  std::vector<internode::SortedRow> wire;
  wire.reserve((*rows)->size());
  for (auto& row : **rows) wire.emplace_back(std::move(row.key), std::move(row.doc));
  return Response::SortedRows{internode::encode_sorted_rows(wire)};
}

Response serve_search_explain(node::Node& node, const Request::SearchExplain& r) {
  auto query = SearchQuery::from_json(r.query);
  auto key = kvoril_types::value::Value::decode(r.key_value);
  // A bad query and an undecodable key share one message, so the peer cannot tell which of them
  // failed.
  if (!query || !key) return err("bad search-explain request");
  auto guard = node.local_write_bounded(kBoundedWrite);
  if (!guard) return err(std::string(kBusyLocked));
  auto text = kvoril_engine::search::search_explain_query(***guard, r.table, *query, *key);
  if (!text) return err(text.error().to_string());
  return Response::Explanation{std::move(*text)};
}

}  // namespace kvoril_cluster::dispatch
