// The real program as a subprocess: --print-config, start-up refusals, a start that serves
// clients, the orderly stop on SIGTERM and SIGINT, and SIGKILL under load.
//
// KVORIL_PROGRAM_CRASH_CYCLES sets the number of kills of the crash loop (default 50).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_peers.h"
#include "base/test_ports.h"
#include "base/test_sizes.h"
#include "base/test_temp_dir.h"
#include "kvoril/child_process.h"
#include "kvoril_driver/client.h"
#include "kvoril_net/testing.h"
#include "kvoril_server/observe/metric_catalogue.h"
#include "kvoril_server/promwrite/testing.h"
#include "kvoril_server/testing/testing_peer.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
namespace msg = kvoril_proto::message;
namespace promwrite = kvoril_server::promwrite;
using testing::Child;

// Tests that start the server compare the whole of standard output with this text plus the role
// and the data directory. The --print-config cases check that it is absent, which shows that
// nothing was started.
constexpr const char* kBanner = "kvoril 0.196.8 starting as ";
// start() takes this line as the sign that clients can connect, and the fatal cases of the
// taken-port test check that it never appears.
constexpr const char* kListening = "kvoril binary endpoint listening on ";

// The prefix is shared by the whole file, so each test has to pass a name of its own.
// SignalStopTest runs twice and adds the signal number for that reason.
fs::path fresh_dir(const std::string& name) { return base::testing::fresh_dir("kvoril_program_" + name); }

// The stream is a temporary that closes before the function returns, so a child started next finds
// the whole text.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The address of the binary listener, from its start-up line.
std::string bound_address(const std::string& err) {
  std::smatch m;
  static const std::regex re(R"(kvoril binary endpoint listening on (\S+))");
  return std::regex_search(err, m, re) ? m[1].str() : "";
}

// An empty addr means that the listening line did not come. Tests check it before they connect and
// print the child's log when it is empty.
struct Server {
  std::unique_ptr<Child> child;
  std::string addr;
};

// Starts the program on `data_dir` with an ephemeral binary port and waits until it listens.
Server start(const fs::path& data_dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--data-dir", data_dir.string(), "--quic-port", "0", "--rest-port", "0", "--prometheus-port",
      "0"};
  // The caller's options follow the defaults, so a test can add to the command line without
  // repeating the data directory and the ports.
  args.insert(args.end(), extra.begin(), extra.end());
  Server s{std::make_unique<Child>(KVORIL_BINARY, args), ""};
  // A start that fails is not reported here: addr stays empty and the child is still returned, so
  // that the test can show its log.
  if (s.child->wait_for_stderr_line(kListening)) s.addr = bound_address(s.child->err());
  return s;
}

// "http://host:port" of the REST endpoint the start-up log names; empty when it names none.
std::string rest_base(const std::string& err) {
  const std::string lead = "kvoril REST endpoint listening on http://";
  const std::size_t at = err.find(lead);
  if (at == std::string::npos) return "";
  const std::size_t from = at + lead.size();
  return "http://" + err.substr(from, err.find("/query", from) - from);
}

// Throws when the login fails, which ends the test with the driver's message. Tests that expect a
// refusal call connect_inner themselves, and so do the writer threads of the crash test, because
// an exception that leaves a thread ends the whole process.
kvoril_driver::Client connect(const std::string& addr, const std::string& user = "admin",
                              const std::string& password = "") {
  auto c = kvoril_driver::Client::connect_inner({addr}, user, password, std::nullopt, std::nullopt);
  if (!c) throw std::runtime_error("connect: " + c.error().to_string());
  return std::move(*c);
}

// Throws on an error from the server or the connection. The kind of the answer is not checked, so
// a caller that needs rows or a mutation has to look at the body.
msg::Response query(kvoril_driver::Client& c, const std::string& sql) {
  auto r = c.execute_with(sql, c.consistency);
  if (!r) throw std::runtime_error("execute: " + r.error().to_string());
  return std::move(*r);
}

// Reads the ids back through their text form, and stoll throws if a value is not a number. The set
// drops order and duplicates, so the result tells which ids exist and not how often.
std::set<std::int64_t> stored_ids(kvoril_driver::Client& c) {
  auto r = query(c, "SELECT id FROM t");
  std::set<std::int64_t> ids;
  const auto* rows = std::get_if<msg::Rows>(&r.body);
  if (rows == nullptr) throw std::runtime_error("SELECT did not return rows");
  for (const auto& row : rows->rows) ids.insert(std::stoll(row.at(0).to_string()));
  return ids;
}

// Table files of every table engine under the data directory.
int sst_files(const fs::path& data) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    // Both the extension and the direct parent count: a/sst/1.sst is included, while a/1.sst and
    // a/sst/old/1.sst are not.
    if (e.path().extension() == ".sst" && e.path().parent_path().filename() == "sst") ++n;
  }
  return n;
}

// The value "*" in err is special: it asks for some text on standard error without fixing the
// words. An empty err asks for silence.
struct PrintCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int code;
  std::vector<std::string> out_has;  // empty: nothing on standard output
  std::string err;                   // standard error exactly
};

