/*
 * Drives a broker inside the test process over real loopback sockets and checks what clients see
 * on the wire, from a refused CONNECT to the session rows left in the store. A typical test starts
 * a `BrokerServer`, with a config callback and accounts where it needs them, connects `RawClient`s
 * to its port and reads typed packets back. Since the server shares the process, tests also look
 * straight at its metrics, broker and tables. That state changes on other threads, so they first
 * wait for a packet, a close, `idle()` or `eventually`. That something does not arrive is shown by
 * a short timed wait, or by a later marker message arriving first.
 */
#include "kvoril_server/mqtt/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "kvoril_net/testing.h"
#include "kvoril_proto/frame.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_server/mqtt/server_testing.h"
#include "kvoril_server/mqtt/store.h"
#include "kvoril_server/mqtt/transport_testing.h"
#include "kvoril_server/testing/testing_peer.h"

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
using codec::ProtocolVersion;

constexpr auto V5 = ProtocolVersion::V5;
constexpr auto V311 = ProtocolVersion::V311;

// A CONNECT body by hand: protocol name, level, flags 0x02 (clean), keep-alive 30, client "c".
Bytes raw_connect(std::string_view name, std::uint8_t level) {
  // The protocol name is preceded by a two-byte length whose high byte is fixed at 0, so the name
  // must stay under 256 bytes.
  Bytes body = {0, static_cast<std::uint8_t>(name.size())};
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), {level, 0x02, 0, 30});
  // Only a 5.0 CONNECT has a property length after the keep-alive, here 0 for no properties. Level
  // 6 goes out without one, so its refusal has to follow from the level alone.
  if (level == 5) body.push_back(0);
  body.insert(body.end(), {0, 1, 'c'});
  // One length byte is enough only while the body is under 128 bytes. With "MQTT" and a level
  // other than 5 the body is 2 + 4 + 4 + 3 = 13 bytes.
  Bytes out = {0x10, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The layout of a refusal follows the level asked for. Level 2 gets the two-byte CONNACK with code
// 1, while level 6 gets the 5.0 form: flags 0, reason 0x84, property length 0. A first packet that
// is not a CONNECT, or a length field whose fourth byte still says that more follow, gets no
// answer at all, because there is no version to answer in.
TEST(MqttSetup, RefusalsOnTheWire) {
  BrokerServer s;
  s.start();
  struct Case {
    const char* label;
    Bytes in;
    Bytes out;  // then the close
  } cases[] = {
      {"level 2", raw_connect("MQTT", 2), {0x20, 0x02, 0x00, 0x01}},
      {"level 6", raw_connect("MQTT", 6), {0x20, 0x03, 0x00, 0x84, 0x00}},
      {"PINGREQ first", {0xC0, 0x00}, {}},
      {"empty id at 3.1",
       {0x10, 0x0E, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 0},
       {0x20, 0x02, 0x00, 0x02}},
      {"not a packet", {0x10, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
  };
  for (const Case& c : cases) {
    RawClient client(s.port);
    client.send(c.in);
    // One byte more than the expected answer is asked for, so a stray byte after the CONNACK, or
    // any byte where silence is due, makes the comparison fail.
    EXPECT_EQ(client.read_bytes(c.out.size() + 1), c.out) << c.label;
    EXPECT_TRUE(client.closed_within(2s)) << c.label;
  }
}

// A connection runs on threads that earlier connections left waiting, instead of starting (and
// then ending) threads of its own.
TEST(MqttSetup, AConnectionRunsOnThreadsEarlierOnesLeft) {
  BrokerServer s;
  s.start();
  // One whole life of a connection: login, a subscription, a DISCONNECT and the close. It returns
  // only once a worker is waiting again, otherwise the next cycle could find none free and start a
  // thread for good reason.
  auto cycle = [&](int i) {
    RawClient c(s.port);
    auto ack = c.connect(connect_of("reuse-" + std::to_string(i)));
    ASSERT_TRUE(ack && ack->code == 0);
    ASSERT_EQ(c.subscribe("t/" + std::to_string(i)), 1);
    c.send(codec::Disconnect{});
    EXPECT_TRUE(c.closed_within(2s));
    ASSERT_TRUE(s.idle());
    // The threads it ran on wait for the next one.
    ASSERT_TRUE(eventually([] { return connection_workers().idle() >= 1; }))
        << connection_workers().idle();
  };
  cycle(0);
  // The pool is shared by the whole process, so tests that ran before may have started threads
  // already. The count is therefore taken after the first cycle and compared, not checked against
  // a fixed number.
  const std::uint64_t started = connection_workers().threads_started();
  for (int i = 1; i <= 3; ++i) cycle(i);
  EXPECT_EQ(connection_workers().threads_started(), started);
}

// The server's end of a connection, found among this process's descriptors by its two addresses.
std::optional<int> server_end_of(int client_fd) {
  // `mine` is the client's own address and `theirs` the server's. The server's socket holds the
  // same two the other way round, which is what the scan below looks for.
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      ::getpeername(client_fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) {
    return std::nullopt;
  }
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == client_fd) continue;
    sockaddr_storage local{}, peer{};
    socklen_t c = sizeof local, d = sizeof peer;
    // Descriptors that are closed or are no sockets fail `getsockname` and are passed over. The
    // lengths are compared first, so `memcmp` covers the same number of bytes on both sides.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &c) != 0 || c != b ||
        std::memcmp(&local, &theirs, c) != 0) {
      continue;
    }
    // The local address alone is not enough, since a listening socket may have the same one. It
    // has no peer, so `getpeername` fails on it and only the accepted connection matches.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &d) == 0 && d == a &&
        std::memcmp(&peer, &mine, d) == 0) {
      return fd;
    }
  }
  return std::nullopt;
}

