#pragma once
// The MQTT broker's shared state: subscriptions, live sessions, retained messages, persistent
// sessions, shared groups, the offline-queue write-behind lists and the counters.
//
// Lock order (lock_order.h): "mqtt trie" < "mqtt shared" < "mqtt registry" <
// "mqtt session lock" < "mqtt stored" < "config lock". So "mqtt registry" comes before a
// session's lock, the configuration's read lock may be taken inside "mqtt stored" and never the
// reverse, and publish holds no two broker locks at once except "mqtt registry" inside
// "mqtt shared". No broker lock is held while a BrokerStore call or a socket write runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_mqtt/codec.h"
#include "kvoril_server/duties/broker_cell.h"
#include "kvoril_server/mqtt/cluster.h"
#include "kvoril_server/mqtt/conn.h"
#include "kvoril_server/mqtt/retained.h"
#include "kvoril_server/mqtt/session.h"
#include "kvoril_server/mqtt/sink.h"
#include "kvoril_server/mqtt/trie.h"

namespace kvoril_config {
struct MqttConfig;
}

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt {

using kvoril_mqtt::Props;
using kvoril_storage::SharedBytes;
using session::Session;

struct StoredMeta {
  std::string principal;  // the role the session acts as
  std::vector<std::uint16_t> inbound_qos2;
  std::uint64_t queued = 0;
  std::uint64_t expiry_secs = 0;
  std::int64_t disconnected_at_ms = 0;  // 0 while a connection of the client is live
};

struct Limits {
  std::uint64_t max_connections = 1024;
  std::uint64_t max_packet_bytes = 1048576;
  std::uint64_t max_inflight = 64;
  std::uint64_t outbox_messages = 1000;
  std::uint64_t max_retained = 100000;
  std::uint64_t max_queued_per_session = 10000;
  std::uint64_t connect_rate_limit = 20;
  std::uint64_t max_topic_levels = 32;
  std::uint64_t max_topic_bytes = 1024;
  std::uint64_t max_subs_per_session = 512;
  bool allow_anonymous = false;
  bool operator==(const Limits&) const = default;
};

// Limits from the `mqtt` section with their adjustments.
Limits limits_of(const kvoril_config::MqttConfig& mqtt);

// One address's connection-rate bucket.
struct RateBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last{};
};
using RateTable = std::unordered_map<std::string, RateBucket>;

struct SharedGroup {
  std::string filter;
  std::vector<std::pair<ClientId, SubOpts>> members;  // in order of joining
  std::size_t next = 0;
};

// One offline-queue row as publish writes it.
struct QueueInsert {
  std::string client_id;
  std::int64_t seq = 0;
  std::string topic;
  SharedBytes payload;
  std::uint8_t qos = 0;
  std::string props;  // the properties JSON, "" when empty
  std::int64_t state = 0;
  std::int64_t expires_at = 0;
};

// One offline-queue row as the replay reads it.
struct QueueRow {
  std::string topic;
  SharedBytes payload;
  std::string props;
  std::int64_t seq = 0;
  std::int64_t qos = 0;
  std::int64_t state = 0;
  std::int64_t expires_at = 0;
  std::uint16_t packet_id = 0;
};

inline constexpr std::size_t kReplayPage = 200;

// One `sessions` row.
struct SessionRow {
  std::string client_id;
  std::string role;
  std::uint64_t expiry_secs = 0;
  std::int64_t disconnected_at = 0;
  std::vector<std::uint16_t> inbound_qos2;
  std::string will;  // the will JSON, "" when none is pending
};

using RetainedRow = std::pair<std::string, Retained>;

