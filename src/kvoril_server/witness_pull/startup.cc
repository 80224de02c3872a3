/*
 * Decides at startup whether this server may run as a witness, then starts two detached threads
 * that share the server context. One repeats the registration on the primary over a kept
 * connection, the other runs pull cycles through an internode pool and records the time of the
 * last success. Both take a new config snapshot each round, so a changed interval applies without
 * a restart. Failed rounds are logged with secrets masked and tried again after the pause.
 */
#include "kvoril_server/witness_pull/startup.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "kvoril_cluster/internode/pool.h"
#include "kvoril_server/auth/internode_auth.h"
#include "kvoril_server/context.h"
#include "kvoril_server/witnesses/registry.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::witness_pull {
namespace {

using kvoril_config::Config;
using kvoril_config::WitnessConfig;
using SteadyClock = std::chrono::steady_clock;

void log_line(std::string_view line) { kvoril_types::slog::server_log(line); }

// A poisoned configuration lock counts as a writable server, which only warns.
bool live_read_only(shared::Context& ctx) {
  auto guard = ctx.config_lock().try_read();
  return guard && (*guard)->server.read_only;
}

// An interval of 0 or 5 gives 60 seconds, so neither loop can spin on a tiny setting.
std::uint64_t secs_pause(std::uint64_t interval_secs) {
  return std::max<std::uint64_t>(interval_secs, 60);
}

}  // namespace

std::chrono::seconds loop_pause(std::uint64_t interval_secs) {
  // A sleep converts to nanoseconds, which hold about 292 years; ten years is never reached.
  const std::uint64_t cap = 10ull * 365 * 86400;
  // The cap is applied before the signed cast, so even the largest unsigned interval stays
  // positive.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs_pause(interval_secs), cap)));
}

// Both comparisons are strict: a sweep equal to a limit gives no warning. With a sweep of 7200 s
// and hints kept 3600 s, the hint limit is named; if the grace period is exceeded too, both are
// joined by "and" in one line.
std::optional<std::string> sweep_warning(const Config& config) {
  // A delete reaches the copy only as a tombstone or through a full pass: a witness away longer
  // than the tombstones and hints are kept finds neither until its next full pass.
  const std::uint64_t sweep = config.witness.full_sweep_interval_secs;
  const auto grace = static_cast<std::uint64_t>(witnesses::kDefaultGracePeriodSecs);
  const std::uint64_t hints = config.cluster.hint_max_age_secs;
  std::vector<std::string> beyond;
  if (sweep > grace) {
    beyond.push_back("the default tombstone grace period (" + std::to_string(grace) + " s)");
  }
  if (sweep > hints) {
    beyond.push_back("cluster.hint_max_age_secs (" + std::to_string(hints) + " s)");
  }
  if (beyond.empty()) return std::nullopt;
  std::string line =
      "witness: full_sweep_interval_secs (" + std::to_string(sweep) + " s) exceeds " + beyond[0];
  if (beyond.size() > 1) line += " and " + beyond[1];
  return line +
         " — a witness away that long can keep rows deleted at the source until its next full "
         "pass";
}

// Returns false for a setup that must not start, with one logged reason, except that a disabled
// witness is refused silently. The checks stop at the first refusal; a writable server and a long
// sweep interval only warn and still return true.
bool start_checks(const Config& config, bool is_cluster_member, bool read_only,
                  const std::function<void(std::string_view)>& log) {
  const WitnessConfig& w = config.witness;
  if (!w.enabled) return false;
  if (is_cluster_member) {
    log(kRefuseOnCluster);
    return false;
  }
  if (w.databases.empty() || w.primary_sql_addrs.empty() || w.primary_internode_addrs.empty()) {
    log(kRefuseIncomplete);
    return false;
  }
  // The names go into USE, CREATE DATABASE and CREATE TABLE texts.
  if (!std::all_of(w.databases.begin(), w.databases.end(), is_plain_identifier)) {
    log(kRefuseDatabaseName);
    return false;
  }
  if (!read_only) log(kWarnWritable);
  if (auto warning = sweep_warning(config)) log(*warning);
  return true;
}

// Tables with 10 and 5 rows pulled, 4 and 5 applied, give 2 tables, 15 pulled, 9 applied and 6
// skipped. The subtraction is unsigned, so it relies on the applied total never exceeding the
// pulled one.
std::string cycle_ok_line(const std::vector<TableSyncStat>& results,
                          std::chrono::nanoseconds took) {
  std::uint64_t pulled = 0, applied = 0;
  for (const auto& r : results) {
    pulled += r.pulled;
    applied += r.applied;
  }
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(took).count());
  return "witness: cycle ok — " + std::to_string(results.size()) + " tables, " +
         std::to_string(pulled) + " rows pulled, " + std::to_string(applied) + " applied (" +
         std::to_string(pulled - applied) + " skipped as already-current) in " + secs + "s";
}

