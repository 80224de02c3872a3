// The MQTT broker's stored state across restarts of the real program, with Debian's mosquitto
// clients and paho-mqtt as peers: retained messages across SIGTERM, an offline queue across a
// restart, and acknowledged messages across repeated kills.
//
// KVORIL_CRASH_CYCLES sets the number of kills of the crash loop (default 8; CI size).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_peers.h"
#include "base/test_sizes.h"
#include "kvoril/child_process.h"
#include "base/test_temp_dir.h"
#include "kvoril_driver/client.h"
#include "kvoril_server/testing/testing_peer.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
namespace msg = kvoril_proto::message;
using kvoril_server::testing::PeerProcess;
using kvoril_server::testing::shell_output;
using testing::Child;
using namespace std::chrono_literals;

const std::string kPaho =
    "/usr/bin/python3 " KVORIL_SOURCE_DIR "/src/kvoril_server/mqtt/testdata/paho_store.py";
constexpr const char* kMqttListening = "kvoril MQTT endpoint listening on ";
constexpr const char* kBinaryListening = "kvoril binary endpoint listening on ";
constexpr const char* kRestListening = "kvoril REST endpoint listening on http://";

bool has_peers() {
  return shell_output(
             "command -v mosquitto_pub >/dev/null && command -v mosquitto_sub "
             ">/dev/null && /usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null "
             "&& echo yes") == "yes\n";
}

fs::path fresh_dir(const std::string& name) { return base::testing::fresh_dir("kvoril_mqtt_" + name); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text after `lead` up to the end of its line in `err`.
std::string after(const std::string& err, const std::string& lead) {
  const auto at = err.find(lead);
  if (at == std::string::npos) return "";
  const auto from = at + lead.size();
  return err.substr(from, err.find('\n', from) - from);
}

struct Server {
  std::unique_ptr<Child> child;
  std::string binary_addr;
  std::string mqtt_port;
  std::string rest_addr;

  // Keeps the log pipe drained, so the server never blocks on a full pipe.
  void pump() { child->wait_for_stderr("\x01", 1ms); }
  bool has_logged(const std::string& text) { return child->err().find(text) != std::string::npos; }
};

// The program on `dir`/data with MQTT on an ephemeral port; waits for both listeners.
Server start(const fs::path& dir) {
  const fs::path config = dir / "kvoril.toml";
  if (!fs::exists(config)) {
    std::ofstream(config) << "[mqtt]\nenabled = true\nport = 0\ntls_port = 0\n"
                             "connect_rate_limit = 0\n";
  }
  Server s{std::make_unique<Child>(
               KVORIL_BINARY,
               std::vector<std::string>{"--data-dir", (dir / "data").string(), "--quic-port", "0",
                                        "--rest-port", "0", "--prometheus-port", "0", "--config",
                                        config.string()}),
           "", ""};
  if (s.child->wait_for_stderr(kMqttListening, 30s) &&
      s.child->wait_for_stderr_line(kMqttListening, 5s)) {
    const std::string addr = after(s.child->err(), kMqttListening);
    s.mqtt_port = addr.substr(addr.rfind(':') + 1);
    s.binary_addr = after(s.child->err(), kBinaryListening);
    if (s.child->wait_for_stderr_line(kRestListening, 5s)) {
      const std::string rest = after(s.child->err(), kRestListening);
      s.rest_addr = rest.substr(0, rest.find('/'));
    }
  }
  return s;
}

// The value of a metric line `name` on the REST /metrics page, or -1.
std::int64_t metric(const Server& s, const std::string& name) {
  const std::string page = shell_output("curl -sS http://" + s.rest_addr + "/metrics");
  const std::string lead = "\n" + name + " ";
  const auto at = ("\n" + page).find(lead);
  if (at == std::string::npos) return -1;
  return std::atoll(page.c_str() + at + lead.size() - 1);
}

// A single integer the statement answers, or -1.
std::int64_t scalar(const Server& s, const std::string& sql) {
  auto c = kvoril_driver::Client::connect_inner({s.binary_addr}, "admin", "", std::nullopt,
                                                std::nullopt);
  if (!c) return -1;
  auto r = c->execute_with(sql, c->consistency);
  if (!r) return -1;
  const auto* rows = std::get_if<msg::Rows>(&r->body);
  if (rows == nullptr || rows->rows.empty() || rows->rows[0].empty()) return -1;
  const std::int64_t* n = rows->rows[0][0].get_int();
  return n == nullptr ? -1 : *n;
}

bool eventually(Server& s, const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    s.pump();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string mosquitto(const Server& s, const std::string& tool, const std::string& args) {
  return shell_output("timeout 10 " + tool + " -h 127.0.0.1 -p " + s.mqtt_port + " -u tester " +
                      args + " 2>&1");
}

std::string paho(const Server& s, const std::string& args) {
  return shell_output("timeout 30 " + kPaho + " " + args.substr(0, args.find(' ')) + " " +
                      s.mqtt_port + args.substr(args.find(' ')) + " 2>&1");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MqttRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_peers()) KVORIL_PEER_MISSING() << "mosquitto clients or paho-mqtt not installed";
  }
};

