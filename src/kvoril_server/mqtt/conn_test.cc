/*
 * Drives open_transport from the client side of loopback sockets and checks which transport
 * results, what is answered and when a peer is closed. TransportListener runs the server side
 * under a TransportSetting and echoes the MQTT bytes it receives, so a PINGREQ coming back shows
 * that a connection was served. The upgrade tests use curl or hand-built requests; the MqttTls
 * tests share one certificate directory, and the last two skip the listener and call
 * io::TlsConn::accept directly. curl, openssl and a shell must be available.
 */
#include "kvoril_server/mqtt/conn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "kvoril_config/config.h"
#include "kvoril_net/tls.h"
#include "kvoril_proto/frame.h"
#include "kvoril_server/mqtt/transport_testing.h"

namespace kvoril_server::mqtt::conn {
namespace {

using namespace std::chrono_literals;
using kvoril_net::Socket;
using testing::Bytes;
using testing::mqtt_packet;
using testing::TransportListener;
using Clock = std::chrono::steady_clock;

// Fixed, so that the Sec-WebSocket-Accept value expected for it can be a constant too.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns stdout and stderr together, or an empty string when popen fails; the exit status is
// dropped, so callers judge by the text alone. The command goes through a shell, so its arguments
// need their own quoting.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[1024];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TransportSetting plain_setting(bool login_required = false) {
  TransportSetting s;
  s.origins.login_required = login_required;
  // The "listed origin" case expects a match although this entry has blanks around it, so matching
  // has to ignore them.
  s.origins.allowed = {" http://app.example "};
  return s;
}

// The answer curl shows to an upgrade request with the given extra headers.
std::string curl_upgrade(std::uint16_t port, const std::vector<std::string>& headers) {
  // curl would hold a 101 connection open, so --max-time ends it after a second. No Connection or
  // Sec-WebSocket-Version header is passed, so the expected 101 answers rest on Upgrade and the
  // key alone.
  std::string cmd =
      "curl --http1.1 -s -i --max-time 1 http://127.0.0.1:" + std::to_string(port) + "/any/path";
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  return run(cmd);
}

TEST(MqttUpgrade, AnswersUpgradeRequestsFromCurl) {
  TransportListener open(plain_setting(false));
  TransportListener login(plain_setting(true));
  const std::string key = std::string("Sec-WebSocket-Key: ") + kKey;
  const std::string upgrade = "Upgrade: websocket";
  struct Case {
    const char* label;
    const TransportListener* listener;
    std::vector<std::string> headers;
    const char* status;
    bool mqtt_line;
  };
  // The rows fix which refusal applies and how values compare. A key without Upgrade gives 426, an
  // upgrade without a key 400. Upgrade and the offered protocol ignore case, and MQTT is answered
  // as mqtt; Origin is compared with case. With login_required the foreign origin is let through.
  const Case cases[] = {
      {"upgrade", &open, {upgrade, key}, "HTTP/1.1 101 Switching Protocols", false},
      {"mqtt offered",
       &open,
       {upgrade, key, "Sec-WebSocket-Protocol: mqttv3.1, MQTT"},
       "HTTP/1.1 101 Switching Protocols",
       true},
      {"other protocols only",
       &open,
       {upgrade, key, "Sec-WebSocket-Protocol: mqttv3.1, wamp"},
       "HTTP/1.1 101 Switching Protocols",
       false},
      {"mixed case", &open, {"Upgrade: WebSocket", key}, "HTTP/1.1 101 Switching Protocols", false},
      {"two protocols",
       &open,
       {"Upgrade: websocket, h2c", key},
       "HTTP/1.1 426 Upgrade Required",
       false},
      {"no key", &open, {upgrade}, "HTTP/1.1 400 Bad Request", false},
      {"key without upgrade", &open, {key}, "HTTP/1.1 426 Upgrade Required", false},
      {"foreign origin",
       &open,
       {upgrade, key, "Origin: http://evil.example"},
       "HTTP/1.1 403 Forbidden",
       false},
      {"listed origin",
       &open,
       {upgrade, key, "Origin: http://app.example"},
       "HTTP/1.1 101 Switching Protocols",
       false},
      {"origin differing in case",
       &open,
       {upgrade, key, "Origin: http://APP.example"},
       "HTTP/1.1 403 Forbidden",
       false},
      {"login required",
       &login,
       {upgrade, key, "Origin: http://evil.example"},
       "HTTP/1.1 101 Switching Protocols",
       false},
  };
  for (const auto& c : cases) {
    std::string out = curl_upgrade(c.listener->port(), c.headers);
    EXPECT_TRUE(out.starts_with(std::string(c.status) + "\r\n")) << c.label << ":\n" << out;
    bool switching = std::string_view(c.status).find("101") != std::string_view::npos;
    EXPECT_EQ(
        out.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") != std::string::npos,
        switching)
        << c.label << ":\n"
        << out;
    EXPECT_EQ(out.find("Sec-WebSocket-Protocol: mqtt\r\n") != std::string::npos, c.mqtt_line)
        << c.label;
    if (!switching) EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << c.label;
  }
}

// extra goes inside the head, so each header in it needs its own line end; the last one written
// here is the blank line that closes the head.
std::string upgrade_request(std::string_view extra = "") {
  return "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         std::string(kKey) + "\r\n" + std::string(extra) + "\r\n";
}

TEST(MqttUpgrade, BytesBehindTheHeadAreTheFirstFrame) {
  TransportListener l(plain_setting());
  auto s = kvoril_net::testing::connect_loopback(l.port());
  Bytes wire = bytes_of(upgrade_request());
  // Opcode 2, a binary frame, around the two-byte PINGREQ C0 00. Sent in one piece with the head,
  // it can land in the buffer the head is read into, and would be lost if the leftover were not
  // handed on.
  Bytes frame = testing::client_frame(2, mqtt_packet(0xC0, {}));
  wire.insert(wire.end(), frame.begin(), frame.end());
  testing::send_bytes(s, wire);
  Bytes got;
  const std::string head_end = "\r\n\r\n";
  while (true) {
    Bytes part = testing::read_to_end(s, 2s);
    got.insert(got.end(), part.begin(), part.end());
    std::string t = text_of(got);
    std::size_t end = t.find(head_end);
    // Complete means four bytes of blank line plus four of echoed frame: with the blank line found
    // at offset 120, 128 bytes are enough. An empty part stops the loop when nothing more comes.
    if (part.empty() || (end != std::string::npos && got.size() >= end + 4 + 4)) break;
  }
  std::string t = text_of(got);
  std::size_t end = t.find(head_end);
  ASSERT_NE(end, std::string::npos) << t;
  EXPECT_TRUE(t.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  // The echoed PINGREQ comes back as one unmasked binary frame.
  EXPECT_EQ(Bytes(got.begin() + static_cast<long>(end) + 4, got.end()),
            (Bytes{0x82, 0x02, 0xC0, 0x00}));
}

TEST(MqttUpgrade, RawMqttAndOverlongHeads) {
  metrics::HotMetrics hot;
  TransportSetting setting = plain_setting();
  setting.metrics = &hot;
  TransportListener l(setting);
  {
    auto s = kvoril_net::testing::connect_loopback(l.port());
    // 10 03 61 62 63 and then C0 00. The first byte is not 'G', so open_transport returns what it
    // has read as carried, and the echo must start with it.
    Bytes two = mqtt_packet(0x10, bytes_of("abc"));
    Bytes ping = mqtt_packet(0xC0, {});
    two.insert(two.end(), ping.begin(), ping.end());
    testing::send_bytes(s, two);
    ::shutdown(s.fd(), SHUT_WR);
    EXPECT_EQ(testing::read_to_end(s, 2s), two);  // nothing of the first read is lost
  }
  EXPECT_EQ(hot.connections_total(metrics::Endpoint::Mqtt).value(), 1u);
  auto& active = hot.connections_active(metrics::Endpoint::Mqtt);
  // The gauge falls when the server drops its ActiveConnection, which can be after the client has
  // seen the end of the stream, so it is given about two seconds.
  for (int i = 0; i < 200 && active.value() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(active.value(), 0u);
  {
    auto s = kvoril_net::testing::connect_loopback(l.port());
    // 17,024 bytes without a blank line. The head loop gives up once its buffer is larger than
    // ws::kMaxHead, without sending an answer.
    std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(17000, 'a');
    testing::send_bytes(s, bytes_of(head));
    auto start = Clock::now();
    EXPECT_TRUE(testing::read_to_end(s, 5s).empty());
    EXPECT_LT(Clock::now() - start, 4s);  // closed at once, not at the time limit
  }
}

// --- TLS

class MqttTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new kvoril_net::testing::CertDir(); }
  static void TearDownTestSuite() { delete certs_; }

  static std::optional<tls::ServerTls> server_tls(kvoril_config::ClientTlsMode mode) {
    kvoril_config::Config c;
    c.encryption.client_tls = mode;
    c.encryption.tls_cert_file = certs_->path("cert.pem");
    c.encryption.tls_key_file = certs_->path("key.pem");
    auto built = tls::build(c);
    if (!built) std::abort();
    return *built;
  }
  // The server's certificate is itself the trust anchor and must be valid for localhost. Setup
  // failures abort, as a function returning a value cannot use ASSERT_TRUE.
  static kvoril_net::Stream tls_client(std::uint16_t port) {
    auto config = kvoril_net::client_config(kvoril_net::CaFile{certs_->path("cert.pem")});
    if (!config) std::abort();
    auto stream =
        kvoril_net::connect_tls(kvoril_net::testing::connect_loopback(port), **config, "localhost");
    if (!stream) std::abort();
    return std::move(*stream);
  }
  static kvoril_net::testing::CertDir* certs_;
};
kvoril_net::testing::CertDir* MqttTls::certs_ = nullptr;

TEST_F(MqttTls, ChoosesTheTransportFromTheFirstByte) {
  using kvoril_config::ClientTlsMode;
  std::optional<tls::ServerTls> off;
  auto opportunistic = server_tls(ClientTlsMode::opportunistic);
  auto required = server_tls(ClientTlsMode::required);
  // The setting keeps the address of t, not a copy, so t must be a named variable that outlives
  // the listener; the three above are declared first and so destroyed last.
  auto listener = [](const std::optional<tls::ServerTls>& t, bool tls_port) {
    TransportSetting s = plain_setting();
    s.tls = &t;
    s.tls_listener = tls_port;
    return std::make_unique<TransportListener>(s);
  };
  auto off_tls_port = listener(off, true);
  auto off_plain = listener(off, false);
  auto opp_plain = listener(opportunistic, false);
  auto opp_tls_port = listener(opportunistic, true);
  auto req_plain = listener(required, false);

  Bytes ping = mqtt_packet(0xC0, {});
  struct PlainCase {
    const char* label;
    TransportListener* l;
    bool served;
  };
  const PlainCase plain_cases[] = {
      {"off, plain port", off_plain.get(), true},
      {"off, TLS port", off_tls_port.get(), false},
      {"opportunistic, plain port", opp_plain.get(), true},
      {"opportunistic, TLS port", opp_tls_port.get(), false},
      {"required, plain port", req_plain.get(), false},
  };
  for (const auto& c : plain_cases) {
    auto s = kvoril_net::testing::connect_loopback(c.l->port());
    testing::send_bytes(s, ping);
    ::shutdown(s.fd(), SHUT_WR);
    auto start = Clock::now();
    Bytes got = testing::read_to_end(s, 5s);
    // A served connection echoes the two ping bytes. With required on a plain port, 0xC0 is not
    // 0x16, so open_transport returns nothing and the read ends empty.
    EXPECT_EQ(got, c.served ? ping : Bytes{}) << c.label;
    if (!c.served) EXPECT_LT(Clock::now() - start, 4s) << c.label;  // closed, not timed out
  }

  for (auto* l : {opp_plain.get(), opp_tls_port.get(), req_plain.get()}) {
    // With stdin at its end, s_client finishes the handshake, prints its summary and leaves.
    std::string out =
        run("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(l->port()) +
            " -CAfile " + certs_->path("cert.pem") + " </dev/null");
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;

    // MQTT over TLS, and WebSocket over TLS.
    auto stream = tls_client(l->port());
    ASSERT_TRUE(kvoril_proto::frame::write_all(stream, ping));
    Bytes back(2);
    ASSERT_TRUE(kvoril_proto::frame::read_exact(stream, back));
    EXPECT_EQ(back, ping);
    auto ws = tls_client(l->port());
    Bytes wire = bytes_of(upgrade_request());
    Bytes frame = testing::client_frame(2, ping);
    wire.insert(wire.end(), frame.begin(), frame.end());
    ASSERT_TRUE(kvoril_proto::frame::write_all(ws, wire));
    std::string answer;
    // Byte by byte, so that the loop stops right at the blank line and leaves the echoed frame in
    // the stream for the read below.
    while (!answer.ends_with("\r\n\r\n")) {
      std::uint8_t b;
      ASSERT_TRUE(kvoril_proto::frame::read_exact(ws, std::span(&b, 1))) << answer;
      answer.push_back(static_cast<char>(b));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
    Bytes echoed(4);
    ASSERT_TRUE(kvoril_proto::frame::read_exact(ws, echoed));
    EXPECT_EQ(echoed, (Bytes{0x82, 0x02, 0xC0, 0x00}));
  }
}

// Idle peers, and peers stopping halfway through the TLS handshake or the upgrade head, are
// closed at the handshake limit, whichever step they stall in.
TEST_F(MqttTls, SlowPeersAreClosedAtTheHandshakeLimit) {
  auto opportunistic = server_tls(kvoril_config::ClientTlsMode::opportunistic);
  TransportListener plain(plain_setting());
  TransportSetting with_tls = plain_setting();
  with_tls.tls = &opportunistic;
  TransportListener tls_port([&] {
    TransportSetting s = with_tls;
    s.tls_listener = true;
    return s;
  }());
  // The clock starts after connecting and sending, so the measured wait can fall slightly short of
  // the 10 s limit; the lower bound below is 9 s. The 20 s read limit lies above the upper bound
  // of 13 s, so a peer left open fails the test.
  auto closed_after = [](std::uint16_t port, Bytes sent) {
    auto s = kvoril_net::testing::connect_loopback(port);
    testing::send_bytes(s, sent);
    auto start = Clock::now();
    Bytes answer = testing::read_to_end(s, 20s);
    return std::pair{Clock::now() - start, answer};
  };
  // The first bytes of a TLS record header announcing a ClientHello that never comes.
  const Bytes partial_hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  // Each peer stalls at another step: the first read on a plain port, the upgrade head, the
  // first-byte peek and the TLS accept. They run at once, so the test takes about one limit
  // instead of four.
  std::vector<std::future<std::pair<Clock::duration, Bytes>>> peers;
  peers.push_back(std::async(std::launch::async, closed_after, plain.port(), Bytes{}));
  peers.push_back(
      std::async(std::launch::async, closed_after, plain.port(), bytes_of("GET / HTTP/1.1\r\nHo")));
  peers.push_back(std::async(std::launch::async, closed_after, tls_port.port(), Bytes{}));
  peers.push_back(std::async(std::launch::async, closed_after, tls_port.port(), partial_hello));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto [took, answer] = peers[i].get();
    EXPECT_GE(took, 9s) << i;
    EXPECT_LT(took, 13s) << i;
    EXPECT_TRUE(answer.empty()) << i;
  }
}

// One thread writes large packets while another reads, on one TLS connection.
TEST_F(MqttTls, ConcurrentReadAndWriteKeepEveryByte) {
  auto config = server_tls(kvoril_config::ClientTlsMode::required);
  kvoril_net::testing::Listener listener;
  // The client sends all its 900,000 body bytes before reading any, while the server writes 4 MiB.
  // The writer can thus stall on full buffers, and reading has to go on during a blocked write for
  // the test to finish.
  constexpr int kServerPackets = 4;
  constexpr std::size_t kServerBody = 1u << 20;
  constexpr int kClientPackets = 300;
  constexpr std::size_t kClientBody = 3000;
  auto pattern = [](int packet, std::size_t size) {
    Bytes b(size);
    // Bytes depend on packet and position, modulo 256, so shifted bytes or those of another packet
    // show up: packet 1 holds 45 at index 2, packet 10 holds 310 - 256 = 54 at index 0.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(packet * 31 + i * 7);
    return b;
  };

  std::thread client([&] {
    auto stream = tls_client(listener.port);
    for (int i = 0; i < kClientPackets; ++i) {
      if (!kvoril_proto::frame::write_all(stream, mqtt_packet(0x30, pattern(i, kClientBody)))) {
        ADD_FAILURE() << "client write " << i;
        return;
      }
    }
    for (int i = 0; i < kServerPackets; ++i) {
      Bytes want = mqtt_packet(0x30, pattern(i, kServerBody));
      Bytes got(want.size());
      if (!kvoril_proto::frame::read_exact(stream, got)) {
        ADD_FAILURE() << "client read " << i;
        return;
      }
      EXPECT_TRUE(got == want) << "server packet " << i;
    }
  });

  auto conn = io::TlsConn::accept(listener.accept(), *config->config, Clock::now() + 10s);
  ASSERT_TRUE(conn);
  io::WriteHalf write(io::InnerWrite::tls(*conn));
  frame::FrameReader reader(io::ReadHalf(io::InnerRead::tls(*conn)));
  std::thread writer([&] {
    for (int i = 0; i < kServerPackets; ++i) {
      auto ok = write.write_all(mqtt_packet(0x30, pattern(i, kServerBody)));
      EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
    }
  });
  for (int i = 0; i < kClientPackets; ++i) {
    auto p = reader.read_packet(1 << 20);
    ASSERT_TRUE(p) << i << ": " << p.error().to_string();
    ASSERT_TRUE(Bytes(p->body->begin(), p->body->end()) == pattern(i, kClientBody)) << i;
  }
  writer.join();
  // Once the client has ended its stream is gone, so the next read meets the end of the stream
  // instead of waiting for a packet.
  client.join();
  // The client's stream sent close_notify as it went away.
  auto end = reader.read_packet(1 << 20);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, frame::FrameError::Kind::Closed);
  write.close();
}

