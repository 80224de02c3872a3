// The statement dispatcher: every statement kind to its handler, data statements to the runner.

#include "kvoril_engine/exec/db/dispatch.h"

#include <algorithm>
#include <limits>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/db/read_view.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/ddl/alter_table.h"
#include "kvoril_engine/exec/ddl/describe.h"
#include "kvoril_engine/exec/ddl/index_ddl.h"
#include "kvoril_engine/exec/ddl/show_catalog.h"
#include "kvoril_engine/exec/ddl/table_ddl.h"
#include "kvoril_engine/exec/ddl/users.h"
#include "kvoril_engine/exec/ops/backup.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/exec/plan/explain.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/exec/write/index_backfill.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/job/trigger_ddl.h"
#include "kvoril_engine/proc/proc_ddl.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/stream/stream_ddl.h"
#include "kvoril_engine/search/search_explain.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/search/search_suggest.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_sql/bind.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;
using Kind = ast::Statement::Kind;

// Refusal for the database statements. The exclusive path gives it for SHOW, CREATE, DROP and USE
// DATABASE; the read path gives it for SHOW DATABASES only, and the other three get kNotReadOnly
// there.
constexpr std::string_view kMultiDatabase = "database statements require a multi-database session";
constexpr std::string_view kNotReadOnly =
    "statement is not read-only; use the exclusive execution path";
constexpr std::string_view kBlanks = "                          ";  // 26

// A log sync that failed after the writes were applied.
struct DurabilityUnknownError {
  // Text of the failed sync, copied out of the original error so that this object can outlive it
  // inside the EngineError::storage value that durability_unknown builds.
  std::string cause;
  std::string to_string() const {
    return cause +
           "; the statement's changes are applied and visible, but whether they are durable is "
           "unknown";
  }
};

// Converts the unsigned wall clock to the signed milliseconds that resolve_now takes. The value is
// clamped because a plain cast would turn a reading of 2^63 into a negative time; with the clamp
// it becomes the largest int64 instead.
std::int64_t now_ms(const HlcClock& clock) {
  const std::uint64_t wall = clock.wall_ms();
  return wall > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(wall);
}

// Gives the SELECT back only if it has an AFTER clause and also the plain primary-key page shape;
// everything else yields null. run_data_statement uses it to refuse such pages inside a
// transaction, so an AFTER query of another shape is not refused there.
const ast::Select* pk_page_select(const ast::Statement& st) {
  const auto* sel = st.get_if<ast::Select>();
  return sel != nullptr && sel->after && plain_pk_page_shape(*sel) ? sel : nullptr;
}

EResult<QueryOutput> describe_statement(const Database& db, const ast::Statement::Describe& d) {
  // The sample and exact settings matter only to the full form; the plain form ignores them.
  auto rs = d.full ? describe_full(db, d.table, d.sample, d.exact) : describe(db, d.table);
  if (!rs) return std::unexpected(std::move(rs.error()));
  return QueryOutput::rows(std::move(*rs));
}

// INSERT, UPDATE and DELETE of a table that change streams watch.
bool writes_streamed_table(const Database& db, const ast::Statement& st) {
  // With no stream in the catalog the answer is known at once, so ordinary writes skip the
  // per-table lookup.
  if (db.catalog().streams.empty()) return false;
  // Points into the statement itself, so nothing is copied. It stays null for a statement that is
  // not an INSERT, UPDATE or DELETE, and the final test then gives false.
  const std::string* table = nullptr;
  if (const auto* ins = st.get_if<ast::Insert>()) table = &ins->table;
  if (const auto* upd = st.get_if<ast::Update>()) table = &upd->table;
  if (const auto* del = st.get_if<ast::Delete>()) table = &del->table;
  return table != nullptr && !stream::streams_on(db, *table).empty();
}

}  // namespace

