#include "kvoril_server/mqtt/session.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker_testing.h"
#include "kvoril_server/mqtt/frame.h"
#include "kvoril_server/mqtt/replay.h"
#include "kvoril_server/mqtt/transport_testing.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::mqtt::session {
namespace {

namespace codec = kvoril_mqtt::codec;
using namespace kvoril_server::mqtt::testing;

constexpr const char* kExpired = "kvoril_mqtt_messages_dropped_total{reason=\"expired\"}";
constexpr const char* kTooLarge = "kvoril_mqtt_messages_dropped_total{reason=\"too_large\"}";

std::shared_ptr<const AppMsg> msg_of(std::string topic, std::int64_t expires_at = 0,
                                     Props props = {}) {
  return std::make_shared<const AppMsg>(
      AppMsg{std::move(topic), std::move(props), bytes_of("payload"), expires_at, false, 1});
}

DeliverOpts opts_of(std::uint8_t qos, std::optional<std::uint64_t> seq = std::nullopt) {
  DeliverOpts o;
  o.qos = qos;
  o.seq = seq;
  return o;
}

TEST(SessionOutbox, FullOutboxEvictsTheOldestQos0ForQos1AndRefusesQos0) {
  auto s = make_session("c", false);
  EXPECT_TRUE(s->send_deliver(msg_of("a0"), opts_of(0), 2));
  EXPECT_TRUE(s->send_deliver(msg_of("b0"), opts_of(0), 2));
  EXPECT_TRUE(s->send_deliver(msg_of("c1"), opts_of(1), 2));
  EXPECT_EQ(s->dropped.load(), 1u);
  EXPECT_EQ(outbox_topics(*s), (std::vector<std::string>{"b0", "c1"}));
  EXPECT_FALSE(s->send_deliver(msg_of("d0"), opts_of(0), 2));
  EXPECT_EQ(s->dropped.load(), 2u);
  EXPECT_TRUE(s->send_deliver(msg_of("e2"), opts_of(2), 2));
  EXPECT_EQ(outbox_topics(*s), (std::vector<std::string>{"c1", "e2"}));
  EXPECT_FALSE(s->send_deliver(msg_of("f1"), opts_of(1), 2));  // no QoS 0 entry to evict
  EXPECT_EQ(s->dropped.load(), 3u);
  s->close(true, 0x8B);
  s->close(false, 0x8E);
  EXPECT_EQ(s->lock()->closed, std::make_pair(true, std::uint8_t{0x8B}));
  EXPECT_FALSE(s->send_deliver(msg_of("g0"), opts_of(0), 10));
  s->send_control(codec::Pingresp{});
  EXPECT_TRUE(s->lock()->control.empty());
  EXPECT_EQ(s->dropped.load(), 3u);
}

TEST(SessionWindow, IdentifiersWrapAndSkipThoseInFlight) {
  kvoril_mqtt::session_fsm::OutboundWindow w;
  EXPECT_EQ(w.allocate(0), 1);
  EXPECT_EQ(w.allocate(0), 2);
  w.inflight.clear();
  w.last_id = 65533;
  w.inflight = {{65535, 0}, {1, 1}, {3, 0}};
  std::vector<std::uint16_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(*w.allocate(0));
  EXPECT_EQ(got, (std::vector<std::uint16_t>{65534, 2, 4}));
  w.inflight.clear();
  for (std::uint32_t id = 1; id <= 65535; ++id) w.inflight[static_cast<std::uint16_t>(id)] = 0;
  EXPECT_FALSE(w.allocate(0).has_value());
}

// A session whose writer writes into one end of a socket pair; the test reads the other end.
class WriterTest : public BrokerFixture {
 protected:
  void TearDown() override { finish(); }

