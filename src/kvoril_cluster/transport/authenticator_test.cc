#include "kvoril_cluster/transport/authenticator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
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

// Serves accepted connections one after another: every request is answered with the role the
// handshake gave the peer, as Err text.
void serve_roles(const Authenticator& auth, const kvoril_net::testing::Listener& listener,
                 int connections) {
  for (int i = 0; i < connections; ++i) {
    auto conn = auth.accept(listener.accept());
    if (!conn) continue;
    while (auto request = conn_recv_request(*conn)) {
      if (!write_message_frame(*conn, Response(Response::Err{role_name(conn->role())}))) break;
    }
  }
}

// An acceptor in a second process, killed when this goes out of scope.
class PeerProcess {
 public:
  explicit PeerProcess(const Authenticator& auth) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // a parent that died without killing us
      serve_roles(auth, listener_, 1000);
      ::_exit(0);
    }
    listener_.socket = Socket();  // only the child accepts
  }
  ~PeerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
  std::uint16_t port() const { return listener_.port; }

 private:
  kvoril_net::testing::Listener listener_;
  pid_t pid_ = -1;
};

// One request over a fresh connection: the role text the acceptor answered, or the error.
std::string role_over(const Authenticator& auth, const std::string& address) {
  auto conn = auth.connect(address);
  if (!conn) return "connect: " + conn.error().message;
  if (auto w = write_message_frame(*conn, Request(Request::Ping{})); !w) {
    return "send: " + w.error().message;
  }
  auto r = conn_recv_response(*conn);
  if (!r) return "recv: " + r.error().message;
  const auto* err = std::get_if<Response::Err>(&r->kind);
  return err ? err->text : r->debug_string();
}

