#pragma once
// The deferred-maintenance apply loop of a cluster member: the bounded queue that row-only
// replica writes hand their tasks to, and the thread that applies them in batches.
//
// A batch is the first task received plus whatever can be taken without waiting, up to `batch`
// tasks; tasks left queued by a failure in the previous batch come first. The tasks are applied
// in queue order in chunks of at most `chunk`, each under the write side of the database lock,
// pausing `pause` after each chunk; then, under the write lock once more, the watermarks of the
// batch's tables are set, their search indexes refreshed and applier.watermarks rewritten. A
// failed task is logged and stays queued with its table's later tasks; the table's watermark
// stops below it. A poisoned lock skips the chunk (or the watermark step); the first such skip
// logs one line naming the lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/sync.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/write/maintenance.h"

namespace kvoril_engine::exec {

class Database;
using DatabaseLock = base::RwLock<std::unique_ptr<Database>>;

struct ApplyLoopOptions {
  std::size_t slots = 8192;
  std::size_t batch = 256;
  std::size_t chunk = 32;
  std::chrono::milliseconds pause{1};
  // How long the thread waits for a task before it looks again; also the first back-off after a
  // batch whose tasks all failed (doubling up to 5 s while failures persist).
  std::chrono::milliseconds wait{200};
};

class MaintenanceApplier {
 public:
  // The lock must outlive the applier.
  explicit MaintenanceApplier(DatabaseLock& db, ApplyLoopOptions options = {});
  MaintenanceApplier(const MaintenanceApplier&) = delete;
  MaintenanceApplier& operator=(const MaintenanceApplier&) = delete;
  // Closes the queue and joins the thread once it has applied what was queued (a task that
  // still fails is left to recovery at the next open: the watermark stopped below it). Never
  // destroy it while holding the database lock.
  ~MaintenanceApplier();

  // Counts the task, then queues it, blocking while the queue is full. Never call it while
  // holding the database lock: the thread needs that lock to make room.
  std::expected<void, EngineError> enqueue(MaintTask task);
  // Tasks queued or being applied, retries included.
  std::uint64_t pending() const;
  // Waits until nothing is pending, at most `limit`; false when tasks are still pending.
  bool drain(std::chrono::milliseconds limit);
  // Closes the queue after waiting up to 20 s for it to drain, and joins the thread.
  void shutdown();

 private:
  void run(base::Receiver<MaintTask> rx);
  void settle(std::uint64_t done);

  DatabaseLock& db_;
  ApplyLoopOptions opts_;
  base::Mutex<std::optional<base::Sender<MaintTask>>> sender_;
  mutable std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  std::uint64_t pending_ = 0;
  std::thread thread_;
};

}  // namespace kvoril_engine::exec
