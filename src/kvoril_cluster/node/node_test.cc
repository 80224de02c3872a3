/*
 * Tests the node from outside: topology text and files, bulk permit counts, text helpers, and
 * whole nodes built over a database in a temporary directory. Node tests go through make_node,
 * which opens the database and hands its ownership to Node::create; a failure at either step is
 * recorded in gtest and comes back as null, so callers assert on the pointer before using it.
 * Files a node should find at start are written before it is created. The thread starter installed
 * by the last test and its counter outlive that test, while the other fixtures are local to one
 * test.
 */
#include "kvoril_cluster/node/node.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/ops/stats.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each id equals its address, so id lookups and address lookups expect the same strings. The order
// matters too: members_snapshot and member_ids are compared without sorting.
const MemberList kSeeds = {{"127.1.0.1:7001", "127.1.0.1:7001"},
                           {"127.1.0.2:7001", "127.1.0.2:7001"},
                           {"127.1.0.3:7001", "127.1.0.3:7001"}};

NodeConfig config_for(const NodeId& id, MemberList members = kSeeds) {
  return testing::config_for(id, std::move(members));
}

// ADD_FAILURE records the error without leaving the test, so the null return is what tells the
// caller to stop.
std::unique_ptr<Database> open_db(const fs::path& dir) {
  auto db = Database::open_with_options(dir, {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  return std::move(*db);
}

// The TempDir must be declared before the returned handle: locals are destroyed in reverse order,
// so the handle goes before the directory it works in.
std::shared_ptr<Node> make_node(const fs::path& dir, NodeConfig config) {
  auto db = open_db(dir);
  if (!db) return nullptr;
  auto node = Node::create(std::move(db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  return *node;
}

// Parent directories are created because a test may fill a subdirectory before any node has run
// there. Binary mode keeps the bytes exact, and the temporary stream closes at the end of the
// statement, so the file can be read right after.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(TopologyText, ReadsAsTheReaderRulesSay) {
  using M = MemberList;
  struct Case {
    std::string text;
    std::optional<TopologyFile> want;
  };
  // Blank lines are skipped and member lines trimmed, but a member is split at its first space
  // only, so a doubled space leaves one in front of the address. The epoch may have spaces around
  // it and a single plus, and must fit 64 bits. One bad member line, or no member at all, rejects
  // the whole text.
  const std::vector<Case> cases = {
      {"5\n\n  a:1 a:1  \n", TopologyFile{5, M{{"a:1", "a:1"}}}},
      {"5\na:1  a:1\n", TopologyFile{5, M{{"a:1", " a:1"}}}},
      {"+5\na:1 a:1\n", TopologyFile{5, M{{"a:1", "a:1"}}}},
      {" 3 \na:1 a:1\nb:1 b:1", TopologyFile{3, M{{"a:1", "a:1"}, {"b:1", "b:1"}}}},
      {"3\r\na:1 a:1\r\nb:1 b:2\r\n", TopologyFile{3, M{{"a:1", "a:1"}, {"b:1", "b:2"}}}},
      {"18446744073709551615\na b\n", TopologyFile{UINT64_MAX, M{{"a", "b"}}}},
      {"-5\na:1 a:1\n", std::nullopt},
      {"5x\na:1 a:1\n", std::nullopt},
      {"+\na:1 a:1\n", std::nullopt},
      {"++5\na:1 a:1\n", std::nullopt},
      {"123456789012345678901\na:1 a:1\n", std::nullopt},  // 21 digits
      {"18446744073709551616\na b\n", std::nullopt},       // 2^64
      {"\na:1 a:1\n", std::nullopt},
      {"5\na:1\n", std::nullopt},
      {"5\na:1 a:1\nb:1\n", std::nullopt},
      {"7\n", std::nullopt},
      {"7\n\n   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_topology(c.text), c.want) << "text: " << c.text;
  }
}

TEST(TopologyText, WrittenFileReadsBackAndLeftoverTmpIsIgnored) {
  TempDir dir;
  const TopologyFile file{3, {{"a:1", "a:1"}, {"b:1", "b:1"}}};
  ASSERT_TRUE(write_topology(dir.path, file));
  std::ifstream in(dir.path / "topology");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "3\na:1 a:1\nb:1 b:1\n");
  EXPECT_FALSE(fs::exists(dir.path / "topology.tmp"));
  EXPECT_EQ(read_topology(dir.path), file);
  // A crash between the temporary write and the rename leaves the old file in charge.
  write_file(dir.path / "topology.tmp", "9\nz:1 z:1\n");
  EXPECT_EQ(read_topology(dir.path), file);
  // The temporary file from the step above is still there and well formed, so an empty result also
  // shows that an unreadable topology does not fall back to it.
  write_file(dir.path / "topology", "4\n\xff\xfe a\n");  // not UTF-8
  EXPECT_EQ(read_topology(dir.path), std::nullopt);
}

// Half the processors, rounded down and kept within 1 to 4: 7 gives 3, 16 would give 8 and is cut
// to 4, and 0 is raised to 1. An unknown count gives 2.
TEST(BulkPermits, FollowTheProcessorCount) {
  EXPECT_EQ(bulk_permits(std::nullopt), 2u);
  EXPECT_EQ(bulk_permits(0), 1u);
  EXPECT_EQ(bulk_permits(1), 1u);
  EXPECT_EQ(bulk_permits(2), 1u);
  EXPECT_EQ(bulk_permits(6), 3u);
  EXPECT_EQ(bulk_permits(7), 3u);
  EXPECT_EQ(bulk_permits(8), 4u);
  EXPECT_EQ(bulk_permits(16), 4u);
}

// Run by CTest under `taskset -c 0` with KVORIL_EXPECT_CPUS=1; here it checks the mask.
TEST(BulkPermits, CountTheProcessorsThisProcessMayUse) {
  // With the variable set, the count is checked against a number from outside the process, not
  // just against the mask read below.
  if (const char* want = std::getenv("KVORIL_EXPECT_CPUS")) {
    ASSERT_EQ(available_cpus(), static_cast<unsigned>(std::atoi(want)));
  }
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  ASSERT_EQ(available_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
  // The single processor is picked from the current mask, since one outside the allowed set could
  // make sched_setaffinity fail.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &saved)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const auto cpus = available_cpus();
  // The mask is restored before the count is checked, so a failed expectation cannot leave later
  // tests, or threads they start, on one processor.
  sched_setaffinity(0, sizeof(saved), &saved);
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(bulk_permits(cpus), 1u);
}

TEST(NodeText, MemoryBreakdownAndFileNames) {
  EXPECT_EQ(memory_breakdown_text(std::nullopt, std::nullopt), "");
  // Sizes are cut to whole units of 2^20 bytes, so the 7 extra bytes vanish and 5 is printed.
  EXPECT_EQ(memory_breakdown_text(std::pair<std::uint64_t, std::uint64_t>{(5u << 20) + 7, 3u << 20},
                                  std::nullopt),
            " (anon 5 MB, file 3 MB)");
  EXPECT_EQ(memory_breakdown_text(std::pair<std::uint64_t, std::uint64_t>{0, 0}, "jemalloc: x"),
            " (anon 0 MB, file 0 MB) [jemalloc: x]");
  EXPECT_EQ(memory_breakdown_text(std::nullopt, "jemalloc: x"), " [jemalloc: x]");

  // Dots, dashes, colons and non-ASCII characters each become one underscore, counted by character
  // and not by byte: the four-byte character and the dash below give two. Different ids can
  // therefore end up with the same form.
  EXPECT_EQ(sanitize_node_id("node-1.eu"), "node_1_eu");
  EXPECT_EQ(sanitize_node_id("n\xc5\x93ud"), "n_ud");  // nœud: one "_" per character
  EXPECT_EQ(sanitize_node_id("127.0.0.1:7001"), "127_0_0_1_7001");
  EXPECT_EQ(sanitize_node_id("\xf0\x9f\x90\x9f-A"), "__A");
}

TEST(Node, StartsFromTheSeedsWithoutAUsableTopologyFile) {
  struct Case {
    std::optional<std::string> file;
    std::uint64_t epoch;
    std::size_t members;
  };
  // A missing or rejected file gives epoch 0 and the three seeds. A valid one replaces the seeds
  // entirely, so the last case has two members, not a merge with the configured three.
  const std::vector<Case> cases = {
      {std::nullopt, 0, 3},
      {"7\n", 0, 3},
      {"5\na:1\n", 0, 3},
      {"-5\na:1 a:1\n", 0, 3},
      {"4\n127.1.0.1:7001 127.1.0.1:7001\n127.1.0.9:7001 127.1.0.9:7001\n", 4, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir.path / "topology", *c.file);
    auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->current_epoch(), c.epoch) << c.file.value_or("(none)");
    EXPECT_EQ(node->member_ids().size(), c.members);
    EXPECT_EQ(node->member_count(), c.members);
    node->shutdown();
  }
}

TEST(Node, AccessorsAndMemberQueries) {
  TempDir dir;
  auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id(), "127.1.0.1:7001");
  EXPECT_EQ(node->data_dir(), dir.path);
  EXPECT_EQ(node->member_ids(),
            (std::vector<NodeId>{"127.1.0.1:7001", "127.1.0.2:7001", "127.1.0.3:7001"}));
  EXPECT_EQ(node->members_snapshot(), kSeeds);
  // Peers are sorted first, so the test does not depend on the order in which they are returned.
  auto peers = node->peer_addrs();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"127.1.0.2:7001", "127.1.0.3:7001"}));
  EXPECT_EQ(node->peers_with_ids().size(), 2u);
  EXPECT_EQ(node->peer_addr("127.1.0.2:7001"), "127.1.0.2:7001");
  EXPECT_EQ(node->peer_addr("127.1.0.1:7001"), std::nullopt);  // itself
  EXPECT_EQ(node->peer_addr("nobody"), std::nullopt);
  EXPECT_EQ(node->bulk_gate.lock()->max, bulk_permits(available_cpus()));
  EXPECT_EQ(node->disk_hints.load(), 0u);
  ASSERT_TRUE(node->db_stats(false));

  // A node missing from its own member list: not among the ids, but counted, and every member
  // is a peer.
  TempDir other;
  auto outsider = make_node(other.path, config_for("127.1.0.7:7001"));
  ASSERT_TRUE(outsider);
  EXPECT_EQ(outsider->member_ids().size(), 3u);
  EXPECT_EQ(outsider->member_count(), 4u);
  EXPECT_EQ(outsider->peer_addrs().size(), 3u);
}