// One heartbeat round: connects if there is no connection, then registers. Returns false only when
// the witness has been disabled, which ends the loop; failures return true so that the next round
// tries again. The pause is set before any return, so the caller can sleep on it after a failure
// too.
bool Heartbeat::beat(std::chrono::seconds& pause) {
  const Config config = env_.snapshot();
  const WitnessConfig& w = config.witness;
  pause = loop_pause(w.interval_secs);
  if (!w.enabled) {
    connection_.reset();
    return false;
  }
  const std::vector<std::string> secrets = witness_secrets(config);
  if (!connection_) {
    auto connected = env_.connect(w);
    if (!connected) {
      // Logs the first failure in a row, then the eleventh, the twenty-first and so on, so a
      // primary that stays down does not fill the log. Connect and registration failures share
      // this counter.
      if (failures_ % 10 == 0) {
        env_.log(
            without_secrets("witness: heartbeat connect failed: " + connected.error(), secrets));
      }
      ++failures_;
      return true;
    }
    connection_ = std::move(*connected);
  }
  if (auto ok = register_witness(*connection_, w); ok) {
    // Only a successful registration clears the count; a connect alone does not, so a primary that
    // accepts logins but refuses the statement is still logged sparingly.
    failures_ = 0;
  } else {
    if (failures_ % 10 == 0) {
      env_.log(without_secrets("witness: heartbeat failed: " + ok.error(), secrets));
    }
    // Dropping the connection makes the next round connect anew, with the settings then in force,
    // instead of reusing a possibly broken one.
    connection_.reset();
    ++failures_;
  }
  return true;
}

void pull_iteration(shared::Context& ctx, const Config& config,
                    const std::function<std::expected<std::vector<TableSyncStat>, std::string>(
                        const WitnessConfig&)>& cycle,
                    const std::function<void(std::string_view)>& log,
                    const std::function<std::uint64_t()>& wall_ms) {
  // The duration comes from the steady clock, which clock adjustments do not disturb; the stored
  // pull time needs wall time and comes from wall_ms.
  const auto started = SteadyClock::now();
  auto results = cycle(config.witness);
  const std::vector<std::string> secrets = witness_secrets(config);
  if (!results) {
    // The previous success stays the last pull.
    log(for_log(without_secrets("witness: cycle failed: " + results.error(), secrets)));
    return;
  }
  ctx.last_pull_at_ms().store(wall_ms());
  log(without_secrets(cycle_ok_line(*results, SteadyClock::now() - started), secrets));
}

// The thread's closure owns a reference to the context, and the heartbeat's callbacks borrow it
// from there. This holds because the heartbeat is a local of that closure's body and is destroyed
// before it.
void spawn_heartbeat(std::shared_ptr<shared::Context> ctx) {
  std::thread t = base::spawn("witness heartbeat", [ctx = std::move(ctx)] {
    Heartbeat beat(Heartbeat::Env{
        [&ctx] { return ctx->config_snapshot(); },
        [&ctx](const WitnessConfig& w) { return connect_primary_sql(*ctx, w); },
        log_line,
        wall_clock_ms,
    });
    // Only a placeholder: beat overwrites it before the first sleep.
    std::chrono::seconds pause{60};
    while (beat.beat(pause)) std::this_thread::sleep_for(pause);
  });
  t.detach();
}

// Refused checks and an invalid internode auth config are logged and returned as success, with no
// thread started. Only a failure to create a thread comes back as an error.
std::expected<void, std::string> spawn_if_enabled(std::shared_ptr<shared::Context> ctx) {
  const Config config = ctx->config_snapshot();
  if (!config.witness.enabled) return {};
  if (!start_checks(config, ctx->backend().is_cluster(), live_read_only(*ctx), log_line)) {
    return {};
  }
  auto auth = build_internode_auth(ctx->config_snapshot());
  if (!auth) {
    log_line("witness: internode auth config invalid: " +
             without_secrets(auth.error(), witness_secrets(config)) + " — pull not started");
    return {};
  }
  auto pool = std::make_shared<kvoril_cluster::internode::Pool>(std::move(*auth));
  try {
    // The heartbeat takes its own copy of the context pointer, so it must be started before the
    // pointer is moved into the pull thread.
    spawn_heartbeat(ctx);
    std::thread t = base::spawn("witness pull", [ctx = std::move(ctx), pool = std::move(pool)] {
      for (;;) {
        // One snapshot serves both the cycle and the pause after it, so a change made during a
        // cycle counts from the next one. The pause starts when the cycle ends, so cycles never
        // overlap, and the first runs at once.
        const Config snapshot = ctx->config_snapshot();
        pull_iteration(
            *ctx, snapshot, [&](const WitnessConfig& w) { return run_cycle(*ctx, w, *pool); },
            log_line, wall_clock_ms);
        std::this_thread::sleep_for(loop_pause(snapshot.witness.interval_secs));
      }
    });
    t.detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

}  // namespace kvoril_server::witness_pull
