/*
 * Runs repair passes on threads of their own. The anti-entropy thread sleeps its stagger once,
 * then alternates between waiting until the node's pacing calls a pass due and running one cycle,
 * whose outcome goes back into that pacing. The start-up catch-up shares the hooks for pauses,
 * passes and log lines but leaves pacing and counters alone. A placement repair uses no hooks: it
 * takes the repair slot itself and calls the inner repair directly. A hook sleep that returns
 * false means the node is stopping and ends the thread without a further pass.
 */
#include "kvoril_cluster/repair/ae_loop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "base/thread.h"
#include "kvoril_auth/crypto.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::repair {

namespace {

using internode::Request;
using internode::Response;

constexpr std::uint64_t kElevatedStepMs = 250;

std::uint64_t whole_secs_since(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end) {
  // Guards the cast below: a negative count would turn into a huge unsigned number. Fractions are
  // cut off, so 59.9 s counts as 59.
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(end - start).count());
}

// What is left of the sweeps' shared budget of pauses after `waited`, `pause` at most.
std::chrono::milliseconds within_sweep_budget(std::chrono::milliseconds pause,
                                              std::chrono::milliseconds waited) {
  // Ten sweeps of 90 s give 900 s: after 864 s of pauses, a wish for 108 s is cut to 36 s.
  const std::chrono::milliseconds left = kBusyPeerSweeps * kBusyPeerPause - waited;
  // std::clamp needs its upper bound to be no lower than the lower one, so an overdrawn budget is
  // raised to 0 first.
  return std::clamp(pause, std::chrono::milliseconds(0),
                    std::max(left, std::chrono::milliseconds(0)));
}

// The plain pause moved by the jitter `random` picks (uniformly), within the budget.
std::chrono::milliseconds busy_peer_pause(std::uint64_t random, std::chrono::milliseconds waited) {
  const std::chrono::milliseconds plain = kBusyPeerPause;
  // 20 % of 90000 ms is 18000 ms, and the remainder by 36001 runs from 0 to 36000, so the offset
  // covers -18000 to 18000 with both ends reachable: random 0 gives 72 s, 36000 gives 108 s.
  const std::int64_t spread = plain.count() * kBusyPeerJitterPercent / 100;
  const auto offset =
      static_cast<std::int64_t>(random % static_cast<std::uint64_t>(2 * spread + 1)) - spread;
  return within_sweep_budget(plain + std::chrono::milliseconds(offset), waited);
}

// The jitter of a busy-peer pause comes from the process's random source. Without random bytes
// the pause is the plain one: members may then stay in step, but no pass is held off longer.
std::chrono::milliseconds next_busy_peer_pause(std::chrono::milliseconds waited) {
  std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
  if (!kvoril_auth::crypto::try_fill_random(bytes)) {
    return within_sweep_budget(kBusyPeerPause, waited);
  }
  std::uint64_t random = 0;
  std::memcpy(&random, bytes.data(), bytes.size());
  return busy_peer_pause(random, waited);
}

bool any_peer_answers_ping(Node& node) {
  for (const auto& addr : node.peer_addrs()) {
    auto answer = node.pool().call(addr, Request{Request::Ping{}});
    if (answer && std::holds_alternative<Response::Pong>(answer->kind)) return true;
  }
  return false;
}

}  // namespace

std::uint64_t ae_stagger_secs(std::string_view node_id, std::uint64_t interval_secs) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : node_id) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
    // change the upper bits of the hash.
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h % std::max<std::uint64_t>(interval_secs, 1);
}

AeLoopHooks ae_loop_hooks(Node& node) {
  AeLoopHooks h;
  h.sleep = [&node](std::chrono::milliseconds d) { return node.wait_running(d); };
  h.log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  h.pass = [&node] { return run_repair_pass(node); };
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.allocator_suffix = []() -> std::string {
    auto summary = host::alloc_summary();
    return summary ? " [" + *summary + "]" : std::string();
  };
  return h;
}

bool peer_is_mid_pass(Node& node) {
  for (const auto& [peer, addr] : node.peers_with_ids()) {
    // Each call has its own time limit, so peers that don't answer add up: three silent ones can
    // hold a sweep for about 2.4 s.
    auto answer =
        node.pool().call_timeout(addr, Request{Request::HostStatsProbe{}}, kBusyProbeTimeout);
    if (!answer) continue;
    const auto* stats = std::get_if<Response::HostStats>(&answer->kind);
    if (stats == nullptr) continue;
    auto parsed = host::host_stats_from_json(stats->json);
    if (parsed && parsed->repairing) return true;
  }
  return false;
}

