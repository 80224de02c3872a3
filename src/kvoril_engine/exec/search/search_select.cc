/*
 * Runs SELECT statements that search text, either alone (run_search_select) or fused with a vector
 * search (run_hybrid_select). Both refuse the clauses they cannot combine with, split WHERE into a
 * search query and a residual filter, fetch scored rows from the cluster and project them as
 * documents. What depends on the backend goes through a SearchSqlLayer, whose base versions here
 * refuse searches or do the plain thing. Reranking either happens in place or, when the caller
 * passes `rerank_out`, stops at the candidates and leaves the reranker call to that caller.
 */
#include "kvoril_engine/exec/search/search_select.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/vector/vector_search.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::BinaryOp;
using result::QueryOutput;

// The largest TOP a RERANK clause may ask for: 1000 passes, 1001 is refused.
constexpr std::uint64_t kRerankCap = 1000;
constexpr std::string_view kGroupedHint =
    " [grouped search fallback: declare the GROUP BY column as a keyword fast field (WITH "
    "('<col>.type' = 'keyword') + REBUILD SEARCH INDEX) so it answers index-side, or narrow the "
    "match set]";

std::unexpected<EngineError> unsupported(std::string_view text) {
  return std::unexpected(EngineError::unsupported(std::string(text)));
}

// A cluster without its own layer gets the default one, so callers never handle a null layer.
const SearchSqlLayer& layer_of(Cluster& cluster) {
  const SearchSqlLayer* layer = cluster.search_layer();
  return layer != nullptr ? *layer : default_search_layer();
}

// Matches the bare call `score()` and nothing around it, whereas calls_score below finds a score
// function anywhere inside an expression. The pair lets `ORDER BY score() DESC` through while
// `score() + 1` is refused.
bool is_score_call(const Expr& e) {
  const auto* f = e.get_if<Expr::Func>();
  return f != nullptr && f->name == "score" && f->args.empty();
}

bool calls_score(const Expr& e) { return expr_has_func(e, is_score_name); }

// Reads `s.limit` without a check, so callers must know that it is set. The skipped rows have to
// be fetched too: LIMIT 10 OFFSET 20 needs the first 30.
std::uint64_t bounded_k(const Select& s) { return limit_plus_offset(*s.limit, s.offset); }

// Best score first, ties by key bytes ascending.
void sort_by_score(std::vector<ScoredRow>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredRow& a, const ScoredRow& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
}

// Strips the hits down to their documents in the same order. The keys are lost here, so any
// ordering by key has to happen before this call.
std::vector<Document> documents(std::vector<ScoredRow> hits, bool with_score) {
  std::vector<Document> docs;
  docs.reserve(hits.size());
  for (auto& h : hits) {
    if (with_score) h.doc.insert("_score", Value::from_float(static_cast<double>(h.score)));
    docs.push_back(std::move(h.doc));
  }
  return docs;
}

// Splits WHERE and joins its search predicates into one query: a single predicate is used as it
// is, and several are wrapped in All, so that a row must match each of them. `residual` receives
// what is left of the filter, or nothing. Having no search predicate is a type error with the
// caller's `none_text`.
PipeResult<SearchQuery> the_query(const SearchSqlLayer& layer, const Select& s,
                                  std::optional<Expr>& residual, std::string_view none_text) {
  SplitFilter split = KV_TRY(layer.split_search_filter(s.filter ? &*s.filter : nullptr));
  if (split.queries.empty()) return std::unexpected(EngineError::type(std::string(none_text)));
  residual = std::move(split.residual);
  if (split.queries.size() == 1) return std::move(split.queries[0]);
  return SearchQuery(kvoril_fts::query::All{std::move(split.queries)});
}

