#pragma once
// Figures that are read rather than counted, copied into the registry right before it is
// rendered, and the periodic refresh of the status page's cached cluster data.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kvoril_server/context.h"

namespace kvoril_server::shared {

// Uptime, build info, host, admission and memory-tier figures; the engine's statistics join when
// the database reports them.
void collect_runtime_metrics(Context& ctx);

// Wall-clock ms of the last witness registry read of collect_runtime_metrics (0: none yet). The
// registry is read at most once a minute, and not on the first collection.
inline std::atomic<std::uint64_t> WITNESS_METRICS_LAST_MS{0};

// A label value for the exposition: backslash, double quote and line feed escaped, so no name
// can add a line to /metrics.
std::string label_value(std::string_view v);

// Refills the status cache; only a cluster member whose node can be asked has anything to put
// there, so a standalone node leaves the cache never refreshed.
void refresh_status_cache(Context& ctx);

inline constexpr std::chrono::seconds kStatusRefreshPause{10};

// Refreshes at once and then after every pause, for as long as `pause` returns true (the
// production pause always does).
void refresh_status_periodically(Context& ctx, const std::function<void(Context&)>& refresh,
                                 const std::function<bool(std::chrono::seconds)>& pause);

// Starts the refresher thread of a cluster member; it lives as long as the process.
void start_status_refresher(std::shared_ptr<Context> ctx);

}  // namespace kvoril_server::shared
