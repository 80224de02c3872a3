/*
 * Takes a published message through the retained store, the topic trie and the shared groups to a
 * list of deliveries, checks access, then writes queue rows and hands the message to the live
 * sessions. Deliveries, sessions and share tags are parallel vectors joined by index, so a refused
 * delivery is nulled in place and not erased. Where the shared groups and the session registry are
 * locked together, the groups come first, and those locks are released before queue rows are
 * written or a session gets a message. A shared message refused by a closed session is offered to
 * other members of its group. Sequence numbers from one atomic counter name the queue rows and tie
 * them to their share tags.
 */
#include "kvoril_server/mqtt/broker.h"

#include <algorithm>
#include <chrono>

#include "kvoril_auth/role_changes.h"
#include "kvoril_mqtt/topic.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/connection.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt {

using lock_order::Rank;
using session::AppMsg;
using session::DeliverOpts;
using session::OutboxEntry;
using session::ShareTag;

namespace {

// Used for limits where 0 would leave no room at all: 0 becomes 1, and 5 stays 5.
std::uint64_t at_least_one(std::uint64_t v) { return v == 0 ? 1 : v; }

// A payload every receiver can share without copying its bytes.
SharedBytes shareable(SharedBytes payload) {
  // Bytes that already have a shared owner pass through. Others move into a vector owned by a
  // shared pointer, and the result views that vector from 0 to its full length.
  if (payload.is_shared()) return payload;
  auto vec = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload).into_vec());
  auto len = static_cast<std::uint32_t>(vec->size());
  return SharedBytes(vec, 0, len);
}

}  // namespace

// Fields that skip at_least_one keep a configured 0 with its literal effect. With
// max_queued_per_session at 0, the test queued >= 0 in publish is true at once, so offline
// sessions get no rows.
Limits limits_of(const kvoril_config::MqttConfig& m) {
  Limits l;
  l.max_connections = m.max_connections;
  l.max_packet_bytes = m.max_packet_bytes;
  // A configured 0 gives 1 and 100000 gives 60000, which stays below the 65535 packet identifiers
  // MQTT has for one connection.
  l.max_inflight = std::min<std::uint64_t>(at_least_one(m.max_inflight), 60000);
  l.outbox_messages = at_least_one(m.outbox_messages);
  l.max_retained = m.max_retained;
  l.max_queued_per_session = m.max_queued_per_session;
  l.connect_rate_limit = m.connect_rate_limit;
  l.max_topic_levels = at_least_one(m.max_topic_levels);
  l.max_topic_bytes = at_least_one(m.max_topic_bytes);
  l.max_subs_per_session = at_least_one(m.max_subs_per_session);
  l.allow_anonymous = m.allow_anonymous;
  return l;
}

std::int64_t wall_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before the epoch reads as 0, so expiry sums never start from a negative
  // time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The NUL byte keeps the two parts apart: group "a" with filter "b/c" and group "ab" with filter
// "/c" would otherwise both join to "ab/c".
std::string shared_key(std::string_view group, std::string_view filter) {
  std::string key(group);
  key += '\0';
  key += filter;
  return key;
}

// An empty clock falls back to wall_now_ms; a caller can pass its own to control expiry times and
// sequence numbers.
Broker::Broker(std::weak_ptr<shared::Context> ctx, std::shared_ptr<BrokerStore> store,
               WallClock clock)
    : ctx_(std::move(ctx)),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : WallClock(&wall_now_ms)) {
  // The counters of these pairs are looked up once here, so count_packet needs no name building
  // for them. A pair missing from the table is still counted, by the slower path. If the context
  // is already gone the slots stay empty.
  static constexpr std::pair<std::string_view, std::string_view> kCounted[] = {
      {"publish", "in"}, {"publish", "out"},    {"puback", "in"},     {"puback", "out"},
      {"pubrec", "in"},  {"pubrec", "out"},     {"pubrel", "in"},     {"pubcomp", "in"},
      {"pingreq", "in"}, {"connack", "out"},    {"disconnect", "in"}, {"subscribe", "in"},
      {"suback", "out"}, {"unsubscribe", "in"}, {"unsuback", "out"},
  };
  auto c = ctx_.lock();
  if (c == nullptr) return;
  for (const auto& [type, dir] : kCounted) {
    packet_slots_.push_back(PacketSlot{
        type, dir,
        c->metrics().counter_slot("kvoril_mqtt_packets_total{type=\"" + std::string(type) +
                                  "\",dir=\"" + std::string(dir) + "\"}")});
  }
}

