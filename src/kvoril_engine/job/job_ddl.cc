/*
 * Creates, drops and lists jobs in a database's catalog, and sets up the internal tables their
 * runs write to. Creating a job checks the whole definition first, then takes a stamp, then makes
 * missing tables, and finally commits the job with its version record; a failed commit takes the
 * new tables back. Dropping follows the same stamp and version path. The read functions combine
 * catalog definitions with state rows that are looked up by bare job name.
 */
#include "kvoril_engine/job/job_ddl.h"

#include <limits>

#include "base/number_text.h"
#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/job/job.h"
#include "kvoril_engine/job/ticker_pause.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;

constexpr std::uint64_t kDefaultTimeoutMs = 300000;
constexpr std::uint64_t kDefaultBudgetRows = 1000000;
constexpr std::int64_t kDefaultHistoryTtlMs = 604800000;
constexpr std::uint64_t kDefaultResultCap = 4096;

// Creating and dropping a job must build the same key, because each compares its stamp with the
// version the other may have recorded under it.
std::string version_key(std::string_view stored) {
  return std::string(catalog::kVersionJob) + std::string(stored);
}

std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }

// Holds the defaults for options the statement leaves out; read_options overwrites just the ones
// it finds.
struct JobOptions {
  std::int32_t offset_mins = 0;
  bool catchup = false;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::uint64_t budget_rows = kDefaultBudgetRows;
  std::int64_t history_ttl_ms = kDefaultHistoryTtlMs;
  std::uint64_t result_cap_bytes = kDefaultResultCap;
};

// Options are read in list order and the first bad one ends the statement. If a name appears
// twice, the later value wins, but the earlier one must still be valid.
EResult<JobOptions> read_options(const ast::OptionList& options) {
  JobOptions out;
  auto refuse = [](std::string text) { return std::unexpected(EngineError::constraint(text)); };
  for (const auto& [name, value] : options) {
    if (name == "timezone") {
      out.offset_mins = KV_TRY(schedule::parse_timezone(value));
    } else if (name == "catchup") {
      // The comparison is exact, so TRUE or 1 is refused instead of being read as false.
      if (value != "true" && value != "false") {
        return refuse("catchup must be true or false, got '" + value + "'");
      }
      out.catchup = value == "true";
    } else if (name == "timeout") {
      const std::int64_t ms = KV_TRY(stream::stream_duration_ms("timeout", value));
      if (ms <= 0) {
        return refuse(
            "timeout must be positive \xE2\x80\x94 an unattended run with no deadline is exactly "
            "what this option exists to prevent");
      }
      out.timeout_ms = static_cast<std::uint64_t>(ms);
    } else if (name == "budget") {
      const auto rows = base::parse_unsigned_decimal(value);
      if (!rows) return refuse("budget must be a row count, got '" + value + "'");
      if (*rows == 0) {
        return refuse(
            "budget must be positive: 0 means UNBOUNDED to the scan meter, which is the wrong "
            "default for a run nobody is watching");
      }
      out.budget_rows = *rows;
    } else if (name == "ttl") {
      const std::int64_t ms = KV_TRY(stream::stream_duration_ms("ttl", value));
      // Unlike timeout and budget, zero is accepted here, and for result_cap below as well.
      if (ms < 0) return refuse("ttl must not be negative");
      out.history_ttl_ms = ms;
    } else if (name == "result_cap") {
      const auto cap = base::parse_unsigned_decimal(value);
      if (!cap) return refuse("result_cap must be a byte count, got '" + value + "'");
      out.result_cap_bytes = *cap;
    } else {
      return refuse("unknown job option '" + name +
                    "' (expected timezone, catchup, timeout, budget, ttl, result_cap)");
    }
  }
  return out;
}

// Ordinary and time-series tables are kept in separate catalog maps, so a name counts as taken if
// either map holds it.
bool has_table(const Database& db, const std::string& name) {
  return db.catalog().tables.contains(name) || db.catalog().timeseries.contains(name);
}

// Takes back tables this statement created and did not commit.
void forget_tables(Database& db, const std::vector<std::string>& created) {
  // Undoes all three traces of a creation: the catalog record, the open table and its directory.
  // The open table is erased before its directory is removed.
  for (const auto& name : created) {
    db.catalog_mut().tables.erase(name);
    db.tables_mut().erase(name);
    db.remove_dir_logged(table_dir(db.data_dir(), name));
  }
}

