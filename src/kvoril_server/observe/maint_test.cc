/*
 * Checks that a maintenance job appears in the registry, in SHOW MAINTENANCE and in the
 * longest-job gauge for as long as its guard lives. The test moves the context's clock by hand,
 * and the gauge is read after an explicit collect call that refreshes it.
 */
#include "kvoril_cluster/maint/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kvoril_server/context.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/testing/testing_context.h"

namespace kvoril_server {
namespace {

namespace msg = kvoril_proto::message;
namespace maint = kvoril_cluster::maint;

// Each value is followed by a bar and each row by a newline, so an empty result gives "", while an
// error or a reply without rows gives text that cannot pass for it.
std::string show_maintenance(shared::Context& ctx) {
  auto r = shared::execute_as(ctx, ctx.superuser(), "SHOW MAINTENANCE");
  if (auto* e = std::get_if<msg::Error>(&r.body)) return "error: " + e->message;
  auto* rows = std::get_if<msg::Rows>(&r.body);
  if (rows == nullptr) return "no rows";
  std::string out;
  for (const auto& row : rows->rows) {
    for (const auto& v : row) out += v.to_string() + "|";
    out += "\n";
  }
  return out;
}

TEST(Maintenance, JobsAreListedAndMeasuredWhileTheirGuardsLive) {
  testing::TestContext f;
  shared::Context& ctx = *f.ctx;
  auto& m = ctx.metrics();
  maint::MaintRegistry& registry = ctx.maintenance();

  shared::collect_runtime_metrics(ctx);
  EXPECT_EQ(m.get("kvoril_maintenance_longest_job_seconds"), 0u);
  EXPECT_EQ(show_maintenance(ctx), "");

  std::optional<maint::MaintGuard> first = registry.start("index backfill", "default.t.ix");
  *f.now += std::chrono::milliseconds(4200);
  std::optional<maint::MaintGuard> second = registry.start("index backfill", "default.t.ix");
  maint::MaintGuard sweep = registry.start("compaction");
  sweep.progress("2 of 5 files");
  *f.now += std::chrono::milliseconds(3300);

  // Same kind and target twice, under different ids, in id order.
  const auto rows = registry.list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_LT(rows[1].id, rows[2].id);
  // The first job saw both clock steps, 4200 + 3300 = 7500 ms; the second started between them and
  // saw only 3300.
  EXPECT_EQ(rows[0].elapsed_ms, 7500u);
  EXPECT_EQ(rows[1].elapsed_ms, 3300u);
  EXPECT_EQ(show_maintenance(ctx),
            std::to_string(rows[0].id) + "|index backfill|default.t.ix|7500||\n" +
                std::to_string(rows[1].id) + "|index backfill|default.t.ix|3300||\n" +
                std::to_string(rows[2].id) + "|compaction||3300|2 of 5 files|\n");

  shared::collect_runtime_metrics(ctx);
  EXPECT_EQ(m.get("kvoril_maintenance_longest_job_seconds"), 7u);  // 7500 ms, whole seconds

  // Resetting the optional destroys the guard, so the oldest job left is 3300 ms old, cut to 3
  // whole seconds.
  first.reset();
  shared::collect_runtime_metrics(ctx);
  EXPECT_EQ(m.get("kvoril_maintenance_longest_job_seconds"), 3u);

  second.reset();
  { maint::MaintGuard moved = std::move(sweep); }
  // The move handed the job to the inner guard, which ended it at the closing brace; sweep is
  // still in scope but must no longer hold a job.
  EXPECT_TRUE(registry.list().empty());
  shared::collect_runtime_metrics(ctx);
  EXPECT_EQ(m.get("kvoril_maintenance_longest_job_seconds"), 0u);
  EXPECT_EQ(show_maintenance(ctx), "");
}

}  // namespace
}  // namespace kvoril_server