  void start(std::shared_ptr<Session> s, std::size_t inflight_limit = 100) {
    session = std::move(s);
    auto [ours, theirs] = socket_pair();
    peer.emplace(io::ReadHalf(io::InnerRead::plain(std::move(theirs))));
    ASSERT_TRUE(io::set_socket_timeout(ours.fd(), std::chrono::seconds(5)));
    auto t = start_writer(io::WriteHalf(io::InnerWrite::plain(std::move(ours))), session, broker,
                          inflight_limit);
    ASSERT_TRUE(t.has_value()) << t.error();
    writer.emplace(std::move(*t));
    ASSERT_TRUE(peer->half().set_read_timeout(std::chrono::seconds(5)));
  }
  void finish() {
    if (!writer) return;
    session->close(false, 0);
    writer->join();
    writer.reset();
  }
  // The next packet, or none at the end of the stream or after 5 s.
  std::optional<codec::Packet> next() {
    auto raw = peer->read_packet(1 << 20);
    if (!raw) return std::nullopt;
    auto p = codec::decode(raw->header, raw->body, session->version);
    EXPECT_TRUE(p.has_value());
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  bool nothing_within(std::chrono::milliseconds wait) {
    EXPECT_TRUE(peer->half().set_read_timeout(wait));
    auto raw = peer->read_packet(1 << 20);
    EXPECT_TRUE(peer->half().set_read_timeout(std::chrono::seconds(5)));
    return !raw && raw.error().kind == frame::FrameError::Kind::TimedOut;
  }
  codec::Publish next_publish() {
    auto p = next();
    EXPECT_TRUE(p && std::holds_alternative<codec::Publish>(*p));
    if (!p || !std::holds_alternative<codec::Publish>(*p)) return {};
    return std::get<codec::Publish>(std::move(*p));
  }
  // Acknowledges as the packet loop does: the id leaves the window and the writer is woken.
  void ack(std::uint16_t id) {
    session->with_inner([&](SessionInner& in) {
      in.window.inflight.erase(id);
      in.inflight_seq.erase(id);
    });
  }

  std::shared_ptr<Session> session;
  std::optional<frame::FrameReader> peer;
  std::optional<WorkerPool::Done> writer;
};

TEST_F(WriterTest, ControlOvertakesAndIdsRunOnAroundTheWrap) {
  auto s = make_session("c", false);
  s->with_inner([](SessionInner& in) {
    in.window.last_id = 65533;
    in.window.inflight[65535] = 0;
  });
  for (const char* t : {"x", "y", "z"}) s->send_deliver(msg_of(t), opts_of(1), 10);
  s->send_control(codec::Pingresp{});
  start(s);
  auto first = next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<codec::Pingresp>(*first));
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(next_publish().packet_id.value_or(0));
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{65534, 1, 2}));
}

// What the writer encodes into is taken per batch: a connection that waits for its next packet
// holds no buffer, however large the last batch was.
TEST_F(WriterTest, AWriterWaitingForWorkHoldsNoBuffer) {
  auto s = make_session("c", false);
  start(s);
  for (std::size_t size : {std::size_t{10}, std::size_t{60000}, std::size_t{200000}}) {
    s->send_control(codec::Pingresp{});
    auto m = std::make_shared<const AppMsg>(
        AppMsg{"big", {}, SharedBytes(std::vector<std::uint8_t>(size, 0x61)), 0, false, 0});
    ASSERT_TRUE(s->send_deliver(std::move(m), opts_of(0), 10));
    auto first = next();
    ASSERT_TRUE(first && std::holds_alternative<codec::Pingresp>(*first)) << size;
    EXPECT_EQ(next_publish().payload.size(), size);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s->writer_buffers() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(s->writer_buffers(), 0u) << "after a batch of " << size << " bytes";
  }
}

TEST_F(WriterTest, AFullWindowHoldsQos1ButNotQos0) {
  auto s = make_session("c", false);
  start(s, 1);
  s->send_deliver(msg_of("one"), opts_of(1), 10);
  auto p1 = next_publish();
  EXPECT_EQ(p1.topic, "one");
  s->send_deliver(msg_of("zero"), opts_of(0), 10);
  EXPECT_EQ(next_publish().topic, "zero");  // QoS 0 passes a full window
  s->send_deliver(msg_of("two"), opts_of(1), 10);
  s->send_deliver(msg_of("behind"), opts_of(0), 10);
  EXPECT_TRUE(nothing_within(std::chrono::milliseconds(100)));  // held by the QoS 1 in front
  ack(*p1.packet_id);
  EXPECT_EQ(next_publish().topic, "two");
  EXPECT_EQ(next_publish().topic, "behind");
}

