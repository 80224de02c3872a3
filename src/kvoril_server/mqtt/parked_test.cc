// Connections that wait between packets on the poller instead of on a thread of their own.

#include "kvoril_server/mqtt/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "kvoril_net/testing.h"
#include "kvoril_net/tls.h"
#include "kvoril_proto/frame.h"
#include "kvoril_server/mqtt/server_testing.h"

namespace kvoril_server::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::BrokerServer;
using testing::Bytes;
using testing::connect_of;
using testing::eventually;
using testing::RawClient;
using testing::text_of;
namespace codec = kvoril_mqtt::codec;

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until `n` connections more than `base` are parked.
bool parked_reach(std::size_t base, std::size_t n) {
  return eventually([&] { return connection_poller().parked() >= base + n; }, 5000ms);
}

codec::Publish publish_of(std::string topic, std::string payload, std::uint8_t qos,
                          std::uint16_t id) {
  codec::Publish p;
  p.topic = std::move(topic);
  p.payload = kvoril_storage::SharedBytes(Bytes(payload.begin(), payload.end()));
  p.qos = qos;
  if (qos > 0) p.packet_id = id;
  return p;
}

struct Unwoken final : Poller::Parked {
  void wake(bool) override {}
};

// Out of descriptors for its wake-up, a poller takes no connection in: with no thread waiting on
// its set, nothing parked there would ever be handed back.
TEST(MqttPollerDeathTest, PollerMissingADescriptorParksNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(2);
        auto parked = std::make_shared<Unwoken>();
        {
          // The sanitizers' checks of these calls are cached here, while they can still open
          // the descriptors they need.
          Poller warm;
          if (!warm.park(std::make_shared<Unwoken>(), pair[1], std::nullopt)) ::_exit(3);
        }
        rlimit was{};
        ::getrlimit(RLIMIT_NOFILE, &was);
        rlimit low = was;
        low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        // One descriptor left: the epoll set takes it and the eventfd finds none.
        ::close(fillers.back());
        fillers.pop_back();
        Poller poller;
        const bool watched = poller.park(parked, pair[0], std::nullopt);
        for (int fd : fillers) ::close(fd);
        std::fprintf(stderr, watched ? "parked\n" : "not parked\n");
        ::_exit(watched ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "not parked");
}

// Held idle, 200 subscribers cost no thread each: neither a reader blocked on its socket nor a
// writer waiting for work. They are all still served.
TEST(MqttParked, IdleConnectionsHoldNoThread) {
  BrokerServer s;
  s.start();
  constexpr int kHeld = 200;
  const std::size_t base = connection_poller().parked();
  const std::size_t threads_before = threads_now();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    auto c = std::make_unique<RawClient>(s.port);
    auto ack = c->connect(connect_of("held-" + std::to_string(i)));
    ASSERT_TRUE(ack && ack->code == 0) << i;
    ASSERT_EQ(c->subscribe("held/" + std::to_string(i)), 1) << i;
    held.push_back(std::move(c));
  }
  // The pool keeps a few dozen threads waiting for work at most, whatever the number of clients.
  EXPECT_TRUE(eventually([&] { return threads_now() < threads_before + 50; }))
      << threads_now() - threads_before << " threads more with " << kHeld << " idle clients";
  EXPECT_TRUE(parked_reach(base, kHeld)) << connection_poller().parked() - base;
  RawClient pub(s.port);
  ASSERT_EQ(pub.connect(connect_of("held-pub"))->code, 0);
  for (int i = 0; i < kHeld; ++i) {
    pub.publish("held/" + std::to_string(i), "m" + std::to_string(i), 1);
    ASSERT_TRUE(pub.next_of<codec::Puback>());
  }
  for (int i = 0; i < kHeld; ++i) {
    auto m = held[static_cast<std::size_t>(i)]->next_of<codec::Publish>();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(text_of(m->payload), "m" + std::to_string(i));
    held[static_cast<std::size_t>(i)]->send(codec::Puback{*m->packet_id, 0, {}});
  }
}

