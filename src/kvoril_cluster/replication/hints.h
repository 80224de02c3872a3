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
// append, or when a drain of that log starts.
//
// The Node operations are declared in node.h; this header holds their types and the threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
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
// caller holds "hint spill lock".
void sync_unsynced(HintSpill& spill, const std::filesystem::path& dir);

// The hint-log file classes of the hints directory.
enum class HintFileClass : std::uint8_t { kDrain, kLog, kOther };
HintFileClass classify_hint_file(std::string_view name, std::string& stem);

// Appends an orphaned drain file to the usual log, removes it and logs the re-adoption; the
// caller holds "hint spill lock". False when it stays for a later pass.
bool adopt_orphaned_drain(HintSpill& spill, const std::filesystem::path& drain,
                          const std::filesystem::path& log, const std::string& stem);

// One upkeep pass over the hints directory: re-adopts orphaned drain files, removes idle and
// departed logs, warns about logs over the cap.
void hint_upkeep_pass(node::Node& node);
// One pass of the retry thread: the upkeep, then a replay when hints are pending.
void hint_drain_retry_pass(node::Node& node);
// Installs the hint-drain retry thread among the node's threads (every kHintDrainEvery; in
// between it syncs the hint logs every kHintSyncEvery).
void install_hint_drain_retry();

// Cuts a log or drain file back to its last complete record when a crash left one torn (only
// an incomplete record at the very end is cut; a bad checksum is left for the replay to report).
// Returns whether the file was cut.
bool cut_torn_tail(const std::filesystem::path& path);

}  // namespace kvoril_cluster::replication