TEST_F(WriterTest, ExpiryIsSentAsTheRemainingSecondsAndExpiredMessagesAreDropped) {
  auto s = make_session("c", true);
  start(s);
  const std::int64_t now = clock.ms->load();
  s->send_deliver(msg_of("dead", now - 1), opts_of(1, 42), 10);
  s->send_deliver(msg_of("soon", now + 400), opts_of(1), 10);
  s->send_deliver(msg_of("later", now + 61'999), opts_of(0), 10);
  s->send_deliver(msg_of("never"), opts_of(0), 10);
  auto soon = next_publish();
  EXPECT_EQ(soon.topic, "soon");
  EXPECT_EQ(soon.props.message_expiry, 1u);
  EXPECT_EQ(next_publish().props.message_expiry, 61u);
  EXPECT_EQ(next_publish().props.message_expiry, std::nullopt);
  EXPECT_EQ(ctx->metrics().get(kExpired), 1u);
  EXPECT_EQ(*broker->deletes.lock(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 42}}));
  s->with_inner([&](SessionInner& in) {
    EXPECT_FALSE(in.inflight_seq.contains(1));  // the expired message's id was released
    EXPECT_EQ(in.window.inflight.size(), 1u);   // only "soon" waits for its PUBACK
  });
}

TEST_F(WriterTest, PropertiesReachOnlyVersion5Clients) {
  for (auto version : {ProtocolVersion::V311, ProtocolVersion::V5}) {
    auto s = make_session("c", false, version);
    start(s);
    Props props;
    props.content_type = "json";
    props.topic_alias = 3;
    props.subscription_ids = {99};
    DeliverOpts o = opts_of(1);
    o.sub_ids = {5, 6};
    s->send_deliver(msg_of("t", clock.ms->load() + 10'000, props), o, 10);
    auto p = next_publish();
    if (version == ProtocolVersion::V5) {
      EXPECT_EQ(p.props.content_type, "json");
      EXPECT_EQ(p.props.subscription_ids, (std::vector<std::uint32_t>{5, 6}));
      EXPECT_EQ(p.props.topic_alias, std::nullopt);
      EXPECT_EQ(p.props.message_expiry, 10u);
    } else {
      EXPECT_TRUE(p.props.is_empty());
    }
    finish();
  }
}

TEST_F(WriterTest, APublishAboveTheClientsMaximumPacketSizeIsDropped) {
  std::vector<std::uint8_t> encoded;
  codec::Publish probe;
  probe.topic = "big";
  probe.payload = bytes_of("payload");
  probe.qos = 1;
  probe.packet_id = 1;
  codec::encode(probe, ProtocolVersion::V5, encoded);
  auto limit = static_cast<std::uint32_t>(encoded.size());
  auto s = make_session("c", true, ProtocolVersion::V5, limit - 1);
  start(s);
  s->send_deliver(msg_of("big"), opts_of(1, 7), 10);
  s->send_deliver(msg_of("ok"), opts_of(0), 10);  // two bytes shorter: fits
  EXPECT_EQ(next_publish().topic, "ok");
  EXPECT_EQ(ctx->metrics().get(kTooLarge), 1u);
  EXPECT_EQ(broker->deletes.lock()->size(), 1u);
  EXPECT_TRUE(s->lock()->window.inflight.empty());
  finish();
  auto exact = make_session("d", true, ProtocolVersion::V5, limit);
  start(exact);
  exact->send_deliver(msg_of("big"), opts_of(1), 10);
  EXPECT_EQ(next_publish().topic, "big");
  EXPECT_EQ(ctx->metrics().get(kTooLarge), 1u);
}

TEST_F(WriterTest, QueuedDeliveriesAreMarkedWhenTheyGetAnId) {
  store_meta(*broker, "c");
  store->rows[{"c", 11}] = QueueRow{"t", bytes_of("x"), "", 11, 2, 0, 0, 0};
  auto s = make_session("c", true);
  start(s);
  s->send_deliver(msg_of("t"), opts_of(1, 10), 10);
  s->send_deliver(msg_of("t"), opts_of(2, 11), 10);
  auto a = next_publish();
  auto b = next_publish();
  ASSERT_EQ(broker->marks.lock()->size(), 1u);  // QoS 1: written behind
  EXPECT_EQ(broker->marks.lock()->front().seq, 10u);
  EXPECT_EQ(broker->marks.lock()->front().packet_id, a.packet_id);
  QueueRow marked = store->row_at("c", 11);
  EXPECT_EQ(marked.state, 1);  // QoS 2: marked at once
  EXPECT_EQ(marked.packet_id, b.packet_id);
  EXPECT_EQ(s->lock()->inflight_seq.at(*b.packet_id), 11u);
}

TEST_F(WriterTest, CloseSendsDisconnectOnlyToVersion5) {
  for (auto version : {ProtocolVersion::V5, ProtocolVersion::V311}) {
    auto s = make_session("c", false, version);
    start(s);
    s->send_control(codec::Pingresp{});
    s->close(true, 0x8B);
    s->close(true, 0x8E);
    auto ping = next();
    ASSERT_TRUE(ping.has_value());
    EXPECT_TRUE(std::holds_alternative<codec::Pingresp>(*ping));  // worked off after close
    auto last = next();
    if (version == ProtocolVersion::V5) {
      ASSERT_TRUE(last.has_value());
      ASSERT_TRUE(std::holds_alternative<codec::Disconnect>(*last));
      EXPECT_EQ(std::get<codec::Disconnect>(*last).reason, 0x8B);
      EXPECT_FALSE(next().has_value());
    } else {
      EXPECT_FALSE(last.has_value());
    }
    writer->join();
    writer.reset();
  }
}

QueueRow row(std::int64_t seq, std::int64_t qos, std::int64_t state = 0,
             std::uint16_t packet_id = 0, std::int64_t expires_at = 0) {
  return QueueRow{
      "q/" + std::to_string(seq), bytes_of("p"), "", seq, qos, state, expires_at, packet_id};
}

TEST_F(WriterTest, ReplayResendsPubrelRedeliversWithDupAndDeletesExpiredRows) {
  const std::int64_t now = clock.ms->load();
  store->rows[{"c", 1}] = row(1, 2, 2, 5);
  store->rows[{"c", 2}] = row(2, 1, 1, 7);
  store->rows[{"c", 3}] = row(3, 1, 0, 0, now);
  store->rows[{"c", 6}] = row(6, 1, 1, 9, now - 5);  // under way, then expired: id 9 freed
  store->rows[{"c", 4}] = row(4, 1);
  auto s = make_session("c", true);
  s->replaying = true;
  start(s);
  conn::spawn_replay(broker, s, 10);
  auto pubrel = next();
  ASSERT_TRUE(pubrel && std::holds_alternative<codec::Pubrel>(*pubrel));
  EXPECT_EQ(std::get<codec::Pubrel>(*pubrel).packet_id, 5);
  auto again = next_publish();
  EXPECT_EQ(again.topic, "q/2");
  EXPECT_EQ(again.packet_id, 7);
  EXPECT_TRUE(again.dup);
  auto fresh = next_publish();
  EXPECT_EQ(fresh.topic, "q/4");
  EXPECT_FALSE(fresh.dup);
  EXPECT_NE(fresh.packet_id, 5);
  EXPECT_NE(fresh.packet_id, 7);
  for (int i = 0; i < 2000 && s->replaying; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(s->replaying);
  EXPECT_EQ(*broker->deletes.lock(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 6}, {"c", 3}}))
      << "the rows under way go first";
  s->with_inner([&](SessionInner& in) {
    EXPECT_FALSE(in.window.inflight.contains(9));
    EXPECT_FALSE(in.inflight_seq.contains(9));
    EXPECT_EQ(in.window.inflight.at(5), kvoril_mqtt::session_fsm::kAwaitPubcomp);
    EXPECT_EQ(in.inflight_seq.at(5), 1u);
    EXPECT_EQ(in.inflight_seq.at(7), 2u);
  });
}

TEST_F(WriterTest, ReplayOfAFullPageReadsThreeTimesAndWaitsForOutboxSpace) {
  for (std::int64_t i = 1; i <= 200; ++i) store->rows[{"c", i}] = row(i, 0);
  auto s = make_session("c", true);
  s->replaying = true;
  start(s);
  conn::spawn_replay(broker, s, 3);  // the replay must wait for room, never drop
  for (std::int64_t i = 1; i <= 200; ++i) {
    ASSERT_EQ(next_publish().topic, "q/" + std::to_string(i));
  }
  for (int i = 0; i < 2000 && store->page_reads < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->page_reads.load(), 3);
  EXPECT_EQ(s->dropped.load(), 0u);
}

// Ids 1-3 were in flight when the client went away; state-0 rows and live arrivals get fresh
// ids while those three are resent, and none may reuse an id that is still unacknowledged.
TEST_F(WriterTest, ReplayedIdsNeverCollideWithFreshOnes) {
  for (std::int64_t i = 1; i <= 250; ++i) store->rows[{"c", i}] = row(i, 1);
  for (std::uint16_t id = 1; id <= 3; ++id) {
    std::int64_t seq = 300 + id;  // on a later page than the fresh rows
    store->rows[{"c", seq}] = row(seq, 1, 1, id);
  }
  auto s = make_session("c", true);
  s->replaying = true;
  start(s, 1000);
  conn::spawn_replay(broker, s, 5);
  std::thread live([&] {
    for (int i = 0; i < 30; ++i) s->send_deliver(msg_of("live"), opts_of(1), 1000);
  });
  std::set<std::uint16_t> unacked;
  int publishes = 0;
  for (; publishes < 283; ++publishes) {
    auto p = next_publish();
    if (!p.packet_id) break;
    EXPECT_TRUE(unacked.insert(*p.packet_id).second) << "id " << *p.packet_id << " sent twice";
  }
  live.join();
  EXPECT_EQ(publishes, 283);
  EXPECT_TRUE(unacked.contains(1) && unacked.contains(2) && unacked.contains(3));
}

// A client that went away with more messages under way than its window holds (the window of
// its new connection may be smaller): every one of them is resent without waiting for an ack.
TEST_F(WriterTest, MoreResumedMessagesThanTheWindowAreAllResent) {
  store->rows[{"c", 1}] = row(1, 1);  // never sent: it needs a free identifier
  for (std::uint16_t id = 2; id <= 13; ++id) store->rows[{"c", id}] = row(id, 1, 1, id);
  auto s = make_session("c", true);
  s->replaying = true;
  start(s, 4);
  conn::spawn_replay(broker, s, 100);
  for (std::uint16_t id = 2; id <= 13; ++id) {
    auto p = next_publish();
    ASSERT_EQ(p.packet_id, id);
    EXPECT_TRUE(p.dup);
    ack(id);
  }
  EXPECT_EQ(next_publish().topic, "q/1");
}

// A row acknowledged on an earlier connection whose deletion was never written can share its
// identifier with a newer row under way: only the newer keeps it, the older goes out afresh.
TEST_F(WriterTest, RowsUnderWaySharingAnIdentifierAllArrive) {
  store->rows[{"c", 1}] = row(1, 1, 1, 7);
  store->rows[{"c", 2}] = row(2, 1, 1, 7);
  for (std::uint16_t id = 1; id <= 4; ++id) store->rows[{"c", 2 + id}] = row(2 + id, 1, 1, id);
  auto s = make_session("c", true);
  s->replaying = true;
  start(s, 2);
  conn::spawn_replay(broker, s, 100);
  std::map<std::string, std::uint16_t> got;
  for (int i = 0; i < 6; ++i) {
    auto p = next_publish();
    ASSERT_TRUE(p.packet_id) << i;
    got[p.topic] = *p.packet_id;
    ack(*p.packet_id);
  }
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got["q/2"], 7);
  EXPECT_NE(got["q/1"], 7);
}

