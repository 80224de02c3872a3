#include "kvoril_server/session/accounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvoril_sql/ast.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::accounting {
namespace {

namespace msg = kvoril_proto::message;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(StatementAccountingTest, StatementTypeComesFromTheFirstWord) {
  const std::vector<std::pair<std::string, StatementType>> cases = {
      {"select 1", StatementType::Select},
      {"SELECT\t1", StatementType::Select},
      {"\u00a0\u3000 Select(1)", StatementType::Select},  // Unicode white space is skipped
      {"(SELECT 1)", StatementType::Other},
      {"WITH x AS (SELECT 1) SELECT 1", StatementType::Other},
      {"insert into t values (1)", StatementType::Insert},
      {"UPDATE t SET a = 1", StatementType::Update},
      {"DELETE FROM t", StatementType::Delete},
      {"create table t (id INT PRIMARY KEY)", StatementType::Ddl},
      {"DROP TABLE t", StatementType::Ddl},
      {"ALTER TABLE t RENAME TO u", StatementType::Ddl},
      {"BEGIN ATOMIC", StatementType::Tx},
      {"commit", StatementType::Tx},
      {"BEGIN;", StatementType::Other},
      {"SELEC 1", StatementType::Other},
      {"", StatementType::Other},
      {"   ", StatementType::Other},
  };
  for (const auto& [sql, type] : cases) EXPECT_EQ(classify_statement(sql), type) << sql;
}

TEST(StatementAccountingTest, ErrorClassTakesTheFirstMatchingRow) {
  const std::vector<std::pair<std::string, ErrorClass>> cases = {
      {"permission denied: Insert on Table(\"t\")", ErrorClass::Permission},
      {"Permission Denied ... quorum not reached", ErrorClass::Permission},
      {"cluster error: QUORUM not reached", ErrorClass::Timeout},
      {"request timed out", ErrorClass::Timeout},
      {"parse error: expected FROM", ErrorClass::Parse},
      {"table \"t\" does not exist", ErrorClass::Constraint},
      {"constraint violation: bad name", ErrorClass::Constraint},
      {"storage error: checksum mismatch", ErrorClass::Storage},
      {"io error", ErrorClass::Storage},
      {"bad ratio", ErrorClass::Other},  // "io" without its blank
      {"type error: division by zero", ErrorClass::Other},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(classify_error(text), cls) << text;
}

TEST(StatementAccountingTest, AuthDdlSummariesNeverCarryPasswords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE USER bob PASSWORD 'hunter2'", "CREATE USER bob"},
      {"ALTER USER bob PASSWORD 'hunter3'", "ALTER USER bob PASSWORD"},
      {"DROP USER bob", "DROP USER bob"},
      {"CREATE ROLE analysts", "CREATE ROLE analysts"},
      {"DROP ROLE analysts", "DROP ROLE analysts"},
      {"GRANT SELECT ON DATABASE sales TO bob", "GRANT SELECT ON DATABASE sales TO bob"},
      {"GRANT INSERT ON orders TO bob", "GRANT INSERT ON orders TO bob"},
      {"REVOKE DELETE ON * FROM bob", "REVOKE DELETE ON * FROM bob"},
      {"GRANT ROLE analysts TO bob", "GRANT ROLE analysts TO bob"},
      {"REVOKE ROLE analysts FROM bob", "REVOKE ROLE analysts FROM bob"},
  };
  for (const auto& [sql, summary] : cases) {
    auto parsed = kvoril_sql::parser::parse(sql);
    ASSERT_TRUE(parsed) << sql << ": " << parsed.error().to_string();
    auto got = auth_ddl_summary(*parsed);
    ASSERT_TRUE(got) << sql;
    // The privilege is kept as written; compare without regard to its case.
    std::string want_lower = summary, got_lower = *got;
    for (char& c : want_lower) c = static_cast<char>(std::tolower(c));
    for (char& c : got_lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(got_lower, want_lower) << sql;
    EXPECT_EQ(got->find("hunter"), std::string::npos);
  }
  auto select = kvoril_sql::parser::parse("SELECT 1");
  ASSERT_TRUE(select);
  EXPECT_FALSE(auth_ddl_summary(*select));
}

TEST(StatementAccountingTest, ElapsedTimeInSecondsAndWholeMilliseconds) {
  const auto t0 = Clock::now();
  auto e = elapsed_between(t0, t0 + std::chrono::microseconds(1'999'999));
  EXPECT_EQ(e.ms, 1999u);
  EXPECT_DOUBLE_EQ(e.seconds, 1.999999);
  EXPECT_EQ(elapsed_between(t0, t0 - milliseconds(5)).ms, 0u);
}

// Remembers what the logs were handed.
class RecordingAudit final : public audit::StatementAudit {
 public:
  explicit RecordingAudit(std::uint64_t slow_ms) : slow_ms_(slow_ms) {}
  std::uint64_t slow_query_ms() const override { return slow_ms_; }
  void record(std::string_view sql, std::uint64_t ms, std::optional<std::string_view> error,
              std::string_view user, std::string_view db, std::string_view via) const override {
    records.push_back(std::string(sql) + "|" + std::to_string(ms) + "|" +
                      std::string(error.value_or("-")) + "|" + std::string(user) + "|" +
                      std::string(db) + "|" + std::string(via));
  }
  void log_auth_ddl(std::string_view actor, std::string_view summary, bool ok) const override {
    auth.push_back(std::string(actor) + "|" + std::string(summary) + "|" + (ok ? "ok" : "fail"));
  }
  mutable std::vector<std::string> records, auth;

 private:
  std::uint64_t slow_ms_;
};

struct Accounting : ::testing::Test {
  metrics::Metrics metrics;
  slowlog::SlowLog slow;
  metrics::HotMetrics& hot = metrics.hot();

  void run(std::string_view sql, const msg::Response& outcome, std::uint64_t ms,
           const audit::StatementAudit* audit, std::optional<std::string> auth_ddl = {}) {
    hot.queries_in_flight().raise();
    StatementRecord r;
    r.sql = sql;
    r.user = "alice";
    r.database = "sales";
    r.via = "rest";
    r.outcome = &outcome;
    r.elapsed = {static_cast<double>(ms) / 1000.0, ms};
    r.auth_ddl = std::move(auth_ddl);
    account_statement(hot, slow, audit, r);
  }
};

TEST_F(Accounting, CountsOutcomesRowsAndErrors) {
  RecordingAudit audit(0);
  run("SELECT a, b FROM t", msg::Response{msg::Rows{{"a", "b"}, {{}, {}, {}}}}, 2, &audit);
  run("SELECT 1 FROM t", msg::Response{msg::Rows{{}, {{}, {}}}}, 2, &audit);
  run("INSERT INTO t VALUES (1)", msg::Response{msg::Mutation{4}}, 2, &audit);
  run("SELEC", msg::Response{msg::Error{"parse error: expected a statement"}}, 2, &audit);
  EXPECT_EQ(hot.queries(StatementType::Select).value(), 2u);
  EXPECT_EQ(hot.queries(StatementType::Insert).value(), 1u);
  EXPECT_EQ(hot.queries(StatementType::Other).value(), 1u);
  EXPECT_EQ(hot.rows_returned().value(), 5u);
  EXPECT_EQ(hot.rows_scanned().value(), 3u * 2 + 2u * 1);  // no columns still counts one
  EXPECT_EQ(hot.rows_written().value(), 4u);
  EXPECT_EQ(hot.query_errors(ErrorClass::Parse).value(), 1u);
  EXPECT_EQ(hot.queries_in_flight().value(), 0u);
  ASSERT_EQ(audit.records.size(), 4u);
  EXPECT_EQ(audit.records[3], "SELEC|2|parse error: expected a statement|alice|sales|rest");
  EXPECT_EQ(audit.records[2], "INSERT INTO t VALUES (1)|2|-|alice|sales|rest");
}

TEST_F(Accounting, TransactionsCountWhateverTheOutcome) {
  run("BEGIN ATOMIC", msg::Response{msg::Ddl{}}, 1, nullptr);
  run("commit", msg::Response{msg::Error{"storage error: disk"}}, 1, nullptr);
  run("BEGIN;", msg::Response{msg::Ddl{}}, 1, nullptr);
  EXPECT_EQ(hot.transactions(TxnKind::Begin).value(), 1u);
  EXPECT_EQ(hot.transactions(TxnKind::Commit).value(), 1u);
  EXPECT_EQ(hot.query_errors(ErrorClass::Storage).value(), 1u);
  EXPECT_EQ(hot.queries(StatementType::Tx).value(), 2u);
}

TEST_F(Accounting, LatencyBucketsAreInclusiveOfTheirBound) {
  run("SELECT 1", msg::Response{msg::Ddl{}}, 1000, nullptr);
  run("SELECT 1", msg::Response{msg::Ddl{}}, 12000, nullptr);
  const metrics::Hist h = hot.latency(StatementType::Select).snapshot();
  // Cumulative: bounds 0.5 and below hold nothing, 1 holds the one-second statement.
  EXPECT_EQ(h.buckets[9], 0u);
  EXPECT_EQ(h.buckets[10], 1u);
  EXPECT_EQ(h.buckets[13], 1u);  // twelve seconds lands in no bucket
  EXPECT_EQ(h.count, 2u);
  EXPECT_DOUBLE_EQ(h.sum, 13.0);
}

TEST_F(Accounting, SlowStatementsReachTheRingMasked) {
  RecordingAudit off(0), at100(100);
  run("SELECT * FROM t1 WHERE name = 'O''Brien'", msg::Response{msg::Ddl{}}, 5000, &off);
  EXPECT_TRUE(slow.entries().empty());
  run("SELECT * FROM t1 WHERE x > 3.5", msg::Response{msg::Ddl{}}, 99, &at100);
  run("SELECT * FROM t1 WHERE name = 'O''Brien'", msg::Response{msg::Ddl{}}, 100, &at100);
  const auto entries = slow.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sql, "SELECT * FROM t? WHERE name = ?");
  EXPECT_EQ(entries[0].elapsed_ms, 100u);
  EXPECT_EQ(hot.slow_queries().value(), 1u);
}

TEST_F(Accounting, AuthDdlIsLoggedWithItsOutcome) {
  RecordingAudit audit(0);
  run("GRANT SELECT ON DATABASE sales TO bob", msg::Response{msg::Ddl{}}, 1, &audit,
      "GRANT SELECT ON DATABASE sales TO bob");
  run("DROP USER nobody", msg::Response{msg::Error{"constraint violation: no user"}}, 1, &audit,
      "DROP USER nobody");
  ASSERT_EQ(audit.auth.size(), 2u);
  EXPECT_EQ(audit.auth[0], "alice|GRANT SELECT ON DATABASE sales TO bob|ok");
  EXPECT_EQ(audit.auth[1], "alice|DROP USER nobody|fail");
}

TEST(SqlMaskTest, LiteralsAndNumbersBecomeOneMark) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM t1 WHERE name = 'O''Brien' AND x > 3.5",
       "SELECT * FROM t? WHERE name = ? AND x > ?"},
      {"x = -5 AND y = 1e5 AND z = .5", "x = -? AND y = ?e? AND z = .?"},
      {"CREATE USER bob PASSWORD 'never shown", "CREATE USER bob PASSWORD ?"},
      {"\"a1\" `b2`", "\"a?\" `b?`"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(audit::mask_sql(in), out) << in;
}

}  // namespace
}  // namespace kvoril_server::accounting
