// The local write path: LocalCluster's puts, deletes, upserts and commit collection.

#include <algorithm>
#include <memory>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/index_upkeep.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/exec/write/unique_claims.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

std::optional<Document> decode_document(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  auto v = Value::decode(*bytes);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

}  // namespace

const IndexList& LocalCluster::table_indexes(std::string_view table) {
  auto it = index_lists_.find(std::string(table));
  if (it != index_lists_.end()) return it->second;
  return index_lists_.emplace(std::string(table), db_.indexes_on(table)).first->second;
}

EResult<void> LocalCluster::write_side(std::string_view side, const Bytes& key,
                                       std::optional<Bytes> value) {
  Engine* engine = KV_TRY(db_.table_engine_mut(side));
  auto commit = engine->append_buffered(key, engine->clock().now(), std::move(value));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  if (auto s = engine->pending(*commit).sync(); !s) {
    return std::unexpected(EngineError::storage(s.error()));
  }
  return {};
}

EResult<void> LocalCluster::write_blobs(
    std::string_view table, const Bytes& key, const std::optional<ToastSplit>& split,
    std::vector<std::pair<Bytes, std::optional<Bytes>>>& restore) {
  if (!split) return {};
  const std::string side = toast_table(table);
  Engine* engine = KV_TRY(db_.table_engine_mut(side));
  for (const auto& [field, blob] : split->blobs) {
    Bytes bkey = toast_blob_key(key, field);
    // The stored row may still refer to this blob: keep what it holds, so that a put failing
    // before its row lands leaves the row reading as before.
    auto old = engine->get(bkey);
    if (!old) return std::unexpected(EngineError::storage(old.error()));
    restore.emplace_back(bkey, std::move(*old));
    KV_TRY(write_side(side, bkey, blob));
  }
  return {};
}

void LocalCluster::restore_blobs(
    std::string_view table, const std::vector<std::pair<Bytes, std::optional<Bytes>>>& restore) {
  const std::string side = toast_table(table);
  for (const auto& [bkey, old] : restore) (void)write_side(side, bkey, old);
}

