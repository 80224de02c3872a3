/*
 * Turns procedure definitions into catalog entries and runs them. A CREATE walks the body
 * statement by statement on resolved copies, gathering the tables it touches and the procedures it
 * calls, and nothing is recorded until those checks pass. CREATE and DROP then share one sequence:
 * settle the journal, draw a stamp, stop if the stamp is stale, and commit the definition and its
 * version entry in a single catalog change. CALL evaluates its arguments and hands over to the
 * interpreter through a host built for that call. The remaining lookups read the catalog and
 * change nothing.
 */
#include "kvoril_engine/proc/proc_ddl.h"

#include <algorithm>
#include <set>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/proc/embedded_host.h"
#include "kvoril_engine/proc/interpreter.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/proc.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;
using ast::ProcStmt;
using ast::Statement;
using SKind = Statement::Kind;

std::string version_key(std::string_view stored) {
  return std::string(catalog::kVersionProcedure) + std::string(stored);
}

// The linear search keeps items in first-seen order, which the stored footprint and the list of
// written tables expose to their readers. A set would lose that order.
template <class T>
void push_once(std::vector<T>& list, T item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Calls f(statement) for the body walk of the procedure: the body's steps, then each handler's.
template <class F>
void walk_body(const ast::CreateProcedure& c, F&& f) {
  for (const ProcStmt& s : c.body) s.for_each_sql(f);
  for (const auto& h : c.handlers) {
    for (const ProcStmt& s : h.body) s.for_each_sql(f);
  }
}

// The tables a resolved statement touches: its target, or every table its query reads.
std::vector<std::string> touched_tables(Statement& st) {
  std::vector<std::string> out;
  if (const std::string* target = proc::write_target(st)) {
    out.push_back(*target);
  } else if (auto* sel = st.get_if<ast::Select>()) {
    sel->for_each_table_mut([&](std::string& t) {
      if (!t.empty()) push_once(out, t);
    });
  }
  return out;
}

// Gathers the column names the catalog knows for a table: its primary key, its series key and the
// first segment of each indexed path. Other columns appear in no definition read here, so a
// binding that shares a name with one of them is accepted: parameter b may be inserted into an
// unindexed column b.
std::set<std::string> column_names_of(const Database& db, const std::string& table) {
  std::set<std::string> out;
  const auto& cat = db.catalog();
  if (auto t = cat.tables.find(table); t != cat.tables.end()) {
    out.insert(t->second.primary_key.begin(), t->second.primary_key.end());
  }
  if (auto t = cat.timeseries.find(table); t != cat.timeseries.end()) {
    out.insert(t->second.series_key.begin(), t->second.series_key.end());
  }
  for (const auto& [name, def] : cat.indexes) {
    if (def.table != table) continue;
    for (const auto& path : def.paths) {
      // Reduces a path to its top-level column: "tags[].name" is cut at the dot to "tags[]" and
      // then loses the brackets, giving "tags". A path without a dot is taken whole, since substr
      // accepts npos as its length.
      std::string head = path.substr(0, path.find('.'));
      if (head.ends_with("[]")) head.resize(head.size() - 2);
      out.insert(std::move(head));
    }
  }
  return out;
}

// A binding named like a column of a table the statement touches, unless the statement also
// names that column qualified (t.id = id compares the column with the bound value).
std::optional<std::string> shadowed_column(const Database& db, Statement st,
                                           const std::vector<std::string>& binding_names) {
  std::set<std::string> columns;
  for (const auto& t : touched_tables(st)) columns.merge(column_names_of(db, t));
  const std::vector<std::string> refs = kvoril_sql::bind::column_refs(st);
  for (const auto& r : refs) {
    if (std::find(binding_names.begin(), binding_names.end(), r) == binding_names.end()) continue;
    if (!columns.contains(r)) continue;
    const bool qualified = std::any_of(refs.begin(), refs.end(), [&](const std::string& q) {
      // The length test demands a non-empty qualifier before the dot. For r = "id", "t.id" has 4
      // characters, more than 3, and ends with ".id", so it counts as qualified.
      return q.size() > r.size() + 1 && q.ends_with("." + r);
    });
    if (!qualified) return r;
  }
  return std::nullopt;
}

}  // namespace

