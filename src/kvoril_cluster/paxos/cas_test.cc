// Compare-and-set against this member's own acceptor and scripted peers: the one-attempt
// success, no change, a plain write right after the commit, a replica down, completing a
// proposal an acceptor holds, a failed write after acceptance reported as an unknown outcome, and
// an own value accepted by one acceptor whose fate the later rows hide or show.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using CasPeer = kvoril_cluster::testing::FakePeer;
using Bytes = Node::Bytes;
namespace tv = kvoril_types::value;

constexpr std::string_view kCasSelf = "127.0.0.1:1";

Bytes cas_key(std::int64_t id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}

// This member with `t` pinned to [this member, peers...].
struct CasMember {
  testing::TempDir dir;
  std::shared_ptr<Node> node;
  explicit CasMember(const std::vector<std::string>& peers) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db);
    auto st = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
    EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
    auto& def = (*db)->catalog_mut().tables.at("t");
    def.pinned_nodes.push_back(std::string(kCasSelf));
    MemberList members{{std::string(kCasSelf), std::string(kCasSelf)}};
    for (const auto& p : peers) {
      def.pinned_nodes.push_back(p);
      members.emplace_back(p, p);
    }
    auto config = testing::config_for(std::string(kCasSelf), members);
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~CasMember() { node->shutdown(); }

  // The stored row's "n", or -1 when there is none.
  std::int64_t stored_n(std::int64_t id) {
    auto guard = node->db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, "t", cas_key(id));
    if (!got || !*got || !(*got)->live) return -1;
    auto v = tv::Value::decode((*got)->value);
    if (!v || !v->get_document() || !v->get_document()->get("n")) return -1;
    return *v->get_document()->get("n")->get_int();
  }
};

tv::Document doc_n(std::int64_t id, std::int64_t n) {
  tv::Document d;
  d.insert("id", tv::Value::from_int(id));
  d.insert("n", tv::Value::from_int(n));
  return d;
}

// n + 1, or n = 1 for a missing row.
Node::CasUpdate increment(std::int64_t id, int* calls = nullptr) {
  return [id, calls](const std::optional<tv::Document>& cur)
             -> Node::EResult<std::optional<tv::Document>> {
    if (calls != nullptr) ++*calls;
    std::int64_t n = 0;
    if (cur && cur->get("n") && cur->get("n")->get_int()) n = *cur->get("n")->get_int();
    return std::optional<tv::Document>(doc_n(id, n + 1));
  };
}

// A peer that promises and accepts everything and acknowledges writes; it holds no row.
void agreeable(CasPeer& p) {
  p.on(Request::PaxosPrepare::kOp,
       CasPeer::Action::reply(Response::PaxosPromise{true, std::nullopt, std::nullopt, {1, 0}}));
  p.on(Request::PaxosPropose::kOp, CasPeer::Action::reply(Response::PaxosAccepted{true, {1, 0}}));
  p.on(Request::Put::kOp, CasPeer::Action::reply(Response::Ack{}));
}

std::string cas_text(const Node::EResult<bool>& r) {
  if (!r) return r.error().to_string();
  return *r ? "applied" : "not applied";
}

TEST(Cas, OneReplicaAppliesInOneAttemptAndNoChangeInOne) {
  CasMember m({});
  Node& n = *m.node;
  EXPECT_EQ(cas_text(n.cas_update_row("t", cas_key(1), increment(1), 1)), "applied");
  EXPECT_EQ(n.counters.cas_rounds.load(), 1u);
  EXPECT_EQ(m.stored_n(1), 1);
  EXPECT_EQ(cas_text(n.cas_update_row("t", cas_key(1), increment(1), 1)), "applied");
  EXPECT_EQ(m.stored_n(1), 2);
  EXPECT_EQ(n.counters.cas_rounds.load(), 2u);
  // The committed row carries this member's ballots in its history.
  {
    auto guard = n.db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, "t", cas_key(1));
    ASSERT_TRUE(got && *got);
    const auto history = cas_history_of((*got)->value);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].second, std::string(kCasSelf));
    EXPECT_LT(history[0].first, history[1].first);
  }
  // No change: not applied after one prepare phase, and the update saw the current row.
  int calls = 0;
  auto keep = [&](const std::optional<tv::Document>& cur)
      -> Node::EResult<std::optional<tv::Document>> {
    ++calls;
    EXPECT_TRUE(cur && cur->get("n"));
    return std::optional<tv::Document>();
  };
  EXPECT_EQ(cas_text(n.cas_update_row("t", cas_key(1), keep, 1)), "not applied");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(n.counters.cas_rounds.load(), 3u);
  // An error of the update ends the call with it.
  auto refuse = [](const std::optional<tv::Document>&)
      -> Node::EResult<std::optional<tv::Document>> {
    return std::unexpected(kvoril_engine::EngineError::constraint("no"));
  };
  EXPECT_EQ(cas_text(n.cas_update_row("t", cas_key(1), refuse, 1)), "constraint violation: no");
}

