#pragma once
// The series store of one time-series table: an in-memory head protected by its own WAL, and
// immutable blocks on disk.
//
// Directory D:
//   D/blocks/b-{:08}      one block per sequence number (block.h)
//   D/blocks/tmp-b-{:08}  a block being written; deleted at open
//   D/wal/{:08}.wal       WAL segments (wal.h)
//   D/wal/watermark       one line "B S": the last flush boundary B and the first segment S of
//                         the snapshot that flush wrote. Replay skips samples below B only in
//                         segments below S. Written crash-safely after the snapshot is synced.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_storage/arrival_log.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_tsdb/block.h"
#include "kvoril_tsdb/head.h"
#include "kvoril_tsdb/matcher.h"
#include "kvoril_tsdb/series_reads.h"
#include "kvoril_tsdb/summary.h"
#include "kvoril_tsdb/wal.h"

namespace kvoril_tsdb::store {

namespace posfile = kvoril_storage::posfile;

inline constexpr const char* kWatermarkFile = "watermark";
// A merge that leaves more blocks than this compacts afterwards, for at most the budget.
inline constexpr std::size_t kMergeCompactionBlocks = 64;
inline constexpr std::chrono::milliseconds kMergeCompactionBudget{500};
// How long series deletion waits for readers of a replaced block before removing its files.
inline constexpr std::chrono::seconds kReaderGrace{5};

struct TsdbOptions {
  std::optional<std::int64_t> retention_ms;
  std::optional<std::filesystem::path> wal_archive_dir;
  std::uint64_t head_memory_budget = 0;  // bytes; 0 disables the check
  std::int64_t block_span_ms = 7'200'000;
  std::uint64_t max_series = 1'000'000;
  std::int64_t ooo_window_ms = 0;
  std::uint64_t wal_archive_retention_secs = 0;  // 0 keeps archived segments forever
  bool sync_wal = true;
  // Series a background seal walks per hold of the lock.
  std::size_t seal_slice = 4096;
};

struct TsdbStats {
  std::uint64_t series = 0;
  std::uint64_t blocks = 0;
  std::uint64_t samples_appended = 0;
  std::uint64_t samples_rejected = 0;
  std::uint64_t disk_bytes = 0;
  // Failed compaction steps, and failed flushes of appends that were already done.
  std::uint64_t maintenance_errors = 0;
  // Of those, the flushes: each one's samples stayed in the head for the next flush.
  std::uint64_t flush_errors = 0;
  // Postings elements the head's removals of idle series looked at.
  std::uint64_t postings_visited = 0;
};

// The state behind the "tsdb lock".
struct Inner {
  Head head;
  std::unique_ptr<wal::Wal> wal;
  // Sorted by (min timestamp, sequence number). Shared, so that a read that took the list
  // keeps a block's files until it is done even when the block is retired meanwhile.
  std::vector<block::BlockRef> blocks;
  std::uint64_t next_block_seq = 1;
  std::int64_t flushed_through = kNoTs;
  std::uint64_t samples_appended = 0;
  std::uint64_t samples_rejected = 0;
  std::uint64_t maintenance_errors = 0;
  std::uint64_t flush_errors = 0;
  // The newest timestamp stored, once a sample arrived since the open, and the samples that
  // arrived older than it by kLateSampleMs (note_arrival).
  std::optional<std::int64_t> newest;
  std::uint64_t late_samples = 0;
  // Every sample stored since the open, with the lowest time among those after a count.
  kvoril_storage::ArrivalLog arrivals;
  bool compaction_busy = false;
  // The first WAL write or sync failure. Set, every later append, flush and merge fails with
  // it until the store is reopened, so samples the log lacks never reach a block.
  std::optional<TsdbError> failure;
  // An append's scratch: series created and samples accepted but not yet logged. Kept across
  // calls so a steady ingest allocates nothing for them.
  std::vector<std::uint64_t> pending_series;
  std::vector<wal::WalSample> pending_samples;
  // The series id of each row position in the last append, tried first for the same position.
  std::vector<std::uint64_t> row_hints;
  // The values of one label name over every series, as the head's pairs and the block list were
  // when they were listed: dashboards ask for the same names again and again.
  struct ListedValues {
    std::uint64_t pairs_version = 0;
    std::vector<std::uint64_t> block_seqs;
    std::vector<std::string> values;
  };
  std::map<std::string, ListedValues, std::less<>> listed_values;
  // Sealing the head at a span boundary runs on the store's seal thread, a slice of series per
  // hold of the lock, so the append that crosses the boundary only asks for it.
  struct Sealing {
    // The highest boundary asked for; a seal is owed while it lies beyond flushed_through.
    std::int64_t wanted = kNoTs;
    // The job under way, 0 when none; a flush under the lock cancels it by clearing this.
    std::uint64_t job = 0;
    std::uint64_t last_job = 0;
    // The seal thread runs a job or the compaction after one.
    bool busy = false;
    bool stop = false;
  };
  Sealing sealing;
  // Chunks the seal thread wrote that no append has reported in its outcome yet.
  block::SeriesChunks sealed_unreported;
};

// One sample of a labelled series, the unit of ingest.
struct TsRow {
  Labels labels;
  std::int64_t ts = 0;
  double value = 0;
};

// What an append refused: per reason the count and the first refused sample's timestamp.
struct Refusals {
  // Of the out-of-order refusals, those of a timestamp the series holds with another value.
  std::uint64_t duplicate = 0;
  std::int64_t first_duplicate_ts = 0;
  std::int64_t first_out_of_order_ts = 0;
  std::int64_t first_series_limit_ts = 0;
};

struct AppendCounts {
  std::uint64_t appended = 0;
  std::uint64_t rejected_out_of_order = 0;
  std::uint64_t rejected_series_limit = 0;
  Refusals refusals;
};

struct AppendOutcome {
  std::uint64_t appended = 0;
  std::uint64_t rejected_out_of_order = 0;
  std::uint64_t rejected_series_limit = 0;
  Refusals refusals;
  // The series chunks the call's flushes wrote into blocks, in the order they were written.
  block::SeriesChunks flushed;
  // A flush after the samples were logged and synced that failed: the append itself is done
  // (its samples are durable), the head keeps what the flush could not write and the next flush
  // tries again. Already logged and counted in the stats.
  std::optional<TsdbError> flush_error;
};

struct Watermark {
  std::int64_t boundary = kNoTs;             // B
  std::uint64_t first_snapshot_segment = 0;  // S
};

Result<std::optional<Watermark>> read_watermark(posfile::FileSystem& fs,
                                                const std::filesystem::path& wal_dir);
Result<void> write_watermark(posfile::FileSystem& fs, const std::filesystem::path& wal_dir,
                             const Watermark& watermark);

using SeriesSamples = std::pair<Labels, std::vector<Sample>>;

// A reader that follows the store by sample time re-reads this much before the newest sample it
// saw; a sample that arrives older than the store's newest by more is counted as late.
inline constexpr std::int64_t kLateSampleMs = 60000;

// Counts a stored sample of time `ts` in `state.newest`, `state.late_samples` and
// `state.arrivals`.
void note_arrival(Inner& state, std::int64_t ts);

class Tsdb {
 public:
  // Log syncs under way at once for appends. A call logged while one runs starts its own on a
  // descriptor of its own rather than waiting for it: a slow disk then serves the syncs side by
  // side instead of one after another.
  static constexpr int kSyncsAtOnce = 2;
  // How long a sync runs before a call not covered by it starts one beside it.
  static constexpr std::chrono::microseconds kSyncBesideAfter{500};

