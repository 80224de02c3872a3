// The broker's "$SYS" topics and metrics in the real program, with Debian's mosquitto clients
// (as the superuser: no login is required on loopback) and promtool as peers: the version topic
// with and without version disclosure, a "#" subscriber that sees none of them, and an exposition
// after MQTT traffic that promtool accepts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_peers.h"
#include "base/test_temp_dir.h"
#include "kvoril/child_process.h"
#include "kvoril_server/observe/metric_catalogue.h"
#include "kvoril_server/testing/testing_peer.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
using kvoril_server::testing::PeerProcess;
using kvoril_server::testing::shell_output;
using testing::Child;
using namespace std::chrono_literals;

// The server's start-up lines must hold these leads exactly: start_sys waits for the first one and
// cuts both addresses out of the text that follows them.
constexpr const char* kSysMqttListening = "kvoril MQTT endpoint listening on ";
constexpr const char* kSysRestListening = "kvoril REST endpoint listening on http://";

// Both strings stay empty when the MQTT line did not come in time, and the tests take an empty
// mqtt_port as a failed start.
struct SysServer {
  std::unique_ptr<Child> child;
  std::string mqtt_port;
  std::string rest;  // host:port
};

// Gives the rest of the line after the first occurrence of lead, or an empty string when there is
// none. If no newline follows, find returns npos and substr takes all that is left.
std::string line_after(const std::string& err, const std::string& lead) {
  const auto at = err.find(lead);
  if (at == std::string::npos) return "";
  const auto from = at + lead.size();
  return err.substr(from, err.find('\n', from) - from);
}

// The ports are given as 0, in the options as in kMqttSection, so the start-up log is the only
// place to learn the real ones.
SysServer start_sys(const fs::path& dir, const std::string& config) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child is started.
  std::ofstream(dir / "kvoril.toml") << config;
  SysServer s{std::make_unique<Child>(
                  KVORIL_BINARY,
                  std::vector<std::string>{"--data-dir", (dir / "data").string(), "--quic-port",
                                           "0", "--rest-port", "0", "--prometheus-port", "0",
                                           "--config", (dir / "kvoril.toml").string()}),
              "", ""};
  // The lead alone is not enough: the port after it may still be on its way through the pipe,
  // hence the second wait for the line.
  if (s.child->wait_for_stderr(kSysMqttListening, 30s) &&
      s.child->wait_for_stderr_line(kSysMqttListening, 5s)) {
    const std::string addr = line_after(s.child->err(), kSysMqttListening);
    s.mqtt_port = addr.substr(addr.rfind(':') + 1);
    const std::string rest = line_after(s.child->err(), kSysRestListening);
    s.rest = rest.substr(0, rest.find('/'));
  }
  return s;
}

// Runs the client to its end and returns both of its output streams, so an error text shows up in
// the failed comparison. The shell parses args, so a topic with $SYS needs single quotes, or the
// shell would expand it as a variable.
std::string sub(const SysServer& s, const std::string& args, int seconds = 25) {
  return shell_output("timeout " + std::to_string(seconds) + " mosquitto_sub -h 127.0.0.1 -p " +
                      s.mqtt_port + " -u admin " + args + " 2>&1");
}

// The sink sends sunk/# to a table that no test here creates, so a message there is dropped and
// counted. The text opens with its own table header and can therefore follow another section, as
// in the start with the hidden version.
const char* kMqttSection =
    "[mqtt]\nenabled = true\nport = 0\ntls_port = 0\nconnect_rate_limit = 0\n"
    "[[mqtt.sink]]\nfilter = \"sunk/#\"\ntable = \"nowhere\"\n";

class MqttSysProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell_output("command -v mosquitto_sub >/dev/null && command -v mosquitto_pub "
                     ">/dev/null && echo yes") != "yes\n")
      KVORIL_PEER_MISSING() << "mosquitto clients not installed";
  }
};