// Null when the cell is empty or holds something other than a Broker, so callers must check.
std::shared_ptr<Broker> Broker::of(shared::Context& ctx) {
  return std::dynamic_pointer_cast<Broker>(ctx.broker_cell().get());
}

// Reads the live configuration on each call, so a changed limit applies from the next publish. The
// result is a copy and the lock ends with the call. Without a context the defaults apply.
Limits Broker::limits() {
  auto ctx = ctx_.lock();
  if (ctx == nullptr) return Limits{};
  auto config = lock_order::read(Rank::Config, ctx->config_lock());
  return limits_of(config->mqtt);
}

// Gives strictly increasing numbers that follow the clock, in thousandths of a millisecond. With
// prev 5000007 and the clock at 5 ms, the candidates are 5000008 and 5000007, so 5000008 wins; at
// 6 ms it is 6000007. If the clock steps back, prev + 1 keeps the order.
std::uint64_t Broker::next_seq() {
  auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock_(), 0));
  std::uint64_t prev = seq.load(std::memory_order_relaxed);
  while (true) {
    std::uint64_t next = std::max(prev + 1, now * 1000 + prev % 1000);
    // A failed exchange reloads prev with the value another thread stored, so the next turn
    // computes from that and no number is given twice.
    if (seq.compare_exchange_weak(prev, next, std::memory_order_acq_rel)) return next;
  }
}

// The first call wins and later ones return false without changing anything. The flag is stored
// last, with release order, so a reader that sees it set through an acquire load also sees the
// sender and the node id.
bool Broker::set_cluster_tx(cluster::Sender tx, std::string node_id) {
  std::lock_guard lock(cluster_mu_);
  if (has_cluster_tx_.load(std::memory_order_relaxed)) return false;
  cluster_tx_.emplace(std::move(tx));
  node_id_ = std::move(node_id);
  has_cluster_tx_.store(true, std::memory_order_release);
  return true;
}

void Broker::count_packet(std::string_view type, std::string_view dir) {
  for (const PacketSlot& slot : packet_slots_) {
    if (slot.type == type && slot.dir == dir) {
      slot.counter->add(1);
      return;
    }
  }
  // Pairs without a slot build the full metric name on each call.
  auto ctx = ctx_.lock();
  if (ctx == nullptr) return;
  std::string name = "kvoril_mqtt_packets_total{type=\"";
  name += type;
  name += "\",dir=\"";
  name += dir;
  name += "\"}";
  ctx->metrics().add(name, 1);
}

// Each distinct reason becomes a separate counter, so reasons are fixed words and not text that
// varies by message.
void Broker::count_dropped(std::string_view reason) {
  auto ctx = ctx_.lock();
  if (ctx == nullptr) return;
  std::string name = "kvoril_mqtt_messages_dropped_total{reason=\"";
  name += reason;
  name += "\"}";
  ctx->metrics().add(name, 1);
}

