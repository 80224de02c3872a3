// Reclaim of rows against scripted owners: what an owner's answer lets go, what stays, and a row
// rewritten while its owner was being asked.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_net/testing.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::membership {
namespace {

namespace tv = kvoril_types::value;
using internode::Request;
using internode::Response;
using kvoril_storage::hlc::Hlc;
using node::testing::TempDir;
using Owner = kvoril_cluster::testing::FakePeer;

Bytes id_key(std::int64_t id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}

Bytes id_row(std::int64_t id, std::string_view v) {
  tv::Document d;
  d.insert("id", tv::Value::from_int(id));
  d.insert("v", tv::Value::from_string(std::string(v)));
  return tv::Value::encode_document(d);
}

// One member listing the owner (and, when given, a member nobody answers for), with the tables
// `ddl` makes.
struct Reclaimer {
  Reclaimer(const std::vector<std::string>& peers, std::uint32_t rf,
            const std::vector<std::string>& ddl) {
    kvoril_net::testing::Listener port;
    self = "127.0.0.1:" + std::to_string(port.port);
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path / "data", {});
    EXPECT_TRUE(db) << db.error().to_string();
    node::MemberList members{{self, self}};
    for (const auto& p : peers) members.emplace_back(p, p);
    auto config = node::testing::config_for(self, members);
    config.replication_factor = rf;
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made) << made.error();
    n = *made;
    for (const auto& sql : ddl) {
      auto guard = n->db().write();
      auto done = (*guard)->execute_session_statement("default", *kvoril_sql::parser::parse(sql));
      EXPECT_TRUE(done) << sql << ": " << done.error().to_string();
    }
  }
  ~Reclaimer() { n->shutdown(); }

  void put(const std::string& table, std::int64_t id, Hlc stamp, std::string_view v = "x") {
    ASSERT_TRUE(n->apply_write_local(table, id_key(id), id_row(id, v), stamp));
  }
  // The entries of a secondary index once the queued upkeep has run.
  std::set<Bytes> index_entries(const std::string& index) {
    EXPECT_TRUE(n->maintenance_applier().drain(std::chrono::seconds(10)));
    auto guard = n->db().read();
    auto all = (*guard)->index_engines().at(index)->scan();
    EXPECT_TRUE(all);
    std::set<Bytes> out;
    for (const auto& e : *all) out.insert(e.key);
    return out;
  }
  std::map<std::int64_t, Hlc> stamps(const std::string& table) {
    std::map<std::int64_t, Hlc> out;
    auto guard = n->db().read();
    auto all = (*guard)->table_engines().at(table)->scan_versioned_with_tombstones();
    EXPECT_TRUE(all);
    std::map<Bytes, std::int64_t> ids;
    for (std::int64_t id = 0; id < 100; ++id) ids[id_key(id)] = id;
    for (const auto& e : *all) out[ids.contains(e.key) ? ids.at(e.key) : -1] = e.stamp;
    return out;
  }

  TempDir dir;
  std::string self;
  std::shared_ptr<Node> n;
};

std::size_t gets(const Owner& p) {
  std::size_t count = 0;
  for (const auto& r : p.received()) count += r.opcode() == Request::Get::kOp;
  return count;
}

// The owner answers each key from a script: its version's stamp, or no entry.
Owner::Action owner_holds(std::map<Bytes, std::optional<Hlc>> held,
                          std::function<void(const Bytes&)> meanwhile = {}) {
  return Owner::Action::answer_with([held = std::move(held), meanwhile](const Request& r) {
    const auto& get = std::get<Request::Get>(r.kind);
    if (meanwhile) meanwhile(get.key);
    Response::Get out;
    if (auto it = held.find(get.key); it != held.end() && it->second) {
      out.entry.emplace(Bytes{}, *it->second, true);
    }
    return Response{std::move(out)};
  });
}

