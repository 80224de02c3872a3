// ALTER TABLE … RENAME COLUMN.
//
// The rename is a restartable pass guarded by a durable journal: the journal is written first,
// then the definitions (indexes marked building) are saved, then every row still carrying the old
// field is rewritten, out-of-line values included, and the local indexes are emptied. Every step
// can run again over its own result, so an open that finds the journal runs the whole pass once
// more and the rename completes. The target name must be free in the schema and in every stored
// row; that is what makes "has the old field" a sound test of "not yet rewritten".

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/ddl/alter_table.h"
#include "kvoril_engine/exec/ddl/describe.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;

namespace {

constexpr const char* kColumnJournal = "column_rename.journal";
constexpr const char* kColumnJournalTmp = "column_rename.journal.tmp";

std::string first_segment(std::string_view path) {
  while (path.ends_with("[]")) path.remove_suffix(2);
  return std::string(path.substr(0, std::min(path.find('.'), path.size())));
}

void rename_entries(std::vector<std::string>& names, const ColumnRename& r) {
  for (auto& n : names) {
    if (n == r.from) n = r.to;
  }
}

// The names the table's definitions give its top-level fields.
std::set<std::string> schema_fields(const catalog::Catalog& c, const std::string& table) {
  std::set<std::string> out;
  if (auto t = c.tables.find(table); t != c.tables.end()) {
    out.insert(t->second.primary_key.begin(), t->second.primary_key.end());
    out.insert(t->second.distribute_by.begin(), t->second.distribute_by.end());
  }
  for (const auto& [n, d] : c.indexes)
    if (d.table == table)
      for (const auto& p : d.paths) out.insert(first_segment(p));
  for (const auto& [n, d] : c.geo_indexes)
    if (d.table == table) out.insert(first_segment(d.path));
  for (const auto& [n, d] : c.vector_indexes)
    if (d.table == table) out.insert(first_segment(d.path));
  for (const auto& [n, d] : c.search_indexes)
    if (d.table == table)
      for (const auto& p : d.paths) out.insert(first_segment(p));
  return out;
}

// Renames the column in every definition of the table and marks its local indexes building.
// Running it twice changes nothing more: the target name was free before the first run.
void rename_in_definitions(catalog::Catalog& c, const ColumnRename& r) {
  if (auto t = c.tables.find(r.table); t != c.tables.end()) {
    rename_entries(t->second.primary_key, r);
    rename_entries(t->second.distribute_by, r);
  }
  const std::string multi_from = r.from + "[]";
  for (auto& [n, d] : c.indexes) {
    if (d.table != r.table) continue;
    for (auto& p : d.paths) {
      if (p == r.from) p = r.to;
      if (p == multi_from) p = r.to + "[]";
    }
    // Global entries hold values only, which a rename leaves as they were.
    if (!d.global) d.building = true;
  }
  for (auto& [n, d] : c.geo_indexes) {
    if (d.table != r.table) continue;
    if (d.path == r.from) d.path = r.to;
    d.building = true;
  }
  for (auto& [n, d] : c.vector_indexes)
    if (d.table == r.table && d.path == r.from) d.path = r.to;
  for (auto& [n, d] : c.search_indexes)
    if (d.table == r.table) rename_entries(d.paths, r);
  c.schema_versions[std::string(catalog::kVersionTable) + r.table] =
      catalog::SchemaVersion{r.stamp.physical, r.stamp.logical, false};
}

Bytes encode_journal(const ColumnRename& r) {
  const nlohmann::json j = {{"table", r.table},
                            {"from", r.from},
                            {"to", r.to},
                            {"physical", r.stamp.physical},
                            {"logical", r.stamp.logical}};
  const std::string text = j.dump();
  return Bytes(text.begin(), text.end());
}

std::optional<ColumnRename> decode_journal(const Bytes& bytes) {
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    return ColumnRename{
        j.at("table").get<std::string>(), j.at("from").get<std::string>(),
        j.at("to").get<std::string>(),
        Hlc{j.at("physical").get<std::uint64_t>(), j.at("logical").get<std::uint32_t>()}};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The field names the large-value manifest of a stored row lists.
std::vector<std::string> manifest_names(const Document& doc) {
  std::vector<std::string> out;
  const Value* m = doc.get(kToastManifestField);
  if (m == nullptr || !m->get_array()) return out;
  for (const auto& e : *m->get_array())
    if (const auto* s = e.get_string()) out.push_back(*s);
  return out;
}

bool lists(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

EResult<void> append_synced(Engine& engine, const Bytes& key, std::optional<Bytes> value) {
  auto commit = engine.append_buffered(key, engine.clock().now(), std::move(value));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  if (auto s = engine.pending(*commit).sync(); !s) {
    return std::unexpected(EngineError::storage(s.error()));
  }
  return {};
}

// Every stored row, decoded whole before anything is written.
EResult<StoredRows> read_rows(const Engine& engine) {
  auto all = engine.scan();
  if (!all) return std::unexpected(EngineError::storage(all.error()));
  StoredRows out;
  out.reserve(all->size());
  for (auto& item : *all) {
    auto doc = KV_TRY(decode_stored_document(item.value));
    if (!doc) return std::unexpected(EngineError::constraint("stored row is not a document"));
    out.emplace_back(std::move(item.key), std::move(*doc));
  }
  return out;
}

}  // namespace

EResult<QueryOutput> rename_column(Database& db, const std::string& table, const std::string& from,
                                   const std::string& to) {
  KV_TRY(db.settle_journal());
  if (!db.catalog_mut().tables.contains(table))
    return std::unexpected(EngineError::table_not_found(table));
  auto engine = db.tables_mut().find(table);
  if (engine == db.tables_mut().end()) return std::unexpected(EngineError::table_not_found(table));
  const ColumnRename r{table, from, to, db.ddl_stamp()};
  if (db.is_stale(std::string(catalog::kVersionTable) + table, r.stamp)) return QueryOutput::done();
  auto refuse = [&](std::string_view where) {
    using error::quote_name;
    return std::unexpected(EngineError::constraint(
        "cannot rename column " + quote_name(from) + " of table " + quote_name(table) + " to " +
        quote_name(to) + ": " + quote_name(to) + " is already used " + std::string(where)));
  };
  auto engine_owned = [](const std::string& n) {
    return !n.empty() && static_cast<std::uint8_t>(n[0]) == 0x01;
  };
  // Renaming the large-value manifest would lose every value stored out of line.
  if (engine_owned(from)) {
    return std::unexpected(EngineError::constraint("column " + error::quote_name(from) +
                                                   " belongs to the engine and cannot be renamed"));
  }
  if (engine_owned(to)) return refuse("by the engine");
  if (from == to) return QueryOutput::done();
  if (schema_fields(db.catalog_mut(), table).contains(to))
    return refuse("in the table's definition");
  const StoredRows rows = KV_TRY(read_rows(*engine->second));
  for (const auto& [key, doc] : rows) {
    if (doc.get(to) != nullptr || lists(manifest_names(doc), to)) return refuse("by a stored row");
  }
  if (auto w = kvoril_storage::posfile::replace_file_durably(
          db.fs(), db.data_dir() / kColumnJournal, db.data_dir() / kColumnJournalTmp,
          encode_journal(r));
      !w) {
    return std::unexpected(EngineError::storage(w.error()));
  }
  KV_TRY(run_column_rename(db, r, &rows));
  return QueryOutput::done();
}

EResult<void> run_column_rename(Database& db, const ColumnRename& r, const StoredRows* read) {
  if (db.rename_column_probe) db.rename_column_probe(0);
  // 1. Definitions, saved with the local indexes marked building. A statement whose save fails
  // never happened, so its journal goes too.
  if (auto saved = catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                          [&](catalog::Catalog& c) {
                                            rename_in_definitions(c, r);
                                            return EResult<void>{};
                                          });
      !saved) {
    if (read != nullptr) (void)db.fs().remove_file(db.data_dir() / kColumnJournal);
    return saved;
  }
  forget_field_types(db, r.table);
  if (db.rename_column_probe) db.rename_column_probe(1);
  // 2. Rows still carrying the old field, one durable write at a time.
  auto engine_it = db.tables_mut().find(r.table);
  if (engine_it == db.tables_mut().end())
    return std::unexpected(EngineError::table_not_found(r.table));
  StoredRows scanned;
  if (read == nullptr) {
    scanned = KV_TRY(read_rows(*engine_it->second));
    read = &scanned;
  }
  const std::vector<std::string> key_columns = db.catalog_mut().tables.at(r.table).primary_key;
  Engine* side = nullptr;
  if (auto s = db.tables_mut().find(toast_table(r.table)); s != db.tables_mut().end())
    side = s->second.get();
  std::uint64_t rewritten = 0;
  for (const auto& [key, stored] : *read) {
    std::vector<std::string> manifest = manifest_names(stored);
    const bool inline_field = stored.get(r.from) != nullptr;
    const bool out_of_line = lists(manifest, r.from);
    if (side != nullptr && !out_of_line && lists(manifest, r.to)) {
      // A pass cut short after &db row was rewritten may have left the old blob behind.
      const Bytes old_blob = toast_blob_key(key, r.from);
      auto got = side->get(old_blob);
      if (!got) return std::unexpected(EngineError::storage(got.error()));
      if (*got) KV_TRY(append_synced(*side, old_blob, std::nullopt));
    }
    if (!inline_field && !out_of_line) continue;
    Document doc = stored;
    if (auto v = doc.remove(r.from)) doc.insert(r.to, std::move(*v));
    if (out_of_line && side != nullptr) {
      auto got = side->get(toast_blob_key(key, r.from));
      if (!got) return std::unexpected(EngineError::storage(got.error()));
      if (*got) KV_TRY(append_synced(*side, toast_blob_key(key, r.to), **got));
    }
    if (out_of_line) {
      kvoril_types::value::Array names;
      for (auto& n : manifest) names.push_back(Value::from_string(n == r.from ? r.to : n));
      doc.remove(kToastManifestField);
      doc.insert(std::string(kToastManifestField), Value::from_array(std::move(names)));
    }
    const Bytes new_key = KV_TRY(primary_key_bytes(key_columns, doc));
    Engine* engine = KV_TRY(db.table_engine_mut(r.table));
    if (new_key != key) KV_TRY(append_synced(*engine, key, std::nullopt));
    KV_TRY(append_synced(*engine, new_key, Value::encode_document(doc)));
    if (out_of_line && side != nullptr) {
      KV_TRY(append_synced(*side, toast_blob_key(key, r.from), std::nullopt));
    }
    if (db.rename_column_probe) db.rename_column_probe(2 + rewritten++);
  }
  // 3. Local secondary and geo indexes emptied and queued to be filled from the rewritten rows.
  std::vector<std::string> local;
  std::vector<std::string> geo;
  for (const auto& [n, d] : db.catalog_mut().indexes)
    if (d.table == r.table && !d.global) local.push_back(n);
  for (const auto& [n, d] : db.catalog_mut().geo_indexes)
    if (d.table == r.table) geo.push_back(n);
  for (const auto* names : {&local, &geo}) {
    for (const auto& name : *names) {
      db.indexes_mut().erase(name);
      KV_TRY(db.remove_dir_if_exists(index_dir(db.data_dir(), name)));
      db.indexes_mut()[name] = KV_TRY(db.open_index_engine(name));
      if (names == &local) {
        db.requeue_index_backfill(name);
      } else {
        db.requeue_geo_backfill(name);
      }
    }
  }
  // 4. Vector indexes start over; search indexes are rebuilt now.
  for (const auto& [n, d] : db.catalog_mut().vector_indexes)
    if (d.table == r.table) db.layers().vectors->restart_index(n);
  for (const auto& [n, d] : db.catalog_mut().search_indexes)
    if (d.table == r.table) KV_TRY(db.layers().search->rebuild_index(db, n));
  if (auto rm = db.fs().remove_file(db.data_dir() / kColumnJournal);
      !rm && !is_not_found(rm.error())) {
    return std::unexpected(EngineError::storage(rm.error()));
  }
  return {};
}

EResult<void> resume_column_rename(Database& db) {
  const fs::path journal = db.data_dir() / kColumnJournal;
  auto bytes = kvoril_storage::posfile::read_file(db.fs(), journal);
  if (!bytes) {
    if (is_not_found(bytes.error())) return {};
    return std::unexpected(EngineError::storage(bytes.error()));
  }
  auto r = decode_journal(*bytes);
  if (!r) {
    return std::unexpected(EngineError::constraint("corrupt rename journal: " + journal.string() +
                                                   " is not a column rename record"));
  }
  db.clock().observe(r->stamp);
  // A journal that outlived its rename: the table changed after it, or is gone.
  const auto version =
      db.catalog_mut().schema_versions.find(std::string(catalog::kVersionTable) + r->table);
  const bool superseded = version != db.catalog_mut().schema_versions.end() &&
                          std::pair(version->second.physical, version->second.logical) >
                              std::pair(r->stamp.physical, r->stamp.logical);
  if (superseded || !db.catalog_mut().tables.contains(r->table)) {
    if (auto rm = db.fs().remove_file(journal); !rm) {
      return std::unexpected(EngineError::storage(rm.error()));
    }
    return {};
  }
  if (!db.tables_mut().contains(r->table)) {
    // Quarantined: the journal waits for the table's files to be restored.
    kvoril_types::slog::server_log("kvoril: the rename of column '" + r->from + "' of table '" +
                                   r->table + "' waits: the table is not open");
    return {};
  }
  KV_TRY(run_column_rename(db, *r, nullptr));
  kvoril_types::slog::server_log("kvoril: completed the rename of column '" + r->from + "' to '" +
                                 r->to + "' of table '" + r->table + "' interrupted by a restart");
  return {};
}

}  // namespace kvoril_engine::exec
