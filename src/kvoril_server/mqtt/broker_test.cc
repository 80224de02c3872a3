/*
 * Drives the broker's routing without a network: each test sets limits, puts subscriptions, live
 * sessions and stored sessions in place, publishes, and then reads the outboxes, the store's rows
 * and the counters. Three separate things decide what a client gets: a filter in the trie or a
 * shared group, a registered session that takes live messages, and a stored entry that makes an
 * offline client's messages go to the queue. A test sets up just the ones its case needs. Time
 * comes from a clock the tests move by hand, so sequence numbers and expiry times can be compared
 * exactly.
 */
#include "kvoril_server/mqtt/broker.h"

#include <gtest/gtest.h>

#include <set>

#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker_testing.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::mqtt {
namespace {

using namespace kvoril_server::mqtt::testing;

// Counters are looked up by their whole series name, label included, so these strings must match
// the reason the broker counts under to the letter.
constexpr const char* kRetainedFull =
    "kvoril_mqtt_messages_dropped_total{reason=\"retained_full\"}";
constexpr const char* kQueueFull = "kvoril_mqtt_messages_dropped_total{reason=\"queue_full\"}";
constexpr const char* kStoreError = "kvoril_mqtt_messages_dropped_total{reason=\"store_error\"}";

class BrokerTest : public BrokerFixture {
 protected:
  // Changes the live configuration in place. The broker reads its limits at every call, so the
  // next publish already follows the new values. The write lock is held while `change` runs, so
  // `change` must not call anything that reads the configuration, such as limits().
  void set_mqtt(auto&& change) {
    auto cfg = ctx->config_lock().write();
    change(cfg->mqtt);
  }
  std::uint64_t metric(const char* name) { return ctx->metrics().get(name); }
  // With no publisher given, a publish belongs to no client, so a no-local subscription has nobody
  // to leave out.
  PublishResult pub(std::string_view topic, std::string_view payload, std::uint8_t qos,
                    bool retain = false, Props props = {},
                    std::optional<std::string_view> publisher = std::nullopt) {
    return broker->publish(publisher, topic, bytes_of(payload), qos, retain, std::move(props));
  }
  // Adds the filter to the trie and nothing else. The client receives only if the test also
  // registers a session or stores an entry for it.
  void subscribe(std::string_view client, std::string_view filter, std::uint8_t qos) {
    broker->trie.write()->subscribe(client_id(client), filter, SubOpts{qos, false, false, 0}, {});
  }
};

// In-flight is held between 1 and 60000, and the outbox, level, topic-byte and subscription limits
// are raised to at least 1. Connections, retained and queued keep a configured 0.
TEST_F(BrokerTest, LimitsAreAdjustedAndReadLive) {
  struct Case {
    std::uint64_t inflight, outbox, levels, bytes, subs, conns, retained, queued;
    Limits want;
  };
  // The expected value starts from the defaults, and the whole struct is compared. Fields that no
  // case sets, such as max_packet_bytes, must therefore come out of the configuration equal to
  // their defaults in Limits.
  auto with = [](auto f) {
    Limits l;
    f(l);
    return l;
  };
  const std::vector<Case> cases = {
      {70000, 5, 3, 9, 2, 7, 8, 6, with([](Limits& l) {
         l.max_inflight = 60000, l.outbox_messages = 5, l.max_topic_levels = 3;
         l.max_topic_bytes = 9, l.max_subs_per_session = 2, l.max_connections = 7;
         l.max_retained = 8, l.max_queued_per_session = 6;
       })},
      {0, 0, 0, 0, 0, 0, 0, 0, with([](Limits& l) {
         l.max_inflight = 1, l.outbox_messages = 1, l.max_topic_levels = 1;
         l.max_topic_bytes = 1, l.max_subs_per_session = 1, l.max_connections = 0;
         l.max_retained = 0, l.max_queued_per_session = 0;
       })},
      {60000, 1, 1, 1, 1, 1, 1, 1, with([](Limits& l) {
         l.max_inflight = 60000, l.outbox_messages = 1, l.max_topic_levels = 1;
         l.max_topic_bytes = 1, l.max_subs_per_session = 1, l.max_connections = 1;
         l.max_retained = 1, l.max_queued_per_session = 1;
       })},
  };
  for (const Case& c : cases) {
    set_mqtt([&](kvoril_config::MqttConfig& m) {
      m.max_inflight = c.inflight, m.outbox_messages = c.outbox, m.max_topic_levels = c.levels;
      m.max_topic_bytes = c.bytes, m.max_subs_per_session = c.subs, m.max_connections = c.conns;
      m.max_retained = c.retained, m.max_queued_per_session = c.queued;
    });
    EXPECT_EQ(broker->limits(), c.want) << c.inflight;
  }
  // An out-of-range value is accepted with 200, not refused; the broker still works with 60000.
  auto answer = ctx->config_set("mqtt.max_inflight", "70000");
  ASSERT_EQ(answer.first, 200) << base::json::to_string_compact(answer.second);
  EXPECT_EQ(broker->limits().max_inflight, 60000u);
  answer = ctx->config_set("mqtt.max_inflight", "12");
  ASSERT_EQ(answer.first, 200);
  EXPECT_EQ(broker->limits().max_inflight, 12u);
}

TEST_F(BrokerTest, LimitsFallBackToDefaultsWithoutAContext) {
  // The 5 set here must not show up: the orphan's weak pointer leads to no context, so it answers
  // 64, the default.
  set_mqtt([](kvoril_config::MqttConfig& m) { m.max_inflight = 5; });
  Broker orphan(std::weak_ptr<shared::Context>(), store, clock.clock());
  EXPECT_EQ(orphan.limits(), Limits{});
  EXPECT_EQ(orphan.limits().max_inflight, 64u);
  orphan.count_packet("publish", "out");  // no context: nothing to count, no fault
}

TEST_F(BrokerTest, SequenceNumbersNeverRepeatUnderLoadOrAClockStepBack) {
  // The stored entry makes `off` persistent and it has no connection, so each QoS 1 publish leaves
  // one queue row carrying a sequence number.
  store_meta(*broker, "off");
  subscribe("off", "q/#", 1);
  const std::int64_t t0 = clock.ms->load();
  // One millisecond covers only 1000 numbers, so 5000 messages must run on into the range of later
  // milliseconds. From t0 x 1000 they reach at least t0 x 1000 + 4999.
  for (int i = 0; i < 5000; ++i) pub("q/x", "m", 1);
  // A second back, the number built from the clock lies far below the last one given out, so the
  // sequence has to go on from that last number instead.
  clock.ms->store(t0 - 1000);
  for (int i = 0; i < 100; ++i) pub("q/x", "m", 1);
  std::vector<std::int64_t> seqs;
  for (const auto& [key, row] : store->rows) seqs.push_back(key.second);
  ASSERT_EQ(seqs.size(), 5100u);
  EXPECT_EQ(store->count("off"), 5100u);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  // A set drops duplicates, so its size equals the row count only if no number was given twice.
  EXPECT_EQ(std::set<std::int64_t>(seqs.begin(), seqs.end()).size(), 5100u);
  EXPECT_EQ(seqs.front(), t0 * 1000);  // the number keeps its form: ms x 1000 + counter
  EXPECT_EQ(broker->stored.lock()->at("off").queued, 5100u);
  // Two numbers taken in one quiet millisecond differ in their last three digits.
  clock.ms->store(t0 + 10'000);
  // Ten seconds ahead, the clock part exceeds every number given out so far, so `a` carries the
  // real millisecond again. For `b` the formula first yields `a` itself, since the millisecond and
  // the last three digits are the same, and the rule of always going above the previous number
  // makes the two differ.
  std::uint64_t a = broker->next_seq();
  std::uint64_t b = broker->next_seq();
  EXPECT_EQ(a / 1000, static_cast<std::uint64_t>(t0 + 10'000));
  EXPECT_NE(a % 1000, b % 1000);
  EXPECT_GT(b, a);
}

// A turn that falls on a member with no connection passes to the next live one. With only B and C
// live, the first message skips A and goes to B, the second to C, the third wraps past A to B
// again.
TEST_F(BrokerTest, SharedGroupsRotateOverLiveMembers) {
  struct Case {
    std::vector<std::string> live;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"A", "B", "C"}, {"A", "B", "C", "A"}},
      {{"C"}, {"C", "C", "C"}},
      {{"B", "C"}, {"B", "C", "B", "C"}},
      {{}, {}},  // nobody live and nobody persistent: each message is lost, rotation goes on
  };
  for (const Case& c : cases) {
    // A new broker for each case starts the rotation at the first member; a shared one would carry
    // the position over from the case before.
    auto b = std::make_shared<Broker>(ctx, store, clock.clock());
    std::map<std::string, std::shared_ptr<Session>> sessions;
    for (const char* m : {"A", "B", "C"}) {
      b->shared_subscribe(client_id(m), "g", "s/+", SubOpts{1, false, false, 0});
    }
    for (const auto& m : c.live) {
      sessions[m] = make_session(m, false);
      register_session(*b, sessions[m]);
    }
    std::vector<std::string> got;
    // The case with nobody live expects an empty list, so the lower bound of 3 makes sure it
    // publishes at all. Outboxes are never drained here, and the distinct topics tell which
    // message a member has just received.
    for (std::size_t i = 0; i < std::max<std::size_t>(c.want.size(), 3); ++i) {
      std::string topic = "s/" + std::to_string(i);
      auto r = b->publish(std::nullopt, topic, bytes_of("x"), 1, false, {});
      EXPECT_EQ(r.receivers, c.live.empty() ? 0u : 1u);
      for (auto& [name, s] : sessions) {
        auto topics = outbox_topics(*s);
        if (std::find(topics.begin(), topics.end(), topic) != topics.end()) got.push_back(name);
      }
    }
    EXPECT_EQ(got, c.want) << c.live.size() << " live";
  }
}

// A group is identified by its name and filter together. Subscribing again replaces the member's
// options and does not add a second entry, which would give that client two turns in the rotation.
TEST_F(BrokerTest, SharedGroupMembership) {
  auto a = client_id("a");
  broker->shared_subscribe(a, "g", "t", SubOpts{0, false, false, 0});
  broker->shared_subscribe(a, "g", "t", SubOpts{2, false, false, 0});
  broker->shared_subscribe(client_id("b"), "g", "u", {});
  broker->shared_subscribe(client_id("b"), "h", "t", {});
  {
    // The guard must be gone before the calls below, which take the same lock themselves.
    auto groups = broker->shared.lock();
    EXPECT_EQ(groups->size(), 3u);  // a name with two filters and a filter in two groups
    const auto& g = groups->at(shared_key("g", "t"));
    ASSERT_EQ(g.members.size(), 1u);
    EXPECT_EQ(g.members[0].second.qos, 2);
  }
  // Leaving answers false both when the group exists without this client and when there is no such
  // group.
  EXPECT_FALSE(broker->shared_unsubscribe("b", "g", "t"));
  EXPECT_FALSE(broker->shared_unsubscribe("a", "nope", "t"));
  // `a` was the only member, so the group goes with it; an empty group does not stay in the map.
  EXPECT_TRUE(broker->shared_unsubscribe("a", "g", "t"));
  EXPECT_FALSE(broker->shared.lock()->contains(shared_key("g", "t")));
  // One call takes `b` out of both groups it is in, g with filter u and h with filter t.
  broker->shared_remove_client("b");
  EXPECT_TRUE(broker->shared.lock()->empty());
}

// With no live member to pass to, the message belongs to whoever is at the position. It does not
// move on to a persistent member, so the first is lost at p although q could have queued it.
TEST_F(BrokerTest, OfflineGroupMemberAtThePositionIsQueuedWhenPersistent) {
  broker->shared_subscribe(client_id("p"), "g", "t", SubOpts{1, false, false, 0});
  broker->shared_subscribe(client_id("q"), "g", "t", SubOpts{1, false, false, 0});
  store_meta(*broker, "q");
  EXPECT_EQ(pub("t", "1", 1).receivers, 0u);  // p: not persistent, lost
  EXPECT_EQ(pub("t", "2", 1).receivers, 1u);  // q: queued
  EXPECT_EQ(store->count("q"), 1u);
  EXPECT_EQ(store->count("p"), 0u);
}

// A member whose session closed after the rotation chose it, but before its outbox took the
// message, is passed over: the session's end has already handed its deliveries back.
TEST_F(BrokerTest, AClosingGroupMemberIsPassedOver) {
  broker->shared_subscribe(client_id("A"), "g", "t", SubOpts{1, false, false, 0});
  broker->shared_subscribe(client_id("B"), "g", "t", SubOpts{1, false, false, 0});
  auto a = make_session("A", false);
  auto b = make_session("B", false);
  register_session(*broker, a);
  register_session(*broker, b);
  // A is closed but still registered, so the first turn still falls on it. The message reaches B
  // only because A's refusal sends the rotation on.
  a->close(false, 0);
  EXPECT_EQ(pub("t", "1", 1).receivers, 1u);
  EXPECT_EQ(outbox_topics(*b), std::vector<std::string>{"t"});
}

// What an ended member leaves goes by the rotation to the first member that takes it: a full
// outbox is passed over, an offline persistent member queues it, and when every live member is
// full the message is dropped and counted.
TEST_F(BrokerTest, HandedBackDeliveriesGoToTheFirstMemberThatTakesThem) {
  constexpr const char* kOutboxFull = "kvoril_mqtt_messages_dropped_total{reason=\"outbox_full\"}";
  // With a limit of 1, a single waiting message is enough to make an outbox full.
  set_mqtt([](auto& m) { m.outbox_messages = 1; });
  struct Case {
    std::string name;
    std::vector<std::string> full;     // live, with a QoS 1 message waiting
    std::vector<std::string> free;     // live, empty outbox
    std::vector<std::string> offline;  // persistent, no connection
    std::string want;                  // who got it: a live member, "queue:<client>", or ""
  };
  const std::vector<Case> cases = {
      {"next is full", {"B"}, {"C"}, {}, "C"},
      {"all full", {"B", "C"}, {}, {}, ""},
      {"full, then offline", {"B"}, {}, {"Q"}, "queue:Q"},
      {"no group", {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<MemStore>();
    auto b = std::make_shared<Broker>(ctx, mem, clock.clock());
    std::map<std::string, std::shared_ptr<Session>> live;
    auto msg = std::make_shared<const session::AppMsg>(
        session::AppMsg{"t", {}, bytes_of("x"), 0, false, 1});
    // Members join in the order full, free, offline, and the rotation follows the order of
    // joining, so a full member is tried before the one expected to take the message.
    for (const auto* group : {&c.full, &c.free, &c.offline}) {
      for (const auto& m : *group) {
        b->shared_subscribe(client_id(m), "g", "t", SubOpts{1, false, false, 0});
      }
    }
    for (const auto& m : c.full) {
      live[m] = make_session(m, false);
      ASSERT_TRUE(live[m]->send_deliver(msg, session::DeliverOpts{.qos = 1}, 1));
    }
    for (const auto& m : c.free) live[m] = make_session(m, false);
    for (auto& [name, sess] : live) register_session(*b, sess);
    for (const auto& m : c.offline) store_meta(*b, m);
    // The counter belongs to the context, which all cases share, so only the difference over one
    // case means anything.
    const std::uint64_t dropped = metric(kOutboxFull);

    session::DeliverOpts left{.qos = 1};
    // The tag is how reshare finds the group a delivery came from. In the case without members
    // this key matches no group: nobody gets the message, and it is not counted as an outbox drop.
    left.share = std::make_shared<const session::ShareTag>(session::ShareTag{shared_key("g", "t")});
    std::vector<session::OutboxEntry> entries;
    entries.emplace_back(msg, left);
    EXPECT_EQ(b->reshare(std::move(entries)), c.want.empty() ? 0u : 1u);

    std::string got;
    // A full member also holds exactly one message, its own from the setup, so the outbox size
    // says something only for the members that began empty.
    for (auto& [name, sess] : live) {
      if (sess->with_inner([](session::SessionInner& in) { return in.outbox.size(); }) == 1 &&
          std::find(c.free.begin(), c.free.end(), name) != c.free.end()) {
        got = name;
      }
    }
    for (const auto& m : c.offline) {
      if (mem->count(m) == 1) got = "queue:" + m;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(metric(kOutboxFull) - dropped, c.name == "all full" ? 1u : 0u);
  }
}

// The retained limit restricts what is kept, never who receives: all four publishes reach the
// subscriber. Replacing a topic that is already kept needs no new place, so it works with the
// store full.
TEST_F(BrokerTest, RetainedUpdatesNeverStopDelivery) {
  auto s = make_session("s", false);
  register_session(*broker, s);
  subscribe("s", "#", 0);
  set_mqtt([](kvoril_config::MqttConfig& m) { m.max_retained = 1; });

  EXPECT_EQ(pub("r/1", "one", 0, true).receivers, 1u);
  EXPECT_EQ(pub("r/2", "two", 0, true).receivers, 1u);  // store full: delivered, not retained
  EXPECT_EQ(metric(kRetainedFull), 1u);
  EXPECT_EQ(pub("r/1", "uno", 0, true).receivers, 1u);  // an already retained topic is replaced
  {
    // The read guard ends with this block, because the next retained publish has to write to the
    // cache.
    auto cache = broker->retained.cache.read();
    ASSERT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->at("r/1").payload.as_string_view(), "uno");
  }
  EXPECT_EQ(pub("r/1", "", 0, true).receivers, 1u);  // an empty payload deletes, still delivered
  EXPECT_TRUE(broker->retained.cache.read()->empty());
  // An entry without a message stands for a row to delete at the next flush. Emptying the cache
  // alone would leave an earlier written row in the table.
  EXPECT_EQ(broker->retained.dirty.lock()->at("r/1"), std::nullopt);
  EXPECT_EQ(outbox_topics(*s), (std::vector<std::string>{"r/1", "r/2", "r/1", "r/1"}));
  EXPECT_EQ(metric(kRetainedFull), 1u);
}

// A QoS 1 or 2 retained change is in its row when publish returns, and what the write-behind
// held for the topic is not written over it; at QoS 0 only the write-behind writes.
TEST_F(BrokerTest, AcknowledgedRetainedChangesAreWrittenAtOnce) {
  // Gives the payload in the topic's stored row, or none when there is no row, so a deleted row
  // and an empty payload stay distinguishable.
  auto row = [&](const std::string& topic) -> std::optional<std::string> {
    std::lock_guard lock(store->mu);
    auto it = store->retained.find(topic);
    if (it == store->retained.end()) return std::nullopt;
    return std::string(it->second.payload.as_string_view());
  };
  // The QoS 0 publish comes first on purpose: it leaves "older" waiting in the write-behind, which
  // the direct write of "kept" has to supersede before the flush runs.
  EXPECT_FALSE(pub("r/a", "older", 0, true).store_failed);
  EXPECT_EQ(store->retained_writes.load(), 0) << "QoS 0 wrote on the publish path";
  EXPECT_FALSE(pub("r/a", "kept", 1, true).store_failed);
  EXPECT_EQ(row("r/a"), "kept");
  broker->flush_retained();
  EXPECT_EQ(row("r/a"), "kept") << "the write-behind wrote an older state over it";

  EXPECT_FALSE(pub("r/a", "", 2, true).store_failed);
  EXPECT_EQ(row("r/a"), std::nullopt);

  // While the store fails, the publisher is told so, but the change stays pending and the next
  // flush writes it without another publish.
  store->fail_retained = true;
  EXPECT_TRUE(pub("r/b", "unwritten", 1, true).store_failed);
  store->fail_retained = false;
  broker->flush_retained();
  EXPECT_EQ(row("r/b"), "unwritten") << "a failed write is not tried again";
}

// Once two rows are waiting, the third message is dropped and counted and the sender sees no
// receiver. The client without a stored entry neither queues nor counts as a drop.
TEST_F(BrokerTest, OfflinePersistentSessionsQueueUpToTheirLimit) {
  set_mqtt([](kvoril_config::MqttConfig& m) { m.max_queued_per_session = 2; });
  store_meta(*broker, "p");
  subscribe("p", "t", 1);
  subscribe("gone", "t", 1);                   // no live session and no stored state
  EXPECT_EQ(pub("t", "q0", 0).receivers, 0u);  // QoS 0 is never queued
  EXPECT_EQ(store->count("p"), 0u);
  EXPECT_EQ(pub("t", "a", 1).receivers, 1u);
  // Published at QoS 2 to a QoS 1 subscription, so the row holds min(2, 1) = 1.
  EXPECT_EQ(pub("t", "b", 2).receivers, 1u);
  EXPECT_EQ(pub("t", "c", 1).receivers, 0u);
  EXPECT_EQ(metric(kQueueFull), 1u);
  EXPECT_EQ(store->count("p"), 2u);
  for (const auto& [key, row] : store->rows) EXPECT_EQ(row.qos, 1);  // the effective QoS
  // Only "a" and "b" reached the store; the QoS 0 message and the one over the limit were turned
  // away before any write.
  EXPECT_EQ(store->appends.load(), 2);
}

// The 60 seconds are turned into a point in time at publish, t + 60 x 1000 ms, so time spent in a
// queue or an outbox counts against the message's life. The live copy and the queued row carry the
// same value.
TEST_F(BrokerTest, MessageExpiryIsCarriedAsAnAbsoluteTime) {
  const std::int64_t t = clock.ms->load();
  auto live = make_session("live", false);
  register_session(*broker, live);
  subscribe("live", "e", 1);
  store_meta(*broker, "off");
  subscribe("off", "e", 1);
  Props props;
  props.message_expiry = 60;
  props.content_type = "text/plain";
  pub("e", "x", 1, false, props);
  ASSERT_EQ(store->rows.size(), 1u);
  const QueueRow& row = store->rows.begin()->second;
  EXPECT_EQ(row.expires_at, t + 60000);
  // Both sides go through the parser, so the comparison concerns the properties and not the exact
  // JSON text.
  EXPECT_EQ(props_from_json(row.props), props_from_json(props_json(props)));
  EXPECT_EQ(props_from_json(row.props).content_type, "text/plain");
  live->with_inner([&](session::SessionInner& in) {
    ASSERT_EQ(in.outbox.size(), 1u);
    EXPECT_EQ(in.outbox.front().first->expires_at_ms, t + 60000);
  });
}

// What differs between receivers (QoS, retain flag, subscription identifiers, sequence number)
// sits in the delivery options, so one immutable message can serve them all.
TEST_F(BrokerTest, LiveDeliveriesTakeTheLowerQosAndShareOneMessage) {
  auto a = make_session("a", false);
  auto b = make_session("b", true);
  register_session(*broker, a);
  register_session(*broker, b);
  // `b` is connected and persistent at once, so its message goes to the outbox and to a queue row
  // together.
  store_meta(*broker, "b");
  broker->trie.write()->subscribe(client_id("a"), "t", SubOpts{1, false, true, 0}, 4);
  subscribe("b", "t", 2);
  auto r = pub("t", "x", 2, true);
  EXPECT_EQ(r.receivers, 2u);
  std::shared_ptr<const session::AppMsg> ma, mb;
  a->with_inner([&](session::SessionInner& in) {
    ASSERT_EQ(in.outbox.size(), 1u);
    ma = in.outbox.front().first;
    const auto& o = in.outbox.front().second;
    EXPECT_EQ(o.qos, 1);
    EXPECT_TRUE(o.retain);  // retain as published kept by rap
    EXPECT_EQ(o.sub_ids, (std::vector<std::uint32_t>{4}));
    // `a` is not persistent: no row exists that an acknowledgement would have to delete, so there
    // is no number either.
    EXPECT_FALSE(o.seq.has_value());
  });
  b->with_inner([&](session::SessionInner& in) {
    ASSERT_EQ(in.outbox.size(), 1u);
    mb = in.outbox.front().first;
    EXPECT_EQ(in.outbox.front().second.qos, 2);
    EXPECT_FALSE(in.outbox.front().second.retain);
    EXPECT_TRUE(in.outbox.front().second.seq.has_value());  // persistent: row kept until acked
  });
  EXPECT_EQ(ma.get(), mb.get());
  // Equal addresses show that the queue row shares the payload's bytes with the live message and
  // holds no copy of them.
  EXPECT_EQ(ma->payload.as_bytes().data(), store->rows.begin()->second.payload.as_bytes().data());
  EXPECT_EQ(store->count("b"), 1u);
  // Outgoing packets are counted when the message is routed, one for each receiver; no connection
  // has written anything here.
  EXPECT_EQ(metric("kvoril_mqtt_packets_total{type=\"publish\",dir=\"out\"}"), 2u);
}

TEST_F(BrokerTest, ReplayingSessionsGetQueuedMessagesOnly) {
  auto s = make_session("r", true);
  // Set before registration, so no publish can find the session live and not yet replaying.
  s->replaying = true;
  register_session(*broker, s);
  store_meta(*broker, "r");
  subscribe("r", "t", 1);
  // The row is written but counts no receiver, unlike a row for an offline client. Sending the
  // message live as well could put it ahead of older rows still to be replayed.
  EXPECT_EQ(pub("t", "x", 1).receivers, 0u);
  EXPECT_TRUE(outbox_topics(*s).empty());
  EXPECT_EQ(store->count("r"), 1u);
  // A QoS 0 message never gets a row, so the replay could not bring it later; it goes out at once.
  EXPECT_EQ(pub("t", "y", 0).receivers, 1u);  // QoS 0 is delivered live
}

// A store failure is reported to the publisher but does not hold back the live copy, so a message
// can have store_failed set and a receiver as well.
TEST_F(BrokerTest, AFailedQueueAppendIsReportedAndLiveDeliveryGoesOn) {
  auto s = make_session("live", true);
  register_session(*broker, s);
  subscribe("live", "t", 1);
  store->fail_appends = true;
  auto r = pub("t", "x", 1);
  EXPECT_TRUE(r.store_failed);
  EXPECT_EQ(r.receivers, 1u);
  EXPECT_EQ(outbox_topics(*s).size(), 1u);
  EXPECT_EQ(metric(kStoreError), 1u);
  // With no matching subscription there is nothing to append, so the failing store is not even
  // noticed.
  EXPECT_EQ(pub("nobody", "x", 1).receivers, 0u);
  EXPECT_FALSE(pub("nobody", "x", 1).store_failed);
}

TEST_F(BrokerTest, NoLocalAppliesToPlainSubscriptionsOnly) {
  auto me = make_session("me", false);
  register_session(*broker, me);
  broker->trie.write()->subscribe(client_id("me"), "t", SubOpts{0, true, false, 0}, {});
  broker->shared_subscribe(client_id("me"), "g", "t", SubOpts{0, true, false, 0});
  // Publishing as "me" is what brings no-local into play. The plain subscription is left out and
  // the group member is served, giving 1 receiver, not 2.
  EXPECT_EQ(pub("t", "x", 0, false, {}, "me").receivers, 1u);  // through the group only
}

TEST_F(BrokerTest, ChangeStreamSideSeesTheBrokerInTheCell) {
  ASSERT_TRUE(ctx->broker_cell().set(broker));
  // The cell can be filled once; a later broker is refused and the first stays in place.
  EXPECT_FALSE(ctx->broker_cell().set(std::make_shared<Broker>(ctx, store)));
  EXPECT_EQ(Broker::of(*ctx), broker);
  subscribe("a", "cdc/#", 1);
  subscribe("b", "cdc/t", 0);
  auto cell = ctx->broker_cell().get();
  // Both filters count although neither client is connected yet: the answer comes from the
  // subscriptions, not from the sessions.
  EXPECT_EQ(cell->subscribers("cdc/t"), 2u);
  auto s = make_session("a", true);
  register_session(*broker, s);
  // A publish from the change-stream side goes out at QoS 0 and not retained. Even a persistent
  // session with a QoS 1 subscription therefore gets no queue row.
  cell->publish("cdc/t", bytes_of("{}"));
  s->with_inner([](session::SessionInner& in) {
    ASSERT_EQ(in.outbox.size(), 1u);
    EXPECT_EQ(in.outbox.front().second.qos, 0);
    EXPECT_FALSE(in.outbox.front().second.retain);
  });
  EXPECT_TRUE(store->rows.empty());
}

TEST_F(BrokerTest, PublishesAreForwardedToTheClusterQueueExceptSys) {
  pub("before", "x", 1);  // no sender yet: nothing to forward, no fault
  auto [tx, rx] = base::channel<cluster::Event>(cluster::kQueueCapacity);
  ASSERT_TRUE(broker->set_cluster_tx(tx, "node-1"));
  // The sender and the member's name are set once. The second call changes nothing, which the
  // origin "node-1" below confirms.
  EXPECT_FALSE(broker->set_cluster_tx(tx, "node-2"));
  auto live = make_session("live", true);
  register_session(*broker, live);
  // `live` gets a queue row too, being persistent, but it is connected here, so its row must not
  // appear among the forwarded ones.
  store_meta(*broker, "live");
  store_meta(*broker, "off");
  subscribe("live", "f/#", 1);
  subscribe("off", "f/#", 1);
  Props props;
  props.message_expiry = 5;
  pub("f/1", "hello", 2, true, props, "me");
  pub("$SYS/broker/x", "y", 0);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  // This is "f/1" and not "before": what was published without a sender is not kept for later
  // forwarding.
  const auto& e = std::get<cluster::Publish>(*first);
  EXPECT_EQ(e.origin, "node-1");
  EXPECT_EQ(e.publisher, "me");
  EXPECT_EQ(e.topic, "f/1");
  EXPECT_EQ(std::string(e.payload.begin(), e.payload.end()), "hello");
  EXPECT_EQ(e.props, props_json(props));
  EXPECT_EQ(e.expires_at, clock.ms->load() + 5000);
  EXPECT_TRUE(e.retain);
  EXPECT_EQ(e.qos, 2);             // as published, not the receivers' QoS
  ASSERT_EQ(e.queued.size(), 1u);  // only the row of the session with no connection here
  EXPECT_EQ(e.queued[0].client_id, "off");
  EXPECT_EQ(e.queued[0].qos, 1);
  // The forwarded row carries the sequence number of the row written here, so both name the same
  // queue entry.
  EXPECT_EQ(store->rows.count({"off", e.queued[0].seq}), 1u);
  EXPECT_FALSE(rx.try_recv().has_value());  // $SYS stays on this member
  // The queue is empty at this point and the loop runs once more than its capacity, so exactly one
  // event finds it full and is dropped.
  for (std::size_t i = 0; i <= cluster::kQueueCapacity; ++i) pub("g", "x", 0);
  EXPECT_EQ(metric("kvoril_mqtt_cluster_forward_dropped_total"), 1u);
}

TEST_F(BrokerTest, LocksTakenOutOfOrderStopTheThread) {
  // Stand-ins: a stop unwinding through a held guard poisons its lock.
  base::Mutex<int> stored("mqtt stored"), registry("mqtt registry");
  base::RwLock<int> config("config lock");
  // The violation count is not reset for this test, so only its growth is compared.
  std::uint64_t before = lock_order::violations().load();
  EXPECT_THROW(
      {
        auto st = lock_order::lock(lock_order::Rank::Stored, stored);
        auto reg = lock_order::lock(lock_order::Rank::Registry, registry);
      },
      base::ThreadStop);
  // The configuration lock ranks last, so nothing may be locked under it. The check comes before
  // the real mutex is touched, which is why the broker's own lock can be used here and stays
  // unpoisoned.
  EXPECT_THROW(
      {
        auto cfg = lock_order::read(lock_order::Rank::Config, config);
        auto st = lock_order::lock(lock_order::Rank::Stored, broker->stored);
      },
      base::ThreadStop);
  EXPECT_EQ(lock_order::violations().load(), before + 2);
  EXPECT_FALSE(broker->stored.is_poisoned());  // refused before it was taken
  // The permitted order: limits() reads the configuration while the stored sessions are locked.
  auto config_inside_stored = [&] {
    auto st = lock_order::lock(lock_order::Rank::Stored, broker->stored);
    return broker->limits();
  };
  EXPECT_NO_THROW(config_inside_stored());
  // The refused acquisitions left nothing marked as held.
  EXPECT_NO_THROW(pub("t", "x", 1));
  EXPECT_EQ(lock_order::violations().load(), before + 2);
}

}  // namespace
}  // namespace kvoril_server::mqtt
