/*
 * Checks the metrics text from number formatting up to whole rendered blocks, then the code that
 * fills the registry. The later tests build a real database in a temporary directory, wrap it in a
 * server context, run the runtime collector and read the results back by name or from the rendered
 * text. Clocks and pauses are injected, so no test has to wait for real time to pass. The last
 * test covers the connection allowance, which needs no registry.
 */
#include "kvoril_server/rest/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <filesystem>
#include <unistd.h>

namespace kvoril_server::metrics {
namespace {

TEST(Exposition, NumberFormat) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {0.0005, "0.0005"}, {2.5, "2.5"},      {10, "10"},        {12.002, "12.002"},
      {0.1234567, "0.123457"}, {1234.5, "1234.5"}, {-3, "-3"},  {0.0000001, "0"},
      {-0.0000001, "-0"}, {-0.0, "0"},       {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},       {0.1 + 0.2, "0.3"}, {3, "3"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // The value is streamed into the failure message because the loop would otherwise not show which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(fmt_f64(c.v), c.text) << c.v;
}

TEST(Exposition, FamiliesHistogramsAndOrder) {
  Metrics m;
  // A family without series writes nothing, not even its help line, so a fresh registry renders as
  // an empty string.
  EXPECT_EQ(render(m), "");
  // The labelled series is set before the plain one, so the order expected below can't come from
  // the order of insertion.
  m.set("kvoril_up{role=\"x\"}", 2);
  m.set("kvoril_up", 1);
  m.set("kvoril_host_cpus", 8);
  // The two observations sit at opposite ends of the bounds: 0.002 first counts in the 0.0025
  // bucket and in all later ones, while 12 lies above the last bound of 10 and counts only in
  // +Inf. That gives 1 in each bucket from 0.0025 to 10, 2 in +Inf, and a sum of 12.002.
  m.hot().observe_statement(StatementType::Select, 0.002);
  m.hot().observe_statement(StatementType::Select, 12);
  std::string text = render(m);
  // An unregistered family has a type and no help; the unlabelled series sorts first.
  EXPECT_NE(text.find("# TYPE kvoril_host_cpus gauge\nkvoril_host_cpus 8\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("# HELP kvoril_host_cpus"), std::string::npos);
  std::size_t up = text.find("# TYPE kvoril_up ");
  ASSERT_NE(up, std::string::npos);
  // The search starts at the family's type line, and both series are matched as one string, so
  // they must be adjacent and in this order.
  EXPECT_NE(text.find("kvoril_up 1\nkvoril_up{role=\"x\"} 2\n", up), std::string::npos) << text;
  std::string hist =
      "# HELP kvoril_query_duration_seconds Statement execution latency in seconds, by type.\n"
      "# TYPE kvoril_query_duration_seconds histogram\n"
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"0.0005\"} 0\n"
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"0.001\"} 0\n"
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"0.0025\"} 1\n";
  // The remaining bounds all show 1 because buckets are cumulative. The whole block is compared as
  // one string, so a missing, extra or reordered bucket fails the test.
  for (std::string_view le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5",
                              "5", "10"})
    hist += "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"" + std::string(le) +
            "\"} 1\n";
  hist +=
      "kvoril_query_duration_seconds_bucket{type=\"select\",le=\"+Inf\"} 2\n"
      "kvoril_query_duration_seconds_sum{type=\"select\"} 12.002\n"
      "kvoril_query_duration_seconds_count{type=\"select\"} 2\n";
  EXPECT_NE(text.find(hist), std::string::npos) << text;
  // Families come in byte order, and a render changes nothing.
  EXPECT_LT(text.find("kvoril_host_cpus"), text.find("kvoril_query_duration"));
  EXPECT_LT(text.find("kvoril_query_duration"), text.find("# TYPE kvoril_up "));
  EXPECT_EQ(render(m), text);
  // No blank line may separate families, and the last line must end in a newline too.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with('\n'));
}

}  // namespace
}  // namespace kvoril_server::metrics

#include "kvoril_server/lifecycle/run.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/rest/server.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/stats.h"

namespace kvoril_server::metrics {
namespace {

// Start-up sets four gauge families with one series each. Every family takes three lines, help,
// type and sample, which makes twelve in all.
TEST(Exposition, StartUpRegistryRendersFourBlocks) {
  Metrics m;
  set_start_gauges(m, "127.0.0.1:7070", kvoril_config::NodeRole::Member);
  std::string text = render(m);
  std::vector<std::string> lines;
  for (std::size_t i = 0, j; i < text.size(); i = j + 1) {
    // The split depends on the text ending in a newline, since each step continues just past the
    // one it found.
    j = text.find('\n', i);
    lines.push_back(text.substr(i, j - i));
  }
  ASSERT_EQ(lines.size(), 12u) << text;
  const char* families[] = {"kvoril_build_info", "kvoril_node_info", "kvoril_start_time_seconds",
                            "kvoril_up"};
  for (std::size_t b = 0; b < 4; ++b) {
    std::string f = families[b];
    EXPECT_TRUE(lines[3 * b].starts_with("# HELP " + f + " ")) << lines[3 * b];
    EXPECT_EQ(lines[3 * b + 1], "# TYPE " + f + " gauge");
    // A sample may have labels or none, so its name is followed by either a brace or a space.
    EXPECT_TRUE(lines[3 * b + 2].starts_with(f + " ") || lines[3 * b + 2].starts_with(f + "{"))
        << lines[3 * b + 2];
  }
  EXPECT_EQ(lines[5], "kvoril_node_info{node_id=\"127.0.0.1:7070\",role=\"member\"} 1");
  EXPECT_EQ(lines[11], "kvoril_up 1");
}

TEST(Exposition, RuntimeCollectorSetsUptimeAndHidesTheVersionOnRequest) {
  // The time lives behind a shared pointer because the clock function is moved into the context;
  // the test can still advance the time it reads.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  shared::ContextOptions options;
  options.clock = [now] { return *now; };
  // The process id in the path keeps test processes running side by side out of each other's
  // directory.
  auto db = kvoril_engine::exec::Database::open_with_options(
      std::filesystem::temp_directory_path() / ("kv_collect_" + std::to_string(::getpid())), {});
  ASSERT_TRUE(db);
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  ASSERT_TRUE(auth);
  shared::Context ctx(shared::Backend::local(std::move(*db)), std::move(*auth), std::move(options));
  set_start_gauges(ctx.metrics(), "n", kvoril_config::NodeRole::Member);
  *now += std::chrono::milliseconds(61500);
  shared::collect_runtime_metrics(ctx);
  // 61500 ms have passed on the injected clock, and uptime is cut to whole seconds: 61, not 62.
  EXPECT_EQ(ctx.metrics().get("kvoril_uptime_seconds"), 61u);
  std::string shown = render(ctx.metrics());
  EXPECT_NE(shown.find("kvoril_build_info{version=\"0.196.8\""), std::string::npos) << shown;
  // The setting is changed on a live context, so the next collection has to pick it up without a
  // restart.
  ctx.config_lock().write()->server.version_disclosure = false;
  shared::collect_runtime_metrics(ctx);
  std::string hidden = render(ctx.metrics());
  // The version must be gone from the entire text. This fails if the collector adds the blank
  // series but leaves the earlier one beside it.
  EXPECT_EQ(hidden.find("0.196.8"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("kvoril_build_info{version=\"\",git_sha=\"\",compiler=\"\"} 1"),
            std::string::npos)
      << hidden;

  // The status refresher runs at once and then once per ten-second pause.
  int refreshed = 0;
  std::vector<std::chrono::seconds> pauses;
  shared::refresh_status_periodically(
      ctx, [&](shared::Context&) { ++refreshed; },
      [&](std::chrono::seconds d) {
        pauses.push_back(d);
        // Returning false ends the loop. The third pause is recorded and then returns false, so
        // three refreshes are matched by three pauses.
        return pauses.size() < 3;
      });
  EXPECT_EQ(refreshed, 3);
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(3, std::chrono::seconds(10)));
  // Standalone there is nothing to cache.
  shared::refresh_status_cache(ctx);
  EXPECT_FALSE(ctx.status().read()->refreshed_at);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("kv_collect_" + std::to_string(::getpid())));
}

// Time writers spent delayed and stopped is summed over every engine into two counters.
TEST(Exposition, RuntimeCollectorReportsWriterDelaysAndStops) {
  // The setup makes writes pile up on purpose, so that both kinds of waiting occur without any
  // real load.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kv_collect_writes_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since old data would change
  // how the writes behave.
  std::filesystem::remove_all(dir);
  kvoril_storage::engine::EngineOptions o;
  o.flush_threshold_bytes = 1;  // every write freezes the memtable; nothing flushes it
  o.l0_trigger = 100;
  // A pacing clock that stands still: each delayed write waits for the one before it. A driver
  // is attached, as the server's flush thread is, so lagging writes are delayed.
  o.write_pacing = std::make_shared<kvoril_storage::engine::WritePacing>(
      [] { return std::uint64_t{1'000'000}; }, [](std::uint64_t) {});
  // Held in a local so that it lives until the test ends, past all the writes.
  const auto driver = o.write_pacing->attach_driver();
  auto db = kvoril_engine::exec::Database::open_with_options(dir, o);
  ASSERT_TRUE(db);
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  ASSERT_TRUE(auth);
  shared::Context ctx(shared::Backend::local(std::move(*db)), std::move(*auth), {});
  std::uint64_t delayed = 0, stopped = 0;
  {
    // The write lock is held for this inner block only and is released before the collector runs.
    auto guard = ctx.backend().as_local()->lock().write();
    auto st = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
    ASSERT_TRUE(st);
    ASSERT_TRUE((**guard).execute_statement(std::move(*st)));
    auto& t = *(**guard).table_engines().at("t");
    // The third and fourth writes meet two and three frozen memtables and wait; the fifth meets
    // four and flushes them itself.
    const std::string big(1 << 20, 'v');
    for (int i = 0; i < 5; ++i) {
      // Keys and timestamps both rise with i, so the five writes are distinct entries: k0 at 100
      // up to k4 at 104.
      std::string k = "k" + std::to_string(i);
      ASSERT_TRUE(t.append_buffered(kvoril_engine::exec::Bytes(k.begin(), k.end()),
                                    kvoril_storage::Hlc{100 + std::uint64_t(i), 0},
                                    kvoril_engine::exec::Bytes(big.begin(), big.end())));
    }
    // Without these two checks the comparison of totals further down could pass with zero on both
    // sides.
    EXPECT_GT(t.stats().write_delayed_micros, 0u);
    EXPECT_GT(t.stats().write_stopped_micros, 0u);
    // Index engines are added as well as table engines, because the counters cover both kinds.
    for (const auto* engines : {&(**guard).table_engines(), &(**guard).index_engines()}) {
      for (const auto& [name, e] : *engines) {
        delayed += e->stats().write_delayed_micros;
        stopped += e->stats().write_stopped_micros;
      }
    }
  }
  shared::collect_runtime_metrics(ctx);
  // An exact match is possible because no write happens between the summing above and the
  // collection.
  EXPECT_EQ(ctx.metrics().get("kvoril_storage_write_delayed_us_total"), delayed);
  EXPECT_EQ(ctx.metrics().get("kvoril_storage_write_stopped_us_total"), stopped);
  const std::string shown = render(ctx.metrics());
  for (const char* family :
       {"kvoril_storage_write_delayed_us_total", "kvoril_storage_write_stopped_us_total"}) {
    EXPECT_NE(shown.find(std::string("# TYPE ") + family + " counter"), std::string::npos) << family;
    // The help text is matched only by its opening words, so the rest of its wording can change
    // freely.
    EXPECT_NE(shown.find(std::string("# HELP ") + family + " Time writers"), std::string::npos)
        << family;
  }
  std::filesystem::remove_all(dir);
}

// Under pressure both numbers are halved with integer division, but the rate never drops from 1 to
// 0 while the burst may. So 2/7 becomes 1/3, and 1/1 becomes 1/0. Without pressure both pass
// through unchanged.
TEST(Exposition, ConnectionAllowanceHalvesUnderMemoryPressure) {
  struct Case {
    std::uint64_t rate, burst;
    bool pressure;
    std::uint64_t want_rate, want_burst;
  } cases[] = {
      {100, 50, false, 100, 50}, {100, 50, true, 50, 25}, {1, 1, true, 1, 0},
      {3, 0, true, 1, 0},        {2, 7, true, 1, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rest::gate_allowance(c.rate, c.burst, c.pressure),
              std::pair(c.want_rate, c.want_burst))
        << c.rate << "/" << c.burst << " " << c.pressure;
}

}  // namespace
}  // namespace kvoril_server::metrics
