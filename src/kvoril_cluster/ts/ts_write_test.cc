// Time-series appends routed to replicas, the gathers over members, hints for missed replicas,
// and series reconciliation against scripted and real peers.

#include "kvoril_cluster/ts/ts_write.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/exec/coord_testing.h"
#include "kvoril_cluster/ts/ts_peer_testing.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_net/testing.h"

namespace kvoril_cluster::ts {
namespace {

using exec::coord_testing::co_count;
using exec::coord_testing::CoMember;
using exec::coord_testing::CoSetup;
using exec::coord_testing::Peer;
using kvoril_engine::exec::LabelMatcher;
using kvoril_engine::exec::TsSample;
using kvoril_tsdb::store::Matcher;
using ts_testing::MemberStore;

// Follows time-series writes and reads from a coordinating member out to its replicas and back.
// Scripted peers record requests and give chosen answers, so the tests can fix which replica
// acknowledges, refuses or fails and then check the result, the counters, the queued hints and the
// stores. Later tests drive reconciliation, first its search for where samples begin, then the
// exchange with a scripted peer, and last two real members that serve each other. Consistency
// levels appear as numbers: with three replicas, level 0 needs one acknowledgement, 1 needs two
// and 2 needs three.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kTable = "CREATE TIMESERIES TABLE m (SERIES KEY (host))";

// `n` is a count and not an end, so the last timestamp is from + n - 1. Values count up from 0
// whatever `from` is.
std::vector<TsSample> samples(const Labels& labels, std::int64_t from, std::int64_t n) {
  std::vector<TsSample> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back({labels, from + i, double(i)});
  return out;
}

// The peer acknowledges without storing anything, so tests that use it can check what was sent but
// not what a replica would hold.
void takes_appends(Peer& p) {
  p.on(Request::TsAppend::kOp, Peer::Action::reply(Response::Ack{}));
  p.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
}

std::vector<Request::TsAppend> appends_to(const Peer& p) {
  std::vector<Request::TsAppend> out;
  for (const auto& r : p.received()) {
    if (auto* a = std::get_if<Request::TsAppend>(&r.kind)) out.push_back(*a);
  }
  return out;
}

// Counts over all the series that carry the given pairs, not just one: {host, x} takes in both the
// cpu and the mem series of that host.
std::size_t local_samples(node::Node& node, std::string_view table, const Labels& labels) {
  auto guard = node.db().read();
  std::vector<Matcher> m;
  for (const auto& [k, v] : labels) m.push_back(Matcher::equal(k, v));
  auto got = kvoril_engine::exec::ts_query(**guard, table, m, kMin, kMax);
  EXPECT_TRUE(got);
  std::size_t n = 0;
  if (got) {
    for (const auto& [l, s] : *got) n += s.size();
  }
  return n;
}

TEST(TsAppendRouting, SeriesOfOneHostTravelTogetherToEveryReplica) {
  Peer a, b;
  takes_appends(a);
  takes_appends(b);
  CoMember m(CoSetup{{kTable}, {a.address(), b.address()}});
  auto cpu = samples({{"__field__", "cpu"}, {"host", "x"}}, 0, 3);
  auto mem = samples({{"__field__", "mem"}, {"host", "x"}}, 0, 2);
  std::vector<TsSample> both = cpu;
  both.insert(both.end(), mem.begin(), mem.end());
  // Three cpu and two mem samples share the host, which is the table's series key, so they have
  // the same replicas and travel as one group.
  auto written = m.at(1).ts_append("m", both);
  ASSERT_TRUE(written) << written.error().to_string();
  // The result counts samples, not copies: three replicas store them, yet the answer is 5 and not
  // 15.
  EXPECT_EQ(*written, 5u);
  for (const Peer* p : {&a, &b}) {
    auto got = appends_to(*p);
    ASSERT_EQ(got.size(), 1u) << "one request for the one group";
    EXPECT_EQ(got[0].samples.size(), 5u);
  }
  EXPECT_EQ(local_samples(*m.node, "m", {{"host", "x"}}), 5u);
}

TEST(TsAppendRouting, QuorumCountsAcknowledgementsAndHintsTheMissedReplicas) {
  struct Case {
    std::uint8_t level;
    // In both settings the coordinator's own store takes the samples, so there are two
    // acknowledgements with one peer down and one with both down.
    bool both_down;     // else only the second peer misses the append
    std::string error;  // empty: the append succeeds
  };
  const auto short_of = [](int acks, int need) {
    return "cluster error: write quorum not met: " + std::to_string(acks) + "/" +
           std::to_string(need) + " replicas acked (the write may have been applied)";
  };
  // With one peer down, two acknowledgements satisfy levels 0 and 1 but fall short of the three
  // that level 2 needs. With both down, the coordinator's own one is enough for level 0 only;
  // levels 1 and 3 need two here.
  const Case cases[] = {
      {0, false, ""},
      {1, false, ""},
      {2, false, short_of(2, 3)},
      {0, true, ""},
      {1, true, short_of(1, 2)},
      {3, true, short_of(1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.both_down ? ", both down" : ""));
    Peer first, second;
    takes_appends(first);
    // Replaces just the answer to appends. The acknowledgement of merges set above stays, so this
    // peer can still take its hint later.
    if (c.both_down) first.on(Request::TsAppend::kOp, Peer::Action::busy());
    second.on(Request::TsAppend::kOp, Peer::Action::busy());
    CoMember m(CoSetup{{kTable}, {first.address(), second.address()}});
    const auto failures = m.node->counters.write_quorum_failures.load();
    auto written = m.at(c.level).ts_append("m", samples({{"host", "x"}}, 0, 4));
    if (c.error.empty()) {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(*written, 4u);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(), c.error);
      // The counter is compared with its value before the write, and goes up by one for the failed
      // write as a whole, not for each replica missed.
      EXPECT_EQ(m.node->counters.write_quorum_failures.load(), failures + 1);
    }
    // Every missed replica is hinted whatever the outcome, and gets the samples as a merge
    // once it takes them again.
    std::vector<Peer*> missed{&second};
    if (c.both_down) missed.push_back(&first);
    {
      // The block limits how long the queues are locked, so that flush_hints below doesn't run
      // while the test still holds them.
      auto queues = m.node->ts_hints.lock();
      EXPECT_EQ(queues->size(), missed.size());
      for (Peer* p : missed) {
        ASSERT_EQ(queues->count(p->address()), 1u);
        EXPECT_EQ(queues->at(p->address()).at(0).samples.size(), 4u);
      }
    }
    for (Peer* p : missed) p->on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
    // The flush reports samples delivered, once per peer: 4 with one replica missed and 8 with
    // two.
    EXPECT_EQ(m.node->flush_hints(), 4u * missed.size());
    for (Peer* p : missed) EXPECT_EQ(co_count(*p, Request::TsMerge::kOp), 1u);
    if (!c.both_down) {
      EXPECT_EQ(co_count(first, Request::TsMerge::kOp), 0u);
    }
    {
      auto queues = m.node->ts_hints.lock();
      // A delivered peer may keep its key in the map, so the check is for empty lists and not for
      // an empty map.
      for (const auto& [peer, entries] : *queues) EXPECT_TRUE(entries.empty()) << peer;
    }
  }
}

TEST(TsAppendRouting, AHintStaysQueuedWhileTheReplicaRefusesTheMerge) {
  Peer up, down;
  takes_appends(up);
  down.on(Request::TsAppend::kOp, Peer::Action::busy());
  down.on(Request::TsMerge::kOp, Peer::Action::busy());
  CoMember m(CoSetup{{kTable}, {up.address(), down.address()}});
  ASSERT_TRUE(m.at(1).ts_append("m", samples({{"host", "x"}}, 0, 3)));
  // Nothing is delivered, so the flush reports 0 and the entry has to survive with its three
  // samples for a later try.
  EXPECT_EQ(m.node->flush_hints(), 0u);
  EXPECT_EQ(m.node->ts_hints.lock()->at(down.address()).at(0).samples.size(), 3u);
}

// The samples of one series on this member, as (time, value).
std::vector<std::pair<std::int64_t, double>> local_points(node::Node& node, const Labels& labels) {
  auto guard = node.db().read();
  std::vector<std::pair<std::int64_t, double>> out;
  auto got = kvoril_engine::exec::ts_query(**guard, "m", {}, kMin, kMax);
  EXPECT_TRUE(got);
  if (!got) return out;
  for (const auto& [l, points] : *got) {
    // Labels are compared as ordered lists, so a caller has to give the pairs in the order the
    // store returns them, __field__ before host.
    if (l != labels) continue;
    for (const auto& p : points) out.emplace_back(p.ts, p.value);
  }
  return out;
}

// Each replica judges a sample by what it holds, so one that missed the first value of a time
// takes a rewrite the others refuse. A refusal stands wherever it was given and counts once per
// sample, whoever coordinates; a replica that gives no answer refuses nothing and is hinted, and
// an answer refusing more than it was sent is no answer. The peer that takes a sample answers a
// bare Ack, as a member that knows no refusals answers.
TEST(TsAppendRouting, RefusalsComeBackCountedOncePerSample) {
  const Labels x = {{"__field__", "value"}, {"host", "x"}};
  using Points = std::vector<std::pair<std::int64_t, double>>;
  const Points first_value = {{1000, 1.0}};
  // Bits that combine into the `seeded` mask: kSelf | kFirst is 3 and means that the coordinator
  // and the first peer hold the old value while the second peer doesn't.
  enum : unsigned { kSelf = 1, kFirst = 2, kSecond = 4 };
  struct Case {
    const char* name;
    unsigned seeded;  // the replicas holding (1000, 1.0) before (1000, 9.0) is sent
    std::optional<Peer::Action> first;  // the first peer's answer; none: as its store answers
    std::uint64_t appended, duplicate;
    bool first_hinted;
  };
  // Only one sample is sent, so two refusals can't be a true count. The case built on this expects
  // the answer to be discarded: the sample counts as appended, and the peer gets a hint and a peer
  // error.
  internode::TsRefusals too_many;
  too_many.out_of_order = 2;
  too_many.duplicate = 2;
  const Case cases[] = {
      {"every replica holds the first value", kSelf | kFirst | kSecond, {}, 0, 1, false},
      {"the second peer missed it", kSelf | kFirst, {}, 0, 1, false},
      {"only the coordinator missed it", kFirst | kSecond, {}, 0, 1, false},
      {"no replica holds it", 0, {}, 1, 0, false},
      {"the first peer is down", kSelf | kSecond, Peer::Action::busy(), 0, 1, true},
      {"the first peer refuses more than it was sent", 0,
       Peer::Action::reply(Response::Ack{std::nullopt, too_many}), 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemberStore first(std::vector<std::string>{kTable}), second(std::vector<std::string>{kTable});
    Peer first_peer, second_peer;
    first.take_appends(first_peer);
    second.take_appends(second_peer);
    // Set after take_appends so that it overrides the answer from the peer's store. In these cases
    // the peer's store never sees the append.
    if (c.first) first_peer.on(Request::TsAppend::kOp, *c.first);
    CoMember m(CoSetup{{kTable}, {first_peer.address(), second_peer.address()}});
    const std::vector<kvoril_tsdb::store::TsRow> seed = {{x, 1000, 1.0}};
    // The seeds go straight into the chosen stores and not through the coordinator; otherwise the
    // first value would reach all the replicas and no difference between them could arise.
    if (c.seeded & kSelf) {
      auto guard = m.node->db().read();
      ASSERT_TRUE(kvoril_engine::exec::ts_append(**guard, "m", seed));
    }
    if (c.seeded & kFirst) first.append("m", seed);
    if (c.seeded & kSecond) second.append("m", seed);
    const auto errors = m.node->counters.peer_errors.load();

    auto got = m.at(1).ts_append_counts("m", {{x, 1000, 9.0}});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->appended, c.appended);
    EXPECT_EQ(got->refusals.duplicate, c.duplicate);
    // A duplicate is also counted among the out-of-order rejections, so here both counters show
    // the same number.
    EXPECT_EQ(got->rejected_out_of_order, c.duplicate);
    EXPECT_EQ(got->rejected_series_limit, 0u);
    if (c.duplicate != 0) {
      // The time is checked only when something was refused, as there is no first duplicate
      // otherwise.
      EXPECT_EQ(got->refusals.first_duplicate_ts, 1000);
    }
    EXPECT_EQ(m.node->counters.peer_errors.load() - errors, c.first_hinted ? 1u : 0u);
    EXPECT_EQ(m.node->ts_hints.lock()->count(first_peer.address()), c.first_hinted ? 1u : 0u);
    // What a replica held stays; only one that held nothing takes the rewrite.
    const Points rewritten = {{1000, 9.0}};
    EXPECT_EQ(local_points(*m.node, x), c.seeded & kSelf ? first_value : rewritten);
    // The first peer's store is left out of this check because in two cases the scripted answer
    // kept the append away from it.
    EXPECT_EQ(second.samples("m")[x], c.seeded & kSecond ? first_value : rewritten);
  }
}

// A replica that stored samples but whose answer was lost is hinted; the sender's retry of the
// same samples is then taken everywhere as they were, refusing nothing. (Within the table's
// out-of-order window: a store refuses any sample older than its series' last beyond it, a
// repeat included.)
TEST(TsAppendRouting, AnExactRetryAfterALostAnswerRefusesNothing) {
  const Labels x = {{"__field__", "value"}, {"host", "x"}};
  // Both samples are sent again, and by then 1000 is older than the series' last time, 2000. The
  // hour of tolerance lets that repeat through; without it the retry would be refused for its age.
  const std::string table = "CREATE TIMESERIES TABLE m (SERIES KEY (host), OOO 1h)";
  MemberStore first(std::vector<std::string>{table}), second(std::vector<std::string>{table});
  Peer first_peer, second_peer;
  first.take_appends(first_peer);
  second.take_appends(second_peer);
  // A plain pointer is enough for the scripted answer, because `first` is declared before the peer
  // and so is destroyed after it.
  const kvoril_engine::exec::Database* store = first.db.get();
  // For one append only, the rows are really stored and then an error is answered, which to the
  // coordinator is the same as a write that failed. Later appends get the normal answer of the
  // peer's store.
  first_peer.on_next(Request::TsAppend::kOp, Peer::Action::answer_with([store](const Request& r) {
    const auto& append = std::get<Request::TsAppend>(r.kind);
    std::vector<kvoril_tsdb::store::TsRow> rows;
    for (const auto& s : append.samples) rows.push_back({s.labels, s.ts, s.value});
    EXPECT_TRUE(kvoril_engine::exec::ts_append(*store, append.table, rows));
    return Response(Response::Err{"busy: engine write-locked, retry"});
  }));
  // The merge is acknowledged without being applied. The final check of this store therefore rests
  // on the samples that the appends put there.
  first_peer.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
  CoMember m(CoSetup{{table}, {first_peer.address(), second_peer.address()}});
  const std::vector<TsSample> sent = {{x, 1000, 5.0}, {x, 2000, 6.0}};
  auto once = m.at(1).ts_append_counts("m", sent);
  ASSERT_TRUE(once) << once.error().to_string();
  // The coordinator and the second peer make up the quorum of two, so the write stands even though
  // the first peer reported an error.
  EXPECT_EQ(once->appended, 2u);
  EXPECT_EQ(m.node->ts_hints.lock()->count(first_peer.address()), 1u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto again = m.at(1).ts_append_counts("m", sent);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->appended, 2u);
    EXPECT_EQ(again->rejected_out_of_order, 0u);
  }
  // Two samples are one hint's worth: the retries reached all the replicas and queued nothing
  // more.
  EXPECT_EQ(m.node->flush_hints(), 2u);
  const std::vector<std::pair<std::int64_t, double>> both = {{1000, 5.0}, {2000, 6.0}};
  EXPECT_EQ(first.samples("m")[x], both);
  EXPECT_EQ(second.samples("m")[x], both);
  EXPECT_EQ(local_points(*m.node, x), both);
}

