// The session statement entries and the database statements they answer themselves.

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/ddl/index_ddl.h"
#include "kvoril_engine/exec/ddl/show_catalog.h"
#include "kvoril_engine/exec/ddl/table_ddl.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/job/trigger_ddl.h"
#include "kvoril_engine/proc/proc_ddl.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/stream/stream_ddl.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;
using Kind = ast::Statement::Kind;
using catalog::SchemaVersion;

// The prefix sets database entries apart within schema_versions. Create and drop build the same
// key, so each is judged against the stamp the other left.
std::string database_key(std::string_view name) {
  return std::string(catalog::kVersionDatabase) + std::string(name);
}

// Compares the whole database part of a stored name, so objects of "ab" are not taken for objects
// of "a".
bool in_database(std::string_view stored, std::string_view database) {
  return names::split(stored).first == database;
}

// Looks at the name without its database part. drop_database uses this to drop owner tables first
// and pick up leftover side tables in a second pass.
bool is_side_table(std::string_view stored) {
  const std::string_view bare = names::split(stored).second;
  return bare.starts_with(kToastPrefix) || bare.starts_with(kGidxPrefix) ||
         bare.starts_with(kUniqPrefix) || bare.starts_with(kTxnlogName);
}

SessionEffect output(QueryOutput out) { return SessionEffect{std::move(out)}; }

// Clears a member on every way out of a scope.
template <class T>
struct ResetOnExit {
  std::optional<T>& slot;
  // Runs after the return value has been computed, so the slot stays set for the whole call and is
  // cleared on early returns too.
  ~ResetOnExit() { slot.reset(); }
};

}  // namespace

// Marks the session's database with "*" and gives the others an empty string, so every row has
// both columns.
result::ResultSet Database::show_databases(std::string_view session_database) const {
  result::ResultSet rs;
  rs.columns = {"database", "current"};
  auto row = [&](const std::string& name) {
    rs.rows.push_back(
        {Value::from_string(name), Value::from_string(name == session_database ? "*" : "")});
  };
  for (const auto& name : database_names()) row(name);
  return rs;
}

// The default database comes first and is added from the constant, so it is listed even when the
// catalog holds no databases.
std::vector<std::string> Database::database_names() const {
  std::vector<std::string> out{std::string(names::kDefaultDatabase)};
  out.insert(out.end(), catalog_.databases.begin(), catalog_.databases.end());
  return out;
}

bool Database::has_database(std::string_view name) const {
  return name == names::kDefaultDatabase || catalog_.databases.contains(std::string(name));
}

// Asking for an existing database with IF NOT EXISTS still commits: inserting the name again
// changes nothing in the set, but its version moves to the new stamp. A stale statement succeeds
// without changing anything.
EResult<QueryOutput> Database::create_database(const std::string& name, bool if_not_exists) {
  // The default database always exists, so asking for it only if missing asks for nothing.
  if (if_not_exists && name == names::kDefaultDatabase) return QueryOutput::done();
  if (!names::valid_database_name(name)) {
    return std::unexpected(
        EngineError::constraint("invalid database name " + error::quote_name(name) +
                                ": use letters, digits, '_' or '-' (max 64 chars)"));
  }
  KV_TRY(settle_journal());
  const Hlc stamp = ddl_stamp();
  // Has to come before the existence check: an outdated CREATE for a database that exists ends
  // quietly here instead of failing with database_exists.
  if (is_stale(database_key(name), stamp)) return QueryOutput::done();
  const bool exists = catalog_.databases.contains(name);
  if (exists && !if_not_exists) return std::unexpected(EngineError::database_exists(name));
  // The name and its version go in through one catalog change, so neither is recorded without the
  // other. The false marks the version as live; a drop writes true.
  KV_TRY(catalog::commit_change(catalog_mut(), data_dir_, fs(), [&](catalog::Catalog& c) {
    c.databases.insert(name);
    c.schema_versions[database_key(name)] = SchemaVersion{stamp.physical, stamp.logical, false};
    return EResult<void>{};
  }));
  return QueryOutput::done();
}