TEST(ProgramTest, PrintConfigAndCommandLineOutcomes) {
  const fs::path dir = fresh_dir("print");
  // This path is given as the data directory in the first case, and the last check shows that
  // printing the configuration did not create it.
  const fs::path untouched = dir / "never_created";
  // The table header is not closed, so this file fails as TOML. The empty file beside it is valid
  // and leaves the settings at their defaults.
  write_file(dir / "bad.toml", "[server\n");
  write_file(dir / "empty.toml", "");
  // A value the command line rejects gives exit code 2, while a configuration that cannot be read
  // or printed gives 1. 65536 is one past the largest port. 18446744073709551615 fits an unsigned
  // 64-bit setting, but TOML integers are signed and end at 2^63 - 1, so the program has to refuse
  // to print it rather than write a wrong number.
  const std::vector<PrintCase> cases = {
      {"options and secrets",
       {"--print-config", "--rest-port", "9000", "--superuser-password", "s", "--data-dir",
        untouched.string()},
       {},
       0,
       {"rest_port = 9000", "superuser_password = \"***\""},
       ""},
      {"empty password stays empty",
       {"--print-config"},
       {},
       0,
       {"superuser_password = \"\"", "data_dir = \"/var/lib/kvoril\""},
       ""},
      {"variable", {"--print-config"}, {{"KVORIL_REST_PORT", "9001"}}, 0, {"rest_port = 9001"}, ""},
      {"option beats variable",
       {"--print-config", "--rest-port", "9002"},
       {{"KVORIL_REST_PORT", "9001"}},
       0,
       {"rest_port = 9002"},
       ""},
      {"empty file takes defaults",
       {"--print-config", "--config", (dir / "empty.toml").string()},
       {},
       0,
       {"quic_port = 7000"},
       ""},
      {"port out of range", {"--quic-port", "65536"}, {}, 2, {}, "*"},
      {"missing file",
       {"--print-config", "--config", "/nope.toml"},
       {},
       1,
       {},
       "kvoril: failed to read config file /nope.toml: No such file or directory\n"},
      {"bad file", {"--print-config", "--config", (dir / "bad.toml").string()}, {}, 1, {}, "*"},
      {"integer TOML cannot hold",
       {"--print-config", "--read-cache-entries", "18446744073709551615"},
       {},
       1,
       {},
       "kvoril: cannot print storage.read_cache_entries = 18446744073709551615: TOML integers "
       "end at 9223372036854775807\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(KVORIL_BINARY, c.args, c.env);
    EXPECT_EQ(child.wait(), c.code);
    // Without this branch an empty out_has would check nothing, since the loop below would have no
    // round.
    if (c.out_has.empty()) {
      EXPECT_EQ(child.out(), "");
    }
    for (const auto& want : c.out_has)
      EXPECT_NE(child.out().find(want), std::string::npos) << child.out();
    EXPECT_EQ(child.out().find(kBanner), std::string::npos);
    if (c.err == "*") {
      EXPECT_NE(child.err(), "");
    } else {
      EXPECT_EQ(child.err(), c.err);
    }
  }
  EXPECT_EQ(
      Child(KVORIL_BINARY, {"--print-config", "--config", (dir / "bad.toml").string()}).wait(), 1);
  EXPECT_FALSE(fs::exists(untouched));
}

TEST(ProgramTest, ParseFailureOfTheFileIsNamed) {
  const fs::path dir = fresh_dir("parse");
  // Here the TOML is well formed and only the type is wrong: the port is a string.
  write_file(dir / "bad.toml", "[server]\nquic_port = \"x\"\n");
  Child child(KVORIL_BINARY, {"--print-config", "--config", (dir / "bad.toml").string()});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.out(), "");
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is left open.
  EXPECT_EQ(child.err().rfind("kvoril: failed to parse config: ", 0), 0u) << child.err();
}

// err_line is compared as the whole of standard error, so a refusal must be a single line with
// nothing logged before it. data_dir_made tells how far the start may get: with false the refusal
// has to come before the disk is touched.
struct FailCase {
  std::string name;
  std::vector<std::string> args;  // after --data-dir D
  std::string toml;               // a configuration file when not empty
  std::string err_line;           // the whole standard-error line after "kvoril: "
  bool data_dir_made;             // the refusal comes after the data directory was opened
};

