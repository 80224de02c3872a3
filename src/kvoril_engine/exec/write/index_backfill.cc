// Backfills of local secondary and geo indexes, and the local health of an index.
//
// A backfill walks the owning table's newest versions in pages, writing the entries the live
// write path would write for each row; the short last page marks the index ready. A row that
// does not decode stops the walk (the index stays building): skipping it would leave a "ready"
// index without that row's entries.

#include <algorithm>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_storage::engine::VersionedEntry;

// The span borrows the cursor's bytes, so the optional passed in must outlive the scan that reads
// it. An empty cursor stays empty, which is how each walk asks for its first page.
std::optional<std::span<const std::uint8_t>> opt_view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return std::span<const std::uint8_t>(*b);
}

// The document of a live page item; none for a tombstone.
EResult<std::optional<Document>> page_document(const VersionedEntry& item) {
  // Tombstones reach this point because the versioned scan returns them. They give no entries, yet
  // they count toward the page size and can be the key the cursor moves to.
  if (item.ver.is_tombstone()) return std::optional<Document>();
  auto doc = KV_TRY(decode_stored_document(*item.ver.value));
  // The bytes may decode to a value that is not a document. That is an error like a failed decode,
  // so neither case can be mistaken for a deleted row.
  if (!doc) return std::unexpected(EngineError::constraint("stored row is not a document"));
  return doc;
}

// Appends the entry at the engine's own clock and waits for that commit to sync before returning.
// A page's entries are therefore on disk before its cursor is handed back or the building flag is
// cleared.
EResult<void> write_synced(Engine& engine, const Bytes& key, const Bytes& value) {
  auto commit = engine.append_buffered(key, engine.clock().now(), value);
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  if (auto s = engine.pending(*commit).sync(); !s) {
    return std::unexpected(EngineError::storage(s.error()));
  }
  return {};
}

}  // namespace

EResult<std::optional<Bytes>> Database::backfill_index_page(const std::string& name,
                                                            const std::optional<Bytes>& cursor,
                                                            std::size_t limit) {
  auto def = catalog_.indexes.find(name);
  // An empty cursor means both "finished" and "nothing to do", so a paging loop simply ends on an
  // index that was dropped, is already ready, or is global and has its own page walk.
  if (def == catalog_.indexes.end() || !def->second.building || def->second.global) {
    return std::optional<Bytes>();
  }
  auto table = tables_.find(def->second.table);
  if (table == tables_.end()) return std::optional<Bytes>();
  const std::vector<std::string> paths = def->second.paths;
  auto page = table->second->scan_versioned_page(opt_view(cursor), limit);
  if (!page) return std::unexpected(EngineError::storage(page.error()));
  auto index = indexes_.find(name);
  for (const auto& item : *page) {
    const std::optional<Document> doc = KV_TRY(page_document(item));
    if (!doc || index == indexes_.end()) continue;
    // One row can give several entries: with path tags[] and tags ['a', 'b', 'c'] there are three
    // tuples and three keys. Each stores the row's primary key as its value, which index_gc_page
    // reads back to find the row. Key and value depend only on the row, so repeating a page writes
    // the same entries again.
    for (const auto& tuple : index_value_tuples(*doc, paths)) {
      KV_TRY(write_synced(*index->second, index_entry_key(tuple, item.key), item.key));
    }
  }
  // A full page may or may not be the last, so it always returns a cursor: 4096 rows at limit 4096
  // take a second, empty page to finish. The emptiness test also keeps back() off an empty page
  // when limit is 0.
  if (!page->empty() && page->size() >= limit) return std::optional<Bytes>(page->back().key);
  // Ready only once the catalog on disk says so too.
  KV_TRY(catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
    // Looked up again by name, because the change must go into the catalog handed to this
    // callback, while def points into catalog_.
    if (auto d = c.indexes.find(name); d != c.indexes.end()) d->second.building = false;
    return EResult<void>{};
  }));
  return std::optional<Bytes>();
}

EResult<std::optional<Bytes>> Database::backfill_geo_page(const std::string& name,
                                                          const std::optional<Bytes>& cursor,
                                                          std::size_t limit) {
  auto def = catalog_.geo_indexes.find(name);
  if (def == catalog_.geo_indexes.end() || !def->second.building) return std::optional<Bytes>();
  auto table = tables_.find(def->second.table);
  if (table == tables_.end()) return std::optional<Bytes>();
  const std::string path = def->second.path;
  auto page = table->second->scan_versioned_page(opt_view(cursor), limit);
  if (!page) return std::unexpected(EngineError::storage(page.error()));
  auto index = indexes_.find(name);
  for (const auto& item : *page) {
    const std::optional<Document> doc = KV_TRY(page_document(item));
    if (!doc || index == indexes_.end()) continue;
    // A row gives at most one geo entry. A value at the path that yields no key is skipped and
    // does not stop the walk, unlike a row that fails to decode.
    if (auto key = geo_entry_key(*doc, path, item.key)) {
      KV_TRY(write_synced(*index->second, *key, item.key));
    }
  }
  if (!page->empty() && page->size() >= limit) return std::optional<Bytes>(page->back().key);
  KV_TRY(catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
    if (auto d = c.geo_indexes.find(name); d != c.geo_indexes.end()) d->second.building = false;
    return EResult<void>{};
  }));
  return std::optional<Bytes>();
}

// Runs every page in one call. The cursor lives only here, so after an error the next run starts
// again from the first row and rewrites the entries already made.
EResult<void> Database::run_index_backfill(const std::string& name) {
  std::optional<Bytes> cursor;
  do {
    cursor = KV_TRY(backfill_index_page(name, cursor, 4096));
  } while (cursor);
  return {};
}