TEST_F(MqttSysProgram, VersionTopicFollowsDisclosureAndWildcardsSeeNoSys) {
  const fs::path dir = base::testing::fresh_dir("kvoril_mqtt_sys_version");
  {
    SysServer s = start_sys(dir / "shown", kMqttSection);
    ASSERT_NE(s.mqtt_port, "") << s.child->err();
    const fs::path all = dir / "all.out";
    // Started before the $SYS topics are read, so that it listens while they are served to others.
    // MQTT keeps topics that begin with $ away from a filter that begins with a wildcard.
    PeerProcess wildcard(
        "timeout 30 mosquitto_sub -h 127.0.0.1 -p " + s.mqtt_port + " -u admin -t '#' -v -W 14",
        all.string());
    EXPECT_EQ(sub(s, "-t '$SYS/broker/version' -C 1"), "kvoril-mqtt 0.196.8\n");
    // Retained in memory: a new subscriber gets all eight at once.
    const std::string eight = sub(s, "-t '$SYS/#' -v -C 8", 5);
    for (const char* topic :
         {"$SYS/broker/version kvoril-mqtt 0.196.8", "$SYS/broker/uptime ",
          "$SYS/broker/clients/connected ", "$SYS/broker/clients/total ",
          "$SYS/broker/messages/received ", "$SYS/broker/messages/sent ",
          "$SYS/broker/subscriptions/count ", "$SYS/broker/retained messages/count "}) {
      EXPECT_NE(eight.find(topic), std::string::npos) << topic << "\n" << eight;
    }
    // The "#" subscriber ends after 14 s, past at least one pass.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < until) {
      reaped = ::waitpid(wildcard.pid, nullptr, WNOHANG) == wildcard.pid;
      // The byte is not one that log text holds, so this wait serves as a pause of 50 ms between
      // two polls.
      if (!reaped) s.child->wait_for_stderr("\x01", 50ms);
    }
    ASSERT_TRUE(reaped);
    // The process is reaped and its pid may go to another one, so the wrapper must not keep the
    // number.
    wildcard.pid = -1;
    std::ifstream in(all);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str().find("$SYS"), std::string::npos) << got.str();
    s.child->signal(SIGTERM);
    EXPECT_EQ(s.child->wait(), 0) << s.child->err();
  }
  SysServer s = start_sys(dir / "hidden",
                          std::string("[server]\nversion_disclosure = false\n") + kMqttSection);
  ASSERT_NE(s.mqtt_port, "") << s.child->err();
  EXPECT_EQ(sub(s, "-t '$SYS/broker/version' -C 1"), "kvoril-mqtt\n");
}

// The exposition after MQTT traffic: the broker's counters are there, and promtool's only lint
// findings are the catalogue's known naming choices.
TEST_F(MqttSysProgram, MetricsAfterMqttTrafficPassPromtool) {
  if (shell_output("command -v promtool >/dev/null && echo yes") != "yes\n")
    KVORIL_PEER_MISSING() << "promtool missing (Debian package prometheus)";
  const fs::path dir = base::testing::fresh_dir("kvoril_mqtt_sys_metrics");
  SysServer s = start_sys(dir, kMqttSection);
  ASSERT_NE(s.mqtt_port, "") << s.child->err();
  ASSERT_NE(s.rest, "") << s.child->err();
  const std::string pub = "timeout 10 mosquitto_pub -h 127.0.0.1 -p " + s.mqtt_port + " -u admin";
  // At QoS 1 the client leaves after the broker's acknowledgement, so both messages are counted
  // before the scrape. It prints nothing when it succeeds.
  EXPECT_EQ(shell_output(pub + " -q 1 -t plain/1 -m x 2>&1"), "");
  EXPECT_EQ(shell_output(pub + " -q 1 -t sunk/1 -m 1 2>&1"), "");
  const std::string shown = shell_output("curl -sS http://" + s.rest + "/metrics");
  // Two runs of the client make two connections, two publishes and two acknowledgements. Only
  // sunk/1 matches the sink with its absent table, which gives the one drop.
  for (const char* series : {"kvoril_mqtt_packets_total{type=\"publish\",dir=\"in\"} 2",
                             "kvoril_mqtt_packets_total{type=\"puback\",dir=\"out\"} 2",
                             "kvoril_mqtt_connect_total{outcome=\"accepted\"} 2",
                             "kvoril_mqtt_sink_dropped_total{reason=\"error\"} 1"}) {
    EXPECT_NE(shown.find(series), std::string::npos) << series << "\n" << shown;
  }
  const fs::path lint = dir / "lint.txt";
  // The status echoed is that of the last command in the pipe, promtool; its findings go to the
  // file.
  const std::string rc = shell_output("curl -sS http://" + s.rest + "/metrics | promtool check " +
                                      "metrics >" + lint.string() + " 2>&1; echo $?");
  // 0: clean; 3: lint findings only; 1 would be a parse error.
  EXPECT_TRUE(rc == "0\n" || rc == "3\n") << rc;
  std::set<std::string> first_use;
  for (const auto& f : kvoril_server::metrics::first_use_families())
    first_use.insert(std::string(f.family));
  std::ifstream in(lint);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A finding begins with the metric name and a space. The whole line is rebuilt from that name
    // and compared, so any other wording fails.
    const std::string name = line.substr(0, line.find(' '));
    const bool allowed = (line == name + " no help text" && first_use.count(name) != 0) ||
                         (line == name + " metric names should not contain abbreviated units" &&
                          (name.ends_with("_us_total") || name.find("_ms") != std::string::npos)) ||
                         line == name + " non-counter metrics should not have \"_total\" suffix";
    EXPECT_TRUE(allowed) << line;
  }
  s.child->signal(SIGTERM);
  EXPECT_EQ(s.child->wait(), 0) << s.child->err();
}

}  // namespace
}  // namespace kvoril
