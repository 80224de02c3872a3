/*
 * Tests the REST client, the admin subcommands and the cluster report. Client tests talk to Stub,
 * a real loopback server on its own thread, and check both the answer and the exact requests it
 * recorded. run_main drives the whole program in-process with captured output, so exit codes and
 * streams are covered as a user meets them. The report tests need no server: they pass status JSON
 * to report_text and compare the text, often in full, so a change of wording or column width shows
 * up here.
 */
#include "kvorilsh/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_server/testing/testing_peer.h"
#include "kvorilsh/cluster.h"
#include "kvorilsh/shell.h"

namespace kvorilsh {
namespace {

// A loopback server that records each request and answers each with the next canned reply.
class Stub {
 public:
  // The port is left at 0 so the kernel picks a free one, which getsockname then reads back.
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns.
  explicit Stub(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~Stub() {
    // Set before the shutdown, which wakes an accept4 that is waiting; serve then returns and the
    // join can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the serving thread may append at the same time.
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  // Takes one connection at a time and closes it after the reply. The client reads to the end of
  // the stream, so this close is what completes its answer.
  void serve() {
    std::size_t next = 0;
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Head, then as many body bytes as Content-Length says.
      while (true) {
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
          // digits.
          std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          // The 4 covers the blank line itself. Without waiting for the body, a POST whose head
          // and body arrive apart would be recorded cut short.
          if (req.size() >= end + 4 + want) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply is written, so once a client has its answer the request is
        // already in the list and tests need no waiting.
        std::lock_guard g(mu_);
        requests_.push_back(req);
      }
      // The last reply repeats when the list runs out, so a Stub with one reply answers any number
      // of requests. The list must not be empty.
      const std::string& reply = replies_[std::min(next++, replies_.size() - 1)];
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port with nothing listening.
std::string closed_endpoint() {
  return "127.0.0.1:" + std::to_string(kvoril_server::testing::free_port());
}

// The cases also pin down the lenient side: a status line with nothing after it is a valid answer,
// and a chunked body comes through with its chunk sizes still in it. "OK" alone fails because it
// has no second word.
TEST(HttpParse, StatusLineAndBody) {
  struct Case {
    const char* raw;
    int status;  // -1: no status line
    const char* body;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK", 200, ""},
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "3\r\nabc\r\n0\r\n\r\n"},
      {"OK\r\n\r\n", -1, ""},
      {"HTTP/1.1 abc\r\n\r\n", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    auto r = http::parse_response(c.raw);
    if (c.status < 0) {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error(), "no HTTP status line");
    } else {
      ASSERT_TRUE(r) << c.raw;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// The first endpoint refuses the connection, so the answer has to come from the second one.
TEST(HttpClient, HeadersCredentialsAndFailover) {
  Stub ok({"HTTP/1.1 200 OK\r\n\r\n{\"b\":1,\"a\":[]}"});
  auto r = http::get({closed_endpoint(), ok.endpoint()}, "/status", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(http::body_text(r->body), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
  auto req = ok.requests().at(0);
  // Compares the full text, so header order, the zero Content-Length on a GET and the absence of
  // an Authorization line are all fixed.
  EXPECT_EQ(req, "GET /status HTTP/1.1\r\nHost: " + ok.endpoint() +
                     "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto p = http::post({ok.endpoint()}, "/admin/repair", "{}", Credentials{"admin", "pa:ss"}, std::nullopt);
  ASSERT_TRUE(p);
  req = ok.requests().at(1);
  // The encoded text is "admin:pa:ss". The password may hold a colon, as Basic credentials split
  // at the first one.
  EXPECT_NE(req.find("Authorization: Basic YWRtaW46cGE6c3M=\r\n"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n{}"));

  EXPECT_EQ(http::get({}, "/", std::nullopt, std::nullopt).error(), "no endpoints given");
}

TEST(HttpClient, ErrorStatusIsAnAnswerAndPostNeverRepeatsAWrittenRequest) {
  Stub busy({"HTTP/1.1 503 Service Unavailable\r\n\r\nbusy"});
  Stub second({"HTTP/1.1 200 OK\r\n\r\n"});
  auto r = http::get({busy.endpoint(), second.endpoint()}, "/status", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // A 503 is an answer like any other, so the second endpoint must not have been asked.
  EXPECT_TRUE(second.requests().empty());

  // An unreadable answer moves a GET on, but a POST that reached the server is not sent again.
  Stub garbled({"garbage\r\n\r\n"});
  auto g = http::get({garbled.endpoint(), second.endpoint()}, "/status", std::nullopt, std::nullopt);
  ASSERT_TRUE(g);
  // This one request is the GET that moved on. The counts below build on it: still 1 after the
  // POST that was not repeated, 2 after the POST whose first endpoint refused the connection.
  EXPECT_EQ(second.requests().size(), 1u);
  auto p = http::post({garbled.endpoint(), second.endpoint()}, "/admin/repair", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "no HTTP status line");
  EXPECT_EQ(second.requests().size(), 1u);
  // A refused connection fails before anything is written, which is the case where a POST may go
  // on to the next endpoint.
  auto refused = http::post({closed_endpoint(), second.endpoint()}, "/admin/repair", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(second.requests().size(), 2u);
}

// The same Cli is changed step by step, so TLS is still on when the port becomes 9000: a port
// other than 7080 is kept.
TEST(HttpClient, EndpointLists) {
  Cli cli;
  cli.host = {"a:7001", "b"};
  EXPECT_EQ(rest_endpoints(cli), (std::vector<std::string>{"a:7080", "b:7080"}));
  cli.tls = true;
  EXPECT_EQ(rest_endpoints(cli), (std::vector<std::string>{"a:7443", "b:7443"}));
  cli.rest_port = 9000;
  EXPECT_EQ(rest_endpoints(cli), (std::vector<std::string>{"a:9000", "b:9000"}));
  // The current endpoint also stands in the list, yet it comes out once and in first place.
  EXPECT_EQ(rest_targets_of("10.0.0.1:7000", {"10.0.0.1:7000", "10.0.0.2:7000"}, 7080),
            (std::vector<std::string>{"10.0.0.1:7080", "10.0.0.2:7080"}));

  Cli missing;
  missing.tls_ca = "/nonexistent/ca.pem";
  // An unreadable CA file is an error, while a Cli without TLS options gives a value whose inner
  // optional is empty. Callers must keep the two apart, as the second means plain HTTP.
  EXPECT_FALSE(build_rest_tls(missing));
  EXPECT_FALSE(build_rest_tls(Cli{}).value().has_value());
}

TEST(AdminRequests, BodiesAndDiscovery) {
  EXPECT_EQ(json_kv("addr", "10.0.0.5:7100"), "{\"addr\":\"10.0.0.5:7100\"}");
  EXPECT_EQ(json_kv("addr", "10.0.0.5:7100").size(), 24u);
  // A quote in the value has to be escaped, or it would end the JSON string early.
  EXPECT_EQ(json_kv("id", "a\"b"), "{\"id\":\"a\\\"b\"}");
  EXPECT_EQ(json_kv2("ui.enabled", "true"), "{\"key\":\"ui.enabled\",\"value\":\"true\"}");

  // b is left out because it is also listed as resyncing. The cases after this show that an
  // element that is no string is skipped and that missing or unreadable data gives an empty list,
  // not an error.
  EXPECT_EQ(peers_from_status(R"({"endpoints":["a:7000","b:7000","c:7000"],"resyncing_endpoints":["b:7000"]})"),
            (std::vector<std::string>{"a:7000", "c:7000"}));
  EXPECT_EQ(peers_from_status(R"({"endpoints":["a:7000",5]})"), (std::vector<std::string>{"a:7000"}));
  EXPECT_TRUE(peers_from_status(R"({"clustered":false})").empty());
  EXPECT_TRUE(peers_from_status("not json").empty());

  // Discovery treats a refusal by the server and a dead endpoint alike: no peers and no error.
  Stub status({"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"authentication required\"}"});
  EXPECT_TRUE(discover_peers({status.endpoint()}, std::nullopt).empty());
  EXPECT_TRUE(discover_peers({closed_endpoint()}, std::nullopt).empty());
}

// Calls main in this process with args as its arguments. args is taken by value so that argv can
// point to writable text owned here, and the closing null is not counted in argc, as for a real
// program start. out and err are replaced on each call.
int run_main(std::vector<std::string> args, std::string& out, std::string& err) {
  args.insert(args.begin(), "kvorilsh");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = kvorilsh::main(static_cast<int>(args.size()), argv.data());
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  return code;
}

std::string port_of(const std::string& endpoint) { return endpoint.substr(endpoint.rfind(':') + 1); }

// The three replies are consumed in order by status, metrics and config set, so the order of the
// calls below matters.
TEST(AdminSubcommands, ExitStatusBodiesAndCredentials) {
  Stub ok({"HTTP/1.1 200 OK\r\n\r\n{\"ready\":true}",
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nkvoril_up 1\n",
           "HTTP/1.1 200 OK\r\n\r\n{\"applied\":true}"});
  std::string out, err;
  auto base = std::vector<std::string>{"-H", "127.0.0.1", "--rest-port", port_of(ok.endpoint()), "-u", "admin", "-p", "s"};
  // Adds a subcommand to the common connection options, working on a copy so that base stays the
  // same for the next call.
  auto with = [&](std::vector<std::string> more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  EXPECT_EQ(run_main(with({"status"}), out, err), 0) << err;
  EXPECT_EQ(out, "{\n  \"ready\": true\n}\n");
  EXPECT_EQ(run_main(with({"metrics"}), out, err), 0) << err;
  // Metrics are printed as received, while the status answer above was reformatted as indented
  // JSON.
  EXPECT_EQ(out, "kvoril_up 1\n");
  EXPECT_EQ(run_main(with({"config", "set", "server.read_only", "true"}), out, err), 0) << err;
  auto reqs = ok.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The user and password were on the command line, yet the two GETs must not carry them; only the
  // POST does.
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(reqs[1].find("Authorization"), std::string::npos);
  EXPECT_TRUE(reqs[2].starts_with("POST /admin/config/set HTTP/1.1\r\n"));
  EXPECT_NE(reqs[2].find("Authorization: Basic YWRtaW46cw==\r\n"), std::string::npos);
  EXPECT_TRUE(reqs[2].ends_with("\r\n\r\n{\"key\":\"server.read_only\",\"value\":\"true\"}"));

  Stub unavailable({"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"ready\":false}"});
  // The body still goes to stdout when the exit code is 1, so a script can read why the server is
  // not ready.
  EXPECT_EQ(run_main({"--rest-port", port_of(unavailable.endpoint()), "status"}, out, err), 1);
  EXPECT_EQ(out, "{\n  \"ready\": false\n}\n");
  EXPECT_EQ(run_main({"--rest-port", port_of(closed_endpoint()), "status"}, out, err), 1);
  EXPECT_TRUE(err.starts_with("kvorilsh: request failed: ")) << err;
  // This must fail with its own message before any request is made, so no Stub is needed.
  EXPECT_EQ(run_main({"--local", "/tmp/x", "status"}, out, err), 1);
  EXPECT_EQ(err, "kvorilsh: admin commands need a server; --local is offline only\n");
}

// Units are cut, not rounded: 1999 ms is 1s and 61500 ms is 1m1s. Minutes are the largest unit, so
// an hour reads 60m0s, and a missing value reads n/a.
TEST(ClusterReport, Durations) {
  const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
      {std::nullopt, "n/a"}, {0, "0ms"},     {999, "999ms"},   {1000, "1s"},       {1999, "1s"},
      {59999, "59s"},        {60000, "1m0s"}, {61500, "1m1s"}, {3600000, "60m0s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(cluster::fmt_ms(ms), text);
}

TEST(ClusterReport, Verdicts) {
  EXPECT_EQ(cluster::report_text(R"({"clustered":false})"),
            "Cluster: STANDALONE — single node, no replication.\n"
            "  Set `[cluster].seeds` in the config to form a cluster.\n");
  // An answer without the cluster fields, such as an error, is shown as formatted JSON, and text
  // that is not JSON is passed through.
  EXPECT_EQ(cluster::report_text(R"({"error":"x"})"), "{\n  \"error\": \"x\"\n}\n");
  EXPECT_EQ(cluster::report_text("plain"), "plain\n");

  // Two reachable peers plus this node make the 3 reachable. The quorum is 3 / 2 + 1 = 2. The peer
  // columns are as wide as the longest id, here node-three.
  const char* healthy = R"({"clustered":true,"node_id":"n1","epoch":7,"replication_factor":3,"self_in_ring":true,
    "configured":["a","b","c"],"members":["a","b","c"],
    "peers":[{"id":"n2","in_ring":true,"in_config":true,"reachable":true,"lag_ms":12},
             {"id":"node-three","in_ring":true,"in_config":true,"reachable":true,"lag_ms":61500}]})";
  EXPECT_EQ(cluster::report_text(healthy),
            "Cluster: OK   (all ring members reachable and in agreement)\n"
            "  this node   n1   epoch 7   RF 3\n"
            "  members     3 configured, 3 in ring, 3 reachable   (quorum 2 of RF 3)\n"
            "\n"
            "  peers\n"
            "    up    n2           ring          lag 12ms\n"
            "    up    node-three   ring          lag 1m1s\n");

  // n3 is down and missing from the configuration, so its row reads ring-only. For a peer that is
  // down, lag_ms becomes the time since the last ack, 4200 ms giving 4s. With 2 of 3 reachable the
  // quorum holds, so the verdict is DEGRADED and not CRITICAL.
  const char* one_down = R"({"clustered":true,"node_id":"n1","epoch":7,"replication_factor":3,"self_in_ring":true,
    "configured":["a","b","c"],"members":["a","b","c"],
    "peers":[{"id":"n2","in_ring":true,"in_config":true,"reachable":true,"lag_ms":12},
             {"id":"n3","in_ring":true,"in_config":false,"reachable":false,"lag_ms":4200,"hints_pending":12}]})";
  EXPECT_EQ(cluster::report_text(one_down),
            "Cluster: DEGRADED   (1 of 3 ring members unreachable)\n"
            "  this node   n1   epoch 7   RF 3\n"
            "  members     3 configured, 3 in ring, 2 reachable   (quorum 2 of RF 3)\n"
            "\n"
            "  peers\n"
            "    up    n2   ring          lag 12ms\n"
            "    DOWN  n3   ring-only     last ack 4s ago   hints 12\n"
            "\n"
            "  attention\n"
            "    - n3 is in the ring but not responding (process down, or internode port\n"
            "      blocked / auth token mismatch on the upgraded node); 12 hinted write(s) buffered for it.\n"
            "      -> on that host:  systemctl status kvoril ; journalctl -u kvoril -e\n");

  // Fields are left out on purpose: without in_config a ring peer reads ring-only, without lag_ms
  // it reads "no ack yet", and the empty object gets question marks instead of being dropped.
  const char* both_down = R"({"clustered":true,"node_id":"n1","self_in_ring":true,"members":["a","b","c"],
    "peers":[{"id":"n2","in_ring":true,"reachable":false},{"id":"n3","in_ring":true,"reachable":false},{}]})";
  std::string t = cluster::report_text(both_down);
  EXPECT_TRUE(t.starts_with("Cluster: CRITICAL   (quorum lost — 1/3 members reachable)\n")) << t;
  EXPECT_NE(t.find("    DOWN  n2   ring-only     no ack yet\n"), std::string::npos) << t;
  EXPECT_NE(t.find("    ?     ?    unknown       not probed\n"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("    - QUORUM LOST: 2 of 3 ring members unreachable (a key needs 2 of its 3 "
                          "replicas).\n"
                          "      QUORUM reads and writes will fail for the keys they hold until a "
                          "member returns.\n"))
      << t;

  // A key's quorum is over its RF replicas, not the ring: RF 3 on four members needs 2, and
  // one member down leaves every key its quorum; on five, two down may take some key's.
  struct Quorum {
    const char* body;
    const char* verdict;
    const char* members;
  };
  // With RF 3 a key can lose one replica and keep its 2. One member down is therefore DEGRADED,
  // but two down may both hold the same key, so 3 of 5 reachable is CRITICAL even though it is a
  // majority of the ring.
  const Quorum quorum_cases[] = {
      {R"({"clustered":true,"node_id":"n1","replication_factor":3,"self_in_ring":true,
          "configured":["n1","n2","n3","n4"],"members":["n1","n2","n3","n4"],
          "peers":[{"id":"n2","in_ring":true,"in_config":true,"reachable":true},
                   {"id":"n3","in_ring":true,"in_config":true,"reachable":true},
                   {"id":"n4","in_ring":true,"in_config":true,"reachable":true}]})",
       "Cluster: OK   (all ring members reachable and in agreement)\n",
       "  members     4 configured, 4 in ring, 4 reachable   (quorum 2 of RF 3)\n"},
      {R"({"clustered":true,"node_id":"n1","replication_factor":3,"self_in_ring":true,
          "configured":["n1","n2","n3","n4"],"members":["n1","n2","n3","n4"],
          "peers":[{"id":"n2","in_ring":true,"in_config":true,"reachable":false},
                   {"id":"n3","in_ring":true,"in_config":true,"reachable":true},
                   {"id":"n4","in_ring":true,"in_config":true,"reachable":true}]})",
       "Cluster: DEGRADED   (1 of 4 ring members unreachable)\n",
       "  members     4 configured, 4 in ring, 3 reachable   (quorum 2 of RF 3)\n"},
      {R"({"clustered":true,"node_id":"n1","replication_factor":3,"self_in_ring":true,
          "configured":["n1","n2","n3","n4","n5"],"members":["n1","n2","n3","n4","n5"],
          "peers":[{"id":"n2","in_ring":true,"in_config":true,"reachable":false},
                   {"id":"n3","in_ring":true,"in_config":true,"reachable":false},
                   {"id":"n4","in_ring":true,"in_config":true,"reachable":true},
                   {"id":"n5","in_ring":true,"in_config":true,"reachable":true}]})",
       "Cluster: CRITICAL   (quorum lost — 3/5 members reachable)\n",
       "  members     5 configured, 5 in ring, 3 reachable   (quorum 2 of RF 3)\n"},
  };
  for (const auto& c : quorum_cases) {
    const std::string text = cluster::report_text(c.body);
    EXPECT_TRUE(text.starts_with(c.verdict)) << text;
    EXPECT_NE(text.find(c.members), std::string::npos) << text;
  }

  // A member that came back without its data is not OK until its first complete pass: the
  // verdict says it is resyncing, unless something graver gives the reason.
  const char* resync_body =
      R"({"clustered":true,"node_id":"n3","replication_factor":3,"self_in_ring":true,
          "configured":["n1","n2","n3"],"members":["n1","n2","n3"],"resyncing":true,
          "resync_progress":0.25,
          "peers":[{"id":"n1","in_ring":true,"in_config":true,"reachable":true},
                   {"id":"n2","in_ring":true,"in_config":true,"reachable":%s}]})";
  // Fills the placeholder with n2's reachability, so the two reports differ in that one value.
  auto with_n2 = [&](const char* reachable) {
    std::string body = resync_body;
    body.replace(body.find("%s"), 2, reachable);
    return cluster::report_text(body);
  };
  const std::string resyncing = with_n2("true");
  EXPECT_TRUE(resyncing.starts_with(
      "Cluster: DEGRADED   (this node is resyncing (25% of its peers' data so far))\n"))
      << resyncing;
  EXPECT_NE(resyncing.find("    - this node is resyncing (25% of its peers' data so far): it lacks "
                           "data its peers hold and\n"),
            std::string::npos)
      << resyncing;
  // With n2 down as well, the unreachable member takes the verdict line in place of the resync.
  EXPECT_TRUE(
      with_n2("false").starts_with("Cluster: DEGRADED   (1 of 3 ring members unreachable)\n"));

  // A peer's clock offset past 100 ms either way needs attention; within it, nothing is said.
  const std::string skewed = cluster::report_text(
      R"({"clustered":true,"node_id":"n1","replication_factor":3,"self_in_ring":true,
          "configured":["n1","n2","n3"],"members":["n1","n2","n3"],
          "peers":[{"id":"n2","in_ring":true,"in_config":true,"reachable":true,
                    "clock_offset_ms":-5003},
                   {"id":"n3","in_ring":true,"in_config":true,"reachable":true,
                    "clock_offset_ms":100}]})");
  // n2 at -5003 ms is past the limit by its absolute value. n3 stands at exactly 100 ms, which is
  // still within it, so it must not be named.
  EXPECT_TRUE(skewed.starts_with("Cluster: DEGRADED   (clock offsets over 100 ms — see below)\n"))
      << skewed;
  EXPECT_NE(skewed.find("    - n2's clock is -5003 ms from this node's (over 100 ms;"),
            std::string::npos)
      << skewed;
  EXPECT_EQ(skewed.find("n3's clock"), std::string::npos) << skewed;

  // With self_in_ring false and no removal mark the node counts as half-joined, and that alone
  // makes the verdict CRITICAL, even with no members or peers listed.
  std::string half = cluster::report_text(R"({"clustered":true,"node_id":"n9","self_in_ring":false,"members":[]})");
  EXPECT_TRUE(half.starts_with("Cluster: CRITICAL   (this node is not admitted to the ring)\n")) << half;
  EXPECT_NE(half.find("    - this node (n9) is NOT in the ring (half-join)"), std::string::npos);

  // The discrepancy decides the verdict here, while the resharding only adds a line that calls
  // itself transient.
  std::string resharding = cluster::report_text(
      R"({"clustered":true,"node_id":"n1","self_in_ring":true,"resharding":true,
          "discrepancies":{"ring_not_configured":["x:7000",3]}})");
  EXPECT_TRUE(resharding.starts_with("Cluster: DEGRADED   (membership discrepancies — see below)\n")) << resharding;
  EXPECT_NE(resharding.find("x:7000 is in the ring but not a configured member — stale/orphaned entry.\n"
                            "      -> add it to seeds, or decommission it:  kvorilsh cluster remove-node x:7000\n"),
            std::string::npos);
  EXPECT_NE(resharding.find("membership change in progress (resharding; dual-write window open) — transient."),
            std::string::npos);
}

// A member that disagrees about the membership is to be asked for its own view, on its host:
// the advice names a command that exists and the host part of the member's address.
TEST(ClusterReport, DisagreementAdviceNamesTheMembersHost) {
  struct Case {
    std::string id;
    std::string addr;  // empty: the peer row has none
    std::string host;
  };
  // The host is the address without its port, and an IPv6 host keeps its brackets. In the last
  // case the row has no address, so the advice falls back to the member's id.
  const std::vector<Case> cases = {
      {"127.0.24.3:24001", "127.0.24.3:24001", "127.0.24.3"},
      {"n2", "10.0.0.7:7001", "10.0.0.7"},
      {"[::1]:7001", "[::1]:7001", "[::1]"},
      {"n4", "", "n4"},
  };
  for (const auto& k : cases) {
    // Leaves the whole member out when there is no address, rather than writing an empty one, so
    // the fallback to the id is what gets tested.
    const std::string addr = k.addr.empty() ? "" : R"("addr":")" + k.addr + R"(",)";
    const std::string body =
        R"({"clustered":true,"node_id":"n1","self_in_ring":true,"members":["n1",")" + k.id +
        R"("],"peers":[{"id":")" + k.id + R"(",)" + addr +
        R"("in_ring":true,"in_config":true,"reachable":true}],)"
        R"("discrepancies":{"membership_disagreement":[")" + k.id + R"("]}})";
    const std::string report = cluster::report_text(body);
    EXPECT_NE(report.find(k.id + " disagrees about membership"), std::string::npos) << report;
    EXPECT_NE(report.find("-> run  kvorilsh -H " + k.host +
                          " cluster status  and confirm its seeds + epoch match\n"),
              std::string::npos)
        << report;
    // The advice is meant for a system prompt, so it must not use the backslash form of the
    // command.
    EXPECT_EQ(report.find("\\cluster"), std::string::npos) << report;
  }
}

// A member that drained itself out of the ring is told to stop, not to rejoin; the survivors not
// listing it is no split brain. Without the removal mark it is still a half-join.
TEST(ClusterReport, RemovedMemberIsToldToStop) {
  // The replication factor is 3 but only two members remain, so the quorum is counted over 2 and
  // reads "2 of RF 2". This node is outside the ring and not among the 2 reachable. Both survivors
  // disagree about membership, yet the expected text has no line for that.
  const char* removed = R"({"clustered":true,"node_id":"n3","epoch":9,"replication_factor":3,
    "self_in_ring":false,"removed_at_epoch":9,"configured":["n1","n2"],"members":["n1","n2"],
    "peers":[{"id":"n1","in_ring":true,"in_config":true,"reachable":true,"lag_ms":5},
             {"id":"n2","in_ring":true,"in_config":true,"reachable":true,"lag_ms":7}],
    "discrepancies":{"membership_disagreement":["n1","n2"],"configured_not_in_ring":[],
                     "ring_not_configured":[]}})";
  EXPECT_EQ(cluster::report_text(removed),
            "Cluster: CRITICAL   (removed from the ring at epoch 9: stop this process)\n"
            "  this node   n3   epoch 9   RF 3\n"
            "  members     2 configured, 2 in ring, 2 reachable   (quorum 2 of RF 2)\n"
            "\n"
            "  peers\n"
            "    up    n1   ring          lag 5ms\n"
            "    up    n2   ring          lag 7ms\n"
            "\n"
            "  attention\n"
            "    - this node (n3) was removed from the ring at epoch 9: stop this process\n");

  std::string body = removed;
  // Removes the 21 characters of the mark with its comma, which keeps the JSON valid and changes
  // nothing else.
  body.replace(body.find("\"removed_at_epoch\":9,"), 21, "");
  const std::string half = cluster::report_text(body);
  EXPECT_TRUE(half.starts_with("Cluster: CRITICAL   (this node is not admitted to the ring)\n")) << half;
  EXPECT_NE(half.find("    - this node (n3) is NOT in the ring (half-join)"), std::string::npos) << half;
  // Without the mark the disagreement is reported again, so it is the mark alone that silences it.
  EXPECT_NE(half.find("n1 disagrees about membership"), std::string::npos) << half;

  // A mark beside a node in the ring is stale: the ring wins.
  const std::string in_ring = cluster::report_text(
      R"({"clustered":true,"node_id":"n1","self_in_ring":true,"removed_at_epoch":4,"members":["n1"]})");
  EXPECT_TRUE(in_ring.starts_with("Cluster: OK")) << in_ring;
  EXPECT_EQ(in_ring.find("removed"), std::string::npos) << in_ring;
}

}  // namespace
}  // namespace kvorilsh
