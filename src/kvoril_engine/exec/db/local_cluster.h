#pragma once
// LocalCluster: every row read, write and delete of one statement on this node's own storage,
// with the structures derived from the row kept in step. LocalRead: the read-only counterpart,
// which reads exactly like LocalCluster and refuses every write. Both read through LocalReads.
//
// Durability: appends to a table's own engine are collected, one pending commit per engine, and
// made durable once by flush_pending (or handed to the database's deferred list); side-table
// writes (global entries, large-value blobs) are synced as they are made. A blob is written only
// under a key no durable row names, and a blob a rewrite no longer needs is released only once
// the rows are durable, so a crash never pairs a row with another version's large value.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// The reads both local implementations answer alike, over the caller's hold of the database.
// Counts and distinct values come from keys and index ranges (counts.h); parallel folds cut the
// table into parts on scoped workers (parallel_fold.h); search reads answer from the node's
// search indexes as they stand, vector and time-series reads from their own stores.
class LocalReads : public Cluster {
 public:
  R<std::vector<std::string>> primary_key(std::string_view table) override;
  std::optional<std::string> stream_log_owner(std::string_view table) override;
  R<void> fold_rows(std::string_view table, const Expr* filter, const Projection* projection,
                    const DocCallback& callback) override;
  R<bool> collect_rows_raw(std::string_view table, const Expr* filter,
                           const std::optional<OrderRequest>& order,
                           std::optional<std::uint64_t> limit, const Projection* projection,
                           const RawCallback& callback) override;
  R<void> fold_rows_raw(std::string_view table, const Expr* filter, const Projection* projection,
                        const RawCallback& callback) override;
  R<std::vector<Document>> pk_page_rows(std::string_view table, const Expr* filter,
                                        const Value& after, std::uint64_t page_size) override;
  R<void> fold_rows_par(std::string_view table, const Expr* filter, const Projection* projection,
                        ParFold& fold) override;
  bool is_pk_point_lookup(std::string_view table, const Expr* filter) override;
  R<RowList> matching_rows(std::string_view table, const Expr* filter) override;
  R<std::pair<RowList, bool>> matching_rows_ordered(std::string_view table, const Expr* filter,
                                                    const std::optional<OrderRequest>& order,
                                                    std::optional<std::uint64_t> limit) override;
  R<RowList> matching_rows_projected(std::string_view table, const Expr* filter,
                                     const Projection& projection) override;
  R<std::optional<std::uint64_t>> count_matching(std::string_view table,
                                                 const Expr* filter) override;
  R<std::optional<std::vector<Value>>> distinct_values(std::string_view table,
                                                       std::string_view column,
                                                       const Expr* filter) override;
  R<std::optional<std::uint64_t>> count_rows(std::string_view table) override;
  R<std::optional<std::uint64_t>> count_filtered(std::string_view table,
                                                 const Expr* filter) override;
  R<VectorColumns> vector_columns(std::string_view table) override;
  R<std::vector<ScoredRow>> vector_search(std::string_view table, std::string_view column,
                                          const std::vector<float>& query, std::uint64_t k,
                                          const Expr* filter) override;
  R<std::vector<float>> embed_query(std::string_view table, std::string_view column,
                                    std::string_view text) override;
  R<std::vector<float>> rerank(const std::optional<std::string>& model, std::string_view query,
                               const std::vector<std::string>& candidates) override;
  R<std::vector<ScoredRow>> search(std::string_view table, const SearchQuery& query,
                                   std::optional<std::uint64_t> limit, const Expr* filter,
                                   const std::vector<HighlightRequest>& highlights) override;
  R<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate(
      std::string_view table, const SearchQuery& query, const AggRequest& request) override;
  R<std::optional<std::vector<ScoredRow>>> search_sorted(
      std::string_view table, const SearchQuery& query, const SortSpec& sort,
      std::optional<std::uint64_t> limit, const Expr* filter,
      const std::vector<HighlightRequest>& highlights) override;
  R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) override;
  R<std::vector<TsSeries>> ts_query(std::string_view table, const TsQueryArgs& args) override;
  R<std::vector<TsLabels>> ts_series_sets(std::string_view table,
                                          const std::vector<LabelMatcher>& matchers) override;
  R<std::optional<TsRange>> ts_local_range(std::string_view table) override;
  R<std::optional<TsRange>> ts_bounds(std::string_view table) override;
  R<TsRollupInfo> ts_rollup_info(std::string_view table) override;
  R<std::vector<TsPartialSeries>> ts_partials(std::string_view table,
                                              const std::vector<LabelMatcher>& matchers,
                                              std::int64_t lower, std::int64_t upper,
                                              std::int64_t bucket_ms) override;
  const SearchSqlLayer* search_layer() override;

 protected:
  explicit LocalReads(const Database& db) : reads_db_(db) {}

 private:
  const Database& reads_db_;
};

class LocalCluster final : public LocalReads {
 public:
  explicit LocalCluster(Database& db) : LocalReads(db), db_(db) {}
  // Syncs even while the database collects deferred commits (a COMMIT's apply).
  void set_force_sync(bool yes) { force_sync_ = yes; }

  // True when the row reached storage (the caller refreshes the table's search indexes), false
  // when it was only recorded in the open transaction.
  EResult<bool> put_row(std::string_view table, const Bytes& key, const Document& doc);
  EResult<void> flush_pending();
  const IndexList& table_indexes(std::string_view table);
  std::size_t pending_count() const { return pending_.size(); }

