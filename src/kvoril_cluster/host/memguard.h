#pragma once
// The allocator hooks and the purge switch the memory guard reads. The program's entry point
// registers the hooks before any thread exists; every later reader (pressure tiers, host
// statistics, runtime metrics) calls them from its own thread. Each slot is set once: a later
// registration is dropped, so a library cannot replace the program's allocator view.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace kvoril_cluster::host::memguard {

// Bytes the allocator reports, in this order: allocated, resident, retained.
struct AllocStats {
  std::uint64_t allocated = 0;
  std::uint64_t resident = 0;
  std::uint64_t retained = 0;
  bool operator==(const AllocStats&) const = default;
};

using AllocStatsHook = std::function<std::optional<AllocStats>()>;
using AllocPurgeHook = std::function<bool()>;

// Keep the first callback; later calls drop theirs.
void set_alloc_stats_hook(AllocStatsHook hook);
void set_alloc_purge_hook(AllocPurgeHook hook);

// Nothing when no hook is set or the allocator could not answer.
std::optional<AllocStats> alloc_stats();
// False when no hook is set or the allocator did not purge.
bool alloc_purge();
bool has_alloc_purge_hook();

// Whether the allocator is purged when memory pressure relaxes; off at process start.
extern std::atomic<bool> PURGE_ON_RELAX;

}  // namespace kvoril_cluster::host::memguard
