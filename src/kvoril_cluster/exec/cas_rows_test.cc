// UPDATE of known keys by compare-and-set: which tables it leaves to the ordinary path, what it
// counts, expressions reading the row before the update, an error midway, and the filter judged
// on the freshest row a scripted replica holds rather than on this member's older copy.

#include <gtest/gtest.h>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::exec {
namespace {

namespace tv = kvoril_types::value;
using internode::Request;
using internode::Response;
using RowsPeer = kvoril_cluster::testing::FakePeer;
using Bytes = Coordinator::Bytes;
using kvoril_storage::hlc::Hlc;

constexpr std::string_view kRowsSelf = "127.0.0.1:1";

Bytes cr_key(const std::string& id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_string(id)}).encode_key();
}

kvoril_sql::ast::Update cr_update(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st) << sql;
  const auto* up = st->get_if<kvoril_sql::ast::Update>();
  EXPECT_NE(up, nullptr) << sql;
  return *up;
}

// This member, with the given statements run before it starts and every table pinned to
// [this member, peers...].
struct RowsMember {
  node::testing::TempDir dir;
  std::shared_ptr<node::Node> node;
  RowsMember(const std::vector<std::string>& setup, const std::vector<std::string>& peers = {}) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db);
    for (const auto& sql : setup) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st) << sql;
      auto done = (*db)->execute_statement(std::move(*st));
      EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
    }
    node::MemberList members{{std::string(kRowsSelf), std::string(kRowsSelf)}};
    for (const auto& p : peers) members.emplace_back(p, p);
    for (auto& [name, def] : (*db)->catalog_mut().tables) {
      def.pinned_nodes.push_back(std::string(kRowsSelf));
      for (const auto& p : peers) def.pinned_nodes.push_back(p);
    }
    auto config = node::testing::config_for(std::string(kRowsSelf), members);
    config.start_services = false;
    auto made = node::Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~RowsMember() { node->shutdown(); }

  // The outcome as text: "not handled", the count, or the error.
  std::string update(const std::string& sql, const std::vector<std::string>& ids) {
    std::vector<Bytes> keys;
    for (const auto& id : ids) keys.push_back(cr_key(id));
    auto got = Coordinator(node, 1).cas_update_rows(cr_update(sql), keys);
    if (!got) return got.error().to_string();
    return *got ? std::to_string(**got) : "not handled";
  }
  // This member's copy of the row as "a=1 b=2" (hidden fields left out), "none" when there is
  // no live row.
  std::string row(const std::string& table, const std::string& id) {
    auto guard = node->db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, table, cr_key(id));
    EXPECT_TRUE(got);
    if (!got || !*got || !(*got)->live) return "none";
    auto doc = tv::Value::decode((*got)->value);
    if (!doc || !doc->get_document()) return "undecodable";
    std::string out;
    for (const auto& [name, v] : *doc->get_document()) {
      if (name == "id" || name.starts_with('\x01')) continue;
      if (!out.empty()) out += " ";
      out += name + "=" +
             (v.get_int()      ? std::to_string(*v.get_int())
              : v.get_string() ? *v.get_string()
                               : "?");
    }
    return out;
  }
};

