#include "kvoril_cluster/membership/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_net/testing.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::membership {
namespace {

namespace tv = kvoril_types::value;
using internode::Request;
using internode::Response;
using node::testing::TempDir;
using Peer = kvoril_cluster::testing::FakePeer;
using kvoril_storage::hlc::Hlc;

Bytes key_of(std::int64_t id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}

Bytes row_of(std::int64_t id) {
  tv::Document d;
  d.insert("id", tv::Value::from_int(id));
  d.insert("v", tv::Value::from_string("r" + std::to_string(id)));
  return tv::Value::encode_document(d);
}

// The replicas of a key on a ring built afresh from a member list: the expected placement the
// movement code is judged against.
std::vector<NodeId> model_replicas(const std::vector<NodeId>& members, const Bytes& key,
                                   std::size_t rf) {
  ring::Ring r(16);
  for (const auto& m : members) r.add_node(m);
  return r.replicas_for(key, rf);
}

bool has(const std::vector<NodeId>& ids, const NodeId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

struct Member {
  TempDir dir;
  std::string addr;
  std::shared_ptr<Node> node;
  std::filesystem::path data() const { return dir.path / "data"; }
};

// In-process members on loopback ports. The first `initial` form the cluster (epoch 0, each
// listing them all) and hold the tables `ddl` makes; the others start alone, as a new node does.
class Cluster {
 public:
  Cluster(std::size_t size, std::size_t initial, std::uint32_t rf,
          const std::vector<std::string>& ddl)
      : rf_(rf) {
    start(size, initial, ddl);
  }
  void start(std::size_t size, std::size_t initial, const std::vector<std::string>& ddl) {
    {
      std::vector<std::unique_ptr<kvoril_net::testing::Listener>> ports;
      for (std::size_t i = 0; i < size; ++i) {
        ports.push_back(std::make_unique<kvoril_net::testing::Listener>());
        auto m = std::make_unique<Member>();
        m->addr = "127.0.0.1:" + std::to_string(ports.back()->port);
        members_.push_back(std::move(m));
      }
    }
    MemberList list;
    for (std::size_t i = 0; i < initial; ++i) list.emplace_back(members_[i]->addr, members_[i]->addr);
    for (std::size_t i = 0; i < size; ++i) {
      Member& m = *members_[i];
      auto db = kvoril_engine::exec::Database::open_with_options(m.data(), {});
      ASSERT_TRUE(db) << db.error().to_string();
      if (i < initial) {
        for (const auto& sql : ddl) {
          auto st = kvoril_sql::parser::parse(sql);
          ASSERT_TRUE(st) << sql;
          ASSERT_TRUE((*db)->execute_statement(std::move(*st))) << sql;
        }
      }
      auto config = node::testing::config_for(
          m.addr, i < initial ? list : MemberList{{m.addr, m.addr}});
      config.replication_factor = rf_;
      config.start_services = false;
      auto made = Node::create(std::move(*db), std::move(config));
      ASSERT_TRUE(made) << made.error();
      m.node = *made;
      m.node->bootstrap_duty_pct = 90;
      ASSERT_TRUE(m.node->serve_internode());
    }
  }
  ~Cluster() {
    for (auto& m : members_)
      if (m->node) m->node->shutdown();
  }

  Member& at(std::size_t i) { return *members_.at(i); }
  Node& node(std::size_t i) { return *members_.at(i)->node; }

  // Writes each row on exactly the replicas the model gives for `members`.
  void seed(const std::string& table, std::int64_t rows, const std::vector<NodeId>& members) {
    for (std::int64_t id = 0; id < rows; ++id) {
      const Bytes key = key_of(id);
      for (const auto& r : model_replicas(members, key, rf_)) {
        auto& n = by_addr(r);
        ASSERT_TRUE(n.apply_write_local(table, key, row_of(id), n.hlc.now()));
      }
    }
  }

  Node& by_addr(const std::string& addr) {
    for (auto& m : members_)
      if (m->addr == addr) return *m->node;
    throw std::runtime_error("no member " + addr);
  }

  std::vector<NodeId> ids(std::initializer_list<std::size_t> which) {
    std::vector<NodeId> out;
    for (auto i : which) out.push_back(at(i).addr);
    return out;
  }

 private:
  std::uint32_t rf_;
  std::vector<std::unique_ptr<Member>> members_;
};

std::set<Bytes> live_keys(Node& node, const std::string& table) {
  std::set<Bytes> out;
  auto guard = node.db().read();
  auto engine = (**guard).table_engines().find(table);
  if (engine == (**guard).table_engines().end()) return out;
  auto pairs = engine->second->scan();
  EXPECT_TRUE(pairs);
  if (pairs) {
    for (const auto& p : *pairs) out.insert(p.key);
  }
  return out;
}

std::vector<std::filesystem::path> checkpoints_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("migrate-")) out.push_back(e.path());
  }
  return out;
}