TEST_F(MqttRestart, RetainedMessagesOutliveAnOrderlyStop) {
  const fs::path dir = fresh_dir("retained");
  {
    Server s = start(dir);
    ASSERT_NE(s.mqtt_port, "") << s.child->err();
    EXPECT_EQ(mosquitto(s, "mosquitto_pub", "-r -q 1 -t r/1 -m keep"), "");
    ASSERT_TRUE(eventually(
        s, [&] { return scalar(s, "SELECT count(*) FROM _mqtt.retained") == 1; }, 5s));
    s.child->signal(SIGTERM);
    EXPECT_EQ(s.child->wait(), 0) << s.child->err();
  }
  Server s = start(dir);
  ASSERT_NE(s.mqtt_port, "") << s.child->err();
  EXPECT_TRUE(s.has_logged("mqtt: loaded 1 retained messages\n")) << s.child->err();
  EXPECT_EQ(mosquitto(s, "mosquitto_sub", "-t r/1 -C 1"), "keep\n");
  EXPECT_EQ(mosquitto(s, "mosquitto_pub", "-r -n -t r/1"), "");
  EXPECT_TRUE(eventually(
      s, [&] { return scalar(s, "SELECT count(*) FROM _mqtt.retained") == 0; }, 5s));
}

TEST_F(MqttRestart, AnOfflineQueueOutlivesARestart) {
  const fs::path dir = fresh_dir("queue");
  {
    Server s = start(dir);
    ASSERT_NE(s.mqtt_port, "") << s.child->err();
    ASSERT_EQ(paho(s, "sub s1"), "");
    for (const char* m : {"one", "two", "three"}) {
      EXPECT_EQ(mosquitto(s, "mosquitto_pub", "-V mqttv5 -q 1 -t q/a -m " + std::string(m)), "");
    }
    EXPECT_EQ(scalar(s, "SELECT count(*) FROM _mqtt.queue WHERE client_id = 's1'"), 3);
    s.child->signal(SIGTERM);
    EXPECT_EQ(s.child->wait(), 0) << s.child->err();
  }
  Server s = start(dir);
  ASSERT_NE(s.mqtt_port, "") << s.child->err();
  EXPECT_TRUE(s.has_logged("mqtt: loaded 1 stored sessions\n")) << s.child->err();
  EXPECT_EQ(paho(s, "recv s1 1.5"), "one\ntwo\nthree\n");
  EXPECT_TRUE(eventually(
      s, [&] { return scalar(s, "SELECT count(*) FROM _mqtt.queue WHERE client_id = 's1'") == 0; },
      5s));
}

// A stored session whose expiry passed while the server was down is not resumed at the first
// CONNECT after the start, before the expiry loop's first pass.
TEST_F(MqttRestart, ASessionThatExpiredWhileDownIsNotResumed) {
  const fs::path dir = fresh_dir("expired");
  std::chrono::steady_clock::time_point left;
  {
    Server s = start(dir);
    ASSERT_NE(s.mqtt_port, "") << s.child->err();
    ASSERT_EQ(paho(s, "present exp3 1"), "0\n");
    left = std::chrono::steady_clock::now();
    s.child->signal(SIGTERM);
    EXPECT_EQ(s.child->wait(), 0) << s.child->err();
  }
  // The session lives one second past its connection; the server stays down longer.
  std::this_thread::sleep_until(left + 1500ms);
  Server s = start(dir);
  ASSERT_NE(s.mqtt_port, "") << s.child->err();
  EXPECT_TRUE(s.has_logged("mqtt: loaded 1 stored sessions\n")) << s.child->err();
  EXPECT_EQ(paho(s, "present exp3 1"), "0\n");
  EXPECT_EQ(metric(s, "kvoril_mqtt_sessions_expired_total"), 1) << s.child->err();
}