// Series on different replica sets go in separate requests; their refusals add up, and each
// reason names the first time of the earliest series sent that was refused for it, as one store
// would.
TEST(TsAppendRouting, RefusalsOfSeveralGroupsAddUpInTheOrderSent) {
  MemberStore first(std::vector<std::string>{kTable}), second(std::vector<std::string>{kTable});
  Peer first_peer, second_peer;
  first.take_appends(first_peer);
  second.take_appends(second_peer);
  CoSetup setup{{kTable}, {first_peer.address(), second_peer.address()}};
  // Three members with two copies each give replica lists that can differ between hosts. At the
  // factor of three every list would hold the same members and there would be just one group.
  setup.replication_factor = 2;
  CoMember m(setup);
  // Two hosts whose series have different replicas, the one sent first on the replica list that
  // sorts later.
  auto replicas_of = [&](const Labels& labels) {
    const std::string key = node::ts_placement_key(labels);
    return m.node->replicas_for_rf(
        std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), 2);
  };
  const Labels a = {{"__field__", "value"}, {"host", "h0"}};
  std::optional<Labels> b;
  // Placement depends on the addresses, which change from run to run, so a host with different
  // replicas has to be searched for. The search stops at the first one found.
  for (int i = 1; i < 64 && !b; ++i) {
    Labels candidate = {{"__field__", "value"}, {"host", "h" + std::to_string(i)}};
    if (replicas_of(candidate) != replicas_of(a)) b = candidate;
  }
  ASSERT_TRUE(b) << "every host placed alike";
  // If groups were handled in the order of their replica lists, the other host would come first.
  // Sending the host with the later list first makes that order differ from the order sent.
  const Labels& sent_first = replicas_of(a) > replicas_of(*b) ? a : *b;
  // Tells the two apart by address, which works because sent_first is a reference to one of the
  // originals and not a copy.
  const Labels& sent_second = &sent_first == &a ? *b : a;
  // Level 2 waits for both replicas of each group, so both copies hold the first values before the
  // rewrites below are judged.
  ASSERT_TRUE(m.at(2).ts_append("m", {{sent_first, 5000, 1.0}, {sent_second, 1000, 1.0}}));

  auto got = m.at(2).ts_append_counts(
      "m", {{sent_first, 5000, 2.0}, {sent_first, 6000, 2.0}, {sent_second, 1000, 2.0},
            {sent_second, 500, 2.0}});
  ASSERT_TRUE(got) << got.error().to_string();
  // Of the four samples only the one at 6000 is new. 5000 and 1000 already hold another value, and
  // 500 is older than the last time of its series.
  EXPECT_EQ(got->appended, 1u);
  EXPECT_EQ(got->refusals.duplicate, 2u);
  // Taking the smallest time, or the group with the earlier replica list, would give 1000 here.
  EXPECT_EQ(got->refusals.first_duplicate_ts, 5000);
  // The two duplicates are included in this total, which with the one late sample makes three. The
  // first time reported for lateness alone is 500.
  EXPECT_EQ(got->rejected_out_of_order, 3u);
  EXPECT_EQ(got->refusals.first_out_of_order_ts, 500);
}

