#pragma once
// The server's start-up sequence: checks, the data directory, the shared context, the listeners
// and service threads in their fixed order, then the wait on the binary listener.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvoril_config/config.h"

namespace kvoril_engine::exec {
class Database;
}
namespace kvoril_server::shared {
class Context;
}
namespace kvoril_server::metrics {
class Metrics;
}

namespace kvoril_server {

// Start hooks for the parts of start-up whose subsystems are built separately. An empty hook is
// a no-op; a hook that returns an error fails start-up with its text.
// The series a registry holds from the start: up, build, node identity and start time.
void set_start_gauges(metrics::Metrics& m, const std::string& node_id,
                      kvoril_config::NodeRole role);

struct StartHooks {
  // Installs the embedder and the reranker (inference on, at least one URL set).
  std::function<std::expected<void, std::string>(const kvoril_config::Config&,
                                                 kvoril_engine::exec::Database&)>
      inference;
  // The REST (and HTTPS redirect) listeners, after the binary listener is bound.
  std::function<std::expected<void, std::string>(std::shared_ptr<shared::Context>)> http;
  // The broker; its failures are its own to log.
  std::function<void(std::shared_ptr<shared::Context>)> mqtt;
  // The service threads other than the shutdown thread, in their start order.
  std::function<void(std::shared_ptr<shared::Context>)> services;
  // The second HTTP listener on the metrics port; logs its own bind failure.
  std::function<void(std::shared_ptr<shared::Context>)> metrics_port;
  // MQTT sessions and stores, before the database flush at shutdown.
  std::function<void(std::shared_ptr<shared::Context>)> mqtt_prepare_shutdown;
};

// The hooks installed so far by the subsystems linked into this program.
StartHooks& start_hooks();

// Returns only after the binary listener thread has ended, or with the error that stopped
// start-up (the text after "kvoril: "). An orderly stop ends the process on the signal thread.
std::expected<void, std::string> run(kvoril_config::Config config,
                                     std::optional<std::string> config_path);

}  // namespace kvoril_server
