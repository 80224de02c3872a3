// Shared subscriptions on the wire: what a member leaves behind when its session ends.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kvoril_server/mqtt/server_testing.h"
#include "kvoril_server/mqtt/store.h"

namespace kvoril_server::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::BrokerServer;
using testing::connect_of;
using testing::eventually;
using testing::RawClient;
using testing::text_of;
namespace codec = kvoril_mqtt::codec;

constexpr const char* kPublishIn = "kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"}";
constexpr const char* kPublishOut = "kvoril_mqtt_packets_total{type=\"publish\",dir=\"out\"}";

// Publishes "m0".."m<n-1>" on `topic` one by one, each acknowledged (QoS 2: released) before the
// next, so the broker's rotation sees them in order.
void publish_all(RawClient& pub, const std::string& topic, int n, std::uint8_t qos) {
  for (int i = 0; i < n; ++i) {
    pub.publish(topic, "m" + std::to_string(i), qos);
    if (qos == 1) {
      ASSERT_TRUE(pub.next_of<codec::Puback>()) << i;
      continue;
    }
    auto rec = pub.next_of<codec::Pubrec>();
    ASSERT_TRUE(rec) << i;
    pub.send(codec::Pubrel{rec->packet_id, 0, {}});
    ASSERT_TRUE(pub.next_of<codec::Pubcomp>()) << i;
  }
}

// Reads `n` PUBLISHes that the window lets through, answering none.
std::vector<codec::Publish> receive(RawClient& c, int n) {
  std::vector<codec::Publish> out;
  for (int i = 0; i < n; ++i) {
    auto p = c.next_of<codec::Publish>();
    if (!p) break;
    out.push_back(std::move(*p));
  }
  return out;
}

// Completes the first `n` of `got`: PUBACK, or PUBREC, the broker's PUBREL and PUBCOMP.
void complete(RawClient& c, const std::vector<codec::Publish>& got, int n) {
  for (int i = 0; i < n; ++i) {
    std::uint16_t id = *got[i].packet_id;
    c.send(got[i].qos == 1 ? codec::Packet(codec::Puback{id, 0, {}})
                           : codec::Packet(codec::Pubrec{id, 0, {}}));
  }
  if (got.empty() || got[0].qos != 2) return;
  for (int i = 0; i < n; ++i) {
    auto rel = c.next_of<codec::Pubrel>();
    ASSERT_TRUE(rel);
    c.send(codec::Pubcomp{rel->packet_id, 0, {}});
  }
}

// Reads and completes every delivery until all of `want` arrived or `limit` passed; the
// PUBLISHes in arrival order.
std::vector<codec::Publish> drain(RawClient& c, const std::set<std::string>& want,
                                  std::chrono::milliseconds limit = 10s) {
  std::vector<codec::Publish> out;
  std::set<std::string> seen;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::includes(seen.begin(), seen.end(), want.begin(), want.end())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto p = c.next(left);
    if (!p) break;
    if (auto* pub = std::get_if<codec::Publish>(&*p)) {
      if (pub->qos == 1) c.send(codec::Puback{*pub->packet_id, 0, {}});
      if (pub->qos == 2) c.send(codec::Pubrec{*pub->packet_id, 0, {}});
      seen.insert(text_of(pub->payload));
      out.push_back(std::move(*pub));
    } else if (auto* rel = std::get_if<codec::Pubrel>(&*p)) {
      c.send(codec::Pubcomp{rel->packet_id, 0, {}});
    }
  }
  return out;
}

std::set<std::string> payloads(const std::vector<codec::Publish>& ps, std::size_t from = 0,
                               std::size_t to = SIZE_MAX) {
  std::set<std::string> out;
  for (std::size_t i = from; i < std::min(to, ps.size()); ++i) out.insert(text_of(ps[i].payload));
  return out;
}

std::set<std::string> numbered(int n, int from = 0, int step = 1) {
  std::set<std::string> out;
  for (int i = from; i < n; i += step) out.insert("m" + std::to_string(i));
  return out;
}

codec::Connect member(std::string client, std::uint16_t receive_maximum,
                      std::optional<std::uint32_t> expiry = std::nullopt, bool clean = true) {
  codec::Connect c = connect_of(std::move(client), "u", std::nullopt, clean);
  c.props.receive_maximum = receive_maximum;
  c.props.session_expiry = expiry;
  return c;
}

