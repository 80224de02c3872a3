// SUBSCRIBE and UNSUBSCRIBE of the packet loop, and the retained messages a subscription gets.

#include "kvoril_mqtt/topic.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/connection.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/store.h"

namespace kvoril_server::mqtt::conn {
namespace {

namespace codec = kvoril_mqtt::codec;
using lock_order::Rank;
using session::SessionInner;

// A filter that was accepted and is owed its retained messages, kept until the SUBACK has been
// handed over.
struct RetainedAsk {
  std::string filter;
  SubOpts opts;
};

// Works in two steps for each filter: the matching topics are copied out under one cache guard,
// then each message is looked up again under a fresh one. The permission check and the delivery so
// run with no cache guard held. Filters are served one by one, so a topic that matches two filters
// of one packet is sent twice.
void send_retained(Broker& broker, Session& session, const std::vector<RetainedAsk>& asks,
                   std::optional<std::uint32_t> sub_id, const Limits& limits) {
  if (asks.empty()) return;
  const std::int64_t now = wall_now_ms();
  // An `expires_at` of 0 means no expiry; a message whose time equals `now` already counts as
  // expired.
  auto expired = [now](const Retained& r) { return r.expires_at != 0 && r.expires_at <= now; };
  for (const RetainedAsk& ask : asks) {
    std::vector<std::string> topics;
    {
      auto cache = broker.retained.cache.read();
      for (const auto& [topic, r] : *cache) {
        if (!expired(r) && kvoril_mqtt::topic::matches(ask.filter, topic)) topics.push_back(topic);
      }
    }
    for (const std::string& topic : topics) {
      if (!broker.may_receive(session.principal, topic)) continue;
      std::optional<session::AppMsg> msg;
      {
        auto cache = broker.retained.cache.read();
        auto it = cache->find(topic);
        // The message may have been removed or have expired since its topic was collected; one
        // replaced meanwhile goes out in its new form.
        if (it == cache->end() || expired(it->second)) continue;
        const Retained& r = it->second;
        msg = session::AppMsg{topic, r.props, r.payload, r.expires_at, true, r.qos};
      }
      session::DeliverOpts opts;
      if (sub_id) opts.sub_ids = {*sub_id};
      opts.retain = true;
      // The lower of the two QoS values wins: a message retained at QoS 2 goes out at 1 to a
      // filter subscribed at 1.
      opts.qos = std::min(msg->qos, ask.opts.qos);
      (void)session.send_deliver(std::make_shared<const session::AppMsg>(std::move(*msg)),
                                 std::move(opts), limits.outbox_messages);
    }
  }
}

}  // namespace

// Without a subscribe list the grants restrict nothing here, while a list that is present but
// empty refuses every filter. One grant that covers the whole filter is enough.
bool may_subscribe(Broker& broker, Session& session, std::string_view filter) {
  auto grants = session.grants();
  if (grants->subscribe) {
    bool covered = false;
    for (const auto& grant : *grants->subscribe) {
      if (kvoril_mqtt::topic::covers(grant, filter)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  // A filter that names one stream needs the right to read it; wildcard filters are checked
  // message by message at delivery.
  if (filter.starts_with(kStreamPrefix) && filter.find_first_of("+#") == std::string_view::npos) {
    return broker.may_receive(session.principal, filter);
  }
  return true;
}

// Each filter adds exactly one code, on the refusing paths too, because the client matches the
// codes of the SUBACK to its filters by position. A refused filter does not stop the ones after
// it.
void on_subscribe(shared::Context& ctx, Broker& broker, Session& session,
                  const codec::Subscribe& packet, const Limits& limits) {
  broker.count_packet("subscribe", "in");
  const bool v5 = session.version == ProtocolVersion::V5;
  const std::uint8_t refused = v5 ? kV5NotAuthorized : kUnspecified;
  const std::uint8_t invalid = v5 ? kFilterInvalid : kUnspecified;
  std::optional<std::uint32_t> sub_id;
  if (!packet.props.subscription_ids.empty()) sub_id = packet.props.subscription_ids.front();

  (void)current_grants(ctx, broker, session);
  std::vector<std::uint8_t> codes;
  std::vector<RetainedAsk> asks;
  for (const auto& [filter, opts] : packet.filters) {
    auto shared = kvoril_mqtt::topic::parse_shared(filter);
    // Shared subscriptions belong to 5.0, so an older client gets a failure code for such a
    // filter.
    if (shared && !v5) {
      codes.push_back(invalid);
      continue;
    }
    // Syntax and rights are checked on the part behind the share name, the size limit on the whole
    // string. The two extra levels make room for `$share` and the share name.
    std::string_view effective = shared ? shared->second : std::string_view(filter);
    if (!kvoril_mqtt::topic::validate_filter(effective) || filter.size() > limits.max_topic_bytes ||
        levels(filter) > limits.max_topic_levels + 2) {
      codes.push_back(invalid);
      continue;
    }
    // Read anew for each filter, so those added earlier in the same packet count: with 2 held and
    // a limit of 3, the first of two new filters is accepted and the second refused.
    std::size_t held = session.with_inner([](SessionInner& in) { return in.filters.size(); });
    if (held >= limits.max_subs_per_session) {
      codes.push_back(invalid);
      continue;
    }
    if (!may_subscribe(broker, session, effective)) {
      ctx.metrics().hot().authz_denied().add(1);
      codes.push_back(refused);
      continue;
    }
    bool is_new = false;
    if (shared) {
      broker.shared_subscribe(session.client_id, shared->first, shared->second, opts);
    } else {
      auto trie = lock_order::write(Rank::Trie, broker.trie);
      // The trie returns true when the client already held the filter, hence the negation.
      is_new = !trie->subscribe(session.client_id, filter, opts, sub_id);
    }
    session.with_inner([&](SessionInner& in) {
      // A repeated filter is listed once, since the length of this list is what the subscription
      // limit is checked against.
      if (std::find(in.filters.begin(), in.filters.end(), filter) == in.filters.end()) {
        in.filters.push_back(filter);
      }
    });
    if (session.persistent) {
      std::string json = store::opts_json(opts, sub_id);
      broker.sub_write(*session.client_id, filter, json);
      cluster::send(broker, cluster::Subscription{*session.client_id, filter, json, true});
    }
    codes.push_back(opts.qos);
    // Retain handling 0 always asks for the retained messages, 1 only when the subscription is
    // new, and any other value never does. Repeating a filter with 1 therefore sends nothing
    // again.
    bool send = !shared && (opts.rh == 0 || (opts.rh == 1 && is_new));
    if (send) asks.push_back(RetainedAsk{filter, opts});
  }
  session.send_control(codec::Suback{packet.packet_id, std::move(codes), {}},
                       [&] { broker.count_packet("suback", "out"); });
  send_retained(broker, session, asks, sub_id, limits);
}

void on_unsubscribe(Broker& broker, Session& session, const codec::Unsubscribe& packet) {
  broker.count_packet("unsubscribe", "in");
  std::vector<std::uint8_t> codes;
  for (const std::string& filter : packet.filters) {
    bool removed = false;
    if (auto shared = kvoril_mqtt::topic::parse_shared(filter)) {
      removed = broker.shared_unsubscribe(*session.client_id, shared->first, shared->second);
    } else {
      auto trie = lock_order::write(Rank::Trie, broker.trie);
      removed = trie->unsubscribe(*session.client_id, filter);
    }
    // The name leaves the session's list whether or not a subscription was found; the stored row
    // and the other members are touched only after a real removal.
    session.with_inner([&](SessionInner& in) { std::erase(in.filters, filter); });
    if (removed && session.persistent) {
      broker.sub_write(*session.client_id, filter, std::nullopt);
      cluster::send(broker, cluster::Subscription{*session.client_id, filter, "", false});
    }
    codes.push_back(removed ? 0 : kNoSubscription);
  }
  session.send_control(codec::Unsuback{packet.packet_id, std::move(codes), {}},
                       [&] { broker.count_packet("unsuback", "out"); });
}

}  // namespace kvoril_server::mqtt::conn