std::vector<Bytes> batch_keys(const Peer& peer, const std::string& table) {
  std::vector<Bytes> out;
  for (const auto& r : peer.received()) {
    if (const auto* b = std::get_if<Request::Batch>(&r.kind); b && b->table == table) {
      for (const auto& row : b->rows) out.push_back(row.key);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Peer::Action ack() { return Peer::Action::reply(Response::Ack{}); }

// ---- The checkpoint file ----

TEST(RebalanceCheckpoint, ParsesWhatItWritesAndRefusesDamagedFiles) {
  const Checkpoint c{std::string("db\x1ft2"), {0x0a, 0x0b, 0xff}};
  EXPECT_EQ(render_checkpoint(c), "db\x1ft2\n0a0bff");
  EXPECT_EQ(parse_checkpoint(render_checkpoint(c)), c);

  struct Case {
    std::string text;
    std::optional<Checkpoint> want;
  };
  const std::vector<Case> cases = {
      {"db\x1ft2\n0a0b", Checkpoint{"db\x1ft2", {0x0a, 0x0b}}},
      {"t\n  0A0b \n", Checkpoint{"t", {0x0a, 0x0b}}},  // whitespace trimmed, either case
      {"t\n", Checkpoint{"t", {}}},
      {"t\n0a0", std::nullopt},   // odd digit count
      {"t\n0g", std::nullopt},    // not hexadecimal
      {"t", std::nullopt},        // no newline
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_checkpoint(c.text), c.want) << c.text;

  EXPECT_EQ(checkpoint_name("127.0.0.1:7001"), "migrate-127_0_0_1_7001");
  EXPECT_EQ(checkpoint_name("nöde/ß1"), "migrate-nöde_ß1");  // letters of any script stay
  EXPECT_EQ(checkpoint_name("a\xe2\x80\x94" "b"), "migrate-a_b");  // one "_" per character

  TempDir dir;
  EXPECT_EQ(read_checkpoint(dir.path, "x"), std::nullopt);
  write_checkpoint(dir.path, "x", c);
  EXPECT_EQ(read_checkpoint(dir.path, "x"), c);
  remove_checkpoint(dir.path, "x");
  EXPECT_EQ(read_checkpoint(dir.path, "x"), std::nullopt);
}

// Written, replaced and removed checkpoints all survive a power loss as they were left: a
// removed one that came back would make a later rebalance to the same id skip tables.
TEST(RebalanceCheckpoint, EveryChangeOfTheFileSurvivesACrash) {
  kvoril_storage::posfile::FaultFs fs;
  const std::filesystem::path dir = "/data";
  fs.put_dir(dir);
  fs.set_crash_model({kvoril_storage::posfile::CrashModel::Fate::kLose});
  const Checkpoint first{"a", {0x01}};
  const Checkpoint second{"b", {0x02, 0x03}};
  write_checkpoint(fs, dir, "j", first);
  fs.crash();
  EXPECT_EQ(read_checkpoint(fs, dir, "j"), first);
  write_checkpoint(fs, dir, "j", second);
  fs.crash();
  EXPECT_EQ(read_checkpoint(fs, dir, "j"), second);
  remove_checkpoint(fs, dir, "j");
  fs.crash();
  EXPECT_EQ(read_checkpoint(fs, dir, "j"), std::nullopt);
}

// ---- Installing memberships ----

TEST(SetMembership, KeepsTheHighestEpochAndRefusesASplitBrainList) {
  Cluster c(1, 1, 1, {});
  Node& n = c.node(0);
  const std::string self = c.at(0).addr;
  const MemberList two{{self, self}, {"127.0.0.9:1", "127.0.0.9:1"}};
  const MemberList three{{self, self}, {"127.0.0.9:1", "127.0.0.9:1"}, {"127.0.0.9:2", "127.0.0.9:2"}};

  // At epoch 0 anything installs, whatever its epoch.
  EXPECT_EQ(set_membership(n, two, {}, 7), Install::Installed);
  EXPECT_EQ(node::read_topology(c.at(0).data()), (node::TopologyFile{7, two}));

  struct Case {
    std::uint64_t epoch;
    MemberList members;
    Install want;
    std::uint64_t epoch_after;
  };
  const std::vector<Case> cases = {
      {5, three, Install::Stale, 7},
      {7, two, Install::Stale, 7},  // the same membership again
      {7, three, Install::Conflict, 7},
      {8, three, Install::Installed, 8},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(set_membership(n, k.members, {}, k.epoch), k.want) << k.epoch;
    EXPECT_EQ(n.current_epoch(), k.epoch_after) << k.epoch;
    EXPECT_EQ(node::read_topology(c.at(0).data())->epoch, k.epoch_after) << k.epoch;
  }
  EXPECT_EQ(n.member_count(), 3u);

  // The previous list builds the second ring of the union window; it is not written to the file.
  EXPECT_EQ(set_membership(n, three, two, 9), Install::Installed);
  EXPECT_TRUE(n.topo().read()->previous_ring.has_value());
  EXPECT_EQ(node::read_topology(c.at(0).data()), (node::TopologyFile{9, three}));
  EXPECT_EQ(node::read_topology(c.at(0).data(), node::kPreviousTopologyFile),
            (node::TopologyFile{9, two}));
  EXPECT_EQ(set_membership(n, three, {}, 10), Install::Installed);
  EXPECT_FALSE(n.topo().read()->previous_ring.has_value());
  // A join that opens drops what an earlier, unfinished join of that id left to resume from;
  // other members' checkpoints stay.
  write_checkpoint(c.at(0).data(), "127.0.0.9:2", {"t", {0x01}});
  write_checkpoint(c.at(0).data(), "127.0.0.9:4", {"t", {0x01}});
  EXPECT_EQ(set_membership(n, two, {}, 11), Install::Installed);
  EXPECT_TRUE(read_checkpoint(c.at(0).data(), "127.0.0.9:2"));
  EXPECT_EQ(set_membership(n, three, two, 12), Install::Installed);
  EXPECT_FALSE(read_checkpoint(c.at(0).data(), "127.0.0.9:2"));
  EXPECT_TRUE(read_checkpoint(c.at(0).data(), "127.0.0.9:4"));
  EXPECT_EQ(set_membership(n, three, {}, 13), Install::Installed);
  EXPECT_FALSE(std::filesystem::exists(c.at(0).data() / node::kPreviousTopologyFile));

  // Over the wire the refusal is an error the coordinator recognizes.
  auto answer = serve(n, Request::SetMembership{13, two, {}});
  ASSERT_TRUE(std::holds_alternative<Response::Err>(answer.kind));
  EXPECT_EQ(std::get<Response::Err>(answer.kind).text,
            "cluster error: conflicting membership at epoch 13");
  EXPECT_TRUE(std::holds_alternative<Response::Ack>(serve(n, Request::SetMembership{3, two, {}}).kind));
}

TEST(SetMembership, AnOpenJoinWindowSurvivesARestart) {
  const MemberList two{{"127.0.0.9:1", "127.0.0.9:1"}, {"127.0.0.9:2", "127.0.0.9:2"}};
  const MemberList three{two[0], two[1], {"127.0.0.9:3", "127.0.0.9:3"}};
  struct Case {
    std::uint64_t previous_epoch;  // 0: no file
    bool window;
  };
  for (const Case k : {Case{4, true}, Case{3, false}, Case{0, false}}) {
    TempDir dir;
    ASSERT_TRUE(node::write_topology(dir.path, {4, three}));
    if (k.previous_epoch != 0) {
      ASSERT_TRUE(node::write_topology(dir.path, {k.previous_epoch, two},
                                       node::kPreviousTopologyFile));
    }
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    ASSERT_TRUE(db);
    auto config = node::testing::config_for(two[0].first, two);
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->current_epoch(), 4u);
    EXPECT_EQ((*made)->topo().read()->previous_ring.has_value(), k.window) << k.previous_epoch;
    (*made)->shutdown();
  }
}

// ---- Joining ----

TEST(AddMember, TheJoinerReceivesEachKeyWhoseReplicaSetGainedItExactlyOnce) {
  constexpr std::int64_t kRows = 4500;  // more than two pages on some sender
  Cluster c(3, 3, 2, {"CREATE TABLE t (PRIMARY KEY (id))"});
  c.seed("t", kRows, c.ids({0, 1, 2}));
  for (std::size_t i = 0; i < 3; ++i) c.node(i).movement_batch_rows = 300;

  Peer joiner;
  for (auto op : {Request::SetMembership::kOp, Request::Execute::kOp, Request::Batch::kOp}) {
    joiner.on(op, ack());
  }
  joiner.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  const std::string j = joiner.address();
  ASSERT_TRUE(add_member(c.node(0), j, j)) << "add";

  std::vector<NodeId> after = c.ids({0, 1, 2});
  after.push_back(j);
  std::vector<Bytes> expected;
  for (std::int64_t id = 0; id < kRows; ++id) {
    if (has(model_replicas(after, key_of(id), 2), j)) expected.push_back(key_of(id));
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());
  // Sorted with repeats kept: a key two senders both sent shows up twice.
  EXPECT_EQ(batch_keys(joiner, "t"), expected);

  // The joiner was sent the schema, the opened membership and then the closed one.
  std::vector<std::pair<std::uint64_t, std::size_t>> memberships;  // (epoch, previous size)
  bool got_table = false;
  for (const auto& r : joiner.received()) {
    if (const auto* s = std::get_if<Request::SetMembership>(&r.kind)) {
      memberships.emplace_back(s->epoch, s->previous.size());
      EXPECT_EQ(s->members.size(), 4u);
    }
    if (const auto* e = std::get_if<Request::Execute>(&r.kind)) {
      got_table |= e->statement.find("CREATE TABLE") != std::string::npos;
    }
  }
  EXPECT_EQ(memberships, (std::vector<std::pair<std::uint64_t, std::size_t>>{{1, 3}, {2, 0}}));
  EXPECT_TRUE(got_table);
  for (std::size_t i = 0; i < 3; ++i) {
    auto file = node::read_topology(c.at(i).data());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->epoch, 2u) << i;
    EXPECT_EQ(file->members.size(), 4u) << i;
    EXPECT_EQ(file->members.back().first, j);
    EXPECT_FALSE(c.node(i).topo().read()->previous_ring.has_value());
    EXPECT_TRUE(checkpoints_in(c.at(i).data()).empty()) << i;
    // Moving copies: the senders keep what they held.
    std::set<Bytes> held;
    for (std::int64_t id = 0; id < kRows; ++id) {
      if (has(model_replicas(c.ids({0, 1, 2}), key_of(id), 2), c.at(i).addr)) held.insert(key_of(id));
    }
    EXPECT_EQ(live_keys(c.node(i), "t"), held) << i;
  }

  // Adding it again with the window closed changes nothing and sends nothing.
  const std::size_t asked = joiner.received().size();
  ASSERT_TRUE(add_member(c.node(0), j, j));
  EXPECT_EQ(c.node(0).current_epoch(), 2u);
  EXPECT_EQ(joiner.received().size(), asked);
}

// The schema a joiner is given places every table as the old members do: a joiner that took a
// table at the default factor would coordinate its writes to the wrong replicas.
TEST(AddMember, TheJoinerPlacesEveryTableAsTheOldMembersDo) {
  Cluster c(3, 2, 1,
            {"CREATE TABLE r (PRIMARY KEY (id)) WITH (replication = 2, witness = false)",
             "CREATE TABLE plain (PRIMARY KEY (id)) WITH (ttl = 60000)"});
  const std::string a = c.at(0).addr;
  const std::string b = c.at(1).addr;
  const std::string j = c.at(2).addr;
  for (std::size_t i = 0; i < 2; ++i) {
    auto st = kvoril_sql::parser::parse("CREATE TABLE p (PRIMARY KEY (id)) WITH (nodes = ['" + b +
                                        "', '" + a + "'])");
    ASSERT_TRUE(st);
    auto guard = c.node(i).db().write();
    ASSERT_TRUE((**guard).execute_statement(std::move(*st)));
  }
  ASSERT_TRUE(add_member(c.node(0), j, j));

  for (const char* table : {"r", "plain", "p"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(c.node(2).table_placement_full(table), c.node(0).table_placement_full(table));
    auto old_def = c.node(0).db().read();
    auto new_def = c.node(2).db().read();
    const auto& want = (**old_def).catalog().tables.at(table);
    const auto& got = (**new_def).catalog().tables.at(table);
    EXPECT_EQ(got.replication, want.replication);
    EXPECT_EQ(got.pinned_nodes, want.pinned_nodes);
    EXPECT_EQ(got.witness, want.witness);
    EXPECT_EQ(got.ttl_ms, want.ttl_ms);
  }
  // Spot checks against the definitions above, not only against the old member.
  auto guard = c.node(2).db().read();
  EXPECT_EQ((**guard).catalog().tables.at("r").replication, std::optional<std::uint32_t>(2));
  EXPECT_FALSE((**guard).catalog().tables.at("r").witness);
  EXPECT_EQ((**guard).catalog().tables.at("p").pinned_nodes, (std::vector<std::string>{b, a}));
}

TEST(AddMember, ARealJoinerServesItsKeysAtQuorumAndDrainingItLosesNothing) {
  constexpr std::int64_t kRows = 1200;
  Cluster c(4, 3, 2, {"CREATE TABLE t (PRIMARY KEY (id))"});
  c.seed("t", kRows, c.ids({0, 1, 2}));
  const std::string j = c.at(3).addr;

  // Through the join request a new node sends, whose factor is checked first.
  auto wrong = c.node(1).pool().call(c.at(0).addr, Request{Request::Join{j, j, 3}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(std::get<Response::Err>(wrong->kind).text,
            "replication-factor mismatch: joiner rf=3, cluster rf=2; make them equal before joining");
  EXPECT_EQ(c.node(0).current_epoch(), 0u);
  auto joined = c.node(3).pool().call_timeout(c.at(0).addr, Request{Request::Join{j, j, 2}},
                                              std::chrono::seconds(120));
  ASSERT_TRUE(joined);
  ASSERT_TRUE(std::holds_alternative<Response::Ack>(joined->kind))
      << std::get<Response::Err>(joined->kind).text;

  const std::vector<NodeId> four = c.ids({0, 1, 2, 3});
  std::set<Bytes> owned;
  for (std::int64_t id = 0; id < kRows; ++id) {
    if (has(model_replicas(four, key_of(id), 2), j)) owned.insert(key_of(id));
  }
  EXPECT_EQ(live_keys(c.node(3), "t"), owned);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(node::read_topology(c.at(i).data())->epoch, 2u) << i;
    EXPECT_EQ(c.node(i).member_count(), 4u) << i;
  }
  for (std::int64_t id = 0; id < kRows; id += 37) {
    auto got = c.node(3).point_get("t", key_of(id), 1);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->size(), 1u) << id;
  }

  // Now the member that holds rows alone on some keys leaves: every survivor ends with exactly
  // what it held plus what the three-member ring gives it.
  ASSERT_TRUE(remove_member(c.node(1), j));
  const std::vector<NodeId> three = c.ids({0, 1, 2});
  for (std::size_t i = 0; i < 3; ++i) {
    std::set<Bytes> want;
    for (std::int64_t id = 0; id < kRows; ++id) {
      if (has(model_replicas(three, key_of(id), 2), c.at(i).addr)) want.insert(key_of(id));
    }
    const auto held = live_keys(c.node(i), "t");
    EXPECT_TRUE(std::includes(held.begin(), held.end(), want.begin(), want.end())) << i;
    // Two epochs for the removal, as for the join: its window, then the survivors alone.
    EXPECT_EQ(c.node(i).current_epoch(), 4u) << i;
    EXPECT_EQ(c.node(i).member_count(), 3u) << i;
  }
  // The leaver learned it too.
  EXPECT_EQ(c.node(3).current_epoch(), 4u);
  for (std::int64_t id = 0; id < kRows; id += 37) {
    auto got = c.node(0).point_get("t", key_of(id), 1);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->size(), 1u) << id;
  }
}

TEST(Rebalance, ARepeatedJoinResumesAfterTheLastAcknowledgedBatch) {
  Cluster c(1, 1, 1, {"CREATE TABLE a (PRIMARY KEY (id))", "CREATE TABLE b (PRIMARY KEY (id))"});
  Node& n = c.node(0);
  const std::string self = c.at(0).addr;
  c.seed("a", 300, {self});
  c.seed("b", 300, {self});
  n.movement_batch_rows = 20;

  Peer joiner;
  joiner.on(Request::SetMembership::kOp, ack());
  joiner.on(Request::Execute::kOp, ack());
  joiner.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  const std::string j = joiner.address();
  std::vector<Bytes> expected;
  for (std::int64_t id = 0; id < 300; ++id) {
    if (model_replicas({self, j}, key_of(id), 1).front() == j) expected.push_back(key_of(id));
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 60u);

  // Table a goes through and two batches of b, then the joiner stops taking them. Busy answers
  // open the pool's breaker too: the retries outlast it.
  const std::size_t a_batches = (expected.size() + 19) / 20;
  for (std::size_t i = 0; i < a_batches + 2; ++i) joiner.on_next(Request::Batch::kOp, ack());
  joiner.on(Request::Batch::kOp, Peer::Action::busy());
  auto failed = add_member(n, j, j);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "cluster error: rebalance to " + j + ": batch not acked");
  EXPECT_EQ(n.current_epoch(), 1u);
  EXPECT_TRUE(n.topo().read()->previous_ring.has_value());
  auto mark = read_checkpoint(c.at(0).data(), j);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->table, "b");
  EXPECT_EQ(mark->key, expected[39]);

  // The same join again finishes the movement from there and only then closes the window.
  const std::size_t before = joiner.received().size();
  joiner.on(Request::Batch::kOp, ack());
  auto resumed = add_member(n, j, j);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(n.current_epoch(), 2u);
  EXPECT_FALSE(n.topo().read()->previous_ring.has_value());
  EXPECT_FALSE(read_checkpoint(c.at(0).data(), j));

  std::vector<Bytes> resumed_a;
  std::vector<Bytes> resumed_b;
  const auto all = joiner.received();
  for (std::size_t i = before; i < all.size(); ++i) {
    const auto* batch = std::get_if<Request::Batch>(&all[i].kind);
    if (batch == nullptr) continue;
    for (const auto& row : batch->rows) (batch->table == "a" ? resumed_a : resumed_b).push_back(row.key);
  }
  EXPECT_TRUE(resumed_a.empty());  // done before the failure
  EXPECT_EQ(resumed_b, std::vector<Bytes>(expected.begin() + 40, expected.end()));
  // Rebalancing to oneself reads nothing.
  EXPECT_TRUE(rebalance_to(n, self));
}