// Evaluates k against an empty document, so no row can supply its value. A failed evaluation, a
// result that is not an integer, zero and negative numbers all come back as absent, and the caller
// turns that into one error.
std::optional<std::uint64_t> positive_k(const Expr& k) {
  static const Document empty;
  auto v = eval::eval(k, empty);
  if (!v) return std::nullopt;
  const auto* n = v->get_int();
  if (n == nullptr || *n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

PipeResult<ResultSet> grouped_search(const Select& s, Cluster& cluster, const SearchSqlLayer& layer,
                                     const SearchQuery& query,
                                     const std::optional<Expr>& residual) {
  const Expr* filter = residual ? &*residual : nullptr;
  // search_aggregate is not given the residual filter, so the index may answer only when nothing
  // is left to filter; otherwise rows the filter rejects would be counted. An empty answer from
  // the cluster is no error and falls through to grouping the matching documents.
  if (!residual) {
    if (auto mapped = layer.map_search_aggregate(s)) {
      auto rows = KV_TRY(cluster.search_aggregate(s.from, query, mapped->first));
      if (rows) return finish_agg_pushdown(s, std::move(*rows), mapped->second);
    }
  }
  if (s.group_top) {
    auto highlights = KV_TRY(layer.collect_highlights(s.items));
    auto hits = KV_TRY(cluster.search(s.from, query, std::numeric_limits<std::uint64_t>::max(),
                                      filter, highlights));
    return select_aggregate(s, documents(std::move(hits), false), true);
  }
  auto hits = cluster.search(s.from, query, std::nullopt, filter, {});
  if (!hits) {
    EngineError err = std::move(hits.error());
    // Only a resource limit gets the hint, since narrowing the match set or grouping in the index
    // would not help with other errors.
    if (err.kind() == EngineError::Kind::ResourceLimit) err.text() += kGroupedHint;
    return std::unexpected(std::move(err));
  }
  return select_aggregate(s, documents(std::move(*hits), false), true);
}

// The reranked candidates, projected; or, with `rerank_out`, the candidates left there for the
// caller to rerank (the value returned is then a placeholder).
PipeResult<QueryOutput> rerank_rows(const Select& s, Cluster& cluster, const SearchSqlLayer& layer,
                                    const SearchQuery& query, std::vector<Document> docs,
                                    std::optional<PendingRerank>* rerank_out) {
  // With no candidates there is nothing to defer, so the statement finishes at once and a
  // PendingRerank always holds at least one document.
  if (rerank_out != nullptr && !docs.empty()) {
    // The input is built from `docs` before they are moved into the pending state. That state also
    // takes its own copy of the SELECT, so it can outlive this call.
    RerankInput input = KV_TRY(rerank_input(*s.rerank, query, docs));
    *rerank_out = PendingRerank{s.rerank->model.value_or(""), std::move(input), std::move(docs), s};
    return QueryOutput::done();
  }
  auto reranked = KV_TRY(layer.apply_rerank(cluster, *s.rerank, query, std::move(docs)));
  return QueryOutput::rows(KV_TRY(project(s, std::move(reranked), HiddenColumns{})));
}

PipeResult<void> check_rerank_top(const kvoril_sql::ast::Rerank& clause) {
  if (clause.top <= kRerankCap) return {};
  return std::unexpected(EngineError::resource_limit("RERANK TOP is capped at " +
                                                     std::to_string(kRerankCap) + " candidates"));
}

}  // namespace

PipeResult<SplitFilter> SearchSqlLayer::split_search_filter(const Expr* where) const {
  // Without a search layer no predicate can be executed; a search call is refused here rather
  // than evaluated (and refused) row by row.
  if (where != nullptr && expr_calls_search(*where)) {
    return unsupported("full-text search is not available on this backend");
  }
  SplitFilter out;
  // The whole WHERE becomes the residual and no query is produced, which the_query then reports as
  // a missing search predicate.
  if (where != nullptr) out.residual = *where;
  return out;
}

PipeResult<std::vector<HighlightRequest>> SearchSqlLayer::collect_highlights(
    const std::vector<kvoril_sql::ast::SelectItem>&) const {
  return std::vector<HighlightRequest>{};
}

std::optional<std::pair<AggRequest, std::vector<AggTarget>>>
SearchSqlLayer::map_search_aggregate(const Select&) const {
  return std::nullopt;
}

PipeResult<QueryOutput> SearchSqlLayer::run_search_after(const Select&, Cluster&,
                                                         const SearchQuery&, const Expr*) const {
  return unsupported("AFTER paging of a search is not available on this backend");
}

PipeResult<std::vector<Document>> SearchSqlLayer::apply_rerank(
    Cluster& cluster, const kvoril_sql::ast::Rerank& clause, const SearchQuery& query,
    std::vector<Document> docs) const {
  // An empty list returns before the query text is derived, so it neither calls the reranker nor
  // fails on a blank query.
  if (docs.empty()) return docs;
  RerankInput input = KV_TRY(rerank_input(clause, query, docs));
  // The scores come back by position, and order_by_rerank refuses a count that differs from the
  // number of documents.
  std::vector<float> scores =
      KV_TRY(cluster.rerank(clause.model.value_or(""), input.query, input.texts));
  return order_by_rerank(std::move(docs), scores);
}

const SearchSqlLayer& default_search_layer() {
  static const SearchSqlLayer layer;
  return layer;
}

// Refuses the clauses that clash with reranking. A grouped result has no single document per row
// to send, and an ORDER BY would compete with the reranker's order. The TOP cap is checked only
// when the clause is present.
PipeResult<void> check_rerank(const Select& s) {
  bool grouped = !s.group_by.empty() || s.group_top.has_value();
  for (const auto& item : s.items)
    grouped = grouped || (!item.is_wildcard() && contains_aggregate(item.expr));
  if (grouped) return unsupported("RERANK cannot be combined with GROUP BY or aggregates");
  if (!s.order_by.empty()) {
    return unsupported("RERANK results are ordered by the reranker; ORDER BY is not supported");
  }
  if (s.rerank) KV_TRY(check_rerank_top(*s.rerank));
  return {};
}

// `rank` counts from zero, so the best row of a leg contributes 1 / (1 + k). With k = 60, a row
// that is first in one leg and third in the other scores 1/61 + 1/63, about 0.0323. The sum is
// formed in float, so a large k cannot wrap around.
float rrf_term(std::size_t rank, std::uint32_t k) {
  return 1.0f / (static_cast<float>(rank + 1) + static_cast<float>(k));
}

// The order of the branches matters: AFTER goes to the layer first, then RERANK, grouping, ORDER
// BY score(), a single sorted column, and last the general path that fetches every match. Each
// branch returns, so a later one can rely on the earlier conditions being false.
PipeResult<QueryOutput> run_search_select(const Select& s, Cluster& cluster,
                                          std::optional<PendingRerank>* rerank_out) {
  KV_TRY(check_bound_counts(s.limit_param, s.offset_param));
  if (!s.joins.empty() || !s.set_ops.empty()) {
    return unsupported("MATCH()/SEARCH() cannot be combined with JOIN or UNION");
  }
  if (s.distinct) return unsupported("MATCH()/SEARCH() cannot be combined with DISTINCT");
  if (s.nearest) return unsupported("MATCH()/SEARCH() cannot be combined with NEAREST");
  const SearchSqlLayer& layer = layer_of(cluster);
  std::optional<Expr> residual;
  SearchQuery query = KV_TRY(the_query(
      layer, s, residual, "score() is only valid in a query with a MATCH()/SEARCH() predicate"));
  const Expr* filter = residual ? &*residual : nullptr;
  if (s.after) return layer.run_search_after(s, cluster, query, filter);
  if (s.rerank) {
    KV_TRY(check_rerank(s));
    auto highlights = KV_TRY(layer.collect_highlights(s.items));
    // TOP sets how many candidates are fetched, not LIMIT. With TOP 50 LIMIT 10, fifty rows are
    // reranked and the cut to ten comes afterwards, so a row ranked low by the search can still
    // reach the result.
    auto hits = KV_TRY(cluster.search(s.from, query, s.rerank->top, filter, highlights));
    return rerank_rows(s, cluster, layer, query, documents(std::move(hits), false), rerank_out);
  }
  if (is_grouped(s)) {
    return QueryOutput::rows(KV_TRY(grouped_search(s, cluster, layer, query, residual)));
  }
  if (s.order_by.size() == 1 && s.order_by[0].descending && is_score_call(s.order_by[0].expr)) {
    // Must come before bounded_k, which dereferences the limit.
    if (!s.limit) return unsupported("ORDER BY score() requires LIMIT");
    auto highlights = KV_TRY(layer.collect_highlights(s.items));
    auto hits = KV_TRY(cluster.search(s.from, query, bounded_k(s), filter, highlights));
    // Sorting again here makes equal scores come out in key order, whatever order the search
    // returned them in.
    sort_by_score(hits);
    return QueryOutput::rows(KV_TRY(project(s, documents(std::move(hits), true), HiddenColumns{})));
  }
  // Reached only when the exact form above did not match, so any score call left in ORDER BY is
  // refused: ascending, inside a larger expression, or next to another key.
  for (const auto& key : s.order_by) {
    if (calls_score(key.expr)) {
      return unsupported("score() ordering must be exactly ORDER BY score() DESC");
    }
  }
  auto highlights = KV_TRY(layer.collect_highlights(s.items));
  // The index can serve one plain column with a limit. Several keys, a computed key or no LIMIT go
  // to the general path below, and so does a column for which the cluster returns no sorted
  // result.
  if (s.order_by.size() == 1 && s.limit) {
    if (const auto* col = s.order_by[0].expr.get_if<Expr::Column>()) {
      auto sorted = KV_TRY(cluster.search_sorted(s.from, query,
                                                 SortSpec{col->name, s.order_by[0].descending},
                                                 bounded_k(s), filter, highlights));
      if (sorted) {
        // Equal values in key order, as the row path leaves them, whatever the index's order
        // within a tied run.
        std::stable_sort(sorted->begin(), sorted->end(),
                         [](const ScoredRow& a, const ScoredRow& b) { return a.key < b.key; });
        std::vector<Document> docs = documents(std::move(*sorted), false);
        KV_TRY(sort_docs(docs, s.order_by, false, 0));
        return QueryOutput::rows(KV_TRY(project(s, std::move(docs), HiddenColumns{})));
      }
    }
  }
  // No count is passed, because the rows that survive the ORDER BY are not known until all matches
  // are there.
  auto hits = KV_TRY(cluster.search(s.from, query, std::nullopt, filter, highlights));
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredRow& a, const ScoredRow& b) { return a.key < b.key; });
  // Without ORDER BY this is key-set retrieval, whose rows score 0.0; the fallback of a column
  // ordering has no scores. The score is set only where the select list reads it, so that a
  // SELECT * of either form shows the same columns.
  bool keyset = false;
  if (s.order_by.empty()) {
    for (const auto& item : s.items) {
      // Wildcards are skipped first, so `SELECT *` alone never adds a `_score` column.
      keyset = keyset || (!item.is_wildcard() && calls_score(item.expr));
    }
  }
  return QueryOutput::rows(
      KV_TRY(project(s, documents(std::move(hits), keyset), HiddenColumns{})));
}

