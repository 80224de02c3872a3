// The DDL broadcast on in-process rings with members left down: its majority and failure text,
// one stamp on every member, and nothing sent for a statement that fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvoril_cluster/exec/executor_testing.h"
#include "kvoril_engine/catalog/catalog.h"

namespace kvoril_cluster::exec {
namespace {

using testing::exec_text;
using testing::Ring;

bool has_table(node::Node& n, const std::string& name) {
  auto db = n.db().read();
  return (*db)->catalog().tables.contains(name);
}

std::optional<kvoril_storage::Hlc> table_stamp(node::Node& n, const std::string& name) {
  auto db = n.db().read();
  const auto& versions = (*db)->catalog().schema_versions;
  auto it = versions.find(std::string(kvoril_engine::catalog::kVersionTable) + name);
  if (it == versions.end()) return std::nullopt;
  return kvoril_storage::Hlc{it->second.physical, it->second.logical};
}

TEST(DdlBroadcast, SucceedsOnlyWithAMajorityAndKeepsWhatWasApplied) {
  struct Case {
    std::size_t members;
    std::size_t live;
    std::string want;  // "ok" or the error text
  };
  const auto quorum = [](int applied, int majority) {
    return "error: cluster error: DDL quorum not met: " + std::to_string(applied) + "/" +
           std::to_string(majority) +
           " members applied — applied on those members; repair brings the rest";
  };
  const std::vector<Case> cases = {
      {1, 1, "ok"},         {2, 2, "ok"},         {2, 1, quorum(1, 2)}, {3, 2, "ok"},
      {3, 1, quorum(1, 2)}, {4, 2, quorum(2, 3)}, {4, 3, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members, " + std::to_string(c.live) + " up");
    Ring ring(c.members, c.live);
    EXPECT_EQ(exec_text(ring.node(0), "CREATE TABLE t (PRIMARY KEY (id))"), c.want);
    // Applied wherever it ran, success or not, and under the one stamp.
    const auto stamp = table_stamp(ring.node(0), "t");
    ASSERT_TRUE(stamp);
    for (node::Node* n : ring.live()) {
      EXPECT_TRUE(has_table(*n, "t"));
      EXPECT_EQ(table_stamp(*n, "t"), stamp);
    }
  }
}

kvoril_storage::Hlc incarnation(node::Node& n, const std::string& name) {
  auto db = n.db().read();
  return (*db)->catalog().tables.at(name).incarnation;
}

// A table made under a name dropped before is a new incarnation, its CREATE's stamp, on every
// member it reaches; a name's first table has none, and later DDL of the table keeps it.
TEST(DdlBroadcast, ARecreatedTableHasItsCreatesStampAsIncarnationEverywhere) {
  Ring ring(3, 3);
  EXPECT_EQ(exec_text(ring.node(0), "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  for (node::Node* n : ring.live()) EXPECT_EQ(incarnation(*n, "t"), kvoril_storage::Hlc{});
  EXPECT_EQ(exec_text(ring.node(1), "DROP TABLE t"), "ok");
  EXPECT_EQ(exec_text(ring.node(1), "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  const auto stamp = table_stamp(ring.node(1), "t");
  ASSERT_TRUE(stamp);
  for (node::Node* n : ring.live()) EXPECT_EQ(incarnation(*n, "t"), *stamp);
  EXPECT_EQ(exec_text(ring.node(2), "ALTER TABLE t SET (ttl = 5000)"), "ok");
  EXPECT_EQ(exec_text(ring.node(0), "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))"), "ok");
  for (node::Node* n : ring.live()) EXPECT_EQ(incarnation(*n, "t"), *stamp);
}

// A re-run of CREATE TABLE IF NOT EXISTS leaves the table as it is on every member, whatever
// options it names; a peer's newer definition still travels by repair.
TEST(DdlBroadcast, CreateIfNotExistsOfAnExistingTableChangesNothing) {
  Ring ring(3, 3);
  EXPECT_EQ(exec_text(ring.node(0), "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 5000)"), "ok");
  const auto stamp = table_stamp(ring.node(0), "t");
  EXPECT_EQ(exec_text(ring.node(1),
                      "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id)) WITH (memory = true)"),
            "ok");
  for (node::Node* n : ring.live()) {
    auto db = n->db().read();
    const auto& def = (*db)->catalog().tables.at("t");
    EXPECT_EQ(def.ttl_ms, 5000);
    EXPECT_FALSE(def.memory);
  }
  for (node::Node* n : ring.live()) EXPECT_EQ(table_stamp(*n, "t"), stamp);
  // A table this member lacks is still created everywhere.
  EXPECT_EQ(exec_text(ring.node(1), "CREATE TABLE IF NOT EXISTS u (PRIMARY KEY (id))"), "ok");
  for (node::Node* n : ring.live()) EXPECT_TRUE(has_table(*n, "u"));
}

TEST(DdlBroadcast, AStatementThatFailsHereIsSentNowhere) {
  Ring ring(3, 3);
  node::Node& a = ring.node(0);
  {
    auto db = a.db().write();
    auto st = kvoril_sql::parser::parse("CREATE TABLE only_here (PRIMARY KEY (id))");
    ASSERT_TRUE(st && (*db)->execute_statement(std::move(*st)));
  }
  EXPECT_EQ(exec_text(a, "CREATE TABLE only_here (PRIMARY KEY (id))"),
            "error: " + kvoril_engine::EngineError::table_exists("only_here").to_string());
  EXPECT_FALSE(has_table(ring.node(1), "only_here"));
  EXPECT_FALSE(has_table(ring.node(2), "only_here"));
  // And a poisoned local lock runs nothing anywhere.
  node::testing::poison(a.db());
  EXPECT_EQ(exec_text(a, "CREATE TABLE fresh (PRIMARY KEY (id))"),
            "error: cluster error: local lock poisoned");
  EXPECT_FALSE(has_table(ring.node(1), "fresh"));
}

TEST(DdlBroadcast, EveryKindOfSchemaChangeReachesEveryMember) {
  Ring ring(3, 3);
  node::Node& a = ring.node(0);
  for (const auto& [sql, db] : std::vector<std::pair<std::string, std::string>>{
           {"CREATE DATABASE shop", "default"},
           {"CREATE TABLE orders (PRIMARY KEY (id))", "shop"},
           {"CREATE INDEX by_day ON orders (day)", "shop"},
           {"CREATE ROLE clerk", "default"},
           {"GRANT SELECT ON shop.orders TO clerk", "default"},
           {"DROP INDEX by_day", "shop"},
       }) {
    ASSERT_EQ(exec_text(a, sql, db), "ok") << sql;
  }
  const auto b = ring.node(1).schema_sync();
  const auto c = ring.node(2).schema_sync();
  const auto here = a.schema_sync();
  ASSERT_TRUE(here && b && c);
  EXPECT_EQ(*b, *here);
  EXPECT_EQ(*c, *here);
  EXPECT_TRUE(has_table(ring.node(2), "shop\x1forders"));
}

}  // namespace
}  // namespace kvoril_cluster::exec
