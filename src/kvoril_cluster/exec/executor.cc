// The cluster statement executor: where each statement of a session runs on a cluster.

#include "kvoril_cluster/exec/executor.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/jobs/proc_hosts.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/txn/atomic_txn.h"
#include "kvoril_cluster/txn/txn_coordinator.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/ops/backup.h"
#include "kvoril_engine/exec/plan/explain.h"
#include "kvoril_engine/exec/plan/geo_plan.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/proc/interpreter.h"
#include "kvoril_engine/proc/proc_ddl.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/search/search_explain.h"
#include "kvoril_engine/search/search_sql.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/statement.h"

namespace kvoril_cluster::node {
namespace {

namespace ast = kvoril_sql::ast;
namespace names = kvoril_engine::names;
using Kind = ast::Statement::Kind;
using kvoril_engine::EngineError;
using kvoril_engine::exec::Database;
using kvoril_engine::result::QueryOutput;
using kvoril_engine::result::ResultSet;
using kvoril_engine::result::SessionEffect;
using kvoril_types::value::Value;
using ExecResult = std::expected<SessionEffect, EngineError>;

// Each db_ hold in this part that comes back empty is reported with this one text. broadcast_ddl
// builds the same wording itself and a test compares it literally, so a change of wording has to
// be made in all of these places.
EngineError lock_poisoned() { return EngineError::cluster("local lock poisoned"); }

// Wraps plain output for the session. The one other effect built here is SwitchDatabase, from the
// USE case.
ExecResult effect(QueryOutput out) { return SessionEffect{std::move(out)}; }

// Where a statement runs: Ddl is broadcast as text, LocalRead is answered from this member's
// Database, Data goes through a Coordinator, and Single has a case of its own in the second switch
// of execute_session_parsed_txn.
enum class Group : std::uint8_t { Ddl, LocalRead, Single, Data };

// The grouping is used twice: to route a statement outside a transaction, and by execute_in_txn to
// refuse DDL. A new schema statement must be listed under Ddl, or it would be neither broadcast
// nor refused there.
Group group_of(Kind kind) {
  switch (kind) {
    case Kind::CreateTable:
    case Kind::CreateTimeseriesTable:
    case Kind::CreateRollup:
    case Kind::DropTable:
    case Kind::CreateIndex:
    case Kind::DropIndex:
    case Kind::CreateVectorIndex:
    case Kind::DropVectorIndex:
    case Kind::CreateGeoIndex:
    case Kind::DropGeoIndex:
    case Kind::CreateSearchIndex:
    case Kind::CreateStream:
    case Kind::CreateProcedure:
    case Kind::DropProcedure:
    case Kind::CreateJob:
    case Kind::DropJob:
    case Kind::CreateTrigger:
    case Kind::DropTrigger:
    case Kind::DropSearchIndex:
    case Kind::DropStream:
    case Kind::RebuildSearchIndex:
    case Kind::AlterSearchIndex:
    case Kind::AlterVectorIndex:
    case Kind::AlterTable:
    case Kind::CreateDatabase:
    case Kind::DropDatabase:
    case Kind::CreateUser:
    case Kind::AlterUser:
    case Kind::DropUser:
    case Kind::CreateRole:
    case Kind::DropRole:
    case Kind::Grant:
    case Kind::Revoke:
    case Kind::GrantRole:
    case Kind::RevokeRole:
      return Group::Ddl;
    case Kind::ShowJobs:
    case Kind::ShowTriggers:
    case Kind::Suggest:
    case Kind::ShowTables:
    case Kind::ShowIndexes:
    case Kind::ShowStreams:
    case Kind::ShowProcedures:
    case Kind::ShowStatus:
    case Kind::Describe:
    case Kind::ShowCreateTable:
    case Kind::ShowDatabases:
    case Kind::ShowGrants:
      return Group::LocalRead;
    case Kind::Explain:
    case Kind::ExplainScore:
    case Kind::UseDatabase:
    case Kind::Backup:
    case Kind::Restore:
    // BEGIN, BEGIN ATOMIC, COMMIT and ROLLBACK are answered before any grouping takes place.
    // Listing them here keeps them out of Data, so one that did get this far would end at
    // missing_handler and not in a coordinator.
    case Kind::Begin:
    case Kind::BeginAtomic:
    case Kind::Commit:
    case Kind::Rollback:
    case Kind::Call:
      return Group::Single;
    // A kind that is not named above counts as data and is handed to the coordinator, so
    // forgetting to list one compiles without complaint.
    default:
      return Group::Data;
  }
}

// The node's clock reading as the signed milliseconds that resolve_now takes. It is clamped
// because a plain cast of a larger value would turn negative: 2^63 becomes 2^63 - 1 here, not
// -2^63.
std::int64_t wall_now_ms(Node& node) {
  const std::uint64_t wall = node.hlc.wall_ms();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(wall > kMax ? kMax : wall);
}

using jobs::NodeProcHost;
using jobs::TxnProcHost;

// ---- EXPLAIN's cluster rows ----

constexpr std::string_view kTimeseriesAccess =
    "time-series read: the ts-range and series-label pushdown                      narrow each "
    "member's scan to matching series' chunks;                      grouped aggregates merge "
    "per-series per-bucket partials";

// A stored name carries its database and its own name in one string. split gives them in that
// order, and the EXPLAIN rows show only the second.
std::string name_part(std::string_view stored) { return std::string(names::split(stored).second); }

// What EXPLAIN needs from the planners, copied into plain values so that the two text functions
// below work without the Database. Several facts can hold at once; the order of the tests in
// select_fan_out and select_access decides which one is reported.
struct SelectFacts {
  std::optional<std::size_t> point_keys;  // 1 for a single pinned key
  bool single_key = false;
  // The stored name of the global index, set only when the filter can be answered by a probe of
  // it.
  std::optional<std::string> global_probe;
  std::optional<std::size_t> pins;
  // Set only for a table with a ring of its own; empty means that the node's configured
  // replication factor applies.
  std::optional<std::uint32_t> table_rf;
  bool timeseries = false;
  bool geo = false;
  std::optional<std::string> index;
  bool pk_range = false;
  bool has_filter = false;
};

// What the planners say of a SELECT, read under the caller's hold of the local Database.
SelectFacts select_facts(const Database& db, const ast::Select& select) {
  SelectFacts f;
  const std::string& table = select.from;
  // Null when the SELECT has no WHERE; the planners below are called with it either way.
  const ast::Expr* filter = select.filter ? &*select.filter : nullptr;
  f.has_filter = filter != nullptr;
  std::vector<std::string> pk;
  // A failed lookup leaves pk empty. The key facts then stay unset and EXPLAIN goes on without
  // them, rather than failing.
  if (auto got = db.table_primary_key(table)) pk = std::move(*got);
  // One fully pinned key sets single_key alone and leaves point_keys empty; the set of keys is
  // looked for only when that test fails. The two facts are therefore never both present.
  if (!pk.empty() && kvoril_engine::exec::pk_point_key(pk, filter)) {
    f.single_key = true;
  } else if (!pk.empty()) {
    if (auto keys = kvoril_engine::exec::pk_point_keys(pk, filter)) f.point_keys = keys->size();
  }
  if (auto probe = kvoril_engine::exec::plan_global_probe(db, table, filter)) {
    f.global_probe = probe->index_name;
  }
  // At most one of pins and table_rf comes out of this. Any other placement leaves both empty, and
  // select_fan_out falls back to the node's factor.
  const auto placement = TablePlacement::from(db.table_placement(table).current);
  if (const auto* pinned = std::get_if<TablePlacement::Pinned>(&placement.v)) {
    f.pins = pinned->nodes.size();
  } else if (const auto* ring = std::get_if<TablePlacement::TableRing>(&placement.v)) {
    f.table_rf = ring->replication_factor;
  }
  f.timeseries = db.catalog().timeseries.contains(table);
  f.geo = kvoril_engine::exec::plan_geo_scan(db, table, filter).has_value();
  if (auto plan = kvoril_engine::exec::plan_index_scan(db, table, filter)) {
    f.index = plan->index_name;
  }
  // Computed even when the key is pinned outright. That does no harm, since select_access tests
  // the point reads before the range.
  f.pk_range = !pk.empty() && kvoril_engine::exec::pk_prefix_scan_range(pk, filter).has_value();
  return f;
}

// The first match wins, from the narrowest route to the widest: key reads come before the global
// probe, and the table's placement counts only when no key or probe narrows the read.
std::string select_fan_out(const SelectFacts& f, std::uint32_t node_rf, std::size_t members) {
  if (f.single_key) return "point read routed to the key's replica set";
  if (f.point_keys) {
    return "point-read set (" + std::to_string(*f.point_keys) +
           " keys) routed to each key's replica set";
  }
  if (f.global_probe) return "global-index probe routed to the value's replica set";
  // A pin list with no nodes falls through to the replication test, where table_rf is empty and
  // the node's factor decides.
  if (f.pins && *f.pins >= 1) {
    return "pinned table — gathered from its " + std::to_string(*f.pins) + " pin(s)";
  }
  // With a factor of 3 and 5 members, 3 < 5 holds, so no single member is sure to have every row
  // and the read scatters. With 3 members, 3 < 3 fails and the last text applies. A table's own
  // factor takes precedence over the node's.
  if (f.table_rf.value_or(node_rf) < members) {
    return "scatter to all members, gather + LWW-merge at the coordinator";
  }
  return "every member holds all data — served without fan-out";
}

// Describes how rows are found, where select_fan_out says who is asked. The order is a priority: a
// time-series table gets its own text whatever its filter pins, and the whole-shard warning at the
// end is left for a filter that no earlier test could use.
std::string select_access(const SelectFacts& f) {
  if (f.timeseries) return std::string(kTimeseriesAccess);
  if (f.single_key) return "point read routed to the key's replica set — no scan";
  if (f.point_keys) {
    return std::to_string(*f.point_keys) +
           " point read(s), each routed to its replica set — no scan";
  }
  if (f.geo) {
    return "geo candidate ranges scattered to every member, survivors re-read at the read "
           "consistency";
  }
  // The figure in the text comes from kIndexPointReadBound itself, so EXPLAIN follows a change of
  // that constant.
  if (f.index) {
    return "index '" + name_part(*f.index) +
           "' candidate keys gathered from every member, then re-read at the read consistency — "
           "bound ENFORCED (up to " +
           std::to_string(exec::kIndexPointReadBound) +
           " candidates resolve as per-key point reads; beyond that, one paged merge restricted "
           "to the candidate set)";
  }
  if (f.global_probe) {
    return "global index '" + name_part(*f.global_probe) +
           "' probe routed to the value's replica set";
  }
  if (f.pk_range) {
    return "primary-key slice — every member narrows its walk to that key slice, matching keys "
           "re-read at the read consistency";
  }
  // This has to come before the last text, which speaks of a filter being pushed to the members.
  if (!f.has_filter) return "no predicate: paged whole-table gather, LWW-merged at the coordinator";
  return "NO usable index: the filter is pushed to every member, each SCANS ITS WHOLE SHARD to "
         "collect matching keys, which are then re-read at the read consistency";
}

// Rows are appended to the result of explain_statement, so they keep to two columns, key and text.
void add_row(ResultSet& rs, std::string_view key, std::string text) {
  rs.rows.push_back({Value::from_string(std::string(key)), Value::from_string(std::move(text))});
}

}  // namespace

// Runs one parsed statement. Transaction control is answered first, a statement inside an open
// transaction goes to execute_in_txn, and the rest is routed by group. sql is needed beside the
// parsed statement because DDL travels to the peers as text. A null txn means that the caller has
// no transaction state to offer, so every transaction statement is refused.
Node::EResult<SessionEffect> Node::execute_session_parsed_txn(std::string_view database,
                                                              std::string_view sql,
                                                              ast::Statement statement,
                                                              std::uint8_t consistency,
                                                              exec::ClusterTxn* txn) {
  // Disarmed on every way out; limits a caller armed stay as they are.
  auto armed =
      kvoril_engine::scan_meter::arm(scan_row_budget, scan_byte_budget, statement_timeout_secs);
  const Kind kind = statement.kind();

  // Plain BEGIN is refused even when txn is given. COMMIT and ROLLBACK without txn must be turned
  // away here, because the next branch dereferences it.
  if (kind == Kind::Begin || ((kind == Kind::Commit || kind == Kind::Rollback) && txn == nullptr)) {
    return std::unexpected(EngineError::unsupported(std::string(exec::kNoMultiStatementTxn)));
  }
  // Whether a transaction is open is not tested here, so a COMMIT or ROLLBACK without one is for
  // commit_atomic or rollback_atomic to answer.
  if (kind == Kind::Commit || kind == Kind::Rollback) {
    KV_TRY(kind == Kind::Commit ? txn::commit_atomic(*this, *txn, consistency)
                                : txn::rollback_atomic(*txn));
    return effect(QueryOutput::done());
  }
  // Placed before the is_open test so that a second BEGIN ATOMIC reaches begin_atomic instead of
  // being run as a statement of the open transaction.
  if (kind == Kind::BeginAtomic) {
    if (txn == nullptr) {
      return std::unexpected(EngineError::unsupported(std::string(exec::kAtomicNeedsConnection)));
    }
    KV_TRY(txn::begin_atomic(*this, database,
                             statement.get_if<ast::Statement::BeginAtomic>()->partition, *txn));
    return effect(QueryOutput::done());
  }
  // buf is dereferenced only after is_open has said yes. Everything below this point runs outside
  // a transaction.
  if (txn != nullptr && txn->is_open()) {
    return execute_in_txn(database, std::move(statement), consistency, *txn->buf);
  }

  switch (group_of(kind)) {
    case Group::Ddl: {
      // The text that this member runs and the peers receive. It is the client's own, except for
      // the user statements below that carry a password: those are rendered once here, so every
      // member gets the same result of that rendering.
      std::string text(sql);
      // A CREATE USER without a password skips this branch and keeps its own text; an existing
      // name is then a matter for the local run in broadcast_ddl.
      if (const auto* create = statement.get_if<ast::CreateUser>();
          create != nullptr && create->password) {
        {
          // The inner braces end this read hold before broadcast_ddl asks for the write lock on
          // the same db_. Holding it across that call would set the thread against itself.
          auto guard = db_.try_read();
          if (!guard) return std::unexpected(lock_poisoned());
          // The rendered text replaces a user whole, so an existing one is answered here.
          if ((***guard).catalog().users.contains(create->name)) {
            // Nothing is rendered or sent, so the existing user keeps the password it has,
            // whatever this statement names.
            if (create->if_not_exists) return effect(QueryOutput::done());
            return std::unexpected(EngineError::constraint(
                "user " + kvoril_engine::error::quote_name(create->name) + " already exists"));
          }
        }
        text = KV_TRY(render_user_verifier_ddl(create->name, *create->password));
      } else if (const auto* alter = statement.get_if<ast::Statement::AlterUser>()) {
        {
          auto guard = db_.try_read();
          if (!guard) return std::unexpected(lock_poisoned());
          // The rendered text would create a missing user instead of refusing.
          if (!(***guard).catalog().users.contains(alter->name)) {
            return std::unexpected(EngineError::constraint(
                "user " + kvoril_engine::error::quote_name(alter->name) + " does not exist"));
          }
        }
        text = KV_TRY(render_user_verifier_ddl(alter->name, alter->password));
      }
      // broadcast_ddl parses this text again for its own run. An error returns from here, so the
      // queue below is given only indexes whose broadcast reached a majority.
      KV_TRY(broadcast_ddl(database, text));
      if (const auto* index = statement.get_if<ast::CreateIndex>(); index && index->global) {
        // A poisoned list loses the name; the index itself stands.
        if (auto queue = gidx_backfill_queue.try_lock()) {
          (*queue)->push_back(names::qualify(database, index->name));
        }
      }
      return effect(QueryOutput::done());
    }
    case Group::LocalRead: {
      // Held until the answer is complete. No peer is asked in this branch, so the reply shows
      // this member's catalog, which may trail the others after a broadcast that missed it.
      auto guard = db_.try_read();
      if (!guard) return std::unexpected(lock_poisoned());
      return (***guard).execute_session_read_statement(database, std::move(statement));
    }
    case Group::Data: {
      // Names are resolved and the current time is fixed once, from this node's clock, before the
      // coordinator sees the statement, so its parts cannot work with different instants.
      names::resolve_statement(statement, database);
      kvoril_sql::bind::resolve_now(statement, wall_now_ms(*this));
      exec::Coordinator coordinator(shared_from_this(), consistency);
      auto out = kvoril_engine::exec::run(statement, coordinator);
      // After resolve_statement the error can carry stored names; humanize_error puts them back in
      // the terms of the session's database.
      if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), database));
      return effect(std::move(*out));
    }
    case Group::Single:
      break;
  }

  switch (kind) {
    case Kind::Explain: {
      names::resolve_statement(statement, database);
      const ast::Statement& inner = *statement.get_if<ast::Statement::Explain>()->statement;
      // The topology first: the "topo lock" comes before the local lock.
      const std::size_t members = member_count();
      const std::uint32_t rf = config_.replication_factor;
      auto guard = db_.try_read();
      if (!guard) return std::unexpected(lock_poisoned());
      // db borrows from guard, so guard must outlive every use of it, select_facts included.
      const Database& db = ***guard;
      // The local plan comes first and the cluster rows are appended to it; if the local part
      // fails, no cluster rows are returned.
      ResultSet rs = KV_TRY(kvoril_engine::exec::explain_statement(db, inner));
      add_row(rs, "cluster.members", std::to_string(members));
      add_row(rs, "cluster.replication_factor", std::to_string(rf));
      const Kind inner_kind = inner.kind();
      if (const auto* select = inner.get_if<ast::Select>()) {
        const SelectFacts facts = select_facts(db, *select);
        add_row(rs, "cluster.fan_out", select_fan_out(facts, rf, members));
        add_row(rs, "cluster.access", select_access(facts));
      } else if (inner_kind == Kind::Insert || inner_kind == Kind::Update ||
                 inner_kind == Kind::Delete) {
        add_row(rs, "cluster.fan_out",
                "each key routes to its replica set, acked at the write consistency");
      } else {
        add_row(rs, "cluster.fan_out", "executes per its statement type (local or broadcast)");
      }
      return effect(QueryOutput::rows(std::move(rs)));
    }
    case Kind::ExplainScore: {
      names::resolve_statement(statement, database);
      const auto& st = *statement.get_if<ast::Statement::ExplainScore>();
      const ast::Expr* where = st.select->filter ? &*st.select->filter : nullptr;
      // The null test must come first, as it keeps the search parser from being called without a
      // filter. A WHERE with no search predicate gets the same type error as a missing WHERE,
      // while a failure inside filter_search_query is returned as it is.
      if (where == nullptr || !KV_TRY(kvoril_engine::search::filter_search_query(where))) {
        return std::unexpected(
            EngineError::type("EXPLAIN SCORE needs a MATCH()/SEARCH() predicate in the WHERE"));
      }
      auto text = search_explain(st.select->from, *where, st.key);
      if (!text) return std::unexpected(names::humanize_error(std::move(text.error()), database));
      return effect(QueryOutput::rows(kvoril_engine::search::explain_score_rows(*text)));
    }
    case Kind::UseDatabase: {
      const std::string& name = statement.get_if<ast::Statement::UseDatabase>()->name;
      auto guard = db_.try_read();
      if (!guard) return std::unexpected(lock_poisoned());
      // Only this member's catalog is consulted. Nothing is switched here: the caller has to apply
      // the returned effect to its session.
      if (!(***guard).has_database(name)) {
        return std::unexpected(EngineError::database_not_found(name));
      }
      return SessionEffect{SessionEffect::SwitchDatabase{name}};
    }
    case Kind::Backup: {
      // The write hold lasts until backup_to returns, so nothing else reads or changes the
      // Database through db_ while the copy is made.
      auto guard = db_.try_write();
      if (!guard) return std::unexpected(lock_poisoned());
      // Only this member's data directory: the others keep their own backups.
      auto rs = kvoril_engine::exec::backup_to(***guard,
                                               statement.get_if<ast::Statement::Backup>()->path);
      if (!rs) return std::unexpected(std::move(rs.error()));
      return effect(QueryOutput::rows(std::move(*rs)));
    }
    case Kind::Restore: {
      // Both forms of RESTORE are refused on a running cluster; the timestamp only picks which
      // explanation the client gets.
      const bool to_timestamp =
          statement.get_if<ast::Statement::Restore>()->to_timestamp.has_value();
      return std::unexpected(EngineError::unsupported(
          std::string(to_timestamp ? exec::kRestorePointInTime : exec::kRestoreOffline)));
    }
    case Kind::Call: {
      names::resolve_statement(statement, database);
      kvoril_sql::bind::resolve_now(statement, wall_now_ms(*this));
      const ast::Call& call = *statement.get_if<ast::Call>();
      exec::Coordinator coordinator(shared_from_this(), consistency);
      NodeProcHost host(*this, coordinator);
      // Arguments are evaluated before the procedure starts, so a bad one fails the CALL with no
      // part of the body run.
      auto args = kvoril_engine::proc::eval_call_args(call.args, names::split(call.name).second);
      if (!args) return std::unexpected(names::humanize_error(std::move(args.error()), database));
      auto out = kvoril_engine::proc::call_with_context(call.name, std::move(*args), host, {});
      if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), database));
      return effect(std::move(*out));
    }
    default:
      // Reached by a kind that group_of lists as Single but that has no case above.
      return std::unexpected(kvoril_engine::exec::missing_handler(kind));
  }
}