// Runs as a series of separate drops and removes the database name last. If one of them fails, the
// function returns its error with the database still in the catalog, so DROP DATABASE can be run
// again for what is left. The inner drops are passed true for if_exists, so an object that an
// earlier step took along is no error.
EResult<QueryOutput> Database::drop_database(const std::string& name, bool if_exists) {
  if (name == names::kDefaultDatabase) {
    return std::unexpected(EngineError::constraint("cannot drop the default database"));
  }
  KV_TRY(settle_journal());
  const Hlc stamp = ddl_stamp();
  const std::string key = database_key(name);
  if (is_stale(key, stamp)) return QueryOutput::done();
  const SchemaVersion dropped{stamp.physical, stamp.logical, true};
  if (!catalog_.databases.contains(name)) {
    if (!if_exists) return std::unexpected(EngineError::database_not_found(name));
    // A missing database still gets a dropped version, which leaves is_stale a stamp to judge a
    // CREATE by if one with an older stamp arrives later.
    KV_TRY(catalog::commit_change(catalog_mut(), data_dir_, fs(), [&](catalog::Catalog& c) {
      c.schema_versions[key] = dropped;
      return EResult<void>{};
    }));
    return QueryOutput::done();
  }

  auto table_goes = [&](const std::string& table) { return in_database(table, name); };
  // Indexes of the database on tables of another database go by their own drops.
  std::vector<std::string> foreign_indexes, foreign_geo, foreign_vectors, foreign_search;
  // Names are collected before anything is dropped, here and in the passes below, because a drop
  // erases from the map being walked. When database a is dropped, an index of a on a table of b is
  // collected; one on a table of a is left to that table's drop.
  for (const auto& [n, def] : catalog_.search_indexes)
    if (in_database(n, name) && !table_goes(def.table)) foreign_search.push_back(n);
  for (const auto& [n, def] : catalog_.indexes)
    if (in_database(n, name) && !table_goes(def.table)) foreign_indexes.push_back(n);
  for (const auto& [n, def] : catalog_.geo_indexes)
    if (in_database(n, name) && !table_goes(def.table)) foreign_geo.push_back(n);
  for (const auto& [n, def] : catalog_.vector_indexes)
    if (in_database(n, name) && !table_goes(def.table)) foreign_vectors.push_back(n);
  for (const auto& n : foreign_indexes) KV_TRY(drop_index(*this, n, true));
  for (const auto& n : foreign_vectors) KV_TRY(vector::drop_vector_index(*this, n, true));
  for (const auto& n : foreign_geo) KV_TRY(drop_geo_index(*this, n, true));
  for (const auto& n : foreign_search) KV_TRY(search::drop_search_index(*this, n, true));
  // Triggers with their streams, then the other jobs, each with its dropped version; their
  // tables go with the tables below.
  std::vector<std::string> triggers;
  // A job with a stream is a trigger. These go first through drop_trigger; the plain pass over
  // jobs afterwards reads the catalog again and finds the rest.
  for (const auto& [n, def] : catalog_.jobs)
    if (in_database(n, name) && def.stream) triggers.push_back(n);
  for (const auto& t : triggers) KV_TRY(drop_trigger(*this, t, true));
  std::vector<std::string> jobs;
  for (const auto& [n, def] : catalog_.jobs)
    if (in_database(n, name)) jobs.push_back(n);
  for (const auto& j : jobs) KV_TRY(drop_job(*this, j, true));
  // Change streams, each with its log.
  std::vector<std::string> streams;
  for (const auto& [n, def] : catalog_.streams)
    if (in_database(n, name)) streams.push_back(n);
  for (const auto& s : streams) KV_TRY(stream::drop_stream(*this, s, true));
  // Procedures, each with its dropped version.
  std::vector<std::string> procedures;
  for (const auto& [n, def] : catalog_.procedures)
    if (in_database(n, name)) procedures.push_back(n);
  for (const auto& p : procedures) KV_TRY(drop_procedure(*this, p, true));
  // Tables and time-series tables, with everything derived from them; then side tables left
  // without an owner.
  std::vector<std::string> tables;
  for (const auto& [n, def] : catalog_.timeseries)
    if (in_database(n, name)) tables.push_back(n);
  // Side tables are held back here, since dropping their owner is expected to take them along.
  for (const auto& [n, def] : catalog_.tables)
    if (in_database(n, name) && !is_side_table(n)) tables.push_back(n);
  for (const auto& t : tables) KV_TRY(drop_table(*this, t, true));
  std::vector<std::string> sides;
  // Reads the catalog afresh, so this finds just the tables that survived the drops above.
  for (const auto& [n, def] : catalog_.tables)
    if (in_database(n, name)) sides.push_back(n);
  for (const auto& t : sides) KV_TRY(drop_table(*this, t, true));

  // Last step: the name disappears and the version is marked dropped in one change. The stamp was
  // taken at the start, before the inner drops ran.
  KV_TRY(catalog::commit_change(catalog_mut(), data_dir_, fs(), [&](catalog::Catalog& c) {
    c.databases.erase(name);
    c.schema_versions[key] = dropped;
    return EResult<void>{};
  }));
  return QueryOutput::done();
}

