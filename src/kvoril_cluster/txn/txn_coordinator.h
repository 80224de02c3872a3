#pragma once
// TxnCoordinator: the engine's Cluster while a connection has an atomic partition transaction
// open. Writes go into the transaction's buffer instead of the cluster; row reads go to the
// cluster through a plain Coordinator and see the buffered writes laid over the stored rows.
// Operations that cannot honour the buffer answer "not served here" (the engine falls back to
// a row read) or refuse. Searches and time-series reads do not see the buffer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/txn/txn_buf.h"

namespace kvoril_cluster::txn {

inline constexpr std::uint64_t kBufferLimitBytes = 8'388'608;
inline constexpr std::string_view kNoPagingInTxn =
    "keyset paging (AFTER) is not available inside an open transaction";
inline constexpr std::string_view kNoTsWritesInTxn =
    "time-series writes are not allowed inside an ATOMIC PARTITION transaction";

using EngineResultVoid = std::expected<void, kvoril_engine::EngineError>;

// Adds one write (none: a deletion) after the partition and size checks; a refused write leaves
// the entries as they were, though its size stays counted.
EngineResultVoid buffer_write(TxnBuf& buf, std::string_view table, const Bytes& key,
                              std::optional<kvoril_types::value::Document> doc);
// Whether the buffer holds any write of the table.
bool buffer_touches(const TxnBuf& buf, std::string_view table);
// The incoming rows whose keys the buffer does not hold, in their order, then the buffered puts
// of the table that satisfy the filter, in key order.
std::expected<kvoril_engine::exec::RowList, kvoril_engine::EngineError> overlay_rows(
    const TxnBuf& buf, std::string_view table, kvoril_engine::exec::RowList rows,
    const kvoril_sql::ast::Expr* filter);

class TxnCoordinator final : public kvoril_engine::exec::Cluster {
 public:
  using C = exec::Coordinator;
  template <class T>
  using R = C::R<T>;

  TxnCoordinator(std::shared_ptr<node::Node> node, std::uint8_t consistency, TxnBuf& buf)
      : plain_(std::move(node), consistency), buf_(buf) {}

  // Checks the table under the read side of the local lock, then buffer_write.
  R<void> buffer(std::string_view table, const Bytes& key,
                 std::optional<kvoril_types::value::Document> doc);
  bool touches(std::string_view table) const { return buffer_touches(buf_, table); }
  R<C::RowList> overlay(std::string_view table, C::RowList rows, const C::Expr* filter) const {
    return overlay_rows(buf_, table, std::move(rows), filter);
  }

  R<std::vector<std::string>> primary_key(std::string_view table) override;
  std::optional<std::string> stream_log_owner(std::string_view table) override;
  R<void> fold_rows(std::string_view table, const C::Expr* filter, const C::Projection* projection,
                    const C::DocCallback& callback) override;
  R<void> fold_rows_raw(std::string_view table, const C::Expr* filter,
                        const C::Projection* projection, const C::RawCallback& callback) override;
  R<std::vector<C::Document>> pk_page_rows(std::string_view table, const C::Expr* filter,
                                           const C::Value& after, std::uint64_t page_size) override;
  R<void> fold_rows_par(std::string_view table, const C::Expr* filter,
                        const C::Projection* projection, C::ParFold& fold) override;
  bool is_pk_point_lookup(std::string_view table, const C::Expr* filter) override;
  R<C::RowList> matching_rows(std::string_view table, const C::Expr* filter) override;
  R<std::pair<C::RowList, bool>> matching_rows_ordered(std::string_view table,
                                                       const C::Expr* filter,
                                                       const std::optional<C::OrderRequest>& order,
                                                       std::optional<std::uint64_t> limit) override;
  R<C::RowList> matching_rows_projected(std::string_view table, const C::Expr* filter,
                                        const C::Projection& projection) override;
  R<std::optional<std::uint64_t>> count_matching(std::string_view table,
                                                 const C::Expr* filter) override;
  R<std::optional<std::vector<C::Value>>> distinct_values(std::string_view table,
                                                          std::string_view column,
                                                          const C::Expr* filter) override;
  R<std::optional<std::uint64_t>> count_rows(std::string_view table) override;
  R<std::optional<std::uint64_t>> count_filtered(std::string_view table,
                                                 const C::Expr* filter) override;
  R<std::vector<C::ScoredRow>> vector_search(std::string_view table, std::string_view column,
                                             const std::vector<float>& query, std::uint64_t k,
                                             const C::Expr* filter) override;
  R<std::vector<float>> embed_query(std::string_view table, std::string_view column,
                                    std::string_view text) override;
  R<std::vector<float>> rerank(const std::optional<std::string>& model, std::string_view query,
                               const std::vector<std::string>& candidates) override;
  R<std::vector<C::ScoredRow>> search(std::string_view table, const C::SearchQuery& query,
                                      std::optional<std::uint64_t> limit, const C::Expr* filter,
                                      const std::vector<C::HighlightRequest>& highlights) override;
  R<std::optional<C::AggRows>> search_aggregate(std::string_view table, const C::SearchQuery& query,
                                                const C::AggRequest& request) override;
  R<std::optional<std::vector<C::ScoredRow>>> search_sorted(
      std::string_view table, const C::SearchQuery& query, const C::SortSpec& sort,
      std::optional<std::uint64_t> limit, const C::Expr* filter,
      const std::vector<C::HighlightRequest>& highlights) override;
  R<C::IndexPaths> unique_indexes(std::string_view table) override;
  R<C::VectorColumns> vector_columns(std::string_view table) override;
  R<void> put(std::string_view table, const C::RowBytes& key, const C::Document& doc) override;
  R<void> put_batch(std::string_view table, const C::RowList& rows) override;
  R<void> del(std::string_view table, const C::RowBytes& key, const C::Document& old_doc) override;
  R<bool> upsert_row(std::string_view table, const C::RowBytes& key, const C::Document& doc,
                     const kvoril_sql::ast::OnConflict& action) override;
  R<std::optional<std::uint64_t>> cas_update_rows(const kvoril_sql::ast::Update& update,
                                                  const std::vector<C::Bytes>& keys) override;
  R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) override;
  R<std::uint64_t> ts_append(std::string_view table,
                             const std::vector<C::TsSample>& samples) override;
  R<std::vector<C::TsSeries>> ts_query(std::string_view table, const C::TsQueryArgs& args) override;
  R<std::vector<C::TsLabels>> ts_series_sets(std::string_view table,
                                             const std::vector<C::LabelMatcher>& matchers) override;
  R<std::optional<C::TsRange>> ts_local_range(std::string_view table) override;
  R<std::optional<C::TsRange>> ts_bounds(std::string_view table) override;
  R<C::TsRollupInfo> ts_rollup_info(std::string_view table) override;
  R<std::vector<C::TsPartialSeries>> ts_partials(std::string_view table,
                                                 const std::vector<C::LabelMatcher>& matchers,
                                                 std::int64_t lower, std::int64_t upper,
                                                 std::int64_t bucket_ms) override;
  const kvoril_engine::exec::TsQueryLayer* ts_layer() override { return plain_.ts_layer(); }
  const kvoril_engine::exec::SearchSqlLayer* search_layer() override {
    return plain_.search_layer();
  }

 private:
  // The rows of a touched table that a fold is given: the cluster's, then the overlay.
  R<C::RowList> overlaid_for_fold(std::string_view table, const C::Expr* filter,
                                  const C::Projection* projection);

  exec::Coordinator plain_;
  TxnBuf& buf_;
};

}  // namespace kvoril_cluster::txn
