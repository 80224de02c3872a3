// SELECT * streamed over the real server context: the engine lists the columns `*` stands for,
// so the binary protocol and POST /query both page it in key order; and the lost-event counter
// reaches /metrics.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_server/binary/connection.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/keyset.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/observe/metrics.h"
#include "kvoril_server/rest/keyset_stream.h"
#include "kvoril_server/rest/runtime_metrics.h"
#include "kvoril_server/rest/testing_chunked.h"
#include "kvoril_server/testing/testing_context.h"

namespace kvoril_server::binary {
namespace {

namespace msg = kvoril_proto::message;
using kvoril_types::value::Value;
// An even number, so that both row shapes get exactly kRows / 2 = 50000 rows.
constexpr int kRows = 100000;

// Keeps the HTTP answer in memory. A write takes the whole span, so the code under test meets no
// short writes here.
struct Sink : rest::Writer {
  std::string out;
  rest::IoResult<std::size_t> write_some(std::span<const std::uint8_t> d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  rest::IoResult<void> flush() override { return {}; }
};

TEST(WildcardStream, SelectStarPagesOverBothProtocols) {
  kvoril_server::testing::TestContext f;
  // The deleter does nothing because the fixture owns the context. This pointer and the host built
  // on it are therefore valid only as long as f lives.
  std::shared_ptr<shared::Context> ctx(f.ctx.get(), [](shared::Context*) {});
  auto host = std::make_shared<ContextHost>(ctx);
  std::uint16_t port = testing::start_server(host);
  // Read before the stream starts, so the later check measures a rise of one and does not depend
  // on what was counted earlier.
  const std::uint64_t keyset_before = ctx->metrics().get(kStreamKeyset);
  {
    auto s = testing::RawSession::dial(port, ctx->superuser());
    ASSERT_TRUE(
        std::holds_alternative<msg::Ddl>(s.query("CREATE TABLE t (PRIMARY KEY (id))").body));
    // Even ids hold {a, b}, odd ones {b, c}.
    std::uint32_t shapes[2];
    const char* inserts[2] = {"INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
                              "INSERT INTO t (id, b, c) VALUES (?, ?, ?)"};
    for (int shape = 0; shape < 2; ++shape) {
      auto prepared = s.call({msg::Prepare{inserts[shape]}});
      ASSERT_TRUE(std::holds_alternative<msg::Prepared>(prepared.body));
      shapes[shape] = std::get<msg::Prepared>(prepared.body).id;
    }
    for (int shape = 0; shape < 2; ++shape) {
      msg::ExecuteBatch batch{0, shapes[shape], {}};
      // Ids go up in steps of two from the shape's own number: shape 0 sends (2, 2, -2) as id, a,
      // b, and shape 1 sends (1, 1, -1) as id, b, c.
      for (int i = shape; i < kRows; i += 2)
        batch.rows.push_back({Value::from_int(i), Value::from_int(i), Value::from_int(-i)});
      ASSERT_EQ(s.call({batch}), (msg::Response{msg::Mutation{kRows / 2}}));
    }

    s.send({msg::Stream{0, "SELECT * FROM t"}});
    // The header lists the union of both shapes in alphabetical order, not in the order of the
    // inserts, which puts id last at index 3.
    ASSERT_EQ(s.recv().response, (msg::Response{msg::RowsHeader{{"a", "b", "c", "id"}}}));
    std::size_t rows = 0;
    for (;;) {
      testing::Answer a = s.recv();
      if (std::holds_alternative<msg::RowsEnd>(a.response.body)) break;
      auto* chunk = std::get_if<msg::RowsChunk>(&a.response.body);
      ASSERT_NE(chunk, nullptr) << a.response.debug_string();
      for (const auto& r : chunk->rows) {
        ASSERT_EQ(r.size(), 4u);
        // The id must equal the number of rows seen so far, so a gap, a repeat or a row out of key
        // order fails right where it occurs, also across chunk borders.
        ASSERT_EQ(r[3], Value::from_int(static_cast<std::int64_t>(rows)));
        ++rows;
      }
    }
    EXPECT_EQ(rows, static_cast<std::size_t>(kRows));
    EXPECT_EQ(ctx->metrics().get(kStreamKeyset), keyset_before + 1);
  }

  // POST /query takes the same plan.
  auto parsed = kvoril_sql::parser::parse("SELECT * FROM t");
  // This refers into parsed, which has to outlive both the planning and the run below.
  const auto& select = *std::get_if<kvoril_sql::ast::Select>(&parsed->node);
  auto plan = keyset_lane_plan(*host, ctx->superuser(), "default", select, 1);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->select);
  // The planned select no longer holds the star but the four columns it stands for.
  EXPECT_EQ(plan->select->items.size(), 4u);
  Sink sink;
  bool close = false;
  auto served = rest::run_keyset_rest_stream(sink, *ctx, ctx->superuser(), "default",
                                             "SELECT * FROM t", select, *plan, 1, true, close);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, rest::StreamOutcome::Served);
  auto [body, ended] = rest::testing::dechunk(sink.out);
  ASSERT_TRUE(ended);
  auto json = nlohmann::json::parse(body);
  EXPECT_EQ(json["columns"], nlohmann::json({"a", "b", "c", "id"}));
  EXPECT_EQ(json["rows"].size(), static_cast<std::size_t>(kRows));
  // Row 1 is odd and has no a, so a null stands before b = 1, c = -1 and id = 1. Row 2 is even and
  // lacks c instead.
  EXPECT_EQ(json["rows"][1], nlohmann::json({nullptr, 1, -1, 1}));
  EXPECT_EQ(json["rows"][2], nlohmann::json({2, -2, nullptr, 2}));

  // The server's threads outlive this test while the context dies with f, so the session closed
  // above has to be gone first. The wait ends after 500 x 10 ms = 5 s at the latest.
  for (int i = 0; i < 500 && ctx->binary_connections().load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(WildcardStream, LostEventsReachTheMetrics) {
  kvoril_server::testing::TestContext f;
  // The counter is global to the process and fetch_add returns the old value, hence the + 1. The
  // subtraction at the end restores it for other tests.
  const std::uint64_t lost = kvoril_engine::stream::STREAM_EVENTS_LOST.fetch_add(1) + 1;
  shared::collect_runtime_metrics(*f.ctx);
  EXPECT_EQ(f.ctx->metrics().get("kvoril_stream_events_lost_total"), lost);
  kvoril_engine::stream::STREAM_EVENTS_LOST.fetch_sub(1);
}

}  // namespace
}  // namespace kvoril_server::binary