// The durable side of the broker; the server's implementation runs statements in `_mqtt`.
class BrokerStore {
 public:
  virtual ~BrokerStore() = default;
  // All rows in one INSERT.
  virtual std::expected<void, std::string> queue_append(std::span<const QueueInsert> rows) = 0;
  // Up to `limit` rows of the client with seq above `after_seq`, in seq order.
  virtual std::expected<std::vector<QueueRow>, std::string> queue_page(std::string_view client,
                                                                       std::int64_t after_seq,
                                                                       std::size_t limit) = 0;
  // The client's rows whose delivery was already under way (state above 0 with an identifier).
  virtual std::expected<std::vector<QueueRow>, std::string> queue_inflight(
      std::string_view client) = 0;
  virtual std::expected<void, std::string> queue_mark(std::string_view client, std::int64_t seq,
                                                      std::int64_t state,
                                                      std::uint16_t packet_id) = 0;
  virtual std::expected<void, std::string> queue_delete(std::string_view client,
                                                        std::int64_t seq) = 0;
  // Writes the row whole, replacing the client's earlier one.
  virtual std::expected<void, std::string> session_upsert(const SessionRow& row) = 0;
  // The client's session, subscription and queue rows.
  virtual std::expected<void, std::string> session_wipe(std::string_view client) = 0;
  // The filters of the client's stored subscriptions.
  virtual std::expected<std::vector<std::string>, std::string> subs_for(
      std::string_view client) = 0;
  virtual std::expected<void, std::string> sub_put(std::string_view client, std::string_view filter,
                                                   std::string_view opts) = 0;
  virtual std::expected<void, std::string> sub_delete(std::string_view client,
                                                      std::string_view filter) = 0;
  // Empties the `will` column of the client's session row.
  virtual std::expected<void, std::string> will_clear(std::string_view client) = 0;
  // All rows in one INSERT.
  virtual std::expected<void, std::string> retained_write(std::span<const RetainedRow> rows) = 0;
  virtual std::expected<void, std::string> retained_delete(std::string_view topic) = 0;
};

struct QueueMark {
  std::string client_id;
  std::uint64_t seq = 0;
  std::uint16_t packet_id = 0;
};

// A will waiting for its delay to pass.
struct DelayedWill {
  std::string principal;
  std::string topic;
  Props props;
  SharedBytes payload;
  std::int64_t fire_at_ms = 0;
  bool retain = false;
  std::uint8_t qos = 0;
};

// Store writes that failed and wait for the next flush. A newer change of the same key replaces
// a waiting one, so nothing is written twice.
struct WriteBehindRetry {
  std::map<std::pair<std::string, std::uint64_t>, std::uint16_t> marks;  // (client, seq) -> id
  std::set<std::pair<std::string, std::uint64_t>> deletes;
  // (client, filter) -> options JSON to write, or none to delete.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> subs;
};

// The failures of one flush: how many changes wait for the next one, and the first failure's
// log line ("" when none failed).
struct FlushFailures {
  std::size_t kept = 0;
  std::string line;
  void add(std::string_view prefix, const std::string& error) {
    if (kept++ == 0) line = std::string(prefix) + error;
  }
};

struct PublishResult {
  std::size_t receivers = 0;
  bool store_failed = false;
  // Live receivers of a QoS 1 or 2 message whose outbox is now deep enough that the publishing
  // loop should pace itself (`Session::pace`).
  std::vector<std::shared_ptr<session::Session>> crowded;
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
using WallClock = std::function<std::int64_t()>;
std::int64_t wall_now_ms();

class Broker : public shared::Broker, public std::enable_shared_from_this<Broker> {
 public:
  Broker(std::weak_ptr<shared::Context> ctx, std::shared_ptr<BrokerStore> store,
         WallClock clock = {});
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The broker in a context's cell, when it is this kind.
  static std::shared_ptr<Broker> of(shared::Context& ctx);

  // Read from the live configuration at every call; defaults once the context is gone.
  Limits limits();

  // A queue sequence number or session generation: ms x 1000 + the previous number mod 1000,
  // but always above the previous number, so a busy millisecond or a clock that steps back never
  // repeats one.
  std::uint64_t next_seq();
  std::int64_t now_ms() const { return clock_(); }