// The receivers in the result are rows queued for offline sessions plus messages accepted by live
// outboxes, including those placed by reshare. A store failure is reported in store_failed but
// does not stop delivery to live sessions.
PublishResult Broker::publish(std::optional<std::string_view> publisher, std::string_view topic,
                              SharedBytes payload, std::uint8_t qos, bool retain, Props props) {
  Limits lim = limits();
  std::int64_t now = clock_();
  // An absolute time in milliseconds, with 0 for no expiry: an expiry of 60 seconds at 1000000
  // gives 1060000.
  std::int64_t expires_at =
      props.message_expiry ? now + static_cast<std::int64_t>(*props.message_expiry) * 1000 : 0;
  // Done before the copies below, so the retained message, the queue rows and the outboxes all
  // refer to the same bytes.
  payload = shareable(std::move(payload));
  std::string topic_text(topic);

  bool retain_failed = false;
  // Above QoS 0 the retained change is written to the store before delivery goes on, and a failed
  // write reaches the result. At QoS 0 no store write is made here. A full retained set drops just
  // the retained copy; current subscribers still get the message.
  if (retain && qos > 0) {
    retain_failed = !retain_durably(topic_text, payload.empty()
                                                    ? std::nullopt
                                                    : std::optional<Retained>(Retained{
                                                          props, payload, now, expires_at, qos}),
                                    lim.max_retained);
  } else if (retain) {
    // In MQTT an empty retained payload clears the topic's retained message.
    if (payload.empty()) {
      retained.remove(topic_text);
    } else if (!retained.set(topic_text, Retained{props, payload, now, expires_at, qos},
                             lim.max_retained)) {
      count_dropped("retained_full");
    }
  }

  // The lambda ends the trie's read lock as soon as the routes are copied out, before another
  // broker lock is taken.
  std::vector<Delivery> deliveries = [&] {
    auto t = lock_order::read(Rank::Trie, trie);
    return t->route(topic, publisher);
  }();

  // The group of each delivery that came through one.
  std::vector<std::shared_ptr<const ShareTag>> shares;
  // Lets a broker without shared subscriptions skip the group lock on each publish.
  if (has_shared_.load(std::memory_order_acquire)) {
    auto groups = lock_order::lock(Rank::Shared, shared);
    if (!groups->empty()) {
      auto reg = lock_order::lock(Rank::Registry, registry);
      for (auto& [key, group] : *groups) {
        std::size_t n = group.members.size();
        if (n == 0 || !kvoril_mqtt::topic::matches(group.filter, topic)) continue;
        // Round robin that prefers members with a session. With three members and next at 4, the
        // search starts at 1; if 1 is offline and 2 is connected, 2 is chosen and next becomes 3,
        // which starts at 0 next time. If nobody is connected the starting member stays chosen,
        // and its stored queue may take the message.
        std::size_t start = group.next % n;
        std::size_t chosen = start;
        if (!reg->empty()) {
          for (std::size_t k = 0; k < n; ++k) {
            std::size_t pos = (start + k) % n;
            if (reg->contains(*group.members[pos].first)) {
              chosen = pos;
              break;
            }
          }
        }
        group.next = chosen + 1;
        const auto& [client, opts] = group.members[chosen];
        deliveries.push_back(Delivery{client, opts.qos, opts.rap, {}});
        // Growing to the length of deliveries fills the slots of ordinary deliveries with null and
        // leaves this one last, so shares[i] belongs to deliveries[i].
        shares.resize(deliveries.size());
        // The tag keeps the publisher's retain flag because reshare has to work out the outgoing
        // flag for a different member.
        shares.back() = std::make_shared<const ShareTag>(ShareTag{key, retain});
      }
    }
  }
  shares.resize(deliveries.size());

  // One immutable message serves all live receivers. The properties move into it, so later code
  // reads msg->props; the payload is copied because the queue rows need it too.
  auto msg = std::make_shared<const AppMsg>(
      AppMsg{topic_text, std::move(props), payload, expires_at, false, qos});

  std::vector<std::shared_ptr<Session>> sessions(deliveries.size());
  {
    // The copied pointers keep the sessions alive after the registry lock is released. A null
    // entry means the client has no live session.
    auto reg = lock_order::lock(Rank::Registry, registry);
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      auto it = reg->find(*deliveries[i].client);
      if (it != reg->end()) sessions[i] = it->second;
    }
  }

  // Both checks run without broker locks and before any row is written, so a refused client gets
  // no queue entry either. This order matters: drop_unreadable dereferences the client of entries
  // without a session, and drop_revoked can set clients to null.
  if (topic.starts_with(kStreamPrefix)) drop_unreadable(topic, deliveries, sessions);
  drop_revoked(topic, deliveries, sessions);

  PublishResult result;
  result.store_failed = retain_failed;
  std::vector<QueueInsert> rows;
  std::vector<std::pair<std::shared_ptr<Session>, DeliverOpts>> live;
  std::vector<cluster::QueueEntry> noted;
  std::string props_text;
  bool props_done = false;
  std::vector<std::pair<std::pair<std::string, std::uint64_t>, std::shared_ptr<const ShareTag>>>
      shared_queued;
  // The properties are turned into text at the first row and reused for the rest; a publish that
  // queues nothing skips that work here.
  auto prepare_row = [&](const std::string& client, std::uint8_t eff) {
    if (!props_done) {
      props_text = props_json(msg->props);
      props_done = true;
    }
    auto s = static_cast<std::int64_t>(next_seq());
    rows.push_back(QueueInsert{client, s, topic_text, payload, eff, props_text, 0, expires_at});
    return static_cast<std::uint64_t>(s);
  };
  {
    // Taken at the first delivery that needs it: QoS 0 to live sessions never does.
    std::optional<decltype(lock_order::lock(Rank::Stored, stored))> held;
    auto st = [&]() -> Stored* {
      if (!held) held.emplace(lock_order::lock(Rank::Stored, stored));
      return &**held;
    };
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      const Delivery& d = deliveries[i];
      if (d.client == nullptr) continue;
      // The lower of the two levels applies: a QoS 2 subscription to a QoS 1 message receives it
      // at QoS 1.
      std::uint8_t eff = std::min(d.qos, qos);
      const std::shared_ptr<Session>& s = sessions[i];
      if (s == nullptr) {
        // QoS 0 messages are not kept for offline clients.
        if (eff == 0) continue;
        auto it = st()->find(*d.client);
        if (it == st()->end()) continue;
        // The test and the increment happen under one hold of the lock, so two publishes cannot
        // both take the last place in a queue.
        if (it->second.queued >= lim.max_queued_per_session) {
          count_dropped("queue_full");
          continue;
        }
        ++it->second.queued;
        auto row_seq = static_cast<std::int64_t>(prepare_row(*d.client, eff));
        if (shares[i] != nullptr) {
          shared_queued.push_back({{*d.client, static_cast<std::uint64_t>(row_seq)}, shares[i]});
        }
        // Offline entries are also listed for the cluster message, with the same sequence number
        // as the local row.
        noted.push_back(cluster::QueueEntry{*d.client, row_seq, eff});
        ++result.receivers;
        continue;
      }
      std::optional<std::uint64_t> row_seq;
      // A connected persistent session gets a row as well as the direct delivery. The queue cap is
      // not applied here, though the row still counts towards it.
      if (eff > 0 && s->persistent) {
        row_seq = prepare_row(*d.client, eff);
        if (shares[i] != nullptr) shared_queued.push_back({{*d.client, *row_seq}, shares[i]});
        if (auto it = st()->find(*d.client); it != st()->end()) ++it->second.queued;
        // The row alone carries the message during a replay; an outbox copy as well could deliver
        // it twice.
        if (s->replaying.load(std::memory_order_acquire)) continue;
      }
      // The receiver sees the retain flag only if the publisher set it and the subscription has
      // rap. Persistent sessions get no share tag here, since theirs is kept in shared_rows under
      // client and sequence number.
      live.emplace_back(s, DeliverOpts{row_seq, d.sub_ids, std::nullopt, retain && d.rap, false,
                                       eff, s->persistent ? nullptr : shares[i]});
    }
  }

  // Tags go in before the rows are appended, so whoever finds a row of a shared delivery can
  // already find its group.
  if (!shared_queued.empty()) {
    auto known = shared_rows.lock();
    for (auto& [key, tag] : shared_queued) known->insert_or_assign(std::move(key), std::move(tag));
  }
  if (!rows.empty()) {
    // One batch for all receivers, written after the lock on stored sessions is released. A
    // failure counts as one drop, however many rows it held.
    if (auto r = store_->queue_append(rows); !r) {
      kvoril_types::slog::server_log("mqtt: queue append failed: " + r.error());
      count_dropped("store_error");
      result.store_failed = true;
    }
  }

  const std::function<void()> count_out = [this] { count_packet("publish", "out"); };
  // Shared deliveries to sessions that closed since the rotation chose them: the session's end
  // has already taken what it held, so these go to another member here.
  std::vector<session::OutboxEntry> orphans;
  for (auto& [s, opts] : live) {
    // Copied first because the options are moved into send_deliver, and a refusal still needs the
    // tag.
    std::shared_ptr<const ShareTag> share = opts.share;
    if (s->send_deliver(msg, std::move(opts), lim.outbox_messages, count_out)) {
      ++result.receivers;
    } else if (share != nullptr && s->is_closed()) {
      // Only the tag is carried over; reshare builds the other options from the new member's
      // subscription.
      DeliverOpts again;
      again.share = std::move(share);
      orphans.emplace_back(msg, std::move(again));
    }
    // At every QoS, and refused or not: unpaced publishers would spend the processors on
    // messages the receiver's writer never gets the time to send.
    if (s->is_crowded()) result.crowded.push_back(s);
  }
  if (!orphans.empty()) result.receivers += reshare(std::move(orphans));
  // $SYS topics stay on this node. The payload is copied into a vector of its own for the cluster
  // message.
  if (cluster_tx() != nullptr && !topic.starts_with("$SYS")) {
    auto bytes = payload.as_bytes();
    cluster::send(*this, cluster::Publish{node_id_, std::string(publisher.value_or("")), topic_text,
                                          std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                          props_done ? props_text : props_json(msg->props),
                                          std::move(noted), expires_at, retain, qos});
  }
  return result;
}

