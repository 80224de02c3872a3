/*
 * Checks the token handshake, mutual TLS and address handling over real loopback sockets. For the
 * token mode one end is the code under test and the other is often a hand-driven peer that sends
 * chosen frames, with expected MACs from v2_mac; other tests put an Authenticator at both ends, in
 * a second process or a thread. serve_roles and role_over work as a pair: the acceptor answers a
 * request with the role it gave the peer, and the caller gets that role or a prefixed error as
 * text. Listeners give loopback ports, and the resulting address doubles as the acceptor's member
 * id.
 */
#include "kvoril_cluster/transport/authenticator.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "kvoril_auth/crypto.h"
#include "kvoril_cluster/transport/message_frame.h"
#include "kvoril_cluster/transport/testing.h"
#include "kvoril_net/testing.h"
#include "kvoril_proto/frame.h"

namespace kvoril_cluster::transport {
namespace {

using internode::Request;
using internode::Response;
using Bytes = std::vector<std::uint8_t>;
namespace frame = kvoril_proto::frame;
namespace crypto = kvoril_auth::crypto;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string role_name(PeerRole role) { return role == PeerRole::Member ? "member" : "witness"; }

// The handshake MACs as the wire layout gives them, computed apart from the code under test.
constexpr std::string_view kDialer = "kvoril internode dialer v2";
constexpr std::string_view kAcceptor = "kvoril internode acceptor v2";
Bytes v2_mac(const Bytes& key, std::string_view label, std::string_view target, const Bytes& first,
             const Bytes& second) {
  Bytes m(label.begin(), label.end());
  const auto n = static_cast<std::uint32_t>(target.size());
  m.insert(m.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  m.insert(m.end(), target.begin(), target.end());
  m.insert(m.end(), first.begin(), first.end());
  m.insert(m.end(), second.begin(), second.end());
  const auto d = crypto::hmac_sha256(key, m);
  return Bytes(d.begin(), d.end());
}

// The same text is dialed and passed to accept as the member id, so a connect without a target id
// names the right member.
std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Reads one handshake frame as a peer would: the 4-byte header and then what it announces.
std::optional<Bytes> read_handshake(Stream& s) {
  // The error is dropped because callers need to know only whether a frame came.
  auto f = frame::read_frame(s);
  if (!f) return std::nullopt;
  return *f;
}

// Serves accepted connections one after another: every request is answered with the role the
// handshake gave the peer, as Err text.
void serve_roles(const Authenticator& auth, const kvoril_net::testing::Listener& listener,
                 int connections) {
  for (int i = 0; i < connections; ++i) {
    auto conn = auth.accept(listener.accept(), loopback(listener.port));
    // A refused peer still uses up one of the `connections`.
    if (!conn) continue;
    // Ends when the peer closes, which lets the next connection be accepted; a client that stays
    // connected holds up those behind it.
    while (auto request = conn_recv_request(*conn)) {
      if (!write_message_frame(*conn, Response(Response::Err{role_name(conn->role())}))) break;
    }
  }
}

// An acceptor in a second process, killed when this goes out of scope.
class PeerProcess {
 public:
  explicit PeerProcess(const Authenticator& auth) {
    // The listening socket exists before the fork, so connections queue up even if the child has
    // not reached accept yet.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // a parent that died without killing us
      serve_roles(auth, listener_, 1000);
      ::_exit(0);
    }
    // Only the socket is replaced; the port stays, so address() and port() keep working in the
    // parent.
    listener_.socket = Socket();  // only the child accepts
  }
  ~PeerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return loopback(listener_.port); }
  std::uint16_t port() const { return listener_.port; }

