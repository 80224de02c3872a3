// Fuzz harness for the forward payloads that cluster members send each other: a payload that
// decodes must encode to one that decodes to the same event, and applying it to a broker never
// stops the thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cluster = kvoril_server::mqtt::cluster;
  auto event = cluster::decode(std::span<const std::uint8_t>(data, size));
  if (!event) return 0;
  auto again = cluster::decode(cluster::encode(*event));
  if (!again || !(*again == *event)) std::abort();
  // No context and no store: the broker's memory alone takes the event.
  auto broker = std::make_shared<kvoril_server::mqtt::Broker>(
      std::weak_ptr<kvoril_server::shared::Context>(), nullptr);
  cluster::apply(*broker, std::move(*event));
  return 0;
}