TEST(ProgramTest, StartUpFailuresNameTheirCause) {
  const fs::path dir = fresh_dir("fail");
  // A directory in the place of the keytab exists but cannot be read as a file. It gives the
  // unreadable case without relying on permission bits, which would not stop a test run as root.
  fs::create_directories(dir / "keytab_dir");
  // A plain file where a directory is needed makes the creation of plain_file/data fail for every
  // user, root included.
  write_file(dir / "plain_file", "x");
  // The wildcard, the empty address and "::" all reach beyond loopback and need a login; the empty
  // one leaves two spaces in its message. In the file-name form the brackets, colons and the dash
  // each become an underscore, so [::1]:7100 and [::1]-7100 both give ___1__7100 and could not be
  // told apart on disk. The inference cases and the member names are refused only after the data
  // directory is open, which their last field records.
  const std::vector<FailCase> cases = {
      {"wildcard address without login",
       {"--bind-addr", "0.0.0.0"},
       "",
       "refusing to listen on 0.0.0.0 without client authentication: set "
       "auth.superuser_password or auth.gssapi_enabled, or bind server.bind_addr to 127.0.0.1",
       false},
      {"empty address without login",
       {"--bind-addr", ""},
       "",
       "refusing to listen on  without client authentication: set auth.superuser_password or "
       "auth.gssapi_enabled, or bind server.bind_addr to 127.0.0.1",
       false},
      {"SCRAM without a password is no login",
       {"--bind-addr", "::", "--scram-enabled", "true"},
       "",
       "refusing to listen on :: without client authentication: set auth.superuser_password or "
       "auth.gssapi_enabled, or bind server.bind_addr to 127.0.0.1",
       false},
      {"members sharing a file-name form",
       {"--seeds", "[::1]:7100,[::1]-7100", "--internode-auth", "token", "--internode-token",
        "s3cret"},
       "",
       "cluster members [::1]:7100 and [::1]-7100 have the same file-name form ___1__7100",
       true},
      {"internode none by default beside client passwords",
       {"--seeds", "127.0.0.1:7100", "--internode-port", "7100", "--superuser-password", "pw"},
       "",
       "refusing cluster mode with client authentication but no internode authentication: set "
       "auth.internode_auth to token or cert, or to none explicitly",
       false},
      {"X.509 client login",
       {},
       "[auth]\nx509_enabled = true\n",
       "auth.x509_enabled = true is not supported: this build has no X.509 client certificate "
       "login; set auth.x509_enabled = false",
       false},
      {"memory target",
       {"--memory-target", "12kb"},
       "",
       "memory_target: cannot parse size \"12kb\"",
       false},
      {"kms key source",
       {"--at-rest-enabled", "true", "--at-rest-kek-source", "kms", "--at-rest-keyfile", "/k"},
       "",
       "encryption.at_rest_kek_source = kms is not yet implemented; use keyfile",
       false},
      {"encryption without key file",
       {"--at-rest-enabled", "true"},
       "",
       "at-rest encryption needs encryption.at_rest_keyfile",
       false},
      {"GSSAPI without keytab",
       {"--gssapi-enabled", "true"},
       "",
       "auth.gssapi_enabled = true requires auth.gssapi_keytab (the service keytab path)",
       false},
      {"missing keytab",
       {"--gssapi-enabled", "true", "--gssapi-keytab", "/nope/k\"t"},
       "",
       "auth.gssapi_keytab \"/nope/k\\\"t\" does not exist or is not readable",
       false},
      {"unreadable keytab",
       {"--gssapi-enabled", "true", "--gssapi-keytab", (dir / "keytab_dir").string()},
       "",
       "auth.gssapi_keytab \"" + (dir / "keytab_dir").string() +
           "\" does not exist or is not readable",
       false},
      {"inference without URL",
       {},
       "[inference]\nenabled = true\n",
       "[inference] enabled but neither url nor rerank_url is set",
       true},
      {"inference key in clear",
       {},
       "[inference]\nenabled = true\nurl = \"http://example.com/embed\"\napi_key = \"k\"\n",
       "[inference] config: url: an api_key is sent only over https:// or to a loopback host",
       true},
      {"inference rerank port",
       {},
       "[inference]\nenabled = true\nrerank_url = \"http://h:+\"\n",
       "[inference] config: rerank_url: bad port in inference URL",
       true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a directory of its own, since the check at the end of the loop asks whether
    // this very start created it.
    const fs::path data = dir / ("data" + std::to_string(i++));
    std::vector<std::string> args = {"--data-dir", data.string()};
    if (!c.toml.empty()) {
      // The file lies beside the data directory, as in data5.toml next to data5. Inside it, the
      // directory would have to exist before the start and the last check would mean nothing.
      write_file(data.string() + ".toml", c.toml);
      args.push_back("--config");
      args.push_back(data.string() + ".toml");
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(KVORIL_BINARY, args);
    EXPECT_EQ(child.wait(), 1);
    // The banner comes before the refusal, so it is expected even though the start fails.
    EXPECT_EQ(child.out(), kBanner + std::string("Member (data_dir=") + data.string() + ")\n");
    EXPECT_EQ(child.err(), "kvoril: " + c.err_line + "\n");
    EXPECT_EQ(fs::exists(data), c.data_dir_made);
  }

  // A data directory that cannot be made is named in the error.
  const fs::path blocked = dir / "plain_file" / "data";
  Child child(KVORIL_BINARY, {"--data-dir", blocked.string()});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err().rfind("kvoril: cannot create data directory " + blocked.string() + ": ", 0),
            0u)
      << child.err();
}

// The REST listener starts with the program and answers SQL and health over plain curl.
TEST(ProgramTest, RestEndpointAnswersCurl) {
  const fs::path data = fresh_dir("rest") / "data";
  Server s = start(data);
  ASSERT_FALSE(s.addr.empty()) << s.child->err();
  const std::string err = s.child->err();
  const std::string lead = "kvoril REST endpoint listening on http://";
  const std::size_t at = err.find(lead);
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t from = at + lead.size();
  // The same cut as in rest_base, but without the scheme, which the requests below add themselves.
  const std::string rest = err.substr(from, err.find("/query", from) - from);
  // Returns curl's output with its error text mixed in, so a failed request shows its cause. An
  // empty string can also mean that the shell could not be started.
  auto curl = [&](const std::string& args) {
    std::string out;
    FILE* p = ::popen(("curl -sS " + args + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    // Exactly the n bytes read are appended, so the buffer needs no terminator, and a read of 0
    // ends the loop at the end of the pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  EXPECT_NE(curl("-XPOST http://" + rest + "/query -d 'SELECT 1'").find("\"rows\":[[1]]"),
            std::string::npos);
  EXPECT_EQ(curl("http://" + rest + "/healthz"), "ok\n");
}

// The exposition after some traffic parses with promtool; its only lint findings are the known
// naming choices of the metric catalogue, so a new finding fails here.
TEST(ProgramTest, MetricsPassPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    KVORIL_PEER_MISSING() << "promtool missing (Debian package prometheus; scripts/install-deps.sh)";
  const fs::path dir = fresh_dir("promtool");
  Server s = start(dir / "data");
  ASSERT_FALSE(s.addr.empty()) << s.child->err();
  const std::string base = rest_base(s.child->err());
  ASSERT_FALSE(base.empty()) << s.child->err();
  const auto sh = kvoril_server::testing::shell_output;
  // The answers are thrown away; the requests are here to move the counters. They cover a table,
  // an insert, a select, the metadata, health and an unknown path, so that the exposition also has
  // series that appear only after use.
  for (const std::string& r :
       {"-XPOST " + base + "/query -d 'CREATE TABLE t (PRIMARY KEY (a))'",
        "-XPOST " + base + "/insert -d '{\"table\":\"t\",\"rows\":[{\"a\":1}]}'",
        "-XPOST " + base + "/query -d 'SELECT a FROM t'", base + "/api/v1/metadata",
        base + "/healthz", base + "/nowhere"})
    sh("curl -sS " + r + " >/dev/null 2>&1");
  const fs::path lint = dir / "lint.txt";
  // promtool reads the exposition from the pipe and is its last command, so the number echoed is
  // its status. Its text goes to the file, which keeps rc free of anything but that number.
  const std::string rc = sh("curl -sS " + base + "/metrics | promtool check metrics >" +
                            lint.string() + " 2>&1; echo $?");
  // 0: clean; 3: lint findings only; 1 would be a parse error.
  EXPECT_TRUE(rc == "0\n" || rc == "3\n") << rc << sh("cat " + lint.string());
  std::set<std::string> first_use;
  for (const auto& f : kvoril_server::metrics::first_use_families())
    first_use.insert(std::string(f.family));
  std::ifstream in(lint);
  int findings = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++findings;
    const std::string name = line.substr(0, line.find(' '));
    // Each alternative compares the full line. For example "a_us_total metric names should not
    // contain abbreviated units" gives the name a_us_total and passes by its ending, while the
    // same finding on a_kb_total fails. Missing help text is accepted only for the families that
    // the catalogue itself lists.
    const bool allowed =
        (line == name + " no help text" && first_use.count(name) != 0) ||
        (line == name + " metric names should not contain abbreviated units" &&
         (name.ends_with("_us_total") || name.find("_ms") != std::string::npos)) ||
        line == name + " non-counter metrics should not have \"_total\" suffix";
    EXPECT_TRUE(allowed) << line;
  }
  // An empty file would pass the loop above without a single check, so this also shows that
  // findings were read.
  EXPECT_GE(findings, 1);  // the microsecond request-time counter is always there
  const std::string shown = sh("curl -sS " + base + "/metrics");
  // The newline in front ties each text to the start of a line, so the HELP and TYPE lines, which
  // name the same families, cannot match. Where the value is fixed, the newline behind it keeps
  // "1" from matching "10".
  for (const char* series : {"\nkvoril_up 1\n", "\nkvoril_storage_tables ", "\nkvoril_host_cpus ",
                             "\nkvoril_build_info{version=\"0.196.8\"", "\nkvoril_iwm_disk_write_block 0\n"})
    EXPECT_NE(shown.find(series), std::string::npos) << series << "\n" << shown;
  // Within a couple of seconds of start the node statistics hold this node's row.
  std::string row;
  // The row is written some time after the start, so the query is repeated for up to 50 pauses of
  // 100 ms, about five seconds plus the requests.
  for (int i = 0; i < 50 && row.find("local") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    row = sh("curl -sS -XPOST " + base + "/query -d 'SELECT node FROM node_stats'");
  }
  EXPECT_NE(row.find("local"), std::string::npos) << row;
}

// With the self-scrape on, the server's own metrics answer PromQL within seconds, and no append
// failure reaches the log.
TEST(ProgramTest, SelfScrapeStoresItsOwnMetrics) {
  const fs::path dir = fresh_dir("self_scrape");
  {
    // The enclosing block closes the stream before start() launches the program that reads the
    // file.
    std::ofstream cfg(dir / "kvoril.toml");
    cfg << "[observability]\nself_scrape = true\nself_scrape_interval_secs = 1\n";
  }
  Server s = start(dir / "data", {"--config", (dir / "kvoril.toml").string()});
  ASSERT_FALSE(s.addr.empty()) << s.child->err();
  const std::string base = rest_base(s.child->err());
  ASSERT_FALSE(base.empty()) << s.child->err();
  std::string answer;
  // The time of the sample changes with each run, so the answer is checked from both sides of it:
  // this text up to the time, and the ending with the value 1 below.
  const std::string want = R"({"data":{"result":[{"metric":{"__name__":"kvoril_up"},"value":[)";
  // Up to 100 pauses of 100 ms give a scrape interval of one second several chances. Until the
  // first sample is stored the answer has another beginning and the loop goes on.
  for (int i = 0; i < 100 && !answer.starts_with(want); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FILE* p = ::popen(("curl -sS '" + base + "/api/v1/query?query=kvoril_up' 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Each round judges its own answer; text left from an earlier round would keep the expected
    // beginning from ever matching.
    answer.clear();
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
    ::pclose(p);
  }
  EXPECT_TRUE(answer.starts_with(want)) << answer;
  EXPECT_TRUE(answer.ends_with(R"(,"1"]}],"resultType":"vector"},"status":"success"})")) << answer;
  EXPECT_EQ(s.child->err().find("kvoril self-scrape:"), std::string::npos) << s.child->err();
}

// The parameter is the number of the signal that asks for the stop. Both signals go through the
// same test body and have to give the same orderly result.
class SignalStopTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalStopTest, StartServeStopAndReadBack) {
  const fs::path data = fresh_dir("signal" + std::to_string(GetParam())) / "data";
  {
    Server s = start(data);
    ASSERT_NE(s.addr, "") << s.child->err();
    EXPECT_EQ(s.child->out(), kBanner + std::string("Member (data_dir=") + data.string() + ")\n");
    EXPECT_NE(s.child->err().find(" kvoril mode: standalone\n"), std::string::npos);
    EXPECT_NE(s.child->err().find(" kvoril authentication: disabled (anonymous)\n"),
              std::string::npos);
    // The first start writes no start line.
    EXPECT_EQ(s.child->err().find("kvoril: start #"), std::string::npos);
    EXPECT_EQ(s.addr.rfind("127.0.0.1:", 0), 0u);
    // The directory holds the stored data, so only its owner may enter it: mode 0700. The mask
    // leaves the special bits such as set-group-ID out of the comparison.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

    auto c = connect(s.addr);
    EXPECT_TRUE(
        std::holds_alternative<msg::Ddl>(query(c, "CREATE TABLE t (PRIMARY KEY (id))").body));
    // 20 rows of 5000 bytes: past the 64 KiB below which the stop leaves rows to the log.
    const std::string big(5000, 'x');
    for (int i = 0; i < 20; ++i) {
      auto r = query(c, "INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", '" + big + "')");
      // The answer must report exactly one changed row for each insert.
      ASSERT_EQ(r.body, (msg::Response{msg::Mutation{1}}.body));
    }
    // The values add up to 100000 bytes against a limit of 65536, yet nothing is on disk as a
    // table file so far. That makes a file found after the stop the work of the stop itself.
    EXPECT_EQ(sst_files(data), 0);
    s.child->signal(GetParam());
    EXPECT_EQ(s.child->wait(), 0);
    // Read after wait has returned, when the program has ended and can log no more.
    const std::string& err = s.child->err();
    const auto stop =
        err.find(" kvoril: shutdown signal \u2014 flushing memtables, committing search writers\n");
    const auto clean = err.find(" kvoril: clean shutdown\n");
    ASSERT_NE(stop, std::string::npos) << err;
    ASSERT_NE(clean, std::string::npos) << err;
    // The clean line has to follow the stop line: it may be logged only once the flush that the
    // first one announces is done.
    EXPECT_LT(stop, clean);
    EXPECT_EQ(err.find("shutdown flush failed"), std::string::npos) << err;
    EXPECT_GE(sst_files(data), 1) << "the stop flushes the memtable into a table file";
  }
  // The block above has ended the first server, so the directory is free to be opened again. This
  // second start is the one that logs its number.
  Server again = start(data);
  ASSERT_NE(again.addr, "") << again.child->err();
  EXPECT_NE(again.child->err().find(" kvoril: start #2\n"), std::string::npos);
  auto c = connect(again.addr);
  std::set<std::int64_t> want;
  for (int i = 0; i < 20; ++i) want.insert(i);
  // Equality checks both ways: no row was lost in the stop, and none was made up when the log and
  // the table files were read back.
  EXPECT_EQ(stored_ids(c), want);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           // The name becomes part of the test's name, where gtest accepts only
                           // letters, digits and underscores. Without this function the two runs
                           // would be told apart by index.
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST(ProgramTest, PasswordTurnsOnLoginAndAllowsAnyAddress) {
  const fs::path data = fresh_dir("auth") / "data";
  Server s = start(
      data, {"--superuser-password", "s3cret", "--bind-addr", "0.0.0.0", "--node-role", "agent"});
  ASSERT_NE(s.addr, "") << s.child->err();
  EXPECT_EQ(s.child->out(), kBanner + std::string("Agent (data_dir=") + data.string() + ")\n");
  EXPECT_NE(s.child->err().find(" kvoril authentication: required (SCRAM)\n"), std::string::npos);
  // A secret from the command line must not find its way into the log.
  EXPECT_EQ(s.child->err().find("s3cret"), std::string::npos);
  const std::string port = s.addr.substr(s.addr.rfind(':') + 1);
  // The refusal is checked before the good login, so the server also has to go on serving after a
  // failed attempt.
  EXPECT_FALSE(kvoril_driver::Client::connect_inner({"127.0.0.1:" + port}, "admin", "wrong",
                                                    std::nullopt, std::nullopt));
  auto c = connect("127.0.0.1:" + port, "admin", "s3cret");
  EXPECT_TRUE(std::holds_alternative<msg::Rows>(query(c, "SHOW DATABASES").body));
}

// A port on loopback that nothing listens on now.
std::uint16_t free_loopback_port() { return base::testing::quiet_port(); }

// Tells whether a TCP handshake on loopback succeeds; nothing is sent. A refused connection gives
// false, as does a socket that could not be made, because connect then fails on the invalid
// descriptor.
bool accepts_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One closing newline is removed first, or the result would be empty for a normal log. When no
// other newline is left, rfind gives npos, npos + 1 wraps to 0 and the whole text is returned:
// "a\nb\n" gives "b", and "a" gives "a".
std::string last_line(const std::string& text) {
  const std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  return body.substr(body.rfind('\n') + 1);
}

// Each listener in turn finds its port taken: the client listeners stop the start with exit 1
// and a last line that names the address (never an abort), while metrics and MQTT log the
// address and the server serves on until an orderly stop.
TEST(ProgramTest, TakenPortsFailOrAreLoggedByListener) {
  const kvoril_net::testing::CertDir certs;
  // Ends with a newline so that a case can append further sections. The cases that use it have to
  // name their own rest_tls_port.
  const std::string tls_toml = "[encryption]\nclient_tls = \"required\"\ntls_cert_file = \"" +
                               certs.path("cert.pem") + "\"\ntls_key_file = \"" +
                               certs.path("key.pem") + "\"\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "{P}" is the taken port, "{M}" a free one for metrics
    std::string toml;               // "{P}" likewise
    // Chooses the check: true expects exit code 1 with line as the last of the log, false expects
    // line in the log of a server that goes on serving.
    bool is_fatal;
    std::string line;  // the line naming the port, after "kvoril: " or the log stamp
  };
  // With client TLS on and a separate TLS port, the plain REST port carries the redirect, so the
  // same option gives another listener name than in the plain REST case. The internode case lists
  // itself as its only seed, which is enough to open that port. The MQTT cases name a port for
  // metrics because the test then waits for the metrics line.
  const std::vector<Case> cases = {
      {"binary",
       {"--quic-port", "{P}"},
       "",
       true,
       "cannot listen on 127.0.0.1:{P} (binary): Address already in use (os error 98)"},
      {"REST",
       {"--rest-port", "{P}"},
       "",
       true,
       "cannot listen on 127.0.0.1:{P} (REST): Address already in use (os error 98)"},
      {"REST TLS",
       {},
       tls_toml + "[server]\nrest_tls_port = {P}\n",
       true,
       "cannot listen on 127.0.0.1:{P} (REST TLS): Address already in use (os error 98)"},
      {"redirect",
       {"--rest-port", "{P}"},
       tls_toml + "[server]\nrest_tls_port = 0\n",
       true,
       "cannot listen on 127.0.0.1:{P} (redirect): Address already in use (os error 98)"},
      {"internode",
       {"--seeds", "127.0.0.1:{P}", "--internode-port", "{P}"},
       "",
       true,
       "cannot listen on 127.0.0.1:{P} (internode): Address already in use (os error 98)"},
      {"metrics",
       {"--prometheus-port", "{P}"},
       "",
       false,
       "kvoril: could not bind metrics port 127.0.0.1:{P}: Address already in use (os error 98)"},
      {"MQTT",
       {"--mqtt-enabled", "true", "--mqtt-port", "{P}", "--prometheus-port", "{M}"},
       "",
       false,
       "mqtt: failed to start: cannot listen on 127.0.0.1:{P} (MQTT): Address already in use (os "
       "error 98)"},
      {"MQTT TLS",
       {"--mqtt-enabled", "true", "--mqtt-port", "0", "--prometheus-port", "{M}"},
       tls_toml + "[server]\nrest_tls_port = 0\n[mqtt]\ntls_port = {P}\n",
       false,
       "mqtt: failed to start: cannot listen on 127.0.0.1:{P} (MQTT TLS): Address already in use "
       "(os error 98)"},
  };
  const fs::path dir = fresh_dir("taken");
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds its port for this one round of the loop and must stay alive until the child has ended,
    // or the port would be free again.
    const kvoril_net::testing::Listener taken;
    const std::uint16_t metrics_port = free_loopback_port();
    const auto with_port = [&](std::string text) {
      // Both marks are three characters long, which is the count that replace uses below. The
      // search starts from the beginning each time and still ends, because a port number holds
      // only digits and cannot bring a mark back.
      for (const auto& [mark, port] : {std::pair{"{P}", taken.port}, {"{M}", metrics_port}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
          text.replace(at, 3, std::to_string(port));
        }
      }
      return text;
    };
    const fs::path data = dir / ("data" + std::to_string(i++));
    std::vector<std::string> args = {"--data-dir",  data.string(), "--quic-port",       "0",
                                     "--rest-port", "0",           "--prometheus-port", "0"};
    // These come after the defaults above, so a case that names a port option again relies on the
    // later value being the one in force.
    for (const auto& a : c.args) args.push_back(with_port(a));
    if (!c.toml.empty()) {
      write_file(data.string() + ".toml", with_port(c.toml));
      args.push_back("--config");
      args.push_back(data.string() + ".toml");
    }
    Child child(KVORIL_BINARY, args);
    const std::string line = with_port(c.line);
    if (c.is_fatal) {
      EXPECT_EQ(child.wait(), 1) << child.err();
      EXPECT_EQ(last_line(child.err()), "kvoril: " + line) << child.err();
      // The C++ runtime prints this when an exception is not caught. A taken port has to end in an
      // ordinary exit instead.
      EXPECT_EQ(child.err().find("terminate called"), std::string::npos) << child.err();
      EXPECT_EQ(child.err().find(kListening), std::string::npos) << "a start that failed serves";
      continue;
    }
    ASSERT_TRUE(child.wait_for_stderr_line(line)) << child.err();
    // The metrics port comes last in the start, once the stop signal is handled.
    if (line.find("metrics port") == std::string::npos) {
      ASSERT_TRUE(child.wait_for_stderr_line("kvoril metrics endpoint listening on"))
          << child.err();
    }
    ASSERT_TRUE(child.wait_for_stderr_line(kListening)) << child.err();
    // The waits above have to come first: a SIGTERM that arrives before the program handles it
    // would kill the process instead of leading to exit code 0.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
  }
}

// The ticker sleeps to the earliest due job, so a 2-second job runs every 2 seconds and the
// next_run SHOW JOBS gives is when it runs. The job's own interval sets the length of this test.
TEST(ProgramTest, AJobEveryTwoSecondsRunsEveryTwoSeconds) {
  Server s = start(fresh_dir("every2s") / "data");
  ASSERT_NE(s.addr, "") << s.child->err();
  auto c = connect(s.addr);
  query(c, "CREATE TABLE ticks (PRIMARY KEY (id))");
  // The key of each row is the time of the run in milliseconds, so the table is a record of when
  // the job ran and the test needs no clock of its own.
  query(c, "CREATE PROCEDURE tick() BEGIN INSERT INTO ticks (id) VALUES (now()); END");
  query(c, "CREATE JOB every_tick ON SCHEDULE EVERY 2s CALL tick()");
  const auto ticks = [&] {
    std::vector<std::int64_t> at;
    const auto r = query(c, "SELECT id FROM ticks ORDER BY id");
    if (const auto* rows = std::get_if<msg::Rows>(&r.body)) {
      for (const auto& row : rows->rows) at.push_back(std::stoll(row.at(0).to_string()));
    }
    return at;
  };
  // Looks the column up by name, so its place in the answer does not matter. Without a job or such
  // a column it gives 0, which is far from any run time and fails the comparison below.
  const auto next_run = [&]() -> std::int64_t {
    const auto r = query(c, "SHOW JOBS");
    const auto* rows = std::get_if<msg::Rows>(&r.body);
    if (rows == nullptr || rows->rows.empty()) return 0;
    const auto at = std::find(rows->columns.begin(), rows->columns.end(), "next_run");
    if (at == rows->columns.end()) return 0;
    return std::stoll(rows->rows[0].at(at - rows->columns.begin()).to_string());
  };
  // Runs counted, bounded by twice the time five runs take.
  const auto wait_for_runs = [&](std::size_t n) {
    std::vector<std::int64_t> at;
    // This allows four seconds for each run: 8 s for two runs and 20 s for five. At the deadline
    // the runs found so far are returned, so callers have to check the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * 2 * n);
    while ((at = ticks()).size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return at;
  };
  std::vector<std::int64_t> at = wait_for_runs(2);
  ASSERT_GE(at.size(), 2u);
  // Read before the wait for one more run, so that the last row then found is the run that was
  // announced. Half a second either way is allowed.
  const std::int64_t promised = next_run();
  at = wait_for_runs(at.size() + 1);
  ASSERT_GE(at.size(), 3u);
  EXPECT_LE(std::abs(at.back() - promised), 500) << "SHOW JOBS said " << promised;
  at = wait_for_runs(5);
  ASSERT_GE(at.size(), 5u);
  // Each gap is checked by itself, from 1500 to 2500 ms. An average would hide a late run followed
  // by an early one.
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_NEAR(at[i] - at[i - 1], 2000, 500) << "gap " << i;
  }
}

// Beside client logins an internode port without authentication is there only when the
// operator asked for it, and then with a warning; a standalone server opens no internode port.
TEST(ProgramTest, InternodeNoneBesideLoginsOnlyWhenGiven) {
  const fs::path dir = fresh_dir("internode_none");
  // Both servers get the same port. The first one has gone when its block ends, so a connection
  // accepted later could only come from the standalone server.
  const std::uint16_t port = free_loopback_port();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  {
    Server s = start(dir / "cluster", {"--seeds", self, "--internode-port", std::to_string(port),
                                       "--superuser-password", "pw", "--internode-auth", "none"});
    ASSERT_NE(s.addr, "") << s.child->err();
    EXPECT_NE(s.child->err().find("kvoril WARNING: auth.internode_auth = none — any host that "
                                  "can reach :" +
                                  std::to_string(port)),
              std::string::npos)
        << s.child->err();
    // Also the counterpart of the last check: it shows that accepts_on can give true for this
    // port, so the later false has a meaning.
    EXPECT_TRUE(accepts_on(port));
  }
  Server standalone = start(
      dir / "standalone", {"--internode-port", std::to_string(port), "--superuser-password", "pw"});
  ASSERT_NE(standalone.addr, "") << standalone.child->err();
  EXPECT_NE(standalone.child->err().find("kvoril mode: standalone"), std::string::npos);
  EXPECT_EQ(standalone.child->err().find("WARNING: auth.internode_auth"), std::string::npos);
  EXPECT_FALSE(accepts_on(port));
}

// Kerberos logins alone still require every client to log in: a SCRAM client with no account
// must not act as the superuser.
TEST(ProgramTest, KerberosLoginsAloneStillRequireLogin) {
  const fs::path dir = fresh_dir("gssapi_only");
  // The start asks only for a file it can read, so any text will do; no Kerberos login is tried
  // here.
  const fs::path keytab = dir / "service.keytab";
  { std::ofstream(keytab) << "keys"; }
  Server s = start(dir / "data", {"--gssapi-enabled", "true", "--gssapi-keytab", keytab.string(),
                                  "--bind-addr", "0.0.0.0"});
  ASSERT_NE(s.addr, "") << s.child->err();
  EXPECT_NE(s.child->err().find(" kvoril authentication: required (GSSAPI)\n"), std::string::npos)
      << s.child->err();
  const std::string port = s.addr.substr(s.addr.rfind(':') + 1);
  // The same user and empty password that connect() uses on a server without login. Here they must
  // be refused with an authentication error and not for some other reason.
  auto anonymous = kvoril_driver::Client::connect_inner({"127.0.0.1:" + port}, "admin", "",
                                                        std::nullopt, std::nullopt);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().to_string().find("authentication failed"), std::string::npos)
      << anonymous.error().to_string();
}

int crash_cycles() {
  return base::testing::test_size("KVORIL_PROGRAM_CRASH_CYCLES", 50, 250);
}

// Each cycle starts the server on the same directory, checks the rows acknowledged so far, and
// kills it while three writers insert. The last pass only checks, so 50 cycles mean 51 starts and
// 50 kills.
TEST(ProgramTest, AcknowledgedWritesSurviveRepeatedKills) {
  const fs::path data = fresh_dir("crash") / "data";
  // The fixed seed repeats the same delays in every run; how far the writers get within them still
  // varies.
  std::mt19937 rng(1217);
  std::set<std::int64_t> acked;
  std::int64_t next_id = 0;
  const int cycles = crash_cycles();
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    Server s = start(data);
    ASSERT_NE(s.addr, "") << "cycle " << cycle << ": " << s.child->err();
    auto c = connect(s.addr);
    if (cycle == 0) query(c, "CREATE TABLE t (PRIMARY KEY (id))");
    // Only one direction is checked. A row may be stored without being in acked, because the kill
    // can fall between the write and its answer.
    const std::set<std::int64_t> ids = stored_ids(c);
    for (std::int64_t id : acked) {
      ASSERT_TRUE(ids.count(id)) << "cycle " << cycle << ": acknowledged row " << id << " lost";
    }
    if (cycle == cycles) break;
    // Writers on their own connections race the kill; only answered inserts count.
    const int delay_ms = std::uniform_int_distribution<int>(10, 80)(rng);
    // Guards acked among the writers. The main thread reads the set without it, which is sound
    // only because the writers are joined first.
    std::mutex mu;
    std::atomic<std::int64_t> ids_next{next_id};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      // The address is copied into each thread and the rest is captured by reference, so all
      // writers must be joined before this round's variables go away.
      writers.emplace_back([&, addr = s.addr] {
        auto wc =
            kvoril_driver::Client::connect_inner({addr}, "admin", "", std::nullopt, std::nullopt);
        if (!wc) return;
        for (;;) {
          const std::int64_t id = ids_next.fetch_add(1);
          auto r = wc->try_execute("INSERT INTO t (id, v) VALUES (" + std::to_string(id) + ", " +
                                       std::to_string(cycle) + ")",
                                   wc->consistency);
          // The killed server makes the next request fail, and this is the way out of the endless
          // loop. An insert without a proper answer is not recorded, since nothing is promised
          // about it.
          if (!r || !std::holds_alternative<msg::Mutation>(r->body)) return;
          std::lock_guard lock(mu);
          acked.insert(id);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    s.child->signal(SIGKILL);
    // A child ended by a signal is reported as the negative signal number, which also shows that
    // it had not already exited by itself.
    EXPECT_EQ(s.child->wait(), -SIGKILL);
    for (auto& t : writers) t.join();
    // Ids that were handed out but never answered are skipped too. One of them may be stored, and
    // using it again would blur which insert was acknowledged.
    next_id = ids_next.load();
  }
  // With no acknowledged rows the survival check would pass without proving anything. For 50
  // cycles at least 51 rows are required.
  EXPECT_GT(acked.size(), static_cast<std::size_t>(cycles));
}

// jemalloc's options as it prints them itself at exit: retained address space is given up only
// under an address-space or data limit, and an operator's MALLOC_CONF still wins.
TEST(ProgramTest, AllocatorGivesUpAddressSpaceUnderALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer serves malloc itself";
#endif
  if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  const std::string print = "stats_print:true,stats_print_opts:mdablxe";
  struct Case {
    std::string name;
    std::vector<std::string> limit;  // prlimit's options; empty: run as this test runs
    std::string malloc_conf;
    std::string retain, background_thread;
  };
  // The last case has the same limit as the second. There the program turns retain off by itself;
  // here MALLOC_CONF sets it to true and has to win.
  const std::vector<Case> cases = {
      {"no limit", {}, print, "true", "true"},
      {"address space", {"--as=3500000000"}, print, "false", "true"},
      {"data", {"--data=3500000000"}, print, "false", "true"},
      {"operator's options",
       {"--as=3500000000"},
       "retain:true,background_thread:false," + print,
       "true",
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limit.empty()) {
      rlimit as{}, data{};
      ::getrlimit(RLIMIT_AS, &as);
      ::getrlimit(RLIMIT_DATA, &data);
      // The child inherits the limits of this test. If there is one already, the expectation for a
      // run without limits does not hold and the case is left out.
      if (as.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY) continue;
    }
    std::vector<std::string> args = c.limit;
    args.insert(args.end(), {KVORIL_BINARY, "--version"});
    Child child("/usr/bin/prlimit", args, {{"MALLOC_CONF", c.malloc_conf}});
    ASSERT_EQ(child.wait(), 0) << child.err();
    EXPECT_NE(child.err().find("  opt.retain: " + c.retain + "\n"), std::string::npos)
        << child.err();
    // jemalloc prints more on this line after the value, hence the space at the end where retain
    // has a newline.
    EXPECT_NE(child.err().find("  opt.background_thread: " + c.background_thread + " "),
              std::string::npos)
        << child.err();
  }
}

// Under an address-space limit, bursts of concurrent PromQL queries past the server-wide point
// cap answer 422 round after round, one query alone still answers 200, and the stop is clean.
// With jemalloc's retained address space the virtual size crept up to the limit within a few
// rounds while the resident set stayed small; from then on lone queries answered 503.
TEST(ProgramTest, AddressSpaceLimitSurvivesRoundsOfLargeQueries) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
  if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  const fs::path dir = fresh_dir("aslimit");
  // prlimit sets the limit and then replaces itself with the program, so child.pid() and the
  // signals below refer to the server and not to a wrapper.
  Child child("/usr/bin/prlimit",
              {"--as=3500000000", KVORIL_BINARY, "--data-dir", (dir / "data").string(),
               "--quic-port", "0", "--rest-port", "0", "--prometheus-port", "0"});
  ASSERT_TRUE(child.wait_for_stderr_line(kListening)) << child.err();
  const std::string base = rest_base(child.err());
  ASSERT_FALSE(base.empty()) << child.err();
  const auto sh = kvoril_server::testing::shell_output;
  // 100 series of 10 samples, which a 1 ms subquery over 16 minutes turns into many points.
  std::vector<promwrite::testing::Series> series;
  // The samples lie one second apart, from 0 to 9000 ms. 100 series of 10 make the 1000 that the
  // write must report as accepted.
  for (int i = 0; i < 100; ++i) {
    promwrite::testing::Series one{{{"__name__", "keep"}, {"i", std::to_string(i)}}, {}};
    for (int t = 0; t < 10; ++t) one.samples.emplace_back(t * 1000, i * 100.0 + t);
    series.push_back(std::move(one));
  }
  const auto packed = promwrite::testing::compress(promwrite::testing::encode_request(series));
  write_file(dir / "write.bin", std::string(packed.begin(), packed.end()));
  ASSERT_EQ(sh("curl -sS -H 'Content-Encoding: snappy' --data-binary @" +
               (dir / "write.bin").string() + " " + base + "/api/v1/write"),
            R"({"accepted":1000})");
  // Reads the virtual size in kB from the kernel's status file; stoll skips the blanks after the
  // colon and stops before the unit. Gives -1 when the process or the line is gone, which the
  // maximum below ignores.
  auto vm_size_kb = [&] {
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmSize:")) return std::stoll(line.substr(7));
    }
    return -1LL;
  };
  // Prints only the status code, one to a line. The window of 16 minutes ends at second 960 and so
  // reaches back to the first sample; at 1 ms it has 960000 steps for each of the 100 series.
  const std::string one = "curl -s -m 60 -o /dev/null -w '%{http_code}\\n' '" + base +
                          "/api/v1/query?time=960' --data-urlencode "
                          "'query=count_over_time(keep[16m:1ms])'";
  long long peak_kb = 0;
  // Eight rounds of six and four lone queries; retained address space used the limit up by the
  // sixth.
  for (int round = 1; round <= 12; ++round) {
    // Rounds 3, 6, 9 and 12 send one query, the others six at once. A lone query after each pair
    // of bursts shows whether the memory they used can be used again.
    const int n = round % 3 == 0 ? 1 : 6;
    std::string cmd = "(";
    // Each request runs in the background, and the wait that closes the command holds the shell
    // until all have ended. The codes can come in any order, which the checks allow for.
    for (int i = 0; i < n; ++i) cmd += one + " & ";
    cmd += "wait) 2>&1";
    std::istringstream codes(sh(cmd));
    peak_kb = std::max(peak_kb, vm_size_kb());
    std::vector<std::string> got;
    for (std::string code; std::getline(codes, code);) got.push_back(code);
    SCOPED_TRACE("round " + std::to_string(round) + ", virtual size peak " +
                 std::to_string(peak_kb >> 10) + " MiB");
    // A missing line would otherwise go unnoticed, since the loop below looks only at the codes
    // that came.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (const std::string& code : got) {
      // A burst may pass the point cap or stay under it, depending on how its queries overlap, so
      // both codes are fine there. Alone, the query has to fit.
      if (n == 1) {
        ASSERT_EQ(code, "200");
      } else {
        ASSERT_TRUE(code == "200" || code == "422") << code;
      }
    }
  }
  child.signal(SIGTERM);
  // Only the last 2000 bytes of the log are shown. The min keeps the subtraction from wrapping
  // around when the log is shorter.
  EXPECT_EQ(child.wait(), 0) << child.err().substr(child.err().size() -
                                                   std::min<std::size_t>(child.err().size(), 2000));
  EXPECT_NE(child.err().find(" kvoril: clean shutdown\n"), std::string::npos);
}

}  // namespace
}  // namespace kvoril
