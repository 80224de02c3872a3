// RERANK through the session entry and the HTTP reranker, against the test inference service:
// what the service is sent, how its scores order the rows, and that it is called after the read
// side of the database lock is released, so other clients go on while it answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "kvoril_server/rest/fake_inference_testing.h"
#include "kvoril_server/rest/inference.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server {
namespace {

using fake_inference::Action;
using fake_inference::FakeInference;
using fake_inference::Kind;
using testing::run_text;
using Clock = std::chrono::steady_clock;

// 5000 bytes: 3998 ASCII bytes, then three-byte characters, so byte 4000 is inside one.
std::string long_body() {
  std::string body = "owl " + std::string(3994, 'o');
  while (body.size() < 5000) body += "\xE2\x82\xAC";
  return body;
}

struct RerankRead : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx = testing::make_context(dir.path);
  FakeInference fake{4};

  std::string sql(std::string_view text) { return run_text(*ctx, "admin", text); }
  void SetUp() override {
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
    // 'fox' ranks 1, 2, 3 by relevance; row 4 has no title.
    ASSERT_EQ(sql("INSERT INTO docs (id, title, body, emb) VALUES "
                  "(1, 'one', 'fox fox', [1, 0]), "
                  "(2, 'two', 'a fox and a dog', [0, 1]), "
                  "(3, 'three', 'a fox was seen near the river bank today', [1, 1]), "
                  "(4, NULL, 'a cat', [0.5, 0])"),
              "affected 4");
    ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (9, '" + long_body() + "')"), "affected 1");
    // Reads see the search index as of its last commit: every row is in before it is built.
    ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body)"), "ok");
    ASSERT_EQ(sql("CREATE VECTOR INDEX v ON docs (emb) DIM 2 USING l2"), "ok");
  }
  void install(std::shared_ptr<const kvoril_engine::embed::Reranker> reranker) {
    auto guard = ctx->backend().as_local()->lock().write();
    (**guard).set_reranker(std::move(reranker));
  }
  void install() {
    kvoril_config::InferenceConfig c;
    c.url = fake.embed_url();
    c.rerank_url = fake.rerank_url();
    c.dim = fake.dim();
    c.timeout_secs = 10;
    auto reranker = rerank_http::HttpReranker::from_config(c);
    ASSERT_TRUE(reranker);
    install(std::make_shared<rerank_http::HttpReranker>(std::move(*reranker)));
  }
  void ok(std::string_view text) {
    const std::string out = sql(text);
    EXPECT_NE(out.rfind("error", 0), 0u) << text << ": " << out;
  }
  std::vector<std::string> last_texts() {
    auto reranks = fake.requests(Kind::Rerank);
    return reranks.empty() ? std::vector<std::string>{} : reranks.back().texts;
  }
};

// The HTTP client scores a document the service leaves out 0, so a short answer comes only from
// a reranker of another kind.
class ShortReranker final : public kvoril_engine::embed::Reranker {
 public:
  std::string debug_string() const override { return "ShortReranker"; }
  std::expected<std::vector<float>, kvoril_engine::EngineError> rerank(
      const std::string&, const std::string&,
      const std::vector<std::string>& documents) const override {
    return std::vector<float>(documents.size() - 1, 1.0f);
  }
};

constexpr std::string_view kFox = "SELECT id FROM docs WHERE MATCH(body, 'fox') RERANK";

TEST_F(RerankRead, OrdersRowsByTheServiceScores) {
  ASSERT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 10"),
            "id=1;id=2;id=3");
  EXPECT_EQ(sql(kFox),
            "error: unsupported: RERANK needs a rerank provider ([inference] rerank_url)");
  install();
  struct Case {
    std::vector<float> scores;
    std::string sql_tail;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{0.1f, 0.9f, 0.5f}, "", "id=2;id=3;id=1"},
           {{0.1f, 0.9f, 0.5f}, " LIMIT 1 OFFSET 1", "id=3"},
           {{1, 1, 1}, "", "id=1;id=2;id=3"},  // equal scores keep the search order
           {{0.5f, -1, 0.5f}, "", "id=1;id=3;id=2"},
       }) {
    fake.add_rule({Kind::Rerank, "", Action{.scores = c.scores}, 1});
    EXPECT_EQ(sql(std::string(kFox) + c.sql_tail), c.want) << c.sql_tail;
  }
  EXPECT_EQ(fake.requests(Kind::Rerank).back().query, "fox");

  fake.add_rule({Kind::Rerank, "", Action{.status = 500}, 1});
  EXPECT_EQ(sql(kFox).rfind("error: ", 0), 0u);
  const std::string two = sql(std::string(kFox) + " WITH 'm9' QUERY 'q' TOP 2");
  EXPECT_EQ(std::count(two.begin(), two.end(), ';'), 1) << two;
  const auto last = fake.requests(Kind::Rerank).back();
  EXPECT_EQ(last.model, "m9");
  EXPECT_EQ(last.query, "q");
  EXPECT_EQ(last.texts.size(), 2u);

  install(std::make_shared<ShortReranker>());
  EXPECT_EQ(sql(kFox), "error: type error: reranker returned 2 scores for 3 documents");
}