TEST(Cas, ThreeReplicasWithOneDownSucceed) {
  CasPeer a, dead;
  agreeable(a);
  const std::string dead_addr = dead.address();
  dead.stop();
  CasMember m({a.address(), dead_addr});
  EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(2), increment(2), 1)), "applied");
  EXPECT_EQ(m.stored_n(2), 1);
  std::size_t puts = 0;
  for (const auto& r : a.received()) puts += r.opcode() == Request::Put::kOp ? 1 : 0;
  EXPECT_EQ(puts, 1u);
}

TEST(Cas, AProposalAnAcceptorHoldsIsCompletedFirst) {
  // The peer accepted (ballot 50, value n = 5) of a proposer that died before committing.
  CasPeer a, dead;
  const Bytes held = tv::Value::encode_document(doc_n(3, 5));
  a.on(Request::PaxosPrepare::kOp,
       CasPeer::Action::reply(Response::PaxosPromise{
           true, std::tuple{Hlc{50, 0}, Hlc{50, 0}, std::string("gone"), held}, std::nullopt,
           {1, 0}}));
  a.on(Request::PaxosPropose::kOp, CasPeer::Action::reply(Response::PaxosAccepted{true, {1, 0}}));
  a.on(Request::Put::kOp, CasPeer::Action::reply(Response::Ack{}));
  const std::string dead_addr = dead.address();
  dead.stop();
  CasMember m({a.address(), dead_addr});
  int calls = 0;
  EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(3), increment(3, &calls), 1)),
            "applied");
  // The held value was written first with its own stamp, then the update ran on it.
  EXPECT_EQ(m.stored_n(3), 6);
  EXPECT_EQ(calls, 1);
  bool completed = false;
  for (const auto& r : a.received()) {
    if (const auto* put = std::get_if<Request::Put>(&r.kind)) {
      completed = completed || (put->stamp == Hlc{50, 0} && put->document == held);
    }
  }
  EXPECT_TRUE(completed);
}

TEST(Cas, AFailedWriteAfterAcceptanceIsAnUnknownOutcome) {
  CasPeer a;
  agreeable(a);
  a.on(Request::Put::kOp, CasPeer::Action::reply(Response::Err{"disk full"}));
  CasMember m({a.address()});
  EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(4), increment(4), 1)),
            "cluster error: CAS outcome unknown: write quorum not met: 1/2 acks (the write may "
            "have been applied)");
}

TEST(Cas, NoQuorumOfPromisesIsADefiniteContentionFailure) {
  CasPeer b, d;
  const std::string b_addr = b.address(), d_addr = d.address();
  b.stop();
  d.stop();
  CasMember m({b_addr, d_addr});
  int calls = 0;
  const std::string got = cas_text(m.node->cas_update_row("t", cas_key(5), increment(5, &calls), 1));
  EXPECT_EQ(got.rfind("constraint violation: CAS contention: update could not be serialized "
                      "(last: promises 1/2 of 3 replicas [peer ",
                      0),
            0u)
      << got;
  EXPECT_EQ(calls, 0);  // never proposed: nothing of it can land later
  EXPECT_EQ(m.node->counters.cas_rounds.load(), 64u);
  EXPECT_EQ(m.node->counters.cas_retries.load(), 64u);
  EXPECT_EQ(m.node->counters.cas_contention_failures.load(), 1u);
  EXPECT_EQ(m.stored_n(5), -1);
}

