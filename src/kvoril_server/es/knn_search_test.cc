// _search in kNN/retriever mode over a real standalone database with a vector index: the hits
// are the engine's nearest rows, scored from their distance, and the parts of the body that only
// a plain search reads (query, sort, explain, the count) stay out of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kvoril_server/es/endpoints.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/es/es_test_fixture.h"

namespace kvoril_server::es {
namespace {

namespace msg = kvoril_proto::message;

struct KnnSearch : testing_fixture::EsDatabase {

  void SetUp() override {
    sql("CREATE TABLE pts (PRIMARY KEY (id))");
    // Row i sits at (i, 0): its squared distance to (x, 0) is (i - x)^2.
    for (int i = 1; i <= 20; ++i)
      sql("INSERT INTO pts (id, emb, body, n) VALUES (" + std::to_string(i) + ", [" +
          std::to_string(i) + ", 0], 'point " + std::string(i % 2 ? "odd" : "even") + "', " +
          std::to_string(i % 3) + ")");
    sql("CREATE SEARCH INDEX pts_s ON pts (body)");
    sql("CREATE VECTOR INDEX pts_v ON pts (emb) DIM 2 USING l2");
  }
  Json answer(std::string_view body) {
    auto o = search(ctx, admin, "pts", body);
    EXPECT_TRUE(o) << body << ": " << (o ? "" : o.error());
    if (!o) return Json();
    EXPECT_EQ(o->first, 200) << body;
    return o->second;
  }
  static std::vector<std::string> ids(const Json& a) {
    std::vector<std::string> out;
    if (const Json* hits = a.find("hits"))
      for (const Json& h : *hits->find("hits")->as_array())
        out.push_back(h.find("_id")->is_string() ? *h.find("_id")->as_string() : "null");
    return out;
  }
};

TEST_F(KnnSearch, HitsAreTheNearestRowsScoredFromTheirDistance) {
  const Json a = answer(R"({"knn": {"field": "emb", "query_vector": [7.25, 0], "k": 4},
                            "query": {"term": {"n": 99}}, "sort": ["id"], "explain": true})");
  EXPECT_EQ(ids(a), (std::vector<std::string>{"7", "8", "6", "9"}));
  const auto& hits = *a.find("hits")->find("hits")->as_array();
  for (const Json& h : hits) {
    const double d = *h.find("_source")->find("_distance")->as_f64();
    const double id = std::stod(*h.find("_id")->as_string());
    EXPECT_NEAR(d, (id - 7.25) * (id - 7.25), 1e-4);
    EXPECT_DOUBLE_EQ(*h.find("_score")->as_f64(), 1.0 / (d + 1.0));
    EXPECT_EQ(h.find("sort"), nullptr);
    EXPECT_EQ(h.find("_explanation"), nullptr);
  }
  EXPECT_EQ(*a.find("hits")->find("max_score"), *hits.front().find("_score"));
  EXPECT_EQ(base::json::to_string_compact(*a.find("hits")->find("total")),
            R"({"relation":"eq","value":4})");

  // An exact hit scores 1; the total is what came back, never the table's count.
  const Json exact = answer(R"({"retriever": {"knn": {"field": "emb", "query_vector": [3, 0],
                                "k": 10, "filter": {"term": {"n": 0}}}}, "size": 2})");
  EXPECT_EQ(ids(exact), (std::vector<std::string>{"3", "6"}));
  EXPECT_EQ(*exact.find("hits")->find("hits")->as_array()->front().find("_score"), Json(1.0));
  EXPECT_EQ(*exact.find("hits")->find("total")->find("value"), Json(2));
  // Beside a top-level knn the retriever is not read at all, not even refused.
  const Json knn_wins = answer(R"({"knn": {"field": "emb", "query_vector": [3.2, 0], "k": 2},
                               "retriever": {"standard": {"query": {"match_all": {}}}}})");
  EXPECT_EQ(ids(knn_wins), (std::vector<std::string>{"3", "4"}));
  const Json none = answer(R"({"knn": {"field": "emb", "query_vector": [3, 0]}, "size": 0})");
  EXPECT_EQ(base::json::to_string_compact(*none.find("hits")),
            R"({"hits":[],"max_score":null,"total":{"relation":"eq","value":0}})");

  // Fusion: the five odd rows in both legs come first, then the rest of either leg.
  const Json fused = answer(R"({"retriever": {"rrf": {"retrievers": [
      {"standard": {"query": {"match": {"body": "odd"}}}},
      {"knn": {"field": "emb", "query_vector": [20, 0], "k": 10}}]}}, "size": 20})");
  std::vector<std::string> fused_ids = ids(fused);
  ASSERT_EQ(fused_ids.size(), 15u);
  std::vector<std::string> both(fused_ids.begin(), fused_ids.begin() + 5);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"11", "13", "15", "17", "19"}));
  double last = 1e9;
  for (const Json& h : *fused.find("hits")->find("hits")->as_array()) {
    const double s = *h.find("_score")->as_f64();
    EXPECT_LE(s, last);
    EXPECT_GT(s, 0.0);
    EXPECT_EQ(h.find("_source")->find("_rrf_score"), nullptr);
    last = s;
  }
}

TEST_F(KnnSearch, EngineRefusalsReachTheClient) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"knn": {"field": "emb", "query_vector": [1, 0], "k": 0}})",
       "NEAREST k must be a positive integer"},
      {R"({"retriever": {"rrf": {"retrievers": [{"knn": {"field": "emb", "query_vector": [1, 0]}}]}}})",
       "RANK BY RRF requires a MATCH()/SEARCH() predicate in WHERE (the text leg)"},
      {R"({"retriever": {"text_similarity_reranker": {"retriever": {"standard": {"query":
           {"match": {"body": "odd"}}}}, "rank_window_size": 1001}}})",
       "RERANK TOP"},
      {R"({"retriever": {"text_similarity_reranker": {"retriever": {"standard": {"query":
           {"match": {"body": "odd"}}}}}}})",
       "RERANK needs a rerank provider ([inference] rerank_url)"},
      {R"({"knn": {"field": "emb", "query_vector": [1, 0]}, "search_after": [1], "sort": ["id"]})",
       "search_after is not supported with knn/retriever queries"},
      {R"({"knn": {"field": "emb", "text": "near one"}})", "EMBED"},
  };
  for (const auto& [body, want] : cases) {
    auto o = search(ctx, admin, "pts", body);
    ASSERT_FALSE(o) << body;
    EXPECT_NE(o.error().find(want), std::string::npos) << body << ": " << o.error();
  }
}

}  // namespace
}  // namespace kvoril_server::es