TEST(CasUpdateRows, TablesWithUpkeepAreLeftToTheOrdinaryPath) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;
  };
  const std::vector<Case> cases = {
      {"unique index", {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE UNIQUE INDEX tu ON t (a)"}},
      {"global index",
       {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX tg ON t (a) WITH (global = true)"}},
      {"large values", {"CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)"}},
      // Every row's new vector is checked before the first write.
      {"vector index",
       {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE VECTOR INDEX tv ON t (emb) DIM 2 USING l2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> setup = c.setup;
    setup.push_back("INSERT INTO t (id, a) VALUES ('k', 1)");
    RowsMember m(setup);
    EXPECT_EQ(m.update("UPDATE t SET a = 2 WHERE id = 'k'", {"k"}), "not handled") << c.what;
    EXPECT_EQ(m.node->counters.cas_rounds.load(), 0u) << c.what;
    EXPECT_EQ(m.row("t", "k"), "a=1") << c.what;
  }
  // A plain secondary index does not stand in the way.
  RowsMember plain({"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX ti ON t (a)",
                    "INSERT INTO t (id, a) VALUES ('k', 1)"});
  EXPECT_EQ(plain.update("UPDATE t SET a = 2 WHERE id = 'k'", {"k"}), "1");
  EXPECT_EQ(plain.row("t", "k"), "a=2");
}

TEST(CasUpdateRows, CountsChangedRowsAndReadsTheRowBeforeTheUpdate) {
  RowsMember m({"CREATE TABLE t (PRIMARY KEY (id))",
                "INSERT INTO t (id, a, b) VALUES ('k1', 1, 10), ('k2', 2, 20), ('k3', 3, 30)",
                "INSERT INTO t (id, a, b) VALUES ('k4', 40, 4)"});
  // k3 no longer matches, k9 was never there (or was deleted): neither is counted.
  EXPECT_EQ(m.update("UPDATE t SET a = b, b = a WHERE a < 3 OR a = 40", {"k1", "k3", "k9", "k4"}),
            "2");
  EXPECT_EQ(m.row("t", "k1"), "a=10 b=1");
  EXPECT_EQ(m.row("t", "k3"), "a=3 b=30");
  EXPECT_EQ(m.row("t", "k4"), "a=4 b=40");
  EXPECT_EQ(m.row("t", "k9"), "none");
  // Every assignment sees the old row, the later ones included.
  EXPECT_EQ(m.update("UPDATE t SET a = a + 1, b = a * 100", {"k2"}), "1");
  EXPECT_EQ(m.row("t", "k2"), "a=3 b=200");

  // An expression failing on the second key ends the update; the first key stays changed and
  // the third is not reached.
  RowsMember e({"CREATE TABLE t (PRIMARY KEY (id))",
                "INSERT INTO t (id, a) VALUES ('x1', 1), ('x3', 3)",
                "INSERT INTO t (id, a) VALUES ('x2', 'text')"});
  const std::string got = e.update("UPDATE t SET a = a - 1", {"x1", "x2", "x3"});
  EXPECT_TRUE(got.starts_with("type error")) << got;
  EXPECT_EQ(e.row("t", "x1"), "a=0");
  EXPECT_EQ(e.row("t", "x2"), "a=text");
  EXPECT_EQ(e.row("t", "x3"), "a=3");
}

TEST(CasUpdateRows, ARowPastItsTimeToLiveIsNotChangedOrBroughtBack) {
  RowsMember m({"CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 1000)",
                "INSERT INTO t (id, a) VALUES ('fresh', 1)"});
  tv::Document old;
  old.insert("id", tv::Value::from_string("old"));
  old.insert("a", tv::Value::from_int(1));
  const Hlc stamp{kvoril_storage::hlc::now_wall_ms() - 5'000, 0};
  ASSERT_TRUE(
      m.node->apply_write_local("t", cr_key("old"), tv::Value::encode_document(old), stamp));
  EXPECT_EQ(m.update("UPDATE t SET a = 2", {"old", "fresh"}), "1");
  EXPECT_EQ(m.row("t", "fresh"), "a=2");
  // The expired row reads as none, before and after: the update neither counted nor revived it.
  auto read = m.node->point_get("t", cr_key("old"), 1);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->empty());
}

TEST(CasUpdateRows, JudgesTheFreshestReplicaRowNotTheLocalCopy) {
  RowsPeer peer;
  RowsMember m({"CREATE TABLE t (PRIMARY KEY (id))", "INSERT INTO t (id, v) VALUES ('k', 'old')"},
               {peer.address()});
  // The peer holds a newer version of the row, which this member missed.
  tv::Document newer;
  newer.insert("id", tv::Value::from_string("k"));
  newer.insert("v", tv::Value::from_string("new"));
  const Hlc stamp{kvoril_storage::hlc::now_wall_ms() + 1, 0};
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peer.on(
      Request::PaxosPrepare::kOp,
      RowsPeer::Action::reply(Response::PaxosPromise{
          true, std::nullopt, std::tuple{stamp, true, tv::Value::encode_document(newer)}, {1, 0}}));
  peer.on(Request::PaxosPropose::kOp,
          RowsPeer::Action::reply(Response::PaxosAccepted{true, {1, 0}}));
  peer.on(Request::Put::kOp, RowsPeer::Action::reply(Response::Ack{}));

  // Filtered on the old local value: the freshest row no longer matches, nothing is proposed.
  EXPECT_EQ(m.update("UPDATE t SET v = 'x' WHERE v = 'old'", {"k"}), "0");
  for (const auto& r : peer.received()) EXPECT_NE(r.opcode(), Request::PaxosPropose::kOp);
  // Filtered on the newer value: applied to it, and the row written to both replicas.
  EXPECT_EQ(m.update("UPDATE t SET v = 'newer' WHERE v = 'new'", {"k"}), "1");
  EXPECT_EQ(m.row("t", "k"), "v=newer");
  bool sent = false;
  for (const auto& r : peer.received()) {
    if (const auto* put = std::get_if<Request::Put>(&r.kind)) {
      auto doc = tv::Value::decode(put->document);
      sent = sent || (doc && doc->get_document() && doc->get_document()->get("v") &&
                      *doc->get_document()->get("v")->get_string() == "newer");
    }
  }
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace kvoril_cluster::exec
