// The backend over a cluster node: lookups read the node's database, and member lists, client
// endpoints, pin references and the node's own alias key come from its topology.

#include <gtest/gtest.h>

#include <fstream>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/session/pin_refs.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server {
namespace {

using kvoril_cluster::node::Node;
using testing::TempDir;

// A node whose `topology` file names b:7000, a:7000 and a member without a port.
std::shared_ptr<shared::Context> cluster_context(const std::filesystem::path& dir,
                                                 std::shared_ptr<Node>& node_out) {
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // Written before the database is opened and the node is created, as the members are read from
  // here. The order b, a, solo is deliberately unsorted data for the tests: member_ids must keep
  // it, while the client endpoints come out sorted.
  std::ofstream(data / "topology") << "4\nb:7000 b:7000\na:7000 a:7000\nsolo solo\n";
  auto db = kvoril_engine::exec::Database::open_with_options(data, {});
  if (!db) {
    // The ASSERT macros return without a value and do not compile in a function that has a result.
    // The failure is recorded here instead, and the null context then stops the test in SetUp.
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  // The node runs as a:7000, which is one of the listed members. The seed is not, and it must not
  // turn up in the member lists the tests expect.
  auto node = Node::create(
      std::move(*db), kvoril_cluster::node::testing::config_for("a:7000", {{"seed:1", "seed:1"}}));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  node_out = *node;
  shared::ContextOptions options;
  options.config.server.data_dir = data.string();
  return testing::context_over(shared::Backend::cluster(node_out), std::move(options));
}

// Gives each test its own directory, node and context. Members are destroyed in reverse order, so
// the context goes first, then this hold on the node, and the directory only after both.
class ClusterBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = cluster_context(dir.path, node);
    ASSERT_TRUE(ctx);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, and the node is null if its creation went
    // wrong.
    if (node) node->shutdown();
  }
  TempDir dir;
  std::shared_ptr<Node> node;
  std::shared_ptr<shared::Context> ctx;
};

TEST_F(ClusterBackend, MembersEndpointsAndOwnId) {
  auto& backend = ctx->backend();
  EXPECT_TRUE(backend.is_cluster());
  EXPECT_EQ(backend.as_node(), node.get());
  EXPECT_EQ(backend.as_local(), nullptr);
  EXPECT_EQ(backend.member_ids(), (std::vector<std::string>{"b:7000", "a:7000", "solo"}));
  // The given port replaces a member's own, so b:7000 becomes b:5432, and it is appended where
  // there is none, so solo becomes solo:5432.
  EXPECT_EQ(backend.member_client_endpoints(5432),
            (std::vector<std::string>{"a:5432", "b:5432", "solo:5432"}));
  EXPECT_EQ(naming::own_node_id(*ctx), "a:7000");
  EXPECT_EQ(backend.data_dir(), (dir.path / "data").string());
  EXPECT_TRUE(backend.db_stats(false));
  // An unknown table gives no answer, which differs from false for a table that is known but not
  // held in memory.
  EXPECT_EQ(backend.table_is_memory("nope"), std::nullopt);
  EXPECT_TRUE(backend.streams().empty());
  // The shutdown flush reaches the node's database.
  EXPECT_EQ(startup::shutdown_flush(*ctx), std::nullopt);
}

TEST_F(ClusterBackend, LookupsReadTheNodesDatabase) {
  {
    // The entry is put straight into the catalog, without a statement. The block ends the write
    // guard before the lookups below, which need the same lock.
    auto db = node->db().write();
    auto& t = (*db)->catalog_mut().tables["orders"];
    t.primary_key = {"id"};
    t.memory = true;
  }
  EXPECT_EQ(ctx->backend().table_primary_key("orders"), std::vector<std::string>{"id"});
  EXPECT_EQ(ctx->backend().table_is_memory("orders"), true);
  // A poisoned local lock gives the poisoned answers, never a stop.
  kvoril_cluster::node::testing::poison(node->db());
  EXPECT_EQ(ctx->backend().table_primary_key("orders"), std::nullopt);
  EXPECT_EQ(ctx->backend().data_dir(), std::nullopt);
  EXPECT_FALSE(ctx->backend().db_stats(false));
}

TEST_F(ClusterBackend, ScoreExplainAndIndexFieldsGoThroughTheNode) {
  // No filter: nothing to explain, answered as the one-server explain answers it.
  auto explained = ctx->backend().search_explain("docs", nullptr, kvoril_types::value::Value::from_int(1));
  ASSERT_FALSE(explained);
  EXPECT_EQ(explained.error(), "type error: score explain needs a MATCH()/SEARCH() predicate");
  // Asked before the table exists, so that the two fields found later can only come from the
  // statements run in between.
  EXPECT_EQ(ctx->backend().search_index_fields("docs"), std::nullopt);
  {
    auto db = node->db().write();
    // The order matters, since the index names the table that the first statement creates.
    for (const char* sql : {"CREATE TABLE docs (PRIMARY KEY (id))",
                            "CREATE SEARCH INDEX s ON docs (body, n) WITH (n.type = 'long')"}) {
      auto st = kvoril_sql::parser::parse(sql);
      ASSERT_TRUE(st) << sql;
      auto done = (*db)->execute_statement(std::move(*st));
      ASSERT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
    }
  }
  auto fields = ctx->backend().search_index_fields("docs");
  ASSERT_TRUE(fields);
  // Both indexed columns are reported: body, which has no type given, and n, which is declared as
  // long.
  EXPECT_EQ(fields->size(), 2u);
  // A poisoned local lock gives no fields, never a stop.
  kvoril_cluster::node::testing::poison(node->db());
  EXPECT_EQ(ctx->backend().search_index_fields("docs"), std::nullopt);
}

