/*
 * Runs statements inside an open partition transaction by keeping writes in a buffer and
 * correcting row reads with it. A write passes the table check, the partition check and the size
 * check before it reaches the buffer. A row read first asks whether the table has buffered writes:
 * if not, the plain coordinator serves it directly; if so, stored rows are fetched and overlaid.
 * Shortcuts that yield no row keys, such as counts and distinct values, are declined for touched
 * tables. The buffer belongs to the caller and is held by reference, so it must outlive the
 * coordinator.
 */
#include "kvoril_cluster/txn/txn_coordinator.h"

#include <limits>
#include <set>
#include <utility>

#include "kvoril_cluster/txn/atomic_txn.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_types/key.h"

namespace kvoril_cluster::txn {

namespace {

using kvoril_engine::EngineError;
using kvoril_types::value::Document;
using RowList = kvoril_engine::exec::RowList;
using C = TxnCoordinator::C;

std::string columns_text(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Tests b against the room left above a, so the test itself cannot wrap. With a at the maximum
// less 1 and b = 5 the result is the maximum. A wrapped sum could fall back under the buffer limit
// and let an oversized transaction through.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// The partition check comes before the size is counted, so a row outside the partition uses up
// none of the limit.
EngineResultVoid buffer_write(TxnBuf& buf, std::string_view table, const Bytes& key,
                              std::optional<Document> doc) {
  // Takes the encoded bytes of the leading key components, one per partition column, and compares
  // them with the pinned prefix in both content and length. With one partition column pinned to 7,
  // a key (7, 1) passes and (8, 1) is refused. A key from which no such prefix can be taken is
  // refused too.
  const auto prefix = kvoril_types::value::encoded_array_prefix(key, buf.partition_columns.size());
  if (!prefix || !std::equal(prefix->begin(), prefix->end(), buf.partition_prefix.begin(),
                             buf.partition_prefix.end())) {
    return std::unexpected(EngineError::constraint(
        "row of '" + std::string(kvoril_engine::names::split(table).second) +
        "' is outside the pinned partition — an ATOMIC PARTITION transaction may only touch "
        "rows whose " +
        columns_text(buf.partition_columns) + " equal the pinned values"));
  }
  // A deletion costs its key bytes, a put also the encoded document.
  std::uint64_t size = key.size();
  if (doc) size = saturating_add(size, kvoril_types::value::Value::encode_document(*doc).size());
  buf.buffered_bytes = saturating_add(buf.buffered_bytes, size);
  // A total of exactly 8,388,608 bytes is still accepted. The total never shrinks, so once it is
  // over the limit every further write to this buffer is refused, even a small one.
  if (buf.buffered_bytes > kBufferLimitBytes) {
    return std::unexpected(EngineError::constraint(
        "transaction write buffer exceeds " + std::to_string(kBufferLimitBytes >> 20) +
        " MB — split the work into smaller transactions"));
  }
  // The last write to a key wins: a put followed by a deletion leaves just the deletion. The
  // overlay relies on there being one entry per key.
  buf.writes.insert_or_assign(WriteKey{std::string(table), key}, std::move(doc));
  return {};
}

// Deletions count as well, since they must hide stored rows. The scan stops at the first match but
// walks the whole buffer when the table is absent.
bool buffer_touches(const TxnBuf& buf, std::string_view table) {
  for (const auto& [where, doc] : buf.writes) {
    if (where.first == table) return true;
  }
  return false;
}

// With stored keys 1, 2 and 3, and a buffer that rewrites 2, deletes 3 and adds 4, the result is
// 1, the new 2, then 4, provided the buffered rows pass the filter. The output is therefore not in
// overall key order, and callers must not depend on one.
std::expected<RowList, EngineError> overlay_rows(const TxnBuf& buf, std::string_view table,
                                                 RowList rows,
                                                 const kvoril_sql::ast::Expr* filter) {
  if (!buffer_touches(buf, table)) return rows;
  RowList out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Dropped for puts and deletions alike: the stored version is out of date in both cases, and a
    // put comes back below with its new content.
    if (!buf.writes.contains(WriteKey{std::string(table), row.first}))
      out.push_back(std::move(row));
  }
  RowList buffered;
  for (const auto& [where, doc] : buf.writes) {
    if (where.first == table && doc) buffered.emplace_back(where.second, *doc);
  }
  // The incoming rows were matched on their stored content, so the buffered ones need their own
  // test. A rewrite can make a row stop matching, or start to.
  auto kept = kvoril_engine::exec::filter_rows(filter, std::move(buffered));
  if (!kept) return std::unexpected(std::move(kept.error()));
  for (auto& row : *kept) out.push_back(std::move(row));
  return out;
}

TxnCoordinator::R<void> TxnCoordinator::buffer(std::string_view table, const Bytes& key,
                                               std::optional<Document> doc) {
  // As every other write path refuses it: a row must not carry a large-value manifest.
  if (doc && doc->get(kvoril_engine::exec::kToastManifestField) != nullptr) {
    return std::unexpected(EngineError::constraint(std::string(exec::kReservedField)));
  }
  {
    // The guard covers the table check alone and is released before the buffer changes. A refused
    // table leaves both the entries and the byte count untouched.
    auto guard = plain_.node().db().try_read();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    KV_TRY(txn_check_table(***guard, table, buf_.partition_columns));
  }
  return buffer_write(buf_, table, key, std::move(doc));
}

// ---- Reads ----

TxnCoordinator::R<std::vector<std::string>> TxnCoordinator::primary_key(std::string_view table) {
  return plain_.primary_key(table);
}

std::optional<std::string> TxnCoordinator::stream_log_owner(std::string_view table) {
  return plain_.stream_log_owner(table);
}

// Fetches rows with their keys, because the overlay replaces by key and the fold callbacks receive
// documents alone. The projection is passed to the cluster read, while buffered rows are added as
// whole documents, so a fold may see more fields in those.
TxnCoordinator::R<C::RowList> TxnCoordinator::overlaid_for_fold(std::string_view table,
                                                                const C::Expr* filter,
                                                                const C::Projection* projection) {
  RowList rows = projection != nullptr
                     ? KV_TRY(plain_.matching_rows_projected(table, filter, *projection))
                     : KV_TRY(plain_.matching_rows(table, filter));
  return overlay(table, std::move(rows), filter);
}

TxnCoordinator::R<void> TxnCoordinator::fold_rows(std::string_view table, const C::Expr* filter,
                                                  const C::Projection* projection,
                                                  const C::DocCallback& callback) {
  // An untouched table goes straight to the plain coordinator's fold. A touched one is gathered in
  // memory first, and an error from the callback ends the loop at that row.
  if (!touches(table)) return plain_.fold_rows(table, filter, projection, callback);
  for (auto& [key, doc] : KV_TRY(overlaid_for_fold(table, filter, projection))) {
    KV_TRY(callback(std::move(doc)));
  }
  return {};
}

TxnCoordinator::R<void> TxnCoordinator::fold_rows_raw(std::string_view table, const C::Expr* filter,
                                                      const C::Projection* projection,
                                                      const C::RawCallback& callback) {
  if (!touches(table)) return plain_.fold_rows_raw(table, filter, projection, callback);
  for (auto& [key, doc] : KV_TRY(overlaid_for_fold(table, filter, projection))) {
    // Wraps the decoded document, so the callback gets the same type on both paths.
    KV_TRY(callback(kvoril_engine::exec::RawRow(std::move(doc))));
  }
  return {};
}

TxnCoordinator::R<std::vector<C::Document>> TxnCoordinator::pk_page_rows(std::string_view table,
                                                                         const C::Expr* filter,
                                                                         const C::Value& after,
                                                                         std::uint64_t page_size) {
  // Refused because a page is cut by the cluster before any overlay: deletions could leave it
  // short, and buffered keys would be appended at its end instead of in key order.
  if (touches(table)) {
    return std::unexpected(EngineError::unsupported(std::string(kNoPagingInTxn)));
  }
  return plain_.pk_page_rows(table, filter, after, page_size);
}

TxnCoordinator::R<void> TxnCoordinator::fold_rows_par(std::string_view table, const C::Expr* filter,
                                                      const C::Projection* projection,
                                                      C::ParFold& fold) {
  if (!touches(table)) return plain_.fold_rows_par(table, filter, projection, fold);
  // A touched table is folded sequentially as a single part, number 0, which takes all the
  // overlaid rows and is then closed with their count.
  std::unique_ptr<kvoril_engine::exec::ParFoldPart> part = fold.part(0);
  RowList rows = KV_TRY(overlaid_for_fold(table, filter, projection));
  const std::uint64_t consumed = rows.size();
  for (auto& [key, doc] : rows) KV_TRY(part->row(kvoril_engine::exec::RawRow(std::move(doc))));
  return part->done(consumed);
}

bool TxnCoordinator::is_pk_point_lookup(std::string_view table, const C::Expr* filter) {
  return plain_.is_pk_point_lookup(table, filter);
}

TxnCoordinator::R<C::RowList> TxnCoordinator::matching_rows(std::string_view table,
                                                            const C::Expr* filter) {
  // Needs no check for buffered writes, since the overlay hands rows of an untouched table back
  // unchanged.
  return overlay(table, KV_TRY(plain_.matching_rows(table, filter)), filter);
}

TxnCoordinator::R<std::pair<C::RowList, bool>> TxnCoordinator::matching_rows_ordered(
    std::string_view table, const C::Expr* filter, const std::optional<C::OrderRequest>& order,
    std::optional<std::uint64_t> limit) {
  if (!touches(table)) return plain_.matching_rows_ordered(table, filter, order, limit);
  // The order and limit are deliberately not passed on. With stored keys 1, 2, 3, a buffered
  // deletion of 1 and a limit of 2, cutting first would leave just 2, while the right answer is 2
  // and 3. The false goes back with rows that are neither sorted nor cut.
  RowList rows = KV_TRY(overlay(table, KV_TRY(plain_.matching_rows(table, filter)), filter));
  return std::pair{std::move(rows), false};
}

TxnCoordinator::R<C::RowList> TxnCoordinator::matching_rows_projected(
    std::string_view table, const C::Expr* filter, const C::Projection& projection) {
  if (!touches(table)) return plain_.matching_rows_projected(table, filter, projection);
  // The filter runs on whole buffered documents, so it can use columns that the projection leaves
  // out.
  return overlay(table, KV_TRY(plain_.matching_rows_projected(table, filter, projection)), filter);
}

TxnCoordinator::R<std::optional<std::uint64_t>> TxnCoordinator::count_matching(
    std::string_view table, const C::Expr* filter) {
  // The empty optional means "no answer", which is different from a count of 0. A stored count
  // cannot be corrected from the buffer alone: a buffered put may be a new row or a rewrite of one
  // already counted.
  if (touches(table)) return std::optional<std::uint64_t>();
  return plain_.count_matching(table, filter);
}

TxnCoordinator::R<std::optional<std::vector<C::Value>>> TxnCoordinator::distinct_values(
    std::string_view table, std::string_view column, const C::Expr* filter) {
  // A value may exist just in a buffered row, or just in a stored row that the buffer deletes, so
  // the stored list could be wrong in both directions.
  if (touches(table)) return std::optional<std::vector<C::Value>>();
  return plain_.distinct_values(table, column, filter);
}

TxnCoordinator::R<std::optional<std::uint64_t>> TxnCoordinator::count_rows(std::string_view table) {
  // Holds even without a filter, because the buffer does not record whether a key was already
  // stored.
  if (touches(table)) return std::optional<std::uint64_t>();
  return plain_.count_rows(table);
}

TxnCoordinator::R<std::optional<std::uint64_t>> TxnCoordinator::count_filtered(
    std::string_view table, const C::Expr* filter) {
  if (touches(table)) return std::optional<std::uint64_t>();
  return plain_.count_filtered(table, filter);
}

TxnCoordinator::R<std::vector<C::ScoredRow>> TxnCoordinator::vector_search(
    std::string_view table, std::string_view column, const std::vector<float>& query,
    std::uint64_t k, const C::Expr* filter) {
  // No overlay is possible here without scoring the buffered rows, so a row put earlier in this
  // transaction is not found and one it deleted can still appear.
  return plain_.vector_search(table, column, query, k, filter);
}

TxnCoordinator::R<std::vector<float>> TxnCoordinator::embed_query(std::string_view table,
                                                                  std::string_view column,
                                                                  std::string_view text) {
  return plain_.embed_query(table, column, text);
}

TxnCoordinator::R<std::vector<float>> TxnCoordinator::rerank(
    const std::optional<std::string>& model, std::string_view query,
    const std::vector<std::string>& candidates) {
  return plain_.rerank(model, query, candidates);
}

TxnCoordinator::R<std::vector<C::ScoredRow>> TxnCoordinator::search(
    std::string_view table, const C::SearchQuery& query, std::optional<std::uint64_t> limit,
    const C::Expr* filter, const std::vector<C::HighlightRequest>& highlights) {
  return plain_.search(table, query, limit, filter, highlights);
}

TxnCoordinator::R<std::optional<C::AggRows>> TxnCoordinator::search_aggregate(
    std::string_view table, const C::SearchQuery& query, const C::AggRequest& request) {
  return plain_.search_aggregate(table, query, request);
}

TxnCoordinator::R<std::optional<std::vector<C::ScoredRow>>> TxnCoordinator::search_sorted(
    std::string_view table, const C::SearchQuery& query, const C::SortSpec& sort,
    std::optional<std::uint64_t> limit, const C::Expr* filter,
    const std::vector<C::HighlightRequest>& highlights) {
  return plain_.search_sorted(table, query, sort, limit, filter, highlights);
}

TxnCoordinator::R<C::IndexPaths> TxnCoordinator::unique_indexes(std::string_view table) {
  return plain_.unique_indexes(table);
}

TxnCoordinator::R<C::VectorColumns> TxnCoordinator::vector_columns(std::string_view table) {
  return plain_.vector_columns(table);
}

// ---- Writes ----

TxnCoordinator::R<void> TxnCoordinator::put(std::string_view table, const C::RowBytes& key,
                                            const C::Document& doc) {
  // Stores a copy of the document in the buffer, and sends nothing to the cluster.
  return buffer(table, key, doc);
}

TxnCoordinator::R<void> TxnCoordinator::put_batch(std::string_view table, const C::RowList& rows) {
  // Stops at the first refused row, and the rows before it stay buffered. If the third of five is
  // refused, the first two remain part of the transaction.
  for (const auto& [key, doc] : rows) KV_TRY(buffer(table, key, doc));
  return {};
}

TxnCoordinator::R<void> TxnCoordinator::del(std::string_view table, const C::RowBytes& key,
                                            const C::Document&) {
  // Records the deletion as an entry without a document. Merely erasing a buffered put would let
  // the stored row show through again. The old document is not needed.
  return buffer(table, key, std::nullopt);
}

// Returns true when a write was buffered and false when an existing row was left as it is.
TxnCoordinator::R<bool> TxnCoordinator::upsert_row(std::string_view table, const C::RowBytes& key,
                                                   const C::Document& doc,
                                                   const kvoril_sql::ast::OnConflict& action) {
  std::optional<Document> existing;
  // The buffer is asked first, so a second upsert of a key merges with the result of the first. A
  // buffered deletion is found here with no document: the row counts as absent and the stored one
  // is not consulted.
  if (auto it = buf_.writes.find(WriteKey{std::string(table), key}); it != buf_.writes.end()) {
    existing = it->second;
  } else {
    auto rows = KV_TRY(plain_.node().point_get(table, key, plain_.consistency()));
    if (!rows.empty()) existing = std::move(rows.front().second);
  }
  if (!existing) {
    KV_TRY(buffer(table, key, doc));
    return true;
  }
  // Any conflict action other than an update leaves the existing row alone, whether it came from
  // the buffer or the cluster.
  if (action.kind != kvoril_sql::ast::OnConflict::Kind::DoUpdate) return false;
  Document merged =
      KV_TRY(kvoril_engine::exec::on_conflict_merge(*existing, doc, action.assignments, table));
  // The merged row goes through the same checks as a plain put and replaces any earlier entry for
  // the key.
  KV_TRY(buffer(table, key, std::move(merged)));
  return true;
}

TxnCoordinator::R<std::optional<std::uint64_t>> TxnCoordinator::cas_update_rows(
    const kvoril_sql::ast::Update&, const std::vector<C::Bytes>&) {
  // Declines for every table, touched or not: serving the update through the cluster would write
  // outside the buffer, ahead of the commit.
  return std::optional<std::uint64_t>();
}

// ---- Time series ----

TxnCoordinator::R<std::optional<std::vector<std::string>>> TxnCoordinator::ts_series_key(
    std::string_view table) {
  return plain_.ts_series_key(table);
}

TxnCoordinator::R<std::uint64_t> TxnCoordinator::ts_append(std::string_view,
                                                           const std::vector<C::TsSample>&) {
  // Refused rather than passed on, because the plain coordinator would write the samples at once
  // and abandoning the transaction could not take them back.
  return std::unexpected(EngineError::unsupported(std::string(kNoTsWritesInTxn)));
}

TxnCoordinator::R<std::vector<C::TsSeries>> TxnCoordinator::ts_query(std::string_view table,
                                                                     const C::TsQueryArgs& args) {
  return plain_.ts_query(table, args);
}

TxnCoordinator::R<std::vector<C::TsLabels>> TxnCoordinator::ts_series_sets(
    std::string_view table, const std::vector<C::LabelMatcher>& matchers) {
  return plain_.ts_series_sets(table, matchers);
}

TxnCoordinator::R<std::optional<C::TsRange>> TxnCoordinator::ts_local_range(
    std::string_view table) {
  return plain_.ts_local_range(table);
}

TxnCoordinator::R<std::optional<C::TsRange>> TxnCoordinator::ts_bounds(std::string_view table) {
  return plain_.ts_bounds(table);
}

TxnCoordinator::R<C::TsRollupInfo> TxnCoordinator::ts_rollup_info(std::string_view table) {
  return plain_.ts_rollup_info(table);
}

TxnCoordinator::R<std::vector<C::TsPartialSeries>> TxnCoordinator::ts_partials(
    std::string_view table, const std::vector<C::LabelMatcher>& matchers, std::int64_t lower,
    std::int64_t upper, std::int64_t bucket_ms) {
  // The bounds and the bucket width go through unchanged. ts_append adds nothing to the buffer, so
  // there are no pending samples to merge into these partial results.
  return plain_.ts_partials(table, matchers, lower, upper, bucket_ms);
}

}  // namespace kvoril_cluster::txn
