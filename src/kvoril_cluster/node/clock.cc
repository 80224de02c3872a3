// The peers' clocks: every internode message carries its sender's clock (the trailer), which the
// receiver observes; round trips give each peer's wall-clock offset, which is shown, logged when
// large and, when too large to most reachable peers, stops this member coordinating writes.

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

constexpr std::int64_t kOffsetWindowSecs = 10;
constexpr std::int64_t kOffsetAttentionMs = 100;
constexpr std::int64_t kOffsetRefusalMs = kClockOffsetLimitMs;
constexpr auto kOffsetLogEvery = std::chrono::minutes(1);
constexpr auto kClockProbeEvery = std::chrono::milliseconds(3000);
// A peer silent at the last probe is asked on a fresh connection past its breaker, which may
// stay open for 10 s after the link is back, and waits at most this for each step.
constexpr auto kSilentProbeLimit = std::chrono::milliseconds(2000);

std::int64_t steady_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<internode::ClockStamp> Node::clock_stamp() {
  return internode::ClockStamp{hlc.now(), kvoril_storage::hlc::now_wall_ms()};
}

void Node::observe_clock(const internode::ClockStamp& theirs) { (void)hlc.observe(theirs.hlc); }

void Node::note_clock_sample(const std::string& addr, const internode::ClockStamp& theirs,
                             std::uint64_t sent_ms, std::uint64_t received_ms) {
  observe_clock(theirs);
  if (received_ms < sent_ms) return;  // this member's wall clock stepped back meanwhile
  const std::uint64_t rtt = received_ms - sent_ms;
  const std::int64_t offset = static_cast<std::int64_t>(theirs.wall_ms) -
                              static_cast<std::int64_t>(sent_ms + rtt / 2);
  const std::int64_t now = steady_secs();
  std::optional<std::string> line;
  bool fresh_second = false;
  {
    auto clocks = clock_samples_.lock();
    auto& samples = clocks->peers[addr];
    while (!samples.empty() && samples.front().second <= now - kOffsetWindowSecs) {
      samples.pop_front();
    }
    // The best round trip of each second is all the window needs.
    if (!samples.empty() && samples.back().second == now) {
      if (rtt < samples.back().rtt_ms) {
        const bool was_over = std::llabs(samples.back().offset_ms) > kOffsetRefusalMs;
        fresh_second = was_over != (std::llabs(offset) > kOffsetRefusalMs);
        samples.back() = ClockSample{now, rtt, offset};
      }
    } else {
      samples.push_back(ClockSample{now, rtt, offset});
      fresh_second = true;
    }
    const auto best = std::min_element(samples.begin(), samples.end(), [](auto& a, auto& b) {
      return a.rtt_ms < b.rtt_ms;
    });
    const auto at = std::chrono::steady_clock::now();
    if (std::llabs(best->offset_ms) > kOffsetAttentionMs &&
        (!clocks->last_log || at - *clocks->last_log >= kOffsetLogEvery)) {
      clocks->last_log = at;
      line = "kvoril: clock offset " + std::to_string(best->offset_ms) + " ms to peer " + addr +
             " exceeds " + std::to_string(kOffsetAttentionMs) +
             " ms: keep the members' clocks in step (NTP)";
    }
  }
  // Judged again once a second per peer, when a sample crosses the limit, and by the probe
  // loop; not on every answer.
  if (fresh_second) refresh_clock_refusal();
  if (line) kvoril_types::slog::server_log(*line);
}

std::map<std::string, std::int64_t> Node::clock_offsets() {
  const std::int64_t now = steady_secs();
  std::map<std::string, std::int64_t> out;
  auto clocks = clock_samples_.lock();
  for (const auto& [addr, samples] : clocks->peers) {
    const ClockSample* best = nullptr;
    for (const auto& s : samples) {
      if (s.second <= now - kOffsetWindowSecs) continue;
      if (best == nullptr || s.rtt_ms < best->rtt_ms) best = &s;
    }
    if (best != nullptr) out.emplace(addr, best->offset_ms);
  }
  return out;
}

void Node::refresh_clock_refusal() {
  const auto offsets = clock_offsets();
  std::size_t over = 0;
  std::int64_t worst = 0;
  for (const auto& [addr, offset] : offsets) {
    if (std::llabs(offset) <= kOffsetRefusalMs) continue;
    ++over;
    if (std::llabs(offset) > std::llabs(worst)) worst = offset;
  }
  if (over * 2 <= offsets.size() || offsets.empty()) {
    clock_refusing_.store(false, std::memory_order_release);
    return;
  }
  *clock_refusal_text_.lock() = "clock offset " + std::to_string(worst) + " ms to " +
                                std::to_string(over) + " of " + std::to_string(offsets.size()) +
                                " peers exceeds " + std::to_string(kOffsetRefusalMs) +
                                " ms: fix this member's clock (NTP) before it takes writes";
  clock_refusing_.store(true, std::memory_order_release);
}

std::optional<kvoril_engine::EngineError> Node::clock_refusal() {
  if (!clock_refusing_.load(std::memory_order_acquire)) return std::nullopt;
  return kvoril_engine::EngineError::cluster(*clock_refusal_text_.lock());
}

void Node::note_schema_behind(const std::string& addr) { schema_behind_.lock()->insert(addr); }

void Node::run_clock_probe() {
  std::set<std::string> silent;
  while (wait_running(std::chrono::duration_cast<std::chrono::milliseconds>(kClockProbeEvery))) {
    for (const auto& [id, addr] : members_snapshot()) {
      if (id == id_ || is_stopping()) continue;
      const internode::Request ping{internode::Request::Ping{}};
      const bool was_silent = silent.contains(addr);
      const bool answered = was_silent
                                ? pool_.call_timeout(addr, ping, kSilentProbeLimit).has_value()
                                : pool_.call(addr, ping).has_value();
      if (!answered) {
        silent.insert(addr);
        continue;
      }
      silent.erase(addr);
      const bool behind = schema_behind_.lock()->erase(addr) > 0;
      if (!was_silent && !behind) continue;
      // What it missed while away, both ways; marked again when its schema could not be read.
      if (repair::sync_schema(*this, {{id, addr}}) == 0) note_schema_behind(addr);
    }
    // Samples age out of the window even when no peer answers any more.
    refresh_clock_refusal();
  }
}

}  // namespace kvoril_cluster::node
