// Cluster forwarding: the forward payload's bytes, its decoder's refusals, and brokers of one
// process joined through their own ClusterPort: publishes, take-over, retained messages,
// malformed payloads and peers that do not answer.

#include "kvoril_server/mqtt/cluster.h"

#include <gtest/gtest.h>

#include <thread>

#include <map>
#include <mutex>
#include <set>

#include "base/test_allocations.h"
#include "kvoril_server/mqtt/server_testing.h"

namespace {
// Bytes allocated by this thread while `counting` is set.
thread_local bool counting = false;
thread_local std::size_t counted = 0;
}  // namespace

void kvoril_test_note_allocation(std::size_t bytes) {
  if (counting) counted += bytes;
}

namespace kvoril_server::mqtt {
namespace {

using namespace std::chrono_literals;
using cluster::Bytes;
using testing::BrokerServer;
using testing::connect_of;
using testing::eventually;
using testing::RawClient;
namespace codec = kvoril_mqtt::codec;

Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

struct Golden {
  cluster::Event event;
  std::string bytes;
};

std::vector<Golden> goldens() {
  return {
      {cluster::Publish{"n1", "c", "a/b", {0x00, 0xff}, "", {{"q", -1, 1}}, -2, true, 2},
       "01 00000002 6e31 00000001 63 00000003 612f62 00000002 00ff 02 01 00000000"
       " fffffffffffffffe 00000001 00000001 71 ffffffffffffffff 01"},
      {cluster::Connected{"x", 0x0102030405060708}, "02 00000001 78 0102030405060708"},
      {cluster::Disconnected{"x", 1700000000000, 600},
       "03 00000001 78 0000018bcfe56800 0000000000000258"},
      {cluster::Subscription{"x", "$share/g/t", "{}", true},
       "04 00000001 78 0000000a 2473686172652f672f74 00000002 7b7d 01"},
      {cluster::Wipe{"xy"}, "05 00000002 7879"},
  };
}

TEST(MqttForwardPayload, GoldenBytesBothWays) {
  for (const Golden& g : goldens()) {
    EXPECT_EQ(cluster::encode(g.event), hex(g.bytes)) << g.bytes;
    auto back = cluster::decode(hex(g.bytes));
    ASSERT_TRUE(back) << g.bytes;
    EXPECT_EQ(*back, g.event) << g.bytes;
  }
}

TEST(MqttForwardPayload, ReceiversReadFlagsQosAndTrailingBytesLeniently) {
  // Retain 7, QoS 9, entry QoS 3, and bytes after the last field.
  auto p =
      cluster::decode(hex("01 00000000 00000000 00000001 74 00000000 09 07 00000000"
                          " 0000000000000000 00000001 00000001 63 0000000000000005 03 abcd"));
  ASSERT_TRUE(p);
  const auto& pub = std::get<cluster::Publish>(*p);
  EXPECT_TRUE(pub.retain);
  EXPECT_EQ(pub.qos, 2);
  ASSERT_EQ(pub.queued.size(), 1u);
  EXPECT_EQ(pub.queued[0], (cluster::QueueEntry{"c", 5, 2}));
  auto s = cluster::decode(hex("04 00000001 78 00000001 74 00000000 05"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::get<cluster::Subscription>(*s).subscribe);
}

TEST(MqttForwardPayload, MalformedPayloadsDecodeToNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"kind only", "01"},
      {"unknown kind", "06 00000001 78"},
      {"kind zero", "00"},
      {"entry count beyond the entries",
       "01 00000000 00000000 00000001 74 00000000 00 00 00000000 0000000000000000 ffffffff"
       " 00000001 63 0000000000000005 01"},
      {"string runs past the end", "05 00000005 7879"},
      {"huge length", "05 ffffffff 78"},
      {"fixed field cut short", "02 00000001 78 01020304"},
      {"not UTF-8", "05 00000002 c328"},
      {"flag missing", "04 00000001 78 00000001 74 00000000"},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(cluster::decode(hex(bytes))) << name;
}

TEST(MqttForwardPayload, AClaimedEntryCountReservesNothingTheBytesCannotHold) {
  // 48 bytes that claim four billion queue entries.
  const Bytes payload =
      hex("01 00000000 00000000 00000001 74 00000000 00 00 00000000 0000000000000000 ffffffff"
          " 00000001 63 0000000000000005 01");
  counted = 0;
  counting = true;
  const bool decoded = cluster::decode(payload).has_value();
  counting = false;
  EXPECT_FALSE(decoded);
  EXPECT_LT(counted, 1024u);
}

// Brokers of one process, each a member reached by its name.
struct Hub {
  std::mutex mu;
  std::vector<std::string> members;
  std::map<std::string, std::function<void(Bytes)>> handlers;
  std::set<std::string> silent;  // members that never answer
};

class HubPort : public cluster::ClusterPort {
 public:
  HubPort(std::shared_ptr<Hub> hub, std::string self)
      : hub_(std::move(hub)), self_(std::move(self)) {}
  std::vector<std::string> peer_internode_addrs() override {
    std::lock_guard lock(hub_->mu);
    std::vector<std::string> out;
    for (const auto& m : hub_->members)
      if (m != self_) out.push_back(m);
    return out;
  }
  void set_mqtt_handler(std::function<void(Bytes)> handler) override {
    std::lock_guard lock(hub_->mu);
    hub_->handlers.try_emplace(self_, std::move(handler));
  }
  bool mqtt_send(const std::string& address, Bytes payload) override {
    std::function<void(Bytes)> handler;
    {
      std::lock_guard lock(hub_->mu);
      if (hub_->silent.contains(address)) return false;
      auto it = hub_->handlers.find(address);
      if (it != hub_->handlers.end()) handler = it->second;
    }
    if (handler) handler(std::move(payload));
    return true;
  }

