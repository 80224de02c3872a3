// The server's procedure host, and procedures run through the server's statement entry.

#include "kvoril_server/duties/local_proc_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/proc/interpreter.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::jobs {
namespace {

using kvoril_server::testing::run_text;

// Each test starts with an empty table and with spin, whose condition 1 = 1 never turns false. It
// changes only a local variable, so only a budget or a kill can end it.
struct LocalProcHostTest : ::testing::Test {
  kvoril_server::testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx = kvoril_server::testing::make_context(dir.path);

  std::string run(std::string_view sql) { return run_text(*ctx, "admin", sql); }
  LocalProcHost host() { return LocalProcHost(ctx->backend().as_local()->lock()); }
  void SetUp() override {
    ASSERT_EQ(run("CREATE TABLE t (PRIMARY KEY (id))"), "ok");
    ASSERT_EQ(run("CREATE PROCEDURE spin() BEGIN DECLARE i INT DEFAULT 0; WHILE 1 = 1 DO SET i = "
                  "i + 1; END WHILE; END"),
              "ok");
  }
};

TEST_F(LocalProcHostTest, RunsEachStatementUnderTheWriteSide) {
  // fill(3) inserts 0, 1 and 2, then reads one row back through a cursor, so a single run uses
  // both writing and reading steps.
  ASSERT_EQ(run("CREATE PROCEDURE fill(n INT) BEGIN DECLARE i INT DEFAULT 0; WHILE i < n DO "
                "INSERT INTO t (id) VALUES (i); SET i = i + 1; END WHILE; DECLARE c CURSOR FOR "
                "SELECT id FROM t; DECLARE x INT; OPEN c; FETCH c INTO x; RETURN x; END"),
            "ok");
  auto h = host();
  auto out =
      kvoril_engine::proc::call_measured("fill", {kvoril_types::value::Value::from_int(3)}, h, {});
  ASSERT_TRUE(out) << out.error().to_string();
  // Three inserts into one table are reported as one name.
  EXPECT_EQ(out->second.tables_written, (std::vector<std::string>{"t"}));
  EXPECT_EQ(run("SELECT id FROM t"), "id=0;id=1;id=2");
  // A runaway loop under the caller's row budget ends with the budget's error, and every
  // statement gave the lock back.
  {
    auto armed = kvoril_engine::scan_meter::arm(10000, 0, 0);
    auto spun = kvoril_engine::proc::call_measured("spin", {}, h, {});
    ASSERT_FALSE(spun);
    EXPECT_TRUE(spun.error().to_string().starts_with("resource limit: scan budget exceeded ("))
        << spun.error().to_string();
  }
  // This insert needs the write side, so it would never return if the aborted loop had kept the
  // lock.
  EXPECT_EQ(run("INSERT INTO t (id) VALUES (9)"), "affected 1");
}

TEST_F(LocalProcHostTest, APoisonedLockIsAMissingProcedureAndAFailingStep) {
  try {
    auto guard = ctx->backend().as_local()->lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  auto h = host();
  // spin does exist, but the lookup finds no procedure behind a poisoned lock, and the interpreter
  // reports it as missing. Only the direct calls below show the lock's own error.
  auto out = kvoril_engine::proc::call_with_context("spin", {}, h, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "constraint violation: procedure 'spin' does not exist");
  auto step = h.step(*kvoril_sql::parser::parse("SELECT id FROM t"));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "cluster error: server lock poisoned");
  auto key = h.primary_key("t");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().to_string(), "cluster error: server lock poisoned");
}

// Another client kills a CALL that spins under the write side; the lock comes free.
TEST_F(LocalProcHostTest, KillQueryStopsARunawayCall) {
  std::string spun;
  // The call blocks its own thread until it is killed. It writes its result to spun, which may be
  // read only after the join.
  std::thread caller([&] { spun = run("CALL spin()"); });
  std::optional<std::uint64_t> id;
  // Waits for the call to show up in the query list, at most 2000 rounds of 5 ms, about 10 s. The
  // id is needed for the kill.
  for (int i = 0; i < 2000 && !id; ++i) {
    for (const auto& q : ctx->queries().list()) {
      if (q.sql == "CALL spin()") id = q.id;
    }
    if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(id);
  // The answer names the statement it ended. It arrives while spin still runs, so the kill does
  // not wait for the lock that the call holds.
  EXPECT_NE(run("KILL QUERY " + std::to_string(*id)).find("sql=CALL spin()"), std::string::npos);
  caller.join();
  EXPECT_EQ(spun, "error: resource limit: terminated by KILL QUERY");
  EXPECT_EQ(run("INSERT INTO t (id) VALUES (1)"), "affected 1");
}

}  // namespace
}  // namespace kvoril_server::jobs
