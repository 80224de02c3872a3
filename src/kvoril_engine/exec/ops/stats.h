#pragma once
// DbStats and Inventory: read-only snapshots of a Database's counters and of its schema with the
// sizes of each object (Database::stats, Database::inventory).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

struct TableStats {
  std::string database;
  std::string table;
  std::uint64_t live_keys = 0;
  std::uint64_t tombstones = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const TableStats&, const TableStats&) = default;
};

struct TsTableStats {
  std::string database;
  std::string table;
  std::uint64_t series = 0;
  std::uint64_t blocks = 0;
  std::uint64_t samples_appended = 0;
  std::uint64_t samples_rejected = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t maintenance_errors = 0;
  friend bool operator==(const TsTableStats&, const TsTableStats&) = default;
};

struct DbStats {
  std::vector<TableStats> table_stats;  // with details only, by (database, table)
  std::vector<TsTableStats> ts_stats;   // with details only, by (database, table)
  std::uint64_t tables = 0;
  std::uint64_t secondary_indexes = 0;
  std::uint64_t vector_indexes = 0;
  std::uint64_t vectors_indexed = 0;
  std::uint64_t vector_rebuild_ms = 0;
  std::uint64_t search_indexes = 0;
  std::uint64_t search_docs = 0;
  std::uint64_t search_disk_bytes = 0;
  std::uint64_t search_rebuild_ms = 0;
  std::uint64_t memtable_bytes = 0;
  std::uint64_t memtable_max_bytes = 0;  // among engines that flush to disk
  std::uint64_t sstable_count = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t wal_fsyncs = 0;
  std::uint64_t compactions = 0;
  std::uint64_t compaction_bytes = 0;
  std::uint64_t flushes = 0;
  std::uint64_t flush_threshold_bytes = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t cache_evictions = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t block_cache_bytes = 0;
  std::uint64_t legacy_block_bytes = 0;
  std::uint64_t legacy_block_files = 0;
  std::uint64_t kek_stale_files = 0;
  std::uint64_t quarantined_tables = 0;
  std::uint64_t wal_archived_segments = 0;
  std::uint64_t wal_archived_bytes = 0;
  std::uint64_t wal_archive_backlog_segments = 0;
  std::uint64_t block_cache_hits = 0;
  std::uint64_t block_cache_misses = 0;
  std::uint64_t block_cache_evictions = 0;
  std::uint64_t bloom_negatives = 0;
  // Time writers waited for the delayed write rate, and stopped to flush by themselves.
  std::uint64_t write_delayed_micros = 0;
  std::uint64_t write_stopped_micros = 0;
  friend bool operator==(const DbStats&, const DbStats&) = default;
};

struct InventoryTable {
  std::string name;
  bool memory = false;
  std::vector<std::string> key;
  std::optional<std::int64_t> ttl_ms;
  std::optional<std::uint32_t> replication;
  std::vector<std::string> pinned_nodes;
  bool moving = false;  // a placement change is under way
  bool witness = false;
  std::uint64_t live_keys = 0;
  std::uint64_t tombstones = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const InventoryTable&, const InventoryTable&) = default;
};

struct InventoryTimeseries {
  std::string name;
  std::vector<std::string> key;
  std::optional<std::int64_t> retention_ms;
  std::optional<std::string> rollup_of;
  std::uint64_t series = 0;
  std::uint64_t disk_bytes = 0;
  friend bool operator==(const InventoryTimeseries&, const InventoryTimeseries&) = default;
};

struct InventoryIndex {
  std::string name;
  std::string table;
  std::vector<std::string> paths;
  std::uint64_t entries = 0;
  std::uint64_t disk_bytes = 0;
  std::string definition;
  friend bool operator==(const InventoryIndex&, const InventoryIndex&) = default;
};

struct InventoryVector {
  std::string name;
  std::string table;
  std::string path;
  std::string metric;
  std::uint64_t dim = 0;
  std::optional<std::uint64_t> ef_search;
  std::uint64_t entries = 0;
  std::uint64_t disk_bytes = 0;
  std::string definition;
  friend bool operator==(const InventoryVector&, const InventoryVector&) = default;
};

struct InventorySearch {
  std::string name;
  std::string table;
  std::vector<std::string> paths;
  std::uint64_t entries = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t uncommitted = 0;
  std::string definition;
  friend bool operator==(const InventorySearch&, const InventorySearch&) = default;
};

struct Inventory {
  std::vector<InventoryTable> tables;
  std::vector<InventoryTimeseries> timeseries;
  std::vector<InventoryIndex> indexes;
  std::vector<InventoryVector> vectors;
  std::vector<InventorySearch> search;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// ---- Statistics, inventory, SHOW STATUS (stats.cc, inventory.cc, show_status.cc) ----
// The engine's counters; `details` adds one line per table and time-series store.
DbStats stats(const Database& db, bool details);
// Every table, time-series table and index that is open, with its sizes and definition.
Inventory inventory(const Database& db);
result::ResultSet show_status(const Database& db);

}  // namespace kvoril_engine::exec
