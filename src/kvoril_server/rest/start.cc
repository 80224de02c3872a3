/*
 * Supplies the start-up steps for the REST side and hands them over as hooks, running none of them
 * itself. One step builds and installs the inference providers on the database, one opens the REST
 * listeners, and one opens a separate metrics listener. The two listener steps read a config
 * snapshot from the shared context and leave their threads detached. Inference and REST failures
 * go back to the caller as error strings, while a metrics bind failure is only logged.
 */
#include "kvoril_server/rest/start.h"

#include <string>

#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_server/context.h"
#include "kvoril_server/rest/inference.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/rest/server.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::rest {
namespace {

using kvoril_types::slog::server_log;

std::string address(const kvoril_config::Config& config, std::uint16_t port) {
  return config.server.bind_addr + ":" + std::to_string(port);
}

std::expected<void, std::string> start_http(std::shared_ptr<shared::Context> ctx) {
  if (ctx->backend().is_cluster()) shared::start_status_refresher(ctx);
  // A local copy keeps the TLS mode and both ports consistent with each other for the whole
  // function.
  const kvoril_config::Config config = ctx->config_snapshot();
  const auto& server = config.server;
  // Every mode except off takes this branch, where the plain port only redirects and queries are
  // served over HTTPS.
  if (config.encryption.client_tls != kvoril_config::ClientTlsMode::off) {
    auto https = spawn(address(config, server.rest_tls_port), ctx, false, 0);
    if (!https) return std::unexpected(https.error().to_string());
    https->thread.detach();
    server_log("kvoril REST endpoint listening on https://" + https->local.to_string() + "/query");
    // The last argument is the configured TLS port, which the redirect needs as its target; the
    // other listeners pass 0.
    auto redirect = spawn(address(config, server.rest_port), ctx, true, server.rest_tls_port);
    if (!redirect) return std::unexpected(redirect.error().to_string());
    redirect->thread.detach();
    server_log("kvoril REST http://" + redirect->local.to_string() +
               " redirects to https://\u2026:" + std::to_string(server.rest_tls_port));
    return {};
  }
  auto rest = spawn(address(config, server.rest_port), ctx, false, 0);
  if (!rest) return std::unexpected(rest.error().to_string());
  rest->thread.detach();
  server_log("kvoril REST endpoint listening on http://" + rest->local.to_string() + "/query");
  return {};
}

void start_metrics_port(std::shared_ptr<shared::Context> ctx) {
  const kvoril_config::Config config = ctx->config_snapshot();
  // Kept in a variable because a failed spawn yields no listener whose local address could be
  // logged.
  const std::string where = address(config, config.observability.prometheus_port);
  auto metrics = spawn(where, ctx, ListenerRole::MetricsOnly, 0);
  if (!metrics) {
    // Not fatal: the metrics are still served on the REST port.
    server_log("kvoril: could not bind metrics port " + where + ": " + metrics.error().to_string());
    return;
  }
  metrics->thread.detach();
  server_log("kvoril metrics endpoint listening on http://" + metrics->local.to_string() +
             "/metrics");
}

// Builds the configured providers, so that a bad URL or TLS setting stops the start, and
// installs them: the embedder first, so that the rows still lacking a vector are queued for it.
std::expected<void, std::string> check_inference(const kvoril_config::Config& config,
                                                 kvoril_engine::exec::Database& db) {
  // Both providers are built before either is installed, so a reranker error returns with the
  // database unchanged. An empty URL leaves its pointer null, and that provider is skipped below.
  std::shared_ptr<embed_http::HttpEmbedder> embedder;
  std::shared_ptr<rerank_http::HttpReranker> reranker;
  if (!config.inference.url.empty()) {
    auto built = embed_http::HttpEmbedder::from_config(config.inference);
    if (!built) return std::unexpected(built.error());
    embedder = std::make_shared<embed_http::HttpEmbedder>(std::move(*built));
  }
  if (!config.inference.rerank_url.empty()) {
    auto built = rerank_http::HttpReranker::from_config(config.inference);
    if (!built) return std::unexpected(built.error());
    reranker = std::make_shared<rerank_http::HttpReranker>(std::move(*built));
  }
  if (embedder) {
    db.set_embedder(std::move(embedder));
    kvoril_engine::vector::enqueue_all_managed_unembedded(db);
  }
  if (reranker) db.set_reranker(std::move(reranker));
  return {};
}

}  // namespace

// Only the three function pointers are stored here; the order of the steps is up to whoever calls
// the hooks.
void install_start_hooks(StartHooks& hooks) {
  hooks.inference = check_inference;
  hooks.http = start_http;
  hooks.metrics_port = start_metrics_port;
}

}  // namespace kvoril_server::rest
