/*
 * Turns the JSON of a knn search or a retriever tree into a VectorSpec, then writes that spec onto
 * a Select. Parsing recurses: retriever_spec picks a kind, hands rrf bodies to rrf_spec and knn
 * bodies to knn_nearest, and calls itself for the retriever inside a reranker. Failures travel up
 * as plain strings in std::expected, and the first one met ends the parse. Conditions gather in
 * VectorSpec::filter, which is the only filter apply reads.
 */
#include "kvoril_server/es/retrievers.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kvoril_server/es/frame.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using ast::Expr;
using kvoril_types::value::Value;
using Fail = std::unexpected<std::string>;

// Shared by two failures in retriever_spec: a retriever that is not an object, and an object with
// none of the three kinds.
constexpr std::string_view kOnlyThese =
    "only the `rrf`, `text_similarity_reranker`, and `knn` retrievers are supported";

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  // A missing member and one of another type both come back as nullopt, so callers cannot tell
  // them apart.
  const Json* v = object.find(name);
  const std::string* s = v == nullptr ? nullptr : v->as_string();
  return s == nullptr ? std::nullopt : std::optional<std::string>(*s);
}

// The condition of a "standard" retriever: its "query", translated; none without one.
Translated standard_filter(const Json& standard, const ExactFields& exact) {
  // A standard that is not an object counts as one without a query, giving an empty condition
  // rather than an error.
  const Json* query = standard.is_object() ? standard.find("query") : nullptr;
  if (query == nullptr) return Condition{};
  return query_expr(*query, exact);
}

}  // namespace

// The leg's filter is not part of the clause; it reaches the statement through VectorSpec::filter.
ast::Nearest NearestSpec::clause() const {
  ast::Nearest n;
  n.path = field;
  n.query = query;
  n.k = k;
  return n;
}

ast::Rerank RerankSpec::clause() const {
  ast::Rerank r;
  r.column = field;
  r.model = model;
  r.query = query;
  r.top = window;
  return r;
}

VectorSpec VectorSpec::of_knn(NearestSpec nearest) {
  VectorSpec spec;
  // The filter is copied before nearest is moved from; the reverse order would read a moved-from
  // condition.
  spec.filter = nearest.filter;
  spec.nearest = std::move(nearest);
  return spec;
}

// Each clause is reset or overwritten first, so nothing the Select held before survives in these
// members, its ordering included.
void VectorSpec::apply(ast::Select& hits) const {
  hits.filter = filter;
  hits.nearest.reset();
  if (nearest) hits.nearest = nearest->clause();
  hits.rerank.reset();
  if (rerank) hits.rerank = rerank->clause();
  hits.rrf.reset();
  if (fusion) hits.rrf = ast::Rrf{rank_constant};
  hits.order_by.clear();
}