  EResult<IndexPaths> unique_indexes(std::string_view table) override;
  EResult<void> plan_writes(std::string_view table,
                            const std::map<RowBytes, std::optional<Document>>& writes) override;
  // The versions a commit leaves, whose claims its own puts may take over.
  void set_own_writes(TxnBuffer writes) { own_ = std::move(writes); }
  // The stamps the journaled events of a commit name for its rows; those rows are stored under
  // them, so that the events' ids name the versions they describe.
  void set_journaled_stamps(std::map<TxnKey, Hlc> stamps) { stamps_ = std::move(stamps); }
  EResult<void> put(std::string_view table, const RowBytes& key, const Document& doc) override;
  EResult<void> put_batch(std::string_view table,
                          const std::vector<std::pair<RowBytes, Document>>& rows) override;
  EResult<bool> takes_encoded_rows(std::string_view table) override;
  EResult<void> put_encoded_batch(std::string_view table, std::span<const EncodedRow> rows,
                                  std::shared_ptr<const void> docs) override;
  EResult<void> del(std::string_view table, const RowBytes& key, const Document& old_doc) override;
  EResult<void> del_batch(std::string_view table, const RowList& rows) override;
  EResult<void> update_batch(std::string_view table, const RowList& leaving,
                             const RowList& rows) override;
  EResult<bool> upsert_row(std::string_view table, const RowBytes& key, const Document& doc,
                           const kvoril_sql::ast::OnConflict& action) override;
  EResult<std::uint64_t> ts_append(std::string_view table,
                                   const std::vector<TsSample>& samples) override;
  // Each commits the chosen index first when it is dirty, so the statement sees every earlier
  // write.
  R<std::vector<ScoredRow>> search(std::string_view table, const SearchQuery& query,
                                   std::optional<std::uint64_t> limit, const Expr* filter,
                                   const std::vector<HighlightRequest>& highlights) override;
  R<std::optional<std::vector<kvoril_fts::AggRow>>> search_aggregate(
      std::string_view table, const SearchQuery& query, const AggRequest& request) override;
  R<std::optional<std::vector<ScoredRow>>> search_sorted(
      std::string_view table, const SearchQuery& query, const SortSpec& sort,
      std::optional<std::uint64_t> limit, const Expr* filter,
      const std::vector<HighlightRequest>& highlights) override;

 private:
  // Whether the table's rows may go to storage as one batch: nothing of a row is written but
  // the row itself, and nothing a row reads was written by a row before it in the statement.
  EResult<bool> writes_rows_only(std::string_view table);
  // The tombstones of `leaving`, then the versions of `rows`, as one storage batch.
  EResult<void> write_row_batch(std::string_view table, const RowList& leaving,
                                const RowList& rows);
  // The ops as one storage batch of the table, its commit kept for the statement's sync.
  EResult<kvoril_storage::engine::BatchWrite> write_ops(
      std::string_view table, std::span<const kvoril_storage::engine::BatchOpView> ops);
  EResult<void> write_side(std::string_view side, const Bytes& key, std::optional<Bytes> value);
  EResult<void> write_blobs(std::string_view table, const Bytes& key,
                            const std::optional<ToastSplit>& split,
                            std::vector<std::pair<Bytes, std::optional<Bytes>>>& restore);
  void restore_blobs(std::string_view table,
                     const std::vector<std::pair<Bytes, std::optional<Bytes>>>& restore);
  // Keeps in the row, this once, every moved field whose blob key a durable row may still name
  // with another value; overwriting that blob before the new row is durable could pair the old
  // row with the new value after a crash.
  EResult<void> keep_overwrites_inline(std::string_view table, const Bytes& key,
                                       const Document& doc,
                                       const std::vector<std::string>& old_manifest,
                                       ToastSplit& split);

  Database& db_;
  bool force_sync_ = false;
  std::map<std::string, IndexList> index_lists_;
  std::map<std::string, PendingCommit> pending_;
  // Blobs that rows of this statement stopped naming, released by flush_pending once the rows
  // are durable; and their (side table, blob key), still named by a row that may be durable.
  struct Garbage {
    std::string table;
    Bytes pk;
    std::string field;
  };
  std::vector<Garbage> garbage_;
  // Claims of values that rows of this statement gave up, released by flush_pending once the
  // rows are durable.
  struct OwedRelease {
    std::string table;
    Bytes pk;
    std::vector<std::pair<std::string, std::vector<Value>>> releases;
  };
  std::vector<OwedRelease> owed_releases_;
  std::set<std::pair<std::string, Bytes>> garbage_keys_;
  // The versions this statement (or the commit applied) leaves for the rows it writes.
  TxnBuffer own_;
  std::map<TxnKey, Hlc> stamps_;
  std::optional<Hlc> journaled_stamp(std::string_view table, const Bytes& key) const {
    if (stamps_.empty()) return std::nullopt;
    auto it = stamps_.find(TxnKey{std::string(table), key});
    if (it == stamps_.end()) return std::nullopt;
    return it->second;
  }
};

class LocalRead final : public LocalReads {
 public:
  explicit LocalRead(const Database& db) : LocalReads(db) {}
  EResult<void> put(std::string_view, const RowBytes&, const Document&) override {
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  EResult<void> del(std::string_view, const RowBytes&, const Document&) override {
    return std::unexpected(EngineError::unsupported(std::string(kReadOnlyWrite)));
  }
  EResult<bool> upsert_row(std::string_view, const RowBytes&, const Document&,
                           const kvoril_sql::ast::OnConflict&) override {
    return std::unexpected(EngineError::unsupported("read-only context"));
  }
};

}  // namespace kvoril_engine::exec