TEST(TokenHandshakeTest, AgainstASecondProcess) {
  const Bytes secret = bytes_of("member secret");
  const Bytes witness = bytes_of("witness secret");
  PeerProcess peer(Authenticator::token(secret, witness));
  struct Case {
    const char* name;
    Bytes connector_secret;
    std::string want;  // a role, or the start of the connector's error
  };
  const std::vector<Case> cases = {
      {"member secret", secret, "member"},
      {"witness secret", witness, "witness"},
      {"wrong secret", bytes_of("guess"), "connect: "},
      {"member secret with a trailing LF is another secret", bytes_of("member secret\n"),
       "connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = role_over(Authenticator::token(c.connector_secret), peer.address());
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

TEST(TokenHandshakeTest, AcceptorAnswersOnlyAnExact32ByteMac) {
  const Bytes secret = bytes_of("s3cret");
  PeerProcess peer(Authenticator::token(secret));
  struct Case {
    const char* name;
    std::function<Bytes(const crypto::Digest&)> message2;  // from the right MAC
    Bytes nonce;
    bool answered;
  };
  const auto right = [](const crypto::Digest& mac) { return Bytes(mac.begin(), mac.end()); };
  const std::vector<Case> cases = {
      {"right MAC", right, Bytes(32, 7), true},
      {"right MAC, a 5-byte nonce is answered over those 5 bytes", right, Bytes(5, 9), true},
      {"wrong MAC",
       [](const crypto::Digest& mac) {
         Bytes b(mac.begin(), mac.end());
         b[31] ^= 1;
         return b;
       },
       Bytes(32, 7), false},
      {"31 bytes", [](const crypto::Digest& mac) { return Bytes(mac.begin(), mac.end() - 1); },
       Bytes(32, 7), false},
      {"33 bytes starting with the right MAC",
       [](const crypto::Digest& mac) {
         Bytes b(mac.begin(), mac.end());
         b.push_back(0);
         return b;
       },
       Bytes(32, 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream = Stream::plain(kvoril_net::testing::connect_loopback(peer.port()));
    (void)set_socket_read_timeout(stream.fd(), std::chrono::seconds(5));
    Bytes header(4);
    ASSERT_TRUE(frame::read_exact(stream, header).has_value());
    EXPECT_EQ(header, (Bytes{0, 0, 0, 32})) << "message 1 is 36 bytes";
    Bytes ns(32);
    ASSERT_TRUE(frame::read_exact(stream, ns).has_value());
    ASSERT_TRUE(frame::write_frame(stream, c.message2(crypto::hmac_sha256(secret, ns))));
    ASSERT_TRUE(frame::write_frame(stream, c.nonce));
    auto answer = frame::read_frame(stream);
    if (c.answered) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      const auto want = crypto::hmac_sha256(secret, c.nonce);
      EXPECT_EQ(*answer, Bytes(want.begin(), want.end()));
    } else {
      ASSERT_FALSE(answer.has_value()) << "the acceptor sent something after message 1";
      EXPECT_NE(answer.error().message.find("end of stream"), std::string::npos)
          << answer.error().message;
    }
  }
}

TEST(TokenHandshakeTest, ConnectorRefusesAnAcceptorWithoutTheSecret) {
  kvoril_net::testing::Listener listener;
  std::thread acceptor([&] {
    Stream s = Stream::plain(listener.accept());
    const Bytes ns(40, 1);  // any length is answered
    (void)frame::write_frame(s, ns);
    auto mac = frame::read_frame(s);
    auto nc = frame::read_frame(s);
    const Bytes secret = bytes_of("k");
    const auto want = crypto::hmac_sha256(secret, ns);
    EXPECT_TRUE(mac && *mac == Bytes(want.begin(), want.end()));
    const auto wrong = crypto::hmac_sha256(bytes_of("other"), *nc);
    (void)frame::write_frame(s, wrong);
  });
  auto conn =
      Authenticator::token(bytes_of("k")).connect("127.0.0.1:" + std::to_string(listener.port));
  acceptor.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, IoError::Kind::PermissionDenied);
  EXPECT_EQ(conn.error().message, "peer failed token challenge");
}

TEST(TokenHandshakeTest, AConnectorTheAcceptorRefusesIsToldSo) {
  kvoril_net::testing::Listener listener;
  std::thread acceptor([&] {
    auto accepted = Authenticator::token(bytes_of("member")).accept(listener.accept());
    EXPECT_FALSE(accepted.has_value());
  });
  auto conn =
      Authenticator::token(bytes_of("stale")).connect("127.0.0.1:" + std::to_string(listener.port));
  acceptor.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, IoError::Kind::PermissionDenied);
  EXPECT_EQ(conn.error().message, kCredentialRefused);
}

TEST(TokenHandshakeTest, AFailingRandomSourceFailsTheHandshake) {
  crypto::ScopedRandomSource broken(
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no entropy"));
      });
  kvoril_net::testing::Listener listener;
  const auto auth = Authenticator::token(bytes_of("k"));
  auto accepted = auth.accept(kvoril_net::testing::connect_loopback(listener.port));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_NE(accepted.error().message.find("entropy"), std::string::npos)
      << accepted.error().message;
}

TEST(ConnectTest, AddressErrorsAndSourceBinding) {
  const auto none = Authenticator::none();
  auto zero = none.connect("127.0.0.1:9", std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, IoError::Kind::InvalidInput);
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
    pki_ = new testing::Pki();
    for (const char* ca : {"member_ca", "witness_ca", "foreign_ca"}) pki_->make_ca(ca);
    pki_->make_cert("node", "member_ca", "DNS:kvoril");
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
  cases.push_back({"a server from a foreign CA", node("foreign", "foreign_ca", "member_ca"),
                   node("node", "member_ca"), ""});
  cases.push_back({"a server without the name kvoril", node("node_nosan", "member_ca"),
                   node("node", "member_ca"), ""});
  cases.push_back(
      {"a client naming another host", member, node("node_othername", "member_ca"), "member"});
  cases.push_back({"a witness", member, node("witness", "member_ca"), "witness"});
  cases.push_back({"a witness where no witness CA is set", node("node", "member_ca"),
                   node("witness", "member_ca"), ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvoril_net::testing::Listener listener;
    std::promise<std::string> seen;
    std::thread acceptor([&] {
      auto conn = c.acceptor.accept(listener.accept());
      if (!conn) {
        seen.set_value("refused: " + conn.error().message);
        return;
      }
      seen.set_value(role_name(conn->role()));
      if (auto request = conn_recv_request(*conn)) {
        (void)write_message_frame(*conn, Response(Response::Err{role_name(conn->role())}));
      }
    });
    const std::string got = role_over(c.connector, "127.0.0.1:" + std::to_string(listener.port));
    const std::string acceptor_saw = seen.get_future().get();
    acceptor.join();
    if (c.want.empty()) {
      EXPECT_NE(got, "member");
      EXPECT_NE(got, "witness");
    } else {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(acceptor_saw, c.want);
    }
    if (std::string(c.name).find("client") != std::string::npos && c.want.empty()) {
      EXPECT_EQ(acceptor_saw.rfind("refused: ", 0), 0u) << acceptor_saw;
    }
  }
}

TEST_F(MutualTlsTest, AClientWithoutACertificateIsRefused) {
  const Authenticator member = node("node", "member_ca");
  kvoril_net::testing::Listener listener;
  std::promise<bool> accepted;
  std::thread acceptor([&] { accepted.set_value(member.accept(listener.accept()).has_value()); });
  auto config = kvoril_net::client_config(kvoril_net::CaFile{pki_->path("member_ca.pem")});
  ASSERT_TRUE(config.has_value());
  auto stream = kvoril_net::connect_tls(kvoril_net::testing::connect_loopback(listener.port),
                                        **config, "kvoril");
  EXPECT_FALSE(accepted.get_future().get());
  acceptor.join();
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
