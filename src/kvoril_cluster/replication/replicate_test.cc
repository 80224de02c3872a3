// Replicated writes against scripted peers: the levels and their quorum texts, the first wave
// and the hand-off to the delivery worker, the batch fallback to single writes, and the worker's
// coalescing into bounded batches.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/replication/delivery.h"
#include "kvoril_cluster/replication/scatter.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::replication {
namespace {

using namespace std::chrono_literals;
using internode::Request;
using internode::Response;
using node::Node;
using testing_peer = kvoril_cluster::testing::FakePeer;
using kvoril_engine::exec::testing::row_of;

Bytes pk(std::int64_t id) {
  using kvoril_types::value::Value;
  return Value::from_array(kvoril_types::value::Array{Value::from_int(id)}).encode_key();
}

// ---- scatter ----

TEST(Scatter, EmptyAndSingleListsStartNoThread) {
  const std::vector<int> none;
  EXPECT_TRUE(scatter(none, [](const int&) { return 1; }).empty());
  const std::vector<int> one{7};
  const auto caller = std::this_thread::get_id();
  auto got = scatter(one, [&](const int& v) { return std::this_thread::get_id() == caller ? v : 0; });
  EXPECT_EQ(got, std::vector<int>{7});
  // A stop in the only worker reaches the caller as it is.
  try {
    scatter(one, [](const int&) -> int { throw base::ThreadStop("own text"); });
    FAIL() << "no stop";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "own text");
  }
}

TEST(Scatter, ResultsKeepListOrderWhateverOrderWorkersEnd) {
  const std::vector<int> items{1, 2, 3, 4};
  auto got = scatter(items, [](const int& v) -> std::optional<int> {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (5 - v)));
    if (v == 3) return std::nullopt;
    return v * 10;
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{10, 20, std::nullopt, 40}));
}

TEST(Scatter, AStoppedWorkerStopsTheCallerAfterEveryWorkerEnded) {
  const std::vector<int> items{1, 2, 3};
  std::atomic<bool> third_done{false};
  try {
    scatter(items, [&](const int& v) -> int {
      if (v == 2) throw base::ThreadStop("hints lock poisoned");
      if (v == 3) {
        std::this_thread::sleep_for(100ms);
        third_done.store(true);
      }
      return v;
    });
    FAIL() << "no stop";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "scatter worker panicked");
    EXPECT_TRUE(third_done.load());
  }
}

// ---- writes against scripted peers ----

constexpr std::string_view kSelf = "127.0.0.1:1";

// This node plus the given peers, with the table `t` pinned to [this node, peers...] in order,
// so that the test decides which replica is asked first. `pinned_self` false leaves this node
// out of the list.
struct Cluster {
  node::testing::TempDir dir;
  std::shared_ptr<Node> node;

  Cluster(const std::vector<std::string>& peers, bool pinned_self = true,
          bool empty_ring = false) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << db.error().to_string();
    auto st = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
    EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
    auto& def = (*db)->catalog_mut().tables.at("t");
    if (pinned_self) def.pinned_nodes.push_back(std::string(kSelf));
    for (const auto& p : peers) def.pinned_nodes.push_back(p);
    node::MemberList members;
    if (!empty_ring) {
      members.emplace_back(std::string(kSelf), std::string(kSelf));
      for (const auto& p : peers) members.emplace_back(p, p);
    }
    auto config = node::testing::config_for(std::string(kSelf), members);
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~Cluster() { node->shutdown(); }

  // The stored version of key `id`, if any.
  std::optional<kvoril_engine::exec::VersionedRow> local(std::int64_t id) {
    auto guard = node->db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, "t", pk(id));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  // What is waiting on the delivery channel (no worker runs in these tests).
  std::vector<BgTask> queued() {
    if (!rx) rx = node->take_bg_receiver();
    std::vector<BgTask> out;
    while (rx) {
      auto got = rx->try_recv();
      if (!got) break;
      out.push_back(std::move(*got));
    }
    return out;
  }
  std::optional<base::Receiver<BgTask>> rx;
};

