#include "kvoril_server/session/session_entry.h"
#include "base/test_temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_fts/query/build_query.h"
#include "kvoril_storage/stats.h"
#include "kvoril_storage/write_controller.h"

namespace kvoril_server::shared {
namespace {

namespace msg = kvoril_proto::message;
using metrics::ErrorClass;
using metrics::StatementType;

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv_session_XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  base::testing::remove_at_exit(pattern);
  return std::filesystem::path(pattern) / "data";
}

// The text form of a response, short enough for tables of cases.
std::string text_of(const Response& r) {
  if (auto* e = std::get_if<msg::Error>(&r.body)) return "error: " + e->message;
  if (auto* m = std::get_if<msg::Mutation>(&r.body))
    return "affected " + std::to_string(m->affected);
  if (std::holds_alternative<msg::Ddl>(r.body)) return "ok";
  if (auto* rows = std::get_if<msg::Rows>(&r.body))
    return "rows " + std::to_string(rows->rows.size());
  return r.debug_string();
}

// Remembers every statement text the logs were handed.
class RecordingAudit final : public audit::StatementAudit {
 public:
  explicit RecordingAudit(std::uint64_t slow_ms) : slow_ms_(slow_ms) {}
  std::uint64_t slow_query_ms() const override { return slow_ms_; }
  void record(std::string_view sql, std::uint64_t, std::optional<std::string_view> error,
              std::string_view user, std::string_view db, std::string_view via) const override {
    std::lock_guard lock(mu);
    records.push_back(std::string(sql) + "|" + std::string(error.value_or("")) + "|" +
                      std::string(user) + "|" + std::string(db) + "|" + std::string(via));
  }
  void log_auth_ddl(std::string_view actor, std::string_view summary, bool ok) const override {
    std::lock_guard lock(mu);
    auth.push_back(std::string(actor) + " " + std::string(summary) + (ok ? " ok" : " failed"));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> records, auth;

 private:
  std::uint64_t slow_ms_;
};

struct SessionEntry : ::testing::Test {
  std::filesystem::path dir = temp_dir();
  std::unique_ptr<Context> ctx;
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>(0);
  // Added to the steady clock the context reads, so a test can make a statement take long.
  std::shared_ptr<std::atomic<std::int64_t>> skew_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);

  kvoril_engine::exec::EngineOptions engine_options;

  void SetUp() override { open(); }
  void open() {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, engine_options);
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::disabled(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    ContextOptions options;
    options.config.auth.superuser = "admin";
    options.clock = [skew = skew_ms] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(skew->load());
    };
    ctx = std::make_unique<Context>(Backend::local(std::move(*db)), std::move(*auth),
                                    std::move(options));
    ctx->replace_audit(audit);
  }
  void TearDown() override {
    ctx.reset();
    std::filesystem::remove_all(dir.parent_path());
  }

  std::string run(std::string_view user, std::string_view sql, std::string_view via = "rest") {
    std::string db = "default";
    return text_of(execute_session_via(*ctx, user, db, sql, kConsistencyUnset, via));
  }
  std::string run_in(std::string& db, std::string_view user, std::string_view sql,
                     ConnTxn* txn = nullptr) {
    return text_of(execute_session_statement_via(*ctx, user, db, std::string(sql),
                                                 kvoril_sql::parser::parse(sql), kConsistencyUnset,
                                                 "driver", txn));
  }
  void admin(std::string_view sql) {
    const std::string out = run("admin", sql);
    ASSERT_NE(out.rfind("error", 0), 0u) << sql << ": " << out;
  }
  // Changes the stored catalog with the database closed, then opens it again.
  void reopen_with(const std::function<void(kvoril_engine::catalog::Catalog&)>& change) {
    ctx.reset();
    auto catalog = kvoril_engine::catalog::load_catalog(dir);
    ASSERT_TRUE(catalog);
    change(*catalog);
    ASSERT_TRUE(kvoril_engine::catalog::save_catalog(*catalog, dir));
    open();
  }
  void set_read_only(bool on) {
    auto cfg = ctx->config_lock().write();
    cfg->server.read_only = on;
  }
};

TEST_F(SessionEntry, GatesAnswerBeforeAnythingRuns) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("INSERT INTO t (id, v) VALUES (1, 1)");
  for (const char* sql :
       {"BEGIN", "COMMIT", "ROLLBACK", "BEGIN ATOMIC PARTITION (region = 'eu')"}) {
    EXPECT_EQ(run("admin", sql),
              "error: transactions need a driver connection (stateless surfaces autocommit)")
        << sql;
  }
  ctx->pressure().blocking_writes = true;
  EXPECT_EQ(run("admin", "INSERT INTO t (id, v) VALUES (2, 2)"),
            "error: disk full: node is blocking writes, retry");
  EXPECT_EQ(run("admin", "UPDATE t SET v = 3"), "error: disk full: node is blocking writes, retry");
  EXPECT_EQ(ctx->pressure().disk_rejections.load(), 2u);
  EXPECT_EQ(run("admin", "INSERT INTO t (id, v) VALUES (3, 3)", "internal"), "affected 1");
  EXPECT_EQ(run("admin", "DELETE FROM t WHERE id = 3"), "affected 1");
  ctx->pressure().blocking_writes = false;

  ctx->pressure().shedding_writes = true;
  EXPECT_EQ(run("admin", "DELETE FROM t WHERE id = 1"),
            "error: memory pressure: node is shedding writes, retry");
  EXPECT_EQ(run("admin", "SELECT * FROM t"), "rows 1");
  ctx->pressure().shedding_writes = false;

  // Early answers are neither registered nor counted.
  EXPECT_EQ(ctx->metrics().hot().queries(StatementType::Tx).value(), 0u);
}

TEST_F(SessionEntry, OverloadGateLimitsClientStatementsWhileShedding) {
  {
    auto cfg = ctx->config_lock().write();
    cfg->iwm.ops_rate_overloaded = 1;  // burst of two
  }
  ctx->pressure().shedding_writes = true;
  EXPECT_EQ(run("admin", "SELECT 1"), "rows 1");
  EXPECT_EQ(run("admin", "SELECT 1"), "rows 1");
  EXPECT_EQ(run("admin", "SELECT 1"), "error: overloaded: rate limited, retry");
  EXPECT_EQ(run("admin", "SELEC 1"), "error: overloaded: rate limited, retry");  // parse errors too
  EXPECT_EQ(run("admin", "SELECT 1", "internal"), "rows 1");
  EXPECT_EQ(ctx->statement_gate().refusals(), 2u);
  ctx->pressure().shedding_writes = false;
  EXPECT_EQ(run("admin", "SELECT 1"), "rows 1");
}