// Each text carries its own verb, since the shared ending follows it directly: AlterTable gives
// "ALTER TABLE is not available in this build", while the time-series kinds need "are". Kinds
// without a case of their own get the general wording.
EngineError missing_handler(Kind kind) {
  std::string_view what;
  switch (kind) {
    case Kind::CreateTimeseriesTable:
    case Kind::CreateRollup:
      what = "time-series tables are";
      break;
    case Kind::AlterTable:
      what = "ALTER TABLE is";
      break;
    case Kind::Explain:
      what = "EXPLAIN is";
      break;
    case Kind::ShowTables:
    case Kind::ShowIndexes:
    case Kind::ShowStatus:
    case Kind::Describe:
    case Kind::ShowCreateTable:
      what = "SHOW TABLES, SHOW INDEXES, SHOW STATUS, DESCRIBE and SHOW CREATE TABLE are";
      break;
    default:
      what = "this statement is";
      break;
  }
  return EngineError::unsupported(std::string(what) + " not available in this build");
}

EngineError durability_unknown(const EngineError& cause) {
  // Prefers the wrapped source error, because the result is itself wrapped as a storage error
  // again; using the outer text would nest one wrapper's message in another. Without a source, the
  // error's own text is used.
  const error::WrappedError* inner = cause.source();
  return EngineError::storage(
      DurabilityUnknownError{inner != nullptr ? inner->to_string() : cause.to_string()});
}

std::expected<void, EngineError> sync_commits(
    const std::vector<kvoril_storage::engine::PendingCommit>& commits) {
  // Order matters: if the second of three commits fails, the first is synced, the third is not
  // attempted, and the caller gets an error. The error goes through durability_unknown because the
  // writes are visible by now and a plain failure would suggest that nothing had changed.
  for (const auto& c : commits) {
    if (auto s = c.sync(); !s) {
      return std::unexpected(durability_unknown(EngineError::storage(s.error())));
    }
  }
  return {};
}

std::expected<void, EngineError> sync_commits(const DeferredWrites& deferred) {
  auto synced = sync_commits(deferred.commits);
  // Served between the sync and the return, so a failed sync does not let the writer skip its
  // delay.
  deferred.delay.serve();
  return synced;
}

std::string quarantine_text(std::string_view stored, std::string_view damage) {
  return "table '" + std::string(stored) +
         "' is quarantined (files damaged at startup:" + std::string(kBlanks) +
         std::string(damage) + ") — restore its directory from a backup or" + std::string(kBlanks) +
         "wipe-resync this node, or DROP TABLE to discard it";
}

// Takes the statement by value because running it rewrites it: resolve_now fills in the current
// time, and that must not show in the caller's copy.
EResult<QueryOutput> Database::execute_statement(ast::Statement statement) {
  return run_statement(statement);
}

// Wraps execute_statement_inner with what belongs after a statement: a clearer error for
// quarantined tables, then queued backfills and embedding work. A failed statement returns before
// either kind of follow-up work, leaving the queues as they are.
EResult<QueryOutput> Database::run_statement(ast::Statement& statement) {
  auto out = execute_statement_inner(statement);
  if (!out) {
    if (out.error().kind() == EngineError::Kind::TableNotFound) {
      // For TableNotFound the error's text is compared as the table name.
      const std::string& name = out.error().text();
      for (const auto& [stored, damage] : quarantined_) {
        // A quarantined table is absent from the normal lookup, so it surfaces as not found. The
        // name may have been given in full or bare, so both the stored name and its second part
        // are compared. On a match the user learns that the table is damaged rather than missing.
        if (stored == name || names::split(stored).second == name) {
          return std::unexpected(EngineError::constraint(quarantine_text(stored, damage)));
        }
      }
    }
    return out;
  }
  // The inner call has returned, so its statement gate is already released when the backfills
  // start. Databases owned by a cluster node skip both this and the embedding drain.
  if (!defer_maintenance && !owned_by_cluster_node) drain_maintenance();
  if (!owned_by_cluster_node && !embed_drain_outside_lock) vector::run_embed_drain(*this);
  return out;
}

