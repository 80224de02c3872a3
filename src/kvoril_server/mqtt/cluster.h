#pragma once
// What this member's broker tells the other cluster members, and what it applies of theirs. The
// broker's code paths queue events without blocking; one fan-out thread sends each event to every
// peer; the forward handler applies what the peers send. In standalone mode the broker has no
// sender and every event is dropped.
//
// Forward payload (one internode MqttForward request). Integers big-endian, unsigned unless
// noted; a string or byte field is a 4-byte length and that many bytes (strings UTF-8). Byte 0 is
// the kind, the fields follow with nothing between them:
//   1 Publish       origin, publisher, topic (strings); payload (bytes); qos (1); retain (1);
//                   props JSON (string); expires_at (8, signed); n (4);
//                   n x [client id (string), seq (8, signed), qos (1)]
//   2 Connected     client id (string); generation (8)
//   3 Disconnected  client id (string); disconnected at ms (8, signed); expiry secs (8)
//   4 Subscription  client id, filter, options JSON (strings); flag (1: subscribe, 0: unsubscribe)
//   5 Wipe          client id (string)
// Receivers ignore bytes after the last field, read any non-zero retain or flag byte as 1 and a
// QoS above 2 as 2.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace kvoril_cluster::node {
class Node;
}
namespace kvoril_server::shared {
class Context;
}
namespace kvoril_server::mqtt {
class Broker;
}

namespace kvoril_server::mqtt::cluster {

inline constexpr std::size_t kQueueCapacity = 4096;
// Room reserved in advance for queue entries, whatever count a payload claims.
inline constexpr std::size_t kReserveEntries = 4096;

enum class Kind : std::uint8_t {
  Publish = 1,
  Connected = 2,
  Disconnected = 3,
  Subscription = 4,
  Wipe = 5,
};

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
  bool operator==(const Publish&) const = default;
};
struct Connected {
  std::string client_id;
  std::uint64_t generation = 0;
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  std::string client_id;
  std::int64_t at_ms = 0;
  std::uint64_t expiry_secs = 0;
  bool operator==(const Disconnected&) const = default;
};
struct Subscription {
  std::string client_id;
  std::string filter;
  std::string opts_json;  // empty for an unsubscription
  bool subscribe = false;
  bool operator==(const Subscription&) const = default;
};
struct Wipe {
  std::string client_id;
  bool operator==(const Wipe&) const = default;
};

using Event = std::variant<Publish, Connected, Disconnected, Subscription, Wipe>;
using Sender = base::Sender<Event>;
using Bytes = std::vector<std::uint8_t>;

// Never blocks. Without a sender the event is dropped; a full queue drops it and counts
// kvoril_mqtt_cluster_forward_dropped_total; a queue nobody reads drops it silently.
void send(Broker& broker, Event event);

Bytes encode(const Event& event);
// None for an empty payload, an unknown kind, a field that runs past the end or a string that is
// not UTF-8: nothing of such a payload is applied.
std::optional<Event> decode(std::span<const std::uint8_t> payload);

// Applies one event of a peer to the local broker.
void apply(Broker& broker, Event event);

// The three calls of the cluster node that forwarding needs. The node implements them through
// node_port; tests join brokers of one process with their own.
class ClusterPort {
 public:
  virtual ~ClusterPort() = default;
  // The internode addresses of every current peer; taken anew for every event.
  virtual std::vector<std::string> peer_internode_addrs() = 0;
  // Installed once; a later handler is dropped. May be called from several threads at once.
  virtual void set_mqtt_handler(std::function<void(Bytes)> handler) = 0;
  // True when the peer acknowledged within 500 ms; never retried.
  virtual bool mqtt_send(const std::string& address, Bytes payload) = 0;
};

std::shared_ptr<ClusterPort> node_port(std::shared_ptr<kvoril_cluster::node::Node> node);

// The forward handler: decodes and applies one payload while the context and the broker live.
// A payload that does not decode is counted in
// kvoril_mqtt_messages_dropped_total{reason="bad_forward"} and logged at most once a minute.
std::function<void(Bytes)> forward_handler(std::weak_ptr<shared::Context> ctx,
                                           std::weak_ptr<Broker> broker);

// Sends each queued event to every peer, one after the other, until every sender is gone.
void fan_out(base::Receiver<Event> rx, ClusterPort& port, std::weak_ptr<shared::Context> ctx);

// In cluster mode, at start-up: the 4096-event queue into the broker's cell, the thread
// "mqtt-cluster-fanout", and the forward handler installed in the node.
void init(const std::shared_ptr<shared::Context>& ctx, const std::shared_ptr<Broker>& broker,
          std::shared_ptr<ClusterPort> port, std::string node_id);

}  // namespace kvoril_server::mqtt::cluster
