// Global secondary indexes: entries in the index's "__gidx__" side table, keyed
// L (u16 BE) | P | pk with the 5-byte empty document as value; backfill and repair pages.

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {
namespace {

// The span borrows the bytes of b, so b must outlive it.
std::optional<std::span<const std::uint8_t>> opt_view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return std::span<const std::uint8_t>(*b);
}

// The primary key an entry key ends with; none for a malformed key.
std::optional<Bytes> entry_pk(const Bytes& key) {
  if (key.size() < 2) return std::nullopt;
  // For the key 00 03 a b c p q the length is 3, and the primary key is what follows offset 5, p
  // q. A key that ends right after P yields an empty primary key, not none.
  const std::size_t len = (static_cast<std::size_t>(key[0]) << 8) | key[1];
  if (key.size() < 2 + len) return std::nullopt;
  return Bytes(key.begin() + 2 + static_cast<std::ptrdiff_t>(len), key.end());
}

// Undecodable bytes and values that are not documents both give none. The callers differ: garbage
// collection then drops the entry, while healing skips the row.
std::optional<Document> decode_document(const Bytes& bytes) {
  auto v = Value::decode(bytes);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

// Whether the row produces exactly this entry key.
bool produces(const Document& doc, const std::vector<std::string>& paths, const Bytes& pk,
              const Bytes& key) {
  // One row can yield several tuples, so each is encoded and compared until one matches. A tuple
  // that fails to encode counts as no match.
  for (const auto& tuple : index_value_tuples(doc, paths)) {
    auto k = gidx_entry_key(tuple, pk);
    if (k && *k == key) return true;
  }
  return false;
}

// Writes one key at the engine's current clock and syncs it before returning; no value means a
// delete. Keys written earlier in a page therefore stay written when a later one fails.
EResult<void> write_synced(Engine& engine, const Bytes& key, std::optional<Bytes> value) {
  auto commit = engine.append_buffered(key, engine.clock().now(), std::move(value));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  if (auto s = engine.pending(*commit).sync(); !s) {
    return std::unexpected(EngineError::storage(s.error()));
  }
  return {};
}

Bytes empty_document() { return Bytes(std::begin(kEmptyDocument), std::end(kEmptyDocument)); }

}  // namespace

// Returns copies of the table name and paths. It does not look at the building flag, so the checks
// and repairs that use it also run on an index still being backfilled.
std::optional<std::pair<std::string, std::vector<std::string>>> Database::gidx_def(
    std::string_view name) const {
  auto it = catalog_.indexes.find(std::string(name));
  if (it == catalog_.indexes.end() || !it->second.global) return std::nullopt;
  return std::pair{it->second.table, it->second.paths};
}

std::vector<std::pair<std::string, bool>> Database::all_global_indexes() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [name, def] : catalog_.indexes)
    if (def.global) out.emplace_back(name, def.building);
  return out;
}

// Keeps, in their given order, the candidates that the current row still produces. Malformed keys
// and missing or undecodable rows drop out quietly, but a failed read fails the whole call.
EResult<std::vector<Bytes>> Database::gidx_produced(std::string_view name,
                                                    const std::vector<Bytes>& candidates) const {
  std::vector<Bytes> out;
  const auto def = gidx_def(name);
  if (!def) return out;
  auto table = tables_.find(def->first);
  if (table == tables_.end()) return out;
  for (const auto& c : candidates) {
    const auto pk = entry_pk(c);
    if (!pk) continue;
    auto got = table->second->get(*pk);
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    if (!*got) continue;
    const auto doc = decode_document(**got);
    if (doc && produces(*doc, def->second, *pk, c)) out.push_back(c);
  }
  return out;
}

EResult<std::pair<std::optional<Bytes>, std::uint64_t>> Database::gidx_gc_page(
    std::string_view name, const std::optional<Bytes>& cursor, std::size_t limit) {
  using Out = std::pair<std::optional<Bytes>, std::uint64_t>;
  const auto def = gidx_def(name);
  if (!def) return Out{};
  const std::string side = gidx_table(name);
  auto side_engine = tables_.find(side);
  if (side_engine == tables_.end()) return Out{};
  auto page = side_engine->second->scan_versioned_page(opt_view(cursor), limit);
  if (!page) return std::unexpected(EngineError::storage(page.error()));
  auto table = tables_.find(def->first);
  // Stale keys are collected first and deleted after the whole page is checked, so a read error
  // midway deletes nothing from this page.
  std::vector<Bytes> stale;
  for (const auto& item : *page) {
    if (item.ver.is_tombstone()) continue;
    const auto pk = entry_pk(item.key);
    // With the base table gone, every live entry on the page is stale.
    if (!pk || table == tables_.end()) {
      stale.push_back(item.key);
      continue;
    }
    // A row that cannot be read is no proof the entry is stale: the error ends the page.
    auto got = table->second->get(*pk);
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    const auto doc = *got ? decode_document(**got) : std::nullopt;
    // An entry for v = 2 is stale once its row holds v = 3, and also when the row is deleted or
    // does not decode.
    if (!doc || !produces(*doc, def->second, *pk, item.key)) stale.push_back(item.key);
  }
  for (const auto& key : stale) KV_TRY(write_synced(*side_engine->second, key, std::nullopt));
  std::optional<Bytes> next;
  if (!page->empty() && page->size() >= limit) next = page->back().key;
  return Out{std::move(next), stale.size()};
}

