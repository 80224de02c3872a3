// CREATE TABLE and DROP TABLE.
//
// Both change the catalog through commit_change, so the catalog file and the live catalog move
// together: a CREATE that fails leaves no definition, engine or directory, and a DROP removes
// engines and directories only once the catalog without the table is saved (a directory that
// then cannot be removed is logged, and removed by the next CREATE of that name).

#include "kvoril_engine/exec/ddl/table_ddl.h"

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/purge_rows.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;
using catalog::SchemaVersion;

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

SchemaVersion version_of(Hlc stamp, bool dropped) {
  return SchemaVersion{stamp.physical, stamp.logical, dropped};
}

std::string version_key(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

// The engine kind follows the memory flag. A memory-only engine clears its directory when it
// opens and a durable one finds nothing of a memory-only one, so every stored version (deletions
// included, under their own stamps) is carried over; a new engine that cannot open gets them
// back in one of the old kind.
EResult<void> reopen_engine_as(Database& db, const std::string& name, bool memory) {
  auto it = db.tables_mut().find(name);
  if (it == db.tables_mut().end()) return {};
  const bool was_memory = it->second->is_ephemeral();
  auto rows = it->second->scan_versioned_with_tombstones();
  if (!rows) return std::unexpected(EngineError::storage(rows.error()));
  const fs::path dir = table_dir(db.data_dir(), name);
  const std::string place = "tables/" + name;
  db.tables_mut().erase(it);
  auto fill = [&](Engine& engine) -> EResult<void> {
    std::optional<kvoril_storage::wal::WalCommit> last;
    for (const auto& r : *rows) {
      engine.clock().observe(r.stamp);
      auto commit = engine.append_buffered(r.key, r.stamp, r.ver.value);
      if (!commit) return std::unexpected(EngineError::storage(commit.error()));
      last = *commit;
    }
    if (last) {
      if (auto s = engine.pending(*last).sync(); !s) {
        return std::unexpected(EngineError::storage(s.error()));
      }
    }
    return {};
  };
  // Closed log segments of a durable engine would come back when it turns durable again.
  EResult<void> moved = db.remove_dir_if_exists(dir);
  if (moved) {
    auto opened = db.open_engine(dir, place, memory);
    if (opened) {
      moved = fill(**opened);
      if (moved) {
        db.tables_mut()[name] = std::move(*opened);
        return {};
      }
    } else {
      moved = std::unexpected(std::move(opened.error()));
    }
  }
  auto back = KV_TRY(db.open_engine(dir, place, was_memory));
  KV_TRY(fill(*back));
  db.tables_mut()[name] = std::move(back);
  return moved;
}

// A peer dropped this table and created it anew: every key whose newest version is below the new
// incarnation belongs to the dropped table and goes with its index entries. No tombstone is
// written, which would shadow the new table's rows of the same keys. A key whose upkeep is still
// owed stays until a later renewal or purge; reads skip it by its stamp meanwhile.
EResult<std::uint64_t> drop_rows_below(Database& db, const std::string& name, Hlc incarnation) {
  auto it = db.tables_mut().find(name);
  if (it == db.tables_mut().end()) return 0;
  auto rows = it->second->scan_versioned_with_tombstones();
  if (!rows) return std::unexpected(EngineError::storage(rows.error()));
  std::map<Bytes, Hlc> newest;
  for (const auto& r : *rows) {
    auto [at, fresh] = newest.try_emplace(r.key, r.stamp);
    if (!fresh && at->second < r.stamp) at->second = r.stamp;
  }
  std::vector<ConfirmedRow> below;
  for (auto& [key, stamp] : newest) {
    if (stamp < incarnation) below.push_back(ConfirmedRow{key, stamp});
  }
  if (below.empty()) return 0;
  return purge_confirmed_rows(db, name, below);
}

// The held table becomes the incarnation a peer's CREATE made, its rows of the earlier one
// dropped first, so that a crash in between leaves the renewal to be done again.
EResult<void> renew_table(Database& db, const std::string& name, Hlc incarnation) {
  const std::uint64_t dropped = KV_TRY(drop_rows_below(db, name, incarnation));
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.tables[name].incarnation = incarnation;
    return EResult<void>{};
  }));
  kvoril_types::slog::server_log("kvoril: table " + name + " was created anew on a peer; dropped " +
                                 std::to_string(dropped) + " rows of the earlier table");
  return {};
}

}  // namespace

