// The deferred-maintenance apply loop; see apply_loop.h.

#include "kvoril_engine/exec/write/apply_loop.h"

#include <algorithm>
#include <utility>

#include "base/thread.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {
namespace {

constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr std::chrono::seconds kShutdownDrain{20};

}  // namespace

MaintenanceApplier::MaintenanceApplier(DatabaseLock& db, ApplyLoopOptions options)
    : db_(db), opts_(options), sender_("maint sender") {
  opts_.batch = std::max<std::size_t>(opts_.batch, 1);
  // A chunk of 0 would never advance the loop in run that steps through the batch.
  opts_.chunk = std::max<std::size_t>(opts_.chunk, 1);
  auto [tx, rx] = base::channel<MaintTask>(opts_.slots);
  *sender_.lock() = std::move(tx);
  // Started last, because run reads the adjusted options through this.
  thread_ = base::spawn("maintenance applier", [this, rx = std::move(rx)]() mutable {
    run(std::move(rx));
  });
}

MaintenanceApplier::~MaintenanceApplier() {
  // The sender goes before the join: run returns only after it has seen the queue disconnected,
  // and until then it just keeps timing out and looking again. After shutdown the thread is no
  // longer joinable and the join is skipped.
  if (auto guard = sender_.try_lock()) (*guard)->reset();
  if (thread_.joinable()) thread_.join();
}

void MaintenanceApplier::shutdown() {
  (void)drain(kShutdownDrain);
  if (auto guard = sender_.try_lock()) (*guard)->reset();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, EngineError> MaintenanceApplier::enqueue(MaintTask task) {
  std::optional<base::Sender<MaintTask>> tx;
  {
    auto guard = sender_.try_lock();
    if (!guard) return std::unexpected(EngineError::cluster("maint sender poisoned"));
    tx = **guard;
  }
  if (!tx) return std::unexpected(EngineError::cluster("maintenance applier gone"));
  {
    std::lock_guard lock(pending_mu_);
    // Counted before the send. Otherwise the thread could settle the task first, when pending_ is
    // 0 and the subtraction is clamped to 0, and the late increment would leave pending_ at 1 with
    // nothing queued, so drain would time out.
    ++pending_;
  }
  // Sent outside the sender's mutex: a full queue blocks this producer only.
  if (!tx->send(std::move(task))) {
    settle(1);
    return std::unexpected(EngineError::cluster("maintenance applier gone"));
  }
  return {};
}

std::uint64_t MaintenanceApplier::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

bool MaintenanceApplier::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_mu_);
  return pending_cv_.wait_for(lock, limit, [&] { return pending_ == 0; });
}

// Takes finished tasks off the count, clamped so that the unsigned value cannot wrap, and wakes
// the waiters only at zero, the one state drain waits for.
void MaintenanceApplier::settle(std::uint64_t done) {
  std::lock_guard lock(pending_mu_);
  pending_ -= std::min(pending_, done);
  if (pending_ == 0) pending_cv_.notify_all();
}

void MaintenanceApplier::run(base::Receiver<MaintTask> rx) {
  std::vector<MaintTask> retry;
  std::chrono::milliseconds backoff = opts_.wait;
  bool closed = false;
  // A poisoned lock stays so: one line, and the tasks are left to recovery at the next open.
  bool poison_logged = false;
  while (true) {
    std::vector<MaintTask> batch = std::move(retry);
    retry.clear();
    const bool retrying = !batch.empty();
    if (!closed) {
      // With retries in hand the wait doubles as their back-off; new tasks join them.
      auto first = rx.recv_timeout(retrying ? backoff : opts_.wait);
      if (first) {
        batch.push_back(std::move(*first));
      } else if (first.error() == base::RecvError::kDisconnected) {
        // Does not return yet: retries already in the batch get one last pass.
        closed = true;
      }
    }
    if (batch.empty()) {
      if (closed) return;
      continue;
    }
    while (!closed && batch.size() < opts_.batch) {
      auto next = rx.try_recv();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    const std::size_t taken = batch.size();

    MaintPass pass;
    const auto note_poison = [&](const base::PoisonError& e) {
      if (!std::exchange(poison_logged, true)) {
        kvoril_types::slog::server_log("kvoril: deferred maintenance skipped: " + e.to_string());
      }
    };
    // A batch of 7 with chunk 3 is applied as 3, 3 and 1. The guard ends with the if statement, so
    // the pause runs with the lock free for other users.
    for (std::size_t from = 0; from < batch.size(); from += opts_.chunk) {
      const std::size_t to = std::min(batch.size(), from + opts_.chunk);
      std::vector<MaintTask> chunk(std::make_move_iterator(batch.begin() + from),
                                   std::make_move_iterator(batch.begin() + to));
      if (auto guard = db_.try_write()) {
        apply_maintenance_chunk(***guard, pass, std::move(chunk));
      } else {
        // The chunk's tasks were moved out of the batch and do not reach pass.retry, so they are
        // settled below as done and drain can still finish.
        note_poison(guard.error());
      }
      std::this_thread::sleep_for(opts_.pause);
    }
    for (const auto& line : pass.failures) kvoril_types::slog::server_log(line);
    if (auto guard = db_.try_write()) {
      finish_maintenance_pass(***guard, pass);
      if (auto saved = persist_applied_watermarks(***guard); !saved) {
        kvoril_types::slog::server_log("kvoril: watermark persist failed: " +
                                       saved.error().to_string());
      }
    } else {
      note_poison(guard.error());
    }
    retry = std::move(pass.retry);
    // Doubles only when as many tasks are kept as were taken. With a wait of 200 ms the steps are
    // 400, 800, 1600, 3200 and then 5000; a pass with any progress goes back to 200.
    backoff = retry.size() == taken ? std::min(backoff * 2, kMaxBackoff) : opts_.wait;
    if (closed) {
      // Nobody can wait for them any longer: what is left is redone by recovery at next open.
      settle(taken);
      return;
    }
    // Retries stay counted as pending: if 3 tasks were taken and 2 are kept, 1 is settled.
    settle(taken - retry.size());
  }
}

}  // namespace kvoril_engine::exec
