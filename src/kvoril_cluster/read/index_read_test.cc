// Index reads on the cluster against scripted peers: the union of every member's index keys,
// fetched by point reads up to 256 keys and by one restricted gather beyond; a union that
// misses a member counted and never answered from; global-index probes over the replicas of
// the probed value; and the verification that heals an index against its table.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kvoril_cluster/exec/coord_testing.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_cluster::exec {
namespace {

using namespace coord_testing;  // NOLINT(build/namespaces)
namespace kx = kvoril_engine::exec;

// "CREATE TABLE t" with an index on v and rows 1..n holding v = id, inserted before the member
// starts so that the local index holds them.
std::vector<std::string> ir_schema(int n) {
  std::vector<std::string> ddl = {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX ix ON t (v)"};
  std::string values;
  for (int id = 1; id <= n; ++id) {
    values += (values.empty() ? "" : ", ") + ("(" + std::to_string(id) + ", " +
                                              std::to_string(id) + ", " + std::to_string(id % 3) +
                                              ")");
    if (id % 100 == 0 || id == n) {
      ddl.push_back("INSERT INTO t (id, v, g) VALUES " + values);
      values.clear();
    }
  }
  return ddl;
}

std::vector<std::int64_t> ir_range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t id = from; id <= to; ++id) out.push_back(id);
  return out;
}

// The ids a fold over the same WHERE is handed.
std::vector<std::int64_t> ir_folded(Coordinator& co, const kx::Expr* filter) {
  std::vector<std::int64_t> out;
  auto done = co.fold_rows("t", filter, nullptr, [&](Doc d) -> Coordinator::R<void> {
    out.push_back(*d.get("id")->get_int());
    return {};
  });
  EXPECT_TRUE(done) << done.error().to_string();
  return out;
}

TEST(IndexReads, TheUnionOfEveryMembersKeysIsReadByPointReadsUpTo256) {
  struct Case {
    const char* where;
    std::vector<std::int64_t> ids;
    std::size_t point_reads;  // Get requests the peer saw for the read
    bool gathered;            // the read paged the peer's rows instead
  };
  // The peer names key 1000, whose row is gone everywhere: a candidate that yields no row.
  const std::vector<Case> cases = {
      {"v BETWEEN 10 AND 19", ir_range(10, 19), 11, false},
      {"v BETWEEN 1 AND 255", ir_range(1, 255), 256, false},
      {"v BETWEEN 1 AND 256", ir_range(1, 256), 0, true},
      {"v BETWEEN 1 AND 300 AND g = 1", {}, 0, true},
      {"v >= 391", ir_range(391, 400), 11, false},
      {"v BETWEEN 500 AND 600", {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Peer peer;
    co_empty_replica(peer);
    peer.on(Request::IndexScanKeys::kOp, Peer::Action::reply(Response::Keys{{co_key(1000)}}));
    CoMember m({ir_schema(400),
                {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    Coordinator co = m.at(1);
    CoWhere where(c.where);
    std::vector<std::int64_t> want = c.ids;
    if (std::string(c.where).find("g = 1") != std::string::npos) {
      for (std::int64_t id = 1; id <= 300; ++id) {
        if (id % 3 == 1) want.push_back(id);
      }
    }

    auto rows = co.matching_rows("t", where.get());
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(co_ids(*rows), want);
    EXPECT_EQ(co_count(peer, Request::IndexScanKeys::kOp), 1u);
    EXPECT_EQ(co_count(peer, Request::FilteredKeys::kOp), 0u);
    EXPECT_EQ(co_count(peer, Request::Get::kOp), c.point_reads);
    EXPECT_EQ(co_count(peer, Request::ScanPage::kOp) > 0, c.gathered);

    // The fold and the count take the same union; the count always comes from a gather.
    EXPECT_EQ(ir_folded(co, where.get()), want);
    auto n = co.count_matching("t", where.get());
    ASSERT_TRUE(n && *n) << (n ? "" : n.error().to_string());
    EXPECT_EQ(**n, want.size());
    auto first = co.matching_rows_ordered("t", where.get(), std::nullopt, 3);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(co_ids(first->first),
              std::vector<std::int64_t>(want.begin(), want.begin() + std::min<std::size_t>(
                                                                         3, want.size())));
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), 0u);
  }
}

TEST(IndexReads, AnIncompleteUnionIsCountedAndTheNextPathAnswers) {
  struct Case {
    const char* what;
    Peer::Action filtered;  // the peer's answer to the filter push-down
    std::uint64_t incomplete;
    std::size_t point_reads;
    bool gathered;
  };
  const std::vector<Case> cases = {
      {"the push-down answers", Peer::Action::reply(Response::Keys{}), 1, 10, false},
      {"the push-down is busy too", Peer::Action::busy(), 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    co_empty_replica(peer);
    peer.on(Request::IndexScanKeys::kOp, Peer::Action::busy());
    peer.on(Request::FilteredKeys::kOp, c.filtered);
    CoMember m({ir_schema(50),
                {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    Coordinator co = m.at(1);
    CoWhere where("v BETWEEN 10 AND 19");

    // Three failures in a row would open the peer's circuit breaker: every step here leaves at
    // most two behind it.
    auto rows = co.matching_rows("t", where.get());
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(co_ids(*rows), ir_range(10, 19));
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), c.incomplete);
    EXPECT_EQ(co_count(peer, Request::Get::kOp), c.point_reads);
    EXPECT_EQ(co_count(peer, Request::ScanPage::kOp) > 0, c.gathered);

    // A fold falls back the same way and sees the same rows.
    EXPECT_EQ(ir_folded(co, where.get()), ir_range(10, 19));
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), 2 * c.incomplete);
    // A count over an incomplete union gathers without restriction.
    auto n = co.count_matching("t", where.get());
    ASSERT_TRUE(n && *n) << (n ? "" : n.error().to_string());
    EXPECT_EQ(**n, 10u);
    const std::uint64_t counted = 2 * c.incomplete + 1;
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), counted);

    const std::size_t gets = co_count(peer, Request::Get::kOp);
    auto found = m.node->index_candidate_keys("ix", std::nullopt, std::nullopt);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_FALSE(found->complete);
    EXPECT_TRUE(found->keys.empty()) << "an incomplete union hands out no keys";
    auto direct = m.node->index_lookup("t", "ix", std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(direct) << direct.error().to_string();
    EXPECT_FALSE(*direct);
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), counted + 2);
    EXPECT_EQ(co_count(peer, Request::Get::kOp), gets);
  }
}