// Small control packets go out at once: the broker's answers never wait on Nagle's algorithm,
// whether the option was set on the connection or came from its listener.
TEST(MqttSetup, AcceptedConnectionsSendWithoutDelay) {
  BrokerServer s;
  s.start();
  RawClient c(s.port);
  auto ack = c.connect(connect_of("nodelay"));
  // The CONNACK proves that the listener has taken the connection. Before that, the server's
  // descriptor might not exist yet and the search would find nothing.
  ASSERT_TRUE(ack && ack->code == 0);
  auto server_fd = server_end_of(c.fd());
  ASSERT_TRUE(server_fd.has_value());
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(*server_fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  // The system promises only a nonzero value for an option that is on, so the check is not for 1.
  EXPECT_NE(on, 0);
  c.send(codec::Disconnect{});
  EXPECT_TRUE(c.closed_within(2s));
}

TEST(MqttSetup, ClientIdentifiers) {
  BrokerServer s;
  s.start();
  // With an empty client identifier at 5.0 the broker makes one up and must tell the client, which
  // could not resume the session otherwise. The three limits that follow are the ones the broker
  // holds a 5.0 client to, and later tests run up against each of them.
  RawClient v5(s.port);
  auto ack = v5.connect(connect_of(""));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->code, 0);
  ASSERT_TRUE(ack->props.assigned_client_id);
  EXPECT_TRUE(ack->props.assigned_client_id->starts_with("kvoril-"));
  EXPECT_EQ(ack->props.topic_alias_maximum, 64);
  EXPECT_EQ(ack->props.receive_maximum, 64);
  EXPECT_EQ(ack->props.maximum_packet_size, 1048576u);

  // The longest identifier accepted has 256 bytes; one of 257 is refused with 0x85.
  for (auto [len, code] : {std::pair{256, 0}, std::pair{257, 0x85}}) {
    RawClient c(s.port);
    auto a = c.connect(connect_of(std::string(len, 'x')));
    ASSERT_TRUE(a) << len;
    EXPECT_EQ(a->code, code) << len;
  }
  // Before 5.0 the CONNACK has no field for an assigned identifier. A client that asks to keep its
  // session without naming itself could never find it again, so it is refused with code 2.
  RawClient resume(s.port);
  resume.version = V311;
  auto a = resume.connect(connect_of("", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 2);
}

TEST(MqttSetup, MaximumPacketSizeIsNeverZero) {
  BrokerServer s;
  // The property is a 32-bit number and 1 << 32 is one more than it holds. Cut to its low 32 bits
  // the value would be 0, which the protocol forbids, so the largest value that fits, 4294967295,
  // has to be announced.
  s.start([](kvoril_config::Config& c) { c.mqtt.max_packet_bytes = 1ull << 32; });
  RawClient c(s.port);
  auto ack = c.connect(connect_of("big"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->props.maximum_packet_size, 4294967295u);
}

// Without login an anonymous client acts as the superuser, or as the anonymous role when one is
// set; with login required it is refused.
TEST(MqttSetup, AnonymousClients) {
  // Each case sets the configuration and names what must follow: the CONNACK code at both
  // versions, whether "a/b" may be subscribed, and the start-up line on stderr. "a role without
  // grants", for example, connects with code 0 at both versions and is then refused every topic
  // operation the loop below tries.
  struct Case {
    const char* label;
    bool allow;
    std::string role;
    std::optional<std::string> user;
    bool login_required;
    std::uint8_t v311_code, v5_code;
    bool can_subscribe;
    const char* logged;  // at start, "" for nothing
  } cases[] = {
      {"refused", false, "", std::nullopt, false, 5, 0x87, false, ""},
      {"no role: the superuser", true, "", std::nullopt, false, 0, 0, true,
       "mqtt: anonymous clients act as \"admin\"\n"},
      {"guest's grants", true, "guest", std::nullopt, false, 0, 0, true,
       "mqtt: anonymous clients act as \"guest\"\n"},
      {"a role without grants", true, "bare", std::nullopt, false, 0, 0, false,
       "mqtt: anonymous role \"bare\" holds no PUBLISH or SUBSCRIBE grant\n"},
      {"user name: superuser", false, "", "anyone", false, 0, 0, true, ""},
      {"login required", true, "", std::nullopt, true, 4, 0x86, false, ""},
  };
  for (const Case& k : cases) {
    // Each case needs a server of its own, since the accounts and the anonymous settings are given
    // at the start. The capture of stderr begins before that start, or its messages would be
    // missed.
    BrokerServer s;
    ::testing::internal::CaptureStderr();
    s.start(
        [&](kvoril_config::Config& c) {
          c.mqtt.allow_anonymous = k.allow;
          c.mqtt.anonymous_role = k.role;
        },
        k.login_required ? std::vector<std::pair<std::string, std::string>>{{"admin", "pw"}}
                         : std::vector<std::pair<std::string, std::string>>{});
    // The roles can only be created once the server runs. At the start itself the configured role
    // does not exist yet, which is why the check is called a second time below.
    for (std::string_view q : {"CREATE ROLE guest", "CREATE ROLE bare",
                               "GRANT SUBSCRIBE ON TOPIC 'a/#' TO guest",
                               "GRANT PUBLISH ON TOPIC 'a/#' TO guest"}) {
      ASSERT_EQ(s.sql(q), "") << q;
    }
    // Once the roles exist, the start-up check says the same as at a start.
    announce_anonymous(*s.ctx);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // An empty `logged` asks for the opposite check: no line about anonymous clients may appear at
    // all.
    if (*k.logged != 0) {
      EXPECT_NE(log.find(k.logged), std::string::npos) << k.label << "\n" << log;
    } else {
      EXPECT_EQ(log.find("mqtt: anonymous"), std::string::npos) << k.label << "\n" << log;
    }
    // `find` and `rfind` agree when the warning occurs once or not at all. One from the start,
    // before the role had its grants, is accepted; a second one from the repeated check is not.
    if (k.role == "guest") {
      EXPECT_EQ(log.find("mqtt: anonymous role"), log.rfind("mqtt: anonymous role"))
          << "warned again once the role held grants\n"
          << log;
    }
    for (auto v : {V311, V5}) {
      RawClient c(s.port);
      c.version = v;
      auto ack = c.connect(connect_of(std::string("anon-") + k.label, k.user));
      ASSERT_TRUE(ack) << k.label;
      EXPECT_EQ(ack->code, v == V5 ? k.v5_code : k.v311_code) << k.label;
      if (ack->code != 0) continue;
      // A SUBACK before 5.0 knows a single failure code, 0x80, while 5.0 can say "not authorized"
      // with 0x87.
      std::uint8_t refused = v == V5 ? 0x87 : 0x80;
      EXPECT_EQ(c.subscribe("a/b"), k.can_subscribe ? 1 : refused) << k.label;
      // The same client publishes to the topic it has just tried to subscribe, so one message
      // tests both directions: it comes back where the grants allow it, and otherwise only the
      // PUBACK tells.
      c.publish("a/b", "x", 1);
      if (k.can_subscribe) {
        auto echoed = c.next_of<codec::Publish>();
        ASSERT_TRUE(echoed) << k.label;
        EXPECT_EQ(text_of(echoed->payload), "x") << k.label;
        c.send(codec::Puback{*echoed->packet_id, 0, {}});
      } else {
        auto puback = c.next_of<codec::Puback>();
        ASSERT_TRUE(puback) << k.label;
        // A PUBACK before 5.0 has no reason field. The refused message is acknowledged like any
        // other and the client cannot tell, hence 0 instead of 0x87.
        EXPECT_EQ(puback->reason, v == V5 ? 0x87 : 0) << k.label;
      }
    }
  }
}

// The gate holds twice the limit per address, as for every endpoint.
TEST(MqttLogin, WrongPasswordAndTheFailedLoginGate) {
  // With a limit of 3 the gate lets six failures from one address through to the password check.
  // The seventh attempt has the right password and is still refused, with the same 0x86 as a wrong
  // one, so only the counters show which of the two happened.
  BrokerServer s;
  s.start([](kvoril_config::Config& c) { c.auth.failed_login_rate_limit = 3; },
          {{"admin", "root-pw"}, {"alice", "pw-a"}});
  auto failures = s.ctx->metrics().hot().login_failures().value();
  for (int i = 0; i < 6; ++i) {
    RawClient c(s.port);
    c.version = i == 0 ? V311 : V5;
    // The count is read anew for every attempt: each of the six must cost exactly one password
    // check, which shows that none of them was stopped by the gate.
    auto checks = s.ctx->auth().password_checks();
    auto ack = c.connect(connect_of("w" + std::to_string(i), "alice", "wrong"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, i == 0 ? 4 : 0x86);
    EXPECT_EQ(s.ctx->auth().password_checks(), checks + 1);
  }
  EXPECT_EQ(s.ctx->metrics().hot().login_failures().value(), failures + 6);
  // Nothing has been refused for its rate so far, so the count of 1 further down belongs to the
  // seventh attempt alone.
  EXPECT_EQ(s.metric("kvoril_auth_refused_total{endpoint=\"mqtt\",reason=\"rate_limited\"}"), 0u);
  auto checks = s.ctx->auth().password_checks();
  RawClient next(s.port);
  auto ack = next.connect(connect_of("w-next", "alice", "pw-a"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->code, 0x86);
  EXPECT_EQ(s.ctx->auth().password_checks(), checks) << "refused before the password check";
  EXPECT_EQ(s.metric("kvoril_auth_refused_total{endpoint=\"mqtt\",reason=\"rate_limited\"}"), 1u);
  // Another address is not held back, and a right password logs in.
  RawClient other(s.port, "127.0.4.1");
  EXPECT_EQ(other.connect(connect_of("w-other", "alice", "pw-a"))->code, 0);
}

// Once an account has failed ten times in a row and spent its burst, the right password from a
// new address is refused unchecked.
TEST(MqttLogin, SpentAccountBudgetRefusesTheLoginUnchecked) {
  BrokerServer s;
  // The account's budget comes back with time. With the clock standing still, the failures used up
  // below stay used up however slowly the test runs. The clock has to be in place before the
  // server starts.
  const auto frozen = std::chrono::steady_clock::now();
  s.monotonic = [frozen] { return frozen; };
  s.start({}, {{"admin", "root-pw"}, {"alice", "pw-a"}});
  for (std::uint8_t i = 1; i <= 20; ++i)  // ten free failures, then the burst
    ASSERT_TRUE(s.ctx->account_gate().begin("alice", admission::IpAddr::v4(10, 0, 0, i), 5));
  // Read after the budget is spent and before the login, so an unchanged count afterwards means
  // that the password was never looked at.
  const auto checks = s.ctx->auth().password_checks();
  RawClient c(s.port, "127.0.4.2");
  c.version = V5;
  auto ack = c.connect(connect_of("budget", "alice", "pw-a"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->code, 0x86);
  EXPECT_EQ(s.ctx->auth().password_checks(), checks);
  EXPECT_EQ(s.metric("kvoril_auth_refused_total{endpoint=\"mqtt\",reason=\"rate_limited\"}"), 1u);
  // The budget belongs to one account: another account logs in from another new address while
  // alice's is spent.
  RawClient admin(s.port, "127.0.4.3");
  EXPECT_EQ(admin.connect(connect_of("other", "admin", "root-pw"))->code, 0);
}

// Each case breaks one rule on a connection of its own and expects the matching reason in a
// DISCONNECT, then the close. Alias 65 is above the announced 64 and gives 0x94. Alias 3 is in
// range, but with an empty topic and no earlier use it stands for nothing, which gives 0x82. The
// payload of 300 bytes goes past the 200 configured here.
TEST(MqttLoop, ProtocolErrorsEndTheConnection) {
  BrokerServer s;
  s.start([](kvoril_config::Config& c) { c.mqtt.max_packet_bytes = 200; });
  struct Case {
    const char* label;
    std::function<void(RawClient&)> act;
    std::uint8_t reason;
  } cases[] = {
      {"$SYS publish", [](RawClient& c) { c.publish("$SYS/x", "x"); }, 0x90},
      {"too large", [](RawClient& c) { c.publish("t", std::string(300, 'x')); }, 0x95},
      {"alias 65",
       [](RawClient& c) {
         codec::Publish p;
         p.topic = "t";
         p.props.topic_alias = 65;
         c.send(p);
       },
       0x94},
      {"unset alias",
       [](RawClient& c) {
         codec::Publish p;
         p.props.topic_alias = 3;
         c.send(p);
       },
       0x82},
      {"second CONNECT",
       [](RawClient& c) { c.send(codec::Packet(codec::Box<codec::Connect>(connect_of("x")))); },
       0x82},
  };
  for (const Case& k : cases) {
    RawClient c(s.port);
    // The label is part of the client identifier, so no case takes over the session of the one
    // before, which would end a connection for another reason.
    ASSERT_EQ(c.connect(connect_of(std::string("e-") + k.label))->code, 0);
    k.act(c);
    auto d = c.next_of<codec::Disconnect>();
    ASSERT_TRUE(d) << k.label;
    EXPECT_EQ(d->reason, k.reason) << k.label;
    EXPECT_TRUE(c.closed_within(2s)) << k.label;
  }
  // Before 5.0 the same end is a silent close.
  RawClient old(s.port);
  // A 3.1.1 client cannot be sent a DISCONNECT with a reason, so the close is the only thing left
  // to check.
  old.version = V311;
  ASSERT_EQ(old.connect(connect_of("old"))->code, 0);
  old.publish("$SYS/x", "x");
  EXPECT_TRUE(old.closed_within(2s));
}

// The announced Maximum Packet Size counts the whole packet: header byte, length field and
// remaining length, for CONNECT as for any later packet. One case per length-field width.
TEST(MqttLoop, MaximumPacketSizeIsTheWholePacket) {
  BrokerServer s;
  s.start();
  // A packet of exactly `total` bytes: the padding is fitted until the encoding has that size.
  auto sized = [](auto make, std::size_t total) {
    // The first try pads with `total` bytes, which is too much by the size of the fixed parts, and
    // each round then corrects by the difference. For a PUBLISH of 100 bytes, a padding of 100
    // encodes to 108, so the next try uses 92 and fits. A further round is needed when the
    // correction also changes the width of a length field.
    std::size_t pad = total;
    for (int i = 0; i < 8; ++i) {
      Bytes b = testing::encoded(make(pad), V5);
      if (b.size() == total) return b;
      pad = pad + total - b.size();
    }
    // Some sizes cannot be reached, because the length field grows by a byte on the way. A
    // remaining length of 127 gives a packet of 129 bytes and one of 128 gives 131, so no packet
    // has 130. The rounds are bounded so that such a size fails the test instead of looping.
    ADD_FAILURE() << "no padding gives " << total << " bytes";
    return Bytes{};
  };
  auto publish_of = [](std::size_t pad) {
    codec::Publish p;
    p.topic = "t";
    p.qos = 1;
    p.packet_id = 1;
    p.payload = kvoril_storage::SharedBytes(Bytes(pad, 'x'));
    return codec::Packet(std::move(p));
  };
  int n = 0;
  // The remaining lengths near these limits take one, two, three and four bytes in the length
  // field: up to 127, 16,383 and 2,097,151 for the first three widths.
  for (std::uint64_t max : {100ull, 1000ull, 1048576ull, 3000000ull}) {
    // The limit is changed while the server runs. Connections made afterwards must follow it,
    // which the value announced in each CONNACK confirms before any size is tried.
    s.ctx->config_lock().write()->mqtt.max_packet_bytes = max;
    for (std::uint64_t total : {max - 1, max, max + 1}) {
      const std::string label = std::to_string(total) + " of " + std::to_string(max);
      RawClient c(s.port);
      auto ack = c.connect(connect_of("size-" + std::to_string(++n)));
      ASSERT_TRUE(ack) << label;
      ASSERT_EQ(ack->props.maximum_packet_size, max) << label;
      // Past the limit only the start is sent: the length field alone decides, and a body the
      // broker never reads would fill the socket.
      auto head_only = [&](Bytes b) {
        // 4096 bytes always include the fixed header with the whole length field, which is all the
        // broker needs to refuse the packet.
        if (total > max) b.resize(std::min<std::size_t>(b.size(), 4096));
        return b;
      };
      c.send(head_only(sized(publish_of, total)));
      auto reply = c.next();
      ASSERT_TRUE(reply) << label;
      // The limit itself is still allowed: of 99, 100 and 101 bytes at a limit of 100, only the
      // last is refused.
      if (total <= max) {
        EXPECT_TRUE(std::holds_alternative<codec::Puback>(*reply)) << label;
      } else {
        auto* d = std::get_if<codec::Disconnect>(&*reply);
        ASSERT_TRUE(d) << label;
        EXPECT_EQ(d->reason, 0x95) << label;
        EXPECT_TRUE(c.closed_within(2s)) << label;
      }
      // The CONNECT itself, padded in user properties (each string holds at most 65,535 bytes).
      RawClient first(s.port);
      auto connect_bytes = [&](std::size_t pad) {
        codec::Connect k = connect_of("first-" + std::to_string(n));
        k.version = V5;
        // A constant shift does no harm here, since the fitting above works on the difference
        // between the wanted and the encoded size and makes up for it.
        pad -= std::min<std::size_t>(pad, 40);
        // The longest packet needs about three million bytes of padding, which makes fifty
        // properties. Each property adds its own type byte and lengths, and the fitting takes
        // these into account too.
        for (std::size_t left = pad; left > 0;) {
          std::size_t take = std::min<std::size_t>(left, 60000);
          k.props.user_properties.emplace_back("p", std::string(take, 'p'));
          left -= take;
        }
        return codec::Packet(codec::Box<codec::Connect>(std::move(k)));
      };
      first.send(head_only(sized(connect_bytes, total)));
      if (total <= max) {
        EXPECT_TRUE(first.next_of<codec::Connack>()) << "CONNECT " << label;
      } else {
        // A CONNECT that is too long is checked only for the close, since no session exists yet
        // that a DISCONNECT could belong to.
        EXPECT_TRUE(first.closed_within(2s)) << "CONNECT " << label;
      }
    }
  }
}

// At 5.0 no more QoS 2 messages than the announced Receive Maximum may await their PUBREL; one
// more new identifier ends the connection unpublished, a repeat of a held one does not.
TEST(MqttLoop, ReceiveMaximumIsKept) {
  BrokerServer s;
  s.start();
  RawClient sub(s.port), pub(s.port), late(s.port);
  ASSERT_EQ(sub.connect(connect_of("rm-sub"))->code, 0);
  ASSERT_EQ(sub.subscribe("rm/#", 0), 0);
  auto ack = pub.connect(connect_of("rm-pub"));
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->props.receive_maximum, 64);
  // The client never answers the PUBRECs, so all 64 identifiers stay held and the announced
  // Receive Maximum is used up exactly.
  for (std::uint16_t id = 1; id <= 64; ++id) {
    pub.publish("rm/t", "m" + std::to_string(id), 2, id);
    auto rec = pub.next_of<codec::Pubrec>();
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->packet_id, id);
  }
  // A repeat of a held identifier, DUP set, is answered again and published once only.
  codec::Publish again;
  again.topic = "rm/t";
  again.payload = kvoril_storage::SharedBytes(Bytes{'m', '9'});
  again.qos = 2;
  again.packet_id = 9;
  again.dup = true;
  pub.send(again);
  auto rec = pub.next_of<codec::Pubrec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->packet_id, 9);
  // One released makes room for one more.
  pub.send(codec::Pubrel{3, 0, {}});
  ASSERT_TRUE(pub.next_of<codec::Pubcomp>());
  // Identifier 3 is free again, so 63 were held and 65 makes 64. The next new identifier, 66,
  // would be one too many and ends the connection with 0x93.
  pub.publish("rm/t", "m65", 2, 65);
  ASSERT_EQ(pub.next_of<codec::Pubrec>()->packet_id, 65);
  pub.publish("rm/t", "m66", 2, 66);
  auto d = pub.next_of<codec::Disconnect>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, 0x93);
  EXPECT_TRUE(pub.closed_within(2s));
  // Published after the refusal, so it comes after anything the refused one could have sent.
  ASSERT_EQ(late.connect(connect_of("rm-late"))->code, 0);
  late.publish("rm/end", "end");
  std::vector<std::string> got;
  for (;;) {
    auto p = sub.next_of<codec::Publish>();
    ASSERT_TRUE(p) << got.size();
    if (p->topic == "rm/end") break;
    got.push_back(text_of(p->payload));
  }
  // The 64 first messages and "m65" make 65. The repeated "m9" and the refused "m66" must not be
  // among them.
  EXPECT_EQ(got.size(), 65u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "m9"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "m66"), 0);
  // Before 5.0 nothing was announced and nothing is enforced.
  RawClient old(s.port);
  old.version = V311;
  ASSERT_EQ(old.connect(connect_of("rm-old"))->code, 0);
  // One more than the limit at 5.0, none of them released, and each still gets its PUBREC.
  for (std::uint16_t id = 1; id <= 65; ++id) {
    old.publish("rm/old", "x", 2, id);
    ASSERT_TRUE(old.next_of<codec::Pubrec>()) << id;
  }
}

