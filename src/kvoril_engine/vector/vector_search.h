#pragma once
// Nearest-neighbour search over a node's vector indexes, and the bridges to the inference
// service that searches use: embedding a query text and reranking documents.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/vector/hnsw.h"

namespace kvoril_engine::exec {

// The NEAREST query evaluated against an empty row: a numeric array as 32-bit floats, or a
// string embedded through the cluster.
EResult<std::vector<float>> resolve_query_vector(Cluster& cluster, std::string_view table,
                                                 std::string_view column, const Expr& query);

}  // namespace kvoril_engine::exec

namespace kvoril_engine::vector {

using exec::Database;
using exec::EResult;

// At most k rows of the index's table nearest to `query`, nearest first, each passing `filter`.
// A quantized index gathers 4k candidates and rescores them against the rows' exact vectors.
EResult<std::vector<exec::ScoredRow>> vector_search(const Database& db, const std::string& name,
                                                    std::span<const float> query, std::uint64_t k,
                                                    const exec::Expr* filter);
// Keys and approximate distances only: no row is read and nothing is rescored.
EResult<std::vector<std::pair<KeyBytes, float>>> vector_search_local(const Database& db,
                                                                     const std::string& name,
                                                                     std::span<const float> query,
                                                                     std::uint64_t k);

struct VectorRescore {
  std::string path;
  std::string metric;
  bool quantized = false;
};
// What a coordinator needs to rescore merged candidates; none for an unknown index.
std::optional<VectorRescore> vector_index_rescore(const Database& db, std::string_view name);

// The embedder's vector of a NEAREST text on the EMBED index of (table, column).
EResult<std::vector<float>> embed_query(const Database& db, std::string_view table,
                                        std::string_view column, std::string_view text);
// One score per document, in document order; an empty model is the provider's own.
EResult<std::vector<float>> rerank(const Database& db, const std::string& model,
                                   const std::string& query,
                                   const std::vector<std::string>& documents);

}  // namespace kvoril_engine::vector