// Works through three queues in a fixed order: secondary indexes, vector indexes, geo indexes. One
// generic loop serves them all, and each queue supplies its own page function and page size.
void Database::drain_maintenance() {
  // A failing page leaves the statement's result alone: the failure is logged and the index, and
  // every one after it, stays queued for the next statement or the background duties.
  auto drain = [&](std::vector<std::string>& queue, std::uint64_t page, auto backfill) {
    // The defer flag is read again before each index, so setting it stops the drain between
    // indexes but not between the pages of one.
    while (!queue.empty() && !defer_maintenance) {
      // Empty means start from the beginning. Each page returns the key to go on from, or nothing
      // once the index is complete, so 10,000 rows at 4096 a page need at least three rounds. The
      // position is local: an index that fails midway starts from its first page next time.
      std::optional<Bytes> resume;
      do {
        auto next = backfill(queue.front(), std::move(resume), page);
        if (!next) {
          const std::string text = "kvoril: backfill of index '" + queue.front() +
                                   "' failed: " + next.error().to_string();
          // The same failure would come back after every statement, so it is logged only when its
          // text differs from the last one logged.
          if (text != last_maintenance_error_) kvoril_types::slog::server_log(text);
          last_maintenance_error_ = text;
          return false;
        }
        resume = std::move(*next);
      } while (resume);
      // The name leaves the queue only after its last page, which is what keeps a failed index
      // queued.
      queue.erase(queue.begin());
    }
    return true;
  };
  // Adapts the free page functions, which take the database first, to the three-argument form that
  // the drain loop calls.
  auto family = [this](auto page_fn) {
    return [this, page_fn](const std::string& name, std::optional<Bytes> resume, std::size_t n) {
      return page_fn(*this, name, resume, n);
    };
  };
  // A false result ends the whole drain, so a failing secondary index also holds back the vector
  // and geo queues until a later run.
  if (!drain(pending_index_backfills_, kIndexBackfillPage, family(&backfill_index_page))) return;
  // Null when the database has no vector state; the geo queue is still drained in that case.
  if (auto* vectors = vector::vector_state(*this); vectors != nullptr) {
    auto vector_page = [this](const std::string& name, std::optional<Bytes> resume, std::size_t n) {
      return vector::backfill_vector_page(*this, name, std::move(resume), n);
    };
    if (!drain(vectors->pending_vector_backfills, vector::kVectorBackfillPage, vector_page)) return;
  }
  if (!drain(pending_geo_backfills_, kGeoBackfillPage, family(&backfill_geo_page))) return;
}

