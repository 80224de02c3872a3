// The standalone job ticker and LocalJobHost over a real database: triggers firing, scheduled
// jobs over fake time, the host's refusals and a poisoned lock.

#include "kvoril_server/duties/job_ticker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/thread.h"
#include "kvoril_engine/job/tick.h"
#include "kvoril_engine/job/ticker_pause.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::jobs {
namespace {

using kvoril_engine::job::Document;
using kvoril_server::testing::run_text;
using kvoril_types::value::Value;

// Divides evenly by every interval the jobs below use (1 s, 2 s, 3 s, 10 s and 1 h), so a due time
// can be read as a plain offset from the start.
constexpr std::uint64_t kStart = 1800000000000;  // aligned to 10 s and to 1 h

// The context is built over the temporary directory, so dir is declared first and destroyed last.
// Time moves only when a test moves the clock, which makes the number of runs and the length of
// each pause exact.
struct JobTickerTest : ::testing::Test {
  kvoril_server::testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx = kvoril_server::testing::make_context(dir.path);
  std::shared_ptr<std::atomic<std::uint64_t>> clock =
      std::make_shared<std::atomic<std::uint64_t>>(kStart);
  std::vector<std::string> logged;

  // The closure holds the shared pointer by value, so a later store or fetch_add on the clock is
  // seen by code that was given the closure earlier.
  kvoril_storage::hlc::WallClock wall() const {
    return [c = clock] { return c->load(); };
  }
  // Captures the fixture itself, so the returned function must not outlive the test.
  Log log() {
    return [this](const std::string& line) { logged.push_back(line); };
  }
  std::string run(std::string_view sql) { return run_text(*ctx, "admin", sql); }
  // A failed ASSERT_EQ leaves this helper only, not the test that called it; the statement is
  // printed to show which set-up step failed.
  void ok(std::string_view sql) { ASSERT_EQ(run(sql), "ok") << sql; }
  LocalProcHost::DatabaseLock& lock() { return ctx->backend().as_local()->lock(); }
  LocalJobHost host() { return LocalJobHost(lock(), *ctx); }
  // One ticker pass at the clock's present time. Each pair holds the name of a trigger or job and
  // what the pass did with it.
  std::vector<std::pair<std::string, Outcome>> pass() { return tick_once(*ctx, wall(), log()); }
  // Rows come back joined by semicolons, so two rows hold one separator and count as 1 + 1 = 2.
  // Empty text has to be handled apart, or no rows would count as one.
  std::size_t run_rows() {
    const std::string rows = run("SELECT id FROM _job_runs");
    return rows.empty() ? 0 : std::ranges::count(rows, ';') + 1;
  }
  // The exception leaves the block while the write guard is alive, and unwinding through the guard
  // is what marks the lock as poisoned. The catch keeps the test itself running.
  void poison() {
    try {
      auto guard = lock().write();
      throw base::ThreadStop("simulated stop");
    } catch (const base::ThreadStop&) {
    }
  }
};

// Only 'a' with 150 meets total > 100; 'b' with 50 must leave no event, no row in seen and no
// consumed count.
TEST_F(JobTickerTest, TriggerFiresOncePerMatchingChange) {
  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  ok("CREATE TABLE seen (PRIMARY KEY (id))");
  ok("CREATE PROCEDURE audit(d ANY) BEGIN INSERT INTO seen (id, total) VALUES (d.id, d.total); "
     "END");
  ok("CREATE TRIGGER big ON orders WHEN (total > 100) CALL audit(NEW)");
  EXPECT_EQ(run("INSERT INTO orders (id, total) VALUES ('a', 150)"), "affected 1");
  EXPECT_EQ(run("INSERT INTO orders (id, total) VALUES ('b', 50)"), "affected 1");
  // The first argument of Outcome::ran is the failure flag: a recorded error goes with true in the
  // tests further down.
  EXPECT_EQ(pass(),
            (std::vector<std::pair<std::string, Outcome>>{{"big", Outcome::ran(false, 0, 0)}}));
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(run("SELECT id, total FROM seen"), "id=a,total=150");
  EXPECT_EQ(run("SELECT job, status, events_consumed FROM _job_runs"),
            "job=big,status=ok,events_consumed=1");
  // The trigger reads from a stream of its own, named after it with a __trg_ prefix. A lag of 0
  // after the pass shows that the matching event was taken.
  EXPECT_EQ(run("SHOW STREAMS"),
            "name=__trg_big,table=orders,predicate=total > 100,consumers=0,"
            "lag=0");
  // The cursor's value is not fixed by the test, so the text is compared only up to it and after
  // it.
  const std::string triggers = run("SHOW TRIGGERS");
  EXPECT_TRUE(
      triggers.starts_with("name=big,table=orders,predicate=total > 100,procedure=audit,"
                           "definer=admin,stream=__trg_big,cursor="))
      << triggers;
  EXPECT_TRUE(triggers.ends_with(",last_status=ok,last_error=NULL,failures=0")) << triggers;
  // No change came in since the first pass, so the trigger is idle: the consumed event is not
  // delivered a second time.
  EXPECT_EQ(pass(), (std::vector<std::pair<std::string, Outcome>>{{"big", Outcome::idle()}}));
}

// The row key is CURRENT_RUN, so the six rows in hits prove six different run ids and not one run
// repeated.
TEST_F(JobTickerTest, ScheduledJobsRunByThemselvesEveryPass) {
  ok("CREATE TABLE hits (PRIMARY KEY (id))");
  ok("CREATE PROCEDURE hit() BEGIN INSERT INTO hits (id) VALUES (CURRENT_RUN); END");
  ok("CREATE JOB often ON SCHEDULE EVERY '10s' CALL hit() DEFINER 'admin'");
  std::vector<std::chrono::milliseconds> sleeps;
  // The third argument takes the place of sleeping: it moves the fake clock by the pause asked
  // for, and its result tells the loop whether to make another pass.
  ticker_loop(
      *ctx, wall(),
      [&](std::chrono::milliseconds pause) {
        sleeps.push_back(pause);
        clock->fetch_add(static_cast<std::uint64_t>(pause.count()));
        // The readings 5 to 60 s go on and 65 s stops, so 13 passes are followed by 13 pauses of 5
        // s.
        return clock->load() - kStart <= 60000;
      },
      log());
  // Passes at 0, 5, …, 60 s: the first initialises next_run, then one run each 10 s.
  EXPECT_EQ(run_rows(), 6U);
  EXPECT_EQ(run("SELECT count(*) FROM hits"), "count=6");
  EXPECT_EQ(sleeps.size(), 13U);
  // At 0 s the job is still 10 s away, yet the pause is 5 s: the cap decides, not the due time.
  EXPECT_TRUE(
      std::ranges::all_of(sleeps, [](auto p) { return p == kvoril_engine::job::kMaxPause; }));
  EXPECT_TRUE(logged.empty());
}

// Each pause runs to the earliest next_run, so every run starts at its scheduled time.
TEST_F(JobTickerTest, PausesRunToTheEarliestDueJob) {
  ok("CREATE TABLE hits (PRIMARY KEY (id))");
  // Created before the procedure, so the first wait shows that CREATE PROCEDURE alone does not
  // wake the ticker. A wait of 0 ms only polls and never holds up the test.
  kvoril_engine::job::TickerWake wake;
  ok("CREATE PROCEDURE hit() BEGIN INSERT INTO hits (id) VALUES (CURRENT_RUN); END");
  EXPECT_FALSE(wake.wait_for(std::chrono::milliseconds(0)));
  // A new job may be due before the pause would end: its creation ends the pause.
  ok("CREATE JOB two ON SCHEDULE EVERY '2s' CALL hit() DEFINER 'admin'");
  EXPECT_TRUE(wake.wait_for(std::chrono::milliseconds(0)));
  ok("CREATE JOB three ON SCHEDULE EVERY '3s' CALL hit() DEFINER 'admin'");
  std::vector<std::int64_t> sleeps;
  ticker_loop(
      *ctx, wall(),
      [&](std::chrono::milliseconds pause) {
        sleeps.push_back(pause.count());
        clock->fetch_add(static_cast<std::uint64_t>(pause.count()));
        // The first eight pauses add up to 12 s, where one more pass is allowed; the ninth moves
        // the clock to 14 s and ends the loop.
        return clock->load() - kStart <= 12000;
      },
      log());
  // Passes at 0 (both initialised), 2, 3, 4, 6, 8, 9, 10 and 12 s.
  EXPECT_EQ(sleeps,
            (std::vector<std::int64_t>{2000, 1000, 1000, 2000, 2000, 1000, 1000, 2000, 2000}));
  // 'two' is due at 2, 4, 6, 8, 10 and 12 s, 'three' at 3, 6, 9 and 12 s. At 6 and 12 s a single
  // pass runs both.
  EXPECT_EQ(run("SELECT count(*) FROM _job_runs WHERE job = 'two'"), "count=6");
  EXPECT_EQ(run("SELECT count(*) FROM _job_runs WHERE job = 'three'"), "count=4");
  // The fake clock stands still during a pass, so a start later than the schedule could only come
  // from a pause that overshot the due time.
  EXPECT_EQ(run("SELECT count(*) FROM _job_runs WHERE started_at > scheduled_at"), "count=0");
  EXPECT_TRUE(logged.empty());
}

// Hour 0 only sets the first due time and reports idle. Each of the other 24 passes lands exactly
// on a due time and runs the job once.
TEST_F(JobTickerTest, HourlyJobOverADay) {
  ok("CREATE PROCEDURE noop() BEGIN RETURN; END");
  ok("CREATE JOB hourly ON SCHEDULE EVERY '1h' CALL noop() DEFINER 'admin'");
  for (int hour = 0; hour <= 24; ++hour) {
    clock->store(kStart + static_cast<std::uint64_t>(hour) * 3600000);
    auto outcomes = pass();
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].second, hour == 0 ? Outcome::idle() : Outcome::ran(false, 0, 0));
  }
  EXPECT_EQ(run_rows(), 24U);
  // A run id is the job name, the scheduled time in milliseconds and the suffix "-local". Seven
  // zeros before the 13 digits pad the time to 20, so ids of one job sort as text in time order
  // and LIMIT 1 finds the run of the first hour.
  EXPECT_EQ(run("SELECT id FROM _job_runs ORDER BY id LIMIT 1"),
            "id=hourly-" + std::string("0000000") + std::to_string(kStart + 3600000) + "-local");
}

