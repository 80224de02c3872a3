// Hint queues and hint logs: storing, spilling, the group sync, and the small queries.

#include "kvoril_cluster/replication/hints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_cluster/replication/hint_files.h"
#include "kvoril_cluster/replication/hint_log_reader.h"
#include "kvoril_cluster/replication/hint_record.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Tries the memory queue first and falls back to the peer's hint log. hints_stored grows only when
// one of the two took the hint, so a spill refused by the cap or a failed append is not counted.
void Node::store_hint(const NodeId& peer, std::string_view table,
                      std::span<const std::uint8_t> key, const replication::WriteOp& op,
                      Hlc hlc) {
  ae.nudge();
  {
    // This scope ends the hints lock before the spill takes the hint spill lock and does its file
    // work, so threads queueing in memory do not wait for the disk here.
    auto map = hints.lock();
    auto& queue = (*map)[peer];
    if (queue.size() < replication::kHintQueueCap) {
      queue.push_back(replication::Hint{std::string(table), Bytes(key.begin(), key.end()), op, hlc});
      hints_stored.fetch_add(1);
      return;
    }
  }
  if (spill_hint_to_disk(peer, table, key, op, hlc)) hints_stored.fetch_add(1);
}

void Node::hint_batch(const NodeId& peer, std::string_view table,
                      std::span<const replication::BatchWrite> items) {
  for (const auto& item : items) store_hint(peer, table, item.key, replication::op_of(item), item.hlc);
}

// False means this call kept the hint nowhere: no hints directory, a record that would pass the
// cap (the one case counted in hints_expired), or a failed append. With `put_back` the two disk
// counts stay as they are.
bool Node::spill_hint_to_disk(const NodeId& peer, std::string_view table,
                              std::span<const std::uint8_t> key, const replication::WriteOp& op,
                              Hlc hlc, bool put_back) {
  auto path = hint_log_path(peer);
  if (!path) return false;
  const std::uint64_t cap = replication::hint_cap_bytes(hint_max_disk_mb.load());
  const Bytes record = replication::encode_hint_record(table, key, op, hlc);
  auto spill = hint_spill.lock();
  if (cap != 0) {
    // A log whose size cannot be read (usually: not there yet) counts as empty.
    std::error_code ec;
    const std::uint64_t size = fs::file_size(*path, ec);
    const std::uint64_t now = ec ? 0 : size;
    // Saturates instead of wrapping: with `now` 10 below 2^64 and a 25-byte record, `room` is 9
    // and `after` becomes the maximum, which a smaller cap refuses; a plain sum would wrap to 15
    // and pass.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now;
    const std::uint64_t after = record.size() > room ? std::numeric_limits<std::uint64_t>::max()
                                                     : now + record.size();
    if (after > cap) {
      hints_expired.fetch_add(1);
      return false;
    }
  }
  bool created = false;
  if (!replication::append_to_log(*path, record, -1, created)) return false;
  if (!put_back) {
    // Counted under the spill lock, so that a recount never sees the record and the count.
    disk_hints.fetch_add(1);
    ++(*disk_hints_by_log.lock())[sanitize_node_id(peer)];
  }
  spill->unsynced.insert(*path);
  // Or-ed, since a later append to an existing log must not forget that an earlier one created a
  // file whose directory entry is still unsynced.
  spill->created_unsynced = spill->created_unsynced || created;
  // The first spill 100 ms or more after the last sync pays for syncing all logs in `unsynced`;
  // spills before that only join the set. A failed sync is reported inside and leaves the result
  // true, because the record is in the log.
  if (std::chrono::steady_clock::now() - spill->last_sync >= replication::kHintSyncEvery) {
    replication::sync_unsynced(*spill, path->parent_path(), hint_sync_failures);
  }
  return true;
}