TEST(Cas, AnOwnValueSeenOnOneReplicaIsWrittenToAQuorumBeforeApplied) {
  // Another proposer finished this member's proposal on peer a alone, its writes to the rest
  // still in flight: a quorum read through this member and the dead one's replacement would
  // miss the row, so "applied" must wait until the row is on a quorum.
  //
  // Peer a first refuses with a floor far ahead, so that this member's next ballots are
  // (far, small logical); its row's history names every such ballot of this member.
  CasPeer a, dead;
  const std::uint64_t far = kvoril_storage::hlc::now_wall_ms() + 1'000'000'000;
  tv::Document row = doc_n(6, 7);
  tv::Array history;
  for (std::uint32_t logical = 0; logical < 64; ++logical) {
    Bytes e;
    for (int i = 7; i >= 0; --i) e.push_back(static_cast<std::uint8_t>(far >> (8 * i)));
    for (int i = 3; i >= 0; --i) e.push_back(static_cast<std::uint8_t>(logical >> (8 * i)));
    e.insert(e.end(), kCasSelf.begin(), kCasSelf.end());
    history.push_back(tv::Value::from_bytes(std::move(e)));
  }
  row.insert(std::string(kCasHistoryField), tv::Value::from_array(std::move(history)));
  const Bytes held = tv::Value::encode_document(row);
  const Hlc held_stamp{far, 0};
  a.on_next(Request::PaxosPrepare::kOp,
            CasPeer::Action::reply(
                Response::PaxosPromise{false, std::nullopt, std::nullopt, held_stamp}));
  a.on_next(Request::PaxosPrepare::kOp,
            CasPeer::Action::reply(
                Response::PaxosPromise{true, std::nullopt, std::nullopt, held_stamp}));
  a.on(Request::PaxosPrepare::kOp,
       CasPeer::Action::reply(Response::PaxosPromise{
           true, std::nullopt, std::tuple{held_stamp, true, held}, held_stamp}));
  a.on_next(Request::PaxosPropose::kOp,
            CasPeer::Action::reply(Response::PaxosAccepted{false, held_stamp}));
  a.on(Request::PaxosPropose::kOp,
       CasPeer::Action::reply(Response::PaxosAccepted{true, held_stamp}));
  a.on(Request::Put::kOp, CasPeer::Action::reply(Response::Ack{}));
  const std::string dead_addr = dead.address();
  dead.stop();
  CasMember m({a.address(), dead_addr});
  EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(6), increment(6), 1)), "applied");
  // The row a showed is now on this member too: two of three hold it.
  EXPECT_EQ(m.stored_n(6), 7);
}

TEST(Cas, ARowSeenOnOneReplicaIsWrittenToAQuorumBeforeTheUpdateReadsIt) {
  // Peer a holds a row the rest do not (its commit still in flight): "not applied" drawn from
  // it must not come before a quorum read that could still miss it.
  CasPeer a, dead;
  const Bytes row = tv::Value::encode_document(doc_n(7, 9));
  const Hlc stamp{1000, 0};
  a.on(Request::PaxosPrepare::kOp,
       CasPeer::Action::reply(Response::PaxosPromise{true, std::nullopt,
                                                     std::tuple{stamp, true, row}, {1, 0}}));
  a.on(Request::Put::kOp, CasPeer::Action::reply(Response::Ack{}));
  const std::string dead_addr = dead.address();
  dead.stop();
  CasMember m({a.address(), dead_addr});
  int calls = 0;
  auto keep = [&](const std::optional<tv::Document>& cur)
      -> Node::EResult<std::optional<tv::Document>> {
    ++calls;
    EXPECT_TRUE(cur && cur->get("n") && *cur->get("n")->get_int() == 9);
    return std::optional<tv::Document>();
  };
  EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(7), keep, 1)), "not applied");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.stored_n(7), 9);  // on this member too: two of three
  bool repaired = false;
  for (const auto& r : a.received()) {
    if (const auto* put = std::get_if<Request::Put>(&r.kind)) {
      repaired = repaired || (put->stamp == stamp && put->document == row);
    }
  }
  EXPECT_TRUE(repaired);
}