// The reverse of gidx_gc_page: walks the rows of the base table and adds the entries they should
// have but lack. The count returned is of entries written, not rows visited.
EResult<std::pair<std::optional<Bytes>, std::uint64_t>> Database::gidx_heal_page(
    std::string_view name, const std::optional<Bytes>& cursor, std::size_t limit) {
  using Out = std::pair<std::optional<Bytes>, std::uint64_t>;
  const auto def = gidx_def(name);
  if (!def) return Out{};
  auto table = tables_.find(def->first);
  if (table == tables_.end()) return Out{};
  auto page = table->second->scan_versioned_page(opt_view(cursor), limit);
  if (!page) return std::unexpected(EngineError::storage(page.error()));
  auto side_engine = tables_.find(gidx_table(name));
  std::vector<Bytes> missing;
  for (const auto& item : *page) {
    if (item.ver.is_tombstone()) continue;
    const auto doc = decode_document(*item.ver.value);
    if (!doc) continue;
    if (side_engine == tables_.end()) return Out{};
    for (const auto& tuple : index_value_tuples(*doc, def->second)) {
      Bytes key = KV_TRY(gidx_entry_key(tuple, item.key));
      auto got = side_engine->second->get(key);
      if (!got) return std::unexpected(EngineError::storage(got.error()));
      if (!*got) missing.push_back(std::move(key));
    }
  }
  for (const auto& key : missing) KV_TRY(write_synced(*side_engine->second, key, empty_document()));
  std::optional<Bytes> next;
  // Tombstones and skipped rows count towards the page size too. With a limit of 2048, a page of
  // 2048 items returns its last key as the cursor even if nothing follows, and one of 2047 ends
  // the walk.
  if (!page->empty() && page->size() >= limit) next = page->back().key;
  return Out{std::move(next), missing.size()};
}

EResult<std::optional<Bytes>> Database::backfill_gidx_page(std::string_view name,
                                                           const std::optional<Bytes>& cursor,
                                                           std::size_t limit) {
  auto def = catalog_.indexes.find(std::string(name));
  // An index already finished or dropped gives no cursor, the same answer as a completed walk, so
  // a repeated call does nothing.
  if (def == catalog_.indexes.end() || !def->second.building || !def->second.global) {
    return std::optional<Bytes>();
  }
  const std::vector<std::string> paths = def->second.paths;
  auto table = tables_.find(def->second.table);
  if (table == tables_.end()) {
    // Without a table there are no rows to walk, so the index leaves the building state at once.
    KV_TRY(finish_global_backfill(name));
    return std::optional<Bytes>();
  }
  auto page = table->second->scan_versioned_page(opt_view(cursor), limit);
  if (!page) return std::unexpected(EngineError::storage(page.error()));
  auto side_engine = tables_.find(gidx_table(name));
  for (const auto& item : *page) {
    if (item.ver.is_tombstone()) continue;
    // A row that does not decode stops the walk rather than leave a ready index without it.
    const std::optional<Document> doc = KV_TRY(decode_stored_document(*item.ver.value));
    if (!doc) return std::unexpected(EngineError::constraint("stored row is not a document"));
    if (side_engine == tables_.end()) continue;
    // Unlike gidx_heal_page, this does not look for an existing entry first; a walk that starts
    // over writes the same keys again.
    auto delta = KV_TRY(global_entry_delta(paths, item.key, nullptr, &*doc));
    for (const auto& key : delta.add) {
      KV_TRY(write_synced(*side_engine->second, key, empty_document()));
    }
  }
  // A full page returns here, before the finish below, so the index stays in the building state
  // while rows may remain.
  if (!page->empty() && page->size() >= limit) return std::optional<Bytes>(page->back().key);
  KV_TRY(finish_global_backfill(name));
  return std::optional<Bytes>();
}

// The cursor lives only in this call. An error leaves the index building, and the next run starts
// again from the first row.
EResult<void> Database::run_gidx_backfill(std::string_view name) {
  std::optional<Bytes> cursor;
  do {
    cursor = KV_TRY(backfill_gidx_page(name, cursor, 2048));
  } while (cursor);
  return {};
}

EResult<void> Database::finish_global_backfill(std::string_view name) {
  auto def = catalog_.indexes.find(std::string(name));
  if (def == catalog_.indexes.end() || !def->second.global || !def->second.building) return {};
  const Hlc stamp = ddl_stamp();
  return catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
    // The subscript would insert a blank entry for an unknown name, so the lookup above must come
    // first. The flag and the new schema version change in the same commit.
    c.indexes[std::string(name)].building = false;
    c.schema_versions[std::string(catalog::kVersionIndex) + std::string(name)] =
        catalog::SchemaVersion{stamp.physical, stamp.logical, false};
    return EResult<void>{};
  });
}

}  // namespace kvoril_engine::exec