void Node::sync_hint_logs(bool only_if_due) {
  auto spill = hint_spill.lock();
  if (spill->unsynced.empty()) return;
  if (only_if_due &&
      std::chrono::steady_clock::now() - spill->last_sync < replication::kHintSyncEvery) {
    return;
  }
  // Paths enter `unsynced` from hint_log_path, so they share one parent, and the first gives the
  // directory of all.
  replication::sync_unsynced(*spill, spill->unsynced.begin()->parent_path(), hint_sync_failures);
}

std::optional<fs::path> Node::hint_dir() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  fs::path hints_path = *dir / "hints";
  std::error_code ec;
  if (fs::is_directory(hints_path, ec)) return hints_path;
  fs::create_directories(*dir, ec);
  // EEXIST is accepted because another thread may create the directory after the check above.
  // mkdir gives the same error for a plain file of that name, hence the second is_directory.
  if (::mkdir(hints_path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!fs::is_directory(hints_path, ec)) return std::nullopt;
  return hints_path;
}

std::optional<fs::path> Node::hint_log_path(const NodeId& peer) {
  auto dir = hint_dir();
  if (!dir) return std::nullopt;
  return *dir / (sanitize_node_id(peer) + std::string(replication::kLogSuffix));
}

std::uint64_t Node::disk_hints_for(const NodeId& peer) {
  auto counts = disk_hints_by_log.lock();
  auto it = counts->find(sanitize_node_id(peer));
  return it == counts->end() ? 0 : it->second;
}

// Both counts stop at 0 rather than wrap: taking 5 from a log counted at 3 subtracts min(3, 5) = 3
// and erases the entry. A wrapped total would keep hints_pending true with nothing left to replay.
void Node::disk_hints_gone(const NodeId& peer, std::uint64_t n) {
  {
    auto counts = disk_hints_by_log.lock();
    if (auto it = counts->find(sanitize_node_id(peer)); it != counts->end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) counts->erase(it);
    }
  }
  std::uint64_t cur = disk_hints.load();
  // A failed exchange reloads `cur`, so the subtraction is redone on the newest total and a
  // concurrent spill's increment is not lost.
  while (!disk_hints.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

// Reads the queues and the counter but no files, so a log whose records were never counted does
// not make hints pending. Each temporary guard ends with its own condition, so the two locks are
// not nested.
bool Node::hints_pending() {
  if (!hints.lock()->empty()) return true;
  if (!ts_hints.lock()->empty()) return true;
  return disk_hints.load() != 0;
}

// A lone drain file, or a log with an empty stem, still answers false.
bool Node::has_disk_hints() {
  auto dir = hint_dir();
  if (!dir) return false;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string stem;
    if (replication::classify_hint_file(it->path().filename().string(), stem) ==
        replication::HintFileClass::kLog && !stem.empty()) {
      return true;
    }
  }
  return false;
}

void Node::queue_ts_hint(const NodeId& peer, std::string_view table,
                         std::vector<internode::Sample> samples) {
  ae.nudge();
  auto map = ts_hints.lock();
  auto& queue = (*map)[peer];
  std::size_t queued = 0;
  for (const auto& entry : queue) queued += entry.samples.size();
  // All or nothing: with 50000 samples queued, 60000 more would make 110000, so that whole call is
  // dropped uncounted, while a later 50000 reaches exactly 100000 and fits.
  if (queued + samples.size() > replication::kTsHintCap) {
    // operator[] above may just have made an empty queue; left in the map, it would keep
    // hints_pending true with nothing to send.
    if (queue.empty()) map->erase(peer);
    return;
  }
  const std::size_t n = samples.size();
  queue.push_back(replication::TsHint{std::string(table), std::move(samples)});
  hints_stored.fetch_add(n);
}

void Node::set_hint_limits(std::uint64_t max_age_secs, std::uint64_t max_disk_mb) {
  hint_max_age_secs.store(max_age_secs);
  hint_max_disk_mb.store(max_disk_mb);
  // Deletion markers outlive every hint that may still carry their deletion.
  repair::apply_tombstone_floor(*this);
}

}  // namespace kvoril_cluster::node