// Each path that returns true leaves exactly one record in the pacing, deferred and failed cycles
// included; a stop during the pauses leaves none.
bool anti_entropy_cycle(Node& node, const AeLoopHooks& hooks) {
  AeControl& ae = node.ae;
  if (node.member_count() < 2) {
    ae.record_single_member();
    return true;
  }

  const std::uint8_t pressure =
      node::iwm_state(node.disk_guard.blocked.load(), node.memory_guard.over.load(),
                      node.memory_guard.used.load(), node.memory_guard.limit.load());
  if (pressure >= 2) {
    hooks.log("kvoril: anti-entropy deferred — node under pressure (iwm state " +
              std::to_string(pressure) + "), retrying next interval");
    node.counters.ae_deferred.fetch_add(1);
    ae.record_deferred();
    return true;
  }
  if (pressure == 1) {
    hooks.log("kvoril: anti-entropy pacing at " + std::to_string(kElevatedStepMs) +
              " ms/step — node is elevated");
  }

  // A peer mid-pass is given time to finish; after ten sweeps the pass runs anyway.
  std::chrono::milliseconds waited{0};
  // The peers are probed before each pause, not after the last one, so the tenth pause leads
  // straight into the pass.
  for (int sweep = 0; sweep < kBusyPeerSweeps; ++sweep) {
    if (!peer_is_mid_pass(node)) break;
    hooks.log("kvoril: anti-entropy deferred — a peer is mid-pass");
    const auto pause = next_busy_peer_pause(waited);
    if (!hooks.sleep(pause)) return false;
    // Adds the pause asked for, not the time that went by; time spent probing doesn't count
    // against the budget.
    waited += pause;
  }

  hooks.log("kvoril: anti-entropy pass starting");
  const auto start = hooks.now();
  auto result = hooks.pass();
  const std::uint64_t took = whole_secs_since(start, hooks.now());

  if (!result) {
    hooks.log("kvoril: anti-entropy pass failed after " + std::to_string(took) +
              "s: " + result.error().to_string());
    node.counters.ae_failed.fetch_add(1);
    ae.record_failed();
  } else if (*result == 0) {
    node.counters.ae_converged.fetch_add(1);
    if (took >= 60) {
      hooks.log("kvoril: anti-entropy pass converged (took " + std::to_string(took) + "s)" +
                hooks.allocator_suffix());
    }
    ae.record_success(took, 0);
  } else {
    node.counters.ae_reconciled.fetch_add(1);
    node.counters.ae_rows_reconciled.fetch_add(*result);
    hooks.log("kvoril: anti-entropy reconciled " + std::to_string(*result) + " rows in " +
              std::to_string(took) + "s" + hooks.allocator_suffix());
    ae.record_success(took, *result);
  }
  return true;
}

void anti_entropy_loop(const std::shared_ptr<Node>& node) {
  const AeLoopHooks hooks = ae_loop_hooks(*node);
  const std::uint64_t stagger =
      ae_stagger_secs(node->id(), node->config().anti_entropy_interval_secs);
  if (!hooks.sleep(std::chrono::seconds(stagger))) return;
  while (node->ae.sleep_until_due()) {
    if (!anti_entropy_cycle(*node, hooks)) return;
  }
}

void startup_catch_up(Node& node, const AeLoopHooks& hooks) {
  if (node.member_count() < 2) return;
  for (int attempt = 1; attempt <= kCatchUpAttempts; ++attempt) {
    if (!hooks.sleep(kCatchUpPause)) return;
    // An attempt without a reachable peer is used up as well, so the loop ends after fifteen
    // pauses of 2 s even if no peer ever answers.
    if (!any_peer_answers_ping(node)) continue;
    auto result = hooks.pass();
    if (!result) {
      hooks.log("kvoril: startup catch-up attempt " + std::to_string(attempt) +
                " failed: " + result.error().to_string());
      continue;
    }
    if (node.last_repair_complete.load()) {
      hooks.log("kvoril: startup catch-up complete (" + std::to_string(*result) +
                " rows reconciled)");
      return;
    }
    hooks.log("kvoril: startup catch-up incomplete (" + std::to_string(*result) +
              " rows; a peer was busy) — retrying");
  }
}

void startup_catch_up(const std::shared_ptr<Node>& node) {
  startup_catch_up(*node, ae_loop_hooks(*node));
}

void placement_repair_once(Node& node) {
  {
    // No longer waiting once it holds the slot (or stops waiting for it): the driver may queue
    // the next one behind this pass.
    struct NotWaiting {
      Node& node;
      ~NotWaiting() { node.placement_repair_waiting.store(false); }
    } not_waiting{node};
    acquire_repair_slot(node);
  }
  // Built only once the slot is held, so an exception while acquiring releases nothing. It runs
  // last, after the pass counter has gone up.
  struct Release {
    Node& node;
    ~Release() { release_repair_slot(node); }
  } release{node};
  // The driver sees the pass counter stand still and tries again; the error needs no line.
  if (repair_inner(node)) node.repair_passes.fetch_add(1);
}

bool spawn_placement_repair(const std::shared_ptr<Node>& node) {
  // The exchange tests and sets in one step, so of two callers at once only one goes on to start a
  // thread.
  if (node->placement_repair_waiting.exchange(true)) return false;
  try {
    // The lambda copies the shared_ptr, which keeps the node alive for as long as the detached
    // thread runs.
    base::spawn("placement repair", [node] { placement_repair_once(*node); }).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, and left set it would turn down each later request.
    node->placement_repair_waiting.store(false);
    return false;
  }
  return true;
}

}  // namespace kvoril_cluster::repair
