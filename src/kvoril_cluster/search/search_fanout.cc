// Full-text search across members: every member searches the rows it holds, the coordinator
// keeps each key's best score and reads the winners back, best first, at its own consistency.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/search/fanout.h"
#include "kvoril_cluster/search/search_merge.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/search/search_explain.h"
#include "kvoril_engine/search/search_highlight.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/search/search_sql.h"

namespace kvoril_cluster::search {

// Compares each row only with the lowest queued stamp: with 50 as the lowest, a row at 70 counts
// as pending and a row at 40 does not. The answer can be true for a row whose own upkeep is done,
// which costs the caller a wait and a second search but no wrong result.
bool upkeep_pending_among(const kvoril_engine::exec::Database& db, std::string_view table,
                          const std::vector<const std::vector<std::uint8_t>*>& keys) {
  const auto flying = db.maint_in_flight().find(std::string(table));
  if (flying == db.maint_in_flight().end() || flying->second.empty()) return false;
  const kvoril_storage::Hlc lowest = *flying->second.begin();
  for (const auto* key : keys) {
    // A successful read that finds no version does not count as pending; a failed read does.
    auto newest = kvoril_engine::exec::local_get_versioned(db, table, *key);
    // A row that cannot be read is read again by the second search.
    if (!newest || (*newest && (*newest)->stamp >= lowest)) return true;
  }
  return false;
}

// Returns at once when nothing is queued. The outcome of the drain is ignored, so callers must
// cope with upkeep that is still pending afterwards; both do so by accepting their second pass as
// it is.
void await_upkeep(node::Node& node) {
  if (node.maint_backlog() == 0) return;
  (void)node.maintenance_applier().drain(std::chrono::seconds(2));
}

std::vector<internode::Response::SearchHits> member_search_hits(node::Node& node,
                                                                const internode::Request& request) {
  using internode::Response;
  auto answers = ask_members<Response::SearchHits>(
      node, node.peer_addrs(), request, [](Response::SearchHits& kind) {
        // This callback never refuses an answer, so an empty entry below means a transport
        // failure, an Err or another kind of reply.
        return std::optional<Response::SearchHits>(std::move(kind));
      });
  std::vector<Response::SearchHits> out;
  out.reserve(answers.size());
  for (auto& answer : answers) {
    if (!answer) {
      node.counters.search_shard_missing.fetch_add(1);
      continue;
    }
    // Node::search indexes stamps by hit position, so a list of another length could pair a stamp
    // with the wrong key or be read past its end.
    if (answer->stamps.size() != answer->hits.size()) answer->stamps.clear();
    out.push_back(std::move(*answer));
  }
  return out;
}

// The result stays parallel to hits: an unknown stamp is pushed as zero rather than skipped,
// because the caller reads both lists by one index. With 50 as the lowest queued stamp, a row at
// 70 yields zero and a row at 40 yields 40.
std::vector<internode::Hlc> match_stamps(const kvoril_engine::exec::Database& db,
                                         std::string_view table,
                                         const std::vector<kvoril_fts::index::SearchHit>& hits) {
  const auto flying = db.maint_in_flight().find(std::string(table));
  std::optional<kvoril_storage::hlc::Hlc> queued_from;
  if (flying != db.maint_in_flight().end() && !flying->second.empty()) {
    queued_from = *flying->second.begin();
  }
  std::vector<internode::Hlc> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    auto newest = kvoril_engine::exec::local_get_versioned(db, table, hit.key);
    if (!newest || !*newest || (queued_from && (*newest)->stamp >= *queued_from)) {
      out.push_back(internode::Hlc{});
    } else {
      out.push_back((*newest)->stamp);
    }
  }
  return out;
}

}  // namespace kvoril_cluster::search

