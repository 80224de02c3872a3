#pragma once
// Jobs over a Database: CREATE and DROP JOB, SHOW JOBS, the lookups the job tickers use, the job
// tables of a database and their owner. Names are stored names; CREATE and DROP need the Database
// exclusively, the rest only the read side.
//
// Every change is stamped under "job:" + stored name in the schema versions, so a CREATE or DROP
// stamped before the recorded change succeeds without effect. The job tables stay when a job
// goes: a job created again under its old name continues from its state row.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/schedule/schedule.h"

namespace kvoril_sql::ast {
struct CreateJob;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::exec {

EResult<QueryOutput> create_job(Database& db, const kvoril_sql::ast::CreateJob& statement);
EResult<QueryOutput> drop_job(Database& db, const std::string& stored_name, bool if_exists);
// Columns name, source, procedure, definer, owner, next_run, last_run, last_status, last_error,
// failures: the jobs of one database by stored name.
result::ResultSet show_jobs_in(const Database& db, std::string_view database);

std::optional<catalog::JobDef> job_def(const Database& db, std::string_view stored_name);
// (stored name, database, bare name) of every job, by stored name.
std::vector<std::tuple<std::string, std::string, std::string>> job_names(const Database& db);
// None when the job is missing or its schedule does not parse.
std::optional<schedule::Schedule> job_schedule_of(const Database& db, std::string_view stored_name);
// The job's state row from this node's storage; none when the table is not open here or the row
// is missing or unreadable.
std::optional<Document> job_state_row(const Database& db, std::string_view state_table,
                                      std::string_view bare);
// Creates the database's _job_state and _job_runs when it has no table of that name; an existing
// table keeps its time to live. The records reach catalog.json with the next catalog commit.
EResult<void> ensure_job_tables(Database& db, std::string_view database,
                                std::int64_t history_ttl_ms);
// "the job system" for _job_state and _job_runs of any database; none for every other name.
std::optional<std::string> feature_table_owner(std::string_view table);

}  // namespace kvoril_engine::exec
