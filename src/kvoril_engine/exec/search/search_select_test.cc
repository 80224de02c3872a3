// SELECT with search predicates and RANK BY RRF, through a fake search layer and fake hits.

#include "kvoril_engine/exec/search/search_select.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/testing/read_only_reads.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Array;

// Every WHERE conjunct calling match() is a search query; the rest is the residual filter.
class FakeLayer final : public SearchSqlLayer {
 public:
  PipeResult<SplitFilter> split_search_filter(const Expr* where) const override {
    SplitFilter out;
    if (where == nullptr) return out;
    std::vector<const Expr*> parts;
    std::vector<const Expr*> stack{where};
    while (!stack.empty()) {
      const Expr* e = stack.back();
      stack.pop_back();
      const auto* b = e->get_if<Expr::Binary>();
      if (b != nullptr && b->op == kvoril_sql::ast::BinaryOp::And) {
        stack.push_back(&*b->right);
        stack.push_back(&*b->left);
        continue;
      }
      parts.push_back(e);
    }
    for (const Expr* e : parts) {
      const auto* f = e->get_if<Expr::Func>();
      if (f != nullptr && f->name == "match") {
        out.queries.push_back(SearchQuery(kvoril_fts::query::Match{
            f->args[0].get_if<Expr::Column>()->name, *f->args[1].get_if<Expr::Literal>()->value.get_string()}));
      } else {
        out.residual = out.residual ? Expr::binary(kvoril_sql::ast::BinaryOp::And,
                                                   std::move(*out.residual), *e)
                                    : *e;
      }
    }
    return out;
  }
};

Bytes key(std::int64_t id) { return Value::from_array(Array{Value::from_int(id)}).encode_key(); }

ScoredRow hit(std::int64_t id, float score) {
  Document d;
  d.insert("id", Value::from_int(id));
  d.insert("title", Value::from_string("t" + std::to_string(id)));
  return ScoredRow{key(id), std::move(d), score};
}

class FakeSearch final : public testing::ReadOnlyReads {
 public:
  explicit FakeSearch(const Database& db) : ReadOnlyReads(db) {}
  std::vector<ScoredRow> text_hits;
  std::vector<ScoredRow> vector_hits;
  std::vector<std::optional<std::uint64_t>> limits;
  std::vector<std::size_t> query_counts;

  R<std::vector<ScoredRow>> search(std::string_view, const SearchQuery& query,
                                   std::optional<std::uint64_t> limit, const Expr*,
                                   const std::vector<HighlightRequest>&) override {
    limits.push_back(limit);
    const auto* all = std::get_if<kvoril_fts::query::All>(&query.value());
    query_counts.push_back(all == nullptr ? 1 : all->queries.size());
    return text_hits;
  }
  R<std::vector<ScoredRow>> vector_search(std::string_view, std::string_view,
                                          const std::vector<float>&, std::uint64_t,
                                          const Expr*) override {
    return vector_hits;
  }
  const SearchSqlLayer* search_layer() override { return &layer_; }

 private:
  FakeLayer layer_;
};

class SearchSelect : public ::testing::Test {
 protected:
  SearchSelect() : driver_(testing::fresh_dir("search_select"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
    owned_ = std::make_unique<FakeSearch>(*driver_.db());
  }
  std::expected<result::QueryOutput, EngineError> run_sql(const std::string& sql) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    return run(*st, *owned_);
  }
  testing::ScriptDriver driver_;
  std::unique_ptr<FakeSearch> owned_;
};

