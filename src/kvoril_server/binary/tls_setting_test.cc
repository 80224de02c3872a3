/*
 * Real listeners and sockets are used to check who gets in under each TLS mode, when a slow
 * handshake is cut off, which settings are refused and which cipher suites are offered. The
 * fixture shares one directory of certificates among its tests, and start brings up a server in a
 * given mode. Outcomes are compared as text, taken either from the driver's login or from the
 * output of the openssl command line, which must be installed.
 */
#include "kvoril_server/binary/tls_setting.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/thread.h"
#include "kvoril_net/testing.h"
#include "kvoril_proto/handshake.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/rest/server.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::binary {
namespace {

using kvoril_config::ClientTlsMode;
using kvoril_driver::TlsConfig;

// The certificate directory is made once for the suite and removed after its last test. Tests may
// add files to it, as the RSA test does, but must leave cert.pem and key.pem alone because the
// others load them.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new kvoril_net::testing::CertDir(); }
  static void TearDownTestSuite() { delete certs_; }

  std::uint16_t start(ClientTlsMode mode) {
    // The mode's word goes into the directory name, so the servers that one test starts in
    // different modes ask for different directories.
    auto host = std::make_shared<testing::EngineHost>(
        testing::temp_dir(std::string("tls_") + std::string(kvoril_config::to_word(mode))));
    // The settings have to be in place before start_server, because the listener builds its TLS
    // setup from the host's configuration as it starts.
    host->update_config([&](auto& c) {
      c.encryption.client_tls = mode;
      c.encryption.tls_cert_file = certs_->path("cert.pem");
      c.encryption.tls_key_file = certs_->path("key.pem");
    });
    return testing::start_server(host);
  }

  // The outcome of a login and `SELECT 1`: "ok" or the error's display text.
  static std::string session(std::uint16_t port, const std::optional<TlsConfig>& tls) {
    auto c = kvoril_driver::Client::connect_inner({"127.0.0.1:" + std::to_string(port)}, "admin",
                                                  "", std::nullopt, tls);
    if (!c) return c.error().to_string();
    auto r = c->execute_with("SELECT 1", 1);
    return r ? "ok" : r.error().to_string();
  }

