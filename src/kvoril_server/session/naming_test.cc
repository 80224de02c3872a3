#include "kvoril_server/session/naming.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/witnesses/registry.h"

namespace kvoril_server::naming {
namespace {

using testing::run_text;

std::string resolved_text(const std::expected<Resolved, std::string>& r) {
  if (!r) return "error: " + r.error();
  if (const auto* m = std::get_if<Member>(&*r)) return "member " + m->node_id;
  return "witness " + std::get<Witness>(*r).witness_id;
}

struct Naming : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx = testing::make_context(dir.path);

  void admin(std::string_view sql) {
    const std::string out = run_text(*ctx, "admin", sql);
    ASSERT_NE(out.rfind("error", 0), 0u) << sql << ": " << out;
  }
  // A cluster named prod with three members and two witnesses.
  void cluster_fixture() {
    ASSERT_TRUE(assign_names_once(*ctx));
    ASSERT_TRUE(rename_cluster(*ctx, "prod"));
    admin("UPDATE node_aliases SET alias = 'amber-falcon' WHERE node_id = 'local'");
    admin(
        "INSERT INTO node_aliases (node_id, alias, function) VALUES "
        "('10.0.0.5:7000', 'brisk-otter', 'node'), ('n3', 'x', 'node')");
    admin("CREATE TABLE witnesses (PRIMARY KEY (witness_id))");
    admin("INSERT INTO witnesses (witness_id, alias, region, registered_at, last_seen_at) "
          "VALUES ('w1', 'x', '', 1, 1), ('w2', 'calm-lynx', '', 1, 1)");
  }
};

TEST(NamingWords, IndexesComeFromDifferentBitsOfOneValue) {
  EXPECT_EQ(name_from_hash(0), "amber-falcon");
  // 65536 mod 30 is 16, so the low 16 bits pick the adjective given the animal bits.
  EXPECT_EQ(name_from_hash((std::uint64_t{29} << 16) | 15), "fleet-dormouse");
  EXPECT_EQ(name_from_hash(29), "fleet-falcon");
  EXPECT_EQ(name_from_hash((std::uint64_t{1} << 16) | 14), "amber-otter");
  EXPECT_EQ(name_from_hash(std::uint64_t{1} << 16), "quiet-otter");
  const std::regex shape("[a-z]+-[a-z]+");
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    auto name = random_name();
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_TRUE(std::regex_match(*name, shape)) << *name;
    seen.insert(*name);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(Naming, AssignmentDrawsOnceAndNeverOverwrites) {
  ASSERT_TRUE(assign_names_once(*ctx));
  const auto name = cluster_name(*ctx);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(std::regex_match(*name, std::regex("[a-z]+-[a-z]+"))) << *name;
  const auto aliases = all_aliases(*ctx);
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].first, "local");
  EXPECT_EQ(run_text(*ctx, "admin", "SELECT function FROM node_aliases"), "function=node");

  ASSERT_TRUE(assign_names_once(*ctx));
  EXPECT_EQ(cluster_name(*ctx), name);
  EXPECT_EQ(all_aliases(*ctx), aliases);
}

TEST_F(Naming, AssignmentReportsTheEngineRefusal) {
  try {
    auto guard = ctx->backend().as_local()->lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  auto pass = assign_names_once(*ctx);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), "cluster error: server lock poisoned");
}