std::string text_of(const std::expected<void, kvoril_engine::EngineError>& r) {
  return r ? "ok" : r.error().to_string();
}

std::size_t count_op(const std::vector<Request>& got, std::uint8_t op) {
  std::size_t n = 0;
  for (const auto& r : got) n += r.opcode() == op ? 1 : 0;
  return n;
}

TEST(Replicate, QuorumOfThreeAsksEveryReplicaAtOnceAndQueuesNothing) {
  testing_peer a, b;
  a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  b.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({a.address(), b.address()});
  auto r = c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 5)), {100, 0}, 1);
  ASSERT_EQ(text_of(r), "ok");
  EXPECT_EQ(count_op(a.received(), Request::Put::kOp), 1u);
  EXPECT_EQ(count_op(b.received(), Request::Put::kOp), 1u);
  ASSERT_TRUE(c.local(1));
  EXPECT_EQ(c.local(1)->stamp, (Hlc{100, 0}));
  // Both were sent already: nothing is left for the delivery worker.
  EXPECT_TRUE(c.queued().empty());
  EXPECT_FALSE(c.node->acked.lock()->empty());
  EXPECT_EQ(c.node->counters.writes_total.load(), 1u);
  EXPECT_EQ(c.node->write_high_water_ms.load(), 100u);
  // ONE with this node a replica waits for no peer: both go to the worker.
  ASSERT_EQ(text_of(c.node->replicate("t", pk(2), WriteOp::put(row_of(2, 5)), {101, 0}, 0)), "ok");
  auto tasks = c.queued();
  ASSERT_EQ(tasks.size(), 1u);
  const auto* deliver = std::get_if<BgTask::Deliver>(&tasks[0].v);
  ASSERT_NE(deliver, nullptr);
  EXPECT_EQ(deliver->targets, (std::vector<PeerTarget>{{a.address(), a.address()},
                                                       {b.address(), b.address()}}));
}

// A replica that never answers (a partition dropping its packets) holds a write no longer than
// the others take to make the quorum: it is asked in the same wave, hinted, and each replica gets
// exactly one request. The product's limit for an answer is 10 s; the write must come back well
// within it.
TEST(Replicate, ASilentReplicaDoesNotHoldAQuorumThatTheOthersMake) {
  struct Case {
    const char* name;
    bool batch;
    bool self_replica;  // false: this node only coordinates, and needs two peers of three
  };
  const std::vector<Case> cases = {
      {"single write, this node a replica", false, true},
      {"batch, this node a replica", true, true},
      {"single write, this node not a replica", false, false},
      {"batch, this node not a replica", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_peer silent, b, d;
    silent.otherwise(testing_peer::Action::silent());
    for (auto* p : {&b, &d}) {
      p->on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
      p->on(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
    }
    std::vector<std::string> peers{silent.address(), b.address()};
    if (!k.self_replica) peers.push_back(d.address());
    Cluster c(peers, k.self_replica);
    const auto started = std::chrono::steady_clock::now();
    auto r = k.batch ? c.node->replicate_batch("t", {{pk(1), row_of(1, 1), {40, 0}, true},
                                                     {pk(2), row_of(2, 2), {40, 1}, true}},
                                               1)
                     : c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 1)), {40, 0}, 1);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(text_of(r), "ok");
    EXPECT_LT(took, transport::kDefaultIoTimeout / 2);
    const std::uint8_t op = k.batch ? Request::Batch::kOp : Request::Put::kOp;
    EXPECT_EQ(count_op(b.received(), op), 1u);
    if (!k.self_replica) {
      EXPECT_EQ(count_op(d.received(), op), 1u);
    }
    EXPECT_EQ(count_op(silent.received(), op), 1u);
    // The silent one is owed the write; nothing more is queued.
    const auto waiting = c.node->hint_queue_lengths();
    ASSERT_TRUE(waiting.contains(silent.address()));
    EXPECT_EQ(waiting.at(silent.address()), k.batch ? 2u : 1u);
    EXPECT_FALSE(waiting.contains(b.address()));
    for (const auto& task : c.queued()) {
      EXPECT_TRUE(std::holds_alternative<BgTask::FlushHints>(task.v));
    }
  }
}

