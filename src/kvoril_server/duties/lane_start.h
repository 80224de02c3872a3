#pragma once
// Start-up of the programmable lane's threads: the change-stream tailer, then the job ticker (or,
// on a cluster node, the node's job scheduler),
// and what both threads share.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace kvoril_server {
struct StartHooks;
}
namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::jobs {

// On a cluster node: installs the job authorizer (the context's own privilege answer, any privilege
// name it does not know refused), then starts the node's job scheduler. Nothing when standalone.
std::expected<void, std::string> spawn_cluster_scheduler(std::shared_ptr<shared::Context> ctx);

// Sets the service-thread hook; a thread that cannot be started stops the server.
void install_start_hooks(StartHooks& hooks);

// The loops' pause on a running server: it never ends them.
inline bool sleep_and_go_on(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
  return true;
}

// Runs `loop` on a detached thread without a name.
template <class F>
std::expected<void, std::string> start_detached(F&& loop) {
  try {
    base::spawn("", std::forward<F>(loop)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

}  // namespace kvoril_server::jobs
