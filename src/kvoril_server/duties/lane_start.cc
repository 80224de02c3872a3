/*
 * Chains the start of the service threads: each one starts only if the one before it succeeded,
 * and the first error travels back to a single place that logs it and ends the process.
 */
#include "kvoril_server/duties/lane_start.h"

#include <cstdlib>

#include "kvoril_auth/rbac.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_server/context.h"
#include "kvoril_server/duties/job_ticker.h"
#include "kvoril_server/duties/stream_tailer.h"
#include "kvoril_server/lifecycle/run.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::jobs {

std::expected<void, std::string> spawn_cluster_scheduler(std::shared_ptr<shared::Context> ctx) {
  kvoril_cluster::node::Node* node = ctx->backend().as_node();
  if (node == nullptr) return {};
  // Weak: the node would otherwise keep alive the context that holds it.
  std::weak_ptr<shared::Context> weak = ctx;
  // Installed before the scheduler starts, so no scheduled job can come up while the node has no
  // authorizer.
  node->set_job_authorizer(
      [weak](std::string_view user, std::string_view privilege, std::string_view table) {
        // An unknown privilege name or a context that is already gone both give a refusal.
        const auto known = kvoril_auth::rbac::privilege_from_name(privilege);
        const auto context = weak.lock();
        return known && context && context->allowed_on_canonical_table(user, *known, table);
      });
  try {
    node->spawn_job_scheduler();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

void install_start_hooks(StartHooks& hooks) {
  hooks.services = [](std::shared_ptr<shared::Context> ctx) {
    auto started = streams::spawn(ctx);
    if (started) started = spawn(ctx);
    // The last use of the context here, so it is moved; the two calls before it need their own
    // copies.
    if (started) started = spawn_cluster_scheduler(std::move(ctx));
    if (!started) {
      kvoril_types::slog::server_log("kvoril: " + started.error());
      std::exit(1);
    }
  };
}

}  // namespace kvoril_server::jobs