  PublishResult publish(std::optional<std::string_view> publisher, std::string_view topic,
                        SharedBytes payload, std::uint8_t qos, bool retain, Props props);
  // A QoS 1 or 2 retained change: the cache and the `retained` row (written, or deleted for
  // none) before the publisher is acknowledged. False when the row could not be written; the
  // change then waits for the write-behind.
  bool retain_durably(const std::string& topic, std::optional<Retained> message,
                      std::uint64_t max_retained);
  void count_packet(std::string_view type, std::string_view dir);
  // Adds to kvoril_mqtt_messages_dropped_total{reason=...}.
  void count_dropped(std::string_view reason);

  // Gives what an ended session left of its shared deliveries to the members of their groups,
  // each message by its group's rotation as a new publish would be, at the lower of its QoS and
  // the member's. A member that is closed or whose outbox refuses it is passed over; a group
  // that has no member left reaches nobody.
  // The number of messages queued for a member.
  std::size_t reshare(std::vector<session::OutboxEntry> entries);

  void shared_subscribe(const ClientId& client, std::string_view group, std::string_view filter,
                        SubOpts opts);
  bool shared_unsubscribe(std::string_view client, std::string_view group, std::string_view filter);
  void shared_remove_client(std::string_view client);

  // The write-behind lists of the offline queue.
  void push_delete(std::string_view client, std::uint64_t seq);
  void push_mark(QueueMark mark);
  // Writes the pending marks, then the pending deletions. A failed write stays pending.
  FlushFailures flush_queue_writebehind();
  // Writes the retained changes made here since the last flush, all writes in one INSERT and a
  // DELETE per deleted topic. A failed change stays pending unless a newer one replaced it.
  FlushFailures flush_retained();
  // Retries the subscription writes that failed.
  FlushFailures flush_sub_writes();
  // One round of the flush thread: retained, subscriptions, then the queue; one log line for
  // a round that met failures.
  void flush_writebehind();
  // A subscription row written now, or kept for the next flush when the store fails; none
  // deletes the row.
  void sub_write(std::string_view client, std::string_view filter, std::optional<std::string> opts);
  // Drops the client's pending subscription writes: its rows are being wiped.
  void forget_sub_writes(std::string_view client);

  // Publishes a released will now, or keeps it until its delay has passed.
  void handle_will(const Session& session, kvoril_mqtt::codec::Will will);
  void cancel_will(std::string_view client);
  // Publishes a will that has come due, with the client as publisher.
  void publish_will(const std::string& client, DelayedWill will);
  // One turn of the expiry loop at wall time `now`: due wills, expired retained messages,
  // expired sessions.
  void expiry_turn(std::int64_t now);
  // Whether a stored session was disconnected longer ago than its expiry, at wall time `now`.
  static bool has_expired(const StoredMeta& meta, std::int64_t now);
  // Ends the client's stored session when it has expired at `now`: its pending will is
  // published, everything it stored goes, and kvoril_mqtt_sessions_expired_total rises. False
  // when it had not expired (or is gone, or connected again).
  bool expire(const std::string& client, std::int64_t now);
  // Removes the client's stored session: the entry, its subscriptions in the trie and the shared
  // groups, its rows (a failure is logged after `failure_prefix`), and on the cluster. Its queued
  // shared deliveries first go to the other members of their groups.
  void discard_stored(const std::string& client, std::string_view failure_prefix);
  // Forgets which of the client's queue rows came through a shared group.
  void forget_shared_rows(std::string_view client);

  // Whether a message on `topic` may reach a session acting as `principal`. Only the
  // change-stream topics "$stream/<db>/<stream>" are restricted: they need Select on the
  // stream's source table, and an unknown stream reaches only the superuser.
  bool may_receive(std::string_view principal, std::string_view topic);

  // The change-stream side.
  void publish(std::string_view topic, SharedBytes payload) override;
  std::size_t subscribers(std::string_view topic) override;

  // Set once, at start-up in cluster mode: the forwarding queue and this member's identifier.
  bool set_cluster_tx(cluster::Sender tx, std::string node_id);
  const cluster::Sender* cluster_tx() const {
    return has_cluster_tx_.load(std::memory_order_acquire) ? &*cluster_tx_ : nullptr;
  }