// Takes the statement by value because resolving names rewrites it in place; the caller's copy is
// not touched.
EResult<SessionEffect> Database::execute_session_statement(std::string_view database,
                                                           ast::Statement st) {
  return run_session_statement(database, st);
}

// Listings and database statements are answered here, before name resolution, with the session
// database passed along as it is. Everything else has its names resolved, its target database
// checked, and then goes to run_statement.
EResult<SessionEffect> Database::run_session_statement(std::string_view database,
                                                       ast::Statement& st) {
  switch (st.kind()) {
    case Kind::ShowJobs:
      return output(QueryOutput::rows(show_jobs_in(*this, database)));
    case Kind::ShowTriggers:
      return output(QueryOutput::rows(show_triggers_in(*this, database)));
    case Kind::ShowProcedures:
      return output(QueryOutput::rows(show_procedures_in(*this, database)));
    case Kind::ShowStreams:
      return output(QueryOutput::rows(stream::show_streams_in(*this, database)));
    case Kind::ShowTables:
      return output(QueryOutput::rows(show_tables_in(*this, database)));
    case Kind::ShowIndexes:
      return output(QueryOutput::rows(show_indexes_in(*this, database)));
    case Kind::ShowDatabases:
      return output(QueryOutput::rows(show_databases(database)));
    case Kind::CreateDatabase: {
      const auto& c = *st.get_if<ast::Statement::CreateDatabase>();
      return output(KV_TRY(create_database(c.name, c.if_not_exists)));
    }
    case Kind::DropDatabase: {
      const auto& d = *st.get_if<ast::Statement::DropDatabase>();
      // Called just before the gate is requested, so whoever set it learns that this statement is
      // about to wait.
      if (gate_wait_probe) gate_wait_probe();
      // Held until the case returns, so the gate covers the whole series of drops and not merely
      // one of its commits.
      auto gate = statement_gate_.write();
      return output(KV_TRY(drop_database(d.name, d.if_exists)));
    }
    case Kind::UseDatabase: {
      const auto& u = *st.get_if<ast::Statement::UseDatabase>();
      // The default database is accepted without a lookup, as it need not be in the catalog's set.
      if (u.name != names::kDefaultDatabase && !catalog_.databases.contains(u.name)) {
        return std::unexpected(EngineError::database_not_found(u.name));
      }
      // Nothing in the Database changes: the switch is returned as an effect, and the caller
      // passes the new name with its next statement.
      return SessionEffect{SessionEffect::SwitchDatabase{u.name}};
    }
    default:
      break;
  }
  // Must come before created_name, whose result is split into database and bare name: an
  // unqualified name first has to receive the session's database.
  names::resolve_statement(st, database);
  // Nothing is created in a database the catalog does not hold: its objects would be listed by
  // no SHOW DATABASES and dropped by no DROP DATABASE.
  if (auto created = names::created_name(st)) {
    const std::string_view target = names::split(*created).first;
    if (!has_database(target))
      return std::unexpected(EngineError::database_not_found(std::string(target)));
  }
  auto out = run_statement(st);
  // Errors from below mention stored names; they are turned back into the form a user of this
  // database would write.
  if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), database));
  return output(std::move(*out));
}