// A replica write leaves its index entries for later: until that upkeep has run, the member's
// keys may lack rows it holds, so its own part of the union counts as missing, and as a peer it
// answers no keys.
TEST(IndexReads, AnIndexStillOwedUpkeepGivesNoPartOfTheUnion) {
  Peer peer;
  co_empty_replica(peer);
  peer.on(Request::IndexScanKeys::kOp, Peer::Action::reply(Response::Keys{}));
  CoMember m({ir_schema(20),
              {peer.address()},
              std::vector<std::string>{std::string(kCoSelf), peer.address()}});
  auto owe = [&](bool owed) {
    auto guard = m.node->db().write();
    kx::Database& db = **guard;
    ASSERT_EQ(db.catalog().indexes.size(), 1u);
    const std::string table = db.catalog().indexes.begin()->second.table;
    if (owed) {
      db.maint_in_flight_mut()[table].insert(kvoril_storage::Hlc{1, 0});
    } else {
      db.maint_in_flight_mut().erase(table);
    }
  };
  auto served = [&] {
    auto guard = m.node->db().read();
    const kx::Database& db = **guard;
    return !kx::index_upkeep_owed(db, db.catalog().indexes.begin()->first);
  };
  EXPECT_TRUE(served());
  owe(true);
  EXPECT_FALSE(served());
  auto found = m.node->index_candidate_keys("ix", std::nullopt, std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(found->complete);
  EXPECT_EQ(m.node->counters.index_union_incomplete.load(), 1u);
  EXPECT_EQ(co_count(peer, Request::IndexScanKeys::kOp), 0u) << "no peer is asked";
  // The rows still come, from the next path.
  Coordinator co = m.at(1);
  CoWhere where("v BETWEEN 3 AND 5");
  auto rows = co.matching_rows("t", where.get());
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(co_ids(*rows), ir_range(3, 5));
  owe(false);
  found = m.node->index_candidate_keys("ix", std::nullopt, std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->complete);
  EXPECT_EQ(found->keys.size(), 20u);
}

// Every path against the whole-table gather of the same rows. The peer names row 5 (v = 5) for
// every index range and filter, as a member whose copy changed after it listed the key would,
// and row 1000, which is gone: both must be re-checked against the whole WHERE or yield nothing.
TEST(IndexReads, EveryPathAnswersWhatTheWholeTableGatherAnswers) {
  const char* const wheres[] = {
      "v BETWEEN 10 AND 19",
      "v BETWEEN 100 AND 200",  // no local key: only the peer's stale ones
      "v IN (12, 3, 12)",
      "v < 4",                  // NULL and missing v are not below anything
      "v IS NULL",
      "v >= 58 OR v IS NULL",
      "v > 20 AND g = 1",
      "id IN (3, 1, 3)",
      "s LIKE 'r1%'",
      "coalesce(v, 0) < 3",     // a function: no member could read it
      "g = 2 AND coalesce(v, 100) > 55",
  };
  std::vector<std::string> ddl = ir_schema(0);
  std::string values;
  for (int id = 1; id <= 60; ++id) {
    values += (values.empty() ? "" : ", ") + ("(" + std::to_string(id) + ", " +
                                              std::to_string(id) + ", " + std::to_string(id % 3) +
                                              ", 'r" + std::to_string(id) + "')");
  }
  ddl.push_back("INSERT INTO t (id, v, g, s) VALUES " + values);
  ddl.push_back("INSERT INTO t (id, v, g, s) VALUES (61, NULL, 1, 'r61'), (62, NULL, 2, 'r62')");
  ddl.push_back("INSERT INTO t (id, g, s) VALUES (63, 0, 'r63')");
  for (const char* text : wheres) {
    SCOPED_TRACE(text);
    Peer peer;
    co_empty_replica(peer);
    const Response::Keys stale{{co_key(5), co_key(1000)}};
    peer.on(Request::IndexScanKeys::kOp, Peer::Action::reply(stale));
    peer.on(Request::FilteredKeys::kOp, Peer::Action::reply(stale));
    CoMember m({ddl, {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    Coordinator co = m.at(1);
    CoWhere where(text);

    auto all = m.node->cluster_scan_collect("t", 1, nullptr, nullptr, node::GatherSink::collect(),
                                            nullptr);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), 63u);
    auto matched = kx::filter_rows(where.get(), std::move(*all));
    ASSERT_TRUE(matched);
    std::vector<std::int64_t> want = co_ids(*matched);
    std::sort(want.begin(), want.end());
    const std::uint64_t errors = m.node->counters.peer_errors.load();

    auto rows = co.matching_rows("t", where.get());
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::vector<std::int64_t> got = co_ids(*rows);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    std::vector<std::int64_t> folded = ir_folded(co, where.get());
    std::sort(folded.begin(), folded.end());
    EXPECT_EQ(folded, want);
    auto n = co.count_matching("t", where.get());
    ASSERT_TRUE(n && *n) << (n ? "" : n.error().to_string());
    EXPECT_EQ(**n, want.size());
    auto first = co.matching_rows_ordered("t", where.get(), std::nullopt, 3);
    ASSERT_TRUE(first) << first.error().to_string();
    std::vector<std::int64_t> head = co_ids(first->first);
    std::sort(head.begin(), head.end());
    EXPECT_EQ(head.size(), std::min<std::size_t>(3, want.size()));
    EXPECT_TRUE(std::adjacent_find(head.begin(), head.end()) == head.end());
    EXPECT_TRUE(std::includes(want.begin(), want.end(), head.begin(), head.end()));

    // Every member answered, or was rightly never asked: no union was incomplete.
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), 0u);
    EXPECT_EQ(m.node->counters.peer_errors.load(), errors);
  }
}