TEST(Cas, APlainWriteRightAfterTheCommitLeavesTheOutcomeApplied) {
  // A plain INSERT replaces the row, history and all, on both replicas the moment the compare-
  // and-set's commit is acknowledged: the update was applied, whatever the row holds next.
  CasPeer a;
  std::shared_ptr<Node> node;
  std::atomic<bool> replaced{false};
  const Bytes before = tv::Value::encode_document(doc_n(8, 5));
  const Bytes after = tv::Value::encode_document(doc_n(8, 99));
  const Hlc before_stamp{1000, 0};
  const Hlc after_stamp{kvoril_storage::hlc::now_wall_ms() + 1'000'000, 0};
  a.on(Request::PaxosPrepare::kOp, CasPeer::Action::answer_with([&](const Request&) {
    return Response{Response::PaxosPromise{
        true, std::nullopt,
        replaced ? std::tuple{after_stamp, true, after} : std::tuple{before_stamp, true, before},
        {1, 0}}};
  }));
  a.on(Request::PaxosPropose::kOp, CasPeer::Action::reply(Response::PaxosAccepted{true, {1, 0}}));
  a.on(Request::Put::kOp, CasPeer::Action::answer_with([&](const Request&) {
    if (!replaced.exchange(true)) {
      auto guard = node->db().try_write();
      EXPECT_TRUE(guard);
      EXPECT_TRUE(kvoril_engine::exec::apply_put(***guard, "t", cas_key(8), after, after_stamp));
    }
    return Response{Response::Ack{}};
  }));
  CasMember m({a.address()});
  node = m.node;
  {
    auto guard = node->db().try_write();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(kvoril_engine::exec::apply_put(***guard, "t", cas_key(8), before, before_stamp));
  }
  auto five_to_six = [](const std::optional<tv::Document>& cur)
      -> Node::EResult<std::optional<tv::Document>> {
    if (!cur || !cur->get("n") || *cur->get("n")->get_int() != 5) {
      return std::optional<tv::Document>();
    }
    return std::optional<tv::Document>(doc_n(8, 6));
  };
  EXPECT_EQ(cas_text(node->cas_update_row("t", cas_key(8), five_to_six, 1)), "applied");
  EXPECT_TRUE(replaced);
  EXPECT_EQ(node->counters.cas_rounds.load(), 1u);
  EXPECT_EQ(m.stored_n(8), 99);
  node.reset();
}

TEST(Cas, AValueIsStampedAboveTheRowItIsBuiltOn) {
  // The peer holds the row at a stamp this member's ballot does not exceed: the very stamp of
  // its first ballot (another member's clock issued the same one) or one far ahead of its clock.
  // A value stamped at or below the row could not be told from it by a later proposer.
  struct Case {
    const char* name;
    bool ahead;  // false: equal to the first ballot
  };
  for (const Case c : {Case{"equal to the ballot", false}, Case{"far ahead", true}}) {
    SCOPED_TRACE(c.name);
    CasPeer a;
    std::mutex mu;
    std::optional<Hlc> row_stamp;
    const Bytes row = tv::Value::encode_document(doc_n(9, 4));
    a.on(Request::PaxosPrepare::kOp, CasPeer::Action::answer_with([&](const Request& r) {
      std::lock_guard lock(mu);
      const Hlc ballot = std::get<Request::PaxosPrepare>(r.kind).ballot;
      if (!row_stamp) {
        row_stamp = c.ahead ? Hlc{kvoril_storage::hlc::now_wall_ms() + 1'000'000, 0} : ballot;
      }
      return Response{Response::PaxosPromise{true, std::nullopt, std::tuple{*row_stamp, true, row},
                                             ballot}};
    }));
    a.on(Request::PaxosPropose::kOp,
         CasPeer::Action::reply(Response::PaxosAccepted{true, {1, 0}}));
    a.on(Request::Put::kOp, CasPeer::Action::reply(Response::Ack{}));
    CasMember m({a.address()});
    EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(9), increment(9), 1)), "applied");
    EXPECT_EQ(m.stored_n(9), 5);
    EXPECT_EQ(m.node->counters.cas_rounds.load(), 2u);
    std::optional<Hlc> value_stamp;
    for (const auto& r : a.received()) {
      const auto* put = std::get_if<Request::Put>(&r.kind);
      if (put != nullptr && put->document != row) value_stamp = put->stamp;
    }
    ASSERT_TRUE(value_stamp);
    std::lock_guard lock(mu);
    EXPECT_LT(*row_stamp, *value_stamp);
  }
}