TEST_F(RerankRead, SendsEachRowsFieldsCutToTheLimit) {
  install();
  // The search's fields, joined by a line feed; a missing field leaves the other alone.
  ok("SELECT id FROM docs WHERE MATCH(body, 'cat') OR MATCH(title, 'one') RERANK");
  auto texts = last_texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a cat", "fox fox\none"}));
  // A column no row has: one blank each.
  ok("SELECT id FROM docs WHERE MATCH(body, 'fox') RERANK ON note QUERY 'q'");
  EXPECT_EQ(last_texts(), (std::vector<std::string>(3, " ")));

  const std::string body = long_body();
  ASSERT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'owl') RERANK ON body"), "id=9");
  texts = last_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], body.substr(0, 3998));
  EXPECT_TRUE(base::is_valid_utf8(texts[0]));
}

TEST_F(RerankRead, HybridRerankKeepsTheCap) {
  install();
  const std::string hybrid =
      "SELECT id FROM docs NEAREST (emb, [1, 0], 2) WHERE MATCH(body, 'fox') RANK BY RRF RERANK "
      "ON title TOP ";
  EXPECT_EQ(sql(hybrid + "1001"), "error: resource limit: RERANK TOP is capped at 1000 candidates");
  EXPECT_EQ(sql(std::string(kFox) + " TOP 1001"),
            "error: resource limit: RERANK TOP is capped at 1000 candidates");
  // Fused: 1 (first in both legs), then 2 (text leg) and 4 (vector leg) tied, by key; the
  // service reverses them. Row 4 has no title.
  fake.add_rule({Kind::Rerank, "", Action{.scores = std::vector<float>{0, 1, 2}}, 1});
  EXPECT_EQ(sql(hybrid + "1000"), "id=4;id=2;id=1");
  EXPECT_EQ(last_texts(), (std::vector<std::string>{"one", "two", " "}));
}

// Scores every document 1 and notes each call made while some side of the lock was held.
class LockProbeReranker final : public kvoril_engine::embed::Reranker {
 public:
  explicit LockProbeReranker(shared::Context& ctx) : ctx_(ctx) {}
  std::string debug_string() const override { return "LockProbeReranker"; }
  std::expected<std::vector<float>, kvoril_engine::EngineError> rerank(
      const std::string&, const std::string&,
      const std::vector<std::string>& documents) const override {
    ++calls;
    auto free = ctx_.backend().as_local()->lock().write_now();
    if (!free || !*free) ++under_lock;
    return std::vector<float>(documents.size(), 1.0f);
  }
  mutable int calls = 0;
  mutable int under_lock = 0;

 private:
  shared::Context& ctx_;
};

TEST_F(RerankRead, AStatementOfAnOpenTransactionReranksWithTheLockFree) {
  auto probe = std::make_shared<LockProbeReranker>(*ctx);
  install(probe);
  std::string db = "default";
  shared::ConnTxn txn;
  auto run_in = [&](std::string_view text) {
    return testing::text_of(shared::execute_session_statement_via(
        *ctx, "admin", db, std::string(text), kvoril_sql::parser::parse(text),
        shared::kConsistencyUnset, "driver", &txn));
  };
  EXPECT_EQ(sql(kFox), "id=1;id=2;id=3");
  ASSERT_EQ(run_in("BEGIN").rfind("error", 0), std::string::npos);
  EXPECT_EQ(run_in(kFox), "id=1;id=2;id=3");
  EXPECT_EQ(run_in("COMMIT").rfind("error", 0), std::string::npos);
  EXPECT_EQ(probe->calls, 2);
  EXPECT_EQ(probe->under_lock, 0);
}

TEST_F(RerankRead, OtherClientsGoOnWhileTheServiceStalls) {
  install();
  fake.add_rule({Kind::Rerank, "",
                 Action{.stall = std::chrono::seconds(5), .scores = std::vector<float>{0, 1, 2}},
                 1});
  std::string reranked;
  std::thread slow([&] { reranked = sql(kFox); });
  const bool started = fake.wait_for_requests(Kind::Rerank, 1, std::chrono::seconds(5));
  EXPECT_TRUE(started);
  for (const char* statement :
       {"SELECT id FROM docs WHERE id = 4", "INSERT INTO docs (id, body) VALUES (5, 'an owl')",
        "SELECT id FROM docs WHERE MATCH(body, 'cat')",
        "UPDATE docs SET title = 'four' WHERE id = 4"}) {
    if (!started) break;
    const auto start = Clock::now();
    const std::string out = sql(statement);
    const auto took = Clock::now() - start;
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << statement << ": " << out;
    EXPECT_LT(took, std::chrono::milliseconds(200)) << statement;
  }
  slow.join();
  EXPECT_EQ(reranked, "id=3;id=2;id=1");
}

}  // namespace
}  // namespace kvoril_server
