// Point reads against scripted peers: the first wave and widening, the second chance and its
// log line, the merge order, repair that the read waits for, time-to-live and large values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/read/point_read.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::exec::testing::row_of;
using PgPeer = kvoril_cluster::testing::FakePeer;
using Bytes = Node::Bytes;
namespace tv = kvoril_types::value;

constexpr std::string_view kPgSelf = "127.0.0.1:1";

Bytes pg_key(std::int64_t id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}

std::uint64_t pg_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// This node plus the given peers, with `t` pinned to [this node, peers...] (or the peers only).
struct PgCluster {
  node::testing::TempDir dir;
  std::shared_ptr<Node> node;

  explicit PgCluster(const std::vector<std::string>& peers, bool pinned_self = true,
                     std::string_view ddl = "CREATE TABLE t (PRIMARY KEY (id))",
                     std::uint32_t rf = 0) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << db.error().to_string();
    auto st = kvoril_sql::parser::parse(ddl);
    EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
    auto& def = (*db)->catalog_mut().tables.at("t");
    if (pinned_self) def.pinned_nodes.push_back(std::string(kPgSelf));
    for (const auto& p : peers) def.pinned_nodes.push_back(p);
    MemberList members;
    members.emplace_back(std::string(kPgSelf), std::string(kPgSelf));
    for (const auto& p : peers) members.emplace_back(p, p);
    auto config = node::testing::config_for(std::string(kPgSelf), members);
    config.start_services = false;
    if (rf > 0) config.replication_factor = rf;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~PgCluster() { node->shutdown(); }

  void put_local(std::int64_t id, const Bytes& row, Hlc stamp) {
    ASSERT_TRUE(node->apply_write_local("t", pg_key(id), row, stamp));
  }
  std::optional<kvoril_engine::exec::VersionedRow> local(std::int64_t id) {
    auto guard = node->db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, "t", pg_key(id));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
};

PgPeer::Action holds(const Bytes& row, Hlc stamp, bool live = true) {
  return PgPeer::Action::reply(Response::Get{std::tuple{live ? row : Bytes{}, stamp, live}});
}
PgPeer::Action holds_nothing() { return PgPeer::Action::reply(Response::Get{}); }
PgPeer::Action acks() { return PgPeer::Action::reply(Response::Ack{}); }

std::size_t pg_count(const PgPeer& p, std::uint8_t op) {
  std::size_t n = 0;
  for (const auto& r : p.received()) n += r.opcode() == op ? 1 : 0;
  return n;
}

std::string outcome(const Node::EResult<Node::PointRows>& r) {
  if (!r) return r.error().to_string();
  if (r->empty()) return "empty";
  const tv::Value* v = r->front().second.get("v");
  return v != nullptr && v->get_int() ? "v=" + std::to_string(*v->get_int()) : "row";
}

TEST(PointMerge, OrderOfVersions) {
  const PointVersion old_live{{1, 2}, {5, 0}, true};
  const PointVersion new_del{{}, {6, 0}, false};
  const PointVersion same_del{{}, {5, 0}, false};
  const PointVersion same_greater{{1, 3}, {5, 0}, true};
  const PointVersion same_longer{{1, 2, 0}, {5, 0}, true};
  const PointVersion newer_logical{{0}, {5, 1}, true};
  EXPECT_TRUE(version_beats(new_del, old_live));
  EXPECT_FALSE(version_beats(old_live, new_del));
  EXPECT_TRUE(version_beats(old_live, same_del));
  EXPECT_FALSE(version_beats(same_del, old_live));
  EXPECT_TRUE(version_beats(same_greater, old_live));
  EXPECT_TRUE(version_beats(same_longer, old_live));
  EXPECT_FALSE(version_beats(old_live, same_longer));
  EXPECT_TRUE(version_beats(newer_logical, same_greater));
  EXPECT_FALSE(version_beats(old_live, old_live));  // a full tie keeps what is held
  EXPECT_FALSE(version_beats(same_del, same_del));
}