EResult<bool> LocalCluster::put_row(std::string_view table, const Bytes& key, const Document& doc) {
  // 1. Inside a transaction the row only joins the write set.
  if (TxnBuffer* txn = db_.session_txn()) {
    (*txn)[TxnKey{std::string(table), key}] = doc;
    return false;
  }
  // A row written past stream.journal must not be undone by a record replayed at the next open.
  KV_TRY(db_.retire_stream_records_of(table));
  // 2. The manifest field belongs to the engine.
  if (doc.contains(kToastManifestField)) {
    return std::unexpected(
        EngineError::constraint("field names starting with U+0001 are reserved"));
  }
  // 3, 4. Index list and unique claims, before anything of the row is written.
  const IndexList indexes = table_indexes(table);
  // A put that fails before its row is appended gives back the claims it wrote, those of an
  // index before the one that refused included.
  Database::UniqueUpkeep claims;
  bool row_written = false;
  struct ClaimGuard {
    LocalCluster& lc;
    const Database::UniqueUpkeep& claims;
    const Bytes& key;
    const bool& row_written;
    ~ClaimGuard() {
      if (row_written) return;
      for (const auto& [index, tuple] : claims.claimed) {
        (void)uniq_give_back(lc.db_, index, tuple, key);
      }
    }
  } guard{*this, claims, key, row_written};
  if (!db_.unique_indexes_of(table).empty()) {
    std::optional<Document> old = KV_TRY(db_.committed_doc(table, key));
    KV_TRY(uniq_maintain_put(db_, table, key, old ? &*old : nullptr, doc, &claims,
                             own_.empty() ? nullptr : &own_));
  }
  // 5. Change-stream pre-image.
  std::optional<Document> prev;
  if (db_.stream_pre_image(table)) {
    if (auto got = db_.committed_doc(table, key)) prev = std::move(*got);
  }
  // 6. The version stored now, whose entries the new one does not give are removed once the new
  // row and its entries are appended; all of them are made durable with the row.
  const std::optional<Document> previous = KV_TRY(indexed_version(db_, table, key));
  // 7. Global secondary indexes, each entry synced as it is made.
  const IndexList globals = db_.global_indexes_of(table);
  if (!globals.empty()) {
    std::optional<Document> old;
    if (auto it = db_.tables_.find(std::string(table)); it != db_.tables_.end()) {
      if (auto got = it->second->get(key)) old = decode_document(*got);
    }
    for (const auto& [name, paths] : globals) {
      auto delta = KV_TRY(global_entry_delta(paths, key, old ? &*old : nullptr, &doc));
      const std::string side = gidx_table(name);
      if (!db_.tables_.contains(side)) continue;
      for (const auto& k : delta.remove) KV_TRY(write_side(side, k, std::nullopt));
      for (const auto& k : delta.add) {
        KV_TRY(write_side(side, k, Bytes(std::begin(kEmptyDocument), std::end(kEmptyDocument))));
      }
    }
  }
  // 8. Large values.
  std::optional<ToastSplit> split = toast_split(db_, table, doc);
  std::vector<std::string> old_manifest;
  const std::string side = toast_table(table);
  if (split) {
    old_manifest = KV_TRY(toast_manifest_of(db_, table, key));
  } else {
    const catalog::TableDef* def = KV_TRY(db_.table_def(table));
    // Without a threshold the blobs of the stored version are still released, as long as the
    // side table is there to hold them.
    if (def->toast_threshold || db_.tables_.contains(side)) {
      old_manifest = KV_TRY(toast_manifest_of(db_, table, key));
    }
  }
  if (split) KV_TRY(keep_overwrites_inline(table, key, doc, old_manifest, *split));
  std::vector<std::pair<Bytes, std::optional<Bytes>>> restore;
  if (auto written = write_blobs(table, key, split, restore); !written) {
    restore_blobs(table, restore);
    return std::unexpected(std::move(written.error()));
  }
  // 10, 12. The new version's secondary and geo entries go before the row, so that a process
  // killed among these appends leaves at worst an entry no row gives (readers check the row),
  // never a row missing from its index. All are synced with the row at flush_pending.
  for (const auto& [name, paths] : indexes) {
    auto c = index_put_deferred(db_, name, paths, doc, key);
    if (c && *c) pending_["i:" + name] = **c;
    if (!c) {
      restore_blobs(table, restore);
      return std::unexpected(std::move(c.error()));
    }
  }
  if (auto geo = maintain_geo_put(db_, table, doc, key, &pending_); !geo) {
    restore_blobs(table, restore);
    return std::unexpected(std::move(geo.error()));
  }
  // 9. The row, appended and left for flush_pending to sync.
  auto engine = db_.table_engine_mut(table);
  if (!engine) {
    restore_blobs(table, restore);
    return std::unexpected(std::move(engine.error()));
  }
  const Document& stored = split ? split->row : doc;
  // A commit's journaled events name the stamp its row is stored under.
  auto put = [&]() -> decltype((*engine)->put_deferred(key, {})) {
    const std::optional<Hlc> at = journaled_stamp(table, key);
    if (!at) return (*engine)->put_deferred(key, Value::encode_document(stored));
    (void)(*engine)->clock().observe(*at);
    auto commit = (*engine)->append_buffered(key, *at, Value::encode_document(stored));
    if (!commit) return std::unexpected(std::move(commit.error()));
    return kvoril_storage::engine::DeferredPut{*at, (*engine)->pending(*commit)};
  }();
  if (!put) {
    restore_blobs(table, restore);
    return std::unexpected(EngineError::storage(put.error()));
  }
  pending_["t:" + std::string(table)] = put->pending;
  const Hlc stamp = put->stamp;
  row_written = true;
  if (!claims.releases.empty()) {
    owed_releases_.push_back(OwedRelease{std::string(table), key, std::move(claims.releases)});
  }
  // Blobs the new row no longer names are released once the row is durable.
  if (!old_manifest.empty()) {
    std::vector<std::string> kept;
    if (split) {
      if (const Value* m = split->row.get(kToastManifestField)) {
        for (const auto& e : m->as_array()) kept.push_back(e.as_string());
      }
    }
    for (const auto& name : old_manifest) {
      if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
      garbage_keys_.emplace(side, toast_blob_key(key, name));
      garbage_.push_back(Garbage{std::string(table), key, name});
    }
  }
  // The entries the new version's own entries do not replace go once the row is appended.
  if (previous) KV_TRY(index_del_stale(db_, table, key, *previous, doc, pending_));
  // 11, 13, 14. Vectors, search and change streams, all from the document as given.
  db_.maintain_vectors_put(table, doc, key, stamp);
  KV_TRY(db_.search_put_unrefreshed(table, doc, key, stamp));
  KV_TRY(db_.stream_emit_change(table, prev, doc, key, stamp));
  return true;
}

