#include "kvoril_server/mqtt/cluster.h"

#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"

namespace kvoril_server::mqtt::cluster {

void send(Broker& broker, Event event) {
  const Sender* tx = broker.cluster_tx();
  if (tx == nullptr) return;
  if (tx->try_send(std::move(event))) return;
  if (tx->len() < kQueueCapacity) return;  // the fan-out side is gone
  if (auto ctx = broker.context())
    ctx->metrics().add("kvoril_mqtt_cluster_forward_dropped_total", 1);
}

}  // namespace kvoril_server::mqtt::cluster