TEST(PointMerge, LevelsAndExpiry) {
  EXPECT_EQ(read_answers_needed(0, 3), 1u);
  EXPECT_EQ(read_answers_needed(1, 3), 2u);
  EXPECT_EQ(read_answers_needed(1, 4), 3u);
  EXPECT_EQ(read_answers_needed(2, 3), 3u);
  EXPECT_EQ(read_answers_needed(9, 3), 3u);
  EXPECT_FALSE(point_row_expired(11000, 10000, 1000u));  // exactly at its time-to-live
  EXPECT_TRUE(point_row_expired(11001, 10000, 1000u));
  EXPECT_FALSE(point_row_expired(5, 10000, 1000u));      // clock behind the stamp
  EXPECT_FALSE(point_row_expired(UINT64_MAX, 0, std::nullopt));
}

TEST(PointGet, QuorumOfThreeAsksEveryPeerAtOnceAndRepairsThisNodeBeforeReturning) {
  PgPeer a, b;
  a.on(Request::Get::kOp, holds(row_of(1, 7), {200, 0}));
  b.on(Request::Get::kOp, holds(row_of(1, 7), {200, 0}));
  PgCluster c({a.address(), b.address()});
  c.put_local(1, row_of(1, 3), {100, 0});
  auto r = c.node->point_get("t", pg_key(1), 1);
  EXPECT_EQ(outcome(r), "v=7");
  EXPECT_EQ(pg_count(a, Request::Get::kOp), 1u);
  EXPECT_EQ(pg_count(b, Request::Get::kOp), 1u);
  ASSERT_TRUE(c.local(1));
  EXPECT_EQ(c.local(1)->stamp, (Hlc{200, 0}));
  EXPECT_EQ(c.node->counters.read_repairs.load(), 1u);
  EXPECT_EQ(c.node->counters.reads_total.load(), 1u);
  // ONE on a replica asks nobody.
  auto one = c.node->point_get("t", pg_key(1), 0);
  EXPECT_EQ(outcome(one), "v=7");
  EXPECT_EQ(pg_count(a, Request::Get::kOp), 1u);
}

// A replica that never answers (a partition dropping its packets) is asked with the others and
// does not hold a read that the others answer: one request each, no second chance, and the read
// comes back well within the 10 s the product allows an answer.
TEST(PointGet, ASilentFirstPeerDoesNotHoldAQuorumTheNextOneMakes) {
  struct Case {
    const char* name;
    bool self_replica;
    std::uint8_t level;
  };
  const std::vector<Case> cases = {
      {"QUORUM, this node a replica", true, 1},
      {"QUORUM, this node not a replica", false, 1},
      {"ONE, this node not a replica", false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PgPeer silent, b, d;
    silent.otherwise(PgPeer::Action::silent());
    b.on(Request::Get::kOp, holds(row_of(1, 7), {200, 0}));
    d.on(Request::Get::kOp, holds(row_of(1, 7), {200, 0}));
    std::vector<std::string> peers{silent.address(), b.address()};
    if (!k.self_replica) peers.push_back(d.address());
    PgCluster c(peers, k.self_replica);
    if (k.self_replica) c.put_local(1, row_of(1, 7), {200, 0});
    const auto started = std::chrono::steady_clock::now();
    auto r = c.node->point_get("t", pg_key(1), k.level);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome(r), "v=7");
    EXPECT_LT(took, transport::kDefaultIoTimeout / 2);
    EXPECT_EQ(pg_count(silent, Request::Get::kOp), 1u);
    EXPECT_EQ(pg_count(b, Request::Get::kOp), 1u);
    if (!k.self_replica) {
      EXPECT_EQ(pg_count(d, Request::Get::kOp), 1u);
    }
    EXPECT_EQ(c.node->counters.read_repairs.load(), 0u);
  }
}

TEST(PointGet, AllWithOneReplicaDownFailsAndLogsThePeer) {
  PgPeer a, dead;
  a.on(Request::Get::kOp, holds_nothing());
  const std::string dead_addr = dead.address();
  dead.stop();
  PgCluster c({a.address(), dead_addr});
  ::testing::internal::CaptureStderr();
  auto r = c.node->point_get("t", pg_key(1), 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome(r), "cluster error: read quorum not met: 2/3 replicas responded");
  EXPECT_NE(log.find("kvoril: point read second chance still short — " + dead_addr + ": "),
            std::string::npos)
      << log;
  EXPECT_EQ(c.node->counters.read_quorum_failures.load(), 1u);
  EXPECT_EQ(c.node->counters.read_repairs.load(), 0u);
}