EResult<QueryOutput> create_procedure(Database& db, const ast::CreateProcedure& c) {
  const auto [database, local] = names::split(c.name);
  const std::string local_name(local);

  // The walk has no early exit, so once a violation is set the later visits return at once and the
  // first one found is reported.
  std::optional<std::string> violation;
  std::vector<std::pair<std::string, std::string>> footprint;
  std::vector<std::string> calls;
  walk_body(c, [&](const Statement& inner) {
    if (violation) return;
    violation = proc::body_statement_violation(inner.kind());
    if (violation) return;
    // Resolving rewrites the names inside a statement, so it works on a copy and the parsed
    // procedure stays as it was. Unqualified names resolve against the procedure's own database,
    // not the caller's.
    Statement st = inner;
    names::resolve_statement(st, database);
    // A callee is recorded by name only. Its tables are left out of this footprint and are joined
    // in when procedure_footprint is asked, so replacing the callee later is reflected without
    // touching this entry.
    if (const auto* call = st.get_if<ast::Call>()) {
      if (!call->name.empty()) push_once(calls, call->name);
      return;
    }
    std::string_view kind = "select";
    if (st.kind() == SKind::Insert) kind = "insert";
    if (st.kind() == SKind::Update) kind = "update";
    if (st.kind() == SKind::Delete) kind = "delete";
    for (auto& t : touched_tables(st)) push_once(footprint, {std::string(kind), std::move(t)});
  });
  if (violation) {
    return std::unexpected(EngineError::unsupported("procedure " + local_name + ": " + *violation));
  }
  const auto& cat = db.catalog();
  // Existence is checked at definition time only. A table dropped afterwards leaves the procedure
  // in place, and its CALL fails at the statement that uses the table.
  for (const auto& [kind, table] : footprint) {
    if (!cat.tables.contains(table) && !cat.timeseries.contains(table)) {
      return std::unexpected(EngineError::table_not_found(table));
    }
  }
  // The procedure being created is not in the catalog yet, so a first definition that calls itself
  // is refused. Recursion needs an existing definition that is then replaced.
  for (const auto& callee : calls) {
    if (!cat.procedures.contains(callee)) {
      return std::unexpected(EngineError::constraint("procedure " + local_name + " calls '" +
                                                     std::string(names::split(callee).second) +
                                                     "', which does not exist"));
    }
  }

  // All bindings are collected before the second walk, because a name declared late or in a
  // handler is checked against every statement, whatever its scope.
  std::vector<std::string> binding_names;
  for (const auto& p : c.params) binding_names.push_back(p.name);
  auto add_binding = [&](const std::string& n) { binding_names.push_back(n); };
  for (const ProcStmt& s : c.body) s.for_each_binding(add_binding);
  for (const auto& h : c.handlers) {
    for (const ProcStmt& s : h.body) s.for_each_binding(add_binding);
  }
  if (!binding_names.empty()) {
    std::optional<std::string> shadow;
    walk_body(c, [&](const Statement& inner) {
      if (shadow) return;
      Statement st = inner;
      names::resolve_statement(st, database);
      shadow = shadowed_column(db, std::move(st), binding_names);
    });
    if (shadow) {
      const std::string& n = *shadow;
      return std::unexpected(EngineError::constraint(
          "procedure " + local_name + ": '" + n +
          "' is both a parameter/variable and the column '" + n +
          "' it is compared against \xE2\x80\x94 every bare '" + n +
          "' in the body becomes the BOUND VALUE, so the comparison is always true. Rename it (p_" +
          n + ") or qualify the column (<table>." + n + ")"));
    }
  }

  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string key = version_key(c.name);
  // Staleness is tested before existence, so an outdated CREATE reports success instead of failing
  // on a name that is already taken.
  if (db.is_stale(key, stamp)) return QueryOutput::done();
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : c.params) params.emplace_back(p.name, p.ty);
  const std::string definer = c.definer.value_or("");
  // IF NOT EXISTS does more than skip: an identical definition returns without a commit, keeping
  // its stamp and creation time, while a different one falls through and replaces the old entry.
  if (auto old = cat.procedures.find(c.name); old != cat.procedures.end()) {
    if (!c.if_not_exists) {
      return std::unexpected(
          EngineError::constraint("procedure '" + local_name + "' already exists"));
    }
    if (old->second.body == c.body_sql && old->second.params == params &&
        old->second.definer == definer) {
      return QueryOutput::done();
    }
  }
  // The moves must come after the comparison above, which still reads params, and after the checks
  // that read the footprint and the calls.
  catalog::ProcDef def{std::move(params), c.body_sql, std::move(footprint),
                       std::move(calls),  definer,    stamp.physical};
  KV_TRY(
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& next) {
        next.procedures[c.name] = def;
        next.schema_versions[key] = catalog::SchemaVersion{stamp.physical, stamp.logical, false};
        return EResult<void>{};
      }));
  return QueryOutput::done();
}

