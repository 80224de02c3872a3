/*
 * Drives the three fan-outs from a real node against scripted peers, and checks results, counters,
 * log lines and the requests the peers received. A peer replies either with a fixed action per
 * opcode or from a MemberStore of its own, so members can be made to agree, miss samples or
 * refuse. Partial results are compared with one store that holds the union of the samples, which
 * is the yardstick for correct merging. The last tests go through the coordinator and the SQL
 * planner instead of calling the fan-outs directly.
 */
#include "kvoril_cluster/ts/ts_scatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kvoril_cluster/exec/coord_testing.h"
#include "kvoril_cluster/ts/ts_peer_testing.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ts/ts_select.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::node {
namespace {

namespace ct = exec::coord_testing;
namespace kx = kvoril_engine::exec;
using ct::Peer;
using internode::Request;
using internode::Response;
using kvoril_tsdb::store::Matcher;
using ts_testing::MemberStore;
using ts_testing::Row;
using Labels = kvoril_tsdb::Labels;

// The node under test and the member stores are built from the same table definition, so a series
// has the same labels on each side.
const std::vector<std::string> kDdl = {"CREATE TIMESERIES TABLE m (SERIES KEY (host))"};
constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;

// The field name is a label like the key, so two fields of one host are two separate series.
Labels host(const std::string& h, const std::string& field = "value") {
  return {{"__field__", field}, {"host", h}};
}

// Samples of one series at the given times, each valued ts * scale.
std::vector<Row> rows(const Labels& labels, std::vector<std::int64_t> times, double scale = 1) {
  // With a scale of 10, the times {2, 3} give the values 20 and 30. Different scales let members
  // hold different values for the same timestamp.
  std::vector<Row> out;
  for (auto t : times) out.push_back({labels, t, static_cast<double>(t) * scale});
  return out;
}

// Both ends are included: range(0, 9) gives ten timestamps and range(10, 59) gives fifty.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto t = from; t <= to; ++t) out.push_back(t);
  return out;
}

struct Cluster {
  explicit Cluster(std::size_t peers, ConsistencyByte read_default = ConsistencyByte::Quorum) {
    // The peers are created before the node because their addresses go into its setup.
    for (std::size_t i = 0; i < peers; ++i) fakes.push_back(std::make_unique<Peer>());
    ct::CoSetup setup;
    setup.ddl = kDdl;
    setup.read_default = read_default;
    for (auto& p : fakes) setup.peers.push_back(p->address());
    member.emplace(setup);
  }
  Node& node() { return *member->node; }
  // Writes to this member's own store alone. What a peer holds is set separately, which is how the
  // tests make members differ.
  void append(const std::vector<Row>& r) {
    auto guard = node().db().read();
    ts_testing::append_rows(**guard, "m", r);
  }

  // Declared before `member`, so the node is destroyed first, while the peers it talks to still
  // exist.
  std::vector<std::unique_ptr<Peer>> fakes;
  std::optional<ct::CoMember> member;
};

// The three fan-outs over the whole table, by what they return: whether they succeeded, or the
// error's text.
enum class Kind { Raw, Partials, Windowed };