TEST(MqttLoop, TopicAliasesAndQosFlows) {
  BrokerServer s;
  s.start();
  RawClient sub(s.port), pub(s.port);
  ASSERT_EQ(sub.connect(connect_of("sub"))->code, 0);
  ASSERT_EQ(sub.subscribe("a/#", 2), 2);
  ASSERT_EQ(pub.connect(connect_of("pub"))->code, 0);

  // The first PUBLISH carries topic and alias together and so sets the alias; the second has the
  // alias alone and must be routed to the same topic. 64 is the highest alias allowed.
  codec::Publish aliased;
  aliased.topic = "a/b";
  aliased.props.topic_alias = 64;
  aliased.payload = kvoril_storage::SharedBytes(Bytes{'1'});
  pub.send(aliased);
  aliased.topic.clear();
  aliased.payload = kvoril_storage::SharedBytes(Bytes{'2'});
  pub.send(aliased);
  for (const char* want : {"1", "2"}) {
    auto got = sub.next_of<codec::Publish>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "a/b");
    EXPECT_EQ(text_of(got->payload), want);
    // An alias belongs to the connection that set it. Passed on to the subscriber it would point
    // at nothing there, so deliveries carry the topic in full.
    EXPECT_FALSE(got->props.topic_alias);
  }

  pub.publish("nobody/here", "x", 1, 7);
  auto none = pub.next_of<codec::Puback>();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->packet_id, 7);
  // Nobody subscribes to this topic. The message is still acknowledged, and 0x10 tells a 5.0
  // publisher that it had no receiver.
  EXPECT_EQ(none->reason, 0x10);

  pub.publish("a/q2", "two", 2, 9);
  auto rec = pub.next_of<codec::Pubrec>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, 0);
  pub.publish("a/q2", "two", 2, 9);  // repeated before PUBREL: not routed again
  ASSERT_TRUE(pub.next_of<codec::Pubrec>());
  // The PUBREL ends the exchange and frees identifier 9. Only after it would another PUBLISH with
  // that identifier count as a new message.
  pub.send(codec::Pubrel{9, 0, {}});
  auto comp = pub.next_of<codec::Pubcomp>();
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->packet_id, 9);

  auto got = sub.next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->qos, 2);
  // The subscriber now plays the receiving side of QoS 2: its PUBREC brings a PUBREL, and its
  // PUBCOMP ends the exchange.
  sub.send(codec::Pubrec{*got->packet_id, 0, {}});
  auto rel = sub.next_of<codec::Pubrel>();
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->reason, 0);
  sub.send(codec::Pubcomp{*got->packet_id, 0, {}});
  EXPECT_FALSE(sub.next_of<codec::Publish>(300ms)) << "the repeat was routed";
  // A PUBREC for an identifier not in flight.
  sub.send(codec::Pubrec{4242, 0, {}});
  auto stray = sub.next_of<codec::Pubrel>();
  ASSERT_TRUE(stray);
  // The broker answers an unknown identifier instead of ignoring it, so a client whose state has
  // gone out of step can drop its own half. The reason 0x92 says that there was nothing to
  // release.
  EXPECT_EQ(stray->reason, 0x92);
}