// Publishers and subscription churn on several threads; every QoS 1 message to the live
// session arrives exactly once.
TEST_F(WriterTest, ConcurrentPublishesReachALiveSessionExactlyOnce) {
  {
    auto cfg = ctx->config_lock().write();
    cfg->mqtt.outbox_messages = 100000;
  }
  auto s = make_session("sub", false);
  register_session(*broker, s);
  broker->trie.write()->subscribe(client_id("sub"), "load/#", SubOpts{1, false, false, 0}, {});
  broker->shared_subscribe(client_id("other"), "g", "load/+", SubOpts{1, false, false, 0});
  start(s, 16);
  const std::uint64_t violations_before = lock_order::violations().load();
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      std::string c = "churn" + std::to_string(i % 7);
      broker->trie.write()->subscribe(client_id(c), "load/+", SubOpts{1, false, false, 0}, {});
      broker->shared_subscribe(client_id(c), "g", "load/+", SubOpts{1, false, false, 0});
      broker->trie.write()->unsubscribe(c, "load/+");
      broker->shared_unsubscribe(c, "g", "load/+");
    }
  });
  std::vector<std::thread> pubs;
  for (int t = 0; t < kThreads; ++t) {
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string topic = "load/" + std::to_string(t) + "-" + std::to_string(i);
        broker->publish("pub" + std::to_string(t), topic, bytes_of("x"), 1, false, {});
      }
    });
  }
  std::multiset<std::string> got;
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto p = next_publish();
    if (p.topic.empty()) break;
    got.insert(p.topic);
    ack(*p.packet_id);
  }
  for (auto& t : pubs) t.join();
  stop = true;
  churn.join();
  EXPECT_TRUE(nothing_within(std::chrono::milliseconds(100)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(got.count("load/" + std::to_string(t) + "-" + std::to_string(i)), 1u);
    }
  }
  EXPECT_EQ(s->dropped.load(), 0u);
  EXPECT_EQ(lock_order::violations().load(), violations_before);
}

