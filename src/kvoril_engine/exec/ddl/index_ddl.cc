// CREATE [UNIQUE] INDEX, DROP INDEX, CREATE GEO INDEX and DROP GEO INDEX.
//
// A CREATE that fails leaves no definition, engine or directory: engines and side tables are
// made first, the catalog is saved with the new definition, and only then does the index go
// live; every failure on the way removes what was made. Local secondary and geo indexes share
// indexes/<name>, so an index name is taken by any index kind that holds it.

#include "kvoril_engine/exec/ddl/index_ddl.h"

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;
using catalog::SchemaVersion;

namespace {

// Changes index definitions in the catalog and keeps engines, directories and backfill queues in
// step with them. The four statements share an opening: settle the journal, take a DDL stamp, and
// end as done if the stamp is stale for the name. The commit that completes a create or drop also
// records the stamp, so definition and version change together. A global index keeps its entries
// in a side table among the tables; local and geo indexes have an index engine, and a unique local
// one adds a table of claims. Creates commit before a local engine is installed, and drops commit
// before anything is closed or deleted.
SchemaVersion version_of(Hlc stamp, bool dropped) {
  return SchemaVersion{stamp.physical, stamp.logical, dropped};
}

// The prefix keeps the kinds apart: secondary index z is recorded as "i:z", while a geo index has
// its own "g:" entry under the same name.
std::string version_key(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

// The top-level field an index path reads.
std::string top_field(const std::string& path) {
  // "a.b" gives "a" and "items[].sku" gives "items"; a path without a dot is taken whole, since
  // substr accepts npos as its length.
  std::string field = path.substr(0, path.find('.'));
  if (field.size() >= 2 && field.ends_with("[]")) field.resize(field.size() - 2);
  return field;
}

// Only a trailing [] counts: "a[]" is multikey, "a[].b" is not.
bool is_multikey(const std::string& path) { return path.size() >= 2 && path.ends_with("[]"); }

}  // namespace

// Used for both local secondary and geo indexes, which therefore land in the same directory for
// the same name.
EResult<std::unique_ptr<Engine>> Database::open_index_engine(const std::string& name) const {
  return open_engine(index_dir(data_dir_, name), "indexes/" + name, /*memory=*/false);
}

EResult<QueryOutput> create_index(Database& db, const kvoril_sql::ast::CreateIndex& stmt) {
  const std::string& name = stmt.name;
  const std::string& table = stmt.table;
  KV_TRY(names::check_stored_name(name, "index"));
  auto tdef = db.catalog_mut().tables.find(table);
  if (tdef == db.catalog_mut().tables.end())
    return std::unexpected(EngineError::table_not_found(table));
  std::vector<std::string> fields;
  for (const auto& p : stmt.paths) fields.push_back(top_field(p));
  // The guard is given top-level fields, so an index on "a.b" is checked as "a". It runs before
  // the stamp is taken, so a refusal leaves no version behind.
  KV_TRY(db.toast_index_guard(table, fields, names::split(table).second));
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionIndex, name);
  // A stale statement reports success and changes nothing; the caller cannot tell it from one that
  // took effect.
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();