TEST_F(SessionEntry, DefinersBecomeTheSessionUserAndPinsNeedACluster) {
  EXPECT_EQ(run("admin", "CREATE TABLE p (PRIMARY KEY (id)) WITH (nodes = 'n1')"),
            "error: nodes = [...] needs a cluster: standalone has no members to pin to");
  run("admin", "CREATE PROCEDURE p() DEFINER 'mallory' BEGIN RETURN; END");
  run("admin", "CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() DEFINER 'mallory'");
  ASSERT_EQ(audit->records.size(), 2u);  // the refused pin list was never registered
  for (const auto& line : audit->records) {
    const std::string sql = line.substr(0, line.find('|'));
    EXPECT_NE(sql.find("DEFINER 'admin'"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("mallory"), std::string::npos) << sql;
  }
}

TEST_F(SessionEntry, ParseErrorsPassTheGatesAndAreCounted) {
  ctx->pressure().blocking_writes = true;
  const std::string out = run("bob", "INSRT INTO t VALUES (1)");
  EXPECT_EQ(out.rfind("error: parse error: ", 0), 0u) << out;
  EXPECT_EQ(ctx->metrics().hot().query_errors(ErrorClass::Parse).value(), 1u);
  EXPECT_EQ(ctx->metrics().hot().queries(StatementType::Other).value(), 1u);
  ASSERT_EQ(audit->records.size(), 1u);
  EXPECT_EQ(audit->records[0].rfind("INSRT INTO t VALUES (1)|parse error: ", 0), 0u);
}

TEST_F(SessionEntry, PrivilegesAndReadOnlyDecideWhoRunsWhat) {
  admin("CREATE DATABASE sales");
  admin("CREATE TABLE sales.orders (PRIMARY KEY (id))");
  admin("CREATE TABLE sales.items (PRIMARY KEY (id))");
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("CREATE TABLE secret (PRIMARY KEY (id))");
  admin("CREATE USER bob PASSWORD 'pw1'");
  admin("CREATE USER carol PASSWORD 'pw2'");
  admin("GRANT SELECT ON DATABASE sales TO bob");
  admin("GRANT SELECT ON t TO bob");
  admin("GRANT INSERT ON t TO bob");
  admin("GRANT INSERT ON DATABASE default TO bob");
  // A cycle of inherited roles still answers.
  admin("CREATE ROLE r1");
  admin("CREATE ROLE r2");
  admin("GRANT ROLE r1 TO r2");
  admin("GRANT ROLE r2 TO r1");
  admin("GRANT ROLE r1 TO carol");

  struct Case {
    std::string user, sql, want;
  };
  const std::vector<Case> cases = {
      {"bob", "SELECT * FROM sales.orders", "rows 0"},
      {"bob", "SELECT * FROM sales.items", "rows 0"},  // the database grant covers every table
      {"bob", "SELECT * FROM t", "rows 0"},
      {"bob", "SELECT * FROM secret", "error: permission denied: Select on Table(\"secret\")"},
      {"bob", "SELECT * FROM t JOIN secret ON t.id = secret.id",
       "error: permission denied: Select on Table(\"secret\")"},
      {"bob", "SELECT id FROM t UNION SELECT id FROM secret",
       "error: permission denied: Select on Table(\"secret\")"},
      {"bob", "INSERT INTO t (id, v) VALUES (1, 1)", "affected 1"},
      {"bob", "INSERT INTO t (id, v) VALUES (1, 2) ON CONFLICT DO UPDATE SET v = 2",
       "error: permission denied: Update on Table(\"t\")"},
      {"bob", "INSERT INTO sales.orders (id) VALUES (1)",
       "error: permission denied: Insert on Table(\"sales.orders\")"},
      {"bob", "DELETE FROM t", "error: permission denied: Delete on Table(\"t\")"},
      {"bob", "EXPLAIN DELETE FROM t", "error: permission denied: Delete on Table(\"t\")"},
      {"bob", "DROP TABLE t", "error: permission denied: Drop on Table(\"t\")"},
      {"bob", "CREATE DATABASE x", "error: permission denied: Create on Global"},
      {"bob", "CREATE USER eve PASSWORD 'p'", "error: permission denied: Grant on Global"},
      {"bob", "SHOW GRANTS", "error: permission denied: Grant on Global"},
      {"bob", "SHOW GRANTS FOR carol", "error: permission denied: Grant on Global"},
      {"bob", "SHOW QUERIES", "error: permission denied: Monitor on Global"},
      {"bob", "KILL QUERY 5", "error: permission denied: Admin on Global"},
      {"bob", "DESCRIBE t FULL", "error: permission denied: Select on Global"},
      {"carol", "SELECT 1", "rows 1"},
      {"carol", "SHOW DATABASES", "rows 2"},
      {"carol", "SHOW GRANTS FOR carol", "rows 1"},  // the inherited role
      {"carol", "CALL nowhere()", "error: permission denied: Execute on Procedure(\"nowhere\")"},
      {"admin", "CREATE USER \"admin\" PASSWORD 'x'",
       "error: constraint violation: user name 'admin' is reserved for the configured superuser"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.user, c.sql), c.want) << c.user << ": " << c.sql;

  std::string db = "default";
  ConnTxn txn;
  EXPECT_EQ(run_in(db, "carol", "BEGIN", &txn),
            "error: permission denied: Insert on Database(\"default\")");
  EXPECT_GE(ctx->metrics().hot().authz_denied().value(), 15u);

  set_read_only(true);
  const std::string ro = "error: read-only node: mutations are disabled (server.read_only = true)";
  EXPECT_EQ(run("bob", "INSERT INTO t (id, v) VALUES (5, 5)"), ro);
  EXPECT_EQ(run("bob", "EXPLAIN INSERT INTO t (id, v) VALUES (5, 5)"), ro);
  EXPECT_EQ(run_in(db, "bob", "BEGIN", &txn), ro);
  EXPECT_EQ(run("bob", "SELECT * FROM t"), "rows 1");
}

// A read-only node takes no client's change, the superuser's included: without logins every
// client is the superuser, and a witness's pull never repairs a row a client changed. What the
// server writes itself, and the settings, stay open.
TEST_F(SessionEntry, AReadOnlyNodeRefusesEveryClientsChanges) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("INSERT INTO t (id, v) VALUES (1, 1)");
  admin("CREATE USER bob PASSWORD 'pw'");
  for (const char* privilege :
       {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "GRANT", "EXECUTE", "ADMIN"}) {
    admin(std::string("GRANT ") + privilege + " ON * TO bob");
  }
  admin("CREATE PROCEDURE put() BEGIN INSERT INTO t (id, v) VALUES (9, 9); END");
  admin("CREATE PROCEDURE look() BEGIN RETURN 1; END");
  set_read_only(true);
  const std::string ro = "error: read-only node: mutations are disabled (server.read_only = true)";
  struct Case {
    std::string sql;
    std::string client;  // what bob and the superuser get alike
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t (id, v) VALUES (2, 2)", ro},
      {"UPDATE t SET v = 3 WHERE id = 1", ro},
      {"DELETE FROM t WHERE id = 1", ro},
      {"CREATE TABLE u (PRIMARY KEY (id))", ro},
      {"DROP TABLE t", ro},
      {"CREATE DATABASE more", ro},
      {"CREATE USER carol PASSWORD 'pw'", ro},
      {"GRANT SELECT ON t TO bob", ro},
      {"CALL put()", ro},
      {"CALL look()", "rows 1"},
      {"SELECT * FROM t", "rows 1"},
      {"SHOW TABLES", "rows 1"},
  };
  for (const auto& c : cases) {
    for (const char* user : {"bob", "admin"}) {
      EXPECT_EQ(run(user, c.sql), c.client) << user << ": " << c.sql;
    }
  }
  EXPECT_EQ(run("admin", "SELECT * FROM t"), "rows 1");
  // The server's own statements still write.
  EXPECT_EQ(run("admin", "INSERT INTO t (id, v) VALUES (7, 7)", "internal"), "affected 1");
  EXPECT_EQ(run("admin", "SELECT * FROM t"), "rows 2");
  EXPECT_EQ(run("admin", "SET CONFIG server.read_only = 'false'").rfind("error", 0),
            std::string::npos);
  EXPECT_EQ(run("bob", "INSERT INTO t (id, v) VALUES (2, 2)"), "affected 1");
}