EResult<IndexPaths> LocalCluster::unique_indexes(std::string_view table) {
  return db_.unique_indexes_of(table);
}

EResult<void> LocalCluster::plan_writes(std::string_view table,
                                        const std::map<RowBytes, std::optional<Document>>& writes) {
  // Inside a transaction the commit checks the whole write set.
  if (db_.session_txn()) return {};
  if (db_.unique_indexes_of(table).empty()) return {};
  for (const auto& [key, doc] : writes) own_[TxnKey{std::string(table), key}] = doc;
  return uniq_check_writes(db_, own_);
}

EResult<void> LocalCluster::put(std::string_view table, const RowBytes& key, const Document& doc) {
  if (!db_.session_txn()) KV_TRY(db_.settle_txn_journal());
  if (KV_TRY(put_row(table, key, doc))) KV_TRY(db_.search_refresh(table));
  return {};
}

EResult<bool> LocalCluster::writes_rows_only(std::string_view table) {
  const catalog::TableDef* def = KV_TRY(db_.table_def(table));
  // Inside a transaction rows only join the write set; a commit's journaled stamps are taken
  // row by row.
  return !db_.session_txn() && stamps_.empty() && !db_.has_secondary_or_geo_index(table) &&
         !def->toast_threshold && !db_.tables_.contains(toast_table(table)) &&
         !db_.stream_pre_image(table);
}

