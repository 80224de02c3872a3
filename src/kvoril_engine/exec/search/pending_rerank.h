#pragma once
// Reranking the candidate rows of a search: the texts sent to the reranker, and the step that
// orders the rows by the scores that come back. A statement can stop at its candidates
// (PendingRerank) so that its owner calls the reranker with no database lock held, since the
// call may take seconds; finish_rerank then completes it without touching the database.

#include <cstddef>
#include <string>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_fts/query/search_query.h"
#include "kvoril_sql/select.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

// Bytes of one candidate's text at most.
inline constexpr std::size_t kRerankTextBytes = 4000;

struct RerankInput {
  std::string query;
  std::vector<std::string> texts;  // one per document, in document order
};

// The query text (the clause's, else the search's own texts) and one text per document: the
// clause's column, else the search's fields, else every top-level string field not named with a
// leading underscore; joined by line feeds, cut on a character boundary, a blank when empty.
std::expected<RerankInput, EngineError> rerank_input(
    const kvoril_sql::ast::Rerank& clause, const kvoril_fts::query::SearchQuery& query,
    const std::vector<kvoril_types::value::Document>& docs);

// The documents best score first, each with its score as "_score"; NaN sorts after every number
// and equal scores keep the documents' order. A score count that differs from the document count
// is refused.
std::expected<std::vector<kvoril_types::value::Document>, EngineError> order_by_rerank(
    std::vector<kvoril_types::value::Document> docs, const std::vector<float>& scores);

// A RERANK SELECT run up to its candidates (never empty: an empty result finishes at once).
struct PendingRerank {
  std::string model;  // empty: the provider's own
  RerankInput input;
  std::vector<kvoril_types::value::Document> docs;  // in search order
  kvoril_sql::ast::Select select;                   // what the projection reads
};

// The statement's result for the reranker's scores: the candidates in score order, projected,
// with OFFSET and LIMIT applied.
std::expected<result::QueryOutput, EngineError> finish_rerank(PendingRerank pending,
                                                              const std::vector<float>& scores);

}  // namespace kvoril_engine::exec
