// The knn and retriever members against the statement they stand for: the hits SELECT a request
// builds must equal the parsed SQL with the same WHERE, NEAREST, RANK BY RRF and RERANK.

#include "kvoril_server/es/retrievers.h"

#include <gtest/gtest.h>

#include <string>

#include "kvoril_sql/parser.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using Json = base::json::Value;

// Uses EXPECT rather than ASSERT because ASSERT macros can only return from a void function. After
// a failure the caller gets an empty Select and the test carries on, so one bad statement does not
// hide the results of later cases.
ast::Select parsed_select(const std::string& sql) {
  auto parsed = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(parsed) << sql << ": " << (parsed ? "" : parsed.error().to_string());
  // Null both when parsing failed and when the text parsed to some other kind of statement, so the
  // check below reports either one.
  const auto* select = parsed ? parsed->get_if<ast::Select>() : nullptr;
  EXPECT_NE(select, nullptr) << sql;
  return select != nullptr ? *select : ast::Select{};
}

// Every request body in these tests passes through here, so the functions under test always
// receive a value whose keys went through sort_keys.
Json json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return Json();
  v->sort_keys();
  return std::move(*v);
}

// The hits statement over t that the request builds, or "error: …".
std::string built(const std::expected<VectorSpec, std::string>& spec) {
  // Failures become text with the same prefix the case tables use, which lets one string
  // comparison cover both accepted and rejected bodies.
  if (!spec) return "error: " + spec.error();
  // The ORDER BY id has no counterpart in the expected statements. It gives apply an ordering to
  // clear in every successful case.
  ast::Select hits = parsed_select("SELECT * FROM t ORDER BY id");
  spec->apply(hits);
  return hits.debug_string();
}

// `tail` is what follows "SELECT * FROM t" in the equivalent statement.
std::string expected(std::string_view tail) {
  // An expected failure is returned untouched, since it is not SQL and would not parse.
  if (tail.starts_with("error: ")) return std::string(tail);
  // The alias is spelt out so that a leading RERANK is not read as one.
  return parsed_select("SELECT * FROM t AS t " + std::string(tail)).debug_string();
}

// The one field listed as exact. The term filter on tag below expects match(tag, 'a'), while the
// term filters on the numbers n and m expect plain equality.
const ExactFields kExact{{"tag"}};

// One row of a table: the request JSON and the outcome it must give. The body is printed when a
// comparison fails, so a row needs no name of its own.
struct Case {
  const char* body;
  const char* sql;  // after "SELECT * FROM t", or "error: …"
};

