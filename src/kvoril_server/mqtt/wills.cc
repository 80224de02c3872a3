// Wills released when a connection ends, at once or after their delay, and the expiry turn that
// fires due wills, drops expired retained messages and ends expired persistent sessions.

#include <algorithm>
#include <limits>

#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/sink.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt {

using lock_order::Rank;

// Takes the will by value and empties it, so the caller must already have removed it from `wills`.
void Broker::publish_will(const std::string& client, DelayedWill will) {
  // The delay has served its purpose and must not reach subscribers.
  will.props.will_delay.reset();
  // The sink reads the topic and payload before the payload is moved into `publish`. Its result is
  // ignored, and without a context the will is still published.
  if (auto ctx = ctx_.lock())
    (void)sink::apply(*ctx, sink_refusals, will.principal, will.topic, will.payload.as_bytes());
  publish(client, will.topic, std::move(will.payload), will.qos, will.retain,
          std::move(will.props));
}

// Publishes the will now or parks it in `wills`. Only a persistent session can delay one, and a
// missing stored entry counts as an expiry of 0, so that will goes at once.
void Broker::handle_will(const Session& session, kvoril_mqtt::codec::Will will) {
  const std::string& client = *session.client_id;
  std::uint64_t delay = will.props.will_delay.value_or(0);
  if (session.persistent) {
    std::uint64_t expiry = 0;
    {
      // The lock ends with this block, so it is not held while the will is published or `wills` is
      // locked.
      auto st = lock_order::lock(Rank::Stored, stored);
      if (auto it = st->find(client); it != st->end()) expiry = it->second.expiry_secs;
    }
    // A will never waits longer than its session lives.
    delay = std::min(delay, expiry);
  } else {
    delay = 0;
  }
  DelayedWill w{session.principal,
                std::move(will.topic),
                std::move(will.props),
                std::move(will.payload),
                0,
                will.retain,
                will.qos};
  if (delay < 1) {
    publish_will(client, std::move(w));
    return;
  }
  // The cap keeps the seconds times 1000 to about half the signed range, leaving room to add the
  // clock.
  const auto capped =
      std::min<std::uint64_t>(delay, std::numeric_limits<std::int64_t>::max() / 2000);
  w.fire_at_ms = clock_() + static_cast<std::int64_t>(capped) * 1000;
  // One will per client: a newer one replaces any still waiting.
  lock_order::lock(Rank::Wills, wills)->insert_or_assign(client, std::move(w));
}

// Does nothing when no will is waiting. The string is built because the map is searched by its own
// key type.
void Broker::cancel_will(std::string_view client) {
  lock_order::lock(Rank::Wills, wills)->erase(std::string(client));
}

