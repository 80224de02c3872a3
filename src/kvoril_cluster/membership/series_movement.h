#pragma once
// Time series when membership changes: a joiner is pushed the series it now holds, a leaver
// pushes its series to the survivors that will hold them, and reclaim drops the series copies
// this member no longer holds once an owner shows the same summary for them.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_cluster/membership/membership.h"

namespace kvoril_cluster::membership {

using SeriesLabels = std::vector<std::pair<std::string, std::string>>;

// Samples of one series travel in requests of at most this many.
inline constexpr std::size_t kSeriesPushChunk = 10'000;
// The pauses before the second and third try of a drain's series push.
inline constexpr std::chrono::milliseconds kDrainSeriesRetries[] = {std::chrono::seconds(2),
                                                                    std::chrono::seconds(12)};

// Merges into the peer's store every sample this member holds of the series given by `labels`
// (and of any series whose labels include all of them), series by series in chunks. An answer
// other than an acknowledgement fails it; chunks already acknowledged stay applied there.
EResult<void> ts_push_series(Node& node, const std::string& peer_addr, std::string_view table,
                             const SeriesLabels& labels);

// The series leg of a rebalance: every series the target now holds and whose first member on
// `old_ring` (the ring without the target) is this one. A failed push ends it with its error.
EResult<void> rebalance_series_to(Node& node, const NodeId& target, const std::string& target_addr,
                                  const ring::Ring& old_ring);

// The series leg of a drain: every series goes to each member that holds it on the survivors'
// ring and not now. A push is tried again after each of `pauses`, then logged and queued as
// time-series hints for its destination, which repair also converges.
EResult<void> drain_series_to(
    Node& node, const ring::Ring& survivors, const std::map<NodeId, std::string>& addrs,
    std::span<const std::chrono::milliseconds> pauses = kDrainSeriesRetries);

// Drops the local copies of series this member does not hold under the current ring once one of
// their owners reports the same count and hash for them; an unconfirmed series is reconciled with
// its first owner and kept. The number of series copies dropped.
EResult<std::uint64_t> reclaim_series(Node& node);

}  // namespace kvoril_cluster::membership
