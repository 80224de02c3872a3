/*
 * Drives the node statistics collector by hand, with made-up clock readings and a fixed host
 * sample, and checks the table through SQL. No thread or sleep is involved: due times are offsets
 * from `t0` passed to `tick`.
 */
#include "kvoril_server/observe/node_stats.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kvoril_server/context.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::node_stats {
namespace {

namespace fs = std::filesystem;
namespace msg = kvoril_proto::message;

using Fixture = testing::TestContext;

// Gives one result as text: every value is followed by a space and every row by a newline, which
// is why the expected strings end in " \n".
std::string query(Fixture& f, const std::string& sql) {
  auto r = shared::execute_as(*f.ctx, f.ctx->superuser(), sql);
  if (auto* e = std::get_if<msg::Error>(&r.body)) return "error: " + e->message;
  if (auto* rows = std::get_if<msg::Rows>(&r.body)) {
    std::string out;
    for (const auto& row : rows->rows) {
      for (const auto& v : row) out += v.to_string() + " ";
      out += "\n";
    }
    return out;
  }
  return "done";
}

host::HostStats stats() {
  host::HostStats h;
  h.cpu_percent = 12.345;
  h.cpus = 4;
  h.disk_read_bps = 1536.7;
  h.mem_total_bytes = 1000;
  return h;
}

TEST(NodeStats, RowsFollowTheSettings) {
  Fixture f;
  using Clock = Collector::Clock;
  auto t0 = Clock::now();
  Collector c(t0, [](const std::string&) { return stats(); });
  // The write guard is a temporary that is gone at the end of the statement. If it were still
  // held, the tick's `try_read` could not succeed and the test would see false for the wrong
  // reason.
  f.ctx->config_lock().write()->observability.node_stats = false;
  EXPECT_FALSE(c.tick(*f.ctx, t0 + std::chrono::seconds(5), 1000));
  EXPECT_TRUE(query(f, "SELECT node FROM node_stats").starts_with("error: ")) << "no table while off";

  f.ctx->config_lock().write()->observability.node_stats = true;
  f.ctx->config_lock().write()->observability.node_stats_interval_secs = 3;
  EXPECT_FALSE(c.tick(*f.ctx, t0 + std::chrono::seconds(2), 1000));
  EXPECT_TRUE(c.tick(*f.ctx, t0 + std::chrono::seconds(3), 1700000000123));
  EXPECT_EQ(query(f, "SELECT node, ts, cpu_percent, cpus, disk_read_bps, mem_total_bytes FROM node_stats"),
            "local 1700000000123 12.35 4 1537 1000 \n");
  // The last row was written at 3 s, so only 2 of the 3 seconds have passed.
  EXPECT_FALSE(c.tick(*f.ctx, t0 + std::chrono::seconds(5), 0));
  f.ctx->config_lock().write()->observability.node_stats_interval_secs = 0;
  // An interval of 0 counts as 1 second, and 3 have passed since the last row.
  EXPECT_TRUE(c.tick(*f.ctx, t0 + std::chrono::seconds(6), 1700000001000));
  // One line comes back, not two: the second write replaced the row with the same `node` key.
  EXPECT_EQ(query(f, "SELECT ts FROM node_stats"), "1700000001000 \n");
  EXPECT_EQ(two_decimals(12.345), 12.35);
}

TEST(NodeStats, AStoredTableOfThatNameIsLeftAlone) {
  Fixture f;
  ASSERT_EQ(query(f, "CREATE TABLE node_stats (PRIMARY KEY (node))"), "done");
  ASSERT_EQ(query(f, "INSERT INTO node_stats (node, mine) VALUES ('x', 1)"), "done");
  auto t0 = Collector::Clock::now();
  Collector c(t0, [](const std::string&) { return stats(); });
  EXPECT_FALSE(c.tick(*f.ctx, t0 + std::chrono::seconds(1), 5));
  EXPECT_FALSE(c.tick(*f.ctx, t0 + std::chrono::seconds(2), 5));
  // The row and its own column `mine` survive, and no row for this node has joined them.
  EXPECT_EQ(query(f, "SELECT node, mine FROM node_stats"), "x 1 \n");
}

}  // namespace
}  // namespace kvoril_server::node_stats
