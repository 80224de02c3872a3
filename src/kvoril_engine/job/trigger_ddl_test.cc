// CREATE, DROP and SHOW TRIGGERS through the session entry: refusals and their order, the
// cascade check, the stream and job a trigger is made of, and their removal.

#include "kvoril_engine/job/trigger_ddl.h"

#include <gtest/gtest.h>

#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::fresh_dir;
using testing::one;
using testing::run_ok;
using testing::ScriptDriver;

// Pins how the prefix is placed: after the database part, directly before the trigger's own name.
TEST(TriggerDdl, StreamNames) {
  EXPECT_EQ(trigger_stream_name("t"), "__trg_t");
  EXPECT_EQ(trigger_stream_name("shop\x1ft"), "shop\x1f__trg_t");
  // The literals are split because a hex escape takes every hex digit that follows: an a or b
  // written right after \x1f would become part of the escape. The last case has two separators and
  // shows that only the first one ends the database part.
  EXPECT_EQ(trigger_stream_name("shop\x1f"
                                "a\x1f"
                                "b"),
            "shop\x1f"
            "__trg_a\x1f"
            "b");
}

// Each refusal is reached by a statement that passes the checks before it, so the cases follow the
// order in create_trigger: table, procedure, log owner, cascade, options, taken name. A change in
// that order can alter which message a statement gets.
TEST(TriggerDdl, RefusalsChangeNothing) {
  ScriptDriver d(fresh_dir("trigger_ddl_refusals"), EngineOptions{});
  // The start option is not refused by the trigger code itself; it travels to the job's options
  // and fails there, later than catchup and timezone. The indirect cascade needs tb to exist
  // first: t on a would write b, and tb on b writes a. Job j is there so that DROP TRIGGER meets a
  // plain job, which is an error without IF EXISTS and is left alone with it.
  run_ok(d, R"(
    open
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE TABLE a (PRIMARY KEY (id))
    CREATE TABLE b (PRIMARY KEY (id))
    CREATE PROCEDURE audit(doc ANY) BEGIN RETURN; END
    CREATE PROCEDURE self() BEGIN INSERT INTO orders (id) VALUES ('x'); END
    CREATE PROCEDURE to_b() BEGIN INSERT INTO b (id) VALUES ('x'); END
    CREATE PROCEDURE to_a() BEGIN UPDATE a SET n = 1 WHERE id = 'x'; END
    CREATE JOB j ON SCHEDULE EVERY '5m' CALL audit(1)
    CREATE TRIGGER t ON nope WHEN (total > 100) CALL audit(NEW)
    -- error: table "nope" does not exist
    CREATE TRIGGER t ON orders WHEN (total > 100) CALL gone(NEW)
    -- error: constraint violation: trigger t calls procedure 'gone', which does not exist
    CREATE TRIGGER t ON _job_state WHEN (total > 100) CALL audit(NEW)
    -- error: constraint violation: cannot trigger on '_job_state': it belongs to the job system
    CREATE TRIGGER t ON orders WHEN (total > 100) CALL self()
    -- error: constraint violation: trigger t would cascade forever: its body writes 'orders', which leads back to 'orders', the table it fires on. A cycle of triggers never terminates — break it, or do the second write from the same body instead of from another trigger
    CREATE TRIGGER tb ON b WHEN (id > '') CALL to_a()
    CREATE TRIGGER t ON a WHEN (id > '') CALL to_b()
    -- error: constraint violation: trigger t would cascade forever: its body writes 'a', which leads back to 'a', the table it fires on. A cycle of triggers never terminates — break it, or do the second write from the same body instead of from another trigger
    CREATE TRIGGER t ON orders WHEN (total > 100) CALL audit(NEW) WITH (timeout = '1m', catchup = 'true')
    -- error: constraint violation: catchup applies to a scheduled job: a trigger's cursor is already where it left off, so nothing is ever missed
    CREATE TRIGGER t ON orders WHEN (total > 100) CALL audit(NEW) WITH (timezone = '+02:00')
    -- error: constraint violation: timezone applies to a scheduled job: a trigger fires on events, not on the calendar
    CREATE TRIGGER t ON orders WHEN (total > 100) CALL audit(NEW) WITH (start = 'earliest')
    -- error: constraint violation: unknown job option 'start' (expected timezone, catchup, timeout, budget, ttl, result_cap)
    CREATE TRIGGER tb ON orders WHEN (total > 1) CALL audit(NEW)
    -- error: constraint violation: trigger 'tb' already exists
    DROP TRIGGER t
    -- error: constraint violation: trigger 't' does not exist
    DROP TRIGGER j
    -- error: constraint violation: trigger 'j' does not exist
    DROP TRIGGER IF EXISTS j
    DROP TRIGGER IF EXISTS t
    SHOW TRIGGERS
    -- columns: name, table, predicate, procedure, definer, stream, cursor, last_status, last_error, failures
    -- ["tb","b","id > ''","to_a","","__trg_tb",null,null,null,null]
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    -- ["__trg_tb","b","id > ''",0,0]
  )");
  const auto& cat = d.db()->catalog();
  // The refused name left the existing trigger's stream as it was; the plain job stays.
  EXPECT_EQ(cat.streams.at("__trg_tb").table, "b");
  // DROP TRIGGER IF EXISTS j reported success, so the job's survival has to be checked here.
  EXPECT_TRUE(cat.jobs.contains("j"));
  EXPECT_FALSE(cat.jobs.at("j").stream);
  // Exactly j and tb: none of the refused statements for t left a job behind.
  EXPECT_EQ(cat.jobs.size(), 2U);
}