TEST_F(MqttTls, APeerVanishingWithoutCloseNotifyReadsAsClosed) {
  auto config = server_tls(kvoril_config::ClientTlsMode::required);
  kvoril_net::testing::Listener listener;
  // Holds the client back until accept has returned, so that the cut falls after the handshake
  // rather than within it.
  std::promise<void> handshaken;
  std::thread client([&] {
    auto stream = tls_client(listener.port);
    handshaken.get_future().wait();
    ::shutdown(stream.fd(), SHUT_RDWR);  // no close_notify
  });
  auto conn = io::TlsConn::accept(listener.accept(), *config->config, Clock::now() + 10s);
  ASSERT_TRUE(conn);
  handshaken.set_value();
  frame::FrameReader reader(io::ReadHalf(io::InnerRead::tls(*conn)));
  auto r = reader.read_packet(100);
  ASSERT_FALSE(r);
  // The frame reader reports Closed here, as it does after close_notify. One layer down, a fresh
  // half on the same connection still gets an error, UnexpectedEof, rather than a successful read.
  EXPECT_EQ(r.error().kind, frame::FrameError::Kind::Closed);
  io::ReadHalf again(io::InnerRead::tls(*conn));
  Bytes buf(10);
  auto second = again.read(buf);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, io::IoError::Kind::UnexpectedEof);
  client.join();
}

}  // namespace
}  // namespace kvoril_server::mqtt::conn
