/*
 * Runs scheduled jobs on a server that is not in cluster mode. A detached loop makes one pass
 * after another over the listed jobs and hands each one to tick_job together with a LocalJobHost.
 * Through that host a tick reads and updates job state, appends run rows, calls the job's
 * procedure and reads events. The host methods take the database lock themselves, so the pass must
 * not hold it while a job is ticked.
 */
#include "kvoril_server/job_ticker.h"

#include <limits>

#include "kvoril_auth/rbac.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/job/tick.h"
#include "kvoril_engine/proc/interpreter.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_server/lane_start.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::jobs {
namespace {

namespace ast = kvoril_sql::ast;
namespace names = kvoril_engine::names;
using kvoril_engine::EngineError;
using kvoril_engine::job::Document;
using kvoril_engine::job::EResult;
using kvoril_engine::job::QueryOutput;
using kvoril_types::value::Value;

EngineError poisoned() { return EngineError::cluster("server lock poisoned"); }

std::optional<Document> state_of(const kvoril_engine::exec::Database& db, std::string_view table,
                                 std::string_view job) {
  return db.get_internal(table, state_key(job));
}

// The key is the encoding of a one-element array. A row without an id is keyed by null.
std::vector<std::uint8_t> run_key(const Document& run) {
  const Value* id = run.get("id");
  std::vector<std::uint8_t> key;
  Value::from_array({id != nullptr ? *id : Value::null()}).encode_into(key);
  return key;
}

void server_log(const std::string& line) { kvoril_types::slog::server_log(line); }

std::int64_t wall_now(const kvoril_storage::hlc::WallClock& wall) {
  // The clock is unsigned, so it is capped at the signed maximum; a larger value would turn
  // negative in the cast.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(wall(), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::vector<std::uint8_t> state_key(std::string_view job) {
  return kvoril_engine::job::state_row_key(job);
}

EResult<std::optional<Document>> LocalJobHost::read_state(std::string_view table,
                                                          std::string_view job) {
  auto guard = lock_.try_read();
  // A lock that cannot be taken reads as no state here, whereas the writing methods return an
  // error.
  if (!guard) return std::optional<Document>();
  return state_of(***guard, table, job);
}

// Reads, decides and writes under a single write lock, so no other writer can come between. The
// callback gets the current state, and returning nothing declines the change: nothing is written
// and the result is false. It must not call this host, whose methods take the same lock.
EResult<bool> LocalJobHost::cas_state(std::string_view table, std::string_view job,
                                      const StateUpdate& update) {
  auto guard = lock_.try_write();
  if (!guard) return std::unexpected(poisoned());
  auto& db = ***guard;
  std::optional<Document> next = update(state_of(db, table, job));
  if (!next) return false;
  KV_TRY(kvoril_engine::exec::put_internal(db, table, state_key(job), *next));
  return true;
}

EResult<void> LocalJobHost::append(std::string_view table, Document row) {
  const std::vector<std::uint8_t> key = run_key(row);
  auto guard = lock_.try_write();
  if (!guard) return std::unexpected(poisoned());
  return kvoril_engine::exec::put_internal(***guard, table, key, row);
}

EResult<std::pair<QueryOutput, kvoril_engine::proc::RunEffects>> LocalJobHost::call(
    const kvoril_engine::catalog::JobDef& def, const kvoril_engine::job::RunContext& context) {
  // The definer must hold every privilege the procedure's statements need.
  std::vector<std::pair<std::string, std::string>> footprint;
  {
    // The lock is held only while the footprint is copied out; the checks and the run come after
    // its release.
    auto guard = lock_.try_read();
    if (!guard) return std::unexpected(poisoned());
    const auto [database, name] = names::split(def.procedure);
    footprint = (***guard).procedure_footprint(name, database).value_or(decltype(footprint){});
  }
  for (const auto& [kind, table] : footprint) {
    const auto privilege = kvoril_auth::rbac::privilege_from_name(kind);
    if (!privilege) continue;
    // The rights that count are those of the job's definer, since a scheduled run has no calling
    // user.
    if (!ctx_.allowed_on_canonical_table(def.definer, *privilege, table)) {
      return std::unexpected(EngineError::constraint("job runs as '" + def.definer +
                                                     "', which lacks " + kind + " on " +
                                                     std::string(names::split(table).second)));
    }
  }
  // An already armed meter (a caller's) stays as it is and the run goes under it.
  auto armed = kvoril_engine::scan_meter::arm_ms(def.budget_rows, 0, def.timeout_ms);
  auto parsed = kvoril_sql::parser::parse(def.call);
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
  // Unqualified names in the call are resolved against the job's own database, which is the first
  // part of its stored name.
  names::resolve_statement(*parsed, names::split(context.job).first);
  const auto* call = parsed->get_if<ast::Call>();
  if (call == nullptr) {
    return std::unexpected(EngineError::constraint("job " + context.job + " does not name a CALL"));
  }
  const kvoril_engine::job::Bindings bindings = context.bindings();
  std::vector<ast::Expr> args = call->args;
  // Run values are put into a copy of the arguments before evaluation, because eval_call_args is
  // not given the bindings.
  for (auto& arg : args) kvoril_sql::bind::mutate_expr(arg, bindings);
  std::vector<Value> values =
      KV_TRY(kvoril_engine::proc::eval_call_args(args, names::split(call->name).second));
  LocalProcHost host(lock_);
  return kvoril_engine::proc::call_measured(call->name, std::move(values), host, bindings);
}

EResult<std::vector<Document>> LocalJobHost::read_events(std::string_view log_table,
                                                         std::optional<std::string_view> after,
                                                         std::size_t limit) {
  // The names go into the tree, never into SQL text.
  auto parsed = kvoril_sql::parser::parse("SELECT id, op, k, ts, doc, old FROM t ORDER BY id");
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
  // The text parsed above is a fixed SELECT, so get_if cannot return null here.
  auto& select = *parsed->get_if<ast::Select>();
  // Already the stored name: resolving it again would split a name that holds a full stop.
  select.from = std::string(log_table);
  select.limit = limit;
  // The cursor is a single id because the query orders by id alone; reading goes on after that
  // event.
  if (after)
    select.after =
        std::vector<ast::Expr>{ast::Expr::literal(Value::from_string(std::string(*after)))};
  // The lambda limits the lock to the query itself, so it is free again while the rows are turned
  // into documents.
  EResult<QueryOutput> out = [&]() -> EResult<QueryOutput> {
    auto guard = lock_.try_read();
    if (!guard) return std::unexpected(poisoned());
    return (***guard).execute_read_statement(std::move(*parsed));
  }();
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<Document> events;
  const auto* rows = out->rows_value();
  if (rows == nullptr) return events;
  for (const auto& row : rows->rows) {
    Document doc;
    for (std::size_t i = 0; i < rows->columns.size() && i < row.size(); ++i) {
      doc.insert(rows->columns[i], row[i]);
    }
    events.push_back(std::move(doc));
  }
  return events;
}

// Makes one pass and returns the outcome of each job whose tick succeeded. A failed tick is logged
// and the pass goes on with the next job. A backend that is not local gives an empty result.
std::vector<std::pair<std::string, Outcome>> tick_once(shared::Context& ctx,
                                                       const kvoril_storage::hlc::WallClock& wall,
                                                       const Log& log) {
  std::vector<std::pair<std::string, Outcome>> out;
  shared::LocalBackend* local = ctx.backend().as_local();
  if (local == nullptr) return out;
  auto& lock = local->lock();
  std::vector<std::tuple<std::string, std::string, std::string>> listed;
  {
    auto guard = lock.try_read();
    if (!guard) return out;
    listed = kvoril_engine::exec::job_names(***guard);
  }
  for (const auto& [stored, database, bare] : listed) {
    std::optional<kvoril_engine::catalog::JobDef> def;
    std::optional<kvoril_engine::schedule::Schedule> schedule;
    {
      // Definition and schedule are read under one guard, so they belong to the same state of the
      // database.
      auto guard = lock.try_read();
      if (!guard) return out;
      def = kvoril_engine::exec::job_def(***guard, stored);
      schedule = kvoril_engine::exec::job_schedule_of(***guard, stored);
    }
    // The lock was released after listing, so a job may have been dropped since; it is then passed
    // over.
    if (!def || !schedule) continue;
    LocalJobHost host(lock, ctx);
    auto ticked = kvoril_engine::job::tick_job(
        host, stored, *def, *schedule, kvoril_engine::job::state_table_of(database),
        kvoril_engine::job::runs_table_of(database), wall_now(wall));
    if (ticked) {
      out.emplace_back(bare, *ticked);
    } else {
      log("kvoril: job " + bare + " tick failed: " + ticked.error().to_string());
    }
  }
  return out;
}

std::vector<std::pair<std::string, Outcome>> tick_once(shared::Context& ctx) {
  return tick_once(ctx, kvoril_storage::hlc::now_wall_ms, server_log);
}

// The first pass runs before any pause, and the loop ends when sleep returns false. The pause
// starts after a pass finishes, so passes of one loop never overlap and a long pass delays the
// next.
void ticker_loop(shared::Context& ctx, const kvoril_storage::hlc::WallClock& wall,
                 const Sleep& sleep, const Log& log) {
  do {
    (void)tick_once(ctx, wall, log);
  } while (sleep(kPassPause));
}

std::expected<void, std::string> spawn(std::shared_ptr<shared::Context> ctx) {
  // In cluster mode no thread is started, and this still counts as success.
  if (ctx->backend().is_cluster()) return {};
  // The thread owns a share of the context, which keeps it alive for as long as the loop runs.
  return start_detached([ctx = std::move(ctx)] {
    ticker_loop(*ctx, kvoril_storage::hlc::now_wall_ms, sleep_and_go_on, server_log);
  });
}

}  // namespace kvoril_server::jobs
