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
#include "kvoril_cluster/host/tier_rounds.h"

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

using kvoril_cluster::host::memory_tier;

// The standalone texts: "SHEDDING client writes", and a poisoned lock skips the release silently.
const host::TierTexts& standalone_tier_texts();

// One round of the tier thread, on an injected clock, with the standalone texts.
class TierRounds : public host::TierRounds {
 public:
  TierRounds() : host::TierRounds(standalone_tier_texts()) {}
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