// Runs one statement of an open atomic transaction: refusals first, then a check of the tables it
// would write, then the same run or call_with_context as outside a transaction, over a
// TxnCoordinator. That coordinator is built anew for each statement, so whatever must last until
// COMMIT has to live in buf.
Node::EResult<SessionEffect> Node::execute_in_txn(std::string_view database,
                                                  ast::Statement statement,
                                                  std::uint8_t consistency, txn::TxnBuf& buf) {
  const Kind kind = statement.kind();
  // The test goes through group_of, so a kind added to Ddl there is refused here as well. USE is
  // refused because the transaction stays with the database it began in.
  if (group_of(kind) == Group::Ddl || kind == Kind::UseDatabase) {
    return std::unexpected(EngineError::unsupported(std::string(txn::kDdlInTxn)));
  }
  // This compares the session's database with the transaction's, not the databases of the tables
  // named. It comes before resolve_statement, which would complete bare names with the wrong
  // database.
  if (database != buf.database) {
    return std::unexpected(EngineError::constraint(std::string(txn::kOtherDatabase)));
  }
  names::resolve_statement(statement, database);
  kvoril_sql::bind::resolve_now(statement, wall_now_ms(*this));
  {
    // Needed only to read the catalog for the checks; the block ends the hold before the
    // coordinator starts work.
    auto guard = db_.try_read();
    if (!guard) return std::unexpected(lock_poisoned());
    const Database& db = ***guard;
    // Only tables to be written are collected, under their stored names. For a SELECT the list
    // stays empty and the loop below checks nothing.
    std::vector<std::string> written;
    if (const auto* insert = statement.get_if<ast::Insert>()) {
      written.push_back(insert->table);
    } else if (const auto* update = statement.get_if<ast::Update>()) {
      written.push_back(update->table);
    } else if (const auto* del = statement.get_if<ast::Delete>()) {
      written.push_back(del->table);
    } else if (const auto* call = statement.get_if<ast::Call>()) {
      const auto [call_db, call_name] = names::split(call->name);
      // The tables a procedure writes are found before it runs, so a CALL that would touch an
      // unsuitable table is refused before any of its body takes effect. The bare name goes before
      // the database in this call, the reverse of what split returns.
      written = kvoril_engine::exec::procedure_write_tables(db, call_name, call_db);
    }
    for (const auto& table : written) {
      // The first table that fails ends the statement before a coordinator exists.
      if (auto ok = txn::txn_check_table(db, table, buf.partition_columns); !ok) {
        return std::unexpected(names::humanize_error(std::move(ok.error()), database));
      }
    }
  }
  txn::TxnCoordinator coordinator(shared_from_this(), consistency, buf);
  if (const auto* call = statement.get_if<ast::Call>()) {
    // The counterpart of NodeProcHost in the CALL case outside a transaction: it is given the
    // TxnCoordinator, which ties the procedure to this transaction's buf.
    TxnProcHost host(*this, coordinator);
    auto args = kvoril_engine::proc::eval_call_args(call->args, names::split(call->name).second);
    if (!args) return std::unexpected(names::humanize_error(std::move(args.error()), database));
    auto out = kvoril_engine::proc::call_with_context(call->name, std::move(*args), host, {});
    if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), database));
    return effect(std::move(*out));
  }
  auto out = kvoril_engine::exec::run(statement, coordinator);
  if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), database));
  return effect(std::move(*out));
}

}  // namespace kvoril_cluster::node