  // From a connection's start to its decoded CONNECT, the transport stage included; tests
  // shorten it.
  std::chrono::nanoseconds handshake_limit() const {
    return std::chrono::milliseconds(handshake_limit_ms.load(std::memory_order_relaxed));
  }
  std::atomic<std::int64_t> handshake_limit_ms{10000};
  conn::HandshakeWatch handshake_watch;
  sink::RefusalLog sink_refusals;

  BrokerStore& store() { return *store_; }
  std::shared_ptr<shared::Context> context() const { return ctx_.lock(); }

  using Registry = std::unordered_map<std::string, std::shared_ptr<Session>>;
  using Stored = std::unordered_map<std::string, StoredMeta>;
  using Shared = std::map<std::string, SharedGroup>;

  base::RwLock<Trie> trie{"mqtt trie"};
  base::Mutex<Registry> registry{"mqtt registry"};
  RetainedStore retained;
  base::Mutex<Stored> stored{"mqtt stored"};
  base::Mutex<Shared> shared{"mqtt shared"};
  base::Mutex<std::vector<QueueMark>> marks{"mqtt marks"};
  base::Mutex<std::vector<std::pair<std::string, std::uint64_t>>> deletes{"mqtt deletes"};
  base::Mutex<RateTable> rate{"mqtt rate lock"};
  base::Mutex<std::unordered_map<std::string, DelayedWill>> wills{"mqtt wills"};
  // The queue rows of persistent sessions that came through a shared group, until they are
  // deleted: when such a session ends, these go to the group's other members. Kept in memory
  // only, and taken with no other lock held.
  base::Mutex<std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<const session::ShareTag>>>
      shared_rows{"mqtt shared rows"};
  // Set when the tables could not be created: no session is persistent.
  std::atomic<bool> tables_missing{false};
  std::atomic<std::uint64_t> live_conns{0};
  // The most connections open at once since memory was last handed back.
  std::atomic<std::uint64_t> live_peak{0};
  // Connections past registration whose end (the session row) has not been written yet.
  std::atomic<std::uint64_t> ending_conns{0};
  std::atomic<std::uint64_t> id_counter{1};
  std::atomic<std::uint64_t> seq{0};

 private:
  // Blanks the live deliveries whose session's grants changed to no longer cover `topic`.
  void drop_revoked(std::string_view topic, std::vector<Delivery>& deliveries,
                    std::vector<std::shared_ptr<Session>>& sessions);
  // Blanks the deliveries (and their sessions) whose principal may not read the stream.
  void drop_unreadable(std::string_view topic, std::vector<Delivery>& deliveries,
                       std::vector<std::shared_ptr<Session>>& sessions);

  std::weak_ptr<shared::Context> ctx_;
  // The packet counters, taken once: publish routing counts at every message, and a count by
  // series name would take the registry's locks each time.
  struct PacketSlot {
    std::string_view type, dir;
    std::shared_ptr<metrics::HotCounter> counter;
  };
  std::vector<PacketSlot> packet_slots_;
  std::shared_ptr<BrokerStore> store_;
  // One flush round at a time (the flush thread and shutdown); held across its statements, and
  // never taken by anything else.
  std::mutex flush_mu_;
  base::Mutex<WriteBehindRetry> retry_{"mqtt write-behind retry"};
  WallClock clock_;
  std::mutex cluster_mu_;
  std::optional<cluster::Sender> cluster_tx_;
  std::string node_id_;
  std::atomic<bool> has_cluster_tx_{false};
  // Whether `shared` may hold a group, kept under its lock; publish takes that lock only then.
  std::atomic<bool> has_shared_{false};
};

inline constexpr std::string_view kStreamPrefix = "$stream/";
// The user name shown for a client that connected without one.
inline constexpr std::string_view kAnonymous = "(anonymous)";

// The group map's key: the group name, a NUL byte, the filter.
std::string shared_key(std::string_view group, std::string_view filter);

}  // namespace kvoril_server::mqtt