TEST(Cas, AnotherProposersValueAtTheStampOfAnOwnBallotIsNotTakenForOwn) {
  // This member's first value is accepted here only; the peers then hold another member's value
  // built on the same row, accepted under a ballot of the very same stamp (another clock issued
  // it) and a higher member id. That value is completed, but it is not this call's: the update
  // runs again on it and is applied on top.
  CasPeer a, b;
  std::mutex mu;
  std::optional<Hlc> first;  // the stamp of this member's first value
  Bytes first_value;
  bool other_written = false;
  const Hlc row_stamp{1000, 0};
  const Bytes row = tv::Value::encode_document(doc_n(10, 4));
  const Bytes other = tv::Value::encode_document(doc_n(10, 40));
  auto prepare = CasPeer::Action::answer_with([&](const Request& r) {
    std::lock_guard lock(mu);
    const Hlc ballot = std::get<Request::PaxosPrepare>(r.kind).ballot;
    Response::PaxosPromise p{true, std::nullopt, std::tuple{row_stamp, true, row}, ballot};
    if (other_written) {
      p.current = std::tuple{*first, true, other};
    } else if (first) {
      p.accepted = std::tuple{*first, *first, std::string("zzz:9"), other};
    }
    return Response{p};
  });
  auto propose = CasPeer::Action::answer_with([&](const Request& r) {
    std::lock_guard lock(mu);
    const auto& k = std::get<Request::PaxosPropose>(r.kind);
    if (!first) {
      first = k.value_stamp;
      first_value = k.value;
    }
    const bool refused = k.value_stamp == *first && k.value == first_value;
    return Response{Response::PaxosAccepted{!refused, k.ballot}};
  });
  auto put = CasPeer::Action::answer_with([&](const Request& r) {
    std::lock_guard lock(mu);
    if (std::get<Request::Put>(r.kind).document == other) other_written = true;
    return Response{Response::Ack{}};
  });
  for (CasPeer* p : {&a, &b}) {
    p->on(Request::PaxosPrepare::kOp, prepare);
    p->on(Request::PaxosPropose::kOp, propose);
    p->on(Request::Put::kOp, put);
  }
  CasMember m({a.address(), b.address()});
  EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(10), increment(10), 1)), "applied");
  std::lock_guard lock(mu);
  EXPECT_TRUE(other_written);
  EXPECT_EQ(m.stored_n(10), 41);
}

Bytes history_entry_of(Hlc stamp, std::string_view id) {
  Bytes e;
  for (int i = 7; i >= 0; --i) e.push_back(static_cast<std::uint8_t>(stamp.physical >> (8 * i)));
  for (int i = 3; i >= 0; --i) e.push_back(static_cast<std::uint8_t>(stamp.logical >> (8 * i)));
  e.insert(e.end(), id.begin(), id.end());
  return e;
}

Bytes cas_row(tv::Document doc, const std::vector<std::pair<Hlc, std::string>>& history) {
  tv::Array entries;
  for (const auto& [stamp, id] : history) {
    entries.push_back(tv::Value::from_bytes(history_entry_of(stamp, id)));
  }
  doc.insert(std::string(kCasHistoryField), tv::Value::from_array(std::move(entries)));
  return tv::Value::encode_document(doc);
}

