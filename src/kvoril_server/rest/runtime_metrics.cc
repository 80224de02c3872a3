#include "kvoril_server/rest/runtime_metrics.h"

#include <cmath>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/scan_meter.h"
#include "kvoril_server/host/host.h"
#include "kvoril_server/memtier.h"

namespace kvoril_server::shared {

std::string label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::uint64_t rounded_percent(double p) {
  if (!(p > 0)) return 0;
  const double r = std::round(p);
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

void collect_runtime_metrics(Context& ctx) {
  auto& m = ctx.metrics();
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(ctx.now() - ctx.created_at());
  m.set("kvoril_uptime_seconds", elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0);
  bool disclose = false;  // a damaged setting hides the version rather than shows it
  if (auto guard = ctx.config_lock().try_read()) disclose = (*guard)->server.version_disclosure;
  m.set_build_info_disclosure(disclose);

  const host::HostStats h = host::sample(ctx.backend().data_dir().value_or(""));
  m.set("kvoril_host_cpu_percent", rounded_percent(h.cpu_percent));
  m.set("kvoril_host_cpus", h.cpus);
  m.set("kvoril_host_mem_total_bytes", h.mem_total_bytes);
  m.set("kvoril_host_mem_used_bytes", h.mem_used_bytes);
  m.set("kvoril_host_rss_bytes", h.rss_bytes);
  m.set("kvoril_host_disk_read_bytes_total", h.disk_read_bytes_total);
  m.set("kvoril_host_disk_written_bytes_total", h.disk_written_bytes_total);
  m.set("kvoril_host_disk_total_bytes", h.disk_total_bytes);
  m.set("kvoril_host_disk_available_bytes", h.disk_available_bytes);

  m.set("kvoril_iwm_conn_rejections_total", ctx.connection_gate().refusals());
  m.set("kvoril_iwm_ops_rejections_total", ctx.statement_gate().refusals());

  // Standalone: the memory tiers' own guards (a cluster node reports its own).
  const host::MemoryGuard& g = memtier::GUARD();
  const host::DiskGuard& d = memtier::DISK();
  const bool shedding = g.over.load();
  const bool disk_blocked = d.blocked.load() || ctx.pressure().blocking_writes.load();
  m.set("kvoril_memory_shedding_writes", shedding ? 1 : 0);
  m.set("kvoril_iwm_state", disk_blocked ? 3 : memtier::memory_tier(shedding, g.used.load(), g.limit.load()));
  m.set("kvoril_iwm_disk_write_block", disk_blocked ? 1 : 0);
  m.set("kvoril_iwm_disk_rejections_total", d.rejections.load() + ctx.pressure().disk_rejections.load());
  m.set("kvoril_iwm_sentinel_kills_total", ctx.queries().sentinel_kills());
  m.set("kvoril_queries_disconnect_kills_total", ctx.queries().disconnect_kills());
  m.set("kvoril_iwm_heavy_scans_running", kvoril_engine::scan_meter::SCAN_SLOTS_HELD.load());
  m.set("kvoril_iwm_scan_admission_refusals_total", kvoril_engine::scan_meter::SCAN_ADMISSION_REFUSALS.load());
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
