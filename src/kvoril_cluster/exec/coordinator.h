#pragma once
// Coordinator: what one statement outside a transaction does on the cluster, at the statement's
// consistency byte; the engine's data-plane runner reads and writes rows through it. It holds
// nothing but the node, that byte and the statement's stamps, so any number of statements use
// their own at once.
//
// Reads take the cheapest correct path: served from the local Database when this node holds the
// whole table and the statement reads at ONE; else a point read of one key or a short key list;
// else the paged whole-table gather with last-writer-wins merge. A fetched row is the newest
// version of its key and may no longer match the WHERE that found it, so every cluster path
// filters what it fetched. Writes keep unique claims, large-value chunks and global-index
// entries in step with the row and send every key write through the node's replication.
//
// Unique indexes hold across members through one claim row per (index, value) in the index's
// "__uniq__" side table, changed only by compare-and-set. A claim record is a document:
//   "owner"    Bytes  primary key of the row that holds the value
//   "at"       Int    wall-clock ms of the last claim or release
//   "released" Bool   present and true once the owner gave the value up
// A claim blocks other rows while its owner's row holds the value, released or not; an
// unreleased claim whose owner no longer holds the value still blocks them for kClaimGraceMs
// after its "at": the claimant's row write may still be on its way.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/read/gather.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/read_view.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_sql/statement.h"
#include "kvoril_tsdb/tsdb.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::exec {

inline constexpr std::int64_t kClaimGraceMs = 10'000;
// The largest LIMIT the sorted top-k read serves.
inline constexpr std::uint64_t kTopkMaxLimit = 10'000;

// The refusal of keyset paging anywhere but the local service.
inline constexpr std::string_view kPkPageRefusal =
    "keyset paging (AFTER on a plain SELECT) needs consistency ONE on a fully-replicated table — "
    "page with a WHERE range otherwise";
inline constexpr std::string_view kReservedField = "field names starting with U+0001 are reserved";

class Coordinator : public kvoril_engine::exec::Cluster {
 public:
  template <class T>
  using R = std::expected<T, kvoril_engine::EngineError>;
  using Bytes = node::Node::Bytes;
  using Document = kvoril_types::value::Document;
  using Value = kvoril_types::value::Value;
  using Expr = kvoril_sql::ast::Expr;
  using Projection = kvoril_engine::exec::Projection;
  using OrderRequest = kvoril_engine::exec::OrderRequest;
  using DocCallback = kvoril_engine::exec::DocCallback;
  using RawCallback = kvoril_engine::exec::RawCallback;
  using RowList = kvoril_engine::exec::RowList;
  using RowBytes = kvoril_engine::exec::RowBytes;
  using IndexPaths = kvoril_engine::exec::IndexPaths;
  using VectorColumns = kvoril_engine::exec::VectorColumns;
  using ParFold = kvoril_engine::exec::ParFold;
  using ScoredRow = kvoril_engine::exec::ScoredRow;
  using SearchQuery = kvoril_engine::exec::SearchQuery;
  using AggRequest = kvoril_fts::AggRequest;
  using AggRows = std::vector<kvoril_fts::AggRow>;
  using SortSpec = kvoril_fts::SortSpec;
  using HighlightRequest = kvoril_engine::exec::HighlightRequest;
  using TsSample = kvoril_engine::exec::TsSample;
  using TsQueryArgs = kvoril_engine::exec::TsQueryArgs;
  using TsSeries = kvoril_engine::exec::TsSeries;
  using TsLabels = kvoril_engine::exec::TsLabels;
  using LabelMatcher = kvoril_engine::exec::LabelMatcher;
  using TsRange = kvoril_engine::exec::TsRange;
  using TsRollupInfo = kvoril_engine::exec::TsRollupInfo;
  using TsPartialSeries = kvoril_engine::exec::TsPartialSeries;

  Coordinator(std::shared_ptr<node::Node> node, std::uint8_t consistency)
      : node_(std::move(node)), consistency_(consistency), start_(node_->hlc.now()) {}

