// The sorted top-k read with this member real and one scripted peer: what it asks, and when it
// must give up rather than answer an incomplete top k.

#include <gtest/gtest.h>

#include "kvoril_cluster/exec/coord_testing.h"

namespace kvoril_cluster::exec {
namespace {

using namespace coord_testing;  // NOLINT: the test vocabulary

// Rows 1..n, every v equal to `v`, all held here; the peer names what the script says.
struct TopkCluster {
  Peer peer;
  std::unique_ptr<CoMember> m;
  explicit TopkCluster(int n, int v = 7) {
    CoSetup setup;
    setup.ddl = {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX iv ON t (v)"};
    std::string insert = "INSERT INTO t (id, v) VALUES ";
    for (int i = 1; i <= n; ++i) {
      insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(v) + ")";
    }
    setup.ddl.push_back(insert);
    setup.peers = {peer.address()};
    setup.pin = std::vector<std::string>{std::string(kCoSelf)};
    m = std::make_unique<CoMember>(setup);
  }
  std::optional<Coordinator::RowList> topk(std::uint64_t limit, bool sole_key,
                                           const kvoril_sql::ast::Expr* filter = nullptr) {
    auto got = m->at(0).sorted_topk("t", filter, {"v", false, sole_key}, limit);
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
  std::uint32_t last_asked() {
    const auto received = peer.received();
    EXPECT_FALSE(received.empty());
    return received.empty() ? 0 : std::get<Request::SortedCandidates>(received.back().kind).limit;
  }
};

TEST(SortedTopk, AsksEveryMemberForFourTimesTheLimitOrThirtyTwoMore) {
  TopkCluster c(5);
  c.peer.on(Request::SortedCandidates::kOp, Peer::Action::reply(Response::Keys{}));
  struct Case {
    std::uint64_t limit;
    std::uint32_t asked;
    bool served;  // five rows exist
  };
  for (const Case& k : {Case{3, 35, true}, Case{10, 42, false}, Case{100, 400, false}}) {
    auto rows = c.topk(k.limit, true);
    EXPECT_EQ(c.last_asked(), k.asked) << k.limit;
    EXPECT_EQ(rows.has_value(), k.served) << k.limit;
    if (rows) EXPECT_EQ(rows->size(), 5u);
  }
  // The filter travels with the request.
  CoWhere filter("v > 0");
  const std::size_t asked_before = c.peer.received().size();
  EXPECT_TRUE(c.topk(3, true, filter.get()));
  ASSERT_EQ(c.peer.received().size(), asked_before + 1);
  EXPECT_EQ(std::get<Request::SortedCandidates>(c.peer.received().back().kind).filter,
            std::optional<kvoril_sql::ast::Expr>(*filter.get()));
}

TEST(SortedTopk, AMemberWithoutAnOrderServingIndexMakesItNotServed) {
  TopkCluster c(5);
  c.peer.on(Request::SortedCandidates::kOp, Peer::Action::busy("unsorted: no order-serving index"));
  EXPECT_FALSE(c.topk(3, true));
  c.peer.stop();
  EXPECT_FALSE(c.topk(3, true));
}

TEST(SortedTopk, AFullListEndingInATieServesOnlyASoleOrderKey) {
  TopkCluster c(40);
  Response::Keys full;
  for (std::int64_t id = 1; id <= 33; ++id) full.keys.push_back(co_key(id));
  c.peer.on(Request::SortedCandidates::kOp, Peer::Action::reply(full));
  // Every row ties on v: with a second ORDER BY key, rows past either list's end may sort first.
  EXPECT_FALSE(c.topk(1, false));
  auto sole = c.topk(1, true);
  ASSERT_TRUE(sole);
  EXPECT_GE(sole->size(), 1u);
}

}  // namespace
}  // namespace kvoril_cluster::exec