// Walks the index's own entries rather than the table: each entry leads to its row, and the keys
// that row gives now decide whether the entry stays. It can only remove entries; one that is
// missing is not noticed here.
EResult<std::pair<std::optional<Bytes>, std::uint64_t>> Database::index_gc_page(
    const std::string& name, const std::optional<Bytes>& cursor, std::size_t limit) {
  using Out = std::pair<std::optional<Bytes>, std::uint64_t>;
  std::string table;
  std::vector<std::string> paths;
  std::optional<std::string> geo_path;
  if (auto d = catalog_.indexes.find(name); d != catalog_.indexes.end() && !d->second.global) {
    table = d->second.table;
    paths = d->second.paths;
  } else if (auto g = catalog_.geo_indexes.find(name); g != catalog_.geo_indexes.end()) {
    table = g->second.table;
    geo_path = g->second.path;
  } else {
    // Neither a local secondary nor a geo index. The empty result has no cursor and a count of
    // zero, which ends a caller's loop.
    return Out{};
  }
  auto index = indexes_.find(name);
  auto rows = tables_.find(table);
  if (index == indexes_.end() || rows == tables_.end()) return Out{};
  auto page = index->second->scan_versioned_page(opt_view(cursor), limit);
  if (!page) return std::unexpected(EngineError::storage(page.error()));
  std::vector<Bytes> stale;
  for (const auto& item : *page) {
    if (item.ver.is_tombstone()) continue;
    const Bytes& pk = *item.ver.value;
    // Reads the row as it stands now. A deleted row comes back empty, which leaves live false and
    // condemns the entry.
    auto got = rows->second->get(pk);
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    bool live = false;
    if (*got) {
      if (auto v = Value::decode(**got); v && v->get_document()) {
        const Document& doc = *v->get_document();
        if (geo_path) {
          // A row without a usable point gives an empty optional, which equals no key, so its old
          // entry counts as stale.
          live = geo_entry_key(doc, *geo_path, pk) == item.key;
        } else {
          // One matching tuple is enough to keep the entry. If a row's v went from 1 to 2, only
          // the key for 2 is recomputed, so the entry under 1 matches nothing and goes.
          for (const auto& t : index_value_tuples(doc, paths))
            live |= index_entry_key(t, pk) == item.key;
        }
      }
    }
    if (!live) stale.push_back(item.key);
  }
  // Removal waits until the whole page has been judged, so a failed row read returns before
  // anything on this page is tombstoned.
  for (const auto& key : stale) {
    auto commit = index->second->append_buffered(key, index->second->clock().now(), std::nullopt);
    if (!commit) return std::unexpected(EngineError::storage(commit.error()));
    if (auto s = index->second->pending(*commit).sync(); !s) {
      return std::unexpected(EngineError::storage(s.error()));
    }
  }
  std::optional<Bytes> next;
  // The cursor is the last key examined, even if it was just removed, and tombstones count toward
  // a full page as they do in the backfills.
  if (!page->empty() && page->size() >= limit) next = page->back().key;
  return Out{std::move(next), stale.size()};
}

void Database::requeue_index_backfill(const std::string& name) {
  // The pending list holds a name at most once, so repeated requeues do not queue the same walk
  // twice.
  if (std::find(pending_index_backfills_.begin(), pending_index_backfills_.end(), name) ==
      pending_index_backfills_.end()) {
    pending_index_backfills_.push_back(name);
  }
}

void Database::requeue_geo_backfill(const std::string& name) {
  if (std::find(pending_geo_backfills_.begin(), pending_geo_backfills_.end(), name) ==
      pending_geo_backfills_.end()) {
    pending_geo_backfills_.push_back(name);
  }
}

std::string_view Database::index_local_health(std::string_view name, IndexKind kind) const {
  const std::string key(name);
  switch (kind) {
    case IndexKind::kVector:
      return layers_.vectors->health(name);
    case IndexKind::kSearch:
      return layers_.search->health(name);
    case IndexKind::kGeo:
      if (auto d = catalog_.geo_indexes.find(key); d != catalog_.geo_indexes.end()) {
        // Building is reported ahead of the engine check, since the engine can already exist while
        // its entries are incomplete.
        if (d->second.building) return "building";
      }
      return indexes_.contains(key) ? "ok" : "missing";
    case IndexKind::kSecondary:
    default:
      if (auto d = catalog_.indexes.find(key); d != catalog_.indexes.end()) {
        if (d->second.building) return "building";
        // A global index keeps its entries in a side table, not in indexes_, so the check below
        // would call it missing.
        if (d->second.global) return "ok";
      }
      return indexes_.contains(key) ? "ok" : "missing";
  }
}

// Searches the catalog maps in a fixed order and the first match wins: secondary, vector, search,
// geo, then streams. The result is the table's stored name; index_owner_table turns it into the
// name shown within the database.
std::optional<std::string> Database::index_owner_stored(std::string_view database,
                                                        std::string_view name) const {
  const std::string stored = names::qualify(database, name);
  auto owner = [&](const auto& map) -> std::optional<std::string> {
    if (auto it = map.find(stored); it != map.end()) return it->second.table;
    return std::nullopt;
  };
  std::optional<std::string> table = owner(catalog_.indexes);
  if (!table) table = owner(catalog_.vector_indexes);
  if (!table) table = owner(catalog_.search_indexes);
  if (!table) table = owner(catalog_.geo_indexes);
  if (!table) table = owner(catalog_.streams);
  return table;
}

std::optional<std::string> Database::index_owner_table(std::string_view database,
                                                       std::string_view name) const {
  auto table = index_owner_stored(database, name);
  if (!table) return std::nullopt;
  return names::display_name(*table, database);
}

}  // namespace kvoril_engine::exec