TEST(TsAppendRouting, TheDiskGuardRefusesBeforeAnythingIsSent) {
  Peer a, b;
  takes_appends(a);
  takes_appends(b);
  CoMember m(CoSetup{{kTable}, {a.address(), b.address()}});
  m.node->disk_guard.blocked.store(true);
  const auto before = m.node->disk_guard.rejections.load();
  auto written = m.at(1).ts_append("m", samples({{"host", "x"}}, 0, 3));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(),
            "cluster error: disk full: node is blocking writes, retry");
  // The refusal is counted once for the whole append, not once for each of its three samples.
  EXPECT_EQ(m.node->disk_guard.rejections.load(), before + 1);
  EXPECT_TRUE(a.received().empty());
  EXPECT_TRUE(b.received().empty());
  EXPECT_EQ(local_samples(*m.node, "m", {{"host", "x"}}), 0u);
}

TEST(TsMatcherSplit, RegularExpressionsStayWithTheAsker) {
  auto path = Matcher::regex("path", "/api/.*");
  ASSERT_TRUE(path);
  auto [wire, residual] =
      split_wire_matchers({Matcher::equal("job", "api"), *path, Matcher::not_equal("env", "dev")});
  // The flag is true for a negated matcher. The two that travel keep their relative order although
  // the regular expression stood between them.
  EXPECT_EQ(wire, (internode::Matchers{{false, "job", "api"}, {true, "env", "dev"}}));
  ASSERT_EQ(residual.size(), 1u);
  EXPECT_EQ(residual[0].name(), "path");
  EXPECT_TRUE(residual[0].matches({{"path", "/api/v1"}}));
}

