/*
 * Ticks the jobs of a standalone server. A pass copies the job names, then loads each definition
 * and schedule again and hands them to the engine's tick_job, which reaches the Database through
 * LocalJobHost. The earliest due time seen in the pass sets the length of the pause after it. No
 * guard may be held around tick_job, since the host's methods lock for themselves.
 */
#include "kvoril_server/duties/job_ticker.h"

#include <limits>

#include "kvoril_auth/rbac.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/job/job_call.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/job/tick.h"
#include "kvoril_engine/job/ticker_pause.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_server/duties/lane_start.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::jobs {
namespace {

namespace names = kvoril_engine::names;
using kvoril_engine::EngineError;
using kvoril_engine::job::Document;
using kvoril_engine::job::EResult;
using kvoril_engine::job::QueryOutput;

EngineError poisoned() { return EngineError::cluster("server lock poisoned"); }

// The caller must hold a side of the Database lock for as long as this runs.
std::optional<Document> state_of(const kvoril_engine::exec::Database& db, std::string_view table,
                                 std::string_view job) {
  return db.get_internal(table, state_key(job));
}

void server_log(const std::string& line) { kvoril_types::slog::server_log(line); }

// The clock is unsigned, so a reading above the signed maximum is capped before the cast: 2^63
// gives 2^63 - 1 and not a negative time.
std::int64_t wall_now(const kvoril_storage::hlc::WallClock& wall) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(wall(), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::vector<std::uint8_t> state_key(std::string_view job) {
  return kvoril_engine::job::state_row_key(job);
}

EResult<std::optional<Document>> LocalJobHost::read_state(std::string_view table,
                                                          std::string_view job) {
  // A lock that cannot be taken reads as "no state row" here, not as an error. A tick that goes on
  // to write still gets the error from cas_state.
  auto guard = lock_.try_read();
  if (!guard) return std::optional<Document>();
  return state_of(***guard, table, job);
}

EResult<bool> LocalJobHost::cas_state(std::string_view table, std::string_view job,
                                      const StateUpdate& update) {
  // The write side is held from the read to the put, so no other writer can change the row in
  // between. For the same reason `update` runs under the lock and must not take it again.
  auto guard = lock_.try_write();
  if (!guard) return std::unexpected(poisoned());
  auto& db = ***guard;
  std::optional<Document> next = update(state_of(db, table, job));
  // An empty result means `update` declined the row it was shown: nothing is written, and false
  // sets this apart from a failure.
  if (!next) return false;
  KV_TRY(kvoril_engine::exec::put_internal(db, table, state_key(job), *next));
  return true;
}

EResult<void> LocalJobHost::append(std::string_view table, Document row) {
  // The key comes from the row itself and is built before locking, which keeps the write side for
  // the put alone.
  const std::vector<std::uint8_t> key = kvoril_engine::job::run_row_key(row);
  auto guard = lock_.try_write();
  if (!guard) return std::unexpected(poisoned());
  return kvoril_engine::exec::put_internal(***guard, table, key, row);
}

EResult<std::pair<QueryOutput, kvoril_engine::proc::RunEffects>> LocalJobHost::call(
    const kvoril_engine::catalog::JobDef& def, const kvoril_engine::job::RunContext& context) {
  // The definer must hold every privilege the run needs, and each procedure's own definer what
  // that procedure's statements need; both are looked at again at every run.
  std::optional<EngineError> refused;
  {
    // This guard must end with the block: the run below locks the same Database for its
    // statements, and a write would wait on a read side still held here.
    auto guard = lock_.try_read();
    if (!guard) return std::unexpected(poisoned());
    refused = kvoril_engine::job::job_refusal(
        (***guard).catalog(), def,
        [&](std::string_view user, std::string_view kind, std::string_view table) {
          const auto privilege = kvoril_auth::rbac::privilege_from_name(kind);
          return !privilege || ctx_.allowed_on_canonical_table(user, *privilege, table);
        });
  }
  if (refused) return std::unexpected(std::move(*refused));
  // An already armed meter (a caller's) stays as it is and the run goes under it.
  auto armed = kvoril_engine::scan_meter::arm_ms(def.budget_rows, 0, def.timeout_ms);
  // `armed` stays in scope until the return, so the row budget and the timeout span the whole run.
  LocalProcHost host(lock_);
  return kvoril_engine::job::run_call_text(def.call, names::split(context.job).first, context,
                                           host);
}

EResult<std::vector<Document>> LocalJobHost::read_events(std::string_view log_table,
                                                         std::optional<std::string_view> after,
                                                         std::size_t limit) {
  // Built before locking, so a query that cannot be made returns its error without touching the
  // Database.
  auto query = KV_TRY(kvoril_engine::job::events_query(log_table, after, limit));
  auto guard = lock_.try_read();
  if (!guard) return std::unexpected(poisoned());
  auto out = KV_TRY((***guard).execute_read_statement(std::move(query)));
  return kvoril_engine::job::rows_as_documents(out);
}

Pass tick_pass(shared::Context& ctx, const kvoril_storage::hlc::WallClock& wall, const Log& log) {
  Pass pass;
  auto& out = pass.outcomes;
  shared::LocalBackend* local = ctx.backend().as_local();
  if (local == nullptr) return pass;
  auto& lock = local->lock();
  // The names are copied out so that the lock is free while jobs run. A job created after this
  // point is first seen in the next pass.
  std::vector<std::tuple<std::string, std::string, std::string>> listed;
  {
    auto guard = lock.try_read();
    if (!guard) return pass;
    listed = kvoril_engine::exec::job_names(***guard);
  }
  for (const auto& [stored, database, bare] : listed) {
    std::optional<kvoril_engine::catalog::JobDef> def;
    std::optional<kvoril_engine::schedule::Schedule> schedule;
    {
      // One guard covers both reads, so the definition and the schedule belong to the same state
      // of the catalog. If the lock fails here, the pass ends early but keeps the outcomes
      // gathered so far.
      auto guard = lock.try_read();
      if (!guard) return pass;
      def = kvoril_engine::exec::job_def(***guard, stored);
      schedule = kvoril_engine::exec::job_schedule_of(***guard, stored);
    }
    // A job dropped since the names were listed is passed over without a log line.
    if (!def || !schedule) continue;
    LocalJobHost host(lock, ctx);
    kvoril_engine::job::DueWatch watch(host);
    // Read for each job and not once a pass, because the ticks before it may have taken a while.
    const std::int64_t now = wall_now(wall);
    auto ticked = kvoril_engine::job::tick_job(watch, stored, *def, *schedule,
                                               kvoril_engine::job::state_table_of(database),
                                               kvoril_engine::job::runs_table_of(database), now);
    // Keeps the minimum, and does so before looking at the result, so a failed tick can still set
    // the next wake-up. Due times of 9000, none and 7000 leave 7000.
    if (auto due = watch.due_after(now); due && (!pass.earliest_due || *due < *pass.earliest_due)) {
      pass.earliest_due = due;
    }
    if (ticked) {
      // Only the bare name is kept, so jobs of the same name in two databases give two entries
      // that look alike.
      out.emplace_back(bare, *ticked);
    } else {
      log("kvoril: job " + bare + " tick failed: " + ticked.error().to_string());
    }
  }
  return pass;
}

std::vector<std::pair<std::string, Outcome>> tick_once(shared::Context& ctx,
                                                       const kvoril_storage::hlc::WallClock& wall,
                                                       const Log& log) {
  return tick_pass(ctx, wall, log).outcomes;
}

std::vector<std::pair<std::string, Outcome>> tick_once(shared::Context& ctx) {
  return tick_once(ctx, kvoril_storage::hlc::now_wall_ms, server_log);
}

void ticker_loop(shared::Context& ctx, const kvoril_storage::hlc::WallClock& wall,
                 const Sleep& sleep, const Log& log) {
  for (;;) {
    const Pass pass = tick_pass(ctx, wall, log);
    // The clock is read again after the pass, so time spent ticking shortens the pause: with a job
    // due at 10000 and a pass ending at 9400, 600 ms remain.
    if (!sleep(kvoril_engine::job::pause_before_next_pass(pass.earliest_due, wall_now(wall)))) {
      return;
    }
  }
}

std::expected<void, std::string> spawn(std::shared_ptr<shared::Context> ctx) {
  if (ctx->backend().is_cluster()) return {};
  // The thread holds its own share of the context, which keeps the context alive for as long as
  // the loop runs.
  return start_detached([ctx = std::move(ctx)] {
    kvoril_engine::job::TickerWake wake;
    ticker_loop(
        *ctx, kvoril_storage::hlc::now_wall_ms,
        [&wake](std::chrono::milliseconds pause) {
          (void)wake.wait_for(pause);
          // Whether the wait ran out or was cut short makes no difference: either way the next
          // pass looks at every job again.
          return true;
        },
        server_log);
  });
}

}  // namespace kvoril_server::jobs