int crash_cycles() { return base::testing::test_size("KVORIL_CRASH_CYCLES", 8, 40); }

// A retained change at QoS 1 is stored by its PUBACK: a kill right after it loses neither a set
// nor a clear.
TEST_F(MqttRestart, AcknowledgedRetainedChangesSurviveAKill) {
  const fs::path dir = fresh_dir("retained_kills");
  const int cycles = crash_cycles();
  std::string expected;  // the retained payload after the last cycle, "" for none
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    Server s = start(dir);
    ASSERT_NE(s.mqtt_port, "") << "cycle " << cycle << ": " << s.child->err();
    if (cycle > 0) {
      if (expected.empty()) {
        EXPECT_EQ(scalar(s, "SELECT count(*) FROM _mqtt.retained WHERE topic = 'ret/a'"), 0)
            << "cycle " << cycle << ": the acknowledged clear was lost";
      } else {
        EXPECT_EQ(mosquitto(s, "mosquitto_sub", "-t ret/a -C 1 -W 3"), expected + "\n")
            << "cycle " << cycle << ": the acknowledged retained message was lost";
      }
    }
    if (cycle == cycles) break;
    // mosquitto_pub leaves once the PUBACK has come.
    const bool clear = cycle % 2 == 1;
    const std::string args = clear ? "-q 1 -r -n -t ret/a"
                                   : "-q 1 -r -t ret/a -m keep" + std::to_string(cycle);
    ASSERT_EQ(mosquitto(s, "mosquitto_pub", args), "") << "cycle " << cycle;
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
    expected = clear ? "" : "keep" + std::to_string(cycle);
  }
}

TEST_F(MqttRestart, AcknowledgedMessagesSurviveRepeatedKills) {
  const fs::path dir = fresh_dir("kills");
  std::mt19937 rng(1128);
  std::set<std::string> acked;
  std::set<std::string> received;
  int next = 0;
  const int cycles = crash_cycles();
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    Server s = start(dir);
    ASSERT_NE(s.mqtt_port, "") << "cycle " << cycle << ": " << s.child->err();
    if (cycle == 0) ASSERT_EQ(paho(s, "sub s1"), "");
    // Everything acknowledged so far reaches the subscriber, duplicates allowed.
    const auto got = lines_of(paho(s, "recv s1 1.5"));
    for (const std::string& m : got) received.insert(m);
    for (const std::string& m : acked) {
      ASSERT_TRUE(received.count(m)) << "cycle " << cycle << ": acknowledged " << m << " lost\n"
                                     << s.child->err();
    }
    if (cycle == cycles) break;
    const fs::path out = dir / "pub.out";
    fs::remove(out);  // the last cycle's acks are not this one's first
    {
      PeerProcess pub(kPaho + " pub " + s.mqtt_port + " 1000 " + std::to_string(next),
                      out.string());
      // The kill comes a random while after the first PUBACK, not after the publisher's start:
      // a loaded machine can take longer than any fixed delay to start Python and connect.
      const auto started = std::chrono::steady_clock::now();
      while (read_file(out).find("ack ") == std::string::npos &&
             std::chrono::steady_clock::now() < started + 20s) {
        s.pump();
      }
      EXPECT_NE(read_file(out).find("ack "), std::string::npos)
          << "cycle " << cycle << ": no PUBACK within 20 s of the publisher's start\n"
          << read_file(out) << "\n" << s.child->err();
      const int delay_ms = std::uniform_int_distribution<int>(0, 800)(rng);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
      while (std::chrono::steady_clock::now() < until) s.pump();
      s.child->signal(SIGKILL);
      EXPECT_EQ(s.child->wait(), -SIGKILL);
      // The publisher sees the connection go and leaves; its PUBACKs are all in its output.
      const auto gone = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < gone) {
        if (::waitpid(pub.pid, nullptr, WNOHANG) == pub.pid) {
          pub.pid = -1;  // reaped here
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    for (const std::string& line : lines_of(read_file(out))) {
      if (line.starts_with("ack ")) acked.insert(line.substr(4));
    }
    next += 1000;
  }
  EXPECT_GT(acked.size(), static_cast<std::size_t>(cycles)) << "the kills came too early";
}

}  // namespace
}  // namespace kvoril
