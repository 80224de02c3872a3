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
#include "kvoril_sql/select.h"

namespace kvoril_engine::embed {
class Embedder;
}  // namespace kvoril_engine::embed

namespace kvoril_engine::exec {

// The NEAREST query evaluated against an empty row: a numeric array as 32-bit floats, or a
// string embedded through the cluster.
EResult<std::vector<float>> resolve_query_vector(Cluster& cluster, std::string_view table,
                                                 std::string_view column, const Expr& query);

}  // namespace kvoril_engine::exec

namespace kvoril_engine::vector {

using exec::Database;
using exec::EResult;

// How a NEAREST found its rows: through the graph, by exact distances over the few rows a key
// path gives for its filter, by exact distances over the rows a secondary index names measured
// with the graph's vectors (rows read nearest first until k pass), or by exact
// distances over every row that passes its filter once the walk would visit more than a quarter
// of the graph.
enum class NearestPath : std::uint8_t {
  kGraph,
  kExactCandidates,
  kExactNearestFirst,
  kExactPassing
};
// The path the last vector_search on this thread took.
std::optional<NearestPath>& last_nearest_path();
// The rows the last vector_search on this thread read to test its filter: along its key or
// index path (every row it names, or an index's rows nearest first), and in the walk;
// `evaluated` counts the filter's evaluations, `whole_rows` the rows decoded whole, their vectors
// included, outside the exact pass over every passing row.
struct NearestReads {
  std::uint64_t probe_rows = 0;
  std::uint64_t walk_rows = 0;
  std::uint64_t evaluated = 0;
  std::uint64_t whole_rows = 0;
};
NearestReads& last_nearest_reads();
// A filter whose key path names at most this many rows is answered by exact distances over
// them; past it no row is read before the walk. Measured at 100,000 rows of 128 floats, an exact
// pass over this many rows costs what a walk with a filter passing 1 row in 20 does. An index
// path is walked past it only when the graph cannot measure that many of its rows.
inline constexpr std::uint64_t kExactCandidateCap = 1024;
// An index that names up to this many rows has them measured with the graph's vectors instead
// of walking, measuring a row costing a small part of reading it, and reads them nearest first;
// past this many (at 100,000 rows of 128 floats) gathering the keys costs more than a walk.
inline constexpr std::uint64_t kNearestFirstKeys = 3072;
// The largest ef a filtered walk grows to before it finishes with the exact pass: a quarter of
// the graph's live nodes.
std::size_t exact_finish_ef(std::uint64_t graph_live);
// What EXPLAIN shows of a NEAREST with this filter: the path vector_search takes.
EResult<std::string> nearest_path_text(const Database& db, const std::string& name,
                                       const exec::Expr* filter);

// At most k rows of the index's table nearest to `query`, nearest first (ties by key), each
// passing `filter`. A selective filter served by a key path or an index is answered by exact
// distances over its rows; otherwise a quantized index gathers 4k candidates and rescores them
// against the rows' exact vectors.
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

// A NEAREST whose query is a text, with the embedder of its EMBED index. It is found under the
// caller's read lock so that the provider call itself runs with no database lock held.
struct PendingEmbed {
  std::string text;
  std::shared_ptr<const embed::Embedder> embedder;
};
// None when the statement has no NEAREST or its query is not a text; the refusals of a text
// query otherwise. `session_database` resolves the table name as the statement will.
EResult<std::optional<PendingEmbed>> nearest_text_to_embed(const Database& db,
                                                           std::string_view session_database,
                                                           const kvoril_sql::ast::Select& select);
// Embeds the text and puts its vector in the statement in place of the text.
EResult<void> embed_nearest_text(const PendingEmbed& pending, kvoril_sql::ast::Select& select);

}  // namespace kvoril_engine::vector