// Finds another member of the same group for each entry and returns how many were placed, in an
// outbox or through a queue row. Entries without a share tag are skipped. Call it with no broker
// lock held, as it takes several itself and runs the access checks.
std::size_t Broker::reshare(std::vector<OutboxEntry> entries) {
  if (entries.empty()) return 0;
  const Limits lim = limits();
  const std::function<void()> count_out = [this] { count_packet("publish", "out"); };
  std::size_t queued = 0;
  for (auto& [msg, left] : entries) {
    if (left.share == nullptr) continue;
    const ShareTag& tag = *left.share;
    // Members that refused this message: closed, out of reach of its topic, or a full outbox.
    std::vector<std::string> passed;
    bool met_full = false;
    bool placed = false;
    // Each turn passes one more member over or ends, so the member count bounds the turns.
    while (!placed) {
      std::optional<Delivery> d;
      std::shared_ptr<Session> s;
      {
        // This scope releases both locks before the access checks and the queue work below. The
        // group is looked up again on each turn because its members may have changed in between.
        auto groups = lock_order::lock(Rank::Shared, shared);
        auto it = groups->find(tag.group);
        if (it == groups->end() || it->second.members.empty()) break;
        SharedGroup& group = it->second;
        const std::size_t n = group.members.size();
        auto reg = lock_order::lock(Rank::Registry, registry);
        const std::size_t start = group.next % n;
        std::optional<std::size_t> chosen, first;
        // Takes the first connected member not yet passed over, else the first offline one. With
        // members a, b, c, next at 1 and b passed over, c is noted as first; if c is offline and a
        // is connected, a is chosen and next becomes 1. If a is offline too, c is chosen without a
        // session.
        for (std::size_t k = 0; k < n; ++k) {
          std::size_t pos = (start + k) % n;
          const std::string& client = *group.members[pos].first;
          if (std::find(passed.begin(), passed.end(), client) != passed.end()) continue;
          if (!first) first = pos;
          if (auto r = reg->find(client); r != reg->end()) {
            chosen = pos;
            s = r->second;
            break;
          }
        }
        if (!chosen) chosen = first;
        if (!chosen) break;
        group.next = *chosen + 1;
        const auto& [client, opts] = group.members[*chosen];
        d = Delivery{client, opts.qos, opts.rap, {}};
      }
      // The checks work on copies, so d keeps its client pointer and the name stays usable after
      // one[0] has been nulled.
      std::vector<Delivery> one{*d};
      std::vector<std::shared_ptr<Session>> sessions{s};
      if (msg->topic.starts_with(kStreamPrefix)) drop_unreadable(msg->topic, one, sessions);
      drop_revoked(msg->topic, one, sessions);
      const std::string& client = *d->client;
      if (one[0].client == nullptr) {
        passed.push_back(client);
        continue;
      }
      const std::uint8_t eff = std::min(d->qos, msg->qos);
      std::optional<std::uint64_t> row_seq;
      // Only a message above QoS 0 to an offline or persistent member needs a row.
      if (eff > 0 && (s == nullptr || s->persistent)) {
        auto st = lock_order::lock(Rank::Stored, stored);
        auto it = st->find(client);
        // With no stored entry, a connected persistent session still gets a row number, while an
        // offline client gets none and the message ends there. The queue cap is tested for offline
        // members only.
        if (it == st->end()) {
          if (s != nullptr) row_seq = next_seq();
        } else if (s == nullptr && it->second.queued >= lim.max_queued_per_session) {
          count_dropped("queue_full");
        } else {
          ++it->second.queued;
          row_seq = next_seq();
        }
      }
      if (row_seq) {
        QueueInsert row{client, static_cast<std::int64_t>(*row_seq), msg->topic, msg->payload, eff,
                        props_json(msg->props), 0, msg->expires_at_ms};
        // As in publish, the tag is recorded before the row is written.
        shared_rows.lock()->insert_or_assign({client, *row_seq}, left.share);
        if (auto r = store_->queue_append(std::span(&row, 1)); !r) {
          kvoril_types::slog::server_log("mqtt: queue append failed: " + r.error());
          count_dropped("store_error");
        }
        // Offline or still replaying: its queue brings the message.
        placed = s == nullptr || s->replaying.load(std::memory_order_acquire);
        if (placed) {
          ++queued;
          break;
        }
      }
      // Offline and not queued: lost for the group, as for a publish that chose this member.
      if (s == nullptr) break;
      DeliverOpts opts{row_seq, {}, std::nullopt, tag.retain && d->rap, false, eff,
                       s->persistent ? nullptr : left.share};
      // A persistent member that refuses keeps the row for its next connection.
      placed = s->send_deliver(msg, std::move(opts), lim.outbox_messages, count_out) ||
               row_seq.has_value();
      if (placed) {
        ++queued;
      } else {
        // A closed session does not count as full, so the drop below is reported as outbox_full
        // only if an open session refused the message.
        if (!s->is_closed()) met_full = true;
        passed.push_back(client);
      }
    }
    if (!placed && met_full) count_dropped("outbox_full");
  }
  return queued;
}