// Three scripted peers and this member at a replication factor of 3: no member holds all.
struct Gather {
  Peer a, b, c;
  // Built in the constructor body, after the peers, as it needs their addresses. Being declared
  // last it is also destroyed first, while the peers still exist.
  std::unique_ptr<CoMember> m;
  Gather() {
    m = std::make_unique<CoMember>(CoSetup{{kTable}, {a.address(), b.address(), c.address()}});
    auto guard = m->node->db().read();
    std::vector<kvoril_tsdb::store::TsRow> rows{{{{"host", "local"}}, 5, 1.0},
                                                {{{"host", "shared"}}, 5, 1.0}};
    EXPECT_TRUE(kvoril_engine::exec::ts_append(**guard, "m", rows));
  }
};

TEST(TsSeriesSetsGather, UnionOfMembersFilteredByTheResidualMatchers) {
  Gather g;
  g.a.on(Request::TsSeriesSets::kOp,
         Peer::Action::reply(Response::TsLabelSets{
             {{{"host", "shared"}}, {{"host", "alpha"}}, {{"host", "other"}}}}));
  // A missing table is a final answer and contributes nothing, so this peer must be neither
  // retried nor queried, unlike one that fails for another reason.
  g.b.on(Request::TsSeriesSets::kOp, Peer::Action::busy("table 'm' does not exist"));
  g.c.on(Request::TsSeriesSets::kOp,
         Peer::Action::reply(Response::TsLabelSets{{{{"host", "after"}}}}));
  // The expression never reaches the peers, so the first one may well return "other", and the
  // coordinator has to drop it. "shared" comes from that peer and from the local store and has to
  // appear once.
  const std::vector<LabelMatcher> matchers{{"host", LabelMatcher::Op::Re, "(a|l|s).*"},
                                           {"host", LabelMatcher::Op::Ne, "zzz"}};
  auto got = g.m->at(1).ts_series_sets("m", matchers);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(
      *got,
      (std::vector<Labels>{
          {{"host", "after"}}, {{"host", "alpha"}}, {{"host", "local"}}, {{"host", "shared"}}}));
  // Only the equality kinds travel; a member without the table is asked once.
  auto asked = std::get<Request::TsSeriesSets>(g.a.received().at(0).kind);
  EXPECT_EQ(asked.matchers, (internode::Matchers{{true, "host", "zzz"}}));
  EXPECT_EQ(co_count(g.b, Request::TsSeriesSets::kOp), 1u);
}