namespace kvoril_cluster::node {

namespace engine_search = kvoril_engine::search;
using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using search::local_poisoned;

// Gathers local hits, then those of the other members, into one map of best scores and one of
// matched stamps, and only then reads rows in rank order. Reading last means the filter and the
// highlights work on the row as read at the requested consistency, not on what a single member's
// index held.
Node::EResult<Node::ScoredRows> Node::search(
    std::string_view table, const kvoril_engine::exec::SearchQuery& query,
    std::optional<std::uint64_t> limit, const kvoril_sql::ast::Expr* filter,
    const std::vector<kvoril_engine::exec::HighlightRequest>& highlights,
    std::uint8_t consistency) {
  const std::optional<std::uint64_t> fetch = search::search_fetch_size(limit, filter != nullptr);
  search::CandidateMap candidates;
  search::MatchStamps matched;
  // Runs at most twice. Hits and stamps are declared inside the loop, so a repeated pass starts
  // empty; the second is accepted even with upkeep still queued, and match_stamps then marks the
  // affected rows with zero.
  for (int pass = 0;; ++pass) {
    std::vector<kvoril_fts::index::SearchHit> hits;
    std::vector<internode::Hlc> stamps;
    bool again = false;
    // The index commits and hands over its searcher under the write side; the matches are
    // collected with the lock released, and the stamps read under it once more.
    KV_TRY(engine_search::run_collecting_outside([&]() -> EResult<void> {
      auto db = db_.try_write();
      if (!db) return std::unexpected(local_poisoned());
      hits = KV_TRY(engine_search::search_local_commit_if_dirty(***db, table, query, fetch));
      again = pass == 0 && search::upkeep_pending_among(***db, table, search::keys_of(hits));
      if (!again) stamps = search::match_stamps(***db, table, hits);
      return {};
    }));
    // The wait sits outside the lambda, where its lock guard is gone; waiting inside would block
    // the apply loop that has to make progress.
    if (again) {
      search::await_upkeep(*this);
      continue;
    }
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // The stamp must be recorded before the next call moves the key away; the loop over the
      // members' answers keeps the same order.
      search::keep_newest_match(matched, hits[i].key, stamps[i]);
      search::keep_best_score(candidates, std::move(hits[i].key), hits[i].score);
    }
    break;
  }
  // An absent fetch size travels as 0, and one above UINT32_MAX is capped to it.
  const Request request =
      Request::Search{std::string(table), query.to_json(), fetch ? search::wire_count(*fetch) : 0};
  for (auto& answer : search::member_search_hits(*this, request)) {
    for (std::size_t i = 0; i < answer.hits.size(); ++i) {
      auto& [key, score] = answer.hits[i];
      search::keep_newest_match(
          matched, key,
          answer.stamps.empty() ? std::nullopt : std::optional<internode::Hlc>(answer.stamps[i]));
      search::keep_best_score(candidates, std::move(key), score);
    }
  }

  engine_search::Highlighters highlighters;
  // Highlighters are built once for the whole result, and the read lock is released before the row
  // reads begin.
  if (!highlights.empty()) {
    auto db = db_.try_read();
    if (!db) return std::unexpected(local_poisoned());
    for (const auto& h : highlights) {
      highlighters.emplace_back(h.column, KV_TRY(engine_search::search_highlighter(
                                              ***db, table, query, h.column, h.options)));
    }
  }

  ScoredRows out;
  // The limit counts rows kept, not candidates tried: with limit 2 and ranked keys A, B, C, a B
  // dropped by the filter leaves A and C.
  for (auto& [key, score] : search::ranked(std::move(candidates), true)) {
    // Metered before the read, so candidates dropped later count too, and an error from the meter
    // ends the search.
    KV_TRY(kvoril_engine::scan_meter::tick(1));
    internode::Hlc read;
    auto got = KV_TRY(point_get(table, key, consistency, &read));
    // A replica that had not yet taken the row's newest version found it by an older one, and
    // no member found this one: it may no longer match.
    if (!got.empty() && search::read_past_matches(matched, key, read)) continue;
    auto rows = KV_TRY(kvoril_engine::exec::filter_rows(filter, std::move(got)));
    if (rows.empty()) continue;
    kvoril_types::value::Document doc = std::move(rows.front().second);
    engine_search::apply_highlights(highlighters, doc);
    out.push_back({std::move(key), std::move(doc), score});
    if (limit && out.size() >= *limit) break;
  }
  return out;
}