// An empty message deletes the topic's retained entry. False means only that the store write
// failed; a full retained set is counted as a drop and still gives true.
bool Broker::retain_durably(const std::string& topic, std::optional<Retained> message,
                            std::uint64_t max_retained) {
  // Held from the change in memory to the end of the store write, so two changes to one topic
  // through here reach the store in the order they were made in memory.
  auto writing = retained.writing.lock();
  if (message) {
    if (!retained.set(topic, *message, max_retained, false)) {
      count_dropped("retained_full");
      return true;
    }
  } else if (!retained.remove(topic, false)) {
    // Nothing was retained for the topic, so there is no row to delete.
    return true;
  }
  // While the tables are missing, the change lives in memory and is not reported as a failure.
  if (tables_missing.load(std::memory_order_acquire)) return true;
  std::expected<void, std::string> written;
  if (message) {
    RetainedRow row{topic, *message};
    written = store_->retained_write(std::span(&row, 1));
  } else {
    written = store_->retained_delete(topic);
  }
  if (written) return true;
  kvoril_types::slog::server_log("mqtt: retained write failed: " + written.error());
  count_dropped("store_error");
  // The write-behind tries again, unless a newer change of the topic already waits.
  retained.dirty.lock()->try_emplace(topic, std::move(message));
  return false;
}

