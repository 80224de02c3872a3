#pragma once
// A wave of requests: started to the first `count` targets without waiting for any answer, so
// they travel while the caller does its own part (the local sync or read), then collected in the
// order the answers arrive. One silent peer holds the caller only until the others have given
// what it needs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/node/stats.h"

namespace kvoril_cluster::node {

// One entry per target, empty where the call could not be started; each start counts as a peer
// request, and each refusal as a peer error. `Targets` holds items with an `address`.
template <class Targets>
std::vector<std::optional<internode::Pending>> begin_wave(internode::Pool& pool,
                                                          ClusterCounters& counters,
                                                          const Targets& targets,
                                                          std::size_t count,
                                                          const internode::Request& request) {
  std::vector<std::optional<internode::Pending>> calls;
  calls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    counters.peer_requests.fetch_add(1);
    auto begun = pool.call_begin(targets[i].address, request);
    if (!begun) {
      counters.peer_errors.fetch_add(1);
      calls.emplace_back(std::nullopt);
    } else {
      calls.emplace_back(std::move(*begun));
    }
  }
  return calls;
}

// How long a wave waits for any answer at all: the receive limit of the pool's connections.
inline constexpr std::chrono::seconds kWaveAnswerLimit{10};
// Once the caller has what it needs, the calls still out get as long again as that took, within
// these bounds: a healthy replica a little slower than the others still answers (its connection
// goes back to the pool, and nothing is hinted), a silent one costs little.
inline constexpr std::chrono::milliseconds kWaveGraceMin{50};
inline constexpr std::chrono::milliseconds kWaveGraceMax{200};

// Collects the started calls of `calls` as their answers arrive. `take(i, answer)` gets the
// answer (or the transport error, already counted as a peer error) of call i and says whether
// the caller now has enough; `satisfied` says so before any answer. A call still silent when no
// more is needed and its grace is over, or after kWaveAnswerLimit, is given up and handed to
// `silent(i)`; only the latter counts as a peer error and against the peer's breaker. Every started call ends
// in exactly one of the two.
void collect_wave(std::vector<std::optional<internode::Pending>>& calls,
                  ClusterCounters& counters, std::chrono::steady_clock::time_point started,
                  bool satisfied,
                  const std::function<bool(std::size_t, transport::IoResult<internode::Response>)>&
                      take,
                  const std::function<void(std::size_t)>& silent);

}  // namespace kvoril_cluster::node