// Another old member whose share did not reach the joiner keeps the window open: the join fails
// with its cause, and the same join again closes it once that member has sent its share.
TEST(Rebalance, AShareAnotherMemberDidNotSendKeepsTheWindowOpen) {
  Cluster c(1, 1, 1, {"CREATE TABLE t (PRIMARY KEY (id))"});
  Node& n = c.node(0);
  const std::string self = c.at(0).addr;
  Peer other;
  other.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  other.on(Request::SetMembership::kOp, ack());
  other.on_next(Request::Rebalance::kOp,
                Peer::Action::reply(Response::Err{"cluster error: local lock poisoned"}));
  Peer joiner;
  for (auto op : {Request::SetMembership::kOp, Request::Execute::kOp, Request::Batch::kOp}) {
    joiner.on(op, ack());
  }
  joiner.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  const std::string o = other.address();
  const std::string j = joiner.address();
  ASSERT_EQ(set_membership(n, {{self, self}, {o, o}}, {}, 1), Install::Installed);

  auto failed = add_member(n, j, j);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "cluster error: rebalance from " + o + " failed: cluster error: local lock poisoned");
  EXPECT_EQ(n.current_epoch(), 2u);
  EXPECT_TRUE(n.topo().read()->previous_ring.has_value());

  other.on(Request::Rebalance::kOp, ack());
  ASSERT_TRUE(add_member(n, j, j));
  EXPECT_EQ(n.current_epoch(), 3u);
  EXPECT_FALSE(n.topo().read()->previous_ring.has_value());
}