// Runs one statement on the exclusive path. Steps that hold for every kind come first (gate, scan
// budgets, time), then the switch hands the statement to its handler. Handlers get the database by
// mutable reference, unlike in execute_read_statement.
EResult<QueryOutput> Database::execute_statement_inner(ast::Statement& st) {
  // Declared at function scope so that a gate taken below is held until the handler has returned.
  // Statements that do not need it leave this empty and never wait.
  std::optional<base::WriteGuard<bool>> gate;
  if (takes_statement_gate(st)) {
    // Called just before the wait for the gate, so an observer learns of the statement even if the
    // gate is busy.
    if (gate_wait_probe) gate_wait_probe();
    gate.emplace(statement_gate_.write());
  }
  // Stays in a named local for the rest of the function, so the row, byte and time limits cover
  // the handler's whole run.
  auto armed = scan_meter::arm(scan_row_budget, scan_byte_budget, statement_timeout_secs);
  // Done once, before any handler sees the statement, so all uses of the current time within it
  // agree.
  kvoril_sql::bind::resolve_now(st, now_ms(clock_));
  switch (st.kind()) {
    case Kind::CreateTable:
      return create_table(*this, *st.get_if<ast::CreateTable>());
    case Kind::DropTable: {
      const auto& drop = *st.get_if<ast::Statement::DropTable>();
      // Tables that hold the state of a stream or a job may not be dropped directly, since that
      // would pull the storage from under a live object. The refusal names the owner and the
      // statement that removes it properly.
      if (auto owner = LocalRead(*this).stream_log_owner(drop.name)) {
        const std::string bare(names::split(drop.name).second);
        std::string hint;
        // The owner's text tells the two cases apart; any owner other than the job system is taken
        // to be a stream.
        if (*owner == "the job system") {
          hint = "DROP JOB removes a job; these tables keep its state and run history";
        } else {
          // Turns the table name back into the stream name: "_stream_orders" gives "use DROP
          // STREAM orders". A name without that prefix is shown whole.
          hint = "use DROP STREAM " + (bare.starts_with("_stream_")
                                           ? bare.substr(std::string_view("_stream_").size())
                                           : bare);
        }
        return std::unexpected(
            EngineError::constraint("table '" + bare + "' belongs to " + *owner + " — " + hint));
      }
      auto out = drop_table(*this, drop.name, drop.if_exists);
      // Only after a successful drop; when the drop fails the table remains and its field types
      // are still needed.
      if (out) forget_field_types(*this, drop.name);
      return out;
    }
    case Kind::AlterTable:
      return alter_table(*this, *st.get_if<ast::AlterTable>());
    case Kind::CreateStream:
      return stream::create_stream(*this, *st.get_if<ast::CreateStream>());
    case Kind::DropStream: {
      const auto& drop = *st.get_if<ast::Statement::DropStream>();
      return stream::drop_stream(*this, drop.name, drop.if_exists);
    }
    case Kind::ShowStreams:
      return QueryOutput::rows(stream::show_streams_in(*this, names::kDefaultDatabase));
    case Kind::Describe:
      return describe_statement(*this, *st.get_if<ast::Statement::Describe>());
    case Kind::CreateUser:
    case Kind::AlterUser:
    case Kind::DropUser:
    case Kind::CreateRole:
    case Kind::DropRole:
    case Kind::Grant:
    case Kind::Revoke:
    case Kind::GrantRole:
    case Kind::RevokeRole:
      return run_auth_statement(*this, st);
    case Kind::ShowGrants:
      return QueryOutput::rows(show_grants(*this, st.get_if<ast::Statement::ShowGrants>()->role));
    case Kind::CreateIndex:
      return create_index(*this, *st.get_if<ast::CreateIndex>());
    case Kind::CreateTimeseriesTable: {
      // ooo_ms is optional in the statement and counts as 0 when left out.
      const auto& c = *st.get_if<ast::CreateTimeseriesTable>();
      KV_TRY(create_timeseries_table(*this, c.name, c.series_key, c.retention_ms,
                                     c.ooo_ms.value_or(0), c.if_not_exists));
      return QueryOutput::done();
    }
    case Kind::CreateRollup: {
      const auto& c = *st.get_if<ast::CreateRollup>();
      KV_TRY(create_rollup(*this, c.name, c.table, c.bucket_ms, c.retention_ms, c.if_not_exists));
      return QueryOutput::done();
    }
    case Kind::DropIndex: {
      const auto& drop = *st.get_if<ast::Statement::DropIndex>();
      return drop_index(*this, drop.name, drop.if_exists);
    }
    case Kind::CreateGeoIndex:
      return create_geo_index(*this, *st.get_if<ast::CreateGeoIndex>());
    case Kind::DropGeoIndex: {
      const auto& drop = *st.get_if<ast::Statement::DropGeoIndex>();
      return drop_geo_index(*this, drop.name, drop.if_exists);
    }
    case Kind::CreateVectorIndex:
      return vector::create_vector_index(*this, *st.get_if<ast::CreateVectorIndex>());
    case Kind::AlterVectorIndex: {
      const auto& alter = *st.get_if<ast::Statement::AlterVectorIndex>();
      return vector::alter_vector_index(*this, alter.name, alter.options);
    }
    case Kind::DropVectorIndex: {
      const auto& drop = *st.get_if<ast::Statement::DropVectorIndex>();
      return vector::drop_vector_index(*this, drop.name, drop.if_exists);
    }
    case Kind::CreateSearchIndex:
      return search::create_search_index(*this, *st.get_if<ast::CreateSearchIndex>());
    case Kind::AlterSearchIndex: {
      const auto& alter = *st.get_if<ast::Statement::AlterSearchIndex>();
      return search::alter_search_index(*this, alter.name, alter.options);
    }
    case Kind::DropSearchIndex: {
      const auto& drop = *st.get_if<ast::Statement::DropSearchIndex>();
      return search::drop_search_index(*this, drop.name, drop.if_exists);
    }
    case Kind::RebuildSearchIndex:
      return search::rebuild_search_index_cmd(*this,
                                              st.get_if<ast::Statement::RebuildSearchIndex>()->name);
    case Kind::Suggest: {
      const auto& sg = *st.get_if<ast::Statement::Suggest>();
      // The variant for the exclusive path, which may change the database; the read path calls
      // suggest_cmd on a const one.
      return search::suggest_cmd_mut(*this, sg.index, sg.text, sg.column, sg.limit);
    }
    case Kind::ExplainScore:
      return search::explain_score(*this, *st.get_if<ast::Statement::ExplainScore>());
    case Kind::ShowTables:
      return QueryOutput::rows(show_tables(*this));
    case Kind::ShowIndexes:
      return QueryOutput::rows(show_indexes(*this));
    case Kind::ShowCreateTable: {
      auto rs =
          KV_TRY(show_create_table(*this, st.get_if<ast::Statement::ShowCreateTable>()->table));
      return QueryOutput::rows(std::move(rs));
    }
    case Kind::Explain: {
      // The inner statement goes to the planner's explain function and not back through this
      // switch, so an explained DROP or INSERT does not reach its own handler.
      auto rs = KV_TRY(explain_statement(*this, *st.get_if<ast::Statement::Explain>()->statement));
      return QueryOutput::rows(std::move(rs));
    }
    case Kind::ShowStatus:
      return QueryOutput::rows(show_status(*this));
    case Kind::CreateProcedure:
      return create_procedure(*this, *st.get_if<ast::CreateProcedure>());
    case Kind::DropProcedure: {
      const auto& drop = *st.get_if<ast::Statement::DropProcedure>();
      return drop_procedure(*this, drop.name, drop.if_exists);
    }
    case Kind::Call:
      return call_procedure(*this, *st.get_if<ast::Call>());
    case Kind::ShowProcedures:
      return QueryOutput::rows(show_procedures_in(*this, names::kDefaultDatabase));
    case Kind::CreateJob:
      return create_job(*this, *st.get_if<ast::CreateJob>());
    case Kind::DropJob: {
      const auto& drop = *st.get_if<ast::Statement::DropJob>();
      return drop_job(*this, drop.name, drop.if_exists);
    }
    case Kind::ShowJobs:
      return QueryOutput::rows(show_jobs_in(*this, names::kDefaultDatabase));
    case Kind::CreateTrigger:
      return create_trigger(*this, *st.get_if<ast::CreateTrigger>());
    case Kind::DropTrigger: {
      const auto& drop = *st.get_if<ast::Statement::DropTrigger>();
      return drop_trigger(*this, drop.name, drop.if_exists);
    }
    case Kind::ShowTriggers:
      return QueryOutput::rows(show_triggers_in(*this, names::kDefaultDatabase));
    case Kind::Backup: {
      auto rs = KV_TRY(backup_to(*this, st.get_if<ast::Statement::Backup>()->path));
      return QueryOutput::rows(std::move(rs));
    }
    case Kind::Restore: {
      const auto& r = *st.get_if<ast::Statement::Restore>();
      // Without a timestamp, the restore is called with no upper limit given; with one, it goes
      // through the point-in-time function.
      auto rs = r.to_timestamp ? KV_TRY(restore_to_timestamp(*this, r.path, *r.to_timestamp))
                               : KV_TRY(restore_from_to(*this, r.path, std::nullopt));
      return QueryOutput::rows(std::move(rs));
    }
    case Kind::Begin:
      return begin();
    case Kind::Commit:
      return commit();
    case Kind::Rollback:
      return rollback();
    case Kind::BeginAtomic:
      // Refused instead of being treated as a plain BEGIN, so a client that expects cluster
      // semantics notices the difference.
      return std::unexpected(EngineError::unsupported(
          "BEGIN ATOMIC PARTITION is a cluster statement; the embedded engine's plain BEGIN is "
          "already atomic across tables"));
    case Kind::ShowDatabases:
    case Kind::CreateDatabase:
    case Kind::DropDatabase:
    case Kind::UseDatabase:
      return std::unexpected(EngineError::unsupported(std::string(kMultiDatabase)));
    case Kind::Insert:
    case Kind::Select:
    case Kind::Update:
    case Kind::Delete:
    case Kind::ShowCluster:
    case Kind::ShowConfig:
    case Kind::SetConfig:
    case Kind::ShowSlowQueries:
    case Kind::ShowQueries:
    case Kind::ShowMaintenance:
    case Kind::KillQuery:
    case Kind::ResetOomCounter:
    case Kind::SetConsistency:
    case Kind::RepairCluster:
    case Kind::Reclaim:
    case Kind::AlterCluster:
    case Kind::AlterClusterName:
    case Kind::AlterNodeName:
      // Besides the four data statements, the cluster, configuration and query-control kinds also
      // go to the runner, which sees this database as a LocalCluster.
      return run_data_statement(st);
    // A kind with no case above ends in a named refusal, so a newly added kind fails cleanly until
    // it gets a case here.
    default:
      return std::unexpected(missing_handler(st.kind()));
  }
}

