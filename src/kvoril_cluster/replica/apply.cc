// The replica side of replicated writes: rows applied under the write side of the local lock,
// made durable after it is released, and their index upkeep handed to the apply loop.

#include "kvoril_engine/exec/write/apply.h"

#include <mutex>
#include <set>
#include <thread>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

using kvoril_engine::EngineError;
using kvoril_engine::exec::MaintTask;

constexpr std::size_t kBatchChunk = 64;

EngineError lock_poisoned() { return EngineError::cluster("local lock poisoned"); }

EngineError sync_error(const auto& err) { return EngineError::storage(err); }

// An item that does not win over the local version (the later stamp; at an equal stamp a live
// row over a deletion, then the greater bytes) is stale; an unreadable local version is not.
// An item below the table's incarnation belongs to a dropped table of the same name and is
// never newer.
bool is_newer(const Database& db, std::string_view table, const Database::BatchRow& item) {
  if (item.hlc < db.table_incarnation(table)) return false;
  auto local = kvoril_engine::exec::local_get_versioned(db, table, item.key);
  if (!local || !*local) return true;
  const auto& mine = **local;
  return repair::version_wins(item.hlc, item.put, item.row, mine.stamp, mine.live, mine.value);
}

// One log line per distinct failure of the fallback, however often it repeats.
void log_once(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    if (!seen.insert(text).second) return;
  }
  kvoril_types::slog::server_log(
      "kvoril: deferred maintenance could not be queued or applied; the next open replays it: " +
      text);
}

}  // namespace

std::optional<Hlc> held_unbeaten(const Database& db, std::string_view table,
                                 std::span<const std::uint8_t> key, bool put,
                                 std::span<const std::uint8_t> value, Hlc stamp) {
  auto local =
      kvoril_engine::exec::local_get_versioned(db, table, Node::Bytes(key.begin(), key.end()));
  if (!local || !*local) return std::nullopt;
  const auto& mine = **local;
  if (repair::version_wins(stamp, put, value, mine.stamp, mine.live, mine.value)) {
    return std::nullopt;
  }
  // The same write again (a resend, a replay) lost to nothing.
  if (mine.stamp == stamp && mine.live == put &&
      (!put || std::ranges::equal(mine.value, value))) {
    return std::nullopt;
  }
  return mine.stamp;
}

std::uint64_t Node::maint_backlog() const { return applier_ ? applier_->pending() : 0; }

Node::EResult<void> Node::enqueue_maintenance(MaintTask task) {
  if (!applier_) return std::unexpected(EngineError::cluster("maintenance applier gone"));
  return applier_->enqueue(std::move(task));
}

Node::EResult<void> Node::apply_write_local(std::string_view table, const Bytes& key,
                                            const std::optional<Bytes>& document, Hlc stamp,
                                            std::optional<Hlc>* newer) {
  // The node's own later writes must never be late for its indexes.
  hlc.observe(stamp);
  std::optional<kvoril_storage::engine::PendingCommit> pending;
  std::optional<MaintTask> task;
  kvoril_storage::engine::WriteDelay delay;
  {
    auto guard = db_.try_write();
    if (!guard) return std::unexpected(lock_poisoned());
    if (kvoril_engine::scan_meter::deadline_passed()) {
      return std::unexpected(EngineError::resource_limit(
          "statement timeout: exceeded storage.statement_timeout_secs"));
    }
    Database& db = ***guard;
    db.clock().observe(stamp);
    // A dropped table's row, sent by a member that missed the drop: taken and left out.
    if (stamp < db.table_incarnation(table)) return {};
    if (newer != nullptr) {
      *newer = held_unbeaten(db, table, key, document.has_value(),
                             document ? std::span<const std::uint8_t>(*document)
                                      : std::span<const std::uint8_t>(),
                             stamp);
    }
    auto applied = document
                       ? kvoril_engine::exec::apply_put_row_only(db, table, key, *document, stamp)
                       : kvoril_engine::exec::apply_delete_row_only(db, table, key, stamp);
    if (!applied) return std::unexpected(std::move(applied.error()));
    pending = std::move(applied->first);
    task = std::move(applied->second);
    delay = db.take_write_delay();
  }
  // A failed sync drops the task; its stamp stays in flight, holding the watermark below the row
  // so that the next open redoes its upkeep should the row have survived.
  auto synced = pending->sync();
  delay.serve();
  if (!synced) return std::unexpected(sync_error(synced.error()));
  if (!task) return {};
  MaintTask copy = *task;
  auto queued = enqueue_maintenance(std::move(*task));
  if (queued) return {};
  // Applied at once instead, which frees the task's stamp for the watermark; the write still
  // answers the queue's error so that the sender knows this member's applier is gone.
  bool applied_now = false;
  if (auto guard = db_.try_write()) {
    Database& db = ***guard;
    auto pass = kvoril_engine::exec::apply_maintenance_pass(db, {std::move(copy)});
    applied_now = pass.failures.empty() && kvoril_engine::exec::persist_applied_watermarks(db);
  }
  if (!applied_now) log_once(queued.error().to_string());
  return queued;
}