// A join abandoned with its window open is undone by removing the joiner: the old owners hold
// every row, so nothing is drained from it and the ring is the old one again.
TEST(Rebalance, RemovingTheJoinerOfAnOpenWindowClosesItWithoutADrain) {
  Cluster c(1, 1, 1, {"CREATE TABLE t (PRIMARY KEY (id))"});
  Node& n = c.node(0);
  const std::string self = c.at(0).addr;
  c.seed("t", 50, {self});
  Peer joiner;
  joiner.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  joiner.on(Request::SetMembership::kOp, ack());
  joiner.on(Request::Execute::kOp, Peer::Action::reply(Response::Err{"disk full"}));
  const std::string j = joiner.address();
  ASSERT_FALSE(add_member(n, j, j));
  ASSERT_TRUE(n.topo().read()->previous_ring.has_value());

  ASSERT_TRUE(remove_member(n, j));
  EXPECT_EQ(n.member_count(), 1u);
  EXPECT_FALSE(n.topo().read()->previous_ring.has_value());
  for (const auto& r : joiner.received()) EXPECT_NE(r.opcode(), Request::Drain::kOp);
}

// ---- Joining with a member away ----

std::size_t count_op(const Peer& peer, std::uint8_t op) {
  std::size_t n = 0;
  for (const auto& r : peer.received()) n += r.opcode() == op ? 1 : 0;
  return n;
}

