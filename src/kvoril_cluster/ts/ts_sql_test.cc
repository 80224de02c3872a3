// Time-series INSERTs on a ring of three in-process members, one of them down: the statement's
// consistency decides whether the append stands, every live replica stores the samples, and the
// missed member is owed them as a hint.

#include <gtest/gtest.h>

#include <limits>

#include "kvoril_cluster/exec/executor_testing.h"
#include "kvoril_engine/exec/ts/ts_ops.h"

namespace kvoril_cluster::ts {
namespace {

using exec::testing::exec_text;
using exec::testing::Ring;

std::size_t stored(node::Node& node, const std::string& host) {
  auto guard = node.db().read();
  auto got = kvoril_engine::exec::ts_query(
      **guard, "m", {kvoril_tsdb::store::Matcher::equal("host", host)},
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(got);
  std::size_t n = 0;
  if (got) {
    for (const auto& [labels, samples] : *got) n += samples.size();
  }
  return n;
}

std::size_t hinted(node::Node& node, const std::string& peer) {
  auto queues = node.ts_hints.lock();
  auto it = queues->find(peer);
  std::size_t n = 0;
  if (it != queues->end()) {
    for (const auto& entry : it->second) n += entry.samples.size();
  }
  return n;
}

TEST(TsSqlOnARing, ConsistencyDecidesWhetherAnAppendWithAMemberDownStands) {
  Ring ring(3, 2, 3);
  const std::string down = ring.member(2).addr;
  ASSERT_EQ(exec_text(ring.node(0), "CREATE TIMESERIES TABLE m (SERIES KEY (host))"), "ok");
  struct Case {
    std::uint8_t level;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {0, "one", "affected 1"},
      {1, "quorum", "affected 1"},
      {2, "all",
       "error: cluster error: write quorum not met: 2/3 replicas acked (the write may have been "
       "applied)"},
  };
  std::size_t owed = 0;
  for (const auto& c : cases) {
    const std::string sql =
        "INSERT INTO m (host, ts, cpu, mem) VALUES ('" + c.host + "', 1000, 0.5, 2.5)";
    EXPECT_EQ(exec_text(ring.node(0), sql, "default", nullptr, c.level), c.want) << c.host;
    // Both fields of the host travel as one group: each live replica holds both samples, and
    // the down one is owed both, whatever the outcome.
    EXPECT_EQ(stored(ring.node(0), c.host), 2u) << c.host;
    EXPECT_EQ(stored(ring.node(1), c.host), 2u) << c.host;
    owed += 2;
    EXPECT_EQ(hinted(ring.node(0), down), owed) << c.host;
  }
}

}  // namespace
}  // namespace kvoril_cluster::ts