// With three filters allowed per session, one client goes through the codes a SUBSCRIBE can get,
// when retained messages are sent, and the no-local option.
TEST(MqttSubscribe, CodesRetainHandlingAndNoLocal) {
  BrokerServer s;
  s.start([](kvoril_config::Config& c) { c.mqtt.max_subs_per_session = 3; });
  RawClient pub(s.port);
  ASSERT_EQ(pub.connect(connect_of("rpub"))->code, 0);
  pub.publish("r/1", "kept", 1, 1, true);
  ASSERT_TRUE(pub.next_of<codec::Puback>());

  RawClient c(s.port);
  ASSERT_EQ(c.connect(connect_of("rsub"))->code, 0);
  codec::Subscribe sub;
  sub.packet_id = 5;
  // One packet with three filters gets three codes in the same order. "a/#/b" is invalid, because
  // "#" may stand only at the end, and its 0x8F does not keep the other two from being granted.
  sub.filters = {{"a/#/b", {1}}, {"$share/g/s/+", {1}}, {"r/#", {2, false, false, 0}}};
  c.send(sub);
  auto ack = c.next_of<codec::Suback>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->codes, (std::vector<std::uint8_t>{0x8F, 1, 2}));
  auto kept = c.next_of<codec::Publish>();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retain);
  // The retained message was published at QoS 1 and the filter was granted 2; a delivery uses the
  // lower of the two.
  EXPECT_EQ(kept->qos, 1);
  EXPECT_EQ(text_of(kept->payload), "kept");
  c.send(codec::Puback{*kept->packet_id, 0, {}});

  // The client holds "r/#" already, so each SUBSCRIBE replaces it. Retain handling 0 sends the
  // retained message every time, 1 only when the subscription is new, and 2 not at all, so only
  // the first case delivers it again.
  struct Rh {
    std::uint8_t rh;
    bool again_sends;
  } rhs[] = {{0, true}, {1, false}, {2, false}};
  for (const Rh& r : rhs) {
    codec::SubOpts o{1, false, false, r.rh};
    EXPECT_EQ(c.subscribe("r/#", 1, o), 1) << int(r.rh);
    auto p = c.next_of<codec::Publish>(300ms);
    EXPECT_EQ(p.has_value(), r.again_sends) << int(r.rh);
    if (p) c.send(codec::Puback{*p->packet_id, 0, {}});
  }
  // The shared filter and "r/#" are held, so "x/one" is the third and "x/full" one too many. The
  // refused "a/#/b" took no place, and subscribing "r/#" again did not count twice.
  EXPECT_EQ(c.subscribe("x/one"), 1);
  EXPECT_EQ(c.subscribe("x/full"), 0x8F) << "three filters held already";

  codec::Unsubscribe un;
  un.packet_id = 8;
  // The second filter was never subscribed; its 0x11 reports that without spoiling the answer for
  // the first.
  un.filters = {"r/#", "never"};
  c.send(un);
  auto unack = c.next_of<codec::Unsuback>();
  ASSERT_TRUE(unack);
  EXPECT_EQ(unack->codes, (std::vector<std::uint8_t>{0, 0x11}));

  RawClient self(s.port);
  ASSERT_EQ(self.connect(connect_of("self"))->code, 0);
  // Both filters match the client's own message. No-local holds it back from "n/1" only, so
  // exactly one copy arrives, by way of "n/#".
  EXPECT_EQ(self.subscribe("n/1", 0, {0, true, false, 2}), 0);
  EXPECT_EQ(self.subscribe("n/#", 0, {0, false, false, 2}), 0);
  self.publish("n/1", "mine");
  auto own = self.next_of<codec::Publish>();
  ASSERT_TRUE(own) << "n/# has no no-local";
  EXPECT_FALSE(self.next_of<codec::Publish>(300ms));
}

TEST(MqttLoop, ReceiveMaximumBoundsTheWindow) {
  BrokerServer s;
  s.start();
  RawClient sub(s.port), pub(s.port);
  codec::Connect c = connect_of("slow");
  // The client allows two unacknowledged deliveries at a time. Of the five messages two arrive,
  // and every PUBACK then lets through just one more.
  c.props.receive_maximum = 2;
  ASSERT_EQ(sub.connect(std::move(c))->code, 0);
  ASSERT_EQ(sub.subscribe("w/#", 1), 1);
  ASSERT_EQ(pub.connect(connect_of("fast"))->code, 0);
  for (int i = 0; i < 5; ++i) pub.publish("w/" + std::to_string(i), "m", 1);
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto p = sub.next_of<codec::Publish>();
    ASSERT_TRUE(p);
    ids.push_back(*p->packet_id);
  }
  EXPECT_FALSE(sub.next_of<codec::Publish>(300ms)) << "a third delivery before any PUBACK";
  sub.send(codec::Puback{ids[0], 0, {}});
  auto third = sub.next_of<codec::Publish>();
  ASSERT_TRUE(third);
  // The next in order after "w/0" and "w/1", so the messages that had to wait kept their order.
  EXPECT_EQ(third->topic, "w/2");
  EXPECT_FALSE(sub.next_of<codec::Publish>(300ms));
}

// A QoS 1 publisher that runs ahead of a slower subscriber is acknowledged only as fast as the
// subscriber's outbox drains: it never gets far ahead, and nothing is lost or reordered.
TEST(MqttLoop, APublisherIsPacedByItsSubscriber) {
  constexpr std::size_t kWindow = 4;
  constexpr int kMessages = 200;
  BrokerServer s;
  s.start([](kvoril_config::Config& c) { c.mqtt.max_inflight = kWindow; });
  RawClient sub(s.port), pub(s.port);
  ASSERT_EQ(sub.connect(connect_of("sub"))->code, 0);
  ASSERT_EQ(sub.subscribe("p/#", 1), 1);
  ASSERT_EQ(pub.connect(connect_of("pub"))->code, 0);

  // `received` is the only value both threads use at the same time, hence the atomic. `acked` and
  // `most_ahead` belong to the publisher thread and are read only after the join.
  std::atomic<int> received{0};
  int most_ahead = 0;
  int acked = 0;
  std::thread publisher([&] {
    // All messages are sent before the first PUBACK is read, so nothing on the client's side slows
    // the publisher down. Any pacing has to come from the broker.
    for (int i = 0; i < kMessages; ++i) pub.publish("p/t", std::to_string(i), 1);
    while (acked < kMessages) {
      auto ack = pub.next_of<codec::Puback>(5s);
      if (!ack) break;
      ++acked;
      // Taken at each PUBACK: how many messages the broker has acknowledged beyond those the
      // subscriber has read by then.
      most_ahead = std::max(most_ahead, acked - received.load());
    }
  });
  std::deque<std::uint16_t> unacked;
  std::size_t widest = 0;
  for (int i = 0; i < kMessages; ++i) {
    auto p = sub.next_of<codec::Publish>(5s);
    ASSERT_TRUE(p) << "after " << i;
    EXPECT_EQ(text_of(p->payload), std::to_string(i));
    unacked.push_back(*p->packet_id);
    widest = std::max(widest, unacked.size());
    // Set before the PUBACKs below are sent, because these make room for more messages and so for
    // further acknowledgements to the publisher.
    received = i + 1;
    // The subscriber answers two at a time once its window is full, a little slower than the
    // publisher sends.
    if (unacked.size() == kWindow || i + 1 == kMessages) {
      std::this_thread::sleep_for(1ms);
      // With four messages open, the two oldest are acknowledged and two stay open. After the last
      // message nothing more will come to fill the window, so all the rest are acknowledged.
      while (unacked.size() > kWindow - 2 || (i + 1 == kMessages && !unacked.empty())) {
        sub.send(codec::Puback{unacked.front(), 0, {}});
        unacked.pop_front();
      }
    }
  }
  publisher.join();
  // Equality checks both sides: the broker never exceeded the window, and it did fill it, so the
  // pacing was really put to work.
  EXPECT_EQ(widest, kWindow);
  EXPECT_EQ(acked, kMessages);
  // What the publisher has had acknowledged and the subscriber not yet read waits in the outbox
  // (below kPaceHigh when acknowledged), the window and the writer's hand.
  EXPECT_LE(most_ahead, static_cast<int>(session::kPaceHigh + kWindow + 2));
  EXPECT_FALSE(sub.next_of<codec::Publish>(200ms));
}

