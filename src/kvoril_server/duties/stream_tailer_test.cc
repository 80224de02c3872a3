// The change-stream tailer over a real database and a recording broker: payloads, batches, lag,
// the jump to the end, first sightings, the positions file and the loop's pauses.

#include "kvoril_server/duties/stream_tailer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::streams {
namespace {

using kvoril_server::testing::run_text;

struct RecordingBroker final : shared::Broker {
  std::vector<std::pair<std::string, std::string>> published;
  std::size_t subscriber_count = 0;
  void publish(std::string_view topic, kvoril_storage::SharedBytes payload) override {
    published.emplace_back(std::string(topic), std::string(payload.as_string_view()));
  }
  std::size_t subscribers(std::string_view) override { return subscriber_count; }
};

struct StreamTailerTest : ::testing::Test {
  kvoril_server::testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx = kvoril_server::testing::make_context(dir.path);
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  Tailer tailer{std::make_shared<base::Mutex<PositionMap>>("stream tail positions"), std::nullopt};
  std::vector<std::string> logged;

  void SetUp() override {
    ASSERT_TRUE(ctx->backend().set_stream_stats(std::make_shared<TailStats>(tailer.positions)));
  }

  std::string run(std::string_view sql) { return run_text(*ctx, "admin", sql); }
  void ok(std::string_view sql) { ASSERT_EQ(run(sql), "ok") << sql; }
  void insert(std::string_view table, int from, int to) {
    for (int i = from; i <= to; i += 1000) {
      std::string sql = "INSERT INTO " + std::string(table) + " (id, total) VALUES ";
      for (int k = i; k <= std::min(to, i + 999); ++k) {
        sql += (k > i ? ",('" : "('") + std::to_string(1000000 + k) + "', 1)";
      }
      ASSERT_TRUE(run(sql).starts_with("affected ")) << sql.substr(0, 80);
    }
  }
  std::expected<bool, std::string> pass() {
    return tick(*ctx, tailer, [this](const std::string& l) { logged.push_back(l); });
  }
  TailPosition position(const std::string& stream) { return (*tailer.positions->lock())[stream]; }
  std::string file() {
    std::ifstream in(dir.path / "data" / "stream_tail.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(StreamTailerTest, PublishesEachNewEventOnceWithItsPayload) {
  ASSERT_TRUE(ctx->broker_cell().set(broker));
  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  ok("CREATE STREAM s ON orders WHEN (total > 0)");
  insert("orders", 1, 2);
  broker->subscriber_count = 2;
  // Present at start and missing from the file: resumes at the end, publishes nothing yet.
  ASSERT_EQ(pass(), true);
  EXPECT_TRUE(broker->published.empty());
  const std::string end = position("s").last_id;
  EXPECT_FALSE(end.empty());
  insert("orders", 3, 3);
  ASSERT_EQ(pass(), true);
  ASSERT_EQ(broker->published.size(), 1U);
  const auto& [topic, payload] = broker->published[0];
  EXPECT_EQ(topic, "$stream/default/s");
  const auto parsed = nlohmann::ordered_json::parse(payload);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"doc", "id", "k", "op", "ts"}));
  EXPECT_EQ(parsed["op"], "put");
  EXPECT_EQ(parsed["doc"]["id"], "1000003");
  EXPECT_EQ(parsed["doc"]["total"], 1);
  EXPECT_EQ(payload.find(' '), std::string::npos) << payload;
  EXPECT_GT(parsed["id"].get<std::string>(), end);
  EXPECT_EQ(position("s"), (TailPosition{parsed["id"].get<std::string>(), 0, 2}));
  EXPECT_EQ(file(), "{\"s\":" + nlohmann::json(parsed["id"]).dump() + "}");
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(broker->published.size(), 1U);
}

TEST_F(StreamTailerTest, BatchesLagAndTheJumpToTheEnd) {
  ASSERT_TRUE(ctx->broker_cell().set(broker));
  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  ok("CREATE STREAM s ON orders WHEN (total > 0)");
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(position("s").last_id, "");
  insert("orders", 1, 300);
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(broker->published.size(), 256U);
  EXPECT_EQ(position("s").lag, 44U);
  EXPECT_EQ(run("SHOW STREAMS"), "name=s,table=orders,predicate=total > 0,consumers=0,lag=44");
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(broker->published.size(), 300U);
  EXPECT_EQ(position("s").lag, 0U);

  // Exactly 10000 behind is read; 10001 jumps to the end with the line.
  ok("CREATE TABLE big (PRIMARY KEY (id))");
  ok("CREATE STREAM a ON big WHEN (total > 0)");
  ok("CREATE STREAM b ON big WHEN (total > 0)");
  ASSERT_EQ(pass(), true);
  insert("big", 1, 1);
  const std::string first = run("SELECT id FROM _stream_a").substr(3);
  (*tailer.positions->lock())["a"].last_id = first;
  insert("big", 2, 10001);
  broker->published.clear();
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(broker->published.size(), 256U + 0U);
  EXPECT_EQ(position("a").lag, 10000U - 256U);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "kvoril: stream b tail is 10001 events behind; skipping to the end "
                        "(replay from the log if you need them)"}));
  EXPECT_EQ(position("b").last_id,
            run("SELECT id FROM _stream_b ORDER BY id DESC LIMIT 1").substr(3));
}