TEST_F(JobTickerTest, HostRefusals) {
  ok("CREATE TABLE audit (PRIMARY KEY (id))");
  ok("CREATE PROCEDURE w() BEGIN INSERT INTO audit (id) VALUES ('x'); END");
  ok("CREATE USER u PASSWORD 'pw'");
  ok("CREATE JOB j ON SCHEDULE EVERY '1s' CALL w()");
  // The session entry makes the creating user the definer; the job as another user made it.
  (**lock().write()).catalog_mut().jobs.at("j").definer = "u";
  // The definer lacks the footprint's privilege: the run fails with the text and is recorded.
  clock->fetch_add(1000);
  // The first pass after creation sets the due time and runs nothing, so the refusal can only show
  // one second later.
  ASSERT_EQ(pass().at(0).second, Outcome::idle());
  clock->fetch_add(1000);
  // A refused run still counts as a run: it comes back with the failure flag and leaves a row
  // holding the error, while the procedure's insert never happens.
  ASSERT_EQ(pass().at(0).second, Outcome::ran(true, 0, 0));
  EXPECT_EQ(run("SELECT error FROM _job_runs"),
            "error=constraint violation: job runs as 'u', which lacks insert on audit");
  EXPECT_EQ(run("SELECT count(*) FROM audit"), "count=0");

  kvoril_engine::catalog::JobDef def;
  def.procedure = "w";
  def.definer = "admin";
  def.call = "SELECT 1";
  def.timeout_ms = 1000;
  def.budget_rows = 10;
  kvoril_engine::job::RunContext context;
  context.job = "shop\x1fj";
  // From here the host is called directly, without a ticker pass, so a refusal comes back as the
  // call's own error.
  auto h = host();
  auto out = h.call(def, context);
  ASSERT_FALSE(out);
  // The 0x1f byte parts the database from the job name, and this error keeps the stored name
  // whole, unlike the ticker's log line.
  EXPECT_EQ(out.error().to_string(), "constraint violation: job shop\x1fj does not name a CALL");
  // Text that does not parse comes back as the parser's error, a different case from the valid
  // SELECT above, which parses but is no CALL.
  def.call = "CALL (";
  out = h.call(def, context);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().to_string().starts_with("parse error")) << out.error().to_string();
  // An armed meter stays as the caller set it.
  {
    // The caller's limit of 5 rows must outlive the call, although the definition carries its own
    // budget of 10. The tick of 10 after the call then goes over 5 and fails. The scope ends the
    // arming before the count below.
    auto armed = kvoril_engine::scan_meter::arm(5, 0, 0);
    def.call = "CALL w()";
    context.job = "j";
    ASSERT_TRUE(h.call(def, context));
    EXPECT_EQ(kvoril_engine::scan_meter::tick(10).error().to_string().substr(0, 15),
              "resource limit:");
  }
  // The one row comes from the direct call just made; the run refused earlier added none.
  EXPECT_EQ(run("SELECT count(*) FROM audit"), "count=1");
}