TEST(TsSeriesSetsGather, AMemberThatCannotAnswerIsTriedThriceThenQueriedThenLeftOut) {
  struct Case {
    const char* name;
    Peer::Action sets;                 // its answer to every label-set request
    // When set, the peer answers the query with samples, and the expected label sets show that
    // only the labels of those series are used.
    std::optional<Response> fallback;  // none: the whole-range query fails too
    std::size_t queries;               // whole-range queries that reach it
    std::vector<Labels> want;
    bool logged;
  };
  const Case cases[] = {
      {"the whole-range query fills in",
       Peer::Action::busy("internal error: index unreadable"),
       Response(Response::TsSeries{{{{{"host", "late"}}, {{1, 1.0}}}}}),
       1,
       {{{"host", "late"}}, {{"host", "local"}}, {{"host", "shared"}}},
       false},
      {"an error to the query too",
       Peer::Action::busy("internal error: index unreadable"),
       std::nullopt,
       1,
       {{{"host", "local"}}, {{"host", "shared"}}},
       true},
      // Three failed calls open the breaker, so the query is refused without reaching it.
      {"a member that is down",
       Peer::Action::drop(),
       std::nullopt,
       0,
       {{{"host", "local"}}, {{"host", "shared"}}},
       true},
  };
  for (const auto& c : cases) {
    Gather g;
    for (Peer* p : {&g.b, &g.c}) {
      // The other two peers answer at once with nothing, so differences between the cases come
      // from the first peer alone.
      p->on(Request::TsSeriesSets::kOp, Peer::Action::reply(Response::TsLabelSets{}));
    }
    g.a.on(Request::TsSeriesSets::kOp, c.sets);
    if (c.fallback) g.a.on(Request::TsQuery::kOp, Peer::Action::reply(*c.fallback));
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    auto got = g.m->at(1).ts_series_sets("m", {});
    const auto took = std::chrono::steady_clock::now() - started;
    // Capturing ends before the first ASSERT, so a failed case can't return with the error output
    // still redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(co_count(g.a, Request::TsSeriesSets::kOp), 3u) << c.name;
    EXPECT_EQ(co_count(g.a, Request::TsQuery::kOp), c.queries) << c.name;
    // The three attempts are spaced out, and the pauses have to add up to at least this much in
    // every case.
    EXPECT_GE(took, std::chrono::milliseconds(300)) << c.name;
    const std::string line = "kvoril: series metadata for 'm' is missing " + g.a.address() +
                             "'s contribution (no answer after retries) — serving the union "
                             "without it";
    EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << c.name << ": " << log;
  }
}

TEST(TsBoundsGather, TheSpanWidensOverMembersAndIsAbsentWhenOneCannotSay) {
  Gather g;  // local samples at 5
  g.a.on(Request::TsLocalRange::kOp, Peer::Action::reply(Response::TsRange{{{-3, 4}}}));
  g.b.on(Request::TsLocalRange::kOp, Peer::Action::reply(Response::TsRange{}));
  g.c.on(Request::TsLocalRange::kOp, Peer::Action::reply(Response::TsRange{{{0, 90}}}));
  auto span = g.m->at(1).ts_bounds("m");
  ASSERT_TRUE(span);
  // The low end comes from one peer and the high end from another, with the local 5 in between. A
  // peer that answers with no range holds nothing and leaves the span as it is.
  EXPECT_EQ(*span, (std::optional<std::pair<std::int64_t, std::int64_t>>{{-3, 90}}));
  EXPECT_EQ(*g.m->at(1).ts_local_range("m"),
            (std::optional<std::pair<std::int64_t, std::int64_t>>{{5, 5}}));

  g.b.on(Request::TsLocalRange::kOp, Peer::Action::drop());
  span = g.m->at(1).ts_bounds("m");
  ASSERT_TRUE(span);
  // The call itself succeeds but gives no span: a silent member might hold older or newer samples,
  // so the bounds known from the others can't be given as the whole.
  EXPECT_FALSE(*span);
}

