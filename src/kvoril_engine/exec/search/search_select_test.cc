// SELECT with search predicates, RANK BY RRF and RERANK, through a fake search layer, fake hits
// and a scripted reranker; then both legs and the reranker end to end over a real database.

#include "kvoril_engine/exec/search/search_select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "kvoril_engine/exec/db/embed.h"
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
  // Walks the tree of ANDs with an explicit stack and sorts each conjunct into a query or the
  // residual. A missing WHERE gives an empty split, which is how a statement with score() but no
  // predicate ends in a refusal.
  PipeResult<SplitFilter> split_search_filter(const Expr* where) const override {
    SplitFilter out;
    if (where == nullptr) return out;
    std::vector<const Expr*> parts;
    std::vector<const Expr*> stack{where};
    // An AND is replaced by its two sides, so conjuncts come out flat however deeply they nest.
    // The right side is pushed first, so the left one is popped first and parts keeps the order of
    // the SQL text.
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
      // Only a call that is itself a conjunct counts. A match() under an OR would land in the
      // residual, because just ANDs are taken apart.
      const auto* f = e->get_if<Expr::Func>();
      if (f != nullptr && f->name == "match") {
        // The first argument has to be a plain column and the second a string literal, as in
        // match(title, 'x'), since both are dereferenced directly. Test statements must keep to
        // that form.
        out.queries.push_back(SearchQuery(
            kvoril_fts::query::Match{f->args[0].get_if<Expr::Column>()->name,
                                     *f->args[1].get_if<Expr::Literal>()->value.get_string()}));
      } else {
        // The residual grows to the left: with a, b and c left over it becomes (a AND b) AND c.
        // The old value is moved into the new node before the assignment replaces it.
        out.residual = out.residual ? Expr::binary(kvoril_sql::ast::BinaryOp::And,
                                                   std::move(*out.residual), *e)
                                    : *e;
      }
    }
    return out;
  }
};

// Encodes the id as a one-element key array. Hits of both legs built from the same id therefore
// get identical key bytes, which is what fusion matches on and what settles ties.
Bytes key(std::int64_t id) { return Value::from_array(Array{Value::from_int(id)}).encode_key(); }

// The title is derived from the id, so hit(3, ...) carries "t3" and a test can tell from a
// reranker text which row it came from.
ScoredRow hit(std::int64_t id, float score) {
  Document d;
  d.insert("id", Value::from_int(id));
  d.insert("title", Value::from_string("t" + std::to_string(id)));
  return ScoredRow{key(id), std::move(d), score};
}

// Returns the hits a test sets, in the order given, and records what was asked. It applies neither
// limits nor filters, so any sorting or cutting seen in a result was done by the code under test.
class FakeSearch final : public testing::ReadOnlyReads {
 public:
  explicit FakeSearch(const Database& db) : ReadOnlyReads(db) {}
  std::vector<ScoredRow> text_hits;
  std::vector<ScoredRow> vector_hits;
  // One entry per call of search(), in call order and across all statements of a test. An empty
  // optional means that the search was asked without a limit.
  std::vector<std::optional<std::uint64_t>> limits;
  std::vector<std::size_t> query_counts;

