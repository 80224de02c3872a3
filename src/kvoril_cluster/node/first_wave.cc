#include "kvoril_cluster/node/first_wave.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace kvoril_cluster::node {

void collect_wave(std::vector<std::optional<internode::Pending>>& calls,
                  ClusterCounters& counters, std::chrono::steady_clock::time_point started,
                  bool satisfied,
                  const std::function<bool(std::size_t, transport::IoResult<internode::Response>)>&
                      take,
                  const std::function<void(std::size_t)>& silent) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i]) out.push_back(i);
  }
  auto finish = [&](std::size_t i) {
    auto answer = calls[i]->finish();
    if (!answer) counters.peer_errors.fetch_add(1);
    if (take(i, std::move(answer))) satisfied = true;
  };
  Clock::time_point deadline = Clock::now() + kWaveAnswerLimit;
  bool grace = false;
  std::vector<pollfd> fds;
  while (!out.empty()) {
    if (satisfied && !grace) {
      grace = true;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      deadline = std::min(deadline, Clock::now() + std::clamp(took, kWaveGraceMin, kWaveGraceMax));
    }
    // An answer already read into a connection's buffers is taken without waiting.
    if (auto ready = std::find_if(out.begin(), out.end(),
                                  [&](std::size_t i) { return calls[i]->buffered(); });
        ready != out.end()) {
      const std::size_t i = *ready;
      out.erase(ready);
      finish(i);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    fds.clear();
    for (std::size_t i : out) fds.push_back(pollfd{calls[i]->fd(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the limit passed (or poll failed): what is still out stays silent
    std::vector<std::size_t> still;
    std::vector<std::size_t> answered;
    for (std::size_t k = 0; k < out.size(); ++k) {
      (fds[k].revents != 0 ? answered : still).push_back(out[k]);
    }
    out = std::move(still);
    for (std::size_t i : answered) finish(i);
  }
  // Past the grace a replica may only be slower than the others (a loaded host): its breaker is
  // left alone, or three slow answers would shut it out of ALL reads and writes for a while.
  for (std::size_t i : out) {
    if (!grace) counters.peer_errors.fetch_add(1);
    calls[i]->abandon(!grace);
    silent(i);
  }
}

}  // namespace kvoril_cluster::node