// Fills the outbox up to `n` QoS 1 entries.
void fill(Session& s, std::size_t n) {
  for (std::size_t i = s.lock()->outbox.size(); i < n; ++i) {
    ASSERT_TRUE(s.send_deliver(msg_of("fill/" + std::to_string(i)), opts_of(1), 1000));
  }
}

// A publisher waits for a receiver that keeps taking, until its outbox is down to kPaceLow; the
// acknowledgements of the receiver's client are what refill its window and drain the outbox.
TEST_F(WriterTest, APacedPublisherWaitsUntilTheOutboxIsDrained) {
  auto s = make_session("slow", false);
  start(s, 1);
  fill(*s, kPaceHigh + 1);
  auto first = next_publish();  // the one in flight
  ASSERT_TRUE(first.packet_id);
  ASSERT_TRUE(s->is_crowded());
  auto pub = make_session("pub", false);
  std::atomic<bool> done{false};
  std::size_t depth_at_return = 0;
  bool paced = false;
  std::thread waiter([&] {
    paced = s->pace(*pub);
    depth_at_return = s->lock()->outbox.size();
    done = true;
  });
  std::size_t acks = 0;
  std::uint16_t id = *first.packet_id;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ack(id);
    ++acks;
    auto p = next_publish();
    if (!p.packet_id) break;
    id = *p.packet_id;
  }
  waiter.join();
  EXPECT_TRUE(paced);
  EXPECT_LE(depth_at_return, kPaceLow);
  EXPECT_GE(acks, kPaceHigh - kPaceLow);  // it did wait for the drain
  EXPECT_FALSE(s->is_crowded());
}