PipeResult<QueryOutput> run_hybrid_select(const Select& s, Cluster& cluster,
                                          std::optional<PendingRerank>* rerank_out) {
  // Callers must send only statements with a RANK BY RRF clause here; anything else stops the
  // thread instead of returning an error to the user.
  if (!s.rrf) throw base::ThreadStop("run_hybrid_select without RANK BY RRF");
  if (!s.nearest) return unsupported("RANK BY RRF requires a NEAREST (vector) clause");
  bool aggregates = false;
  for (const auto& item : s.items)
    aggregates = aggregates || (!item.is_wildcard() && contains_aggregate(item.expr));
  if (!s.joins.empty() || !s.set_ops.empty() || s.distinct || aggregates || !s.group_by.empty() ||
      s.having) {
    return unsupported("RANK BY RRF cannot be combined with JOIN, UNION, DISTINCT, or GROUP BY");
  }
  if (!s.order_by.empty()) {
    return unsupported("RANK BY RRF results are ordered by rrf_score(); ORDER BY is not supported");
  }
  if (s.after) {
    return unsupported(
        "AFTER is not supported with RANK BY RRF (fused ranks are not a stable cursor)");
  }
  // No statement sends the reranker more texts than a plain search may.
  if (s.rerank) KV_TRY(check_rerank_top(*s.rerank));
  KV_TRY(check_bound_counts(s.limit_param, s.offset_param));
  const SearchSqlLayer& layer = layer_of(cluster);
  std::optional<Expr> residual;
  SearchQuery query = KV_TRY(
      the_query(layer, s, residual,
                "RANK BY RRF requires a MATCH()/SEARCH() predicate in WHERE (the text leg)"));
  const Expr* filter = residual ? &*residual : nullptr;
  std::vector<float> vec =
      KV_TRY(resolve_query_vector(cluster, s.from, s.nearest->path, s.nearest->query));
  auto k = positive_k(s.nearest->k);
  if (!k) return std::unexpected(EngineError::type("NEAREST k must be a positive integer"));
  // Both legs get the same k and the same residual filter, so the fused list has at most 2k rows:
  // k = 10 gives up to 20. A row's rank is its position in the leg as returned, since nothing
  // re-sorts the legs here.
  auto text = KV_TRY(cluster.search(s.from, query, *k, filter, {}));
  auto vector = KV_TRY(cluster.vector_search(s.from, s.nearest->path, vec, *k, filter));
  std::map<Bytes, float> fused;
  std::map<Bytes, Document> docs;
  for (auto* leg : {&text, &vector}) {
    for (std::size_t r = 0; r < leg->size(); ++r) {
      ScoredRow& hit = (*leg)[r];
      // A new key starts at 0, so a row found by both legs gets the sum of two terms and a row
      // found by one leg gets a single term.
      fused[hit.key] += rrf_term(r, s.rrf->constant);
      // The text leg runs first and its document is kept. For a key already present try_emplace
      // leaves the argument unmoved and stores nothing.
      docs.try_emplace(hit.key, std::move(hit.doc));
    }
  }
  std::vector<std::pair<Bytes, float>> ranked(fused.begin(), fused.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<Document> out;
  out.reserve(ranked.size());
  for (auto& [key, score] : ranked) {
    auto it = docs.find(key);
    // Both maps are filled in the same step, so a key without a document would mean that this
    // invariant was broken.
    if (it == docs.end()) throw base::ThreadStop("fused key without a document");
    it->second.insert("_rrf_score", Value::from_float(static_cast<double>(score)));
    out.push_back(std::move(it->second));
  }
  if (s.rerank) {
    // The cut to TOP comes after fusion, so the reranker gets the rows with the best fused scores.
    // TOP can only shrink the list; with k = 10 and TOP 50 there are still at most 20 candidates.
    if (out.size() > s.rerank->top) out.resize(s.rerank->top);
    return rerank_rows(s, cluster, layer, query, std::move(out), rerank_out);
  }
  return QueryOutput::rows(KV_TRY(project(s, std::move(out), HiddenColumns{})));
}

}  // namespace kvoril_engine::exec
