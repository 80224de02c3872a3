// Freezing, flush jobs and the write path's trigger; see flush.h.

#include "kvoril_storage/flush.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/merge_writer.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/ttl.h"
#include "kvoril_types/slog.h"

namespace kvoril_storage::engine {

Result<bool> Engine::freeze_expired() {
  if (opts_.ephemeral || mem_.entry_count() == 0 || !ttl_ms_ || opts_.ttl_sweep_secs == 0) {
    return false;
  }
  std::uint64_t now = now_ms();
  std::uint64_t interval = ttl_sweep_interval_ms(opts_.ttl_sweep_secs, ttl_backoff_);
  if (!ttl_sweep_due(now, last_ttl_sweep_ms_, interval)) return false;
  auto oldest = mem_.oldest_stamp();
  if (!oldest) return false;
  std::uint64_t age = now > oldest->physical ? now - oldest->physical : 0;
  if (age <= *ttl_ms_) return false;
  KV_TRY(freeze());
  return true;
}

std::optional<FlushJob> Engine::take_flush_job() {
  if (opts_.ephemeral || frozen_.empty() || frozen_.front().taken) return std::nullopt;
  std::filesystem::path path = next_table_path();
  FrozenMem& oldest = frozen_.front();
  oldest.taken = true;
  return FlushJob{.path = std::move(path),
                  .keyring = opts_.keyring,
                  .memtable = oldest.memtable,
                  .block_bytes = opts_.block_bytes,
                  .block_cache_bytes = opts_.block_cache_bytes,
                  .block_cache = block_cache_,
                  .wal_seq = oldest.wal_seq,
                  .at_rest = opts_.at_rest,
                  .codec = opts_.upper_codec,
                  .fs = opts_.fs};
}

Result<SsTableRef> Engine::build_flush(const FlushJob& job) {
  // Versions come keys ascending, newest first within a key: the first of each key is kept,
  // value or tombstone, and nothing is dropped for age.
  memtable::WeightedRange all = job.memtable->weighted_range(std::nullopt, std::nullopt);
  auto it = all.begin();
  std::optional<ByteView> last_key;
  sstable::EntrySource entries = [&]() -> std::optional<Result<sstable::EntryRef>> {
    for (; it != all.end(); ++it) {
      const auto& [version, ver] = *it;
      if (last_key && memtable::compare_keys(*last_key, version.key) == 0) continue;
      last_key = version.key;
      sstable::EntryRef ref{version.key, version.stamp, ver.value};
      ++it;
      return ref;
    }
    return std::nullopt;
  };
  std::optional<crypto::Kek> kek;
  if (job.at_rest && job.keyring) kek = job.keyring->current();
  sstable::WriteOptions w{.path = job.path,
                          .expected_entries = job.memtable->entry_count(),
                          .block_bytes = job.block_bytes,
                          .codec = job.codec,
                          .kek = std::move(kek),
                          .cache = {job.block_cache_bytes, job.block_cache}};
  return sstable::SsTable::write_stream(job.fs, w, entries);
}

Result<void> Engine::install_flush(FlushJob job, SsTableRef table) {
  bool memtable_waits = std::any_of(frozen_.begin(), frozen_.end(), [&](const FrozenMem& f) {
    return f.wal_seq == job.wal_seq;
  });
  if (!memtable_waits) {
    // The memtable left while the job was out (retain rewrote the engine): the table holds
    // versions that are no longer the engine's, so it is dropped rather than installed.
    table.reset();
    posfile::remove_files(*opts_.fs, {job.path});
    return {};
  }
  l0_.insert(l0_.begin(), table);
  ++flushes_;
  if (auto persisted = persist_manifest(); !persisted) {
    // Back to the state before the install, with the memtable given back so that a later flush
    // retries it. The file stays: a MANIFEST renamed before the failure may already list it.
    l0_.erase(std::find(l0_.begin(), l0_.end(), table));
    --flushes_;
    for (FrozenMem& f : frozen_) {
      if (f.wal_seq == job.wal_seq) f.taken = false;
    }
    return persisted;
  }
  flush_bytes_ += table->file_size();
  if (tables_newest_known_ && table->max_stamp() && *table->max_stamp()) {
    Hlc s = **table->max_stamp();
    if (!tables_newest_ || s > *tables_newest_) tables_newest_ = s;
  }
  auto pos = std::find_if(frozen_.begin(), frozen_.end(),
                          [&](const FrozenMem& f) { return f.wal_seq == job.wal_seq; });
  if (pos == frozen_.end()) return {};
  FrozenMem done = std::move(*pos);
  frozen_.erase(pos);
  // The memtable held every record since the previous freeze, sealed segments in between
  // included: all segments up to its own are now in tables, unless an older memtable still waits.
  // Its records start in the segment after the previous memtable's, which was flushed before it.
  const std::uint64_t first_seq = flushed_seq_ + 1;
  if (frozen_.empty() || frozen_.front().wal_seq > done.wal_seq) {
    flushed_seq_ = std::max(flushed_seq_, done.wal_seq);
  }
  // Records above the applied watermark are still owed their deferred upkeep: their segments
  // must replay after a crash, so they stay until the watermark covers them.
  if (done.max_hlc && applied_watermark_ && *done.max_hlc > *applied_watermark_) {
    held_segments_.emplace_back(first_seq, *done.max_hlc);
    return {};
  }
  // A failed archive leaves the segment in archive_pending, where the release stops.
  (void)archive_segment(done.wal_seq, done.seg_range);
  return release_segments_through(done.wal_seq);
}

void Engine::abandon_flush(const FlushJob& job) {
  for (FrozenMem& f : frozen_) {
    if (f.wal_seq == job.wal_seq) f.taken = false;
  }
  posfile::remove_files(*opts_.fs, {job.path});
}

Result<void> Engine::flush_frozen() {
  while (auto job = take_flush_job()) {
    auto table = build_flush(*job);
    if (!table) {
      abandon_flush(*job);
      return std::unexpected(std::move(table.error()));
    }
    KV_TRY(install_flush(std::move(*job), std::move(*table)));
  }
  return {};
}

Result<void> Engine::flush() {
  if (opts_.ephemeral) return {};
  if (mem_.entry_count() != 0) KV_TRY(freeze());
  KV_TRY(flush_frozen());
  return compact_after_flush();
}

namespace {

bool is_full(const Memtable& mem, const EngineOptions& opts) {
  return !opts.ephemeral && mem.entry_count() != 0 && mem.size() >= opts.flush_threshold_bytes;
}

}  // namespace

std::size_t Engine::self_flush_at() const {
  // Without a driver nobody else flushes: waiting for more frozen memtables would only hold
  // more memory, and delaying the writer would not help.
  return pacing_->has_driver() ? kMaxFrozen : write_controller_.limits().frozen_slowdown;
}

void Engine::compact_in_memory_if_due() {
  if (mem_.size() < compact_in_memory_at_) return;
  // Superseded versions, and the tombstones once more: each is dead itself past its grace. An
  // estimate: a rebuild that keeps more only waits for the memtable to double again.
  const std::uint64_t entries = mem_.entry_count();
  const std::uint64_t keys = mem_.key_count().value_or(entries);
  const std::uint64_t dead = entries - std::min(keys, entries) + mem_.tombstone_count();
  if (dead * 2 < entries) return;
  const std::uint64_t now = now_ms();
  DropRules rules{.bottom = true,
                  .expire_before_ms = std::nullopt,
                  .tombstone_before_ms = cutoff_before(now, tombstone_grace_ms_)};
  if (ttl_ms_) rules.expire_before_ms = cutoff_before(now, *ttl_ms_);
  Memtable kept;
  // Readers that took a moment keep the old store; the newest state is the same but for what
  // a reader could no longer see.
  for (const auto& e : mem_.range_latest(std::nullopt, std::nullopt)) {
    if (is_dropped(rules, e.stamp, !e.ver.is_value())) continue;
    kept.insert(e.key, e.stamp, e.ver);
  }
  mem_ = std::move(kept);
  read_cache_ =
      std::make_unique<cache::ReadCache>(opts_.read_cache_entries, opts_.read_cache_bytes);
  digest_.reset();
  compact_in_memory_at_ = std::max(kCompactInMemoryFrom, 2 * mem_.size());
  ++memory_rebuilds_;
}

Result<void> Engine::make_room_for_write() {
  if (opts_.ephemeral) {
    compact_in_memory_if_due();
    return {};
  }
  if (!is_full(mem_, opts_)) return {};
  if (frozen_.size() < self_flush_at()) {
    auto start = std::chrono::steady_clock::now();
    auto frozen = freeze();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (ms >= 200) {
      kvoril_types::slog::server_log("kvoril: a writer of " + dir_.string() + " took " +
                                     std::to_string(ms) + "ms to freeze the memtable");
    }
    return frozen;
  }
  // Flush what waits before freezing another: a flush that cannot install must not leave a new
  // frozen memtable behind on every write.
  auto start = std::chrono::steady_clock::now();
  auto stopped = [&] {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    write_controller_.note_stopped(static_cast<std::uint64_t>(us.count()));
    // An engine nobody drives flushes this way as a rule; only a driven one falls behind.
    if (us >= std::chrono::milliseconds(200) && pacing_->has_driver()) {
      kvoril_types::slog::server_log("kvoril: writers of " + dir_.string() + " stopped " +
                                     std::to_string(us.count() / 1000) +
                                     "ms flushing by themselves: flushes fall behind");
    }
  };
  if (auto flushed = flush_frozen(); !flushed) {
    stopped();
    return flushed;
  }
  auto done = flush();
  stopped();
  return done;
}

void Engine::delay_write(std::uint64_t bytes) {
  if (opts_.ephemeral) return;
  // Only a driver's flush or compaction relieves the pressure: with none, the writer is not held.
  const bool driven = pacing_->has_driver();
  const std::uint64_t until =
      write_controller_.delay_until(driven ? frozen_.size() : 0, driven ? l0_.size() : 0, bytes);
  if (until != 0) pacing_->owe_until(until);
}

void Engine::after_write() {
  if (auto relieved = make_room_for_write(); !relieved) {
    kvoril_types::slog::server_log("kvoril: flush of " + dir_.string() +
                                   " failed: " + relieved.error().to_string() +
                                   " — the memtable stays active until a flush succeeds");
  }
}

}  // namespace kvoril_storage::engine