 private:
  std::shared_ptr<Hub> hub_;
  std::string self_;
};

class MqttCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fan-out threads live as long as the process and keep their port, hence the hub.
    hub = std::make_shared<Hub>();
    hub->members = {"A", "B", "C"};
    for (std::size_t i = 0; i < 3; ++i) {
      members[i].start();
      cluster::init(members[i].ctx, members[i].broker,
                    std::make_shared<HubPort>(hub, hub->members[i]), hub->members[i]);
    }
  }
  void deliver(std::size_t to, const Bytes& payload) {
    std::function<void(Bytes)> handler;
    {
      std::lock_guard lock(hub->mu);
      handler = hub->handlers.at(hub->members[to]);
    }
    handler(payload);
  }

  std::shared_ptr<Hub> hub;
  BrokerServer members[3];
  BrokerServer& a = members[0];
  BrokerServer& b = members[1];
};

TEST_F(MqttCluster, ASubscriberOnOneMemberReceivesAPublishMadeOnAnother) {
  RawClient sub(b.port);
  ASSERT_TRUE(sub.connect(connect_of("sub")));
  ASSERT_EQ(sub.subscribe("t/#", 1), 1);
  RawClient pub(a.port);
  ASSERT_TRUE(pub.connect(connect_of("pub")));
  pub.publish("t/1", "hello", 1);
  auto got = sub.next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "t/1");
  EXPECT_EQ(testing::text_of(got->payload), "hello");
  EXPECT_EQ(got->qos, 1);
  // Counted as it is handed to the session, before its writer can take it: a PUBLISH the
  // subscriber holds is one the counter holds.
  EXPECT_EQ(b.metric("kvoril_mqtt_packets_total{type=\"publish\",dir=\"out\"}"), 1u);
  // Forwarded once, to each peer, and never passed on.
  EXPECT_FALSE(sub.next_of<codec::Publish>(300ms));
}

