#pragma once
// The client of the outside inference service: one JSON POST per call over a fresh connection
// (TLS for https://), and the embedding and rerank providers the engine calls through.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "kvoril_config/config.h"
#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_net/tls.h"

namespace kvoril_server::embed_http {

using kvoril_engine::error::EngineError;

inline constexpr std::size_t kMaxResponse = 64u << 20;

// "inference: " + message, of the unsupported kind.
EngineError err(std::string message);

struct Endpoint {
  std::shared_ptr<const kvoril_net::ClientConfig> tls;  // present for https:// only
  std::string host;
  std::uint16_t port = 0;
  std::string path = "/";
  std::string api_key;
  std::chrono::seconds timeout{1};

  static std::expected<Endpoint, std::string> from_config(std::string_view url,
                                                          const kvoril_config::InferenceConfig& c);
  // The parsed JSON answer of a 200; `label` names the endpoint in error texts.
  std::expected<base::json::Value, EngineError> post_json(std::span<const std::uint8_t> body,
                                                          std::string_view label) const;
  // Never shows the key itself.
  std::string debug_string() const;
};

// The JSON document of a 200 answer read whole from the connection, or the error naming
// `label`, the status and the start of the body.
std::expected<base::json::Value, EngineError> parse_response(std::string_view received,
                                                             std::string_view label);
// One vector per "data" element of an embeddings answer for `texts` texts.
std::expected<std::vector<std::vector<float>>, EngineError> read_embeddings(
    const base::json::Value& doc, std::size_t texts);

class HttpEmbedder final : public kvoril_engine::embed::Embedder {
 public:
  static std::expected<HttpEmbedder, std::string> from_config(
      const kvoril_config::InferenceConfig& c);

  std::string debug_string() const override;
  std::expected<std::vector<std::vector<float>>, EngineError> embed(
      const std::vector<std::string>& texts) const override;
  std::size_t dim() const override { return dim_; }

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  Endpoint endpoint_;
  std::string model_;
  std::size_t dim_ = 0;
};

}  // namespace kvoril_server::embed_http

namespace kvoril_server::rerank_http {

using kvoril_engine::error::EngineError;

EngineError err(std::string message);

// One score per document from a rerank answer, unnamed documents at 0.
std::expected<std::vector<float>, EngineError> read_scores(const base::json::Value& doc,
                                                           std::size_t documents);

class HttpReranker final : public kvoril_engine::embed::Reranker {
 public:
  static std::expected<HttpReranker, std::string> from_config(
      const kvoril_config::InferenceConfig& c);

  std::string debug_string() const override;
  std::expected<std::vector<float>, EngineError> rerank(
      const std::string& model, const std::string& query,
      const std::vector<std::string>& documents) const override;

 private:
  embed_http::Endpoint endpoint_;
  std::string model_;
};

}  // namespace kvoril_server::rerank_http
