// Head flush into blocks.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_tsdb/compact.h"
#include "kvoril_tsdb/tsdb.h"
#include "kvoril_types/slog.h"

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
  // This flush takes over a seal under way: what it handed goes back to the head first, before
  // anything here can fail, so no chunk stays handed to a job that will never be listed.
  state.sealing.job = 0;
  state.head.settle_all();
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
    if (auto a = log.append_series(id, slot->labels); !a) return poison(a.error());
    std::vector<Sample> kept = KV_TRY(head.samples(id, kNoTs, kMaxTs));
    for (const Sample& s : kept) samples.samples.push_back({id, s.ts, s.value});
  }
  if (!samples.samples.empty()) {
    if (auto a = log.append(wal::Record{std::move(samples)}); !a) return poison(a.error());
  }
  KV_TRY(finish_snapshot(state, boundary, snapshot_first));
  return flushed;
}

Result<void> Tsdb::finish_snapshot(Inner& state, std::int64_t boundary,
                                   std::uint64_t snapshot_first) {
  wal::Wal& log = *state.wal;
  if (auto synced = log.sync(); !synced) {
    state.failure = synced.error();
    log.abandon();
    return std::unexpected(synced.error());
  }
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
    std::int64_t newest = std::min(state.head.max_ts(), now);
    compact::drop_expired(*fs_, state.blocks, saturate(static_cast<__int128>(newest) - *retention));
  }
  return {};
}

Result<void> Tsdb::sync_for_block(Inner& state) {
  if (!options_.sync_wal || !(state.wal->committed() < state.wal->end())) return {};
  KV_TRY(await_log_sync(state));
  if (auto synced = state.wal->sync(); !synced) {
    state.failure = synced.error();
    state.wal->abandon();
    return std::unexpected(synced.error());
  }
  state.wal->mark_committed();
  return {};
}

// ---- Sealing on the seal thread ----
//
// A job for boundary B runs in steps, each under the lock for one slice of series at most:
//   cut       hands each series' chunks before B over (Head::hand_over); they stay readable in
//             the head, and appends go on into the head as ever;
//   write     syncs the log, then writes and opens the block without the lock;
//   list      lists the block and retires the handed chunks in one hold, so a read finds each
//             sample in the head or in the block, never both, never neither; rolls the log;
//   snapshot  drops the dead chunks and the idle series, and logs the rest of the head from the
//             new segment on, interleaved with appends, whose records land there too;
//   finish    syncs the log, then the watermark, then the older segments go.
// Until the watermark moves, replay reads every segment whole, so a crash anywhere before it
// loses nothing; samples it then finds both in the block and the log read once (the most
// recent write of a timestamp wins) and the next flush writes them again.

void Tsdb::request_seal(Inner& state, std::int64_t boundary) {
  if (boundary <= std::max(state.flushed_through, state.sealing.wanted)) return;
  state.sealing.wanted = boundary;
  if (!seal_thread_.joinable()) seal_thread_ = base::spawn("tsdb seal", [this] { seal_loop(); });
  seal_cv_.notify_all();
}

Tsdb::~Tsdb() {
  {
    auto state = state_.lock();
    state->sealing.stop = true;
  }
  seal_cv_.notify_all();
  if (seal_thread_.joinable()) seal_thread_.join();
}

void Tsdb::wait_sealed() {
  auto state = state_.lock();
  seal_cv_.wait(state, [](const Inner& s) {
    return s.sealing.stop ||
           (!s.sealing.busy && (s.failure || s.sealing.wanted <= s.flushed_through));
  });
}

block::SeriesChunks Tsdb::take_sealed() {
  auto state = state_.lock();
  return std::exchange(state->sealed_unreported, {});
}