Peer::Action pong() { return Peer::Action::reply(Response::Pong{}); }

// A join needs every member: one that does not answer is named at once, before it could miss
// the window or be asked for its share, and no epoch moves.
TEST(AddMember, AMemberAwayRefusesTheJoinAndKeepsTheEpoch) {
  struct Case {
    std::string what;
    std::function<void(Peer& other)> script;
    bool window_open_before;  // the join is a resumed one
    std::uint64_t epoch_after;
    std::string error;  // "{o}" stands for the other member's id
  };
  const std::string away =
      "cluster error: member {o} unreachable: a join needs every member; retry once it is back";
  const std::vector<Case> cases = {
      {"silent before the window", [](Peer& o) { o.otherwise(Peer::Action::drop()); }, false, 1,
       away},
      {"silent when a resumed join starts", [](Peer& o) { o.otherwise(Peer::Action::drop()); },
       true, 2, away},
      // Answered the first ping and took the window, lost before its share was asked for: the
      // share is not asked of it, and the window stays open for the same join again.
      {"silent at its share",
       [](Peer& o) {
         o.on_next(Request::Ping::kOp, pong());
         o.on(Request::Ping::kOp, Peer::Action::drop());
         o.on(Request::SetMembership::kOp, ack());
         o.on(Request::Rebalance::kOp, ack());
       },
       false, 2, "cluster error: rebalance from {o}: member unreachable"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Cluster c(1, 1, 1, {"CREATE TABLE t (PRIMARY KEY (id))"});
    Node& n = c.node(0);
    const std::string self = c.at(0).addr;
    c.seed("t", 40, {self});
    Peer other;
    k.script(other);
    Peer joiner;
    for (auto op : {Request::SetMembership::kOp, Request::Execute::kOp, Request::Batch::kOp}) {
      joiner.on(op, ack());
    }
    joiner.on(Request::Ping::kOp, pong());
    const std::string o = other.address();
    const std::string j = joiner.address();
    ASSERT_EQ(set_membership(n, {{self, self}, {o, o}}, {}, 1), Install::Installed);
    if (k.window_open_before) {
      ASSERT_EQ(set_membership(n, {{self, self}, {o, o}, {j, j}}, {{self, self}, {o, o}}, 2),
                Install::Installed);
    }
    const std::size_t joiner_memberships = count_op(joiner, Request::SetMembership::kOp);

    auto refused = add_member(n, j, j);
    ASSERT_FALSE(refused);
    std::string want = k.error;
    want.replace(want.find("{o}"), 3, o);
    EXPECT_EQ(refused.error().to_string(), want);
    EXPECT_EQ(n.current_epoch(), k.epoch_after);
    EXPECT_EQ(node::read_topology(c.at(0).data())->epoch, k.epoch_after);
    EXPECT_EQ(n.topo().read()->previous_ring.has_value(), k.epoch_after == 2);
    EXPECT_EQ(count_op(other, Request::Rebalance::kOp), 0u);
    if (k.epoch_after == 1) {
      // Nothing reached anyone: the window was never opened.
      EXPECT_EQ(count_op(other, Request::SetMembership::kOp), 0u);
      EXPECT_EQ(count_op(joiner, Request::SetMembership::kOp), joiner_memberships);
      EXPECT_EQ(count_op(joiner, Request::Execute::kOp), 0u);
    }
  }
}

// A member that missed the window (lost after its ping, or left behind by an earlier join) is
// sent it again before anything moves, so that it sends the joiner its share and all members
// end at one epoch. Here it answers as a member does: a share for a joiner it does not know is
// refused.
TEST(AddMember, AResumedJoinFirstSendsTheWindowToAMemberBehind) {
  Cluster c(1, 1, 1, {"CREATE TABLE t (PRIMARY KEY (id))"});
  Node& n = c.node(0);
  const std::string self = c.at(0).addr;
  // Enough keys that, wherever the peers' random ports place them, the joiner takes some of
  // this node's.
  constexpr std::int64_t kKeys = 400;
  c.seed("t", kKeys, {self});
  Peer joiner;
  for (auto op : {Request::SetMembership::kOp, Request::Execute::kOp, Request::Batch::kOp}) {
    joiner.on(op, ack());
  }
  joiner.on(Request::Ping::kOp, pong());
  const std::string j = joiner.address();

  Peer other;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::size_t>> installed;  // (epoch, previous size)
  std::uint64_t other_epoch = 1;
  other.on(Request::Ping::kOp, pong());
  other.on_next(Request::SetMembership::kOp, Peer::Action::drop());  // the first window is lost
  other.on(Request::SetMembership::kOp, Peer::Action::answer_with([&](const Request& r) {
    const auto& m = std::get<Request::SetMembership>(r.kind);
    std::lock_guard lock(mu);
    if (m.epoch > other_epoch) {
      other_epoch = m.epoch;
      installed.emplace_back(m.epoch, m.previous.size());
    }
    return Response{Response::Ack{}};
  }));
  other.on(Request::Rebalance::kOp, Peer::Action::answer_with([&](const Request&) {
    std::lock_guard lock(mu);
    if (other_epoch < 2) return Response{Response::Err{"cluster error: joiner " + j + " not in topology"}};
    return Response{Response::Ack{}};
  }));
  const std::string o = other.address();
  ASSERT_EQ(set_membership(n, {{self, self}, {o, o}}, {}, 1), Install::Installed);

  auto first = add_member(n, j, j);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "cluster error: member " + o +
                                           " unreachable: a join needs every member; retry once "
                                           "it is back");
  EXPECT_EQ(n.current_epoch(), 2u);
  EXPECT_TRUE(n.topo().read()->previous_ring.has_value());
  EXPECT_EQ(count_op(other, Request::Rebalance::kOp), 0u);
  EXPECT_EQ(count_op(joiner, Request::Execute::kOp), 0u);  // nothing moved yet

  // Just back, with the failures of its time away still holding its breaker open: it is asked.
  for (int i = 0; i < 3; ++i) n.pool().record_err(o);
  ASSERT_TRUE(n.pool().breaker_open(o));
  auto resumed = add_member(n, j, j);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(n.current_epoch(), 3u);
  EXPECT_FALSE(n.topo().read()->previous_ring.has_value());
  {
    std::lock_guard lock(mu);
    // The window with its previous list, then the closed membership: the same epoch as here.
    EXPECT_EQ(installed, (std::vector<std::pair<std::uint64_t, std::size_t>>{{2, 2}, {3, 0}}));
  }
  EXPECT_EQ(count_op(other, Request::Rebalance::kOp), 1u);
  std::vector<Bytes> mine;
  for (std::int64_t id = 0; id < kKeys; ++id) {
    if (has(model_replicas({self, o, j}, key_of(id), 1), j) &&
        model_replicas({self, o}, key_of(id), 1).front() == self) {
      mine.push_back(key_of(id));
    }
  }
  ASSERT_FALSE(mine.empty());
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(batch_keys(joiner, "t"), mine);

  // Once in, the same join changes nothing.
  ASSERT_TRUE(add_member(n, j, j));
  EXPECT_EQ(n.current_epoch(), 3u);
}

