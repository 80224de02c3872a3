#pragma once
// Block compaction and retention: choosing groups of blocks to merge inside aligned windows,
// splitting level-0 blocks that straddle a window, and deleting expired blocks.
//
// The window width of level L is span x 4^(L+1), saturated; a block fits a width when its max
// timestamp lies in the width-aligned window of its min timestamp.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_storage/posfile.h"
#include "kvoril_tsdb/block.h"

namespace kvoril_tsdb::compact {

namespace posfile = kvoril_storage::posfile;

inline constexpr std::uint32_t kMaxLevel = 8;
inline constexpr std::size_t kMaxGroup = 256;
inline constexpr std::uint64_t kSplitSampleLimit = 1'999'999;

std::int64_t window_width(std::uint32_t level, std::int64_t span);
// The exclusive end of the width-`w` window holding `ts`, saturated at the largest value.
std::int64_t window_end(std::int64_t ts, std::int64_t w);
bool fits(const block::Block& b, std::int64_t w);

// The candidates, less the largest when the others hold under a quarter of its samples; nothing
// when fewer than two remain.
std::optional<std::vector<std::size_t>> amortized(const std::vector<block::BlockRef>& blocks,
                                                  std::vector<std::size_t> candidates);
// The same rule over sample counts by index.
std::optional<std::vector<std::size_t>> amortized_counts(std::span<const std::uint64_t> samples,
                                                         std::vector<std::size_t> candidates);

// The earliest run of one level's blocks lying in one window, lowest level first.
std::optional<std::vector<std::size_t>> select_aligned(const std::vector<block::BlockRef>& blocks,
                                                       std::int64_t span);
// The first pair of neighbouring blocks of one level whose ranges touch, lowest level first.
std::optional<std::vector<std::size_t>> select_overlapping(
    const std::vector<block::BlockRef>& blocks);

// Removes every block whose max timestamp is below `cutoff`. A block no reader holds is deleted
// now and stays listed when that fails; one a reader holds goes once the reader drops it.
void drop_expired(posfile::FileSystem& fs, std::vector<block::BlockRef>& blocks,
                  std::int64_t cutoff);

// Sorts by (min timestamp, sequence number), the order of a store's block list.
void sort_blocks(std::vector<block::BlockRef>& blocks);

}  // namespace kvoril_tsdb::compact