TEST_F(SessionEntry, ProcedureFootprintsAndOwnedObjectsAreChecked) {
  admin("CREATE DATABASE sales");
  admin("CREATE TABLE sales.orders (PRIMARY KEY (id))");
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("CREATE USER bob PASSWORD 'pw'");
  admin("CREATE USER carol PASSWORD 'pw'");
  admin("GRANT EXECUTE ON DATABASE default TO bob");
  admin("GRANT CREATE ON DATABASE default TO bob");
  admin("GRANT SELECT ON t TO bob");
  reopen_with([](kvoril_engine::catalog::Catalog& c) {
    auto proc = [&](std::string name, std::vector<std::pair<std::string, std::string>> footprint,
                    std::vector<std::string> calls) {
      kvoril_engine::catalog::ProcDef def;
      def.footprint = std::move(footprint);
      def.calls = std::move(calls);
      def.definer = "admin";
      def.body = "RETURN 1;";
      c.procedures[std::move(name)] = std::move(def);
    };
    proc("reader", {{"select", "t"}}, {});
    proc("writer", {{"insert", "sales\x1forders"}, {"frobnicate", "t"}}, {});
    proc("wrapper", {{"select", "t"}}, {"writer", "missing"});
    proc("ping", {{"select", "t"}}, {"pong"});
    proc("pong", {{"select", "t"}}, {"ping"});
  });
  // Nested calls are followed once each, and each pair is kept once.
  using Footprint = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ctx->backend().procedure_footprint("ping", "default"), (Footprint{{"select", "t"}}));
  EXPECT_EQ(ctx->backend().procedure_footprint("wrapper", "default"),
            (Footprint{{"select", "t"}, {"insert", "sales\x1forders"}, {"frobnicate", "t"}}));
  EXPECT_FALSE(ctx->backend().procedure_footprint("wrapper", "sales"));
  const std::string engine_says = "rows 1";
  const std::string missing = "error: constraint violation: procedure 'nowhere' does not exist";
  struct Case {
    std::string user, sql, want;
  };
  const std::vector<Case> cases = {
      {"bob", "CALL reader()", engine_says},  // every check passed
      {"bob", "CALL ping()", engine_says},    // a cycle of calls ends
      {"bob", "CALL wrapper()",
       "error: permission denied: CALL wrapper needs Insert on sales.orders"},
      {"bob", "CALL nowhere()", missing},  // unknown: left to the engine
      {"bob", "CREATE JOB nightly ON SCHEDULE EVERY '5m' CALL wrapper()",
       "error: permission denied: CREATE JOB wrapper needs Insert on sales.orders"},
      {"carol", "CREATE JOB nightly ON SCHEDULE EVERY '5m' CALL reader()",
       "error: permission denied: Create on Procedure(\"nightly\")"},
      {"carol", "CALL reader()", "error: permission denied: Execute on Procedure(\"reader\")"},
      // Unknown or not, one without the privilege gets the same answer.
      {"carol", "CALL nowhere()", "error: permission denied: Execute on Procedure(\"nowhere\")"},
      {"carol", "CREATE INDEX tv ON t (v)", "error: permission denied: Create on Table(\"t\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.user, c.sql), c.want) << c.user << ": " << c.sql;
  // No owner is found, so nothing is refused here: the engine gives its own answer.
  const std::string drop = run("carol", "DROP INDEX nosuch");
  EXPECT_EQ(drop.rfind("error: ", 0), 0u);
  EXPECT_EQ(drop.find("permission denied"), std::string::npos) << drop;

  admin("GRANT INSERT ON sales.orders TO bob");
  EXPECT_EQ(run("bob", "CALL writer()"), engine_says);
  set_read_only(true);
  EXPECT_EQ(run("bob", "CALL reader()"), engine_says);
  EXPECT_EQ(run("bob", "CALL writer()"),
            "error: read-only node: mutations are disabled (server.read_only = true)");
}

// Who may replace a procedure, whose rights a procedure runs with, what a stream or a trigger
// needs on its table, and what a user without the privilege learns of which procedures exist.
TEST_F(SessionEntry, ProceduresStreamsAndTriggersStayWithinTheirAuthorsRights) {
  for (const char* sql : {
           "CREATE TABLE vault (PRIMARY KEY (id))",
           "INSERT INTO vault (id, v) VALUES (1, 'original')",
           "CREATE TABLE secret (PRIMARY KEY (id))",
           "CREATE TABLE payroll (PRIMARY KEY (id))",
           "CREATE TABLE erin_scratch (PRIMARY KEY (id))",
           "CREATE TABLE erin_log (PRIMARY KEY (id))",
           "CREATE PROCEDURE vault_tick() BEGIN SELECT count(*) FROM vault; END",
           "CREATE USER dave PASSWORD 'pw'",
           "CREATE USER bob PASSWORD 'pw'",
           "CREATE USER erin PASSWORD 'pw'",
           "CREATE USER carol PASSWORD 'pw'",
           "CREATE USER fay PASSWORD 'pw'",
           "GRANT CREATE ON DATABASE default TO dave",
           "GRANT CREATE ON DATABASE default TO bob",
           "GRANT EXECUTE ON DATABASE default TO bob",
           "GRANT CREATE ON DATABASE default TO erin",
           "GRANT SELECT ON erin_scratch TO erin",
           "GRANT INSERT ON erin_scratch TO erin",
           "GRANT SELECT ON erin_log TO erin",
           "GRANT CREATE ON DATABASE default TO fay",
           "GRANT DROP ON PROCEDURE vault_tick TO fay",
       }) {
    admin(sql);
  }
  const std::string replace_vault =
      "CREATE PROCEDURE IF NOT EXISTS vault_tick() BEGIN UPDATE vault SET v = 'changed' WHERE "
      "id = 1; END";
  struct Case {
    std::string user, sql, want;
  };
  // In order: later cases see what earlier ones stored.
  const std::vector<Case> cases = {
      {"dave", replace_vault, "error: permission denied: Drop on Procedure(\"vault_tick\")"},
      {"dave", "CREATE PROCEDURE IF NOT EXISTS vault_tick() BEGIN SELECT count(*) FROM vault; END",
       "error: permission denied: Drop on Procedure(\"vault_tick\")"},  // another definer
      {"dave", "CREATE PROCEDURE vault_tick() BEGIN SELECT 1; END",
       "error: constraint violation: procedure 'vault_tick' already exists"},
      {"dave", "CREATE PROCEDURE IF NOT EXISTS dave_p() BEGIN SELECT 1; END", "ok"},
      {"dave", "CREATE PROCEDURE IF NOT EXISTS dave_p() BEGIN SELECT 2; END", "ok"},
      {"bob", "CREATE PROCEDURE IF NOT EXISTS dave_p() BEGIN SELECT 3; END",
       "error: permission denied: Drop on Procedure(\"dave_p\")"},
      {"fay", replace_vault, "ok"},  // holds Drop on it
      {"admin", "CREATE PROCEDURE IF NOT EXISTS dave_p() BEGIN SELECT 4; END", "ok"},
      {"admin", "CREATE PROCEDURE IF NOT EXISTS vault_tick() BEGIN SELECT count(*) FROM vault; END",
       "ok"},
      // bob may create a procedure over a table he may not write, but it runs as bob.
      {"bob", "CREATE PROCEDURE bobtrojan() BEGIN INSERT INTO secret (id) VALUES (1); END", "ok"},
      {"bob", "CREATE PROCEDURE bobwrap() BEGIN CALL bobtrojan(); END", "ok"},
      {"admin", "CALL bobtrojan()",
       "error: permission denied: procedure bobtrojan runs as 'bob', which lacks Insert on "
       "secret"},
      {"admin", "CALL bobwrap()",
       "error: permission denied: procedure bobtrojan runs as 'bob', which lacks Insert on "
       "secret"},
      {"bob", "CALL bobtrojan()",
       "error: permission denied: CALL bobtrojan needs Insert on secret"},
      {"admin", "SELECT * FROM secret", "rows 0"},
      // A stream or a trigger needs to read its table.
      {"erin", "CREATE PROCEDURE copy_row() BEGIN INSERT INTO erin_scratch (id) VALUES (1); END",
       "ok"},
      {"erin", "CREATE TRIGGER watch_payroll ON payroll WHEN (id > 0) CALL copy_row()",
       "error: permission denied: Select on Table(\"payroll\")"},
      {"erin", "CREATE STREAM payroll_feed ON payroll WHEN (id > 0)",
       "error: permission denied: Select on Table(\"payroll\")"},
      {"erin", "CREATE TRIGGER watch_own ON erin_log WHEN (id > 0) CALL copy_row()", "ok"},
      {"erin", "CREATE STREAM own_feed ON erin_log WHEN (id > 0)", "ok"},
      // Without Create, an existing and a missing procedure give the same answer.
      {"carol", "CREATE JOB j ON SCHEDULE EVERY '5m' CALL vault_tick()",
       "error: permission denied: Create on Procedure(\"j\")"},
      {"carol", "CREATE JOB j ON SCHEDULE EVERY '5m' CALL bobp()",
       "error: permission denied: Create on Procedure(\"j\")"},
      {"dave", "CREATE JOB j ON SCHEDULE EVERY '5m' CALL bobp()",
       "error: constraint violation: job j calls procedure 'bobp', which does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.user, c.sql), c.want) << c.user << ": " << c.sql;
  // The server's own statements are checked as their user's: the superuser passes every table
  // check, another user does not, and a procedure still runs only within its definer's rights.
  const std::vector<Case> internal = {
      {"admin", "INSERT INTO secret (id) VALUES (2)", "affected 1"},
      {"admin", "DELETE FROM secret WHERE id = 2", "affected 1"},
      {"bob", "INSERT INTO secret (id) VALUES (3)",
       "error: permission denied: Insert on Table(\"secret\")"},
      {"bob", "SELECT * FROM secret", "error: permission denied: Select on Table(\"secret\")"},
      {"admin", "CALL bobtrojan()",
       "error: permission denied: procedure bobtrojan runs as 'bob', which lacks Insert on "
       "secret"},
  };
  for (const auto& c : internal) {
    EXPECT_EQ(run(c.user, c.sql, "internal"), c.want) << c.user << " (internal): " << c.sql;
  }
}

// A stream's predicate carries literals of its table's rows: only a reader of the table sees it.
TEST_F(SessionEntry, ShowStreamsHidesPredicatesFromThoseWhoCannotReadTheTable) {
  for (const char* sql : {
           "CREATE TABLE payroll (PRIMARY KEY (id))",
           "CREATE TABLE notes (PRIMARY KEY (id))",
           "CREATE STREAM big_pay ON payroll WHEN (salary = 'ceo-salary-991122')",
           "CREATE STREAM notes_feed ON notes WHEN (id > 7)",
           "CREATE DATABASE hr",
           "CREATE TABLE hr.staff (PRIMARY KEY (id))",
           "CREATE USER bob PASSWORD 'pw'",
           "CREATE USER carol PASSWORD 'pw'",
           "CREATE USER dora PASSWORD 'pw'",
           "GRANT SELECT ON notes TO bob",
           "GRANT SELECT ON payroll TO carol",
           "GRANT SELECT ON DATABASE hr TO dora",
       }) {
    admin(sql);
  }
  std::string hr = "hr";
  ASSERT_EQ(run_in(hr, "admin", "CREATE STREAM staff_feed ON staff WHEN (grade = 'x9')"), "ok");
  // "name=predicate" of every row, in order.
  auto shown = [&](std::string database, std::string_view user) {
    auto r = execute_session_via(*ctx, user, database, "SHOW STREAMS", kConsistencyUnset, "rest");
    const auto* rows = std::get_if<msg::Rows>(&r.body);
    if (rows == nullptr) return text_of(r);
    std::string out;
    for (const auto& row : rows->rows) {
      if (!out.empty()) out += ";";
      out += *row[0].get_string() + "=" + *row[2].get_string();
    }
    return out;
  };
  struct Case {
    std::string database, user, want;
  };
  const std::vector<Case> cases = {
      {"default", "admin", "big_pay=salary = 'ceo-salary-991122';notes_feed=id > 7"},
      {"default", "bob", "big_pay=***;notes_feed=id > 7"},
      {"default", "carol", "big_pay=salary = 'ceo-salary-991122';notes_feed=***"},
      {"default", "dora", "big_pay=***;notes_feed=***"},
      {"hr", "dora", "staff_feed=grade = 'x9'"},
      {"hr", "bob", "staff_feed=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.database, c.user), c.want) << c.database << " " << c.user;
  }
}

TEST_F(SessionEntry, ConnectionTransactionsTakeTheWriteSideUntilCommit) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  std::vector<std::pair<LockSide, bool>> seen;  // side, transaction installed
  ctx->backend().as_local()->on_statement_lock = [&](LockSide side, const Database& db) {
    seen.emplace_back(side, db.session_txn() != nullptr);
  };
  std::string db = "default";
  ConnTxn txn;
  EXPECT_EQ(run_in(db, "admin", "BEGIN", &txn), "ok");
  EXPECT_TRUE(txn.local.has_value());
  EXPECT_EQ(run_in(db, "admin", "INSERT INTO t (id, v) VALUES (1, 1)", &txn), "affected 1");
  EXPECT_EQ(run_in(db, "admin", "SELECT * FROM t", &txn), "rows 1");
  EXPECT_EQ(run("admin", "SELECT * FROM t"), "rows 0");  // not visible outside before COMMIT
  EXPECT_EQ(run_in(db, "admin", "COMMIT", &txn), "ok");
  EXPECT_FALSE(txn.local.has_value());
  EXPECT_EQ(run_in(db, "admin", "SELECT * FROM t", &txn), "rows 1");

  const std::vector<std::pair<LockSide, bool>> want = {
      {LockSide::Write, false},  // BEGIN: the empty slot goes in
      {LockSide::Write, true},  {LockSide::Write, true}, {LockSide::Read, false},
      {LockSide::Write, true},  {LockSide::Read, false},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(ctx->metrics().hot().transactions(metrics::TxnKind::Begin).value(), 1u);
  EXPECT_EQ(ctx->metrics().hot().transactions(metrics::TxnKind::Commit).value(), 1u);
}

// A statement whose writes meet an engine lagging behind its flush driver owes the write
// controller's delay and serves it once the Database lock is released, beside its commit sync,
// so no other statement waits for it. The sleep looks from another thread whether the write side
// is free, and the engine counts what was served.
TEST_F(SessionEntry, AWriteDelayIsServedWithTheDatabaseLockReleased) {
  struct Slept {
    std::uint64_t us;
    bool lock_free;
  };
  auto slept = std::make_shared<std::vector<Slept>>();
  std::atomic<LocalBackend*> local = nullptr;
  engine_options.flush_threshold_bytes = 1;  // every row written freezes the memtable
  engine_options.l0_trigger = 100;
  // The pacing clock stands still, so what is served is exactly what was charged.
  engine_options.write_pacing = std::make_shared<kvoril_storage::engine::WritePacing>(
      [] { return std::uint64_t{1'000'000}; },
      [slept, &local](std::uint64_t us) {
        bool free = false;
        std::thread([&] {
          auto guard = local.load()->lock().write_now();
          free = guard && guard->has_value();
        }).join();
        slept->push_back(Slept{us, free});
      });
  // Stands in for the server's flush thread, which never runs here: the frozen memtables wait.
  const auto driver = engine_options.write_pacing->attach_driver();
  ctx.reset();
  open();
  local = ctx->backend().as_local();
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  const std::string value(64 << 10, 'v');
  for (int i = 0; i < 5; ++i) {
    admin("INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", '" + value + "')");
  }
  // The fourth row met three frozen memtables and waited for the third one's share of the rate;
  // the fifth met four and flushed them.
  ASSERT_EQ(slept->size(), 1u);
  EXPECT_TRUE((*slept)[0].lock_free);
  EXPECT_GT((*slept)[0].us, 0u);
  EXPECT_LE((*slept)[0].us, kvoril_storage::engine::WriteLimits{}.max_delay_us);
  auto guard = local.load()->lock().read();
  std::uint64_t delayed = 0, stopped = 0;
  std::size_t frozen = 0;
  for (const auto& [name, e] : (**guard).table_engines()) {
    delayed += e->stats().write_delayed_micros;
    stopped += e->stats().write_stopped_micros;
    frozen += e->frozen().size();
  }
  EXPECT_EQ(delayed, (*slept)[0].us);
  EXPECT_GT(stopped, 0u);
  EXPECT_EQ(frozen, 0u);
}

// A search under the read side finds rows through the index's last commit; a row changed since
// then may no longer match, so such a search runs once more on the write side, which commits
// the index first. A search that meets no changed row stays on the read side.
// A plain SELECT takes its view under the read side and runs with the lock released: statements
// of other sessions are answered while it runs, and it answers the state it started from.
TEST_F(SessionEntry, ASelectRunsOverItsViewWithTheDatabaseLockReleased) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("INSERT INTO t (id, v) VALUES (1, 1), (2, 2), (3, 3)");
  LocalBackend* local = ctx->backend().as_local();
  bool paused = false;
  bool write_side_free = false;
  std::vector<std::string> during;
  {
    auto guard = local->lock().write();
    (**guard).view_read_probe = [&] {
      if (paused) return;  // the reads below take views of their own
      paused = true;
      // Other sessions run on threads of their own, as they do in the server.
      std::thread([&] {
        auto side = local->lock().write_now();
        write_side_free = side && side->has_value();
      }).join();
      std::thread([&] {
        during.push_back(run("admin", "INSERT INTO t (id, v) VALUES (4, 4)"));
        during.push_back(run("admin", "SELECT id FROM t"));
      }).join();
    };
  }
  EXPECT_EQ(run("admin", "SELECT id FROM t"), "rows 3");
  EXPECT_TRUE(paused) << "the SELECT took no view";
  EXPECT_TRUE(write_side_free);
  EXPECT_EQ(during, (std::vector<std::string>{"affected 1", "rows 4"}));
  EXPECT_EQ(run("admin", "SELECT id FROM t"), "rows 4");
  local->lock().write()->get()->view_read_probe = nullptr;
}

TEST_F(SessionEntry, ASearchThatMeetsAChangedRowRunsAgainOnTheCommittedIndex) {
  admin("CREATE TABLE st (PRIMARY KEY (id))");
  admin("INSERT INTO st (id, body) VALUES (1, 'alpha'), (2, 'alpha gamma')");
  admin("CREATE SEARCH INDEX st_s ON st (body) WITH (refresh_ms = '600000')");
  admin("UPDATE st SET body = 'beta' WHERE id = 1");
  std::vector<LockSide> sides;
  ctx->backend().as_local()->on_statement_lock = [&](LockSide side, const Database&) {
    sides.push_back(side);
  };
  EXPECT_EQ(run("admin", "SELECT id, body FROM st WHERE MATCH(body, 'gamma') ORDER BY score() "
                         "DESC LIMIT 5"),
            "rows 1");
  // One run under the read side stops at the search, which collects with the lock released; a
  // second reads the rows.
  EXPECT_EQ(sides, (std::vector<LockSide>{LockSide::Read, LockSide::Read}));
  sides.clear();
  const struct {
    std::string statement, rows;
  } cases[] = {
      {"SELECT id, body FROM st WHERE MATCH(body, 'alpha') ORDER BY score() DESC LIMIT 5",
       "rows 1"},
      {"SELECT id, body FROM st WHERE MATCH(body, 'beta')", "rows 1"},
  };
  // The first statement meets row 1 and runs on the write side, which commits and stops at the
  // search to collect with the lock released, then reads the rows; the second sees the committed
  // index at once.
  EXPECT_EQ(run("admin", cases[0].statement), cases[0].rows);
  EXPECT_EQ(sides, (std::vector<LockSide>{LockSide::Read, LockSide::Read, LockSide::Write,
                                          LockSide::Write}));
  sides.clear();
  EXPECT_EQ(run("admin", cases[1].statement), cases[1].rows);
  EXPECT_EQ(sides, (std::vector<LockSide>{LockSide::Read, LockSide::Read}));
  ctx->backend().as_local()->on_statement_lock = nullptr;
}

// A search collects its matches with the Database lock released. A hook holds the first
// collection check until the test lets it go: meanwhile an INSERT into another table answers at
// once and the write side, which a shutdown's final flush takes, is free; KILL QUERY still ends
// the held search. The hook lets go by itself after 5 s, so code that holds the lock while it
// collects fails the bounds rather than hanging.
TEST_F(SessionEntry, ASearchCollectsWithoutHoldingTheDatabaseLock) {
  admin("CREATE TABLE docs (PRIMARY KEY (id))");
  admin("CREATE TABLE tiny (PRIMARY KEY (id))");
  std::string values;
  for (int i = 0; i < 5000; ++i)
    values += (i ? ", (" : "(") + std::to_string(i) + ", 'fox', " + std::to_string(i) + ")";
  admin("INSERT INTO docs (id, body, n) VALUES " + values);
  admin("CREATE SEARCH INDEX docs_s ON docs (body, n) WITH (n.type = 'long', refresh_ms = "
        "'600000')");
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  kvoril_fts::query::set_collect_hook([gate] {
    std::unique_lock lock(gate->m);
    if (gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->released; });
  });
  const struct {
    std::string statement;
    bool kill;
    std::string answer;
  } cases[] = {
      {"SELECT id FROM docs WHERE MATCH(body, 'fox')", false, "rows 5000"},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 3", false,
       "rows 3"},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') AND id > 10 ORDER BY score() DESC LIMIT 3",
       false, "rows 3"},
      {"SELECT count(*) FROM docs WHERE MATCH(body, 'fox')", false, "rows 1"},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY n DESC LIMIT 3", false, "rows 3"},
      {"SELECT count(*) FROM docs WHERE MATCH(body, 'fox')", true,
       "error: resource limit: terminated by KILL QUERY"},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox')", true,
       "error: resource limit: terminated by KILL QUERY"},
  };
  using Clock = std::chrono::steady_clock;
  int next_id = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(gate->m);
      gate->entered = gate->released = false;
    }
    std::string answer;
    std::thread search =
        base::spawn("held search", [&] { answer = run("admin", c.statement); });
    {
      std::unique_lock lock(gate->m);
      ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }))
          << c.statement;
    }
    auto started = Clock::now();
    EXPECT_EQ(run("admin", "INSERT INTO tiny (id) VALUES (" + std::to_string(next_id++) + ")"),
              "affected 1");
    const auto insert_took = Clock::now() - started;
    started = Clock::now();
    { auto write = ctx->backend().as_local()->lock().try_write(); }
    const auto write_took = Clock::now() - started;
    // The INSERT's answer waits for its log sync, which a loaded disk can stretch past 100 ms;
    // a search holding the lock would hold it for the hook's whole 5 s.
    EXPECT_LT(insert_took, std::chrono::seconds(1)) << c.statement;
    EXPECT_LT(write_took, std::chrono::milliseconds(100)) << c.statement;
    std::printf("held %s: INSERT %.1f ms, write side %.1f ms\n", c.statement.c_str(),
                std::chrono::duration<double, std::milli>(insert_took).count(),
                std::chrono::duration<double, std::milli>(write_took).count());
    if (c.kill) {
      const auto running = ctx->queries().list();
      ASSERT_EQ(running.size(), 1u);
      const std::string killed = run("admin", "KILL QUERY " + std::to_string(running[0].id));
      EXPECT_NE(killed.rfind("error", 0), 0u) << killed;
    }
    {
      std::lock_guard lock(gate->m);
      gate->released = true;
    }
    gate->cv.notify_all();
    search.join();
    EXPECT_EQ(answer, c.answer) << c.statement;
  }
  kvoril_fts::query::set_collect_hook(nullptr);
}