 private:
  // Constructed before the constructor's body forks, so both processes know the same port.
  kvoril_net::testing::Listener listener_;
  pid_t pid_ = -1;
};

// One request over a fresh connection: the role text the acceptor answered, or the error.
std::string role_over(const Authenticator& auth, const std::string& address,
                      std::string_view target_id = {}) {
  auto conn = auth.connect(address, std::nullopt, target_id);
  // The prefix tells the stage that failed: a wrong token already shows in connect, whereas a TLS
  // refusal may first appear on a send or receive.
  if (!conn) return "connect: " + conn.error().message;
  if (auto w = write_message_frame(*conn, Request(Request::Ping{})); !w) {
    return "send: " + w.error().message;
  }
  auto r = conn_recv_response(*conn);
  if (!r) return "recv: " + r.error().message;
  const auto* err = std::get_if<Response::Err>(&r->kind);
  // Only an Err reply carries a role; another reply turns into its debug text, which equals
  // neither role name.
  return err ? err->text : r->debug_string();
}

TEST(TokenHandshakeTest, AgainstASecondProcess) {
  const Bytes secret = bytes_of("member secret");
  const Bytes witness = bytes_of("witness secret");
  PeerProcess peer(Authenticator::token(secret, witness));
  struct Case {
    const char* name;
    Bytes connector_secret;
    std::string target_id;  // empty: the address dialed
    std::string want;       // a role, or the start of the connector's error
  };
  // The refused cases change either the secret or the id while the other stays right, so each of
  // the two is shown to matter by itself.
  const std::vector<Case> cases = {
      {"member secret", secret, "", "member"},
      {"witness secret", witness, "", "witness"},
      {"the member meant named as the address dialed", secret, peer.address(), "member"},
      {"wrong secret", bytes_of("guess"), "", "connect: "},
      {"member secret with a trailing LF is another secret", bytes_of("member secret\n"), "",
       "connect: "},
      {"member secret, another member meant", secret, "127.0.0.1:1", "connect: "},
      {"witness secret, another member meant", witness, "127.0.0.1:1", "connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        role_over(Authenticator::token(c.connector_secret), peer.address(), c.target_id);
    // Only as many characters as `want` has are compared: "connect: " is 9 long and accepts any
    // connect error, while a role name must start the answer.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

// Plays the connector by hand, so that messages no real dialer would send reach the acceptor. Only
// the first case is valid; the others each depart from it in one respect.
TEST(TokenHandshakeTest, AcceptorAnswersOnlyTheDialersMacOverItsIdAndBothNonces) {
  const Bytes secret = bytes_of("s3cret");
  PeerProcess peer(Authenticator::token(secret));
  const std::string self = peer.address();
  struct Case {
    const char* name;
    // message 2 and message 3 from Ns and a fresh Nc
    std::function<std::pair<Bytes, Bytes>(const Bytes& ns, const Bytes& nc)> messages;
    bool answered;
  };
  // The valid pair, which several cases below take and then damage.
  const auto right = [&](const Bytes& ns, const Bytes& nc) {
    return std::pair(v2_mac(secret, kDialer, self, ns, nc), nc);
  };
  const std::vector<Case> cases = {
      {"right MAC", right, true},
      {"one bit off",
       [&](const Bytes& ns, const Bytes& nc) {
         auto p = right(ns, nc);
         // Index 31 is the last of the 32 bytes; flipping its lowest bit also catches a comparison
         // that stops early.
         p.first[31] ^= 1;
         return p;
       },
       false},
      {"MAC over another member's id",
       [&](const Bytes& ns, const Bytes& nc) {
         return std::pair(v2_mac(secret, kDialer, "127.0.0.1:1", ns, nc), nc);
       },
       false},
      {"the acceptor's own answer reflected",
       [&](const Bytes& ns, const Bytes& nc) {
         return std::pair(v2_mac(secret, kAcceptor, self, ns, nc), nc);
       },
       false},
      {"a MAC over Ns alone",
       [&](const Bytes& ns, const Bytes& nc) {
         const auto d = crypto::hmac_sha256(secret, ns);
         return std::pair(Bytes(d.begin(), d.end()), nc);
       },
       false},
      {"MAC over another nonce than the one sent",
       [&](const Bytes& ns, const Bytes& nc) {
         // The MAC covers a nonce of 32 ones while the nonce sent holds sevens, so it is correct
         // in form but belongs to another nonce.
         return std::pair(v2_mac(secret, kDialer, self, ns, Bytes(32, 1)), nc);
       },
       false},
      {"31 bytes",
       [&](const Bytes& ns, const Bytes& nc) {
         auto p = right(ns, nc);
         // The frame now announces 31 bytes, so the header check refuses it before any MAC is
         // compared.
         p.first.pop_back();
         return p;
       },
       false},
      {"33 bytes starting with the right MAC",
       [&](const Bytes& ns, const Bytes& nc) {
         auto p = right(ns, nc);
         // The first 32 bytes are a valid MAC, so an acceptor that read just those and ignored the
         // length would wrongly let this through.
         p.first.push_back(0);
         return p;
       },
       false},
      {"a 5-byte nonce",
       [&](const Bytes& ns, const Bytes&) {
         // The MAC is computed over the short nonce, so message 2 is well formed and the refusal
         // has to come from the length of message 3.
         const Bytes nc(5, 9);
         return std::pair(v2_mac(secret, kDialer, self, ns, nc), nc);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream = Stream::plain(kvoril_net::testing::connect_loopback(peer.port()));
    (void)set_socket_read_timeout(stream.fd(), std::chrono::seconds(5));
    // Header and payload are read apart so that the announced length can be checked by itself: 4 +
    // 32 = 36 bytes.
    Bytes header(4);
    ASSERT_TRUE(frame::read_exact(stream, header).has_value());
    EXPECT_EQ(header, (Bytes{0, 0, 0, 32})) << "message 1 is 36 bytes";
    Bytes ns(32);
    ASSERT_TRUE(frame::read_exact(stream, ns).has_value());
    const Bytes nc(32, 7);
    const auto [message2, message3] = c.messages(ns, nc);
    // Both in one write: an acceptor that refuses message 2 may close before a second write.
    Bytes both;
    // Headers are built from the real sizes, so the odd lengths are announced truthfully: 31 bytes
    // go out under 0, 0, 0, 31.
    for (const Bytes* m : {&message2, &message3}) {
      const auto n = static_cast<std::uint32_t>(m->size());
      both.insert(both.end(),
                  {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
      both.insert(both.end(), m->begin(), m->end());
    }
    ASSERT_TRUE(frame::write_all(stream, both));
    auto answer = frame::read_frame(stream);
    if (c.answered) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      // The answer carries the acceptor's label and has the client nonce before the server nonce,
      // the reverse of message 2.
      EXPECT_EQ(*answer, v2_mac(secret, kAcceptor, self, nc, ns));
    } else {
      // Closed, not left waiting: a frame refused before its payload is read leaves bytes
      // unread, and a close over unread bytes reaches the peer as a reset.
      ASSERT_FALSE(answer.has_value()) << "the acceptor sent something after message 1";
      const std::string& why = answer.error().message;
      // Either text proves that the acceptor closed. Running into the 5 s receive time-out would
      // give another text and fail the test.
      EXPECT_TRUE(why.find("end of stream") != std::string::npos ||
                  why.find("reset by peer") != std::string::npos)
          << why;
    }
  }
}

// What a connector makes of an acceptor that holds the secret, or claims to.
TEST(TokenHandshakeTest, ConnectorTakesOnlyTheAnswerOfTheMemberMeant) {
  const Bytes secret = bytes_of("k");
  struct Case {
    const char* name;
    Bytes ns;  // message 1
    // Builds the answer from the listener's id and both nonces. Null marks the case in which the
    // connector must give up after message 1, so no answer is ever built.
    std::function<Bytes(const std::string& self, const Bytes& ns, const Bytes& nc)> message4;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"the acceptor's MAC", Bytes(32, 1),
       [&](const std::string& self, const Bytes& ns, const Bytes& nc) {
         return v2_mac(secret, kAcceptor, self, nc, ns);
       },
       true},
      {"another secret", Bytes(32, 1),
       [&](const std::string& self, const Bytes& ns, const Bytes& nc) {
         return v2_mac(bytes_of("other"), kAcceptor, self, nc, ns);
       },
       false},
      {"the dialer's own MAC reflected", Bytes(32, 1),
       [&](const std::string& self, const Bytes& ns, const Bytes& nc) {
         // Label of the wrong direction but nonces in the acceptor's order, so only the label can
         // make the connector refuse.
         return v2_mac(secret, kDialer, self, nc, ns);
       },
       false},
      {"the answer of another member", Bytes(32, 1),
       [&](const std::string&, const Bytes& ns, const Bytes& nc) {
         return v2_mac(secret, kAcceptor, "127.0.0.1:1", nc, ns);
       },
       false},
      {"a 40-byte message 1", Bytes(40, 1), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvoril_net::testing::Listener listener;
    const std::string self = loopback(listener.port);
    // Carries the acceptor thread's finding to the main thread, where the expectations run.
    std::promise<bool> dialer_mac_right;  // none: the connector sent no message 2
    std::thread acceptor([&] {
      Stream s = Stream::plain(listener.accept());
      (void)set_socket_read_timeout(s.fd(), std::chrono::seconds(5));
      (void)frame::write_frame(s, c.ns);
      auto mac = read_handshake(s);
      auto nc = read_handshake(s);
      // With a 40-byte message 1 the connector closes without writing, so these reads fail and the
      // promise gets an exception, which stays distinct from a wrong MAC.
      if (!mac || !nc) {
        dialer_mac_right.set_exception(std::make_exception_ptr(std::runtime_error("no message 2")));
        return;
      }
      dialer_mac_right.set_value(*mac == v2_mac(secret, kDialer, self, c.ns, *nc));
      (void)frame::write_frame(s, c.message4(self, c.ns, *nc));
    });
    // No target id is given, so the connector binds the dialed address, the same text as `self`.
    auto conn = Authenticator::token(secret).connect(self);
    auto seen = dialer_mac_right.get_future();
    // Joined before any assertion that could leave the loop, since destroying a thread that is
    // still joinable ends the program.
    acceptor.join();
    if (c.message4) {
      EXPECT_TRUE(seen.get()) << "message 2 is not the dialer's MAC over T, Ns and Nc";
    } else {
      EXPECT_THROW(seen.get(), std::runtime_error) << "a message 1 of 40 bytes was answered";
    }
    if (c.connects) {
      EXPECT_TRUE(conn.has_value()) << conn.error().message;
    } else {
      ASSERT_FALSE(conn.has_value());
      // The connector reports wrong answers and a wrongly sized first message alike, as a failed
      // challenge and not as a refused credential.
      EXPECT_EQ(conn.error().kind, IoError::Kind::PermissionDenied);
      EXPECT_EQ(conn.error().message, "peer failed token challenge");
    }
  }
}

// An outsider without the secret binds the address of a member that is down and waits for a
// member to dial it; it then logs in to a member by relaying that member's challenge to the
// dialer and the dialer's answer back. The answer names the member the dialer meant, so neither
// the dialer's own member nor a third one takes it.
TEST(TokenHandshakeTest, ARelayedDialLogsNobodyIn) {
  const Bytes secret = bytes_of("cluster secret");
  const auto member = Authenticator::token(secret);
  // `down_c2` stands for the address of the member that is down; the test accepts on it itself and
  // so plays the outsider. `c1` and `c3` are the members it tries to log in to.
  kvoril_net::testing::Listener c1, c3, down_c2;
  for (const auto* victim : {&c1, &c3}) {
    SCOPED_TRACE(victim == &c1 ? "relayed to the dialer's own member" : "relayed to a third");
    std::promise<std::string> acceptor_saw;
    std::thread acceptor([&] {
      auto conn = member.accept(victim->accept(), loopback(victim->port));
      acceptor_saw.set_value(conn ? "accepted" : conn.error().message);
    });
    // The dialer means the member at `down_c2`, so its MAC contains that id. The victim computes
    // the expected MAC with its own id, and the two differ although secret and nonces agree.
    std::thread dialer([&] { (void)member.connect(loopback(down_c2.port)); });
    Stream dial = Stream::plain(down_c2.accept());
    Stream login = Stream::plain(kvoril_net::testing::connect_loopback(victim->port));
    (void)set_socket_read_timeout(dial.fd(), std::chrono::seconds(5));
    (void)set_socket_read_timeout(login.fd(), std::chrono::seconds(5));
    // The victim's nonce goes to the dialer unchanged, and the dialer's two frames come back the
    // same way, so the relay alters nothing.
    auto ns = frame::read_frame(login);
    ASSERT_TRUE(ns.has_value());
    ASSERT_TRUE(frame::write_frame(dial, *ns));
    auto mac = frame::read_frame(dial);
    auto nc = frame::read_frame(dial);
    ASSERT_TRUE(mac && nc);
    ASSERT_TRUE(frame::write_frame(login, *mac));
    ASSERT_TRUE(frame::write_frame(login, *nc));
    // Blocks until the victim has decided, so the following read meets a connection that is
    // already refused.
    EXPECT_EQ(acceptor_saw.get_future().get(), "connecting peer failed token challenge");
    EXPECT_FALSE(frame::read_frame(login).has_value());
    acceptor.join();
    ::shutdown(dial.fd(), SHUT_RDWR);  // the dialer's wait for message 4 ends
    // This join has to follow the shutdown: the dialer is still waiting for an answer that the
    // relay does not send.
    dialer.join();
  }
}

// Before a peer has proved anything, a frame header announcing 64 MiB costs nothing: it is
// refused without its payload being read, so eight such peers pushing 60 MiB each leave the heap
// where it was.
TEST(TokenHandshakeTest, AnnouncedLargeFramesAreRefusedUnread) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  constexpr int kPeers = 8;
  // 60 MiB from each of 8 peers is 480 MiB in total, far more than the 1 MiB of growth allowed
  // below.
  constexpr std::size_t kPushed = 60u << 20;
  const auto auth = Authenticator::token(bytes_of("k"));
  kvoril_net::testing::Listener listener;
  const auto heap = [] {
    struct mallinfo2 m = ::mallinfo2();
    // Large blocks are mapped outside the arenas and counted in hblkhd; without that term a big
    // payload buffer would go unnoticed.
    return m.uordblks + m.hblkhd;
  };
  // Allocated, like the vectors' reserved space, before the baseline is taken, so the test's own
  // memory does not count as growth.
  const Bytes chunk(1u << 20, 0x55);
  std::vector<Socket> peers;
  std::vector<std::thread> acceptors, pushers;
  peers.reserve(kPeers);
  acceptors.reserve(kPeers);
  pushers.reserve(kPeers);
  std::atomic<int> refused{0};
  const std::size_t before = heap();
  for (int i = 0; i < kPeers; ++i) {
    acceptors.emplace_back([&] {
      auto conn = auth.accept(listener.accept(), loopback(listener.port));
      if (!conn) refused.fetch_add(1);
    });
  }
  for (int i = 0; i < kPeers; ++i)
    peers.push_back(kvoril_net::testing::connect_loopback(listener.port));
  for (auto& p : peers) {
    // The descriptor is captured by value, because `p` is a loop variable. The sockets in `peers`
    // must stay open until the pushers are joined.
    pushers.emplace_back([&, fd = p.fd()] {
      // As a big-endian number this is 67108863, one byte short of 64 MiB.
      const std::uint8_t header[4] = {0x03, 0xff, 0xff, 0xff};
      if (::send(fd, header, 4, MSG_NOSIGNAL) != 4) return;
      for (std::size_t sent = 0; sent < kPushed;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // otherwise kill the test process.
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the acceptor has closed
        sent += static_cast<std::size_t>(n);
      }
    });
  }
  for (auto& t : pushers) t.join();
  // Every byte a peer got through is now either read by its acceptor or refused; the heap shows
  // what the acceptors hold for them.
  const std::size_t during = heap();
  // Closing the peers gives an acceptor still waiting for bytes an end of stream, so the joins do
  // not have to sit out the handshake limit.
  peers.clear();
  for (auto& t : acceptors) t.join();
  EXPECT_EQ(refused.load(), kPeers);
  // The 1 MiB of slack covers threads and connection objects, while a single buffer of the
  // announced size would exceed it about 64 times.
  EXPECT_LT(during, before + (1u << 20)) << "grew by " << (during - before) << " bytes";
#endif
}

TEST(TokenHandshakeTest, AConnectorTheAcceptorRefusesIsToldSo) {
  kvoril_net::testing::Listener listener;
  std::thread acceptor([&] {
    // The acceptor reads both of the connector's frames before it refuses, so nothing is left
    // unread and its close arrives as a plain end of stream. That is the one case connect_token
    // reports as a refused credential.
    auto accepted =
        Authenticator::token(bytes_of("member")).accept(listener.accept(), loopback(listener.port));
    EXPECT_FALSE(accepted.has_value());
  });
  auto conn =
      Authenticator::token(bytes_of("stale")).connect("127.0.0.1:" + std::to_string(listener.port));
  acceptor.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, IoError::Kind::PermissionDenied);
  EXPECT_EQ(conn.error().message, kCredentialRefused);
}

// A member that accepts and never answers (stopped: the kernel still completes the connect)
// costs a dialer the handshake limit, not the receive time-out; a connection that got through
// keeps the full receive time-out for its calls.
TEST(TokenHandshakeTest, AnAcceptorThatNeverAnswersCostsTheHandshakeLimit) {
  const auto auth = Authenticator::token(bytes_of("member"));
  kvoril_net::testing::Listener silent;  // never accepts, never writes
  const auto started = std::chrono::steady_clock::now();
  auto stalled = auth.connect(loopback(silent.port));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled.has_value());
  // At least 2.9 s: the handshake limit of 3 s less 100 ms of tolerance for timer rounding. The
  // upper bound of 10 s would be reached if the receive time-out still applied.
  EXPECT_GE(took, kDefaultHandshakeLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, kDefaultIoTimeout);

  kvoril_net::testing::Listener listener;
  std::thread acceptor([&] {
    auto accepted = auth.accept(listener.accept(), loopback(listener.port));
    EXPECT_TRUE(accepted.has_value());
  });
  auto conn = auth.connect(loopback(listener.port));
  acceptor.join();
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  timeval tv{};
  socklen_t len = sizeof tv;
  // Read back from the kernel, since only the option itself shows that the 3 s handshake limit was
  // replaced by 10 s.
  ASSERT_EQ(::getsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, kDefaultIoTimeout.count());
}

TEST(TokenHandshakeTest, AFailingRandomSourceFailsTheHandshake) {
  // Replaces the random source while `broken` is in scope, so the acceptor fails when it draws its
  // nonce, before it writes a frame.
  crypto::ScopedRandomSource broken(
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no entropy"));
      });
  kvoril_net::testing::Listener listener;
  const auto auth = Authenticator::token(bytes_of("k"));
  auto accepted =
      auth.accept(kvoril_net::testing::connect_loopback(listener.port), loopback(listener.port));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_NE(accepted.error().message.find("entropy"), std::string::npos)
      << accepted.error().message;
}

TEST(ConnectTest, AddressErrorsAndSourceBinding) {
  const auto none = Authenticator::none();
  // The zero time-out is refused before the address is looked at, so nothing needs to listen on
  // the port.
  auto zero = none.connect("127.0.0.1:9", std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, IoError::Kind::InvalidInput);
  // Names under .invalid are reserved and never resolve, so the lookup gives an empty list. The
  // same name is then dialed without a time-out to get the other error.
  auto nameless = none.connect("no-such-host.invalid:9", std::chrono::seconds(1));
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().message, "no address");
  EXPECT_EQ(nameless.error().kind, IoError::Kind::AddrNotAvailable);
  auto unresolved = none.connect("no-such-host.invalid:9");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message, "could not resolve to any addresses");

  kvoril_net::testing::Listener listener;
  const std::string address = "127.0.0.1:" + std::to_string(listener.port);
  for (const char* source : {"127.0.0.11", "0.0.0.0", "localhost"}) {
    SCOPED_TRACE(source);
    auto bound = Authenticator::none();
    bound.bind_source(source);
    auto conn = bound.connect(address, std::chrono::seconds(2));
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    // Accepting after connect has returned works because the kernel completes the connection from
    // the listen queue.
    Stream accepted = Stream::plain(listener.accept());
    auto peer = accepted.peer_addr();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->ip, std::string(source) == "127.0.0.11" ? "127.0.0.11" : "127.0.0.1");
  }
}