// A publisher whose own session closes stops waiting at once, although its receiver is still
// draining and would keep it waiting until its outbox was down to kPaceLow.
TEST_F(WriterTest, AClosedPublisherStopsWaitingForItsReceiver) {
  auto s = make_session("slow", false);
  start(s, 1);
  fill(*s, kPaceHigh + 1);
  auto first = next_publish();
  ASSERT_TRUE(first.packet_id);
  ASSERT_TRUE(s->is_crowded());
  auto pub = make_session("pub", false);
  std::atomic<bool> done{false};
  std::size_t depth_at_return = 0;
  bool paced = false;
  std::thread waiter([&] {
    paced = s->pace(*pub);
    depth_at_return = s->lock()->outbox.size();
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pub->is_pacing() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(pub->is_pacing());
  // The receiver takes a message now and then, well inside kStallWait, so it never counts as
  // stalled.
  std::uint16_t id = *first.packet_id;
  std::size_t acks = 0;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kStallWait / 10);
    if (acks == 2) pub->close(true, 0x8E);
    ack(id);
    ++acks;
    auto p = next_publish();
    if (!p.packet_id) break;
    id = *p.packet_id;
  }
  waiter.join();
  EXPECT_TRUE(paced);
  EXPECT_GT(depth_at_return, kPaceLow);
  EXPECT_LE(acks, 12u);  // a drain down to kPaceLow would take kPaceHigh - kPaceLow
}

