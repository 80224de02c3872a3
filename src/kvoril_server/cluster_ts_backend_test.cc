// The backend's time-series reads on a cluster member: every member is asked, at the node's
// default read level.

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"
#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::shared {
namespace {

using kvoril_cluster::internode::Request;
using kvoril_cluster::internode::Response;
using kvoril_cluster::node::ConsistencyByte;
using kvoril_cluster::node::Node;
using kvoril_cluster::testing::FakePeer;

constexpr const char* kSelf = "127.0.0.1:7402";
const kvoril_tsdb::Labels kA = {{"__field__", "value"}, {"host", "a"}};
const kvoril_tsdb::Labels kB = {{"__field__", "value"}, {"host", "b"}};

std::shared_ptr<Node> member(const base::testing::TempDir& dir, const FakePeer& peer,
                             ConsistencyByte level) {
  auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  if (!db) return nullptr;
  auto made = (*db)->execute_statement(
      *kvoril_sql::parser::parse("CREATE TIMESERIES TABLE m (SERIES KEY (host))"));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  auto appended = kvoril_engine::exec::ts_append(**db, "m", {{kA, 1'000, 1.0}});
  EXPECT_TRUE(appended);
  auto config = kvoril_cluster::node::testing::config_for(
      kSelf, {{kSelf, kSelf}, {peer.address(), peer.address()}});
  config.start_services = false;
  config.read_consistency = level;
  auto node = Node::create(std::move(*db), std::move(config));
  EXPECT_TRUE(node);
  return node ? *node : nullptr;
}

TEST(ClusterBackendTs, ReadsUniteEveryMemberAtTheNodesDefaultLevel) {
  for (ConsistencyByte level : {ConsistencyByte::One, ConsistencyByte::Quorum}) {
    SCOPED_TRACE(static_cast<int>(level));
    FakePeer peer;
    base::testing::TempDir dir;
    auto node = member(dir, peer, level);
    ASSERT_TRUE(node);
    Backend backend = Backend::cluster(node);
    Response::TsSeries series;
    series.series = {{kB, {{2'000, 2.0}}}};
    peer.on(Request::TsQuery::kOp, FakePeer::Action::reply(series));
    kvoril_engine::ts_query::TsPartial state;
    state.bucket = 2'000;
    state.count = 1;
    Response::TsPartials windows;
    windows.series = {{kB, {state}}};
    peer.on(Request::TsWindowedPartials::kOp, FakePeer::Action::reply(windows));

    auto got = backend.ts_query("m", {}, INT64_MIN, INT64_MAX);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at(0).first, kA);
    EXPECT_EQ(got->at(1).first, kB);
    auto partials = backend.ts_windowed_partials("m", {}, 1'000, 2'000, 1'000, 1'000);
    ASSERT_TRUE(partials) << partials.error().to_string();
    ASSERT_EQ(partials->size(), 2u);
    EXPECT_EQ(partials->at(1).first, kB);

    // Without the peer only a node that reads at ONE still answers.
    peer.stop();
    const std::string short_of_quorum = "cluster error: read quorum not met: 1/2 members responded";
    auto alone = backend.ts_query("m", {}, INT64_MIN, INT64_MAX);
    auto alone_windows = backend.ts_windowed_partials("m", {}, 1'000, 2'000, 1'000, 1'000);
    if (level == ConsistencyByte::One) {
      ASSERT_TRUE(alone);
      EXPECT_EQ(alone->size(), 1u);
      EXPECT_TRUE(alone_windows);
    } else {
      EXPECT_EQ(alone ? "ok" : alone.error().to_string(), short_of_quorum);
      EXPECT_EQ(alone_windows ? "ok" : alone_windows.error().to_string(), short_of_quorum);
    }
    node->shutdown();
  }
}

}  // namespace
}  // namespace kvoril_server::shared