// A run is checked at every call: the job's definer over everything it runs, each procedure's own
// definer over that procedure's statements, and for a trigger Select on its table, so a REVOKE
// stops delivery at the next event.
TEST_F(JobTickerTest, RunsStayWithinTheRightsOfEveryDefiner) {
  // erin may read payroll and use erin_scratch. bob gets CREATE alone, so he can define a
  // procedure that writes to secret but has no right to that write.
  for (const char* sql :
       {"CREATE TABLE payroll (PRIMARY KEY (id))", "CREATE TABLE erin_scratch (PRIMARY KEY (id))",
        "CREATE TABLE secret (PRIMARY KEY (id))", "CREATE USER erin PASSWORD 'pw'",
        "CREATE USER bob PASSWORD 'pw'", "GRANT CREATE ON DATABASE default TO erin",
        "GRANT SELECT ON erin_scratch TO erin", "GRANT INSERT ON erin_scratch TO erin",
        "GRANT SELECT ON payroll TO erin", "GRANT CREATE ON DATABASE default TO bob"}) {
    ok(sql);
  }
  ASSERT_EQ(run_text(*ctx, "erin",
                     "CREATE PROCEDURE copy_row(d ANY) BEGIN INSERT INTO erin_scratch (id, v) "
                     "VALUES (d.id, d.salary); END"),
            "ok");
  // Created in erin's session, so erin is the definer whose rights are checked at each delivery.
  ASSERT_EQ(run_text(*ctx, "erin",
                     "CREATE TRIGGER watch_payroll ON payroll WHEN (id > 0) CALL copy_row(NEW)"),
            "ok");
  EXPECT_EQ(run("INSERT INTO payroll (id, salary) VALUES (1, 100)"), "affected 1");
  // With the grant in place the event is delivered; this is the baseline for the REVOKE that
  // follows.
  ASSERT_EQ(pass().at(0).second, Outcome::ran(false, 0, 0));
  EXPECT_EQ(run("SELECT id, v FROM erin_scratch"), "id=1,v=100");
  ok("REVOKE SELECT ON payroll FROM erin");
  EXPECT_EQ(run("INSERT INTO payroll (id, salary) VALUES (2, 200)"), "affected 1");
  // Row 2 still reaches the trigger, but the run fails before the procedure copies anything, so
  // erin_scratch keeps only row 1.
  EXPECT_EQ(pass().at(0).second, Outcome::ran(true, 0, 0));
  EXPECT_EQ(run("SELECT id, v FROM erin_scratch"), "id=1,v=100");
  EXPECT_EQ(run("SELECT error FROM _job_runs WHERE status = 'error'"),
            "error=constraint violation: job runs as 'erin', which lacks select on payroll");

  // The superuser's job calls bob's procedure, which writes where bob may not.
  ASSERT_EQ(run_text(*ctx, "bob",
                     "CREATE PROCEDURE bobtrojan() BEGIN INSERT INTO secret (id) VALUES (1); END"),
            "ok");
  ok("CREATE JOB admin_job ON SCHEDULE EVERY '1s' CALL bobtrojan()");
  // Leaves admin_job as the only entry of a pass, so that at(0) below is its outcome and not the
  // trigger's.
  ok("DROP TRIGGER watch_payroll");
  clock->fetch_add(1000);
  ASSERT_EQ(pass().at(0).second, Outcome::idle());
  clock->fetch_add(1000);
  ASSERT_EQ(pass().at(0).second, Outcome::ran(true, 0, 0));
  // The job's definer alone would be allowed to write here. The refusal comes from the second
  // check, on bob as the procedure's definer.
  EXPECT_EQ(run("SELECT count(*) FROM secret"), "count=0");
  EXPECT_EQ(run("SELECT error FROM _job_runs WHERE job = 'admin_job'"),
            "error=constraint violation: procedure bobtrojan runs as 'bob', which lacks insert "
            "on secret");
}

