// Real MQTT clients against the broker: Debian's mosquitto clients over TCP and TLS, and
// paho-mqtt over TCP, WebSocket and WebSocket over TLS.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_peers.h"
#include "kvoril_net/testing.h"
#include "kvoril_server/mqtt/server_testing.h"
#include "kvoril_server/testing/testing_peer.h"

namespace kvoril_server::mqtt {
namespace {

using namespace std::chrono_literals;
using kvoril_server::testing::PeerProcess;
using kvoril_server::testing::shell_output;
using testing::BrokerServer;
using testing::eventually;

// KVORIL_SOURCE_DIR has to expand to a string literal, since it is joined to its neighbours at
// compile time. The result is the start of a command line, to which callers append a space and the
// script's arguments.
const std::string kPaho =
    "/usr/bin/python3 " KVORIL_SOURCE_DIR "/src/kvoril_server/mqtt/testdata/paho_client.py";

// The output of `command -v` is discarded, so the result is "yes\n" when the program is found and
// empty otherwise. The name goes into the command unquoted, so pass a plain program name.
bool has(const std::string& program) {
  return shell_output("command -v " + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Tries the import with the same interpreter that kPaho runs, so a module installed only for
// another Python does not count.
bool has_paho() {
  return shell_output("/usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null && echo yes") ==
         "yes\n";
}

// A file that cannot be opened gives an empty string, not an error, so callers can poll an output
// file before its process has created it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The certificates are made once for the suite and shared through a static pointer, while `s`
// belongs to the fixture object, so each test gets a broker of its own.
class MqttPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new kvoril_net::testing::CertDir(); }
  static void TearDownTestSuite() { delete certs_; }

  void start_with_tls() {
    s.start([](kvoril_config::Config& c) {
      c.encryption.client_tls = kvoril_config::ClientTlsMode::opportunistic;
      c.encryption.tls_cert_file = certs_->path("cert.pem");
      c.encryption.tls_key_file = certs_->path("key.pem");
    });
    ASSERT_NE(s.tls_port, 0);
    // paho names the broker's own address as its Origin.
    auto guard = s.ctx->config_lock().write();
    // The origins contain port numbers, which are read from the started server, so they go into
    // the live configuration under its write lock. The plain port gets an https entry too, because
    // paho uses that scheme in its Origin with or without TLS.
    for (auto p : {s.port, s.tls_port}) {
      guard->mqtt.ws_allowed_origins.push_back("https://127.0.0.1:" + std::to_string(p));
    }
  }

  // mosquitto_sub waits for one message while mosquitto_pub sends it.
  void pub_sub(std::uint16_t port, const std::string& pub_version, const std::string& tls,
               const std::string& user = " -u tester", const std::string& sub_version = "mqttv5") {
    // The previous case's subscriber must be gone, or its subscription would pass for this one's.
    ASSERT_TRUE(s.idle());
    std::string out = (s.dir.path / "sub.out").string();
    // `tls` and `user` are option fragments that bring their own leading space. With -C 1 the
    // subscriber exits after one message, and timeout ends it after 10 seconds if none comes.
    PeerProcess sub("timeout 10 mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + tls +
                        user + " -V " + sub_version + " -t 'a/#' -q 1 -C 1",
                    out);
    // The message is not retained, so publishing before the subscription is in place would leave
    // the subscriber with nothing to print.
    ASSERT_TRUE(eventually([&] { return s.broker->subscribers("a/b") == 1; }, 5s))
        << read_file(out);
    // Error output is merged with the echoed exit status, so matching exactly "rc=0\n" requires
    // both success and silence. A publisher stopped by timeout would give rc=124.
    std::string pub =
        shell_output("timeout 10 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + tls +
                     " -V " + pub_version + user + " -t a/b -m hi -q 2 2>&1; echo rc=$?");
    EXPECT_EQ(pub, "rc=0\n");
    EXPECT_TRUE(eventually([&] { return read_file(out) == "hi\n"; }, 5s)) << read_file(out);
  }

  std::string paho(const std::string& scenario, const std::string& transport = "tcp") {
    // Only "wss" goes to the TLS port; "tcp" and "ws" share the plain one.
    std::uint16_t port = transport == "wss" ? s.tls_port : s.port;
    return shell_output("timeout 30 " + kPaho + " " + scenario + " " + std::to_string(port) + " " +
                        transport + " " + certs_->path("cert.pem") + " 2>&1");
  }

  static kvoril_net::testing::CertDir* certs_;
  BrokerServer s;
};

kvoril_net::testing::CertDir* MqttPeers::certs_ = nullptr;

TEST_F(MqttPeers, MosquittoClientsOverTcpAndTls) {
  if (!has("mosquitto_sub") || !has("mosquitto_pub")) {
    KVORIL_PEER_MISSING() << "mosquitto-clients is not installed (scripts/install-deps.sh)";
  }
  start_with_tls();
  // The subscriber keeps its default, mqttv5, so each older publisher version is also delivered
  // across protocol versions, once per port.
  for (const char* v : {"mqttv311", "mqttv31"}) {
    SCOPED_TRACE(v);
    pub_sub(s.port, v, "");
    pub_sub(s.tls_port, v, " --cafile " + certs_->path("cert.pem"));
  }
}

// Without login, with anonymous access on, a client without a user name acts as the superuser.
TEST_F(MqttPeers, AnonymousMosquittoClientsRoundTrip) {
  if (!has("mosquitto_sub") || !has("mosquitto_pub")) {
    KVORIL_PEER_MISSING() << "mosquitto-clients is not installed (scripts/install-deps.sh)";
  }
  s.start();
  for (const char* v : {"mqttv311", "mqttv5"}) {
    SCOPED_TRACE(v);
    // Passing `v` twice puts both ends on the same version, which also covers a 3.1.1 subscriber.
    pub_sub(s.port, v, "", "", v);
  }
}

TEST_F(MqttPeers, PahoSessionsAndExpiry) {
  if (!has_paho()) KVORIL_PEER_MISSING() << "python3-paho-mqtt is not installed (scripts/install-deps.sh)";
  s.start();
  for (const char* scenario :
       {"resume_without_expiry", "offline_message_queueing", "publication_expiry", "anonymous"}) {
    EXPECT_EQ(paho(scenario), "ok\n") << scenario;
  }
}

TEST_F(MqttPeers, PahoScenarios) {
  if (!has_paho()) KVORIL_PEER_MISSING() << "python3-paho-mqtt is not installed (scripts/install-deps.sh)";
  start_with_tls();
  for (const char* scenario :
       {"qos", "takeover", "shared", "alias65", "nolocal", "retain_handling"}) {
    EXPECT_EQ(paho(scenario), "ok\n") << scenario;
  }
  // These need the origins that start_with_tls adds, for the plain port with "ws" and the TLS port
  // with "wss".
  for (const char* transport : {"ws", "wss"}) {
    EXPECT_EQ(paho("echo", transport), "ok\n") << transport;
    EXPECT_EQ(paho("qos", transport), "ok\n") << transport;
  }
}

TEST_F(MqttPeers, PahoSeesTheShutdownReason) {
  if (!has_paho()) KVORIL_PEER_MISSING() << "python3-paho-mqtt is not installed (scripts/install-deps.sh)";
  s.start();
  std::string out = (s.dir.path / "paho.out").string();
  PeerProcess client("timeout 30 " + kPaho + " shutdown " + std::to_string(s.port), out);
  // Shutdown must wait for the script's "ready"; started earlier, it could come before the client
  // has a session to be told about it.
  ASSERT_TRUE(eventually([&] { return read_file(out).find("ready") != std::string::npos; }, 10s))
      << read_file(out);
  prepare_shutdown(*s.ctx);
  // 139 is 0x8B, the MQTT 5 reason code for a server shutting down. The output already holds
  // "ready", hence a search instead of an exact match.
  EXPECT_TRUE(eventually([&] { return read_file(out).find("rc=139") != std::string::npos; }, 10s))
      << read_file(out);
}

}  // namespace
}  // namespace kvoril_server::mqtt