TEST(Node, BoundedReadGivesUpWhileAWriterHoldsTheDatabase) {
  TempDir dir;
  auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
  ASSERT_TRUE(node);
  {
    // The guard is held by the same thread that calls db_stats, so an unbounded read there would
    // hang the test.
    auto writer = node->db().write();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(node->db_stats(false));
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the read really waits before giving up; the upper one is loose to
    // tolerate a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  EXPECT_TRUE(node->db_stats(false));
}

TEST(Node, LocalLockLetsAWaitingWriterInBeforeNewReaders) {
  TempDir dir;
  auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
  ASSERT_TRUE(node);
  auto reader = node->db().read();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto w = node->db().write();
    wrote = true;
  });
  // Once the writer waits, a new reader is not let in ahead of it.
  bool blocked = false;
  // Nothing signals that the writer has queued, so the loop polls for up to 200 rounds of 5 ms,
  // about one second.
  for (int i = 0; i < 200 && !blocked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Two layers are returned: the outer one fails on a poisoned lock, the inner one is empty when
    // the lock cannot be had now. A guard obtained here is dropped at the end of the round.
    auto now = node->db().read_now();
    ASSERT_TRUE(now);
    blocked = !now->has_value();
  }
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(wrote.load());
  { auto released = std::move(reader); }
  // The reader's guard was moved into the block above and released at its closing brace; without
  // that the writer could never finish and the join would hang.
  writer.join();
  EXPECT_TRUE(wrote.load());
}

