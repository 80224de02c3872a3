#include "kvoril_cluster/internode/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/transport/message_frame.h"
#include "kvoril_net/testing.h"
#include "kvoril_proto/frame.h"
#include "kvoril_storage/compress.h"

namespace kvoril_cluster::internode {
namespace {

using transport::Authenticator;
using transport::PeerRole;
namespace frame = kvoril_proto::frame;

// A free loopback port: bound, read and released (the listener binds it right after).
std::uint16_t free_port() { return base::testing::quiet_port(); }

// Answers Ping with Pong and everything else with Ack, and records what it applied.
class FakeHost : public InternodeHost {
 public:
  FakeHost(Authenticator auth, std::uint64_t anti_entropy = 60, bool seeds = true)
      : auth_(std::move(auth)),
        address_("127.0.0.1:" + std::to_string(free_port())),
        anti_entropy_(anti_entropy),
        seeds_(seeds) {}

  const Authenticator& authenticator() const override { return auth_; }
  std::string internode_addr() const override { return address_; }
  bool seed_contact_enabled() const override { return seeds_; }
  std::uint64_t anti_entropy_interval_secs() const override { return anti_entropy_; }
  Response apply_local(const Request& request, PeerRole role) override {
    std::lock_guard lock(mu_);
    applied_.push_back(request.opcode());
    roles_.push_back(role);
    if (std::holds_alternative<Request::Ping>(request.kind)) return Response::Pong{};
    return Response::Ack{};
  }
  void run_service(ServiceThread which) override {
    std::lock_guard lock(mu_);
    services_.push_back(which);
    cv_.notify_all();
  }
  std::optional<ClockStamp> clock_stamp() override {
    std::lock_guard lock(mu_);
    return clock_;
  }
  void observe_clock(const ClockStamp& theirs) override {
    std::lock_guard lock(mu_);
    observed_.push_back(theirs);
  }
  void set_clock(std::optional<ClockStamp> c) {
    std::lock_guard lock(mu_);
    clock_ = c;
  }
  std::vector<ClockStamp> observed() {
    std::lock_guard lock(mu_);
    return observed_;
  }

  std::vector<ServiceThread> services_after(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return services_.size() >= count; });
    return services_;
  }
  std::vector<std::uint8_t> applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  std::vector<PeerRole> roles() {
    std::lock_guard lock(mu_);
    return roles_;
  }

 private:
  Authenticator auth_;
  std::string address_;
  std::uint64_t anti_entropy_;
  bool seeds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> applied_;
  std::vector<PeerRole> roles_;
  std::vector<ServiceThread> services_;
  std::optional<ClockStamp> clock_;
  std::vector<ClockStamp> observed_;
};

std::shared_ptr<FakeHost> serving(Authenticator auth, std::uint64_t anti_entropy = 60,
                                  bool seeds = true, ListenerLimits limits = {}) {
  auto host = std::make_shared<FakeHost>(std::move(auth), anti_entropy, seeds);
  auto served = serve_internode(host, limits);
  if (!served) throw std::runtime_error(served.error().message);
  return host;
}

using Bytes = std::vector<std::uint8_t>;

TEST(ListenerTest, MalformedRequestsAreAnsweredAndTheConnectionServesOn) {
  namespace compress = kvoril_storage::compress;
  auto host = serving(Authenticator::none());
  auto conn = Authenticator::none().connect(host->internode_addr());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  const Bytes ping = Request(Request::Ping{}).encode();
  const Bytes brotli = compress::compress(compress::kCodecBrotli, ping);
  Bytes brotli_frame = {2, static_cast<std::uint8_t>(ping.size()), 0, 0, 0};
  brotli_frame.insert(brotli_frame.end(), brotli.begin(), brotli.end());
  struct Case {
    const char* name;
    Bytes payload;
    Response want;
  };
  const std::vector<Case> cases = {
      {"codec 3",
       {3, Request::Ping::kOp},
       Response::Err{"malformed internode message: unknown wire codec"}},
      {"empty", {}, Response::Err{"malformed internode message: empty frame"}},
      {"short compressed",
       {1, 0, 0},
       Response::Err{"malformed internode message: short compressed frame"}},
      {"bad block",
       {1, 9, 0, 0, 0, 0xff},
       Response::Err{"malformed internode message: decompress"}},
      {"unknown opcode",
       {0, 250},
       Response::Err{"malformed internode message: unknown request op"}},
      {"brotli ping", brotli_frame, Response::Pong{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(frame::write_frame(conn->io(), c.payload).has_value());
    auto got = transport::conn_recv_response(*conn);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want) << got->debug_string();
    auto pong = Pool::roundtrip(*conn, Request::Ping{});
    ASSERT_TRUE(pong.has_value()) << pong.error().message;
    EXPECT_EQ(*pong, Response(Response::Pong{}));
  }
  EXPECT_EQ(host->applied(), Bytes(cases.size() + 1, Request::Ping::kOp));
}

// Everything the listener sends until it closes, with a bound on the wait.
Bytes drain(int fd) {
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.insert(got.end(), buf, buf + n);
  }
  ADD_FAILURE() << "the listener kept the connection open";
  return got;
}