// ---- Draining ----

TEST(Drain, SendsEachRowToItsNewOwnerAndHintsWhatIsNotAcknowledged) {
  Cluster c(1, 1, 1, {"CREATE TABLE t (PRIMARY KEY (id))"});
  Node& n = c.node(0);
  Peer taker;
  taker.on(Request::Batch::kOp, ack());
  Peer refuser;
  refuser.on(Request::Batch::kOp, Peer::Action::busy());
  const MemberList survivors{{taker.address(), taker.address()},
                             {refuser.address(), refuser.address()}};

  std::vector<Bytes> to_taker;
  std::size_t to_refuser = 0;
  for (std::int64_t id = 0; id < 200; ++id) {
    if (model_replicas({taker.address(), refuser.address()}, key_of(id), 1).front() ==
        taker.address()) {
      to_taker.push_back(key_of(id));
    } else {
      ++to_refuser;
    }
  }
  ASSERT_FALSE(to_taker.empty());
  ASSERT_GT(to_refuser, 0u);
  c.seed("t", 200, {c.at(0).addr});
  // One of the taker's rows is a deletion by now.
  const Bytes deleted = to_taker.front();
  const Hlc deleted_at = n.hlc.now();
  ASSERT_TRUE(n.apply_write_local("t", deleted, std::nullopt, deleted_at));
  std::sort(to_taker.begin(), to_taker.end());

  const std::uint64_t hinted_before = n.hints_stored.load();
  ASSERT_TRUE(drain_to(n, survivors));
  EXPECT_FALSE(n.draining.load());
  EXPECT_EQ(batch_keys(taker, "t"), to_taker);
  // Every row the refuser did not take waits as a hint for it.
  EXPECT_EQ(n.hints_stored.load() - hinted_before, to_refuser);
  // The deletion travels as a deletion, with its stamp.
  std::size_t seen = 0;
  for (const auto& r : taker.received()) {
    const auto* b = std::get_if<Request::Batch>(&r.kind);
    if (b == nullptr) continue;
    for (const auto& row : b->rows) {
      if (row.key != deleted) continue;
      ++seen;
      EXPECT_FALSE(row.present);
      EXPECT_EQ(row.stamp, deleted_at);
    }
  }
  EXPECT_EQ(seen, 1u);
}

