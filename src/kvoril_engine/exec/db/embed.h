#pragma once
// The engine's view of the outside inference service: texts to vectors, and relevance scores
// for a query over documents. The engine sizes the batches, keeps failed rows queued and orders
// and cuts reranked results itself.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "kvoril_engine/error.h"

namespace kvoril_engine::embed {

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string debug_string() const = 0;
  // One vector per text, in order.
  virtual std::expected<std::vector<std::vector<float>>, kvoril_engine::error::EngineError> embed(
      const std::vector<std::string>& texts) const = 0;
  virtual std::size_t dim() const = 0;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string debug_string() const = 0;
  // One score per document, in document order; an empty model means the provider's own.
  virtual std::expected<std::vector<float>, kvoril_engine::error::EngineError> rerank(
      const std::string& model, const std::string& query,
      const std::vector<std::string>& documents) const = 0;
};

}  // namespace kvoril_engine::embed
