#pragma once
// Leveled compaction: the policy, the job record handed to the drivers, and the build and install
// of Engine::take_compact_job / build_compact / install_compact (compaction.cc).
//
// Tables: level 0 (newest first, overlapping, one per flush) and levels 1, 2, ... (index 0 holds
// level 1), each a run of tables in key order that never overlap. Level 1 may hold
// level_base_bytes of table files, each deeper level ten times more. Policy, looking only at what
// is kept in memory (table counts, file sizes, key ranges), taking the most urgent of:
//   - level 0 at l0_trigger tables or more (urgency: count / trigger): every level-0 table and
//     the level-1 tables their keys overlap, merged into level 1;
//   - a level over its target (urgency: bytes / target): the one of its tables that overlaps the
//     fewest next-level bytes for its size (ties taken in turn across the key space), and those
//     next-level tables, merged into the next level.
//     When it overlaps none, the table moves down as it is (a trivial move: nothing rewritten).
//     The last level (max_levels) is never compacted for its size.
// Outputs are cut into tables of about target_table_bytes, or, once past half of it, where a table
// of the level below the output begins, so that they later merge down into whole tables. Tombstones may be dropped only when no
// deeper level holds a table over the job's key range: nothing older is left for them to hide.
// Tables in a job that is out for build are not offered to another job while it lives.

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

// The inputs of a job out for build, by identity only.
struct JobTicket {
  std::vector<const sstable::SsTable*> tables;
};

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
  std::filesystem::path output;  // reserved table file (none for a trivial move)
  // Further reserved files, used in turn when the output is cut into several tables; the last
  // table takes whatever remains once they run out.
  std::vector<std::filesystem::path> more_outputs;
  std::optional<crypto::Keyring> keyring;
  std::uint64_t block_bytes = 16384;
  std::uint64_t block_cache_bytes = 16777216;
  sstable::BlockCacheRef block_cache;
  // Tombstones stamped before it are past their grace.
  std::uint64_t tombstone_before_ms = 0;
  bool bottom = false;  // no deeper table overlaps the output: tombstones may go
  bool at_rest = false;
  bool ttl_sweep = false;
  std::uint8_t codec = 1;  // last_level_codec at the bottom, else upper_codec
  posfile::FileSystemRef fs;
  // Output tables are cut once they reach this many bytes (0: one table).
  std::uint64_t target_table_bytes = 0;
  // The level the outputs join (index into Engine::level_tables()).
  std::size_t output_level = 0;
  // First keys of the tables one level below the outputs, ascending: cut points that keep the
  // outputs' later merges down to whole tables.
  std::vector<std::vector<std::uint8_t>> boundaries;
  // The one input moves to output_level unchanged; the build writes nothing.
  bool trivial_move = false;
  std::shared_ptr<const JobTicket> ticket;
};

// What a build made: the output tables in key order, and how many entries it left out.
struct CompactOutput {
  std::vector<sstable::SsTableRef> tables;
  std::uint64_t dropped = 0;
};

// Byte target of level index i (0 for level 1): base × 10^i, saturating.
std::uint64_t level_target_bytes(std::uint64_t level_base_bytes, std::size_t index);
// Entry limit of level index i: base × 10^i, saturating (kept for callers that count entries).
std::uint64_t level_limit(std::uint64_t level_base_entries, std::size_t index);

// A job over `inputs` into a newly reserved output joining level index `output_level`, with the
// engine's settings and the TTL and grace cutoffs of `now_ms`.
CompactJob make_compact_job(Engine& engine, std::vector<sstable::SsTableRef> inputs, bool bottom,
                            bool ttl_sweep, std::uint64_t now_ms, std::size_t output_level = 0);

}  // namespace kvoril_storage::engine
