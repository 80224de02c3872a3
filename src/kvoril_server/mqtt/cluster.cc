/*
 * Carries broker events between cluster members in both directions. Outbound, send puts an event
 * into a bounded queue, and the fan-out thread encodes it once and passes the bytes to each peer
 * in turn. Inbound, the forward handler decodes a payload completely before apply picks the
 * function that changes the local sessions, subscriptions, stored metadata or retained cache. The
 * put overloads and the decoder are two halves of one format and must list the fields in the same
 * order. The apply functions take the broker's ranked locks in narrow scopes, mostly releasing one
 * before taking the next; init connects both directions at start-up.
 */
#include "kvoril_server/mqtt/cluster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_mqtt/topic.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/connection.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/store.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::cluster {
namespace {

using lock_order::Rank;
using session::AppMsg;
using session::DeliverOpts;

constexpr std::chrono::minutes kBadForwardLogEvery{1};
// Client id length (4), seq (8), QoS (1).
constexpr std::size_t kSmallestEntry = 13;

// ---- encoding ----

class Out {
 public:
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u32(std::uint32_t v) {
    // Most significant byte first, whatever the host's byte order: 300 is written as 00 00 01 2C.
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // Keeps the two's complement bits, so -1 travels as eight FF bytes and Cur::i64 casts it back.
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void bytes(std::span<const std::uint8_t> v) {
    // The length prefix has 32 bits, so a field must be shorter than 4 GiB.
    u32(static_cast<std::uint32_t>(v.size()));
    b_.insert(b_.end(), v.begin(), v.end());
  }
  void string(std::string_view v) {
    bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
  // Moves the buffer out, so an Out serves for one event.
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

// The order here is the wire order, not the order of the struct's members, and decode_publish
// reads exactly this sequence. Moving a field means changing both, and members running different
// builds would then misread each other.
void put(Out& o, const Publish& p) {
  o.u8(static_cast<std::uint8_t>(Kind::Publish));
  o.string(p.origin);
  o.string(p.publisher);
  o.string(p.topic);
  o.bytes(p.payload);
  o.u8(p.qos);
  o.u8(p.retain ? 1 : 0);
  o.string(p.props);
  o.i64(p.expires_at);
  o.u32(static_cast<std::uint32_t>(p.queued.size()));
  for (const QueueEntry& e : p.queued) {
    o.string(e.client_id);
    o.i64(e.seq);
    o.u8(e.qos);
  }
}
void put(Out& o, const Connected& c) {
  o.u8(static_cast<std::uint8_t>(Kind::Connected));
  o.string(c.client_id);
  o.u64(c.generation);
}
void put(Out& o, const Disconnected& d) {
  o.u8(static_cast<std::uint8_t>(Kind::Disconnected));
  o.string(d.client_id);
  o.i64(d.at_ms);
  o.u64(d.expiry_secs);
}
void put(Out& o, const Subscription& s) {
  o.u8(static_cast<std::uint8_t>(Kind::Subscription));
  o.string(s.client_id);
  o.string(s.filter);
  o.string(s.opts_json);
  o.u8(s.subscribe ? 1 : 0);
}
void put(Out& o, const Wipe& w) {
  o.u8(static_cast<std::uint8_t>(Kind::Wipe));
  o.string(w.client_id);
}

// ---- decoding: every length and count is checked against the bytes present ----

class Cur {
 public:
  // Starts behind the kind byte, which decode has already looked at. The span must therefore hold
  // at least one byte, or the subtractions below would wrap around.
  explicit Cur(std::span<const std::uint8_t> b) : b_(b), pos_(1) {}

  std::optional<std::uint64_t> fixed(std::size_t width) {
    // pos_ never passes the end, so this difference cannot wrap, while a sum of pos_ and a huge
    // length could. A failed read leaves pos_ where it was.
    if (b_.size() - pos_ < width) return std::nullopt;
    std::uint64_t v = 0;
    // Shifts the earlier bytes up for each new one: 01 2C gives 1, then 256 + 44 = 300.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += width;
    return v;
  }
  std::optional<std::uint8_t> u8() {
    auto v = fixed(1);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
  }
  std::optional<std::uint32_t> u32() {
    auto v = fixed(4);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::optional<std::uint64_t> u64() { return fixed(8); }
  std::optional<std::int64_t> i64() {
    auto v = fixed(8);
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  // The result is a view into the payload and lives only as long as it does; bytes() and string()
  // make copies for that reason. Length 0 is valid and gives an empty view, not nullopt.
  std::optional<std::span<const std::uint8_t>> raw() {
    auto n = u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto out = b_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }
  std::size_t left() const { return b_.size() - pos_; }
  std::optional<Bytes> bytes() {
    auto r = raw();
    if (!r) return std::nullopt;
    return Bytes(r->begin(), r->end());
  }
  std::optional<std::string> string() {
    auto r = raw();
    if (!r) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(r->data()), r->size());
    if (!base::is_valid_utf8(s)) return std::nullopt;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_;
};

// Applied to the message's QoS and to each queue entry's, so the code that applies a publish only
// sees 0 to 2.
std::uint8_t qos_of(std::uint8_t v) { return std::min<std::uint8_t>(v, 2); }

std::optional<Event> decode_publish(Cur& c) {
  Publish p;
  auto origin = c.string();
  if (!origin) return std::nullopt;
  auto publisher = c.string();
  if (!publisher) return std::nullopt;
  auto topic = c.string();
  if (!topic) return std::nullopt;
  auto payload = c.bytes();
  if (!payload) return std::nullopt;
  auto qos = c.u8();
  if (!qos) return std::nullopt;
  auto retain = c.u8();
  if (!retain) return std::nullopt;
  auto props = c.string();
  if (!props) return std::nullopt;
  auto expires = c.i64();
  if (!expires) return std::nullopt;
  auto n = c.u32();
  // Every entry takes at least kSmallestEntry bytes: a count the rest cannot hold is refused
  // before anything is reserved for it.
  if (!n || *n > c.left() / kSmallestEntry) return std::nullopt;
  // With 130 bytes left, a count of 10 passes the check above and 11 is refused. The reservation
  // has its own cap because a QueueEntry in memory is larger than its 13 bytes on the wire; beyond
  // the cap the vector grows as entries really arrive.
  p.queued.reserve(std::min<std::size_t>(*n, kReserveEntries));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto client = c.string();
    if (!client) return std::nullopt;
    auto seq = c.i64();
    if (!seq) return std::nullopt;
    auto eq = c.u8();
    if (!eq) return std::nullopt;
    p.queued.push_back(QueueEntry{std::move(*client), *seq, qos_of(*eq)});
  }
  p.origin = std::move(*origin);
  p.publisher = std::move(*publisher);
  p.topic = std::move(*topic);
  p.payload = std::move(*payload);
  p.qos = qos_of(*qos);
  p.retain = *retain != 0;
  p.props = std::move(*props);
  p.expires_at = *expires;
  return p;
}

// ---- applying ----

void apply_publish(Broker& broker, Publish p) {
  Props props = props_from_json(p.props);
  // From here on the bytes belong to `payload` and p.payload must not be read again. The retained
  // entry and the delivered message are both made from this one object.
  SharedBytes payload(std::move(p.payload));
  if (p.retain) {
    // In MQTT a retained publish with an empty payload clears the topic's retained message. It is
    // still routed to subscribers below.
    if (payload.empty()) {
      // The origin owns the row; only this member's memory forgets the topic.
      broker.retained.cache.write()->erase(p.topic);
    } else {
      // Props and payload are passed as copies here since the message built further down still
      // needs them.
      broker.retained.set_cache_only(
          p.topic, Retained{props, payload, broker.now_ms(), p.expires_at, p.qos});
    }
  }
  const Limits lim = broker.limits();
  std::optional<std::string_view> publisher;
  // An empty string on the wire means no publishing client, so route gets nullopt instead of an
  // empty id.
  if (!p.publisher.empty()) publisher = p.publisher;
  // The lambda is called on the spot so that the trie's read lock ends with the routing, before
  // the registry lock is taken.
  std::vector<Delivery> deliveries = [&] {
    auto t = lock_order::read(Rank::Trie, broker.trie);
    return t->route(p.topic, publisher);
  }();
  auto msg = std::make_shared<const AppMsg>(
      AppMsg{p.topic, std::move(props), std::move(payload), p.expires_at, false, p.qos});
  // Finds the offline-queue row the origin wrote for this client, if there is one, so that the
  // live delivery carries that row's seq. If a client is listed twice, the first entry counts.
  auto first_seq = [&](const std::string& client) -> std::optional<std::uint64_t> {
    for (const QueueEntry& e : p.queued) {
      if (e.client_id == client) return static_cast<std::uint64_t>(e.seq);
    }
    return std::nullopt;
  };
  const std::function<void()> count_out = [&broker] { broker.count_packet("publish", "out"); };
  // Held across both loops, so a client cannot be registered or replaced between them.
  auto reg = lock_order::lock(Rank::Registry, broker.registry);
  // Clients already handled. One that is both routed by the trie and listed in p.queued is sent
  // the message by the first loop, with its seq, and skipped by the second.
  std::set<std::string, std::less<>> served;
  for (const Delivery& d : deliveries) {
    auto it = reg->find(*d.client);
    // The trie also routes to clients that have no session on this member; those are passed over.
    if (it == reg->end()) continue;
    // The retain flag survives only if the message was retained and the subscription has rap set.
    // The QoS is the lower of the two: a subscription at 2 and a publish at 1 give 1.
    DeliverOpts opts{first_seq(*d.client), d.sub_ids, std::nullopt,
                     p.retain && d.rap,    false,     std::min(d.qos, p.qos)};
    (void)it->second->send_deliver(msg, std::move(opts), lim.outbox_messages, count_out);
    served.insert(*d.client);
  }
  // Covers clients that have a queued row and a session here but were not routed by the local
  // trie. No subscription is at hand, so the QoS comes from the entry and there are no
  // subscription ids.
  for (const QueueEntry& e : p.queued) {
    if (served.contains(e.client_id)) continue;
    auto it = reg->find(e.client_id);
    if (it == reg->end()) continue;
    DeliverOpts opts{
        static_cast<std::uint64_t>(e.seq), {}, std::nullopt, false, false, qos_of(e.qos)};
    (void)it->second->send_deliver(msg, std::move(opts), lim.outbox_messages, count_out);
    served.insert(e.client_id);
  }
}

void apply_connected(Broker& broker, const Connected& c) {
  std::shared_ptr<Session> older;
  {
    auto reg = lock_order::lock(Rank::Registry, broker.registry);
    auto it = reg->find(c.client_id);
    // Only a strictly older session gives way: generation 5 is closed by an event with 7, but not
    // by one with 5 or 4, so a late event cannot close a newer session. The pointer is copied out
    // so that close runs without the registry lock.
    if (it != reg->end() && it->second->generation < c.generation) older = it->second;
  }
  if (older) older->close(true, conn::kTakenOver);
  {
    auto st = lock_order::lock(Rank::Stored, broker.stored);
    // Zero removes the disconnect time now that the client is online again. A client without
    // stored metadata gets no entry here.
    if (auto it = st->find(c.client_id); it != st->end()) it->second.disconnected_at_ms = 0;
  }
  broker.cancel_will(c.client_id);
}

void apply_disconnected(Broker& broker, const Disconnected& d) {
  auto st = lock_order::lock(Rank::Stored, broker.stored);
  // Unlike a connect, this creates the entry if the client is unknown. The time is the sender's
  // value, taken over unchanged.
  StoredMeta& meta = (*st)[d.client_id];
  meta.disconnected_at_ms = d.at_ms;
  meta.expiry_secs = d.expiry_secs;
}

void apply_subscription(Broker& broker, const Subscription& s) {
  auto [opts, sub_id] = store::opts_from_json(s.opts_json);
  // Shared subscriptions go through the broker's own methods, called with no lock held here, and
  // only plain filters enter the trie. The parsed options matter only for a subscribe; an
  // unsubscription carries an empty JSON string.
  if (auto shared = kvoril_mqtt::topic::parse_shared(s.filter)) {
    if (s.subscribe) {
      broker.shared_subscribe(client_id(s.client_id), shared->first, shared->second, opts);
    } else {
      broker.shared_unsubscribe(s.client_id, shared->first, shared->second);
    }
  } else {
    auto t = lock_order::write(Rank::Trie, broker.trie);
    if (s.subscribe) {
      t->subscribe(client_id(s.client_id), s.filter, opts, sub_id);
    } else {
      t->unsubscribe(s.client_id, s.filter);
    }
  }
  // Indexing makes sure the client has a stored entry, adding a default one if needed and leaving
  // an existing one as it is. The trie lock has ended with its block by now.
  auto st = lock_order::lock(Rank::Stored, broker.stored);
  (void)(*st)[s.client_id];
}

void apply_wipe(Broker& broker, const Wipe& w) {
  // The guard is a temporary, so the lock is released at the end of this statement, before the
  // trie is locked.
  lock_order::lock(Rank::Stored, broker.stored)->erase(w.client_id);
  {
    auto t = lock_order::write(Rank::Trie, broker.trie);
    // The event names only the client, not its filters, so the tree is searched from the root
    // instead of unsubscribing filter by filter.
    purge_rec(t->root, w.client_id, t->count);
  }
  broker.shared_remove_client(w.client_id);
  broker.forget_shared_rows(w.client_id);
  broker.cancel_will(w.client_id);
}

// Shares ownership of the node, so whoever holds the port, the fan-out thread included, keeps the
// node alive.
class NodePort : public ClusterPort {
 public:
  explicit NodePort(std::shared_ptr<kvoril_cluster::node::Node> node) : node_(std::move(node)) {}
  std::vector<std::string> peer_internode_addrs() override { return node_->peer_internode_addrs(); }
  void set_mqtt_handler(std::function<void(Bytes)> handler) override {
    node_->set_mqtt_handler(std::move(handler));
  }
  bool mqtt_send(const std::string& address, Bytes payload) override {
    return node_->mqtt_send(address, std::move(payload));
  }

 private:
  std::shared_ptr<kvoril_cluster::node::Node> node_;
};

// One log line a minute at most for payloads that do not decode, across all handlers: a peer
// that sends garbage cannot flood the log.
bool may_log_bad_forward() {
  // The minimum value stands for "nothing logged yet". It is tested before the subtraction below,
  // since now minus the minimum would overflow.
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const std::int64_t every =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBadForwardLogEvery).count();
  std::int64_t seen = last.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen` and the condition is tested again, so of several threads
  // arriving together one logs and the others find a fresh time and return false. With the last
  // line at 10,000 ms, 65,000 is too early and 70,000 is allowed.
  while (seen == std::numeric_limits<std::int64_t>::min() || now - seen >= every) {
    if (last.compare_exchange_weak(seen, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

void send(Broker& broker, Event event) {
  const Sender* tx = broker.cluster_tx();
  if (tx == nullptr) return;
  if (tx->try_send(std::move(event))) return;
  // With the fan-out side still there a refusal means a full queue, however fast that side
  // drains it again.
  if (tx->is_closed()) return;
  if (auto ctx = broker.context())
    ctx->metrics().add("kvoril_mqtt_cluster_forward_dropped_total", 1);
}

Bytes encode(const Event& event) {
  Out o;
  // Overload resolution picks the put for the event's type. A new event type needs a put, a case
  // in decode and a branch in apply.
  std::visit([&](const auto& e) { put(o, e); }, event);
  return o.take();
}

std::optional<Event> decode(std::span<const std::uint8_t> payload) {
  // Must come first: both payload[0] and the cursor rely on at least one byte.
  if (payload.empty()) return std::nullopt;
  Cur c(payload);
  switch (payload[0]) {
    case static_cast<std::uint8_t>(Kind::Publish):
      return decode_publish(c);
    case static_cast<std::uint8_t>(Kind::Connected): {
      auto client = c.string();
      if (!client) return std::nullopt;
      auto generation = c.u64();
      if (!generation) return std::nullopt;
      return Connected{std::move(*client), *generation};
    }
    case static_cast<std::uint8_t>(Kind::Disconnected): {
      auto client = c.string();
      if (!client) return std::nullopt;
      auto at = c.i64();
      if (!at) return std::nullopt;
      auto expiry = c.u64();
      if (!expiry) return std::nullopt;
      return Disconnected{std::move(*client), *at, *expiry};
    }
    case static_cast<std::uint8_t>(Kind::Subscription): {
      auto client = c.string();
      if (!client) return std::nullopt;
      auto filter = c.string();
      if (!filter) return std::nullopt;
      auto opts = c.string();
      if (!opts) return std::nullopt;
      auto flag = c.u8();
      if (!flag) return std::nullopt;
      return Subscription{std::move(*client), std::move(*filter), std::move(*opts), *flag != 0};
    }
    case static_cast<std::uint8_t>(Kind::Wipe): {
      auto client = c.string();
      if (!client) return std::nullopt;
      return Wipe{std::move(*client)};
    }
    default:
      return std::nullopt;
  }
}

void apply(Broker& broker, Event event) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Only a Publish is moved on, because its payload and props are consumed; the others are
        // just read. The final else stands for Wipe, so a further type needs its own branch before
        // it.
        if constexpr (std::is_same_v<T, Publish>) {
          apply_publish(broker, std::move(e));
        } else if constexpr (std::is_same_v<T, Connected>) {
          apply_connected(broker, e);
        } else if constexpr (std::is_same_v<T, Disconnected>) {
          apply_disconnected(broker, e);
        } else if constexpr (std::is_same_v<T, Subscription>) {
          apply_subscription(broker, e);
        } else {
          apply_wipe(broker, e);
        }
      },
      event);
}

std::shared_ptr<ClusterPort> node_port(std::shared_ptr<kvoril_cluster::node::Node> node) {
  return std::make_shared<NodePort>(std::move(node));
}

std::function<void(Bytes)> forward_handler(std::weak_ptr<shared::Context> ctx,
                                           std::weak_ptr<Broker> broker) {
  // Holds weak pointers so that a handler stored in the node does not keep the context or the
  // broker alive. Both are locked for the whole call, so neither can vanish while an event is
  // being applied.
  return [ctx = std::move(ctx), broker = std::move(broker)](Bytes payload) {
    auto c = ctx.lock();
    auto b = broker.lock();
    if (c == nullptr || b == nullptr) return;
    auto event = decode(payload);
    if (!event) {
      // Each undecodable payload is counted; only the log line is rate-limited.
      b->count_dropped("bad_forward");
      if (may_log_bad_forward()) {
        kvoril_types::slog::server_log("mqtt: dropped a forwarded payload that does not decode (" +
                                       std::to_string(payload.size()) + " bytes)");
      }
      return;
    }
    apply(*b, std::move(*event));
  };
}

void fan_out(base::Receiver<Event> rx, ClusterPort& port, std::weak_ptr<shared::Context> ctx) {
  while (auto event = rx.recv()) {
    const Bytes payload = encode(*event);
    for (const std::string& address : port.peer_internode_addrs()) {
      // Takes the bytes by value, so each peer gets its own copy of the one encoding. A failure is
      // counted per peer and the loop goes on: two unreachable peers out of three add 2. Peers are
      // served in turn, so a slow one delays the rest, and meanwhile new events pile up in the
      // queue until send drops them.
      if (port.mqtt_send(address, payload)) continue;
      if (auto c = ctx.lock()) c->metrics().add("kvoril_mqtt_cluster_forward_failed_total", 1);
    }
  }
}

void init(const std::shared_ptr<shared::Context>& ctx, const std::shared_ptr<Broker>& broker,
          std::shared_ptr<ClusterPort> port, std::string node_id) {
  auto [tx, rx] = base::channel<Event>(kQueueCapacity);
  (void)broker->set_cluster_tx(std::move(tx), std::move(node_id));
  try {
    // The thread outlives this function, so it owns the receiver and a share of the port, but only
    // a weak reference to the context. If the thread cannot be started, the receiver is destroyed
    // with the closure; send then finds the queue closed and drops events, while the handler below
    // is still installed and peers' events are still applied.
    std::thread t = base::spawn("mqtt-cluster-fanout",
                                [rx = std::move(rx), port, weak = std::weak_ptr(ctx)]() mutable {
                                  fan_out(std::move(rx), *port, std::move(weak));
                                });
    // Nobody joins the thread; it ends by itself once the last sender is gone and recv returns
    // nothing.
    t.detach();
  } catch (const std::system_error&) {
  }
  port->set_mqtt_handler(forward_handler(ctx, broker));
}

}  // namespace kvoril_server::mqtt::cluster
