#pragma once
// The registry of running maintenance jobs (backfills, sweep builds, …): a job is listed while
// the guard its code holds lives, so nothing stays listed after the job ends, error paths
// included. Listed by SHOW MAINTENANCE and measured by the longest-job gauge.
//
// A poisoned registry lock is tolerated: registration then lists nothing, progress is dropped,
// a dropped guard removes nothing and the list is empty.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sync.h"

namespace kvoril_cluster::maint {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

struct MaintRow {
  std::string target;
  std::string progress;
  std::string_view kind;
  std::uint64_t id = 0;
  std::uint64_t elapsed_ms = 0;  // since registration; 0 when the clock reads earlier
};

class MaintRegistry;

class MaintGuard {
 public:
  MaintGuard(const MaintGuard&) = delete;
  MaintGuard& operator=(const MaintGuard&) = delete;
  MaintGuard(MaintGuard&& other) noexcept;
  MaintGuard& operator=(MaintGuard&&) = delete;
  ~MaintGuard();

  std::uint64_t id() const { return id_; }
  // Replaces the job's progress text.
  void progress(std::string text);

 private:
  friend class MaintRegistry;
  MaintGuard(std::shared_ptr<MaintRegistry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  std::shared_ptr<MaintRegistry> registry_;
  std::uint64_t id_;
};

class MaintRegistry : public std::enable_shared_from_this<MaintRegistry> {
 public:
  // `clock`: the monotonic clock the elapsed times are read from; the steady clock when empty.
  explicit MaintRegistry(MonotonicClock clock);

  // Registers a job of `kind` (a fixed text) working on `target` (empty when it needs none).
  MaintGuard start(std::string_view kind, std::string target = {});
  // The running jobs in ascending id order.
  std::vector<MaintRow> list() const;
  // The largest elapsed time in whole seconds (elapsed_ms / 1000), 0 when none runs.
  std::uint64_t longest_job_seconds() const;

 private:
  friend class MaintGuard;
  struct Job {
    std::string_view kind;
    std::string target;
    std::string progress;
    Instant started;
  };
  MonotonicClock clock_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable base::Mutex<std::unordered_map<std::uint64_t, Job>> jobs_;
};

}  // namespace kvoril_cluster::maint
