#include "kvoril_server/rest/runtime_metrics.h"

#include <thread>

#include "base/thread.h"

namespace kvoril_server::shared {

void collect_runtime_metrics(Context& ctx) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(ctx.now() - ctx.created_at());
  ctx.metrics().set("kvoril_uptime_seconds",
                    elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0);
  bool disclose = false;  // a damaged setting hides the version rather than shows it
  if (auto guard = ctx.config_lock().try_read()) disclose = (*guard)->server.version_disclosure;
  ctx.metrics().set_build_info_disclosure(disclose);
}

void refresh_status_cache(Context& ctx) {
  // The cluster node runtime is what answers for the members, their aliases and the
  // witnesses; until a backend can be asked there is nothing true to store.
  (void)ctx;
}

void refresh_status_periodically(Context& ctx, const std::function<void(Context&)>& refresh,
                                 const std::function<bool(std::chrono::seconds)>& pause) {
  do {
    refresh(ctx);
  } while (pause(kStatusRefreshPause));
}

void start_status_refresher(std::shared_ptr<Context> ctx) {
  base::spawn("kvoril-status-cache", [ctx = std::move(ctx)] {
    // sleep_for resumes after a signal for the time that remains.
    refresh_status_periodically(*ctx, refresh_status_cache, [](std::chrono::seconds d) {
      std::this_thread::sleep_for(d);
      return true;
    });
  }).detach();
}

}  // namespace kvoril_server::shared
