// CREATE, DROP and SHOW JOBS through the session entry: option and schedule refusals, the job
// tables of a database, stamps, and the lookups the tickers use.

#include "kvoril_engine/job/job_ddl.h"

#include <gtest/gtest.h>

#include "kvoril_engine/job/job.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_storage/clock_test_util.h"

namespace kvoril_engine::exec {
namespace {

using testing::fresh_dir;
using testing::one;
using testing::run_ok;
using testing::ScriptDriver;

// Each refused statement is followed by the exact error text it must give. The name j is used
// throughout because no statement may succeed; p exists, so the refusals after the first come from
// the schedule or the options and not from a missing procedure. The closing DROP JOB and the empty
// SHOW JOBS confirm that none of the attempts registered the name.
TEST(JobDdl, RefusalsAndOptionTexts) {
  ScriptDriver d(fresh_dir("job_ddl_refusals"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE PROCEDURE p() BEGIN RETURN; END
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL nope()
    -- error: constraint violation: job j calls procedure 'nope', which does not exist
    CREATE JOB j ON SCHEDULE CRON '0 0 30 2 *' CALL p()
    -- error: constraint violation: job j: schedule '0 0 30 2 *' never fires
    CREATE JOB j ON SCHEDULE CRON '60 * * * *' CALL p()
    -- error: constraint violation: cron '60 * * * *': field '60' is outside 0..=59
    CREATE JOB j ON SCHEDULE EVERY '0s' CALL p()
    -- error: constraint violation: EVERY needs a positive duration
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (timezone = '+02:00')
    -- error: constraint violation: timezone applies to CRON only: an interval is a duration since the last tick and names no calendar instant
    CREATE JOB j ON SCHEDULE CRON '0 9 * * *' CALL p() WITH (timezone = 'Europe/Paris')
    -- error: unsupported: timezone 'Europe/Paris' is not supported — kvoril embeds no timezone database, so a named zone cannot be resolved (and would drift by an hour across DST). Use 'UTC' or a fixed offset like '+02:00'
    CREATE JOB j ON SCHEDULE CRON '0 9 * * *' CALL p() WITH (timezone = '+-20:00')
    -- error: unsupported: timezone offset '+-20:00' must look like '+02:00' or '-05:30'
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (budget = '0')
    -- error: constraint violation: budget must be positive: 0 means UNBOUNDED to the scan meter, which is the wrong default for a run nobody is watching
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (budget = '')
    -- error: constraint violation: budget must be a row count, got ''
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (budget = '-5')
    -- error: constraint violation: budget must be a row count, got '-5'
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (budget = '18446744073709551616')
    -- error: constraint violation: budget must be a row count, got '18446744073709551616'
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (catchup = 'TRUE')
    -- error: constraint violation: catchup must be true or false, got 'TRUE'
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (timeout = '0')
    -- error: constraint violation: timeout must be positive — an unattended run with no deadline is exactly what this option exists to prevent
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (timeout = 'soon')
    -- error: constraint violation: timeout must be a duration like '24h' (ms/s/m/h/d/w) or integer ms, got 'soon'
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (ttl = '-1d')
    -- error: constraint violation: ttl must not be negative
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (result_cap = 'big')
    -- error: constraint violation: result_cap must be a byte count, got 'big'
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() WITH (x = '1')
    -- error: constraint violation: unknown job option 'x' (expected timezone, catchup, timeout, budget, ttl, result_cap)
    DROP JOB j
    -- error: constraint violation: job 'j' does not exist
    SHOW JOBS
    -- columns: name, source, procedure, definer, owner, next_run, last_run, last_status, last_error, failures
  )");
  // Nothing of a refused statement stays behind.
  EXPECT_TRUE(d.db()->catalog().jobs.empty());
  // The catalog entry and the storage path are checked apart: a refusal that came after the tables
  // were made could leave either one without the other.
  EXPECT_FALSE(d.db()->catalog().tables.contains("_job_state"));
  EXPECT_EQ(one(d, "exists tables/_job_state"), "no");
}

// Covers the stored definition field by field, with one job that sets few options and one that
// overrides the defaults, then the lookups, then the same jobs after a reopen.
TEST(JobDdl, DefinitionsSourcesAndShowJobs) {
  ScriptDriver d(fresh_dir("job_ddl_show"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE PROCEDURE cleanup() BEGIN RETURN; END
    CREATE JOB nightly ON SCHEDULE CRON '0 9 * * mon-fri' CALL cleanup() DEFINER 'ops' WITH (timezone = '+02:00', result_cap = '0', timezone = '+0200', catchup = 'true')
    CREATE JOB often ON SCHEDULE EVERY '5m' CALL cleanup() WITH (budget = '+10', timeout = '1m', ttl = '1h')
    CREATE JOB often ON SCHEDULE EVERY '5m' CALL cleanup()
    -- error: constraint violation: job 'often' already exists
    SHOW JOBS
    -- columns: name, source, procedure, definer, owner, next_run, last_run, last_status, last_error, failures
    -- ["nightly","CRON '0 9 * * mon-fri' +02:00","cleanup","ops",null,null,null,null,null,null]
    -- ["often","EVERY '5m'","cleanup","",null,null,null,null,null,null]
  )");
  const Database& db = *d.db();
  const catalog::JobDef& nightly = db.catalog().jobs.at("nightly");
  EXPECT_EQ(nightly.schedule_kind, "cron");
  // Both spellings of the option, '+02:00' and '+0200', mean 2 * 60 = 120 minutes, so the value
  // alone does not show which of the two was taken.
  EXPECT_EQ(nightly.timezone_offset_mins, 120);
  EXPECT_TRUE(nightly.catchup);
  // Zero is accepted for result_cap, while budget and timeout refuse it in the test above.
  EXPECT_EQ(nightly.result_cap_bytes, 0U);
  // The statement for nightly gives no timeout, budget or ttl, so these three are the defaults: 5
  // minutes, one million rows and 7 * 24 hours = 604800000 ms.
  EXPECT_EQ(nightly.timeout_ms, 300000U);
  EXPECT_EQ(nightly.budget_rows, 1000000U);
  EXPECT_EQ(nightly.history_ttl_ms, 604800000);
  // The options are kept as written, duplicates included: timezone twice, result_cap and catchup
  // make four.
  EXPECT_EQ(nightly.options.size(), 4U);
  // The call is stored as rendered text, with a space before the parentheses that the statement
  // did not have. Code that compares call texts must expect this form.
  EXPECT_EQ(nightly.call, "CALL cleanup ()");
  EXPECT_EQ(nightly.procedure, "cleanup");
  // With no stream set, tick_job sends the job down the scheduled path.
  EXPECT_EQ(nightly.stream, std::nullopt);
  // The creation time is the physical part of the statement's stamp, not a separate reading of the
  // clock, so the two must stay equal.
  EXPECT_EQ(nightly.created_ms, db.catalog().schema_versions.at("job:nightly").physical);
  const catalog::JobDef& often = db.catalog().jobs.at("often");
  // A leading plus is accepted in a row count, though the test above refuses a minus sign, an
  // empty text and a number past 64 bits.
  EXPECT_EQ(often.budget_rows, 10U);
  EXPECT_EQ(often.timeout_ms, 60000U);
  EXPECT_EQ(often.history_ttl_ms, 3600000);
  // A job without DEFINER stores an empty string, which SHOW JOBS prints as "" and not as null.
  EXPECT_EQ(often.definer, "");

  EXPECT_EQ(job_def(db, "often"), often);
  EXPECT_EQ(job_def(db, "gone"), std::nullopt);
  using Names = std::vector<std::tuple<std::string, std::string, std::string>>;
  // In the default database the stored name and the bare name are the same; elsewhere the stored
  // name carries the database in front, as the drop test below shows.
  EXPECT_EQ(job_names(db),
            (Names{{"nightly", "default", "nightly"}, {"often", "default", "often"}}));
  auto s = job_schedule_of(db, "nightly");
  ASSERT_TRUE(s && s->cron());
  EXPECT_EQ(s->cron()->offset_mins, 120);
  // '5m' is 5 * 60 * 1000 = 300000 ms.
  EXPECT_EQ(job_schedule_of(db, "often")->interval()->ms, 300000);
  EXPECT_EQ(job_schedule_of(db, "gone"), std::nullopt);

  // A state row as a run leaves it shows in SHOW JOBS; the definitions survive a restart.
  run_ok(d, R"(
    put _job_state ["often"] {"job":"often","owner":"local","next_run":5,"failures":2,"last_status":"error","last_error":"boom"}
    reopen
    SHOW JOBS
    -- columns: name, source, procedure, definer, owner, next_run, last_run, last_status, last_error, failures
    -- ["nightly","CRON '0 9 * * mon-fri' +02:00","cleanup","ops",null,null,null,null,null,null]
    -- ["often","EVERY '5m'","cleanup","","local",5,null,"error","boom",2]
  )");
  // The database is asked of the driver again after the reopen; the reference `db` taken earlier
  // is not used past that point.
  auto row = job_state_row(*d.db(), "_job_state", "often");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get("failures"), Value::from_int(2));
  // Two ways to get none: here the table is open but nightly has no row yet, and on the next line
  // the table itself is not open.
  EXPECT_EQ(job_state_row(*d.db(), "_job_state", "nightly"), std::nullopt);
  EXPECT_EQ(job_state_row(*d.db(), "nope\x1f_job_state", "often"), std::nullopt);
}

// The first job creates both tables and fixes the ttl of the history; the second job's '3h' must
// not change it. Both tables must still be there when the two jobs are dropped and the database is
// opened again.
TEST(JobDdl, JobTablesArriveWithTheFirstJobAndStay) {
  ScriptDriver d(fresh_dir("job_ddl_tables"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE PROCEDURE p() BEGIN RETURN; END
    CREATE JOB a ON SCHEDULE EVERY '1m' CALL p() WITH (ttl = '2h')
    CREATE JOB b ON SCHEDULE EVERY '1m' CALL p() WITH (ttl = '3h')
    DROP TABLE _job_runs
    -- error: constraint violation: table '_job_runs' belongs to the job system — DROP JOB removes a job; these tables keep its state and run history
    INSERT INTO _job_state (job) VALUES ('a')
    -- error: constraint violation: table '_job_state' belongs to the job system and is read-only to clients — a hand-written row would be indistinguishable from a real one
    DROP JOB a
    DROP JOB b
    reopen
    exists tables/_job_runs
    -- yes
  )");
  const Database& db = *d.db();
  // 2 * 3600 * 1000 = 7200000 ms, from job a; job b's ttl would give 10800000.
  EXPECT_EQ(db.catalog().tables.at("_job_runs").ttl_ms, 7200000);
  EXPECT_EQ(db.catalog().tables.at("_job_runs").primary_key, std::vector<std::string>{"id"});
  // State rows must not expire. A job whose row has gone is treated by the tick as new, and would
  // lose its next_run, its failures and its cursor.
  EXPECT_EQ(db.catalog().tables.at("_job_state").ttl_ms, std::nullopt);
  EXPECT_EQ(db.catalog().tables.at("_job_state").primary_key, std::vector<std::string>{"job"});
  // The stamp outlives the job, marked as dropped, so that an older CREATE arriving later can
  // still be recognised as out of date.
  EXPECT_TRUE(db.catalog().schema_versions.at("job:a").dropped);
  EXPECT_TRUE(db.catalog().jobs.empty());
  // The catalog record and the open table engine hold the ttl separately, so the engine is checked
  // too, after the reopen.
  EXPECT_EQ(db.table_engines().at("_job_runs")->ttl_ms(), 7200000U);

  // A user table of that name made before the first job keeps its rows and its time to live.
  ScriptDriver u(fresh_dir("job_ddl_user_table"), EngineOptions{});
  // 900000 ms is the user's own ttl and differs from the job's '2h', so an overwrite would show in
  // the check below.
  run_ok(u, R"(
    open
    CREATE PROCEDURE p() BEGIN RETURN; END
    CREATE TABLE _job_runs (PRIMARY KEY (id)) WITH (ttl = 900000)
    put _job_runs ["r1"] {"id":"r1","note":"mine"}
    CREATE JOB a ON SCHEDULE EVERY '1m' CALL p() WITH (ttl = '2h')
    get _job_runs ["r1"]
    -- {"id":"r1","note":"mine"}
  )");
  EXPECT_EQ(u.db()->catalog().tables.at("_job_runs").ttl_ms, 900000);
  // The tables are looked at one by one: the existing _job_runs is left alone and the missing
  // _job_state is still made.
  EXPECT_TRUE(u.db()->catalog().tables.contains("_job_state"));
}

// The job is made inside d and the database is dropped from default, where SHOW JOBS must not list
// it. The drop has to clear the job, both job tables and their engines, and leave a dropped stamp.
TEST(JobDdl, DropDatabaseTakesItsJobs) {
  ScriptDriver d(fresh_dir("job_ddl_drop_db"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE DATABASE d
    USE d
    CREATE PROCEDURE p() BEGIN RETURN; END
    CREATE JOB j ON SCHEDULE EVERY '1m' CALL p()
    SHOW JOBS
    -- columns: name, source, procedure, definer, owner, next_run, last_run, last_status, last_error, failures
    -- ["j","EVERY '1m'","p","",null,null,null,null,null,null]
    USE default
    SHOW JOBS
    -- columns: name, source, procedure, definer, owner, next_run, last_run, last_status, last_error, failures
    DROP DATABASE d
  )");
  const Database& db = *d.db();
  EXPECT_TRUE(db.catalog().jobs.empty());
  // The stored name is the database, the byte 0x1f and the bare name. In such literals the hex
  // escape runs on over following hex digits, so a name starting with a to f or a digit needs the
  // literal split after \x1f.
  EXPECT_TRUE(db.catalog().schema_versions.at("job:d\x1fj").dropped);
  EXPECT_FALSE(db.catalog().tables.contains("d\x1f_job_state"));
  EXPECT_FALSE(db.catalog().tables.contains("d\x1f_job_runs"));
  EXPECT_FALSE(db.table_engines().contains("d\x1f_job_runs"));
}

// Statements are run with explicit stamps, a physical time and a counter, to control which one
// counts as newer. The order of the steps matters, as each builds on the stamp the previous one
// recorded.
TEST(JobDdl, StampsMakeReplaysIdempotent) {
  ScriptDriver d(fresh_dir("job_ddl_stamps"), EngineOptions{});
  run_ok(d, "open\nCREATE PROCEDURE p() BEGIN RETURN; END");
  Database& db = *d.db();
  const std::string create = "CREATE JOB IF NOT EXISTS j ON SCHEDULE EVERY '1m' CALL p()";
  ASSERT_TRUE(db.execute_session_with_hlc("default", create, 4102444800000, 3));
  const catalog::JobDef first = db.catalog().jobs.at("j");
  // Only the physical part becomes the creation time; the counter 3 does not show.
  EXPECT_EQ(first.created_ms, 4102444800000U);
  // The same replicated statement again: the version key makes it a no-op.
  ASSERT_TRUE(db.execute_session_with_hlc("default", create, 4102444800000, 3));
  EXPECT_EQ(db.catalog().jobs.at("j"), first);
  // A newer IF NOT EXISTS with another stamp replaces the stored record.
  ASSERT_TRUE(db.execute_session_with_hlc("default", create, 4102444800001, 0));
  EXPECT_EQ(db.catalog().jobs.at("j").created_ms, 4102444800001U);
  // An older DROP changes nothing; a drop of a missing job with IF EXISTS still stamps.
  ASSERT_TRUE(db.execute_session_with_hlc("default", "DROP JOB j", 4102444800000, 9));
  // The stamp (4102444800000, 9) is older than the recorded (4102444800001, 0): the physical time
  // is compared first, so the larger counter does not help. The statement still reports success.
  EXPECT_TRUE(db.catalog().jobs.contains("j"));
  EXPECT_EQ(one(d, "DROP JOB IF EXISTS gone"), "ok");
  EXPECT_TRUE(db.catalog().schema_versions.at("job:gone").dropped);
  // This drop is stamped by the database and not by the test. It takes effect only if that stamp
  // is newer than 4102444800001, so the database's stamps must move past those it has been given.
  EXPECT_EQ(one(d, "DROP JOB j"), "ok");
  EXPECT_FALSE(db.catalog().jobs.contains("j"));
}

// The clock stands 10 ms before the largest signed time, and '1m' needs 60000 ms more, so no first
// firing can be represented. The refusal shows that CREATE JOB computes that firing from the
// configured wall clock.
TEST(JobDdl, FirstFiringIsAskedOfTheDatabaseClock) {
  // An interval that overflows from the clock's time never fires.
  kvoril_storage::engine::testutil::ManualClock clock(
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 10);
  EngineOptions options;
  options.wall_clock = clock.wall();
  ScriptDriver d(fresh_dir("job_ddl_clock"), options);
  run_ok(d, R"(
    open
    CREATE PROCEDURE p() BEGIN RETURN; END
    CREATE JOB j ON SCHEDULE EVERY '1m' CALL p()
    -- error: constraint violation: job j: schedule '1m' never fires
  )");
}

// The match is on the whole bare name after an optional database prefix.
TEST(JobDdl, FeatureTableOwner) {
  for (std::string_view owned : {"_job_runs", "_job_state", "d\x1f_job_runs", "d\x1f_job_state"}) {
    EXPECT_EQ(feature_table_owner(owned), "the job system") << owned;
  }
  // Near misses: a longer or shorter name, a prefix without the separator byte, the empty name,
  // and a reserved name standing where the database belongs.
  for (std::string_view other :
       {"_job_runs2", "x_job_state", "_job_run", "job_runs", "", "_stream_x", "_job_state\x1fx"}) {
    EXPECT_EQ(feature_table_owner(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