// A and B share $share/g/t without a Session Expiry, so A's session ends with its connection.
// 200 messages alternate between them; A completes 4 of the 20 its window let through and is
// reset. At QoS 1, B then gets every message A did not acknowledge, those A held included, and
// none twice. At QoS 2 a message once sent stays A's: B gets the 80 A was never sent.
TEST(MqttShared, ALeavingMembersMessagesGoToTheOthers) {
  for (std::uint8_t qos : {1, 2}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    BrokerServer s;
    s.start();
    RawClient a(s.port), b(s.port), pub(s.port);
    ASSERT_EQ(a.connect(member("share-a", 16))->code, 0);
    ASSERT_EQ(b.connect(member("share-b", 64))->code, 0);
    ASSERT_EQ(a.subscribe("$share/g/t", qos), qos);
    ASSERT_EQ(b.subscribe("$share/g/t", qos), qos);
    ASSERT_EQ(pub.connect(connect_of("share-pub"))->code, 0);
    publish_all(pub, "t", 200, qos);

    auto held = receive(a, 16);
    ASSERT_EQ(held.size(), 16u);
    complete(a, held, 4);
    auto more = receive(a, 4);
    ASSERT_EQ(more.size(), 4u);
    held.insert(held.end(), more.begin(), more.end());
    const std::set<std::string> a_done = payloads(held, 0, 4);
    const std::set<std::string> a_held = payloads(held, 4);
    for (const auto& m : payloads(held)) {
      EXPECT_EQ(numbered(200, 0, 2).count(m), 1u) << m << ": the rotation did not alternate";
    }
    a.reset();

    std::set<std::string> want = numbered(200);
    for (const auto& m : a_done) want.erase(m);
    if (qos == 2) {
      for (const auto& m : a_held) want.erase(m);
    }
    auto got = drain(b, want);
    std::multiset<std::string> each;
    for (const auto& p : got) {
      each.insert(text_of(p.payload));
      EXPECT_FALSE(p.dup) << text_of(p.payload) << ": a first delivery to B is no retransmission";
      EXPECT_EQ(p.qos, qos);
    }
    EXPECT_EQ(payloads(got), want);
    EXPECT_EQ(each.size(), want.size()) << "a message reached B twice";
    // B got all it will: A's end is over once only B and the publisher remain.
    ASSERT_TRUE(eventually([&] { return s.broker->live_conns.load() == 2; }));
    EXPECT_FALSE(b.next_of<codec::Publish>(300ms));

    EXPECT_EQ(s.metric(kPublishIn), 200u) << "a handed-over message is no new publish";
    EXPECT_EQ(s.metric(kPublishOut), 200u + (want.size() - 100))
        << "each handed-over delivery is one outgoing PUBLISH";
  }
}

// A member with a Session Expiry that is merely disconnected keeps its messages: B gets only
// its own, and A, back at once with Clean Start 0, gets every one it did not acknowledge.
TEST(MqttShared, ADisconnectedPersistentMemberKeepsItsMessages) {
  BrokerServer s;
  s.start();
  auto a = std::make_unique<RawClient>(s.port);
  RawClient b(s.port), pub(s.port);
  ASSERT_EQ(a->connect(member("keep-a", 8, 300))->code, 0);
  ASSERT_EQ(b.connect(member("keep-b", 64))->code, 0);
  ASSERT_EQ(a->subscribe("$share/g/t", 1), 1);
  ASSERT_EQ(b.subscribe("$share/g/t", 1), 1);
  ASSERT_EQ(pub.connect(connect_of("keep-pub"))->code, 0);
  publish_all(pub, "t", 40, 1);
  auto held = receive(*a, 8);
  ASSERT_EQ(held.size(), 8u);
  complete(*a, held, 2);
  ASSERT_EQ(receive(*a, 2).size(), 2u);
  a->reset();
  ASSERT_TRUE(eventually([&] { return s.broker->live_conns.load() == 2; }));

  auto b_got = drain(b, numbered(40, 1, 2));
  EXPECT_EQ(payloads(b_got), numbered(40, 1, 2));
  EXPECT_FALSE(b.next_of<codec::Publish>(300ms)) << "B got a message of A's kept session";

  a = std::make_unique<RawClient>(s.port);
  auto ack = a->connect(member("keep-a", 8, 300, false));
  ASSERT_TRUE(ack && ack->session_present);
  std::set<std::string> a_left = numbered(40, 0, 2);
  for (const auto& m : payloads(held, 0, 2)) a_left.erase(m);
  auto a_got = drain(*a, a_left);
  auto got_set = payloads(a_got);
  EXPECT_TRUE(std::includes(got_set.begin(), got_set.end(), a_left.begin(), a_left.end()));
}

