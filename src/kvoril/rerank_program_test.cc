// The real program reranking through an inference service in the test process: the configured
// rerank endpoint orders the rows, and while it stalls other clients' statements go on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/test_temp_dir.h"
#include "kvoril/child_process.h"
#include "kvoril/inference_program_testing.h"
#include "kvoril_driver/client.h"
#include "kvoril_server/rest/fake_inference_testing.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
namespace msg = kvoril_proto::message;
using kvoril_server::fake_inference::Action;
using kvoril_server::fake_inference::FakeInference;
using kvoril_server::fake_inference::Kind;
using Clock = std::chrono::steady_clock;

// "ok", "affected N", "error: …" or the rows' values, blanks between values, ";" between rows.
std::string rerank_run(kvoril_driver::Client& c, const std::string& sql) {
  auto r = c.execute_with(sql, c.consistency);
  if (!r) return "transport: " + r.error().to_string();
  if (const auto* e = std::get_if<msg::Error>(&r->body)) return "error: " + e->message;
  if (const auto* m = std::get_if<msg::Mutation>(&r->body)) {
    return "affected " + std::to_string(m->affected);
  }
  if (const auto* rows = std::get_if<msg::Rows>(&r->body)) {
    std::string out;
    for (const auto& row : rows->rows) {
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i].to_string();
    }
    return out;
  }
  // Any other body, such as the answer to CREATE TABLE, ends up here.
  return "ok";
}

TEST(RerankProgramTest, TheRerankEndpointOrdersRowsAndStallsNoOtherClient) {
  const fs::path dir = base::testing::fresh_dir("kvoril_rerank_program");
  // Declared before the server, so it is destroyed after it: locals go in reverse order.
  FakeInference fake(4);
  testing::InferenceServer s = testing::start_with_inference(dir, fake);
  ASSERT_NE(s.addr, "") << s.child->err();
  auto a = testing::admin_client(s.addr);
  // A second client is needed because the first one will be blocked inside the stalled rerank.
  auto b = testing::admin_client(s.addr);
  ASSERT_EQ(rerank_run(a, "CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(rerank_run(a, "INSERT INTO docs (id, body) VALUES (1, 'fox fox'), (2, 'a fox and a "
                          "dog'), (3, 'a fox was seen near the river bank today')"),
            "affected 3");
  ASSERT_EQ(rerank_run(a, "CREATE SEARCH INDEX s ON docs (body)"), "ok");
  // Score order gives 1;2;3, so a different order further down has to come from the rerank
  // endpoint.
  ASSERT_EQ(rerank_run(a, "SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC "
                          "LIMIT 5"),
            "1;2;3");

  const std::string rerank = "SELECT id FROM docs WHERE MATCH(body, 'fox') RERANK";
  // Scores pair with the texts by position: 0.2 for row 1, 0.1 for row 2 and 0.9 for row 3, so
  // highest first gives 3;1;2.
  fake.add_rule({Kind::Rerank, "", Action{.scores = std::vector<float>{0.2f, 0.1f, 0.9f}}, 1});
  EXPECT_EQ(rerank_run(a, rerank), "3;1;2");
  const auto sent = fake.requests(Kind::Rerank);
  // Fatal on a mismatch, since the next checks index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "fox");
  EXPECT_EQ(sent[0].texts,
            (std::vector<std::string>{"fox fox", "a fox and a dog",
                                      "a fox was seen near the river bank today"}));

  // Rising scores 0, 1, 2 turn the rows round to 3;2;1, which neither earlier query returned, so
  // the late answer shows that these scores were used.
  fake.add_rule({Kind::Rerank, "",
                 Action{.stall = std::chrono::seconds(5), .scores = std::vector<float>{0, 1, 2}},
                 1});
  std::string slow_answer;
  // The thread writes slow_answer and uses client a by reference; leave both alone until the join.
  std::thread slow([&] { slow_answer = rerank_run(a, rerank); });
  // The count includes the earlier rerank, so the second request is the stalled one.
  const bool stalled = fake.wait_for_requests(Kind::Rerank, 2, std::chrono::seconds(5));
  // Not an ASSERT: returning early would destroy a joinable thread, which terminates the process.
  EXPECT_TRUE(stalled);
  for (const char* statement : {"INSERT INTO docs (id, body) VALUES (4, 'an owl')",
                                "SELECT id FROM docs WHERE id = 4",
                                "SELECT id FROM docs WHERE MATCH(body, 'dog')"}) {
    // Without a stall in progress the timings would prove nothing; break still reaches the join.
    if (!stalled) break;
    const auto start = Clock::now();
    const std::string out = rerank_run(b, statement);
    const auto took = Clock::now() - start;
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << statement << ": " << out;
    // The limit is far below the 5 s stall, so a statement that waited for the rerank to finish
    // would exceed it.
    EXPECT_LT(took, std::chrono::milliseconds(200)) << statement;
  }
  // Only after this join may slow_answer be read.
  slow.join();
  EXPECT_EQ(slow_answer, "3;2;1");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvoril
