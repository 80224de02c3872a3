/*
 * Checks pushes, joins, drains and reclaims of series against in-process members and against
 * scripted peers that record what they receive. `Cluster` builds the members; `rows_of` and
 * `append` put samples straight into one member's store, and `held` reads a store back.
 * `model_replicas` works out the owners a test expects, which the placement of the node under test
 * has to match. Fake peers serve where a test needs chosen answers or exact request sizes. Ids and
 * addresses are the same strings throughout, so an owner taken from a ring leads straight to its
 * member or peer.
 */
#include "kvoril_cluster/membership/series_movement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_net/testing.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::membership {
namespace {

namespace kx = kvoril_engine::exec;
using internode::Request;
using internode::Response;
using node::testing::TempDir;
using Peer = kvoril_cluster::testing::FakePeer;
using kvoril_tsdb::store::TsRow;

constexpr const char* kTable = "m";

SeriesLabels host(int i) { return {{"host", "h" + std::to_string(i)}}; }

// Builds its own ring from the member list instead of asking a node, so the expected owners do not
// depend on any member's current state. The drain tests build their survivor rings with the same
// 16, so both place a series alike.
std::vector<NodeId> model_replicas(const std::vector<NodeId>& members, const SeriesLabels& labels,
                                   std::size_t rf) {
  ring::Ring r(16);
  for (const auto& m : members) r.add_node(m);
  return r.replicas_for(node::ts_placement_key(labels), rf);
}

bool has(const std::vector<NodeId>& ids, const NodeId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// In-process members on loopback ports, each with the time-series table m; the first `initial`
// form the cluster, the others start alone as a new node does. Members from `serving` on never
// open their port, so nothing reaches them.
class Cluster {
 public:
  Cluster(std::size_t size, std::size_t initial, std::uint32_t rf,
          std::size_t serving = std::numeric_limits<std::size_t>::max())
      : rf_(rf) {
    // All listeners stay open until every port is picked, so no two members are given the same
    // one. They are closed before the nodes start, which need those ports themselves.
    std::vector<std::unique_ptr<kvoril_net::testing::Listener>> ports;
    for (std::size_t i = 0; i < size; ++i) {
      ports.push_back(std::make_unique<kvoril_net::testing::Listener>());
      addrs_.push_back("127.0.0.1:" + std::to_string(ports.back()->port));
    }
    ports.clear();
    MemberList list;
    // The address doubles as the node id; `by_addr` relies on that to find a member from a replica
    // id.
    for (std::size_t i = 0; i < initial; ++i) list.emplace_back(addrs_[i], addrs_[i]);
    for (std::size_t i = 0; i < size; ++i) {
      dirs_.push_back(std::make_unique<TempDir>());
      auto db = kx::Database::open_with_options(dirs_[i]->path / "data", {});
      EXPECT_TRUE(db) << db.error().to_string();
      // Only the initial members create the table. A later joiner starts without it and must have
      // it by the time series are pushed, since the join test reads m there.
      if (i < initial) {
        auto st = kvoril_sql::parser::parse("CREATE TIMESERIES TABLE m (SERIES KEY (host))");
        EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
      }
      auto config = node::testing::config_for(
          addrs_[i], i < initial ? list : MemberList{{addrs_[i], addrs_[i]}});
      config.replication_factor = rf;
      config.start_services = false;
      auto made = Node::create(std::move(*db), std::move(config));
      EXPECT_TRUE(made) << made.error();
      nodes_.push_back(*made);
      nodes_.back()->bootstrap_duty_pct = 90;
      if (i < serving) EXPECT_TRUE(nodes_.back()->serve_internode());
    }
  }
  ~Cluster() {
    for (auto& n : nodes_) n->shutdown();
  }
  Node& node(std::size_t i) { return *nodes_.at(i); }
  const std::string& addr(std::size_t i) const { return addrs_.at(i); }
  // An unknown address gives an index equal to the size, which `at` in `node` turns into an
  // exception.
  Node& by_addr(const std::string& a) {
    return node(std::find(addrs_.begin(), addrs_.end(), a) - addrs_.begin());
  }
  // Half open: of four members, ids(0, 3) gives the first three.
  std::vector<NodeId> ids(std::size_t from, std::size_t to) const {
    return {addrs_.begin() + from, addrs_.begin() + to};
  }
  std::uint32_t rf() const { return rf_; }

 private:
  std::uint32_t rf_;
  std::vector<std::string> addrs_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  // Declared after the directories, so these references are released before the directories go.
  std::vector<std::shared_ptr<Node>> nodes_;
};

// Timestamps run from `from` to `from + count - 1`, and the value follows from the time:
// rows_of(s, 10, 20) covers 10 to 29. Two members given the same range therefore hold equal
// samples, which reclaim needs to see equal summaries.
std::vector<TsRow> rows_of(const SeriesLabels& labels, std::int64_t from, std::int64_t count,
                           double offset = 0) {
  std::vector<TsRow> out;
  for (std::int64_t t = from; t < from + count; ++t) out.push_back({labels, t, double(t) + offset});
  return out;
}

// Writes to this one store and nothing is replicated, so a test must append at each owner itself.
// The count check catches rows the store did not take. A failed ASSERT leaves only this helper,
// not the calling test.
void append(Node& n, const std::vector<TsRow>& rows) {
  auto guard = n.db().read();
  auto got = kx::ts_append(**guard, kTable, rows);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->appended, rows.size());
}

// Every series the member holds and its sample count.
std::map<SeriesLabels, std::size_t> held(Node& n) {
  std::map<SeriesLabels, std::size_t> out;
  auto guard = n.db().read();
  // An empty matcher list selects every series, and the limits cover all timestamps.
  auto got = kx::ts_query(**guard, kTable, {}, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(got) << got.error().to_string();
  if (got) {
    for (const auto& [labels, samples] : *got) out[labels] = samples.size();
  }
  return out;
}

// Counts requests as they arrived, whatever the answer, so refused and repeated chunks appear too.
std::vector<std::size_t> push_sizes(const Peer& peer) {
  std::vector<std::size_t> out;
  for (const auto& r : peer.received()) {
    if (const auto* a = std::get_if<Request::TsMerge>(&r.kind)) out.push_back(a->samples.size());
  }
  return out;
}

std::set<SeriesLabels> pushed_series(const Peer& peer) {
  std::set<SeriesLabels> out;
  for (const auto& r : peer.received()) {
    if (const auto* a = std::get_if<Request::TsMerge>(&r.kind)) {
      for (const auto& s : a->samples) out.insert(s.labels);
    }
  }
  return out;
}

TEST(TsPushSeries, SendsEverySampleInChunksAndIncludesSeriesWithFurtherLabels) {
  Cluster c(1, 1, 1);
  Node& n = c.node(0);
  append(n, rows_of(host(1), 0, 25'000));
  const SeriesLabels wider{{"host", "h1"}, {"rack", "r9"}};
  append(n, rows_of(wider, 0, 3));
  append(n, rows_of(host(2), 0, 7));
  Peer peer;
  peer.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
  ASSERT_TRUE(ts_push_series(n, peer.address(), kTable, host(1)));
  // The chunks of h1 start at 0, 10,000 and 20,000, leaving 5,000 for the last. The wider series
  // also matches host=h1 but gets a request of its own, because a chunk never mixes series. h2
  // does not match.
  EXPECT_EQ(push_sizes(peer), (std::vector<std::size_t>{10'000, 10'000, 5'000, 3}));
  EXPECT_EQ(pushed_series(peer), (std::set<SeriesLabels>{host(1), wider}));
  // Samples keep their order and values across the chunks.
  std::int64_t expect = 0;
  for (const auto& r : peer.received()) {
    const auto* a = std::get_if<Request::TsMerge>(&r.kind);
    if (a == nullptr || a->samples.front().labels != host(1)) continue;
    EXPECT_EQ(a->table, kTable);
    for (const auto& s : a->samples) {
      ASSERT_EQ(s.ts, expect);
      ASSERT_EQ(s.value, double(expect));
      ++expect;
    }
  }
  // Without this total, a lost tail or no request at all would pass the loop above.
  EXPECT_EQ(expect, 25'000);
}

TEST(TsPushSeries, AnAnswerOtherThanAnAcknowledgementFailsWithItsText) {
  Cluster c(1, 1, 1);
  Node& n = c.node(0);
  append(n, rows_of(host(1), 0, 12'000));
  Peer peer;
  peer.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Err{"table m does not exist"}));
  // The one-time answer is used before the standing one, so chunk one is acknowledged and chunk
  // two refused. The refusal does not start with "busy", so `merge_call` returns it without
  // another try.
  peer.on_next(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
  auto got = ts_push_series(n, peer.address(), kTable, host(1));
  ASSERT_FALSE(got);
  const std::string text = got.error().to_string();
  EXPECT_TRUE(text.starts_with("cluster error: ts migration: append to " + peer.address() +
                               " not acked: "))
      << text;
  EXPECT_NE(text.find("table m does not exist"), std::string::npos) << text;
  // The first chunk was taken, the second refused, nothing after it was sent.
  EXPECT_EQ(push_sizes(peer), (std::vector<std::size_t>{10'000, 2'000}));

  // A store that stays busy a moment is waited for rather than failing the move.
  Peer slow;
  slow.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
  slow.on_next(Request::TsMerge::kOp, Peer::Action::busy());
  ASSERT_TRUE(ts_push_series(n, slow.address(), kTable, host(1)));
  // The first chunk is answered busy and sent again after a 250 ms pause, so 10,000 appears twice
  // before the remaining 2,000.
  EXPECT_EQ(push_sizes(slow), (std::vector<std::size_t>{10'000, 10'000, 2'000}));
}

// A joiner takes live writes of its series while the old members move the history to it, so it
// often holds a newer sample of a series than any that is pushed.
TEST(TsPushSeries, AReceiverHoldingANewerSampleStillGetsTheWholeHistory) {
  Cluster c(2, 2, 1);
  append(c.node(0), rows_of(host(1), 0, 100));
  append(c.node(1), rows_of(host(1), 5'000, 1));
  ASSERT_TRUE(ts_push_series(c.node(0), c.addr(1), kTable, host(1)));
  // The 100 pushed samples at 0 to 99 are all older than the one at 5,000. The total of 101 shows
  // that they were merged in and the newer sample kept.
  EXPECT_EQ(held(c.node(1)), (std::map<SeriesLabels, std::size_t>{{host(1), 101}}));
}

TEST(SeriesMovement, AJoinerGetsTheSeriesItNowHoldsAndADrainHandsEveryoneTheirs) {
  constexpr int kSeries = 60;
  constexpr std::int64_t kSamples = 40;
  Cluster c(4, 3, 2);
  const auto three = c.ids(0, 3);
  for (int i = 0; i < kSeries; ++i) {
    for (const auto& r : model_replicas(three, host(i), 2)) {
      // Both owners get the same rows, as replication would have left them.
      append(c.by_addr(r), rows_of(host(i), 1000 * i, kSamples));
    }
  }
  const std::string j = c.addr(3);
  auto added = add_member(c.node(0), j, j);
  ASSERT_TRUE(added) << added.error().to_string();

  const auto four = c.ids(0, 4);
  std::map<SeriesLabels, std::size_t> want;
  for (int i = 0; i < kSeries; ++i) {
    if (has(model_replicas(four, host(i), 2), j)) want[host(i)] = kSamples;
  }
  ASSERT_FALSE(want.empty());
  // Exact equality also shows that the joiner received no series it does not own, and that the
  // move had finished when `add_member` returned.
  EXPECT_EQ(held(c.node(3)), want);

  // The member that now holds some series alone among the survivors leaves.
  auto removed = remove_member(c.node(1), j);
  ASSERT_TRUE(removed) << removed.error().to_string();
  for (std::size_t m = 0; m < 3; ++m) {
    const auto mine = held(c.node(m));
    for (int i = 0; i < kSeries; ++i) {
      // Only owners are checked; a copy on a member that does not own the series is no failure
      // here.
      if (!has(model_replicas(three, host(i), 2), c.addr(m))) continue;
      auto it = mine.find(host(i));
      ASSERT_NE(it, mine.end()) << "member " << m << " lacks h" << i;
      EXPECT_EQ(it->second, std::size_t(kSamples)) << "member " << m << " h" << i;
    }
  }
}

TEST(SeriesMovement, ADrainTriesARefusedPushThreeTimesThenLeavesItToRepair) {
  using Clock = std::chrono::steady_clock;
  Cluster c(1, 1, 1);
  Node& n = c.node(0);
  Peer taker;
  taker.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
  Peer refuser;
  refuser.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Err{"no"}));
  const std::vector<NodeId> survivors{taker.address(), refuser.address()};
  std::set<SeriesLabels> to_taker;
  std::size_t to_refuser = 0;
  for (int i = 0; i < 30; ++i) {
    append(n, rows_of(host(i), 0, 5));
    if (model_replicas(survivors, host(i), 1).front() == taker.address()) {
      to_taker.insert(host(i));
    } else {
      ++to_refuser;
    }
  }
  // The split follows the peers' addresses, so both sides are checked to be non-empty before the
  // counts below can mean anything.
  ASSERT_FALSE(to_taker.empty());
  ASSERT_GT(to_refuser, 0u);

  ring::Ring ring(16);
  std::map<NodeId, std::string> addrs;
  for (const auto& s : survivors) {
    ring.add_node(s);
    addrs.emplace(s, s);
  }
  // The process's server log goes to a file here, so the drain's lines can be counted.
  TempDir log_dir;
  kvoril_types::slog::init_server_log((log_dir.path / "server.log").string());
  // Two pauses make three tries: one at once, one after 40 ms and one after 80 ms more.
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(40),
                                              std::chrono::milliseconds(80)};
  const std::uint64_t hinted_before = n.hints_stored.load();
  const auto started = Clock::now();
  ASSERT_TRUE(drain_series_to(n, ring, addrs, pauses));
  const auto took = Clock::now() - started;

  EXPECT_EQ(pushed_series(taker), to_taker);
  // Five samples fit one chunk, so each try is one request. Series are drained one after another,
  // so every refused one adds its full 120 ms to the time.
  EXPECT_EQ(push_sizes(refuser).size(), 3 * to_refuser);
  EXPECT_GE(took, to_refuser * std::chrono::milliseconds(120));
  const std::string line = "kvoril: ts drain: series in m not pushed to " + refuser.address() +
                           " — ts repair will converge it";
  std::ifstream log(log_dir.path / "server.log");
  std::size_t logged = 0;
  // Only the end of each line is compared, since the logger puts its own text in front.
  for (std::string l; std::getline(log, l);) logged += l.ends_with(" " + line) ? 1 : 0;
  EXPECT_EQ(logged, to_refuser);
  // Every sample of the refused series waits for the refuser, and nothing for the taker.
  EXPECT_EQ(n.hints_stored.load() - hinted_before, 5 * to_refuser);
  auto queues = n.ts_hints.lock();
  EXPECT_FALSE(queues->contains(taker.address()));
  ASSERT_TRUE(queues->contains(refuser.address()));
  std::set<SeriesLabels> hinted;
  for (const auto& h : queues->at(refuser.address())) {
    EXPECT_EQ(h.table, kTable);
    for (const auto& sample : h.samples) hinted.insert(sample.labels);
  }
  EXPECT_EQ(hinted.size(), to_refuser);
}

TEST(SeriesMovement, ARefusedSeriesLongerThanTheHintQueueStillQueuesWhatFits) {
  Cluster c(1, 1, 1);
  Node& n = c.node(0);
  // Makes twelve pieces of 10,000 and one of 5,000. A piece that does not fit is refused whole, so
  // the stored count reaches the cap only if the accepted pieces add up to it exactly.
  constexpr std::int64_t kLong = 125'000;
  append(n, rows_of(host(1), 0, kLong));
  Peer refuser;
  refuser.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Err{"no"}));
  ring::Ring ring(16);
  ring.add_node(refuser.address());
  const std::map<NodeId, std::string> addrs{{refuser.address(), refuser.address()}};
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(1)};
  const std::uint64_t hinted_before = n.hints_stored.load();
  ASSERT_TRUE(drain_series_to(n, ring, addrs, pauses));
  EXPECT_EQ(n.hints_stored.load() - hinted_before, replication::kTsHintCap);
  auto queues = n.ts_hints.lock();
  ASSERT_TRUE(queues->contains(refuser.address()));
  std::int64_t next = 0;
  for (const auto& h : queues->at(refuser.address())) {
    EXPECT_LE(h.samples.size(), kSeriesPushChunk);
    // Consecutive times from 0 show that the oldest samples were kept, in order and without a gap.
    for (const auto& s : h.samples) ASSERT_EQ(s.ts, next++);
  }
  EXPECT_EQ(next, std::int64_t(replication::kTsHintCap));
}

TEST(ReclaimSeries, DropsOnlyWhatAnOwnerHoldsAlikeAndReconcilesTheRest) {
  // With one replica per series each has a single owner, and the third member never serves, so its
  // series cannot be confirmed.
  Cluster c(3, 3, 1, 2);
  Node& a = c.node(0);
  const auto members = c.ids(0, 3);
  // One series of each kind: held here by rule, owned by the second member, owned by the third.
  std::optional<SeriesLabels> mine, same, differs, unreachable;
  for (int i = 0; i < 200 && !(mine && same && differs && unreachable); ++i) {
    const NodeId owner = model_replicas(members, host(i), 1).front();
    if (owner == c.addr(0) && !mine) {
      mine = host(i);
    } else if (owner == c.addr(1) && !same) {
      same = host(i);
    } else if (owner == c.addr(1) && !differs) {
      differs = host(i);
    } else if (owner == c.addr(2) && !unreachable) {
      unreachable = host(i);
    }
  }
  ASSERT_TRUE(mine && same && differs && unreachable);
  for (const auto& s : {*mine, *same, *differs, *unreachable}) append(a, rows_of(s, 0, 20));
  append(c.node(1), rows_of(*same, 0, 20));
  append(c.node(1), rows_of(*differs, 10, 20));  // overlaps, and has samples this one lacks
  // The owner's copy is equal, but it cannot be asked, so the local copy must stay.
  append(c.node(2), rows_of(*unreachable, 0, 20));

  auto first = reclaim_series(a);
  ASSERT_TRUE(first) << first.error().to_string();
  // Only `same` matches its owner in count and hash. `differs` has 0 to 19 here and 10 to 29
  // there; reconciling gives both 0 to 29, 30 samples, but the copy is kept in this pass.
  EXPECT_EQ(*first, 1u);
  // The differing series was reconciled with its owner: both now hold the union.
  EXPECT_EQ(held(a), (std::map<SeriesLabels, std::size_t>{
                         {*mine, 20}, {*differs, 30}, {*unreachable, 20}}));
  EXPECT_EQ(held(c.node(1)), (std::map<SeriesLabels, std::size_t>{{*same, 20}, {*differs, 30}}));

  // The member's own reclaim takes the series leg too, and counts what it dropped.
  auto second = reclaim(a);
  ASSERT_TRUE(second) << second.error().to_string();
  // The summaries of `differs` now agree, so this pass drops it.
  EXPECT_EQ(*second, 1u);
  // What no owner could confirm stays, and so does what this member holds by rule.
  EXPECT_EQ(held(a), (std::map<SeriesLabels, std::size_t>{{*mine, 20}, {*unreachable, 20}}));
}

TEST(ReclaimSeries, AMemberThatHoldsEverySeriesAsksNobodyAndAPoisonedLockFails) {
  // Two replicas on two members make each member an owner of every series, so reclaim passes over
  // them all before looking up any owner.
  Cluster c(2, 2, 2);
  for (int i = 0; i < 10; ++i) append(c.node(0), rows_of(host(i), 0, 3));
  auto got = reclaim_series(c.node(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(held(c.node(0)).size(), 10u);
  // Comes last because every later read of this store fails. Reclaim already stops at listing the
  // tables.
  node::testing::poison(c.node(0).db());
  auto poisoned = reclaim_series(c.node(0));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().to_string(), "cluster error: local lock poisoned");
}

}  // namespace
}  // namespace kvoril_cluster::membership