// A replica given up only because the others made the quorum first may just be slow (a loaded
// host): it must not be suspended, or ALL statements would fail on it for a while.
TEST(Replicate, AReplicaGivenUpForAQuorumIsNotSuspended) {
  testing_peer slow, b;
  slow.otherwise(testing_peer::Action::silent());
  b.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({slow.address(), b.address()}, true);
  for (std::uint32_t i = 0; i < internode::kBreakerThreshold + 1; ++i) {
    auto r = c.node->replicate("t", pk(1), WriteOp::put(row_of(1, static_cast<int>(i))),
                               node::Hlc{40u + i, 0}, 1);
    ASSERT_EQ(text_of(r), "ok");
  }
  EXPECT_EQ(count_op(slow.received(), Request::Put::kOp), internode::kBreakerThreshold + 1);
  EXPECT_FALSE(c.node->pool().breaker_open(slow.address()));
}

// Each row: the level, whether the second peer answers, and the outcome.
TEST(Replicate, LevelsAndTheirQuorumTexts) {
  struct Case {
    std::uint8_t level;
    bool second_up;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, false, "ok"},
      {1, false, "ok"},
      {2, true, "ok"},
      {2, false,
       "cluster error: write quorum not met: 2/3 acks (the write may have been applied)"},
  };
  for (const auto& k : cases) {
    testing_peer a, b;
    a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
    b.on(Request::Put::kOp, k.second_up ? testing_peer::Action::reply(Response::Ack{})
                                        : testing_peer::Action::reply(Response::Err{"no"}));
    Cluster c({a.address(), b.address()});
    auto r = c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 5)), {100, 0}, k.level);
    EXPECT_EQ(text_of(r), k.want) << int(k.level);
    // Applied here whatever the outcome.
    EXPECT_TRUE(c.local(1)) << int(k.level);
    EXPECT_EQ(c.node->counters.write_quorum_failures.load(), k.want == "ok" ? 0u : 1u);
  }
}

TEST(Replicate, MissesAreReplacedByLaterTargetsUntilNoneIsLeft) {
  // This node is not a replica: QUORUM of three needs two peers; the first is down, so the
  // second wave asks the third replica, and the write then has 1 of 2.
  testing_peer a, b, d;
  for (auto* p : {&b, &d}) {
    p->on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
    p->on(Request::Delete::kOp, testing_peer::Action::reply(Response::Ack{}));
  }
  a.stop();
  {
    Cluster c({a.address(), b.address(), d.address()}, false);
    auto r = c.node->replicate("t", pk(2), WriteOp::del(), {7, 1}, 1);
    EXPECT_EQ(text_of(r), "ok");
    EXPECT_EQ(count_op(b.received(), Request::Delete::kOp), 1u);
    EXPECT_EQ(count_op(d.received(), Request::Delete::kOp), 1u);
    EXPECT_FALSE(c.local(2));
    EXPECT_EQ(c.node->counters.peer_errors.load(), 1u);
  }
  {
    d.on(Request::Put::kOp, testing_peer::Action::reply(Response::Err{"no"}));
    Cluster c({a.address(), b.address(), d.address()}, false);
    auto r = c.node->replicate("t", pk(2), WriteOp::put(row_of(2, 1)), {8, 0}, 1);
    EXPECT_EQ(text_of(r),
              "cluster error: write quorum not met: 1/2 acks (the write may have been applied)");
  }
}

TEST(Replicate, NoReplicasNeedsOneAckAtEveryLevel) {
  for (std::uint8_t level : {0, 1, 2, 3}) {
    Cluster c({}, false, true);
    auto r = c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 1)), {1, 0}, level);
    EXPECT_EQ(text_of(r),
              "cluster error: write quorum not met: 0/1 acks (the write may have been applied)");
  }
}

