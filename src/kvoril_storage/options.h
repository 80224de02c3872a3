#pragma once
// The options of one engine. A database clones one EngineOptions per engine; the engine keeps
// its copy for its whole life.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_storage::engine {

class WritePacing;

struct EngineOptions {
  // Key-encryption keys for at-rest encryption: the current KEK and the previous ones.
  std::optional<crypto::Keyring> keyring;
  // Root of the WAL archive; none: closed segments are not archived.
  std::optional<std::filesystem::path> wal_archive_dir;
  // The engine's place in the data directory ("db/tables/orders"), mirrored under
  // wal_archive_dir so that no two engines share an archive directory; none: the storage
  // directory's last component (archive_upkeep.h).
  std::optional<std::filesystem::path> wal_archive_place;
  // The active memtable is frozen at this size; min(value, 1 MiB) is the WAL preallocation chunk
  // (0: no preallocation).
  std::uint64_t flush_threshold_bytes = 33554432;
  std::uint64_t l0_trigger = 4;
  // Carried for older callers: level sizes are counted in bytes (level_base_bytes).
  std::uint64_t level_base_entries = 1024;
  // Leveled compaction: level 1 may hold level_base_bytes of table files and every deeper level
  // ten times the one above; compaction cuts its output into tables of about target_table_bytes.
  // max_levels counts the levels below level 0; the last one is never compacted for its size.
  std::uint64_t level_base_bytes = 268435456;
  std::uint64_t target_table_bytes = 67108864;
  std::uint64_t max_levels = 6;
  // 0: no read cache. Table reads go through the block cache; on reads spread over far more keys
  // than the cache holds, the read cache costs a hash, a lookup and a store per read and answers
  // almost none. Owners that know their reads repeat set it (the server's storage settings do).
  std::uint64_t read_cache_entries = 0;
  std::uint64_t read_cache_bytes = 67108864;
  std::uint64_t scan_row_budget = 250000;        // carried for the owner
  std::uint64_t scan_byte_budget = 268435456;    // carried for the owner
  std::uint64_t ttl_sweep_secs = 900;
  std::uint64_t statement_timeout_secs = 120;    // carried for the owner
  // Capacity of the private block cache made when no shared one is given.
  std::uint64_t block_cache_bytes = 16777216;
  sstable::BlockCacheRef shared_block_cache;
  std::uint64_t block_bytes = 16384;
  std::uint64_t wal_archive_retention_secs = 604800;
  std::uint64_t wal_archive_max_lag_secs = 300;
  // Memory only: no tables, no archive, no durable log, no background jobs.
  bool ephemeral = false;
  // Encrypt the WAL and new tables at rest; requires keyring.
  bool at_rest = false;
  std::uint8_t upper_codec = 1;       // 0 none, 1 LZ4, 2 Brotli
  std::uint8_t last_level_codec = 1;

  // Carried for the engine's owner; the storage engine does not read them.
  std::uint64_t search_writer_bytes = 67108864;  // per search index writer
  std::uint64_t tsdb_head_bytes = 0;             // per time-series table head, 0: none
  std::uint64_t parallel_scan_threads = 0;       // 0: automatic
  std::uint64_t parallel_min_bytes = 8388608;    // smallest part of a parallel scan
  bool vector_file_backed = false;
  bool defer_startup_work = false;  // leave index catch-up at open to the background

  // The file system every file of the engine goes through.
  posfile::FileSystemRef fs = posfile::default_file_system();
  // The one wall clock of the engine: its HLC stamps with it, and TTL expiry, sweeps, freezes,
  // archive lag and retention, and the digest's recent window all read it. Empty: the system's.
  hlc::WallClock wall_clock = hlc::now_wall_ms;
  // Shared by the engines of one owner: whether a background driver takes their jobs, the clock
  // delayed writes are paced by and the delay their writes owe (write_controller.h). Empty: the
  // engine paces by its own, with no driver.
  std::shared_ptr<WritePacing> write_pacing;
};

}  // namespace kvoril_storage::engine