// While it drains, a member takes no write of a factor-1 table that it would hold alone: not
// from a peer, and not as the coordinator of a client's write either, since either would stay
// behind once it is gone. Other tables keep taking writes.
// A removal opens a window before the drain: while rows move, writes reach the owners under
// both rings, so the survivors miss none that the drain has already passed.
TEST(Drain, ARemovalDrainsUnderAWindowOfBothRings) {
  Cluster c(1, 1, 1, {"CREATE TABLE t (PRIMARY KEY (id))"});
  Node& n = c.node(0);
  const std::string self = c.at(0).addr;
  Peer taker;
  taker.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  taker.on(Request::SetMembership::kOp, ack());
  std::atomic<int> batches{0}, under_window{0};
  taker.on(Request::Batch::kOp, Peer::Action::answer_with([&](const Request&) {
    ++batches;
    const auto topo = n.topo().read();
    if (topo->previous_ring && topo->previous_ring->nodes().contains(self) &&
        !topo->ring.nodes().contains(self)) {
      ++under_window;
    }
    return Response{Response::Ack{}};
  }));
  const std::string t = taker.address();
  ASSERT_EQ(set_membership(n, {{self, self}, {t, t}}, {}, 1), Install::Installed);
  c.seed("t", 200, {self});
  std::vector<Bytes> mine;
  for (std::int64_t id = 0; id < 200; ++id) {
    if (model_replicas({self, t}, key_of(id), 1).front() == self) mine.push_back(key_of(id));
  }
  std::sort(mine.begin(), mine.end());
  ASSERT_FALSE(mine.empty());

  ASSERT_TRUE(remove_member(n, self));
  EXPECT_GT(batches.load(), 0);
  EXPECT_EQ(under_window.load(), batches.load());
  EXPECT_EQ(batch_keys(taker, "t"), mine);
  EXPECT_EQ(n.current_epoch(), 3u);
  EXPECT_FALSE(n.topo().read()->previous_ring.has_value());
}

// A member that drained itself out knows it was removed, and at which epoch, whether another
// member asked for the drain or it removed itself; once admitted again it no longer says so. A
// member left out of a membership without a drain was never removed by one.
TEST(Drain, TheDrainedMemberKnowsItWasRemoved) {
  // Factor 2: a removal of a factor-1 member first watches its writes for a while.
  Cluster c(2, 2, 2, {"CREATE TABLE t (PRIMARY KEY (id))"});
  const std::string a = c.at(0).addr, b = c.at(1).addr;
  c.seed("t", 100, {a, b});
  ASSERT_TRUE(remove_member(c.node(0), b));
  const auto leaver = c.node(1).stats();
  EXPECT_FALSE(leaver.self_in_ring);
  EXPECT_EQ(leaver.removed_at_epoch, 2u);
  EXPECT_EQ(leaver.epoch, 2u);
  EXPECT_FALSE(c.node(0).stats().removed_at_epoch.has_value());

  ASSERT_EQ(set_membership(c.node(1), {{a, a}, {b, b}}, {}, 3), Install::Installed);
  EXPECT_FALSE(c.node(1).stats().removed_at_epoch.has_value());
  ASSERT_EQ(set_membership(c.node(1), {{a, a}}, {}, 4), Install::Installed);
  EXPECT_FALSE(c.node(1).stats().self_in_ring);
  EXPECT_FALSE(c.node(1).stats().removed_at_epoch.has_value());

  Cluster solo(1, 1, 2, {"CREATE TABLE t (PRIMARY KEY (id))"});
  Node& n = solo.node(0);
  const std::string self = solo.at(0).addr;
  Peer taker;
  taker.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  taker.on(Request::SetMembership::kOp, ack());
  const std::string t = taker.address();
  ASSERT_EQ(set_membership(n, {{self, self}, {t, t}}, {}, 1), Install::Installed);
  ASSERT_TRUE(remove_member(n, self));
  EXPECT_EQ(n.stats().removed_at_epoch, 3u);
}

TEST(Drain, ADrainingMemberRefusesWritesOfFactorOneTablesOnEveryPath) {
  Cluster c(1, 1, 1,
            {"CREATE TABLE t (PRIMARY KEY (id))",
             "CREATE TABLE wide (PRIMARY KEY (id)) WITH (replication = 2)"});
  Node& n = c.node(0);
  n.draining.store(true);
  const std::string busy = "cluster error: " + std::string(kDrainingBusy);

  auto one = n.replicate("t", key_of(1), replication::WriteOp::put(row_of(1)), n.hlc.now(), 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), busy);
  auto many = n.replicate_batch("t", {{key_of(2), row_of(2), n.hlc.now(), true}}, 1);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().to_string(), busy);
  auto peer = n.pool().call(c.at(0).addr,
                            Request{Request::Put{"t", key_of(3), row_of(3), n.hlc.now()}});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(std::holds_alternative<Response::Err>(peer->kind));
  EXPECT_EQ(std::get<Response::Err>(peer->kind).text, kDrainingBusy);
  EXPECT_TRUE(live_keys(n, "t").empty());

  EXPECT_TRUE(n.replicate("wide", key_of(4), replication::WriteOp::put(row_of(4)), n.hlc.now(), 1));
  n.draining.store(false);
  EXPECT_TRUE(n.replicate("t", key_of(5), replication::WriteOp::put(row_of(5)), n.hlc.now(), 1));
  EXPECT_EQ(live_keys(n, "t"), (std::set<Bytes>{key_of(5)}));
}