// A member CA, a witness CA and a foreign CA, and node certificates from each.
class MutualTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once and shared by the tests of the suite, which only read the files. Each CA has to
    // exist before a certificate is issued from it.
    pki_ = new testing::Pki();
    for (const char* ca : {"member_ca", "witness_ca", "foreign_ca"}) pki_->make_ca(ca);
    pki_->make_cert("node", "member_ca", "DNS:kvoril");
    // The empty last argument leaves out the DNS name, which gives a certificate from the right CA
    // that still must not pass as a server.
    pki_->make_cert("node_nosan", "member_ca", "");
    pki_->make_cert("node_othername", "member_ca", "DNS:elsewhere");
    pki_->make_cert("witness", "witness_ca", "DNS:kvoril");
    pki_->make_cert("foreign", "foreign_ca", "DNS:kvoril");
  }
  static void TearDownTestSuite() { delete pki_; }

  // A node's authenticator: its certificate, the CA it trusts, and a witness CA.
  static Authenticator node(const std::string& cert, const std::string& ca,
                            const std::string& witness_ca = "") {
    auto a = Authenticator::cert(pki_->path(cert + ".pem"), pki_->path(cert + ".key"),
                                 pki_->path(ca + ".pem"),
                                 witness_ca.empty() ? "" : pki_->path(witness_ca + ".pem"));
    // Throws because the gtest ASSERT macros work only in functions that return void.
    if (!a) throw std::runtime_error(a.error());
    return std::move(*a);
  }

  static testing::Pki* pki_;
};
testing::Pki* MutualTlsTest::pki_ = nullptr;