TEST(TsRollupInfo, OnlyASingleMemberReportsHowFarItsRollupsReach) {
  const std::vector<std::string> ddl{kTable, "CREATE ROLLUP r ON m BUCKET 1m"};
  Peer a;
  for (const bool alone : {true, false}) {
    CoMember m(alone ? CoSetup{ddl, {}} : CoSetup{ddl, {a.address()}});
    {
      auto guard = m.node->db().read();
      ASSERT_TRUE(kvoril_engine::exec::ts_append(**guard, "m", {{{{"host", "a"}}, 5, 1.0}}));
    }
    auto info = m.at(1).ts_rollup_info("m");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->rollups.size(), 1u);
    // With a peer in the cluster the rollups are still listed, but how far they reach is left
    // open.
    EXPECT_EQ(info->rolled_through.has_value(), alone) << alone;
    EXPECT_FALSE(m.at(1).ts_rollup_info("missing"));
    EXPECT_EQ(**m.at(1).ts_series_key("m"), std::vector<std::string>{"host"});
    // An unknown table is an empty result here, while the rollup call above reports it as an
    // error.
    EXPECT_FALSE(*m.at(1).ts_series_key("missing"));
  }
}

// ---- Reconciliation ----

// Answers a one-sample capped page over `times` as a member would.
PageFn page_over(const std::vector<std::int64_t>& times, int& pages) {
  return [&times, &pages](std::int64_t from, std::int64_t to) {
    ++pages;
    CappedAttempt attempt = [&](std::int64_t f, std::int64_t e, std::optional<std::uint64_t> cap)
        -> std::expected<std::pair<internode::SeriesPoints, bool>, std::string> {
      std::vector<std::pair<std::int64_t, double>> points;
      for (auto t : times) {
        if (t >= f && t <= e) points.emplace_back(t, 0.0);
      }
      if (cap && points.size() > *cap) return std::pair{internode::SeriesPoints{}, false};
      return std::pair{internode::SeriesPoints{{{{"host", "a"}}, points}}, true};
    };
    return narrow_capped(from, to, 1, attempt);
  };
}

