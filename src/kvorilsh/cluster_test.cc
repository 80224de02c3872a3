// The report a member's own status answer makes, from the node through the admin request.

#include "kvorilsh/cluster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "cluster/fake_peer.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_server/session/admin.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvorilsh {
namespace {

using kvoril_cluster::internode::Request;
using kvoril_cluster::internode::Response;
using kvoril_cluster::node::MemberList;
using kvoril_cluster::node::Node;
using kvoril_cluster::testing::FakePeer;
namespace membership = kvoril_cluster::membership;
namespace server = kvoril_server;

// The same text serves as both halves of the node's own member entry, and the expected report
// lines are built from it.
constexpr const char* kSelf = "127.0.0.1:7402";

// Calls the admin handler directly as "admin" and renders the compact JSON body the way the shell
// would. A code other than 200 is recorded as a failure, but the body is still rendered, so the
// later checks can show it.
std::string report_of(server::shared::Context& ctx) {
  auto [code, body] = server::admin::handle(ctx, "admin", server::admin::Status{});
  EXPECT_EQ(code, 200);
  return cluster::report_text(base::json::to_string_compact(body));
}

// Left out of the membership without a drain, a member has half-joined; once it drained itself
// out, it is told to stop, and its survivors not listing it is no split brain.
TEST(ClusterReportOfANode, AMemberThatDrainedItselfIsToldToStop) {
  server::testing::TempDir dir;
  FakePeer survivor("127.0.0.1");
  const std::string s = survivor.address();
  // The peer answers status requests with itself as the sole member at epoch 5, the epoch of the
  // second install below, so by then both sides agree.
  survivor.on(Request::Status::kOp,
              FakePeer::Action::reply(Response::NodeStatus{.epoch = 5, .members = {s}}));
  const auto data = dir.path / "data";
  std::filesystem::create_directories(data);
  auto db = kvoril_engine::exec::Database::open_with_options(data, {});
  ASSERT_TRUE(db) << db.error().to_string();
  auto config = kvoril_cluster::node::testing::config_for(kSelf, {{kSelf, kSelf}, {s, s}});
  config.start_services = false;
  auto made = Node::create(std::move(*db), std::move(config));
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<Node> node = *made;
  server::shared::ContextOptions options;
  options.config.server.data_dir = data.string();
  auto ctx = server::testing::context_over(server::shared::Backend::cluster(node),
                                           std::move(options));
  ASSERT_TRUE(ctx);
  // Both installs use this list, which leaves out kSelf. What tells the two reports apart is the
  // drain between them and the epoch, 4 and then 5.
  const MemberList survivors = {{s, s}};

  ASSERT_EQ(membership::set_membership(*node, survivors, {}, 4), membership::Install::Installed);
  const std::string half = report_of(*ctx);
  EXPECT_TRUE(half.starts_with("Cluster: CRITICAL   (this node is not admitted to the ring)\n"))
      << half;
  EXPECT_NE(half.find("this node (" + std::string(kSelf) + ") is NOT in the ring (half-join)"),
            std::string::npos)
      << half;

  // The drain has to come before the second install, because the node must have left by its own
  // doing when the list without it arrives at epoch 5.
  ASSERT_TRUE(membership::drain_to(*node, survivors));
  ASSERT_EQ(membership::set_membership(*node, survivors, {}, 5), membership::Install::Installed);
  const std::string removed = report_of(*ctx);
  EXPECT_TRUE(removed.starts_with(
      "Cluster: CRITICAL   (removed from the ring at epoch 5: stop this process)\n"))
      << removed;
  EXPECT_NE(removed.find("    up    " + s + "   ring          lag n/a\n"), std::string::npos)
      << removed;
  // Matching from the heading to the end of the report pins the attention section to this single
  // entry; a split-brain line after it would fail the check.
  EXPECT_TRUE(removed.ends_with("\n  attention\n    - this node (" + std::string(kSelf) +
                                ") was removed from the ring at epoch 5: stop this process\n"))
      << removed;
  EXPECT_EQ(removed.find("half-join"), std::string::npos) << removed;
  node->shutdown();
}

}  // namespace
}  // namespace kvorilsh
