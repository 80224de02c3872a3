#pragma once
// EXPLAIN SCORE: how one row's relevance score under the search part of a SELECT's WHERE comes
// about, as the search library's explanation tree in a one-column result. The read-write forms
// commit the index first, so rows written just before are explained; the read forms see the
// index as of its last commit.

#include <optional>
#include <string>
#include <string_view>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/search/search_select.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::search {

using exec::Database;
using exec::EResult;

// None: the row does not exist in the index, does not match the query, or cannot be explained.
using Explanation = std::optional<std::string>;

// From a WHERE clause (the server backend's explain request; write side).
EResult<Explanation> search_explain(Database& db, std::string_view table, const exec::Expr* where,
                                    const exec::Value& key);
EResult<Explanation> search_explain_query(Database& db, std::string_view table,
                                          const exec::SearchQuery& query, const exec::Value& key);
EResult<Explanation> search_explain_query_read(const Database& db, std::string_view table,
                                               const exec::SearchQuery& query,
                                               const exec::Value& key);

// One column "explanation"; one row with the text, or none.
exec::ResultSet explain_score_rows(const Explanation& explanation);

// The statement on the read-write and on the read-only path.
EResult<exec::QueryOutput> explain_score(Database& db,
                                         const kvoril_sql::ast::Statement::ExplainScore& st);
EResult<exec::QueryOutput> explain_score_read(const Database& db,
                                              const kvoril_sql::ast::Statement::ExplainScore& st);

}  // namespace kvoril_engine::search