TEST_F(JobTickerTest, HostStateRunsAndEvents) {
  ok("CREATE PROCEDURE noop() BEGIN RETURN; END");
  ok("CREATE JOB j ON SCHEDULE EVERY '1h' CALL noop()");
  auto h = host();
  // A missing row is a success holding no document, not an error; the star takes the result apart
  // from that inner optional.
  EXPECT_EQ(*h.read_state("_job_state", "j"), std::nullopt);
  Document doc;
  doc.insert("job", Value::from_string("j"));
  // An updater that returns nothing declines the write: the answer is false and the row stays
  // absent.
  EXPECT_EQ(*h.cas_state("_job_state", "j", [](const auto&) { return std::nullopt; }), false);
  EXPECT_EQ(*h.read_state("_job_state", "j"), std::nullopt);
  // The updater is handed the present document, here none, and what it returns is stored; true
  // says that the write took place.
  EXPECT_EQ(*h.cas_state("_job_state", "j",
                         [&](const auto& cur) {
                           EXPECT_EQ(cur, std::nullopt);
                           return std::optional<Document>(doc);
                         }),
            true);
  EXPECT_EQ(*h.read_state("_job_state", "j"), doc);
  // Run rows by id; rows without one share the key [null].
  for (const char* note : {"a", "b"}) {
    Document run_doc;
    run_doc.insert("job", Value::from_string(note));
    ASSERT_TRUE(h.append("_job_runs", run_doc));
  }
  // Both documents lack an id and so share one key: the second append replaced the first.
  EXPECT_EQ(run("SELECT job FROM _job_runs"), "job=b");
  // The server and the engine must build the same key for a job, or one would miss the state row
  // the other uses.
  EXPECT_EQ(state_key("j"), kvoril_engine::job::state_row_key("j"));

  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  ok("CREATE STREAM s ON orders WHEN (total > 0)");
  EXPECT_TRUE(h.read_events("_stream_s", std::nullopt, 256)->empty());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(run("INSERT INTO orders (id, total) VALUES ('o" + std::to_string(i) + "', 1)"),
              "affected 1");
  }
  // The limit cuts the five events to the first two; no starting id means from the beginning.
  auto first = h.read_events("_stream_s", std::nullopt, 2);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 2U);
  for (const char* field : {"id", "op", "k", "ts", "doc", "old"}) {
    EXPECT_TRUE(first->front().contains(field)) << field;
  }
  // The last id read serves as the next start and is itself left out: 2 events and then 3 make up
  // the 5, with none repeated or skipped.
  const std::string after = first->back().get("id")->as_string();
  auto rest = h.read_events("_stream_s", after, 256);
  ASSERT_EQ(rest->size(), 3U);
  EXPECT_GT(rest->front().get("id")->as_string(), after);
}

