/*
 * Tests the repair threads against a real node in a temporary directory, fake peers that give
 * scripted answers to probes and pings, and hooks that record instead of acting. Script supplies
 * the clock, the sleeps, the log and the pass, so a cycle with 900 s of pauses ends at once and
 * its durations are exact. The cycle and catch-up tests run through those hooks, then check the
 * recorded lines and sleeps along with the node's counters and pacing. The placement test is the
 * exception: it uses real threads, real passes and the node's own repair slot.
 */
#include "kvoril_cluster/repair/ae_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_auth/crypto.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/repair/repair.h"

namespace kvoril_cluster::repair {
namespace {

namespace fs = std::filesystem;
using internode::Request;
using internode::Response;
using kvoril_cluster::testing::FakePeer;
using node::testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Builds a node whose members are itself and the given peers, each with its address as its id; no
// peers gives a cluster of one. The topology goes into the directory before the database opens
// there and the node is made. A failed step reports the error and returns null, so callers must
// check before using the node.
std::shared_ptr<Node> node_with_peers(const fs::path& dir, const std::vector<std::string>& peers) {
  const std::string self = "127.0.0.1:7001";
  node::MemberList members{{self, self}};
  for (const auto& p : peers) members.emplace_back(p, p);
  if (!node::write_topology(dir, node::TopologyFile{1, members})) {
    ADD_FAILURE() << "topology";
    return nullptr;
  }
  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  auto config = node::testing::config_for(self, members);
  config.start_services = false;
  config.anti_entropy_interval_secs = 60;
  auto node = Node::create(std::move(*db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  return *node;
}

Response host_stats(bool repairing) {
  host::HostStats s;
  s.repairing = repairing;
  return Response::HostStats{host::host_stats_to_json(s)};
}

// Scripted hooks: passes answer from a list, each taking `took`; sleeps and lines are recorded.
struct Script {
  // The nth pass takes the nth entry; once the list runs out, passes succeed with 0 rows, so an
  // empty list means convergence.
  std::vector<std::expected<std::uint64_t, kvoril_engine::EngineError>> outcomes;
  std::vector<bool> complete_after;  // last_repair_complete set by each pass, when given
  seconds took{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> lines;
  int passes = 0;
  // Only a pass moves this clock, by exactly `took`; recorded sleeps leave it alone, so durations
  // come out in whole seconds.
  Clock::time_point t = Clock::now();

  AeLoopHooks hooks(Node& node) {
    AeLoopHooks h;
    h.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      return true;
    };
    h.log = [this](const std::string& l) { lines.push_back(l); };
    h.now = [this] { return t; };
    h.pass = [this, &node]() -> std::expected<std::uint64_t, kvoril_engine::EngineError> {
      const std::size_t i = static_cast<std::size_t>(passes++);
      t += took;
      // Set before the pass returns, as the catch-up reads the flag right afterwards. Passes
      // beyond the list leave it as it was.
      if (i < complete_after.size()) node.last_repair_complete = complete_after[i];
      return i < outcomes.size() ? outcomes[i]
                                 : std::expected<std::uint64_t, kvoril_engine::EngineError>(0);
    };
    h.allocator_suffix = [] {
      return std::string(" [jemalloc: allocated 1 MB, resident 2 MB, retained 3 MB]");
    };
    return h;
  }
};

TEST(AntiEntropyLoop, StaggerIsTheIdsFnv1aHashModuloTheInterval) {
  // Modulo the largest 64-bit value leaves any smaller hash as it is, so the whole hash can be
  // compared and not just a remainder.
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // The published FNV-1a 64 values of these texts.
  EXPECT_EQ(ae_stagger_secs("", kAll), 0xcbf29ce484222325ULL);
  EXPECT_EQ(ae_stagger_secs("a", kAll), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(ae_stagger_secs("foobar", kAll), 0x85944171f73967e8ULL);
  EXPECT_EQ(ae_stagger_secs("foobar", 60), 0x85944171f73967e8ULL % 60);
  EXPECT_EQ(ae_stagger_secs("foobar", 0), 0u);  // an interval of 0 counts as 1
}

TEST(AntiEntropyLoop, ASingleMemberRunsNoPassAndRelaxesThePace) {
  TempDir dir;
  auto node = node_with_peers(dir.path, {});
  ASSERT_TRUE(node);
  // Starts the pace at 60 s; each single-member cycle stretches it by half, 60 to 90 to 135, which
  // is the figure checked below.
  node->ae.configure(60, 0, true);
  Script s;
  const auto h = s.hooks(*node);
  ASSERT_TRUE(anti_entropy_cycle(*node, h));
  ASSERT_TRUE(anti_entropy_cycle(*node, h));
  EXPECT_EQ(s.passes, 0);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(node->ae.current_secs.load(), 135u);
  EXPECT_GT(node->ae.last_pass_unix_ms.load(), 0u);
  node->shutdown();
}

TEST(AntiEntropyLoop, PressureDefersOrSlowsThePass) {
  TempDir dir;
  FakePeer peer("127.0.0.2");
  peer.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(false)));
  auto node = node_with_peers(dir.path, {peer.address()});
  ASSERT_TRUE(node);
  struct Case {
    bool disk_block, shedding;
    std::uint64_t used;
    std::vector<std::string> lines;
    int passes;
  };
  // A disk block gives state 3, shedding state 2; both defer. With a limit of 1000, 751 in use is
  // elevated and 750 is not, so the edge lies just past three quarters.
  const Case cases[] = {
      {true,
       false,
       0,
       {"kvoril: anti-entropy deferred — node under pressure (iwm state 3), retrying next "
        "interval"},
       0},
      {false,
       true,
       0,
       {"kvoril: anti-entropy deferred — node under pressure (iwm state 2), retrying next "
        "interval"},
       0},
      {false,
       false,
       751,
       {"kvoril: anti-entropy pacing at 250 ms/step — node is elevated",
        "kvoril: anti-entropy pass starting"},
       1},
      {false, false, 750, {"kvoril: anti-entropy pass starting"}, 1},
  };
  std::uint64_t deferred = 0;
  for (const auto& c : cases) {
    node->disk_guard.blocked = c.disk_block;
    node->memory_guard.over = c.shedding;
    node->memory_guard.limit = 1000;
    node->memory_guard.used = c.used;
    Script s;
    ASSERT_TRUE(anti_entropy_cycle(*node, s.hooks(*node)));
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(s.passes, c.passes);
    if (c.passes == 0) ++deferred;
    EXPECT_EQ(node->counters.ae_deferred.load(), deferred);
  }
  node->shutdown();
}

TEST(AntiEntropyLoop, APeerMidPassDelaysThePassByPausedSweepsAtMostTenTimes) {
  TempDir dir;
  FakePeer quiet("127.0.0.2"), busy("127.0.0.3");
  quiet.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(false)));
  busy.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(false)));
  // Two busy answers come ahead of the standing one: sweeps one and two pause, the third finds
  // nobody mid-pass and the pass runs.
  for (int i = 0; i < 2; ++i)
    busy.on_next(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(true)));
  auto node = node_with_peers(dir.path, {quiet.address(), busy.address()});
  ASSERT_TRUE(node);

  Script s;
  ASSERT_TRUE(anti_entropy_cycle(*node, s.hooks(*node)));
  ASSERT_EQ(s.sleeps.size(), 2u);
  // The jitter here comes from the process's own random source, so only its range can be checked:
  // 90 s give or take 18 s. Two pauses are at most 216 s, too few for the budget to trim.
  for (const auto pause : s.sleeps) {
    EXPECT_GE(pause, seconds(72));
    EXPECT_LE(pause, seconds(108));
  }
  EXPECT_EQ(std::count(s.lines.begin(), s.lines.end(),
                       "kvoril: anti-entropy deferred — a peer is mid-pass"),
            2);
  EXPECT_EQ(s.passes, 1);

  // A peer that stays mid-pass: ten sweeps, then the pass runs anyway.
  busy.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(true)));
  Script stays;
  ASSERT_TRUE(anti_entropy_cycle(*node, stays.hooks(*node)));
  EXPECT_EQ(stays.sleeps.size(), 10u);
  EXPECT_EQ(stays.passes, 1);

  // A peer that cannot answer the probe is not busy.
  busy.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(Response::Err{"no"}));
  EXPECT_FALSE(peer_is_mid_pass(*node));
  node->shutdown();
}