  // The residual and the limit are ignored, so a test that expects fewer rows than text_hits
  // checks the caller's own cut.
  R<std::vector<ScoredRow>> search(std::string_view, const SearchQuery& query,
                                   std::optional<std::uint64_t> limit, const Expr*,
                                   const std::vector<HighlightRequest>&) override {
    limits.push_back(limit);
    // Several predicates arrive wrapped in a single All query and count as its parts. Any other
    // query counts as one.
    const auto* all = std::get_if<kvoril_fts::query::All>(&query.value());
    query_counts.push_back(all == nullptr ? 1 : all->queries.size());
    return text_hits;
  }
  R<std::vector<ScoredRow>> vector_search(std::string_view, std::string_view,
                                          const std::vector<float>&, std::uint64_t,
                                          const Expr*) override {
    return vector_hits;
  }
  // The reranker's answer; none: one score per text, all 0.
  std::optional<std::vector<float>> scores;
  struct RerankCall {
    std::optional<std::string> model;
    std::string query;
    std::vector<std::string> texts;
  };
  std::vector<RerankCall> rerank_calls;
  R<std::vector<float>> rerank(const std::optional<std::string>& model, std::string_view query,
                               const std::vector<std::string>& texts) override {
    // The call is recorded before the answer is chosen, so tests can count calls even when the
    // scores given lead to an error.
    rerank_calls.push_back(RerankCall{model, std::string(query), texts});
    // The default answer has one score for each text and so passes the check on the count. With
    // all scores equal, the search order is kept.
    return scores ? *scores : std::vector<float>(texts.size(), 0.0f);
  }
  const SearchSqlLayer* search_layer() override { return &layer_; }

 private:
  FakeLayer layer_;
};

// Runs parsed statements straight against the fake cluster. No table is created here, so t and u
// exist only as names in the SQL.
class SearchSelect : public ::testing::Test {
 protected:
  SearchSelect() : driver_(testing::fresh_dir("search_select"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
    // The fake is built over the driver's database, so the open above has to come first. As owned_
    // is declared after driver_, it is also destroyed before that database.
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

// Some statements break more than one rule, and the expected message shows which check comes
// first. DISTINCT with NEAREST and RANK BY RRF, for example, gets the RRF refusal and not the one
// for a plain MATCH().
TEST_F(SearchSelect, ShapeChecksRefuseInOrder) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // Zero, fractional and negative k share one message. TOP 1001 is the first value above the cap;
  // the accepted 1000 is tested with the hybrid rerank.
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
           {"SELECT id FROM t NEAREST (v, [1], -3) WHERE match(title, 'x') RANK BY RRF",
            "type error: NEAREST k must be a positive integer"},
           {"SELECT id FROM t NEAREST (v, [1], 3) WHERE match(title, 'x') RANK BY RRF RERANK "
            "TOP 1001",
            "resource limit: RERANK TOP is capped at 1000 candidates"},
           {"SELECT id FROM t NEAREST (v, [1], 3) WHERE match(title, 'x') RANK BY RRF RERANK "
            "ORDER BY id",
            "unsupported: RANK BY RRF results are ordered by rrf_score(); ORDER BY is not "
            "supported"},
       }) {
    auto out = run_sql(c.sql);
    ASSERT_FALSE(out) << c.sql;
    // The whole text is compared, with its "type error", "unsupported" or "resource limit" prefix,
    // so a change of error kind fails here too.
    EXPECT_EQ(out.error().to_string(), c.error) << c.sql;
  }
}

TEST_F(SearchSelect, ScoreOrderAsksForLimitPlusOffsetAndBreaksTiesByKey) {
  // Ids 3 and 2 tie at 1.0, with 3 listed first. Sorted by score and then key the order is 1, 2,
  // 3, 4, whereas a sort that only kept the input order for ties would put 3 before 2.
  owned_->text_hits = {hit(3, 1.0f), hit(1, 2.0f), hit(2, 1.0f), hit(4, 0.5f)};
  auto out = run_sql(
      "SELECT id, score() AS s FROM t WHERE match(title, 'x') AND match(body, 'y') AND id > 0 "
      "ORDER BY score() DESC LIMIT 2 OFFSET 1");
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(owned_->limits.size(), 1u);
  // The row skipped by OFFSET has to be fetched as well, so the search is asked for 2 + 1 = 3
  // hits. The fake still returns four, and the statement itself skips id 1 and stops after ids 2
  // and 3.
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
  // Index 1 is the second statement's call. It has no LIMIT, so none reaches the search.
  EXPECT_EQ(owned_->limits[1], std::nullopt);
}