TEST_F(MqttCluster, TheNewerConnectionOfAClientIdTakesItsSessionOver) {
  RawClient first(a.port);
  ASSERT_TRUE(first.connect(connect_of("X")));
  // Generations are wall-clock milliseconds with a per-member counter: two connections within
  // one millisecond on two members are not ordered (a documented limit), so the second comes
  // in a later one.
  std::this_thread::sleep_for(2ms);
  RawClient second(b.port);
  ASSERT_TRUE(second.connect(connect_of("X")));
  auto ended = first.next_of<codec::Disconnect>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, 0x8E);
  EXPECT_TRUE(first.closed_within(3000ms));
  // The newer one stays.
  second.send(codec::Pingreq{});
  EXPECT_TRUE(second.next_of<codec::Pingresp>());
}

TEST_F(MqttCluster, AForwardedRetainedPublishReachesANewSubscriber) {
  RawClient pub(a.port);
  ASSERT_TRUE(pub.connect(connect_of("pub")));
  pub.publish("r/1", "kept", 1, std::nullopt, true);
  ASSERT_TRUE(pub.next_of<codec::Puback>());
  ASSERT_TRUE(eventually([&] { return b.broker->retained.cache.read()->contains("r/1"); }));
  // Only the origin writes the row.
  EXPECT_TRUE(b.broker->retained.dirty.lock()->empty());
  RawClient sub(b.port);
  ASSERT_TRUE(sub.connect(connect_of("late")));
  ASSERT_EQ(sub.subscribe("r/#", 1), 1);
  auto got = sub.next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "r/1");
  EXPECT_TRUE(got->retain);
  EXPECT_EQ(testing::text_of(got->payload), "kept");
}

TEST_F(MqttCluster, AMalformedPayloadChangesNothingAndIsCounted) {
  RawClient sub(b.port);
  ASSERT_TRUE(sub.connect(connect_of("sub")));
  ASSERT_EQ(sub.subscribe("t/#", 0), 0);
  // A retained publish of "t/1" to "sub" whose entry count claims two entries of one.
  Bytes bad =
      cluster::encode(cluster::Publish{"A", "", "t/1", {'x'}, "", {{"sub", 1, 0}}, 0, true, 0});
  // The one entry takes the last 16 bytes; the count's low byte is just before them.
  ASSERT_EQ(bad[bad.size() - 17], 1);
  bad[bad.size() - 17] = 2;
  ::testing::internal::CaptureStderr();
  deliver(1, bad);
  deliver(1, Bytes{0x01});
  deliver(1, Bytes{});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.metric("kvoril_mqtt_messages_dropped_total{reason=\"bad_forward\"}"), 3u);
  EXPECT_FALSE(b.broker->retained.cache.read()->contains("t/1"));
  EXPECT_FALSE(sub.next_of<codec::Publish>(300ms));
  // At most one line a minute, however many arrive.
  std::size_t lines = 0;
  for (std::size_t at = log.find("forwarded payload"); at != std::string::npos;
       at = log.find("forwarded payload", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 1u) << log;
  // The same payload with its count intact is applied.
  bad[bad.size() - 17] = 1;
  deliver(1, bad);
  auto got = sub.next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "t/1");
}

TEST_F(MqttCluster, APeerThatDoesNotAnswerCostsOneFailureForEachEvent) {
  {
    std::lock_guard lock(hub->mu);
    hub->silent.insert("C");
  }
  RawClient sub(b.port);
  ASSERT_TRUE(sub.connect(connect_of("sub")));
  ASSERT_EQ(sub.subscribe("t/#", 0), 0);
  const std::string failed = "kvoril_mqtt_cluster_forward_failed_total";
  // Each member's Connected event of its client is the first failure there.
  EXPECT_TRUE(eventually([&] { return b.metric(failed) == 1u; }));
  RawClient pub(a.port);
  ASSERT_TRUE(pub.connect(connect_of("pub")));
  ASSERT_TRUE(eventually([&] { return a.metric(failed) == 1u; }));
  for (int i = 0; i < 3; ++i) pub.publish("t/" + std::to_string(i), "x", 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sub.next_of<codec::Publish>()) << i;
  EXPECT_TRUE(eventually([&] { return a.metric(failed) == 4u; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.metric(failed), 4u);
  EXPECT_EQ(b.metric(failed), 1u);
}

}  // namespace
}  // namespace kvoril_server::mqtt
