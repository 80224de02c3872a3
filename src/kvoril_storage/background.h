#pragma once
// Flushes and compactions of one engine on a thread of their own, driven the way the database's
// maintenance loop drives them: each job is taken and installed under the owner's exclusive
// access and built without it, so writers keep writing while a table is written. A writer still
// flushes by itself when more frozen memtables wait than the engine allows (flush.h): that stall
// keeps memory bounded when the disk falls behind.

#include <atomic>
#include <expected>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "kvoril_storage/error.h"

namespace kvoril_storage::engine {

class Engine;

class BackgroundWork {
 public:
  // Runs fn with the owner's exclusive access to the engine (its write lock held).
  using Exclusive = std::function<void(const std::function<void(Engine&)>& fn)>;

  explicit BackgroundWork(Exclusive exclusive);
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  // Finishes the job in hand, then stops; jobs not yet taken stay with the engine. The caller
  // must not hold the owner's lock (the job in hand may be waiting for it to install).
  ~BackgroundWork();

  // Asks for a round soon; cheap enough to call after every write. Without it a round still
  // starts every few milliseconds.
  void wake();
  // Returns once a round that began after the call found nothing to do, or failed. The caller
  // must not hold the owner's lock.
  void drain();
  // The failure of the last round that failed, if any; the next round tries again.
  std::optional<StorageError> last_error() const;
  // Flush and compaction jobs installed so far.
  std::uint64_t jobs_done() const { return jobs_done_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Takes, builds and installs every job that is due; false when there was none.
  std::expected<bool, StorageError> run_round();
  // Every flush that is due; false when there was none.
  std::expected<bool, StorageError> run_flushes();

  Exclusive exclusive_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
  std::uint64_t idle_rounds_ = 0;  // rounds that found nothing to do or failed
  std::optional<StorageError> error_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<std::uint64_t> jobs_done_{0};
  std::thread thread_;
};

}  // namespace kvoril_storage::engine