TEST(PointGet, WideningAndTheSecondChanceAskAgainPeersThatErred) {
  // Not a replica: QUORUM of 3 needs 2; a errs first, b is down, then a answers on retry.
  PgPeer a, b, d;
  a.on_next(Request::Get::kOp, PgPeer::Action::reply(Response::Err{"busy"}));
  a.on(Request::Get::kOp, holds(row_of(2, 4), {50, 0}));
  const std::string b_addr = b.address();
  b.stop();
  d.on(Request::Get::kOp, holds(row_of(2, 4), {50, 0}));
  PgCluster c({a.address(), b_addr, d.address()}, false);
  auto r = c.node->point_get("t", pg_key(2), 1);
  EXPECT_EQ(outcome(r), "v=4");
  EXPECT_EQ(pg_count(a, Request::Get::kOp), 2u);
  EXPECT_EQ(pg_count(d, Request::Get::kOp), 1u);
  EXPECT_EQ(c.node->counters.read_repairs.load(), 0u);
}

TEST(PointGet, AFailedRepairLeavesTheQuorumShortRatherThanAnswerOldData) {
  PgPeer a;
  a.on(Request::Get::kOp, holds_nothing());
  a.on(Request::Put::kOp, PgPeer::Action::reply(Response::Err{"disk full"}));
  {
    PgCluster c({a.address()});  // two replicas, QUORUM needs both
    c.put_local(3, row_of(3, 9), {80, 0});
    auto r = c.node->point_get("t", pg_key(3), 1);
    EXPECT_EQ(outcome(r),
              "cluster error: read quorum not met: 1/2 replicas hold the newest version");
    EXPECT_EQ(c.node->counters.read_repairs.load(), 1u);
    EXPECT_EQ(pg_count(a, Request::Put::kOp), 1u);
  }
  a.on(Request::Put::kOp, acks());
  PgCluster c({a.address()});
  c.put_local(3, row_of(3, 9), {80, 0});
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(3), 1)), "v=9");
}

TEST(PointGet, EqualStampsAndNewerDeletions) {
  PgPeer a, b;
  // Equal stamps: the live version wins, but the replica holding the deletion keeps it (a
  // replica takes only newer stamps), so ALL of two is not met and nothing is answered.
  a.on(Request::Get::kOp, holds({}, {60, 0}, false));
  b.on(Request::Get::kOp, holds(row_of(4, 1), {60, 0}));
  {
    PgCluster c({a.address(), b.address()}, false);
    EXPECT_EQ(outcome(c.node->point_get("t", pg_key(4), 2)),
              "cluster error: read quorum not met: 1/2 replicas hold the newest version");
    EXPECT_EQ(c.node->counters.read_repairs.load(), 0u);
    EXPECT_EQ(pg_count(a, Request::Put::kOp) + pg_count(a, Request::Delete::kOp), 0u);
    // At ONE, with b silent, a alone answers, with its deletion.
    b.on(Request::Get::kOp, PgPeer::Action::silent());
    EXPECT_EQ(outcome(c.node->point_get("t", pg_key(4), 0)), "empty");
  }
  // A newer deletion: nothing is returned and the older live copy here gets the deletion.
  a.on(Request::Get::kOp, holds({}, {70, 0}, false));
  b.on(Request::Get::kOp, holds({}, {70, 0}, false));
  PgCluster c({a.address(), b.address()});
  c.put_local(4, row_of(4, 1), {60, 0});
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(4), 2)), "empty");
  ASSERT_TRUE(c.local(4));
  EXPECT_FALSE(c.local(4)->live);
  EXPECT_EQ(c.local(4)->stamp, (Hlc{70, 0}));
}