TEST(ListenerTest, AnUnauthenticatedPeerIsNeverServed) {
  kvoril_net::testing::CertDir certs;  // self-signed: its own CA
  auto cert =
      Authenticator::cert(certs.path("cert.pem"), certs.path("key.pem"), certs.path("cert.pem"));
  ASSERT_TRUE(cert.has_value()) << cert.error();
  struct Case {
    const char* name;
    Authenticator auth;
    std::optional<std::size_t> bytes_before_close;  // what the handshake itself sends
  };
  std::vector<Case> cases;
  cases.push_back({"token", Authenticator::token({'k'}), 36});
  cases.push_back({"cert", std::move(*cert), std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = serving(std::move(c.auth));
    const auto port = static_cast<std::uint16_t>(
        std::stoi(host->internode_addr().substr(host->internode_addr().rfind(':') + 1)));
    transport::Stream raw = transport::Stream::plain(kvoril_net::testing::connect_loopback(port));
    transport::Conn conn(std::move(raw));
    const Request put = Request::Put{"t", {1}, {2}, {}};
    ASSERT_TRUE(transport::write_message_frame(conn, put).has_value());
    // A token acceptor refuses the first frame on its header alone and closes, so the second
    // write may already meet a reset; either way nothing may be served.
    (void)transport::write_message_frame(conn, put);
    const Bytes got = drain(conn.fd());
    if (c.bytes_before_close) {
      // At most the handshake's own challenge: closing on unread input sends a reset, which can
      // drop even that before it is read.
      EXPECT_LE(got.size(), *c.bytes_before_close);
    }
    EXPECT_TRUE(host->applied().empty());
  }
}

TEST(ListenerTest, TheDispatcherLearnsTheRoleOfTheCredential) {
  auto host = serving(Authenticator::token({'m'}, Bytes{'w'}));
  for (const Bytes& secret : {Bytes{'m'}, Bytes{'w'}}) {
    auto conn = Authenticator::token(secret).connect(host->internode_addr());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(Pool::roundtrip(*conn, Request::Ping{}).has_value());
    // The server closes its side only after releasing its thread's OpenSSL state; waiting for
    // that close keeps the test from ending while the state is still held.
    ::shutdown(conn->fd(), SHUT_WR);
    EXPECT_TRUE(drain(conn->fd()).empty());
  }
  EXPECT_EQ(host->roles(), (std::vector<PeerRole>{PeerRole::Member, PeerRole::Witness}));
}

// Both directions carry the sender's clock after the message: the serving member observes the
// caller's before it applies the request, and the pool hands the answer's on with the caller's
// wall clock at send and receipt. A member that sends none (an older one) leaves nothing to hear,
// and the messages themselves decode as before, trailer or not.
TEST(ListenerTest, RequestsAndAnswersCarryTheSendersClock) {
  auto host = serving(Authenticator::none());
  const ClockStamp theirs{{1'900'000'000'000, 7}, 1'900'000'000'123};
  const ClockStamp mine{{1'800'000'000'000, 3}, 1'800'000'000'456};
  struct Heard {
    std::string peer;
    ClockStamp clock;
    std::uint64_t sent = 0, received = 0;
  };
  std::vector<Heard> heard;
  Pool pool(std::make_shared<const Authenticator>(Authenticator::none()));
  pool.set_clock(ClockHooks{[&] { return mine; },
                            [&](const std::string& peer, const ClockStamp& c, std::uint64_t s,
                                std::uint64_t r) { heard.push_back({peer, c, s, r}); }});
  const std::uint64_t before = kvoril_storage::hlc::now_wall_ms();
  host->set_clock(theirs);
  auto pong = pool.call(host->internode_addr(), Request::Ping{});
  ASSERT_TRUE(pong.has_value()) << pong.error().message;
  EXPECT_EQ(*pong, Response(Response::Pong{}));
  auto begun = pool.call_begin(host->internode_addr(), Request::Ping{});
  ASSERT_TRUE(begun.has_value());
  ASSERT_TRUE(begun->finish().has_value());
  host->set_clock(std::nullopt);
  ASSERT_TRUE(pool.call(host->internode_addr(), Request::Ping{}).has_value());

  EXPECT_EQ(host->observed(), (std::vector<ClockStamp>{mine, mine, mine}));
  ASSERT_EQ(heard.size(), 2u);
  for (const auto& h : heard) {
    EXPECT_EQ(h.peer, host->internode_addr());
    EXPECT_EQ(h.clock, theirs);
    EXPECT_LE(before, h.sent);
    EXPECT_LE(h.sent, h.received);
    EXPECT_LE(h.received, kvoril_storage::hlc::now_wall_ms());
  }

  // The trailer after a message's last field; a decoder that ignores it reads the same
  // message, and a bare Ack is told from an Ack naming a newer version.
  for (const Response& r : {Response(Response::Ack{}), Response(Response::Ack{Hlc{9, 1}}),
                            Response(Response::Pong{})}) {
    Bytes b = r.encode();
    const std::size_t bare = b.size();
    put_clock_trailer(b, theirs);
    std::size_t end = 0;
    auto back = Response::decode(b, &end);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r) << r.debug_string();
    EXPECT_EQ(end, bare);
    EXPECT_EQ(read_clock_trailer(std::span(b).subspan(end)), theirs);
  }
  Bytes put = Request(Request::Put{"t", {1}, {2}, {3, 4}}).encode();
  const std::size_t bare = put.size();
  put_clock_trailer(put, mine);
  std::size_t end = 0;
  EXPECT_EQ(Request::decode(put, &end), Request(Request::Put{"t", {1}, {2}, {3, 4}}));
  EXPECT_EQ(end, bare);
  EXPECT_EQ(read_clock_trailer(std::span(put).subspan(end)), mine);
  // Not a trailer: another marker, a length short of the fields, or bytes cut off.
  for (const Bytes& rest : {Bytes{}, Bytes{0xCD, 20, 0, 0, 0}, Bytes{0xCE, 19, 0, 0, 0},
                            Bytes(put.begin() + static_cast<std::ptrdiff_t>(bare), put.end() - 1)}) {
    EXPECT_FALSE(read_clock_trailer(rest).has_value());
  }
}

