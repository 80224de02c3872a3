#pragma once
// Compaction: the level policy, the job record handed to the drivers, and the build and install
// of Engine::take_compact_job / build_compact / install_compact (compaction.cc).
//
// Tables: level 0 (newest first, overlapping, one per flush) and one table per deeper level,
// index 0 holding level 1. Level index i may hold level_base_entries × 10^i entries (tombstones
// included). Policy, looking only at counts kept in memory:
//   - at least l0_trigger level-0 tables: merge all of them with level 1 into a new level 1;
//   - else the first level above its limit that has a level below it is merged with that level;
//     the last level is never compacted by this rule, however large.
// Tombstones may be dropped only when the output is the bottom of the tree.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_storage::sstable {
class SsTable;
using SsTableRef = std::shared_ptr<SsTable>;
}  // namespace kvoril_storage::sstable

namespace kvoril_storage::engine {

class Engine;

// Everything a compaction, TTL sweep or block migration build needs, copied out of the engine
// at take time so the build runs without it.
//
// The inputs are the engine's own open tables, shared with it: a snapshot of part of its table
// set taken under its lock, much as a LevelDB Version pins the files a compaction reads. A build
// never opens a table by path: an open would apply (or discard as torn) the re-wrap journal that
// a key rotation sweep may be writing at that very moment, and journals are applied only when the
// engine opens. The handles keep the inputs readable even after an install deletes their files.
struct CompactJob {
  // Present when the engine has a TTL: entries stamped before it are expired.
  std::optional<std::uint64_t> expire_before_ms;
  // Input tables in merge priority order (the earlier wins a full tie).
  std::vector<sstable::SsTableRef> inputs;
  std::filesystem::path output;  // reserved table file
  std::optional<crypto::Keyring> keyring;
  std::uint64_t block_bytes = 16384;
  std::uint64_t block_cache_bytes = 16777216;
  sstable::BlockCacheRef block_cache;
  // Tombstones stamped before it are past their grace.
  std::uint64_t tombstone_before_ms = 0;
  bool bottom = false;  // the output becomes the last level
  bool at_rest = false;
  bool ttl_sweep = false;
  std::uint8_t codec = 1;  // last_level_codec at the bottom, else upper_codec
  posfile::FileSystemRef fs;
};

// Entry limit of level index i (0 for level 1), saturating.
std::uint64_t level_limit(std::uint64_t level_base_entries, std::size_t index);

struct CompactionPick {
  // Level-0 compaction: every level-0 table, then level 1 when it exists. Otherwise level
  // `level` merged with level `level` + 1.
  bool level0 = false;
  std::size_t level = 0;
  bool bottom = false;
};

// The policy over the level-0 table count and the entry counts of levels 1, 2, ...
std::optional<CompactionPick> pick_compaction(std::size_t l0_tables,
                                              std::span<const std::uint64_t> level_entries,
                                              std::uint64_t l0_trigger,
                                              std::uint64_t level_base_entries);

// A job over `inputs` into a newly reserved output, with the engine's settings and the TTL and
// grace cutoffs of `now_ms`.
CompactJob make_compact_job(Engine& engine, std::vector<sstable::SsTableRef> inputs, bool bottom,
                            bool ttl_sweep, std::uint64_t now_ms);

}  // namespace kvoril_storage::engine