TEST(PointGet, AKeyOnOneReplicaIsRepairedOntoTheOthersWithItsStamp) {
  PgPeer a, b;
  for (auto* p : {&a, &b}) {
    p->on(Request::Get::kOp, holds_nothing());
    p->on(Request::Put::kOp, acks());
  }
  PgCluster c({a.address(), b.address()});
  c.put_local(5, row_of(5, 2), {90, 3});
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(5), 2)), "v=2");
  EXPECT_EQ(c.node->counters.read_repairs.load(), 2u);
  for (auto* p : {&a, &b}) {
    bool seen = false;
    for (const auto& req : p->received()) {
      if (const auto* put = std::get_if<Request::Put>(&req.kind)) {
        seen = put->stamp == Hlc{90, 3} && put->key == pg_key(5);
      }
    }
    EXPECT_TRUE(seen);
  }
  // Nothing anywhere: empty and nothing repaired.
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(6), 2)), "empty");
  EXPECT_EQ(c.node->counters.read_repairs.load(), 2u);
}

// A resyncing replica's own copy may lack what its peers hold: at ONE it asks a peer as well,
// answers the peer's row and keeps it; with no peer answering it fails rather than say "no row".
TEST(PointGet, AResyncingReplicaAtOneWaitsForAPeerAndKeepsItsCopy) {
  EXPECT_EQ(resync_read_need(1, false, true, 3), 1u);
  EXPECT_EQ(resync_read_need(1, true, true, 3), 2u);
  EXPECT_EQ(resync_read_need(1, true, false, 3), 1u);  // not a replica: asks peers anyway
  EXPECT_EQ(resync_read_need(1, true, true, 1), 1u);   // the only replica
  EXPECT_EQ(resync_read_need(3, true, true, 3), 3u);

  PgPeer a, b;
  a.on(Request::Get::kOp, holds(row_of(1, 7), {200, 0}));
  b.on(Request::Get::kOp, holds(row_of(1, 7), {200, 0}));
  PgCluster c({a.address(), b.address()});
  c.node->resyncing = true;
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(1), 0)), "v=7");
  EXPECT_GE(pg_count(a, Request::Get::kOp) + pg_count(b, Request::Get::kOp), 1u);
  ASSERT_TRUE(c.local(1));
  EXPECT_EQ(c.local(1)->stamp, (Hlc{200, 0}));
  // Once caught up, ONE is this replica's own answer again.
  c.node->resyncing = false;
  const std::size_t asked = pg_count(a, Request::Get::kOp) + pg_count(b, Request::Get::kOp);
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(2), 0)), "empty");
  EXPECT_EQ(pg_count(a, Request::Get::kOp) + pg_count(b, Request::Get::kOp), asked);

  PgPeer gone_a, gone_b;
  for (auto* p : {&gone_a, &gone_b})
    p->on(Request::Get::kOp, PgPeer::Action::reply(Response::Err{"x"}));
  PgCluster lone({gone_a.address(), gone_b.address()});
  lone.node->resyncing = true;
  EXPECT_EQ(outcome(lone.node->point_get("t", pg_key(1), 0)),
            "cluster error: read quorum not met: 1/2 replicas responded");
}

// A replica that missed a DROP TABLE and the CREATE after it still answers with the dropped
// table's version: below the incarnation it is no row, and read repair spreads nothing.
TEST(PointGet, AVersionBelowTheIncarnationIsNeitherReturnedNorSpread) {
  PgPeer a, b;
  a.on_next(Request::Get::kOp, holds(row_of(5, 1), {90, 0}));
  a.on(Request::Get::kOp, holds(row_of(5, 2), {110, 0}));
  b.on(Request::Get::kOp, holds_nothing());
  for (auto* p : {&a, &b}) p->on(Request::Put::kOp, acks());
  PgCluster c({a.address(), b.address()});
  {
    auto guard = c.node->db().write();
    (**guard).catalog_mut().tables.at("t").incarnation = Hlc{100, 0};
  }
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(5), 2)), "empty");
  EXPECT_EQ(c.node->counters.read_repairs.load(), 0u);
  EXPECT_EQ(pg_count(b, Request::Put::kOp), 0u);
  EXPECT_FALSE(c.local(5).has_value());
  // The same replica with a version of the new table: returned and repaired as any other.
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(5), 2)), "v=2");
  EXPECT_EQ(pg_count(b, Request::Put::kOp), 1u);
  ASSERT_TRUE(c.local(5).has_value());
  EXPECT_EQ(c.local(5)->stamp, (Hlc{110, 0}));
  // A dropped table's write that reaches this member anyway (a late hint) is taken and left out.
  c.put_local(6, row_of(6, 1), {95, 0});
  EXPECT_FALSE(c.local(6).has_value());
}