// A QoS 0 publisher that runs far ahead of its subscriber is read only as fast as the
// subscriber's outbox drains: a burst many times the outbox reaches the subscriber whole and in
// order, where unpaced the outbox would overflow and drop most of it.
TEST(MqttLoop, AQos0PublisherIsPacedByItsSubscriber) {
  constexpr int kMessages = 3000;
  constexpr std::size_t kPayload = 16 * 1024;  // 48 MB in all, past any socket buffers
  BrokerServer s;
  s.start([](kvoril_config::Config& c) { c.mqtt.outbox_messages = 100; });
  RawClient sub(s.port), pub(s.port);
  // At 3.1.1 a PUBLISH has no property length, so at QoS 0 the payload starts a fixed five bytes
  // into the body: two for the topic length and three for "q/t". The parser below counts on that.
  sub.version = V311;
  ASSERT_EQ(sub.connect(connect_of("sub"))->code, 0);
  ASSERT_EQ(sub.subscribe("q/#", 0), 0);
  ASSERT_EQ(pub.connect(connect_of("pub"))->code, 0);
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string text = std::to_string(i);
      text.resize(kPayload, ' ');
      pub.publish("q/t", text, 0);
    }
  });
  // The subscriber reads 64 KiB a millisecond and parses the PUBLISH packets.
  std::vector<std::uint8_t> stream;
  std::size_t at = 0;
  int got = 0;
  bool in_order = true;
  // Lost messages would leave the count short for ever. The deadline turns that into a failed
  // check.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got < kMessages && std::chrono::steady_clock::now() < until) {
    std::uint8_t chunk[65536];
    pollfd p{sub.fd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(sub.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    stream.insert(stream.end(), chunk, chunk + n);
    while (true) {
      // Reads the length field, seven bits a byte with the lowest first, and leaves `i` on its
      // last byte. These packets have a remaining length of 16384 + 5 = 16389, sent as 0x85 0x80
      // 0x01: 5 + 0 + 1 * 16384.
      std::size_t len = 0, i = at + 1;
      for (int shift = 0; i < stream.size(); shift += 7, ++i) {
        len |= static_cast<std::size_t>(stream[i] & 0x7F) << shift;
        if ((stream[i] & 0x80) == 0) break;
      }
      // Either the length field or the body has not fully arrived, so the packet waits for the
      // next chunk. The first condition also guards the subtraction after it, which is unsigned
      // and would wrap if `i` were past the end.
      if (i >= stream.size() || stream.size() - (i + 1) < len) break;
      // Topic length 3 ("q/t"), then the payload that starts with the index.
      std::string payload(stream.begin() + static_cast<std::ptrdiff_t>(i + 1 + 5),
                          stream.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
      // The high four bits of the first byte must say PUBLISH, and the number before the padding
      // must be the next one expected. A lost, doubled or swapped message therefore clears the
      // flag for good.
      in_order = in_order && (stream[at] >> 4) == 3 &&
                 payload.substr(0, payload.find(' ')) == std::to_string(got);
      ++got;
      at = i + 1 + len;
    }
    // Packets already parsed are dropped once per chunk and the unfinished tail moves to the
    // front, so the buffer stays small although some 48 MB pass through it.
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
    std::this_thread::sleep_for(1ms);
  }
  publisher.join();
  EXPECT_EQ(got, kMessages);
  EXPECT_TRUE(in_order);
}

TEST(MqttLoop, WillHandOver) {
  BrokerServer s;
  s.start();
  RawClient watcher(s.port);
  ASSERT_EQ(watcher.connect(connect_of("watcher"))->code, 0);
  ASSERT_EQ(watcher.subscribe("will/#", 0), 0);
  struct Case {
    const char* label;
    std::optional<std::uint8_t> disconnect;  // none: the socket is simply closed
    bool fires;
  } cases[] = {{"closed", std::nullopt, true}, {"reason 0", 0x00, false}, {"reason 4", 0x04, true}};
  // A will is published when the connection ends without a DISCONNECT, and also after reason 4,
  // with which a client asks for it. A DISCONNECT with reason 0 discards it.
  for (const Case& k : cases) {
    RawClient c(s.port);
    codec::Connect connect = connect_of(std::string("w-") + k.label);
    connect.will =
        codec::Will{std::string("will/") + k.label, {}, kvoril_storage::SharedBytes(Bytes{'x'})};
    ASSERT_EQ(c.connect(std::move(connect))->code, 0);
    if (k.disconnect) c.send(codec::Disconnect{*k.disconnect, {}});
    c.close();
    // A will that is due gets up to three seconds; one that must not come is given 300 ms to show
    // itself.
    auto got = watcher.next_of<codec::Publish>(k.fires ? 3000ms : 300ms);
    EXPECT_EQ(got.has_value(), k.fires) << k.label;
    if (got) EXPECT_EQ(got->topic, std::string("will/") + k.label);
  }
}

// `insert` returns true when the identifier was held already, which marks a repeated message.
// `on_pubrel` returns whether there was one to release. The list comes out in ascending order
// whatever the order of insertion: 17 then 3 gives {3, 17}.
TEST(MqttLoop, InboundQos2Identifiers) {
  kvoril_mqtt::session_fsm::InboundQos2 in;
  EXPECT_FALSE(in.insert(17));
  EXPECT_FALSE(in.insert(3));
  EXPECT_TRUE(in.insert(17));
  EXPECT_EQ(in.list(), (std::vector<std::uint16_t>{3, 17}));
  EXPECT_FALSE(in.on_pubrel(9));
  EXPECT_TRUE(in.on_pubrel(3));
  EXPECT_EQ(in.list(), (std::vector<std::uint16_t>{17}));
}

// Two connections use one client identifier, and the newer one wins. The older is told 0x8E and
// closed, while its clean-up runs beside a live session of the same name.
TEST(MqttSetup, TakeOverEndsTheFirstWith0x8E) {
  BrokerServer s;
  s.start();
  RawClient first(s.port), second(s.port);
  ASSERT_EQ(first.connect(connect_of("same"))->code, 0);
  ASSERT_EQ(first.subscribe("t/#"), 1);
  ASSERT_EQ(second.connect(connect_of("same"))->code, 0);
  auto d = first.next_of<codec::Disconnect>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, 0x8E);
  EXPECT_TRUE(first.closed_within(2s));
  ASSERT_EQ(second.subscribe("t/#"), 1);
  RawClient pub(s.port);
  ASSERT_EQ(pub.connect(connect_of("p"))->code, 0);
  // The older connection has ended by now. Had its hand-over removed subscriptions by client
  // identifier alone, it would have taken the newer session's with it and nothing would arrive
  // here.
  pub.publish("t/1", "x");
  EXPECT_TRUE(second.next_of<codec::Publish>()) << "the first's end touched the newer session";
}

TEST(MqttAdmission, CapacityAndRate) {
  {
    BrokerServer s;
    // With no places at all, every connection is closed at the accept. The counter is polled,
    // since the client may see the close before the test can see the count.
    s.start([](kvoril_config::Config& c) { c.mqtt.max_connections = 0; });
    RawClient c(s.port);
    EXPECT_TRUE(c.closed_within(2s));
    EXPECT_TRUE(eventually(
        [&] { return s.metric("kvoril_mqtt_connect_total{outcome=\"over_capacity\"}") == 1; }));
  }
  BrokerServer s;
  // An address may use twice its rate in one burst: at 1 a second, two connections get in and the
  // third is closed. Another address has a bucket of its own.
  s.start([](kvoril_config::Config& c) { c.mqtt.connect_rate_limit = 1; });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port, "127.0.3.1"));
    ASSERT_EQ(held.back()->connect(connect_of("r" + std::to_string(i)))->code, 0);
  }
  RawClient third(s.port, "127.0.3.1");
  EXPECT_TRUE(third.closed_within(2s));
  EXPECT_EQ(s.metric("kvoril_mqtt_connect_total{outcome=\"rate_limited\"}"), 1u);
  RawClient other(s.port, "127.0.3.2");
  ASSERT_EQ(other.connect(connect_of("r-other"))->code, 0);
}

// Connections that never send a CONNECT, from one address or from many: the one address holds
// at most its pre-login share, the many fill the listener but each newcomer closes the oldest
// of them, so a client with the right password gets in at every probe. Clients that logged in
// count against neither the share nor the displacement.
TEST(MqttAdmission, PreLoginFloodsLeaveRoomForALogin) {
  // The flood has more than twice as many connections as the listener has places, so it is sure to
  // reach the limits whichever way it comes.
  constexpr std::uint64_t kCap = 64;
  constexpr std::size_t kFlood = 150;
  BrokerServer s;
  s.start([](kvoril_config::Config& c) { c.mqtt.max_connections = kCap; }, {{"admin", "s3cret"}});
  auto outcome = [&](std::string_view o) {
    return s.metric("kvoril_mqtt_connect_total{outcome=\"" + std::string(o) + "\"}");
  };
  // Connections taken, or turned away at once.
  auto decided = [&] {
    return outcome("accepted") + outcome("per_address") + outcome("over_capacity");
  };
  auto logs_in = [&](RawClient& c, const std::string& id) {
    auto ack = c.connect(connect_of(id, "admin", "s3cret"));
    return ack && ack->code == 0;
  };
  // More logged-in clients from one address than its pre-login share.
  const char* kHome = "127.0.5.1";
  std::vector<std::unique_ptr<RawClient>> members;
  // Each client logs in before the next one connects, so at most one of them at a time counts
  // against the share of its address.
  for (std::uint64_t i = 0; i < kPreLoginPerAddress + 4; ++i) {
    members.push_back(std::make_unique<RawClient>(s.port, kHome));
    ASSERT_TRUE(logs_in(*members.back(), "member" + std::to_string(i))) << i;
  }
  for (bool many : {false, true}) {
    // The counters run on through both rounds, so each round is judged by the difference from its
    // own start.
    const std::uint64_t before = decided();
    const std::uint64_t per_address = outcome("per_address");
    const std::uint64_t displaced = outcome("displaced");
    std::vector<kvoril_net::Socket> idle;
    for (std::size_t i = 0; i < kFlood; ++i) {
      std::uint32_t from = many ? kvoril_net::testing::flood_peer(i) : (127u << 24 | 2);
      idle.push_back(kvoril_net::testing::connect_loopback_from(from, s.port));
    }
    // The checks below need the outcome of every connection of the flood. Each is counted once as
    // accepted, over its address's share or over capacity.
    ASSERT_TRUE(eventually([&] { return decided() - before == kFlood; }, 10s)) << many;
    EXPECT_EQ(outcome("over_capacity"), 0u) << many;
    if (many) {
      // Only the places that the logged-in clients leave free can be filled without closing
      // anyone; every further connection must displace an older one. The count may be higher,
      // since connections of the first round can still hold places.
      EXPECT_GE(outcome("displaced") - displaced, kFlood - (kCap - members.size())) << many;
    } else {
      // From one address exactly the share gets in, and all the rest are turned away for that
      // reason.
      EXPECT_EQ(outcome("per_address") - per_address, kFlood - kPreLoginPerAddress);
    }
    for (int probe = 0; probe < 3; ++probe) {
      RawClient c(s.port);
      EXPECT_TRUE(logs_in(c, "probe")) << many << " " << probe;
    }
    // The logged-in clients were never closed to make room.
    for (auto& m : members) {
      // An answered PINGREQ shows that the connection is still served, which an open socket alone
      // would not.
      m->send(codec::Packet(codec::Pingreq{}));
      EXPECT_TRUE(m->next_of<codec::Pingresp>()) << many;
    }
  }
  // Their address still has its whole pre-login share.
  const std::uint64_t per_address = outcome("per_address");
  // Exactly the share of idle connections is opened from the members' own address, 127.0.5.1. If
  // the logged-in clients counted too, some of these would already be turned away and the counter
  // would rise by more than the one for `late`.
  std::vector<kvoril_net::Socket> idle;
  for (std::uint64_t i = 0; i < kPreLoginPerAddress; ++i)
    idle.push_back(
        kvoril_net::testing::connect_loopback_from((127u << 24) | (5u << 8) | 1, s.port));
  RawClient late(s.port, kHome);
  EXPECT_TRUE(late.closed_within(2s));
  EXPECT_EQ(outcome("per_address"), per_address + 1);
}

TEST(MqttAdmission, RateBucketRefills) {
  // At 2 a second the bucket holds 4: the first request and three more pass, the fifth does not.
  // Half a second brings back one, which the next request uses up at once.
  RateTable t;
  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(rate_admits(t, "a", now, 2));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate_admits(t, "a", now, 2));
  EXPECT_FALSE(rate_admits(t, "a", now, 2));
  EXPECT_TRUE(rate_admits(t, "a", now + 500ms, 2));
  EXPECT_FALSE(rate_admits(t, "a", now + 500ms, 2));
  EXPECT_FALSE(rate_admits(t, "a", now, 2)) << "a clock before the last refill adds nothing";
  // Together with "a" the table now has 4098 addresses. After 61 seconds without a request they
  // are all dropped when the next one arrives, so only "late" is left and the table cannot grow
  // without end.
  for (int i = 0; i < 4097; ++i) rate_admits(t, std::to_string(i), now, 2);
  rate_admits(t, "late", now + 61s, 2);
  EXPECT_EQ(t.size(), 1u) << "idle addresses trimmed";
}

