#pragma once
// The threads that run repair passes on their own:
//   - the anti-entropy thread waits until a pass is due, checks that the node and its peers are
//     fit for one, runs it and records the outcome in the pacing and the counters;
//   - the start-up catch-up runs passes right after start until one completes (15 tries);
//   - a placement-change repair runs one pass for the placement driver; at most one of them
//     waits for the repair slot per node, so a driver that retries every 30 s cannot pile them up.
// All of them share the node's repair slot with REPAIR CLUSTER and received Repair requests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kvoril_cluster/host/guards.h"
#include "kvoril_engine/error.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::repair {

inline constexpr int kBusyPeerSweeps = 10;
inline constexpr std::chrono::seconds kBusyPeerPause{90};
// Each pause moves by up to this share either way, from the process's random source, so that
// members whose pass cadences line up drift apart instead of finding each other mid-pass sweep
// after sweep; the sweeps' pauses together stay within kBusyPeerSweeps plain pauses.
inline constexpr int kBusyPeerJitterPercent = 20;
inline constexpr std::chrono::milliseconds kBusyProbeTimeout{800};
inline constexpr int kCatchUpAttempts = 15;
inline constexpr std::chrono::seconds kCatchUpPause{2};

// FNV-1a-64 of the id's bytes modulo max(interval, 1): the seconds a member waits before its
// first pass, so that members started together do not pass together.
std::uint64_t ae_stagger_secs(std::string_view node_id, std::uint64_t interval_secs);

// What the threads do besides reading the node, so that tests can script passes and pauses.
struct AeLoopHooks {
  // Pauses; false ends the thread (the node is stopping).
  std::function<bool(std::chrono::milliseconds)> sleep;
  host::LogLine log;
  // One pass under the repair slot, counted in repair_passes when it succeeds.
  std::function<std::expected<std::uint64_t, kvoril_engine::EngineError>()> pass;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The allocator figures of the pass lines, empty without statistics.
  std::function<std::string()> allocator_suffix;
};
// The node's own: its shutdown-aware sleep, the server log, a real pass.
AeLoopHooks ae_loop_hooks(node::Node& node);

// One cycle of the anti-entropy thread after its wait: single-member bookkeeping, pressure
// deferral, the busy-peer check, the pass and its record. False when the node is stopping.
bool anti_entropy_cycle(node::Node& node, const AeLoopHooks& hooks);
// Whether some peer reports itself mid-pass; unreachable or unreadable peers are not busy.
bool peer_is_mid_pass(node::Node& node);

// The thread bodies.
void anti_entropy_loop(const std::shared_ptr<node::Node>& node);
void startup_catch_up(node::Node& node, const AeLoopHooks& hooks);
void startup_catch_up(const std::shared_ptr<node::Node>& node);
void placement_repair_once(node::Node& node);
// Starts a placement-change repair thread unless one already waits for the slot; whether one
// was started.
bool spawn_placement_repair(const std::shared_ptr<node::Node>& node);

}  // namespace kvoril_cluster::repair