  // The key writes of a statement carry the stamp of its start, each the next one above it in
  // order, never those of the moment they are sent: a write held by a slow read or a slow
  // replica does not beat the writes acknowledged meanwhile. A host running several statements
  // through one Coordinator (a procedure) starts each with begin_statement.
  void begin_statement() {
    start_ = node_->hlc.now();
    last_.reset();
  }
  node::Hlc statement_start() const { return start_; }

  node::Node& node() const { return *node_; }
  std::uint8_t consistency() const { return consistency_; }

  // Before a row changes from `old` to `fresh` (none: no row): claims the row's new value of
  // every unique index whose value changes, then releases the old one. A value another live row
  // holds, or an unreleased claim younger than the grace, refuses with a unique violation; an
  // owner row that cannot be read refuses with the read's error. Claims made for earlier indexes
  // stay.
  R<void> uniq_maintain(std::string_view table, const Bytes& key,
                        const std::optional<Document>& old, const std::optional<Document>& fresh);

  // UPDATE of rows whose keys are known, each row by compare-and-set so that the filter and the
  // assignments apply to the row as it is when it changes. None (not handled) for a table with a
  // unique index, a global index or a large-value threshold: the caller updates those itself.
  // Rows changed before an error stay changed.
  R<std::optional<std::uint64_t>> cas_update_rows(const kvoril_sql::ast::Update& update,
                                                  const std::vector<Bytes>& keys);