  if (auto existing = db.catalog_mut().indexes.find(name);
      existing != db.catalog_mut().indexes.end()) {
    // IF NOT EXISTS does not compare definitions: with y on (a[], b, c), a second create of y on
    // (other) succeeds and keeps the first paths.
    if (!stmt.if_not_exists) return std::unexpected(EngineError::index_exists(name));
    KV_TRY(
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          auto& def = c.indexes[name];
          // The one change made to an existing definition: a ready global statement ends the
          // building state of a global index. Nothing here turns building back on, and the version
          // is renewed either way.
          if (stmt.global && stmt.ready && def.global && def.building) def.building = false;
          c.schema_versions[vkey] = version_of(stamp, false);
          return EResult<void>{};
        }));
    return QueryOutput::done();
  }
  // The other kinds are refused even with IF NOT EXISTS, since the name is held by something that
  // is not a secondary index.
  if (db.catalog_mut().geo_indexes.contains(name) ||
      db.catalog_mut().vector_indexes.contains(name) ||
      db.catalog_mut().search_indexes.contains(name)) {
    return std::unexpected(EngineError::index_exists(name));
  }
  if (tdef->second.memory) {
    return std::unexpected(EngineError::unsupported("indexes on memory tables are not supported"));
  }
  std::size_t multikey = 0;
  // (a[], b, c) counts 1 and passes; (a[], b[]) counts 2 and is refused.
  for (const auto& p : stmt.paths) multikey += is_multikey(p) ? 1 : 0;
  if (multikey > 1) {
    return std::unexpected(
        EngineError::unsupported("at most one multikey ([]) component per index"));
  }

  // Unique reaches the definition only for a local index, so the claim table below is never made
  // for a global one.
  catalog::IndexDef def{table, stmt.paths, true, stmt.global, stmt.unique && !stmt.global};
  if (stmt.global) {
    const std::string side = gidx_table(name);
    def.building = !stmt.ready;
    // These two record what was there before this statement, so that undo removes only what it
    // made itself.
    const bool had_engine = db.tables_mut().contains(side);
    const bool had_table = db.catalog_mut().tables.contains(side);
    const fs::path side_dir = table_dir(db.data_dir(), side);
    if (!had_engine) {
      // A directory left by an index dropped earlier holds that index's entries.
      if (!had_table) KV_TRY(db.remove_dir_if_exists(side_dir));
      auto opened = db.open_engine(side_dir, "tables/" + side, false);
      if (!opened) {
        if (!had_table) db.remove_dir_logged(side_dir);
        return std::unexpected(std::move(opened.error()));
      }
      db.tables_mut()[side] = std::move(*opened);
    }
    // The engine leaves the map before its directory is removed, so the files are not deleted
    // under an open engine.
    auto undo = [&] {
      if (!had_engine) db.tables_mut().erase(side);
      if (!had_table) db.remove_dir_logged(side_dir);
    };
    auto saved =
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          // The side table enters the catalog in the same commit as the index, so neither is ever
          // saved without the other. One that is already there keeps its definition.
          if (!c.tables.contains(side)) {
            catalog::TableDef side_def;
            side_def.primary_key = {"k"};
            c.tables[side] = side_def;
          }
          c.indexes[name] = def;
          c.schema_versions[vkey] = version_of(stamp, false);
          return EResult<void>{};
        });
    if (!saved) {
      undo();
      return std::unexpected(std::move(saved.error()));
    }
    // The backfill runs inside the statement, so its failure can still fail the CREATE. On a
    // database owned by a cluster node it is not run here and the index stays building; a later IF
    // NOT EXISTS create marked ready can end that.
    if (def.building && !db.owned_by_cluster_node) {
      if (auto filled = db.run_gidx_backfill(name); !filled) {
        // Take the index back out whole; the failure is the statement's.
        auto removed = catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                              [&](catalog::Catalog& c) {
                                                c.indexes.erase(name);
                                                if (!had_table) c.tables.erase(side);
                                                // The version saved with the index is overwritten as
                                                // dropped, to match the definition being gone.
                                                c.schema_versions[vkey] = version_of(stamp, true);
                                                return EResult<void>{};
                                              });
        // If the removal could not be saved, the catalog still names the index and its side table,
        // so the engine and directory must stay.
        if (removed) undo();
        return std::unexpected(std::move(filled.error()));
      }
    }
    return QueryOutput::done();
  }

  // Local index: its engine, and for a unique one the claim table with the existing values.
  const fs::path dir = index_dir(db.data_dir(), name);
  // The catalog holds no index of this name by now, so whatever is in the directory is a leftover
  // that would mix with the new entries.
  KV_TRY(db.remove_dir_if_exists(dir));
  std::unique_ptr<Engine> engine;
  if (auto opened = db.open_index_engine(name); opened) {
    engine = std::move(*opened);
  } else {
    // The undo below does not exist yet, so a directory left by the failed open is removed by
    // hand.
    db.remove_dir_logged(dir);
    return std::unexpected(std::move(opened.error()));
  }
  const std::string uniq = uniq_table(name);
  const fs::path uniq_dir = table_dir(db.data_dir(), uniq);
  const bool had_uniq_engine = db.tables_mut().contains(uniq);
  const bool had_uniq_table = db.catalog_mut().tables.contains(uniq);
  // Captures by reference and is called on each failure from here on. The engine is closed before
  // its directory goes, and the claim engine and directory are touched only if this call made
  // them.
  auto undo = [&] {
    engine.reset();
    db.remove_dir_logged(dir);
    if (def.unique && !had_uniq_engine) db.tables_mut().erase(uniq);
    if (def.unique && !had_uniq_table) db.remove_dir_logged(uniq_dir);
  };
  if (def.unique) {
    if (!had_uniq_engine) {
      if (!had_uniq_table) {
        if (auto cleared = db.remove_dir_if_exists(uniq_dir); !cleared) {
          undo();
          return std::unexpected(std::move(cleared.error()));
        }
      }
      auto opened = db.open_engine(uniq_dir, "tables/" + uniq, false);
      if (!opened) {
        undo();
        return std::unexpected(std::move(opened.error()));
      }
      db.tables_mut()[uniq] = std::move(*opened);
    }
    // Every stored row is read before the first claim.
    std::vector<std::pair<Bytes, Document>> rows;
    // An unbounded scan that keeps each key and document in memory, so a unique index on a large
    // table costs memory in proportion to it. A table without an engine gives no rows and no
    // claims.
    if (auto t = db.tables_mut().find(table); t != db.tables_mut().end()) {
      auto iter = t->second->scan_range_iter(std::nullopt, std::nullopt);
      while (auto item = iter.next()) {
        if (!*item) continue;
        auto v = Value::decode((*item)->value.as_bytes());
        if (!v || !v->get_document()) continue;
        rows.emplace_back((*item)->key, std::move(*v->get_document()));
      }
    }
    for (const auto& [pk, doc] : rows) {
      auto tuple = db.unique_value_of(doc, def.paths);
      // A row with no value for the index paths claims nothing.
      if (!tuple) continue;
      // The row's key goes in with its value, so the claim records which row holds it. One refused
      // claim ends the whole create, and undo runs before the error is returned.
      if (auto claimed = db.uniq_claim_local(name, table, def.paths, *tuple, pk); !claimed) {
        undo();
        return std::unexpected(std::move(claimed.error()));
      }
    }
  }
  auto saved =
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
        // The claim table's definition is derived from the indexed table, and it is saved together
        // with the index that needs it.
        if (def.unique && !c.tables.contains(uniq)) c.tables[uniq] = tdef->second.uniq_side_table();
        c.indexes[name] = def;
        c.schema_versions[vkey] = version_of(stamp, false);
        return EResult<void>{};
      });
  if (!saved) {
    undo();
    return std::unexpected(std::move(saved.error()));
  }
  // The engine is installed only after the commit, so a failed save leaves none in the map. The
  // claims are complete at this point but the index entries are not, which is why the backfill is
  // queued last, once definition and engine can be found by name.
  db.indexes_mut()[name] = std::move(engine);
  db.requeue_index_backfill(name);
  return QueryOutput::done();
}

