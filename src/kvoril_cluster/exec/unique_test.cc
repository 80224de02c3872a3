// Unique claims through compare-and-set on a one-member cluster with a clock the test moves: the
// claim and release rules, the grace after an owner vanished without a release, and a random
// differential against the standalone engine's own claim path fed the same row changes.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/clock_test_util.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::exec {
namespace {

namespace tv = kvoril_types::value;
using kvoril_engine::exec::Database;
using kvoril_storage::engine::testutil::ManualClock;
using Bytes = Coordinator::Bytes;
using Doc = tv::Document;
using OptDoc = std::optional<tv::Document>;

Bytes uq_key(const std::string& id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_string(id)}).encode_key();
}

// {id, v} (v absent when empty; a NULL when "null").
Doc uq_row(const std::string& id, const std::string& v) {
  Doc d;
  d.insert("id", tv::Value::from_string(id));
  if (v == "null") {
    d.insert("v", tv::Value());
  } else if (!v.empty()) {
    d.insert("v", tv::Value::from_string(v));
  }
  return d;
}

std::unique_ptr<Database> uq_open(const std::filesystem::path& dir, const ManualClock& clock,
                                  const std::vector<std::string>& extra = {}) {
  kvoril_storage::engine::EngineOptions options;
  options.wall_clock = clock.wall();
  auto db = Database::open_with_options(dir, options);
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  std::vector<std::string> ddl = {"CREATE TABLE u (PRIMARY KEY (id))",
                                  "CREATE UNIQUE INDEX ux ON u (v)"};
  ddl.insert(ddl.end(), extra.begin(), extra.end());
  for (const auto& sql : ddl) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st);
    auto done = (*db)->execute_statement(std::move(*st));
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
  }
  return std::move(*db);
}

// Claims as a table: value text -> (owner id, released).
using ClaimMap = std::map<std::string, std::pair<std::string, bool>>;

// Names back for the claim keys and owners the tests use.
std::string uq_name(const Bytes& bytes, bool is_owner) {
  for (const char* s : {"a", "b", "c", "p", "q", "r", "s", "r1", "r2", "r3", "r4"}) {
    const Bytes k =
        is_owner ? uq_key(s) : kvoril_engine::exec::uniq_entry_key({tv::Value::from_string(s)});
    if (k == bytes) return s;
  }
  return "?";
}

ClaimMap uq_claims(const Database& db) {
  ClaimMap out;
  auto engine = db.table_engines().find(kvoril_engine::exec::uniq_table("ux"));
  if (engine == db.table_engines().end()) return out;
  auto pairs = engine->second->scan();
  EXPECT_TRUE(pairs);
  for (const auto& p : *pairs) {
    auto v = tv::Value::decode(p.value);
    if (!v || !v->get_document()) {
      out[uq_name(p.key, false)] = {"undecodable", false};
      continue;
    }
    const auto& claim = *v->get_document();
    const tv::Value* owner = claim.get("owner");
    const tv::Value* released = claim.get("released");
    out[uq_name(p.key, false)] = {
        owner && owner->get_bytes() ? uq_name(*owner->get_bytes(), true) : "?",
        released && released->get_bool() && *released->get_bool()};
  }
  return out;
}

