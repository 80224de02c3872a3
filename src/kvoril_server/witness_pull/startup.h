#pragma once
// Start-up of a witness: the checks of the [witness] section, then two detached threads: the pull
// loop (one cycle after another, each followed by a pause of interval_secs, at least 60 s) and
// the heartbeat (registers with the primary at the same pace over a connection of its own).
// Both take a configuration snapshot at the start of every iteration.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_config/config.h"
#include "kvoril_server/witness_pull/cycle.h"
#include "kvoril_server/witness_pull/primary.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::witness_pull {

inline constexpr std::string_view kRefuseOnCluster =
    "witness: [witness] enabled on a CLUSTER member — refusing (a witness must be standalone; it "
    "mirrors a primary, it doesn't join one)";
inline constexpr std::string_view kRefuseIncomplete =
    "witness: [witness] enabled but databases / primary_sql_addrs / primary_internode_addrs "
    "incomplete — refusing to start";
inline constexpr std::string_view kRefuseDatabaseName =
    "witness: [witness] databases holds a name that is not a plain identifier — refusing to start";
inline constexpr std::string_view kWarnWritable =
    "witness: server.read_only is FALSE — the copy can be diverged by local writes; set "
    "server.read_only = true (pull continues anyway)";

// The pause between two cycles or two heartbeats.
std::chrono::seconds loop_pause(std::uint64_t interval_secs);

// The warning for a full-pass interval longer than deletes are remembered at the source, if any.
std::optional<std::string> sweep_warning(const kvoril_config::Config& config);

// Checks the configuration of a server about to start its witness threads, logging each refusal
// or warning; true when the threads may start.
bool start_checks(const kvoril_config::Config& config, bool is_cluster_member, bool read_only,
                  const std::function<void(std::string_view)>& log);

// "witness: cycle ok — N tables, P rows pulled, A applied (S skipped as already-current) in Xs".
std::string cycle_ok_line(const std::vector<TableSyncStat>& results, std::chrono::nanoseconds took);

// The heartbeat: one SQL connection kept across iterations and a count of consecutive failures,
// reported on the 1st, 11th, 21st, ... of them.
class Heartbeat {
 public:
  struct Env {
    std::function<kvoril_config::Config()> snapshot;
    std::function<PrimaryConnection(const kvoril_config::WitnessConfig&)> connect;
    std::function<void(std::string_view)> log;
    std::function<std::uint64_t()> wall_ms;
  };
  explicit Heartbeat(Env env) : env_(std::move(env)) {}

  // One iteration without its pause; false once witness.enabled is off (the thread ends). The
  // pause to take afterwards is in `pause`.
  bool beat(std::chrono::seconds& pause);
  std::uint64_t failures() const { return failures_; }

 private:
  Env env_;
  std::unique_ptr<PrimarySql> connection_;
  std::uint64_t failures_ = 0;
};

// One iteration of the pull loop without its pause: runs the cycle, logs its outcome and, only
// after a success, stores the wall time into the context's last_pull_at_ms.
void pull_iteration(shared::Context& ctx, const kvoril_config::Config& config,
                    const std::function<std::expected<std::vector<TableSyncStat>, std::string>(
                        const kvoril_config::WitnessConfig&)>& cycle,
                    const std::function<void(std::string_view)>& log,
                    const std::function<std::uint64_t()>& wall_ms);

// Starts the heartbeat thread, detached.
void spawn_heartbeat(std::shared_ptr<shared::Context> ctx);

// Checks the configuration and starts both threads on an enabled standalone witness; nothing on
// any other server. The only error is "failed to spawn thread", which stops start-up.
std::expected<void, std::string> spawn_if_enabled(std::shared_ptr<shared::Context> ctx);

}  // namespace kvoril_server::witness_pull