// Rows of a table pinned to the owner: each goes once the owner holds its stamp or a newer one;
// an older copy, no copy, a refused request, or a rewrite here while the owner was asked keep
// it.
TEST(Reclaim, DropsWhatTheOwnerConfirmsAndKeepsEveryOtherRow) {
  Owner owner;
  Reclaimer r({owner.address()}, 1,
              {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX tv ON t (v)",
               "ALTER TABLE t SET (nodes = ['" + owner.address() + "'])"});
  for (std::int64_t id = 1; id <= 6; ++id) r.put("t", id, {1000, std::uint32_t(id)});
  const std::set<Bytes> entries = r.index_entries("tv");
  ASSERT_EQ(entries.size(), 6u);
  const Hlc rewritten{2000, 0};
  bool rewrote = false;
  owner.on(Request::Get::kOp,
           owner_holds({{id_key(1), Hlc{1000, 1}},
                        {id_key(2), Hlc{999, 9}},
                        {id_key(3), std::nullopt},
                        {id_key(4), Hlc{1000, 4}},
                        {id_key(5), Hlc{3000, 0}}},
                       [&](const Bytes& key) {
                         if (key != id_key(4) || std::exchange(rewrote, true)) return;
                         r.put("t", 4, rewritten, "new");
                         ASSERT_TRUE(r.n->maintenance_applier().drain(std::chrono::seconds(10)));
                       }));
  owner.on_next(Request::Get::kOp, Owner::Action::busy());  // row 1's first ask: it stays

  auto first = reclaim(*r.n);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, 1u);  // row 5
  std::map<std::int64_t, Hlc> want{
      {1, {1000, 1}}, {2, {1000, 2}}, {3, {1000, 3}}, {4, rewritten}, {6, {1000, 6}}};
  EXPECT_EQ(r.stamps("t"), want);

  auto second = reclaim(*r.n);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, 1u);  // row 1; row 4's newest version is not the one the owner holds
  want.erase(1);
  EXPECT_EQ(r.stamps("t"), want);
  // Rows 1 and 5 took their entries with them; row 4 has the entry of its new value only.
  const std::set<Bytes> left = r.index_entries("tv");
  EXPECT_EQ(left.size(), 4u);
  std::size_t old_entries_left = 0;
  for (const auto& e : left) old_entries_left += entries.contains(e);
  EXPECT_EQ(old_entries_left, 3u);  // rows 2, 3 and 6
}

// A member that is a replica of every key asks nobody; an owner nobody answers for keeps all.
TEST(Reclaim, OwnedOrUnconfirmableRowsStayWithoutFailingTheReclaim) {
  Owner owner;
  owner.on(Request::Get::kOp, owner_holds({{id_key(1), Hlc{5000, 0}}}));
  std::string gone;
  {
    kvoril_net::testing::Listener closed;
    gone = "127.0.0.1:" + std::to_string(closed.port);
  }
  Reclaimer r({owner.address(), gone}, 3,
              {"CREATE TABLE own (PRIMARY KEY (id))", "CREATE TABLE away (PRIMARY KEY (id))",
               "ALTER TABLE away SET (nodes = ['" + gone + "'])"});
  for (std::int64_t id = 1; id <= 20; ++id) {
    r.put("own", id, {1000, 0});
    r.put("away", id, {1000, 0});
  }
  auto n = reclaim(*r.n);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(gets(owner), 0u);
  EXPECT_EQ(r.stamps("own").size(), 20u);
  EXPECT_EQ(r.stamps("away").size(), 20u);
}

// reclaim_cluster asks every other member after its own pass, and none when that pass fails.
TEST(Reclaim, ClusterReclaimAsksThePeersOnlyAfterALocalSuccess) {
  Owner a, b;
  for (Owner* p : {&a, &b}) p->on(Request::Reclaim::kOp, Owner::Action::reply(Response::Ack{}));
  Reclaimer r({a.address(), b.address()}, 3, {"CREATE TABLE t (PRIMARY KEY (id))"});
  r.put("t", 1, {1000, 0});
  auto reclaims = [](const Owner& p) {
    std::size_t count = 0;
    for (const auto& q : p.received()) count += q.opcode() == Request::Reclaim::kOp;
    return count;
  };
  auto done = reclaim_cluster(*r.n);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(reclaims(a), 1u);
  EXPECT_EQ(reclaims(b), 1u);

  node::testing::poison(r.n->db());
  auto failed = reclaim_cluster(*r.n);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "cluster error: local lock poisoned");
  EXPECT_EQ(reclaims(a), 1u);
  EXPECT_EQ(reclaims(b), 1u);
  EXPECT_EQ(std::get<Response::Err>(serve(*r.n, Request::Reclaim{}).kind).text,
            "cluster error: local lock poisoned");
}

}  // namespace
}  // namespace kvoril_cluster::membership