EResult<QueryOutput> drop_index(Database& db, const std::string& name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionIndex, name);
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();
  auto found = db.catalog_mut().indexes.find(name);
  // With IF EXISTS a missing index does not return early: the statement goes on to record the name
  // as dropped.
  if (found == db.catalog_mut().indexes.end() && !if_exists) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  // A copy, because the commit erases the entry and the cleanup afterwards still has to know
  // whether the index was global.
  const std::optional<catalog::IndexDef> def =
      found == db.catalog_mut().indexes.end() ? std::nullopt : std::optional(found->second);
  const std::string gidx = gidx_table(name);
  const std::string uniq = uniq_table(name);
  // The claims go with a unique index, so an index made again under the name starts clean.
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.indexes.erase(name);
    if (def && def->global) {
      c.tables.erase(gidx);
      c.schema_versions[version_key(catalog::kVersionTable, gidx)] = version_of(stamp, true);
    }
    // erase returns 0 for an index that had no claim table, so only a real one gets a dropped
    // version.
    if (def && !def->global && c.tables.erase(uniq) > 0) {
      c.schema_versions[version_key(catalog::kVersionTable, uniq)] = version_of(stamp, true);
    }
    c.schema_versions[vkey] = version_of(stamp, true);
    return EResult<void>{};
  }));
  // The drop is durable; engines close and directories go.
  if (def) {
    // Engines leave their maps before the directories are removed. For a local index that was not
    // unique, erasing the claim engine does nothing.
    if (def->global) {
      db.tables_mut().erase(gidx);
      db.remove_dir_logged(table_dir(db.data_dir(), gidx));
    } else {
      db.tables_mut().erase(uniq);
      db.remove_dir_logged(table_dir(db.data_dir(), uniq));
      db.indexes_mut().erase(name);
      // Otherwise a queued backfill would come up for an index that is gone.
      std::erase(db.pending_index_backfills_mut(), name);
      db.remove_dir_logged(index_dir(db.data_dir(), name));
    }
  }
  return QueryOutput::done();
}