// The process's random source answering each request with the next of `values` (its bytes),
// or failing once they run out.
kvoril_auth::crypto::RandomSource values_source(
    std::function<std::optional<std::uint64_t>()> next) {
  return [next = std::move(next)](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    // Each value fills eight bytes. A pause asks for exactly eight, so it uses up one value, and
    // the value can be picked to give a known pause.
    for (std::size_t at = 0; at < out.size(); at += sizeof(std::uint64_t)) {
      const auto v = next();
      if (!v) return std::unexpected(std::string("no entropy"));
      // The last piece is cut to the room left, so a request that isn't a multiple of eight
      // doesn't write past its end.
      std::memcpy(out.data() + at, &*v, std::min(sizeof *v, out.size() - at));
    }
    return {};
  };
}

TEST(AntiEntropyLoop, BusyPeerPausesAreJitteredWithinTheSweepBudget) {
  TempDir dir;
  FakePeer busy("127.0.0.2");
  busy.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(true)));
  auto node = node_with_peers(dir.path, {busy.address()});
  ASSERT_TRUE(node);
  using ms = std::chrono::milliseconds;
  const ms budget = seconds(900);

  // A member whose pass cadence lines up with its peer's: each pause differs from the one
  // before, within 20 % of 90 s, and the ten together stay within ten plain pauses.
  std::mt19937_64 gen(7);
  {
    // The generator has a fixed seed, so the ten pauses are the same on each run and the check
    // that neighbours differ can't fail by chance. The block ends this source before the cases
    // below put in their own.
    kvoril_auth::crypto::ScopedRandomSource source(
        values_source([&]() -> std::optional<std::uint64_t> { return gen(); }));
    Script s;
    ASSERT_TRUE(anti_entropy_cycle(*node, s.hooks(*node)));
    ASSERT_EQ(s.sleeps.size(), 10u);
    EXPECT_EQ(s.passes, 1);
    ms waited{0};
    for (std::size_t i = 0; i < s.sleeps.size(); ++i) {
      if (i > 0) {
        EXPECT_NE(s.sleeps[i], s.sleeps[i - 1]) << "pause " << i;
      }
      EXPECT_LE(s.sleeps[i], seconds(108)) << "pause " << i;
      // Only what the budget trims may be shorter than the smallest jitter.
      if (waited + s.sleeps[i] < budget) {
        EXPECT_GE(s.sleeps[i], seconds(72)) << "pause " << i;
      }
      waited += s.sleeps[i];
    }
    EXPECT_LE(waited, budget);
  }

  // The edges of the jitter, and a source that fails (the plain pause).
  struct Case {
    std::string what;
    std::optional<std::uint64_t> value;
    std::vector<ms> sleeps;
  };
  // Eight pauses of 108 s make 864 s, leaving 36 s of the 900 for the ninth and nothing for the
  // tenth, which is still asked for as a sleep of 0.
  std::vector<ms> longest(8, seconds(108));
  longest.insert(longest.end(), {seconds(36), ms(0)});
  // The jitter is the value modulo 36001 less 18000 ms: 0 gives 90 - 18 = 72 s, 36000 gives 90 +
  // 18 = 108 s. Ten plain pauses use up the 900 s exactly, so none is cut.
  const Case cases[] = {
      {"the shortest pause", 0, std::vector<ms>(10, seconds(72))},
      {"the longest, trimmed to the budget", 36000, longest},
      {"no random bytes", std::nullopt, std::vector<ms>(10, seconds(90))},
  };
  for (const auto& c : cases) {
    kvoril_auth::crypto::ScopedRandomSource source(values_source([&] { return c.value; }));
    Script s;
    ASSERT_TRUE(anti_entropy_cycle(*node, s.hooks(*node)));
    EXPECT_EQ(s.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(s.passes, 1) << c.what;
  }
  node->shutdown();
}

