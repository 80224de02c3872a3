#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;
using internode::Request;
using internode::Response;
using kvoril_cluster::testing::FakePeer;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

std::shared_ptr<Node> node_with_peers(const fs::path& dir, const NodeId& self,
                                      const std::vector<std::string>& peers) {
  MemberList members{{self, self}};
  for (const auto& p : peers) members.emplace_back(p, p);
  if (!write_topology(dir, TopologyFile{1, members})) {
    ADD_FAILURE() << "topology";
    return nullptr;
  }
  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  auto config = testing::config_for(self, members);
  config.start_services = false;
  auto node = Node::create(std::move(*db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  return *node;
}

struct Lines {
  std::vector<std::string> lines;
  host::LogLine sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(ResyncRules, ThresholdsAndSourceNames) {
  struct Case {
    std::uint64_t peer, local;
    bool resync;
  };
  const Case cases[] = {
      {30 * kMiB, 10 * kMiB, false},  // below the 32 MiB a peer must hold
      {40 * kMiB, 10 * kMiB, true},
      {40 * kMiB, 20 * kMiB, false},  // exactly half is not far smaller
      {40 * kMiB, 20 * kMiB - 1, true},
      {32 * kMiB, 0, true},
      {32 * kMiB - 1, 0, false},
      {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63, false},  // no overflow
      {std::numeric_limits<std::uint64_t>::max(), (std::uint64_t{1} << 63) - 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resync_warranted(c.peer, c.local), c.resync) << c.peer << " vs " << c.local;

  EXPECT_EQ(resync_source_name("node-a:7000"), "node-a");
  EXPECT_EQ(resync_source_name("solo"), "solo");
  EXPECT_EQ(resync_source_name("[::1]:7000"), "[::1]");
}

TEST(ResyncDetector, PeersFarLargerStartAResyncThatACompletePassEnds) {
  TempDir dir;
  FakePeer big_a("127.0.0.3"), big_b("127.0.0.2"), small("127.0.0.4"), dead("127.0.0.5");
  big_a.on(Request::DataBytes::kOp, FakePeer::Action::reply(Response::DataBytes{40 * kMiB}));
  big_b.on(Request::DataBytes::kOp, FakePeer::Action::reply(Response::DataBytes{33 * kMiB}));
  small.on(Request::DataBytes::kOp, FakePeer::Action::reply(Response::DataBytes{31 * kMiB}));
  dead.on(Request::DataBytes::kOp, FakePeer::Action::drop());
  auto node = node_with_peers(dir.path, "127.0.0.1:7001",
                              {big_a.address(), big_b.address(), small.address(), dead.address()});
  ASSERT_TRUE(node);
  Lines log;

  node->resync_detect_once(log.sink());
  ASSERT_TRUE(node->resyncing.load());
  // Every peer at 32 MiB or more, sorted; the target is the largest answer.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "kvoril: resync detected — backfilling from 127.0.0.2, 127.0.0.3 "
                           "(target ~40 MB); not serving scans locally until caught up"}));
  EXPECT_EQ(node->resync_target_bytes.load(), 40 * kMiB);
  EXPECT_EQ(node->resync_progress_bytes.load(), 0u);
  EXPECT_EQ(node->resync_source(), "127.0.0.2, 127.0.0.3");
  EXPECT_EQ(node->resyncing_client_endpoints(5433), (std::vector<std::string>{"127.0.0.1:5433"}));
  // No table counts as held in full while the data is missing.
  EXPECT_FALSE(node->holds_full_table("t"));
  EXPECT_EQ(node->stats().resyncing, true);

  // Resyncing and no complete pass yet: the cycle asks nobody.
  const std::size_t asked = big_a.received().size();
  node->resync_detect_once(log.sink());
  EXPECT_EQ(big_a.received().size(), asked);
  node->repair_passes = 1;
  node->last_repair_complete = false;  // a pass that missed a peer does not end it
  node->resync_detect_once(log.sink());
  EXPECT_TRUE(node->resyncing.load());

  node->last_repair_complete = true;
  node->resync_detect_once(log.sink());
  node->resync_detect_once(log.sink());
  EXPECT_FALSE(node->resyncing.load());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "kvoril: resync complete — serving normally");
  EXPECT_TRUE(node->resyncing_client_endpoints(5433).empty());
  EXPECT_EQ(node->resync_source(), "");
  node->shutdown();
}

TEST(ResyncDetector, PeersBelowTheThresholdOrUnreachableStartNothing) {
  TempDir dir;
  FakePeer mid("127.0.0.2"), down("127.0.0.3");
  mid.on(Request::DataBytes::kOp, FakePeer::Action::reply(Response::DataBytes{30 * kMiB}));
  down.on(Request::DataBytes::kOp, FakePeer::Action::reply(Response::Err{"busy: x"}));
  auto node = node_with_peers(dir.path, "127.0.0.1:7001", {mid.address(), down.address()});
  ASSERT_TRUE(node);
  Lines log;
  for (int i = 0; i < 2; ++i) node->resync_detect_once(log.sink());
  EXPECT_FALSE(node->resyncing.load());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(mid.received().size(), 2u);
  node->shutdown();

  // A member left without peers ends its resync silently.
  TempDir alone_dir;
  auto alone = node_with_peers(alone_dir.path, "127.0.0.1:7002", {});
  ASSERT_TRUE(alone);
  alone->resyncing = true;
  alone->resync_detect_once(log.sink());
  EXPECT_FALSE(alone->resyncing.load());
  EXPECT_TRUE(log.lines.empty());
  alone->shutdown();
}

TEST(ResyncStatus, EndpointsOfResyncingMembersFromTheHostCache) {
  TempDir dir;
  auto node = node_with_peers(dir.path, "10.0.0.1:7001", {});
  ASSERT_TRUE(node);
  const auto cache = [&](const std::string& id, bool resyncing) {
    host::HostStats h;
    h.resyncing = resyncing;
    (*node->host_cache.lock())[id] = {h, std::chrono::steady_clock::now(), true};
  };
  cache("10.0.0.9:7001", true);
  cache("10.0.0.3:7001", true);
  cache("10.0.0.3:7002", true);  // a second member on the same host: one endpoint
  cache("10.0.0.4:7001", false);
  cache("bare", true);
  EXPECT_EQ(node->resyncing_client_endpoints(5433),
            (std::vector<std::string>{"10.0.0.3:5433", "10.0.0.9:5433", "bare:5433"}));
  node->resyncing = true;
  EXPECT_EQ(
      node->resyncing_client_endpoints(5433),
      (std::vector<std::string>{"10.0.0.1:5433", "10.0.0.3:5433", "10.0.0.9:5433", "bare:5433"}));
  // A poisoned host cache leaves only this node's own endpoint.
  try {
    auto held = node->host_cache.lock();
    throw base::ThreadStop("test");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(node->resyncing_client_endpoints(5433), (std::vector<std::string>{"10.0.0.1:5433"}));
  node->shutdown();
}

}  // namespace
}  // namespace kvoril_cluster::node
