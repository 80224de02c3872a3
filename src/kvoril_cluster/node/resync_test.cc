#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;
using internode::Request;
using internode::Response;
using kvoril_cluster::testing::FakePeer;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

std::shared_ptr<Node> node_with_peers(const fs::path& dir, const NodeId& self,
                                      const std::vector<std::string>& peers,
                                      bool with_topology = true) {
  MemberList members{{self, self}};
  for (const auto& p : peers) members.emplace_back(p, p);
  if (with_topology && !write_topology(dir, TopologyFile{1, members})) {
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

  node->last_repair_complete = true;  // nor one begun before the resync
  node->resync_detect_once(log.sink());
  EXPECT_TRUE(node->resyncing.load());
  node->resync_pass_done = true;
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

// A peer's answers to the questions of a member that started without its topology file: its
// ring, the time since which it kept its own topology file, and its data size.
void answers_rejoin(FakePeer& peer, const std::vector<std::string>& ring,
                    std::uint64_t topology_since_ms, std::uint64_t bytes) {
  peer.on(Request::Status::kOp, FakePeer::Action::reply(Response::NodeStatus{1, ring, 0, 0}));
  host::HostStats h;
  h.topology_since_ms = topology_since_ms;
  h.data_dir_bytes = bytes;
  peer.on(Request::HostStatsProbe::kOp,
          FakePeer::Action::reply(Response::HostStats{host::host_stats_to_json(h)}));
  peer.on(Request::DataBytes::kOp, FakePeer::Action::reply(Response::DataBytes{bytes}));
}

std::size_t rejoin_asks(const FakePeer& peer, std::uint8_t op) {
  std::size_t n = 0;
  for (const auto& r : peer.received()) n += r.opcode() == op ? 1 : 0;
  return n;
}

TEST(ResyncRules, ARejoinSourceListsTheMemberAndSettledBeforeItStarted) {
  struct Case {
    bool lists;
    std::uint64_t since, start;
    bool source;
  };
  const Case cases[] = {
      {true, 8000, 10000, true},    // settled 2 s before the start
      {true, 8001, 10000, false},   // closer than clocks may be apart
      {true, 12000, 10000, false},  // settled after the start: a cluster being born
      {true, 0, 10000, false},      // keeps no topology file
      {false, 1000, 10000, false},  // does not list the member: it is not one yet
      {true, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejoin_source(c.lists, c.since, c.start), c.source)
        << c.lists << " " << c.since << " " << c.start;
  }
}

// A wiped member (no topology file) whose peers list it resyncs, though they hold far less than
// 32 MiB, from the peers that knew it before it started; a restart before a complete pass
// resumes the resync; the pass that ends it leaves a topology file, so the next start is a
// normal one.
TEST(ResyncDetector, AWipedMemberResyncsFromPeersThatKnewItUntilACompletePass) {
  TempDir dir;
  const NodeId self = "127.0.0.1:7001";
  FakePeer knew("127.0.0.2"), born("127.0.0.3"), stranger("127.0.0.4");
  const std::vector<std::string> peers = {knew.address(), born.address(), stranger.address()};
  std::vector<std::string> ring = {self};
  ring.insert(ring.end(), peers.begin(), peers.end());
  auto node = node_with_peers(dir.path, self, peers, /*with_topology=*/false);
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->rejoin_undecided.load());
  const std::uint64_t start = node->start_wall_ms;
  answers_rejoin(knew, ring, start - 60000, 5 * kMiB);
  answers_rejoin(born, ring, start + 5000, 6 * kMiB);
  answers_rejoin(stranger, {stranger.address()}, start - 60000, 7 * kMiB);
  const std::string detected =
      "kvoril: resync detected — backfilling from 127.0.0.2 (target ~5 MB); not serving scans "
      "locally until caught up";
  Lines log;

  node->resync_detect_once(log.sink());
  ASSERT_TRUE(node->resyncing.load());
  EXPECT_EQ(log.lines, std::vector<std::string>{detected});
  EXPECT_EQ(node->resync_source(), "127.0.0.2");
  EXPECT_EQ(node->resync_target_bytes.load(), 5 * kMiB);
  EXPECT_FALSE(node->holds_full_table("t"));
  EXPECT_TRUE(node->stats().resyncing);
  EXPECT_FALSE(read_topology(dir.path));
  EXPECT_TRUE(has_resync_marker(dir.path));

  // Killed before a complete pass: the next start resyncs again.
  node->shutdown();
  node.reset();
  node = node_with_peers(dir.path, self, peers, false);
  ASSERT_TRUE(node);
  node->resync_detect_once(log.sink());
  ASSERT_TRUE(node->resyncing.load());
  EXPECT_EQ(log.lines, (std::vector<std::string>{detected, detected}));

  node->repair_passes = 1;
  node->last_repair_complete = true;
  node->resync_pass_done = true;
  node->resync_detect_once(log.sink());
  EXPECT_FALSE(node->resyncing.load());
  EXPECT_EQ(log.lines.back(), "kvoril: resync complete — serving normally");
  auto file = read_topology(dir.path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->epoch, 0u);
  EXPECT_EQ(file->members.size(), 4u);
  EXPECT_NE(node->topology_since_ms.load(), 0u);
  EXPECT_FALSE(has_resync_marker(dir.path));

  // Restarted normally, with its topology file: no question asked, no resync.
  node->shutdown();
  node.reset();
  node = node_with_peers(dir.path, self, peers, false);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->rejoin_undecided.load());
  const std::size_t statuses = rejoin_asks(knew, Request::Status::kOp);
  node->resync_detect_once(log.sink());
  EXPECT_FALSE(node->resyncing.load());
  EXPECT_EQ(rejoin_asks(knew, Request::Status::kOp), statuses);
  EXPECT_EQ(log.lines.size(), 3u);
  node->shutdown();
}

