#pragma once
// The log-structured merge store of one table or side table.
//
// Storage directory (the path given to open, created 0700):
//   wal.log                 the active write-ahead log
//   wal.log.seg.NNNNNN      closed log segments, until a flush puts their records into a table
//                           (and the applied watermark, once set, covers them)
//   sst/                    sorted tables NNNNNNNNNNNNNNNNNNNN.sst (20 digits) with their
//                           ".stamps" sidecars, and MANIFEST, the list of live tables
//   wal.ephemeral           the log of a memory-only engine: unlinked at once after creation
//
// Sources of data, newest first: the active memtable, the frozen memtables (newest first), the
// level-0 tables (newest first, overlapping) and levels 1, 2, ..., each a run of tables in key
// order that never overlap, so a key has at most one table per level (compaction.h). Every read, point or range, takes
// for each key the version with the greatest stamp over all of them, so an older replicated write
// never shadows a newer flushed one.
//
// Access: writes, freezes and table-set changes need the engine exclusively (the owner's database
// lock); reads need it shared. Merge and scan iterators need it shared only while they are made:
// they hold shares of the memtable maps and tables they read, and then live on without it.
// The clock, the log's sync handle, the read cache and the block cache lock themselves, so shared
// readers and group-commit syncers run side by side. The engine starts no threads.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvoril_storage/arrival_log.h"
#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/digest.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/key_tags.h"
#include "kvoril_storage/kway_merge.h"
#include "kvoril_storage/memtable.h"
#include "kvoril_storage/merge_iter.h"
#include "kvoril_storage/options.h"
#include "kvoril_storage/read_cache.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/wal.h"
#include "kvoril_storage/write_controller.h"

namespace kvoril_storage::sstable {
class SsTable;
using SsTableRef = std::shared_ptr<SsTable>;
}  // namespace kvoril_storage::sstable

namespace kvoril_storage::wal_archive {
class WalArchive;
}  // namespace kvoril_storage::wal_archive