// A single-member cluster around a database of `u` with the unique index `ux` on v.
struct UqMember {
  node::testing::TempDir dir;
  ManualClock clock{kvoril_storage::hlc::now_wall_ms()};
  std::shared_ptr<node::Node> node;
  // With `base_peers`, `u` lives on this member and those, its claims on this member alone.
  explicit UqMember(const std::vector<std::string>& base_peers = {},
                    const std::vector<std::string>& extra_ddl = {}) {
    auto db = uq_open(dir.path, clock, extra_ddl);
    const std::string self = "127.0.0.1:1";
    node::MemberList members{{self, self}};
    if (!base_peers.empty()) {
      auto& tables = db->catalog_mut().tables;
      tables.at("u").pinned_nodes.push_back(self);
      tables.at(kvoril_engine::exec::uniq_table("ux")).pinned_nodes.push_back(self);
      for (const auto& p : base_peers) {
        tables.at("u").pinned_nodes.push_back(p);
        members.emplace_back(p, p);
      }
    }
    auto config = node::testing::config_for(self, members);
    config.start_services = false;
    auto made = node::Node::create(std::move(db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~UqMember() { node->shutdown(); }

  Coordinator coord() { return Coordinator(node, 1); }

  OptDoc stored(const std::string& id) {
    auto rows = node->point_get("u", uq_key(id), 1);
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front().second;
  }
  // The cluster write path of one row: claims first, the row only when they succeed.
  std::string put(const std::string& id, const std::string& v) {
    auto done = coord().uniq_maintain("u", uq_key(id), stored(id), uq_row(id, v));
    if (!done) return done.error().to_string();
    auto w = node->replicate("u", uq_key(id),
                             replication::WriteOp::put(tv::Value::encode_document(uq_row(id, v))),
                             node->hlc.now(), 1);
    return w ? "ok" : w.error().to_string();
  }
  std::string del(const std::string& id, bool release = true) {
    if (release) {
      auto done = coord().uniq_maintain("u", uq_key(id), stored(id), std::nullopt);
      if (!done) return done.error().to_string();
    }
    auto w = node->replicate("u", uq_key(id), replication::WriteOp::del(), node->hlc.now(), 1);
    return w ? "ok" : w.error().to_string();
  }
  ClaimMap claims() { return uq_claims(**node->db().read()); }
  std::uint64_t rounds() const { return node->counters.cas_rounds.load(); }
};

TEST(UniqMaintain, ClaimReleaseAndGrace) {
  UqMember m;
  const std::string taken = "unique violation: index \"ux\" already has a";
  // A first claim, then a second row is refused while the owner holds the value.
  EXPECT_EQ(m.put("r1", "a"), "ok");
  EXPECT_EQ(m.put("r2", "a"), taken);
  EXPECT_EQ(m.stored("r2"), std::nullopt);
  // However old the claim, a live owner that holds the value keeps it.
  m.clock.advance(60'000);
  EXPECT_EQ(m.put("r2", "a"), taken);
  // The same value again claims nothing new: no compare-and-set at all.
  std::uint64_t before = m.rounds();
  EXPECT_EQ(m.put("r1", "a"), "ok");
  EXPECT_EQ(m.rounds(), before);
  // No value (missing or NULL) claims and releases nothing.
  before = m.rounds();
  EXPECT_EQ(m.put("r3", ""), "ok");
  EXPECT_EQ(m.put("r3", "null"), "ok");
  EXPECT_EQ(m.del("r3"), "ok");
  EXPECT_EQ(m.rounds(), before);

  // a -> b claims b, then releases a, which another row takes at once.
  EXPECT_EQ(m.put("r1", "b"), "ok");
  EXPECT_EQ(m.claims(), (ClaimMap{{"a", {"r1", true}}, {"b", {"r1", false}}}));
  EXPECT_EQ(m.put("r2", "a"), "ok");
  // A refused claim of b leaves a claimed by its row.
  EXPECT_EQ(m.put("r2", "b"), "unique violation: index \"ux\" already has b");
  EXPECT_EQ(m.claims(), (ClaimMap{{"a", {"r2", false}}, {"b", {"r1", false}}}));

  // An owner deleted without a release blocks its value for 10 s after the claim, then yields.
  EXPECT_EQ(m.del("r1", false), "ok");
  m.clock.advance(10'000);
  EXPECT_EQ(m.put("r4", "b"), "unique violation: index \"ux\" already has b");
  m.clock.advance(1);
  EXPECT_EQ(m.put("r4", "b"), "ok");
  EXPECT_EQ(m.claims().at("b"), (std::pair<std::string, bool>{"r4", false}));
}

TEST(UniqMaintain, AReleasedClaimYieldsOnceItsOwnerMovedOn) {
  UqMember m;
  const std::string taken = "unique violation: index \"ux\" already has a";
  ASSERT_EQ(m.put("r1", "a"), "ok");
  // The release of a without the row write, as when the write fails: the row still holds a, so
  // the released claim keeps blocking, however old.
  ASSERT_TRUE(m.coord().uniq_maintain("u", uq_key("r1"), uq_row("r1", "a"), uq_row("r1", "b")));
  EXPECT_EQ(m.claims().at("a"), (std::pair<std::string, bool>{"r1", true}));
  m.clock.advance(60'000);
  EXPECT_EQ(m.put("r2", "a"), taken);
  // The row takes its released value back: held again.
  ASSERT_TRUE(m.coord().uniq_maintain("u", uq_key("r1"), uq_row("r1", "b"), uq_row("r1", "a")));
  EXPECT_EQ(m.claims().at("a"), (std::pair<std::string, bool>{"r1", false}));
  m.clock.advance(60'000);
  EXPECT_EQ(m.put("r2", "a"), taken);
  // Released with the row's change written: free at once.
  ASSERT_EQ(m.put("r1", "c"), "ok");
  EXPECT_EQ(m.put("r2", "a"), "ok");
  EXPECT_EQ(m.claims(),
            (ClaimMap{{"a", {"r2", false}}, {"b", {"r1", true}}, {"c", {"r1", false}}}));
}

TEST(UniqMaintain, ARefusalOnALaterIndexLeavesTheEarlierValueWithItsRow) {
  UqMember m({}, {"CREATE UNIQUE INDEX uz ON u (w)"});
  auto row = [](const std::string& id, const std::string& v, const std::string& w) {
    Doc d = uq_row(id, v);
    d.insert("w", tv::Value::from_string(w));
    return d;
  };
  auto write = [&](const std::string& id, const Doc& doc) -> std::string {
    auto done = m.coord().uniq_maintain("u", uq_key(id), m.stored(id), doc);
    if (!done) return done.error().to_string();
    auto w = m.node->replicate("u", uq_key(id),
                               replication::WriteOp::put(tv::Value::encode_document(doc)),
                               m.node->hlc.now(), 1);
    return w ? "ok" : w.error().to_string();
  };
  ASSERT_EQ(write("r1", row("r1", "a", "x")), "ok");
  ASSERT_EQ(write("r2", row("r2", "b", "y")), "ok");
  // r1 to (c, y): ux, first by name, gives a up for c; then uz refuses y, so r1 is not written
  // and still holds a, which no other row may take however old its claim.
  EXPECT_EQ(write("r1", row("r1", "c", "y")), "unique violation: index \"uz\" already has y");
  EXPECT_EQ(m.stored("r1"), row("r1", "a", "x"));
  m.clock.advance(60'000);
  EXPECT_EQ(write("r3", row("r3", "a", "z")), "unique violation: index \"ux\" already has a");
  // The claim of c that r1 left behind expired with the clock: a third row takes it.
  EXPECT_EQ(write("r3", row("r3", "c", "z")), "ok");
}

TEST(UniqMaintain, AnOwnerThatCannotBeReadKeepsItsValue) {
  kvoril_cluster::testing::FakePeer b, c;
  const std::vector<std::string> gone = {b.address(), c.address()};
  b.stop();
  c.stop();
  UqMember m(gone);
  ASSERT_TRUE(m.coord().uniq_maintain("u", uq_key("r1"), std::nullopt, uq_row("r1", "a")));
  m.clock.advance(60'000);
  // r1's row cannot be read at QUORUM: whether it holds the value is unknown, so the claim
  // stays r1's however old it is.
  auto refused = m.coord().uniq_maintain("u", uq_key("r2"), std::nullopt, uq_row("r2", "a"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("cluster error: read quorum not met"))
      << refused.error().to_string();
  EXPECT_EQ(m.claims().at("a"), (std::pair<std::string, bool>{"r1", false}));
  // At ONE the read answers that r1 has no row, and the old claim is taken over.
  ASSERT_TRUE(
      Coordinator(m.node, 0).uniq_maintain("u", uq_key("r2"), std::nullopt, uq_row("r2", "a")));
  EXPECT_EQ(m.claims().at("a"), (std::pair<std::string, bool>{"r2", false}));
}

// The standalone engine and the cluster path take the same row changes, picked at random over
// a few rows and values, with deletions that skip the release and clock jumps across the grace:
// every change must get the same answer, and the claims each side holds must name the same
// owners (a release deletes a claim standalone and marks it on the cluster).
TEST(UniqMaintain, AgreesWithTheStandaloneClaimPath) {
  UqMember m;
  node::testing::TempDir solo_dir;
  auto solo = uq_open(solo_dir.path, m.clock);
  auto run = [&](const std::string& sql) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    auto done = solo->execute_statement(std::move(*st));
    return done ? std::string("ok") : done.error().to_string();
  };
  std::map<std::string, std::string> rows;  // id -> value text ("" none), the standalone rows
  std::mt19937 rng(20261219);
  const std::vector<std::string> ids = {"p", "q", "r", "s"};
  const std::vector<std::string> values = {"a", "b", "c", "null"};
  std::uint64_t refusals = 0;
  for (int step = 0; step < 300; ++step) {
    const std::string id = ids[rng() % ids.size()];
    const std::string v = values[rng() % values.size()];
    const int pick = static_cast<int>(rng() % 10);
    std::string want, got, what;
    if (pick < 6) {
      what = "put " + id + "=" + v;
      const std::string lit = v == "null" ? "NULL" : "'" + v + "'";
      want = rows.contains(id) ? run("UPDATE u SET v = " + lit + " WHERE id = '" + id + "'")
                               : run("INSERT INTO u (id, v) VALUES ('" + id + "', " + lit + ")");
      got = m.put(id, v);
      if (want == "ok") rows[id] = v;
    } else if (pick < 8) {
      what = "delete " + id;
      want = run("DELETE FROM u WHERE id = '" + id + "'");
      got = m.del(id);
      rows.erase(id);
    } else if (pick < 9) {
      // The row goes without its claims being released, as after a failed change.
      what = "drop " + id;
      auto engine = solo->table_engine_mut("u");
      ASSERT_TRUE(engine);
      ASSERT_TRUE((*engine)->delete_key(uq_key(id)));
      want = "ok";
      got = m.del(id, false);
      rows.erase(id);
    } else {
      what = "clock";
      m.clock.advance(std::vector<std::uint64_t>{1'000, 4'000, 10'000, 10'001}[rng() % 4]);
      continue;
    }
    ASSERT_EQ(got, want) << "step " << step << ": " << what;
    refusals += want.starts_with("unique violation") ? 1 : 0;
    ClaimMap held_solo, held_cluster;
    for (auto& [value, claim] : uq_claims(*solo)) held_solo[value] = claim;
    for (auto& [value, claim] : m.claims()) {
      if (!claim.second) held_cluster[value] = claim;
    }
    ASSERT_EQ(held_cluster, held_solo) << "step " << step << ": " << what;
  }
  // The walk must have met refusals, or it showed nothing about them.
  EXPECT_GT(refusals, 10u);
}

}  // namespace
}  // namespace kvoril_cluster::exec
