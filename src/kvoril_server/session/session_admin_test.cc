/*
 * Checks the pattern matcher and the JSON flattener directly, then sends SQL text through a
 * context and compares the answer as one string. In that string columns read name=value and are
 * joined by commas, rows are joined by semicolons, and an empty result is the empty string.
 * Statements in one test share its context, so later expectations depend on the tables, rows and
 * stamps that earlier ones left.
 */
#include "kvoril_server/session/session_admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::shared {
namespace {

using testing::run_text;

TEST(LikeMatch, MatchesTheWholeTextByCharacters) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"server.%", "server.read_only", true},
      {"server.%", "server.", true},
      {"server.%", "Server.read_only", false},  // case matters
      {"server.read_only", "server.read_only", true},
      {"server.read_onl", "server.read_only", false},  // the whole text
      {"%", "", true},
      {"", "", true},
      {"", "x", false},
      {"_", "", false},
      {"_", "é", true},  // one character, two bytes
      {"__", "é", false},
      {"%.0", "seeds.0", true},
      {"a%b%c", "aXXbYYc", true},
      {"a%b%c", "aXXcYYb", false},
      {"%a%a%", "banana", true},
      {"\\%", "\\x", true},  // no escape character: the backslash is itself
      {"\\_", "_", false},
      {"\\%", "x\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_match(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

// The text has no 'b', so the first match must fail, and a matcher that retried every earlier "%"
// would try a huge number of splits. Pattern length times text length is only 40 * 10000 = 400000
// steps.
TEST(LikeMatch, RepeatedWildcardsStayLinear) {
  std::string pattern;
  for (int i = 0; i < 19; ++i) pattern += "%a";
  pattern += "%b";  // 40 characters
  const std::string text(10000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(like_match(pattern, text));
  EXPECT_TRUE(like_match(pattern, text + "b"));
  // The clock started before both calls, so the failing and the succeeding match share the 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(JsonKvRows, FlattensNestedValues) {
  auto doc = base::json::parse(
      R"({"s":"text","n":5,"f":1.5,"b":true,"z":null,"list":["a",["b"]],"empty":[],"obj":{},)"
      R"("nested":{"k":"v"}})");
  // Must stop the test on failure, because the next step dereferences the parsed document.
  ASSERT_TRUE(doc);
  std::vector<std::pair<std::string, std::string>> rows;
  json_kv_rows("", *doc, rows);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"s", "text"}, {"n", "5"},      {"f", "1.5"},      {"b", "true"},
      {"z", "null"}, {"list.0", "a"}, {"list.1.0", "b"}, {"nested.k", "v"}};
  EXPECT_EQ(rows, want);
  rows.clear();
  json_kv_rows("", *base::json::parse(R"(["x"])"), rows);
  // With an empty prefix an array element still gets its dot, giving ".0", while the object
  // members above came out as bare names such as "s".
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{".0", "x"}}));
}

// GoogleTest builds a new fixture for each test, so no state crosses between tests. The directory
// is declared before the context because the context is made from its path and must be destroyed
// first.
struct SessionAdmin : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<Context> ctx = testing::make_context(dir.path);

  std::string run(std::string_view sql) { return run_text(*ctx, "admin", sql); }
};

TEST_F(SessionAdmin, ConfigStatementsAnswerKeyValueRows) {
  const std::string shown = run("SHOW CONFIG LIKE 'server.%'");
  EXPECT_NE(shown.find("key=server.read_only,value=false"), std::string::npos) << shown;
  EXPECT_NE(shown.find("key=server.data_dir,value=" + (dir.path / "data").string()),
            std::string::npos);
  // Visits each "key=" in the answer and compares the 11 characters of "key=server." there; the
  // ++at moves past the current hit, without which find would return it forever.
  for (std::size_t at = 0; (at = shown.find("key=", at)) != std::string::npos; ++at) {
    EXPECT_EQ(shown.compare(at, 11, "key=server."), 0) << shown.substr(at, 40);
  }
  // The "_" here is a wildcard too, so the single row also shows that no other key fits the
  // pattern.
  EXPECT_EQ(run("SHOW CONFIG LIKE 'server.read_only'"), "key=server.read_only,value=false");
  EXPECT_EQ(run("SHOW CONFIG LIKE 'SERVER.%'"), "");
  // Whole configuration: every section, keys in byte order.
  const std::string all = run("SHOW CONFIG");
  EXPECT_NE(all.find("key=ui.enabled,value=true"), std::string::npos);
  EXPECT_LT(all.find("key=auth."), all.find("key=server."));

  // The JSON answer is flattened to one row per member, so its member named "key" appears as
  // key=key.
  EXPECT_EQ(run("SET CONFIG storage.memtable_size_mb = '64'"),
            "key=applied,value=false;key=key,value=storage.memtable_size_mb;key=ok,value=true;"
            "key=persisted,value=false;key=restart_required,value=true;key=warning,"
            "value=storage.memtable_size_mb needs a restart and this server has no configuration "
            "file (--config): the change is lost at restart");
  EXPECT_EQ(run("SET CONFIG x = '1'"), "error: key must be `section.field`, got `x`");
  // Searches the whole answer, so the password may not be echoed in a success or in an error.
  EXPECT_EQ(run("SET CONFIG auth.superuser_password = 'hunter2'").find("hunter2"),
            std::string::npos);
  EXPECT_EQ(run("SHOW CONFIG LIKE 'auth.superuser_password'"),
            "key=auth.superuser_password,value=***");
  // Calls run_text directly because run() is fixed to the admin user. The privilege check comes
  // before the session-level answer, so the setting is never reached.
  EXPECT_EQ(run_text(*ctx, "nobody", "SET CONFIG server.read_only = 'true'"),
            "error: permission denied: Admin on Global");
}