// Marks the document with the leg it came from, so a result shows whose copy was kept for a key
// found by both legs.
ScoredRow leg_hit(std::int64_t id, const char* leg) {
  // The score is zero on purpose: fusion must use only the position in each leg, so any nonzero
  // result has to come from the ranks.
  ScoredRow h = hit(id, 0.0f);
  h.doc.insert("leg", Value::from_string(leg));
  return h;
}

// Scores are computed in 32 bits and widened to double in the result. Expected values must take
// the same path, because 1.0 / 61 computed in double is a different number.
Value f32(float x) { return Value::from_float(static_cast<double>(x)); }

TEST_F(SearchSelect, RankFusionAddsReciprocalRanks) {
  // Key 1: text 0 and vector 2; key 3: vector 0; keys 5 (text 1) and 2 (vector 1) tie and come
  // out by key bytes, not in the order the legs were walked.
  owned_->text_hits = {leg_hit(1, "text"), leg_hit(5, "text")};
  // Ranks are the 0-based positions in these lists, so key 3 is at vector rank 0, key 2 at rank 1
  // and key 1 at rank 2.
  owned_->vector_hits = {leg_hit(3, "vector"), leg_hit(2, "vector"), leg_hit(1, "vector")};
  auto out = run_sql(
      "SELECT id, leg, rrf_score() AS r FROM t NEAREST (v, [1, 0], 5) WHERE match(title, 'x') "
      "RANK BY RRF LIMIT 10");
  ASSERT_TRUE(out) << out.error().to_string();
  // Without a number after RRF the constant is 60, and a hit at rank r adds 1 / (60 + r + 1). Key
  // 1 gets 1/61 from the text leg and 1/63 from the vector leg, about 0.0323, which beats the 1/61
  // of key 3.
  const float first = 1.0f / 61.0f + 1.0f / 63.0f;
  auto row = [](std::int64_t id, const char* leg, float r) {
    return std::vector<Value>{Value::from_int(id), Value::from_string(leg), f32(r)};
  };
  // Key 1 was found by both legs and comes out with "text", so the text leg's document is the one
  // kept.
  EXPECT_EQ(out->rows_value()->rows,
            (std::vector<std::vector<Value>>{row(1, "text", first), row(3, "vector", 1.0f / 61.0f),
                                             row(2, "vector", 1.0f / 62.0f),
                                             row(5, "text", 1.0f / 62.0f)}));
  // Exact equality is intended: both sides do the same 32-bit divisions and the same addition.
  EXPECT_EQ(rrf_term(0, 60) + rrf_term(2, 60), first);

  // RRF (1), cut by OFFSET and LIMIT after fusion.
  auto small_k = run_sql(
      "SELECT id, rrf_score() AS r FROM t NEAREST (v, [1, 0], 5) WHERE match(title, 'x') "
      "RANK BY RRF (1) LIMIT 2 OFFSET 1");
  ASSERT_TRUE(small_k) << small_k.error().to_string();
  // With k = 1, key 1 scores 1/2 + 1/4, key 3 scores 1/2, and keys 2 and 5 tie at 1/3. OFFSET 1
  // drops key 1 and LIMIT 2 keeps 3 and 2, the tie again going to the smaller key.
  EXPECT_EQ(small_k->rows_value()->rows,
            (std::vector<std::vector<Value>>{{Value::from_int(3), f32(1.0f / 2.0f)},
                                             {Value::from_int(2), f32(1.0f / 3.0f)}}));
}