TEST(Replicate, RefusalsBeforeAnyWork) {
  testing_peer a;
  Cluster c({a.address()});
  c.node->disk_guard.blocked.store(true);
  EXPECT_EQ(text_of(c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 1)), {1, 0}, 1)),
            "cluster error: disk full: node is blocking writes, retry");
  EXPECT_EQ(c.node->disk_guard.rejections.load(), 1u);
  a.on(Request::Delete::kOp, testing_peer::Action::reply(Response::Ack{}));
  EXPECT_EQ(text_of(c.node->replicate("t", pk(1), WriteOp::del(), {2, 0}, 1)), "ok");
  c.node->memory_guard.over.store(true);
  EXPECT_EQ(text_of(c.node->replicate("t", pk(1), WriteOp::del(), {3, 0}, 1)),
            "cluster error: memory pressure: node is shedding writes, retry");
  EXPECT_EQ(c.node->counters.writes_total.load(), 1u);
}

// A replica that holds a version the write does not beat says so in its Ack. A row write is then
// stamped just above it and sent again, at most three rounds in all, while that version is
// stamped within 500 ms of the write's own start (clocks further apart refuse writes): beyond,
// the version came later and the write stays at its stamp, superseded.
TEST(Replicate, ARowWriteBeatenAtAReplicaIsStampedAboveItOnlyWithinTheSkewBound) {
  struct Case {
    const char* name;
    int beaten_answers;        // Puts answered with a newer version before plain Acks
    std::uint64_t ahead_ms;    // how far above the write's start that version is stamped
    bool local_ahead;          // this node's own copy is the newer one
    bool silent_first;         // a replica that never answers comes first
    std::size_t puts;          // what the answering peer receives
    std::uint64_t restamped;
  };
  const std::vector<Case> cases = {
      {"never beaten", 0, 0, false, false, 1, 0},
      {"beaten once at the peer", 1, 100, false, false, 2, 1},
      {"beaten at this node's own copy", 0, 100, true, false, 2, 1},
      {"beaten every round", 100, 100, false, false, 3, 2},
      // The peer answers 1 ms above `ahead`: at the bound, then just past it.
      {"beaten by a version 500 ms above", 1, 499, false, false, 2, 1},
      {"beaten by a version 501 ms above", 1, 500, false, false, 1, 0},
      {"beaten by a write 5 s later", 1, 5000, false, false, 1, 0},
      {"this node holds a write 5 s later", 0, 5000, true, false, 1, 0},
      {"a silent replica, then a write 5 s later", 1, 5000, false, true, 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_peer a, silent;
    silent.otherwise(testing_peer::Action::silent());
    Cluster c(k.silent_first ? std::vector<std::string>{silent.address(), a.address()}
                             : std::vector<std::string>{a.address()});
    const Hlc start = c.node->hlc.now();
    const Hlc ahead{start.physical + k.ahead_ms, 0};
    std::atomic<int> left{k.beaten_answers};
    a.on(Request::Put::kOp, testing_peer::Action::answer_with([&](const Request& r) {
      // Always a version above what was sent: a write from a clock further ahead each time.
      const Hlc sent = std::get<Request::Put>(r.kind).stamp;
      if (left.fetch_sub(1) > 0) {
        return Response{Response::Ack{Hlc{std::max(sent, ahead).physical + 1, 0}}};
      }
      return Response{Response::Ack{}};
    }));
    if (k.local_ahead) {
      // Written past the node's clock (a repair does that), which has not seen the stamp.
      auto guard = c.node->db().try_write();
      ASSERT_TRUE(guard);
      ASSERT_TRUE(kvoril_engine::exec::apply_put(***guard, "t", pk(1), row_of(1, 1), ahead));
    }
    Hlc written{0, 0};
    ASSERT_EQ(text_of(c.node->replicate_restamped("t", pk(1), WriteOp::put(row_of(1, 2)), start,
                                                  1, &written)),
              "ok");
    std::vector<Hlc> stamps;
    for (const auto& r : a.received()) {
      if (const auto* put = std::get_if<Request::Put>(&r.kind)) stamps.push_back(put->stamp);
    }
    ASSERT_EQ(stamps.size(), k.puts);
    EXPECT_EQ(stamps.front(), start);
    EXPECT_EQ(written, stamps.back());
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]);
    if (k.puts > 1) {
      EXPECT_LT(ahead, stamps.back());
      // Just above the version it lost to, not at the clock of the moment.
      EXPECT_LE(stamps.back().physical, start.physical + k.ahead_ms + k.puts);
    }
    EXPECT_EQ(c.node->counters.writes_restamped.load(), k.restamped);
    ASSERT_TRUE(c.local(1));
    const bool superseded_here = k.local_ahead && k.puts == 1;
    EXPECT_EQ(c.local(1)->stamp, superseded_here ? ahead : stamps.back());
    EXPECT_EQ(c.local(1)->value, superseded_here ? row_of(1, 1) : row_of(1, 2));
  }

  // The replica's side: what it answers a write older than its copy, the same write again, and
  // a newer one. Each is applied as received; only the answer differs.
  Cluster r({});
  ASSERT_EQ(text_of(r.node->apply_write_local("t", pk(2), row_of(2, 1), {500, 0})), "ok");
  struct Answer {
    const char* name;
    Request write;
    Response want;
  };
  const std::vector<Answer> answers = {
      {"older", Request::Put{"t", pk(2), row_of(2, 9), {400, 0}}, Response::Ack{Hlc{500, 0}}},
      {"older deletion", Request::Delete{"t", pk(2), {450, 0}}, Response::Ack{Hlc{500, 0}}},
      {"equal stamp, other value", Request::Put{"t", pk(2), row_of(2, 0), {500, 0}},
       Response::Ack{Hlc{500, 0}}},
      {"the same write again", Request::Put{"t", pk(2), row_of(2, 1), {500, 0}}, Response::Ack{}},
      {"newer", Request::Put{"t", pk(2), row_of(2, 3), {600, 0}}, Response::Ack{}},
  };
  for (const auto& k : answers) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(r.node->apply_local(k.write, transport::PeerRole::Member), k.want);
  }
}