// Roles x topics x directions with login required.
class MqttAccess : public ::testing::Test {
 protected:
  // Giving the admin account a password makes login required. The grants are uneven on purpose:
  // "nobody" has none, bob may only subscribe, and alice holds both directions on "a/#" but no
  // SELECT on table t.
  void SetUp() override {
    s.start({}, {{"admin", "root-pw"}});
    for (std::string_view q : {
             "CREATE USER nobody PASSWORD 'pw'",
             "CREATE USER alice PASSWORD 'pw'",
             "CREATE USER bob PASSWORD 'pw'",
             "GRANT SUBSCRIBE ON TOPIC 'a/#' TO alice",
             "GRANT PUBLISH ON TOPIC 'a/#' TO alice",
             "GRANT SUBSCRIBE ON TOPIC 'x/#' TO alice",
             "GRANT SUBSCRIBE ON TOPIC '$stream/#' TO alice",
             "GRANT SUBSCRIBE ON TOPIC 'a/#' TO bob",
             "CREATE TABLE t (PRIMARY KEY (id))",
         }) {
      // `sql` returns the error text, so an empty string means success. A failed grant would
      // otherwise look like a correct refusal in the tests below.
      ASSERT_EQ(s.sql(q), "") << q;
    }
    // The stream `s` of database default reads table t.
    auto db = s.ctx->backend().as_local()->lock().write();
    (*db)->catalog_mut().streams["s"] = kvoril_engine::catalog::StreamDef{.table = "t"};
  }
  std::unique_ptr<RawClient> login(std::string user, std::string client, ProtocolVersion v = V5,
                                   bool clean = true, std::uint8_t want = 0) {
    auto c = std::make_unique<RawClient>(s.port);
    c->version = v;
    codec::Connect connect = connect_of(std::move(client), user, "pw", clean);
    // At 5.0 a session without an expiry ends with its connection, even when Clean Start is 0.
    // Tests that go on with a stored session need this value; 3.1.1 has no such property.
    if (clean == false && v == V5) connect.props.session_expiry = 600;
    auto ack = c->connect(std::move(connect));
    // A refused client is returned as well, so that callers can check refusals through `want`. A
    // caller that ignores the result closes the connection at once.
    EXPECT_TRUE(ack && ack->code == want) << user;
    return c;
  }
  BrokerServer s;
};

TEST_F(MqttAccess, RoleWithoutGrantsGetsNothing) {
  auto denied = s.ctx->metrics().hot().authz_denied().value();
  for (auto v : {V5, V311}) {
    auto c = login("nobody", "n" + std::to_string(int(v)), v);
    std::uint8_t refused = v == V5 ? 0x87 : 0x80;
    // The wildcard over everything, a plain topic and the system topics: none is open without a
    // grant.
    for (const char* f : {"#", "a/b", "$SYS/#"}) EXPECT_EQ(c->subscribe(f), refused) << f;
    c->publish("a/b", "x", 1);
    auto ack = c->next_of<codec::Puback>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, v == V5 ? 0x87 : 0);
  }
  // Three subscriptions and one publish are refused per version: 4 * 2 = 8.
  EXPECT_EQ(s.ctx->metrics().hot().authz_denied().value(), denied + 8);
  // A will outside the (empty) publish grants is refused at CONNECT.
  RawClient w(s.port);
  codec::Connect c = connect_of("willer", "nobody", "pw");
  c.will = codec::Will{"a/w", {}, kvoril_storage::SharedBytes(Bytes{'x'}), false, 0};
  auto ack = w.connect(std::move(c));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->code, 0x87);
  // And nothing reaches its sessions.
  auto sub = login("alice", "asub");
  ASSERT_EQ(sub->subscribe("a/#"), 1);
  auto pub = login("nobody", "npub");
  // At QoS 0 the publisher gets no answer, so only the silence at alice's matching subscription
  // can show that the message was dropped.
  pub->publish("a/b", "x");
  EXPECT_FALSE(sub->next_of<codec::Publish>(300ms));
}

// A grant taken away reaches the live session at its next SUBSCRIBE, PUBLISH or delivery.
TEST_F(MqttAccess, RevokedGrantsReachLiveSessions) {
  for (std::string_view q : {"GRANT SUBSCRIBE ON TOPIC 'sensors/#' TO bob",
                             "GRANT PUBLISH ON TOPIC 'sensors/#' TO bob"}) {
    ASSERT_EQ(s.sql(q), "") << q;
  }
  // The session is persistent, so its subscriptions have rows in the store, and the revoke has to
  // remove these too.
  auto bob = login("bob", "bob-live", V5, false);
  ASSERT_EQ(bob->subscribe("sensors/#"), 1);
  ASSERT_EQ(bob->subscribe("a/#"), 1);
  auto admin = std::make_unique<RawClient>(s.port);
  ASSERT_EQ(admin->connect(connect_of("admin-pub", "admin", "root-pw"))->code, 0);
  admin->publish("sensors/1", "before");
  auto got = bob->next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(got->payload), "before");

  ASSERT_EQ(s.sql("REVOKE SUBSCRIBE ON TOPIC 'sensors/#' FROM bob"), "");
  // The forbidden message goes first and the allowed one after it. When "a/1" is the next to
  // arrive, "sensors/2" was held back and is not merely late.
  admin->publish("sensors/2", "after");
  admin->publish("a/1", "still granted");
  got = bob->next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "a/1") << "a message after the revoke reached bob";
  EXPECT_EQ(bob->subscribe("sensors/#"), 0x87);
  EXPECT_EQ(s.broker->subscribers("sensors/3"), 0u) << "the revoked subscription stayed";
  auto rows = store::exec(*s.ctx, "SELECT filter FROM subs WHERE client_id = 'bob-live'",
                          store::kReadConsistency);
  ASSERT_TRUE(rows);
  // The row left over is that of "a/#", which bob's other grant still covers.
  EXPECT_EQ(rows->rows.size(), 1u) << "the revoked subscription's row stayed";

  bob->publish("sensors/1", "x", 1);
  auto ack = bob->next_of<codec::Puback>();
  ASSERT_TRUE(ack);
  // Only the subscribe grant is gone, so bob may still publish here. The 0x10 says that the
  // message was accepted but nobody receives it; after the next revoke it turns into 0x87.
  EXPECT_EQ(ack->reason, 0x10);
  ASSERT_EQ(s.sql("REVOKE PUBLISH ON TOPIC 'sensors/#' FROM bob"), "");
  bob->publish("sensors/1", "x", 1);
  ack = bob->next_of<codec::Puback>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->reason, 0x87);
}

TEST_F(MqttAccess, GrantsByDirection) {
  auto alice = login("alice", "al");
  EXPECT_EQ(alice->subscribe("a/b"), 1);
  EXPECT_EQ(alice->subscribe("b"), 0x87);
  // A filter has to lie wholly within a grant. "#" would also match topics outside "a/#", so it is
  // refused although the two overlap.
  EXPECT_EQ(alice->subscribe("#"), 0x87);
  auto bob = login("bob", "bo");
  EXPECT_EQ(bob->subscribe("a/+"), 1);
  bob->publish("a/b", "from-bob", 1);
  EXPECT_EQ(bob->next_of<codec::Puback>()->reason, 0x87) << "bob may only subscribe";
  auto alice_pub = login("alice", "al-pub");
  alice_pub->publish("a/b", "hi", 1);
  EXPECT_EQ(alice_pub->next_of<codec::Puback>()->reason, 0);
  auto got = bob->next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(got->payload), "hi");
  // bob's refused message was sent before "hi". Had it been routed, alice would see "from-bob"
  // first.
  auto at_alice = alice->next_of<codec::Publish>();
  ASSERT_TRUE(at_alice);
  EXPECT_EQ(text_of(at_alice->payload), "hi") << "bob's refused publish was routed";
}

TEST_F(MqttAccess, StreamTopicsNeedSelectOnTheSourceTable) {
  auto alice = login("alice", "st");
  // The topic grant covers this filter, but it names one stream, whose source table alice may not
  // read, so it is refused at once. The wildcard on the next line names no single stream; it is
  // accepted, and each message is checked when it is delivered.
  EXPECT_EQ(alice->subscribe("$stream/default/s"), 0x87);
  EXPECT_EQ(alice->subscribe("$stream/#"), 1);
  EXPECT_EQ(alice->subscribe("$stream/default/unknown"), 0x87);
  // Publishes straight into the broker, so no client's publish grants come into play and only the
  // delivery side is tested.
  auto event = [&](const char* text) {
    s.broker->publish("$stream/default/s",
                      kvoril_storage::SharedBytes(Bytes(text, text + std::strlen(text))));
  };
  event("before");
  s.broker->publish("$stream/default/unknown", kvoril_storage::SharedBytes(Bytes{'u'}));
  EXPECT_FALSE(alice->next_of<codec::Publish>(300ms));
  // The grant reaches the subscription already held, without a new SUBSCRIBE. "before" is not
  // delivered late: it was dropped, not kept until access was given.
  ASSERT_EQ(s.sql("GRANT SELECT ON t TO alice"), "");
  event("after");
  auto got = alice->next_of<codec::Publish>();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(got->payload), "after");
  EXPECT_EQ(alice->subscribe("$stream/default/s"), 1);
  // The superuser gets even an unknown stream.
  auto root = std::make_unique<RawClient>(s.port);
  codec::Connect c = connect_of("root", "admin", std::nullopt);
  c.password = Bytes{'r', 'o', 'o', 't', '-', 'p', 'w'};
  ASSERT_EQ(root->connect(std::move(c))->code, 0);
  ASSERT_EQ(root->subscribe("$stream/#"), 1);
  s.broker->publish("$stream/default/unknown", kvoril_storage::SharedBytes(Bytes{'u'}));
  EXPECT_TRUE(root->next_of<codec::Publish>());
}