TEST_F(SearchSelect, RerankOrdersByScoreWithNanLastAndTiesInSearchOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  owned_->text_hits = {hit(1, 5), hit(2, 4), hit(3, 3), hit(4, 2), hit(5, 1), hit(6, 0)};
  // Scores belong to hits by position: ids 1 and 4 tie at 0.5, ids 2 and 5 get NaNs of opposite
  // sign, and id 6 gets minus infinity. NaN compares false with everything, so it needs a rule of
  // its own to keep the sort order well defined.
  owned_->scores =
      std::vector<float>{0.5f, nan, 2.0f, 0.5f, -nan, -std::numeric_limits<float>::infinity()};
  auto out = run_sql(
      "SELECT id FROM t WHERE match(title, 'x') RERANK WITH 'm1' QUERY 'what' TOP 6 LIMIT 5");
  ASSERT_TRUE(out) << out.error().to_string();
  std::vector<std::int64_t> ids;
  for (const auto& r : out->rows_value()->rows) ids.push_back(*r[0].get_int());
  // The full order is 3, 1, 4, 6, 2, 5. Even minus infinity ranks above NaN, the sign of a NaN
  // makes no difference, and LIMIT 5 cuts off id 5 only after all six were reranked.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 1, 4, 6, 2}));
  ASSERT_EQ(owned_->rerank_calls.size(), 1u);
  EXPECT_EQ(owned_->rerank_calls[0].model, "m1");
  EXPECT_EQ(owned_->rerank_calls[0].query, "what");
  EXPECT_EQ(owned_->limits.back(), 6u);  // TOP is the search's limit

  // score() reads the reranker's score; without WITH the model is the provider's own.
  owned_->scores = std::vector<float>{0.25f, 0.75f, 0, 0, 0, 0};
  auto scored = run_sql("SELECT id, score() AS s FROM t WHERE match(title, 'x') RERANK LIMIT 2");
  ASSERT_TRUE(scored) << scored.error().to_string();
  EXPECT_EQ(scored->rows_value()->rows,
            (std::vector<std::vector<Value>>{{Value::from_int(2), f32(0.75f)},
                                             {Value::from_int(1), f32(0.25f)}}));
  // A missing WITH reaches the reranker as an empty model name. With no QUERY either, the query
  // text is taken from the match() predicate, here "x".
  EXPECT_EQ(owned_->rerank_calls.back().model, "");
  EXPECT_EQ(owned_->rerank_calls.back().query, "x");

  // Scores are matched to documents by position, so an answer of the wrong length cannot be
  // assigned and has to fail the statement.
  owned_->scores = std::vector<float>{1, 2};
  owned_->text_hits.resize(3);
  auto short_answer = run_sql("SELECT id FROM t WHERE match(title, 'x') RERANK");
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(short_answer.error().to_string(),
            "type error: reranker returned 2 scores for 3 documents");

  // No candidates: the reranker is not asked.
  owned_->text_hits.clear();
  // Earlier statements of this test already called the reranker, so the count is compared with its
  // value just before and not with zero.
  const std::size_t calls = owned_->rerank_calls.size();
  auto none = run_sql("SELECT id FROM t WHERE match(title, 'x') RERANK");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows_value()->rows.empty());
  EXPECT_EQ(owned_->rerank_calls.size(), calls);
}

TEST_F(SearchSelect, HybridRerankSeesTheFirstTopFusedRows) {
  owned_->text_hits = {hit(1, 9), hit(2, 8)};
  owned_->vector_hits = {hit(3, 0.1f), hit(1, 0.2f)};
  // The first score goes to fused row 1 and the second to row 3, which turns their order round.
  owned_->scores = std::vector<float>{0.0f, 1.0f};
  auto out = run_sql(
      "SELECT id, score() AS s, rrf_score() AS r FROM t NEAREST (v, [1], 2) WHERE match(title, "
      "'x') RANK BY RRF RERANK ON title TOP 2");
  ASSERT_TRUE(out) << out.error().to_string();
  // Fused: 1, 3, 2; the reranker sees 1 and 3 and puts 3 first.
  EXPECT_EQ(out->rows_value()->rows,
            (std::vector<std::vector<Value>>{
                {Value::from_int(3), f32(1.0f), f32(1.0f / 61.0f)},
                {Value::from_int(1), f32(0.0f), f32(1.0f / 61.0f + 1.0f / 62.0f)}}));
  ASSERT_EQ(owned_->rerank_calls.size(), 1u);
  EXPECT_EQ(owned_->rerank_calls[0].texts, (std::vector<std::string>{"t1", "t3"}));
  // 1000 is the cap itself.
  owned_->scores.reset();
  // The scores were reset because TOP 1000 now lets all three fused rows through, and the two set
  // above would fail the count check.
  EXPECT_TRUE(
      run_sql("SELECT id FROM t NEAREST (v, [1], 2) WHERE match(title, 'x') RANK BY RRF "
              "RERANK TOP 1000"));
  EXPECT_TRUE(run_sql("SELECT id FROM t WHERE match(title, 'x') RERANK TOP 1000"));
}

