#pragma once
// The "knn" and "retriever" members of a search body, read into the vector clauses of the hits
// statement. Only validation and mapping happen here: the engine embeds a text query, searches
// the vector index, fuses the ranks and calls the reranker when it runs the statement.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json.h"
#include "kvoril_server/es/query.h"
#include "kvoril_sql/select.h"

namespace kvoril_server::es {

inline constexpr std::uint64_t kDefaultK = 10;
inline constexpr std::uint32_t kDefaultRankConstant = 60;
inline constexpr std::uint64_t kDefaultRankWindow = 10;

// One kNN leg: the vector column, the query (an array literal, or a string literal for the
// column's managed embedder), k as an integer literal, and the leg's own filter.
struct NearestSpec {
  std::string field;
  kvoril_sql::ast::Expr query;
  kvoril_sql::ast::Expr k;
  Condition filter;

  kvoril_sql::ast::Nearest clause() const;
};

struct RerankSpec {
  std::optional<std::string> field;
  std::optional<std::string> model;
  std::optional<std::string> query;
  std::uint64_t window = kDefaultRankWindow;

  kvoril_sql::ast::Rerank clause() const;
};

struct VectorSpec {
  Condition filter;
  std::optional<RerankSpec> rerank;
  std::optional<NearestSpec> nearest;
  bool fusion = false;
  std::uint32_t rank_constant = kDefaultRankConstant;

  // A lone kNN leg: its filter and nearest clause, no rerank, no fusion.
  static VectorSpec of_knn(NearestSpec nearest);
  // Sets the hits statement's WHERE, NEAREST, RERANK and RANK BY RRF from these members.
  void apply(kvoril_sql::ast::Select& hits) const;
};

std::expected<NearestSpec, std::string> knn_nearest(const base::json::Value& knn,
                                                    const ExactFields& exact);
std::expected<VectorSpec, std::string> retriever_spec(const base::json::Value& retriever,
                                                      const ExactFields& exact);
std::expected<VectorSpec, std::string> rrf_spec(const base::json::Value& rrf,
                                                const ExactFields& exact);

}  // namespace kvoril_server::es