TEST_F(SessionAdmin, ClusterCommandsAnswerTheirStandaloneTexts) {
  const std::string standalone = "error: this node is standalone; set `seeds` to form a cluster";
  EXPECT_EQ(run("SHOW CLUSTER"), "key=clustered,value=false");
  EXPECT_EQ(run("REPAIR CLUSTER"), standalone);
  EXPECT_EQ(run("RECLAIM"), standalone);
  EXPECT_EQ(run("ALTER CLUSTER ADD NODE 'n2:7000'"), standalone);
  EXPECT_EQ(run("ALTER CLUSTER REMOVE NODE 'n2:7000'"), standalone);
  EXPECT_EQ(run("SHOW MAINTENANCE"), "");
  EXPECT_EQ(run("SET CONSISTENCY QUORUM"),
            "error: SET CONSISTENCY is per-connection session state: it works on binary-protocol "
            "sessions (kvorilsh, drivers); the stateless REST gateway has no session \u2014 use "
            "the cluster's defaults or a driver");
}

TEST_F(SessionAdmin, ResetOomCounterCoversTheNodeAndItsWitnesses) {
  EXPECT_EQ(run("RESET OOM COUNTER"), "node=local,absorbed=0,status=ok");
  EXPECT_EQ(run("RESET OOM COUNTER ON 'local'"), "node=local,absorbed=0,status=ok");
  EXPECT_EQ(run("RESET OOM COUNTER ON 'n9'"),
            "error: no cluster member named 'n9' (standalone node id: local)");

  ASSERT_EQ(run("CREATE TABLE witnesses (PRIMARY KEY (witness_id))"), "ok");
  // The doubled quote is SQL escaping: the stored id is w'2, and answers show it unescaped.
  ASSERT_EQ(run("INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at) "
                "VALUES ('w1', 'a', '', 1, 1), ('w''2', 'b', '', 1, 1)"),
            "affected 2");
  const std::string stamped =
      "status=reset stamped \u2014 applies on the witness's next pull cycle";
  EXPECT_EQ(run("RESET OOM COUNTER ON 'w''2'"), "node=w'2,absorbed=NULL," + stamped);
  // The INSERT gave no oom_reset_at, so finding only w'2 proves that the named reset stamped that
  // row and left w1 alone.
  EXPECT_EQ(run("SELECT witness_id FROM witnesses WHERE oom_reset_at > 0"), "witness_id=w'2");
  // Witnesses in registry order (by id: the apostrophe sorts before the digit).
  EXPECT_EQ(run("RESET OOM COUNTER"), "node=local,absorbed=0,status=ok;node=w'2,absorbed=NULL," +
                                          stamped + ";node=w1,absorbed=NULL," + stamped);
  // Unlike the same error before the table existed, the text now lists the registered ids.
  EXPECT_EQ(run("RESET OOM COUNTER ON 'n9'"),
            "error: no cluster member named 'n9' (standalone node id: local); registered "
            "witnesses: w'2, w1");
}

TEST_F(SessionAdmin, KillQueryEndsARunningScanAndLogsIt) {
  EXPECT_EQ(run("KILL QUERY 999"),
            "error: no running query with id 999 (it may have already finished)");
  ASSERT_EQ(run("CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  std::string insert = "INSERT INTO t (id) VALUES (0)";
  for (int i = 1; i < 3000; ++i) insert += ", (" + std::to_string(i) + ")";
  // Row 0 plus rows 1 to 2999 make 3000 in a single statement.
  ASSERT_EQ(run(insert), "affected 3000");

  // While the scan holds the lock, before it reads a row, an operator lists and kills it.
  std::string listed, killed;
  // The hook runs inside the scan's own thread, after the scan was registered. SHOW QUERIES and
  // KILL QUERY are answered before registration and never reach the statement lock, so the hook
  // does not re-enter itself and the list holds just the scan.
  ctx->backend().as_local()->on_statement_lock = [&](LockSide, const Database&) {
    listed = run("SHOW QUERIES");
    const auto running = ctx->queries().list();
    // A failed ASSERT leaves only the lambda; the scan would then run on unkilled and the checks
    // below would fail.
    ASSERT_EQ(running.size(), 1u);
    killed = run("KILL QUERY " + std::to_string(running[0].id));
  };
  ::testing::internal::CaptureStderr();
  const std::string scan = run_text(*ctx, "admin", "SELECT * FROM t");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The hook holds references to this test's locals, while the context belongs to the fixture and
  // outlives them.
  ctx->backend().as_local()->on_statement_lock = nullptr;

  EXPECT_EQ(scan, "error: resource limit: terminated by KILL QUERY");
  EXPECT_NE(listed.find(",user=admin,db=default,via=rest,"), std::string::npos) << listed;
  EXPECT_NE(listed.find(",sql=SELECT * FROM t"), std::string::npos) << listed;
  EXPECT_NE(killed.find(",user=admin,sql=SELECT * FROM t"), std::string::npos) << killed;
  // The name after "by" is who issued the kill; the user= field after the colon is the owner of
  // the killed query.
  EXPECT_NE(log.find(" by admin: user=admin via=rest elapsed="), std::string::npos) << log;
  EXPECT_NE(log.find("ms sql=SELECT * FROM t"), std::string::npos) << log;
  EXPECT_NE(log.find("kvoril: KILL QUERY "), std::string::npos) << log;
}

}  // namespace
}  // namespace kvoril_server::shared