std::expected<NearestSpec, std::string> knn_nearest(const Json& knn, const ExactFields& exact) {
  if (!knn.is_object()) return Fail("knn must be an object");
  auto field = string_member(knn, "field");
  if (!field) return Fail("knn.field is required");
  std::uint64_t k = kDefaultK;
  // Only an unsigned integer replaces the default: 0 is passed on, while -4, 2.5 or "5" leave k at
  // 10.
  if (const Json* v = knn.find("k"))
    if (auto n = v->as_u64()) k = *n;
  // A k past the signed range is as unsatisfiable as any huge k; the engine bounds it.
  const auto k_int = static_cast<std::int64_t>(std::min<std::uint64_t>(
      k, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

  std::optional<Expr> query;
  // Presence decides, not type: a null query_vector fails here even when a usable text follows.
  if (const Json* vector = knn.find("query_vector")) {
    if (!vector->is_array()) return Fail("knn.query_vector must be an array of numbers");
    query = Expr::literal(Value::from_json(*vector));
  } else if (const Json* builder = knn.find("query_vector_builder"); builder != nullptr) {
    const Json* embedding = builder->find("text_embedding");
    if (embedding != nullptr && embedding->is_object())
      if (auto text = string_member(*embedding, "model_text")) query = str_lit(*text);
  }
  // Also reached when a builder is present but yields no model_text. A query_vector has by now
  // either set query or returned.
  if (!query)
    if (auto text = string_member(knn, "text")) query = str_lit(*text);
  if (!query)
    return Fail(
        "knn needs a query_vector array or a query_vector_builder text (managed EMBED index)");

  Condition filter;
  if (const Json* f = knn.find("filter")) {
    auto t = query_expr(*f, exact);
    if (!t) return Fail(std::move(t.error()));
    filter = std::move(*t);
  }
  return NearestSpec{std::move(*field), std::move(*query), Expr::literal(Value::from_int(k_int)),
                     std::move(filter)};
}

std::expected<VectorSpec, std::string> retriever_spec(const Json& retriever,
                                                      const ExactFields& exact) {
  if (!retriever.is_object()) return Fail(std::string(kOnlyThese));
  // The order of these lookups is the precedence when one object holds several kinds: rrf, then
  // text_similarity_reranker, then knn.
  if (const Json* rrf = retriever.find("rrf")) return rrf_spec(*rrf, exact);
  if (const Json* reranker = retriever.find("text_similarity_reranker")) {
    const Json* inner = reranker->find("retriever");
    if (inner == nullptr) return Fail("text_similarity_reranker needs a `retriever`");
    VectorSpec spec;
    // A standard query is accepted here and as an rrf leg, but not as a top-level retriever. It
    // leaves nearest empty, so the statement is filtered and reranked without a vector search.
    if (const Json* standard = inner->find("standard")) {
      auto t = standard_filter(*standard, exact);
      if (!t) return Fail(std::move(t.error()));
      spec.filter = std::move(*t);
    } else {
      auto nested = retriever_spec(*inner, exact);
      if (!nested) return Fail(std::move(nested.error()));
      // VectorSpec has room for one rerank, and the assignment below would overwrite the inner
      // one.
      if (nested->rerank) return Fail("text_similarity_reranker cannot nest another reranker");
      spec = std::move(*nested);
    }
    RerankSpec rerank;
    // Stricter than k: an absent window keeps the default, but a present one that is zero or not
    // an unsigned integer is an error.
    if (const Json* window = reranker->find("rank_window_size")) {
      auto n = window->as_u64();
      if (!n || *n == 0) return Fail("rank_window_size must be a positive integer");
      rerank.window = *n;
    }
    rerank.field = string_member(*reranker, "field");
    rerank.model = string_member(*reranker, "inference_id");
    rerank.query = string_member(*reranker, "inference_text");
    spec.rerank = std::move(rerank);
    return spec;
  }
  if (const Json* knn = retriever.find("knn")) {
    auto nearest = knn_nearest(*knn, exact);
    if (!nearest) return Fail(std::move(nearest.error()));
    return VectorSpec::of_knn(std::move(*nearest));
  }
  return Fail(std::string(kOnlyThese));
}

std::expected<VectorSpec, std::string> rrf_spec(const Json& rrf, const ExactFields& exact) {
  std::uint32_t constant = kDefaultRankConstant;
  if (const Json* c = rrf.find("rank_constant"))
    if (auto n = c->as_u64()) constant = static_cast<std::uint32_t>(*n);
  const Json* retrievers = rrf.find("retrievers");
  const auto* legs = retrievers == nullptr ? nullptr : retrievers->as_array();
  if (legs == nullptr) return Fail("rrf.retrievers must be an array");
  VectorSpec spec;
  for (const Json& leg : *legs) {
    const Json* standard = leg.find("standard");
    const Json* knn = leg.find("knn");
    if (standard == nullptr && knn == nullptr)
      return Fail("rrf.retrievers entries must be `standard` or `knn`");
    if (standard != nullptr) {
      auto t = standard_filter(*standard, exact);
      if (!t) return Fail(std::move(t.error()));
      spec.filter = merge_and(std::move(spec.filter), std::move(*t));
      continue;
    }
    auto nearest = knn_nearest(*knn, exact);
    if (!nearest) return Fail(std::move(nearest.error()));
    // Filters of all legs are ANDed in array order, while nearest is replaced each time, so the
    // last knn leg supplies the vector and k. The filter is copied because nearest is moved on the
    // next line.
    spec.filter = merge_and(std::move(spec.filter), nearest->filter);
    spec.nearest = std::move(*nearest);
  }
  // Standard legs alone cannot be fused, and an empty array ends here too.
  if (!spec.nearest) return Fail("rrf needs a `knn` retriever leg");
  spec.fusion = true;
  spec.rank_constant = constant;
  return spec;
}

}  // namespace kvoril_server::es
