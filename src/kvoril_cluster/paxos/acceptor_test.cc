// Acceptor operations on a member: promises and refusals by ballot, the accepted proposal and
// the current row in a promise, and the texts for unusable state, also through the dispatcher.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/engine.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::exec::testing::row_of;
using Bytes = Node::Bytes;

Bytes acc_key(std::int64_t id) {
  namespace tv = kvoril_types::value;
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}

struct AccMember {
  testing::TempDir dir;
  std::shared_ptr<Node> node;
  // `prepare` sees the data directory before the member opens it.
  explicit AccMember(const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    if (prepare) prepare(dir.path);
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db);
    auto st = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
    EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st)));
    auto config = testing::config_for("127.0.0.1:1", {{"127.0.0.1:1", "127.0.0.1:1"}});
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~AccMember() { node->shutdown(); }
};

template <class T>
const T& as(const Response& r) {
  const T* got = std::get_if<T>(&r.kind);
  if (got == nullptr) {
    const auto* err = std::get_if<Response::Err>(&r.kind);
    ADD_FAILURE() << "unexpected answer " << (err ? err->text : "of another kind");
    static const T none{};
    return none;
  }
  return *got;
}

TEST(PaxosAcceptor, PromisesAcceptsAndRefusesLowerBallots) {
  AccMember m;
  Node& n = *m.node;
  const Bytes k = acc_key(1);
  // First prepare: promised, nothing accepted, no row.
  auto p1 = as<Response::PaxosPromise>(n.paxos_prepare_local("t", k, {10, 0}, "b"));
  EXPECT_TRUE(p1.promised);
  EXPECT_FALSE(p1.accepted);
  EXPECT_FALSE(p1.current);
  EXPECT_EQ(p1.floor, (Hlc{10, 0}));
  // A lower ballot (same stamp, smaller id) is refused with the floor, and nothing changes.
  auto low = as<Response::PaxosPromise>(n.paxos_prepare_local("t", k, {10, 0}, "a"));
  EXPECT_FALSE(low.promised);
  EXPECT_EQ(low.floor, (Hlc{10, 0}));
  EXPECT_EQ(as<Response::PaxosAccepted>(n.paxos_propose_local("t", k, {9, 5}, "z", {9, 5}, {1})),
            (Response::PaxosAccepted{false, {10, 0}}));
  // The promised ballot itself may propose; the next prepare reports the proposal.
  EXPECT_EQ(as<Response::PaxosAccepted>(
                n.paxos_propose_local("t", k, {10, 0}, "b", {10, 0}, row_of(1, 4))),
            (Response::PaxosAccepted{true, {10, 0}}));
  ASSERT_TRUE(n.apply_write_local("t", k, row_of(1, 3), {8, 0}));
  auto p2 = as<Response::PaxosPromise>(n.paxos_prepare_local("t", k, {11, 0}, "a"));
  EXPECT_TRUE(p2.promised);
  ASSERT_TRUE(p2.accepted);
  EXPECT_EQ(*p2.accepted, (std::tuple{Hlc{10, 0}, Hlc{10, 0}, std::string("b"), row_of(1, 4)}));
  ASSERT_TRUE(p2.current);
  EXPECT_EQ(*p2.current, (std::tuple{Hlc{8, 0}, true, row_of(1, 3)}));
  // A table this member does not have gives no current row, not an error.
  EXPECT_FALSE(as<Response::PaxosPromise>(n.paxos_prepare_local("gone", k, {12, 0}, "a")).current);

  // The handlers are on: the same operations through the dispatcher.
  auto via = dispatch::apply_request(n, Request::PaxosPrepare{"t", k, {5, 0}, "c"},
                                     transport::PeerRole::Member);
  EXPECT_FALSE(as<Response::PaxosPromise>(via).promised);
  EXPECT_EQ(as<Response::PaxosPromise>(via).floor, (Hlc{11, 0}));
  via = dispatch::apply_request(n, Request::PaxosPropose{"t", k, {11, 0}, "a", {11, 0}, {7}},
                                transport::PeerRole::Member);
  EXPECT_TRUE(as<Response::PaxosAccepted>(via).accepted);
}

TEST(PaxosAcceptor, UnusableStateIsRefusedNeverForgotten) {
  auto err_of = [](const Response& r) {
    const auto* e = std::get_if<Response::Err>(&r.kind);
    return e != nullptr ? e->text : std::string("no error");
  };
  {
    AccMember m([](const std::filesystem::path& d) {
      std::ofstream(d / "paxos") << "not a directory";
    });
    EXPECT_EQ(err_of(m.node->paxos_prepare_local("t", acc_key(1), {1, 0}, "a")),
              "paxos state unavailable");
    EXPECT_EQ(err_of(m.node->paxos_propose_local("t", acc_key(1), {1, 0}, "a", {1, 0}, {})),
              "paxos state unavailable");
  }
  // A record cut short, as a torn write would leave it: refused, so that the member never
  // promises below what it may have promised before.
  AccMember m([](const std::filesystem::path& d) {
    std::filesystem::create_directories(d / "paxos" / "sst");
    auto engine = kvoril_storage::engine::Engine::open_with_options(d / "paxos", {});
    ASSERT_TRUE(engine);
    auto c = (*engine)->append_buffered(Node::paxos_state_key("t", acc_key(2)),
                                        (*engine)->clock().now(), Bytes(12, 1));
    ASSERT_TRUE(c && (*engine)->pending(*c).sync());
  });
  EXPECT_EQ(err_of(m.node->paxos_prepare_local("t", acc_key(2), {1, 0}, "a")),
            "paxos state corrupt");
  EXPECT_EQ(err_of(m.node->paxos_propose_local("t", acc_key(2), {1, 0}, "a", {1, 0}, {})),
            "paxos state corrupt");
  // Other rows are served.
  EXPECT_TRUE(as<Response::PaxosPromise>(m.node->paxos_prepare_local("t", acc_key(3), {1, 0}, "a"))
                  .promised);
}

}  // namespace
}  // namespace kvoril_cluster::node