EResult<void> LocalCluster::write_row_batch(std::string_view table, const RowList& leaving,
                                            const RowList& rows) {
  KV_TRY(db_.retire_stream_records_of(table));
  // The ops borrow the keys of the rows and the encoded values, laid end to end in one buffer
  // kept here; the storage batch stamps each op above its key's newest version, as a single put
  // or delete does.
  // A refused row stops the statement where the row by row path would: the writes before it
  // are made, it and those after it are not.
  std::optional<EngineError> refused;
  std::size_t stored = 0;
  std::size_t total = 0;
  for (; stored < rows.size(); ++stored) {
    const Document& doc = rows[stored].second;
    if (doc.contains(kToastManifestField)) {
      refused = EngineError::constraint("field names starting with U+0001 are reserved");
      break;
    }
    total += Value::encoded_document_size(doc);
  }
  // Left uninitialised: every byte is written before the batch reads it. Shared: the search
  // indexes' workers build their documents from these bytes after the statement.
  std::shared_ptr<std::uint8_t[]> encoded(new std::uint8_t[total]);
  std::vector<kvoril_storage::engine::BatchOpView> ops;
  ops.reserve(leaving.size() + stored);
  for (const auto& [key, doc] : leaving) ops.push_back({key, std::nullopt});
  std::uint8_t* at = encoded.get();
  for (std::size_t i = 0; i < stored; ++i) {
    std::uint8_t* end = Value::encode_document_to(at, rows[i].second);
    ops.push_back({rows[i].first, std::span<const std::uint8_t>(at, end)});
    at = end;
  }
  if (!ops.empty()) {
    auto batch = KV_TRY(write_ops(table, ops));
    // Every row of the batch is stored now: each gets its upkeep even when an earlier row's
    // failed, so that no stored row is missing from a vector or search index or a stream. The
    // first failure is the statement's.
    EResult<void> first;
    auto keep = [&first](EResult<void> r) {
      if (!r && first) first = std::move(r);
    };
    for (std::size_t i = 0; i < leaving.size(); ++i) {
      const auto& [key, doc] = leaving[i];
      const Hlc stamp = batch.stamps[i];
      db_.maintain_vectors_del(table, key, stamp);
      db_.search_del_unrefreshed(table, key, stamp);
      keep(db_.stream_emit_delete(table, doc, key, stamp));
    }
    // The search indexes take the rows as one batch: one hand-off to their writers, not one
    // per row.
    std::vector<SearchLayer::PutRow> searched;
    searched.reserve(stored);
    for (std::size_t i = 0; i < stored; ++i) {
      const auto& [key, doc] = rows[i];
      const Hlc stamp = batch.stamps[leaving.size() + i];
      db_.maintain_vectors_put(table, doc, key, stamp);
      searched.push_back({key, &doc, stamp, ops[leaving.size() + i].value.value()});
      keep(db_.stream_emit_change(table, std::nullopt, doc, key, stamp));
    }
    keep(db_.search_put_batch_unrefreshed(table, searched, std::move(encoded)));
    keep(db_.search_refresh(table));
    if (!first) return first;
  }
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

EResult<kvoril_storage::engine::BatchWrite> LocalCluster::write_ops(
    std::string_view table, std::span<const kvoril_storage::engine::BatchOpView> ops) {
  Engine* engine = KV_TRY(db_.table_engine_mut(table));
  auto batch = engine->write_batch(ops);
  if (!batch) return std::unexpected(EngineError::storage(batch.error()));
  pending_["t:" + std::string(table)] = batch->pending;
  return std::move(*batch);
}

EResult<bool> LocalCluster::takes_encoded_rows(std::string_view table) {
  return KV_TRY(writes_rows_only(table)) && db_.layers_take_encoded_rows(table);
}

EResult<void> LocalCluster::put_encoded_batch(std::string_view table,
                                              std::span<const EncodedRow> rows,
                                              std::shared_ptr<const void> docs) {
  if (rows.empty()) return {};
  if (!db_.session_txn()) KV_TRY(db_.settle_txn_journal());
  KV_TRY(db_.retire_stream_records_of(table));
  std::vector<kvoril_storage::engine::BatchOpView> ops;
  ops.reserve(rows.size());
  for (const EncodedRow& r : rows) ops.push_back({r.key, r.doc});
  auto batch = KV_TRY(write_ops(table, ops));
  if (!db_.search_keeps_rows_of(table)) return {};
  // Every row is stored now: all of them go to the search indexes, as write_row_batch's do.
  std::vector<SearchLayer::PutRow> searched;
  searched.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    searched.push_back({rows[i].key, nullptr, batch.stamps[i], rows[i].doc});
  }
  auto put = db_.search_put_batch_unrefreshed(table, searched, std::move(docs));
  auto refreshed = db_.search_refresh(table);
  if (!put) return put;
  return refreshed;
}

EResult<void> LocalCluster::put_batch(std::string_view table,
                                      const std::vector<std::pair<RowBytes, Document>>& rows) {
  if (rows.empty()) return {};
  if (!db_.session_txn()) KV_TRY(db_.settle_txn_journal());
  // One log append for the statement. The batch is all or nothing after a crash, which is one
  // of the outcomes row by row appends (synced at the end) could leave.
  if (KV_TRY(writes_rows_only(table))) return write_row_batch(table, {}, rows);
  bool refresh = false;
  for (const auto& [key, doc] : rows) refresh = KV_TRY(put_row(table, key, doc)) || refresh;
  if (refresh) KV_TRY(db_.search_refresh(table));
  return {};
}

EResult<void> LocalCluster::del_batch(std::string_view table, const RowList& rows) {
  if (rows.empty()) return {};
  if (!db_.session_txn()) KV_TRY(db_.settle_txn_journal());
  if (KV_TRY(writes_rows_only(table))) return write_row_batch(table, rows, {});
  for (const auto& [key, doc] : rows) KV_TRY(del(table, key, doc));
  return {};
}

EResult<void> LocalCluster::update_batch(std::string_view table, const RowList& leaving,
                                         const RowList& rows) {
  if (leaving.empty() && rows.empty()) return {};
  if (!db_.session_txn()) KV_TRY(db_.settle_txn_journal());
  // The tombstones go before the new versions in the one batch, so a row moving onto a key
  // another row vacates is stamped above that key's tombstone.
  if (KV_TRY(writes_rows_only(table))) return write_row_batch(table, leaving, rows);
  for (const auto& [key, doc] : leaving) KV_TRY(del(table, key, doc));
  for (const auto& [key, doc] : rows) KV_TRY(put(table, key, doc));
  return {};
}