// The job tables the database lacks, created and registered in the live catalog only; returns
// their names so that a failed commit can take them back.
EResult<std::vector<std::string>> create_missing_job_tables(Database& db, std::string_view database,
                                                            std::int64_t history_ttl_ms) {
  struct Wanted {
    std::string name;
    std::string key;
    std::optional<std::int64_t> ttl;
  };
  // State rows get no time to live, while the runs table takes that of the job being created. Once
  // the table exists, later jobs with another ttl do not change it, because the loop skips it.
  const Wanted wanted[] = {{job::state_table_of(database), "job", std::nullopt},
                           {job::runs_table_of(database), "id", history_ttl_ms}};
  std::vector<std::string> created;
  for (const auto& w : wanted) {
    if (has_table(db, w.name)) continue;
    // A directory without a record is left by a creation that never committed.
    auto made = db.remove_dir_if_exists(table_dir(db.data_dir(), w.name));
    // Runs only if the cleanup succeeded; both steps share one result, so the test below covers
    // either failure.
    if (made) made = db.open_internal_table(w.name, {w.key}, w.ttl);
    if (!made) {
      // If the state table was made and the runs table then fails, the state table is taken back,
      // so the caller sees both missing tables created or neither.
      forget_tables(db, created);
      return std::unexpected(std::move(made.error()));
    }
    set_engine_ttl(*db.tables_mut().at(w.name), w.ttl);
    created.push_back(w.name);
  }
  return created;
}

}  // namespace

EResult<QueryOutput> create_job(Database& db, const ast::CreateJob& st) {
  const auto [database, local] = names::split(st.name);
  const std::string job_name(local);
  const auto& cat = db.catalog();
  // Checked against the live catalog under the resolved name. Like the option and schedule checks
  // that follow, it comes before anything is written, so a refusal here needs no undoing.
  if (!cat.procedures.contains(st.call.name)) {
    return std::unexpected(EngineError::constraint("job " + job_name + " calls procedure '" +
                                                   bare(st.call.name) + "', which does not exist"));
  }
  const JobOptions options = KV_TRY(read_options(st.options));
  // Tests the offset and not the presence of the option, so an interval job with a timezone of
  // offset zero is accepted.
  if (st.schedule_kind == "every" && options.offset_mins != 0) {
    return std::unexpected(EngineError::constraint(
        "timezone applies to CRON only: an interval is a duration since the last tick and names "
        "no calendar instant"));
  }
  const schedule::Schedule schedule =
      KV_TRY(schedule::job_schedule(st.schedule_kind, st.schedule, options.offset_mins));
  // The engine's wall clock, which tests inject through the options.
  const std::uint64_t wall =
      db.options().wall_clock ? db.options().wall_clock() : db.clock().wall_ms();
  // The clock is unsigned and schedules use signed milliseconds. Clamping to the largest int64
  // keeps a huge reading from turning into a negative time.
  const auto now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(wall, std::numeric_limits<std::int64_t>::max()));
  // Catches a schedule that parses but has no firing time after now, which would otherwise be
  // stored as a job that does not run.
  if (!schedule.next_after(now)) {
    return std::unexpected(EngineError::constraint("job " + job_name + ": schedule '" +
                                                   st.schedule + "' never fires"));
  }

  // An error here ends the statement before a stamp is taken or a table is made.
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string key = version_key(st.name);
  // A statement whose stamp is stale for this job reports success and changes nothing, so it
  // cannot overwrite a newer create or drop.
  if (db.is_stale(key, stamp)) return QueryOutput::done();
  catalog::JobDef def;
  def.schedule_kind = st.schedule_kind;
  def.schedule = st.schedule;
  def.timezone_offset_mins = options.offset_mins;
  def.call = st.call_sql;
  // Stored apart from the CALL text so that rights checks and SHOW output can find the procedure
  // without parsing.
  def.procedure = st.call.name;
  def.catchup = options.catchup;
  def.timeout_ms = options.timeout_ms;
  def.budget_rows = options.budget_rows;
  def.history_ttl_ms = options.history_ttl_ms;
  def.result_cap_bytes = options.result_cap_bytes;
  // The options are kept as written beside the values read from them.
  def.options = st.options;
  def.definer = st.definer.value_or("");
  def.created_ms = stamp.physical;
  if (auto old = cat.jobs.find(st.name); old != cat.jobs.end()) {
    if (!st.if_not_exists) {
      return std::unexpected(EngineError::constraint("job '" + job_name + "' already exists"));
    }
    if (old->second == def) return QueryOutput::done();
  }

  // The table records go into catalog.json with the job's own record, or not at all.
  const std::vector<std::string> created =
      KV_TRY(create_missing_job_tables(db, database, options.history_ttl_ms));
  auto saved =
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
        // The job and its version are set in one change, so a stored job cannot lack the stamp
        // that later staleness checks compare against. The last version field is false here and
        // true in drop_job.
        c.jobs[st.name] = def;
        c.schema_versions[key] = catalog::SchemaVersion{stamp.physical, stamp.logical, false};
        return EResult<void>{};
      });
  // The tables were registered in the live catalog before the commit, so a failure has to remove
  // them by name. Tables that existed earlier are not in the list and stay.
  if (!saved) {
    forget_tables(db, created);
    return std::unexpected(std::move(saved.error()));
  }
  // Comes after the commit, so tickers are not woken for a job that failed to save.
  job::wake_tickers();
  return QueryOutput::done();
}

