// Series deletion: blocks holding a deleted series are replaced by blocks without it.
#include <algorithm>
#include <thread>

#include "base/result.h"
#include "kvoril_tsdb/compact.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

TsdbError io(const kvoril_storage::StorageError& e) { return TsdbError::from_storage(e); }

// A reader takes blocks under the lock and reads their files after releasing it; the lock is
// held here, so no new reader can take `b`, and those that did finish on their own.
void wait_for_readers(const block::BlockRef& b) {
  auto deadline = std::chrono::steady_clock::now() + kReaderGrace;
  while (b.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void unlist(std::vector<block::BlockRef>& blocks, const block::BlockRef& b) {
  std::erase_if(blocks, [&](const block::BlockRef& x) { return x == b; });
}

}  // namespace

Result<std::uint64_t> Tsdb::drop_series(const std::unordered_set<Labels, LabelsHash>& series) {
  if (series.empty()) return 0;
  KV_TRY(flush());

  auto state = state_.lock();
  std::vector<block::BlockRef> affected;
  for (const auto& b : state->blocks) {
    bool holds = std::any_of(b->series().begin(), b->series().end(),
                             [&](const block::BlockSeries& s) { return series.contains(s.labels); });
    if (holds) affected.push_back(b);
  }

  std::filesystem::path blocks_dir = dir_ / "blocks";
  std::unordered_set<Labels, LabelsHash> found;
  auto rewrite = [&](block::BlockRef& old) -> Result<void> {
    block::SeriesChunks raw = KV_TRY(old->raw_series());
    block::SeriesChunks remainder;
    for (auto& entry : raw) {
      if (series.contains(entry.first)) {
        found.insert(entry.first);
      } else {
        remainder.push_back(std::move(entry));
      }
    }
    block::BlockRef replacement;
    if (!remainder.empty()) {
      std::uint64_t seq = alloc_block_seq(*fs_, dir_, *state);
      // The replacement keeps the old block's write position: reads let later writes win over
      // earlier ones, and a new position would let these samples override newer blocks.
      std::filesystem::path path =
          KV_TRY(block::write_block(*fs_, blocks_dir, seq, 0, remainder, old->write_seq()));
      auto opened = block::Block::open(fs_, path);
      if (!opened) {
        // The old block still holds everything; a copy of its remainder is only redundant.
        (void)block::remove_block_dir(*fs_, path);
        return std::unexpected(opened.error());
      }
      replacement = std::move(*opened);
      state->blocks.push_back(replacement);
    }
    unlist(state->blocks, old);
    wait_for_readers(old);
    if (auto removed = block::remove_block_dir(*fs_, old->dir()); !removed) {
      // Still on disk it would bring the series back at the next open, so the old block stays
      // listed and a repeat finds the series again.
      state->blocks.push_back(old);
      if (replacement && block::remove_block_dir(*fs_, replacement->dir()))
        unlist(state->blocks, replacement);
      return std::unexpected(removed.error());
    }
    return {};
  };
  Result<void> done;
  for (block::BlockRef& old : affected) {
    done = rewrite(old);
    if (!done) break;
  }
  compact::sort_blocks(state->blocks);
  if (!done) return std::unexpected(done.error());
  // Reported done only once the removals are durable. Flushed on every call, so a repeat after
  // a failed flush completes the deletion even when it finds nothing left to rewrite.
  if (auto synced = fs_->sync_dir(blocks_dir); !synced)
    return std::unexpected(io(synced.error()));
  return found.size();
}

}  // namespace kvoril_tsdb::store