// What a parked connection meets: the rest of a packet after a pause, a DISCONNECT, messages
// that fill its window, a keep-alive kept up by pings and then let lapse.
TEST(MqttParked, ParkedConnectionsAreServedAsBlockedOnes) {
  BrokerServer s;
  s.start();
  const std::size_t base = connection_poller().parked();

  // A packet split across the park: its first bytes wake the connection, which then waits for
  // the rest on its thread before parking again.
  {
    RawClient c(s.port);
    ASSERT_EQ(c.connect(connect_of("split"))->code, 0);
    ASSERT_EQ(c.subscribe("split/t"), 1);
    ASSERT_TRUE(parked_reach(base, 1));
    Bytes bytes = testing::encoded(publish_of("split/t", "whole", 1, 7), codec::ProtocolVersion::V5);
    c.send(Bytes(bytes.begin(), bytes.begin() + 3));
    ASSERT_TRUE(eventually([&] { return connection_poller().parked() == base; }));
    c.send(Bytes(bytes.begin() + 3, bytes.end()));
    auto got = c.next_of<codec::Publish>();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(got->payload), "whole");
    EXPECT_TRUE(parked_reach(base, 1));
  }
  ASSERT_TRUE(s.idle());

  // A DISCONNECT to a parked connection ends it without its will.
  {
    RawClient watcher(s.port);
    ASSERT_EQ(watcher.connect(connect_of("watcher"))->code, 0);
    ASSERT_EQ(watcher.subscribe("will/#"), 1);
    RawClient c(s.port);
    codec::Connect connect = connect_of("leaving");
    connect.will = codec::Will{"will/leaving", {}, kvoril_storage::SharedBytes(Bytes{'x'}), false, 0};
    ASSERT_EQ(c.connect(std::move(connect))->code, 0);
    ASSERT_TRUE(parked_reach(base, 2));
    c.send(codec::Disconnect{});
    EXPECT_TRUE(c.closed_within(2s));
    c.close();
    // The watcher's next packet is the answer to its ping, not a will.
    watcher.send(codec::Pingreq{});
    auto next = watcher.next();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<codec::Pingresp>(*next)) << next->index();
  }
  ASSERT_TRUE(s.idle());

  // A parked subscriber with a window of one: every acknowledgement lets the next message go,
  // though nothing else wakes its writer.
  {
    RawClient sub(s.port);
    codec::Connect connect = connect_of("narrow");
    connect.props.receive_maximum = 1;
    ASSERT_EQ(sub.connect(std::move(connect))->code, 0);
    ASSERT_EQ(sub.subscribe("narrow/t"), 1);
    RawClient pub(s.port);
    ASSERT_EQ(pub.connect(connect_of("narrow-pub"))->code, 0);
    ASSERT_TRUE(parked_reach(base, 2));
    for (int i = 0; i < 3; ++i) {
      pub.publish("narrow/t", "n" + std::to_string(i), 1);
      ASSERT_TRUE(pub.next_of<codec::Puback>());
    }
    for (int i = 0; i < 3; ++i) {
      auto m = sub.next_of<codec::Publish>();
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(text_of(m->payload), "n" + std::to_string(i));
      ASSERT_TRUE(parked_reach(base, 2)) << "the subscriber parks holding message " << i;
      sub.send(codec::Puback{*m->packet_id, 0, {}});
    }
  }
  ASSERT_TRUE(s.idle());

  // The keep-alive limit runs from the last packet, parked or not.
  {
    RawClient c(s.port);
    codec::Connect connect = connect_of("pinging");
    connect.keep_alive = 1;
    ASSERT_EQ(c.connect(std::move(connect))->code, 0);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(parked_reach(base, 1));
      std::this_thread::sleep_for(500ms);  // the client's own pace, a third of the limit
      c.send(codec::Pingreq{});
      ASSERT_TRUE(c.next_of<codec::Pingresp>()) << i;
    }
    const auto last = std::chrono::steady_clock::now();
    auto d = c.next_of<codec::Disconnect>(5000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reason, 0x8D);
    EXPECT_GE(std::chrono::steady_clock::now() - last, 1400ms);
  }
}

// Over TLS a connection parks only with no record left undecrypted, and is served on after.
TEST(MqttParked, TlsConnectionsPark) {
  kvoril_net::testing::CertDir certs;
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) {
    c.encryption.client_tls = kvoril_config::ClientTlsMode::opportunistic;
    c.encryption.tls_cert_file = certs.path("cert.pem");
    c.encryption.tls_key_file = certs.path("key.pem");
  });
  const std::size_t base = connection_poller().parked();
  auto config = kvoril_net::client_config(kvoril_net::CaFile{certs.path("cert.pem")});
  ASSERT_TRUE(config);
  auto stream = kvoril_net::connect_tls(kvoril_net::testing::connect_loopback(s.port), **config,
                                        "localhost");
  ASSERT_TRUE(stream);
  const auto v = codec::ProtocolVersion::V5;
  auto send = [&](const codec::Packet& p) {
    Bytes b = testing::encoded(p, v);
    return kvoril_proto::frame::write_all(*stream, b).has_value();
  };
  auto next = [&]() -> std::optional<codec::Packet> {
    std::uint8_t head[2];
    if (!kvoril_proto::frame::read_exact(*stream, std::span(head, 2))) return std::nullopt;
    if (head[1] & 0x80) return std::nullopt;  // the answers here are all short
    Bytes body(head[1]);
    if (!body.empty() && !kvoril_proto::frame::read_exact(*stream, std::span(body))) {
      return std::nullopt;
    }
    auto p = codec::decode(head[0], codec::body_of(body), v);
    if (!p) return std::nullopt;
    return std::move(*p);
  };
  codec::Connect c = connect_of("tls-parked");
  c.version = v;
  ASSERT_TRUE(send(codec::Packet(codec::Box<codec::Connect>(std::move(c)))));
  auto ack = next();
  ASSERT_TRUE(ack && std::holds_alternative<codec::Connack>(*ack));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(parked_reach(base, 1)) << i;
    // Two packets in one record: the second is decrypted and waiting when the first is served.
    codec::Subscribe sub;
    sub.packet_id = static_cast<std::uint16_t>(i + 1);
    sub.filters.emplace_back("tls/" + std::to_string(i), codec::SubOpts{});
    Bytes both = testing::encoded(sub, v);
    Bytes ping = testing::encoded(codec::Pingreq{}, v);
    both.insert(both.end(), ping.begin(), ping.end());
    ASSERT_TRUE(kvoril_proto::frame::write_all(*stream, both));
    auto first = next();
    ASSERT_TRUE(first && std::holds_alternative<codec::Suback>(*first)) << i;
    auto second = next();
    ASSERT_TRUE(second && std::holds_alternative<codec::Pingresp>(*second)) << i;
  }
}

}  // namespace
}  // namespace kvoril_server::mqtt