TEST_F(Naming, ReferencesResolveByIdAliasOrQualifiedName) {
  cluster_fixture();
  struct Case {
    std::string reference, want;
  };
  const std::vector<Case> cases = {
      {"local", "member local"},
      {"amber-falcon", "member local"},
      {"prod.node.amber-falcon", "member local"},
      {"prod.node.local", "member local"},
      {"test.node.amber-falcon", "error: unknown cluster 'test' (this is 'prod')"},
      {"prod.node.nosuch", "error: no member or witness named 'prod.node.nosuch'"},
      {"nosuch", "error: no member or witness named 'nosuch'"},
      // Members first for a plain reference; the qualified forms keep to their kind.
      {"x", "member n3"},
      {"prod.witness.x", "witness w1"},
      {"prod.node.calm-lynx", "error: no member or witness named 'prod.node.calm-lynx'"},
      {"calm-lynx", "witness w2"},
      {"w1", "witness w1"},
      // Split into 10, 0 and 0.5:7000: the middle part is no kind, so it is looked up whole.
      {"10.0.0.5:7000", "member 10.0.0.5:7000"},
      {"prod.node.brisk-otter", "member 10.0.0.5:7000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolved_text(resolve_node_ref(*ctx, c.reference)), c.want) << c.reference;
  }
}

TEST_F(Naming, ARenameStoresAnyTextExactly) {
  cluster_fixture();
  const std::vector<std::string> names = {"o'brien", "a''b", "'; DROP TABLE node_aliases; --",
                                          "back\\slash", "ünïcode"};
  for (const auto& name : names) {
    ASSERT_TRUE(rename_node(*ctx, "local", name)) << name;
    EXPECT_EQ(resolved_text(resolve_node_ref(*ctx, name)), "member local") << name;
    ASSERT_TRUE(rename_cluster(*ctx, name)) << name;
    EXPECT_EQ(cluster_name(*ctx), name);
  }
  EXPECT_EQ(all_aliases(*ctx).size(), 3u);
}

TEST_F(Naming, RenamesRefuseDuplicatesWithinOneKind) {
  cluster_fixture();
  EXPECT_EQ(rename_node(*ctx, "local", "brisk-otter").error(),
            "a member named 'brisk-otter' already exists");
  EXPECT_EQ(rename_node(*ctx, "w2", "x").error(), "a witness named 'x' already exists");
  EXPECT_EQ(rename_node(*ctx, "nosuch", "y").error(), "no member or witness named 'nosuch'");
  EXPECT_TRUE(rename_node(*ctx, "local", "amber-falcon"));  // its own alias
  EXPECT_TRUE(rename_node(*ctx, "local", "calm-lynx"));     // a witness's alias is free for members
  EXPECT_TRUE(rename_node(*ctx, "w2", "fresh"));
  EXPECT_EQ(resolved_text(resolve_node_ref(*ctx, "prod.witness.fresh")), "witness w2");
  EXPECT_EQ(resolved_text(resolve_node_ref(*ctx, "calm-lynx")), "member local");
}

TEST_F(Naming, RenameStatementsAnswerThroughTheSessionEntry) {
  cluster_fixture();
  EXPECT_EQ(run_text(*ctx, "admin", "ALTER NODE 'local' SET NAME 'o''brien'"), "ok");
  EXPECT_EQ(run_text(*ctx, "admin", "SELECT alias FROM node_aliases WHERE node_id = 'local'"),
            "alias=o'brien");
  EXPECT_EQ(run_text(*ctx, "admin", "ALTER CLUSTER SET NAME 'east'"), "ok");
  EXPECT_EQ(cluster_name(*ctx), "east");
  EXPECT_EQ(run_text(*ctx, "admin", "ALTER NODE 'local' SET NAME 'brisk-otter'"),
            "error: a member named 'brisk-otter' already exists");
  {
    auto cfg = ctx->config_lock().write();
    cfg->witness.enabled = true;
  }
  EXPECT_EQ(run_text(*ctx, "admin", "ALTER CLUSTER SET NAME 'west'"),
            "error: names are managed by the primary cluster \u2014 a witness mirrors identity "
            "and cannot rename; run this on a member");
  EXPECT_EQ(cluster_name(*ctx), "east");
}

TEST_F(Naming, ReadHelpersAnswerEmptyWithoutTheirTables) {
  // A first start reads these before it has made them: quietly, with no failed statement logged.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(all_aliases(*ctx).empty());
  EXPECT_EQ(cluster_name(*ctx), std::nullopt);
  EXPECT_TRUE(witnesses::read_all(*ctx).empty());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("does not exist"), std::string::npos) << log;
  EXPECT_EQ(resolved_text(resolve_node_ref(*ctx, "local")),
            "error: no member or witness named 'local'");
  EXPECT_FALSE(rename_cluster(*ctx, "prod"));  // the engine's error, table missing
  EXPECT_EQ(exec(*ctx, "SELEC 1").error().rfind("parse error: ", 0), 0u);
}

}  // namespace
}  // namespace kvoril_server::naming
