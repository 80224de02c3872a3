// Sample ingest.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>

#include "base/result.h"
#include "kvoril_tsdb/tsdb.h"
#include "kvoril_types/slog.h"

namespace kvoril_tsdb::store {
namespace {

constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kNoHint = std::numeric_limits<std::uint64_t>::max();
// Hints past this many rows would cost more memory than a huge batch saves with them.
constexpr std::size_t kMaxHintedRows = 1 << 16;

std::int64_t after(std::int64_t ts) { return ts == kMaxTs ? kMaxTs : ts + 1; }

std::int64_t span_floor(std::int64_t ts, std::int64_t span) {
  std::int64_t q = ts / span;
  if (ts % span != 0 && ts < 0) q--;
  __int128 v = static_cast<__int128>(q) * span;
  return v < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                      : static_cast<std::int64_t>(v);
}

void take_flushed(AppendOutcome& out, block::SeriesChunks&& flushed) {
  for (auto& s : flushed) out.flushed.push_back(std::move(s));
}

std::int64_t newest_block_ts(const std::vector<block::BlockRef>& blocks) {
  std::int64_t newest = kNoTs;
  for (const auto& b : blocks) newest = std::max(newest, b->max_ts());
  return newest;
}

// Where one series lies in the blocks, in the order their writes override one another.
struct BlockHistory {
  std::vector<std::pair<const block::Block*, const block::BlockSeries*>> pieces;
  std::int64_t last_ts = kNoTs;
};

BlockHistory history_of(const std::vector<block::BlockRef>& blocks, const Labels& labels) {
  BlockHistory h;
  for (const auto& b : blocks) {
    auto at = b->find_series(labels);
    if (!at) continue;
    const block::BlockSeries& s = b->series()[*at];
    if (s.chunks.empty()) continue;
    h.pieces.emplace_back(b.get(), &s);
    for (const block::ChunkRef& c : s.chunks) h.last_ts = std::max(h.last_ts, c.max_ts);
  }
  std::stable_sort(h.pieces.begin(), h.pieces.end(), [](const auto& a, const auto& b) {
    if (a.first->write_seq() != b.first->write_seq())
      return a.first->write_seq() < b.first->write_seq();
    return a.first->seq() < b.first->seq();
  });
  return h;
}

// Chunks one call decoded, so that a run of late rows into one chunk reads it once. Bounded:
// a call touching more chunks than this starts over.
struct DecodedChunks {
  static constexpr std::size_t kMaxChunks = 64;
  std::map<std::pair<const block::Block*, std::uint64_t>, std::vector<Sample>> chunks;
};

// The value the blocks hold for the series at `ts`, as a read would see it.
Result<std::optional<double>> block_value(const BlockHistory& h, std::int64_t ts,
                                          DecodedChunks& cache) {
  std::optional<double> found;
  for (const auto& [b, s] : h.pieces) {
    for (const block::ChunkRef& c : s->chunks) {
      if (c.min_ts > ts || c.max_ts < ts) continue;
      auto at = cache.chunks.find({b, c.offset});
      if (at == cache.chunks.end()) {
        posfile::FileRef file = KV_TRY(b->open_chunks());
        std::vector<Sample> decoded = KV_TRY(block::Block::read_chunk(*file, c.offset, c.length));
        if (cache.chunks.size() >= DecodedChunks::kMaxChunks) cache.chunks.clear();
        at = cache.chunks.emplace(std::make_pair(b, c.offset), std::move(decoded)).first;
      }
      const std::vector<Sample>& decoded = at->second;
      auto hit = std::lower_bound(decoded.begin(), decoded.end(), ts,
                                  [](const Sample& x, std::int64_t t) { return x.ts < t; });
      if (hit != decoded.end() && hit->ts == ts) found = hit->value;
    }
  }
  return found;
}

enum class BlockVerdict { kNone, kRepeat, kRefused };

// A sample at or before the newest block time is judged against what the blocks hold, as the
// head judges its own samples: a series flushed and gone from the head keeps its history, so a
// rewrite of a flushed sample is refused and a sample older than the window is out of order.
Result<BlockVerdict> judge_by_blocks(const BlockHistory& h, std::int64_t head_last,
                                     std::int64_t window, const Sample& sample,
                                     DecodedChunks& cache, std::optional<TsdbError>& refusal) {
  if (h.pieces.empty() || sample.ts > h.last_ts) return BlockVerdict::kNone;
  if (auto held = KV_TRY(block_value(h, sample.ts, cache))) {
    if (std::bit_cast<std::uint64_t>(*held) == std::bit_cast<std::uint64_t>(sample.value))
      return BlockVerdict::kRepeat;
    refusal = TsdbError::duplicate(sample.ts);
    return BlockVerdict::kRefused;
  }
  const std::int64_t last = std::max(head_last, h.last_ts);
  const std::int64_t lower = window < 1 ? last : (last < kNoTs + window ? kNoTs : last - window);
  if (sample.ts <= lower) {
    refusal = TsdbError::out_of_order(sample.ts, last);
    return BlockVerdict::kRefused;
  }
  return BlockVerdict::kNone;
}

}  // namespace

namespace {

// Rows one at a time, each a run of one sample.
struct RowRuns {
  const std::vector<TsRow>& rows;
  mutable Sample one;
  std::size_t size() const { return rows.size(); }
  const Labels& labels(std::size_t i) const { return rows[i].labels; }
  std::span<const Sample> samples(std::size_t i) const {
    one = Sample{rows[i].ts, rows[i].value};
    return {&one, 1};
  }
};

struct SeriesRuns {
  std::span<const SeriesSamples> series;
  std::size_t size() const { return series.size(); }
  const Labels& labels(std::size_t i) const { return series[i].first; }
  std::span<const Sample> samples(std::size_t i) const { return series[i].second; }
};

}  // namespace

Result<AppendOutcome> Tsdb::append_batch_with_flush(const std::vector<TsRow>& rows) {
  auto out = KV_TRY(append_runs(RowRuns{rows, {}}, std::nullopt));
  return std::move(*out);
}

Result<std::optional<AppendOutcome>> Tsdb::append_batch_with_flush_by(
    const std::vector<TsRow>& rows, std::chrono::steady_clock::time_point lock_by) {
  return append_runs(RowRuns{rows, {}}, lock_by);
}

Result<AppendOutcome> Tsdb::append_series_with_flush(std::span<const SeriesSamples> series) {
  auto out = KV_TRY(append_runs(SeriesRuns{series}, std::nullopt));
  return std::move(*out);
}

Result<void> Tsdb::sync_through(wal::WalPoint through, bool even_if_covered) {
  for (;;) {
    {
      auto turn = sync_turn_.lock();
      // A call waits for a sync under way that covers it; one that no sync covers starts its
      // own while fewer than kSyncsAtOnce run, else it waits, and the calls that waited elect
      // one of them whose sync then covers them all.
      for (;;) {
        if (!even_if_covered && through <= turn->synced) return {};
        const bool covered = !even_if_covered && turn->running > 0 && through <= turn->flying;
        if (!covered && turn->running < kSyncsAtOnce) {
          // A quick sync is better waited for and shared: one beside it costs the kernel as
          // much and spares little.
          const auto now = std::chrono::steady_clock::now();
          const auto beside_from = turn->began + kSyncBesideAfter;
          if (turn->running == 0 || even_if_covered || now >= beside_from) break;
          const int running = turn->running;
          sync_done_.wait_for(turn, beside_from - now, [&](const SyncTurn& t) {
            return t.running < running || through <= t.synced || through <= t.flying;
          });
          continue;
        }
        sync_done_.wait(turn);
      }
      turn->running++;
    }
    std::optional<wal::WalPoint> reached;
    bool stood_down = false;
    Result<void> result = lead_sync(through, even_if_covered, reached, stood_down);
    {
      auto turn = sync_turn_.lock();
      turn->running--;
      if (reached && turn->synced < *reached) turn->synced = *reached;
    }
    sync_done_.notify_all();
    if (!stood_down) return result;
  }
}

Result<void> Tsdb::lead_sync(wal::WalPoint through, bool even_if_covered,
                             std::optional<wal::WalPoint>& reached, bool& stood_down) {
  posfile::FileRef file;
  bool own = false;
  std::uint64_t seq = 0;
  std::filesystem::path segment;
  std::uint64_t ticket = 0;
  wal::WalPoint target;
  {
    auto guard = state_.lock();
    Inner& state = *guard;
    // A flush's own sync may have covered this call already.
    if (!even_if_covered && through <= state.wal->committed()) return {};
    if (state.failure) return std::unexpected(*state.failure);
    if (auto written = state.wal->flush(); !written) {
      state.failure = written.error();
      state.wal->abandon();
      return std::unexpected(written.error());
    }
    // Everything logged so far, other calls' records included, goes with this one sync.
    target = state.wal->end();
    seq = state.wal->seq();
    auto turn = sync_turn_.lock();
    // Another call elected meanwhile began a sync that covers this one (if that one has ended,
    // it has yet to mark the log committed: it does so under this lock).
    if (!even_if_covered && through <= turn->flying) {
      stood_down = true;
      return {};
    }
    if (!turn->own_busy) {
      turn->own_busy = own = true;
      file = state.wal->file();
    } else {
      // Spares of a segment the log has left are of no more use.
      std::erase_if(turn->spare, [&](const auto& s) { return s.first != seq; });
      if (!turn->spare.empty()) {
        file = std::move(turn->spare.back().second);
        turn->spare.pop_back();
      } else {
        segment = state.wal->dir() / wal::segment_name(seq);
      }
    }
    if (turn->syncing == 0) turn->began = std::chrono::steady_clock::now();
    turn->syncing++;
    ticket = ++turn->tickets;
    if (turn->flying < target) turn->flying = target;
  }
  // The segment stays in place meanwhile: a flush, which retires segments, waits for this sync.
  if (!file) {
    auto opened = fs_->open(segment, posfile::OpenOptions{.read = true, .write = true});
    if (opened) {
      file = std::move(*opened);
    } else {
      // Without a descriptor of its own, the sync waits its turn on the log's. Each segment's
      // last records are synced by the roll that leaves it, so the log's current one serves.
      {
        auto turn = sync_turn_.lock();
        sync_done_.wait(turn, [](const SyncTurn& t) { return !t.own_busy; });
        turn->own_busy = own = true;
      }
      file = state_.lock()->wal->file();
    }
  }
  auto synced = file->sync_data();
  std::optional<TsdbError> error;
  if (!synced) error = TsdbError::from_storage(synced.error());
  {
    // Published before the store's lock is taken again: a flush holding it waits for this.
    auto turn = sync_turn_.lock();
    turn->syncing--;
    if (own) {
      turn->own_busy = false;
    } else if (static_cast<int>(turn->spare.size()) < kSyncsAtOnce) {
      turn->spare.emplace_back(seq, std::move(file));
    }
    if (error && !turn->failed) turn->failed = error;
    // Outcomes count in the order the syncs began. A sync that began earlier may have been the
    // one told of a write-back error on pages this one's target covers, so this one's success
    // stands only once every earlier one has ended well.
    sync_done_.notify_all();
    sync_done_.wait(turn, [&](const SyncTurn& t) { return t.ended_through + 1 == ticket; });
    if (!error && turn->failed) error = turn->failed;
    turn->ended_through = ticket;
  }
  sync_done_.notify_all();
  auto guard = state_.lock();
  Inner& state = *guard;
  if (error) {
    if (!state.failure) {
      state.failure = error;
      state.wal->abandon();
    }
    return std::unexpected(*state.failure);
  }
  // A failure meanwhile cut the log back to its committed end, which this sync may not cover.
  if (state.failure) {
    if (through <= state.wal->committed()) return {};
    return std::unexpected(*state.failure);
  }
  state.wal->mark_committed_through(target);
  reached = target;
  return {};
}

Result<void> Tsdb::await_log_sync(Inner& state) {
  std::optional<TsdbError> failed;
  {
    auto turn = sync_turn_.lock();
    sync_done_.wait(turn, [](const SyncTurn& t) { return t.syncing == 0; });
    failed = turn->failed;
  }
  // A leader's failed sync poisons the store now, not once it gets the lock back: no sync
  // after it may stand in for the pages it lost.
  if (failed && !state.failure) {
    state.failure = failed;
    state.wal->abandon();
  }
  if (state.failure) return std::unexpected(*state.failure);
  return {};
}

template <class Runs>
Result<std::optional<AppendOutcome>> Tsdb::append_runs(
    const Runs& runs, std::optional<std::chrono::steady_clock::time_point> lock_by) {
  AppendOutcome out;
  wal::WalPoint logged_through;
  // Before a flush: other calls may have logged samples that their syncs have not reached yet,
  // and this call its own; a block must not hold them before they are durable, or a failed
  // sync would report them failed.
  const auto sync_before_flush = [this](Inner& state) { return sync_for_block(state); };
  {
    auto guard = lock_by ? state_.lock_until(*lock_by)
                         : std::optional<base::MutexGuard<Inner>>(state_.lock());
    if (!guard) return std::optional<AppendOutcome>();
    Inner& state = **guard;
    if (state.failure) return std::unexpected(*state.failure);
    const std::int64_t span = options_.block_span_ms;
    const std::int64_t late_window = ooo_window_ms();
    std::vector<std::uint64_t>& new_series = state.pending_series;
    std::vector<wal::WalSample>& accepted = state.pending_samples;
    // Series a failed call created are still owed to the log; samples of a failed call are not.
    accepted.clear();
    accepted.reserve(runs.size());

    // Logs what this call accepted so far. A failure here or in the sync leaves the log behind
    // the head for good, so the store refuses further work until it is reopened.
    auto log_pending = [&]() -> Result<void> {
      wal::Wal& log = *state.wal;
      auto fail = [&](TsdbError e) -> Result<void> {
        state.failure = e;
        log.abandon();
        new_series.clear();
        accepted.clear();
        return std::unexpected(std::move(e));
      };
      for (std::uint64_t id : new_series) {
        const SeriesEntry* e = state.head.mutable_entry(id);
        if (!e) continue;
        if (auto a = log.append_series(id, e->labels); !a) return fail(a.error());
      }
      new_series.clear();
      if (!accepted.empty()) {
        auto a = log.append_samples(static_cast<std::int64_t>(now_wall_ms()), accepted);
        accepted.clear();
        if (!a) return fail(a.error());
      }
      return {};
    };

    std::vector<std::uint64_t>& hints = state.row_hints;
    if (hints.size() < std::min(runs.size(), kMaxHintedRows))
      hints.resize(std::min(runs.size(), kMaxHintedRows), kNoHint);
    auto series_of = [&](const Labels& labels, std::size_t at) -> Result<Head::Created> {
      std::uint64_t hint = at < hints.size() ? hints[at] : kNoHint;
      Head::Created c = KV_TRY(state.head.get_or_create(labels, options_.max_series, hint));
      if (c.created) new_series.push_back(c.id);
      if (at < hints.size()) hints[at] = c.id;
      return c;
    };

    std::int64_t blocks_newest = newest_block_ts(state.blocks);
    DecodedChunks decoded;
    // Rows come one series at a time as often as not: the last history found is tried first.
    std::optional<std::pair<Labels, BlockHistory>> last_history;
    for (std::size_t at = 0; at < runs.size(); ++at) {
      const Labels& labels = runs.labels(at);
      const std::span<const Sample> samples = runs.samples(at);
      if (samples.empty()) continue;
      auto got = series_of(labels, at);
      if (!got) {
        if (got.error().kind() != TsdbError::Kind::SeriesLimit) return std::unexpected(got.error());
        if (out.rejected_series_limit == 0) out.refusals.first_series_limit_ts = samples[0].ts;
        out.rejected_series_limit += samples.size();
        continue;
      }
      const BlockHistory* history = nullptr;
      for (const Sample& sample : samples) {
        Result<void> added;
        BlockVerdict verdict = BlockVerdict::kNone;
        if (sample.ts <= blocks_newest) {
          if (!history) {
            if (!last_history || last_history->first != labels)
              last_history.emplace(labels, history_of(state.blocks, labels));
            history = &last_history->second;
          }
          const SeriesEntry* e = state.head.mutable_entry(got->id);
          std::optional<TsdbError> refusal;
          verdict = KV_TRY(judge_by_blocks(*history, e ? e->last_ts : kNoTs, late_window, sample,
                                           decoded, refusal));
          if (verdict == BlockVerdict::kRepeat) {
            out.appended++;
            continue;
          }
          if (verdict == BlockVerdict::kRefused) added = std::unexpected(std::move(*refusal));
        }
        if (verdict == BlockVerdict::kNone)
          added = state.head.append(got->id, sample.ts, span, late_window, sample.value);
        if (!added && added.error().kind() == TsdbError::Kind::OooBufferFull) {
          // A full flush writes the head's samples into a block, so what this call accepted
          // must be in the log first: a block never holds a sample the log lacks.
          KV_TRY(log_pending());
          KV_TRY(sync_before_flush(state));
          block::SeriesChunks flushed = KV_TRY(flush_before(state, after(state.head.max_ts())));
          take_flushed(out, std::move(flushed));
          blocks_newest = newest_block_ts(state.blocks);
          history = nullptr;
          last_history.reset();
          decoded.chunks.clear();
          got = KV_TRY(series_of(labels, at));
          added = state.head.append(got->id, sample.ts, span, late_window, sample.value);
          if (!added && added.error().kind() == TsdbError::Kind::OooBufferFull)
            added = std::unexpected(TsdbError::out_of_order(sample.ts, sample.ts));
        }
        if (added) {
          accepted.push_back(wal::WalSample{got->id, sample.ts, sample.value});
          note_arrival(state, sample.ts);
          out.appended++;
        } else if (added.error().kind() == TsdbError::Kind::OutOfOrder) {
          if (added.error().is_duplicate()) {
            if (out.refusals.duplicate++ == 0) out.refusals.first_duplicate_ts = sample.ts;
          } else if (out.rejected_out_of_order == out.refusals.duplicate) {
            out.refusals.first_out_of_order_ts = sample.ts;
          }
          out.rejected_out_of_order++;
        } else {
          return std::unexpected(added.error());
        }
      }
    }

    KV_TRY(log_pending());
    if (!options_.sync_wal) state.wal->mark_committed();
    logged_through = state.wal->end();
  }
  // An empty call syncs all the same: what earlier calls logged is durable once it returns.
  if (options_.sync_wal) KV_TRY(sync_through(logged_through, runs.size() == 0));
  bool flushed_here = false;
  {
    auto guard = state_.lock();
    Inner& state = *guard;
    state.samples_appended += out.appended;
    state.samples_rejected += out.rejected_out_of_order + out.rejected_series_limit;
    // Another call's failure since this one's sync leaves the flushes to a reopened store.
    if (state.failure) return out;
    const std::int64_t span = options_.block_span_ms;

    // The samples are durable from here: a failed flush must not report them as failed (a
    // caller would send them again). It is logged and counted; the head keeps what the flush
    // could not write, and the next flush, which finds the boundary still ahead, tries again.
    auto flush_done = [&](std::int64_t boundary) {
      if (!sync_before_flush(state)) return false;
      auto flushed = flush_before(state, boundary);
      if (flushed) {
        take_flushed(out, std::move(*flushed));
        return true;
      }
      state.flush_errors++;
      state.maintenance_errors++;
      kvoril_types::slog::server_log(fmt::format(
          "kvoril: TS flush of {} failed after an append was logged: {} — the samples stay in "
          "the head and the next flush retries",
          dir_.string(), flushed.error().to_string()));
      out.flush_error = std::move(flushed.error());
      return false;
    };
    // Crossing a span boundary only asks the seal thread: walking every series is no work for
    // the call that happens to cross it. Over the memory budget the flush is this call's.
    std::int64_t newest = state.head.max_ts();
    if (newest != kNoTs) request_seal(state, span_floor(newest, span));
    if (options_.head_memory_budget != 0 && state.head.max_ts() != kNoTs &&
        state.head.estimated_bytes() > options_.head_memory_budget) {
      flush_done(after(state.head.max_ts()));
    }
    flushed_here = !out.flushed.empty();
    // What the seal thread wrote since, for the caller's rollups; it compacts after it itself.
    for (auto& series : state.sealed_unreported) out.flushed.push_back(std::move(series));
    state.sealed_unreported.clear();
  }
  if (flushed_here) compact_rounds(std::chrono::seconds(2));
  return out;
}

Result<AppendCounts> Tsdb::append_batch(const std::vector<TsRow>& rows) {
  AppendOutcome o = KV_TRY(append_batch_with_flush(rows));
  return AppendCounts{o.appended, o.rejected_out_of_order, o.rejected_series_limit, o.refusals};
}

}  // namespace kvoril_tsdb::store