// ---- Refusals ----

TEST(MembershipChange, RefusalsNameTheirCause) {
  Cluster c(3, 2, 1, {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE p (PRIMARY KEY (id))"});
  const std::string a = c.at(0).addr;
  const std::string b = c.at(1).addr;
  Cluster alone(1, 1, 1, {});
  {
    auto guard = c.node(0).db().write();
    (**guard).catalog_mut().tables.at("p").pinned_nodes = {b};
  }

  // A writer keeps the factor-1 table busy on b while the removal looks.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::int64_t i = 0; i < 2000 && !stop.load(); ++i) {
      (void)c.node(1).apply_write_local("t", key_of(i), row_of(i), c.node(1).hlc.now());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto busy = [&] {
    {
      auto guard = c.node(0).db().write();
      (**guard).catalog_mut().tables.at("p").pinned_nodes.clear();
    }
    auto r = remove_member(c.node(0), b);
    stop = true;
    return r;
  };

  Peer other;  // already at epoch 1 with a list of its own
  other.on(Request::SetMembership::kOp,
           Peer::Action::reply(Response::Err{"cluster error: conflicting membership at epoch 1"}));
  other.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  // Answers, but takes no membership: it is left out again and holds nothing.
  Cluster lone(1, 1, 1, {});
  Peer refusing;
  refusing.on(Request::Ping::kOp, Peer::Action::reply(Response::Pong{}));
  refusing.on(Request::SetMembership::kOp, Peer::Action::reply(Response::Err{"no"}));

  struct Case {
    std::string what;
    std::function<EResult<void>()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"last", [&] { return remove_member(alone.node(0), alone.at(0).addr); },
       "cluster error: cannot remove the last node in the cluster"},
      {"pinned", [&] { return remove_member(c.node(0), b); },
       "cluster error: cannot remove " + b +
           ": pinned by table(s) p; re-pin first (ALTER TABLE ... SET (nodes = [...]))"},
      {"unreachable", [&] { return add_member(c.node(0), "127.0.0.1:9", "127.0.0.1:9"); },
       "cluster error: joiner unreachable"},
      {"split brain", [&] { return add_member(alone.node(0), other.address(), other.address()); },
       "cluster error: conflicting membership at epoch 1"},
      {"refusing joiner",
       [&] { return add_member(lone.node(0), refusing.address(), refusing.address()); },
       "cluster error: joiner unreachable"},
      {"busy rf1", busy,
       "cluster error: cannot drain a replication-factor-1 table while it takes writes (table t)"},
  };
  for (const auto& k : cases) {
    auto r = k.run();
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().to_string(), k.want) << k.what;
  }
  stop = true;
  writer.join();

  // An unreachable joiner opens no membership: no epoch, no window, on any member.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(c.node(i).current_epoch(), 0u) << i;
    EXPECT_EQ(c.node(i).member_count(), 2u) << i;
    EXPECT_FALSE(c.node(i).topo().read()->previous_ring.has_value()) << i;
  }
  // One that answers but refuses the membership is closed out of it again at once.
  EXPECT_EQ(lone.node(0).member_count(), 1u);
  EXPECT_FALSE(lone.node(0).topo().read()->previous_ring.has_value());
  // Removing an id that is not a member does nothing.
  EXPECT_TRUE(remove_member(c.node(0), "127.0.0.1:8"));
  EXPECT_EQ(c.node(0).current_epoch(), 0u);
}


// ---- Placement transitions ----

TEST(PlacementTransition, ReadyOnceEveryMemberRanTwoPassesSinceTheBaseline) {
  using C = std::vector<std::pair<NodeId, std::uint64_t>>;
  const C baseline{{"self", 4}, {"peer", 10}};
  struct Case {
    C baseline;
    C now;
    bool ready;
  };
  const std::vector<Case> cases = {
      {baseline, {{"self", 6}, {"peer", 12}}, true},
      {baseline, {{"self", 6}, {"peer", 11}}, false},
      {baseline, {{"self", 4}, {"peer", 10}}, false},
      {baseline, {{"self", 9}, {"peer", 19}, {"new", 50}}, false},  // a member the baseline lacks
      {{}, {{"self", 9}}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(placement_ready(k.baseline, k.now), k.ready);
}

TEST(PlacementTransition, TheDriverFinalizesAfterRepairPassesOnEveryMember) {
  Cluster c(2, 2, 1,
            {"CREATE TABLE t (PRIMARY KEY (id))", "ALTER TABLE t SET (replication = 2)"});
  auto open_on = [&](std::size_t i) {
    auto guard = c.node(i).db().read();
    return kvoril_engine::exec::repair::tables_in_placement_transition(**guard).size();
  };
  ASSERT_EQ(open_on(0), 1u);
  ASSERT_EQ(open_on(1), 1u);
  const std::size_t driver = c.at(0).addr < c.at(1).addr ? 0 : 1;
  auto other = c.node(1 - driver).shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The other member never acts for the table.
  drive_placement_transitions(other);
  EXPECT_EQ(open_on(0) + open_on(1), 2u);
  while (open_on(0) + open_on(1) > 0 && std::chrono::steady_clock::now() < deadline) {
    drive_placement_transitions(c.node(driver).shared_from_this());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(open_on(0), 0u);
  EXPECT_EQ(open_on(1), 0u);
  EXPECT_GE(c.node(driver).repair_passes.load(), 2u);
  EXPECT_GE(c.node(1 - driver).repair_passes.load(), 2u);
  // The next pass drops the finished table's baseline.
  drive_placement_transitions(c.node(driver).shared_from_this());
  EXPECT_TRUE(c.node(driver).movement_marks.lock()->empty());
}

}  // namespace
}  // namespace kvoril_cluster::membership