namespace kvoril_storage::engine {

struct FlushJob;    // flush.h
struct CompactJob;  // compaction.h
struct CompactOutput;  // compaction.h
struct JobTicket;   // compaction.h

using memtable::Memtable;
using sstable::SsTableRef;

// A frozen memtable waiting for its flush, with the log segment its freeze closed.
struct FrozenMem {
  std::optional<Hlc> max_hlc;                  // absent for an empty memtable
  std::optional<wal::StampRange> seg_range;    // absent for a segment without records
  std::shared_ptr<const Memtable> memtable;    // never modified again
  std::uint64_t wal_seq = 0;
  bool taken = false;                          // a flush job for it is under way
};

// A point read's answer: the newest version of a key, value or tombstone.
struct Versioned {
  Hlc stamp;
  Ver ver;
  friend bool operator==(const Versioned&, const Versioned&) = default;
};

// A logged write not yet known to be on disk. sync() makes it durable; callers collect these,
// release their locks and sync the last one of each log.
struct PendingCommit {
  wal::WalSyncRef handle;
  wal::WalCommit commit;
  Result<void> sync() const { return handle->sync_through(commit); }
};

// What put_deferred gives back: the stamp it wrote with, and the commit to make durable.
struct DeferredPut {
  Hlc stamp;
  PendingCommit pending;
};

// One change of a batch: a put (value given) or a delete of the key.
struct BatchOp {
  Bytes key;
  std::optional<Bytes> value;
};

// A batch op over bytes the caller keeps alive for the call.
struct BatchOpView {
  ByteView key;
  std::optional<ByteView> value;
};

// What write_batch gives back: the stamp of each op, in order, and the commit to make durable.
struct BatchWrite {
  std::vector<Hlc> stamps;
  PendingCommit pending;
};

struct LivePair {
  Bytes key;
  Bytes value;
  friend bool operator==(const LivePair&, const LivePair&) = default;
};

using VersionedEntry = MergeEntry<Bytes>;

struct StampEntry {
  Bytes key;
  Hlc stamp;
  bool live = false;  // false: the newest version is a tombstone
  friend bool operator==(const StampEntry&, const StampEntry&) = default;
};

// One live key of a lazy range scan; the value is a slice of a cached block where it can be.
struct LiveItem {
  Bytes key;
  Hlc stamp;
  SharedBytes value;
};

// One live key of a lazy range scan as views, valid until the scan's next step.
struct LiveView {
  ByteView key;
  Hlc stamp;
  ByteView value;
};

// One key of a purge: its versions at or below `through` go.
struct PurgeKey {
  Bytes key;
  Hlc through;
  friend bool operator==(const PurgeKey&, const PurgeKey&) = default;
};

class Engine;
struct KeyStats;         // counts.h
struct PartitionPoints;  // counts.h
struct EngineStats;      // stats.h
struct KeyHash;          // retain.h
struct KeyEq;            // retain.h

// The TTL rule: a version whose stamp has this physical part is expired when it is more than
// ttl_ms older than now (a stamp from the future is never expired).
inline bool is_past_ttl(std::uint64_t ttl_ms, std::uint64_t now_ms, std::uint64_t physical) {
  std::uint64_t age = now_ms > physical ? now_ms - physical : 0;
  return age > ttl_ms;
}

// The live, unexpired keys of a range, ascending, read lazily. A snapshot of the engine as it was
// made: it holds shares of the memtables and tables it reads, the engine's TTL of that moment and
// its clock, so it needs no access to the engine while it lives.
class ScanRangeIter {
 public:
  ScanRangeIter(ViewMerge merge, std::optional<std::uint64_t> ttl_ms, hlc::WallClock wall)
      : merge_(std::move(merge)), ttl_ms_(ttl_ms), wall_(std::move(wall)) {}
  // A range only one source can hold is read from it directly; `view` is that source.
  ScanRangeIter(MergeSourcePtr<SharedBytes> single, ViewSource* view,
                std::optional<std::uint64_t> ttl_ms, hlc::WallClock wall)
      : merge_({}), single_(std::move(single)), view_(view), ttl_ms_(ttl_ms),
        wall_(std::move(wall)) {}
  // The next live key, a source error, or nothing at the end.
  std::optional<Result<LiveItem>> next();
  // The same as next, as views valid until the next call of either: a caller that keeps neither
  // key nor value copies nothing per key.
  std::optional<Result<LiveView>> next_view();
  // The next live keys as views, in order, valid until the next call of any of the three: the
  // entries next_view would yield one by one, several at a time where they come from one block
  // or memtable (so a scan crosses the source layers once per batch). Empty only at the end. An
  // error after some keys ends the batch and comes on the next call.
  Result<std::span<const LiveView>> next_views();

 private:
  // Entries a batch asks its source for.
  static constexpr std::size_t kBatch = 64;

  ViewMerge merge_;
  MergeSourcePtr<SharedBytes> single_;
  ViewSource* view_ = nullptr;
  std::optional<LiveItem> held_;
  std::optional<std::uint64_t> ttl_ms_;
  hlc::WallClock wall_;
  std::vector<SourceView> batch_;
  std::vector<LiveView> live_;
};

// A write whose stamp is older than this on arrival counts as late (Engine::late_writes).
inline constexpr std::uint64_t kLateWriteMs = 30000;

class Engine {
 public:
  // An ephemeral memtable smaller than this is never rebuilt for what it could drop.
  static constexpr std::uint64_t kCompactInMemoryFrom = std::uint64_t{4} << 20;

