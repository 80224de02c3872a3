// The cluster job host, the scheduler thread and the node's job, procedure-call and stream-log
// operations.

#include "kvoril_cluster/jobs/job_host.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/jobs/proc_hosts.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/job/job_call.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/job/tick.h"
#include "kvoril_engine/job/ticker_pause.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::jobs {
namespace {

namespace names = kvoril_engine::names;
using kvoril_engine::EngineError;
using kvoril_types::value::Value;

constexpr std::uint8_t kOne = static_cast<std::uint8_t>(node::ConsistencyByte::One);
constexpr std::uint8_t kQuorum = static_cast<std::uint8_t>(node::ConsistencyByte::Quorum);
// The limit is exclusive: late_run_line stays silent for a run exactly 60,000 ms late.
constexpr std::int64_t kLateMs = 60'000;
// How often the pause between passes looks whether the node is still there.
constexpr auto kPauseStep = std::chrono::milliseconds(100);

EngineError lock_poisoned() { return EngineError::cluster("local lock poisoned"); }

void server_log_line(const std::string& line) { kvoril_types::slog::server_log(line); }

// Clamps before the cast, so an unsigned clock value above the signed maximum does not turn into a
// negative time.
std::int64_t wall_now_ms() {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      kvoril_storage::hlc::now_wall_ms(),
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

// Either guard alone is enough to hold a due run back; job_tick_at counts the resulting Held
// outcome in jobs_deferred.
bool NodeJobHost::permit() {
  return node_->memory_guard.over.load(std::memory_order_acquire) ||
         node_->disk_guard.blocked.load(std::memory_order_acquire);
}

// A job without a state row gives an empty optional, which is a success; only a failed read is an
// error. leave_to_preferred relies on both cases being visible, and leaves each to the runner.
job::EResult<std::optional<job::Document>> NodeJobHost::read_state(std::string_view table,
                                                                   std::string_view job) {
  auto rows = KV_TRY(node_->point_get(table, job::state_row_key(job), kQuorum));
  if (rows.empty()) return std::optional<job::Document>();
  return std::optional<job::Document>(std::move(rows.front().second));
}

// The callback sees the current row, or nothing when there is none, and its answer decides the
// change. The decision therefore rests on the row passed in here and not on an earlier read_state.
job::EResult<bool> NodeJobHost::cas_state(std::string_view table, std::string_view job,
                                          const StateUpdate& update) {
  return node_->cas_update_row(
      table, job::state_row_key(job),
      [&](const std::optional<job::Document>& current)
          -> node::Node::EResult<std::optional<job::Document>> { return update(current); },
      kQuorum);
}

job::EResult<void> NodeJobHost::append(std::string_view table, job::Document row) {
  exec::Coordinator coordinator(node_, kQuorum);
  // The key is derived from the row itself, so the fields it is made of must be filled in before
  // append is called.
  return coordinator.put(table, job::run_row_key(row), row);
}

job::EResult<std::pair<job::QueryOutput, kvoril_engine::proc::RunEffects>> NodeJobHost::call(
    const kvoril_engine::catalog::JobDef& def, const job::RunContext& context) {
  // Without an installed authorizer the run goes ahead unchecked; with one, a refusal returns
  // before any statement of the procedure runs.
  if (auto authorizer = node_->job_authorizer()) {
    std::optional<EngineError> refused;
    {
      // The read lock covers only the catalog check and is released before the procedure starts,
      // so the run does not hold it while its own statements execute. An unreadable catalog
      // refuses the run.
      auto guard = node_->db().try_read();
      if (!guard) return std::unexpected(lock_poisoned());
      refused = job::job_refusal((***guard).catalog(), def, *authorizer);
    }
    if (refused) return std::unexpected(std::move(*refused));
  }
  // A meter the caller armed already stays as it is and the run goes under it.
  auto armed = kvoril_engine::scan_meter::arm_ms(def.budget_rows, 0, def.timeout_ms);
  // The local from arm_ms stays in scope until this call returns, so the job's row budget and
  // timeout cover the whole run.
  return node_->run_job_call(database_, def.call, context);
}

bool leave_to_preferred(NodeJobHost& host, std::string_view job,
                        const kvoril_engine::catalog::JobDef& def, std::string_view state_table,
                        std::int64_t now) {
  // Both cases return before the state read, so stream jobs and the preferred member do not pay
  // for an extra quorum read here.
  if (def.stream || host.prefers(job)) return false;
  auto state = host.read_state(state_table, job);
  // Unknown state: the runner reads it again and reports what it finds.
  if (!state || !*state) return false;
  // This member ran the job last (the finish of a run names its runner the owner; the member
  // that only initialised the row has no run behind it): it has taken the job over and keeps it.
  const Value* owner = (*state)->get("owner");
  if (owner != nullptr && owner->get_string() != nullptr &&
      *owner->get_string() == host.node_id() && (*state)->get("last_run") != nullptr) {
    return false;
  }
  const Value* next = (*state)->get("next_run");
  // Without a usable due time there is no slot to leave to anyone, so the runner decides.
  if (next == nullptr) return false;
  // The due time may be stored as a timestamp or as a plain integer; both are taken as
  // milliseconds.
  std::optional<std::int64_t> due;
  if (const std::int64_t* ms = next->get_timestamp()) due = *ms;
  if (const std::int64_t* ms = next->get_int()) due = *ms;
  if (!due) return false;
  // Not due yet: the runner answers that itself.
  return now >= *due && now - *due < job::run_lease_ms(def);
}

// All three conditions must hold: the job ran, it skipped at least one tick and it was over the
// limit. A long-interval job that is 90 s late within a single tick therefore logs nothing.
std::optional<std::string> late_run_line(std::string_view job, const job::Outcome& outcome) {
  if (outcome.kind != job::Outcome::Kind::Ran || outcome.missed < 1 || outcome.lag_ms <= kLateMs) {
    return std::nullopt;
  }
  // Whole seconds are printed, rounded down: a lag of 90,500 ms reads as 90s.
  return "kvoril: job " + std::string(job) + " ran " + std::to_string(outcome.lag_ms / 1000) +
         "s late after skipping " + std::to_string(outcome.missed) +
         " tick(s); it is not keeping up";
}

}  // namespace kvoril_cluster::jobs

namespace kvoril_cluster::node {

void Node::set_job_authorizer(JobAuthorizer authorizer) {
  // Built before the slot is locked: nothing that can fail runs under it, so the slot is never
  // poisoned and a run never goes without the installed check.
  auto installed = std::make_shared<const JobAuthorizer>(std::move(authorizer));
  auto slot = job_authorizer_.try_lock();
  if (!slot) return;
  **slot = std::move(installed);
}

// Returns shared ownership, so a check already under way keeps its authorizer alive while
// set_job_authorizer puts another in the slot.
std::shared_ptr<const Node::JobAuthorizer> Node::job_authorizer() {
  auto slot = job_authorizer_.try_lock();
  if (!slot) return nullptr;
  return **slot;
}

// The first replica the ring names for the encoded job name is the preferred member. job_tick_at
// passes the bare name, so jobs of the same name in two databases prefer the same member.
bool Node::is_primary_for_job(std::string_view job) {
  const Bytes key = kvoril_types::value::Value::from_string(std::string(job)).encode_key();
  auto topo = topo_.try_read();
  // With the topology unreadable the member does not count as preferred, so leave_to_preferred
  // falls back on the state row.
  if (!topo) return false;
  const std::vector<NodeId> first = (*topo)->ring.replicas_for(key, 1);
  // An empty ring makes this member the preferred one, so the job is not left without any.
  return first.empty() || first.front() == id_;
}

Node::JobOutcomes Node::job_tick_once() {
  return job_tick_at(jobs::wall_now_ms(), jobs::server_log_line);
}

Node::JobOutcomes Node::job_tick_at(std::int64_t now_ms,
                                    const std::function<void(const std::string&)>& log) {
  std::optional<std::int64_t> earliest_due;
  return job_tick_at(now_ms, log, earliest_due);
}

// Makes one pass over all jobs at the given time. A job that fails, is skipped or has vanished
// does not stop the ones after it.
Node::JobOutcomes Node::job_tick_at(std::int64_t now_ms,
                                    const std::function<void(const std::string&)>& log,
                                    std::optional<std::int64_t>& earliest_due) {
  namespace job = kvoril_engine::job;
  JobOutcomes out;
  // Cleared before anything can return, so a caller reusing the variable never sees the due time
  // of an earlier pass.
  earliest_due.reset();
  std::vector<std::tuple<std::string, std::string, std::string>> listed;
  {
    auto guard = db_.try_read();
    if (!guard) return out;
    // Only the names are copied under the lock. Each job then takes the lock again briefly, so it
    // is not held while a job runs.
    listed = kvoril_engine::exec::job_names(***guard);
  }
  for (const auto& [stored, database, bare] : listed) {
    std::optional<kvoril_engine::catalog::JobDef> def;
    std::optional<kvoril_engine::schedule::Schedule> schedule;
    {
      auto guard = db_.try_read();
      if (guard) {
        def = kvoril_engine::exec::job_def(***guard, stored);
        if (def) schedule = kvoril_engine::exec::job_schedule_of(***guard, stored);
      }
    }
    // The job was dropped since the names were listed, or the lock could not be had; it is passed
    // over without an outcome.
    if (!def) continue;
    if (!schedule) {
      log("kvoril: job " + bare + " has an unusable schedule; it will not run");
      continue;
    }
    jobs::NodeJobHost host(database, shared_from_this());
    // This check comes before the watch is created, so a slot left to another member adds nothing
    // to earliest_due.
    if (jobs::leave_to_preferred(host, bare, *def, job::state_table_of(database), now_ms)) {
      out.emplace_back(bare, job::Outcome::skipped());
      continue;
    }
    // The watch stands between the runner and the host, and is asked afterwards for the job's next
    // due time.
    job::DueWatch watch(host);
    auto ticked = job::tick_job(watch, stored, *def, *schedule, job::state_table_of(database),
                                job::runs_table_of(database), now_ms);
    // Taken before the tick's result is looked at, so a failed tick can still contribute. With
    // jobs due 3,000 and 2,000 ms ahead, the pass reports the one 2,000 ms ahead.
    if (auto due = watch.due_after(now_ms); due && (!earliest_due || *due < *earliest_due)) {
      earliest_due = due;
    }
    // A failed tick is only logged; it gets no outcome and no counter, unlike a run that took
    // place and failed, which counts in jobs_failed.
    if (!ticked) {
      log("kvoril: job " + bare + " tick failed: " + ticked.error().to_string());
      continue;
    }
    switch (ticked->kind) {
      case job::Outcome::Kind::Held:
        counters.jobs_deferred.fetch_add(1);
        break;
      case job::Outcome::Kind::Ran:
        (ticked->failed ? counters.jobs_failed : counters.jobs_ok).fetch_add(1);
        if (auto line = jobs::late_run_line(bare, *ticked)) log(*line);
        break;
      default:
        break;
    }
    out.emplace_back(bare, *ticked);
  }
  return out;
}

void Node::spawn_job_scheduler() {
  // The thread holds only a weak pointer, so the scheduler does not keep the node alive.
  std::weak_ptr<Node> weak = weak_from_this();
  std::thread thread = base::spawn("kvoril-jobs", [weak] {
    auto alive = [&weak] {
      auto node = weak.lock();
      return node && !node->is_stopping();
    };
    kvoril_engine::job::TickerWake wake;
    for (;;) {
      std::optional<std::int64_t> earliest_due;
      {
        // The strong pointer lives for this block only: the node cannot go away during a pass, yet
        // can be released during the pause.
        auto node = weak.lock();
        if (!node || node->is_stopping()) return;
        (void)node->job_tick_at(jobs::wall_now_ms(), jobs::server_log_line, earliest_due);
      }
      // The clock is read again, so the time the pass took is allowed for in the pause.
      const auto pause =
          kvoril_engine::job::pause_before_next_pass(earliest_due, jobs::wall_now_ms());
      // The last step is cut to what is left: a pause of 250 ms waits 100, 100 and 50. A wake ends
      // the pause early, and a stopping node is noticed after each step.
      for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += jobs::kPauseStep) {
        if (wake.wait_for(std::min(jobs::kPauseStep, pause - waited))) break;
        if (!alive()) return;
      }
      // Needed as well as the check in the loop, which a wake or a zero pause bypasses.
      if (!alive()) return;
    }
  });
  threads_.lock()->push_back(std::move(thread));
}

// The body's statements go through a coordinator at QUORUM, whatever level other sessions use.
Node::EResult<std::pair<kvoril_engine::result::QueryOutput, kvoril_engine::proc::RunEffects>>
Node::run_job_call(std::string_view database, std::string_view call_text,
                   const kvoril_engine::job::RunContext& context) {
  exec::Coordinator coordinator(shared_from_this(), jobs::kQuorum);
  jobs::NodeProcHost host(*this, coordinator);
  return kvoril_engine::job::run_call_text(call_text, database, context, host);
}

// Reads at ONE, so the answer can lag behind a write that other replicas already hold. Only events
// after the given id are returned, at most limit of them; without an id the read starts at the
// beginning of the log.
Node::EResult<std::vector<kvoril_types::value::Document>> Node::stream_events_after(
    std::string_view log_table, std::optional<std::string_view> after, std::size_t limit) {
  auto query = KV_TRY(kvoril_engine::job::events_query(log_table, after, limit));
  exec::Coordinator coordinator(shared_from_this(), jobs::kOne);
  auto out = KV_TRY(kvoril_engine::exec::run(query, coordinator));
  return kvoril_engine::job::rows_as_documents(out);
}

// Asks the local database under its read lock without a coordinator, so columns found only in rows
// of other members do not appear.
Node::EResult<std::vector<std::string>> Node::wildcard_stream_columns(
    std::string_view table, const kvoril_sql::ast::Expr* filter) {
  auto guard = db_.try_read();
  if (!guard) return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
  return (***guard).wildcard_stream_columns(table, filter);
}

}  // namespace kvoril_cluster::node
