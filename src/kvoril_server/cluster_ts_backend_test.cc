// The backend's time-series reads and appends on a cluster member: every member is asked, at
// the node's default level, and remote write answers what the replicas refused as one server
// answers it.

#include <gtest/gtest.h>

#include "base/test_temp_dir.h"
#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/ts/ts_peer_testing.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_server/context.h"
#include "kvoril_server/promwrite/ingest.h"
#include "kvoril_server/promwrite/testing.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::shared {
namespace {

using kvoril_cluster::internode::Request;
using kvoril_cluster::internode::Response;
using kvoril_cluster::node::ConsistencyByte;
using kvoril_cluster::node::Node;
using kvoril_cluster::testing::FakePeer;

constexpr const char* kSelf = "127.0.0.1:7402";
// Only the node's own store gets this series; kB exists only in the fake peer's replies. Finding
// both in one result therefore shows that the local read and the peer's answer were merged.
const kvoril_tsdb::Labels kA = {{"__field__", "value"}, {"host", "a"}};
const kvoril_tsdb::Labels kB = {{"__field__", "value"}, {"host", "b"}};

// Builds one node of a two-member cluster whose other member is the fake peer. The expectations
// here do not stop the function, so a failure ends in a null pointer that the caller has to assert
// on before use.
std::shared_ptr<Node> member(const base::testing::TempDir& dir, const FakePeer& peer,
                             ConsistencyByte level) {
  auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  if (!db) return nullptr;
  auto made = (*db)->execute_statement(
      *kvoril_sql::parser::parse("CREATE TIMESERIES TABLE m (SERIES KEY (host))"));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  // Written straight into the database, before the node takes ownership of it below, so the sample
  // reaches this store alone and no replica is contacted.
  auto appended = kvoril_engine::exec::ts_append(**db, "m", {{kA, 1'000, 1.0}});
  EXPECT_TRUE(appended);
  auto config = kvoril_cluster::node::testing::config_for(
      kSelf, {{kSelf, kSelf}, {peer.address(), peer.address()}});
  config.start_services = false;
  config.read_consistency = level;
  auto node = Node::create(std::move(*db), std::move(config));
  EXPECT_TRUE(node);
  return node ? *node : nullptr;
}

TEST(ClusterBackendTs, ReadsUniteEveryMemberAtTheNodesDefaultLevel) {
  // With both members up the two levels must give the same answer; they part only after the peer
  // stops, so each round runs both halves.
  for (ConsistencyByte level : {ConsistencyByte::One, ConsistencyByte::Quorum}) {
    SCOPED_TRACE(static_cast<int>(level));
    FakePeer peer;
    // Declared before the node and the backend so that it is destroyed after them, and the
    // directory outlives the database opened in it.
    base::testing::TempDir dir;
    auto node = member(dir, peer, level);
    ASSERT_TRUE(node);
    Backend backend = Backend::cluster(node);
    Response::TsSeries series;
    series.series = {{kB, {{2'000, 2.0}}}};
    peer.on(Request::TsQuery::kOp, FakePeer::Action::reply(series));
    kvoril_engine::ts_query::TsPartial state;
    state.bucket = 2'000;
    state.count = 1;
    Response::TsPartials windows;
    windows.series = {{kB, {state}}};
    peer.on(Request::TsWindowedPartials::kOp, FakePeer::Action::reply(windows));

    auto got = backend.ts_query("m", {}, INT64_MIN, INT64_MAX);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    // The checks go by position, so they fix the order of the merged result as well: host a comes
    // before host b.
    EXPECT_EQ(got->at(0).first, kA);
    EXPECT_EQ(got->at(1).first, kB);
    auto partials = backend.ts_windowed_partials("m", {}, 1'000, 2'000, 1'000, 1'000);
    ASSERT_TRUE(partials) << partials.error().to_string();
    ASSERT_EQ(partials->size(), 2u);
    EXPECT_EQ(partials->at(1).first, kB);

    // Without the peer only a node that reads at ONE still answers.
    peer.stop();
    // A quorum of two members is both of them. The node's own answer makes the 1 in 1/2, so the
    // loss of one peer is enough to fail the read.
    const std::string short_of_quorum = "cluster error: read quorum not met: 1/2 members responded";
    auto alone = backend.ts_query("m", {}, INT64_MIN, INT64_MAX);
    auto alone_windows = backend.ts_windowed_partials("m", {}, 1'000, 2'000, 1'000, 1'000);
    if (level == ConsistencyByte::One) {
      ASSERT_TRUE(alone);
      EXPECT_EQ(alone->size(), 1u);
      EXPECT_TRUE(alone_windows);
    } else {
      // An unexpected success becomes the text "ok", so the comparison fails with a readable
      // message and error() is not called on a result that holds a value.
      EXPECT_EQ(alone ? "ok" : alone.error().to_string(), short_of_quorum);
      EXPECT_EQ(alone_windows ? "ok" : alone_windows.error().to_string(), short_of_quorum);
    }
    node->shutdown();
  }
}

// Remote write through a member whose series have every member as a replica, the other two
// members' stores answering as theirs would: the refusals come back from the replicas and are
// answered with the same words and counted as one server does; what the replicas held stays
// and the sender's exact retry is no refusal.
TEST(ClusterBackendTs, RemoteWriteAnswersRefusedSamplesAsOneServerDoes) {
  // The same statement is run on all three stores, so each replica applies the same one-hour
  // out-of-order window and they agree on what to refuse.
  const std::vector<std::string> ddl = {
      "CREATE TIMESERIES TABLE metrics (SERIES KEY (name), OOO 1h)"};
  kvoril_cluster::ts_testing::MemberStore second(ddl), third(ddl);
  FakePeer second_peer, third_peer;
  for (auto [store, peer] : {std::pair{&second, &second_peer}, std::pair{&third, &third_peer}}) {
    store->take_appends(*peer);
    store->serve(*peer);
  }
  base::testing::TempDir dir;
  auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
  ASSERT_TRUE(db) << db.error().to_string();
  kvoril_cluster::ts_testing::run_ddl(**db, ddl);
  auto config = kvoril_cluster::node::testing::config_for(
      kSelf, {{kSelf, kSelf},
              {second_peer.address(), second_peer.address()},
              {third_peer.address(), third_peer.address()}});
  config.start_services = false;
  // Three replicas over three members put every series on every store. The final checks rely on
  // this when they expect the second and third stores to hold the full set.
  config.replication_factor = 3;
  auto node = Node::create(std::move(*db), std::move(config));
  ASSERT_TRUE(node);
  auto ctx = kvoril_server::testing::context_over(Backend::cluster(*node));
  ASSERT_TRUE(ctx);

  namespace pw = kvoril_server::promwrite;
  // The metric name travels as the label __name__ but is stored under the key column name, which
  // is why the label sets read back further down look different.
  auto one = [](std::string name, std::vector<std::pair<std::int64_t, double>> samples) {
    return pw::testing::Series{{{"__name__", std::move(name)}}, std::move(samples)};
  };
  // Timestamps are in milliseconds. After the sample at 36000000 (ten hours), a one-hour window
  // reaches back to 32400000, so a sample at 0 is far outside it.
  const std::string late_by_more_than_the_hour = "out of order sample: 1 of 1 samples refused";
  struct Case {
    const char* name;
    std::vector<pw::testing::Series> body;
    std::string error;  // empty: accepted
    // Counts samples that are stored once the request ends, whether it wrote them or not: the
    // exact retry of 5 at 1000 still counts 1. It is checked on refusals too, since a mixed batch
    // keeps its good samples.
    std::uint64_t accepted;
  } cases[] = {
      {"the first value", {one("cd", {{1000, 5}})}, "", 1},
      {"another value at the same time",
       {one("cd", {{1000, 99}})},
       "duplicate sample for timestamp: 1 of 1 samples refused, first dup at 1000",
       0},
      {"the exact retry", {one("cd", {{1000, 5}})}, "", 1},
      {"a sample ten hours on", {one("late", {{36000000, 1}})}, "", 1},
      {"one too old", {one("late", {{0, 2}})}, late_by_more_than_the_hour + ", first at 0", 0},
      {"a mixed batch",
       {one("cd", {{2000, 6}}), one("late", {{0, 3}}), one("cd", {{1000, 7}})},
       "duplicate sample for timestamp: 1 of 3 samples refused, first dup at 1000; out of order "
       "sample: 1 of 3 samples refused, first at 0",
       1},
  };
  // The cases share one set of stores and must run in this order. The duplicate needs the first
  // value in place, the late sample needs the one ten hours on, and the mixed batch needs both: 6
  // at 2000 is new, 3 at 0 is too old, and 7 at 1000 conflicts with 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pw::ingest(*ctx, ctx->superuser(),
                          pw::testing::compress(pw::testing::encode_request(c.body)), "default");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.accepted);
      continue;
    }
    ASSERT_FALSE(got) << "accepted " << *got;
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_FALSE(got.error().retry);
    EXPECT_EQ(got.error().accepted, c.accepted);
  }
  auto& m = ctx->metrics();
  // One duplicate comes from the single-sample case and one from the mixed batch, and likewise for
  // out of order. Three replicas refuse each sample, yet it counts once.
  EXPECT_EQ(m.get("kvoril_promwrite_samples_refused_total{reason=\"duplicate\"}"), 2u);
  EXPECT_EQ(m.get("kvoril_promwrite_samples_refused_total{reason=\"out_of_order\"}"), 2u);

  using Points = std::vector<std::pair<std::int64_t, double>>;
  const kvoril_tsdb::Labels cd = {{"__field__", "value"}, {"name", "cd"}};
  const kvoril_tsdb::Labels late = {{"__field__", "value"}, {"name", "late"}};
  // The first value wins: 1000 still holds 5 after 99 and 7 were refused, and the retry has added
  // no second point.
  const std::map<kvoril_tsdb::Labels, Points> kept = {{cd, {{1000, 5}, {2000, 6}}},
                                                      {late, {{36000000, 1}}}};
  EXPECT_EQ(second.samples("metrics"), kept);
  EXPECT_EQ(third.samples("metrics"), kept);
  auto local = ctx->backend().ts_query("metrics", {}, INT64_MIN, INT64_MAX);
  ASSERT_TRUE(local) << local.error().to_string();
  std::map<kvoril_tsdb::Labels, Points> read;
  for (const auto& [labels, points] : *local) {
    for (const auto& p : points) read[labels].emplace_back(p.ts, p.value);
  }
  EXPECT_EQ(read, kept);
  (*node)->shutdown();
}

}  // namespace
}  // namespace kvoril_server::shared
