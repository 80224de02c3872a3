#pragma once
// Test fixtures of the running broker: a server context with its MQTT listeners on loopback,
// raw MQTT clients, and the wait for connection threads to end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_mqtt/codec.h"
#include "kvoril_net/stream.h"
#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/io.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/mqtt/start.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::mqtt::testing {

namespace codec = kvoril_mqtt::codec;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using codec::ProtocolVersion;

inline Bytes encoded(const codec::Packet& p, ProtocolVersion v) {
  Bytes out;
  codec::encode(p, v, out);
  return out;
}

// A client on a raw socket: packets in, packets out.
class RawClient {
 public:
  // `source`: the local address to bind, for tests that need distinct peer addresses.
  explicit RawClient(std::uint16_t port, const char* source = nullptr) {
    sock_ = kvoril_net::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      (void)::bind(sock_.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(sock_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool connected() const { return connected_; }
  void send(const Bytes& bytes) { (void)io::send_all(sock_.fd(), bytes); }
  void send(const codec::Packet& p) { send(encoded(p, version)); }

  // Up to `n` bytes arriving within `limit`; fewer when the peer closes.
  Bytes read_bytes(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    Bytes out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[1];
      ssize_t got = ::recv(sock_.fd(), buf, 1, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.push_back(buf[0]);
    }
    return out;
  }

  // The next whole packet decoded for `version`; none on close or time-out.
  std::optional<codec::Packet> next(std::chrono::milliseconds limit = 3000ms) {
    Bytes head = read_bytes(1, limit);
    if (head.empty()) return std::nullopt;
    std::uint32_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      Bytes b = read_bytes(1, limit);
      if (b.empty()) return std::nullopt;
      len |= static_cast<std::uint32_t>(b[0] & 0x7F) << shift;
      if ((b[0] & 0x80) == 0) break;
    }
    Bytes body = read_bytes(len, limit);
    if (body.size() != len) return std::nullopt;
    auto p = codec::decode(head[0], codec::body_of(body), version);
    if (!p) return std::nullopt;
    return std::move(*p);
  }

  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto p = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!p) return std::nullopt;
      if (auto* t = std::get_if<T>(&*p)) return std::move(*t);
    }
    return std::nullopt;
  }

  // True when the server closed the connection within `limit` (any bytes before it are dropped).
  bool closed_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) read_bytes(4096, 100ms);
    return closed_;
  }

  // CONNECT and its CONNACK.
  std::optional<codec::Connack> connect(codec::Connect c) {
    c.version = version;
    send(codec::Packet(codec::Box<codec::Connect>(std::move(c))));
    return next_of<codec::Connack>();
  }

  // SUBSCRIBE one filter and read its SUBACK code.
  std::optional<std::uint8_t> subscribe(std::string filter, std::uint8_t qos = 1,
                                        codec::SubOpts opts = {}) {
    opts.qos = qos;
    codec::Subscribe s;
    s.packet_id = ++next_id_;
    s.filters.emplace_back(std::move(filter), opts);
    send(s);
    auto ack = next_of<codec::Suback>();
    if (!ack || ack->codes.size() != 1) return std::nullopt;
    return ack->codes[0];
  }

  void publish(std::string topic, std::string payload, std::uint8_t qos = 0,
               std::optional<std::uint16_t> id = std::nullopt, bool retain = false) {
    codec::Publish p;
    p.topic = std::move(topic);
    p.payload = kvoril_storage::SharedBytes(Bytes(payload.begin(), payload.end()));
    p.qos = qos;
    if (qos > 0) p.packet_id = id ? *id : ++next_id_;
    p.retain = retain;
    send(p);
  }

  void close() { sock_ = kvoril_net::Socket(); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    (void)::setsockopt(sock_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  int fd() const { return sock_.fd(); }

  ProtocolVersion version = ProtocolVersion::V5;

 private:
  kvoril_net::Socket sock_;
  bool connected_ = false;
  bool closed_ = false;
  std::uint16_t next_id_ = 0;
};

// With a user name by default: without login such a client acts as the superuser.
inline codec::Connect connect_of(std::string client, std::optional<std::string> user = "u",
                                 std::optional<std::string> password = {}, bool clean = true) {
  codec::Connect c;
  c.client_id = std::move(client);
  c.username = std::move(user);
  if (password) c.password = Bytes(password->begin(), password->end());
  c.clean_start = clean;
  c.keep_alive = 30;
  return c;
}

inline std::string text_of(const kvoril_storage::SharedBytes& b) {
  auto s = b.as_bytes();
  return std::string(s.begin(), s.end());
}

// A context whose broker listens on ephemeral loopback ports.
struct BrokerServer {
  kvoril_server::testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
  std::shared_ptr<Broker> broker;
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  admission::MonotonicClock monotonic;  // the context's clock; empty: the steady clock

  // `users`: (name, password) start-up accounts, each its own role; any makes login required.
  // `announce`: through spawn_if_enabled on the configured ports, as the server starts it.
  void start(std::function<void(kvoril_config::Config&)> tweak = {},
             std::vector<std::pair<std::string, std::string>> users = {}, bool announce = false) {
    lock_order::checks_enabled() = true;
    violations_before = lock_order::violations().load();
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = users.empty() ? authn::AuthState::disabled(authn::DecoyKey{})
                              : authn::AuthState::required(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    for (const auto& [u, pw] : users) ASSERT_TRUE(auth->add_user(u, pw, u));
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    options.config.server.data_dir = (dir.path / "data").string();
    options.config.mqtt.enabled = true;
    options.config.mqtt.allow_anonymous = true;
    options.config.mqtt.connect_rate_limit = 0;
    if (tweak) tweak(options.config);
    options.clock = monotonic;
    ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                            std::move(*auth), std::move(options));
    if (announce) {
      spawn_if_enabled(ctx);
      broker = Broker::of(*ctx);
      port = ctx->config_snapshot().mqtt.port;
      tls_port = ctx->config_snapshot().mqtt.tls_port;
      return;
    }
    WallClock clock;
    if (clock_ms) clock = [ms = clock_ms] { return ms->load(); };
    auto opened = spawn_listeners(ctx, "127.0.0.1", 0, 0, std::move(clock));
    ASSERT_TRUE(opened) << opened.error();
    port = (*opened)[0].addr.port;
    if (opened->size() > 1) tls_port = (*opened)[1].addr.port;
    broker = Broker::of(*ctx);
    ASSERT_NE(broker, nullptr);
  }

  // Runs SQL as the superuser; the error text, or "".
  std::string sql(std::string_view text) {
    auto r = kvoril_server::testing::run(*ctx, "admin", text);
    if (auto* e = std::get_if<kvoril_proto::message::Error>(&r.body)) return e->message;
    return "";
  }

  std::uint64_t metric(std::string_view name) { return ctx->metrics().get(name); }

  // Every connection thread has ended (bounded): nothing of a test outlives it.
  bool idle(std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (broker && broker->live_conns.load() > 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  ~BrokerServer() {
    EXPECT_TRUE(idle()) << "connection threads still running";
    EXPECT_EQ(lock_order::violations().load(), violations_before) << "broker locks out of order";
  }

  std::uint64_t violations_before = 0;
  // Set before start: the broker's wall clock in milliseconds, for tests that move it.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms;
};

// Waits until `cond` holds (bounded).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace kvoril_server::mqtt::testing
