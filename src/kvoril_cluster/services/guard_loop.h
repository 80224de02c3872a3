#pragma once
// The node's memory and disk guard loop: once a second it samples the memory guard, notes the
// pressure tier, samples the disk guard every 10 s, releases engine memory under pressure and
// logs the pressure events. The guards are the process's one pair, so the server's /status,
// runtime metrics and session entry read what this loop writes.
//
// The loop holds only a weak reference to the node and ends once the node is gone or stopping.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "kvoril_cluster/host/guards.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_cluster/host/tier_rounds.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::services {

// What one cycle works on. The node's thread builds it from the node; tests inject each part.
struct GuardEnv {
  host::MemoryGuard* memory = nullptr;
  host::DiskGuard* disk = nullptr;
  // The memory sample; empty: memory->sample().
  std::function<bool()> sample_memory;
  // Nothing when the database lock is poisoned.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  host::FsSpaceProbe probe = host::fs_space;
  host::TierRounds::Release release;
  host::TierRounds::Detail detail;
  host::LogLine log;
  std::function<void(std::uint8_t)> note_tier = host::note_pressure_tier;
  // Told the guard flags at the end of every cycle; may be empty.
  std::function<void(bool shedding, bool blocking)> pressure;
};

class GuardLoop {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDiskEvery{10};

  GuardLoop() : rounds_(host::node_tier_texts()) {}

  // One cycle at `now`; the caller sleeps a second between cycles.
  void cycle(Clock::time_point now, const GuardEnv& env);

 private:
  host::TierRounds rounds_;
  std::optional<Clock::time_point> last_disk_sample_;
};

// The node's guard environment: its guards, its database behind the local lock, the server log.
GuardEnv node_guard_env(node::Node& node);

// The thread body; returns when the node is gone or stopping.
void run_guard_loop(std::weak_ptr<node::Node> node);

// Installs the node's guard loop as its guard thread (the first installation stays).
void install_node_threads();

}  // namespace kvoril_cluster::services
