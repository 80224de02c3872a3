/*
 * Tests TLS configurations and handshakes over real loopback connections, then the buffering and
 * timeouts of Conn over a local socket pair. The TLS tests share one temporary certificate
 * directory and one server configuration, made once for the suite. Their handshake helper runs the
 * server on a second thread and joins it before returning, so whatever the server side sent or
 * closed has already happened when a test reads from the client's stream.
 */
#include "kvoril_net/tls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <thread>

#include "kvoril_net/testing.h"

namespace kvoril_net {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificate is self-signed, so cert.pem serves both as the server's certificate and as
    // the CA file that clients trust.
    certs_ = new testing::CertDir();
    auto server = server_config(certs_->path("cert.pem"), certs_->path("key.pem"));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = new std::shared_ptr<const ServerConfig>(*server);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
  }

  // Runs one server handshake on a loopback connection and `server_side` on its stream, and
  // returns the client's handshake result.
  template <class F>
  IoResult<Stream> handshake(const ClientConfig& client, const std::string& name, F server_side) {
    // The listener exists before the thread starts, so the client can connect even if the server
    // has not reached accept yet.
    testing::Listener listener;
    std::thread server([&] {
      auto stream = accept_tls(listener.accept(), **server_);
      if (stream) server_side(*stream);
    });
    auto client_stream = connect_tls(testing::connect_loopback(listener.port), client, name);
    if (!client_stream) {
      // The thread must be joined on this path too, as destroying a joinable std::thread ends the
      // process. The failed connect_tls has closed the client's socket, so the server's handshake
      // ends as well.
      server.join();
      return client_stream;
    }
    server.join();
    return client_stream;
  }

  static testing::CertDir* certs_;
  static std::shared_ptr<const ServerConfig>* server_;
};
testing::CertDir* TlsTest::certs_ = nullptr;
std::shared_ptr<const ServerConfig>* TlsTest::server_ = nullptr;

TEST_F(TlsTest, TrustChoicesAgainstASelfSignedServer) {
  struct Case {
    const char* label;
    TrustChoice trust;
    std::string name;
    bool succeeds;
  } cases[] = {
      {"system roots", SystemTrust{}, "localhost", false},
      {"its CA file", CaFile{certs_->path("cert.pem")}, "localhost", true},
      {"its CA file, by IP", CaFile{certs_->path("cert.pem")}, "127.0.0.1", true},
      {"its CA file, wrong name", CaFile{certs_->path("cert.pem")}, "example.org", false},
      {"accept any", insecure::NoVerify{}, "example.org", true},
  };
  // The certificate names localhost and 127.0.0.1. The system roots fail because they do not hold
  // it, and example.org fails on the name although the chain is trusted; NoVerify ignores both.
  for (auto& c : cases) {
    auto client = client_config(c.trust);
    ASSERT_TRUE(client.has_value()) << client.error();
    auto stream = handshake(**client, c.name, [](Stream& s) {
      std::uint8_t byte = 7;
      (void)s.write_some({&byte, 1});
    });
    ASSERT_EQ(stream.has_value(), c.succeeds)
        << c.label << ": " << (stream ? "" : stream.error().message);
    if (!c.succeeds) {
      EXPECT_TRUE(stream.error().message.starts_with("tls: certificate verify failed"))
          << c.label << ": " << stream.error().message;
      continue;
    }
    EXPECT_EQ(stream->tls_version(), "TLSv1.3");
    std::uint8_t byte = 0;
    // The server has sent its byte and closed by now; the byte still waits in the client's socket.
    // A read error counts as 0 and fails the comparison.
    ASSERT_EQ(stream->read_some({&byte, 1}).value_or(0), 1u) << c.label;
    EXPECT_EQ(byte, 7);
  }
}

TEST_F(TlsTest, CleanCloseReadsZeroAndAbruptCloseIsUnexpectedEof) {
  auto client = client_config(CaFile{certs_->path("cert.pem")});
  ASSERT_TRUE(client.has_value());
  // Dropping the stream sends the closing alert.
  auto clean = handshake(**client, "localhost", [](Stream& s) { Stream gone = std::move(s); });
  ASSERT_TRUE(clean.has_value());
  std::uint8_t buf[8];
  // A closing alert is an orderly end of data, reported as a successful read of 0 bytes.
  auto r = clean->read_some(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 0u);

  // Shutting the socket down beneath TLS ends the connection with no closing alert, and none can
  // be sent afterwards. The client must be able to tell such a cut-off stream from a complete one.
  auto abrupt = handshake(**client, "localhost", [](Stream& s) { ::shutdown(s.fd(), SHUT_RDWR); });
  ASSERT_TRUE(abrupt.has_value());
  auto e = abrupt->read_some(buf);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_NE(e.error().message.find("close_notify"), std::string::npos);
}

