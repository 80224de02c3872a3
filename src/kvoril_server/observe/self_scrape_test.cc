/*
 * Checks the path from a metrics exposition to stored, queryable samples. The first case feeds
 * hand-written text to samples_of; the next two drive a Scraper by passing tick invented
 * steady-clock times and wall times, so no case waits for real time to pass. One of these replaces
 * the append step with a lambda whose failure can be switched on, the other sends the samples
 * through store_samples and asks for them back in PromQL. The last case covers the per-table
 * gauges that collect_runtime_metrics fills in.
 */
#include "kvoril_server/observe/self_scrape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kvoril_server/context.h"
#include "kvoril_server/promql/api.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::self_scrape {
namespace {

namespace fs = std::filesystem;
using Labels = std::vector<std::pair<std::string, std::string>>;

TEST(SelfScrape, ExpositionLinesBecomeLabelledSamples) {
  const std::string text =
      "# HELP kvoril_x help\n# TYPE kvoril_x gauge\n"
      "kvoril_x{a=\"1\",name=\"b\"} 3\r\n"
      "kvoril_y{__meta=\"m\",v=\"q\\\"uote\\\\d,e\"} NaN 1700000000\n"
      "kvoril_h_bucket{le=\"+Inf\"} 7\n"
      "kvoril_plain 2.5e3\n"
      "broken{a=\"1\" 4\n"
      "novalue\n"
      "kvoril_bad x\n"
      "\n";
  auto s = samples_of(text, 99);
  // Four lines survive: the comment lines, the unclosed brace, the name without a value, the value
  // that is no number and the blank line each yield nothing.
  ASSERT_EQ(s.size(), 4u);
  // The metric name is stored under `name`, so the line's own `name` label has to move to
  // `exported_name`; the carriage return before the newline must not spoil the value 3.
  EXPECT_EQ(s[0].labels, (Labels{{"__field__", "value"}, {"a", "1"}, {"exported_name", "b"}, {"name", "kvoril_x"}}));
  EXPECT_EQ(s[0].value, 3.0);
  EXPECT_EQ(s[0].ts_ms, 99);
  // `__meta` loses one underscore, the escaped quote and backslash are undone, and the comma
  // inside the quoted value does not split the label.
  EXPECT_EQ(s[1].labels, (Labels{{"__field__", "value"}, {"_meta", "m"}, {"name", "kvoril_y"}, {"v", "q\"uote\\d,e"}}));
  EXPECT_TRUE(std::isnan(s[1].value));
  EXPECT_EQ(s[2].labels[1], (std::pair<std::string, std::string>{"le", "+Inf"}));
  EXPECT_EQ(s[3].value, 2500.0);
}

using Fixture = testing::TestContext;

TEST(SelfScrape, ScrapesFollowTheSettingsAndFailuresAreThrottled) {
  Fixture f;
  std::vector<std::size_t> appended;
  std::optional<std::string> failure;
  std::vector<std::string> lines;
  auto t0 = Scraper::Clock::now();
  Scraper scraper(
      t0,
      [&](const std::vector<Sample>& s, const std::string&) {
        appended.push_back(s.size());
        return failure;
      },
      [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(scraper.tick(*f.ctx, t0 + std::chrono::seconds(30), 1));  // off by default
  f.ctx->config_lock().write()->observability.self_scrape = true;
  f.ctx->config_lock().write()->observability.self_scrape_interval_secs = 0;
  // With the interval at 0, a tick just one second after the refused one is already due.
  EXPECT_TRUE(scraper.tick(*f.ctx, t0 + std::chrono::seconds(31), 1));
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_GT(appended[0], 10u);
  failure = "x failed";
  // Seventy failing ticks, at seconds 32 to 101. The first is printed at 32, the next 59 are only
  // counted, and second 92 prints again with that count; 93 to 101 stay unprinted.
  for (int s = 32; s < 32 + 70; ++s) scraper.tick(*f.ctx, t0 + std::chrono::seconds(s), 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kvoril self-scrape: x failed");
  EXPECT_EQ(lines[1], "kvoril self-scrape: x failed (59 more failed scrapes since the last report)");
  // One successful append plus seventy failed ones: throttling limits the log lines, not the
  // attempts.
  EXPECT_EQ(appended.size(), 71u);
}

TEST(SelfScrape, StoredSamplesAnswerPromQL) {
  Fixture f;
  std::vector<std::string> lines;
  auto t0 = Scraper::Clock::now();
  Scraper scraper(
      t0,
      [&](const std::vector<Sample>& s, const std::string& user) {
        return store_samples(*f.ctx, s, user);
      },
      [&](const std::string& l) { lines.push_back(l); });
  f.ctx->config_lock().write()->observability.self_scrape = true;
  f.ctx->config_lock().write()->observability.self_scrape_interval_secs = 1;
  f.ctx->metrics().set("kvoril_up", 1);
  const std::int64_t wall = 1700000000000;
  EXPECT_TRUE(scraper.tick(*f.ctx, t0 + std::chrono::seconds(1), wall));
  EXPECT_TRUE(scraper.tick(*f.ctx, t0 + std::chrono::seconds(2), wall + 1000));
  EXPECT_TRUE(lines.empty()) << lines[0];
  // The query time is the wall time of the second tick, 1700000001000 ms, written in seconds.
  auto answer = promql::query(*f.ctx, promql::Scope::make("default", std::nullopt),
                              {{"query", "kvoril_up"}, {"time", "1700000001"}});
  EXPECT_EQ(base::json::to_string_compact(answer.second),
            R"({"data":{"result":[{"metric":{"__name__":"kvoril_up"},"value":[1700000001.0,"1"]}],)"
            R"("resultType":"vector"},"status":"success"})");
}

TEST(RuntimeMetrics, PerTableSeriesCarryEscapedNames) {
  Fixture f;
  for (const char* sql : {"CREATE TABLE \"a\"\"b\" (PRIMARY KEY (id))", "INSERT INTO \"a\"\"b\" (id) VALUES (1), (2)"}) {
    auto r = shared::execute_as(*f.ctx, f.ctx->superuser(), sql);
    ASSERT_FALSE(std::holds_alternative<kvoril_proto::message::Error>(r.body)) << sql;
  }
  shared::collect_runtime_metrics(*f.ctx);
  EXPECT_EQ(f.ctx->metrics().get("kvoril_storage_tables"), 1u);
  // The table already holds two keys, yet its series reads 0 until per_table_metrics is switched
  // on.
  EXPECT_EQ(f.ctx->metrics().get("kvoril_table_live_keys{db=\"default\",table=\"a\\\"b\"}"), 0u);
  f.ctx->config_lock().write()->observability.per_table_metrics = true;
  shared::collect_runtime_metrics(*f.ctx);
  EXPECT_EQ(f.ctx->metrics().get("kvoril_table_live_keys{db=\"default\",table=\"a\\\"b\"}"), 2u);
}

}  // namespace
}  // namespace kvoril_server::self_scrape