// A receiver that takes nothing stops pacing after kStallWait, and paces again only once it has
// caught up; meanwhile its outbox overflows as it would unpaced.
TEST_F(WriterTest, AStalledReceiverIsGivenUpUntilItCatchesUp) {
  auto s = make_session("stuck", false);
  start(s, 1);
  fill(*s, kPaceHigh + 1);
  auto first = next_publish();
  ASSERT_TRUE(first.packet_id);
  auto pub = make_session("pub", false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->pace(*pub));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kStallWait);
  EXPECT_FALSE(s->is_crowded());
  for (std::size_t i = s->lock()->outbox.size(); i < 1000; ++i) {
    ASSERT_TRUE(s->send_deliver(msg_of("more"), opts_of(1), 1000));
  }
  EXPECT_FALSE(s->send_deliver(msg_of("over"), opts_of(1), 1000));  // no QoS 0 to evict
  EXPECT_EQ(s->dropped.load(), 0u);
  EXPECT_FALSE(s->is_crowded());

  // Catching up: the client acknowledges everything.
  std::uint16_t id = *first.packet_id;
  for (std::size_t n = 0; n < 1000; ++n) {
    ack(id);
    auto p = next_publish();
    ASSERT_TRUE(p.packet_id);
    id = *p.packet_id;
    if (s->lock()->outbox.size() <= kPaceLow) break;
  }
  fill(*s, kPaceHigh + 1);
  EXPECT_TRUE(s->is_crowded());
}

// A writer can take a long run of QoS 0 messages at once and then spend longer than kStallWait
// getting it to a client that reads steadily but slowly: that receiver is still paced, not
// given up as stalled (which would let its outbox overflow and drop messages).
TEST_F(WriterTest, AReceiverReadingALongRunIsNotStalled) {
  constexpr int kBig = 24;  // 1.5 MB, well past the socket pair's buffers
  auto s = make_session("slow-reader", false);
  for (int i = 0; i < kBig; ++i) {
    auto big = std::make_shared<const AppMsg>(
        AppMsg{"big", {}, SharedBytes(std::vector<std::uint8_t>(65536, 0x62)), 0, false, 0});
    ASSERT_TRUE(s->send_deliver(std::move(big), opts_of(0), 1000));
  }
  start(s);
  EXPECT_EQ(next_publish().topic, "big");  // the writer has taken all of them in one go
  EXPECT_TRUE(s->lock()->outbox.empty());
  fill(*s, kPaceHigh);
  auto pub = make_session("pub", false);
  std::optional<bool> paced;
  std::thread waiter([&] { paced = s->pace(*pub); });
  // One packet every kStallWait / 10: the run takes more than twice kStallWait to read.
  for (int i = 1; i < kBig; ++i) {
    std::this_thread::sleep_for(kStallWait / 10);
    EXPECT_EQ(next_publish().topic, "big") << i;
  }
  for (std::size_t i = 0; i < kPaceHigh; ++i) (void)next_publish();
  waiter.join();
  EXPECT_EQ(paced, true);
  EXPECT_EQ(s->dropped.load(), 0u);
}