namespace kvoril_cluster::replication {

bool sync_unsynced(HintSpill& spill, const std::filesystem::path& dir,
                   std::atomic<std::uint64_t>& failures) {
  constexpr std::string_view kLost =
      "hints appended to it since its last sync may not survive a crash";
  bool ok = true;
  for (const auto& path : spill.unsynced) {
    if (const int err = fsync_file(path); err != 0) {
      report_hint_sync_failure(failures, path, err, kLost);
      ok = false;
    }
  }
  // Syncing a new file does not by itself make its name in the directory durable, so a created log
  // needs this second sync.
  if (spill.created_unsynced) {
    if (const int err = fsync_dir(dir); err != 0) {
      report_hint_sync_failure(
          failures, dir, err,
          "hint logs created in it since its last sync may not survive a crash");
      ok = false;
    }
  }
  spill.unsynced.clear();
  spill.created_unsynced = false;
  spill.last_sync = std::chrono::steady_clock::now();
  return ok;
}

bool append_durably(HintSpill& spill, const std::filesystem::path& log,
                    std::span<const std::uint8_t> head, int src_fd,
                    std::atomic<std::uint64_t>& failures, const std::filesystem::path& kept) {
  const std::string consequence = kept.string() + " is kept for a later upkeep pass to put back";
  // The directory first: once bytes are appended, a failure could no longer undo them.
  if (spill.created_unsynced) {
    if (const int err = fsync_dir(log.parent_path()); err != 0) {
      report_hint_sync_failure(failures, log.parent_path(), err, consequence);
      return false;
    }
    spill.created_unsynced = false;
  }
  bool created = false;
  int err = 0;
  if (append_to_log(log, head, src_fd, created, &err)) {
    // The sync made with this append covers the whole file, earlier spills included, so the group
    // sync has nothing left to do for it.
    spill.unsynced.erase(log);
    return true;
  }
  if (err != 0) report_hint_sync_failure(failures, log, err, consequence);
  return false;
}

void report_hint_sync_failure(std::atomic<std::uint64_t>& failures,
                              const std::filesystem::path& path, int err,
                              std::string_view consequence) {
  failures.fetch_add(1);
  kvoril_types::slog::server_log("kvoril: hint log sync failed for " + path.string() + ": " +
                                 std::strerror(err) + " — " + std::string(consequence));
}

HintFileClass classify_hint_file(std::string_view name, std::string& stem) {
  if (name.size() >= kDrainSuffix.size() && name.ends_with(kDrainSuffix)) {
    stem = std::string(name.substr(0, name.size() - kDrainSuffix.size()));
    return HintFileClass::kDrain;
  }
  if (name.size() >= kLogSuffix.size() && name.ends_with(kLogSuffix)) {
    stem = std::string(name.substr(0, name.size() - kLogSuffix.size()));
    return HintFileClass::kLog;
  }
  return HintFileClass::kOther;
}

bool cut_torn_tail(const std::filesystem::path& path, std::uint64_t* records) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  HintLogReader reader([fd](std::uint8_t* out, std::size_t n) { return read_retrying(fd, out, n); },
                       static_cast<std::uint64_t>(st.st_size), kReadAhead);
  HintRecord record;
  HintLogReader::Next next;
  // Damage is the replay's to report; only what follows the last whole record may be cut.
  std::uint64_t whole = 0;
  while ((next = reader.next(record)) == HintLogReader::Next::kRecord ||
         next == HintLogReader::Next::kCorrupt) {
    if (next == HintLogReader::Next::kRecord) ++whole;
  }
  if (records != nullptr) *records = whole;
  bool cut = false;
  // offset() is then the end of the last whole record. True needs both the truncation and its sync
  // to succeed.
  if (next == HintLogReader::Next::kTorn) {
    cut = ::ftruncate(fd, static_cast<off_t>(reader.offset())) == 0 && ::fsync(fd) == 0;
  }
  ::close(fd);
  return cut;
}

}  // namespace kvoril_cluster::replication
