// The test inference service speaks what the HTTP clients send and read, and its rules change
// exactly the requests they match.
#include <gtest/gtest.h>

#include <cmath>

#include "kvoril_server/rest/fake_inference_testing.h"
#include "kvoril_server/rest/inference.h"

namespace kvoril_server::fake_inference {
namespace {

using embed_http::HttpEmbedder;
using rerank_http::HttpReranker;

// Points both clients at the fake's own URLs and takes the vector length from it, so the
// configured dim and the vectors of a healthy answer agree.
kvoril_config::InferenceConfig settings(const FakeInference& f) {
  kvoril_config::InferenceConfig c;
  c.url = f.embed_url();
  c.rerank_url = f.rerank_url();
  c.dim = f.dim();
  c.model = "m1";
  c.timeout_secs = 5;
  return c;
}

TEST(FakeInference, AnswersTheClientsAndFollowsItsRules) {
  FakeInference fake(4);
  auto embedder = HttpEmbedder::from_config(settings(fake));
  auto reranker = HttpReranker::from_config(settings(fake));
  ASSERT_TRUE(embedder && reranker);

  auto healthy = embedder->embed({"alpha", "beta"});
  ASSERT_TRUE(healthy) << healthy.error().to_string();
  ASSERT_EQ(healthy->size(), 2u);
  EXPECT_EQ((*healthy)[0], FakeInference::vector_of("alpha", 4));
  EXPECT_EQ((*healthy)[1], FakeInference::vector_of("beta", 4));
  EXPECT_NE((*healthy)[0], (*healthy)[1]);
  double norm = 0;
  for (float x : (*healthy)[0]) norm += double{x} * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);

  // Rules match on a substring of the request body, so the embedded text itself picks the scripted
  // answer. A times of 1 is used up by the first match.
  fake.add_rule({Kind::Embed, "fails", Action{.status = 500}, 1});
  fake.add_rule({Kind::Embed, "short", Action{.count = 1}, -1});
  fake.add_rule({Kind::Embed, "wide", Action{.dim = 6}, -1});
  auto failed = embedder->embed({"fails"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("HTTP 500"), std::string::npos)
      << failed.error().to_string();
  EXPECT_TRUE(embedder->embed({"fails"}));  // the rule answered its one request
  // Two texts go out and the rule's count of 1 sends one vector back, which the client must refuse
  // because a text would be left without its vector.
  EXPECT_FALSE(embedder->embed({"short", "x"}));
  auto wide = embedder->embed({"wide"});
  ASSERT_TRUE(wide);
  // The client is configured for 4 floats yet hands on the 6 it was sent.
  EXPECT_EQ(wide->at(0).size(), 6u);

  fake.add_rule({Kind::Rerank, "", Action{.scores = std::vector<float>{0.25f, 0.75f}}, 1});
  auto scored = reranker->rerank("", "q", {"d1", "d2"});
  ASSERT_TRUE(scored) << scored.error().to_string();
  EXPECT_EQ(*scored, (std::vector<float>{0.25f, 0.75f}));
  // The one-shot rule above is spent, so the scorer decides: the document lengths 3 and 1 become
  // the scores.
  fake.set_scorer([](const std::string&, const std::string& d) { return float(d.size()); });
  EXPECT_EQ(*reranker->rerank("m2", "q", {"abc", "a"}), (std::vector<float>{3.0f, 1.0f}));

  fake.add_rule({Kind::Embed, "slow", Action{.stall = std::chrono::milliseconds(300)}, 1});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(embedder->embed({"slow"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  auto reranks = fake.requests(Kind::Rerank);
  ASSERT_EQ(reranks.size(), 2u);
  EXPECT_EQ(reranks[1].query, "q");
  EXPECT_EQ(reranks[1].model, "m2");
  EXPECT_EQ(reranks[1].texts, (std::vector<std::string>{"abc", "a"}));
  // The text "fails" is listed twice because a request is recorded before its answer is made,
  // scripted failure included. A retry inside the client would add a third.
  EXPECT_EQ(fake.embedded_texts(), (std::vector<std::string>{"alpha", "beta", "fails", "fails",
                                                             "short", "x", "wide", "slow"}));
  EXPECT_NE(fake.requests(Kind::Embed)[0].body.find("\"model\":\"m1\""), std::string::npos);
}

}  // namespace
}  // namespace kvoril_server::fake_inference
