/*
 * Tests which SELECTs the keyset planner accepts, what plan it gives and which page statements
 * follow from that plan. The suite shares one cluster-style host over a real engine database,
 * where the tables `t` and `two` are created once. The cases steer the planner through the host's
 * public fields `holds_` and `wildcard_`, so a value set in one test stays set for the next unless
 * it is put back.
 */
#include "kvoril_server/binary/keyset.h"

#include <gtest/gtest.h>

#include "kvoril_server/binary/testing_host.h"

namespace kvoril_server::binary {
namespace {

namespace ast = kvoril_sql::ast;

// The engine host as a cluster node: whole tables are held only where the test says.
class ClusterHost : public testing::EngineHost {
 public:
  using EngineHost::EngineHost;
  bool is_cluster() const override { return true; }
  // One answer for every table, whatever names are asked for; EngineHost itself answers true.
  bool holds_full_table(std::string_view, std::string_view) override { return holds_; }
  bool holds_ = true;
};

class KeysetPlanTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. `t` has the single-column key that paging
  // needs, `two` a key of two columns.
  static void SetUpTestSuite() {
    host_ = new ClusterHost(testing::temp_dir("keyset_plan"));
    for (const char* sql : {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE two (PRIMARY KEY (a, b))"}) {
      // `execute` takes the database name by reference and may write a new one into it, so each
      // statement gets its own variable.
      std::string db = "default";
      // A parse error needs no check here: `execute` turns it into an Error response, which the
      // assertion below prints. The null pointer means no session transaction.
      auto r = host_->execute("admin", db, sql, kvoril_sql::parser::parse(sql), 3, nullptr);
      ASSERT_TRUE(std::holds_alternative<kvoril_proto::message::Ddl>(r.body)) << r.debug_string();
    }
  }
  static void TearDownTestSuite() { delete host_; }

  // Throws instead of asserting, because the ASSERT macros only work in functions that return
  // void.
  static ast::Select select(const std::string& sql) {
    auto parsed = kvoril_sql::parser::parse(sql);
    if (!parsed) throw std::runtime_error(parsed.error().to_string());
    return std::get<ast::Select>(parsed->node);
  }
  static ClusterHost* host_;
};
ClusterHost* KeysetPlanTest::host_ = nullptr;

TEST_F(KeysetPlanTest, WhichSelectsPage) {
  struct Case {
    const char* sql;
    // No value means the query must run unpaged. `SELECT name` has one output column, so the
    // appended key lands at index 1 and gives {1, true}; in `SELECT name, id AS k` the key is
    // already at index 1 under its alias, hence {1, false}.
    std::optional<std::pair<std::size_t, bool>> plan;  // (key_index, key_appended)
    std::string user = "admin";
    std::uint8_t consistency = 0;
    bool holds = true;
  } cases[] = {
      {"SELECT name FROM t", {{1, true}}},
      {"SELECT id, name FROM t WHERE name LIKE 'a%' ORDER BY id", {{0, false}}},
      {"SELECT name, id AS k FROM t WHERE id IN (1, 2) AND NOT name IS NULL", {{1, false}}},
      {"SELECT name FROM t WHERE id BETWEEN 1 AND 9", {{1, true}}},
      {"SELECT id FROM t ORDER BY id DESC", std::nullopt},
      {"SELECT id FROM t ORDER BY name", std::nullopt},
      {"SELECT id FROM t ORDER BY id, name", std::nullopt},
      {"SELECT id FROM t LIMIT 10", std::nullopt},
      {"SELECT id FROM t OFFSET 10", std::nullopt},
      {"SELECT DISTINCT id FROM t", std::nullopt},
      {"SELECT id FROM t WHERE lower(name) = 'x'", std::nullopt},
      {"SELECT a.b FROM t", std::nullopt},
      {"SELECT upper(name) FROM t", std::nullopt},
      {"SELECT a FROM two", std::nullopt},
      {"SELECT id FROM missing", std::nullopt},
      {"SELECT id FROM t GROUP BY id", std::nullopt},
      {"SELECT id FROM t UNION SELECT id FROM t", std::nullopt},
      {"SELECT name FROM t", std::nullopt, "admin", 1},         // QUORUM
      {"SELECT name FROM t", std::nullopt, "admin", 0, false},  // node lacks rows
  };
  for (const auto& c : cases) {
    host_->holds_ = c.holds;
    auto plan = keyset_lane_plan(*host_, c.user, "default", select(c.sql), c.consistency);
    // Has to be an ASSERT: it ends the test on a mismatch, so `*c.plan` below is read only when it
    // holds a value.
    ASSERT_EQ(plan.has_value(), c.plan.has_value()) << c.sql;
    if (!plan) continue;
    EXPECT_EQ(plan->key_column, "id") << c.sql;
    EXPECT_EQ(std::make_pair(plan->key_index, plan->key_appended), *c.plan) << c.sql;
    // None of these queries has a wildcard, so no plan carries a rewritten query.
    EXPECT_FALSE(plan->select.has_value()) << c.sql;
  }
  // The last case leaves false behind, and the host is shared with the other tests.
  host_->holds_ = true;
}

TEST_F(KeysetPlanTest, WildcardNeedsThePrivilegeAndAPlainColumnList) {
  // EngineHost returns this list as the expansion of `*` for any table.
  host_->wildcard_ = std::vector<std::string>{"id", "name"};
  auto plan = keyset_lane_plan(*host_, "admin", "default", select("SELECT * FROM t"), 0);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->select.has_value());
  EXPECT_EQ(plan->select->debug_string(),
            select("SELECT id, name FROM t").debug_string());
  EXPECT_EQ(plan->key_index, 0u);
  EXPECT_FALSE(plan->key_appended);
  // `nobody` is the one user whom EngineHost refuses SELECT; the same query was planned for
  // `admin` above.
  EXPECT_FALSE(keyset_lane_plan(*host_, "nobody", "default", select("SELECT * FROM t"), 0));
  host_->wildcard_ = std::vector<std::string>{"id", "a.b"};
  EXPECT_FALSE(keyset_lane_plan(*host_, "admin", "default", select("SELECT * FROM t"), 0));
  // An empty expansion and, below, an absent one are separate answers of the host, and both must
  // leave the query unpaged.
  host_->wildcard_ = std::vector<std::string>{};
  EXPECT_FALSE(keyset_lane_plan(*host_, "admin", "default", select("SELECT * FROM t"), 0));
  host_->wildcard_.reset();
  EXPECT_FALSE(keyset_lane_plan(*host_, "admin", "default", select("SELECT * FROM t"), 0));
}

TEST_F(KeysetPlanTest, PageStatementsOrderByTheKeyAfterTheLastOne) {
  ast::Select query = select("SELECT name FROM t WHERE name LIKE 'a%'");
  auto plan = keyset_lane_plan(*host_, "admin", "default", query, 0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(keyset_page_stmt(query, *plan, std::nullopt).debug_string(),
            select("SELECT name, id FROM t WHERE name LIKE 'a%' ORDER BY id LIMIT 1024")
                .debug_string());
  // With gapless ids from 0 that all match, 2047 ends the second page (2 * 1024 - 1), so this is
  // the statement for the third. The query's own WHERE stays, and the key is resumed through
  // AFTER.
  EXPECT_EQ(keyset_page_stmt(query, *plan, ast::Value::from_int(2047)).debug_string(),
            select("SELECT name, id FROM t WHERE name LIKE 'a%' ORDER BY id LIMIT 1024 AFTER (2047)")
                .debug_string());
}

}  // namespace
}  // namespace kvoril_server::binary
