#pragma once
// Merge writing: one pass over an ordered stream of newest versions (one per key, ascending) into
// a new sorted table, leaving out what compaction may drop.
//
// Drop rules, applied to each key's newest version only, so that an older version never
// reappears in place of a dropped newer one:
//   - at the bottom of the tree (no table will lie below the output) a tombstone whose stamp's
//     physical part is below tombstone_before_ms is dropped: nothing older is left for it to hide;
//   - otherwise, with a TTL cutoff, any entry whose physical part is below expire_before_ms is
//     dropped, value or tombstone alike.
// Both comparisons are strict. Every dropped entry is counted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "kvoril_storage/crypto.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

struct DropRules {
  bool bottom = false;
  std::optional<std::uint64_t> expire_before_ms;
  std::uint64_t tombstone_before_ms = 0;
};

// Whether a key's newest version is left out of a merge output.
bool is_dropped(const DropRules& rules, Hlc stamp, bool is_tombstone);

// The cutoffs of a job taken at wall-clock `now_ms`: entries stamped before now − ttl are
// expired, tombstones stamped before now − grace are past their grace (0 when negative).
std::uint64_t cutoff_before(std::uint64_t now_ms, std::uint64_t age_ms);

// Where and how the output table is written.
struct MergeOutput {
  std::filesystem::path path;
  std::uint64_t expected_entries = 0;  // sizes the bloom filter
  std::uint64_t block_bytes = 16384;
  std::uint8_t codec = 1;
  std::optional<crypto::Kek> kek;  // encrypted exactly when given
  sstable::CacheSettings cache;
};

struct MergeResult {
  sstable::SsTableRef table;
  std::uint64_t dropped = 0;
};

// Writes the stream's entries that the rules keep. A stream error or a writer error ends the
// write with that error; the partly written output then stays on disk. A stream whose every
// entry is dropped yields a valid, empty table.
std::expected<MergeResult, StorageError> write_merged(posfile::FileSystemRef fs,
                                                      const MergeOutput& output,
                                                      const sstable::EntrySource& merged,
                                                      const DropRules& rules);

// Merges the input tables (in priority order: at a full tie the earlier wins) into
// output.path with write_merged; the bloom filter is sized for the sum of their entry counts.
std::expected<MergeResult, StorageError> merge_write(posfile::FileSystemRef fs, MergeOutput output,
                                                     const std::vector<sstable::SsTableRef>& inputs,
                                                     const DropRules& rules);

// The same merge cut into several tables: a new table is begun at the next key once the current
// one holds `target_bytes` of file, using `paths` in turn (the last table takes the rest once they
// run out). Tables come back in key order; a merge whose every entry is dropped yields one empty
// table. On an error the tables written so far stay on disk.
//
// `boundaries` (ascending; the first keys of the tables of the level below the output) cut a table
// early: once it holds half of target_bytes, a key at or past the next boundary begins a new
// table. A table that ends where a table below begins later merges down into whole tables only,
// instead of dragging a partly overlapped neighbour along.
struct SplitResult {
  std::vector<sstable::SsTableRef> tables;
  std::uint64_t dropped = 0;
};
std::expected<SplitResult, StorageError> merge_write_split(
    posfile::FileSystemRef fs, MergeOutput output, const std::vector<std::filesystem::path>& paths,
    std::uint64_t target_bytes, const std::vector<sstable::SsTableRef>& inputs,
    const DropRules& rules, const std::vector<std::vector<std::uint8_t>>& boundaries = {});

}  // namespace kvoril_storage::engine
