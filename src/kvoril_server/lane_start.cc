/*
 * Installs one hook that keeps a single result for both spawns: the second runs only if the first
 * succeeded, so the error logged before exit status 1 is the first.
 */
#include "kvoril_server/lane_start.h"

#include <cstdlib>

#include "kvoril_server/job_ticker.h"
#include "kvoril_server/run.h"
#include "kvoril_server/stream_tailer.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::jobs {

void install_start_hooks(StartHooks& hooks) {
  hooks.services = [](std::shared_ptr<shared::Context> ctx) {
    auto started = streams::spawn(ctx);
    if (started) started = spawn(std::move(ctx));
    if (!started) {
      kvoril_types::slog::server_log("kvoril: " + started.error());
      std::exit(1);
    }
  };
}

}  // namespace kvoril_server::jobs
