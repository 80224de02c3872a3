/*
 * Turns the search predicate of a WHERE and one primary key value into the index's explanation
 * text. A statement first gives up its search part, which together with the table name selects the
 * index; the live index is then asked about the encoded key, and the optional text becomes a
 * result set. The functions that take a mutable database commit the selected index and then call
 * the const form, so both paths share one lookup and its errors.
 */
#include "kvoril_engine/search/search_explain.h"

#include <utility>

#include "base/result.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/search/search_sql.h"

namespace kvoril_engine::search {
namespace {

constexpr std::string_view kStatementNeedsSearch =
    "EXPLAIN SCORE needs a MATCH()/SEARCH() predicate in the WHERE";
constexpr std::string_view kExplainNeedsSearch = "score explain needs a MATCH()/SEARCH() predicate";

// An error from filter_search_query passes through unchanged. An empty result means that no search
// predicate was found, as with `price > 5` or a null where, and gets none_text, so each caller
// words that case itself.
EResult<exec::SearchQuery> search_part(const exec::Expr* where, std::string_view none_text) {
  auto query = KV_TRY(filter_search_query(where));
  if (!query) return std::unexpected(EngineError::type(std::string(none_text)));
  return std::move(*query);
}

// Borrows the filter from the statement, so the pointer is valid only while st lives. A SELECT
// without a WHERE gives null, which search_part reports as a missing predicate.
const exec::Expr* where_of(const kvoril_sql::ast::Statement::ExplainScore& st) {
  return st.select->filter ? &*st.select->filter : nullptr;
}

// The key as the index stores it under `_key`: the key encoding of a one-element array.
exec::Bytes primary_key_bytes(const exec::Value& key) {
  return exec::Value::from_array(kvoril_types::value::Array{key}).encode_key();
}

}  // namespace

EResult<Explanation> search_explain(Database& db, std::string_view table, const exec::Expr* where,
                                    const exec::Value& key) {
  exec::SearchQuery query = KV_TRY(search_part(where, kExplainNeedsSearch));
  return search_explain_query(db, table, query, key);
}

EResult<Explanation> search_explain_query(Database& db, std::string_view table,
                                          const exec::SearchQuery& query, const exec::Value& key) {
  // Resolved here only to learn which index to commit; the read form resolves it again from the
  // same table and query.
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  // Uncommitted rows are explained too.
  KV_TRY(commit_index_if_dirty(db, index));
  return search_explain_query_read(db, table, query, key);
}

EResult<Explanation> search_explain_query_read(const Database& db, std::string_view table,
                                               const exec::SearchQuery& query,
                                               const exec::Value& key) {
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  const SearchIndexes* state = search_state(db);
  // The null test must come before the lookup, which dereferences state. Both failures give the
  // same error.
  if (state == nullptr) return std::unexpected(EngineError::index_not_found(index));
  auto l = state->live.find(index);
  if (l == state->live.end()) return std::unexpected(EngineError::index_not_found(index));
  auto explanation = l->second.index.explain(query, primary_key_bytes(key));
  // A failed explain is an error, while a successful one may still hold no text.
  if (!explanation) return std::unexpected(fts_error(explanation.error()));
  return std::move(*explanation);
}

exec::ResultSet explain_score_rows(const Explanation& explanation) {
  exec::ResultSet rs;
  rs.columns.push_back("explanation");
  if (explanation) rs.rows.push_back({exec::Value::from_string(*explanation)});
  return rs;
}

EResult<exec::QueryOutput> explain_score(Database& db,
                                         const kvoril_sql::ast::Statement::ExplainScore& st) {
  // The predicate is checked first, so a statement without one is refused before any commit.
  exec::SearchQuery query = KV_TRY(search_part(where_of(st), kStatementNeedsSearch));
  auto explanation = KV_TRY(search_explain_query(db, st.select->from, query, st.key));
  return exec::QueryOutput::rows(explain_score_rows(explanation));
}

EResult<exec::QueryOutput> explain_score_read(const Database& db,
                                              const kvoril_sql::ast::Statement::ExplainScore& st) {
  exec::SearchQuery query = KV_TRY(search_part(where_of(st), kStatementNeedsSearch));
  auto explanation = KV_TRY(search_explain_query_read(db, st.select->from, query, st.key));
  return exec::QueryOutput::rows(explain_score_rows(explanation));
}

}  // namespace kvoril_engine::search
