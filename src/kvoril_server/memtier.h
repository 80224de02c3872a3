#pragma once
// The standalone server's memory-pressure tiers: once a second the memory guard is sampled, memory
// is released above three quarters of the limit, client writes are shed while the guard is over
// it, and the disk guard's block is reported; the workload-settings applier keeps the disk
// watermarks and scan limits in step with the live configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvoril_cluster/host/guards.h"

namespace kvoril_server {
namespace host = kvoril_cluster::host;
}  // namespace kvoril_server

namespace kvoril_engine::exec {
class Database;
}

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::memtier {

// Created on first use, never replaced.
host::MemoryGuard& GUARD();
host::DiskGuard& DISK();

// 2 shedding, 1 above 75 % of a known limit, else 0.
std::uint8_t memory_tier(bool over, std::uint64_t used, std::uint64_t limit);

// One round of the tier thread, on an injected clock: what the thread remembers between rounds.
class TierRounds {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes released; nothing when the database lock was poisoned.
  using Release = std::function<std::optional<std::uint64_t>(bool aggressive)>;
  using Detail = std::function<std::string()>;
  using Log = std::function<void(const std::string&)>;

  // `used`, `limit` and `over` come from the guard's sample of this round.
  // Gives the tier reported to the memory guard.
  std::uint8_t round(Clock::time_point now, std::uint64_t used, std::uint64_t limit, bool over, bool disk_blocked,
                     const Release& release, const Detail& detail, const Log& log);

 private:
  std::optional<Clock::time_point> last_release_, shedding_start_, last_shed_warning_, last_ramp_warning_;
};

// " (anon … MB, file … MB) [jemalloc: …]" for the pressure lines.
std::string detail_suffix();

// The applier's watermark step: stores both watermarks, or logs the failing pair once.
class WatermarkApplier {
 public:
  void apply(const std::string& low, const std::string& resume, host::DiskGuard& guard,
             const std::function<void(const std::string&)>& log);

 private:
  std::optional<std::string> last_failed_;
};

// How the tier thread gives memory back: the bytes released from the database, called under the
// write side of its lock.
using ReleaseFn = std::function<std::uint64_t(kvoril_engine::exec::Database&, bool aggressive)>;

// Starts the disk sampler, the tier thread (when a limit is known) and the workload-settings
// applier; nothing of the tiers in cluster mode.
void spawn_for_local(const std::shared_ptr<shared::Context>& ctx, ReleaseFn release);

}  // namespace kvoril_server::memtier
