// Database::stats: the engine's counters summed over every table and index engine, with the
// time-series, vector and search figures read through their layers.

#include "kvoril_engine/exec/ops/stats.h"

#include <algorithm>
#include <tuple>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/counts.h"
#include "kvoril_storage/stats.h"

namespace kvoril_engine::exec {

namespace {

// Fills one DbStats from the catalog, the feature layers, the options and the storage engines.
// stats() starts from zeroed fields, sets the object counts and layer totals, then passes each
// table engine and each index engine through add_engine. That helper accumulates into the struct,
// so an engine passed twice would be counted twice. The per-object lists are built last, only on
// request, and sorted by database and table.
void add_engine(DbStats& s, const Engine& engine) {
  const kvoril_storage::engine::EngineStats e = engine.stats();
  s.memtable_bytes += e.memtable_bytes;
  // Memory-only engines never flush, so their memtable says nothing about flush pressure.
  if (!engine.options().ephemeral)
    s.memtable_max_bytes = std::max(s.memtable_max_bytes, e.memtable_bytes);
  s.sstable_count += e.sstable_count;
  s.disk_bytes += e.disk_bytes;
  s.wal_bytes += e.wal_bytes;
  s.wal_fsyncs += e.wal_fsyncs;
  s.compactions += e.compactions;
  s.compaction_bytes += e.compaction_bytes;
  s.flushes += e.flushes;
  s.cache_hits += e.cache_hits;
  s.cache_misses += e.cache_misses;
  s.cache_evictions += e.cache_evictions;
  s.cache_entries += e.cache_entries;
  s.legacy_block_bytes += e.legacy_block_bytes;
  s.legacy_block_files += e.legacy_block_files;
  s.kek_stale_files += e.kek_stale_files;
  s.wal_archived_segments += e.wal_archived_segments;
  s.wal_archived_bytes += e.wal_archived_bytes;
  s.wal_archive_backlog_segments += e.wal_archive_backlog_segments;
  s.bloom_negatives += e.bloom_negatives;
  s.write_delayed_micros += e.write_delayed_micros;
  s.write_stopped_micros += e.write_stopped_micros;
}

}  // namespace

DbStats stats(const Database& db, bool details) {
  DbStats s;
  s.tables = db.catalog().tables.size();
  // Counted from the catalog, so a global index is included although it has no engine to add
  // below.
  s.secondary_indexes = db.catalog().indexes.size();
  s.vector_indexes = db.catalog().vector_indexes.size();
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    // An index the layer does not hold adds zero: with emb at 9 and another index absent, the sum
    // is 9 while vector_indexes is 2.
    s.vectors_indexed += db.layers().vectors->vectors_held(name).value_or(0);
  }
  s.vector_rebuild_ms = db.layers().vectors->catchup_ms();
  s.search_indexes = db.catalog().search_indexes.size();
  for (const auto& [name, def] : db.catalog().search_indexes) {
    if (auto st = db.layers().search->index_stats(name)) {
      s.search_docs += st->docs;
      s.search_disk_bytes += st->disk_bytes;
    }
  }
  s.search_rebuild_ms = db.layers().search->catchup_ms();
  s.flush_threshold_bytes = db.options().flush_threshold_bytes;
  for (const auto& [name, engine] : db.table_engines()) add_engine(s, *engine);
  // Index engines share the totals with table engines, so disk_bytes can exceed the sum over
  // table_stats, which lists table engines only.
  for (const auto& [name, engine] : db.index_engines()) add_engine(s, *engine);
  s.quarantined_tables = db.quarantined().size();
  // The cache is shared, so its counters are read once here; adding them per engine would multiply
  // them. Without a cache the fields stay zero.
  if (const auto& cache = db.options().shared_block_cache) {
    s.block_cache_bytes = cache->bytes();
    s.block_cache_hits = cache->hits();
    s.block_cache_misses = cache->misses();
    s.block_cache_evictions = cache->evictions();
  }
  // Returning here leaves both lists empty and spares the key statistics call per table.
  if (!details) return s;
  for (const auto& [name, engine] : db.table_engines()) {
    const auto [database, table] = names::split(name);
    const kvoril_storage::engine::KeyStats keys = engine->key_stats_fast();
    const kvoril_storage::engine::EngineStats e = engine->stats();
    // The values are positional and the last four are all 64-bit counts, so swapping two would
    // still compile; keep the order of the TableStats fields.
    s.table_stats.push_back(TableStats{std::string(database), std::string(table), keys.live,
                                       keys.tombstones, e.disk_bytes, e.sstable_count});
  }
  for (const auto& [name, st] : db.layers().timeseries->store_stats()) {
    const auto [database, table] = names::split(name);
    s.ts_stats.push_back(TsTableStats{std::string(database), std::string(table), st.series,
                                      st.blocks, st.samples_appended, st.samples_rejected,
                                      st.disk_bytes, st.maintenance_errors});
  }
  // One generic lambda serves both row types, as both have database and table. Split names sort
  // differently from stored ones: "db" comes before "default", whichever table follows.
  auto by_name = [](const auto& a, const auto& b) {
    return std::tie(a.database, a.table) < std::tie(b.database, b.table);
  };
  std::sort(s.table_stats.begin(), s.table_stats.end(), by_name);
  std::sort(s.ts_stats.begin(), s.ts_stats.end(), by_name);
  return s;
}

}  // namespace kvoril_engine::exec