TEST(PointGet, TimeToLiveAndCorruptRows) {
  PgPeer a;
  PgCluster c({a.address()}, false, "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 1000)");
  EXPECT_EQ(c.node->table_ttl_ms("t"), 1000u);
  EXPECT_EQ(c.node->table_ttl_ms("nope"), std::nullopt);
  a.on(Request::Get::kOp, holds(row_of(7, 1), {pg_now_ms() - 700, 0}));
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(7), 0)), "v=1");
  a.on(Request::Get::kOp, holds(row_of(7, 1), {pg_now_ms() - 1300, 0}));
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(7), 0)), "empty");
  a.on(Request::Get::kOp, holds(Bytes{0xFF, 0x00}, {pg_now_ms(), 0}));
  EXPECT_EQ(outcome(c.node->point_get("t", pg_key(7), 0)).rfind("cluster error: corrupt row: ", 0),
            0u);
}

TEST(PointGet, LargeValuesComeBackFromTheSideTableAndHiddenFieldsAreDropped) {
  PgPeer a;
  PgCluster c({a.address()}, false, "CREATE TABLE t (PRIMARY KEY (id))", 3);
  tv::Document row;
  row.insert("id", tv::Value::from_int(8));
  tv::Array manifest{tv::Value::from_string("body"), tv::Value::from_string("blob"),
                     tv::Value::from_int(3)};
  row.insert(std::string(kvoril_engine::exec::kToastManifestField),
             tv::Value::from_array(std::move(manifest)));
  row.insert("\x01other", tv::Value::from_int(1));
  // The side table is on the default ring (this node, where it is empty, and a); at ALL both
  // are read. a answers in arrival order: the row, then "body", then nothing for "blob".
  {
    auto guard = c.node->db().write();
    ASSERT_TRUE(kvoril_engine::exec::ensure_toast_table(**guard, "t"));
  }
  const std::string side = kvoril_engine::exec::toast_table("t");
  const Bytes body_key = kvoril_engine::exec::toast_blob_key(pg_key(8), "body");
  const Bytes blob_key = kvoril_engine::exec::toast_blob_key(pg_key(8), "blob");
  tv::Document blob;
  blob.insert("v", tv::Value::from_string("long text"));
  a.on_next(Request::Get::kOp, holds(tv::Value::encode_document(row), {10, 0}));
  a.on_next(Request::Get::kOp, holds(tv::Value::encode_document(blob), {10, 0}));
  a.on(Request::Get::kOp, holds_nothing());
  auto r = c.node->point_get("t", pg_key(8), 2);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const tv::Document& doc = r->front().second;
  ASSERT_NE(doc.get("body"), nullptr);
  EXPECT_EQ(*doc.get("body")->get_string(), "long text");
  EXPECT_EQ(doc.get("blob"), nullptr);  // listed, but its side row is missing
  EXPECT_FALSE(doc.contains(kvoril_engine::exec::kToastManifestField));
  EXPECT_FALSE(doc.contains("\x01other"));
  auto got = a.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Request::Get>(got[1].kind).table, side);
  EXPECT_EQ(std::get<Request::Get>(got[1].kind).key, body_key);
  EXPECT_EQ(std::get<Request::Get>(got[2].kind).key, blob_key);

  // With a field selection only the selected field is fetched.
  tv::Document again = row;
  a.on_next(Request::Get::kOp, holds(tv::Value::encode_document(blob), {11, 0}));
  const std::set<std::string> wanted{"blob"};
  ASSERT_TRUE(c.node->toast_resolve_cluster("t", pg_key(8), again, &wanted, 2));
  got = a.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<Request::Get>(got[3].kind).key, blob_key);
  EXPECT_EQ(again.get("body"), nullptr);
  ASSERT_NE(again.get("blob"), nullptr);
  EXPECT_EQ(*again.get("blob")->get_string(), "long text");
  EXPECT_FALSE(again.contains(kvoril_engine::exec::kToastManifestField));
}

}  // namespace
}  // namespace kvoril_cluster::node
