// CREATE TABLE and DROP TABLE.
//
// Both change the catalog through commit_change, so the catalog file and the live catalog move
// together: a CREATE that fails leaves no definition, engine or directory, and a DROP removes
// engines and directories only once the catalog without the table is saved (a directory that
// then cannot be removed is logged, and removed by the next CREATE of that name).

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/db/table_lookup.h"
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

EResult<QueryOutput> Database::create_table(const kvoril_sql::ast::CreateTable& stmt) {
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
  KV_TRY(settle_journal());
  const Hlc stamp = ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionTable, name);
  if (is_stale(vkey, stamp)) return QueryOutput::done();
  if (catalog_.tables.contains(name) || catalog_.timeseries.contains(name)) {
    if (!stmt.if_not_exists) return std::unexpected(EngineError::table_exists(name));
    // A peer's newer definition (replicated DDL or a schema snapshot) brings its TTL along, so a
    // TTL change this node missed converges; a local re-run leaves the table as it is.
    const bool adopt_ttl = forced_ddl_stamp.has_value() && catalog_.tables.contains(name) &&
                           catalog_.tables.at(name).ttl_ms != stmt.ttl_ms;
    const std::string toast = toast_table(name);
    KV_TRY(catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
      c.schema_versions[vkey] = version_of(stamp, false);
      if (adopt_ttl) {
        c.tables[name].ttl_ms = stmt.ttl_ms;
        if (auto side = c.tables.find(toast); side != c.tables.end()) {
          side->second.ttl_ms = stmt.ttl_ms;
        }
      }
      return EResult<void>{};
    }));
    if (adopt_ttl) {
      for (const std::string& t : {name, toast}) {
        if (auto e = tables_.find(t); e != tables_.end()) set_engine_ttl(*e->second, stmt.ttl_ms);
      }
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

  // A directory left by a table dropped earlier holds rows of that table, not of this one.
  const fs::path dir = table_dir(data_dir_, name);
  KV_TRY(remove_dir_if_exists(dir));
  auto undo = [&] { remove_dir_logged(dir); };
  auto opened_table = open_engine(dir, "tables/" + name, def.memory);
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
    side_dir = table_dir(data_dir_, side);
    auto cleared = remove_dir_if_exists(side_dir);
    auto opened = cleared ? open_engine(side_dir, "tables/" + side, def.memory)
                          : EResult<std::unique_ptr<Engine>>(std::unexpected(cleared.error()));
    if (!opened) {
      engine.reset();
      undo();
      remove_dir_logged(side_dir);
      return std::unexpected(std::move(opened.error()));
    }
    side_engine = std::move(*opened);
    set_engine_ttl(*side_engine, def.ttl_ms);
  }

  auto saved = catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
    if (!side.empty() && !c.tables.contains(side)) c.tables[side] = def.toast_side_table();
    c.tables[name] = def;
    c.schema_versions[vkey] = version_of(stamp, false);
    return EResult<void>{};
  });
  if (!saved) {
    engine.reset();
    side_engine.reset();
    undo();
    if (!side.empty()) remove_dir_logged(side_dir);
    return std::unexpected(std::move(saved.error()));
  }
  tables_[name] = std::move(engine);
  if (side_engine) tables_[side] = std::move(side_engine);
  return QueryOutput::done();
}

EResult<QueryOutput> Database::drop_table(const std::string& name, bool if_exists) {
  KV_TRY(settle_journal());
  const Hlc stamp = ddl_stamp();
  const std::string vkey = version_key(catalog::kVersionTable, name);
  if (is_stale(vkey, stamp)) return QueryOutput::done();

  if (auto ts = catalog_.timeseries.find(name); ts != catalog_.timeseries.end()) {
    std::vector<std::string> drop = {name};
    for (const auto& r : ts->second.rollups) drop.push_back(r.name);
    const std::optional<std::string> parent = ts->second.rollup_of;
    KV_TRY(catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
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
      layers_.timeseries->close(n);
      remove_dir_logged(data_dir_ / "timeseries" / n);
    }
    return QueryOutput::done();
  }

  if (!catalog_.tables.contains(name)) {
    if (!if_exists) return std::unexpected(EngineError::table_not_found(name));
    KV_TRY(catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
      c.schema_versions[vkey] = version_of(stamp, true);
      return EResult<void>{};
    }));
    return QueryOutput::done();
  }

  // Everything derived from the table goes with it, all under the one stamp.
  const std::string toast = toast_table(name);
  std::vector<std::pair<std::string, catalog::IndexDef>> indexes;
  for (const auto& [n, def] : catalog_.indexes)
    if (def.table == name) indexes.emplace_back(n, def);
  std::vector<std::string> search, vectors, geos;
  for (const auto& [n, def] : catalog_.search_indexes)
    if (def.table == name) search.push_back(n);
  for (const auto& [n, def] : catalog_.vector_indexes)
    if (def.table == name) vectors.push_back(n);
  for (const auto& [n, def] : catalog_.geo_indexes)
    if (def.table == name) geos.push_back(n);

  KV_TRY(catalog::commit_change(catalog_, data_dir_, fs(), [&](catalog::Catalog& c) {
    c.tables.erase(name);
    if (c.tables.erase(toast) > 0 || tables_.contains(toast)) {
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
  tables_.erase(name);
  quarantined_.erase(name);
  tables_.erase(toast);
  remove_dir_logged(table_dir(data_dir_, toast));
  for (const auto& [n, def] : indexes) {
    indexes_.erase(n);
    tables_.erase(uniq_table(n));
    remove_dir_logged(table_dir(data_dir_, uniq_table(n)));
    if (def.global) {
      tables_.erase(gidx_table(n));
      remove_dir_logged(table_dir(data_dir_, gidx_table(n)));
    }
    remove_dir_logged(index_dir(data_dir_, n));
  }
  for (const auto& n : search) {
    layers_.search->drop_index(n);
    remove_dir_logged(data_dir_ / "fts" / n);
  }
  for (const auto& n : vectors) layers_.vectors->drop_index(n);
  for (const auto& n : geos) {
    indexes_.erase(n);
    std::erase(pending_geo_backfills_, n);
    remove_dir_logged(index_dir(data_dir_, n));
  }
  remove_dir_logged(table_dir(data_dir_, name));
  return QueryOutput::done();
}

}  // namespace kvoril_engine::exec