// Calls knn_nearest directly, then wraps the leg with of_knn, so the comparison covers the leg's
// parsing and also the copying of its filter to the statement's WHERE.
TEST(Retrievers, TopLevelKnnReadsItsLeg) {
  // The bodies here are the knn object itself, without the enclosing "knn" key. Rows that share a
  // field and vector differ in one member, so a failing row points at the handling of that member.
  const Case cases[] = {
      {R"({"field": "emb", "query_vector": [1, 2.5], "k": 3})", "NEAREST (emb, [1, 2.5], 3)"},
      // Defaults and ignored members.
      {R"({"field": "emb", "query_vector": [0.5], "num_candidates": 100, "similarity": 0.2,
           "boost": 2})",
       "NEAREST (emb, [0.5], 10)"},
      // k 0 is the engine's to refuse; a negative or fractional k is the default.
      {R"({"field": "emb", "query_vector": [1], "k": 0})", "NEAREST (emb, [1], 0)"},
      {R"({"field": "emb", "query_vector": [1], "k": -4})", "NEAREST (emb, [1], 10)"},
      {R"({"field": "emb", "query_vector": [1], "k": 2.5})", "NEAREST (emb, [1], 10)"},
      {R"({"field": "emb", "query_vector": [1], "k": "5"})", "NEAREST (emb, [1], 10)"},
      // The elements are not looked at here.
      {R"({"field": "emb", "query_vector": []})", "NEAREST (emb, [], 10)"},
      // Texts for the index's embedder; the vector wins over a builder.
      {R"({"field": "body", "query_vector_builder": {"text_embedding": {"model_text": "red fox"}},
           "k": 2})",
       "NEAREST (body, 'red fox', 2)"},
      {R"({"field": "body", "text": "a dog"})", "NEAREST (body, 'a dog', 10)"},
      {R"({"field": "body", "query_vector_builder": {"text_embedding": {}}, "text": "a dog"})",
       "NEAREST (body, 'a dog', 10)"},
      {R"({"field": "emb", "query_vector": [3],
           "query_vector_builder": {"text_embedding": {"model_text": "x"}}})",
       "NEAREST (emb, [3], 10)"},
      // The filter goes through the query translation, keyword fields included.
      {R"({"field": "emb", "query_vector": [1], "filter": {"term": {"tag": "a"}}})",
       "NEAREST (emb, [1], 10) WHERE match(tag, 'a')"},
      {R"({"field": "emb", "query_vector": [1], "filter": {"range": {"n": {"gte": 2}}}})",
       "NEAREST (emb, [1], 10) WHERE n >= 2"},
      {R"({"field": "emb", "query_vector": [1], "filter": {"match_all": {}}})",
       "NEAREST (emb, [1], 10)"},
      // Failures.
      {R"([{"field": "emb", "query_vector": [1]}])", "error: knn must be an object"},
      {R"("emb")", "error: knn must be an object"},
      {R"({"query_vector": [1]})", "error: knn.field is required"},
      {R"({"field": 7, "query_vector": [1]})", "error: knn.field is required"},
      {R"({"field": "emb", "query_vector": "1,2"})",
       "error: knn.query_vector must be an array of numbers"},
      {R"({"field": "emb", "query_vector": null, "text": "x"})",
       "error: knn.query_vector must be an array of numbers"},
      {R"({"field": "body", "query_vector_builder": {"text_embedding": {"model_text": 5}}})",
       "error: knn needs a query_vector array or a query_vector_builder text (managed EMBED "
       "index)"},
      {R"({"field": "body", "text": ["a"]})",
       "error: knn needs a query_vector array or a query_vector_builder text (managed EMBED "
       "index)"},
      {R"({"field": "emb", "query_vector": [1], "filter": {"ids": {}}})",
       "error: unsupported query type 'ids'"},
  };
  for (const auto& c : cases) {
    auto nearest = knn_nearest(json(c.body), kExact);
    // The two arms of the conditional need a common type: the first is spelt out as std::expected,
    // and the std::unexpected in the second converts to it. The error text is carried over
    // unchanged, so the failure rows compare exactly what knn_nearest returned.
    auto spec = nearest ? std::expected<VectorSpec, std::string>(VectorSpec::of_knn(*nearest))
                        : std::unexpected(nearest.error());
    EXPECT_EQ(built(spec), expected(c.sql)) << c.body;
  }
}