TEST(ListenerTest, ServiceThreadsThatStartDependOnTheSettings) {
  using S = ServiceThread;
  struct Case {
    const char* name;
    std::uint64_t anti_entropy;
    bool seeds;
    std::vector<S> want;
  };
  const std::vector<Case> cases = {
      {"all",
       60,
       true,
       {S::kSeedContact, S::kCatchUp, S::kResyncDetector, S::kAntiEntropy, S::kTxnSweep,
        S::kClockProbe}},
      {"anti-entropy off",
       0,
       true,
       {S::kSeedContact, S::kCatchUp, S::kResyncDetector, S::kTxnSweep, S::kClockProbe}},
      {"no seed contact",
       60,
       false,
       {S::kCatchUp, S::kResyncDetector, S::kAntiEntropy, S::kTxnSweep, S::kClockProbe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = serving(Authenticator::none(), c.anti_entropy, c.seeds);
    auto started = host->services_after(c.want.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a thread too many shows here
    started = host->services_after(c.want.size());
    // The threads run concurrently: the set matters, and each starts once.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.want);
  }
}

TEST(ListenerTest, ASecondMemberOnTheSameAddressFailsWithTheBindError) {
  auto first = serving(Authenticator::none());
  struct SameAddress : FakeHost {
    explicit SameAddress(std::string a) : FakeHost(Authenticator::none()), a_(std::move(a)) {}
    std::string internode_addr() const override { return a_; }
    std::string a_;
  };
  auto second = std::make_shared<SameAddress>(first->internode_addr());
  auto r = serve_internode(second);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cannot listen on " + first->internode_addr() +
                                   " (internode): Address already in use (os error 98)");
  EXPECT_TRUE(second->services_after(0).empty()) << "no thread starts after a failed bind";

  auto nowhere = std::make_shared<SameAddress>("no-such-host.invalid:1");
  auto unresolved = serve_internode(nowhere);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(
      unresolved.error().message,
      "cannot listen on no-such-host.invalid:1 (internode): could not resolve to any addresses");
}

TEST(ListenerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  auto host = serving(Authenticator::none(), 60, true, ListenerLimits{.max_connections = 2});
  auto a = Authenticator::none().connect(host->internode_addr());
  auto b = Authenticator::none().connect(host->internode_addr());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Pool::roundtrip(*a, Request::Ping{}).has_value());
  ASSERT_TRUE(Pool::roundtrip(*b, Request::Ping{}).has_value());
  auto c = Authenticator::none().connect(host->internode_addr());
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(Pool::roundtrip(*c, Request::Ping{}).has_value());
  { auto gone = std::move(*a); }
  // The freed slot is taken by the next connection.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto d = Authenticator::none().connect(host->internode_addr());
    ASSERT_TRUE(d.has_value());
    if (Pool::roundtrip(*d, Request::Ping{}).has_value()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "a closed connection never gave its slot back";
}

// A plain TCP connection to the port from `source`, which never starts its handshake.
int idle_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// Whether the listener closed the connection: its end of stream or reset arrives within 5 s.
// The token acceptor's challenge comes first.
bool is_closed_by_listener(int fd) {
  char buf[256];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// Idle connections that never handshake cannot lock a member out, from the member's own address
// (members on one host share it) or from many addresses that fill the listener; a verified
// connection is never what makes room.
TEST(ListenerTest, IdleConnectionsGiveWayToAMembersHandshake) {
  struct Case {
    const char* name;
    std::vector<const char*> sources;
    std::size_t idle_per_source;
    ListenerLimits limits;
  };
  const std::vector<Case> cases = {
      {"1,100 from the member's own address", {"127.0.0.1"}, 1100, ListenerLimits{}},
      {"a listener full from three addresses",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       20,
       ListenerLimits{.max_connections = 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = serving(Authenticator::token({'k'}), 60, true, c.limits);
    const auto port = static_cast<std::uint16_t>(
        std::stoi(host->internode_addr().substr(host->internode_addr().rfind(':') + 1)));
    auto verified = Authenticator::token({'k'}).connect(host->internode_addr());
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    ASSERT_TRUE(Pool::roundtrip(*verified, Request::Ping{}).has_value());
    std::vector<int> idle;
    for (const char* source : c.sources)
      for (std::size_t i = 0; i < c.idle_per_source; ++i) idle.push_back(idle_from(source, port));
    // The first comer of an address over its limit went for a later one.
    EXPECT_TRUE(is_closed_by_listener(idle.front()));
    for (int probe = 0; probe < 3; ++probe) {
      auto member = Authenticator::token({'k'}).connect(host->internode_addr());
      ASSERT_TRUE(member.has_value()) << probe << ": " << member.error().message;
      EXPECT_TRUE(Pool::roundtrip(*member, Request::Ping{}).has_value()) << probe;
      ::shutdown(member->fd(), SHUT_WR);
      EXPECT_TRUE(drain(member->fd()).empty()) << probe;
      idle.push_back(idle_from(c.sources.front(), port));
    }
    EXPECT_TRUE(Pool::roundtrip(*verified, Request::Ping{}).has_value());
    // The newest of each address are still waiting for their handshake.
    pollfd newest{.fd = idle.back(), .events = POLLIN, .revents = 0};
    char challenge[64];
    ASSERT_EQ(::poll(&newest, 1, 5000), 1);
    EXPECT_GT(::recv(idle.back(), challenge, sizeof challenge, 0), 0);
    // The listener closes a connection only once its thread has let go of its OpenSSL state:
    // waiting for every close keeps the test from ending while one is still held.
    for (int fd : idle) ::shutdown(fd, SHUT_WR);
    ::shutdown(verified->fd(), SHUT_WR);
    for (int fd : idle) {
      EXPECT_TRUE(is_closed_by_listener(fd));
      ::close(fd);
    }
    EXPECT_TRUE(drain(verified->fd()).empty());
  }
}

}  // namespace
}  // namespace kvoril_cluster::internode