// The write side's run of a search that met a changed row collects with the lock released as
// well: a hook holds the collection after a write-side run while an INSERT into another table
// answers and the write side is taken. The hook lets go by itself after 10 s, so code that
// collects under the write side fails the check rather than hanging.
TEST_F(SessionEntry, ASearchRunAgainOnTheWriteSideCollectsWithoutTheLock) {
  admin("CREATE TABLE docs (PRIMARY KEY (id))");
  admin("CREATE TABLE tiny (PRIMARY KEY (id))");
  std::string values;
  for (int i = 0; i < 3000; ++i) values += (i ? ", (" : "(") + std::to_string(i) + ", 'fox')";
  admin("INSERT INTO docs (id, body) VALUES " + values);
  admin("CREATE SEARCH INDEX docs_s ON docs (body) WITH (refresh_ms = '600000')");
  admin("UPDATE docs SET body = 'fox again' WHERE id = 7");
  std::atomic<bool> on_write_side = false;
  ctx->backend().as_local()->on_statement_lock = [&](LockSide side, const Database&) {
    on_write_side = side == LockSide::Write;
  };
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, let_go = false;
  };
  auto gate = std::make_shared<Gate>();
  kvoril_fts::query::set_collect_hook([gate, &on_write_side] {
    if (!on_write_side) return;
    std::unique_lock lock(gate->m);
    if (gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    gate->let_go =
        !gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
  });
  std::string answer;
  std::thread search = base::spawn("held search", [&] {
    answer = run("admin", "SELECT id FROM docs WHERE MATCH(body, 'fox')");
  });
  {
    std::unique_lock lock(gate->m);
    EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->entered; }));
  }
  EXPECT_EQ(run("admin", "INSERT INTO tiny (id) VALUES (1)"), "affected 1");
  { auto write = ctx->backend().as_local()->lock().try_write(); }
  bool held = false;
  {
    std::lock_guard lock(gate->m);
    held = gate->entered && !gate->let_go;
    gate->released = true;
  }
  gate->cv.notify_all();
  search.join();
  EXPECT_TRUE(held) << "the INSERT waited for the hook to let go";
  EXPECT_EQ(answer, "rows 3000");
  kvoril_fts::query::set_collect_hook(nullptr);
  ctx->backend().as_local()->on_statement_lock = nullptr;
}