EResult<void> LocalCluster::del(std::string_view table, const RowBytes& key,
                                const Document& old_doc) {
  // 1. Inside a transaction the delete only joins the write set.
  if (TxnBuffer* txn = db_.session_txn()) {
    (*txn)[TxnKey{std::string(table), key}] = std::nullopt;
    return {};
  }
  KV_TRY(db_.settle_txn_journal());
  KV_TRY(db_.retire_stream_records_of(table));
  const IndexList indexes = table_indexes(table);
  // 3. The claims of the old document are given up once the tombstone is durable.
  Database::UniqueUpkeep claims;
  KV_TRY(uniq_maintain_del(db_, table, key, old_doc, &claims));
  // 4. Global entries of the old document.
  for (const auto& [name, paths] : db_.global_indexes_of(table)) {
    auto delta = KV_TRY(global_entry_delta(paths, key, &old_doc, nullptr));
    const std::string side = gidx_table(name);
    if (!db_.tables_.contains(side)) continue;
    for (const auto& k : delta.remove) KV_TRY(write_side(side, k, std::nullopt));
  }
  // 5. The blobs of the stored version; released once the row's tombstone is durable.
  const std::vector<std::string> manifest = KV_TRY(toast_manifest_of(db_, table, key));
  const std::string side = toast_table(table);
  if (!manifest.empty()) KV_TRY(db_.table_engine_mut(side));
  // 6. The row's tombstone, above the key's newest version.
  Engine* engine = KV_TRY(db_.table_engine_mut(table));
  Hlc stamp = engine->clock().now();
  if (auto at = journaled_stamp(table, key)) {
    (void)engine->clock().observe(*at);
    stamp = *at;
  } else {
    auto newest = engine->get_versioned(key);
    if (!newest) return std::unexpected(EngineError::storage(newest.error()));
    if (*newest && (*newest)->stamp >= stamp) stamp = engine->clock().observe((*newest)->stamp);
  }
  auto commit = engine->append_buffered(key, stamp, std::nullopt);
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  pending_["t:" + std::string(table)] = engine->pending(*commit);
  for (const auto& name : manifest) {
    garbage_keys_.emplace(side, toast_blob_key(key, name));
    garbage_.push_back(Garbage{std::string(table), key, name});
  }
  if (!claims.releases.empty()) {
    owed_releases_.push_back(OwedRelease{std::string(table), key, std::move(claims.releases)});
  }
  // 7. Secondary entries of the old document as the caller read it.
  for (const auto& [name, paths] : indexes) {
    auto ix = db_.indexes_.find(name);
    if (ix == db_.indexes_.end()) continue;
    std::optional<PendingCommit> last;
    for (const auto& tuple : index_value_tuples(old_doc, paths)) {
      Engine& e = *ix->second;
      auto c = e.append_buffered(index_entry_key(tuple, key), e.clock().now(), std::nullopt);
      if (!c) return std::unexpected(EngineError::storage(c.error()));
      last = e.pending(*c);
    }
    if (last) pending_["i:" + name] = *last;
  }
  // 8 to 11.
  KV_TRY(maintain_geo_del(db_, table, &old_doc, key, &pending_));
  db_.maintain_vectors_del(table, key, stamp);
  KV_TRY(db_.maintain_search_del(table, key, stamp));
  KV_TRY(db_.stream_emit_delete(table, old_doc, key, stamp));
  return {};
}

EResult<bool> LocalCluster::upsert_row(std::string_view table, const RowBytes& key,
                                       const Document& doc,
                                       const kvoril_sql::ast::OnConflict& action) {
  if (!db_.session_txn()) KV_TRY(db_.settle_txn_journal());
  // The row the statement would read: the transaction's own write when there is one.
  std::optional<Document> existing;
  const TxnBuffer* txn = db_.session_txn();
  auto buffered = txn ? txn->find(TxnKey{std::string(table), key}) : TxnBuffer::const_iterator{};
  if (txn && buffered != txn->end()) {
    existing = buffered->second;
  } else {
    existing = KV_TRY(db_.committed_doc(table, key));
    // Out-of-line values are put back and the manifest leaves before any merge.
    if (existing) KV_TRY(toast_resolve(db_, table, key, *existing, nullptr));
  }
  const Document* row = &doc;
  Document merged;
  if (existing) {
    if (action.kind == kvoril_sql::ast::OnConflict::Kind::DoNothing) return false;
    merged = KV_TRY(on_conflict_merge(*existing, doc, action.assignments, table));
    row = &merged;
  }
  if (KV_TRY(put_row(table, key, *row))) KV_TRY(db_.search_refresh(table));
  return true;
}