  static Result<std::unique_ptr<Tsdb>> open(
      std::filesystem::path dir, TsdbOptions options,
      posfile::FileSystemRef fs = posfile::default_file_system());

  Tsdb(const Tsdb&) = delete;
  Tsdb& operator=(const Tsdb&) = delete;
  // Stops the seal thread at its next slice; what it had not listed stays in the head and log.
  ~Tsdb();

  std::int64_t max_ts();
  std::int64_t max_ts_all();
  std::optional<std::int64_t> head_min_ts();
  std::int64_t flushed_through();
  std::uint64_t head_bytes();
  TsdbStats stats();
  // Samples appended or merged since the open that arrived late (note_arrival).
  std::uint64_t late_samples();
  // The samples stored since the open, and the lowest time among those after the first `seen`
  // (ArrivalLog::lowest_after).
  std::pair<std::uint64_t, std::optional<std::int64_t>> arrivals_after(std::uint64_t seen);
  // Unique among the stores this process opened.
  std::uint64_t incarnation() const { return incarnation_; }
  // The lowest sequence number the next new block may take.
  std::uint64_t next_block_seq();

  // Every series matching all matchers with samples in [from, to], in label order; samples
  // ascending with one per timestamp, the most recent write winning (the head over blocks,
  // a block holding newer writes over older ones).
  Result<std::vector<SeriesSamples>> query_with(const std::vector<Matcher>& matchers,
                                                std::int64_t from, std::int64_t to,
                                                const Tick& tick);
  Result<std::vector<SeriesSamples>> query(const std::vector<Matcher>& matchers, std::int64_t from,
                                           std::int64_t to);
  // What query_with reads, taken under the lock and read afterwards series by series.
  Result<SeriesReads> prepare_reads(const std::vector<Matcher>& matchers, std::int64_t from,
                                    std::int64_t to);
  std::vector<Labels> series_labels();
  // The label lists of series_labels() on which every matcher holds, in the same order. The
  // candidates come from the postings of the head and of every block as query_with's do.
  std::vector<Labels> series_sets(const std::vector<Matcher>& matchers);
  // The distinct label names, ascending, of those series; without matchers they are the keys of
  // the postings and no label list is looked at.
  std::vector<std::string> label_names(const std::vector<Matcher>& matchers);
  // The distinct values, ascending, that those series carry under any of `names`.
  std::vector<std::string> label_values(std::span<const std::string> names,
                                        const std::vector<Matcher>& matchers);
  // The metadata of every listed block, in list order.
  std::vector<block::BlockMeta> block_metas();
  std::optional<std::pair<std::int64_t, std::int64_t>> ts_range();

