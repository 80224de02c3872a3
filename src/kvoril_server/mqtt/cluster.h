#pragma once
// What this member's broker tells the other cluster members. The broker's code paths queue
// events without blocking; in standalone mode the broker has no sender and every event is
// dropped.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace kvoril_server::mqtt {
class Broker;
}

namespace kvoril_server::mqtt::cluster {

inline constexpr std::size_t kQueueCapacity = 4096;

struct QueueEntry {
  std::string client_id;
  std::int64_t seq = 0;
  std::uint8_t qos = 0;
  bool operator==(const QueueEntry&) const = default;
};

struct Publish {
  std::string origin;
  std::string publisher;  // empty: no publishing client
  std::string topic;
  std::vector<std::uint8_t> payload;
  std::string props;
  std::vector<QueueEntry> queued;  // offline-queue rows written here for unconnected sessions
  std::int64_t expires_at = 0;
  bool retain = false;
  std::uint8_t qos = 0;
};
struct Connected {
  std::string client_id;
  std::uint64_t generation = 0;
};
struct Disconnected {
  std::string client_id;
  std::int64_t at_ms = 0;
  std::uint64_t expiry_secs = 0;
};
struct Subscription {
  std::string client_id;
  std::string filter;
  std::string opts_json;  // empty for an unsubscription
  bool subscribe = false;
};
struct Wipe {
  std::string client_id;
};

using Event = std::variant<Publish, Connected, Disconnected, Subscription, Wipe>;
using Sender = base::Sender<Event>;

// Never blocks. Without a sender the event is dropped; a full queue drops it and counts
// kvoril_mqtt_cluster_forward_dropped_total; a queue nobody reads drops it silently.
void send(Broker& broker, Event event);

}  // namespace kvoril_server::mqtt::cluster
