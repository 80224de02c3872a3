#pragma once
// Cluster: how the data-plane runner reads and writes rows, whatever holds them. The operations
// keep one fixed order; five of them have default bodies here that every implementation which
// does not answer them itself shares.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/row_sink.h"
#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_fts/agg_request.h"
#include "kvoril_fts/index/highlight_opts.h"
#include "kvoril_fts/query/search_query.h"
#include "kvoril_fts/sort_spec.h"
#include "kvoril_sql/statement.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using kvoril_sql::ast::Expr;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using RowBytes = std::vector<std::uint8_t>;
using IndexPaths = std::vector<std::pair<std::string, std::vector<std::string>>>;
using RowList = std::vector<Row>;
// A vector index that takes its vectors from the rows themselves (not from an embedder): its
// stored name, the column path it reads and its dimension.
struct VectorColumn {
  std::string index;
  std::string path;
  std::uint64_t dim = 0;
};
using VectorColumns = std::vector<VectorColumn>;
// A row as storage keeps it: its key and its encoded document.
struct EncodedRow {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> doc;
};

inline constexpr std::string_view kReadOnlyWrite = "write statement reached the read-only executor";
inline constexpr std::string_view kNoTimeseries =
    "time-series tables are not available on this backend";

// A search or vector hit: its primary key, its document and its relevance score or distance.
struct ScoredRow {
  Bytes key;
  Document doc;
  float score = 0;
};

// A full-text query over a table as the search layer forms it from the WHERE.
using kvoril_fts::query::SearchQuery;

// HIGHLIGHT(column, options…) of a select list: one per distinct column, in order of first use.
using kvoril_fts::index::HighlightOpts;
struct HighlightRequest {
  std::string column;
  HighlightOpts options;
};

// The index side of sorted and aggregated search: a sort key, and a grouping with metrics that
// a search index answers from its fast fields, one row per group.
using kvoril_fts::AggRequest;
using kvoril_fts::SortSpec;

using TsLabels = std::vector<std::pair<std::string, std::string>>;  // sorted by name
struct TsSample {
  TsLabels labels;
  std::int64_t ts = 0;
  double value = 0;
};

struct LabelMatcher {
  enum class Op : std::uint8_t { Eq, Ne, Re, NotRe };
  std::string name;
  Op op = Op::Eq;
  std::string value;
};

struct TsQueryArgs {
  std::vector<LabelMatcher> matchers;
  std::int64_t lower = INT64_MIN;
  std::int64_t upper = INT64_MAX;
  std::optional<std::vector<std::string>> fields;  // absent: every field
};
struct TsSeries {
  TsLabels labels;
  std::vector<std::pair<std::int64_t, double>> samples;
};

// What the planner needs to answer the older part of a range from a table's rollups.
struct TsRollupInfo {
  std::vector<catalog::RollupDef> rollups;
  // Raw samples older than this may already be gone.
  std::optional<std::int64_t> retention_cutoff;
  // Everything before it has left the head, so the rollups cover it.
  std::optional<std::int64_t> rolled_through;
};
// One series' labels (with `__field__`) and its partial states in bucket order.
using TsPartialSeries = std::pair<TsLabels, std::vector<ts_query::TsPartial>>;
using TsRange = std::pair<std::int64_t, std::int64_t>;

class TsQueryLayer;    // ts_select.h
class SearchSqlLayer;  // search_select.h

// One key-range part of a parallel fold; lives on one worker thread at a time.
class ParFoldPart {
 public:
  virtual ~ParFoldPart() = default;
  virtual std::expected<void, EngineError> row(RawRow row) = 0;
  // Hands the part's result to its fold; `consumed` is the number of rows it was given.
  virtual std::expected<void, EngineError> done(std::uint64_t consumed) = 0;
  // Where a part whose rows are named fields of the stored rows, in order, takes such rows read
  // in place rather than through row(); the caller points `count`.
  virtual std::optional<DirectRows> direct_rows() { return std::nullopt; }
};

class ParFold {
 public:
  virtual ~ParFold() = default;
  virtual std::unique_ptr<ParFoldPart> part(std::size_t index) = 0;
  // Whether the parts keep the rows they are given (a scan that keeps none is not row-budgeted).
  virtual bool retains() const { return false; }
};

class Cluster {
 public:
  template <class T>
  using R = std::expected<T, EngineError>;

  virtual ~Cluster() = default;

