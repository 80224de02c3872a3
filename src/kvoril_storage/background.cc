#include "kvoril_storage/background.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_storage/compaction.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/flush.h"

namespace kvoril_storage::engine {

namespace {

// A round starts at least this often even when nobody wakes the thread.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

}  // namespace

BackgroundWork::BackgroundWork(Exclusive exclusive) : exclusive_(std::move(exclusive)) {
  thread_ = base::spawn("storage background work", [this] {
    try {
      run();
    } catch (...) {
      // A stopped thread must not leave a drain waiting for it.
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      throw;
    }
  });
}

BackgroundWork::~BackgroundWork() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundWork::wake() {
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void BackgroundWork::drain() {
  std::unique_lock lock(mu_);
  // The round running now may have looked before the caller's last write: wait for two.
  std::uint64_t target = idle_rounds_ + 2;
  woken_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stop_ || idle_rounds_ >= target; });
}

std::optional<StorageError> BackgroundWork::last_error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void BackgroundWork::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, kPollInterval, [&] { return stop_ || woken_; });
    if (stop_) break;
    woken_ = false;
    wake_pending_.store(false, std::memory_order_release);
    lock.unlock();
    auto worked = run_round();
    lock.lock();
    if (!worked) error_ = std::move(worked.error());
    if (!worked || !*worked) {
      ++idle_rounds_;
      cv_.notify_all();
    } else {
      woken_ = true;  // more may have become due while this round ran
    }
  }
  // A drain that waits on a stopped thread is released by stop_.
  cv_.notify_all();
}

Result<bool> BackgroundWork::run_round() {
  bool worked = false;
  // Flushes go first, again after every compaction: a run of compactions that left the frozen
  // memtables waiting would have the writers flush them by themselves.
  for (;;) {
    bool flushed = KV_TRY(run_flushes());
    worked = worked || flushed;
    std::optional<CompactJob> job;
    exclusive_([&](Engine& e) { job = e.take_compact_job(); });
    if (!job) break;
    auto built = Engine::build_compact(*job);
    if (!built) {
      if (!job->trivial_move) {
        std::vector<std::filesystem::path> reserved{job->output};
        reserved.insert(reserved.end(), job->more_outputs.begin(), job->more_outputs.end());
        posfile::remove_files(*job->fs, reserved);
      }
      return std::unexpected(std::move(built.error()));
    }
    Result<bool> installed;
    exclusive_([&](Engine& e) {
      installed = e.install_compact(std::move(*job), std::move(built->tables), built->dropped);
    });
    if (!installed) return std::unexpected(std::move(installed.error()));
    jobs_done_.fetch_add(1, std::memory_order_relaxed);
    worked = true;
  }
  return worked;
}

Result<bool> BackgroundWork::run_flushes() {
  bool worked = false;
  for (;;) {
    std::optional<FlushJob> job;
    exclusive_([&](Engine& e) { job = e.take_flush_job(); });
    if (!job) break;
    auto table = Engine::build_flush(*job);
    Result<void> installed;
    exclusive_([&](Engine& e) {
      if (table) {
        installed = e.install_flush(std::move(*job), std::move(*table));
      } else {
        e.abandon_flush(*job);
      }
    });
    if (!table) return std::unexpected(std::move(table.error()));
    if (!installed) return std::unexpected(std::move(installed.error()));
    jobs_done_.fetch_add(1, std::memory_order_relaxed);
    worked = true;
  }
  return worked;
}

}  // namespace kvoril_storage::engine