// The offset to each peer comes from its fastest round trip; past 500 ms to more than half of
// the peers that answered, this member coordinates no write, and one peer of two is not enough.
TEST(Replicate, ClockOffsetsAndTheRefusalPastHalfThePeers) {
  testing_peer a;
  a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({a.address()});
  const std::uint64_t t = kvoril_storage::hlc::now_wall_ms();
  auto sample = [&](const std::string& peer, std::int64_t offset, std::uint64_t rtt) {
    const std::uint64_t sent = t, received = t + rtt;
    const std::uint64_t wall = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(sent + rtt / 2) + offset);
    c.node->note_clock_sample(peer, {{1, 0}, wall}, sent, received);
  };
  sample("p1", 40, 2);
  sample("p1", 900, 50);  // a slow round trip says less than a fast one
  sample("p2", -5000, 4);
  EXPECT_EQ(c.node->clock_offsets(),
            (std::map<std::string, std::int64_t>{{"p1", 40}, {"p2", -5000}}));
  EXPECT_FALSE(c.node->clock_refusal().has_value());
  EXPECT_EQ(text_of(c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 1)), {10, 0}, 1)), "ok");

  sample("p1", 700, 1);
  const std::string refused =
      "cluster error: clock offset -5000 ms to 2 of 2 peers exceeds 500 ms: fix this member's "
      "clock (NTP) before it takes writes";
  ASSERT_TRUE(c.node->clock_refusal().has_value());
  EXPECT_EQ(c.node->clock_refusal()->to_string(), refused);
  EXPECT_EQ(text_of(c.node->replicate("t", pk(1), WriteOp::put(row_of(1, 1)), {20, 0}, 1)),
            refused);
  EXPECT_EQ(text_of(c.node->replicate_batch("t", {{pk(1), row_of(1, 1), {30, 0}, true}}, 1)),
            refused);
  auto cas = c.node->cas_update_row(
      "t", pk(1), [](const auto&) -> Node::EResult<std::optional<kvoril_types::value::Document>> {
        return std::optional<kvoril_types::value::Document>();
      },
      1);
  ASSERT_FALSE(cas);
  EXPECT_EQ(cas.error().to_string(), refused);
  // p1 reads true again: one peer of three is off, and writes go on.
  sample("p3", 10, 1);
  sample("p1", 10, 0);
  EXPECT_FALSE(c.node->clock_refusal().has_value());
}

