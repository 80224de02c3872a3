#pragma once
// The data-plane runner: one INSERT, SELECT, UPDATE or DELETE against a Cluster, the same in
// standalone and cluster mode. It turns INSERT rows into documents and keys, finds the rows an
// UPDATE or DELETE touches and computes their new documents; every read and write goes through
// the Cluster. Validation and evaluation errors come before the statement's first write; a write
// error stops the statement where it happens (atomicity comes from the session transaction).

#include <expected>
#include <optional>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::exec {

// Rows for a SELECT, an affected-row count for INSERT, UPDATE and DELETE; every other kind is
// refused.
std::expected<result::QueryOutput, EngineError> run(const kvoril_sql::ast::Statement& statement,
                                                    Cluster& cluster);
// As above; a SELECT that would call the reranker leaves its candidates in `rerank_out` instead
// (when given), and its result is then finish_rerank's, not the one returned.
struct PendingRerank;
std::expected<result::QueryOutput, EngineError> run(const kvoril_sql::ast::Statement& statement,
                                                    Cluster& cluster,
                                                    std::optional<PendingRerank>* rerank_out);

// Whether the expression calls a full-text search function, or the function `score`.
bool expr_calls_search(const kvoril_sql::ast::Expr& e);
bool expr_calls_score(const kvoril_sql::ast::Expr& e);

}  // namespace kvoril_engine::exec
