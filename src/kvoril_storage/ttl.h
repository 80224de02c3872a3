#pragma once
// The TTL sweep's timing and the block migration's choice of tables.
//
// A TTL sweep (Engine::take_ttl_compact_job) rewrites every table of an engine whose tables are
// small in total, dropping expired entries, at most once per interval: ttl_sweep_secs, doubled
// for each sweep in a row that dropped nothing, up to 64 times. The same interval paces the
// freeze of a memtable holding expired entries (Engine::freeze_expired).
//
// A block migration (Engine::take_block_migrate_job) rewrites the tables when one of them was
// written with small data blocks: a table of at least two blocks whose blocks but the last
// average at least 1 and fewer than 12288 raw bytes.

#include <cstdint>
#include <span>

#include "kvoril_storage/sstable_format.h"

namespace kvoril_storage::engine {

inline constexpr std::uint32_t kMaxTtlBackoffShift = 6;
inline constexpr std::uint64_t kSmallBlockBytes = 12288;

// ttl_sweep_secs × 1000 × 2^min(backoff, 6), every product saturating.
std::uint64_t ttl_sweep_interval_ms(std::uint64_t ttl_sweep_secs, std::uint32_t backoff);
// Whether a full interval has passed since `last_ms` (a clock behind `last_ms` counts as 0).
bool ttl_sweep_due(std::uint64_t now_ms, std::uint64_t last_ms, std::uint64_t interval_ms);
// The back-off after a sweep was installed: reset by a sweep that dropped something, raised by
// one (saturating) by one that dropped nothing.
std::uint32_t ttl_backoff_after(std::uint32_t backoff, std::uint64_t dropped);

// Whether a table with these blocks was written with small blocks.
bool has_small_blocks(std::span<const sstable::BlockMeta> blocks);

}  // namespace kvoril_storage::engine