EResult<QueryOutput> create_geo_index(Database& db, const kvoril_sql::ast::CreateGeoIndex& stmt) {
  const std::string& name = stmt.name;
  const std::string& table = stmt.table;
  KV_TRY(names::check_stored_name(name, "index"));
  auto tdef = db.catalog_mut().tables.find(table);
  if (tdef == db.catalog_mut().tables.end())
    return std::unexpected(EngineError::table_not_found(table));
  KV_TRY(db.toast_index_guard(table, {top_field(stmt.path)}, names::split(table).second));
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionGeoIndex, name);
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();
  bool replacing = false;
  if (auto existing = db.catalog_mut().geo_indexes.find(name);
      existing != db.catalog_mut().geo_indexes.end()) {
    if (!stmt.if_not_exists) return std::unexpected(EngineError::index_exists(name));
    // The same table and path means there is nothing to build, so only the version is renewed. A
    // different one is replaced, unlike in create_index: g on (loc) followed by IF NOT EXISTS g on
    // (pos) ends up on pos.
    if (existing->second.table == table && existing->second.path == stmt.path) {
      KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                    [&](catalog::Catalog& c) {
                                      c.schema_versions[vkey] = version_of(stamp, false);
                                      return EResult<void>{};
                                    }));
      return QueryOutput::done();
    }
    replacing = true;
  } else if (db.catalog_mut().indexes.contains(name) ||
             db.catalog_mut().vector_indexes.contains(name) ||
             db.catalog_mut().search_indexes.contains(name)) {
    return std::unexpected(EngineError::index_exists(name));
  }
  // Checked before the replacement starts, so this refusal leaves the old index in place.
  if (tdef->second.memory) {
    return std::unexpected(
        EngineError::unsupported("geo indexes on memory tables are not supported"));
  }
  const fs::path dir = index_dir(db.data_dir(), name);
  if (replacing) {
    // The old index goes whole before the new one is made in its place.
    KV_TRY(
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          c.geo_indexes.erase(name);
          return EResult<void>{};
        }));
    // The old engine and its queued backfill must be gone before the directory they share with the
    // new index is cleared. From here on a failure leaves no index under the name, neither old nor
    // new.
    db.indexes_mut().erase(name);
    std::erase(db.pending_geo_backfills_mut(), name);
  }
  KV_TRY(db.remove_dir_if_exists(dir));
  auto opened = db.open_index_engine(name);
  if (!opened) {
    db.remove_dir_logged(dir);
    return std::unexpected(std::move(opened.error()));
  }
  auto saved =
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
        c.geo_indexes[name] = catalog::GeoIndexDef{table, stmt.path, true};
        c.schema_versions[vkey] = version_of(stamp, false);
        return EResult<void>{};
      });
  if (!saved) {
    // Closes the new engine first, so its directory is not removed while it is open.
    opened->reset();
    db.remove_dir_logged(dir);
    return std::unexpected(std::move(saved.error()));
  }
  // Installed after the save and before the backfill is queued, so the backfill finds an engine to
  // fill.
  db.indexes_mut()[name] = std::move(*opened);
  db.requeue_geo_backfill(name);
  return QueryOutput::done();
}

EResult<QueryOutput> drop_geo_index(Database& db, const std::string& name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionGeoIndex, name);
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();
  // Read before the commit, which erases the entry. A missing name with IF EXISTS still gets a
  // dropped version.
  const bool exists = db.catalog_mut().geo_indexes.contains(name);
  if (!exists && !if_exists) return std::unexpected(EngineError::index_not_found(name));
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.geo_indexes.erase(name);
    c.schema_versions[vkey] = version_of(stamp, true);
    return EResult<void>{};
  }));
  // The engine map and the directory are shared with secondary indexes. Without this test, DROP
  // GEO INDEX IF EXISTS ix would delete the engine and files of a secondary index named ix.
  if (exists) {
    db.indexes_mut().erase(name);
    std::erase(db.pending_geo_backfills_mut(), name);
    db.remove_dir_logged(index_dir(db.data_dir(), name));
  }
  return QueryOutput::done();
}

}  // namespace kvoril_engine::exec
