// Large values: fields at least the table's toast_threshold bytes long are stored out of line in
// the side table "__toast__<table>", one blob {"v": value} per field under
// toast_blob_key(pk, field), and the stored row names them in the manifest field U+0001 "toast"
// (an array of field names in field order).

#include "kvoril_engine/exec/write/large_values.h"

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

// Reduces an index path to the top-level field it starts at, since fields move out of a row whole.
// Array marks at the end go first, then all from the first dot on: "a.b[]" becomes "a.b", then
// "a".
std::string first_segment(std::string path) {
  while (path.ends_with("[]")) path.resize(path.size() - 2);
  std::size_t dot = path.find('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

// Gathers the fields that must stay in the row: the primary key columns and the first path segment
// of each ordinary, search, vector and geo index on the table. toast_split and toast_index_guard
// both use this set, so a new kind of index has to be added here to keep its fields in the row.
std::set<std::string> toast_protected_fields(const Database& db, std::string_view table) {
  std::set<std::string> out;
  if (auto def = db.table_def(table)) {
    for (const auto& c : (*def)->primary_key) out.insert(c);
  }
  for (const auto& [name, def] : db.catalog().indexes)
    if (def.table == table)
      for (const auto& p : def.paths) out.insert(first_segment(p));
  for (const auto& [name, def] : db.catalog().search_indexes)
    if (def.table == table)
      for (const auto& p : def.paths) out.insert(first_segment(p));
  for (const auto& [name, def] : db.catalog().vector_indexes)
    if (def.table == table) out.insert(first_segment(def.path));
  for (const auto& [name, def] : db.catalog().geo_indexes)
    if (def.table == table) out.insert(first_segment(def.path));
  return out;
}

// Returns nullopt when the row can be stored as it is. Otherwise, with a threshold of 100, a row
// {id, big, small} whose big is 120 letters long becomes the row {id, small, manifest ["big"]}
// plus one blob for big. The caller's document is left unchanged.
std::optional<ToastSplit> toast_split(const Database& db, std::string_view table,
                                      const Document& doc) {
  auto def = db.table_def(table);
  // An unknown table, a table without a threshold and a threshold of 0 all turn the split off.
  if (!def || !(*def)->toast_threshold || *(*def)->toast_threshold == 0) return std::nullopt;
  const std::uint64_t threshold = *(*def)->toast_threshold;
  std::vector<std::string> moved;
  std::set<std::string> protected_fields;
  bool protected_known = false;
  for (const auto& [name, value] : doc) {
    // The encoded size counts, not the text length, and a value exactly at the threshold already
    // qualifies.
    if (kvoril_types::codec::encoded_size(value) < threshold) continue;
    // Finding the protected fields walks all the index catalogs, so it waits for the first large
    // field and happens at most once per row.
    if (!protected_known) {
      protected_fields = toast_protected_fields(db, table);
      protected_known = true;
    }
    if (!protected_fields.contains(name)) moved.push_back(name);
  }
  if (moved.empty()) return std::nullopt;
  ToastSplit split{doc, {}};
  kvoril_types::value::Array manifest;
  // Blobs and manifest are filled in the same loop, so each blob has its name in the manifest, in
  // the same order.
  for (const auto& name : moved) {
    Document blob;
    blob.insert("v", *split.row.remove(name));
    split.blobs.emplace_back(name, Value::encode_document(blob));
    manifest.push_back(Value::from_string(name));
  }
  split.row.insert(std::string(kToastManifestField), Value::from_array(std::move(manifest)));
  return split;
}

// Reads the stored row and lists the fields it keeps out of line. No engine, no row, an
// undecodable row and a row without a manifest all give an empty list; only a failed read is an
// error.
EResult<std::vector<std::string>> toast_manifest_of(const Database& db, std::string_view table,
                                                    const Bytes& key) {
  std::vector<std::string> out;
  auto it = db.table_engines().find(std::string(table));
  if (it == db.table_engines().end()) return out;
  auto got = it->second->get(key);
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return out;
  // The field set is empty because no ordinary value is needed; this relies on the projected
  // decode still returning the manifest field.
  auto reserved = Value::decode_document_projected(**got, kvoril_types::codec::FieldSet{});
  if (!reserved) return out;
  const Value* manifest = reserved->get(kToastManifestField);
  if (manifest == nullptr || !manifest->get_array()) return out;
  for (const auto& e : *manifest->get_array())
    if (const auto* s = e.get_string()) out.push_back(*s);
  return out;
}

// Puts out-of-line values back into doc, in place. A null wanted means all of them; otherwise
// fields outside the set are left absent without an error. After a failure doc may be partly
// filled and has already lost its manifest, so a second call on it would return success without
// restoring anything.
EResult<void> toast_resolve(const Database& db, std::string_view table, const Bytes& key,
                            Document& doc, const std::set<std::string>* wanted) {
  // The manifest is taken out first, because the sweep below removes every field whose name starts
  // with byte 0x01.
  std::optional<Value> manifest = doc.remove(kToastManifestField);
  std::vector<std::string> reserved;
  // Names are collected before removal so that doc is not changed while it is being iterated.
  for (const auto& [name, v] : doc)
    if (!name.empty() && static_cast<std::uint8_t>(name[0]) == 0x01) reserved.push_back(name);
  for (const auto& name : reserved) doc.remove(name);
  if (!manifest || !manifest->get_array()) return {};
  // A row that names a value stored out of line but whose value cannot be found is answered with
  // an error: a null in its place would be a wrong answer nobody can tell from a stored null.
  const auto missing = [&](const std::string& field) {
    return std::unexpected(EngineError::constraint(
        "large value '" + field + "' of a row of table '" + names::display_name(table, "") +
        "' is missing from its side table"));
  };
  // A side table that does not exist becomes an error only inside the loop, once a wanted field
  // needs it.
  auto side = db.table_engines().find(toast_table(table));
  for (const auto& e : *manifest->get_array()) {
    const auto* name = e.get_string();
    if (name == nullptr) continue;
    if (wanted != nullptr && !wanted->contains(*name)) continue;
    if (side == db.table_engines().end()) return missing(*name);
    auto got = side->second->get(toast_blob_key(key, *name));
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    if (!*got) return missing(*name);
    auto blob = Value::decode(**got);
    const Value* v = blob && blob->get_document() ? blob->get_document()->get("v") : nullptr;
    if (v == nullptr) return missing(*name);
    doc.insert(*name, *v);
  }
  return {};
}

// Refuses an index on a field whose values may already lie out of line. Any entry in the side
// table is enough: blobs are not matched to names, so a stored big also blocks an index on n. The
// names are compared with top-level field names.
EResult<void> toast_index_guard(const Database& db, std::string_view table,
                                const std::vector<std::string>& names,
                                std::string_view table_display) {
  if (!db.table_def(table)) return {};
  auto side = db.table_engines().find(toast_table(table));
  if (side == db.table_engines().end()) return {};
  auto iter = side->second->scan_range_iter(std::nullopt, std::nullopt);
  auto first = iter.next();
  if (!first) return {};  // no live blob
  const std::set<std::string> protected_fields = toast_protected_fields(db, table);
  for (const auto& name : names) {
    // toast_split already keeps these fields in the row, so another index over them can read their
    // values there.
    if (protected_fields.contains(name)) continue;
    return std::unexpected(EngineError::constraint(
        "cannot index '" + name + "' on value-TOAST table '" + std::string(table_display) +
        "': rows already stored out-of-line would be invisible to the index. Set "
        "toast_threshold = 0 and rewrite existing rows first."));
  }
  return {};
}

// Creates the side table's engine and its catalog entry, each only if absent, so repeated calls
// are harmless and one existing half does not stop the other from being added.
EResult<void> ensure_toast_table(Database& db, std::string_view table) {
  const catalog::TableDef* def = KV_TRY(db.table_def(table));
  const std::string side = toast_table(table);
  if (!db.tables_mut().contains(side)) {
    auto engine =
        KV_TRY(db.open_engine(table_dir(db.data_dir(), side), "tables/" + side, def->memory));
    // The side table takes the parent's TTL, as it takes its memory setting above, before the
    // engine is registered for use.
    set_engine_ttl(*engine, def->ttl_ms);
    db.tables_mut()[side] = std::move(engine);
  }
  if (!db.catalog_mut().tables.contains(side))
    db.catalog_mut().tables[side] = def->toast_side_table();
  return {};
}

}  // namespace kvoril_engine::exec