void Broker::expiry_turn(std::int64_t now) {
  // 1. Due wills, taken out first so nothing is published under the lock.
  std::vector<std::pair<std::string, DelayedWill>> due;
  {
    auto w = lock_order::lock(Rank::Wills, wills);
    for (auto it = w->begin(); it != w->end();) {
      // A will is due at its exact millisecond, unlike a session, which must have gone past its
      // time.
      if (it->second.fire_at_ms <= now) {
        due.emplace_back(it->first, std::move(it->second));
        it = w->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [client, will] : due) {
    publish_will(client, std::move(will));
    // A failed clear leaves the will in the row; the next start-up fires it again.
    (void)store_->will_clear(client);
  }

  // 2. Expired retained messages.
  std::vector<std::string> expired_topics;
  {
    // Topics are copied out under the read lock, since removing while walking the cache would
    // change the map in use.
    auto c = retained.cache.read();
    for (const auto& [topic, m] : *c) {
      // An `expires_at` of 0 means the message has no expiry.
      if (m.expires_at > 0 && m.expires_at <= now) expired_topics.push_back(topic);
    }
  }
  for (const std::string& topic : expired_topics) retained.remove(topic);

  // 3. Expired sessions.
  std::vector<std::string> expired;
  {
    auto st = lock_order::lock(Rank::Stored, stored);
    for (const auto& [client, meta] : *st) {
      if (has_expired(meta, now)) expired.push_back(client);
    }
  }
  // The client may have come back since the list was made; `expire` looks again.
  for (const std::string& client : expired) (void)expire(client, now);
}

// Strictly greater: with 30 s, a session is still alive 30'000 ms after disconnecting and expired
// at 30'001. A disconnect time of 0 marks one that is not counting down.
bool Broker::has_expired(const StoredMeta& meta, std::int64_t now) {
  if (meta.disconnected_at_ms <= 0) return false;
  // An expiry too large to express in milliseconds counts as never, which also keeps the
  // multiplication below from overflowing.
  if (meta.expiry_secs >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) {
    return false;
  }
  const auto lives_ms = static_cast<std::int64_t>(meta.expiry_secs) * 1000;
  return now - meta.disconnected_at_ms > lives_ms;
}

bool Broker::expire(const std::string& client, std::int64_t now) {
  {
    auto st = lock_order::lock(Rank::Stored, stored);
    auto it = st->find(client);
    // Check and erase share one lock, so the entry cannot change between them, and a second call
    // finds nothing and returns false.
    if (it == st->end() || !has_expired(it->second, now)) return false;
    st->erase(it);
  }
  // The will goes out when the session ends, even if its own time has not come. It leaves the map
  // first, so a later turn cannot fire it again.
  std::optional<DelayedWill> will;
  {
    auto w = lock_order::lock(Rank::Wills, wills);
    if (auto it = w->find(client); it != w->end()) {
      will = std::move(it->second);
      w->erase(it);
    }
  }
  if (will) publish_will(client, std::move(*will));
  discard_stored(client, "mqtt: session expiry wipe failed: ");
  if (auto ctx = ctx_.lock()) ctx->metrics().add("kvoril_mqtt_sessions_expired_total", 1);
  return true;
}

void Broker::forget_shared_rows(std::string_view client) {
  auto rows = shared_rows.lock();
  // Rows are ordered by client and then number, so the client's rows form one run that starts at
  // or after number 0.
  auto from = rows->lower_bound({std::string(client), 0});
  auto to = from;
  while (to != rows->end() && to->first.first == client) ++to;
  rows->erase(from, to);
}

// Ends everything held for the client: subscriptions, group membership, queued messages and stored
// rows. Undelivered shared messages must be read and handed on before `session_wipe`.
void Broker::discard_stored(const std::string& client, std::string_view failure_prefix) {
  // Harmless when `expire` has already erased the entry.
  lock_order::lock(Rank::Stored, stored)->erase(client);
  {
    auto t = lock_order::write(Rank::Trie, trie);
    purge_rec(t->root, client, t->count);
  }
  shared_remove_client(client);
  forget_sub_writes(client);
  // Its queued shared deliveries, read before the rows go; the client has left its groups.
  std::map<std::uint64_t, std::shared_ptr<const session::ShareTag>> mine;
  {
    auto rows = shared_rows.lock();
    auto it = rows->lower_bound({client, 0});
    while (it != rows->end() && it->first.first == client) {
      mine.emplace(it->first.second, std::move(it->second));
      it = rows->erase(it);
    }
  }
  std::vector<session::OutboxEntry> entries;
  const std::int64_t now = clock_();
  // Pages forward by the highest `seq` seen and stops once every tagged row is found, so the rest
  // of the queue is not read.
  for (std::int64_t after = -1; !mine.empty();) {
    auto page = store_->queue_page(client, after, kReplayPage);
    if (!page) {
      kvoril_types::slog::server_log("mqtt: shared hand-over read failed: " + page.error());
      // Messages collected from earlier pages are still handed over.
      break;
    }
    if (page->empty()) break;
    for (QueueRow& row : *page) {
      after = std::max(after, row.seq);
      auto tag = mine.find(static_cast<std::uint64_t>(row.seq));
      // An untagged row is not a shared delivery, so it is not passed on.
      if (tag == mine.end()) continue;
      // A QoS 2 message once sent stays with its receiver, which may hold it already.
      const bool sent_qos2 = row.qos >= 2 && row.state > 0;
      const bool expired = row.expires_at > 0 && row.expires_at <= now;
      if (!sent_qos2 && !expired) {
        auto msg = std::make_shared<const session::AppMsg>(
            session::AppMsg{row.topic, props_from_json(row.props), std::move(row.payload),
                            row.expires_at, false, static_cast<std::uint8_t>(
                                                       std::clamp<std::int64_t>(row.qos, 0, 2))});
        session::DeliverOpts opts;
        opts.share = std::move(tag->second);
        entries.emplace_back(std::move(msg), std::move(opts));
      }
      // Erased even when the message is not handed over; otherwise the loop would read on for a
      // row it has already handled.
      mine.erase(tag);
    }
  }
  (void)reshare(std::move(entries));
  // A failed wipe is logged and nothing is rolled back: the in-memory state is already gone, and
  // the cluster is told either way.
  if (auto r = store_->session_wipe(client); !r) {
    kvoril_types::slog::server_log(std::string(failure_prefix) + r.error());
  }
  cluster::send(*this, cluster::Wipe{client});
}

}  // namespace kvoril_server::mqtt