EResult<QueryOutput> drop_procedure(Database& db, const std::string& stored_name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string key = version_key(stored_name);
  if (db.is_stale(key, stamp)) return QueryOutput::done();
  // With IF EXISTS a missing procedure still goes on to the commit. The erase then does nothing,
  // but the tombstone is written, so a CREATE with an older stamp that arrives later is stale.
  if (!db.catalog().procedures.contains(stored_name) && !if_exists) {
    return std::unexpected(EngineError::constraint(
        "procedure '" + std::string(names::split(stored_name).second) + "' does not exist"));
  }
  KV_TRY(
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& next) {
        next.procedures.erase(stored_name);
        next.schema_versions[key] = catalog::SchemaVersion{stamp.physical, stamp.logical, true};
        return EResult<void>{};
      }));
  return QueryOutput::done();
}

std::optional<catalog::ProcDef> procedure_def(const Database& db, std::string_view stored_name) {
  const auto& procs = db.catalog().procedures;
  auto it = procs.find(std::string(stored_name));
  if (it == procs.end()) return std::nullopt;
  return it->second;
}

EResult<QueryOutput> call_procedure(Database& db, const ast::Call& call) {
  // Arguments are evaluated first, so a bad one fails before any step of the body runs.
  auto args = KV_TRY(proc::eval_call_args(call.args, names::split(call.name).second));
  EmbeddedProcHost host(db);
  return proc::call_with_context(call.name, std::move(args), host, {});
}

std::vector<std::string> procedure_write_tables(const Database& db, std::string_view name,
                                                std::string_view database) {
  std::vector<std::string> out;
  for (auto& [kind, table] : db.procedure_footprint(name, database)
                                 .value_or(std::vector<std::pair<std::string, std::string>>{})) {
    // One table can appear under several kinds, for example insert and update. Dropping the kind
    // makes those entries equal, and push_once keeps the first.
    if (kind == "insert" || kind == "update" || kind == "delete") push_once(out, std::move(table));
  }
  return out;
}

result::ResultSet show_procedures_in(const Database& db, std::string_view database) {
  result::ResultSet rs;
  rs.columns = {"name", "params", "definer", "created"};
  // The catalog holds the procedures of every database in one map, so each stored name is split to
  // filter by database and only the local part is shown.
  for (const auto& [stored, def] : db.catalog().procedures) {
    const auto [db_name, local] = names::split(stored);
    if (db_name != database) continue;
    rs.rows.push_back({Value::from_string(std::string(local)),
                       Value::from_string(def.param_signature()), Value::from_string(def.definer),
                       Value::from_timestamp(static_cast<std::int64_t>(def.created_ms))});
  }
  return rs;
}

}  // namespace kvoril_engine::exec