TEST(IndexReads, ALocalIndexErrorEndsTheLookupBeforeAnyPeerIsAsked) {
  Peer peer;
  co_empty_replica(peer);
  CoMember m({ir_schema(5), {peer.address()}, std::nullopt});
  auto found = m.node->index_candidate_keys("nope", std::nullopt, std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), kvoril_engine::EngineError::Kind::IndexNotFound);
  EXPECT_EQ(peer.received().size(), 0u);
  node::testing::poison(m.node->db());
  auto poisoned = m.node->index_candidate_keys("ix", std::nullopt, std::nullopt);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().to_string(), "cluster error: local lock poisoned");
}

// ---- Geo ----

TEST(GeoReads, TheUnionOfEveryMembersCellsIsFilteredExactly) {
  struct Case {
    const char* what;
    const char* where;
    Peer::Action cells;  // the peer's answer to each cell range
    std::optional<std::vector<std::int64_t>> ids;  // none: the lookup answers nothing
    std::uint64_t incomplete;
    std::optional<std::size_t> asked;  // IndexScanKeys the peer saw; none: one per cell range
  };
  // Row 2 lies about 500 m north of the centre, row 3 about 1100 m, row 4 some 50 km.
  const char* near = "geo_distance(loc, 48.85, 2.35) < 1000";
  const std::vector<Case> cases = {
      {"every member answers", near, Peer::Action::reply(Response::Keys{{co_key(2)}}),
       std::vector<std::int64_t>{1, 2}, 0, std::nullopt},
      {"the peer is busy", near, Peer::Action::busy(), std::nullopt, 1, 1},
      {"no geo condition", "id > 0", Peer::Action::busy(), std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    co_empty_replica(peer);
    peer.on(Request::IndexScanKeys::kOp, c.cells);
    CoMember m({{"CREATE TABLE t (PRIMARY KEY (id))", "CREATE GEO INDEX t_loc ON t (loc)",
                 "INSERT INTO t (id, loc) VALUES (1, [48.85, 2.35]), (2, [48.8545, 2.35]), "
                 "(3, [48.8599, 2.35]), (4, [49.3, 2.35])"},
                {peer.address()},
                std::vector<std::string>{std::string(kCoSelf), peer.address()}});
    CoWhere where(c.where);
    auto rows = m.at(1).geo_lookup("t", where.get(), nullptr);
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->has_value(), c.ids.has_value());
    if (c.ids) {
      EXPECT_EQ(co_ids(**rows), *c.ids);
    }
    EXPECT_EQ(m.node->counters.index_union_incomplete.load(), c.incomplete);
    const std::size_t asked = co_count(peer, Request::IndexScanKeys::kOp);
    if (c.asked) {
      EXPECT_EQ(asked, *c.asked);
    } else {
      EXPECT_GE(asked, 1u);
    }
    if (c.ids) {
      // Rows 1 to 3 lie in the covering cells, row 3 outside the distance: it is read and
      // dropped. Row 2, named by both members, is read once.
      EXPECT_EQ(co_count(peer, Request::Get::kOp), 3u);
    } else {
      EXPECT_EQ(co_count(peer, Request::Get::kOp), 0u);
    }
  }
}