  // 1. The primary-key columns in key order; TableNotFound for a missing table.
  virtual R<std::vector<std::string>> primary_key(std::string_view table) = 0;
  // 2. Who owns an internal log table that only the system writes.
  virtual std::optional<std::string> stream_log_owner(std::string_view table) = 0;
  // 3.
  virtual R<void> fold_rows(std::string_view table, const Expr* filter,
                            const Projection* projection, const DocCallback& callback) = 0;
  // 4. True when the rows were delivered in the requested order.
  virtual R<bool> collect_rows_raw(std::string_view table, const Expr* filter,
                                   const std::optional<OrderRequest>& order,
                                   std::optional<std::uint64_t> limit, const Projection* projection,
                                   const RawCallback& callback) {
    (void)projection;
    auto [rows, ordered] = KV_TRY(matching_rows_ordered(table, filter, order, limit));
    for (auto& [key, doc] : rows) KV_TRY(callback(RawRow(std::move(doc))));
    return ordered;
  }
  // 5.
  virtual R<void> fold_rows_raw(std::string_view table, const Expr* filter,
                                const Projection* projection, const RawCallback& callback) = 0;
  // 6. The next `page_size` matching rows in key order after the single key column's `after`.
  virtual R<std::vector<Document>> pk_page_rows(std::string_view table, const Expr* filter,
                                                const Value& after, std::uint64_t page_size) = 0;
  // 7. Every matching row goes to exactly one part of the fold.
  virtual R<void> fold_rows_par(std::string_view table, const Expr* filter,
                                const Projection* projection, ParFold& fold) = 0;
  // 8. Whether the filter pins every primary-key column by equality.
  virtual bool is_pk_point_lookup(std::string_view table, const Expr* filter) = 0;
  // 9. Rows with their real stored keys and the versions a following put or del replaces.
  virtual R<RowList> matching_rows(std::string_view table, const Expr* filter) = 0;
  // 10. With a limit, at least the first k rows in the requested order are among them; the flag
  // tells that the rows already come in that order.
  virtual R<std::pair<RowList, bool>> matching_rows_ordered(
      std::string_view table, const Expr* filter, const std::optional<OrderRequest>& order,
      std::optional<std::uint64_t> limit) = 0;
  // 11. Documents hold at least the projected columns.
  virtual R<RowList> matching_rows_projected(std::string_view table, const Expr* filter,
                                             const Projection& projection) = 0;
  // 12 to 15. Absent: this implementation cannot answer cheaply and the caller reads rows.
  virtual R<std::optional<std::uint64_t>> count_matching(std::string_view table,
                                                         const Expr* filter) = 0;
  virtual R<std::optional<std::vector<Value>>> distinct_values(std::string_view table,
                                                               std::string_view column,
                                                               const Expr* filter) = 0;
  virtual R<std::optional<std::uint64_t>> count_rows(std::string_view table) = 0;
  virtual R<std::optional<std::uint64_t>> count_filtered(std::string_view table,
                                                         const Expr* filter) = 0;
  // 16. Best first.
  virtual R<std::vector<ScoredRow>> vector_search(std::string_view table, std::string_view column,
                                                  const std::vector<float>& query, std::uint64_t k,
                                                  const Expr* filter) = 0;
  // 17.
  virtual R<std::vector<float>> embed_query(std::string_view table, std::string_view column,
                                            std::string_view text) = 0;
  // 18. One score per candidate, in candidate order.
  virtual R<std::vector<float>> rerank(const std::optional<std::string>& model,
                                       std::string_view query,
                                       const std::vector<std::string>& candidates) = 0;
  // 19.
  virtual R<std::vector<ScoredRow>> search(std::string_view table, const SearchQuery& query,
                                           std::optional<std::uint64_t> limit, const Expr* filter,
                                           const std::vector<HighlightRequest>& highlights) = 0;
  // 20. Absent when the index cannot give exactly the rows' answer; the caller aggregates hits
  // itself. Groups come in no defined order.
  virtual R<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate(
      std::string_view table, const SearchQuery& query, const AggRequest& request) = 0;
  // 21. The first `limit` matching rows by the column that pass the filter, in sort order, equal
  // values by key bytes; absent when the index cannot give the rows' order.
  virtual R<std::optional<std::vector<ScoredRow>>> search_sorted(
      std::string_view table, const SearchQuery& query, const SortSpec& sort,
      std::optional<std::uint64_t> limit, const Expr* filter,
      const std::vector<HighlightRequest>& highlights) = 0;
  // 22.
  virtual R<IndexPaths> unique_indexes(std::string_view) { return IndexPaths{}; }
  // 22a. The table's vector indexes that read vectors from its rows, by index name.
  virtual R<VectorColumns> vector_columns(std::string_view) { return VectorColumns{}; }
  // 22b. Before a statement writes: the version it leaves for every row it writes (none: the
  // row is deleted). A unique value of the new versions that another row holds refuses the
  // statement before anything is written; a value held by one of these rows counts as free, and
  // stays free for the writes that follow.
  virtual R<void> plan_writes(std::string_view, const std::map<RowBytes, std::optional<Document>>&) {
    return {};
  }
  // 23.
  virtual R<void> put(std::string_view table, const RowBytes& key, const Document& doc) = 0;
  // 24. Rows in order; earlier rows stay written when a later one fails.
  virtual R<void> put_batch(std::string_view, const RowList& rows) {
    if (rows.empty()) return {};
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  // 24b. Whether the table's rows may be handed over encoded (put_encoded_batch): a write of the
  // table stores the row and at most hands it as stored to the table's search indexes, so no
  // document of it is needed.
  virtual R<bool> takes_encoded_rows(std::string_view) { return false; }
  // 24c. As put_batch, for a table that takes encoded rows. The rows' documents live as long as
  // `docs`, which the search indexes keep until they have read them.
  virtual R<void> put_encoded_batch(std::string_view, std::span<const EncodedRow> rows,
                                    std::shared_ptr<const void> /*docs*/) {
    if (rows.empty()) return {};
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  // 25. The current document lets index entries go without reading the row again.
  virtual R<void> del(std::string_view table, const RowBytes& key, const Document& old_doc) = 0;
  // 25b. As del row by row, in order; earlier rows stay deleted when a later one fails.
  virtual R<void> del_batch(std::string_view table, const RowList& rows) {
    for (const auto& [key, doc] : rows) KV_TRY(del(table, key, doc));
    return {};
  }
  // 25c. An UPDATE's writes: the rows leaving their keys deleted (with the versions read), then
  // the new versions put, each in order, as del and put row by row; what was written before a
  // failing row stays written.
  virtual R<void> update_batch(std::string_view table, const RowList& leaving,
                               const RowList& rows) {
    for (const auto& [key, doc] : leaving) KV_TRY(del(table, key, doc));
    for (const auto& [key, doc] : rows) KV_TRY(put(table, key, doc));
    return {};
  }
  // 26. True when a row was written, false when an existing row was kept (DO NOTHING).
  virtual R<bool> upsert_row(std::string_view table, const RowBytes& key, const Document& doc,
                             const kvoril_sql::ast::OnConflict& action) = 0;
  // 27. Absent: not handled here, the runner updates the rows itself.
  virtual R<std::optional<std::uint64_t>> cas_update_rows(const kvoril_sql::ast::Update&,
                                                          const std::vector<Bytes>&) {
    return std::optional<std::uint64_t>();
  }
  // 28. Present exactly for a time-series table.
  virtual R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) = 0;
  // 29.
  virtual R<std::uint64_t> ts_append(std::string_view, const std::vector<TsSample>&) {
    return std::unexpected(EngineError::unsupported(std::string(kNoTimeseries)));
  }
  // 30 to 35.
  virtual R<std::vector<TsSeries>> ts_query(std::string_view table, const TsQueryArgs& args) = 0;
  virtual R<std::vector<TsLabels>> ts_series_sets(std::string_view table,
                                                  const std::vector<LabelMatcher>& matchers) = 0;
  virtual R<std::optional<TsRange>> ts_local_range(std::string_view table) = 0;
  virtual R<std::optional<TsRange>> ts_bounds(std::string_view table) = 0;
  virtual R<TsRollupInfo> ts_rollup_info(std::string_view table) = 0;
  virtual R<std::vector<TsPartialSeries>> ts_partials(std::string_view table,
                                                      const std::vector<LabelMatcher>& matchers,
                                                      std::int64_t lower, std::int64_t upper,
                                                      std::int64_t bucket_ms) = 0;
  // 36, 37. The time-series query layer and the SQL side of search; none: the engine's own,
  // which push nothing down and find no search predicate.
  virtual const TsQueryLayer* ts_layer() { return nullptr; }
  virtual const SearchSqlLayer* search_layer() { return nullptr; }
};

// The merged row of ON CONFLICT DO UPDATE: each assignment evaluated over the stored row, with
// "excluded" the incoming row and the table's base name the stored row.
std::expected<Document, EngineError> on_conflict_merge(
    const Document& existing, const Document& incoming,
    const std::vector<std::pair<std::string, kvoril_sql::ast::Expr>>& assignments,
    std::string_view table);

}  // namespace kvoril_engine::exec