TEST(AntiEntropyLoop, EachOutcomeIsLoggedCountedAndPaced) {
  TempDir dir;
  FakePeer peer("127.0.0.2");
  peer.on(Request::HostStatsProbe::kOp, FakePeer::Action::reply(host_stats(false)));
  auto node = node_with_peers(dir.path, {peer.address()});
  ASSERT_TRUE(node);
  node->ae.configure(60, 0, true);
  struct Case {
    std::expected<std::uint64_t, kvoril_engine::EngineError> outcome;
    std::int64_t took;
    std::string line;  // after "pass starting"; empty for none
    std::uint64_t current_after;
  };
  const std::string suffix = " [jemalloc: allocated 1 MB, resident 2 MB, retained 3 MB]";
  // The order matters, because the pace carries over from case to case: two converged passes
  // stretch 60 to 90 and 135, the failed one leaves 135, and 11000 reconciled rows bring it back
  // to 60. 59 s and 60 s sit on either side of the limit for a converged line.
  const Case cases[] = {
      {0, 59, "", 90},
      {0, 60, "kvoril: anti-entropy pass converged (took 60s)" + suffix, 135},
      {std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned")), 3,
       "kvoril: anti-entropy pass failed after 3s: cluster error: local lock poisoned", 135},
      {11000, 4, "kvoril: anti-entropy reconciled 11000 rows in 4s" + suffix, 60},
  };
  for (const auto& c : cases) {
    Script s;
    s.outcomes = {c.outcome};
    s.took = seconds(c.took);
    ASSERT_TRUE(anti_entropy_cycle(*node, s.hooks(*node)));
    std::vector<std::string> want{"kvoril: anti-entropy pass starting"};
    if (!c.line.empty()) want.push_back(c.line);
    EXPECT_EQ(s.lines, want);
    EXPECT_EQ(node->ae.current_secs.load(), c.current_after) << c.line;
  }
  EXPECT_EQ(node->counters.ae_converged.load(), 2u);
  EXPECT_EQ(node->counters.ae_failed.load(), 1u);
  EXPECT_EQ(node->counters.ae_reconciled.load(), 1u);
  EXPECT_EQ(node->counters.ae_rows_reconciled.load(), 11000u);
  EXPECT_EQ(node->ae.last_pass_secs.load(), 4u);
  const auto st = node->stats();
  EXPECT_EQ(st.ae_rows_reconciled, 11000u);
  EXPECT_EQ(st.ae_interval_secs, 60u);
  EXPECT_EQ(st.ae_last_pass_secs, 4u);
  node->shutdown();
}