// Reduces each fan-out to a string, so one table of expected errors serves the three. The windowed
// call uses a bounded range with 5,000 ms windows every 10,000 ms; samples that should influence
// it must lie within such a window.
std::string run(Kind kind, Node& node, const TsMatchers& matchers, std::uint8_t level) {
  switch (kind) {
    case Kind::Raw: {
      auto got = ts_scatter(node, "m", matchers, kMin, kMax, level);
      return got ? "ok" : got.error().to_string();
    }
    case Kind::Partials: {
      auto got = ts_partials_scatter(node, "m", matchers, kMin, kMax, 60'000, level);
      return got ? "ok" : got.error().to_string();
    }
    case Kind::Windowed: {
      auto got = ts_windowed_partials_scatter(node, "m", matchers, 0, 60'000, 10'000, 5'000, level);
      return got ? "ok" : got.error().to_string();
    }
  }
  return "?";
}

// The opcode under which a peer has to be scripted so that it answers the request `run` sends for
// this kind.
std::uint8_t opcode_of(Kind kind) {
  switch (kind) {
    case Kind::Raw:
      return Request::TsQuery::kOp;
    case Kind::Partials:
      return Request::TsPartials::kOp;
    case Kind::Windowed:
      return Request::TsWindowedPartials::kOp;
  }
  return 0;
}

// Bucketed and windowed partials share one response type, so two kinds of answer cover three kinds
// of request.
Response empty_answer(Kind kind) {
  if (kind == Kind::Raw) return Response::TsSeries{};
  return Response::TsPartials{};
}

// Down stops the peer, so the connection fails. The busy modes leave it reachable but refusing:
// once, so that the second pass succeeds, or for good.
enum class PeerMode { Answers, Down, BusyOnce, BusyAlways };

struct QuorumCase {
  const char* name;
  std::uint8_t level;
  ConsistencyByte read_default;
  PeerMode first, second;
  std::string error;  // empty: the query succeeds
  bool first_pass_line, second_chance_line;
  // `requests` counts both passes, `errors` the first pass alone, so they differ whenever a second
  // chance was given.
  std::uint64_t requests, errors;
};

TEST(TsScatterQuorum, SecondChanceAndQuorumAcrossEveryFanOut) {
  const std::string busy = "busy: engine write-locked, retry";
  // Two peers make three members, so levels 0, 1 and 2 need 1, 2 and 3 answers. At quorum with
  // both peers down, the node alone answers: 2 requests, 2 more in the second pass, and the error
  // reads 1/2. At level 2 with one busy peer, 2 answers are short of 3, so that peer alone is
  // asked again, for 3 requests and 1 error. Level 3 takes the node's default, here All, and needs
  // 3 as well.
  const QuorumCase cases[] = {
      {"one ignores failing peers", 0, ConsistencyByte::Quorum, PeerMode::Down, PeerMode::Down, "",
       false, false, 2, 2},
      {"quorum with both peers down", 1, ConsistencyByte::Quorum, PeerMode::Down, PeerMode::Down,
       "cluster error: read quorum not met: 1/2 members responded", true, true, 4, 2},
      {"quorum with one peer down", 1, ConsistencyByte::Quorum, PeerMode::Answers, PeerMode::Down,
       "", false, false, 2, 1},
      {"all, busy peer answers its second chance", 2, ConsistencyByte::Quorum, PeerMode::Answers,
       PeerMode::BusyOnce, "", true, false, 3, 1},
      {"all, busy peer stays busy", 2, ConsistencyByte::Quorum, PeerMode::Answers,
       PeerMode::BusyAlways, "cluster error: read quorum not met: 2/3 members responded", true,
       true, 3, 1},
      {"the default level is the node's", 3, ConsistencyByte::All, PeerMode::Answers,
       PeerMode::Down, "cluster error: read quorum not met: 2/3 members responded", true, true, 3,
       1},
  };
  for (const auto& c : cases) {
    for (Kind kind : {Kind::Raw, Kind::Partials, Kind::Windowed}) {
      SCOPED_TRACE(std::string(c.name) + " / kind " + std::to_string(static_cast<int>(kind)));
      // A new cluster per run starts the counters from zero and leaves no peer failures recorded
      // from the run before.
      Cluster cl(2, c.read_default);
      cl.append(rows(host("a"), {1'000, 2'000}));
      std::vector<std::string> failing;
      const PeerMode modes[] = {c.first, c.second};
      for (std::size_t i = 0; i < 2; ++i) {
        Peer& p = *cl.fakes[i];
        const auto op = opcode_of(kind);
        switch (modes[i]) {
          case PeerMode::Answers:
            p.on(op, Peer::Action::reply(empty_answer(kind)));
            break;
          case PeerMode::Down:
            // Just the address is expected for a stopped peer, because the wording of a connection
            // error is not fixed here. A busy peer's refusal is checked in full.
            failing.push_back(p.address() + ": ");
            p.stop();
            break;
          case PeerMode::BusyOnce:
            failing.push_back(p.address() + ": " + busy);
            // The action for the next call is used before the standing one, so the first pass
            // meets the refusal and the second pass the answer.
            p.on_next(op, Peer::Action::busy());
            p.on(op, Peer::Action::reply(empty_answer(kind)));
            break;
          case PeerMode::BusyAlways:
            failing.push_back(p.address() + ": " + busy);
            p.on(op, Peer::Action::busy());
            break;
        }
      }
      auto& counters = cl.node().counters;
      ::testing::internal::CaptureStderr();
      const std::string got = run(kind, cl.node(), {}, c.level);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.error.empty() ? "ok" : c.error);
      EXPECT_EQ(counters.peer_requests.load(), c.requests);
      EXPECT_EQ(counters.peer_errors.load(), c.errors);
      // One failure per query, not one per pass: the quorum is judged once, after the second
      // chance.
      EXPECT_EQ(counters.read_quorum_failures.load(), c.error.empty() ? 0u : 1u);

      const auto first = log.find("kvoril: ts scatter first pass short of quorum (");
      const auto second = log.find("kvoril: ts scatter second chance still short — ");
      EXPECT_EQ(first != std::string::npos, c.first_pass_line) << log;
      EXPECT_EQ(second != std::string::npos, c.second_chance_line) << log;
      if (first != std::string::npos) {
        // Cut at the newline, so that a cause found by the search below must be in the first-pass
        // line and not in the line of the second chance.
        const std::string line = log.substr(first, log.find('\n', first) - first);
        EXPECT_TRUE(line.ends_with(") — second chance")) << line;
        // Each failing peer has to be named, the one that recovers in the second pass included,
        // because this line is written before that pass.
        for (const auto& cause : failing) EXPECT_NE(line.find(cause), std::string::npos) << line;
      }
      if (second != std::string::npos) {
        EXPECT_LT(first, second) << "the second chance is logged after the first pass";
        const std::string line = log.substr(second, log.find('\n', second) - second);
        // The busy peer of the last cases is still named with its refusal.
        if (c.second == PeerMode::BusyAlways) {
          EXPECT_NE(line.find(cl.fakes[1]->address() + ": " + busy), std::string::npos) << line;
        }
      }
    }
  }
}

// A peer the pool has suspended fails the first pass without being reached, and is still asked
// in the second chance over a connection of its own.
TEST(TsScatterQuorum, ASuspendedPeerIsAskedAgainOverAFreshConnection) {
  Cluster cl(1);
  Peer& p = *cl.fakes[0];
  // The local store stays empty, so series b in the result can only have come from this peer.
  p.on(Request::TsQuery::kOp, Peer::Action::reply(Response::TsSeries{{{host("b"), {{7, 7.0}}}}}));
  // Enough recorded failures to suspend the peer, without a single real call to it. That keeps the
  // count of received requests at the end meaningful.
  for (std::uint32_t i = 0; i < internode::kBreakerThreshold; ++i) {
    cl.node().pool().record_err(p.address());
  }
  ASSERT_TRUE(cl.node().pool().breaker_open(p.address()));
  ::testing::internal::CaptureStderr();
  // Level 2 with two members needs both, so the refused first pass leaves the query short and
  // forces the second one.
  auto got = ts_scatter(cl.node(), "m", {}, kMin, kMax, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().first, host("b"));
  // The first-pass line carries the pool's own refusal, which shows that the failure arose on this
  // side and not at the peer.
  EXPECT_NE(log.find(p.address() + ": peer " + p.address() +
                     " suspended after repeated failures (circuit open)"),
            std::string::npos)
      << log;
  EXPECT_EQ(p.received().size(), 1u);  // only the second chance reached it
}

TEST(TsScatterQuorum, ASingleMemberAsksNobodyAtEveryLevel) {
  // With one member each level comes down to one answer, and the local result is that answer.
  for (std::uint8_t level : {0, 1, 2, 3}) {
    Cluster cl(0);
    cl.append(rows(host("a"), {1, 2}));
    auto got = ts_scatter(cl.node(), "m", {}, kMin, kMax, level);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().second.size(), 2u);
    EXPECT_EQ(cl.node().counters.peer_requests.load(), 0u);
  }
}

