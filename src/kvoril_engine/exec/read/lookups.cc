// Row and index lookups shared by the writers.

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {
namespace {

// Bytes that fail to decode and values that are not documents both give nullopt, so a caller
// cannot tell the two apart.
std::optional<Document> decode_document(const Bytes& bytes) {
  auto v = kvoril_types::value::Value::decode(bytes);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

}  // namespace

// Reads only the table's engine and never consults a session transaction. An unknown table or a
// failed read is an error, while an absent key is a success holding an empty optional. Stored
// bytes that decode_document rejects also come back as that empty optional.
EResult<std::optional<Document>> Database::committed_doc(std::string_view table,
                                                         const Bytes& key) const {
  auto it = table_engines().find(std::string(table));
  if (it == table_engines().end()) return std::unexpected(EngineError::table_not_found(std::string(table)));
  auto got = it->second->get(key);
  if (!got) return std::unexpected(EngineError::storage(got.error()));
  if (!*got) return std::optional<Document>();
  return decode_document(**got);
}

// Folds the errors of committed_doc into nullopt, so an unknown table or a failed read looks like
// an absent row here. Callers that must tell these apart need committed_doc.
std::optional<Document> Database::get_internal(std::string_view table, const Bytes& key) const {
  auto doc = committed_doc(table, key);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Keeps the order and the duplicates of the input: for keys a, b, a with only a stored, the result
// is a, a. Values are not decoded, so a row counts as present whatever its bytes hold. An unknown
// table gives an empty list, not an error, and a failed read discards the keys found so far.
EResult<std::vector<Bytes>> Database::keys_present(std::string_view table,
                                                   const std::vector<Bytes>& keys) const {
  std::vector<Bytes> out;
  auto it = table_engines().find(std::string(table));
  if (it == table_engines().end()) return out;
  for (const auto& key : keys) {
    auto got = it->second->get(key);
    if (!got) return std::unexpected(EngineError::storage(got.error()));
    if (*got) out.push_back(key);
  }
  return out;
}

// The pointer is borrowed: the entry in tables_ keeps ownership, so callers must not delete it.
EResult<Engine*> Database::table_engine_mut(std::string_view table) {
  auto it = tables_.find(std::string(table));
  if (it == tables_.end()) return std::unexpected(EngineError::table_not_found(std::string(table)));
  return it->second.get();
}

bool Database::needs_doc_on_write(std::string_view table) const {
  // Generic over the map type, since it needs only a `table` member in each definition.
  auto on = [&](const auto& map) {
    for (const auto& [name, def] : map)
      if (def.table == table) return true;
    return false;
  };
  return on(catalog().indexes) || on(catalog().vector_indexes) || on(catalog().search_indexes) ||
         on(catalog().geo_indexes) || on(catalog().streams);
}

IndexList Database::indexes_on(std::string_view table) const {
  IndexList out;
  for (const auto& [name, def] : catalog().indexes)
    if (def.table == table) out.emplace_back(name, def.paths);
  return out;
}

std::vector<std::pair<std::string, std::string>> Database::geo_indexes_on(
    std::string_view table) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, def] : catalog().geo_indexes)
    if (def.table == table) out.emplace_back(name, def.path);
  return out;
}

// Narrower than needs_doc_on_write: a table with only a stream, a vector index or a search index
// gives false here and true there.
bool Database::has_secondary_or_geo_index(std::string_view table) const {
  for (const auto& [name, def] : catalog().indexes)
    if (def.table == table) return true;
  for (const auto& [name, def] : catalog().geo_indexes)
    if (def.table == table) return true;
  return false;
}

// A subset of indexes_on, in the catalog's iteration order. An index that is both unique and
// global appears here and in global_indexes_of.
IndexList Database::unique_indexes_of(std::string_view table) const {
  IndexList out;
  for (const auto& [name, def] : catalog().indexes)
    if (def.table == table && def.unique) out.emplace_back(name, def.paths);
  return out;
}

IndexList Database::global_indexes_of(std::string_view table) const {
  IndexList out;
  for (const auto& [name, def] : catalog().indexes)
    if (def.table == table && def.global) out.emplace_back(name, def.paths);
  return out;
}

}  // namespace kvoril_engine::exec
