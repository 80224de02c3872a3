// Database::inventory: the open objects of the catalog with their sizes and, for indexes, the
// DDL that re-creates them. Geo indexes are not listed.

#include <string>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_storage/counts.h"
#include "kvoril_storage/stats.h"

namespace kvoril_engine::exec {

namespace {

// Keeps the second half of what `split` returns, as an owned string, so the DDL text names objects
// without the part that `split` cuts off.
std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }

}  // namespace

// The catalog drives each section: a definition becomes a row only if its open engine, store or
// index is found, and is otherwise skipped without an error. The result can therefore hold fewer
// rows than the catalog has definitions.
Inventory inventory(const Database& db) {
  Inventory inv;
  for (const auto& [name, def] : db.catalog().tables) {
    auto engine = db.table_engines().find(name);
    if (engine == db.table_engines().end()) continue;
    const kvoril_storage::engine::KeyStats keys = engine->second->key_stats_fast();
    const kvoril_storage::engine::EngineStats e = engine->second->stats();
    inv.tables.push_back(InventoryTable{name, def.memory, def.primary_key, def.ttl_ms,
                                        def.replication, def.pinned_nodes,
                                        def.prev_placement.has_value(), def.witness, keys.live,
                                        keys.tombstones, e.disk_bytes, e.sstable_count});
  }
  // Fetched once, ahead of the loop, so the time-series rows all draw on the same set of figures.
  const auto stores = db.layers().timeseries->store_stats();
  for (const auto& [name, def] : db.catalog().timeseries) {
    for (const auto& [store, st] : stores) {
      if (store != name) continue;
      inv.timeseries.push_back(InventoryTimeseries{name, def.series_key, def.retention_ms,
                                                   def.rollup_of, st.series, st.disk_bytes});
      // One row per definition: the first store of that name ends the search, and a definition
      // that matches none adds nothing.
      break;
    }
  }
  for (const auto& [name, def] : db.catalog().indexes) {
    auto engine = db.index_engines().find(name);
    if (engine == db.index_engines().end()) continue;
    // The row keeps the stored names; only the DDL gets the bare ones.
    inv.indexes.push_back(InventoryIndex{
        name, def.table, def.paths, engine->second->key_stats_fast().live,
        engine->second->stats().disk_bytes, index_create_ddl(bare(name), bare(def.table), def)});
  }
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    const auto held = db.layers().vectors->vectors_held(name);
    // Tests for presence, not for the count: an index holding 0 vectors is still listed.
    if (!held) continue;
    std::string ddl = "CREATE VECTOR INDEX IF NOT EXISTS " + bare(name) + " ON " + bare(def.table) +
                      " (" + def.path + ") DIM " + std::to_string(def.dim) + " USING " + def.metric;
    // Each option brings its own leading space. With path `emb`, dim 3, metric `cosine` and both
    // flags set, the text ends `(emb) DIM 3 USING cosine QUANTIZED EMBED`.
    if (def.quantized) ddl += " QUANTIZED";
    if (def.embed) ddl += " EMBED";
    inv.vectors.push_back(
        InventoryVector{name, def.table, def.path, def.metric, def.dim, def.ef_search, *held,
                        db.layers().vectors->snapshot_bytes(name), std::move(ddl)});
  }
  for (const auto& [name, def] : db.catalog().search_indexes) {
    const auto st = db.layers().search->index_stats(name);
    if (!st) continue;
    inv.search.push_back(
        InventorySearch{name, def.table, def.paths, st->docs, st->disk_bytes, st->uncommitted,
                        search_index_create_ddl(bare(name), bare(def.table), def)});
  }
  return inv;
}

}  // namespace kvoril_engine::exec