  // Opens or creates the engine in `dir`, replaying its log; see engine.cc for the order.
  static Result<std::unique_ptr<Engine>> open_with_options(const std::filesystem::path& dir,
                                                           EngineOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- Write path (exclusive access) ----

  // Logs the write (no value: delete), applies it to the active memtable and drops the key's
  // read-cache entry. Does not wait for durability. Keys and values must be shorter than 2^32.
  Result<wal::WalCommit> append_buffered(ByteView key, Hlc stamp, std::optional<Bytes> value);
  // Stamps with the engine's clock, above the key's newest version whatever its source, and
  // appends; returns the stamp and the commit to sync later.
  Result<DeferredPut> put_deferred(ByteView key, Bytes value);
  // Stamps as put_deferred does, appends a delete and returns once it is durable.
  Result<Hlc> delete_key(ByteView key);
  // Stamps every op as put_deferred does (a key given twice: the later op wins) and logs them
  // with one write; after a crash the log holds all of them or none. Nothing is applied when
  // any op is refused. Does not wait for durability.
  Result<BatchWrite> write_batch(std::vector<BatchOp> ops);
  // As write_batch, over borrowed bytes.
  Result<BatchWrite> write_batch(std::span<const BatchOpView> ops);
  // As write_batch, under the stamps given, one per op (a journaled commit's, each above its
  // key's newest version); the clock observes them.
  Result<PendingCommit> write_batch_at(std::vector<BatchOp> ops, const std::vector<Hlc>& stamps);

  // ---- Point reads (shared access) ----

  // The key's newest version over every source, tombstones included.
  Result<std::optional<Versioned>> get_versioned(ByteView key) const;
  // The newest version's value; none for a tombstone or an expired value.
  Result<std::optional<Bytes>> get(ByteView key) const;
  // As get, from the tables only (no memtables, no cache).
  Result<std::optional<Bytes>> get_flushed(ByteView key) const;
  // Whether get would give a value, without copying it and without the read cache (neither read
  // nor filled) or the lookup-miss count: for a writer that only asks which of its keys it
  // replaces, and would otherwise fill the cache with answers its write drops again.
  Result<bool> holds_value(ByteView key) const;
  // Whether a version whose stamp has this physical part is older than the engine's TTL.
  bool is_expired(std::uint64_t physical) const;

  // Every value the key byte at KeyTagSummary::kOffset may take in a key the engine holds, tables
  // and memtables, deleted keys included. A key is noted before it becomes readable.
  KeyTagSummary::Bits key_tags() const { return key_tags_.bits(); }

  // ---- Snapshot (shared access to take, none to read) ----

  // The engine as it is now: the active memtable at its current sequence number, the frozen
  // memtables, the level-0 and level lists, the TTL and the wall clock. The copy answers point
  // reads, merges, scans and counts as of this call, while this engine takes writes, freezes,
  // flushes and compactions; it holds shares of what it reads, so tables it names wait for it
  // before their files go. It has no log, no read cache and takes no writes: use it const.
  std::unique_ptr<Engine> snapshot() const;
  bool is_snapshot() const { return is_snapshot_; }

  // ---- Merged iteration and scans (shared access) ----
  // Making a merge or scan iterator needs shared access; the iterator is a snapshot of the
  // engine at that moment and needs none while it is drained.

  // Every key's newest version, ascending, tombstones included, no TTL applied.
  KWayMerge merged_iter() const;
  // Live unexpired keys with start <= key < end (absent bounds open), ascending, lazily.
  ScanRangeIter scan_range_iter(std::optional<ByteView> start, std::optional<ByteView> end) const;
  Result<std::vector<LivePair>> scan() const;
  Result<std::vector<LivePair>> scan_range(std::optional<ByteView> start,
                                           std::optional<ByteView> end) const;
  Result<std::vector<VersionedEntry>> scan_versioned_range(std::optional<ByteView> start,
                                                           std::optional<ByteView> end,
                                                           std::size_t limit) const;
  Result<std::vector<VersionedEntry>> scan_versioned_page(std::optional<ByteView> after,
                                                          std::size_t limit) const;
  Result<std::vector<VersionedEntry>> scan_versioned_with_tombstones() const;
  Result<std::vector<StampEntry>> scan_stamps_page(std::optional<ByteView> after,
                                                   std::size_t limit) const;
  Result<std::vector<StampEntry>> scan_stamps_page_desc(std::optional<ByteView> before,
                                                        std::size_t limit) const;

  // ---- Counts, statistics and partition points (shared access; counts.h, stats.h) ----

  Result<std::uint64_t> count_range(std::optional<ByteView> start,
                                    std::optional<ByteView> end) const;
  Result<std::uint64_t> count_range_at_most(std::optional<ByteView> start,
                                            std::optional<ByteView> end,
                                            std::uint64_t cap) const;
  Result<KeyStats> key_stats() const;
  KeyStats key_stats_fast() const;
  EngineStats stats() const;
  PartitionPoints scan_partition_points(std::optional<ByteView> start,
                                        std::optional<ByteView> end, std::uint64_t parts) const;

  // ---- Content digest build and past states (digest_build.h) ----

  // Folds the next page of a building digest (exclusive access); true once nothing is left.
  Result<bool> digest_build_page(std::size_t page_size);
  std::optional<DigestBuckets> content_digest_as_of(Hlc at) const;

  // ---- Retain and key rotation (exclusive access; retain.h, kek_rotation.h) ----

  Result<std::uint64_t> retain(const std::unordered_set<Bytes, KeyHash, KeyEq>& keys);
  // Drops each key whose newest version is at or below its stamp from every source, leaving no
  // tombstone and moving no stamp (purge.h). Logged and synced before anything changes, so that
  // an open after a crash honours it. Returns how many keys went.
  Result<std::uint64_t> purge(const std::vector<PurgeKey>& keys);
  Result<std::uint64_t> rewrap_stale(std::uint64_t budget);
  std::uint64_t kek_stale_files() const;

  // ---- Tables and memtables ----

  // Rewrites sst/MANIFEST crash-safely from the current table lists.
  Result<void> persist_manifest() const;
  // Reserves the path of the next table file.
  std::filesystem::path next_table_path();
  // Closes the active memtable: the log rotates into segment next_wal_seq and the memtable moves
  // to the end of the frozen list, still readable. The segment number is used up even when the
  // rotation fails; the memtable then stays active.
  Result<void> freeze();

  // ---- Flush, compaction, TTL sweep, block migration and WAL archive upkeep ----
  // Defined in flush.cc, compaction.cc, ttl.cc and archive_upkeep.cc; documented in their headers.
  Result<bool> freeze_expired();
  std::optional<FlushJob> take_flush_job();
  static Result<SsTableRef> build_flush(const FlushJob& job);
  Result<void> install_flush(FlushJob job, SsTableRef table);
  void abandon_flush(const FlushJob& job);
  Result<void> flush();
  std::optional<CompactJob> take_compact_job();
  static Result<CompactOutput> build_compact(const CompactJob& job);
  Result<bool> install_compact(CompactJob job, std::vector<SsTableRef> tables,
                               std::uint64_t dropped);
  Result<bool> install_compact(CompactJob job, SsTableRef table, std::uint64_t dropped);
  // While set, files of tables that left the table set are handed out by take_removals instead
  // of deleted in place: deleting a large table can take hundreds of milliseconds, which a
  // background driver spends after it has let the engine go. What is never taken is deleted
  // when the setting ends or the engine closes.
  void set_deferred_removal(bool on);
  std::vector<std::filesystem::path> take_removals();
  std::optional<CompactJob> take_ttl_compact_job();
  std::optional<CompactJob> take_block_migrate_job();
  bool archive_segment(std::uint64_t seq, std::optional<wal::StampRange> range);
  std::uint64_t archive_catch_up();
  std::uint64_t sweep_archive();
  Result<bool> seal_if_archive_lagging();
  // The write path's check of a full memtable, before and after each append (flush.cc).
  Result<void> make_room_for_write();
  // An ephemeral engine never flushes or compacts, so its memtable would keep every version and
  // tombstone its writes ever made. Once it has doubled since the last time and about half of it
  // is dead, it is rebuilt as a bottom compaction rewrites a table: each key's newest version,
  // without tombstones past their grace or entries past the TTL (flush.cc).
  void compact_in_memory_if_due();
  void after_write();
  // Charges the write's share of the delayed rate to the owner's pacing while flushes or
  // compactions lag on a background driver (write_controller.h); a no-op otherwise.
  void delay_write(std::uint64_t bytes);
  // Frozen memtables from which a full memtable is flushed by its writer instead of frozen.
  std::size_t self_flush_at() const;
  const WriteController& write_controller() const { return write_controller_; }
  const WritePacingRef& write_pacing() const { return pacing_; }

  // ---- State ----

  const std::filesystem::path& dir() const { return dir_; }
  // Unique among the engines this process opened: a job taken from one engine is never
  // finished against another opened later on the same directory.
  std::uint64_t incarnation() const { return incarnation_; }
  const EngineOptions& options() const { return opts_; }
  HlcClock& clock() const { return clock_; }
  // Wall-clock milliseconds from the engine's one clock (options' wall_clock).
  std::uint64_t now_ms() const { return clock_.wall_ms(); }
  wal::Wal& wal() { return *wal_; }
  // The log's current group-commit handle.
  wal::WalSyncRef wal_sync() const { return wal_->sync(); }
  // A commit of append_buffered with the handle to sync it through.
  PendingCommit pending(wal::WalCommit commit) const { return {wal_->sync(), commit}; }
  // Times an ephemeral engine rebuilt its memtable without what it could drop.
  std::uint64_t memory_rebuilds() const { return memory_rebuilds_; }
  const Memtable& memtable() const { return mem_; }
  const std::vector<FrozenMem>& frozen() const { return frozen_; }
  const std::vector<SsTableRef>& l0() const { return l0_; }
  // The tables of levels 1, 2, ... in that order, each level's in key order.
  const std::vector<SsTableRef>& levels() const { return levels_; }
  // Level i + 1's tables (index 0 holds level 1), in key order, no two overlapping.
  const std::vector<std::vector<SsTableRef>>& level_tables() const { return tree_; }
  const sstable::BlockCacheRef& block_cache() const { return block_cache_; }
  cache::ReadCache& read_cache() const { return *read_cache_; }
  std::optional<std::uint64_t> ttl_ms() const { return ttl_ms_; }
  void set_ttl_ms(std::optional<std::uint64_t> ttl) { ttl_ms_ = ttl; }
  std::optional<ContentDigest>& digest() { return digest_; }
  std::uint64_t next_wal_seq() const { return next_wal_seq_; }
  std::uint64_t next_table_seq() const { return next_table_seq_; }
  std::uint64_t writes() const { return arrivals_.count(); }
  // The writes counted by writes(), with the lowest stamp wall ms of those after a count.
  const ArrivalLog& arrivals() const { return arrivals_; }
  // Writes applied since the open whose stamp was already kLateWriteMs old on arrival (a hint
  // replay, a repair, a drain): a reader that follows the table by stamp time misses them.
  std::uint64_t late_writes() const { return late_writes_; }
  std::uint64_t lookup_misses() const { return lookup_misses_.load(std::memory_order_relaxed); }
  std::uint64_t last_freeze_ms() const { return last_freeze_ms_; }
  bool is_ephemeral() const { return opts_.ephemeral; }
  std::uint64_t flushes() const { return flushes_; }
  std::uint64_t flush_bytes() const { return flush_bytes_; }
  std::uint64_t compactions() const { return compactions_; }
  std::uint64_t compaction_bytes() const { return compaction_bytes_; }
  // Bytes written by compactions, by the level they wrote to (index 0: level 1).
  const std::vector<std::uint64_t>& compaction_bytes_by_level() const {
    return compaction_bytes_by_level_;
  }
  std::uint32_t ttl_backoff() const { return ttl_backoff_; }
  std::uint64_t last_ttl_sweep_ms() const { return last_ttl_sweep_ms_; }
  std::uint64_t tombstone_grace_ms() const { return tombstone_grace_ms_; }
  void set_tombstone_grace_ms(std::uint64_t ms) { tombstone_grace_ms_ = ms; }
  // The stamp through which the owner has applied the deferred upkeep of this engine's writes;
  // unset until the owner first sets it, and only ever raised. A flushed memtable's log segments
  // are deleted only once every one of them up to it holds no stamp above it (flush.cc).
  std::optional<Hlc> applied_watermark() const { return applied_watermark_; }
  void raise_applied_watermark(Hlc stamp) {
    if (!applied_watermark_ || *applied_watermark_ < stamp) applied_watermark_ = stamp;
  }
  // Flushed segments kept because their newest stamp is above the applied watermark.
  const std::vector<std::pair<std::uint64_t, Hlc>>& held_segments() const {
    return held_segments_;
  }
  // The smallest stamp of a record in a closed log segment still on disk, none when there is
  // none. The next open replays those records, tombstones included, into the memtable.
  std::optional<Hlc> oldest_segment_stamp() const;
  const std::vector<std::pair<std::uint64_t, wal::StampRange>>& archive_pending() const {
    return archive_pending_;
  }
  std::uint64_t archived_segments() const { return archived_segments_; }
  std::uint64_t archived_bytes() const { return archived_bytes_; }

 private:
  Engine(std::filesystem::path dir, EngineOptions opts);

  // Tables newest first: level 0, then levels 1, 2, ...
  template <class F>
  void for_each_table(F&& f) const {
    for (const auto& t : l0_) f(t);
    for (const auto& t : levels_) f(t);
  }
  // The tables that may hold `key`: every level-0 table, then at most one table per level.
  template <class F>
  void for_each_table_for_key(ByteView key, F&& f) const {
    for (const auto& t : l0_) f(t);
    for (const auto& level : tree_) {
      auto it = std::upper_bound(level.begin(), level.end(), key,
                                 [](ByteView k, const SsTableRef& t) {
                                   auto first = t->smallest_key();
                                   return first && memtable::compare_keys(k, *first) < 0;
                                 });
      if (it != level.begin()) f(*(it - 1));
    }
  }
  // One merge source per level-0 table, then one per level over its tables (level_source).
  template <class B, class Make>
  void for_each_run(std::optional<ByteView> start, std::optional<ByteView> end,
                    std::vector<MergeSourcePtr<B>>& sources, Make make) const {
    for (const auto& t : l0_) sources.push_back(make(t));
    for (const auto& level : tree_) {
      if (level.size() == 1) sources.push_back(make(level.front()));
      if (level.size() < 2) continue;
      sources.push_back(level_source<B>(std::vector<TablePtr>(level.begin(), level.end()), start,
                                        end, TableSourceMaker<B>(make)));
    }
  }
  template <class B, class Make>
  void for_each_run_desc(std::optional<ByteView> before, std::vector<MergeSourcePtr<B>>& sources,
                         Make make) const {
    for (const auto& t : l0_) sources.push_back(make(t));
    for (const auto& level : tree_) {
      if (level.size() == 1) sources.push_back(make(level.front()));
      if (level.size() < 2) continue;
      sources.push_back(level_source_desc<B>(std::vector<TablePtr>(level.begin(), level.end()),
                                             before, TableSourceMaker<B>(make)));
    }
  }
  // Replaces the deeper levels (trailing empty levels dropped) and their flat list.
  void set_levels(std::vector<std::vector<SsTableRef>> tree);
  // Places tables read from a MANIFEST: a level whose tables overlap, or whose range cannot be
  // read, gives those tables to level 0, where overlap is allowed.
  void place_loaded(std::vector<SsTableRef> l0, std::vector<SsTableRef> levels,
                    const std::vector<std::uint64_t>& level_numbers);
  // Tables that left the table set wait here until no iterator, snapshot or job holds them;
  // then their files go. Only the engine deletes them, and only while it is open: a handle that
  // outlives the engine leaves its file to the next open, which removes unlisted tables.
  void retire(const std::vector<SsTableRef>& tables);
  void remove_retired();
  // Whether a local write stamped `stamp` sorts above every version the engine holds.
  bool is_above_every_source(Hlc stamp);
  // The tables' newest version of a key, or none. Tables known to hold only stamps below
  // `floor` are not read (their answer could not win over a version stamped `floor`).
  Result<std::optional<Versioned>> table_version(ByteView key,
                                                 std::optional<Hlc> floor = std::nullopt) const;
  // get_versioned; with `is_kept` false the read cache is left out and no miss is counted.
  Result<std::optional<Versioned>> newest_version(ByteView key, bool is_kept) const;
  void fold_into_digest(ByteView key, Hlc stamp, bool live);
  // A stamp from the clock, raised above the key's newest version when the clock is behind it.
  Result<Hlc> local_stamp(ByteView key);
  // Logs a batch under its stamps with one write, then applies it.
  Result<PendingCommit> log_batch(std::span<const BatchOpView> ops, const std::vector<Hlc>& stamps);

  static std::uint64_t next_incarnation() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::filesystem::path dir_;
  bool is_snapshot_ = false;
  const std::uint64_t incarnation_ = next_incarnation();
  EngineOptions opts_;
  Memtable mem_;
  std::optional<std::uint64_t> ttl_ms_;
  std::unique_ptr<wal::Wal> wal_;
  std::vector<FrozenMem> frozen_;
  std::vector<std::pair<std::uint64_t, wal::StampRange>> archive_pending_;
  std::vector<SsTableRef> l0_;
  std::vector<SsTableRef> levels_;  // tree_ flattened
  std::vector<std::vector<SsTableRef>> tree_;
  // Per level: the last key of the table its last compaction took, so the next takes the one
  // after it and every part of the key space gets its turn.
  std::vector<Bytes> compact_cursor_;
  std::vector<std::pair<std::weak_ptr<const sstable::SsTable>, std::filesystem::path>> retired_;
  bool defer_removals_ = false;
  std::vector<std::filesystem::path> removals_;
  // Jobs out for build; their inputs are not offered again while they live.
  std::vector<std::weak_ptr<const JobTicket>> tickets_;
  // The greatest stamp any table holds, once known (learnt lazily after open).
  std::optional<Hlc> tables_newest_;
  bool tables_newest_known_ = false;
  std::unique_ptr<cache::ReadCache> read_cache_;
  std::unique_ptr<wal_archive::WalArchive> archive_;
  std::optional<ContentDigest> digest_;
  sstable::BlockCacheRef block_cache_;
  std::uint64_t next_wal_seq_ = 1;
  std::uint64_t archived_segments_ = 0;
  std::uint64_t archived_bytes_ = 0;
  std::uint64_t last_freeze_ms_ = 0;
  std::uint64_t last_archive_sweep_ms_ = 0;
  ArrivalLog arrivals_;
  std::uint64_t late_writes_ = 0;
  mutable HlcClock clock_;
  std::uint64_t last_ttl_sweep_ms_ = 0;
  std::uint64_t tombstone_grace_ms_ = 0;
  // The memtable size at which an ephemeral engine next looks at what it could drop.
  std::uint64_t compact_in_memory_at_ = kCompactInMemoryFrom;
  std::uint64_t memory_rebuilds_ = 0;
  std::uint64_t next_table_seq_ = 0;
  std::uint64_t compactions_ = 0;
  std::uint64_t compaction_bytes_ = 0;
  std::vector<std::uint64_t> compaction_bytes_by_level_;
  std::uint64_t flushes_ = 0;
  WritePacingRef pacing_;
  WriteController write_controller_;
  mutable std::atomic<std::uint64_t> lookup_misses_{0};
  std::optional<Hlc> applied_watermark_;
  // (first segment number of a flushed memtable's records, its newest stamp), ascending.
  std::vector<std::pair<std::uint64_t, Hlc>> held_segments_;
  std::uint32_t ttl_backoff_ = 0;
  // Every record of the segments numbered up to it is in an installed table (flush.cc).
  std::uint64_t flushed_seq_ = 0;
  std::uint64_t flush_bytes_ = 0;  // bytes of the tables written by flushes
  // Segment number to the smallest stamp of its records, for the closed segments on disk. The
  // segments found at open are noted under the highest of them: deletion goes by prefix.
  std::map<std::uint64_t, Hlc> segment_oldest_;
  // Keys reach the engine only through the log's appends, replay at open and the tables named
  // at open; flushes, compactions, purges and retains rewrite keys already noted.
  KeyTagSummary key_tags_;

  // Streams every key's newest version that `drop` does not take into one new table (none when
  // nothing is left); installs nothing. A writer error removes the partial file.
  struct Survivors {
    std::uint64_t removed = 0;
    SsTableRef table;
  };
  Result<Survivors> write_survivors(const std::function<bool(const VersionedEntry&)>& drop);
  // The memory-only form: the survivors become the active memtable.
  Result<std::uint64_t> keep_survivors_in_memory(
      const std::function<bool(const VersionedEntry&)>& drop);
  // Makes `table` (if any) the only table and empties the memtables, the read cache and the
  // digest; returns the tables it replaced, for retire once the MANIFEST no longer names them.
  std::vector<SsTableRef> install_survivors(SsTableRef table);
  // At open: the tables of a purge that never replaced them are rewritten without its keys'
  // versions at or below its stamps; the replayed memtable and the log stay as they are.
  Result<void> finish_purges_at_open(const std::vector<PurgeKey>& keys);

  Result<void> flush_frozen();
  Result<void> compact_after_flush();
  Result<void> release_segments_through(std::uint64_t bound);
  // Closes the active log into segment `number`, noting the smallest stamp it holds.
  Result<std::optional<wal::StampRange>> rotate_log(std::uint64_t number);
};

}  // namespace kvoril_storage::engine
