// Nearest-neighbour search across members: every member's graph gives candidates for the rows it
// holds, the coordinator keeps each key's least distance and reads the nearest rows back at its
// own consistency. Quantized graphs give approximate distances, so four times the candidates are
// gathered and re-scored exactly from the vectors the rows store.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/search/fanout.h"
#include "kvoril_cluster/search/search_merge.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/vector/hnsw.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_engine/vector/vector_search.h"

namespace kvoril_cluster::node {

namespace vector = kvoril_engine::vector;
using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using search::local_poisoned;

// Candidates from this member's graph and from the peers' answers meet in one map, so a key named
// by several members is read once. Rows are read back from the nearest outwards and filtered after
// the read; neither the local graph search nor the request to the peers carries the filter. An
// unknown index, a query vector that fails the check, a poisoned local lock or a failed row read
// ends the search with an error.
Node::EResult<Node::ScoredRows> Node::vector_search(std::string_view index,
                                                    const std::vector<float>& query,
                                                    std::uint64_t k,
                                                    const kvoril_sql::ast::Expr* filter,
                                                    std::uint8_t consistency) {
  const std::string name(index);
  std::string table;
  std::optional<vector::VectorRescore> rescore;
  {
    // The lock is held only inside this block. What later steps need is kept in table and rescore,
    // so it is not held while peers are asked and rows are read.
    auto db = db_.try_read();
    if (!db) return std::unexpected(local_poisoned());
    const auto& defs = (***db).catalog().vector_indexes;
    auto def = defs.find(name);
    if (def == defs.end()) return std::unexpected(EngineError::index_not_found(name));
    KV_TRY(vector::check_query_vector(name, def->second.dim, query));
    table = def->second.table;
    rescore = vector::vector_index_rescore(***db, name);
  }
  const bool exact = rescore && rescore->quantized;
  const search::VectorSizes sizes = search::vector_sizes(k, filter != nullptr, exact);

  search::CandidateMap candidates;
  {
    auto db = db_.try_read();
    if (!db) return std::unexpected(local_poisoned());
    for (auto& [key, distance] :
         KV_TRY(vector::vector_search_local(***db, name, query, sizes.fetch))) {
      // Two distances for one key leave the smaller: 0.4 here and 0.3 from a peer give a single
      // entry at 0.3.
      search::keep_least_distance(candidates, std::move(key), distance);
    }
  }
  const Request request = Request::VectorSearch{name, query, search::wire_count(sizes.fetch)};
  for (auto& hits : search::member_hits<Response::VectorHits>(*this, request)) {
    for (auto& [key, distance] : hits) {
      search::keep_least_distance(candidates, std::move(key), distance);
    }
  }

  ScoredRows out;
  for (auto& [key, distance] : search::ranked(std::move(candidates), false)) {
    auto rows = KV_TRY(
        kvoril_engine::exec::filter_rows(filter, KV_TRY(point_get(table, key, consistency))));
    // A candidate whose row is absent at this consistency or fails the filter takes no place in
    // the result; the walk goes on to the next nearest key.
    if (rows.empty()) continue;
    out.push_back({std::move(key), std::move(rows.front().second), distance});
    if (out.size() >= sizes.keep) break;
  }
  // Without quantization the ranked order stands as it is, and keep alone bounds the number of
  // rows.
  if (!exact) return out;

  for (auto& hit : out) {
    const auto stored = vector::doc_vector_raw(hit.doc, rescore->path);
    // A row without a stored vector of the query's length keeps the distance its graph gave and is
    // sorted among the re-scored ones.
    if (!stored || stored->size() != query.size()) continue;
    if (auto d = kvoril_engine::exec::vector_exact_distance(rescore->metric, query, *stored)) {
      hit.score = *d;
    }
  }
  std::ranges::stable_sort(
      out, [](const ScoredRows::value_type& a, const ScoredRows::value_type& b) {
        // Equal distances are ordered by key. With k = 2, keys a, b and c at 0.5, 0.5 and 0.2 sort
        // as c, a, b, and the cut below drops b.
        const auto ka = search::float_order_key(a.score), kb = search::float_order_key(b.score);
        return ka != kb ? ka < kb : a.key < b.key;
      });
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::exec {

Coordinator::R<std::vector<Coordinator::ScoredRow>> Coordinator::vector_search(
    std::string_view table, std::string_view column, const std::vector<float>& query,
    std::uint64_t k, const Expr* filter) {
  // The index name outlives the lock, which is released before Node::vector_search takes it again.
  std::optional<std::string> index;
  {
    auto db = node_->db().try_read();
    if (!db) return std::unexpected(search::local_poisoned());
    index = kvoril_engine::vector::vector_index_for(***db, table, column);
  }
  if (!index) {
    return std::unexpected(kvoril_engine::EngineError::unsupported(
        "no vector index on " + std::string(table) + " (" + std::string(column) + ")"));
  }
  return node_->vector_search(*index, query, k, filter, consistency_);
}

}  // namespace kvoril_cluster::exec
