#include "kvoril_server/session/sentinel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kvoril_server/context.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_server/duties/memtier.h"
#include "kvoril_server/rest/exposition.h"
#include "kvoril_server/rest/runtime_metrics.h"

namespace kvoril_server {
namespace {

namespace fs = std::filesystem;

using Fixture = testing::TestContext;

TEST(Sentinel, KillsTheHeaviestQueryOnlyWhenOverloadedAndAuto) {
  Fixture f;
  auto heavy = f.ctx->queries().register_with_probe("alice", "default", "binary", "SELECT * FROM big", nullptr);
  auto light = f.ctx->queries().register_with_probe("bob", "default", "binary", "SELECT 1", nullptr);
  for (const auto& r : f.ctx->queries().list())
    r.cells.progress->store(r.user == "alice" ? 5000 : 2000);
  *f.now += std::chrono::seconds(6);

  EXPECT_FALSE(queries::sentinel_round(*f.ctx, true));  // "manual" by default
  f.ctx->config_lock().write()->iwm.sentinel = "AUTO";
  EXPECT_FALSE(queries::sentinel_round(*f.ctx, false));  // an idle node kills nothing
  auto line = queries::sentinel_round(*f.ctx, true);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("kvoril: IWM sentinel killed query " + std::to_string(heavy.id()) + " (score ")) << *line;
  EXPECT_TRUE(line->ends_with("): user=alice via=binary elapsed=6000ms rows_examined=5000 sql=SELECT * FROM big"))
      << *line;
  for (const auto& r : f.ctx->queries().list()) {
    if (r.user == "alice") {
      ASSERT_TRUE(r.kill_reason());
      EXPECT_TRUE(r.kill_reason()->starts_with("IWM sentinel (node overloaded; score ")) << *r.kill_reason();
    } else {
      EXPECT_FALSE(r.is_killed());
    }
  }
  EXPECT_EQ(f.ctx->queries().sentinel_kills(), 1u);
  // Reaping is off by default and finds nothing without a probe anyway.
  EXPECT_TRUE(queries::reaper_round(*f.ctx).empty());
  f.ctx->config_lock().write()->iwm.disconnect_cancellation = true;
  EXPECT_TRUE(queries::reaper_round(*f.ctx).empty());
  (void)light;
}

TEST(RuntimeMetrics, HostAndPressureFiguresAndLabelEscapes) {
  Fixture f;
  f.ctx->pressure().blocking_writes = true;
  shared::collect_runtime_metrics(*f.ctx);
  auto& m = f.ctx->metrics();
  EXPECT_GE(m.get("kvoril_host_cpus"), 1u);
  EXPECT_GT(m.get("kvoril_host_disk_total_bytes"), 0u);
  EXPECT_EQ(m.get("kvoril_iwm_disk_write_block"), 1u);
  EXPECT_EQ(m.get("kvoril_iwm_state"), 3u);
  std::string shown = metrics::render(m);
  EXPECT_NE(shown.find("kvoril_iwm_disk_write_block 1\n"), std::string::npos);
  EXPECT_EQ(shown.find("kvoril_cluster_"), std::string::npos);
  EXPECT_EQ(shown.find("kvoril_alloc_"), std::string::npos);
  f.ctx->pressure().blocking_writes = false;
  shared::collect_runtime_metrics(*f.ctx);
  EXPECT_EQ(m.get("kvoril_iwm_disk_write_block"), memtier::DISK().blocked.load() ? 1u : 0u);

  EXPECT_EQ(shared::label_value("a\"b"), "a\\\"b");
  EXPECT_EQ(shared::label_value("a\\b\nc"), "a\\\\b\\nc");
}

}  // namespace
}  // namespace kvoril_server
