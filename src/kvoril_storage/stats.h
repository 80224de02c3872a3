#pragma once
// The statistics record of one engine (Engine::stats), for SHOW STATUS, metrics and inventory
// listings. The fields are read one by one while other threads count on: the record is not a
// consistent snapshot across fields.

#include <cstdint>
#include <vector>

#include "kvoril_storage/engine.h"

namespace kvoril_storage::engine {

struct EngineStats {
  // Element 0: level-0 tables; then the table count of each deeper level.
  std::vector<std::uint64_t> level_tables;
  std::uint64_t memtable_bytes = 0;  // active plus frozen memtables
  std::uint64_t sstable_count = 0;
  std::uint64_t disk_bytes = 0;      // file sizes of all tables
  std::uint64_t wal_bytes = 0;       // write position of the active log
  std::uint64_t wal_archived_segments = 0;
  std::uint64_t wal_archived_bytes = 0;
  std::uint64_t wal_archive_backlog_segments = 0;
  std::uint64_t wal_fsyncs = 0;
  std::uint64_t compactions = 0;
  std::uint64_t compaction_bytes = 0;
  std::uint64_t flushes = 0;
  // Time the delayed write rate held writers back (charged when the write is made, served after
  // the owner's lock is released), and time they spent flushing by themselves at the stop
  // (write_controller.h).
  std::uint64_t write_delayed_micros = 0;
  std::uint64_t write_stopped_micros = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t cache_evictions = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t bloom_negatives = 0;
  std::uint64_t legacy_block_bytes = 0;  // tables still in small blocks
  std::uint64_t legacy_block_files = 0;
  std::uint64_t kek_stale_files = 0;
  friend bool operator==(const EngineStats&, const EngineStats&) = default;
};

}  // namespace kvoril_storage::engine