EResult<void> LocalCluster::flush_pending() {
  auto pending = std::exchange(pending_, {});
  auto garbage = std::exchange(garbage_, {});
  auto owed = std::exchange(owed_releases_, {});
  garbage_keys_.clear();
  if (db_.deferred_commits && !force_sync_ && garbage.empty() && owed.empty()) {
    for (auto& [k, c] : pending) db_.deferred_commits->push_back(std::move(c));
    return {};
  }
  // With blobs or claims to release the rows are made durable now, deferred commits or not: a
  // blob or a claim may only go once no durable row can need it.
  for (const auto& [k, c] : pending) {
    if (auto s = c.sync(); !s) return std::unexpected(EngineError::storage(s.error()));
  }
  for (const auto& r : owed) uniq_release_owed(db_, r.table, r.pk, r.releases);
  std::map<std::string, PendingCommit> released;
  for (const auto& g : garbage) {
    auto current = toast_manifest_of(db_, g.table, g.pk);
    if (!current || std::find(current->begin(), current->end(), g.field) != current->end()) {
      continue;  // the row names it again
    }
    const std::string side = toast_table(g.table);
    auto it = db_.tables_.find(side);
    if (it == db_.tables_.end()) continue;
    Engine& e = *it->second;
    auto c = e.append_buffered(toast_blob_key(g.pk, g.field), e.clock().now(), std::nullopt);
    if (c) released.insert_or_assign(side, e.pending(*c));
  }
  // A lost release only leaves an unreferenced blob behind.
  for (const auto& [k, c] : released) (void)c.sync();
  return {};
}

EResult<void> LocalCluster::keep_overwrites_inline(std::string_view table, const Bytes& key,
                                                   const Document& doc,
                                                   const std::vector<std::string>& old_manifest,
                                                   ToastSplit& split) {
  const std::string side = toast_table(table);
  auto engine = db_.tables_.find(side);
  std::vector<std::pair<std::string, Bytes>> to_write;
  std::vector<std::string> inline_names;
  for (auto& [field, blob] : split.blobs) {
    Bytes bkey = toast_blob_key(key, field);
    const bool referenced =
        std::find(old_manifest.begin(), old_manifest.end(), field) != old_manifest.end() ||
        garbage_keys_.contains({side, bkey});
    if (!referenced) {
      to_write.emplace_back(field, std::move(blob));
      continue;
    }
    if (engine != db_.tables_.end()) {
      auto old = engine->second->get(bkey);
      if (!old) return std::unexpected(EngineError::storage(old.error()));
      if (*old && **old == blob) continue;  // unchanged: the stored blob serves the new row
    }
    inline_names.push_back(field);
  }
  split.blobs = std::move(to_write);
  if (inline_names.empty()) return {};
  Value* manifest = split.row.get_mut(kToastManifestField);
  auto& names = manifest->as_array();
  std::erase_if(names, [&](const Value& v) {
    return std::find(inline_names.begin(), inline_names.end(), v.as_string()) != inline_names.end();
  });
  if (names.empty()) split.row.remove(kToastManifestField);
  for (const auto& name : inline_names) split.row.insert(name, *doc.get(name));
  return {};
}

EResult<Document> on_conflict_merge(
    const Document& existing, const Document& incoming,
    const std::vector<std::pair<std::string, kvoril_sql::ast::Expr>>& assignments,
    std::string_view table) {
  Document scope = existing;
  scope.insert("excluded", Value::from_document(incoming));
  const std::string base(names::split(table).second);
  if (!base.empty() && !existing.contains(base)) scope.insert(base, Value::from_document(existing));
  Document result = existing;
  for (const auto& [path, expr] : assignments) {
    Value v = KV_TRY(eval::eval(expr, scope));
    set_path(result, path, std::move(v));
  }
  return result;
}

}  // namespace kvoril_engine::exec