void Tsdb::seal_loop() {
  for (;;) {
    std::uint64_t job = 0;
    std::int64_t boundary = kNoTs;
    {
      auto state = state_.lock();
      seal_cv_.wait(state, [](const Inner& s) {
        return s.sealing.stop || (!s.failure && s.sealing.wanted > s.flushed_through);
      });
      if (state->sealing.stop) return;
      job = state->sealing.job = ++state->sealing.last_job;
      boundary = state->sealing.wanted;
      state->sealing.busy = true;
    }
    Result<bool> sealed = run_seal(job, boundary);
    bool stop = false;
    {
      auto state = state_.lock();
      if (!sealed) {
        // As a failed flush: the head keeps what the job could not list, and the next append
        // that finds the boundary ahead asks again.
        if (state->sealing.job == job) state->head.settle_all();
        state->sealing.wanted = state->flushed_through;
        state->flush_errors++;
        state->maintenance_errors++;
        kvoril_types::slog::server_log(fmt::format(
            "kvoril: TS flush of {} failed after an append was logged: {} — the samples stay in "
            "the head and the next flush retries",
            dir_.string(), sealed.error().to_string()));
      }
      if (state->sealing.job == job) state->sealing.job = 0;
      stop = state->sealing.stop;
    }
    if (sealed && *sealed && !stop) compact_rounds(std::chrono::seconds(2));
    {
      auto state = state_.lock();
      state->sealing.busy = false;
    }
    seal_cv_.notify_all();
  }
}