TEST_F(SessionEntry, UseLastsOnAConnectionButNotThroughExecuteAs) {
  admin("CREATE DATABASE sales");
  std::string db = "default";
  EXPECT_EQ(run_in(db, "admin", "USE sales"), "ok");
  EXPECT_EQ(db, "sales");
  EXPECT_EQ(text_of(execute_as(*ctx, "admin", "USE sales")), "ok");
  EXPECT_EQ(text_of(execute_as(*ctx, "admin", "CREATE TABLE here (PRIMARY KEY (id))")), "ok");
  // The table went to the default database, and the internal statements were audited so.
  EXPECT_EQ(run("admin", "SELECT * FROM here"), "rows 0");
  EXPECT_EQ(audit->records.back().substr(audit->records.back().rfind('|') - 7), "default|rest");
}

TEST_F(SessionEntry, PasswordsNeverReachTheRegistryOrTheLogs) {
  auto slow = std::make_shared<RecordingAudit>(0);
  ctx->replace_audit(audit);
  EXPECT_EQ(run("admin", "CREATE USER dave PASSWORD 'tops3cret'"), "ok");
  EXPECT_EQ(run("admin", "ALTER USER dave PASSWORD 'n3wer'"), "ok");
  ASSERT_EQ(audit->records.size(), 2u);
  EXPECT_EQ(audit->records[0], "CREATE USER dave PASSWORD <redacted>||admin|default|rest");
  EXPECT_EQ(audit->records[1], "ALTER USER dave PASSWORD <redacted>||admin|default|rest");
  ASSERT_EQ(audit->auth.size(), 2u);
  EXPECT_EQ(audit->auth[0], "admin CREATE USER dave ok");
  EXPECT_EQ(audit->auth[1], "admin ALTER USER dave PASSWORD ok");
  for (const auto& line : audit->records) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  // A password user is found through the catalog; the superuser's name never is.
  EXPECT_TRUE(ctx->lookup_account("dave"));
  EXPECT_EQ(ctx->lookup_account("dave")->role, "dave");
  EXPECT_FALSE(ctx->lookup_account("nobody"));
}