TEST_F(ClusterBackend, PinReferencesResolveAgainstTheMembers) {
  struct Case {
    std::vector<std::string> refs;
    std::optional<std::vector<std::string>> ids;
    std::string error;
  };
  // Results follow the order of the references and drop repeats: solo, a:7000, solo gives solo,
  // a:7000. One unknown reference fails the call, and the message lists the members in topology
  // order.
  const std::vector<Case> cases = {
      {{"b:7000"}, std::vector<std::string>{"b:7000"}, ""},
      {{"solo", "a:7000", "solo"}, std::vector<std::string>{"solo", "a:7000"}, ""},
      {{"c:7000"},
       std::nullopt,
       "cannot pin 'c:7000': not a current member (members: b:7000, a:7000, solo)"},
  };
  for (const auto& c : cases) {
    shared::AliasRewrites rewrites;
    auto got = shared::resolve_pin_refs(*ctx, rewrites, c.refs);
    if (c.ids) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.ids);
      // These references already are member ids, so resolving them records no rewrite.
      EXPECT_TRUE(rewrites.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // Standalone still has no members to pin to.
  TempDir other;
  auto standalone = testing::make_context(other.path);
  ASSERT_TRUE(standalone);
  shared::AliasRewrites rewrites;
  EXPECT_EQ(shared::resolve_pin_refs(*standalone, rewrites, {"b:7000"}).error(),
            "nodes = [...] needs a cluster: standalone has no members to pin to");
  EXPECT_TRUE(standalone->backend().member_client_endpoints(5432).empty());
}

// Either hint key set at run time overwrites both of the node's limits from the configuration.
TEST_F(ClusterBackend, HintLimitsFollowTheLiveConfiguration) {
  struct Step {
    const char* key;
    const char* value;
    std::uint16_t status;
    std::uint64_t age;
    std::uint64_t disk_mb;
  };
  // The steps build on one another, so their order matters. The first changes the age and still
  // expects 1024 for the disk limit, which no step has touched yet. An age of 0 is accepted and
  // stored as 0, while the word in the last step is refused and leaves 0 and 5 in place.
  const Step steps[] = {
      {"cluster.hint_max_age_secs", "7200", 200, 7200, 1024},
      {"cluster.hint_max_disk_mb", "5", 200, 7200, 5},
      {"cluster.hint_max_age_secs", "0", 200, 0, 5},
      {"cluster.hint_max_disk_mb", "lots", 400, 0, 5},
  };
  for (const auto& step : steps) {
    auto answer = ctx->config_set(step.key, step.value);
    EXPECT_EQ(answer.first, step.status) << step.key << " " << step.value;
    if (step.status == 200) {
      EXPECT_EQ(base::json::to_string_compact(answer.second),
                std::string(R"({"applied":true,"key":")") + step.key +
                    R"(","ok":true,"persisted":false,"restart_required":false})");
    }
    // Checked after refused steps too, where both limits must still hold the values of the step
    // before.
    EXPECT_EQ(node->hint_max_age_secs.load(), step.age) << step.key << " " << step.value;
    EXPECT_EQ(node->hint_max_disk_mb.load(), step.disk_mb) << step.key << " " << step.value;
  }
}

// Any anti-entropy key set at run time reconfigures the pacing with all three current values and
// puts the adaptive interval back at the base.
TEST_F(ClusterBackend, AntiEntropyPacingFollowsTheLiveConfiguration) {
  struct Step {
    const char* key;
    const char* value;
    std::uint16_t status;
    std::uint64_t base, max;
    bool adaptive;
  };
  // Values carry over from row to row: the second sets the maximum to 30 and still expects the
  // base of 2 from the first. The last row expects the state before it unchanged.
  const Step steps[] = {
      {"cluster.anti_entropy_interval_secs", "2", 200, 2, 0, false},
      {"cluster.anti_entropy_max_interval_secs", "30", 200, 2, 30, false},
      {"cluster.anti_entropy_adaptive", "true", 200, 2, 30, true},
      {"cluster.anti_entropy_interval_secs", "0", 200, 1, 30, true},  // the floor is 1 s
      {"cluster.anti_entropy_interval_secs", "soon", 400, 1, 30, true},
  };
  for (const auto& step : steps) {
    // No row has 500 as its base, so a reset and an untouched interval can be told apart. It is
    // stored again for every step because an accepted one overwrites it.
    node->ae.current_secs.store(500);
    auto answer = ctx->config_set(step.key, step.value);
    EXPECT_EQ(answer.first, step.status) << step.key << " " << step.value;
    if (step.status == 200) {
      EXPECT_EQ(base::json::to_string_compact(answer.second),
                std::string(R"({"applied":true,"key":")") + step.key +
                    R"(","ok":true,"persisted":false,"restart_required":false})");
      // The reset happens whichever key was set: turning on the adaptive mode in the third row
      // also takes the interval from 500 back to 2.
      EXPECT_EQ(node->ae.current_secs.load(), step.base) << step.key;
    } else {
      EXPECT_EQ(node->ae.current_secs.load(), 500u) << "a refused value changes nothing";
    }
    EXPECT_EQ(node->ae.base_secs.load(), step.base) << step.key << " " << step.value;
    EXPECT_EQ(node->ae.max_secs.load(), step.max) << step.key << " " << step.value;
    EXPECT_EQ(node->ae.adaptive.load(), step.adaptive) << step.key << " " << step.value;
  }
}

}  // namespace
}  // namespace kvoril_server
