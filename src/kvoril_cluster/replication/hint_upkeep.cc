// The hint-drain retry thread: every minute an upkeep pass over the hints directory, then a
// replay when hints are pending; beside it, on a thread of its own, the group sync of the logs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/hint_files.h"
#include "kvoril_cluster/replication/hint_log_reader.h"
#include "kvoril_cluster/replication/hints.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::replication {
namespace {

namespace fs = std::filesystem;
using node::Node;

constexpr std::uint64_t kMiB = 1048576;

std::uint64_t hint_count_records(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  std::uint64_t n = 0;
  if (::fstat(fd, &st) == 0) {
    HintLogReader reader([fd](std::uint8_t* out, std::size_t len) {
      return read_retrying(fd, out, len);
    }, static_cast<std::uint64_t>(st.st_size), kReadAhead);
    HintRecord record;
    for (auto next = reader.next(record);
         next == HintLogReader::Next::kRecord || next == HintLogReader::Next::kCorrupt;
         next = reader.next(record)) {
      if (next == HintLogReader::Next::kRecord) ++n;
    }
  }
  ::close(fd);
  return n;
}

void remove_hint_log(Node& node, const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  node.hints_expired.fetch_add(1);
}

}  // namespace

bool adopt_orphaned_drain(HintSpill& spill, const fs::path& drain, const fs::path& log,
                          const std::string& stem, std::atomic<std::uint64_t>& sync_failures) {
  auto bytes = read_whole_file(drain);
  if (!bytes) return false;
  // The drain file is the only other copy of these hints.
  if (!append_durably(spill, log, *bytes, -1, sync_failures, drain)) return false;
  std::error_code ec;
  fs::remove(drain, ec);
  kvoril_types::slog::server_log("kvoril: re-adopted crash-orphaned hint drain for " + stem);
  return true;
}

void hint_upkeep_pass(Node& node) {
  auto dir = node.hint_dir();
  if (!dir) return;
  std::set<std::string> members;
  for (const auto& id : node.member_ids()) members.insert(node::sanitize_node_id(id));
  const std::uint64_t max_age = node.hint_max_age_secs.load();
  const std::uint64_t cap_mb = node.hint_max_disk_mb.load();
  const std::uint64_t cap = hint_cap_bytes(cap_mb);

  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
  }
  bool removed_any = false;
  for (const auto& name : names) {
    if (!base::is_valid_utf8(name)) continue;
    std::string stem;
    const HintFileClass cls = classify_hint_file(name, stem);
    const fs::path path = *dir / name;
    if (cls == HintFileClass::kDrain) {
      auto spill = node.hint_spill.lock();
      // A drain running in this process still reads it.
      if (spill->draining.contains(stem)) continue;
      if (adopt_orphaned_drain(*spill, path, *dir / (stem + std::string(kLogSuffix)), stem,
                               node.hint_sync_failures)) {
        // Its records are counted nowhere (a drain left by a crash): the replay must see them.
        std::uint64_t none = 0;
        node.disk_hints.compare_exchange_strong(none, 1);
      }
      continue;
    }
    if (cls != HintFileClass::kLog) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (!members.contains(stem)) {
      auto spill = node.hint_spill.lock();
      remove_hint_log(node, path);
      removed_any = true;
      kvoril_types::slog::server_log("kvoril: dropped " + std::to_string(size / kMiB) +
                                     " MB hint log for departed replica " + stem);
      continue;
    }
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const auto now = std::chrono::system_clock::now();
    if (max_age != 0 && now >= mtime &&
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count()) > max_age) {
      auto spill = node.hint_spill.lock();
      remove_hint_log(node, path);
      removed_any = true;
      kvoril_types::slog::server_log("kvoril: expired idle hint log for " + stem + " (" +
                                     std::to_string(size / kMiB) + " MB, no appends for >" +
                                     std::to_string(max_age) +
                                     "s — anti-entropy long since covered it)");
      continue;
    }
    if (cap_mb != 0 && size > cap) {
      kvoril_types::slog::server_log("kvoril: hint log for " + stem + " at its " +
                                     std::to_string(cap_mb) +
                                     " MB cap — new hints drop to anti-entropy until it drains");
    }
  }
  // The record count is a replay trigger; after deletions it is made true again, so that
  // pending hints cannot stay set for logs that are gone.
  if (removed_any) recount_disk_hints(node);
}

void recount_disk_hints(Node& node) {
  auto dir = node.hint_dir();
  if (!dir) return;
  auto spill = node.hint_spill.lock();
  std::map<std::string, std::uint64_t> by_log;
  std::uint64_t records = 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string stem;
    if (classify_hint_file(it->path().filename().string(), stem) != HintFileClass::kOther) {
      const std::uint64_t n = hint_count_records(it->path());
      if (n != 0) by_log[stem] += n;
      records += n;
    }
  }
  node.disk_hints_by_log.lock()->swap(by_log);
  node.disk_hints.store(records);
}

void hint_drain_retry_pass(Node& node) {
  hint_upkeep_pass(node);
  if (!node.hints_pending()) return;
  const auto started = std::chrono::steady_clock::now();
  std::optional<maint::MaintGuard> job;
  if (auto registry = node.maintenance_registry()) job.emplace(registry->start("hint drain"));
  const std::uint64_t n = node.flush_hints();
  if (n > 0) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    kvoril_types::slog::server_log("kvoril: hint-drain retry delivered " + std::to_string(n) +
                                   " writes in " + std::to_string(ms) + " ms");
  }
}

namespace {

// Every kHintSyncEvery, whatever the retry thread is busy with.
void run_hint_log_sync(const std::weak_ptr<Node>& weak) {
  while (true) {
    std::this_thread::sleep_for(kHintSyncEvery);
    auto node = weak.lock();
    if (!node || node->is_stopping()) return;
    node->sync_hint_logs(true);
  }
}

}  // namespace

void run_hint_drain_retry(const std::weak_ptr<Node>& weak, std::chrono::milliseconds every) {
  // A replay can wait on a slow peer for a long time; the group sync runs beside it on a thread
  // of its own.
  std::thread syncer = base::spawn("hint log sync", [weak] { run_hint_log_sync(weak); });
  // Also when a stop ends this thread part-way: a std::thread still joinable at its end would take
  // the whole process down.
  struct EndSyncer {
    std::thread& syncer;
    const std::weak_ptr<Node>& weak;
    ~EndSyncer() {
      // Holding the node keeps the syncer from dropping its last reference while it is joined,
      // and a stopping node ends it soon. A node that goes on (this thread was stopped) or is
      // gone (the syncer may be the thread destroying it, which waits for this one) lets it go.
      auto keep = weak.lock();
      if (keep && keep->is_stopping()) {
        syncer.join();
      } else {
        syncer.detach();
      }
    }
  } end_syncer{syncer, weak};
  while (true) {
    bool ended = false;
    for (auto slept = std::chrono::milliseconds(0); slept < every; slept += kHintSyncEvery) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kHintSyncEvery, every));
      auto node = weak.lock();
      if (!node || node->is_stopping()) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    auto node = weak.lock();
    if (!node || node->is_stopping()) break;
    hint_drain_retry_pass(*node);
  }
}

void install_hint_drain_retry() {
  node::set_thread_starter(node::NodeThread::HintDrainRetry, [](std::weak_ptr<Node> weak) {
    return base::spawn("hint drain retry", [weak] { run_hint_drain_retry(weak, kHintDrainEvery); });
  });
}

}  // namespace kvoril_cluster::replication