Document rerank_doc(std::vector<std::pair<std::string, Value>> fields) {
  return Document::from_fields(std::move(fields));
}

TEST(RerankInput, QueryTextAndOneTextPerRow) {
  namespace fq = kvoril_fts::query;
  using kvoril_sql::ast::Rerank;
  // Builds a clause with just the two parts that rerank_input is tested on here. An empty column
  // stands for a missing ON, and an empty query for a missing QUERY.
  auto on = [](std::optional<std::string> column, std::optional<std::string> query) {
    Rerank r;
    r.column = std::move(column);
    r.query = std::move(query);
    return r;
  };
  // Supplies both defaults at once: the fields title and body, in that order, and the words "red"
  // and "shoes", which are joined by a space to form the query text.
  const SearchQuery title_body(
      fq::All{{SearchQuery(fq::Match{"title", "red"}), SearchQuery(fq::Match{"body", "shoes"})}});
  // "_score" holds a string, so only its leading underscore can keep it out of a text, and "n" is
  // there to be skipped as a number.
  const Document full = rerank_doc({{"title", Value::from_string("T")},
                                    {"body", Value::from_string("B")},
                                    {"_score", Value::from_string("hidden")},
                                    {"n", Value::from_int(4)},
                                    {"a", Value::from_string("A")}});
  struct Case {
    const char* what;
    Rerank clause;
    SearchQuery query;
    Document doc;
    std::string want_query;
    std::string want_text;
  };
  std::vector<Case> cases;
  cases.push_back({"the search's fields in order, joined by line feeds", on({}, {}), title_body,
                   full, "red shoes", "T\nB"});
  cases.push_back({"ON names the one column", on("body", "q"), title_body, full, "q", "B"});
  // With no field named by the query, the strings come out in order of field name: a, body, title.
  // That is not the order in which the document was written above.
  cases.push_back({"a query string names no field: every top-level string, '_' skipped", on({}, {}),
                   SearchQuery(fq::QueryString{"red shoes"}), full, "red shoes", "A\nB\nT"});
  // Such a row still gets a text, a single space, so that texts and scores keep lining up with the
  // documents by position.
  for (const Value& v : {Value::null(), Value::from_int(7), Value::from_string("")}) {
    cases.push_back({"a missing, NULL, numeric or empty field is a blank", on("body", {}),
                     title_body, rerank_doc({{"body", v}}), "red shoes", " "});
  }
  // The dot in the column name descends into the embedded document, so meta.text reads the field
  // text inside meta.
  cases.push_back({"a nested path", on("meta.text", "q"), title_body,
                   rerank_doc({{"meta", Value::from_document(
                                            rerank_doc({{"text", Value::from_string("deep")}}))}}),
                   "q", "deep"});
  for (const Case& c : cases) {
    auto got = rerank_input(c.clause, c.query, {c.doc});
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(got->query, c.want_query) << c.what;
    EXPECT_EQ(got->texts, std::vector<std::string>{c.want_text}) << c.what;
  }

  // A wildcard pattern gives no words to rerank by, and a query string of spaces is empty in
  // effect. The document does have usable text, so the error can only come from the query side.
  for (const SearchQuery& q :
       {SearchQuery(fq::Wildcard{"title", "ab*"}), SearchQuery(fq::QueryString{"   "})}) {
    auto got = rerank_input(on({}, {}), q, {full});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "type error: RERANK could not derive a query text from the search predicate; add "
              "QUERY '<text>'");
  }
}