  // Files the rows under their series in the head, logs them (synced when the store syncs), then
  // flushes at a span boundary or over the memory budget and compacts after releasing the lock.
  // The sync runs without the lock, and one sync answers for every call logged before it, so
  // concurrent appends share their syncs.
  Result<AppendOutcome> append_batch_with_flush(const std::vector<TsRow>& rows);
  // The same, giving up before anything changes when the lock cannot be had by `lock_by`:
  // nothing then. Only the first hold is bounded; once samples are in the head the call ends.
  Result<std::optional<AppendOutcome>> append_batch_with_flush_by(
      const std::vector<TsRow>& rows, std::chrono::steady_clock::time_point lock_by);
  Result<AppendCounts> append_batch(const std::vector<TsRow>& rows);
  // The same for samples held grouped by series: each label set is looked up once.
  Result<AppendOutcome> append_series_with_flush(std::span<const SeriesSamples> series);

  // Moves every head sample before `boundary` into one new level-0 block, rewrites the WAL as a
  // snapshot of what stays and applies retention; under the lock its caller holds. The head
  // changes only once the block is written and opened.
  Result<block::SeriesChunks> flush_before(Inner& state, std::int64_t boundary);
  // Flushes the whole head, then compacts; waits first for a seal under way.
  Result<void> flush();
  // Returns once no seal is owed or under way (a failed one counts in the flush errors).
  void wait_sealed();
  // The chunks seals wrote that no append has reported yet, as an append would report them.
  block::SeriesChunks take_sealed();

  // The points between a background seal's slices, where it holds no lock.
  enum class SealStep { kCut, kWrite, kList, kSnapshot, kFinish };
  // Runs on the seal thread at each step, before the step takes the lock; tests hold the seal
  // there. Set before the first seal.
  void set_seal_hook(std::function<void(SealStep)> hook) { seal_hook_ = std::move(hook); }

  // Writes rows from a peer or an archive straight into one new level-0 block, bypassing the
  // head, its log and its ordering rules; per series the first row of each timestamp is kept.
  // Gives the number of samples written.
  Result<std::uint64_t> merge_samples(const std::vector<TsRow>& rows);
  // Merges, one block per archived segment, every sample of `archive` logged at or before
  // `up_to_wall_ms`; gives the total merged.
  Result<std::uint64_t> replay_archive_to(const std::filesystem::path& archive,
                                          std::int64_t up_to_wall_ms);

  // Flushes the head, then rewrites every block holding one of the series without it. Gives how
  // many of the label lists were found in a block. Success means the removal is durable; after
  // a failure or a crash the call may be repeated and completes what is left.
  Result<std::uint64_t> drop_series(const std::unordered_set<Labels, LabelsHash>& series);

  // The summary of everything the store holds for the series; nullopt when it holds nothing.
  Result<std::optional<SeriesSummary>> series_summary(const Labels& labels);
  // Every series with samples and its summary, in label order; one lock per series.
  Result<std::vector<std::pair<Labels, SeriesSummary>>> series_summaries();

  // Merges and splits blocks until nothing qualifies, a step fails, another thread's merge job
  // runs or `budget` is spent. Failures only count in the maintenance errors.
  void compact_rounds(std::chrono::nanoseconds budget);
  // Runs inside every merge job after its inputs were read, without the lock; tests use it to
  // change the store while a job runs.
  void set_merge_job_hook(std::function<void()> hook) { merge_job_hook_ = std::move(hook); }
  // Holds the lock until the guard goes; tests stand it in for a long flush or compaction step.
  base::MutexGuard<Inner> hold_lock_for_testing() { return state_.lock(); }

  // The sequence number for a new block; runs under the lock its caller holds.
  static std::uint64_t alloc_block_seq(posfile::FileSystem& fs, const std::filesystem::path& dir,
                                       Inner& state);

  // The two options the engine may change on an open store (ALTER TABLE … SET); every use
  // reads them through these, never through options().
  std::optional<std::int64_t> retention_ms() const;
  void set_retention_ms(std::optional<std::int64_t> ms);
  std::int64_t ooo_window_ms() const { return ooo_window_ms_.load(); }
  void set_ooo_window_ms(std::int64_t ms) { ooo_window_ms_.store(ms); }