TEST_F(MqttAccess, TakeOverAcrossAccountsIsRefused) {
  auto a = login("alice", "shared-id", V5, false);
  ASSERT_EQ(a->subscribe("x/#"), 1);
  // Neither Clean Start nor the version lets another account have the identifier. At 3.1.1 the
  // same refusal reads 5 instead of 0x87.
  login("bob", "shared-id", V5, false, 0x87);
  login("bob", "shared-id", V311, true, 5);
  a->publish("a/still", "ok", 1);
  EXPECT_TRUE(a->next_of<codec::Puback>()) << "alice's session ended";
  a->send(codec::Disconnect{});
  ASSERT_TRUE(a->closed_within(2s));
  // The registry holds the live sessions. Once it is empty the session exists only in its stored
  // form, which is what the next login runs into.
  ASSERT_TRUE(eventually([&] { return s.broker->registry.lock()->empty(); }));
  login("bob", "shared-id", V5, false, 0x87);  // stored, not live

  // The grant is taken away while alice is offline, so no live session can react to it. The
  // subscription has to be checked when the session is taken up again.
  ASSERT_EQ(s.sql("REVOKE SUBSCRIBE ON TOPIC 'x/#' FROM alice"), "");
  auto again = login("alice", "shared-id", V5, false);
  auto pub = login("alice", "alice-pub");
  EXPECT_TRUE(eventually([&] { return s.broker->subscribers("x/1") == 0; }))
      << "the revoked subscription stayed";
}

TEST_F(MqttAccess, DriversRowLivesWithTheConnection) {
  // Reads the table as admin through SQL and puts each row on one line. The client's port differs
  // from run to run, so a loopback address is reduced to one word.
  auto rows = [&] {
    auto r =
        kvoril_server::testing::run(*s.ctx, "admin",
                                    "SELECT endpoint, auth_user, remote_addr FROM drivers");
    std::vector<std::string> out;
    if (auto* rs = std::get_if<kvoril_proto::message::Rows>(&r.body)) {
      for (const auto& row : rs->rows) {
        // The client's address as the listener took it, its port its own.
        const std::string remote = *row[2].get_string();
        out.push_back(*row[0].get_string() + "," + *row[1].get_string() + "," +
                      (remote.starts_with("127.0.0.1:") ? "loopback" : remote));
      }
    }
    return out;
  };
  auto alice = login("alice", "drv");
  // The row is written just after the CONNACK is queued.
  EXPECT_TRUE(
      eventually([&] { return rows() == std::vector<std::string>{"mqtt,alice,loopback"}; }));
  alice->send(codec::Disconnect{});
  ASSERT_TRUE(alice->closed_within(2s));
  // The client may see the close before the server has finished with the connection, so the table
  // is read only once the server is idle.
  EXPECT_TRUE(s.idle());
  EXPECT_TRUE(rows().empty());
}

TEST(MqttShutdown, ClosesSessionsWith0x8BAndWritesTheirRows) {
  BrokerServer s;
  s.start();
  RawClient keep(s.port), plain(s.port);
  codec::Connect c = connect_of("kept", "u", std::nullopt, false);
  c.props.session_expiry = 300;
  ASSERT_EQ(keep.connect(std::move(c))->code, 0);
  ASSERT_EQ(keep.subscribe("k/#"), 1);
  plain.version = V311;
  ASSERT_EQ(plain.connect(connect_of("plain"))->code, 0);
  prepare_shutdown(*s.ctx);
  // It returns only once the closed session's row is written, before the storage is flushed.
  auto rows = store::exec(*s.ctx, "SELECT client_id, disconnected_at, expiry_secs FROM sessions",
                          store::kReadConsistency);
  ASSERT_TRUE(rows) << rows.error();
  // Only "kept" leaves a row: "plain" asked for a clean 3.1.1 session, which ends with its
  // connection.
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(*rows->rows[0][0].get_string(), "kept");
  // A time of disconnection is what the 300 seconds of expiry count from, so the row must carry
  // one although the client never said goodbye.
  EXPECT_GT(*rows->rows[0][1].get_int(), 0);
  EXPECT_EQ(*rows->rows[0][2].get_int(), 300);
  // The DISCONNECT was sent during the shutdown and has been waiting in the client's socket since.
  auto d = keep.next_of<codec::Disconnect>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, 0x8B);
  EXPECT_TRUE(plain.closed_within(2s));
  auto subs = store::exec(*s.ctx, "SELECT filter, opts FROM subs", store::kReadConsistency);
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->rows.size(), 1u);
  // The options are stored as text and compared exactly, key order included. A subscription
  // identifier that was not given is written as null.
  EXPECT_EQ(*subs->rows[0][1].get_string(),
            "{\"no_local\":false,\"qos\":1,\"rap\":false,\"rh\":0,\"sub_id\":null}");
}

TEST(MqttSession, ResumeTakesUpQueuedMessagesAndCleanStartWipes) {
  BrokerServer s;
  s.start();
  // The same client each time, with an expiry that lets its session outlast the connection. Only
  // Clean Start differs: true wipes what is stored, false takes it up.
  auto persistent = [](bool clean) {
    codec::Connect c = connect_of("durable", "u", std::nullopt, clean);
    c.props.session_expiry = 300;
    return c;
  };
  {
    RawClient c(s.port);
    auto ack = c.connect(persistent(true));
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->session_present);
    ASSERT_EQ(c.subscribe("d/#", 1), 1);
    c.send(codec::Disconnect{});
    ASSERT_TRUE(c.closed_within(2s));
  }
  // The session is handed over after the loop ends, so the close alone does not prove that it is
  // offline. Published too early, the message would not test the offline queue.
  ASSERT_TRUE(s.idle());
  RawClient pub(s.port);
  ASSERT_EQ(pub.connect(connect_of("dpub"))->code, 0);
  pub.publish("d/1", "while away", 1);
  auto queued = pub.next_of<codec::Puback>();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->reason, 0) << "the offline queue counts as a receiver";
  pub.close();
  {
    RawClient c(s.port);
    auto ack = c.connect(persistent(false));
    ASSERT_TRUE(ack);
    // The flag tells the client that its subscriptions still exist. It does not subscribe again,
    // and the queued message arrives all the same.
    EXPECT_TRUE(ack->session_present);
    auto got = c.next_of<codec::Publish>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "d/1");
    EXPECT_EQ(text_of(got->payload), "while away");
    c.send(codec::Puback{*got->packet_id, 0, {}});
    c.send(codec::Disconnect{});
    ASSERT_TRUE(c.closed_within(2s));
  }
  ASSERT_TRUE(s.idle());
  RawClient clean(s.port);
  auto ack = clean.connect(persistent(true));
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->session_present);
  // The subscription has to go from both places, the broker's routing and the stored rows. A row
  // left behind could bring it back later.
  EXPECT_EQ(s.broker->subscribers("d/1"), 0u) << "clean start kept the subscription";
  auto subs = store::exec(*s.ctx, "SELECT filter FROM subs", store::kReadConsistency);
  ASSERT_TRUE(subs);
  EXPECT_TRUE(subs->rows.empty());
}

// A 5.0 client with Clean Start 0 resumes its session whatever its Session Expiry; without one
// the session ends with that connection.
TEST(MqttSession, ResumedWithoutExpiryEndsWithItsConnection) {
  BrokerServer s;
  s.start();
  // Returns the client together with the session-present flag. The expiry is left out entirely for
  // `nullopt`, which 5.0 treats as 0.
  auto connect = [&](bool clean, std::optional<std::uint32_t> expiry) {
    auto c = std::make_unique<RawClient>(s.port);
    codec::Connect packet = connect_of("res5", "u", std::nullopt, clean);
    packet.props.session_expiry = expiry;
    auto ack = c->connect(std::move(packet));
    EXPECT_TRUE(ack && ack->code == 0);
    return std::pair{std::move(c), ack && ack->session_present};
  };
  auto leave = [&](RawClient& c) {
    c.send(codec::Disconnect{});
    EXPECT_TRUE(c.closed_within(2s));
    EXPECT_TRUE(s.idle());
  };
  {
    // This first connection asks for ten minutes, so the session is there to be resumed after it
    // has gone.
    auto [c, present] = connect(true, 600);
    ASSERT_EQ(c->subscribe("res5/t", 1), 1);
    leave(*c);
  }
  RawClient pub(s.port);
  ASSERT_EQ(pub.connect(connect_of("res5-pub"))->code, 0);
  pub.publish("res5/t", "queued", 1);
  ASSERT_TRUE(pub.next_of<codec::Puback>());
  {
    // Resuming without an expiry still brings the subscription and the queue back, but replaces
    // the stored ten minutes: the session now lasts only as long as this connection.
    auto [c, present] = connect(false, std::nullopt);
    EXPECT_TRUE(present);
    auto got = c->next_of<codec::Publish>();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(got->payload), "queued");
    c->send(codec::Puback{*got->packet_id, 0, {}});
    // Live, the resumed session is not the expiry loop's to end.
    s.broker->expiry_turn(s.broker->now_ms() + 3'600'000);
    // The pass above ran with a time one hour ahead, far beyond any expiry of this session. The
    // message still arrives, so the subscription survived it.
    pub.publish("res5/t", "live", 1);
    got = c->next_of<codec::Publish>();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(got->payload), "live");
    c->send(codec::Puback{*got->packet_id, 0, {}});
    pub.close();
    leave(*c);
  }
  EXPECT_EQ(s.broker->subscribers("res5/t"), 0u);
  // The rows are looked up by client identifier, since the publisher of this test may have had
  // rows of its own.
  for (const char* table : {"sessions", "subs", "queue"}) {
    auto rows = store::exec(
        *s.ctx, std::string("SELECT client_id FROM ") + table + " WHERE client_id = 'res5'",
        store::kReadConsistency);
    ASSERT_TRUE(rows) << table;
    EXPECT_TRUE(rows->rows.empty()) << table << " rows outlived the session";
  }
  // Asking for an expiry again does not bring the old session back: it has ended, and this one is
  // new.
  auto [c, present] = connect(false, 600);
  EXPECT_FALSE(present);
}