TEST(RerankInput, LongTextsAreCutToWholeCharactersWithinTheLimit) {
  namespace fq = kvoril_fts::query;
  kvoril_sql::ast::Rerank clause;
  clause.query = "q";
  clause.column = "body";
  // 3999 ASCII bytes, then two-byte characters: byte 4000 is the middle of one.
  std::string body(3999, 'a');
  while (body.size() < 5000) body += "\xC3\xA9";
  auto got = rerank_input(clause, SearchQuery(fq::Match{"body", "x"}),
                          {rerank_doc({{"body", Value::from_string(body)}})});
  ASSERT_TRUE(got);
  // A text may take 4000 bytes, but the first two-byte character fills bytes 3999 and 4000,
  // counted from zero. A cut at the limit would keep half of it, so the text ends one byte
  // earlier.
  EXPECT_EQ(got->texts[0], body.substr(0, 3999));
  EXPECT_TRUE(base::is_valid_utf8(got->texts[0]));

  // A further field is taken only while the text has room, its line feed included.
  clause.column.reset();
  const SearchQuery body_title(
      fq::All{{SearchQuery(fq::Match{"body", "x"}), SearchQuery(fq::Match{"title", "x"})}});
  const std::string title(20, 't');
  struct Case {
    std::size_t body_bytes;
    std::string want;
  };
  // A body of 3990 bytes leaves room for the line feed and 9 of the 20 title bytes, exactly 4000
  // in all. A body that already fills the limit gets neither a line feed nor any title.
  for (const Case& c : std::vector<Case>{
           {3990, std::string(3990, 'b') + "\n" + std::string(9, 't')},
           {4000, std::string(4000, 'b')},
       }) {
    auto two =
        rerank_input(clause, body_title,
                     {rerank_doc({{"body", Value::from_string(std::string(c.body_bytes, 'b'))},
                                  {"title", Value::from_string(title)}})});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->texts[0], c.want) << c.body_bytes;
  }
}

TEST_F(SearchSelect, PendingRerankStopsAtTheCandidatesAndFinishesAsInline) {
  owned_->text_hits = {hit(1, 3), hit(2, 2), hit(3, 1)};
  owned_->scores = std::vector<float>{0.1f, 0.3f, 0.2f};
  const std::string sql =
      "SELECT id, score() AS s FROM t WHERE match(title, 'x') RERANK WITH 'm' TOP 3 LIMIT 2";
  // The inline run comes first and serves as the expected result for the two-step run of the same
  // SQL below.
  auto inline_out = run_sql(sql);
  ASSERT_TRUE(inline_out) << inline_out.error().to_string();
  ASSERT_EQ(owned_->rerank_calls.size(), 1u);

  auto st = kvoril_sql::parser::parse(sql);
  ASSERT_TRUE(st);
  std::optional<PendingRerank> pending;
  // Only success is checked, because with a pending rerank the returned output is not the
  // statement's result.
  ASSERT_TRUE(run(*st, *owned_, &pending));
  EXPECT_EQ(owned_->rerank_calls.size(), 1u);  // not called
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->model, "m");
  EXPECT_EQ(pending->input.query, "x");
  EXPECT_EQ(pending->input.texts, (std::vector<std::string>{"t1", "t2", "t3"}));
  ASSERT_EQ(pending->docs.size(), 3u);

  // The wrong-length answer is tried on pending as it stands. Only the last call moves from it, so
  // nothing may read pending after that.
  auto short_answer = finish_rerank(*pending, {1, 2});
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(short_answer.error().to_string(),
            "type error: reranker returned 2 scores for 3 documents");
  auto finished = finish_rerank(std::move(*pending), *owned_->scores);
  ASSERT_TRUE(finished) << finished.error().to_string();
  // Sorting by 0.3, 0.2, 0.1 and cutting to LIMIT 2 leaves ids 2 and 3. The pending state must
  // therefore carry the limit, the select list and the column names, not just the candidates.
  EXPECT_EQ(finished->rows_value()->rows, inline_out->rows_value()->rows);
  EXPECT_EQ(finished->rows_value()->columns, inline_out->rows_value()->columns);

  // Nothing to rerank: the statement finishes at once.
  owned_->text_hits.clear();
  std::optional<PendingRerank> empty;
  auto out = run(*st, *owned_, &empty);
  ASSERT_TRUE(out);
  // An empty optional tells the caller that the returned output is already final and that no
  // reranker call is due.
  EXPECT_FALSE(empty);
  ASSERT_NE(out->rows_value(), nullptr);
  EXPECT_TRUE(out->rows_value()->rows.empty());
}

