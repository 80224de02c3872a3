// SHOW STATUS: the engine's counters as (metric, value) rows.

#include <cstdio>
#include <string>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ops/stats.h"

namespace kvoril_engine::exec {

namespace {

// Renders the counters gathered by stats() as two-column rows, adding figures that it reads
// straight from the time-series and search layers. show_status takes one snapshot, then appends
// the engine-wide rows, the per-table rows, the time-series stores under "table.", the search
// indexes, and the stores again under "timeseries.". Rows come out in the order they are appended,
// so the sequence of calls is the output order. The two helpers above it only format text: a
// percentage and a dotted name.
std::string hit_rate(std::uint64_t hits, std::uint64_t misses) {
  // With no lookups at all the division would be 0.0 / 0.0, which is NaN. Otherwise 1 hit and 2
  // misses give 100 / 3, printed as 33.3%.
  if (hits + misses == 0) return "n/a";
  const double rate = static_cast<double>(hits) * 100.0 / static_cast<double>(hits + misses);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", rate);
  return buf;
}

// "db.name", with "default" written out for a name without a database part.
std::string dotted(std::string_view stored) {
  const auto [database, table] = names::split(stored);
  return std::string(database) + "." + std::string(table);
}

}  // namespace

result::ResultSet show_status(const Database& db) {
  // Details must be on, since table_stats stays empty without them and the table loop below would
  // add no rows.
  const DbStats s = stats(db, true);
  result::ResultSet rs;
  rs.columns = {"metric", "value"};
  auto add = [&](std::string metric, std::uint64_t v) {
    rs.rows.push_back(
        {Value::from_string(std::move(metric)), Value::from_int(static_cast<std::int64_t>(v))});
  };
  auto add_text = [&](std::string metric, std::string v) {
    rs.rows.push_back({Value::from_string(std::move(metric)), Value::from_string(std::move(v))});
  };
  add("tables", s.tables);
  add("secondary_indexes", s.secondary_indexes);
  add("vector_indexes", s.vector_indexes);
  add("vectors_indexed", s.vectors_indexed);
  add("vector_rebuild_ms", s.vector_rebuild_ms);
  add("search_indexes", s.search_indexes);
  add("search_docs", s.search_docs);
  add("search_rebuild_ms", s.search_rebuild_ms);
  add("disk_bytes", s.disk_bytes);
  add("memtable_bytes", s.memtable_bytes);
  add("memtable_max_bytes", s.memtable_max_bytes);
  add("flush_threshold_bytes", s.flush_threshold_bytes);
  add("sstable_count", s.sstable_count);
  add("wal_bytes", s.wal_bytes);
  add("wal_fsyncs", s.wal_fsyncs);
  add("flushes", s.flushes);
  add("compactions", s.compactions);
  add("compaction_bytes", s.compaction_bytes);
  add("cache_hits", s.cache_hits);
  add("cache_misses", s.cache_misses);
  add_text("cache_hit_rate", hit_rate(s.cache_hits, s.cache_misses));
  add("cache_entries", s.cache_entries);
  add("cache_evictions", s.cache_evictions);
  add("block_cache_bytes", s.block_cache_bytes);
  add("block_cache_hits", s.block_cache_hits);
  add("block_cache_misses", s.block_cache_misses);
  add("block_cache_evictions", s.block_cache_evictions);
  add("bloom_negatives", s.bloom_negatives);
  for (const auto& t : s.table_stats) {
    // stats() has already split the stored name, so table t without a database arrives as
    // "default" and "t".
    const std::string at = "table." + t.database + "." + t.table;
    add(at + ".live_keys", t.live_keys);
    add(at + ".tombstones", t.tombstones);
    add(at + ".disk_bytes", t.disk_bytes);
  }
  // One copy of the store figures feeds both time-series blocks and the row count, so those agree
  // with each other.
  const auto stores = db.layers().timeseries->store_stats();
  for (const auto& [name, st] : stores) {
    const std::string at = "table." + dotted(name);
    add_text(at + ".kind", "timeseries");
    add(at + ".series", st.series);
    add(at + ".samples_appended", st.samples_appended);
    add(at + ".disk_bytes", st.disk_bytes);
  }
  for (const auto& [name, def] : db.catalog().search_indexes) {
    const auto st = db.layers().search->index_stats(name);
    // An index without layer figures gets no rows here but still counts in search_indexes.
    if (!st) continue;
    const std::string at = "search." + names::display_name(name, "default");
    add(at + ".docs", st->docs);
    add(at + ".disk_bytes", st->disk_bytes);
    add(at + ".uncommitted", st->uncommitted);
  }
  add("timeseries_tables", stores.size());
  for (const auto& [name, st] : stores) {
    // display_name leaves the default database out: m becomes timeseries.m, where the earlier
    // block wrote table.default.m.
    const std::string at = "timeseries." + names::display_name(name, "default");
    add(at + ".series", st.series);
    add(at + ".blocks", st.blocks);
    add(at + ".samples_appended", st.samples_appended);
    add(at + ".samples_rejected", st.samples_rejected);
    add(at + ".disk_bytes", st.disk_bytes);
    add(at + ".maintenance_errors", st.maintenance_errors);
  }
  return rs;
}

}  // namespace kvoril_engine::exec