TEST(Replicate, NoteAckedOnlyMovesForward) {
  Cluster c({});
  c.node->note_acked("p", {5, 2});
  c.node->note_acked("p", {5, 1});
  c.node->note_acked("p", {4, 9});
  EXPECT_EQ(c.node->acked.lock()->at("p"), (Hlc{5, 2}));
  c.node->note_acked("p", {5, 3});
  EXPECT_EQ(c.node->acked.lock()->at("p"), (Hlc{5, 3}));
}

// ---- batches ----

std::vector<BatchWrite> items(std::int64_t first, std::int64_t n, std::uint64_t wall) {
  std::vector<BatchWrite> out;
  for (std::int64_t i = first; i < first + n; ++i) {
    out.push_back(BatchWrite{pk(i), row_of(i, i), {wall, static_cast<std::uint32_t>(i)}, true});
  }
  return out;
}

TEST(SendBatch, AnOlderPeerGetsEveryItemAsASingleWrite) {
  testing_peer a;
  a.on(Request::Batch::kOp, testing_peer::Action::unknown_op());
  a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  a.on(Request::Delete::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({a.address()});
  auto list = items(1, 5, 10);
  list[3].put = false;
  list[3].row.clear();
  EXPECT_TRUE(c.node->send_batch(a.address(), "t", list));
  const auto got = a.received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].opcode(), Request::Batch::kOp);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(got[i + 1], Request(Request::Delete{"t", list[i].key, list[i].hlc}));
    } else {
      EXPECT_EQ(got[i + 1], Request(Request::Put{"t", list[i].key, list[i].row, list[i].hlc}));
    }
  }
  // A refused single write ends the fallback there.
  a.on_next(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  a.on_next(Request::Put::kOp, testing_peer::Action::reply(Response::Err{"no"}));
  EXPECT_FALSE(c.node->send_batch(a.address(), "t", items(1, 5, 11)));
  EXPECT_EQ(a.received().size(), 6u + 3u);
  EXPECT_TRUE(c.node->send_batch(a.address(), "t", {}));
  EXPECT_EQ(a.received().size(), 9u);
}