// A writer blocked on a full TCP send buffer is woken only once a third of that buffer has
// drained. A client that reads steadily, but at a rate that needs two stall waits for that
// third, is seen taking bytes by what its side acknowledges: it is still paced, not given up.
TEST_F(WriterTest, AReceiverDrainingABlockedSendIsNotStalled) {
  auto [ours, theirs] = tcp_pair(16384);
  int wanted = 262144;
  ASSERT_EQ(::setsockopt(ours.fd(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted), 0);
  int send_buffer = 0;
  socklen_t len = sizeof send_buffer;
  ASSERT_EQ(::getsockopt(ours.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, &len), 0);
  // A third of the send buffer in two stall waits, read in steps of 10 ms.
  const std::size_t step =
      static_cast<std::size_t>(send_buffer) / 3 * 10 / (2 * kStallWait.count());
  ASSERT_GT(step, 0u);
  // Twice the send buffer in one take of the writer.
  const int big = 2 * send_buffer / 65536 + 1;
  auto s = make_session("steady", false);
  for (int i = 0; i < big; ++i) {
    auto m = std::make_shared<const AppMsg>(
        AppMsg{"big", {}, SharedBytes(std::vector<std::uint8_t>(65536, 0x62)), 0, false, 0});
    ASSERT_TRUE(s->send_deliver(std::move(m), opts_of(0), 1000));
  }
  session = s;
  auto t = start_writer(io::WriteHalf(io::InnerWrite::plain(std::move(ours))), session, broker,
                        100);
  ASSERT_TRUE(t.has_value()) << t.error();
  writer.emplace(std::move(*t));
  // The writer has taken every message and is blocked on the full buffers.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s->lock()->outbox.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(s->lock()->outbox.empty());
  fill(*s, kPaceHigh);
  auto pub = make_session("pub", false);
  std::optional<bool> paced;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    paced = s->pace(*pub);
    done = true;
  });
  std::vector<std::uint8_t> chunk(step);
  ASSERT_TRUE(io::set_socket_timeout(theirs.fd(), std::chrono::seconds(5)));
  std::size_t read = 0;
  while (!done) {
    ssize_t n = ::recv(theirs.fd(), chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      ADD_FAILURE() << "the writer sent nothing for 5 s";
      break;
    }
    read += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  EXPECT_EQ(paced, true) << read << " bytes read, send buffer " << send_buffer;
  EXPECT_EQ(s->dropped.load(), 0u);
  theirs = Socket();  // the writer's send ends, and with it the writer
}

// Two loops that would wait for each other: the second sees the first waiting and goes on, and
// no loop waits for its own session.
TEST(SessionPacing, NoCircleOfWaitingLoops) {
  auto a = make_session("a", false);
  auto b = make_session("b", false);
  fill(*a, kPaceHigh);
  fill(*b, kPaceHigh);  // no writers: neither outbox drains
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->pace(*a));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStallWait);

  std::thread loop_a([&] {
    EXPECT_FALSE(b->pace(*a));  // a's loop waits for b until b counts as stalled
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!a->is_pacing() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(a->is_pacing());
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->pace(*b));  // b's loop does not wait for a, whose loop waits
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStallWait / 2);
  loop_a.join();
}

}  // namespace
}  // namespace kvoril_server::mqtt::session