TEST_F(StreamTailerTest, QuotesBackfillsAndDatabases) {
  ASSERT_TRUE(ctx->broker_cell().set(broker));
  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  insert("orders", 1, 3);
  ASSERT_EQ(pass(), false);
  // Created while the tailer runs: its backfill is published from the first event.
  ok("CREATE STREAM e ON orders WHEN (total > 0) WITH (start = 'earliest')");
  ASSERT_EQ(pass(), true);
  ASSERT_EQ(pass(), true);
  ASSERT_EQ(broker->published.size(), 3U);
  EXPECT_NE(broker->published[0].second.find("\"doc\":{\"id\":\"1000001\""), std::string::npos);
  // A position holding a quote and a stream name holding one read correctly.
  (*tailer.positions->lock())["e"].last_id = "it's";
  ok("CREATE STREAM \"q'x\" ON orders WHEN (total > 0)");
  ASSERT_EQ(pass(), true) << logged.size();
  insert("orders", 4, 4);
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(position("q'x").lag, 0U);
  EXPECT_EQ(broker->published.back().first, "$stream/default/q'x");
  // A stream of another database: stored name with the separator, topic with the database.
  ok("CREATE DATABASE shop");
  std::string database = "shop";
  for (const char* sql :
       {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE STREAM s ON t WHEN (total > 0)"}) {
    ASSERT_EQ(kvoril_server::testing::text_of(
                  shared::execute_session_via(*ctx, "admin", database, sql, 3, "rest")),
              "ok");
  }
  ASSERT_EQ(pass(), true);
  ASSERT_EQ(kvoril_server::testing::text_of(shared::execute_session_via(
                *ctx, "admin", database, "INSERT INTO t (id, total) VALUES ('z', 5)", 3, "rest")),
            "affected 1");
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(broker->published.back().first, "$stream/shop/s");
  EXPECT_NE(file().find("\"shop\\u001fs\":"), std::string::npos) << file();
  // A dropped stream loses its position at the next pass.
  ok("DROP STREAM e");
  ASSERT_EQ(pass(), true);
  EXPECT_FALSE((*tailer.positions->lock()).contains("e"));
}

TEST_F(StreamTailerTest, WithoutABrokerEventsAreConsumed) {
  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  ok("CREATE STREAM s ON orders WHEN (total > 0)");
  ASSERT_EQ(pass(), true);
  insert("orders", 1, 5);
  ASSERT_EQ(pass(), true);
  EXPECT_EQ(position("s").last_id,
            run("SELECT id FROM _stream_s ORDER BY id DESC LIMIT 1").substr(3));
  EXPECT_EQ(position("s").consumers, 0U);
}

TEST_F(StreamTailerTest, PositionsFileAndFigures) {
  const std::filesystem::path data = dir.path / "data";
  const PositionMap map = {{"s", {"a'b", 3, 4}}, {"shop\x1fs", {"", 0, 0}}};
  const std::string text = positions_text(map);
  EXPECT_EQ(text, "{\"s\":\"a'b\",\"shop\\u001fs\":\"\"}");
  { std::ofstream(data / "stream_tail.json") << "  " << text << "\n"; }
  const PositionMap loaded = load_positions(data);
  EXPECT_EQ(loaded.at("s"), (TailPosition{"a'b", 0, 0}));
  EXPECT_EQ(loaded.at("shop\x1fs"), (TailPosition{"", 0, 0}));
  for (const char* bad : {"{\"s\":1}", "[]", "{\"s\":\"x\"} x", "", "{\"s\":\"x\""}) {
    std::ofstream(data / "stream_tail.json") << bad;
    EXPECT_TRUE(load_positions(data).empty()) << bad;
  }
  EXPECT_TRUE(load_positions(std::nullopt).empty());
  EXPECT_TRUE(load_positions(data / "missing").empty());

  auto positions = std::make_shared<base::Mutex<PositionMap>>("stream tail positions", map);
  TailStats stats(positions);
  EXPECT_EQ(stats.stats("s").consumers, 4U);
  EXPECT_EQ(stats.stats("s").lag, 3U);
  EXPECT_EQ(stats.stats("nope").lag, 0U);
  EXPECT_TRUE(stats.fmt().starts_with("TailStats { positions: {")) << stats.fmt();
  try {
    auto guard = positions->lock();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(stats.stats("s").consumers, 0U);
}

TEST_F(StreamTailerTest, LoopPausesAndErrors) {
  std::vector<std::chrono::milliseconds> sleeps;
  auto loop = [&](int passes) {
    sleeps.clear();
    tailer_loop(
        *ctx, tailer,
        [&](std::chrono::milliseconds pause) {
          sleeps.push_back(pause);
          return static_cast<int>(sleeps.size()) < passes;
        },
        [&](const std::string& l) { logged.push_back(l); });
  };
  loop(2);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{kIdlePause, kIdlePause}));
  ok("CREATE TABLE orders (PRIMARY KEY (id))");
  ok("CREATE STREAM s ON orders WHEN (total > 0)");
  loop(2);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{kBusyPause, kBusyPause}));
  EXPECT_TRUE(logged.empty());
  try {
    auto guard = tailer.positions->lock();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  loop(1);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{kIdlePause}));
  EXPECT_EQ(logged, (std::vector<std::string>{"kvoril: stream tail: positions poisoned"}));
}

}  // namespace
}  // namespace kvoril_server::streams
