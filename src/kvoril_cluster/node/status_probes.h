#pragma once
// The peer probes of the cluster status call: every peer asked at once, so the call costs one
// probe's time however many peers are silent. A probe is shared: a call that finds one of the
// same peer under way waits for its answer instead of starting another, so status calls made
// together cost one connection and at most one thread per peer, and a caller waits no longer
// than the probe it joined has left to run.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "kvoril_cluster/internode/response.h"

namespace kvoril_cluster::node {

class StatusProbes {
 public:
  using Answer = std::optional<internode::Response::NodeStatus>;
  // Asks one peer, by address; must end within its own time limit.
  using Probe = std::function<Answer(const std::string& address)>;

  explicit StatusProbes(Probe probe) : probe_(std::move(probe)) {}
  StatusProbes(const StatusProbes&) = delete;
  StatusProbes& operator=(const StatusProbes&) = delete;

  // One answer per address, in the order given; none for a peer that gave no status.
  std::vector<Answer> ask(const std::vector<std::string>& addresses);

  // Calls waiting for a probe that another call started.
  std::size_t calls_waiting();

 private:
  struct Flight {
    bool has_landed = false;
    Answer answer;
  };
  struct State {
    // The probes under way by address; an entry leaves as its answer lands, so a later call
    // asks afresh.
    std::map<std::string, std::shared_ptr<Flight>> flights;
    std::size_t waiting = 0;
  };

  void fly(const std::string& address, const std::shared_ptr<Flight>& flight);

  Probe probe_;
  base::Mutex<State> state_{"status probes lock"};
  base::Condvar landed_;
};

}  // namespace kvoril_cluster::node