// Goes through retriever_spec, so it covers the choice of kind, the recursion under a reranker and
// the merging of rrf legs. Errors raised deep inside, such as a missing knn.field or an unknown
// query type, must arrive at the top with their text unaltered.
TEST(Retrievers, RetrieverKindsAndTheirFailures) {
  // Repeats the text of kOnlyThese, which has internal linkage in the source file and cannot be
  // named here, behind the prefix that built adds. A change to the message must be made in both
  // places.
  constexpr const char* kOnly =
      "error: only the `rrf`, `text_similarity_reranker`, and `knn` retrievers are supported";
  // Take the four-leg rrf row. The first knn leg sets nearest to a and the filter to n = 1; the
  // standard leg adds match(body, 'fox'); the second knn leg adds m = 2 and replaces nearest with
  // b and k 3; the empty standard leg adds no condition. The constant 7 reaches RANK BY RRF, while
  // rank_window_size is not read for rrf and leaves no trace in the statement.
  const Case cases[] = {
      {R"({"knn": {"field": "emb", "query_vector": [1, 0], "k": 4,
                   "filter": {"term": {"n": 1}}}})",
       "NEAREST (emb, [1, 0], 4) WHERE n = 1"},
      // Reciprocal-rank fusion: standard queries and the kNN legs' filters ANDed in order, the
      // last kNN leg's vector.
      {R"({"rrf": {"retrievers": [
             {"standard": {"query": {"match": {"body": "fox"}}}},
             {"knn": {"field": "emb", "query_vector": [1], "k": 5}}]}})",
       "NEAREST (emb, [1], 5) WHERE match(body, 'fox') RANK BY RRF(60)"},
      {R"({"rrf": {"rank_constant": 7, "rank_window_size": 3, "retrievers": [
             {"knn": {"field": "a", "query_vector": [1], "filter": {"term": {"n": 1}}}},
             {"standard": {"query": {"match": {"body": "fox"}}}},
             {"knn": {"field": "b", "query_vector": [2], "k": 3, "filter": {"term": {"m": 2}}}},
             {"standard": {}}]}})",
       "NEAREST (b, [2], 3) WHERE n = 1 AND match(body, 'fox') AND m = 2 RANK BY RRF(7)"},
      {R"({"rrf": {"rank_constant": -1, "retrievers": [{"knn": {"field": "e", "text": "q"}}]}})",
       "NEAREST (e, 'q', 10) RANK BY RRF(60)"},
      // Only the low 32 bits of the constant are kept.
      {R"({"rrf": {"rank_constant": 4294967297, "retrievers": [
             {"knn": {"field": "e", "query_vector": [1]}}]}})",
       "NEAREST (e, [1], 10) RANK BY RRF(1)"},
      // "standard" is looked for before "knn" in one entry.
      {R"({"rrf": {"retrievers": [{"knn": {"field": "e", "query_vector": [1]}},
             {"standard": {"query": {"term": {"n": 3}}}, "knn": {"field": "x"}}]}})",
       "NEAREST (e, [1], 10) WHERE n = 3 RANK BY RRF(60)"},
      // Reranking wraps the inner retriever's statement.
      {R"({"text_similarity_reranker": {"retriever": {"knn": {"field": "emb",
             "query_vector": [1], "filter": {"term": {"n": 2}}}}}})",
       "NEAREST (emb, [1], 10) WHERE n = 2 RERANK TOP 10"},
      {R"({"text_similarity_reranker": {"retriever": {"standard": {"query": {"match":
             {"body": "fox"}}}}, "field": "body", "inference_id": "m1", "inference_text": "q1",
             "rank_window_size": 25}})",
       "WHERE match(body, 'fox') RERANK ON body WITH 'm1' QUERY 'q1' TOP 25"},
      {R"({"text_similarity_reranker": {"retriever": {"standard": {}}, "field": 3,
             "inference_id": null, "inference_text": ["q"]}})",
       "RERANK TOP 10"},
      {R"({"text_similarity_reranker": {"retriever": {"rrf": {"rank_constant": 5, "retrievers": [
             {"standard": {"query": {"match": {"body": "fox"}}}},
             {"knn": {"field": "emb", "query_vector": [1]}}]}}, "rank_window_size": 2}})",
       "NEAREST (emb, [1], 10) WHERE match(body, 'fox') RANK BY RRF(5) RERANK TOP 2"},
      // "rrf" decides before the other kinds, "text_similarity_reranker" before "knn".
      {R"({"knn": {"field": "a", "query_vector": [1]},
           "rrf": {"retrievers": [{"knn": {"field": "b", "query_vector": [2]}}]}})",
       "NEAREST (b, [2], 10) RANK BY RRF(60)"},
      {R"({"knn": {"field": "a", "query_vector": [1]},
           "text_similarity_reranker": {"retriever": {"knn": {"field": "b",
             "query_vector": [2]}}}})",
       "NEAREST (b, [2], 10) RERANK TOP 10"},
      // Failures.
      {R"({"standard": {"query": {"match_all": {}}}})", kOnly},
      {R"([{"knn": {"field": "a", "query_vector": [1]}}])", kOnly},
      {R"({})", kOnly},
      {R"({"knn": {"query_vector": [1]}})", "error: knn.field is required"},
      {R"({"rrf": {"retrievers": [{"standard": {"query": {"match": {"body": "fox"}}}}]}})",
       "error: rrf needs a `knn` retriever leg"},
      {R"({"rrf": {"retrievers": []}})", "error: rrf needs a `knn` retriever leg"},
      {R"({"rrf": {"retrievers": {"knn": {}}}})", "error: rrf.retrievers must be an array"},
      {R"({"rrf": {}})", "error: rrf.retrievers must be an array"},
      {R"({"rrf": [1]})", "error: rrf.retrievers must be an array"},
      {R"({"rrf": {"retrievers": [{"knn": {"field": "a", "query_vector": [1]}}, 5]}})",
       "error: rrf.retrievers entries must be `standard` or `knn`"},
      {R"({"rrf": {"retrievers": [{"text_similarity_reranker": {}}]}})",
       "error: rrf.retrievers entries must be `standard` or `knn`"},
      {R"({"rrf": {"retrievers": [{"standard": {"query": {"nope": {}}}},
             {"knn": {"field": "a", "query_vector": [1]}}]}})",
       "error: unsupported query type 'nope'"},
      {R"({"text_similarity_reranker": {"field": "body"}})",
       "error: text_similarity_reranker needs a `retriever`"},
      {R"({"text_similarity_reranker": "x"})",
       "error: text_similarity_reranker needs a `retriever`"},
      {R"({"text_similarity_reranker": {"retriever": {"text_similarity_reranker": {
             "retriever": {"knn": {"field": "a", "query_vector": [1]}}}}}})",
       "error: text_similarity_reranker cannot nest another reranker"},
      {R"({"text_similarity_reranker": {"retriever": {"bogus": {}}}})", kOnly},
      {R"({"text_similarity_reranker": {"retriever": {"standard": {"query": 1}}}})",
       "error: query must be an object"},
  };
  // Successes and failures run through the same comparison. EXPECT lets the remaining rows run
  // after a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(built(retriever_spec(json(c.body), kExact)), expected(c.sql)) << c.body;
}