  const TsdbOptions& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Tsdb(std::filesystem::path dir, TsdbOptions options, posfile::FileSystemRef fs, Inner inner)
      : options_(std::move(options)),
        dir_(std::move(dir)),
        fs_(std::move(fs)),
        state_("tsdb lock", std::move(inner)) {
    set_retention_ms(options_.retention_ms);
    ooo_window_ms_.store(options_.ooo_window_ms);
  }

  static std::uint64_t next_incarnation();
  const std::uint64_t incarnation_ = next_incarnation();

  // Asks the seal thread for a seal through `boundary`; under the lock.
  void request_seal(Inner& state, std::int64_t boundary);
  void seal_loop();
  // One seal job; true once its block (if any) is listed.
  Result<bool> run_seal(std::uint64_t job, std::int64_t boundary);
  // Syncs what the log holds before a block may hold it; under the lock.
  Result<void> sync_for_block(Inner& state);
  // Syncs the snapshot begun at segment `snapshot_first`, records the boundary, retires the
  // older segments and applies retention; under the lock.
  Result<void> finish_snapshot(Inner& state, std::int64_t boundary, std::uint64_t snapshot_first);

  enum class Round { kIdle, kWorked, kWorkedNoBudgetCheck, kStop };
  Round compact_round();
  // The summary from per-block digests and the head, reading samples only where pieces overlap.
  Result<std::optional<SeriesSummary>> summary_from_pieces(Inner& state, const Labels& labels);
  // The summary through the query path.
  Result<std::optional<SeriesSummary>> summary_from_query(const Labels& labels);

  // Cuts level-0 blocks that straddle a level-0 window at span boundaries; under the lock.
  bool split_round(Inner& state);

  // The append behind both entry points, over runs of samples that share a label set.
  // Nothing only when `lock_by` passed before the first hold of the lock.
  template <class Runs>
  Result<std::optional<AppendOutcome>> append_runs(
      const Runs& runs, std::optional<std::chrono::steady_clock::time_point> lock_by);
  // Returns once the log is synced through `through`, by this call's sync or an earlier one
  // (always by its own when `even_if_covered`).
  Result<void> sync_through(wal::WalPoint through, bool even_if_covered);
  // The sync itself, by a call elected to sync; `reached` is what it made durable. The call
  // stands down, syncing nothing, when a sync begun since its election covers it.
  Result<void> lead_sync(wal::WalPoint through, bool even_if_covered,
                         std::optional<wal::WalPoint>& reached, bool& stood_down);

  TsdbOptions options_;
  std::function<void()> merge_job_hook_;
  std::function<void(SealStep)> seal_hook_;
  // Wakes the seal thread and those waiting for a seal; with the store's lock.
  base::Condvar seal_cv_;
  std::thread seal_thread_;
  std::atomic<bool> has_retention_{false};
  std::atomic<std::int64_t> retention_ms_{0};
  std::atomic<std::int64_t> ooo_window_ms_{0};
  std::filesystem::path dir_;
  posfile::FileSystemRef fs_;
  base::Mutex<Inner> state_;
  // Waits, under the store's lock, for a leader's sync that runs without it. A sync under the
  // lock must never overlap another on the log: the kernel may report a write-back error to
  // only one of them, and the other's success would then vouch for lost pages.
  Result<void> await_log_sync(Inner& state);

  // Whose turn it is to sync the log and how far the appends' syncs reached. May be taken under
  // the store's lock, never the other way round.
  struct SyncTurn {
    // Calls elected to sync, at most kSyncsAtOnce.
    int running = 0;
    wal::WalPoint synced;
    // The furthest point a sync under way will make durable.
    wal::WalPoint flying;
    // Leaders' data syncs under way without the store's lock, and when the first of them began.
    int syncing = 0;
    std::chrono::steady_clock::time_point began;
    // The log's own descriptor is one of them.
    bool own_busy = false;
    // Descriptors of a segment (by its number) for syncs beside the one on the log's own: the
    // kernel reports a write-back error to every descriptor, but to only one sync through each.
    std::vector<std::pair<std::uint64_t, posfile::FileRef>> spare;
    // Syncs begun, and the last of them, counted in that order, whose outcome is settled.
    std::uint64_t tickets = 0;
    std::uint64_t ended_through = 0;
    // The first such sync that failed; from then on no sync may be trusted.
    std::optional<TsdbError> failed;
  };
  base::Mutex<SyncTurn> sync_turn_{"tsdb sync lock"};
  base::Condvar sync_done_;
};

// Recursive size of a directory tree in bytes.
Result<std::uint64_t> dir_size(posfile::FileSystem& fs, const std::filesystem::path& path);

// The real-time clock in milliseconds since 1970; 0 before that.
std::uint64_t now_wall_ms();

}  // namespace kvoril_tsdb::store