Node::EResult<std::optional<kvoril_storage::engine::PendingCommit>> Node::apply_batch_buffered(
    std::string_view table, const std::vector<BatchRow>& items) {
  std::optional<kvoril_storage::engine::PendingCommit> pending;
  std::vector<MaintTask> tasks;
  kvoril_storage::engine::WriteDelay delay;
  {
    auto guard = db_.try_write();
    if (!guard) return std::unexpected(lock_poisoned());
    Database& db = ***guard;
    for (const auto& item : items) db.clock().observe(item.hlc);
    auto applied = kvoril_engine::exec::apply_batch_row_only(db, table, items);
    if (!applied) return std::unexpected(std::move(applied.error()));
    pending = std::move(applied->first);
    tasks = std::move(applied->second);
    delay = db.take_write_delay();
  }
  delay.serve();
  for (auto& task : tasks) {
    if (auto queued = enqueue_maintenance(std::move(task)); !queued)
      return std::unexpected(queued.error());
  }
  return pending;
}

Node::EResult<void> Node::apply_batch_local(std::string_view table,
                                            const std::vector<BatchRow>& items,
                                            std::optional<Hlc>* newer) {
  if (items.empty()) return {};
  for (const auto& item : items) hlc.observe(item.hlc);
  std::optional<kvoril_storage::engine::PendingCommit> last;
  for (std::size_t at = 0; at < items.size(); at += kBatchChunk) {
    const std::size_t end = std::min(items.size(), at + kBatchChunk);
    std::vector<BatchRow> chosen;
    {
      auto guard = db_.try_read();
      if (!guard) return std::unexpected(lock_poisoned());
      const Database& db = ***guard;
      std::size_t stale = 0;
      for (std::size_t i = at; i < end; ++i) {
        if (is_newer(db, table, items[i])) continue;
        ++stale;
        if (newer == nullptr) continue;
        const auto& item = items[i];
        if (auto held = held_unbeaten(db, table, item.key, item.put, item.row, item.hlc)) {
          if (!*newer || **newer < *held) *newer = *held;
        }
      }
      if (stale == 0) {
        chosen.assign(items.begin() + static_cast<std::ptrdiff_t>(at),
                      items.begin() + static_cast<std::ptrdiff_t>(end));
      } else if (stale < end - at) {
        for (std::size_t i = at; i < end; ++i) {
          if (is_newer(db, table, items[i])) chosen.push_back(items[i]);
        }
      }
    }
    if (!chosen.empty()) {
      auto applied = apply_batch_buffered(table, chosen);
      if (!applied) return std::unexpected(std::move(applied.error()));
      if (*applied) last = std::move(*applied);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (last) {
    if (auto synced = last->sync(); !synced) return std::unexpected(sync_error(synced.error()));
  }
  return {};
}

}  // namespace kvoril_cluster::node