Hlc Database::ddl_stamp() {
  if (forced_ddl_stamp) {
    clock_.observe(*forced_ddl_stamp);
    return *forced_ddl_stamp;
  }
  return clock_.now();
}

bool Database::is_stale(const std::string& key, Hlc stamp) const {
  auto it = catalog_.schema_versions.find(key);
  return it != catalog_.schema_versions.end() &&
         Hlc{it->second.physical, it->second.logical} >= stamp;
}

EResult<void> Database::remove_dir_if_exists(const fs::path& dir) {
  if (!fs().exists(dir)) return {};
  if (auto r = fs().remove_dir_all(dir); !r) return std::unexpected(io_error_of(r.error()));
  return {};
}

void Database::remove_dir_logged(const fs::path& dir) {
  if (auto r = remove_dir_if_exists(dir); !r) {
    kvoril_types::slog::server_log("kvoril: could not remove " + dir.string() +
                                   " of a dropped object: " + r.error().to_string());
  }
}

EResult<QueryOutput> create_table(Database& db, const kvoril_sql::ast::CreateTable& stmt) {
  const std::string& name = stmt.name;
  // A stored name becomes a directory name.
  KV_TRY(names::check_stored_name(name, "table"));
  if (stmt.primary_key.empty()) {
    return std::unexpected(EngineError::constraint("primary key must have at least one column"));
  }
  const auto& pk = stmt.primary_key;
  const auto& dist = stmt.distribute_by;
  if (!dist.empty()) {
    bool prefix = dist.size() <= pk.size();
    for (std::size_t i = 0; prefix && i < dist.size(); ++i) prefix = dist[i] == pk[i];
    if (!prefix) {
      return std::unexpected(EngineError::constraint("distribute_by (" + joined(dist) +
                                                     ") must be a leading prefix of PRIMARY KEY (" +
                                                     joined(pk) + ")"));
    }
  }
  if ((stmt.replication || !stmt.nodes.empty() || !dist.empty() || !stmt.witness) &&
      is_system_table(name)) {
    return std::unexpected(EngineError::constraint(
        "'" + name + "' is a system table: placement/witness options are not allowed"));
  }
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionTable, name);
  // Replicated DDL carries the creator's incarnation, which a later IF NOT EXISTS or a refreshed
  // version stamp does not move. A local CREATE of a name dropped before makes the incarnation
  // of its own stamp; a name never used has no earlier table whose rows could linger anywhere,
  // so its incarnation stays (0, 0) and floors nothing.
  const bool replicated = db.forced_ddl_stamp.has_value();
  Hlc incarnation;
  if (replicated) {
    incarnation = db.forced_incarnation.value_or(Hlc{});
  } else if (db.catalog_mut().schema_versions.contains(vkey)) {
    incarnation = stamp;
  }
  // Before the stale stamp rule: a re-run without the incarnation may already have moved the
  // version stamp up to the new table's.
  bool renewed = false;
  if (auto held = db.catalog_mut().tables.find(name); replicated &&
                                                      held != db.catalog_mut().tables.end() &&
                                                      held->second.incarnation < incarnation) {
    KV_TRY(renew_table(db, name, incarnation));
    renewed = true;
  }
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();
  if (db.catalog_mut().tables.contains(name) || db.catalog_mut().timeseries.contains(name)) {
    if (!stmt.if_not_exists && !renewed) return std::unexpected(EngineError::table_exists(name));
    // A peer's newer definition (replicated DDL or a schema snapshot) brings every option it
    // renders along (TTL, memory, toast threshold, distribution), so that a change this node
    // missed converges; a local re-run leaves the table as it is.
    const bool adopt = db.forced_ddl_stamp.has_value() && db.catalog_mut().tables.contains(name);
    const std::optional<std::uint32_t> toast_threshold =
        stmt.toast_threshold && *stmt.toast_threshold > 0 ? stmt.toast_threshold : std::nullopt;
    bool memory_changed = false;
    if (adopt) memory_changed = db.catalog_mut().tables.at(name).memory != stmt.memory;
    const std::string toast = toast_table(name);
    // The side tables beside the rows (large values, unique claims) follow the table's kind.
    std::vector<std::string> sides;
    if (memory_changed) {
      sides.push_back(toast);
      for (const auto& [index, idef] : db.catalog_mut().indexes) {
        if (idef.table == name && idef.unique) sides.push_back(uniq_table(index));
      }
      std::erase_if(sides, [&](const std::string& t) { return !db.catalog_mut().tables.contains(t); });
    }
    KV_TRY(
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          c.schema_versions[vkey] = version_of(stamp, false);
          if (adopt) {
            catalog::TableDef& def = c.tables[name];
            def.ttl_ms = stmt.ttl_ms;
            def.memory = stmt.memory;
            def.toast_threshold = toast_threshold;
            def.distribute_by = dist;
            if (auto side = c.tables.find(toast); side != c.tables.end()) {
              side->second.ttl_ms = stmt.ttl_ms;
            }
            for (const std::string& t : sides) c.tables[t].memory = stmt.memory;
          }
          return EResult<void>{};
        }));
    if (adopt) {
      if (memory_changed) {
        KV_TRY(reopen_engine_as(db, name, stmt.memory));
        for (const std::string& t : sides) KV_TRY(reopen_engine_as(db, t, stmt.memory));
      }
      for (const std::string& t : {name, toast}) {
        if (auto e = db.tables_mut().find(t); e != db.tables_mut().end())
          set_engine_ttl(*e->second, stmt.ttl_ms);
      }
      if (toast_threshold) KV_TRY(ensure_toast_table(db, name));
    }
    return QueryOutput::done();
  }

  catalog::TableDef def;
  def.primary_key = pk;
  def.ttl_ms = stmt.ttl_ms;
  def.memory = stmt.memory;
  def.replication = stmt.replication;
  def.pinned_nodes = stmt.nodes;
  def.witness = stmt.witness;
  if (stmt.toast_threshold && *stmt.toast_threshold > 0) def.toast_threshold = stmt.toast_threshold;
  def.distribute_by = dist;
  def.incarnation = incarnation;

  // A directory left by a table dropped earlier holds rows of that table, not of &db one.
  const fs::path dir = table_dir(db.data_dir(), name);
  KV_TRY(db.remove_dir_if_exists(dir));
  auto undo = [&] { db.remove_dir_logged(dir); };
  auto opened_table = db.open_engine(dir, "tables/" + name, def.memory);
  if (!opened_table) {
    undo();
    return std::unexpected(std::move(opened_table.error()));
  }
  std::unique_ptr<Engine> engine = std::move(*opened_table);
  set_engine_ttl(*engine, def.ttl_ms);

  std::string side;
  std::unique_ptr<Engine> side_engine;
  fs::path side_dir;
  if (def.toast_threshold) {
    side = toast_table(name);
    side_dir = table_dir(db.data_dir(), side);
    auto cleared = db.remove_dir_if_exists(side_dir);
    auto opened = cleared ? db.open_engine(side_dir, "tables/" + side, def.memory)
                          : EResult<std::unique_ptr<Engine>>(std::unexpected(cleared.error()));
    if (!opened) {
      engine.reset();
      undo();
      db.remove_dir_logged(side_dir);
      return std::unexpected(std::move(opened.error()));
    }
    side_engine = std::move(*opened);
    set_engine_ttl(*side_engine, def.ttl_ms);
  }

  auto saved =
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
        if (!side.empty() && !c.tables.contains(side)) c.tables[side] = def.toast_side_table();
        c.tables[name] = def;
        c.schema_versions[vkey] = version_of(stamp, false);
        return EResult<void>{};
      });
  if (!saved) {
    engine.reset();
    side_engine.reset();
    undo();
    if (!side.empty()) db.remove_dir_logged(side_dir);
    return std::unexpected(std::move(saved.error()));
  }
  db.tables_mut()[name] = std::move(engine);
  if (side_engine) db.tables_mut()[side] = std::move(side_engine);
  return QueryOutput::done();
}