// Runs a statement through the shared runner and then settles its writes. There are two ways out:
// with events, the writes gather in a temporary transaction and commit together; otherwise they
// are applied directly and only the flush remains.
EResult<QueryOutput> Database::run_data_statement(const ast::Statement& st) {
  // Key-set pages read storage only; inside a transaction they would miss its own writes.
  if (session_txn_ && pk_page_select(st) != nullptr) {
    return std::unexpected(EngineError::unsupported(
        "keyset paging (AFTER) is not available inside an open transaction"));
  }
  // A write to a table with change streams commits with its events as one txn.journal entry.
  const bool with_events = !session_txn_ && writes_streamed_table(*this, st);
  // This happens only when no transaction is open, so a user's own transaction is never replaced
  // or ended here; a streamed write inside one simply joins it.
  if (with_events) session_txn_.emplace();
  LocalCluster lc(*this);
  auto out = exec::run(st, lc, rerank_out);
  // Flushed even if the run failed, because the runner may have left pending work before the
  // error.
  auto flushed = lc.flush_pending();
  if (with_events) {
    // The temporary transaction must not outlive the statement, or the session would seem to be
    // inside a BEGIN. It is dropped on either failure, and also when nothing was written, such as
    // an UPDATE that matches no row.
    if (!out || !flushed || session_txn_->empty()) session_txn_.reset();
    if (!out) return out;
    if (!flushed) return std::unexpected(std::move(flushed.error()));
    // Reached with a transaction only if the run and the flush succeeded and there is something to
    // commit.
    if (session_txn_) KV_TRY(commit_statement());
    return out;
  }
  // The statement's own error wins over a flush error.
  if (!out) return out;
  // On this path the writes are already applied, so a failed flush leaves only their durability in
  // doubt. The path with events returns the plain error instead, as its transaction was dropped
  // uncommitted.
  if (!flushed) return std::unexpected(durability_unknown(flushed.error()));
  return out;
}