TEST(StartupCatchUp, PassesUntilOneCompletesOrFifteenAttempts) {
  TempDir dir;
  FakePeer peer("127.0.0.2");
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  auto node = node_with_peers(dir.path, {peer.address()});
  ASSERT_TRUE(node);

  Script s;
  // Three attempts: a failure, a pass with rows that left the repair incomplete, and one that
  // completes and ends the loop with twelve attempts unused.
  s.outcomes = {std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned")), 7, 5};
  s.complete_after = {false, false, true};
  startup_catch_up(*node, s.hooks(*node));
  EXPECT_EQ(s.lines,
            (std::vector<std::string>{
                "kvoril: startup catch-up attempt 1 failed: cluster error: local lock poisoned",
                "kvoril: startup catch-up incomplete (7 rows; a peer was busy) — retrying",
                "kvoril: startup catch-up complete (5 rows reconciled)"}));
  EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>(3, seconds(2))));
  // The catch-up leaves the anti-entropy pacing and counters alone.
  EXPECT_EQ(node->counters.ae_reconciled.load() + node->counters.ae_converged.load(), 0u);

  // No peer answers a ping: no pass, fifteen attempts, no line.
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Err{"no"}));
  Script unanswered;
  startup_catch_up(*node, unanswered.hooks(*node));
  EXPECT_EQ(unanswered.passes, 0);
  EXPECT_EQ(unanswered.sleeps.size(), 15u);
  EXPECT_TRUE(unanswered.lines.empty());
  node->shutdown();

  // A single member ends at once.
  TempDir alone_dir;
  auto alone = node_with_peers(alone_dir.path, {});
  ASSERT_TRUE(alone);
  Script none;
  // Returns before the first pause, as there is no peer to catch up with.
  startup_catch_up(*alone, none.hooks(*alone));
  EXPECT_TRUE(none.sleeps.empty());
  alone->shutdown();
}

TEST(PlacementRepair, AtMostOneWaitsForTheSlot) {
  TempDir dir;
  auto node = node_with_peers(dir.path, {});
  ASSERT_TRUE(node);
  // Written by hand, so the spawned thread finds the slot taken and has to wait.
  node->repair_running = 1;  // a pass holds the slot
  EXPECT_TRUE(spawn_placement_repair(node));
  EXPECT_FALSE(spawn_placement_repair(node));
  EXPECT_FALSE(spawn_placement_repair(node));
  EXPECT_EQ(node->repair_passes.load(), 0u);
  node->repair_running = 0;
  // One deadline covers the three waiting loops, so a stuck thread fails the test instead of
  // hanging it.
  const auto deadline = Clock::now() + seconds(20);
  while (node->repair_passes.load() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(node->repair_passes.load(), 1u);  // the one started ran its pass
  // The pass counter goes up before the slot is released, so seeing the count isn't enough to know
  // the thread has let go.
  while (node->repair_running.load() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Cleared when the thread got the slot, not when its pass ended.
  EXPECT_FALSE(node->placement_repair_waiting.load());
  EXPECT_TRUE(spawn_placement_repair(node));  // the next may wait again
  while (node->repair_passes.load() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(node->repair_passes.load(), 2u);
  node->shutdown();
}

}  // namespace
}  // namespace kvoril_cluster::repair