// Members without a topology file that must not resync: one of a cluster being born, a joiner
// its peers do not list yet, one admitted by a membership change; and one that has not heard
// from any peer waits to decide.
TEST(ResyncDetector, BornJoiningAndAdmittedMembersDoNotResync) {
  const NodeId self = "127.0.0.1:7001";
  struct Case {
    const char* name;
    bool lists;
    std::int64_t since_from_start;  // 0: keeps no topology file
    bool admitted;
  };
  const Case cases[] = {
      {"born", true, 3000, false},
      {"born, peer without a file yet", true, 0, false},
      {"joiner", false, -60000, false},
      {"admitted", true, -60000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakePeer a("127.0.0.2"), b("127.0.0.3");
    auto node = node_with_peers(dir.path, self, {a.address(), b.address()}, false);
    ASSERT_TRUE(node);
    const std::uint64_t start = node->start_wall_ms;
    const std::uint64_t since =
        c.since_from_start == 0 ? 0 : static_cast<std::uint64_t>(start + c.since_from_start);
    const std::vector<std::string> ring =
        c.lists ? std::vector<std::string>{self, a.address(), b.address()}
                : std::vector<std::string>{a.address(), b.address()};
    for (auto* p : {&a, &b}) answers_rejoin(*p, ring, since, kMiB);
    if (c.admitted) {
      ASSERT_EQ(membership::set_membership(*node, node->members_snapshot(), {}, 2),
                membership::Install::Installed);
      EXPECT_NE(node->topology_since_ms.load(), 0u);
    }
    Lines log;
    node->resync_detect_once(log.sink());
    EXPECT_FALSE(node->resyncing.load());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(node->rejoin_undecided.load());
    // Decided: later cycles ask no more.
    const std::size_t statuses = rejoin_asks(a, Request::Status::kOp);
    node->resync_detect_once(log.sink());
    EXPECT_EQ(rejoin_asks(a, Request::Status::kOp), statuses);
    node->shutdown();
  }

  // A member that kept its tables but has no topology file (of an earlier version, or stopped
  // before its first complete pass) was not emptied: it writes the file at once.
  {
    TempDir kept;
    {
      auto db = kvoril_engine::exec::Database::open_with_options(kept.path, {});
      ASSERT_TRUE(db);
      auto st = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
      ASSERT_TRUE(st && (*db)->execute_statement(std::move(*st)));
    }
    FakePeer a("127.0.0.2");
    answers_rejoin(a, {self, a.address()}, 1, kMiB);
    auto node = node_with_peers(kept.path, self, {a.address()}, false);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->rejoin_undecided.load());
    EXPECT_TRUE(read_topology(kept.path));
    Lines log;
    node->resync_detect_once(log.sink());
    EXPECT_FALSE(node->resyncing.load());
    EXPECT_EQ(rejoin_asks(a, Request::Status::kOp), 0u);
    node->shutdown();
  }

  TempDir dir;
  FakePeer quiet("127.0.0.2");
  quiet.on(Request::Status::kOp, FakePeer::Action::drop());
  auto node = node_with_peers(dir.path, self, {quiet.address()}, false);
  ASSERT_TRUE(node);
  Lines log;
  node->resync_detect_once(log.sink());
  EXPECT_TRUE(node->rejoin_undecided.load());
  EXPECT_FALSE(node->resyncing.load());
  answers_rejoin(quiet, {self, quiet.address()}, node->start_wall_ms - 60000, kMiB);
  node->resync_detect_once(log.sink());
  EXPECT_TRUE(node->resyncing.load());
  EXPECT_FALSE(node->rejoin_undecided.load());
  node->shutdown();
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