// Follows one trigger through its life: created, created again under IF NOT EXISTS, listed,
// reopened, dropped.
TEST(TriggerDdl, CreateShowAndDrop) {
  ScriptDriver d(fresh_dir("trigger_ddl_show"), EngineOptions{});
  // The repeated CREATE runs through the stream and job steps again and must leave one of each.
  // Before any state row exists the last four columns are null; the row put by hand then supplies
  // them, so failures turns from null to 0 while last_error stays null because the row stores
  // null. The reopen shows that both the definition and the state come back from disk.
  run_ok(d, R"(
    open
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE PROCEDURE audit(doc ANY) BEGIN RETURN; END
    CREATE TRIGGER big ON orders WHEN (total > 100) CALL audit(NEW) DEFINER 'ops' WITH (timeout = '1m', retention = '7d')
    CREATE TRIGGER IF NOT EXISTS big ON orders WHEN (total > 100) CALL audit(NEW) DEFINER 'ops' WITH (timeout = '1m', retention = '7d')
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    -- ["__trg_big","orders","total > 100",0,0]
    SHOW JOBS
    -- columns: name, source, procedure, definer, owner, next_run, last_run, last_status, last_error, failures
    -- ["big","STREAM __trg_big","audit","ops",null,null,null,null,null,null]
    SHOW TRIGGERS
    -- columns: name, table, predicate, procedure, definer, stream, cursor, last_status, last_error, failures
    -- ["big","orders","total > 100","audit","ops","__trg_big",null,null,null,null]
    put _job_state ["big"] {"job":"big","cursor":"e1","last_status":"ok","last_error":null,"failures":0}
    reopen
    SHOW TRIGGERS
    -- columns: name, table, predicate, procedure, definer, stream, cursor, last_status, last_error, failures
    -- ["big","orders","total > 100","audit","ops","__trg_big","e1","ok",null,0]
  )");
  {
    // The references into the catalog stay inside this block, so none is used after the DROP below
    // changes it.
    const auto& cat = d.db()->catalog();
    const catalog::JobDef& job = cat.jobs.at("big");
    EXPECT_EQ(job.stream, "__trg_big");
    EXPECT_EQ(job.schedule_kind, "every");
    EXPECT_EQ(job.schedule, "1s");
    // The job keeps the parsed form of '1m' beside the text: 60 seconds times 1000 is 60000 ms.
    EXPECT_EQ(job.timeout_ms, 60000U);
    // Retention must be absent here, since create_trigger hands it to the stream, and timeout must
    // be the only option left.
    EXPECT_EQ(job.options, (kvoril_sql::ast::OptionList{{"timeout", "1m"}}));
    const catalog::StreamDef& stream = cat.streams.at("__trg_big");
    // The statement never asks for pre-images; the flag comes from create_trigger.
    EXPECT_TRUE(stream.pre_image);
    // Seven days in milliseconds: 7 * 24 * 60 * 60 * 1000.
    EXPECT_EQ(stream.retention_ms, 604800000);
    // The log table's name is _stream_ followed by the stream's name, which itself starts with two
    // underscores, hence three in a row.
    EXPECT_TRUE(cat.tables.contains("_stream___trg_big"));
  }
  // Both listings are expected to print their column line and no rows.
  run_ok(d, R"(
    DROP TRIGGER big
    SHOW TRIGGERS
    -- columns: name, table, predicate, procedure, definer, stream, cursor, last_status, last_error, failures
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
  )");
  EXPECT_TRUE(d.db()->catalog().jobs.empty());
  // Dropping the stream must take its log table along, first in the catalog and then, with the
  // next check, in the data directory.
  EXPECT_FALSE(d.db()->catalog().tables.contains("_stream___trg_big"));
  EXPECT_EQ(one(d, "exists tables/_stream___trg_big"), "no");
}

// Triggers belong to the database they were made in: listed under shop, invisible from default,
// and removed together with shop.
TEST(TriggerDdl, DropDatabaseTakesItsTriggersAndTheirStreams) {
  ScriptDriver d(fresh_dir("trigger_ddl_drop_db"), EngineOptions{});
  run_ok(d, R"(
    open
    CREATE DATABASE shop
    USE shop
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE PROCEDURE audit(doc ANY) BEGIN RETURN; END
    CREATE TRIGGER big ON orders WHEN (total > 100) CALL audit(NEW)
    SHOW TRIGGERS
    -- columns: name, table, predicate, procedure, definer, stream, cursor, last_status, last_error, failures
    -- ["big","orders","total > 100","audit","","__trg_big",null,null,null,null]
    USE default
    SHOW TRIGGERS
    -- columns: name, table, predicate, procedure, definer, stream, cursor, last_status, last_error, failures
  )");
  // The catalog holds the qualified stream name where SHOW TRIGGERS printed the bare one. The
  // literals are split because the b of big is a hex digit.
  EXPECT_EQ(d.db()->catalog().jobs.at("shop\x1f" "big").stream, "shop\x1f" "__trg_big");
  run_ok(d, "DROP DATABASE shop");
  const auto& cat = d.db()->catalog();
  // Nothing was created outside shop, so the whole job and stream maps must be empty, not just the
  // entries of that database.
  EXPECT_TRUE(cat.jobs.empty());
  EXPECT_TRUE(cat.streams.empty());
  EXPECT_FALSE(cat.tables.contains("shop\x1f" "_stream___trg_big"));
}

}  // namespace
}  // namespace kvoril_engine::exec