TEST_F(SessionEntry, AnExplainedSecretIsMaskedLikeTheStatementItself) {
  ctx->replace_audit(audit);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EXPLAIN CREATE USER dave PASSWORD 'tops3cret'",
       "EXPLAIN CREATE USER dave PASSWORD <redacted>"},
      {"EXPLAIN ALTER USER dave PASSWORD 'tops3cret'",
       "EXPLAIN ALTER USER dave PASSWORD <redacted>"},
      {"EXPLAIN SELECT 'tops3cret'", "EXPLAIN SELECT 'tops3cret'"},
  };
  for (const auto& [sql, logged] : cases) {
    audit->records.clear();
    run("admin", sql);
    ASSERT_EQ(audit->records.size(), 1u) << sql;
    EXPECT_EQ(audit->records[0].substr(0, audit->records[0].find('|')), logged);
  }
}

TEST_F(SessionEntry, ErrorTextsHideAbsolutePaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"storage error: /var/lib/kvoril/tables/x: No such file",
       "storage error: <path>: No such file"},
      {"cannot open (\"/data/a/b\").", "cannot open (\"<path>\")."},
      {"bad /single word", "bad /single word"},
      {"x=/a/b stays", "x=/a/b stays"},
      {"two  blanks /a/b/c", "two  blanks <path>"},
      {"['/etc/kvoril/x.toml']", "['<path>']"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_paths(in), out) << in;
}