TEST_F(MutualTlsTest, Matrix) {
  const Authenticator member = node("node", "member_ca", "witness_ca");
  struct Case {
    const char* name;
    Authenticator acceptor;
    Authenticator connector;
    std::string want;  // the role the acceptor saw, or "" when refused
  };
  std::vector<Case> cases;
  cases.push_back({"member to member", member, node("node", "member_ca"), "member"});
  cases.push_back({"a client from a foreign CA", member, node("foreign", "member_ca"), ""});
  // This acceptor takes the member CA as its witness CA, so it would let the connector in; the
  // refusal has to come from the connector, which does not trust the foreign CA.
  cases.push_back({"a server from a foreign CA", node("foreign", "foreign_ca", "member_ca"),
                   node("node", "member_ca"), ""});
  cases.push_back({"a server without the name kvoril", node("node_nosan", "member_ca"),
                   node("node", "member_ca"), ""});
  // The acceptor ignores the name in a client certificate, so the certificate that would fail as a
  // server's is accepted here.
  cases.push_back(
      {"a client naming another host", member, node("node_othername", "member_ca"), "member"});
  cases.push_back({"a witness", member, node("witness", "member_ca"), "witness"});
  // The same certificate as in the case before; only the acceptor's missing witness CA turns it
  // from a witness into a refused peer.
  cases.push_back({"a witness where no witness CA is set", node("node", "member_ca"),
                   node("witness", "member_ca"), ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvoril_net::testing::Listener listener;
    std::promise<std::string> seen;
    std::thread acceptor([&] {
      auto conn = c.acceptor.accept(listener.accept(), loopback(listener.port));
      if (!conn) {
        seen.set_value("refused: " + conn.error().message);
        return;
      }
      // Set before waiting for a request, so the main thread learns the role even if the connector
      // gives up after the handshake.
      seen.set_value(role_name(conn->role()));
      if (auto request = conn_recv_request(*conn)) {
        (void)write_message_frame(*conn, Response(Response::Err{role_name(conn->role())}));
      }
    });
    const std::string got = role_over(c.connector, "127.0.0.1:" + std::to_string(listener.port));
    const std::string acceptor_saw = seen.get_future().get();
    acceptor.join();
    if (c.want.empty()) {
      // No particular error is expected: in TLS 1.3 a client can finish its handshake before the
      // server has refused it, so the failure may surface in connect, send or receive.
      EXPECT_NE(got, "member");
      EXPECT_NE(got, "witness");
    } else {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(acceptor_saw, c.want);
    }
    // Selects by words in the case name, so renaming "a client from a foreign CA" without "client"
    // would silently drop this check.
    if (std::string(c.name).find("client") != std::string::npos && c.want.empty()) {
      EXPECT_EQ(acceptor_saw.rfind("refused: ", 0), 0u) << acceptor_saw;
    }
  }
}

TEST_F(MutualTlsTest, AClientWithoutACertificateIsRefused) {
  const Authenticator member = node("node", "member_ca");
  kvoril_net::testing::Listener listener;
  std::promise<bool> accepted;
  std::thread acceptor([&] {
    accepted.set_value(member.accept(listener.accept(), loopback(listener.port)).has_value());
  });
  // Only the CA is given and no certificate pair, so the client can verify the server but has
  // nothing to present itself.
  auto config = kvoril_net::client_config(kvoril_net::CaFile{pki_->path("member_ca.pem")});
  ASSERT_TRUE(config.has_value());
  auto stream = kvoril_net::connect_tls(kvoril_net::testing::connect_loopback(listener.port),
                                        **config, "kvoril");
  EXPECT_FALSE(accepted.get_future().get());
  acceptor.join();
  // The client side may still report success, because the server's refusal can arrive after the
  // client has finished. The first receive must then fail.
  if (stream) {
    Conn conn(std::move(*stream));
    (void)write_message_frame(conn, Request(Request::Ping{}));
    EXPECT_FALSE(conn_recv_response(conn).has_value());
  }
}

TEST_F(MutualTlsTest, LoadErrorsNameTheFile) {
  const std::string missing = pki_->path("missing.pem");
  auto no_cert = Authenticator::cert(missing, pki_->path("node.key"), pki_->path("member_ca.pem"));
  ASSERT_FALSE(no_cert.has_value());
  // rfind with position 0 is a prefix test: the text must begin with the path, and the system's
  // reason after it is left open.
  EXPECT_EQ(no_cert.error().rfind("open " + missing + ": ", 0), 0u) << no_cert.error();
  auto no_ca = Authenticator::cert(pki_->path("node.pem"), pki_->path("node.key"), missing);
  ASSERT_FALSE(no_ca.has_value());
  EXPECT_EQ(no_ca.error().rfind("open " + missing + ": ", 0), 0u) << no_ca.error();
  auto key_as_ca =
      Authenticator::cert(pki_->path("node.pem"), pki_->path("node.key"), pki_->path("node.key"));
  ASSERT_FALSE(key_as_ca.has_value());
  EXPECT_EQ(key_as_ca.error(), "no certificates in " + pki_->path("node.key"));
}

}  // namespace
}  // namespace kvoril_cluster::transport
