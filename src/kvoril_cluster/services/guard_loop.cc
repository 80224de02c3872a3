/*
 * Runs the node's guard thread: each pass locks the weak node reference, builds a GuardEnv from
 * the node, runs one GuardLoop cycle and lets go of the node before sleeping. A cycle samples
 * memory, then the disk when it is due, and hands the figures to the tier rounds. Only the
 * GuardLoop object carries state between cycles.
 */
#include "kvoril_cluster/services/guard_loop.h"

#include "base/thread.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/delivery.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::services {
namespace {

constexpr auto kCycle = std::chrono::seconds(1);
// The sleep between cycles is cut into steps so that a stopping node is not kept waiting.
constexpr auto kSleepStep = std::chrono::milliseconds(100);

// Sleeps one cycle without holding the node; false once the node is gone or stopping.
bool sleep_cycle(const std::weak_ptr<node::Node>& weak) {
  // Ten steps of 100 ms make one cycle. The node is locked only for the check after each step, so
  // this thread does not keep it alive while it sleeps.
  for (auto slept = std::chrono::milliseconds(0); slept < kCycle; slept += kSleepStep) {
    std::this_thread::sleep_for(kSleepStep);
    auto node = weak.lock();
    if (!node || node->is_stopping()) return false;
  }
  return true;
}

}  // namespace

void GuardLoop::cycle(Clock::time_point now, const GuardEnv& env) {
  host::MemoryGuard& memory = *env.memory;
  host::DiskGuard& disk = *env.disk;
  const bool over = env.sample_memory ? env.sample_memory() : memory.sample();
  const std::uint64_t used = memory.used.load();
  const std::uint64_t limit = memory.limit.load();
  // The tier reports the disk state of the previous cycle: the disk is sampled after it.
  const bool disk_blocked = disk.blocked.load();
  const std::uint8_t level = host::memory_tier(over, used, limit);
  env.note_tier(disk_blocked ? 3 : level);

  const bool disk_due =
      !last_disk_sample_ || (now >= *last_disk_sample_ && now - *last_disk_sample_ >= kDiskEvery);
  if (disk_due) {
    // Set before the directory is asked for, so a cycle that gets no directory still uses its turn
    // and the next try comes 10 s later.
    last_disk_sample_ = now;
    if (auto dir = env.data_dir()) disk.sample(*dir, env.probe, env.log);
  }

  rounds_.round(now, used, limit, over, disk_blocked, env.release, env.detail, env.log);
  // The disk flag is loaded afresh here, so a new block is reported one cycle before the tier
  // shows it.
  if (env.pressure) env.pressure(memory.over.load(), disk.blocked.load());
}

// The callbacks hold a plain reference to the node, so the environment must not outlive it; the
// loop builds a new one each cycle while it holds the node.
GuardEnv node_guard_env(node::Node& node) {
  GuardEnv env;
  env.memory = &node.memory_guard;
  env.disk = &node.disk_guard;
  env.data_dir = [&node] { return node.data_dir(); };
  env.release = [&node](bool aggressive) -> std::optional<std::uint64_t> {
    auto db = node.db().try_write();
    if (!db) return std::nullopt;
    return kvoril_engine::exec::duties::release_memory_under_pressure(***db, aggressive);
  };
  env.detail = [&node] { return node.memory_breakdown(); };
  env.log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  env.pressure = [&node](bool shedding, bool blocking) {
    node.report_pressure(shedding, blocking);
  };
  return env;
}

void run_guard_loop(std::weak_ptr<node::Node> weak) {
  // Lives outside the while loop because the 10 s disk interval and the tier rounds span cycles.
  GuardLoop loop;
  while (true) {
    {
      auto node = weak.lock();
      if (!node || node->is_stopping()) return;
      loop.cycle(GuardLoop::Clock::now(), node_guard_env(*node));
    }
    if (!sleep_cycle(weak)) return;
  }
}

void install_node_threads() {
  node::set_thread_starter(node::NodeThread::Guard, [](std::weak_ptr<node::Node> weak) {
    return base::spawn("node guard loop", [weak] { run_guard_loop(weak); });
  });
  replication::install_delivery_worker();
}

}  // namespace kvoril_cluster::services
