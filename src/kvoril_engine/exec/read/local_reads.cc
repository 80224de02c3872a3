// The read operations of LocalCluster and LocalRead, and LocalCluster's time-series append.

#include <algorithm>
#include <limits>

#include "base/result.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/search/search_sql.h"
#include "kvoril_engine/exec/read/counts.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/read/parallel_fold.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_search.h"

namespace kvoril_engine::exec {

// An unknown table comes back as an error of kind TableNotFound, not as an empty key.
Cluster::R<std::vector<std::string>> LocalReads::primary_key(std::string_view table) {
  return reads_db_.table_primary_key(table);
}

// Names what an internal log table belongs to: "_stream_s" gives "stream 's'" while the catalog
// holds a stream s. An ordinary table gives nothing.
std::optional<std::string> LocalReads::stream_log_owner(std::string_view table) {
  return reads_db_.stream_log_owner(table);
}

Cluster::R<void> LocalReads::fold_rows(std::string_view table, const Expr* filter,
                                       const Projection* projection, const DocCallback& callback) {
  return local_fold_rows(reads_db_, table, filter, projection, callback);
}

// The bool in the result tells whether the rows were handed over in the order asked for, so a
// caller that needs the order must look at it and not only at success.
Cluster::R<bool> LocalReads::collect_rows_raw(std::string_view table, const Expr* filter,
                                              const std::optional<OrderRequest>& order,
                                              std::optional<std::uint64_t> limit,
                                              const Projection* projection,
                                              const RawCallback& callback) {
  return local_collect_rows_raw(reads_db_, table, filter, order, limit, projection, callback);
}

Cluster::R<void> LocalReads::fold_rows_raw(std::string_view table, const Expr* filter,
                                           const Projection* projection,
                                           const RawCallback& callback) {
  return local_fold_rows_raw(reads_db_, table, filter, projection, callback);
}

// `after` is exclusive and page_size counts matching rows, so a page shorter than page_size means
// that no further rows match.
Cluster::R<std::vector<Document>> LocalReads::pk_page_rows(std::string_view table,
                                                           const Expr* filter, const Value& after,
                                                           std::uint64_t page_size) {
  return local_pk_page_rows(reads_db_, table, filter, after, page_size);
}

// Rows go to the parts that `fold` creates, and each part reports its total when it is done. A
// fold whose retains() is true is held to the scan's row budget; one that only aggregates is not.
Cluster::R<void> LocalReads::fold_rows_par(std::string_view table, const Expr* filter,
                                           const Projection* projection, ParFold& fold) {
  return local_fold_rows_par(reads_db_, table, filter, projection, fold);
}

bool LocalReads::is_pk_point_lookup(std::string_view table, const Expr* filter) {
  return local_is_pk_point_lookup(reads_db_, table, filter);
}

// Neither order nor limit is passed down, so every matching row comes back and the ordered flag
// says nothing of use.
Cluster::R<RowList> LocalReads::matching_rows(std::string_view table, const Expr* filter) {
  auto [rows, ordered] =
      KV_TRY(local_matching_rows_ordered(reads_db_, table, filter, std::nullopt, std::nullopt));
  (void)ordered;
  // `rows` is a structured binding, which a return statement does not move by itself; without the
  // explicit move the whole list would be copied.
  return std::move(rows);
}

// When the flag in the result is false, neither the order nor the limit has been applied, and the
// caller has to sort and cut. That is the case inside an open transaction: asking for 2 of 5 rows
// returns all 5.
Cluster::R<std::pair<RowList, bool>> LocalReads::matching_rows_ordered(
    std::string_view table, const Expr* filter, const std::optional<OrderRequest>& order,
    std::optional<std::uint64_t> limit) {
  return local_matching_rows_ordered(reads_db_, table, filter, order, limit);
}

Cluster::R<RowList> LocalReads::matching_rows_projected(std::string_view table, const Expr* filter,
                                                        const Projection& projection) {
  // Pending writes of the session's transaction must show in the result, so such a read takes the
  // overlay path. This test has to stay ahead of the planned gather, which is given no transaction
  // to merge.
  if (reads_db_.session_txn() != nullptr) {
    return gather_with_overlay(reads_db_, table, filter, &projection);
  }
  // Without a transaction the projection goes down into the planned gather. No order or limit is
  // asked for, so the flag is dropped here too.
  auto [rows, ordered] = KV_TRY(
      gather_rows_planned(reads_db_, table, filter, std::nullopt, std::nullopt, &projection));
  (void)ordered;
  return std::move(rows);
}

// A success here always carries a number: a failed count leaves through KV_TRY as an error and
// never as an empty optional.
Cluster::R<std::optional<std::uint64_t>> LocalReads::count_matching(std::string_view table,
                                                                    const Expr* filter) {
  return std::optional<std::uint64_t>(KV_TRY(local_count_matching(reads_db_, table, filter)));
}

// As with count_matching, the optional is filled on every success, so a column without values
// gives an empty list rather than no list.
Cluster::R<std::optional<std::vector<Value>>> LocalReads::distinct_values(std::string_view table,
                                                                          std::string_view column,
                                                                          const Expr* filter) {
  return std::optional<std::vector<Value>>(
      KV_TRY(local_distinct_values(reads_db_, table, column, filter)));
}

Cluster::R<std::optional<std::uint64_t>> LocalReads::count_rows(std::string_view table) {
  return local_count_rows(reads_db_, table);
}

Cluster::R<std::optional<std::uint64_t>> LocalReads::count_filtered(std::string_view table,
                                                                    const Expr* filter) {
  return local_count_filtered(reads_db_, table, filter);
}

Cluster::R<VectorColumns> LocalReads::vector_columns(std::string_view table) {
  return vector::vector_columns_of(reads_db_, table);
}

Cluster::R<std::vector<ScoredRow>> LocalReads::vector_search(std::string_view table,
                                                             std::string_view column,
                                                             const std::vector<float>& query,
                                                             std::uint64_t k, const Expr* filter) {
  // The search runs on an index name, so the table and column are resolved first. A column without
  // an index is refused, for example "no vector index on t (emb)", and there is no fallback to
  // scanning the rows.
  auto name = vector::vector_index_for(reads_db_, table, column);
  if (!name) {
    return std::unexpected(EngineError::unsupported("no vector index on " + std::string(table) +
                                                    " (" + std::string(column) + ")"));
  }
  return vector::vector_search(reads_db_, *name, query, k, filter);
}

Cluster::R<std::vector<float>> LocalReads::embed_query(std::string_view table,
                                                       std::string_view column,
                                                       std::string_view text) {
  return vector::embed_query(reads_db_, table, column, text);
}

Cluster::R<std::vector<float>> LocalReads::rerank(const std::optional<std::string>& model,
                                                  std::string_view query,
                                                  const std::vector<std::string>& documents) {
  return reads_db_.rerank(model.value_or(""), std::string(query), documents);
}

// Works in two steps: pick the index that can serve the query, then search it by name. A failure
// to find one returns before any search starts. LocalCluster has its own search, which leaves both
// steps to a single call on db_.
Cluster::R<std::vector<ScoredRow>> LocalReads::search(
    std::string_view table, const SearchQuery& query, std::optional<std::uint64_t> limit,
    const Expr* filter, const std::vector<HighlightRequest>& highlights) {
  const std::string index = KV_TRY(search::search_index_for_query(reads_db_, table, query));
  return search::search_with_index(reads_db_, index, table, query, limit, filter, highlights);
}

// Hands out the address of an object that the search layer provides by reference; the caller must
// not delete it.
const SearchSqlLayer* LocalReads::search_layer() { return &search::fts_sql_layer(); }

Cluster::R<std::optional<std::vector<kvoril_fts::AggRow>>> LocalReads::search_aggregate(
    std::string_view table, const SearchQuery& query, const AggRequest& request) {
  return search::search_aggregate_read(reads_db_, table, query, request, std::nullopt);
}

Cluster::R<std::optional<std::vector<ScoredRow>>> LocalReads::search_sorted(
    std::string_view table, const SearchQuery& query, const SortSpec& sort,
    std::optional<std::uint64_t> limit, const Expr* filter,
    const std::vector<HighlightRequest>& highlights) {
  // An absent limit becomes the largest 64-bit value, 18446744073709551615, which in practice cuts
  // nothing. A limit of 0 is kept as 0 and does not turn into "no limit".
  return search::search_sorted_read(reads_db_, table, query, sort,
                                    limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                    filter, highlights, std::nullopt);
}

Cluster::R<std::optional<std::vector<std::string>>> LocalReads::ts_series_key(
    std::string_view table) {
  const auto& ts = reads_db_.catalog().timeseries;
  auto it = ts.find(std::string(table));
  // A table without a time-series entry is a success that holds nothing. This includes a table
  // that does not exist, so the answer cannot be used to test for existence.
  if (it == ts.end()) return std::optional<std::vector<std::string>>();
  // Copies the list, so the answer does not depend on the catalog entry staying in place.
  return std::optional<std::vector<std::string>>(it->second.series_key);
}

Cluster::R<std::vector<TsSeries>> LocalReads::ts_query(std::string_view table,
                                                       const TsQueryArgs& args) {
  // Matchers are translated to the store's form first, so one that cannot be translated fails
  // before any series is read.
  const auto matchers = KV_TRY(store_matchers(args.matchers));
  // The `exec::` is needed: inside this class the plain name finds the member function and hides
  // the free function. The other ts_ calls here are qualified for the same reason.
  auto series = KV_TRY(exec::ts_query(reads_db_, table, matchers, args.lower, args.upper));
  return ts_series_rows(std::move(series), args.fields);
}

Cluster::R<std::vector<TsLabels>> LocalReads::ts_series_sets(
    std::string_view table, const std::vector<LabelMatcher>& matchers) {
  return exec::ts_series_sets(reads_db_, table, KV_TRY(store_matchers(matchers)));
}

Cluster::R<std::optional<TsRange>> LocalReads::ts_local_range(std::string_view table) {
  return exec::ts_local_range(reads_db_, table);
}

// One node holds the whole table: its bounds are its local range.
Cluster::R<std::optional<TsRange>> LocalReads::ts_bounds(std::string_view table) {
  return ts_local_range(table);
}

Cluster::R<TsRollupInfo> LocalReads::ts_rollup_info(std::string_view table) {
  return exec::ts_rollup_info(reads_db_, table);
}

Cluster::R<std::vector<TsPartialSeries>> LocalReads::ts_partials(
    std::string_view table, const std::vector<LabelMatcher>& matchers, std::int64_t lower,
    std::int64_t upper, std::int64_t bucket_ms) {
  // Only the matchers change form on the way. The two bounds and the bucket width are passed on as
  // given, without a check here.
  return exec::ts_partials(reads_db_, table, KV_TRY(store_matchers(matchers)), lower, upper,
                           bucket_ms);
}

Cluster::R<std::vector<ScoredRow>> LocalCluster::search(
    std::string_view table, const SearchQuery& query, std::optional<std::uint64_t> limit,
    const Expr* filter, const std::vector<HighlightRequest>& highlights) {
  // Passes db_ and the table name rather than an index resolved beforehand, so the choice of index
  // belongs to the called function.
  return search::search_commit_if_dirty(db_, table, query, limit, filter, highlights);
}

Cluster::R<std::optional<std::vector<kvoril_fts::AggRow>>> LocalCluster::search_aggregate(
    std::string_view table, const SearchQuery& query, const AggRequest& request) {
  return search::search_aggregate(db_, table, query, request, std::nullopt);
}

Cluster::R<std::optional<std::vector<ScoredRow>>> LocalCluster::search_sorted(
    std::string_view table, const SearchQuery& query, const SortSpec& sort,
    std::optional<std::uint64_t> limit, const Expr* filter,
    const std::vector<HighlightRequest>& highlights) {
  // The limit follows the same rule as in LocalReads::search_sorted, so both classes cut alike.
  return search::search_sorted(db_, table, query, sort,
                               limit.value_or(std::numeric_limits<std::uint64_t>::max()), filter,
                               highlights, std::nullopt);
}

EResult<std::uint64_t> LocalCluster::ts_append(std::string_view table,
                                               const std::vector<TsSample>& samples) {
  // Checked before the table is looked at, so even a plain table gets this error while a
  // transaction is open, and no sample is converted for nothing.
  if (db_.session_txn() != nullptr) {
    return std::unexpected(
        EngineError::unsupported("time-series tables cannot be written inside a transaction"));
  }
  std::vector<TsRow> rows;
  rows.reserve(samples.size());
  // TsRow is filled by position: labels, timestamp, value. A change to the field order there has
  // to be followed here.
  for (const auto& s : samples) rows.push_back(TsRow{s.labels, s.ts, s.value});
  const auto counts = KV_TRY(exec::ts_append(db_, table, rows));
  // The caller gets the store's own figure for appended rows, not the number of samples handed in.
  return counts.appended;
}

}  // namespace kvoril_engine::exec