std::pair<EResult<SessionEffect>, DeferredWrites> Database::execute_session_statement_deferred(
    std::string_view database, ast::Statement st) {
  // What writers outside a statement left owed is not this statement's to serve.
  (void)take_write_delay();
  // An engaged deferred_commits marks that this statement's commits are to be collected. It starts
  // empty, and it has to be moved out before the reset below.
  deferred_commits.emplace();
  auto out = run_session_statement(database, st);
  DeferredWrites deferred{std::move(*deferred_commits), take_write_delay()};
  deferred_commits.reset();
  // The deferred writes are returned on failure too, since a statement may have committed part of
  // its work before the error.
  return {std::move(out), std::move(deferred)};
}

// Runs the SQL under a stamp supplied by the caller. Both forced values are members, so the guards
// clear them on a parse error as well; otherwise the next statement would inherit them.
EResult<SessionEffect> Database::execute_session_with_hlc(std::string_view database,
                                                          std::string_view sql,
                                                          std::uint64_t physical,
                                                          std::uint32_t logical,
                                                          std::optional<Hlc> incarnation) {
  forced_ddl_stamp = Hlc{physical, logical};
  ResetOnExit<Hlc> clear{forced_ddl_stamp};
  forced_incarnation = incarnation;
  ResetOnExit<Hlc> clear_incarnation{forced_incarnation};
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return std::unexpected(EngineError::parse(std::move(parsed.error())));
  return execute_session_statement(database, std::move(*parsed));
}

// The const counterpart of run_session_statement. It accepts a fixed list of kinds and refuses the
// rest, so a new statement kind is rejected until it is added here. None of the listed kinds
// creates an object, so there is no check of a target database.
EResult<SessionEffect> Database::execute_session_read_statement(
    std::string_view database, ast::Statement st, std::optional<PendingRerank>* rerank_out) const {
  switch (st.kind()) {
    case Kind::ShowTables:
      return output(QueryOutput::rows(show_tables_in(*this, database)));
    case Kind::ShowIndexes:
      return output(QueryOutput::rows(show_indexes_in(*this, database)));
    case Kind::ShowJobs:
      return output(QueryOutput::rows(show_jobs_in(*this, database)));
    case Kind::ShowTriggers:
      return output(QueryOutput::rows(show_triggers_in(*this, database)));
    case Kind::ShowStatus:
      return std::unexpected(missing_handler(st.kind()));
    case Kind::ShowProcedures:
      return output(QueryOutput::rows(show_procedures_in(*this, database)));
    case Kind::ShowStreams:
      return output(QueryOutput::rows(stream::show_streams_in(*this, database)));
    case Kind::ShowDatabases:
      return output(QueryOutput::rows(show_databases(database)));
    case Kind::Suggest:
    case Kind::ExplainScore:
    case Kind::Explain:
    case Kind::Select:
    case Kind::Describe:
    case Kind::ShowCreateTable:
    case Kind::ShowGrants: {
      names::resolve_statement(st, database);
      // rerank_out is passed straight down; for a SELECT that needs the reranker the caller finds
      // the candidates there.
      auto out = execute_read_statement(std::move(st), rerank_out);
      if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), database));
      return output(std::move(*out));
    }
    default:
      return std::unexpected(
          EngineError::unsupported("statement is not read-only; use the exclusive execution path"));
  }
}

}  // namespace kvoril_engine::exec