TEST(TsScatterMerge, SeriesUniteByTimestampAndExpressionsStayWithTheAskingMember) {
  // Series a is spread over three sources: {1: 1, 2: 2} here, {2: 20, 3: 30} in the store, {3:
  // 300} in the script. United it has timestamps 1, 2 and 3, where a peer's value replaces the
  // local one at 2 and the two peers compete at 3.
  Cluster cl(2);
  cl.append(rows(host("a"), {1, 2}, 1));
  // One peer answers from its store, the other with a scripted answer holding an empty series.
  MemberStore store(kDdl);
  store.append("m", rows(host("a"), {2, 3}, 10));
  store.append("m", rows(host("c"), {4}));   // refused by the inequality on the peer itself
  store.append("m", rows(host("zz"), {5}));  // sent back, dropped here by the expression
  auto pattern = Matcher::regex("host", "a|b");
  ASSERT_TRUE(pattern);
  const TsMatchers matchers = {*pattern, Matcher::not_equal("host", "c")};
  // What the peers must receive: the inequality alone. The regular expression is absent and is
  // applied to their answers instead.
  const internode::Matchers wire = {{true, "host", "c"}};
  store.serve(*cl.fakes[0]);
  Response::TsSeries scripted;
  // b has no samples but passes the matchers, so it must appear in the result. zz fails the
  // expression and must be dropped although a peer sent it.
  scripted.series = {{host("a"), {{3, 300.0}}}, {host("b"), {}}, {host("zz"), {{9, 9.0}}}};
  cl.fakes[1]->on(Request::TsQuery::kOp, Peer::Action::reply(scripted));

  auto got = ts_scatter(cl.node(), "m", matchers, kMin, kMax, 1);
  ASSERT_TRUE(got) << got.error().to_string();

  for (const auto& fake : cl.fakes) {
    const auto received = fake->received();
    ASSERT_EQ(received.size(), 1u);
    const auto* q = std::get_if<Request::TsQuery>(&received[0].kind);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->matchers, wire);
  }
  // A timestamp several members hold takes the value of the last of them in peer-list order.
  const auto peers = cl.node().peer_addrs();
  // The node's peer list need not follow the order in which the fakes were made, so the winner at
  // timestamp 3 is worked out from the list itself.
  const bool scripted_last = peers.back() == cl.fakes[1]->address();
  const double at3 = scripted_last ? 300.0 : 30.0;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).first, host("a"));
  std::vector<std::pair<std::int64_t, double>> a;
  for (const auto& s : got->at(0).second) a.emplace_back(s.ts, s.value);
  EXPECT_EQ(a, (std::vector<std::pair<std::int64_t, double>>{{1, 1.0}, {2, 20.0}, {3, at3}}));
  EXPECT_EQ(got->at(1).first, host("b"));
  // A raw read keeps a series without samples, unlike the partial fan-outs, which leave out a
  // series without states.
  EXPECT_TRUE(got->at(1).second.empty());
}

