/*
 * Checks the statistics rules as plain functions, then the node's snapshot, peer rows, host view
 * and counter reset on nodes opened in temporary directories. The helpers build a node from a
 * member list, some after writing a topology file first, and scripted peers on loopback play the
 * other members. Tests set counters, queues, locks and guards on the node directly, call it, and
 * compare the rows with what the peers were told to reply. Several time bounds lean on the 800 ms
 * probe limit in stats.cc, so changing that limit means revisiting them.
 */
#include "kvoril_cluster/node/stats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_net/testing.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;
using kvoril_cluster::testing::FakePeer;
using internode::Request;
using internode::Response;
using testing::TempDir;

// Records a failure and returns null when the database or node cannot be made, so callers must
// assert the pointer before using it.
std::shared_ptr<Node> node_in(const fs::path& dir, NodeConfig config) {
  auto db = Database::open_with_options(dir, {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  // Applied to every node made here, whatever the caller's configuration says.
  config.start_services = false;
  auto node = Node::create(std::move(*db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  return *node;
}

// The snapshot test relies on this configuration carrying quorum consistency and a replication
// factor of 3.
NodeConfig cfg(const NodeId& self, MemberList members) {
  return testing::config_for(self, std::move(members));
}

TEST(NodeStatsRules, AntiEntropyIntervalInForce) {
  struct Case {
    std::uint64_t base, max, current;
    bool adaptive;
    std::uint64_t want;
  };
  // A base of 0 counts as 1, so with no maximum the ceiling is 4 and a current value of 7 comes
  // down to 4. In the last row the ceiling stops at the largest value instead of wrapping, so the
  // current value passes through unchanged.
  const Case cases[] = {
      {30, 0, 500, true, 120},  // no maximum: 4 x base
      {30, 0, 10, true, 30},    // never below base
      {30, 0, 500, false, 30},  // pacing off: base whatever the current value
      {30, 10, 500, true, 30},  // a maximum below base is raised to it
      {30, 90, 60, true, 60},
      {0, 0, 0, false, 1},
      {0, 0, 7, true, 4},
      {std::numeric_limits<std::uint64_t>::max() / 2, 0, std::numeric_limits<std::uint64_t>::max(),
       true, std::numeric_limits<std::uint64_t>::max()},  // 4 x base would overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(ae_interval_secs(c.base, c.max, c.current, c.adaptive), c.want)
        << c.base << " " << c.max << " " << c.current << " " << c.adaptive;
}

TEST(NodeStatsRules, PressureState) {
  struct Case {
    bool disk, shed;
    std::uint64_t used, limit;
    int want;
  };
  // With limit 99 the threshold rounds down to 0, so 1 byte is already pressure while 0 is not.
  // The flag rows keep used at 0 so that only the flags can raise the state, and the last sets
  // both to show that the disk block wins.
  const Case cases[] = {
      {false, false, 751, 1000, 1}, {false, false, 750, 1000, 0}, {false, false, 1, 99, 1},
      {false, false, 0, 99, 0},     {false, false, 1u << 30, 0, 0}, {false, true, 0, 1000, 2},
      {true, true, 0, 1000, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(iwm_state(c.disk, c.shed, c.used, c.limit), c.want) << c.used << "/" << c.limit;
}

TEST(NodeStats, SnapshotCarriesMembershipCountersAndGuards) {
  TempDir dir;
  // Seeds unsorted and one listed twice; this node is not among them, so it is in no ring.
  auto node = node_in(dir.path, cfg("127.1.9.9:7001", {{"127.1.0.3:7001", "127.1.0.3:7001"},
                                                         {"127.1.0.1:7001", "127.1.0.1:7001"},
                                                         {"127.1.0.3:7001", "127.1.0.3:7001"}}));
  ASSERT_TRUE(node);
  node->counters.writes_total = 11;
  node->counters.read_repairs = 3;
  node->counters.cas_retries = 5;
  node->counters.ae_deferred = 2;
  node->counters.jobs_failed = 4;
  node->memory_guard.limit = 1000;
  // One above the threshold of 750 for a limit of 1000, so the first snapshot must report state 1.
  node->memory_guard.used = 751;
  node->disk_guard.rejections = 9;
  // Base 30 with no maximum caps the interval at 4 x 30, so the current value of 500 set next must
  // show as 120.
  node->set_anti_entropy_pacing(30, 0, true);
  node->ae.current_secs = 500;
  node->disk_hints = 1;  // inherited logs, nothing queued in memory

  const ClusterStats s = node->stats();
  EXPECT_EQ(s.node_id, "127.1.9.9:7001");
  // At epoch 0 the seeds count as configured, here sorted and with the repeated one merged. This
  // node is not added to them.
  EXPECT_EQ(s.configured, (std::vector<std::string>{"127.1.0.1:7001", "127.1.0.3:7001"}));
  EXPECT_FALSE(s.self_in_ring);
  EXPECT_EQ(s.epoch, 0u);
  EXPECT_EQ(s.members, 3u);  // two peers plus this node
  EXPECT_EQ(s.hints_pending, 1u);
  EXPECT_EQ(s.writes_total, 11u);
  EXPECT_EQ(s.read_repairs, 3u);
  EXPECT_EQ(s.cas_retries, 5u);
  EXPECT_EQ(s.ae_deferred, 2u);
  EXPECT_EQ(s.jobs_failed, 4u);
  EXPECT_EQ(s.disk_rejections, 9u);
  EXPECT_EQ(s.ae_interval_secs, 120u);
  EXPECT_EQ(s.iwm_state, 1);
  EXPECT_EQ(s.write_consistency, "quorum");
  EXPECT_EQ(s.replication_factor, 3u);
  EXPECT_DOUBLE_EQ(s.resync_progress, 1.0);
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_FALSE(s.peers[0].reachable.has_value());

  // Two queued hints join the one on disk to make 3. Memory use stays at 751, so the move from
  // state 1 to 3 comes from the disk block alone.
  node->hints.lock()->operator[]("127.1.0.1:7001").resize(2);
  node->disk_guard.blocked = true;
  const ClusterStats later = node->stats();
  EXPECT_EQ(later.hints_pending, 3u);
  EXPECT_EQ(later.iwm_state, 3);
  node->shutdown();
}

TEST(NodeStats, PeerRowsJoinRingConfigAckedAndProbes) {
  TempDir dir;
  FakePeer up("127.0.0.1");
  // The member list names this node, which is what lists_self must find, and its three entries
  // give the member count.
  up.on(Request::Status::kOp,
        FakePeer::Action::reply(Response::NodeStatus{
            .epoch = 7, .members = {"me:1", up.address(), "x:1"}, .rows = 0, .hlc_ms = 42}));
  FakePeer down("127.0.0.1");
  // The request is received but gets no reply, so a probed row must say false rather than stay
  // empty.
  down.on(Request::Status::kOp, FakePeer::Action::drop());
  const std::string gone = "127.0.0.1:1";  // nothing listens there
  // The ring (from the topology file) holds this node, `up` and `down`; the configuration lists
  // `up` and `gone`. Epoch 4 is the outcome of completed changes, which admitted `down` and took
  // `gone` out: the configured members are the ring's.
  ASSERT_TRUE(write_topology(dir.path, TopologyFile{4, {{"me:1", "me:1"},
                                                         {up.address(), up.address()},
                                                         {down.address(), down.address()}}}));
  auto node = node_in(dir.path, cfg("me:1", {{"me:1", "me:1"},
                                               {up.address(), up.address()},
                                               {gone, gone}}));
  ASSERT_TRUE(node);
  // With the acknowledgements below, this mark gives a lag of 1000 - 900 = 100 for one peer and,
  // for the one already at 5000, 0 instead of a wrapped huge number.
  node->write_high_water_ms = 1000;
  (*node->acked.lock())[up.address()] = Hlc{900, 0};
  (*node->acked.lock())[down.address()] = Hlc{5000, 0};  // ahead of the high-water mark
  (*node->hints.lock())[down.address()].resize(4);

  const auto quiet = node->peer_stats(false);
  ASSERT_EQ(quiet.size(), 2u);
  // The peers' ports differ from run to run, so which row comes first is not known; rows are
  // looked up by id.
  std::map<std::string, PeerStat> by_id;
  for (const auto& r : quiet) by_id[r.id] = r;
  EXPECT_TRUE(std::is_sorted(quiet.begin(), quiet.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  EXPECT_TRUE(by_id[up.address()].in_ring && by_id[up.address()].in_config);
  EXPECT_TRUE(by_id[down.address()].in_ring && by_id[down.address()].in_config);
  // Past epoch 0 the configuration file's list no longer counts, so a peer named only there gets
  // no row.
  EXPECT_FALSE(by_id.contains(gone));
  const auto configured = node->stats().configured;
  EXPECT_EQ(std::set<std::string>(configured.begin(), configured.end()),
            (std::set<std::string>{up.address(), down.address(), "me:1"}));
  EXPECT_EQ(by_id[up.address()].lag_ms, 100u);
  EXPECT_EQ(by_id[down.address()].lag_ms, 0u);
  EXPECT_EQ(by_id[down.address()].hints_pending, 4u);
  for (const auto& r : quiet) {
    EXPECT_FALSE(r.reachable.has_value());
    EXPECT_FALSE(r.epoch.has_value());
    EXPECT_FALSE(r.lists_self.has_value());
  }
  // Checked before the probing call below, while any request received could only come from the
  // unprobed calls.
  EXPECT_TRUE(up.received().empty());

  // Replaces the unprobed rows in the map, so the checks below see probed ones.
  for (const auto& r : node->peer_stats(true)) by_id[r.id] = r;
  const auto& u = by_id[up.address()];
  EXPECT_EQ(u.reachable, true);
  EXPECT_EQ(u.epoch, 7u);
  EXPECT_EQ(u.member_count, 3u);
  EXPECT_EQ(u.hlc_ms, 42u);
  EXPECT_EQ(u.lists_self, true);
  EXPECT_EQ(by_id[down.address()].reachable, false);
  EXPECT_FALSE(by_id[down.address()].epoch.has_value());
  node->shutdown();
}

// A peer's figure is every write waiting for it: the memory queue, the queue a replay has taken
// and not yet delivered, the log past the queue's cap, and the log a restart inherits.
TEST(NodeStats, PeerRowsCountEveryHintWaitingForThePeer) {
  TempDir dir;
  FakePeer peer("127.0.0.1");
  peer.on(Request::Status::kOp, FakePeer::Action::reply(Response::NodeStatus{}));
  const MemberList members = {{"me:1", "me:1"}, {peer.address(), peer.address()}};
  auto node = node_in(dir.path, cfg("me:1", members));
  ASSERT_TRUE(node);
  // Asks without probing. A missing row records a failure besides returning 0, so it cannot pass
  // for a peer with nothing waiting.
  auto waiting = [&] {
    for (const auto& r : node->peer_stats(false)) {
      if (r.id == peer.address()) return r.hints_pending;
    }
    ADD_FAILURE() << "no row for the peer";
    return std::uint64_t{0};
  };
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
  // The hints stored past the memory queue's cap go to the log, so this is the log's share of the
  // total.
  const std::uint64_t in_log = 2500;
  const std::uint64_t total = replication::kHintQueueCap + in_log;
  // The hints share one millisecond and differ in the second part of the stamp, so no two carry
  // the same one.
  for (std::uint64_t i = 0; i < total; ++i) {
    const std::string key = "k" + std::to_string(i);
    node->store_hint(peer.address(), "t", Bytes(key.begin(), key.end()),
                     replication::WriteOp::put(Bytes{1}), Hlc{now, static_cast<std::uint32_t>(i)});
  }
  EXPECT_EQ(waiting(), total);
  EXPECT_EQ(node->stats().hints_pending, total);

  // The memory replay's batch is refused slowly; the first batch of the log is taken, the rest
  // refused.
  peer.on_next(Request::Batch::kOp,
               FakePeer::Action::reply(Response::Err{"busy: engine write-locked, retry"},
                                       std::chrono::milliseconds(500)));
  peer.on_next(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  peer.on(Request::Batch::kOp, FakePeer::Action::busy());
  // Runs on its own thread so that the count can be read while the peer holds back its first reply
  // for 500 ms.
  std::thread replay([&] { node->flush_hints(); });
  auto batches_sent = [&] {
    std::size_t n = 0;
    for (const auto& r : peer.received()) n += std::holds_alternative<Request::Batch>(r.kind);
    return n;
  };
  // Waits up to 1000 x 5 ms for the first batch to arrive. Only then have its hints left the queue
  // with their outcome open, the state the next count is about.
  for (int i = 0; i < 1000 && batches_sent() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(batches_sent(), 1u);
  EXPECT_EQ(waiting(), total);  // the memory batch is still unanswered
  replay.join();
  // Exactly one batch was acknowledged, so only its hints leave the total; the refused ones count
  // as waiting again.
  const std::uint64_t left = total - replication::kReplayBatch;
  EXPECT_EQ(waiting(), left);
  EXPECT_EQ(node->stats().hints_pending, left);

  // A restart keeps only the log, all of it counted.
  node->shutdown();
  // Lets go of the old node before the same directory is opened again.
  node.reset();
  node = node_in(dir.path, cfg("me:1", members));
  ASSERT_TRUE(node);
  // The hints held in memory are gone with the old node. What remains is the 2500 logged ones less
  // the batch the peer took.
  EXPECT_EQ(waiting(), in_log - replication::kReplayBatch);
  EXPECT_EQ(node->stats().hints_pending, in_log - replication::kReplayBatch);
  node->shutdown();
}

// A loopback listener that never accepts: the kernel completes the connection and takes the
// request, and no answer ever comes, as from a member that hangs.
std::string silent_address(const kvoril_net::testing::Listener& l) {
  return "127.0.0.1:" + std::to_string(l.port);
}

// Gives the topology file and the configuration the same members, so each peer's row is both in
// the ring and configured. Every id doubles as its address. Null means that the file could not be
// written or the node not made.
std::shared_ptr<Node> node_with_ring(const fs::path& dir, const std::vector<std::string>& peers) {
  MemberList ring = {{"me:1", "me:1"}};
  for (const auto& p : peers) ring.emplace_back(p, p);
  if (!write_topology(dir, TopologyFile{2, ring})) return nullptr;
  return node_in(dir, cfg("me:1", ring));
}

// Every peer is probed at once: two peers that answer only once both have been asked are both
// heard. One after another, the first would wait in vain for the second and be given up.
TEST(NodeStats, ProbesAskEveryPeerAtOnce) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t asked = 0;
  // Each reply waits until both peers have been asked and reports epoch 2 if that happened. The
  // wait of 600 ms is shorter than the probe limit of 800 ms, so with probes in turn the first
  // peer would still answer, but with epoch 1, and the epoch check would fail.
  auto meet = [&](const Request&) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    // The peer asked second finds the condition already true and answers at once; its notify wakes
    // the first.
    const bool met = cv.wait_for(lock, std::chrono::milliseconds(600), [&] { return asked >= 2; });
    return Response{Response::NodeStatus{.epoch = met ? 2u : 1u}};
  };
  FakePeer a("127.0.0.1"), b("127.0.0.1");
  a.on(Request::Status::kOp, FakePeer::Action::answer_with(meet));
  b.on(Request::Status::kOp, FakePeer::Action::answer_with(meet));
  auto node = node_with_ring(dir.path, {a.address(), b.address()});
  ASSERT_TRUE(node);
  const auto rows = node->peer_stats(true);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.reachable, true) << r.id;
    EXPECT_EQ(r.epoch, 2u) << r.id;
  }
  node->shutdown();
}

// Two peers that never answer cost the status call one probe's wait, not one each, and a peer
// that answers slowly but within the probe's limit is still heard.
TEST(NodeStats, TwoSilentPeersCostOneProbe) {
  TempDir dir;
  kvoril_net::testing::Listener silent_a, silent_b;
  FakePeer slow("127.0.0.1");
  // 500 ms lies within the probe limit, so this peer must be heard although two others are timing
  // out beside it.
  slow.on(Request::Status::kOp, FakePeer::Action::reply(Response::NodeStatus{.epoch = 2},
                                                        std::chrono::milliseconds(500)));
  auto node = node_with_ring(dir.path, {silent_address(silent_a), silent_address(silent_b), slow.address()});
  ASSERT_TRUE(node);
  const auto t0 = std::chrono::steady_clock::now();
  const auto rows = node->peer_stats(true);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Asked in turn, the two silent peers alone would take 2 x 800 = 1600 ms. Side by side all three
  // need about 800 ms, which leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  std::map<std::string, PeerStat> by_id;
  for (const auto& r : rows) by_id[r.id] = r;
  EXPECT_EQ(by_id[silent_address(silent_a)].reachable, false);
  EXPECT_EQ(by_id[silent_address(silent_b)].reachable, false);
  EXPECT_EQ(by_id[slow.address()].reachable, true);
  EXPECT_EQ(by_id[slow.address()].epoch, 2u);
  node->shutdown();
}

TEST(NodeStats, ProbesHoldNoHintOrAckLock) {
  TempDir dir;
  FakePeer slow("127.0.0.1");
  slow.on(Request::Status::kOp, FakePeer::Action::reply(Response::NodeStatus{},
                                                        std::chrono::milliseconds(400)));
  auto node = node_in(dir.path, cfg("me:1", {{"me:1", "me:1"}, {slow.address(), slow.address()}}));
  ASSERT_TRUE(node);
  std::thread prober([&] { node->peer_stats(true); });
  while (slow.received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A writer recording a hint and an acknowledgement gets in while the probe waits.
  const auto t0 = std::chrono::steady_clock::now();
  // The request has reached the peer by now and its reply is 400 ms away, so the probe is under
  // way when these locks are taken.
  node->hints.lock()->operator[](slow.address()).emplace_back();
  (*node->acked.lock())[slow.address()] = Hlc{1, 0};
  // Half the reply's delay: a probe holding either lock would keep this thread waiting for most of
  // the 400 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  prober.join();
  node->shutdown();
}

TEST(NodeStats, PoisonedLocksStopWithTheirNames) {
  TempDir dir;
  auto node = node_in(dir.path, cfg("me:1", {{"me:1", "me:1"}}));
  ASSERT_TRUE(node);
  // The exception leaves the block while the guard is alive, as when a writer dies holding the
  // lock. That poisons the hint queues, and the catch lets the test go on.
  try {
    auto q = node->hints.lock();
    throw base::ThreadStop("writer died");
  } catch (const base::ThreadStop&) {
  }
  // The snapshot reads the topology first, which still works, and then stops at the hint queues.
  try {
    (void)node->stats();
    ADD_FAILURE() << "no stop";
  } catch (const base::ThreadStop& e) {
    EXPECT_STREQ(e.what(), "hints lock");
  }
  // The hint queues are still poisoned. The topology is named because peer_stats takes that lock
  // first.
  testing::poison(node->topo());
  try {
    (void)node->peer_stats(false);
    ADD_FAILURE() << "no stop";
  } catch (const base::ThreadStop& e) {
    EXPECT_STREQ(e.what(), "topo lock");
  }
}

// Only the uptime is set, so the number tells which of a peer's replies a row came from.
std::string host_json(std::uint64_t uptime) {
  host::HostStats s;
  s.uptime_secs = uptime;
  return host::host_stats_to_json(s);
}

TEST(NodeHostStats, CacheBridgesAMissedProbeFor120Seconds) {
  TempDir dir;
  FakePeer peer("127.0.0.1");
  FakePeer never("127.0.0.1");
  // The reply arrives but does not parse, which counts as a miss. With no earlier sample there is
  // nothing to serve and nothing to log.
  never.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(Response::HostStats{"{nope"}));
  peer.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(Response::HostStats{host_json(77)}));
  auto node = node_in(dir.path, cfg("me:1", {{"me:1", "me:1"},
                                               {peer.address(), peer.address()},
                                               {never.address(), never.address()}}));
  ASSERT_TRUE(node);
  // Must match the log text in stats.cc character for character, as the lines are counted by plain
  // search.
  const std::string missed = "kvoril: peer " + peer.address() +
                             " missed a stats probe — serving cached stats until it answers or 120s pass";
  const std::string again = "kvoril: peer " + peer.address() + " answering probes again";
  auto count = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
    return n;
  };
  // One fixed start is passed in with offsets, so 130 seconds of cache age go by without any
  // waiting.
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;

  ::testing::internal::CaptureStderr();
  auto rows = node->cluster_host_stats_at(t0);
  ASSERT_EQ(rows.size(), 3u);
  // This node comes first and the peers follow in member order, so the checks below can use fixed
  // indexes.
  EXPECT_EQ(rows[0].first, "me:1");
  ASSERT_TRUE(rows[0].second.has_value());
  EXPECT_EQ(rows[1].first, peer.address());
  ASSERT_TRUE(rows[1].second.has_value());
  EXPECT_EQ(rows[1].second->uptime_secs, 77u);
  EXPECT_EQ(rows[1].second->stale_secs, 0u);
  EXPECT_FALSE(rows[2].second.has_value());  // never answered readably: no sample, no line

  // Replaces the peer's standing reply, so from here its probes go unanswered.
  peer.on(Request::HostStatsProbe::kOp, FakePeer::Action::drop());
  rows = node->cluster_host_stats_at(t0 + seconds(30));
  ASSERT_TRUE(rows[1].second.has_value());
  EXPECT_EQ(rows[1].second->uptime_secs, 77u);
  EXPECT_EQ(rows[1].second->stale_secs, 30u);
  rows = node->cluster_host_stats_at(t0 + seconds(60));
  ASSERT_TRUE(rows[1].second.has_value());
  // 60, not 30: a miss leaves the stored time alone, so the age still runs from the last real
  // answer.
  EXPECT_EQ(rows[1].second->stale_secs, 60u);
  // Exactly 120 s is already outside the window, so the row loses its sample.
  rows = node->cluster_host_stats_at(t0 + seconds(120));
  EXPECT_FALSE(rows[1].second.has_value());
  peer.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(Response::HostStats{host_json(88)}));
  // The expired entry still remembers that the peer had stopped answering, so this answer logs the
  // return line.
  rows = node->cluster_host_stats_at(t0 + seconds(130));
  ASSERT_TRUE(rows[1].second.has_value());
  EXPECT_EQ(rows[1].second->uptime_secs, 88u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Misses at 30, 60 and 120 s leave a single line, since only the change from answering to not
  // answering is logged.
  EXPECT_EQ(count(log, missed), 1u) << log;
  EXPECT_EQ(count(log, again), 1u) << log;
  EXPECT_EQ(log.find(never.address()), std::string::npos) << log;
  node->shutdown();
}

TEST(NodeHostStats, SingleMemberSendsNothing) {
  TempDir dir;
  auto node = node_in(dir.path, cfg("me:1", {{"me:1", "me:1"}}));
  ASSERT_TRUE(node);
  const auto rows = node->cluster_host_stats();
  // With no peers no worker is started, and the only row is this node's own sample.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "me:1");
  EXPECT_TRUE(rows[0].second.has_value());
  node->shutdown();
}

TEST(NodeOomReset, AddressesMembersAndReportsEachFailure) {
  TempDir dir;
  FakePeer ok("127.0.0.1");
  ok.on(Request::ResetOomCounter::kOp, FakePeer::Action::reply(Response::Counter{2}));
  FakePeer refusing("127.0.0.1");
  // The peer refuses with a text of its own, which must reach the row unchanged.
  refusing.on(Request::ResetOomCounter::kOp, FakePeer::Action::busy("reset oom counter: disk full"));
  FakePeer odd("127.0.0.1");
  // A valid reply of the wrong kind; the row must name what came instead.
  odd.on(Request::ResetOomCounter::kOp, FakePeer::Action::reply(Response::Pong{}));
  const std::string gone = "127.0.0.1:1";
  const MemberList members = {{"me:1", "me:1"},
                              {ok.address(), ok.address()},
                              {refusing.address(), refusing.address()},
                              {odd.address(), odd.address()},
                              {gone, gone}};
  auto node = node_in(dir.path, cfg("me:1", members));
  ASSERT_TRUE(node);

  auto unknown = node->reset_oom_counters("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no cluster member named 'nope' (members: me:1, " + ok.address() +
                                 ", " + refusing.address() + ", " + odd.address() + ", " + gone +
                                 ")");
  // The name is checked against the member list first, so a mistyped one resets nothing anywhere.
  EXPECT_TRUE(ok.received().empty());

  auto own = node->reset_oom_counters("me:1");
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].first, "me:1");
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>((*own)[0].second));
  // The node's own reset leaves a file under its data directory.
  EXPECT_TRUE(fs::exists(dir.path / "runtime" / "oom_kills_baseline"));
  // Naming one member must leave the others alone, so the peer has still received nothing.
  EXPECT_TRUE(ok.received().empty());

  auto all = node->reset_oom_counters(std::nullopt);
  ASSERT_TRUE(all);
  // One row for each member in list order, failures included: an early failure does not cut the
  // list short.
  ASSERT_EQ(all->size(), 5u);
  using Row = Node::OomResetRow;
  EXPECT_EQ((*all)[0].first, "me:1");
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>((*all)[0].second));
  EXPECT_EQ((*all)[1], (Row{ok.address(), std::uint64_t{2}}));
  EXPECT_EQ((*all)[2], (Row{refusing.address(), std::string("reset oom counter: disk full")}));
  EXPECT_EQ((*all)[3], (Row{odd.address(), std::string("unexpected reply: Pong")}));
  EXPECT_EQ((*all)[4].first, gone);
  const auto* failure = std::get_if<std::string>(&(*all)[4].second);
  ASSERT_NE(failure, nullptr);
  // Only the prefix is compared, since the rest is the connection error's own wording.
  EXPECT_TRUE(failure->starts_with("unreachable: ")) << *failure;
  node->shutdown();
}

}  // namespace
}  // namespace kvoril_cluster::node
