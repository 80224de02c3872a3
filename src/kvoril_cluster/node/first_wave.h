#pragma once
// Starting a wave of requests to the first `count` targets without waiting for any answer, so
// they travel while the caller does its own part (the local sync or read).

#include <cstddef>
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

}  // namespace kvoril_cluster::node