TEST_F(TlsTest, ConfigurationErrors) {
  std::string cert = certs_->path("cert.pem");
  std::string key = certs_->path("key.pem");
  // The files are swapped on purpose: each exists and is valid PEM, but lacks the kind of block
  // that is wanted.
  EXPECT_EQ(server_config(cert, cert).error(), "no private key in " + cert);
  EXPECT_EQ(client_config(CaFile{key}).error(), "no certificates in " + key);
  // A sound key on the same curve that does not belong to the certificate, so loading succeeds and
  // the mismatch shows only when the context takes the key.
  testing::run("openssl ecparam -name prime256v1 -genkey -noout -out " + certs_->path("other.pem"));
  EXPECT_TRUE(server_config(cert, certs_->path("other.pem")).error().starts_with(
      "server TLS config: "));
  auto client = client_config(insecure::NoVerify{});
  ASSERT_TRUE(client.has_value());
  // No thread accepts here: the kernel completes the connection from the listen queue, and the
  // name is refused before any handshake byte is sent.
  testing::Listener listener;
  auto bad = connect_tls(testing::connect_loopback(listener.port), **client, "bad name!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(bad.error().message, "invalid dns name");
}

TEST(ConnTest, BufferedReadsAndSocketOptions) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket peer(fds[1]);
  // Ten bytes against a 4-byte buffer take three paths: 3 of the 4 buffered bytes, the 1 left
  // over, then 6 with the buffer empty.
  Conn conn(Stream::plain(Socket(fds[0])), 4);
  const char text[] = "abcdefghij";
  ASSERT_EQ(::send(peer.fd(), text, 10, 0), 10);
  std::uint8_t small[3];
  ASSERT_EQ(conn.read_some(small).value(), 3u);  // fills the 4-byte buffer, hands out 3
  // A read with something buffered returns just that, even if more was asked for and the socket
  // has more.
  ASSERT_EQ(conn.read_some(small).value(), 1u);  // the buffer's last byte
  EXPECT_EQ(small[0], 'd');
  std::uint8_t big[6];
  ASSERT_EQ(conn.read_some(big).value(), 6u);  // straight from the socket
  EXPECT_EQ(std::string(big, big + 6), "efghij");

  auto timeout_of = [&] {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(conn.stream().fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return std::pair<long, long>(tv.tv_sec, tv.tv_usec);
  };
  // 500 ns is rounded up to 1 microsecond; rounded down it would be zero, which the socket option
  // takes as no timeout.
  timeval tiny = read_timeout_value(std::chrono::nanoseconds(500));
  EXPECT_EQ(std::make_pair(tiny.tv_sec, tiny.tv_usec), (std::pair<long, long>(0, 1)));
  // The largest nanosecond count, 9223372036854775807, is 9223372036 whole seconds, so the
  // conversion must not overflow.
  timeval huge = read_timeout_value(std::chrono::nanoseconds::max());
  EXPECT_EQ(huge.tv_sec, 9223372036);
  // The kernel keeps timeouts in clock ticks; a tiny one stays set rather than clearing it.
  ASSERT_TRUE(conn.set_read_timeout(std::chrono::nanoseconds(500)).has_value());
  EXPECT_EQ(timeout_of().first, 0);
  EXPECT_GT(timeout_of().second, 0);
  ASSERT_TRUE(conn.set_read_timeout(std::chrono::milliseconds(2500)).has_value());
  EXPECT_EQ(timeout_of(), (std::pair<long, long>(2, 500000)));
  ASSERT_TRUE(conn.set_read_timeout(std::nullopt).has_value());
  EXPECT_EQ(timeout_of(), (std::pair<long, long>(0, 0)));
  // Zero is refused rather than passed on, since the kernel would read it as waiting for ever;
  // nullopt is the way to ask for that.
  EXPECT_EQ(conn.set_read_timeout(std::chrono::nanoseconds(0)).error().kind,
            IoError::Kind::InvalidInput);

  // The probe has a descriptor of its own, above the three standard streams and closed on exec.
  auto probe = conn.probe_socket();
  ASSERT_TRUE(probe.has_value());
  EXPECT_GE(probe->fd(), 3);
  EXPECT_NE(probe->fd(), conn.stream().fd());
  EXPECT_NE(::fcntl(probe->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace kvoril_net