  // ---- Reads (coord_read.cc; searches in search/) ----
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
  // Served only locally; elsewhere refused with kPkPageRefusal.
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
  R<std::optional<AggRows>> search_aggregate(std::string_view table, const SearchQuery& query,
                                             const AggRequest& request) override;
  R<std::optional<std::vector<ScoredRow>>> search_sorted(
      std::string_view table, const SearchQuery& query, const SortSpec& sort,
      std::optional<std::uint64_t> limit, const Expr* filter,
      const std::vector<HighlightRequest>& highlights) override;
  const kvoril_engine::exec::SearchSqlLayer* search_layer() override;
  R<IndexPaths> unique_indexes(std::string_view table) override;
  R<VectorColumns> vector_columns(std::string_view table) override;
  // Time-series slots: appends, series sets, spans and rollup information in ts/; the query
  // and partials fan-out beside the other gathered reads.
  R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) override;
  R<std::uint64_t> ts_append(std::string_view table, const std::vector<TsSample>& samples) override;
  // The same with what the replicas refused, counted as one store counts it: each reason's
  // count and first time once per sample, not once per replica that refused it.
  R<kvoril_tsdb::store::AppendCounts> ts_append_counts(std::string_view table,
                                                       const std::vector<TsSample>& samples);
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

  // ---- Writes (coord_write.cc) ----
  R<void> put(std::string_view table, const RowBytes& key, const Document& doc) override;
  R<void> put_batch(std::string_view table, const RowList& rows) override;
  R<void> del(std::string_view table, const RowBytes& key, const Document& old_doc) override;
  // The row delete; `old` is the row being deleted when the caller has it.
  R<void> delete_row(std::string_view table, const Bytes& key, const std::optional<Document>& old);
  R<bool> upsert_row(std::string_view table, const RowBytes& key, const Document& doc,
                     const kvoril_sql::ast::OnConflict& action) override;
  // Upsert with the update columns of ON CONFLICT DO UPDATE, none for DO NOTHING.
  R<bool> upsert_with(
      std::string_view table, const Bytes& key, const Document& doc,
      const std::optional<std::vector<std::pair<std::string, kvoril_sql::ast::Expr>>>& conflict);

  // ---- Gathered reads (coord_gathered.cc) ----
  // The rows of a table this node holds in full, read at ONE from the local Database without
  // internode traffic; none when the local service test fails.
  R<std::optional<RowList>> local_gather_at_one(std::string_view table, const Expr* filter,
                                                const Projection* projection);
  // The matching rows of the whole-table gather, folded on the calling thread.
  R<void> fold_rows_gathered(std::string_view table, const Expr* filter,
                             const Projection* projection, const node::GatherFoldFn& callback);

  // ---- Index, global-index and geo paths (read/index_read.cc, read/global_index_read.cc,
  // read/geo_read.cc) ----
  // The local secondary index and key range the planner picks for the filter, planned under
  // the read side of the local lock.
  R<std::optional<kvoril_engine::exec::IndexPlan>> plan_index_scan(std::string_view table,
                                                                   const Expr* filter);
  // The global index and probe ranges the filter pins; none without a filter.
  R<std::optional<kvoril_engine::exec::GlobalProbePlan>> plan_global_probe(std::string_view table,
                                                                           const Expr* filter);
  // The rows that satisfy a filter with a geo condition, found through the geo index on every
  // member; none without a geo plan or when a member's keys are missing.
  R<std::optional<RowList>> geo_lookup(std::string_view table, const Expr* filter,
                                       const Projection* projection);

  // ORDER BY column LIMIT k over every member's first max(4k, k + 32) candidates in the column's
  // order, read at this statement's consistency and filtered, unsorted and uncut; none when a
  // member gives no candidates or completeness cannot be shown (search/sorted_topk.cc).
  R<std::optional<RowList>> sorted_topk(std::string_view table, const Expr* filter,
                                        const OrderRequest& order, std::uint64_t limit);

  // This member's Database for a statement it may serve alone: `need_one` asks that the
  // consistency byte be exactly ONE; this member must hold the whole table and not be
  // resyncing, and the read side of the local lock must come within the bounded wait. A plain
  // table is then read through a view taken in that one hold, and the lock is let go, so the
  // member's writers (replica applies among them) go on beside a long read; other tables keep
  // the read side for the holder's life.
  class LocalService {
   public:
    const kvoril_engine::exec::Database& operator*() const { return *db_; }

   private:
    friend class Coordinator;
    const kvoril_engine::exec::Database* db_ = nullptr;
    std::optional<node::Node::ReadGuard> guard_;
    std::optional<base::ReadGuard<bool>> gate_;
    std::unique_ptr<kvoril_engine::exec::ReadView> view_;
    std::unique_ptr<kvoril_engine::exec::ReadViewScope> scope_;
  };
  std::optional<LocalService> local_service(std::string_view table, bool need_one);

 private:
  // matching_rows and matching_rows_projected: the access-path chain.
  R<RowList> matching_rows_chain(std::string_view table, const Expr* filter,
                                 const Projection* projection);

  // The next stamp of this statement's writes: its start first, then each above the last one
  // issued (or written, after a restamp); the node's clock observes it, so that later
  // statements stamp above it.
  node::Hlc next_stamp();
  void note_written(node::Hlc written);

  std::shared_ptr<node::Node> node_;
  std::uint8_t consistency_;
  node::Hlc start_;
  std::optional<node::Hlc> last_;
};

// The primary keys a WHERE pins the key to, as point reads must fetch them: none when it pins
// no finite set of keys. The filter compares numbers by value while keys keep their kind, so a
// Float with an integral value (id = 5.0) also asks for the Int key and the other zero; Int and
// every other kind are taken as the column's own. `single`: one key, read with one point read.
struct PinnedKeys {
  std::vector<node::Node::Bytes> keys;  // ascending, distinct
  bool single = false;
};
std::optional<PinnedKeys> pinned_keys(const std::vector<std::string>& pk,
                                      const kvoril_sql::ast::Expr* filter);

// The statement's change of one row: none when the filter rejects it; every assignment reads the
// row as it was before the update.
std::expected<std::optional<kvoril_types::value::Document>, kvoril_engine::EngineError> updated_row(
    const kvoril_sql::ast::Update& update, const kvoril_types::value::Document& row);

}  // namespace kvoril_cluster::exec