// ---- Global indexes ----

std::vector<std::string> gi_schema() {
  return {"CREATE TABLE p (PRIMARY KEY (id))",
          "CREATE INDEX by_mail ON p (email) WITH (global = true)",
          "INSERT INTO p (id, email) VALUES (1, 'a@x'), (2, 'b@x'), (3, 'a@x')"};
}

Bytes gi_entry(const std::string& email, std::int64_t id) {
  Doc d;
  d.insert("id", tv::Value::from_int(id));
  d.insert("email", tv::Value::from_string(email));
  auto delta = kx::global_entry_delta({"email"}, co_key(id), nullptr, &d);
  EXPECT_TRUE(delta && delta->add.size() == 1);
  return delta ? delta->add.at(0) : Bytes{};
}

kvoril_storage::hlc::Hlc gi_later(node::Node& node, std::uint64_t ms) {
  auto stamp = node.hlc.now();
  stamp.physical += ms;
  return stamp;
}

TEST(GlobalIndexReads, AProbeReadsEnoughReplicasOfTheValueAndTheNewestEntryDecides) {
  struct Case {
    const char* what;
    const char* email;
    bool b_up, c_up;
    // b's entries for the probed value: (email, id, live)
    std::vector<std::tuple<std::string, std::int64_t, bool>> b_entries;
    std::optional<std::vector<std::int64_t>> ids;  // none: the lookup answers nothing
  };
  const std::vector<Case> cases = {
      {"one replica down", "a@x", true, false, {}, std::vector<std::int64_t>{1, 3}},
      {"a newer deletion on b hides row 3", "a@x", true, true, {{"a@x", 3, false}},
       std::vector<std::int64_t>{1}},
      {"two replicas down", "a@x", false, false, {}, std::nullopt},
      {"no entry anywhere", "q@x", true, false, {}, std::vector<std::int64_t>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer b, cc;
    co_empty_replica(b);
    co_empty_replica(cc);
    const std::vector<std::string> all = {std::string(kCoSelf), b.address(), cc.address()};
    CoMember m({gi_schema(), {b.address(), cc.address()}, all});
    std::vector<internode::Row> b_rows;
    for (const auto& [email, id, live] : c.b_entries) {
      b_rows.push_back(internode::Row{gi_entry(email, id),
                                      live ? Bytes(std::begin(kx::kEmptyDocument),
                                                   std::end(kx::kEmptyDocument))
                                           : Bytes{},
                                      gi_later(*m.node, 60'000), live});
    }
    b.on(Request::ScanRange::kOp, Peer::Action::reply(Response::Scan{b_rows}));
    cc.on(Request::ScanRange::kOp, Peer::Action::reply(Response::Scan{}));
    if (!c.b_up) b.stop();
    if (!c.c_up) cc.stop();

    CoWhere where(std::string("email = '") + c.email + "'");
    auto plan = m.at(1).plan_global_probe("p", where.get());
    ASSERT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().to_string());
    auto rows = m.node->global_index_lookup("p", (*plan)->index_name, (*plan)->ranges, 1);
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->has_value(), c.ids.has_value());
    if (c.ids) {
      EXPECT_EQ(co_ids(**rows), *c.ids);
    }
    // QUORUM of three stops asking once two replicas answered.
    if (c.b_up) {
      EXPECT_EQ(co_count(b, Request::ScanRange::kOp), 1u);
    }
    if (c.b_up && c.c_up) {
      EXPECT_EQ(co_count(cc, Request::ScanRange::kOp), 0u);
    }
    if (c.ids && c.b_up && !c.c_up) {
      // Through the read chain: the global index answers, no filter push-down or gather.
      auto chained = m.at(1).matching_rows("p", where.get());
      ASSERT_TRUE(chained) << chained.error().to_string();
      EXPECT_EQ(co_ids(*chained), *c.ids);
      EXPECT_EQ(co_count(b, Request::FilteredKeys::kOp), 0u);
      EXPECT_EQ(co_count(b, Request::ScanPage::kOp), 0u);
    }
  }
}

// A replica's answer cut at the read limit may hide live entries behind deletion markers.
TEST(GlobalIndexReads, AReplicaAnswerThatFillsTheReadLimitMakesTheProbeFallBack) {
  Peer b, cc;
  co_empty_replica(b);
  co_empty_replica(cc);
  CoMember m({gi_schema(),
              {b.address(), cc.address()},
              std::vector<std::string>{std::string(kCoSelf), b.address(), cc.address()}});
  const auto later = gi_later(*m.node, 60'000);
  for (const std::size_t markers : {std::size_t{10'000}, std::size_t{10'001}}) {
    SCOPED_TRACE(markers);
    std::vector<internode::Row> b_rows;
    for (std::size_t n = 0; n < markers; ++n) {
      b_rows.push_back(
          internode::Row{gi_entry("a@x", 100 + static_cast<std::int64_t>(n)), {}, later, false});
    }
    b.on(Request::ScanRange::kOp, Peer::Action::reply(Response::Scan{b_rows}));
    CoWhere where("email = 'a@x'");
    auto plan = m.at(1).plan_global_probe("p", where.get());
    ASSERT_TRUE(plan && *plan) << (plan ? "no plan" : plan.error().to_string());
    auto rows = m.node->global_index_lookup("p", (*plan)->index_name, (*plan)->ranges, 1);
    ASSERT_TRUE(rows) << rows.error().to_string();
    if (markers < 10'001) {
      ASSERT_TRUE(rows->has_value());
      EXPECT_EQ(co_ids(**rows), (std::vector<std::int64_t>{1, 3}));
    } else {
      EXPECT_FALSE(rows->has_value());
    }
  }
}

TEST(GlobalIndexReads, AnInListWithNoPossibleValueReadsAndFoldsNothingWithoutAnyRequest) {
  Peer b;
  co_empty_replica(b);
  CoMember m({gi_schema(), {b.address()}, std::vector<std::string>{std::string(kCoSelf),
                                                                    b.address()}});
  CoWhere where("email IN (NULL) AND id > 0");
  auto rows = m.at(1).matching_rows("p", where.get());
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE(rows->empty());
  std::size_t folded = 0;
  auto done = m.at(1).fold_rows("p", where.get(), nullptr, [&](Doc) -> Coordinator::R<void> {
    ++folded;
    return {};
  });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(folded, 0u);
  EXPECT_EQ(b.received().size(), 0u);
}

TEST(GlobalIndexVerify, MissingEntriesComeBackAndStaleOrMalformedOnesGo) {
  CoMember m({gi_schema(), {}, std::vector<std::string>{std::string(kCoSelf)}});
  const std::string side = kx::gidx_table("by_mail");
  const std::set<Bytes> good = {gi_entry("a@x", 1), gi_entry("b@x", 2), gi_entry("a@x", 3)};
  auto live_entries = [&] {
    auto keys = m.local_keys(side);
    return std::set<Bytes>(keys.begin(), keys.end());
  };
  ASSERT_EQ(live_entries(), good);
  EXPECT_EQ(m.node->gidx_verify_sharded("by_mail"), 0u);

  const Bytes empty(std::begin(kx::kEmptyDocument), std::end(kx::kEmptyDocument));
  // Row 2's entry lost, row 1 once held "z@x", and one entry too short to name a row.
  ASSERT_TRUE(m.node->apply_write_local(side, gi_entry("b@x", 2), std::nullopt, m.node->hlc.now()));
  ASSERT_TRUE(m.node->apply_write_local(side, gi_entry("z@x", 1), empty, m.node->hlc.now()));
  ASSERT_TRUE(m.node->apply_write_local(side, Bytes{0x07}, empty, m.node->hlc.now()));
  ASSERT_NE(live_entries(), good);

  EXPECT_EQ(m.node->gidx_verify_sharded("by_mail"), 3u);
  EXPECT_EQ(live_entries(), good);
  EXPECT_EQ(m.node->gidx_verify_sharded("by_mail"), 0u);
  EXPECT_EQ(m.node->gidx_verify_sharded("not_an_index"), 0u);
}

// Rows and entries are read 2,000 at a time: the faults here sit on the second pages.
TEST(GlobalIndexVerify, EveryPageOfRowsAndEntriesIsChecked) {
  std::vector<std::string> ddl = {"CREATE TABLE p (PRIMARY KEY (id))",
                                  "CREATE INDEX by_mail ON p (email) WITH (global = true)"};
  constexpr int kRows = 2100;
  for (int first = 1; first <= kRows; first += 100) {
    std::string values;
    for (int id = first; id < first + 100; ++id) {
      values += (values.empty() ? "" : ", ") + ("(" + std::to_string(id) + ", 'm" +
                                                std::to_string(id) + "')");
    }
    ddl.push_back("INSERT INTO p (id, email) VALUES " + values);
  }
  CoMember m({ddl, {}, std::vector<std::string>{std::string(kCoSelf)}});
  const std::string side = kx::gidx_table("by_mail");
  ASSERT_EQ(m.local_keys(side).size(), static_cast<std::size_t>(kRows));
  const Bytes empty(std::begin(kx::kEmptyDocument), std::end(kx::kEmptyDocument));
  ASSERT_TRUE(m.node->apply_write_local(side, gi_entry("m2099", 2099), std::nullopt,
                                        m.node->hlc.now()));
  ASSERT_TRUE(m.node->apply_write_local(side, gi_entry("zz", 5), empty, m.node->hlc.now()));
  EXPECT_EQ(m.node->gidx_verify_sharded("by_mail"), 2u);
  auto keys = m.local_keys(side);
  const std::set<Bytes> live(keys.begin(), keys.end());
  EXPECT_EQ(live.size(), static_cast<std::size_t>(kRows));
  EXPECT_TRUE(live.contains(gi_entry("m2099", 2099)));
  EXPECT_FALSE(live.contains(gi_entry("zz", 5)));
}

}  // namespace
}  // namespace kvoril_cluster::exec
