/*
 * Tracks running jobs in a mutex-guarded map keyed by id. Starting a job adds an entry and returns
 * a guard that edits the entry and finally erases it, while listing copies the map into rows.
 * Guards share ownership of the registry, so it outlives them.
 */
#include "kvoril_cluster/maint/registry.h"

#include <algorithm>
#include <chrono>

namespace kvoril_cluster::maint {

// The move leaves the other pointer null, which marks that guard as inactive.
MaintGuard::MaintGuard(MaintGuard&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {}

MaintGuard::~MaintGuard() {
  if (!registry_) return;
  if (auto jobs = registry_->jobs_.try_lock()) (*jobs)->erase(id_);
}

void MaintGuard::progress(std::string text) {
  if (!registry_) return;
  auto jobs = registry_->jobs_.try_lock();
  if (!jobs) return;
  // Uses find because an id whose registration failed has no entry, and none should appear here.
  if (auto it = (*jobs)->find(id_); it != (*jobs)->end()) it->second.progress = std::move(text);
}

MaintRegistry::MaintRegistry(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      jobs_("maintenance registry") {}

MaintGuard MaintRegistry::start(std::string_view kind, std::string target) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  const Instant now = clock_();
  if (auto jobs = jobs_.try_lock()) {
    (*jobs)->emplace(id, Job{kind, std::move(target), {}, now});
  }
  return MaintGuard(shared_from_this(), id);
}

std::vector<MaintRow> MaintRegistry::list() const {
  std::vector<MaintRow> rows;
  const Instant now = clock_();
  auto jobs = jobs_.try_lock();
  if (!jobs) return rows;
  rows.reserve((*jobs)->size());
  for (const auto& [id, job] : **jobs) {
    std::uint64_t elapsed = 0;
    // The clock is read before locking, so a job may have started later; casting a negative
    // difference would wrap.
    if (now > job.started) {
      elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - job.started).count());
    }
    rows.push_back(MaintRow{job.target, job.progress, job.kind, id, elapsed});
  }
  // The hash map iterates in no useful order.
  std::sort(rows.begin(), rows.end(),
            [](const MaintRow& a, const MaintRow& b) { return a.id < b.id; });
  return rows;
}

std::uint64_t MaintRegistry::longest_job_seconds() const {
  std::uint64_t longest = 0;
  // Division truncates: 2999 ms counts as 2, and 999 ms as 0.
  for (const MaintRow& row : list()) longest = std::max(longest, row.elapsed_ms / 1000);
  return longest;
}

}  // namespace kvoril_cluster::maint