TEST(TsScatterMerge, LocalFailuresAskNobodyAndTheMeterStopsTheMerge) {
  Cluster cl(1);
  cl.append(rows(host("a"), {1}));
  MemberStore store(kDdl);
  store.append("m", rows(host("a"), range(10, 59)));
  store.serve(*cl.fakes[0]);

  // The table is unknown to this member too, so its own query fails and the fan-out returns before
  // the first pass.
  auto missing = ts_scatter(cl.node(), "nope", {}, kMin, kMax, 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("nope"), std::string::npos)
      << missing.error().to_string();
  EXPECT_TRUE(cl.fakes[0]->received().empty());

  // The peer answers in full; its 50 samples are more than the statement may scan.
  auto armed = kvoril_engine::scan_meter::arm(20, 0, 0);
  // Level 0 would be satisfied by the local result alone, yet the peer's answer is merged once it
  // has arrived and therefore runs into the budget.
  auto metered = ts_scatter(cl.node(), "m", {}, kMin, kMax, 0);
  ASSERT_FALSE(metered);
  EXPECT_NE(metered.error().to_string().find("scan budget exceeded"), std::string::npos)
      << metered.error().to_string();
  // One request over both queries: the first never left this member, and the second stopped in the
  // merge without a retry.
  EXPECT_EQ(cl.fakes[0]->received().size(), 1u);
}

// The partial fan-outs against one store holding every member's samples: whether the members
// agree or not, the answer is that store's.
struct PartialCase {
  const char* name;
  Kind kind;
  std::vector<Row> local, peer;
  // Tells the paths apart: 0 means the states were accepted as merged, and a positive number that
  // raw samples had to be fetched. Equal answers alone would not show which path was taken.
  std::size_t raw_asks;  // gathers of raw samples: one per diverged series, or one for many
};