// A repeated subscription replaces the options and keeps the member's place in the rotation. The
// group therefore holds a client at most once, and a new client joins at the end.
void Broker::shared_subscribe(const ClientId& client, std::string_view group,
                              std::string_view filter, SubOpts opts) {
  auto groups = lock_order::lock(Rank::Shared, shared);
  // Set while the group lock is held and before the member is added; a publish that reads false
  // skips the groups altogether.
  has_shared_.store(true, std::memory_order_release);
  std::string key = shared_key(group, filter);
  auto it = groups->find(key);
  if (it == groups->end()) {
    it = groups->emplace(std::move(key), SharedGroup{std::string(filter), {}, 0}).first;
  }
  auto& members = it->second.members;
  for (auto& [c, o] : members) {
    if (*c == *client) {
      o = opts;
      return;
    }
  }
  members.emplace_back(client, opts);
}

// True only if the client was a member. A group that loses its last member is erased, and the flag
// is recomputed under the same lock so that publishes can skip the groups again.
bool Broker::shared_unsubscribe(std::string_view client, std::string_view group,
                                std::string_view filter) {
  auto groups = lock_order::lock(Rank::Shared, shared);
  auto it = groups->find(shared_key(group, filter));
  if (it == groups->end()) return false;
  auto& members = it->second.members;
  if (members.empty()) {
    groups->erase(it);
    return false;
  }
  auto tail = std::remove_if(members.begin(), members.end(),
                             [&](const auto& m) { return *m.first == client; });
  if (tail == members.end()) return false;
  members.erase(tail, members.end());
  if (members.empty()) groups->erase(it);
  has_shared_.store(!groups->empty(), std::memory_order_release);
  return true;
}