// A persistent member's session that ends, by expiry or by a clean start of its client, hands
// what its queue holds of the group's messages, acknowledged ones aside, to the other members.
TEST(MqttShared, AnEndedPersistentMembersQueueGoesToTheOthers) {
  for (bool by_expiry : {true, false}) {
    SCOPED_TRACE(by_expiry ? "expiry" : "clean start");
    BrokerServer s;
    s.clock_ms = std::make_shared<std::atomic<std::int64_t>>(wall_now_ms());
    s.start();
    RawClient b(s.port), pub(s.port);
    std::vector<codec::Publish> held;
    {
      RawClient p(s.port);
      ASSERT_EQ(p.connect(member("end-p", 4, 60))->code, 0);
      ASSERT_EQ(b.connect(member("end-b", 64))->code, 0);
      ASSERT_EQ(p.subscribe("$share/g/t", 1), 1);
      ASSERT_EQ(b.subscribe("$share/g/t", 1), 1);
      ASSERT_EQ(pub.connect(connect_of("end-pub"))->code, 0);
      publish_all(pub, "t", 20, 1);
      held = receive(p, 4);
      ASSERT_EQ(held.size(), 4u);
      complete(p, held, 1);
      ASSERT_EQ(receive(p, 1).size(), 1u);
      p.send(codec::Disconnect{});
      ASSERT_TRUE(p.closed_within(2s));
    }
    ASSERT_TRUE(eventually([&] { return s.broker->live_conns.load() == 2; }));
    EXPECT_EQ(payloads(drain(b, numbered(20, 1, 2))), numbered(20, 1, 2));
    EXPECT_FALSE(b.next_of<codec::Publish>(300ms)) << "B got a message of a kept session";

    std::optional<RawClient> again;
    if (by_expiry) {
      s.clock_ms->fetch_add(61'000);
      s.broker->expiry_turn(s.broker->now_ms());
    } else {
      again.emplace(s.port);
      auto ack = again->connect(member("end-p", 4, 60, true));
      ASSERT_TRUE(ack && !ack->session_present);
    }
    std::set<std::string> left = numbered(20, 0, 2);
    left.erase(text_of(held[0].payload));
    auto got = drain(b, left);
    EXPECT_EQ(payloads(got), left);
    for (const auto& p : got) EXPECT_FALSE(p.dup);
  }
}

// When no member that can take them live is left, a leaving member's messages go where a publish
// to the group would: the queue of an offline persistent member, which gets them when it
// returns. A group whose last member left is gone, and what its member held reaches nobody.
TEST(MqttShared, WithNoLiveMemberLeftTheMessagesGoWhereAPublishWould) {
  BrokerServer s;
  s.start();
  {
    RawClient p(s.port);
    ASSERT_EQ(p.connect(member("away-p", 64, 300))->code, 0);
    ASSERT_EQ(p.subscribe("$share/g/t", 1), 1);
    p.send(codec::Disconnect{});
    ASSERT_TRUE(p.closed_within(2s));
  }
  ASSERT_TRUE(s.idle());
  RawClient pub(s.port);
  ASSERT_EQ(pub.connect(connect_of("away-pub"))->code, 0);
  {
    RawClient a(s.port);
    ASSERT_EQ(a.connect(member("away-a", 4))->code, 0);
    ASSERT_EQ(a.subscribe("$share/g/t", 1), 1);
    // The live member is preferred: all ten go to A.
    publish_all(pub, "t", 10, 1);
    auto held = receive(a, 4);
    ASSERT_EQ(held.size(), 4u);
    complete(a, held, 1);
    ASSERT_EQ(receive(a, 1).size(), 1u);
    std::set<std::string> left = numbered(10);
    left.erase(text_of(held[0].payload));

    RawClient solo(s.port);
    ASSERT_EQ(solo.connect(member("away-solo", 1))->code, 0);
    ASSERT_EQ(solo.subscribe("$share/solo/u", 1), 1);
    publish_all(pub, "u", 3, 1);
    ASSERT_EQ(receive(solo, 1).size(), 1u);
    solo.reset();
    a.reset();
    ASSERT_TRUE(eventually([&] { return s.broker->live_conns.load() == 1; }));

    RawClient p(s.port);
    auto ack = p.connect(member("away-p", 64, 300, false));
    ASSERT_TRUE(ack && ack->session_present);
    auto got = drain(p, left);
    EXPECT_EQ(payloads(got), left);
  }
  auto rows = store::exec(*s.ctx, "SELECT client_id FROM queue WHERE topic = 'u'",
                          store::kReadConsistency);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->rows.empty()) << "a group without members kept a message";
  EXPECT_FALSE(s.broker->shared.lock()->contains(shared_key("solo", "u")));
}

}  // namespace
}  // namespace kvoril_server::mqtt