// Runs a SELECT on a const database with the limits carried by the read, not the database's own
// settings. The kind is not checked here, so the caller must pass a statement that the runner can
// serve from a LocalRead.
EResult<QueryOutput> Database::execute_view_select(ast::Statement& st, const ViewRead& read,
                                                  std::optional<PendingRerank>* rerank_out) const {
  auto armed = scan_meter::arm(read.row_budget, read.byte_budget, read.timeout_secs);
  kvoril_sql::bind::resolve_now(st, now_ms(clock_));
  LocalRead lr(*this);
  return exec::run(st, lr, rerank_out);
}

// The shared counterpart of execute_statement_inner: const, without the statement gate, and with
// no maintenance afterwards. Only the kinds listed here are served, so a new read-only statement
// needs a case in both switches.
EResult<QueryOutput> Database::execute_read_statement(
    ast::Statement st, std::optional<PendingRerank>* rerank_out) const {
  auto armed = scan_meter::arm(scan_row_budget, scan_byte_budget, statement_timeout_secs);
  kvoril_sql::bind::resolve_now(st, now_ms(clock_));
  switch (st.kind()) {
    case Kind::Select: {
      // A LocalRead stands where the exclusive path uses a LocalCluster, so there are no pending
      // writes to flush.
      LocalRead lr(*this);
      return exec::run(st, lr, rerank_out);
    }
    case Kind::Explain: {
      auto rs = KV_TRY(explain_statement(*this, *st.get_if<ast::Statement::Explain>()->statement));
      return QueryOutput::rows(std::move(rs));
    }
    case Kind::ShowStatus:
      return QueryOutput::rows(show_status(*this));
    case Kind::ExplainScore:
      return search::explain_score_read(*this, *st.get_if<ast::Statement::ExplainScore>());
    case Kind::Suggest: {
      const auto& sg = *st.get_if<ast::Statement::Suggest>();
      // The const variant, which works without changing the database.
      return search::suggest_cmd(*this, sg.index, sg.text, sg.column, sg.limit);
    }
    case Kind::ShowTriggers:
      return QueryOutput::rows(show_triggers_in(*this, names::kDefaultDatabase));
    case Kind::ShowJobs:
      return QueryOutput::rows(show_jobs_in(*this, names::kDefaultDatabase));
    case Kind::ShowProcedures:
      return QueryOutput::rows(show_procedures_in(*this, names::kDefaultDatabase));
    case Kind::ShowStreams:
      return QueryOutput::rows(stream::show_streams_in(*this, names::kDefaultDatabase));
    case Kind::Describe:
      return describe_statement(*this, *st.get_if<ast::Statement::Describe>());
    case Kind::ShowGrants:
      return QueryOutput::rows(show_grants(*this, st.get_if<ast::Statement::ShowGrants>()->role));
    case Kind::ShowTables:
      return QueryOutput::rows(show_tables(*this));
    case Kind::ShowIndexes:
      return QueryOutput::rows(show_indexes(*this));
    case Kind::ShowCreateTable: {
      auto rs =
          KV_TRY(show_create_table(*this, st.get_if<ast::Statement::ShowCreateTable>()->table));
      return QueryOutput::rows(std::move(rs));
    }
    case Kind::ShowDatabases:
      return std::unexpected(EngineError::unsupported(std::string(kMultiDatabase)));
    default:
      // Also covers SHOW kinds that have no case above, such as SHOW CONFIG; they have to take the
      // exclusive path.
      return std::unexpected(EngineError::unsupported(std::string(kNotReadOnly)));
  }
}

}  // namespace kvoril_engine::exec
