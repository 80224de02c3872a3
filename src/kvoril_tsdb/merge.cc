// Peer merge and archive replay: samples that bypass the head and go straight into a block.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/result.h"
#include "kvoril_tsdb/compact.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

TsdbError io(const kvoril_storage::StorageError& e) { return TsdbError::from_storage(e); }

// A block that a failed merge left under its final name would be listed at the next open and
// so applied after the call reported failure; it is taken away again where the disk lets us.
void discard_unlisted(posfile::FileSystem& fs, const std::filesystem::path& path) {
  if (fs.stat(path)) (void)block::remove_block_dir(fs, path);
}

}  // namespace

Result<std::uint64_t> Tsdb::merge_samples(const std::vector<TsRow>& rows) {
  if (rows.empty()) return 0;
  std::map<Labels, std::vector<Sample>> grouped;
  for (const TsRow& row : rows) grouped[row.labels].push_back({row.ts, row.value});

  block::SeriesChunks series;
  series.reserve(grouped.size());
  std::uint64_t count = 0;
  for (auto& [labels, samples] : grouped) {
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Sample& a, const Sample& b) { return a.ts < b.ts; });
    // The first row of a timestamp wins; a peer sends what it holds resolved already.
    auto last = std::unique(samples.begin(), samples.end(),
                            [](const Sample& a, const Sample& b) { return a.ts == b.ts; });
    samples.erase(last, samples.end());
    std::vector<SealedChunk> chunks = KV_TRY(rechunk(samples, options_.block_span_ms));
    count += samples.size();
    series.emplace_back(labels, std::move(chunks));
  }

  std::size_t listed = 0;
  {
    auto state = state_.lock();
    if (state->failure) return std::unexpected(*state->failure);
    std::uint64_t seq = alloc_block_seq(*fs_, dir_, *state);
    std::filesystem::path blocks_dir = dir_ / "blocks";
    auto written = block::write_block(*fs_, blocks_dir, seq, 0, series);
    if (!written) {
      discard_unlisted(*fs_, blocks_dir / block::block_dir_name(seq));
      return std::unexpected(written.error());
    }
    auto opened = block::Block::open(fs_, *written);
    if (!opened) {
      discard_unlisted(*fs_, *written);
      return std::unexpected(opened.error());
    }
    // Noted before the block is listed, so the newest stays the one from before the merge.
    for (const auto& [labels, samples] : grouped) {
      for (const Sample& sample : samples) note_arrival(*state, sample.ts);
    }
    state->blocks.push_back(std::move(*opened));
    compact::sort_blocks(state->blocks);
    listed = state->blocks.size();
  }
  // Frequent small repair merges must not each pay for a full compaction.
  if (listed > kMergeCompactionBlocks) compact_rounds(kMergeCompactionBudget);
  return count;
}

Result<std::uint64_t> Tsdb::replay_archive_to(const std::filesystem::path& archive,
                                               std::int64_t up_to_wall_ms) {
  std::map<std::uint64_t, Labels> series;
  std::uint64_t total = 0;
  for (const auto& [seq, path] : wal::Wal::archived_segments(*fs_, archive)) {
    auto image = posfile::read_file(*fs_, path);
    if (!image) {
      // The operator must learn which file stopped the restore.
      TsdbError e = io(image.error());
      return std::unexpected(TsdbError::io(kvoril_storage::IoError::other(
          fmt::format("archived WAL segment {}: {}", path.string(), e.io_error().to_string()))));
    }
    std::vector<TsRow> batch;
    // A damaged frame ends only this segment; what came before it still counts.
    (void)wal::walk_frames(*image, [&](wal::Record&& record) {
      if (auto* s = std::get_if<wal::SeriesRecord>(&record.body)) {
        series[s->id] = std::move(s->labels);
        return;
      }
      const auto& samples = std::get<wal::SamplesRecord>(record.body);
      if (samples.wall_ms > up_to_wall_ms) return;
      for (const wal::WalSample& s : samples.samples) {
        auto it = series.find(s.series_id);
        if (it != series.end()) batch.push_back({it->second, s.ts, s.value});
      }
    });
    std::uint64_t merged = KV_TRY(merge_samples(batch));
    total += merged;
  }
  return total;
}

}  // namespace kvoril_tsdb::store