  static std::string s_client(std::uint16_t port) {
    // The empty standard input makes s_client quit once the handshake is done instead of waiting
    // for typing. Its brief report goes to standard error, hence the redirection into the pipe.
    std::string cmd = "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) +
                      " -CAfile " + certs_->path("cert.pem") + " </dev/null 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

  static kvoril_net::testing::CertDir* certs_;
};
kvoril_net::testing::CertDir* TlsServerTest::certs_ = nullptr;

TEST_F(TlsServerTest, ModesAgainstPlainAndTlsClients) {
  // Three ways to judge the server: trust the test certificate, accept whatever is presented, or
  // rely on the system's roots, which do not include the test certificate.
  auto ca = TlsConfig::make(certs_->path("cert.pem"), false, "localhost");
  auto any = TlsConfig::make(std::nullopt, true, "localhost");
  auto system = TlsConfig::make(std::nullopt, false, "localhost");
  ASSERT_TRUE(ca && any && system);
  std::uint16_t off = start(ClientTlsMode::off);
  std::uint16_t opportunistic = start(ClientTlsMode::opportunistic);
  std::uint16_t required = start(ClientTlsMode::required);
  struct Case {
    const char* label;
    std::uint16_t port;
    std::optional<TlsConfig> tls;
    bool ok;
  } cases[] = {
      {"off, plain", off, std::nullopt, true},
      {"off, TLS", off, *ca, false},
      {"opportunistic, plain", opportunistic, std::nullopt, true},
      {"opportunistic, CA file", opportunistic, *ca, true},
      {"opportunistic, accept any", opportunistic, *any, true},
      {"opportunistic, system roots", opportunistic, *system, false},
      {"required, plain", required, std::nullopt, false},
      {"required, CA file", required, *ca, true},
      {"required, system roots", required, *system, false},
  };
  for (const auto& c : cases) {
    std::string outcome = session(c.port, c.tls);
    if (c.ok) {
      EXPECT_EQ(outcome, "ok") << c.label;
    } else {
      // The port is chosen by the kernel and the cause depends on the case, so only the common
      // start of the message is compared.
      EXPECT_TRUE(outcome.starts_with("no endpoint reachable: 127.0.0.1:")) << c.label << ": "
                                                                           << outcome;
    }
  }
  // The prefix check above would pass for a refused connection too; this one shows that the client
  // turned the certificate down.
  EXPECT_NE(session(opportunistic, *system).find("certificate verify failed"), std::string::npos);

  for (std::uint16_t port : {opportunistic, required}) {
    std::string out = s_client(port);
    EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  }

  // A plain client of a TLS-only port is closed without a byte sent to it.
  kvoril_net::Socket plain = kvoril_net::testing::connect_loopback(required);
  // The frame opens with a four-byte length of 11, so the byte the server peeks at is 0 and not
  // 22, and the client counts as plain.
  std::vector<std::uint8_t> start_frame = {0, 0, 0, 11};
  auto payload = kvoril_proto::handshake::AuthStart{"a", "n", 0}.encode();
  start_frame.insert(start_frame.end(), payload.begin(), payload.end());
  ASSERT_EQ(::send(plain.fd(), start_frame.data(), start_frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start_frame.size()));
  // The unread frame makes the close a reset; either way no byte arrives.
  std::uint8_t byte;
  ssize_t got = ::recv(plain.fd(), &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
}

// A client that trickles its hello a byte at a time is cut off when the handshake's time is up,
// though each byte arrives well within a read timeout.
TEST_F(TlsServerTest, TrickledHandshakeEndsAtTheDeadline) {
  kvoril_config::Config config;
  config.encryption.client_tls = ClientTlsMode::required;
  config.encryption.tls_cert_file = certs_->path("cert.pem");
  config.encryption.tls_key_file = certs_->path("key.pem");
  auto setting = tls::build(config);
  ASSERT_TRUE(setting && *setting);
  kvoril_net::testing::Listener listener;
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread client = base::spawn("trickler", [&] {
    kvoril_net::Socket s = kvoril_net::testing::connect_loopback(listener.port);
    // A handshake record header announcing 512 bytes, then its body one byte per 200 ms.
    const std::uint8_t head[] = {22, 3, 1, 2, 0};
    for (std::uint8_t b : head) {
      if (::send(s.fd(), &b, 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
    }
    // The loop could run for 60 x 200 ms = 12 s, far past the one-second deadline, so the client
    // does not end the handshake by running dry.
    for (int i = 0; i < 60 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::uint8_t b = 1;
      if (::send(s.fd(), &b, 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
    }
  });
  auto started = std::chrono::steady_clock::now();
  // The deadline counts from before the accept, so time spent waiting for the client to connect is
  // part of the second.
  auto stream = tls::wrap(listener.accept(), *setting, started + std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - started;
  // Set before the join, which would otherwise wait for the remaining sends unless one of them
  // failed first.
  stop = true;
  client.join();
  EXPECT_FALSE(stream.has_value());
  // The lower bound shows that wrap waited for more bytes instead of rejecting the first ones. The
  // upper bound leaves room for a slow machine and still lies far below the client's 12 s.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Five header bytes and at most eleven body bytes may have gone out. One second holds about five
  // steps of 200 ms, while a loop that ran to its end would reach 5 + 60 = 65.
  EXPECT_LT(sent.load(), 5 + 12);
}

TEST_F(TlsServerTest, BuildRefusesUnusableSettings) {
  kvoril_config::Config config;
  // Two layers are at work: the result itself is a success, and the optional inside it is empty.
  // The mode is looked at before the file names, so the unset files do not matter here.
  EXPECT_FALSE(tls::build(config)->has_value());  // off
  config.encryption.client_tls = ClientTlsMode::required;
  EXPECT_EQ(tls::build(config).error().message, tls::kFilesUnset);
  config.encryption.tls_cert_file = certs_->path("cert.pem");
  // The certificate doubles as the key file: the name is set and the file exists, so the check for
  // unset names passes and the failure comes from loading the key.
  config.encryption.tls_key_file = certs_->path("cert.pem");
  auto built = tls::build(config);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, kvoril_net::IoError::Kind::InvalidInput);
  EXPECT_EQ(built.error().message, "no private key in " + certs_->path("cert.pem"));

  // The listener does not start on such settings.
  auto host = std::make_shared<testing::EngineHost>(testing::temp_dir("tls_refused"));
  host->update_config([&](auto& c) { c.encryption = config.encryption; });
  auto started = spawn("127.0.0.1:0", host);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "no private key in " + certs_->path("cert.pem"));
}

// A TLS 1.2 suite without an ephemeral key exchange lets whoever later holds the server's key
// read recorded sessions; the binary and the HTTP listeners offer only forward-secret ones. The
// RSA certificate is what makes the plain-RSA suites possible at all.
TEST_F(TlsServerTest, Tls12OffersOnlyForwardSecretSuitesOnBothListeners) {
  const std::string key = certs_->path("rsa_key.pem");
  const std::string cert = certs_->path("rsa_cert.pem");
  // The key is written without a passphrase (-nodes), so the server can load it unattended. The
  // certificate signs itself, which lets the same file serve as -CAfile for the client.
  kvoril_net::testing::run(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert);
  auto host = std::make_shared<testing::EngineHost>(testing::temp_dir("tls_suites"));
  host->update_config([&](auto& c) {
    c.encryption.client_tls = ClientTlsMode::required;
    c.encryption.tls_cert_file = cert;
    c.encryption.tls_key_file = key;
  });
  const std::uint16_t binary_port = testing::start_server(host);
  base::testing::TempDir dir;
  shared::ContextOptions options;
  options.config.encryption.client_tls = ClientTlsMode::required;
  options.config.encryption.tls_cert_file = cert;
  options.config.encryption.tls_key_file = key;
  auto ctx = kvoril_server::testing::make_context(dir.path, std::move(options));
  ASSERT_NE(ctx, nullptr);
  auto rest_listener = rest::spawn("127.0.0.1:0", ctx, false, 0);
  ASSERT_TRUE(rest_listener) << rest_listener.error().message;
  rest_listener->thread.detach();
  const std::uint16_t rest_port = rest_listener->local.port;

  // The suite the handshake settled on, or "refused".
  auto negotiated = [&](std::uint16_t port, const std::string& version, const std::string& suites) {
    const std::string cmd = "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) +
                            " " + version + " " + suites + " -CAfile " + cert + " </dev/null 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    const std::string label = "Ciphersuite: ";
    const std::size_t at = out.find(label);
    // The brief report names a suite only after a completed handshake, so its absence counts as a
    // refusal. A missing openssl program would look the same, but then the cases that expect a
    // suite name fail.
    if (at == std::string::npos) return std::string("refused");
    const std::size_t from = at + label.size();
    return out.substr(from, out.find('\n', from) - from);
  };
  struct Case {
    std::string version, suite, want;
  };
  // The first three suites use plain RSA key exchange. The fourth has an ephemeral exchange but
  // pairs CBC with a SHA-1 MAC, and is expected to be refused as well. The ECDHE suites with
  // authenticated encryption must be settled on exactly as asked.
  const std::vector<Case> cases = {
      {"-tls1_2", "AES128-SHA", "refused"},
      {"-tls1_2", "AES256-SHA", "refused"},
      {"-tls1_2", "AES128-GCM-SHA256", "refused"},
      {"-tls1_2", "ECDHE-RSA-AES128-SHA", "refused"},
      {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"-tls1_3", "", "TLS_AES_256_GCM_SHA384"},
  };
  for (std::uint16_t port : {binary_port, rest_port}) {
    for (const Case& c : cases) {
      // The -cipher option governs suites up to TLS 1.2 only, so the TLS 1.3 case leaves it out
      // and takes what the client's default offer leads to.
      const std::string suites = c.suite.empty() ? "" : "-cipher " + c.suite;
      EXPECT_EQ(negotiated(port, c.version, suites), c.want)
          << (port == binary_port ? "binary " : "rest ") << c.version << " " << c.suite;
    }
  }
}

}  // namespace
}  // namespace kvoril_server::binary
