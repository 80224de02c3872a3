#pragma once
// Hint queues and hint logs: the writes and time-series samples a replica missed, kept until a
// replay delivers them. Per peer a memory queue of at most kHintQueueCap hints, the overflow in
// the peer's hint log `<data dir>/hints/<sanitized id>.hintlog` (records of hint_record.h), and a
// time-series queue of at most kTsHintCap samples. A replay moves a log aside to
// `<sanitized id>.hintlog.draining` while it reads it.
//
// "hints lock", "ts hints lock" and "hint spill lock" are never held together and never across a
// network call. "hint spill lock" serialises every append to, rename of, re-append to, removal
// and sync of hint log files. Appends are synced in groups: at most kHintSyncEvery after the
// append, or when a drain of that log starts. Bytes put back from a drain file are synced before
// that file is removed, and a failed sync is logged and counted, never passed over.
//
// The Node operations are declared in node.h; this header holds their types and the threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/replication/write_op.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::replication {

inline constexpr std::size_t kHintQueueCap = 4096;
inline constexpr std::size_t kTsHintCap = 100000;
inline constexpr std::size_t kReplayBatch = 1024;
// A replay batch is also sent once its records hold this many bytes: 1024 large records would
// not fit in one internode frame, and a batch that can never be sent holds its log back for ever.
inline constexpr std::size_t kReplayBatchBytes = 16 * 1048576;
inline constexpr std::size_t kReadAhead = 1048576;
inline constexpr std::uint64_t kDeferredReportBytes = 67108864;
inline constexpr auto kProbeTimeout = std::chrono::milliseconds(800);
inline constexpr auto kHintSyncEvery = std::chrono::milliseconds(100);
inline constexpr auto kHintDrainEvery = std::chrono::seconds(60);
inline constexpr std::string_view kLogSuffix = ".hintlog";
inline constexpr std::string_view kDrainSuffix = ".hintlog.draining";

// One missed write for one peer; it owns copies of what the write carried.
struct Hint {
  std::string table;
  Bytes key;
  WriteOp op;
  Hlc hlc;
};

// Samples one replica did not accept, for one table.
struct TsHint {
  std::string table;
  std::vector<internode::Sample> samples;
};

using HintQueues = std::map<NodeId, std::vector<Hint>>;
using TsHintQueues = std::map<NodeId, std::vector<TsHint>>;

// What "hint spill lock" guards besides the files themselves.
struct HintSpill {
  // Logs appended to since their last sync, and whether one of them was created.
  std::set<std::filesystem::path> unsynced;
  bool created_unsynced = false;
  std::chrono::steady_clock::time_point last_sync{};
  // Sanitized ids whose drain runs in this process; upkeep leaves their drain files alone.
  std::set<std::string> draining;
};

// Syncs every log appended to since the last group sync, and `dir` when one was created; the
// caller holds "hint spill lock". Each failure is reported (report_hint_sync_failure) and counted
// in `failures`; the file is not tried again, since a sync that failed once can report success
// later without the lost pages. False when any sync failed.
bool sync_unsynced(HintSpill& spill, const std::filesystem::path& dir,
                   std::atomic<std::uint64_t>& failures);
// Appends `head` and the rest of src_fd to `log` and syncs it (and the directory, when a log was
// created since the last sync) before returning true, for a caller about to remove `kept`, the
// only other copy of the bytes; the caller holds "hint spill lock". A failed sync is reported
// and undoes the append, so that a retry does not pile up copies.
bool append_durably(HintSpill& spill, const std::filesystem::path& log,
                    std::span<const std::uint8_t> head, int src_fd,
                    std::atomic<std::uint64_t>& failures, const std::filesystem::path& kept);
// Logs a failed sync of `path` with what it means for the hints, and counts it.
void report_hint_sync_failure(std::atomic<std::uint64_t>& failures,
                              const std::filesystem::path& path, int err,
                              std::string_view consequence);

// The hint-log file classes of the hints directory.
enum class HintFileClass : std::uint8_t { kDrain, kLog, kOther };
HintFileClass classify_hint_file(std::string_view name, std::string& stem);

// Appends an orphaned drain file to the usual log, removes it and logs the re-adoption; the
// caller holds "hint spill lock". False when it stays for a later pass.
bool adopt_orphaned_drain(HintSpill& spill, const std::filesystem::path& drain,
                          const std::filesystem::path& log, const std::string& stem,
                          std::atomic<std::uint64_t>& sync_failures);

// One upkeep pass over the hints directory: re-adopts orphaned drain files, removes idle and
// departed logs, warns about logs over the cap.
void hint_upkeep_pass(node::Node& node);
// Sets the disk hint record counts, per log and in all, to the whole records of the hint logs and
// drain files.
void recount_disk_hints(node::Node& node);
// One pass of the retry thread: the upkeep, then a replay when hints are pending.
void hint_drain_retry_pass(node::Node& node);
// The retry thread's body: a retry pass every `every`, and beside it, on a thread of its own, the
// group sync of the hint logs every kHintSyncEvery. Ends when the node stops or is gone.
void run_hint_drain_retry(const std::weak_ptr<node::Node>& weak, std::chrono::milliseconds every);
// Installs the hint-drain retry thread among the node's threads (every kHintDrainEvery).
void install_hint_drain_retry();

// Cuts a log or drain file back to its last complete record when a crash left one torn: only an
// incomplete record with no whole record anywhere after it is cut, and damage is left for the
// replay to report. Returns whether the file was cut; `records`, when given, receives the number
// of whole records (0 when the file cannot be read).
bool cut_torn_tail(const std::filesystem::path& path, std::uint64_t* records = nullptr);

}  // namespace kvoril_cluster::replication
