#pragma once
// The standalone server's vector index duties: the periodic checkpoint of changed graphs and the
// start-up rebuild of indexes the open could not load. Each takes the write side of the database
// lock only when the read side shows work, one save or one page per hold.

#include <chrono>
#include <functional>
#include <string>

namespace kvoril_server::shared {
class LocalBackend;
}

namespace kvoril_server::vector_duties {

using Log = std::function<void(const std::string&)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kCheckpointEvery{600};

// When the service thread's vector checkpoint is due: once kCheckpointEvery has passed since the
// previous one (or since the ticker began).
class CheckpointTicker {
 public:
  explicit CheckpointTicker(Clock clock = std::chrono::steady_clock::now)
      : clock_(std::move(clock)), last_(clock_()) {}
  // True at most once per period; the period restarts at the call that answers true.
  bool due();

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

// Saves the changed graphs when the read side finds one; false when nothing was saved (no
// change, or a poisoned lock).
bool checkpoint(shared::LocalBackend& local);

// Rebuilds, page by page with `pause` between pages, every index the open left to the
// background; each ends with "kvoril: startup vector rebuild complete: <name>" or "... failed on
// <name>: <error>". False when the lock is poisoned.
bool run_startup_rebuilds(shared::LocalBackend& local, const Log& log,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(2));

// Merges every due file-backed index, one page per hold of the write side with `pause` between
// pages; a failure is logged and the index is merged again by a later round. False when the
// lock is poisoned.
bool run_vector_merges(shared::LocalBackend& local, const Log& log,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(2));

}  // namespace kvoril_server::vector_duties