TEST(TsReconcileProbe, FindsWhereSamplesBeginInAFewPagesWhateverTheGap) {
  const std::int64_t now = 1'700'000'000'000;
  std::vector<std::int64_t> recent;
  for (std::int64_t i = 0; i < 500; ++i) recent.push_back(now + i * 1000);
  const std::vector<std::int64_t> with_duplicates{now, now, now, now + 1};
  const std::vector<std::int64_t> none;
  const std::vector<std::int64_t> at_end{kMax};
  // The sample at kMin lies just before the window that starts at kMin + 1 and must not be found,
  // so the earliest one in that case is 5.
  const std::vector<std::int64_t> around_zero{kMin, 5, 6, kMax};
  struct Case {
    const char* name;
    const std::vector<std::int64_t>& times;
    std::int64_t from, to;
    // Drawn from the window and not from the whole list: a window that starts after the last
    // sample expects none.
    std::optional<std::int64_t> first;  // the earliest sample in [from, to]
    int most_pages;                     // at a precision of one day
  };
  const Case cases[] = {
      {"nothing held", none, 0, now, std::nullopt, 1},
      {"decades of nothing before the samples", recent, 1, now + 499'000, now, 20},
      {"the first sample is the start", recent, now, now + 499'000, now, 2},
      {"past the last sample", recent, now + 499'001, kMax, std::nullopt, 1},
      {"an instant held several times", with_duplicates, 0, now + 1, now, 20},
      {"the very last instant", at_end, kMin, kMax, kMax, 1},
      {"a window wider than the signed range", around_zero, kMin + 1, kMax, 5, 70},
  };
  for (const auto& c : cases) {
    // At a precision of 1 the two bounds below leave exactly one value, the sample itself. At one
    // day the result may lie up to 86,399,999 ms before it, but never after it.
    for (const std::int64_t precision : {std::int64_t{1}, kWindowMs}) {
      int pages = 0;
      auto got = series_start_near(c.from, c.to, precision, page_over(c.times, pages));
      ASSERT_TRUE(got) << c.name;
      ASSERT_EQ(got->has_value(), c.first.has_value()) << c.name;
      if (c.first) {
        EXPECT_LE(**got, *c.first) << c.name << " at " << precision;
        EXPECT_GT(**got, *c.first - precision) << c.name << " at " << precision;
      }
      if (precision == kWindowMs) {
        EXPECT_LE(pages, c.most_pages) << c.name;
      } else {
        // Each page at least halves the window, and a window within the signed 64-bit range can be
        // halved about 64 times, so 70 pages is enough for the widest one.
        EXPECT_LE(pages, 70) << c.name << " exactly";
      }
    }
  }
}

// This member's series {host=a} and a scripted peer that holds nothing of it.
struct ToEmptyPeer {
  Peer peer;
  std::unique_ptr<CoMember> m;
  // The default answers describe a peer without samples, so nothing is pulled and the pushes show
  // how the local range is divided. Tests replace single answers afterwards. The rows go in by
  // ts_merge on the local store and aren't sent to the peer.
  explicit ToEmptyPeer(const std::vector<std::int64_t>& times) {
    peer.on(Request::TsLocalRange::kOp, Peer::Action::reply(Response::TsRange{}));
    peer.on(Request::TsQuery::kOp, Peer::Action::reply(Response::TsSeries{}));
    peer.on(Request::TsQueryCapped::kOp, Peer::Action::reply(Response::TsSeriesPage{}));
    peer.on(Request::TsMerge::kOp, Peer::Action::reply(Response::Ack{}));
    m = std::make_unique<CoMember>(CoSetup{{kTable}, {peer.address()}});
    std::vector<kvoril_tsdb::store::TsRow> rows;
    for (auto t : times) rows.push_back({{{"host", "a"}}, t, double(t)});
    auto guard = m->node->db().read();
    EXPECT_TRUE(kvoril_engine::exec::ts_merge(**guard, "m", rows));
  }
  // One entry per merge request in the order received. A window pushed in several chunks gives
  // several entries, and a window without samples gives none.
  std::vector<std::size_t> merge_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : peer.received()) {
      if (auto* merge = std::get_if<Request::TsMerge>(&r.kind))
        out.push_back(merge->samples.size());
    }
    return out;
  }
};

TEST(TsReconcile, SamplesOnlyThePeerHoldsArePulledThenPushedBack) {
  ToEmptyPeer x({});
  const internode::SeriesPoints held{{{{"host", "a"}}, {{1000, 7.0}, {1005, 8.0}}}};
  x.peer.on(Request::TsLocalRange::kOp, Peer::Action::reply(Response::TsRange{{{1000, 1005}}}));
  // The page tells of a first sample at 1000 and more to come from 1001, which places the start of
  // the peer's samples. The samples themselves come from the plain query scripted next.
  x.peer.on(Request::TsQueryCapped::kOp,
            Peer::Action::reply(Response::TsSeriesPage{{{{{"host", "a"}}, {{1000, 7.0}}}}, 1001}));
  x.peer.on(Request::TsQuery::kOp, Peer::Action::reply(Response::TsSeries{held}));
  ASSERT_TRUE(ts_reconcile_series(*x.m->node, "m", x.peer.address(), {{"host", "a"}}));
  // The window's push reads the pulled samples back from this member's store.
  EXPECT_EQ(x.merge_sizes(), (std::vector<std::size_t>{2}));
  auto guard = x.m->node->db().read();
  auto here = kvoril_engine::exec::ts_query(**guard, "m", {Matcher::equal("host", "a")}, kMin, kMax);
  ASSERT_TRUE(here);
  ASSERT_EQ(here->size(), 1u);
  EXPECT_EQ(here->at(0).second.size(), 2u);
}

TEST(TsReconcile, PushesAWindowInChunksOfTenThousand) {
  std::vector<std::int64_t> times;
  // The samples lie one millisecond apart and cover 25 seconds, so they fit in a single day's
  // window and the split comes from the chunk size alone.
  for (std::int64_t i = 0; i < 25'000; ++i) times.push_back(1'000'000 + i);
  ToEmptyPeer x(times);
  ASSERT_TRUE(ts_reconcile_series(*x.m->node, "m", x.peer.address(), {{"host", "a"}}));
  EXPECT_EQ(x.merge_sizes(), (std::vector<std::size_t>{10'000, 10'000, 5'000}));
}

TEST(TsReconcile, AStraySampleAtTheEpochCostsAFewRoundTrips) {
  const std::int64_t now = 1'700'000'000'000;
  std::vector<std::int64_t> times{0};
  for (std::int64_t i = 0; i < 100; ++i) times.push_back(now + i * 60'000);
  ToEmptyPeer x(times);
  ASSERT_TRUE(ts_reconcile_series(*x.m->node, "m", x.peer.address(), {{"host", "a"}}));
  EXPECT_EQ(x.merge_sizes(), (std::vector<std::size_t>{1, 100}));
  // The gap between 0 and the recent samples is over 19,000 days. One request a day would exceed
  // this limit by far, so the empty stretch has to be skipped.
  EXPECT_LT(x.peer.received().size(), 20u);
}

TEST(TsReconcile, APeerThatCannotProbeHasEveryDayWalked) {
  ToEmptyPeer x({0, 3 * kWindowMs});
  // The peer doesn't know the capped query, so empty stretches can't be probed and the range has
  // to be covered window by window.
  x.peer.on(Request::TsQueryCapped::kOp, Peer::Action::unknown_op());
  ASSERT_TRUE(ts_reconcile_series(*x.m->node, "m", x.peer.address(), {{"host", "a"}}));
  // The samples lie on days 0 and 3. The two days between are pulled from the peer as well, but
  // have nothing to push.
  EXPECT_EQ(x.merge_sizes(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(co_count(x.peer, Request::TsQueryCapped::kOp), 1u) << "asked once, then walked";
  EXPECT_EQ(co_count(x.peer, Request::TsQuery::kOp), 4u) << "one pull a day";
}

TEST(TsReconcile, WindowsEndAtADayAndSaturateAtTheTop) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    std::vector<std::size_t> merges;
  };
  // A window covers its start and the following kWindowMs - 1 milliseconds: samples at 0 and
  // 86,399,999 share one, and 86,400,000 opens the next. Near kMax a full day would pass the
  // largest value, so the end has to stop at kMax and the walk has to finish there.
  const Case cases[] = {
      {"exactly one day is one window", {0, kWindowMs - 1}, {2}},
      {"one millisecond more is a second window", {0, kWindowMs - 1, kWindowMs}, {2, 1}},
      {"the largest timestamp", {kMax - 5, kMax}, {2}},
  };
  for (const auto& c : cases) {
    ToEmptyPeer x(c.times);
    auto done = ts_reconcile_series(*x.m->node, "m", x.peer.address(), {{"host", "a"}});
    ASSERT_TRUE(done) << c.name << ": " << done.error().to_string();
    EXPECT_EQ(x.merge_sizes(), c.merges) << c.name;
  }
}

TEST(TsReconcile, AnUnacknowledgedPushEndsTheCallNamingThePeer) {
  ToEmptyPeer x({0, 2 * kWindowMs});
  // Only merges fail. Range, probe and pull still answer, so the call gets as far as the push of
  // its first window.
  x.peer.on(Request::TsMerge::kOp, Peer::Action::busy("store failed"));
  auto done = ts_reconcile_series(*x.m->node, "m", x.peer.address(), {{"host", "a"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "cluster error: ts repair: merge to " + x.peer.address() +
                                          " not acked: Err(\"store failed\")");
  EXPECT_EQ(x.merge_sizes().size(), 1u) << "later windows are not visited";
}

// Two real members serving each other at a replication factor of 2.
struct Pair {
  node::testing::TempDir dirs[2];
  std::shared_ptr<node::Node> nodes[2];
  std::string addrs[2];
  Pair() {
    // Both addresses are needed before either node is made, because each configuration lists the
    // two members. Each listener closes at the end of its turn, which frees the port for the node.
    for (auto& a : addrs) {
      kvoril_net::testing::Listener free;
      a = "127.0.0.1:" + std::to_string(free.port);
    }
    for (int i = 0; i < 2; ++i) {
      auto db = kvoril_engine::exec::Database::open_with_options(dirs[i].path, {});
      EXPECT_TRUE(db);
      auto st = kvoril_sql::parser::parse(kTable);
      EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
      auto config =
          node::testing::config_for(addrs[i], {{addrs[0], addrs[0]}, {addrs[1], addrs[1]}});
      config.start_services = false;
      config.replication_factor = 2;
      auto made = node::Node::create(std::move(*db), std::move(config));
      EXPECT_TRUE(made);
      nodes[i] = *made;
      // The node is made without its services, so answering the other member has to be started
      // here before any exchange can work.
      auto served = nodes[i]->serve_internode();
      EXPECT_TRUE(served);
    }
  }
  ~Pair() {
    for (auto& n : nodes) n->shutdown();
  }
  // Writes to the store of one member only, and this is how the tests make the two differ. `n` is
  // the number of samples and `step` their distance; all get the same value.
  void merge(int i, const Labels& labels, std::int64_t from, std::int64_t n, std::int64_t step,
             double value) {
    std::vector<kvoril_tsdb::store::TsRow> rows;
    for (std::int64_t k = 0; k < n; ++k) rows.push_back({labels, from + k * step, value});
    auto guard = nodes[i]->db().read();
    ASSERT_TRUE(kvoril_engine::exec::ts_merge(**guard, "m", rows));
  }
  // Keyed by labels, so comparing two members doesn't depend on the order in which their stores
  // list the series.
  std::map<Labels, kvoril_tsdb::SeriesSummary> summaries(int i) {
    auto guard = nodes[i]->db().read();
    auto all = kvoril_engine::exec::ts_summaries(**guard, "m");
    EXPECT_TRUE(all);
    return all ? std::map<Labels, kvoril_tsdb::SeriesSummary>(all->begin(), all->end())
               : std::map<Labels, kvoril_tsdb::SeriesSummary>{};
  }
};

TEST(TsReconcile, TwoDivergedMembersAgreeAfterOneExchange) {
  Pair p;
  const Labels a{{"host", "a"}};
  const std::int64_t day = kWindowMs;
  p.merge(0, a, 10 * day, 30'000, 10'000, 1.0);  // only here, over three and a half days
  // These lie between 500 and 5393 ms after the start of day 10, while the other member's lie at
  // multiples of 10,000 ms. No timestamp is shared, so the merged count is the plain sum.
  p.merge(1, a, 10 * day + 500, 700, 7, 2.0);    // only there, within the first of them
  // Two stretches with a gap of ten days between them, so the exchange has to cross an empty part
  // and still bring over the lone early sample.
  p.merge(1, a, 0, 1, 1, 3.0);                   // a stray sample there at the epoch
  ASSERT_NE(p.summaries(0), p.summaries(1));
  // Called on one member only: it pulls what the other has and then pushes its own, so a single
  // call brings both sides level.
  ASSERT_TRUE(ts_reconcile_series(*p.nodes[0], "m", p.addrs[1], a));
  const auto here = p.summaries(0);
  EXPECT_EQ(here, p.summaries(1));
  EXPECT_EQ(here.at(a).count, 30'000u + 700u + 1u);
}

TEST(TsRepairLeg, ReconcilesEverySeriesWhoseSummariesDiffer) {
  Pair p;
  for (int s = 0; s < 6; ++s) {
    const Labels labels{{"host", "h" + std::to_string(s)}};
    // Even numbers go to the first member and odd ones to the second, so each side lacks three
    // series.
    p.merge(s % 2, labels, 1'000'000, 50, 10, double(s));
  }
  // Held alike by both members, so the summaries match and this series must not add to the count
  // below.
  p.merge(0, {{"host", "same"}}, 0, 10, 1, 1.0);
  p.merge(1, {{"host", "same"}}, 0, 10, 1, 1.0);
  std::uint64_t reconciled = 0;
  for (int i = 0; i < 2; ++i) {
    auto leg = ts_repair_leg(*p.nodes[i]);
    ASSERT_TRUE(leg) << leg.error().to_string();
    // Which member is the first replica of a series depends on the addresses of this run, so only
    // the sum of the two legs can be predicted.
    reconciled += *leg;
  }
  EXPECT_EQ(reconciled, 6u) << "each differing series once, by its first replica";
  EXPECT_EQ(p.summaries(0), p.summaries(1));
  EXPECT_EQ(p.summaries(0).size(), 7u);
}

}  // namespace
}  // namespace kvoril_cluster::ts