TEST_F(SearchSelect, ShapeChecksRefuseInOrder) {
  struct Case {
    const char* sql;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT id FROM t WHERE match(title, 'x') LIMIT ?",
            "type error: unbound parameter (`?`) in LIMIT/OFFSET"},
           {"SELECT id FROM t JOIN u ON t.id = u.id WHERE match(title, 'x')",
            "unsupported: MATCH()/SEARCH() cannot be combined with JOIN or UNION"},
           {"SELECT id FROM t WHERE match(title, 'x') UNION SELECT id FROM u",
            "unsupported: MATCH()/SEARCH() cannot be combined with JOIN or UNION"},
           {"SELECT DISTINCT id FROM t WHERE match(title, 'x')",
            "unsupported: MATCH()/SEARCH() cannot be combined with DISTINCT"},
           {"SELECT id FROM t NEAREST (v, [1, 2], 3) WHERE match(title, 'x')",
            "unsupported: MATCH()/SEARCH() cannot be combined with NEAREST"},
           {"SELECT id, score() FROM t WHERE id > 1",
            "type error: score() is only valid in a query with a MATCH()/SEARCH() predicate"},
           {"SELECT id FROM t WHERE match(title, 'x') ORDER BY score() DESC",
            "unsupported: ORDER BY score() requires LIMIT"},
           {"SELECT id FROM t WHERE match(title, 'x') ORDER BY score() LIMIT 3",
            "unsupported: score() ordering must be exactly ORDER BY score() DESC"},
           {"SELECT id FROM t WHERE match(title, 'x') ORDER BY id, score() DESC LIMIT 3",
            "unsupported: score() ordering must be exactly ORDER BY score() DESC"},
           {"SELECT id FROM t WHERE match(title, 'x') RERANK QUERY 'q' TOP 1001",
            "resource limit: RERANK TOP is capped at 1000 candidates"},
           {"SELECT id FROM t WHERE match(title, 'x') RERANK QUERY 'q' ORDER BY id",
            "unsupported: RERANK results are ordered by the reranker; ORDER BY is not supported"},
           {"SELECT id FROM t WHERE match(title, 'x') RANK BY RRF",
            "unsupported: RANK BY RRF requires a NEAREST (vector) clause"},
           {"SELECT DISTINCT id FROM t NEAREST (v, [1], 3) WHERE match(title, 'x') RANK BY RRF",
            "unsupported: RANK BY RRF cannot be combined with JOIN, UNION, DISTINCT, or GROUP BY"},
           {"SELECT COUNT(*) FROM t NEAREST (v, [1], 3) WHERE match(title, 'x') RANK BY RRF",
            "unsupported: RANK BY RRF cannot be combined with JOIN, UNION, DISTINCT, or GROUP BY"},
           {"SELECT id FROM t NEAREST (v, [1], 3) WHERE match(title, 'x') RANK BY RRF ORDER BY id",
            "unsupported: RANK BY RRF results are ordered by rrf_score(); ORDER BY is not "
            "supported"},
           {"SELECT id FROM t NEAREST (v, [1], 3) WHERE id > 2 RANK BY RRF",
            "type error: RANK BY RRF requires a MATCH()/SEARCH() predicate in WHERE (the text "
            "leg)"},
           {"SELECT id FROM t NEAREST (v, [1], 0) WHERE match(title, 'x') RANK BY RRF",
            "type error: NEAREST k must be a positive integer"},
           {"SELECT id FROM t NEAREST (v, [1], 2.5) WHERE match(title, 'x') RANK BY RRF",
            "type error: NEAREST k must be a positive integer"},
       }) {
    auto out = run_sql(c.sql);
    ASSERT_FALSE(out) << c.sql;
    EXPECT_EQ(out.error().to_string(), c.error) << c.sql;
  }
}

TEST_F(SearchSelect, ScoreOrderAsksForLimitPlusOffsetAndBreaksTiesByKey) {
  owned_->text_hits = {hit(3, 1.0f), hit(1, 2.0f), hit(2, 1.0f), hit(4, 0.5f)};
  auto out = run_sql(
      "SELECT id, score() AS s FROM t WHERE match(title, 'x') AND match(body, 'y') AND id > 0 "
      "ORDER BY score() DESC LIMIT 2 OFFSET 1");
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(owned_->limits.size(), 1u);
  EXPECT_EQ(owned_->limits[0], 3u);
  EXPECT_EQ(owned_->query_counts[0], 2u);  // both predicates, in one query
  const auto& rows = out->rows_value()->rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<Value>{Value::from_int(2), Value::from_float(1.0)}));
  EXPECT_EQ(rows[1], (std::vector<Value>{Value::from_int(3), Value::from_float(1.0)}));

  // Without ORDER BY: key order, no score.
  auto plain = run_sql("SELECT id FROM t WHERE match(title, 'x')");
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      plain->rows_value()->rows,
      (std::vector<std::vector<Value>>{
          {Value::from_int(1)}, {Value::from_int(2)}, {Value::from_int(3)}, {Value::from_int(4)}}));
  EXPECT_EQ(owned_->limits[1], std::nullopt);
}

TEST_F(SearchSelect, RankFusionAddsReciprocalRanks) {
  owned_->text_hits = {hit(1, 9.0f), hit(2, 8.0f)};
  owned_->vector_hits = {hit(3, 0.1f), hit(4, 0.2f), hit(1, 0.3f)};
  auto out = run_sql(
      "SELECT id, rrf_score() AS r FROM t NEAREST (v, [1, 0], 5) WHERE match(title, 'x') RANK BY "
      "RRF "
      "LIMIT 10");
  ASSERT_TRUE(out) << out.error().to_string();
  const float first = 1.0f / 61.0f + 1.0f / 63.0f;
  auto f = [](float x) { return Value::from_float(static_cast<double>(x)); };
  EXPECT_EQ(out->rows_value()->rows,
            (std::vector<std::vector<Value>>{{Value::from_int(1), f(first)},
                                             {Value::from_int(3), f(1.0f / 61.0f)},
                                             {Value::from_int(2), f(1.0f / 62.0f)},
                                             {Value::from_int(4), f(1.0f / 62.0f)}}));
  EXPECT_EQ(rrf_term(0, 60) + rrf_term(2, 60), first);
}

}  // namespace
}  // namespace kvoril_engine::exec