// A window that is present must be usable. The same kinds of value given as k in a knn body fall
// back to 10 instead, so the two members must not be made to share one reader.
TEST(Retrievers, RankWindowMustBeAPositiveInteger) {
  // The 0 is a valid unsigned integer and is refused by the separate zero test; the others are
  // refused because they do not read as one. The null shows that a member present without a value
  // is not treated as absent.
  for (const char* window : {"0", "-3", "2.5", "\"10\"", "null", "true"}) {
    // The window is spliced in as raw JSON text, which is why the string case carries its own
    // escaped quotes. The two closing braces end the reranker object and the outer one.
    const std::string body = std::string(R"({"text_similarity_reranker": {"retriever":
        {"knn": {"field": "a", "query_vector": [1]}}, "rank_window_size": )") +
                             window + "}}";
    // The inner knn leg is valid, so the window is the only thing in the body that can fail. The
    // wanted text is the same for each value, so it is compared directly without going through
    // expected.
    EXPECT_EQ(built(retriever_spec(json(body), kExact)),
              "error: rank_window_size must be a positive integer")
        << window;
  }
}

// The fusion constant 0 has no SQL spelling (the parser wants at least 1) but is handed over.
TEST(Retrievers, RankConstantZeroIsKept) {
  // Passes the object that would sit under "rrf" straight to rrf_spec. With no SQL text to compare
  // against, the checks below look at the spec and then at the Select.
  auto spec = rrf_spec(json(R"({"rank_constant": 0, "retrievers": [
      {"standard": {"query": {"match": {"body": "fox"}}}},
      {"knn": {"field": "emb", "query_vector": [1]}}]})"),
                       kExact);
  // A fatal check, because the lines below dereference spec.
  ASSERT_TRUE(spec) << spec.error();
  // Fusion has its own flag, so a constant of 0 does not mean that fusion is off. Code that tested
  // rank_constant instead would drop the clause for this request.
  EXPECT_TRUE(spec->fusion);
  EXPECT_EQ(spec->rank_constant, 0u);
  ast::Select hits = parsed_select("SELECT * FROM t");
  spec->apply(hits);
  // Must also be fatal: the next line reads through hits.rrf, which would be empty if apply had
  // skipped the clause.
  ASSERT_TRUE(hits.rrf);
  EXPECT_EQ(hits.rrf->constant, 0u);
  // No reranker was requested, so apply must leave this clause unset even though it sets the
  // fusion clause beside it.
  EXPECT_FALSE(hits.rerank);
}

}  // namespace
}  // namespace kvoril_server::es