TEST_F(SessionEntry, PoisonedDatabaseLockDeniesAndAnswersWithoutStopping) {
  admin("CREATE USER bob PASSWORD 'pw'");
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("GRANT SELECT ON t TO bob");
  EXPECT_EQ(run("bob", "SELECT * FROM t"), "rows 0");
  try {
    auto guard = ctx->backend().as_local()->lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(run("bob", "SELECT * FROM t"), "error: permission denied: Select on Table(\"t\")");
  EXPECT_EQ(run("admin", "SELECT * FROM t"), "error: cluster error: server lock poisoned");
  EXPECT_FALSE(ctx->lookup_account("bob"));
  EXPECT_TRUE(ctx->backend().streams().empty());
}

TEST_F(SessionEntry, PoisonedConfigurationCountsAsReadOnly) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  admin("CREATE USER bob PASSWORD 'pw'");
  admin("GRANT INSERT ON t TO bob");
  try {
    auto guard = ctx->config_lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  for (const char* user : {"bob", "admin"}) {
    EXPECT_EQ(run(user, "INSERT INTO t (id) VALUES (1)"),
              "error: read-only node: mutations are disabled (server.read_only = true)")
        << user;
  }
}

TEST_F(SessionEntry, ConcurrentStatementsAreListedAndCountedOnce) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> max_listed{0};
  std::thread watcher([&] {
    while (!done.load()) {
      std::string db = "default";
      auto r = execute_session_via(*ctx, "admin", db, "SHOW QUERIES", kConsistencyUnset, "rest");
      auto* rows = std::get_if<msg::Rows>(&r.body);
      ASSERT_NE(rows, nullptr);
      for (const auto& row : rows->rows) {
        // SHOW QUERIES never lists itself.
        EXPECT_NE(row.back(), kvoril_types::value::Value::from_string("SHOW QUERIES"));
      }
      std::uint64_t seen = rows->rows.size(), prev = max_listed.load();
      while (seen > prev && !max_listed.compare_exchange_weak(prev, seen)) {
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        EXPECT_EQ(run("admin", "INSERT INTO t (id, v) VALUES (" + std::to_string(id) + ", 1)"),
                  "affected 1");
        EXPECT_EQ(run("admin", "SELECT * FROM t WHERE id = " + std::to_string(id)), "rows 1");
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  watcher.join();
  auto& hot = ctx->metrics().hot();
  EXPECT_EQ(hot.queries(StatementType::Insert).value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(hot.queries(StatementType::Select).value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(hot.rows_written().value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(hot.queries_in_flight().value(), 0u);
  EXPECT_TRUE(ctx->queries().list().empty());
  EXPECT_EQ(run("admin", "SELECT * FROM t"), "rows " + std::to_string(kThreads * kEach));
}

TEST_F(SessionEntry, SlowStatementsLandInTheRingMaskedAndKillQueryFindsNothingFinished) {
  // A threshold far above what a real statement takes on a loaded machine, so only the skewed
  // statements count as slow.
  ctx->replace_audit(std::make_shared<RecordingAudit>(60'000));
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  // Statements that reach the database now take 90 s by the context's clock.
  ctx->backend().as_local()->on_statement_lock = [skew = skew_ms](LockSide, const Database&) {
    skew->fetch_add(90'000);
  };
  EXPECT_EQ(run("admin", "INSERT INTO t (id, name) VALUES (42, 'O''Brien')"), "affected 1");
  EXPECT_EQ(run("admin", "CREATE USER erin PASSWORD 'pa55'"), "ok");
  const auto entries = ctx->slowlog().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sql, "CREATE USER erin PASSWORD <redacted>");
  EXPECT_EQ(entries[1].sql, "INSERT INTO t (id, name) VALUES (?, ?)");
  EXPECT_GE(entries[1].elapsed_ms, 90'000u);
  EXPECT_EQ(ctx->metrics().hot().slow_queries().value(), 2u);
  EXPECT_EQ(run("admin", "SHOW SLOW QUERIES LIMIT 1"), "rows 1");
  EXPECT_EQ(run("admin", "KILL QUERY 424242"),
            "error: no running query with id 424242 (it may have already finished)");
}

class StallingEmbedder final : public kvoril_engine::embed::Embedder {
 public:
  explicit StallingEmbedder(std::shared_ptr<std::atomic<bool>> entered)
      : entered_(std::move(entered)) {}
  std::string debug_string() const override { return "StallingEmbedder"; }
  std::expected<std::vector<std::vector<float>>, kvoril_engine::EngineError> embed(
      const std::vector<std::string>& texts) const override {
    // Only the first call stalls: the query's; the rows' drains that follow answer at once.
    if (!entered_->exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(2));
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0});
  }
  std::size_t dim() const override { return 2; }

 private:
  std::shared_ptr<std::atomic<bool>> entered_;
};

TEST_F(SessionEntry, NearestTextIsEmbeddedWithoutHoldingTheDatabaseLock) {
  admin("CREATE TABLE t (PRIMARY KEY (id))");
  auto entered = std::make_shared<std::atomic<bool>>(false);
  {
    auto guard = ctx->backend().as_local()->lock().write();
    (*guard)->set_embedder(std::make_shared<StallingEmbedder>(entered));
  }
  admin("CREATE VECTOR INDEX e ON t (body) DIM 2 EMBED");
  EXPECT_EQ(run("admin", "SELECT id FROM t NEAREST (emb, 'text', 5)"),
            "error: unsupported: no vector index on t (emb)");
  std::string searched;
  const auto started = std::chrono::steady_clock::now();
  std::thread search = base::spawn(
      "nearest", [&] { searched = run("admin", "SELECT id FROM t NEAREST (body, 'text', 5)"); });
  while (!entered->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto insert_started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("admin", "INSERT INTO t (id, body) VALUES (1, 'hello')"), "affected 1");
  EXPECT_LT(std::chrono::steady_clock::now() - insert_started, std::chrono::milliseconds(200));
  search.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The INSERT's own drain embedded its text while the search still waited for its vector.
  EXPECT_EQ(searched, "rows 1");
}

}  // namespace
}  // namespace kvoril_server::shared
