/*
 * Builds a trigger out of two catalog objects, a stream and a job, and takes them apart again.
 * Creation first runs the checks that need only the catalog, then makes the stream, then the job,
 * and last writes the stream's name into the job. That name is what the rest of the code goes by:
 * a job without one is a plain job to the cascade check, to DROP and to SHOW. Names are stored
 * with their database, and messages and listings show the bare part.
 */
#include "kvoril_engine/job/trigger_ddl.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/job/job.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/proc/proc_ddl.h"
#include "kvoril_engine/stream/stream_ddl.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;

std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }

EngineError refuse(std::string text) { return EngineError::constraint(std::move(text)); }

// The tables a job's procedure writes, by the procedure's stored name.
std::vector<std::string> written_by(const Database& db, std::string_view procedure) {
  // The callee takes the bare name before the database, the reverse of the order split returns
  // them in.
  const auto [database, name] = names::split(procedure);
  return procedure_write_tables(db, name, database);
}

// A trigger on `table` whose procedure writes tables that, through the triggers on them, lead
// back to `table` would fire itself forever.
EResult<void> check_cascade(const Database& db, std::string_view trigger, std::string_view table,
                            std::string_view procedure) {
  // Depth-first walk over stored table names, seeded from the procedure because the new trigger is
  // not in the catalog yet. For a trigger on a that writes b, with an existing trigger on b that
  // writes a, the stack goes from b to a, and a matches the table.
  std::vector<std::string> stack = written_by(db, procedure);
  std::vector<std::string> visited;
  while (!stack.empty()) {
    const std::string popped = std::move(stack.back());
    stack.pop_back();
    if (popped == table) {
      return std::unexpected(refuse(
          "trigger " + std::string(trigger) + " would cascade forever: its body writes '" +
          bare(popped) + "', which leads back to '" + bare(table) +
          "', the table it fires on. A cycle of triggers never terminates \xE2\x80\x94 break it, "
          "or do the second write from the same body instead of from another trigger"));
    }
    // Existing triggers may form a loop that does not pass through this table, and tables may be
    // reached by several paths. Expanding each table once makes the walk end.
    if (std::ranges::find(visited, popped) != visited.end()) continue;
    visited.push_back(popped);
    for (const auto& [name, def] : db.catalog().jobs) {
      // A plain job runs on its schedule, not because a table was written, so it carries no
      // cascade further.
      if (!def.stream) continue;
      auto s = db.catalog().streams.find(*def.stream);
      if (s == db.catalog().streams.end() || s->second.table != popped) continue;
      for (auto& t : written_by(db, def.procedure)) stack.push_back(std::move(t));
    }
  }
  return {};
}

}  // namespace

// Only the first separator divides database from name; a later one stays inside the trigger's
// name.
std::string trigger_stream_name(std::string_view stored_trigger) {
  const auto [database, name] = names::split(stored_trigger);
  return names::qualify(database, "__trg_" + std::string(name));
}

