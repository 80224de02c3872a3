/*
 * Keeps two process-wide callback slots and lets any thread call through them. A setter moves its
 * callback into an owning pointer under a once flag, then publishes the raw address in an atomic;
 * the query functions load that atomic and treat null as unset. Published callbacks are never
 * replaced here, so a loaded pointer stays usable without a lock.
 */
#include "kvoril_cluster/host/memguard.h"

#include <memory>
#include <mutex>

namespace kvoril_cluster::host::memguard {
namespace {

// Set once, then only read: the readers copy nothing and take no lock on the hot path.
std::once_flag g_stats_once;
std::once_flag g_purge_once;
std::unique_ptr<const AllocStatsHook> g_stats;
std::unique_ptr<const AllocPurgeHook> g_purge;
std::atomic<const AllocStatsHook*> g_stats_ptr{nullptr};
std::atomic<const AllocPurgeHook*> g_purge_ptr{nullptr};

}  // namespace

std::atomic<bool> PURGE_ON_RELAX{false};

void set_alloc_stats_hook(AllocStatsHook hook) {
  // An empty callback returns before the once flag is touched, so a later real one can still take
  // the slot.
  if (!hook) return;
  std::call_once(g_stats_once, [&] {
    g_stats = std::make_unique<const AllocStatsHook>(std::move(hook));
    g_stats_ptr.store(g_stats.get(), std::memory_order_release);
  });
}

void set_alloc_purge_hook(AllocPurgeHook hook) {
  if (!hook) return;
  std::call_once(g_purge_once, [&] {
    g_purge = std::make_unique<const AllocPurgeHook>(std::move(hook));
    g_purge_ptr.store(g_purge.get(), std::memory_order_release);
  });
}

std::optional<AllocStats> alloc_stats() {
  const AllocStatsHook* hook = g_stats_ptr.load(std::memory_order_acquire);
  if (hook == nullptr) return std::nullopt;
  return (*hook)();
}

bool alloc_purge() {
  const AllocPurgeHook* hook = g_purge_ptr.load(std::memory_order_acquire);
  return hook != nullptr && (*hook)();
}

bool has_alloc_purge_hook() { return g_purge_ptr.load(std::memory_order_acquire) != nullptr; }

}  // namespace kvoril_cluster::host::memguard