Result<bool> Tsdb::run_seal(std::uint64_t job, std::int64_t boundary) {
  const std::size_t slice = std::max<std::size_t>(options_.seal_slice, 1);
  const auto step = [&](SealStep s) {
    if (seal_hook_) seal_hook_(s);
  };
  // Whether the job still runs: a flush under the lock takes it over, a close ends it.
  const auto ours = [&](const Inner& state) {
    return state.sealing.job == job && !state.sealing.stop;
  };
  const auto poison = [](Inner& state, TsdbError e) -> Result<bool> {
    state.failure = e;
    state.wal->abandon();
    return std::unexpected(std::move(e));
  };

  block::SeriesChunks taken;
  std::uint64_t seq = 0;
  {
    // Series made after the first slice are left to the next flush.
    std::uint64_t cursor = 0;
    std::optional<std::uint64_t> limit;
    for (;;) {
      step(SealStep::kCut);
      auto guard = state_.lock();
      Inner& state = *guard;
      if (!ours(state)) return false;
      if (state.failure) return std::unexpected(*state.failure);
      Head& head = state.head;
      if (!limit) limit = head.series().size();
      const std::uint64_t end = std::min<std::uint64_t>(*limit, cursor + slice);
      for (; cursor < end; ++cursor) {
        SeriesEntry* e = head.mutable_entry(cursor);
        if (!e) continue;
        std::vector<SealedChunk> chunks =
            KV_TRY(head.hand_over(*e, boundary, options_.block_span_ms, job));
        if (!chunks.empty()) taken.emplace_back(e->labels, std::move(chunks));
      }
      if (cursor < *limit) continue;
      // A block never holds a sample the log lacks.
      KV_TRY(sync_for_block(state));
      if (!taken.empty()) seq = alloc_block_seq(*fs_, dir_, state);
      break;
    }
  }

  std::optional<block::BlockRef> made;
  std::filesystem::path path;
  if (!taken.empty()) {
    step(SealStep::kWrite);
    path = KV_TRY(block::write_block(*fs_, dir_ / "blocks", seq, 0, taken));
    auto opened = block::Block::open(fs_, path);
    if (!opened) {
      (void)block::remove_block_dir(*fs_, path);
      return std::unexpected(opened.error());
    }
    made = std::move(*opened);
  }

  step(SealStep::kList);
  std::uint64_t snapshot_first = 0;
  std::uint64_t limit = 0;
  {
    auto guard = state_.lock();
    Inner& state = *guard;
    if (!ours(state) || state.failure) {
      // Nobody lists it: it must not come back at open either.
      made.reset();
      if (!path.empty()) (void)block::remove_block_dir(*fs_, path);
      if (!ours(state)) return false;
      return std::unexpected(*state.failure);
    }
    if (made) {
      state.blocks.push_back(std::move(*made));
      compact::sort_blocks(state.blocks);
    }
    state.head.retire_handed(job);
    state.flushed_through = std::max(state.flushed_through, boundary);
    for (auto& series : taken) state.sealed_unreported.push_back(std::move(series));
    KV_TRY(await_log_sync(state));
    if (auto rolled = state.wal->roll(); !rolled) return poison(state, rolled.error());
    snapshot_first = state.wal->seq();
    limit = state.head.series().size();
  }

  // Series made from here on are logged by their appends in the new segments. Idle series go
  // in batches of several slices: a removal filters each postings list they are in once, so one
  // per slice would filter a metric's whole list once per slice. A series waiting for its batch
  // is left out of the snapshot; one that takes a sample meanwhile is logged with the batch.
  const auto log_series = [&](Inner& state, std::span<const std::uint64_t> ids) -> Result<void> {
    wal::Wal& log = *state.wal;
    const auto fail = [&](TsdbError e) -> Result<void> {
      state.failure = e;
      log.abandon();
      return std::unexpected(std::move(e));
    };
    wal::SamplesRecord samples{static_cast<std::int64_t>(now_wall_ms()), {}};
    for (std::uint64_t id : ids) {
      const SeriesEntry* e = state.head.mutable_entry(id);
      if (!e) continue;
      if (auto a = log.append_series(id, e->labels); !a) return fail(a.error());
      std::vector<Sample> kept = KV_TRY(state.head.samples(id, kNoTs, kMaxTs));
      for (const Sample& s : kept) samples.samples.push_back({id, s.ts, s.value});
    }
    if (!samples.samples.empty()) {
      if (auto a = log.append(wal::Record{std::move(samples)}); !a) return fail(a.error());
    }
    return {};
  };
  const std::size_t idle_batch = 8 * slice;
  std::vector<std::uint64_t> idle;
  std::vector<std::uint64_t> live;
  std::vector<std::uint64_t> gone;
  for (std::uint64_t cursor = 0; cursor < limit;) {
    step(SealStep::kSnapshot);
    auto guard = state_.lock();
    Inner& state = *guard;
    if (!ours(state)) return true;
    if (state.failure) return std::unexpected(*state.failure);
    Head& head = state.head;
    const std::uint64_t end = std::min<std::uint64_t>(limit, cursor + slice);
    live.clear();
    for (std::uint64_t id = cursor; id < end; ++id) {
      SeriesEntry* e = head.mutable_entry(id);
      if (!e) continue;
      head.settle(*e);
      (head.is_idle(*e) ? idle : live).push_back(id);
    }
    KV_TRY(log_series(state, live));
    if (idle.size() >= idle_batch || end == limit) {
      live.clear();
      gone.clear();
      for (std::uint64_t id : idle) {
        const SeriesEntry* e = head.mutable_entry(id);
        if (e) (head.is_idle(*e) ? gone : live).push_back(id);
      }
      head.remove(gone);
      KV_TRY(log_series(state, live));
      idle.clear();
    }
    cursor = end;
  }

  step(SealStep::kFinish);
  auto guard = state_.lock();
  Inner& state = *guard;
  if (!ours(state)) return true;
  if (state.failure) return std::unexpected(*state.failure);
  KV_TRY(await_log_sync(state));
  KV_TRY(finish_snapshot(state, boundary, snapshot_first));
  return true;
}

Result<void> Tsdb::flush() {
  {
    auto state = state_.lock();
    // A seal owed or under way is waited for rather than taken over: its steps and this
    // flush's then come in one order whatever the timing.
    seal_cv_.wait(state, [](const Inner& s) {
      return s.sealing.stop ||
             (!s.sealing.busy && (s.failure || s.sealing.wanted <= s.flushed_through));
    });
    if (state->failure) return std::unexpected(*state->failure);
    if (state->head.max_ts() == kNoTs) return {};
    KV_TRY(flush_before(*state, saturate(static_cast<__int128>(state->head.max_ts()) + 1)));
  }
  compact_rounds(std::chrono::seconds(2));
  return {};
}

}  // namespace kvoril_tsdb::store