// The job is created first so that there is something to tick. After the poisoning a pass does
// nothing, a state read looks like a missing row, and the remaining host operations fail with the
// lock's error.
TEST_F(JobTickerTest, PoisonedLockTicksNothing) {
  ok("CREATE PROCEDURE noop() BEGIN RETURN; END");
  ok("CREATE JOB j ON SCHEDULE EVERY '1s' CALL noop()");
  poison();
  EXPECT_TRUE(pass().empty());
  auto h = host();
  EXPECT_EQ(*h.read_state("_job_state", "j"), std::nullopt);
  const std::string poisoned = "cluster error: server lock poisoned";
  EXPECT_EQ(
      h.cas_state("_job_state", "j", [](const auto&) { return std::nullopt; }).error().to_string(),
      poisoned);
  EXPECT_EQ(h.append("_job_runs", Document{}).error().to_string(), poisoned);
  EXPECT_EQ(h.read_events("_stream_s", std::nullopt, 1).error().to_string(), poisoned);
  EXPECT_EQ(h.call({}, {}).error().to_string(), poisoned);
}

TEST_F(JobTickerTest, FailedTicksAreLoggedWithTheBareName) {
  ok("CREATE DATABASE shop");
  std::string database = "shop";
  // The session works in database shop, so the job is stored under a name with that prefix.
  auto made = shared::execute_session_via(*ctx, "admin", database,
                                          "CREATE PROCEDURE noop() BEGIN RETURN; END", 3, "rest");
  ASSERT_EQ(kvoril_server::testing::text_of(made), "ok");
  made = shared::execute_session_via(*ctx, "admin", database,
                                     "CREATE JOB j ON SCHEDULE EVERY '1s' CALL noop()", 3, "rest");
  ASSERT_EQ(kvoril_server::testing::text_of(made), "ok");
  // The state table's stored row is no document: reading it fails nothing, but a write of the
  // job's state into a table that is gone does.
  {
    // The write guard must be gone before the pass, which needs the same lock; the block ends it.
    auto guard = lock().write();
    (**guard).tables_mut().erase("shop\x1f_job_state");
  }
  // A failed tick yields no outcome, only one log line, and that line names the job as j without
  // its database.
  EXPECT_TRUE(pass().empty());
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_TRUE(logged[0].starts_with("kvoril: job j tick failed: ")) << logged[0];
}

}  // namespace
}  // namespace kvoril_server::jobs