EResult<QueryOutput> drop_table(Database& db, const std::string& name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionTable, name);
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();

  if (auto ts = db.catalog_mut().timeseries.find(name); ts != db.catalog_mut().timeseries.end()) {
    std::vector<std::string> drop = {name};
    for (const auto& r : ts->second.rollups) drop.push_back(r.name);
    const std::optional<std::string> parent = ts->second.rollup_of;
    KV_TRY(
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          if (parent) {
            if (auto p = c.timeseries.find(*parent); p != c.timeseries.end()) {
              std::erase_if(p->second.rollups, [&](const auto& r) { return r.name == name; });
            }
          }
          for (const auto& n : drop) {
            c.timeseries.erase(n);
            c.schema_versions[version_key(catalog::kVersionTable, n)] = version_of(stamp, true);
          }
          return EResult<void>{};
        }));
    for (const auto& n : drop) {
      db.layers().timeseries->close(n);
      db.remove_dir_logged(db.data_dir() / "timeseries" / n);
    }
    return QueryOutput::done();
  }

  if (!db.catalog_mut().tables.contains(name)) {
    if (!if_exists) return std::unexpected(EngineError::table_not_found(name));
    KV_TRY(
        catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
          c.schema_versions[vkey] = version_of(stamp, true);
          return EResult<void>{};
        }));
    return QueryOutput::done();
  }

  // Everything derived from the table goes with it, all under the one stamp.
  const std::string toast = toast_table(name);
  std::vector<std::pair<std::string, catalog::IndexDef>> indexes;
  for (const auto& [n, def] : db.catalog_mut().indexes)
    if (def.table == name) indexes.emplace_back(n, def);
  std::vector<std::string> search, vectors, geos;
  for (const auto& [n, def] : db.catalog_mut().search_indexes)
    if (def.table == name) search.push_back(n);
  for (const auto& [n, def] : db.catalog_mut().vector_indexes)
    if (def.table == name) vectors.push_back(n);
  for (const auto& [n, def] : db.catalog_mut().geo_indexes)
    if (def.table == name) geos.push_back(n);

  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.tables.erase(name);
    if (c.tables.erase(toast) > 0 || db.tables_mut().contains(toast)) {
      c.schema_versions[version_key(catalog::kVersionTable, toast)] = version_of(stamp, true);
    }
    for (const auto& [n, def] : indexes) {
      c.indexes.erase(n);
      c.schema_versions[version_key(catalog::kVersionIndex, n)] = version_of(stamp, true);
      c.tables.erase(uniq_table(n));
      if (def.global) {
        c.tables.erase(gidx_table(n));
        c.schema_versions[version_key(catalog::kVersionTable, gidx_table(n))] =
            version_of(stamp, true);
      }
    }
    for (const auto& n : search) {
      c.search_indexes.erase(n);
      c.schema_versions[version_key(catalog::kVersionSearchIndex, n)] = version_of(stamp, true);
    }
    for (const auto& n : vectors) {
      c.vector_indexes.erase(n);
      c.schema_versions[version_key(catalog::kVersionVectorIndex, n)] = version_of(stamp, true);
    }
    for (const auto& n : geos) {
      c.geo_indexes.erase(n);
      c.schema_versions[version_key(catalog::kVersionGeoIndex, n)] = version_of(stamp, true);
    }
    c.schema_versions[vkey] = version_of(stamp, true);
    return EResult<void>{};
  }));

  // The drop is durable; engines close and directories go.
  db.tables_mut().erase(name);
  db.quarantined_mut().erase(name);
  db.tables_mut().erase(toast);
  db.remove_dir_logged(table_dir(db.data_dir(), toast));
  for (const auto& [n, def] : indexes) {
    db.indexes_mut().erase(n);
    db.tables_mut().erase(uniq_table(n));
    db.remove_dir_logged(table_dir(db.data_dir(), uniq_table(n)));
    if (def.global) {
      db.tables_mut().erase(gidx_table(n));
      db.remove_dir_logged(table_dir(db.data_dir(), gidx_table(n)));
    }
    db.remove_dir_logged(index_dir(db.data_dir(), n));
  }
  for (const auto& n : search) {
    db.layers().search->drop_index(n);
    db.remove_dir_logged(db.data_dir() / "fts" / n);
  }
  for (const auto& n : vectors) db.layers().vectors->drop_index(n);
  for (const auto& n : geos) {
    db.indexes_mut().erase(n);
    std::erase(db.pending_geo_backfills_mut(), n);
    db.remove_dir_logged(index_dir(db.data_dir(), n));
  }
  db.remove_dir_logged(table_dir(db.data_dir(), name));
  return QueryOutput::done();
}

}  // namespace kvoril_engine::exec