TEST(TsPartialsScatter, TheAnswerIsThatOfTheUnitedSamples) {
  const auto a = host("a");
  const auto b = host("b");
  // Takes the first list by value, so `ten` and `twelve` can be used again in other cases.
  auto joined = [](std::vector<Row> x, const std::vector<Row>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  const std::vector<Row> ten = rows(a, range(0, 9));
  const std::vector<Row> twelve = rows(a, range(0, 11));
  // Forty series of which the peer missed the last sample, and two it missed none of.
  std::vector<Row> forty_full, forty_cut;
  // 40 diverged series lie above the limit of 32, so a single gather is expected. The last two
  // series agree and come back with that gather too, which checks that their states are left as
  // they were.
  for (int h = 0; h < 42; ++h) {
    const auto series = rows(host("s" + std::to_string(h)), {1'000, 2'000, 3'000});
    forty_full.insert(forty_full.end(), series.begin(), series.end());
    forty_cut.insert(forty_cut.end(), series.begin(), series.end() - (h < 40 ? 1 : 0));
  }
  // The timestamps below 60,000 share one bucket, so a missing sample changes that bucket's state.
  // {1, 2} against {2, 3} is the subtle case: both states count 2 samples, but the union has 3.
  // With clashing values the peer's 4 at timestamp 2 replaces the local 2. Sample 70,000 falls
  // into a second bucket of a series that one member alone holds, so nothing diverges and no raw
  // samples are asked for.
  std::vector<PartialCase> cases = {
      {"same samples, and a series only the peer has", Kind::Partials, ten,
       joined(ten, rows(b, {5, 70'000})), 0},
      {"a replica missed two samples", Kind::Partials, ten, twelve, 1},
      {"equal counts over other samples", Kind::Partials, rows(a, {1, 2}), rows(a, {2, 3}), 1},
      {"a clashing value", Kind::Partials, rows(a, {1, 2}), rows(a, {1, 2}, 2), 1},
      {"two diverged series", Kind::Partials, joined(ten, rows(b, {1})),
       joined(twelve, rows(b, {1, 2})), 2},
      {"many diverged series", Kind::Partials, forty_full, forty_cut, 1},
      {"windows: same samples", Kind::Windowed, ten, joined(ten, rows(b, {20'000})), 0},
      {"windows: a replica missed samples", Kind::Windowed, rows(a, {1'000, 9'000}),
       rows(a, {1'000, 9'000, 12'000, 19'000}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cl(1);
    cl.append(c.local);
    MemberStore peer(kDdl);
    peer.append("m", c.peer);
    // Every sample once, a clashing timestamp with the peer's value, as the raw union has it.
    MemberStore united(kDdl);
    // Local rows go in first and the peer's overwrite them, the same order of precedence that the
    // raw scatter applies.
    std::map<std::pair<Labels, std::int64_t>, double> all;
    for (const auto& r : c.local) all[{r.labels, r.ts}] = r.value;
    for (const auto& r : c.peer) all[{r.labels, r.ts}] = r.value;
    std::vector<Row> union_rows;
    for (const auto& [key, value] : all) union_rows.push_back({key.first, key.second, value});
    united.append("m", union_rows);

    kx::EResult<TsPartialList> got, want;
    if (c.kind == Kind::Partials) {
      peer.serve(*cl.fakes[0]);
      got = ts_partials_scatter(cl.node(), "m", {}, kMin, kMax, 60'000, 1);
      want = kx::ts_partials(*united.db, "m", {}, kMin, kMax, 60'000);
    } else {
      peer.serve(*cl.fakes[0]);
      // Evaluation begins at 5,000 with windows of 8,000, so the first one reaches back to -3,000.
      // In the case with missed samples the sample at 1,000 lies before the start: a gather from
      // `start` would lose it and the first window would come out different.
      got = ts_windowed_partials_scatter(cl.node(), "m", {}, 5'000, 25'000, 5'000, 8'000, 1);
      want = kx::ts_windowed_partials(*united.db, "m", {}, 5'000, 25'000, 5'000, 8'000);
    }
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(want) << want.error().to_string();
    // Wrapped in the response type for its comparison, which covers labels, buckets and states
    // together.
    EXPECT_TRUE(Response::TsPartials{*got} == Response::TsPartials{*want});
    // The peer sees a raw query only when a rebuild asks for one, so this count is the number of
    // gathers.
    EXPECT_EQ(ct::co_count(*cl.fakes[0], Request::TsQuery::kOp), c.raw_asks);
  }
}

// The samples of diverged series are gathered at the fan-out's own level, not the node's, with
// its second chance and its quorum error.
TEST(TsPartialsScatter, DivergedSeriesAreGatheredAtTheFanOutsLevel) {
  for (Kind kind : {Kind::Partials, Kind::Windowed}) {
    for (std::uint8_t level : {0, 1}) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " level " +
                   std::to_string(level));
      // The default is All on purpose. If the gather used it in place of the level passed in, the
      // run at level 0 would fail.
      Cluster cl(1, ConsistencyByte::All);
      cl.append(rows(host("a"), {6'000, 7'000}));
      MemberStore peer(kDdl);
      // The additional sample at 8,000 makes the members diverge for both kinds: it falls into the
      // first 60,000 ms bucket and into the 5,000 ms window that ends at 10,000.
      peer.append("m", rows(host("a"), {6'000, 7'000, 8'000}));
      peer.serve(*cl.fakes[0]);
      // Set after `serve`, so raw queries are refused while partials still come from the store.
      // The fan-out itself succeeds and the trouble begins with the gather.
      cl.fakes[0]->on(Request::TsQuery::kOp, Peer::Action::busy());
      ::testing::internal::CaptureStderr();
      const std::string got = run(kind, cl.node(), {}, level);
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, level == 0 ? "ok" : "cluster error: read quorum not met: 1/2 members responded");
      // At level 0 the local samples are enough, so the refusal is not retried: one request. At
      // level 1 two answers are needed, so the peer is asked a second time and refuses again.
      EXPECT_EQ(ct::co_count(*cl.fakes[0], Request::TsQuery::kOp), level == 0 ? 1u : 2u);
    }
  }
}

TEST(TsPartialsScatter, PeerSeriesFailingAnExpressionAreDroppedBeforeTheMerge) {
  Cluster cl(1);
  cl.append(rows(host("a"), {1, 2}));
  MemberStore peer(kDdl);
  peer.append("m", rows(host("a"), {1, 2}));
  // Series q has three samples and a has two, so a wrongly kept series would show in both the size
  // and the count.
  peer.append("m", rows(host("q"), {1, 2, 3}));
  peer.serve(*cl.fakes[0]);
  auto pattern = Matcher::regex("host", "a");
  ASSERT_TRUE(pattern);
  auto got = ts_partials_scatter(cl.node(), "m", {*pattern}, kMin, kMax, 0, 1);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().first, host("a"));
  EXPECT_EQ(got->front().second.at(0).count, 2u);
  // The copies of a are identical on both members, so filtering q out must not look like a
  // divergence.
  EXPECT_EQ(ct::co_count(*cl.fakes[0], Request::TsQuery::kOp), 0u);
}

TEST(TsWindowedScatter, ASlowFanOutLogsItsPeersLongestFirst) {
  Cluster cl(3);
  // The longest delay is above the 250 ms threshold, so the line must appear. Neither list order
  // nor the order in which the calls end is longest first, so the expected 300, 120, 30 can only
  // come from sorting.
  const int delays[] = {30, 300, 120};
  for (std::size_t i = 0; i < 3; ++i) {
    cl.fakes[i]->on(
        Request::TsWindowedPartials::kOp,
        Peer::Action::reply(Response::TsPartials{}, std::chrono::milliseconds(delays[i])));
  }
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run(Kind::Windowed, cl.node(), {}, 1), "ok");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The groups alternate address and time after the total: 2, 4 and 6 are addresses, 3, 5 and 7
  // their milliseconds.
  const std::regex line(
      "kvoril: ts windowed scatter m took (\\d+)ms \\(guard \\d+ms, local compute \\d+ms, "
      "peers: (\\S+) (\\d+)ms, (\\S+) (\\d+)ms, (\\S+) (\\d+)ms\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  // Lower bounds only, because a loaded machine may add time but a scripted delay cannot end
  // early.
  EXPECT_GE(std::stoi(m[1]), 300);
  EXPECT_EQ(m[2], cl.fakes[1]->address());
  EXPECT_EQ(m[4], cl.fakes[2]->address());
  EXPECT_EQ(m[6], cl.fakes[0]->address());
  EXPECT_GE(std::stoi(m[3]), 300);
  EXPECT_GE(std::stoi(m[5]), 120);
  EXPECT_GE(std::stoi(m[7]), 30);

  // A quick fan-out, even with a failing peer, writes no timing line.
  cl.fakes[1]->on(Request::TsWindowedPartials::kOp, Peer::Action::busy());
  // The delayed replies are replaced for the other two peers as well; otherwise the 120 ms one
  // would still slow this run.
  for (std::size_t i : {0, 2}) {
    cl.fakes[i]->on(Request::TsWindowedPartials::kOp, Peer::Action::reply(Response::TsPartials{}));
  }
  ::testing::internal::CaptureStderr();
  // Level 0 keeps the failing peer from triggering a second pass, so the run stays quick and
  // succeeds.
  ASSERT_EQ(run(Kind::Windowed, cl.node(), {}, 0), "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("ts windowed scatter"),
            std::string::npos);
}

TEST(TsCoordinatorSlots, QueriesAndPartialsReachEveryMemberAtTheStatementsLevel) {
  Cluster cl(1);
  cl.append(rows(host("a", "cpu"), {1, 2}));
  // A second field of the same host, which the field filter must leave out of the query but which
  // the unfiltered partials below include.
  cl.append(rows(host("a", "mem"), {1}));
  MemberStore peer(kDdl);
  peer.append("m", rows(host("a", "cpu"), {3}));
  peer.append("m", rows(host("b", "cpu"), {3}));
  peer.serve(*cl.fakes[0]);
  auto coord = cl.member->at(1);
  kx::TsQueryArgs args;
  args.matchers = {{"host", kx::LabelMatcher::Op::Re, "a|b"}};
  // Two series are expected: a/cpu, united from both members, and b/cpu, which the peer alone
  // holds.
  args.fields = std::vector<std::string>{"cpu"};
  auto series = coord.ts_query("m", args);
  ASSERT_TRUE(series) << series.error().to_string();
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ(series->at(0).labels, host("a", "cpu"));
  EXPECT_EQ(series->at(0).samples,
            (std::vector<std::pair<std::int64_t, double>>{{1, 1.0}, {2, 2.0}, {3, 3.0}}));
  EXPECT_EQ(series->at(1).labels, host("b", "cpu"));

  auto partials = coord.ts_partials("m", {}, kMin, kMax, 0);
  ASSERT_TRUE(partials) << partials.error().to_string();
  // The three are a/cpu, a/mem and b/cpu. For a/cpu this member's state covers 2 samples and the
  // peer's 1; the count of 3 comes from neither state but from the united samples.
  ASSERT_EQ(partials->size(), 3u);  // a/cpu diverged and was recomputed from the union
  EXPECT_EQ(partials->at(0).second.at(0).count, 3u);

  // A pattern that does not compile is refused before anything is asked.
  const auto asked = cl.fakes[0]->received().size();
  // An unclosed group is not a valid pattern. The number of received requests is compared before
  // and after, since the peer has already served earlier queries.
  kx::TsQueryArgs bad;
  bad.matchers = {{"host", kx::LabelMatcher::Op::Re, "("}};
  EXPECT_FALSE(coord.ts_query("m", bad));
  EXPECT_EQ(cl.fakes[0]->received().size(), asked);

  // With the only peer down a QUORUM statement fails, a ONE statement does not.
  cl.fakes[0]->stop();
  EXPECT_EQ(coord.ts_query("m", args).error().to_string(),
            "cluster error: read quorum not met: 1/2 members responded");
  EXPECT_TRUE(cl.member->at(0).ts_partials("m", {}, kMin, kMax, 0));
}

bool same_value(const kvoril_types::value::Value& a, const kvoril_types::value::Value& b) {
  if (a.get_float() && b.get_float()) {
    const double x = *a.get_float(), y = *b.get_float();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  return a == b;
}

// Renders rows for the failure message, one per line, so the cluster's answer and the single
// store's can be read one below the other.
std::string shown(const kx::ResultSet& r) {
  std::string out;
  for (const auto& row : r.rows) {
    out += "\n ";
    for (const auto& v : row) out += " " + v.to_string();
  }
  return out;
}

// The engine's planner over the Coordinator, on three members that each hold two thirds of the
// series, one of them having missed samples of a series: the answers, from partial states or
// from gathered samples, are those of one store holding every sample.
TEST(TsCoordinatorSlots, ThePlannerOverTheMembersAnswersAsOneStoreWithEverySample) {
  Cluster cl(2);
  MemberStore p1(kDdl), p2(kDdl), united(kDdl);
  // A fixed seed gives the same samples on each run, so a failure can be repeated.
  std::mt19937_64 rng(17);
  for (int h = 0; h < 6; ++h) {
    std::vector<Row> all;
    double counter = 0;
    // Ten-minute steps over one day give 144 samples per field. Starting at h shifts the hosts
    // against each other by a few milliseconds, so their timestamps never coincide.
    for (std::int64_t ts = h; ts < 86'400'000; ts += 600'000) {
      // About once in fifty steps the counter drops to a small value, so rate and increase have to
      // cope with resets, some of them near bucket edges.
      counter = rng() % 50 == 0 ? double(rng() % 10) : counter + double(rng() % 100);
      all.push_back({host("h" + std::to_string(h), "cpu"), ts, double(rng() % 10'000) / 7});
      all.push_back({host("h" + std::to_string(h), "req"), ts, counter});
    }
    // Gets the full rows before some are cut for this member, so the yardstick holds what the
    // replicas hold together.
    united.append("m", all);
    // This member, whose states are merged first, missed the last samples of h0.
    std::vector<Row> cut(all.begin(), all.end() - (h == 0 ? 10 : 0));
    // Each host goes to two of the three members: h0 and h3 here and on p1, h1 and h4 on p1 and
    // p2, h2 and h5 on p2 and here. No member can answer alone.
    switch (h % 3) {
      case 0:
        cl.append(cut);
        p1.append("m", all);
        break;
      case 1:
        p1.append("m", all);
        p2.append("m", all);
        break;
      case 2:
        p2.append("m", all);
        cl.append(all);
        break;
    }
  }
  p1.serve(*cl.fakes[0]);
  p2.serve(*cl.fakes[1]);
  // At quorum level the cluster's answer has to match the single store's even though this member's
  // copy of h0 is incomplete.
  auto coord = cl.member->at(1);
  kx::LocalCluster standalone(*united.db);

  struct Case {
    const char* sql;
    bool planned;  // answered from partial states on the cluster
  };
  const Case cases[] = {
      {"SELECT time_bucket(3600000, ts), rate(req), max(req), avg(req) FROM m "
       "GROUP BY time_bucket(3600000, ts) ORDER BY time_bucket(3600000, ts)",
       true},
      {"SELECT rate(req), increase(req), min(req) FROM m WHERE host = 'h0' GROUP BY "
       "time_bucket(7200000, ts) ORDER BY time_bucket(7200000, ts)",
       true},
      {"SELECT host, time_bucket(3600000, ts), avg(cpu), max(cpu), rate(req) FROM m "
       "GROUP BY host, time_bucket(3600000, ts) ORDER BY host, time_bucket(3600000, ts)",
       false},
      {"SELECT host, avg(cpu), max(cpu) FROM m WHERE host != 'h4' GROUP BY host ORDER BY host",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = kvoril_sql::parser::parse(c.sql);
    ASSERT_TRUE(parsed);
    const auto& select = *parsed->get_if<kvoril_sql::ast::Select>();
    auto want = kx::run_ts_select(select, standalone, {"host"});
    ASSERT_TRUE(want) << want.error().to_string();
    // Guards against an empty comparison: two results without rows would be equal and prove
    // nothing.
    ASSERT_GT(want->rows.size(), 1u);
    // The planned cases go through partial states, the others are forced onto gathered raw
    // samples, so both paths are held to the same expected rows.
    const auto& layer = c.planned ? kx::default_ts_layer() : kx::raw_ts_layer();
    // The peers live through the four cases, so the count is taken before each query and it is the
    // increase that matters.
    const auto partial_asks = ct::co_count(*cl.fakes[0], Request::TsPartials::kOp);
    auto got = kx::run_ts_select(select, coord, {"host"}, layer);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ct::co_count(*cl.fakes[0], Request::TsPartials::kOp) > partial_asks, c.planned);
    EXPECT_EQ(got->columns, want->columns);
    bool equal = got->rows.size() == want->rows.size();
    // `equal` is part of both loop conditions, so a difference in row or column count ends the
    // walk before an index can run past the shorter side.
    for (std::size_t r = 0; equal && r < got->rows.size(); ++r) {
      equal = got->rows[r].size() == want->rows[r].size();
      for (std::size_t i = 0; equal && i < got->rows[r].size(); ++i) {
        equal = same_value(got->rows[r][i], want->rows[r][i]);
      }
    }
    EXPECT_TRUE(equal) << "cluster:" << shown(*got) << "\nstandalone:" << shown(*want);
  }
}

}  // namespace
}  // namespace kvoril_cluster::node
