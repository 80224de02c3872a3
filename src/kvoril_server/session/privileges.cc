#include "kvoril_server/session/privileges.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/job/job_call.h"
#include "kvoril_server/witnesses/registry.h"
#include "kvoril_sql/ast.h"

namespace kvoril_server::privileges {

namespace ast = kvoril_sql::ast;
namespace names = kvoril_engine::names;
namespace rbac = kvoril_auth::rbac;
using Kind = ast::Statement::Kind;
using rbac::Object;
using rbac::Privilege;
using S = ast::Statement;

namespace {

// What one statement needs: a privilege on tables as written, on a procedure as written, on an
// object, or nothing.
struct Need {
  enum class Form { None, Tables, Procedure, Object };
  Form form = Form::None;
  Privilege privilege = Privilege::Select;
  std::vector<std::string> tables;  // Tables: names as written, checked in order
  std::vector<std::string> stored;  // Tables: the same, already stored (owner lookups)
  std::string procedure;            // Procedure
  Object object;                    // Object
  // An owned object whose owner is unknown: no privilege to check, but still a mutation for the
  // read-only check.
  bool mutation_only = false;
};

Need tables(Privilege p, std::vector<std::string> t) {
  Need n;
  n.form = Need::Form::Tables;
  n.privilege = p;
  n.tables = std::move(t);
  return n;
}
Need procedure(Privilege p, std::string name) {
  Need n;
  n.form = Need::Form::Procedure;
  n.privilege = p;
  n.procedure = std::move(name);
  return n;
}
Need object(Privilege p, Object o) {
  Need n;
  n.form = Need::Form::Object;
  n.privilege = p;
  n.object = std::move(o);
  return n;
}

std::vector<std::string> tables_read(const ast::Select& select) {
  std::vector<std::string> out;
  // The walk never rewrites: the lambda only copies the names it is shown.
  const_cast<ast::Select&>(select).for_each_table_mut([&](std::string& name) {
    // A join without a table of its own reads nothing to check.
    if (!name.empty()) out.push_back(name);
  });
  return out;
}

// The stored owner of an index-like object, as a one-table need; none when no owner is found.
Need owned_by(shared::Context& ctx, std::string_view name, std::string_view database) {
  auto owner = ctx.backend().index_owner_table(name, database);
  if (!owner) {
    Need n;
    n.privilege = Privilege::Create;
    n.mutation_only = true;
    return n;
  }
  Need n;
  n.form = Need::Form::Tables;
  n.privilege = Privilege::Create;
  n.stored.push_back(*owner);
  n.tables.push_back(names::display_name(*owner, database));
  return n;
}

// Reading an index-like object (its vocabulary) reads its table; an unknown one needs nothing
// here and the handler reports it.
Need read_through(shared::Context& ctx, std::string_view name, std::string_view database) {
  auto owner = ctx.backend().index_owner_table(name, database);
  if (!owner) return {};
  Need n = tables(Privilege::Select, {names::display_name(*owner, database)});
  n.stored.push_back(*owner);
  return n;
}

Need need_of(shared::Context& ctx, std::string_view user, std::string_view database,
             const ast::Statement& s) {
  switch (s.kind()) {
    case Kind::Select:
      return tables(Privilege::Select, tables_read(*s.get_if<ast::Select>()));
    case Kind::ExplainScore:
      return tables(Privilege::Select, tables_read(*s.get_if<S::ExplainScore>()->select));
    case Kind::Explain:
      return need_of(ctx, user, database, *s.get_if<S::Explain>()->statement);
    case Kind::Insert:
      return tables(Privilege::Insert, {s.get_if<ast::Insert>()->table});
    case Kind::Update:
      return tables(Privilege::Update, {s.get_if<ast::Update>()->table});
    case Kind::Delete:
      return tables(Privilege::Delete, {s.get_if<ast::Delete>()->table});
    case Kind::CreateTable:
      return tables(Privilege::Create, {s.get_if<ast::CreateTable>()->name});
    case Kind::CreateTimeseriesTable:
      return tables(Privilege::Create, {s.get_if<ast::CreateTimeseriesTable>()->name});
    case Kind::CreateIndex:
      return tables(Privilege::Create, {s.get_if<ast::CreateIndex>()->table});
    case Kind::CreateVectorIndex:
      return tables(Privilege::Create, {s.get_if<ast::CreateVectorIndex>()->table});
    case Kind::CreateGeoIndex:
      return tables(Privilege::Create, {s.get_if<ast::CreateGeoIndex>()->table});
    case Kind::CreateSearchIndex:
      return tables(Privilege::Create, {s.get_if<ast::CreateSearchIndex>()->table});
    case Kind::CreateRollup:
      return tables(Privilege::Create, {s.get_if<ast::CreateRollup>()->table});
    case Kind::CreateStream:
      return tables(Privilege::Create, {s.get_if<ast::CreateStream>()->table});
    case Kind::CreateTrigger:
      return tables(Privilege::Create, {s.get_if<ast::CreateTrigger>()->table});
    case Kind::AlterTable:
      return tables(Privilege::Create, {s.get_if<ast::AlterTable>()->name});
    case Kind::DropTable:
      return tables(Privilege::Drop, {s.get_if<S::DropTable>()->name});
    case Kind::DropIndex:
      return owned_by(ctx, s.get_if<S::DropIndex>()->name, database);
    case Kind::DropVectorIndex:
      return owned_by(ctx, s.get_if<S::DropVectorIndex>()->name, database);
    case Kind::DropGeoIndex:
      return owned_by(ctx, s.get_if<S::DropGeoIndex>()->name, database);
    case Kind::DropSearchIndex:
      return owned_by(ctx, s.get_if<S::DropSearchIndex>()->name, database);
    case Kind::DropStream:
      return owned_by(ctx, s.get_if<S::DropStream>()->name, database);
    case Kind::RebuildSearchIndex:
      return owned_by(ctx, s.get_if<S::RebuildSearchIndex>()->name, database);
    case Kind::AlterSearchIndex:
      return owned_by(ctx, s.get_if<S::AlterSearchIndex>()->name, database);
    case Kind::AlterVectorIndex:
      return owned_by(ctx, s.get_if<S::AlterVectorIndex>()->name, database);
    case Kind::CreateProcedure:
      return procedure(Privilege::Create, s.get_if<ast::CreateProcedure>()->name);
    case Kind::DropProcedure:
      return procedure(Privilege::Drop, s.get_if<S::DropProcedure>()->name);
    case Kind::Call:
      return procedure(Privilege::Execute, s.get_if<ast::Call>()->name);
    case Kind::CreateJob:
      return procedure(Privilege::Create, s.get_if<ast::CreateJob>()->name);
    case Kind::DropJob:
      return procedure(Privilege::Drop, s.get_if<S::DropJob>()->name);
    case Kind::DropTrigger:
      return procedure(Privilege::Drop, s.get_if<S::DropTrigger>()->name);
    case Kind::Suggest:
      return read_through(ctx, s.get_if<S::Suggest>()->index, database);
    case Kind::Describe:
      if (s.get_if<S::Describe>()->full) return object(Privilege::Select, Object::global());
      return {};
    case Kind::ShowCluster:
    case Kind::ShowConfig:
    case Kind::ShowSlowQueries:
    case Kind::ShowQueries:
    case Kind::ShowMaintenance:
      return object(Privilege::Monitor, Object::global());
    case Kind::SetConfig:
    case Kind::KillQuery:
    case Kind::ResetOomCounter:
    case Kind::RepairCluster:
    case Kind::Reclaim:
    case Kind::AlterCluster:
    case Kind::AlterClusterName:
    case Kind::AlterNodeName:
    case Kind::Backup:
    case Kind::Restore:
      return object(Privilege::Admin, Object::global());
    case Kind::CreateDatabase:
      return object(Privilege::Create, Object::global());
    case Kind::DropDatabase:
      return object(Privilege::Drop, Object::global());
    case Kind::CreateUser:
    case Kind::AlterUser:
    case Kind::DropUser:
    case Kind::CreateRole:
    case Kind::DropRole:
    case Kind::Grant:
    case Kind::Revoke:
    case Kind::GrantRole:
    case Kind::RevokeRole:
      return object(Privilege::Grant, Object::global());
    case Kind::RegisterWitness:
      // The grant a witness account holds to register; the row itself is written by the server.
      return object(Privilege::Insert,
                    Object::table(names::resolve_table_ref(witnesses::kRegistryTable, "default")));
    case Kind::ShowGrants: {
      const auto& role = s.get_if<S::ShowGrants>()->role;
      if (role && *role == user) return {};
      return object(Privilege::Grant, Object::global());
    }
    case Kind::Begin:
    case Kind::BeginAtomic:
    case Kind::Commit:
    case Kind::Rollback:
      return object(Privilege::Insert, Object::database(std::string(database)));
    case Kind::ShowTables:
    case Kind::ShowIndexes:
    case Kind::ShowStreams:
    case Kind::ShowProcedures:
    case Kind::ShowStatus:
    case Kind::ShowCreateTable:
    case Kind::ShowDatabases:
    case Kind::ShowJobs:
    case Kind::ShowTriggers:
    case Kind::SetConsistency:
    case Kind::UseDatabase:
      return {};
  }
  return {};
}

bool is_mutation(Privilege p) {
  switch (p) {
    case Privilege::Insert:
    case Privilege::Update:
    case Privilege::Delete:
    case Privilege::Create:
    case Privilege::Drop:
    case Privilege::Grant:
      return true;
    default:
      return false;
  }
}

bool is_row_write(Privilege p) {
  return p == Privilege::Insert || p == Privilege::Update || p == Privilege::Delete;
}

std::string denied(shared::Context& ctx, Privilege p, const Object& o) {
  ctx.metrics().hot().authz_denied().add(1);
  return "permission denied: " + std::string(rbac::privilege_debug(p)) + " on " + o.debug_string();
}

// The statement's own check; nothing when allowed.
std::optional<std::string> check_need(shared::Context& ctx, std::string_view user,
                                      std::string_view database, const Need& n) {
  switch (n.form) {
    case Need::Form::None:
      return std::nullopt;
    case Need::Form::Tables:
      for (std::size_t i = 0; i < n.tables.size(); ++i) {
        const std::string stored =
            i < n.stored.size() ? n.stored[i] : names::resolve_table_ref(n.tables[i], database);
        if (!ctx.allowed_on_canonical_table(user, n.privilege, stored))
          return denied(ctx, n.privilege, Object::table(n.tables[i]));
      }
      return std::nullopt;
    case Need::Form::Procedure:
      if (!ctx.allowed_on_procedure(user, n.privilege, n.procedure, database))
        return denied(ctx, n.privilege, Object::procedure(n.procedure));
      return std::nullopt;
    case Need::Form::Object:
      if (!ctx.allowed(user, n.privilege, n.object)) return denied(ctx, n.privilege, n.object);
      return std::nullopt;
  }
  return std::nullopt;
}

bool has_mutation(const Need& n) {
  if (n.form == Need::Form::None) return n.mutation_only;
  return is_mutation(n.privilege);
}

// A different definition of a stored procedure changes what runs under its definer's name (its
// jobs, its triggers, its callers): only that definer, the superuser or a holder of Drop on it
// may replace it. The new definition's definer is the session user.
std::optional<std::string> replacement_refusal(shared::Context& ctx, std::string_view user,
                                               std::string_view database,
                                               const ast::CreateProcedure& c) {
  if (!c.if_not_exists) return std::nullopt;  // the engine refuses an existing name itself
  std::optional<kvoril_engine::catalog::ProcDef> old;
  if (auto* lock = ctx.backend().database_lock()) {
    auto guard = lock->try_read();
    if (!guard) return denied(ctx, Privilege::Drop, Object::procedure(c.name));
    const auto& procs = (***guard).catalog().procedures;
    if (auto it = procs.find(names::qualify(database, c.name)); it != procs.end()) old = it->second;
  }
  if (!old) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : c.params) params.emplace_back(p.name, p.ty);
  if (old->body == c.body_sql && old->params == params && old->definer == user) {
    return std::nullopt;  // the same definition: nothing changes
  }
  if (ctx.is_superuser(user) || (!old->definer.empty() && old->definer == user) ||
      ctx.allowed_on_procedure(user, Privilege::Drop, c.name, database)) {
    return std::nullopt;
  }
  return denied(ctx, Privilege::Drop, Object::procedure(c.name));
}

// A procedure runs with no more than its definer's rights, whoever calls it: each procedure the
// call reaches is checked over its own statements against the definer it was stored with.
std::optional<std::string> definer_refusal(shared::Context& ctx, std::string_view database,
                                           std::string_view procedure) {
  std::vector<kvoril_engine::job::ProcRights> rights;
  if (auto* lock = ctx.backend().database_lock()) {
    auto guard = lock->try_read();
    if (!guard) return denied(ctx, Privilege::Execute, Object::procedure(std::string(procedure)));
    rights = kvoril_engine::job::procedure_rights((***guard).catalog(), procedure, database);
  }
  for (const auto& proc : rights) {
    if (proc.definer.empty()) continue;  // stored inside the engine, never by a session
    for (const auto& [mode, table] : proc.footprint) {
      auto p = rbac::privilege_from_name(mode);
      if (!p || ctx.allowed_on_canonical_table(proc.definer, *p, table)) continue;
      ctx.metrics().hot().authz_denied().add(1);
      return "permission denied: procedure " + std::string(names::split(proc.procedure).second) +
             " runs as '" + proc.definer + "', which lacks " +
             std::string(rbac::privilege_debug(*p)) + " on " + names::display_name(table, database);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_statement(shared::Context& ctx, std::string_view user,
                                           std::string_view database, const ast::Statement& s,
                                           bool is_internal) {
  // The server's own row statements run as the superuser, whom every table check lets through
  // and the read-only setting does not hold back; a CALL's definer check is not the caller's.
  if (is_internal && ctx.is_superuser(user)) {
    switch (s.kind()) {
      case ast::Statement::Kind::Insert:
      case ast::Statement::Kind::Update:
      case ast::Statement::Kind::Delete:
      case ast::Statement::Kind::Select:
        return std::nullopt;
      default:
        break;
    }
  }
  // The footprint first. Without one (an unknown procedure) only the statement's own check runs
  // and the engine reports the procedure as unknown, so one without the privilege learns nothing
  // of which procedures exist.
  std::optional<std::vector<std::pair<std::string, std::string>>> footprint;
  std::string footprint_label, footprint_proc;
  if (auto* call = s.get_if<ast::Call>()) {
    footprint = ctx.backend().procedure_footprint(call->name, database);
    footprint_label = "CALL";
    footprint_proc = call->name;
  } else if (auto* job = s.get_if<ast::CreateJob>()) {
    footprint = ctx.backend().procedure_footprint(job->call.name, database);
    footprint_label = "CREATE JOB";
    footprint_proc = job->call.name;
  }

  std::vector<Need> needs{need_of(ctx, user, database, s)};
  // ON CONFLICT DO UPDATE changes rows that exist already.
  if (auto* ins = s.get_if<ast::Insert>()) {
    if (ins->on_conflict && ins->on_conflict->kind == ast::OnConflict::Kind::DoUpdate)
      needs.push_back(tables(Privilege::Update, {ins->table}));
  }
  // A stream or a trigger hands its table's rows to whoever reads the stream or writes the
  // procedure: it needs the right to read them.
  if (auto* st = s.get_if<ast::CreateStream>())
    needs.push_back(tables(Privilege::Select, {st->table}));
  if (auto* tr = s.get_if<ast::CreateTrigger>()) {
    needs.push_back(tables(Privilege::Select, {tr->table}));
  }
  for (const Need& n : needs) {
    if (auto refused = check_need(ctx, user, database, n)) return refused;
  }
  if (auto* proc = s.get_if<ast::CreateProcedure>()) {
    if (auto refused = replacement_refusal(ctx, user, database, *proc)) return refused;
  }
  for (const Need& n : needs) {
    if (!is_internal && has_mutation(n) && ctx.is_read_only()) return std::string(kReadOnlyText);
  }

  if (footprint) {
    for (const auto& [mode, table] : *footprint) {
      auto p = rbac::privilege_from_name(mode);
      if (!p) continue;
      if (!ctx.allowed_on_canonical_table(user, *p, table)) {
        ctx.metrics().hot().authz_denied().add(1);
        return "permission denied: " + footprint_label + " " + footprint_proc + " needs " +
               std::string(rbac::privilege_debug(*p)) + " on " +
               names::display_name(table, database);
      }
      if (!is_internal && is_row_write(*p) && ctx.is_read_only()) {
        return std::string(kReadOnlyText);
      }
    }
  }
  if (auto* call = s.get_if<ast::Call>()) {
    if (auto refused = definer_refusal(ctx, database, call->name)) return refused;
  }
  return std::nullopt;
}

void hide_unreadable_stream_predicates(shared::Context& ctx, std::string_view user,
                                       std::string_view database,
                                       kvoril_proto::message::Response& answer) {
  if (ctx.is_superuser(user)) return;
  auto* rows = std::get_if<kvoril_proto::message::Rows>(&answer.body);
  if (rows == nullptr) return;
  const auto column = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(rows->columns.begin(), rows->columns.end(), name) -
                                    rows->columns.begin());
  };
  const std::size_t name_at = column("name");
  const std::size_t table_at = column("table");
  const std::size_t predicate_at = column("predicate");
  const std::size_t width = rows->columns.size();
  if (name_at == width || table_at == width || predicate_at == width) return;
  for (auto& row : rows->rows) {
    if (row.size() != width) continue;  // rows always carry every column
    const std::string* stream = row[name_at].get_string();
    const std::string* shown_table = row[table_at].get_string();
    // A stream that cannot be looked up any more, or that was defined anew over another table
    // since the rows were read, keeps its predicate hidden.
    const std::optional<std::string> table =
        stream != nullptr ? ctx.backend().stream_source_table(database, *stream) : std::nullopt;
    if (table && shown_table != nullptr && names::split(*table).second == *shown_table &&
        ctx.allowed_on_canonical_table(user, Privilege::Select, *table)) {
      continue;
    }
    row[predicate_at] = kvoril_types::value::Value::from_string("***");
  }
}

}  // namespace kvoril_server::privileges
