#pragma once
// The standalone job ticker: one thread that ticks every job of every database once a pass, and
// waits after a pass until the earliest job is due (100 ms to 5 s, cut short by CREATE JOB), and
// LocalJobHost, through which a tick reaches the local Database.
// Each host operation takes its side of the Database lock for itself alone; a tick runs with no
// lock held, and the procedure a run calls takes the lock statement by statement. A cluster node
// runs its own scheduler instead, so neither does anything there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/job/job.h"
#include "kvoril_server/context.h"
#include "kvoril_server/duties/local_proc_host.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_server::jobs {

using kvoril_engine::job::Outcome;
using Log = std::function<void(const std::string&)>;
// Sleeps for the pause; false ends the loop (tests only: the server's sleep never does).
using Sleep = std::function<bool(std::chrono::milliseconds)>;

class LocalJobHost final : public kvoril_engine::job::JobHost {
 public:
  using DatabaseLock = LocalProcHost::DatabaseLock;
  LocalJobHost(DatabaseLock& lock, shared::Context& ctx) : lock_(lock), ctx_(ctx) {}

  std::string node_id() override { return "local"; }
  bool prefers(std::string_view) override { return true; }
  bool permit() override { return false; }
  kvoril_engine::job::EResult<std::optional<kvoril_engine::job::Document>> read_state(
      std::string_view table, std::string_view job) override;
  kvoril_engine::job::EResult<bool> cas_state(std::string_view table, std::string_view job,
                                              const StateUpdate& update) override;
  kvoril_engine::job::EResult<void> append(std::string_view table,
                                           kvoril_engine::job::Document row) override;
  kvoril_engine::job::EResult<
      std::pair<kvoril_engine::job::QueryOutput, kvoril_engine::proc::RunEffects>>
  call(const kvoril_engine::catalog::JobDef& def,
       const kvoril_engine::job::RunContext& context) override;
  kvoril_engine::job::EResult<std::vector<kvoril_engine::job::Document>> read_events(
      std::string_view log_table, std::optional<std::string_view> after,
      std::size_t limit) override;

 private:
  DatabaseLock& lock_;
  shared::Context& ctx_;
};

// The key of a job's state row: the encoding of [job].
std::vector<std::uint8_t> state_key(std::string_view job);

// One pass over all jobs: (bare name, outcome) of every tick that returned, in the order ticked.
// A tick that fails is logged "kvoril: job <bare> tick failed: <error>".
std::vector<std::pair<std::string, Outcome>> tick_once(shared::Context& ctx,
                                                       const kvoril_storage::hlc::WallClock& wall,
                                                       const Log& log);
std::vector<std::pair<std::string, Outcome>> tick_once(shared::Context& ctx);

// One pass as tick_once, with the earliest next_run that lies ahead of its tick.
struct Pass {
  std::vector<std::pair<std::string, Outcome>> outcomes;
  std::optional<std::int64_t> earliest_due;
};
Pass tick_pass(shared::Context& ctx, const kvoril_storage::hlc::WallClock& wall, const Log& log);

// Passes until `sleep` answers false; the first pass runs at once, and each pause runs to the
// earliest due job (pause_before_next_pass).
void ticker_loop(shared::Context& ctx, const kvoril_storage::hlc::WallClock& wall,
                 const Sleep& sleep, const Log& log);

// Starts the ticker thread on a standalone server; does nothing on a cluster node.
std::expected<void, std::string> spawn(std::shared_ptr<shared::Context> ctx);

}  // namespace kvoril_server::jobs