// Removes the client from all groups in one pass. Erasing a group returns the next iterator, so
// the loop advances by hand only when the group stays.
void Broker::shared_remove_client(std::string_view client) {
  auto groups = lock_order::lock(Rank::Shared, shared);
  for (auto it = groups->begin(); it != groups->end();) {
    auto& members = it->second.members;
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const auto& m) { return *m.first == client; }),
                  members.end());
    if (members.empty()) {
      it = groups->erase(it);
    } else {
      ++it;
    }
  }
  has_shared_.store(!groups->empty(), std::memory_order_release);
}

// Topics outside the stream prefix are open to all principals. For the rest the answer is no
// unless proved otherwise: a missing context, a missing slash or an unknown source refuses.
bool Broker::may_receive(std::string_view principal, std::string_view topic) {
  if (!topic.starts_with(kStreamPrefix)) return true;
  auto ctx = ctx_.lock();
  if (ctx == nullptr) return false;
  if (ctx->is_superuser(principal)) return true;
  std::string_view rest = topic.substr(kStreamPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash, so "a/b/c" after the prefix asks for source "b/c" under "a".
  auto table = ctx->backend().stream_source_table(rest.substr(0, slash), rest.substr(slash + 1));
  if (!table) return false;
  return ctx->allowed_on_canonical_table(principal, shared::Privilege::Select, *table);
}

// Needs a client in each entry that has no session, because it looks that client up in the stored
// sessions. An entry with neither a session nor a stored principal is refused.
void Broker::drop_unreadable(std::string_view topic, std::vector<Delivery>& deliveries,
                             std::vector<std::shared_ptr<Session>>& sessions) {
  // Principals are read first and checked with no broker lock held: the check reads the catalog.
  std::vector<std::optional<std::string>> principals(deliveries.size());
  {
    auto st = lock_order::lock(Rank::Stored, stored);
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      if (sessions[i] != nullptr) {
        principals[i] = sessions[i]->principal;
      } else if (auto it = st->find(*deliveries[i].client); it != st->end()) {
        principals[i] = it->second.principal;
      }
    }
  }
  // One verdict per principal for this message: a hundred deliveries to three principals read the
  // catalog for three of them at most.
  std::map<std::string, bool, std::less<>> verdicts;
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    bool allowed = false;
    if (principals[i]) {
      auto it = verdicts.find(*principals[i]);
      if (it == verdicts.end()) {
        it = verdicts.emplace(*principals[i], may_receive(*principals[i], topic)).first;
      }
      allowed = it->second;
    }
    if (!allowed) {
      deliveries[i].client = nullptr;
      sessions[i] = nullptr;
    }
  }
}

// Rechecks connected, restricted sessions whose grants were read before the latest role change.
// The others cost a comparison, and the context is locked only once a stale session turns up.
// Entries without a live session are left as they are.
void Broker::drop_revoked(std::string_view topic, std::vector<Delivery>& deliveries,
                          std::vector<std::shared_ptr<Session>>& sessions) {
  const std::uint64_t changes =
      kvoril_auth::rbac::role_store_changes().load(std::memory_order_acquire);
  std::shared_ptr<shared::Context> ctx;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Session* s = sessions[i].get();
    if (s == nullptr || !s->restricted || s->grants_seen() == changes) continue;
    if (ctx == nullptr) ctx = ctx_.lock();
    if (ctx == nullptr) return;
    if (!conn::grants_cover(*conn::current_grants(*ctx, *this, *s), topic)) {
      deliveries[i].client = nullptr;
      sessions[i] = nullptr;
    }
  }
}

// For messages without a publishing client. At QoS 0 and not retained, they write no queue rows
// and reach only connected sessions.
void Broker::publish(std::string_view topic, SharedBytes payload) {
  publish(std::nullopt, topic, std::move(payload), 0, false, Props{});
}

// Does not wait for the trie: 0 can mean that the lock was busy as well as that nobody subscribes.
// Members of shared groups are not in the count.
std::size_t Broker::subscribers(std::string_view topic) {
  auto t = trie.try_read();
  if (!t) return 0;
  return (*t)->route(topic, std::nullopt).size();
}

}  // namespace kvoril_server::mqtt