EResult<QueryOutput> create_trigger(Database& db, const ast::CreateTrigger& st) {
  const std::string trigger = bare(st.name);
  const auto& cat = db.catalog();
  if (!cat.tables.contains(st.table)) {
    return std::unexpected(EngineError::table_not_found(st.table));
  }
  if (!cat.procedures.contains(st.call.name)) {
    return std::unexpected(refuse("trigger " + trigger + " calls procedure '" + bare(st.call.name) +
                                  "', which does not exist"));
  }
  if (auto owner = db.stream_log_owner(st.table)) {
    return std::unexpected(
        refuse("cannot trigger on '" + bare(st.table) + "': it belongs to " + *owner));
  }
  KV_TRY(check_cascade(db, trigger, st.table, st.call.name));

  ast::CreateStream stream;
  // Set by the code, not by the statement: the stream of a trigger records pre-images without
  // being asked.
  stream.options = {{"pre_image", "true"}};
  ast::CreateJob job;
  // Retention describes the event log and goes to the stream. Every other key goes to the job
  // unexamined, so an unknown one is reported by create_job as a job option.
  for (const auto& [key, value] : st.options) {
    if (key == "catchup") {
      return std::unexpected(
          refuse("catchup applies to a scheduled job: a trigger's cursor is already where it "
                 "left off, so nothing is ever missed"));
    }
    if (key == "timezone") {
      return std::unexpected(refuse(
          "timezone applies to a scheduled job: a trigger fires on events, not on the calendar"));
    }
    (key == "retention" ? stream.options : job.options).emplace_back(key, value);
  }
  // Refused before the stream is touched, so a refused statement never redefines another
  // trigger's stream.
  if (cat.jobs.contains(st.name) && !st.if_not_exists) {
    return std::unexpected(refuse("trigger '" + trigger + "' already exists"));
  }

  stream.name = trigger_stream_name(st.name);
  stream.if_not_exists = true;
  stream.table = st.table;
  stream.predicate = st.predicate;
  stream.predicate_sql = st.predicate_sql;
  KV_TRY(stream::create_stream(db, stream));

  job.name = st.name;
  job.if_not_exists = true;
  // The same fixed schedule for each trigger, whatever the statement says. What makes the job a
  // trigger is the stream name set below.
  job.schedule_kind = "every";
  job.schedule = "1s";
  job.call_sql = st.call_sql;
  job.call = st.call;
  job.definer = st.definer;
  KV_TRY(create_job(db, job));
  // A replayed statement stamped before the recorded change leaves no job behind.
  if (!db.catalog().jobs.contains(st.name)) return QueryOutput::done();
  // A second catalog change, since ast::CreateJob is filled without a stream here. The at() relies
  // on the check just above that the job exists.
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.jobs.at(st.name).stream = stream.name;
    return EResult<void>{};
  }));
  return QueryOutput::done();
}

EResult<QueryOutput> drop_trigger(Database& db, const std::string& stored_name, bool if_exists) {
  auto job = db.catalog().jobs.find(stored_name);
  // Both conditions matter: a job may hold the name and still be a plain one, which counts as no
  // trigger.
  const bool is_trigger = job != db.catalog().jobs.end() && job->second.stream;
  if (!is_trigger) {
    if (!if_exists) {
      return std::unexpected(refuse("trigger '" + bare(stored_name) + "' does not exist"));
    }
    // A plain job of the name is no trigger to drop.
    if (job != db.catalog().jobs.end()) return QueryOutput::done();
  }
  // Also reached under IF EXISTS when no job has the name, so a stream standing without its job is
  // still dropped. The job goes first, so that it never names a stream already removed.
  KV_TRY(drop_job(db, stored_name, true));
  return stream::drop_stream(db, trigger_stream_name(stored_name), true);
}

result::ResultSet show_triggers_in(const Database& db, std::string_view database) {
  result::ResultSet rs;
  rs.columns = {"name",   "table",  "predicate",   "procedure",  "definer",
                "stream", "cursor", "last_status", "last_error", "failures"};
  const std::string state_table = job::state_table_of(database);
  for (const auto& [name, def] : db.catalog().jobs) {
    const auto [db_part, bare_name] = names::split(name);
    if (db_part != database || !def.stream) continue;
    auto s = db.catalog().streams.find(*def.stream);
    // A job whose stream is missing from the catalog is still listed, with an empty table and
    // predicate, and the stream column keeps the name it refers to.
    const bool has_stream = s != db.catalog().streams.end();
    std::vector<Value> row = {
        Value::from_string(std::string(bare_name)),
        Value::from_string(has_stream ? bare(s->second.table) : std::string()),
        Value::from_string(has_stream ? s->second.predicate : std::string()),
        Value::from_string(bare(def.procedure)),
        Value::from_string(def.definer),
        Value::from_string(bare(*def.stream))};
    // The state row is looked up by bare name in the database's own state table. Without a row, or
    // without one of the fields, the column is null.
    const std::optional<Document> state = job_state_row(db, state_table, bare_name);
    for (std::string_view field : {"cursor", "last_status", "last_error", "failures"}) {
      const Value* v = state ? state->get(field) : nullptr;
      row.push_back(v != nullptr ? *v : Value::null());
    }
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

}  // namespace kvoril_engine::exec
