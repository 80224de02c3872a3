#include "kvoril_cluster/node/status_probes.h"

#include "kvoril_cluster/replication/scatter.h"

namespace kvoril_cluster::node {

std::vector<StatusProbes::Answer> StatusProbes::ask(const std::vector<std::string>& addresses) {
  std::vector<std::shared_ptr<Flight>> flights(addresses.size());
  std::vector<std::size_t> started_here;
  {
    auto state = state_.lock();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      auto [it, is_new] = state->flights.try_emplace(addresses[i]);
      if (is_new) {
        it->second = std::make_shared<Flight>();
        started_here.push_back(i);
      }
      flights[i] = it->second;
    }
  }
  // The probes other calls started run meanwhile, and began earlier.
  (void)replication::scatter(started_here, [&](std::size_t i) {
    fly(addresses[i], flights[i]);
    return true;
  });
  std::vector<Answer> out;
  out.reserve(addresses.size());
  auto state = state_.lock();
  for (const auto& flight : flights) {
    if (!flight->has_landed) {
      ++state->waiting;
      landed_.wait(state, [&](const State&) { return flight->has_landed; });
      --state->waiting;
    }
    out.push_back(flight->answer);
  }
  return out;
}

std::size_t StatusProbes::calls_waiting() { return state_.lock()->waiting; }

void StatusProbes::fly(const std::string& address, const std::shared_ptr<Flight>& flight) {
  // Lands on every path, a stop included: the calls that joined this probe wait for it.
  struct Landing {
    StatusProbes& probes;
    const std::string& address;
    const std::shared_ptr<Flight>& flight;
    Answer answer;
    ~Landing() {
      // Poisoned only by an allocation that failed under it; nothing can land then.
      auto state = probes.state_.try_lock();
      if (!state) return;
      flight->answer = std::move(answer);
      flight->has_landed = true;
      auto& flights = (*state)->flights;
      if (auto it = flights.find(address); it != flights.end() && it->second == flight) {
        flights.erase(it);
      }
      probes.landed_.notify_all();
    }
  } landing{*this, address, flight, std::nullopt};
  landing.answer = probe_(address);
}

}  // namespace kvoril_cluster::node