// Explains the score on a node that holds the row: here if this node is a replica, otherwise on
// the first replica that gives an explanation. A filter without a search predicate is refused
// before any replica is looked up.
Node::EResult<std::optional<std::string>> Node::search_explain(
    std::string_view table, const kvoril_sql::ast::Expr& filter,
    const kvoril_types::value::Value& key) {
  auto query = KV_TRY(engine_search::filter_search_query(&filter));
  if (!query) {
    return std::unexpected(EngineError::type("score explain needs a MATCH()/SEARCH() predicate"));
  }
  // The row is placed by its primary-key bytes: the key encoding of the one-column key.
  const std::vector<NodeId> replicas = effective_replicas(
      table, kvoril_types::value::Value::from_array(kvoril_types::value::Array{key}).encode_key());
  if (std::ranges::find(replicas, id()) != replicas.end()) {
    auto db = db_.try_write();
    if (!db) return std::unexpected(local_poisoned());
    return engine_search::search_explain_query(***db, table, *query, key);
  }
  const Request request =
      Request::SearchExplain{std::string(table), query->to_json(), key.encode()};
  for (const NodeId& replica : replicas) {
    const auto address = peer_addr(replica);
    // A replica without a known address is passed over without touching the request or error
    // counters.
    if (!address) continue;
    counters.peer_requests.fetch_add(1);
    auto reply = pool().call(*address, request);
    if (reply) {
      if (auto* explained = std::get_if<Response::Explanation>(&reply->kind)) {
        return std::move(explained->text);
      }
    }
    // Reached on a transport failure and on a reply of another kind alike; both count as a peer
    // error and the next replica is tried.
    counters.peer_errors.fetch_add(1);
  }
  return std::unexpected(EngineError::cluster("no replica of the row is reachable for explain"));
}

std::optional<std::vector<std::pair<std::string, std::string>>> Node::search_index_fields(
    std::string_view table) {
  auto db = db_.try_read();
  // The return type carries no error, so a lock that cannot be taken gives nullopt.
  if (!db) return std::nullopt;
  return engine_search::search_index_fields(***db, table);
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::exec {

Coordinator::R<std::vector<Coordinator::ScoredRow>> Coordinator::search(
    std::string_view table, const SearchQuery& query, std::optional<std::uint64_t> limit,
    const Expr* filter, const std::vector<HighlightRequest>& highlights) {
  // With no other member, one local call applies limit, filter and highlights together, and
  // neither the merge nor the reads by key are needed.
  if (node_->member_count() < 2) {
    // A row whose upkeep is still queued may have been found by a version it no longer has.
    // The matches are collected with the lock released, as on a member of many.
    for (int pass = 0;; ++pass) {
      bool done = false;
      auto rows =
          KV_TRY(kvoril_engine::search::run_collecting_outside([&]() -> R<std::vector<ScoredRow>> {
            auto db = node_->db().try_write();
            if (!db) return std::unexpected(search::local_poisoned());
            auto found = KV_TRY(kvoril_engine::search::search_commit_if_dirty(
                ***db, table, query, limit, filter, highlights));
            // The second pass is final whatever is still queued, which bounds the delay to one
            // wait. Rows from a first pass with pending upkeep are discarded and searched again.
            done = pass > 0 || !search::upkeep_pending_among(***db, table, search::keys_of(found));
            return found;
          }));
      if (done) return rows;
      search::await_upkeep(*node_);
    }
  }
  return node_->search(table, query, limit, filter, highlights, consistency_);
}

const kvoril_engine::exec::SearchSqlLayer* Coordinator::search_layer() {
  return &kvoril_engine::search::fts_sql_layer();
}

}  // namespace kvoril_cluster::exec