TEST(ReplicateBatch, FirstWaveFallsBackToSingleWritesAndAppliesLocally) {
  testing_peer a, b;
  a.on(Request::Batch::kOp, testing_peer::Action::unknown_op());
  a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  b.on(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({a.address(), b.address()});
  std::vector<Node::BatchRow> rows;
  for (const auto& it : items(1, 3, 50)) rows.push_back(it);
  // ALL: both answers are waited for, whichever comes first.
  ASSERT_EQ(text_of(c.node->replicate_batch("t", rows, 2)), "ok");
  EXPECT_EQ(count_op(a.received(), Request::Put::kOp), 3u);
  // Asked in the same wave: nothing is left for the delivery worker.
  EXPECT_EQ(count_op(b.received(), Request::Batch::kOp), 1u);
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_TRUE(c.local(i)) << i;
  EXPECT_TRUE(c.queued().empty());
  EXPECT_EQ(c.node->counters.writes_total.load(), 3u);
  EXPECT_EQ(c.node->acked.lock()->at(a.address()), (Hlc{50, 3}));
}

// A node outside its own ring of the given peers (replication factor 1), with two planted
// tables: the global-index side table "__gidx__g" and the plain table "p". It is never a
// replica, so every row goes to a peer.
struct Outsider {
  node::testing::TempDir dir;
  std::shared_ptr<Node> node;

  explicit Outsider(const std::vector<std::string>& peers) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << db.error().to_string();
    (*db)->catalog_mut().tables["__gidx__g"].primary_key = {"k"};
    (*db)->catalog_mut().tables["p"].primary_key = {"k"};
    node::MemberList members;
    for (const auto& p : peers) members.emplace_back(p, p);
    auto config = node::testing::config_for(std::string(kSelf), members);
    config.start_services = false;
    config.replication_factor = 1;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~Outsider() { node->shutdown(); }

  std::string owner(const Bytes& placement_key) {
    return node->placed_replicas({node::TablePlacement::DefaultRing{}}, placement_key).at(0);
  }
};

// A global-index entry key: the indexed value (u16 big-endian length, bytes), then the row's key.
Bytes gidx_key(const std::string& value, std::uint8_t suffix) {
  Bytes k{static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  k.insert(k.end(), value.begin(), value.end());
  k.push_back(suffix);
  return k;
}

TEST(ReplicateBatch, GlobalIndexEntriesTravelGroupedByTheirValue) {
  testing_peer a, b;
  for (auto* p : {&a, &b}) p->on(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
  Outsider o({a.address(), b.address()});
  // At least twelve values, and as many more as it takes for each member to own one: the ring
  // follows the peers' ports, which change from run to run.
  std::vector<std::string> values;
  std::set<std::string> value_owners;
  for (int v = 0; values.size() < 12 || value_owners.size() < 2; ++v) {
    ASSERT_LT(v, 4096) << "one member owns every value";
    values.push_back("value-" + std::to_string(v));
    const Bytes key = gidx_key(values.back(), 0);
    value_owners.insert(o.owner(Bytes(key.begin(), key.end() - 1)));
  }
  std::vector<Node::BatchRow> rows;
  std::map<Bytes, std::string> owner_of_entry;
  for (std::uint8_t suffix = 0; suffix < 3; ++suffix) {
    for (const std::string& value : values) {
      const Bytes key = gidx_key(value, suffix);
      rows.push_back({key, {1}, {20, static_cast<std::uint32_t>(rows.size())}, true});
      owner_of_entry[key] = o.owner(Bytes(key.begin(), key.end() - 1));
    }
  }
  ASSERT_EQ(text_of(o.node->replicate_batch("__gidx__g", rows, 1)), "ok");
  std::set<std::string> owners;
  for (auto* p : {&a, &b}) {
    const auto got = p->received();
    // Two replica lists in all (one per peer), so one request per peer.
    ASSERT_LE(got.size(), 1u);
    if (got.empty()) continue;
    owners.insert(p->address());
    for (const auto& row : std::get<Request::Batch>(got[0].kind).rows) {
      EXPECT_EQ(owner_of_entry.at(row.key), p->address());
    }
  }
  // Values owned by both members reach both (else the placement key was not used).
  EXPECT_EQ(owners.size(), 2u);
}

TEST(ReplicateBatch, AFailedGroupLeavesTheLaterGroupsUnwritten) {
  testing_peer a, b;
  a.on(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
  b.stop();
  Outsider o({a.address(), b.address()});
  // The first row's group is b's, which is down; rows for a come after it.
  std::vector<Node::BatchRow> rows;
  for (std::int64_t i = 0; rows.size() < 6 && i < 1000; ++i) {
    const Bytes key = pk(i);
    const bool on_b = o.owner(key) == b.address();
    if (rows.empty() != on_b) continue;
    rows.push_back({key, row_of(i, i), {30, static_cast<std::uint32_t>(i)}, true});
  }
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(text_of(o.node->replicate_batch("p", rows, 1)),
            "cluster error: write quorum not met: 0/1 acks (the write may have been applied)");
  EXPECT_TRUE(a.received().empty());
}

// ---- the delivery worker ----

std::vector<std::size_t> batch_sizes(const std::vector<Request>& got) {
  std::vector<std::size_t> out;
  for (const auto& r : got) {
    if (const auto* b = std::get_if<Request::Batch>(&r.kind)) out.push_back(b->rows.size());
  }
  return out;
}

TEST(Delivery, CoalescedItemsTravelInChunksOfAtMost2000) {
  testing_peer a;
  a.on(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({a.address()});
  const PeerTarget target{a.address(), a.address()};
  std::vector<BgTask> cycle;
  for (int i = 0; i < 3; ++i) {
    cycle.push_back(BgTask{BgTask::DeliverBatch{{target}, "t", items(i * 1500, 1500, 9)}});
  }
  run_delivery_cycle(*c.node, std::move(cycle));
  EXPECT_EQ(batch_sizes(a.received()), (std::vector<std::size_t>{2000, 2000, 500}));
  // In queue order across the items.
  const auto got = a.received();
  EXPECT_EQ(std::get<Request::Batch>(got[1].kind).rows.front().key, pk(2000));
  EXPECT_EQ(c.node->acked.lock()->at(a.address()), (Hlc{9, 4499}));

  // A failed chunk does not stop the later ones.
  a.on_next(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
  a.on_next(Request::Batch::kOp, testing_peer::Action::reply(Response::Err{"no"}));
  std::vector<BgTask> again;
  for (int i = 0; i < 3; ++i) {
    again.push_back(BgTask{BgTask::DeliverBatch{{target}, "t", items(i * 1500, 1500, 10)}});
  }
  run_delivery_cycle(*c.node, std::move(again));
  EXPECT_EQ(batch_sizes(a.received()), (std::vector<std::size_t>{2000, 2000, 500, 2000, 2000, 500}));
}

TEST(Delivery, SingleDeliverIsAPlainWriteAndTwoBecomeOneBatch) {
  testing_peer a;
  a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  a.on(Request::Batch::kOp, testing_peer::Action::reply(Response::Ack{}));
  Cluster c({a.address()});
  const PeerTarget target{a.address(), a.address()};
  std::vector<BgTask> one;
  one.push_back(BgTask{BgTask::Deliver{{target}, "t", pk(1), WriteOp::put(row_of(1, 1)), {3, 0}}});
  run_delivery_cycle(*c.node, std::move(one));
  std::vector<BgTask> two;
  two.push_back(BgTask{BgTask::Deliver{{target}, "t", pk(1), WriteOp::put(row_of(1, 2)), {4, 0}}});
  two.push_back(BgTask{BgTask::Deliver{{target}, "t", pk(2), WriteOp::del(), {5, 0}}});
  run_delivery_cycle(*c.node, std::move(two));
  const auto got = a.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].opcode(), Request::Put::kOp);
  const auto& batch = std::get<Request::Batch>(got[1].kind);
  ASSERT_EQ(batch.rows.size(), 2u);
  EXPECT_EQ(batch.rows[0].key, pk(1));
  EXPECT_TRUE(batch.rows[0].present);
  EXPECT_FALSE(batch.rows[1].present);
}

TEST(Delivery, WorkerDrainsTheChannelAndEndsWithItsNode) {
  testing_peer a;
  a.on(Request::Put::kOp, testing_peer::Action::reply(Response::Ack{}));
  auto c = std::make_unique<Cluster>(std::vector<std::string>{a.address()});
  auto rx = c->node->take_bg_receiver();
  ASSERT_TRUE(rx);
  std::thread worker([weak = std::weak_ptr<Node>(c->node), rx = std::move(*rx)]() mutable {
    run_delivery_worker(std::move(weak), std::move(rx));
  });
  const PeerTarget target{a.address(), a.address()};
  ASSERT_TRUE(c->node->try_queue(
      BgTask{BgTask::Deliver{{target}, "t", pk(1), WriteOp::put(row_of(1, 1)), {3, 0}}}));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (a.received().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(a.received().size(), 1u);
  c.reset();
  worker.join();  // ends once the node is gone
}

}  // namespace
}  // namespace kvoril_cluster::replication