// Scores each document by its position, so the search order comes out reversed;
// `short_by` drops that many scores from the answer.
class ReversingReranker final : public embed::Reranker {
 public:
  std::string debug_string() const override { return "ReversingReranker"; }
  std::expected<std::vector<float>, EngineError> rerank(
      const std::string& model, const std::string& query,
      const std::vector<std::string>& documents) const override {
    seen.push_back({model, query, documents});
    std::vector<float> out;
    // The score is the position, so the last document scores highest and three documents come back
    // in the order third, second, first.
    for (std::size_t i = 0; i < documents.size(); ++i) out.push_back(static_cast<float>(i));
    // The min keeps the unsigned subtraction from wrapping when short_by is larger than the number
    // of scores.
    out.resize(out.size() - std::min(out.size(), short_by));
    return out;
  }
  struct Seen {
    std::string model, query;
    std::vector<std::string> documents;
  };
  // rerank() is const in the interface, so the record of calls has to be mutable to be written
  // from it.
  mutable std::vector<Seen> seen;
  std::size_t short_by = 0;
};

// Uses real indexes and goes through the driver, so results are compared as printed lines: a
// header with the columns, then one bracketed line per row.
class SearchSelectOverIndexes : public ::testing::Test {
 protected:
  using Lines = std::vector<std::string>;
  SearchSelectOverIndexes() : driver_(testing::fresh_dir("search_select_e2e"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), Lines{"ok"});
    EXPECT_EQ(driver_.exec("CREATE TABLE docs (PRIMARY KEY (id))"), Lines{"ok"});
    // Text leg for 'fox': 1 (shorter, twice), then 3. Vector leg near [1, 0]: 3, then 2.
    EXPECT_EQ(driver_.exec("INSERT INTO docs (id, title, body, emb) VALUES "
                           "(1, 'one', 'fox fox', [0, 1]), "
                           "(2, 'two', 'a dog', [1, 0.1]), "
                           "(3, 'three', 'a fox was seen near the river bank', [1, 0]), "
                           "(4, 'four', 'a cat', [-1, 0])"),
              Lines{"affected 4"});
    // Both indexes are created after the insert, so the tests also depend on them picking up rows
    // that are already in the table.
    EXPECT_EQ(driver_.exec("CREATE SEARCH INDEX s ON docs (title, body)"), Lines{"ok"});
    EXPECT_EQ(driver_.exec("CREATE VECTOR INDEX v ON docs (emb) DIM 2 USING l2"), Lines{"ok"});
  }
  Lines sql(const std::string& text) { return driver_.exec(text); }
  testing::ScriptDriver driver_;
};