// A session whose expiry has passed is ended at the CONNECT, before the expiry loop's next pass.
TEST(MqttSession, AnExpiredSessionIsNeverResumed) {
  BrokerServer s;
  // The server reads its time from this value, so the test can move it on without waiting. It is
  // set before the start and begins at the real time.
  s.clock_ms = std::make_shared<std::atomic<std::int64_t>>(wall_now_ms());
  s.start();
  auto connect = [&] {
    auto c = std::make_unique<RawClient>(s.port);
    codec::Connect packet = connect_of("exp3", "u", std::nullopt, false);
    packet.props.session_expiry = 3;
    auto ack = c->connect(std::move(packet));
    EXPECT_TRUE(ack && ack->code == 0);
    return std::pair{std::move(c), ack && ack->session_present};
  };
  {
    auto [c, present] = connect();
    ASSERT_EQ(c->subscribe("exp/t", 1), 1);
    c->send(codec::Disconnect{});
    ASSERT_TRUE(c->closed_within(2s));
  }
  ASSERT_TRUE(s.idle());
  const auto expired = s.metric("kvoril_mqtt_sessions_expired_total");
  // One millisecond past the expiry of three seconds.
  s.clock_ms->fetch_add(3'001);
  auto [c, present] = connect();
  EXPECT_FALSE(present);
  // The session was ended as an expired one and counted as such, not just quietly replaced by the
  // new connection.
  EXPECT_EQ(s.metric("kvoril_mqtt_sessions_expired_total"), expired + 1);
}

// One limit runs from the accept to a decoded CONNECT: a CONNECT arriving a byte at a time, over
// plain TCP, TLS or WebSocket, is closed at it without a CONNACK. With client TLS off the plain
// and WebSocket connections take another path to the limit.
void expect_connect_due_within_one_limit(bool with_tls) {
  kvoril_net::testing::CertDir certs;
  BrokerServer s;
  s.start([&](kvoril_config::Config& c) {
    if (!with_tls) return;
    c.encryption.client_tls = kvoril_config::ClientTlsMode::opportunistic;
    c.encryption.tls_cert_file = certs.path("cert.pem");
    c.encryption.tls_key_file = certs.path("key.pem");
  });
  // A short limit keeps the test quick, and it is less than the 1.7 seconds the slow CONNECT
  // takes. If each byte started the limit anew, the CONNECT would get through.
  s.broker->handshake_limit_ms = 1000;
  // The 17-byte 3.1.1 CONNECT of client "d00".
  const Bytes connect = {0x10, 0x0f, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0x3c, 0, 3, 'd', '0', '0'};
  using Clock = std::chrono::steady_clock;
  // Sends `bytes` one every 100 ms (1.7 s for the CONNECT); what came back and when it closed.
  auto drip = [](auto& send_one, const Bytes& bytes) {
    for (std::uint8_t b : bytes) {
      // A failed send means that the broker has closed the connection, so the rest of the bytes
      // are pointless.
      if (!send_one(b)) break;
      std::this_thread::sleep_for(100ms);
    }
  };
  // `answered` must end up false for every peer. A peer that could not even finish its TLS
  // handshake or upgrade sets it to true as well, so that such a failure is not taken for a
  // correct close.
  struct Outcome {
    Clock::duration took;
    bool answered;
  };
  // The peers run side by side, so the whole test takes little longer than the slowest of them.
  std::vector<std::future<Outcome>> peers;
  // Each from an address of its own: more than one address's share of connections that have not
  // logged in would be turned away at the accept.
  for (std::size_t i = 0; i < 20; ++i) {
    peers.push_back(std::async(std::launch::async, [&, i] {
      const auto start = Clock::now();
      auto sock = kvoril_net::testing::connect_loopback_from(kvoril_net::testing::flood_peer(i),
                                                             s.port);
      auto send_one = [&](std::uint8_t b) { return io::send_all(sock.fd(), Bytes{b}).has_value(); };
      drip(send_one, connect);
      Bytes back = testing::read_to_end(sock, 3s);
      return Outcome{Clock::now() - start, !back.empty()};
    }));
  }
  // TLS: a quick handshake, then the CONNECT a byte per record.
  if (with_tls) {
    peers.push_back(std::async(std::launch::async, [&] {
      const auto start = Clock::now();
      auto config = kvoril_net::client_config(kvoril_net::CaFile{certs.path("cert.pem")});
      auto stream = kvoril_net::connect_tls(kvoril_net::testing::connect_loopback(s.port), **config,
                                            "localhost");
      if (!stream) return Outcome{Clock::now() - start, true};
      auto send_one = [&](std::uint8_t b) {
        return kvoril_proto::frame::write_all(*stream, Bytes{b}).has_value();
      };
      drip(send_one, connect);
      std::uint8_t b = 0;
      bool answered = kvoril_proto::frame::read_exact(*stream, std::span(&b, 1)).has_value();
      return Outcome{Clock::now() - start, answered};
    }));
  }
  // WebSocket: the upgrade head thirty bytes at a time, then the CONNECT.
  peers.push_back(std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    auto sock = kvoril_net::testing::connect_loopback(s.port);
    const std::string head =
        "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: mqtt\r\n\r\n";
    auto send_raw = [&](const Bytes& b) { return io::send_all(sock.fd(), b).has_value(); };
    // The 174 bytes go out in six parts with 20 ms after each, about 120 ms in all. That uses up
    // some of the limit but leaves time for the upgrade to succeed.
    for (std::size_t i = 0; i < head.size(); i += 30) {
      std::string part = head.substr(i, 30);
      if (!send_raw(Bytes(part.begin(), part.end()))) break;
      std::this_thread::sleep_for(20ms);
    }
    // The upgrade answer first, so that any later input is a CONNACK or the close.
    std::string answer;
    // Reads a byte at a time and stops at the blank line, so nothing the broker sends after the
    // upgrade answer is swallowed here.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char c = 0;
      if (::recv(sock.fd(), &c, 1, 0) != 1) break;
      answer += c;
    }
    const bool upgraded = answer.starts_with("HTTP/1.1 101");
    // The CONNECT in one frame, a byte every 500 ms: a read gathering a frame's header waits out
    // each gap, however little of the limit is left. A wait ends early once the broker answers.
    for (std::uint8_t b : testing::client_frame(2, connect)) {
      if (!send_raw(Bytes{b})) break;
      pollfd p{sock.fd(), POLLIN, 0};
      // Any input or a close ends the wait, so the moment the broker gives up is measured closely
      // and not rounded up to the next half second.
      if (::poll(&p, 1, 500) != 0) break;
    }
    Bytes back = testing::read_to_end(sock, 3s);
    // A CONNACK would come as a final binary frame, 0x82, then a length byte, then the packet type
    // 0x20. Other input, such as a WebSocket close frame, does not count as an answer.
    const bool answered = !upgraded || (back.size() > 2 && back[0] == 0x82 && back[2] == 0x20);
    return Outcome{Clock::now() - start, answered};
  }));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Outcome o = peers[i].get();
    EXPECT_FALSE(o.answered) << "peer " << i << " got a CONNACK";
    // The lower bound shows that the limit closed the connection and not some earlier error. The
    // upper one is the time the dripped CONNECT needs to arrive whole.
    EXPECT_GE(o.took, 900ms) << "peer " << i;
    EXPECT_LT(o.took, 1700ms) << "peer " << i << " was not closed at the limit";
  }
}

TEST(MqttSetup, TheConnectIsDueWithinOneLimitFromTheAccept) {
  for (bool with_tls : {true, false}) {
    SCOPED_TRACE(with_tls ? "client TLS on" : "client TLS off");
    expect_connect_due_within_one_limit(with_tls);
  }
}

TEST(MqttLoop, KeepAliveTimeout) {
  BrokerServer s;
  s.start();
  RawClient c(s.port);
  codec::Connect connect = connect_of("sleepy");
  // The protocol allows a client one and a half times its keep-alive, so with one second the end
  // is due after 1.5 seconds of silence.
  connect.keep_alive = 1;
  ASSERT_EQ(c.connect(std::move(connect))->code, 0);
  auto started = std::chrono::steady_clock::now();
  auto d = c.next_of<codec::Disconnect>(5000ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, 0x8D);
  // The clock starts when the client has read its CONNACK, which may be a little after the broker
  // began to count, hence 1400 ms and not 1500.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
}

TEST(MqttStart, AnnouncesListenersAndRefusesASecondStart) {
  kvoril_net::testing::CertDir certs;
  struct Case {
    bool tls;
  } cases[] = {{false}, {true}};
  for (const Case& k : cases) {
    BrokerServer s;
    // The ports are picked in advance, because the exact lines in the log are compared and contain
    // them.
    const std::uint16_t port = kvoril_server::testing::free_port();
    const std::uint16_t tls_port = kvoril_server::testing::free_port();
    ::testing::internal::CaptureStderr();
    s.start(
        [&](kvoril_config::Config& c) {
          c.mqtt.port = port;
          c.mqtt.tls_port = tls_port;
          if (k.tls) {
            c.encryption.client_tls = kvoril_config::ClientTlsMode::opportunistic;
            c.encryption.tls_cert_file = certs.path("cert.pem");
            c.encryption.tls_key_file = certs.path("key.pem");
          }
        },
        {}, true);
    // The endpoint is running already, so this second start must fail with a message and leave the
    // first one alone. The connection at the end shows that it still serves.
    spawn_if_enabled(s.ctx);
    std::string log = ::testing::internal::GetCapturedStderr();
    const std::string plain =
        "kvoril MQTT endpoint listening on 127.0.0.1:" + std::to_string(port) + "\n";
    const std::string secure =
        "kvoril MQTT endpoint listening on 127.0.0.1:" + std::to_string(tls_port) + " (TLS)\n";
    const auto at_plain = log.find(plain), at_secure = log.find(secure);
    const auto at_second = log.find("mqtt: failed to start: " + std::string(kAlreadyStarted));
    EXPECT_NE(at_plain, std::string::npos) << log;
    // With client TLS off the second listener must not be announced even though its port is
    // configured.
    EXPECT_EQ(at_secure != std::string::npos, k.tls) << log;
    if (k.tls) EXPECT_LT(at_plain, at_secure);
    EXPECT_NE(at_second, std::string::npos) << log;
    RawClient c(port);
    EXPECT_EQ(c.connect(connect_of("hello"))->code, 0);
  }
  // A server with an untouched configuration is reachable only from its own machine, on the usual
  // MQTT port.
  kvoril_config::Config defaults;
  EXPECT_EQ(defaults.server.bind_addr, "127.0.0.1");
  EXPECT_EQ(defaults.mqtt.port, 1883);
}

TEST(MqttStart, ExposureWithoutClientAuthenticationIsRefused) {
  // Only a configuration is checked here and no server runs. The endpoint is enabled on all
  // interfaces while nothing makes clients log in, and the error has to name the address that was
  // refused.
  kvoril_config::Config c;
  c.mqtt.enabled = true;
  c.server.bind_addr = "0.0.0.0";
  auto ok = startup::check_exposure(c);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().starts_with("refusing to listen on 0.0.0.0")) << ok.error();
}

}  // namespace
}  // namespace kvoril_server::mqtt
