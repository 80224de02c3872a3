// Head flush into blocks.
#include <algorithm>
#include <limits>

#include "base/result.h"
#include "kvoril_tsdb/compact.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb::store {
namespace {

constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

std::int64_t saturate(__int128 v) {
  if (v > kMaxTs) return kMaxTs;
  if (v < kNoTs) return kNoTs;
  return static_cast<std::int64_t>(v);
}

// What flushing takes from one series; applied to the head only once the block is in place.
struct SeriesCut {
  std::uint64_t id = 0;
  bool seal_open = false;
  std::size_t late_taken = 0;
};

// The series' chunks before `boundary`, merged with its late samples before it.
Result<std::vector<SealedChunk>> take_before(const SeriesEntry& e, std::int64_t boundary,
                                             std::int64_t span, SeriesCut& cut) {
  std::vector<SealedChunk> taken;
  taken.reserve(e.sealed.size() + 1);
  for (const SealedChunk& c : e.sealed) {
    if (c.max_ts < boundary) taken.push_back(c);
  }
  cut.seal_open = e.open.has_value() && e.window_start < boundary;
  if (cut.seal_open && e.open->count() > 0) {
    SealedChunk c = seal(*e.open);
    if (c.max_ts < boundary) taken.push_back(std::move(c));
  }
  auto late_end = std::lower_bound(e.ooo.begin(), e.ooo.end(), boundary,
                                   [](const Sample& s, std::int64_t t) { return s.ts < t; });
  cut.late_taken = static_cast<std::size_t>(late_end - e.ooo.begin());
  if (cut.late_taken == 0) return taken;
  std::vector<Sample> all;
  for (const SealedChunk& c : taken) {
    std::vector<Sample> decoded = KV_TRY(decode_blob(c.bytes));
    all.insert(all.end(), decoded.begin(), decoded.end());
  }
  all.insert(all.end(), e.ooo.begin(), late_end);
  sort_and_collapse(all);
  return rechunk(all, span);
}

void apply_cut(Head& head, const SeriesCut& cut, std::int64_t boundary) {
  SeriesEntry* e = head.mutable_entry(cut.id);
  if (!e) return;
  if (cut.seal_open) Head::seal_open(*e);
  std::erase_if(e->sealed, [&](const SealedChunk& c) { return c.max_ts < boundary; });
  e->ooo.erase(e->ooo.begin(), e->ooo.begin() + static_cast<std::ptrdiff_t>(cut.late_taken));
}

}  // namespace

Result<block::SeriesChunks> Tsdb::flush_before(Inner& state, std::int64_t boundary) {
  // The snapshot's syncs below must not overlap a leader's; its failure fails this flush.
  KV_TRY(await_log_sync(state));
  Head& head = state.head;
  block::SeriesChunks flushed;
  std::vector<SeriesCut> cuts;
  for (std::uint64_t id = 0; id < head.series().size(); ++id) {
    const auto& slot = head.series()[id];
    if (!slot) continue;
    SeriesCut cut{.id = id};
    std::vector<SealedChunk> chunks =
        KV_TRY(take_before(*slot, boundary, options_.block_span_ms, cut));
    if (!chunks.empty()) flushed.emplace_back(slot->labels, std::move(chunks));
    cuts.push_back(cut);
  }

  std::filesystem::path blocks_dir = dir_ / "blocks";
  if (!flushed.empty()) {
    std::uint64_t seq = alloc_block_seq(*fs_, dir_, state);
    std::filesystem::path path = KV_TRY(block::write_block(*fs_, blocks_dir, seq, 0, flushed));
    auto opened = block::Block::open(fs_, path);
    if (!opened) {
      // The head still holds these samples; a block nobody lists must not come back at open.
      (void)block::remove_block_dir(*fs_, path);
      return std::unexpected(opened.error());
    }
    state.blocks.push_back(std::move(*opened));
    compact::sort_blocks(state.blocks);
  }
  for (const SeriesCut& cut : cuts) apply_cut(head, cut, boundary);
  std::vector<std::uint64_t> idle;
  for (const SeriesCut& cut : cuts) {
    const SeriesEntry* e = head.mutable_entry(cut.id);
    if (e && e->sealed.empty() && !e->open && e->ooo.empty()) idle.push_back(cut.id);
  }
  head.remove(idle);
  state.flushed_through = std::max(state.flushed_through, boundary);

  // The snapshot holds every sample still in the head, not only those at or after the
  // boundary, so a cut inside a chunk loses nothing when the older segments go.
  wal::Wal& log = *state.wal;
  auto poison = [&](TsdbError e) -> Result<block::SeriesChunks> {
    state.failure = e;
    log.abandon();
    return std::unexpected(std::move(e));
  };
  if (auto rolled = log.roll(); !rolled) return poison(rolled.error());
  std::uint64_t snapshot_first = log.seq();
  wal::SamplesRecord samples{static_cast<std::int64_t>(now_wall_ms()), {}};
  for (std::uint64_t id = 0; id < head.series().size(); ++id) {
    const auto& slot = head.series()[id];
    if (!slot) continue;
    if (auto a = log.append_series(id, slot->labels); !a)
      return poison(a.error());
    std::vector<Sample> kept = KV_TRY(head.samples(id, kNoTs, kMaxTs));
    for (const Sample& s : kept) samples.samples.push_back({id, s.ts, s.value});
  }
  if (!samples.samples.empty()) {
    if (auto a = log.append(wal::Record{std::move(samples)}); !a) return poison(a.error());
  }
  if (auto synced = log.sync(); !synced) return poison(synced.error());
  log.mark_committed();
  std::filesystem::path wal_dir = dir_ / "wal";
  KV_TRY(write_watermark(*fs_, wal_dir, Watermark{boundary, snapshot_first}));
  KV_TRY(wal::Wal::truncate_before(*fs_, wal_dir, snapshot_first, options_.wal_archive_dir));

  if (options_.wal_archive_dir && options_.wal_archive_retention_secs != 0) {
    __int128 keep_ms = static_cast<__int128>(options_.wal_archive_retention_secs) * 1000;
    __int128 cutoff = static_cast<__int128>(now_wall_ms()) - std::min<__int128>(keep_ms, kMaxTs);
    (void)wal::Wal::sweep_archive(*fs_, *options_.wal_archive_dir,
                                  cutoff < 0 ? 0 : static_cast<std::int64_t>(cutoff));
  }
  if (auto retention = retention_ms()) {
    // By the data's clock, but never ahead of the wall clock: one far-future sample must not
    // expire the table.
    std::int64_t now = saturate(static_cast<__int128>(now_wall_ms()));
    std::int64_t newest = std::min(head.max_ts(), now);
    compact::drop_expired(*fs_, state.blocks, saturate(static_cast<__int128>(newest) - *retention));
  }
  return flushed;
}

Result<void> Tsdb::flush() {
  {
    auto state = state_.lock();
    if (state->failure) return std::unexpected(*state->failure);
    if (state->head.max_ts() == kNoTs) return {};
    KV_TRY(flush_before(*state, saturate(static_cast<__int128>(state->head.max_ts()) + 1)));
  }
  compact_rounds(std::chrono::seconds(2));
  return {};
}

}  // namespace kvoril_tsdb::store