TEST(Cas, AnOwnValueTakenHereAloneIsNotAppliedOnlyWhenNothingHidesItsFate) {
  // This member's value (n 5 -> 6) is accepted by its own acceptor only, or, with `lost`, by
  // none that answered: its own acceptor promised another proposer meanwhile and the peers'
  // answers were lost. The peers then show what became of it: completed by another proposer and
  // replaced by a plain INSERT (the row carries no trace of it), built upon by another
  // proposer's value, or beaten by a value built on the row before it. The update sees a row it
  // refuses each time.
  enum class After : std::uint8_t { kCompletedThenInserted, kBuiltUpon, kBeaten };
  struct Case {
    const char* name;
    After after;
    bool lost;
    const char* want;
    int calls;
  };
  const char* unknown =
      "cluster error: CAS outcome unknown: the row was replaced while this update's value was in "
      "flight (the update may have been applied)";
  const Case cases[] = {
      {"completed, then replaced by a plain write", After::kCompletedThenInserted, false, unknown,
       2},
      {"answers lost, completed, then replaced", After::kCompletedThenInserted, true, unknown, 2},
      {"built upon by another proposer", After::kBuiltUpon, false, "applied", 1},
      {"beaten by a value built on the row before it", After::kBeaten, false, "not applied", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CasPeer a, b;
    Node* local = nullptr;
    bool outbid = false;
    std::mutex mu;
    std::optional<Hlc> own_stamp;
    Bytes own_value;
    const Bytes start = tv::Value::encode_document(doc_n(11, 5));
    const Hlc start_stamp{1000, 0};
    const Hlc insert_stamp{kvoril_storage::hlc::now_wall_ms() + 1'000'000, 0};
    auto prepare = CasPeer::Action::answer_with([&](const Request& r) {
      std::lock_guard lock(mu);
      const Hlc ballot = std::get<Request::PaxosPrepare>(r.kind).ballot;
      Response::PaxosPromise p{true, std::nullopt, std::tuple{start_stamp, true, start}, ballot};
      if (c.lost && !own_stamp) {
        // The value is known from the dropped proposal; before it, this member's own acceptor
        // promises another proposer, so that it refuses the value.
        for (const auto& got : a.received()) {
          if (const auto* k = std::get_if<Request::PaxosPropose>(&got.kind)) {
            own_stamp = k->value_stamp;
            own_value = k->value;
          }
        }
        if (!outbid) {
          outbid = true;
          EXPECT_TRUE(std::holds_alternative<Response::PaxosPromise>(
              local->paxos_prepare_local("t", cas_key(11), Hlc{ballot.physical + 1, 0}, "zzz:9")
                  .kind));
        }
      }
      if (!own_stamp) return Response{p};
      const Hlc later{own_stamp->physical + 2, 0};
      const std::string other = "zzz:9";
      switch (c.after) {
        case After::kCompletedThenInserted:
          p.accepted = std::tuple{Hlc{own_stamp->physical + 1, 0}, *own_stamp, other, own_value};
          p.current = std::tuple{insert_stamp, true, tv::Value::encode_document(doc_n(11, 99))};
          break;
        case After::kBuiltUpon:
          p.accepted = std::tuple{later, later, other,
                                  cas_row(doc_n(11, 7), {{*own_stamp, std::string(kCasSelf)},
                                                         {later, other}})};
          p.current = std::tuple{insert_stamp, true, tv::Value::encode_document(doc_n(11, 99))};
          break;
        case After::kBeaten: {
          const Bytes won = cas_row(doc_n(11, 77), {{Hlc{900, 0}, other}, {later, other}});
          p.accepted = std::tuple{later, later, other, won};
          p.current = std::tuple{later, true, won};
          break;
        }
      }
      return Response{p};
    });
    // The peers refuse this member's first value; nothing else is proposed to them here.
    auto propose = CasPeer::Action::answer_with([&](const Request& r) {
      std::lock_guard lock(mu);
      const auto& k = std::get<Request::PaxosPropose>(r.kind);
      if (!own_stamp) {
        own_stamp = k.value_stamp;
        own_value = k.value;
      }
      const bool refused = k.value_stamp == *own_stamp && k.value == own_value;
      return Response{Response::PaxosAccepted{!refused, k.ballot}};
    });
    for (CasPeer* p : {&a, &b}) {
      p->on(Request::PaxosPrepare::kOp, prepare);
      p->on(Request::PaxosPropose::kOp, propose);
      p->on(Request::Put::kOp, CasPeer::Action::reply(Response::Ack{}));
      // A dropped reused connection is tried once more on a fresh one.
      if (c.lost) {
        for (int i = 0; i < 2; ++i) p->on_next(Request::PaxosPropose::kOp, CasPeer::Action::drop());
      }
    }
    CasMember m({a.address(), b.address()});
    local = m.node.get();
    {
      auto guard = m.node->db().try_write();
      ASSERT_TRUE(guard);
      ASSERT_TRUE(kvoril_engine::exec::apply_put(***guard, "t", cas_key(11), start, start_stamp));
    }
    int calls = 0;
    auto five_to_six = [&](const std::optional<tv::Document>& cur)
        -> Node::EResult<std::optional<tv::Document>> {
      ++calls;
      if (!cur || !cur->get("n") || *cur->get("n")->get_int() != 5) {
        return std::optional<tv::Document>();
      }
      return std::optional<tv::Document>(doc_n(11, 6));
    };
    EXPECT_EQ(cas_text(m.node->cas_update_row("t", cas_key(11), five_to_six, 1)), c.want);
    EXPECT_EQ(calls, c.calls);
    std::lock_guard lock(mu);
    EXPECT_TRUE(own_stamp.has_value());
  }
}

TEST(Cas, BackoffWindows) {
  for (std::uint32_t k : {0u, 1u, 6u, 7u, 63u}) {
    const auto window = std::chrono::milliseconds(1u << (std::min(k, 7u) + 1));
    for (int i = 0; i < 50; ++i) EXPECT_LT(cas_backoff(k), window) << k;
  }
}

}  // namespace
}  // namespace kvoril_cluster::node
