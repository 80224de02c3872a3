/*
 * Samples the host at a configured interval and writes the figures as one row of a SQL table,
 * acting as the superuser. A detached thread calls `tick` about once a second, and `tick` decides
 * from the settings, the table state and the elapsed time whether a row is due. The collector's
 * state has no lock, so its ticks must all come from one thread.
 */
#include "kvoril_server/observe/node_stats.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::node_stats {
namespace {

namespace msg = kvoril_proto::message;
using kvoril_types::value::Value;

constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS node_stats (PRIMARY KEY (node)) WITH (memory = true)";
// The 21 columns here, the 21 placeholders and the values of `row` in `tick` are matched by
// position alone, so a change to one has to be made in all three.
constexpr std::string_view kInsert =
    "INSERT INTO node_stats (node, ts, cpu_percent, cpus, load1, mem_total_bytes, mem_used_bytes, rss_bytes, "
    "mem_anon_bytes, mem_file_bytes, alloc_allocated_bytes, alloc_resident_bytes, alloc_retained_bytes, "
    "disk_read_bps, disk_write_bps, disk_total_bytes, disk_available_bytes, uptime_secs, restarts, oom_kills, "
    "cpu_pressure_pct) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

bool succeeded(const msg::Response& r) { return !std::holds_alternative<msg::Error>(r.body); }

// Counts keep their exact value; one above the signed range is stored as the largest.
Value count(std::uint64_t n) {
  return Value::from_int(n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n));
}

// Rounds by printing and reading back, so 1536.7 becomes 1537; infinities and NaN become 0.
double no_decimals(double v) {
  if (!std::isfinite(v)) return 0;
  return std::stod(fmt::format("{:.0f}", v));
}

}  // namespace

double two_decimals(double v) {
  if (!std::isfinite(v)) return 0;
  return std::stod(fmt::format("{:.2f}", v));
}

Collector::Collector(Clock::time_point started, Sampler sampler) : last_(started), sampler_(std::move(sampler)) {
  // Calling an empty `std::function` throws, so a missing sampler is replaced by the real host
  // sample; tests pass their own.
  if (!sampler_) sampler_ = [](const std::string& dir) { return host::sample(dir); };
}

bool Collector::tick(shared::Context& ctx, Clock::time_point now, std::int64_t wall_ms) {
  bool on = false;
  std::uint64_t interval = 1;
  {
    // Does not wait for a busy config lock: the tick is given up with `last_` unchanged, so the
    // next one tries again. The guard ends with this block and is not held while the statements
    // below run.
    auto config = ctx.config_lock().try_read();
    if (!config) return false;
    on = (*config)->observability.node_stats;
    interval = (*config)->observability.node_stats_interval_secs;
  }
  if (!on || table_ == Table::Off) return false;
  if (interval == 0) interval = 1;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_).count();
  // Elapsed time is cut to whole seconds, so 2.9 s is not yet 3. The negative test has to come
  // first, because the cast would turn a negative value into a huge one that looks due.
  if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < interval) return false;
  // Moved before the work, so a failed create or insert waits a full interval before the next
  // attempt.
  last_ = now;
  if (table_ == Table::Unprepared) {
    // Has to run before the create statement: IF NOT EXISTS would accept a stored table of this
    // name, and the insert would then write into it.
    if (ctx.backend().table_is_memory("node_stats") == false) {
      table_ = Table::Off;
      kvoril_types::slog::server_log(
          "kvoril: table default.node_stats exists and is not the node statistics table; the collector is off");
      return false;
    }
    if (!succeeded(shared::execute_as(ctx, ctx.superuser(), kCreate))) return false;
  }
  const std::string data_dir = ctx.backend().data_dir().value_or("");
  const host::HostStats h = sampler_(data_dir);
  const std::vector<Value> row = {
      Value::from_string(naming::own_node_id(ctx)),
      Value::from_int(wall_ms < 0 ? 0 : wall_ms),
      Value::from_float(two_decimals(h.cpu_percent)),
      count(h.cpus),
      Value::from_float(two_decimals(h.load1)),
      count(h.mem_total_bytes),
      count(h.mem_used_bytes),
      count(h.rss_bytes),
      count(h.mem_anon_bytes),
      count(h.mem_file_bytes),
      count(h.alloc_allocated_bytes),
      count(h.alloc_resident_bytes),
      count(h.alloc_retained_bytes),
      Value::from_float(no_decimals(h.disk_read_bps)),
      Value::from_float(no_decimals(h.disk_write_bps)),
      count(h.disk_total_bytes),
      count(h.disk_available_bytes),
      count(h.uptime_secs),
      count(h.restarts),
      count(h.oom_kills),
      Value::from_float(two_decimals(h.cpu_pressure_pct)),
  };
  const bool written = succeeded(shared::execute_bound_as(ctx, ctx.superuser(), kInsert, row));
  table_ = Table::Prepared;
  return written;
}

void spawn(const std::shared_ptr<shared::Context>& ctx) {
  // The thread owns a share of the context, which keeps it alive while the loop runs. Intervals
  // use the steady clock, so setting the wall clock affects only the stored `ts`.
  base::spawn("node-stats", [ctx] {
    Collector collector(Collector::Clock::now());
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      collector.tick(*ctx, Collector::Clock::now(), wall);
    }
  }).detach();
}

}  // namespace kvoril_server::node_stats