// Removes the definition and leaves the job tables alone, since the database's other jobs share
// them.
EResult<QueryOutput> drop_job(Database& db, const std::string& stored_name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string key = version_key(stored_name);
  // Tested before existence, so an outdated drop of a job that is already gone succeeds instead of
  // reporting an error.
  if (db.is_stale(key, stamp)) return QueryOutput::done();
  if (!db.catalog().jobs.contains(stored_name) && !if_exists) {
    return std::unexpected(
        EngineError::constraint("job '" + bare(stored_name) + "' does not exist"));
  }
  // With IF EXISTS this also runs for an unknown job: the erase does nothing, but the version is
  // still recorded, so an older create arriving later can be recognised as stale.
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.jobs.erase(stored_name);
    c.schema_versions[key] = catalog::SchemaVersion{stamp.physical, stamp.logical, true};
    return EResult<void>{};
  }));
  return QueryOutput::done();
}

result::ResultSet show_jobs_in(const Database& db, std::string_view database) {
  result::ResultSet rs;
  // The order is a contract with the row built below: four values from the definition, then six
  // from the state row, ten in all.
  rs.columns = {"name",     "source",   "procedure",   "definer",    "owner",
                "next_run", "last_run", "last_status", "last_error", "failures"};
  const std::string state_table = job::state_table_of(database);
  for (const auto& [name, def] : db.catalog().jobs) {
    const auto [db_part, bare_name] = names::split(name);
    if (db_part != database) continue;
    // A job that has not written a state row yet is still listed, with NULL in the six state
    // columns. A single field missing from the row also shows as NULL.
    const std::optional<Document> state = job_state_row(db, state_table, bare_name);
    std::vector<Value> row = {
        Value::from_string(std::string(bare_name)), Value::from_string(def.source()),
        Value::from_string(bare(def.procedure)), Value::from_string(def.definer)};
    for (std::string_view field :
         {"owner", "next_run", "last_run", "last_status", "last_error", "failures"}) {
      const Value* v = state ? state->get(field) : nullptr;
      row.push_back(v != nullptr ? *v : Value::null());
    }
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

// Returns a copy, so the caller's definition stays valid when the catalog changes.
std::optional<catalog::JobDef> job_def(const Database& db, std::string_view stored_name) {
  auto it = db.catalog().jobs.find(std::string(stored_name));
  if (it == db.catalog().jobs.end()) return std::nullopt;
  return it->second;
}

std::vector<std::tuple<std::string, std::string, std::string>> job_names(const Database& db) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& [name, def] : db.catalog().jobs) {
    const auto [database, bare_name] = names::split(name);
    // Stored name first, then its database and bare parts. All three are owned strings, because
    // the split parts are views into the catalog's key.
    out.emplace_back(name, std::string(database), std::string(bare_name));
  }
  return out;
}

// Rebuilds the schedule from the stored text and offset. An unknown job and a schedule that fails
// to parse both give nothing, so callers cannot tell them apart.
std::optional<schedule::Schedule> job_schedule_of(const Database& db,
                                                  std::string_view stored_name) {
  auto def = job_def(db, stored_name);
  if (!def) return std::nullopt;
  auto s = schedule::job_schedule(def->schedule_kind, def->schedule, def->timezone_offset_mins);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<Document> job_state_row(const Database& db, std::string_view state_table,
                                      std::string_view bare_name) {
  return db.get_internal(state_table, job::state_row_key(bare_name));
}

EResult<void> ensure_job_tables(Database& db, std::string_view database,
                                std::int64_t history_ttl_ms) {
  // Does nothing for tables that exist, so it can be called repeatedly; history_ttl_ms matters
  // only while the runs table is missing.
  KV_TRY(create_missing_job_tables(db, database, history_ttl_ms));
  return {};
}

std::optional<std::string> feature_table_owner(std::string_view table) {
  // Compares the bare name, so the job tables are recognised in every database and not just in the
  // default one.
  const std::string_view name = names::split(table).second;
  if (name == job::kStateTable || name == job::kRunsTable) return std::string("the job system");
  return std::nullopt;
}

}  // namespace kvoril_engine::exec