TEST(Node, InheritedHintLogsAreNoted) {
  TempDir dir;
  // The file name is the peer's id in its sanitized form, and it must exist before creation for
  // the new node to find it.
  write_file(dir.path / "hints" / "127_1_0_2_7001.hintlog", "x");
  auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->disk_hints.load(), 1u);
}

// Both ids sanitize to a_1, so files named after a member, such as hint logs, would collide.
// Creation fails with a message instead.
TEST(Node, MembersSharingAFileNameFormAreRefused) {
  TempDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  auto node = Node::create(std::move(db), config_for("a.1", {{"a.1", "a.1"}, {"a-1", "a-1"}}));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), "cluster members a.1 and a-1 have the same file-name form a_1");
}

// The duty percentage is held within 1 to 90, and a base interval of 0 seconds is raised to 1.
TEST(Node, SettingsAreClamped) {
  TempDir dir;
  auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
  ASSERT_TRUE(node);
  node->set_bootstrap_duty_pct(0);
  EXPECT_EQ(node->bootstrap_duty_pct.load(), 1u);
  node->set_bootstrap_duty_pct(95);
  EXPECT_EQ(node->bootstrap_duty_pct.load(), 90u);
  node->set_bootstrap_duty_pct(40);
  EXPECT_EQ(node->bootstrap_duty_pct.load(), 40u);
  EXPECT_EQ(node->ae.base_secs.load(), 60u);
  node->set_anti_entropy_pacing(0, 600, true);
  EXPECT_EQ(node->ae.base_secs.load(), 1u);
  EXPECT_EQ(node->ae.max_secs.load(), 600u);
  EXPECT_TRUE(node->ae.adaptive.load());
}

// Atomic because node threads add to it while the test thread reads it.
std::atomic<int> ended{0};

// The starter stays installed for the rest of the process: every later node gets the thread.
TEST(Node, ShutdownJoinsTheStartedThreads) {
  set_thread_starter(NodeThread::MaintenanceWorker, [](std::weak_ptr<Node> weak) {
    return std::thread([weak] {
      // Only a weak pointer is kept between rounds, so the thread does not own the node for its
      // whole life. The loop ends when the node is gone or wait_running reports that it stopped.
      while (auto node = weak.lock()) {
        if (!node->wait_running(std::chrono::milliseconds(100))) break;
      }
      ended.fetch_add(1);
    });
  });
  TempDir dir;
  auto node = make_node(dir.path, config_for("127.1.0.1:7001"));
  ASSERT_TRUE(node);
  const int before = ended.load();
  node->shutdown();
  // Read straight after shutdown returns, with no waiting: the count can be relied on only because
  // shutdown joined the thread.
  EXPECT_EQ(ended.load(), before + 1);
  node->shutdown();  // a second one does nothing
}

}  // namespace
}  // namespace kvoril_cluster::node
