/*
 * Builds one statistics record on demand: sizes are summed by walking the tables and memtables,
 * while running totals are copied from the log, the write controller and the read cache.
 */
#include "kvoril_storage/stats.h"

#include "kvoril_storage/sstable.h"
#include "kvoril_storage/ttl.h"

namespace kvoril_storage::engine {

EngineStats Engine::stats() const {
  EngineStats s;
  s.level_tables.push_back(l0_.size());
  for (const auto& level : tree_) s.level_tables.push_back(level.size());
  s.memtable_bytes = mem_.size();
  for (const auto& f : frozen_) s.memtable_bytes += f.memtable->size();
  // levels_ is a flat list of tables, whereas tree_ above groups them by level.
  s.sstable_count = l0_.size() + levels_.size();
  for_each_table([&](const SsTableRef& t) {
    s.disk_bytes += t->file_size();
    // One table that qualifies adds its whole file size, not just its small blocks.
    if (has_small_blocks(t->blocks())) {
      s.legacy_block_bytes += t->file_size();
      ++s.legacy_block_files;
    }
  });
  wal::WalSyncRef sync = wal_->sync();
  // The append position leaves out the preallocated zero tail, and falls back when the log is
  // rotated or truncated.
  s.wal_bytes = sync->written();
  s.wal_fsyncs = wal_->syncs_since_open();
  s.wal_archived_segments = archived_segments_;
  s.wal_archived_bytes = archived_bytes_;
  s.wal_archive_backlog_segments = archive_pending_.size();
  s.compactions = compactions_;
  s.compaction_bytes = compaction_bytes_;
  s.flushes = flushes_;
  s.write_delayed_micros = write_controller_.delayed_micros();
  s.write_stopped_micros = write_controller_.stopped_micros();
  s.cache_hits = read_cache_->hits();
  s.cache_misses = read_cache_->misses();
  s.cache_evictions = read_cache_->evictions();
  s.cache_entries = read_cache_->entry_count();
  s.bloom_negatives = lookup_misses();
  s.kek_stale_files = kek_stale_files();
  return s;
}

}  // namespace kvoril_storage::engine
