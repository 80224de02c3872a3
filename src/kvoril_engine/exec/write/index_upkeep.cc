// Secondary and geo index entries kept in step with row writes.
//
// An entry's value is the row's primary-key bytes; its stamp comes from the index engine's own
// clock, so a tombstone written before a put of the same key always orders before it.

#include <set>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {
namespace {

// Derives index keys from a row's document and primary key and appends them to each index's own
// engine as puts or tombstones. Tuples from the document give the secondary keys and its location
// gives the geo key, so removing an entry takes the document that produced it, not a search.
// Entries are either synced one by one or left unsynced with a commit for the caller. A rewrite
// reads the old version with indexed_version before the row is stored, appends the new entries,
// then passes both documents to index_del_stale.
std::optional<Document> decode_document(const Bytes& bytes) {
  auto v = Value::decode(bytes);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

// Appends one entry (or tombstone) and returns its commit.
EResult<PendingCommit> append_entry(Engine& engine, const Bytes& key, std::optional<Bytes> value) {
  auto commit = engine.append_buffered(key, engine.clock().now(), std::move(value));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  return engine.pending(*commit);
}

EResult<void> append_synced(Engine& engine, const Bytes& key, std::optional<Bytes> value) {
  PendingCommit c = KV_TRY(append_entry(engine, key, std::move(value)));
  if (auto s = c.sync(); !s) return std::unexpected(EngineError::storage(s.error()));
  return {};
}

// Synced at once, or left for the caller's sync under "i:" + the index name.
EResult<void> append_for(Engine& engine, const std::string& name, const Bytes& key,
                         std::optional<Bytes> value, Database::PendingMap* pending) {
  // The map keeps one commit per index, so a later entry replaces an earlier one: after two
  // tombstones for ix, only the second commit is under "i:ix". The caller's sync of that commit
  // has to cover the earlier appends too.
  if (pending == nullptr) return append_synced(engine, key, std::move(value));
  PendingCommit c = KV_TRY(append_entry(engine, key, std::move(value)));
  (*pending)["i:" + name] = std::move(c);
  return {};
}

}  // namespace

EResult<void> Database::index_put(const std::string& name, const std::vector<std::string>& paths,
                                  const Document& doc, const Bytes& pk) {
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return {};
  for (const auto& tuple : index_value_tuples(doc, paths)) {
    KV_TRY(append_synced(*it->second, index_entry_key(tuple, pk), pk));
  }
  return {};
}

// The document must be the version whose entries are to go, because the keys are recomputed from
// it. Passing the new version would leave the old keys live.
EResult<void> Database::index_del(const std::string& name, const std::vector<std::string>& paths,
                                  const Document& doc, const Bytes& pk, PendingMap* pending) {
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return {};
  for (const auto& tuple : index_value_tuples(doc, paths)) {
    KV_TRY(append_for(*it->second, name, index_entry_key(tuple, pk), std::nullopt, pending));
  }
  return {};
}

EResult<std::optional<PendingCommit>> Database::index_put_deferred(
    const std::string& name, const std::vector<std::string>& paths, const Document& doc,
    const Bytes& pk) {
  // Stays empty when the index has no open engine or the document gives no tuple, so the caller
  // has nothing to sync.
  std::optional<PendingCommit> last;
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return last;
  for (const auto& tuple : index_value_tuples(doc, paths)) {
    last = KV_TRY(append_entry(*it->second, index_entry_key(tuple, pk), pk));
  }
  return last;
}

EResult<void> Database::maintain_geo_put(std::string_view table, const Document& doc,
                                         const Bytes& pk, PendingMap* pending) {
  for (const auto& [name, path] : geo_indexes_on(table)) {
    auto key = geo_entry_key(doc, path, pk);
    // A document without a usable location gives no key, which is not an error; the table's other
    // geo indexes are still tried.
    if (!key) continue;
    auto it = indexes_.find(name);
    if (it == indexes_.end()) continue;
    KV_TRY(append_for(*it->second, name, *key, pk, pending));
  }
  return {};
}

EResult<void> Database::maintain_geo_del(std::string_view table, const Document* doc,
                                         const Bytes& pk, PendingMap* pending) {
  if (doc == nullptr) return {};
  for (const auto& [name, path] : geo_indexes_on(table)) {
    auto key = geo_entry_key(*doc, path, pk);
    if (!key) continue;
    auto it = indexes_.find(name);
    if (it == indexes_.end()) continue;
    KV_TRY(append_for(*it->second, name, *key, std::nullopt, pending));
  }
  return {};
}

// Must run before the row is overwritten, since the old keys come from the version the table
// engine returns now.
EResult<void> Database::index_del_previous(std::string_view table, const Bytes& pk,
                                           PendingMap* pending) {
  bool has_secondary = false;
  for (const auto& [name, def] : catalog_.indexes) has_secondary |= def.table == table;
  const bool has_geo = !geo_indexes_on(table).empty();
  if (!has_secondary && !has_geo) return {};
  auto engine = tables_.find(std::string(table));
  if (engine == tables_.end()) return {};
  auto got = engine->second->get(pk);
  // Two layers are unwrapped: the outer one is a failed read and becomes a storage error, the
  // inner one is an absent row and ends the work successfully.
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return {};
  const std::optional<Document> old = decode_document(**got);
  if (!old) return {};
  if (has_secondary) {
    for (const auto& [name, paths] : indexes_on(table)) {
      KV_TRY(index_del(name, paths, *old, pk, pending));
    }
  }
  if (has_geo) KV_TRY(maintain_geo_del(table, &*old, pk, pending));
  return {};
}

EResult<std::optional<Document>> Database::indexed_version(std::string_view table,
                                                           const Bytes& pk) const {
  bool indexed = !geo_indexes_on(table).empty();
  // Global indexes do not count here, so a table with only those is spared the read of its old
  // row.
  for (const auto& [name, def] : catalog_.indexes) indexed |= def.table == table && !def.global;
  if (!indexed) return std::optional<Document>();
  auto engine = tables_.find(std::string(table));
  if (engine == tables_.end()) return std::optional<Document>();
  auto got = engine->second->get(pk);
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return std::optional<Document>();
  return decode_document(**got);
}

// Runs after the new entries are appended, so a tombstone for a key both versions share would be
// stamped later than its put and hide a live entry. With old tags [a, a, b] and new tags [b, c],
// kept starts as b and c; the first a is tombstoned and added to kept, the second a and b are
// skipped.
EResult<void> Database::index_del_stale(std::string_view table, const Bytes& pk,
                                        const Document& old, const Document& doc,
                                        PendingMap& pending) {
  for (const auto& [name, paths] : indexes_on(table)) {
    auto it = indexes_.find(name);
    if (it == indexes_.end()) continue;
    std::set<Bytes> kept;
    for (const auto& t : index_value_tuples(doc, paths)) kept.insert(index_entry_key(t, pk));
    for (const auto& t : index_value_tuples(old, paths)) {
      Bytes key = index_entry_key(t, pk);
      if (kept.contains(key)) continue;
      kept.insert(key);  // a tuple given twice is removed once
      KV_TRY(append_for(*it->second, name, key, std::nullopt, &pending));
    }
  }
  for (const auto& [name, path] : geo_indexes_on(table)) {
    auto it = indexes_.find(name);
    if (it == indexes_.end()) continue;
    auto key = geo_entry_key(old, path, pk);
    // Two optionals are compared: an unmoved point keeps its entry, while a new version without a
    // location compares unequal and the old entry is removed.
    if (!key || key == geo_entry_key(doc, path, pk)) continue;
    KV_TRY(append_for(*it->second, name, *key, std::nullopt, &pending));
  }
  return {};
}

}  // namespace kvoril_engine::exec