TEST_F(SearchSelectOverIndexes, HybridFusesTheRealLegsByKey) {
  // The text leg gives 1, 3 and the vector leg 3, 2. Row 3 sums 1/62 + 1/61, row 1 has 1/61 and
  // row 2 has 1/62, hence 3, 1, 2.
  EXPECT_EQ(sql("SELECT id FROM docs NEAREST (emb, [1, 0], 2) WHERE MATCH(body, 'fox') RANK BY "
                "RRF"),
            (Lines{"columns: id", "[3]", "[1]", "[2]"}));
  // The rest of the WHERE filters the text leg too: row 1 disappears, row 3 is first in both legs,
  // and row 2 still comes from the vector leg alone.
  EXPECT_EQ(sql("SELECT id FROM docs NEAREST (emb, [1, 0], 2) WHERE MATCH(body, 'fox') AND id > 1 "
                "RANK BY RRF"),
            (Lines{"columns: id", "[3]", "[2]"}));
}

TEST_F(SearchSelectOverIndexes, RerankThroughTheInstalledReranker) {
  const std::string rerank_sql =
      "SELECT id FROM docs WHERE MATCH(body, 'fox') OR MATCH(title, 'two') RERANK";
  // Runs before set_reranker, so it shows the refusal that a database without a rerank provider
  // gives.
  EXPECT_EQ(sql(rerank_sql),
            Lines{"error: unsupported: RERANK needs a rerank provider ([inference] rerank_url)"});
  auto reranker = std::make_shared<ReversingReranker>();
  driver_.db()->set_reranker(reranker);
  Lines ranked = sql(rerank_sql);
  // The header and three rows: 1 and 3 match 'fox' in the body, and 2 matches 'two' in the title.
  ASSERT_EQ(ranked.size(), 4u) << ::testing::PrintToString(ranked);
  ASSERT_EQ(reranker->seen.size(), 1u);
  // The words of both sides of the OR go into the derived query text, in the order they are
  // written.
  EXPECT_EQ(reranker->seen[0].query, "fox two");
  EXPECT_EQ(reranker->seen[0].model, "");
  // Each text is the row's body, then its title: the search's own fields, in search order.
  EXPECT_EQ(reranker->seen[0].documents,
            (std::vector<std::string>{"a dog\ntwo", "fox fox\none",
                                      "a fox was seen near the river bank\nthree"}));
  // The reranker reversed the search order.
  auto ids = [](const Lines& lines) {
    std::vector<std::int64_t> out;
    // Starts at 1 to skip the header. substr(1) drops the opening bracket and stoll stops at the
    // first character that is not a digit, so rows with a score after the id parse as well.
    for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(std::stoll(lines[i].substr(1)));
    return out;
  };
  // Gets the plain search order from the same predicate without RERANK. The limit of 10 is there
  // because ORDER BY score() needs one, and it is large enough not to cut the three rows.
  std::vector<std::int64_t> searched = ids(
      sql("SELECT id, score() FROM docs WHERE MATCH(body, 'fox') OR MATCH(title, 'two') ORDER BY "
          "score() DESC LIMIT 10"));
  ASSERT_EQ(searched.size(), 3u);
  std::reverse(searched.begin(), searched.end());
  EXPECT_EQ(ids(ranked), searched);

  reranker->short_by = 1;
  EXPECT_EQ(sql(rerank_sql),
            Lines{"error: type error: reranker returned 2 scores for 3 documents"});

  // The read side leaves the candidates to its caller and calls nobody.
  reranker->short_by = 0;
  auto st = kvoril_sql::parser::parse(rerank_sql + " WITH 'm'");
  ASSERT_TRUE(st);
  const std::size_t calls = reranker->seen.size();
  std::optional<PendingRerank> pending;
  // as_const restricts the call to what a const database offers. The reranker is still installed
  // here, so the unchanged call count shows that this path leaves it alone by design of the
  // pending argument.
  auto out = std::as_const(*driver_.db()).execute_session_read_statement("default", *st, &pending);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(pending);
  EXPECT_EQ(reranker->seen.size(), calls);
  EXPECT_EQ(pending->model, "m");
  EXPECT_EQ(pending->input.texts.size(), 3u);
}

}  // namespace
}  // namespace kvoril_engine::exec
