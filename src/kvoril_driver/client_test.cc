/*
 * Drives the client through its public calls against scripted servers on loopback ports and, for
 * two tests, a real engine host. FakeServer hands an accepted connection to a script on a thread
 * of its own, and the scripts build their side of the talk from the small helpers read, write,
 * anonymous_login and answer. Scripts run beside the test thread, so the counters and lists they
 * share with it are atomics or sit behind a mutex. A server's destructor joins its workers, so a
 * client must be gone, or its connection ended, before the server can be destroyed.
 */
#include "kvoril_driver/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "kvoril/child_process.h"
#include "kvoril_net/testing.h"
#include "kvoril_proto/frame.h"
#include "kvoril_proto/handshake.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"

namespace kvoril_driver {
namespace {

namespace frame = kvoril_proto::frame;
namespace hs = kvoril_proto::handshake;
namespace msg = kvoril_proto::message;
using kvoril_net::Stream;

// A scripted server on a loopback port: each accepted connection runs `script` on a thread of its
// own; `connection` counts accepts from 0.
class FakeServer {
 public:
  using Script = std::function<void(Stream&, int connection)>;
  // The thread starts in the constructor body, when the listener, the script and the mutex it uses
  // already exist.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      for (int n = 0;; ++n) {
        kvoril_net::Socket s = listener_.accept();
        // The check of `stop_` comes after the accept, so the destructor's own wake-up connection
        // is dropped here and gets no worker.
        if (!s.valid() || stop_) return;
        std::lock_guard lock(mu_);
        // The number and the socket are taken by value because the loop's copies end with the
        // round. `mutable` lets the worker move the socket on into the stream.
        workers_.emplace_back([this, n, s = std::move(s)]() mutable {
          Stream stream = Stream::plain(std::move(s));
          // Workers share one script object and may run it at the same moment, so whatever a
          // script captures by reference needs its own synchronisation.
          script_(stream, n);
        });
      }
    });
  }
  // The order matters. `stop_` is set before the accept is woken, or the loop could take the
  // wake-up for a client. The accept thread is joined next, since it is the one that appends to
  // `workers_`, and after that the list can be walked without the lock. A script still waiting for
  // a request holds up the last step until its client closes.
  ~FakeServer() {
    stop_ = true;
    ::shutdown(listener_.socket.fd(), SHUT_RDWR);
    { kvoril_net::Socket poke = try_connect(); }
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(listener_.port); }

 private:
  // Connecting to a listener that was just shut down may fail, and an exception that left the
  // destructor would end the process, so a failure becomes an empty socket.
  kvoril_net::Socket try_connect() {
    try {
      return kvoril_net::testing::connect_loopback(listener_.port);
    } catch (...) {
      return {};
    }
  }
  kvoril_net::testing::Listener listener_;
  Script script_;
  // Written by the test thread and read by the accept thread.
  std::atomic<bool> stop_{false};
  // Guards `workers_` while the accept loop appends to it.
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A closed or failed connection comes back as an empty payload, so scripts see a lost peer as
// empty data and need no error path.
std::vector<std::uint8_t> read(Stream& s) { return frame::read_frame(s).value_or(std::vector<std::uint8_t>{}); }
// Errors are dropped because the client may hang up first, for example a latency probe that sends
// no hello.
void write(Stream& s, const std::vector<std::uint8_t>& p) { (void)frame::write_frame(s, p); }

// The login of a server without authentication: any proof, 32 zero bytes as the signature.
// Nothing when the peer was only a latency probe or went away.
std::optional<hs::AuthStart> anonymous_login(Stream& s, std::uint32_t iterations = 15000) {
  // A probe closes without a hello. The empty payload then fails to decode and the caller gets
  // nothing.
  auto start = hs::AuthStart::decode(read(s));
  if (!start) return std::nullopt;
  // The iteration count goes out unchecked, so a test can offer one the client must refuse, such
  // as 4095.
  write(s, hs::AuthChallenge{{1, 2, 3}, iterations, start->client_nonce + ".sn"}.encode());
  // Empty when the client turned the challenge down and closed instead of sending a proof.
  if (read(s).empty()) return std::nullopt;
  // A client with a password rejects this signature, so the tests that need this login to succeed
  // pass an empty password.
  write(s, hs::AuthOutcome{hs::AuthOutcome::Success{}}.encode());
  return *start;
}

void answer(Stream& s, const msg::Response& r) {
  std::vector<std::uint8_t> out;
  r.encode_into(out);
  write(s, out);
}

// Yields an address where a connect is refused, as long as nothing else takes the port in the
// meantime.
std::string closed_port_endpoint() {
  kvoril_net::testing::Listener l;
  std::uint16_t port = l.port;
  return "127.0.0.1:" + std::to_string(port);  // closed when `l` goes
}

TEST(DriverLoginTest, AgainstAServerWithoutAuthentication) {
  auto dir = kvoril_server::binary::testing::temp_dir("driver_login");
  auto host = std::make_shared<kvoril_server::binary::testing::EngineHost>(dir);
  std::string ep =
      "127.0.0.1:" + std::to_string(kvoril_server::binary::testing::start_server(host));
  auto ok = Client::connect_inner({ep}, "anyone", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  auto rows = ok->execute_with("SELECT 1 AS one", 1);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (Response{msg::Rows{{"one"}, {{kvoril_types::value::Value::from_int(1)}}}}));
  // The server's error answer comes back with kind Server, not as a Response and not as a lost
  // connection.
  auto syntax = ok->execute_with("SELEC 1", 1);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, DriverError::Kind::Server);
  EXPECT_TRUE(syntax.error().to_string().starts_with("server error: parse error")) << syntax.error().to_string();

  // A password expects a real signature, which a server without authentication cannot give.
  auto signed_ = dial(ep, "anyone", "pw", std::nullopt, std::nullopt);
  ASSERT_FALSE(signed_.has_value());
  EXPECT_EQ(signed_.error().to_string(), "authentication failed: server signature mismatch");
  // Without Kerberos credentials the initiator cannot start and nothing is sent.
  ::setenv("KRB5CCNAME", ("FILE:" + (dir / "no-such-ccache").string()).c_str(), 1);
  auto gss = dial(ep, "anyone", "", "kvoril/host", std::nullopt);
  ::unsetenv("KRB5CCNAME");
  ASSERT_FALSE(gss.has_value());
  EXPECT_TRUE(gss.error().to_string().starts_with(
      "authentication failed: gssapi init failed (did you kinit?): kerberos: "))
      << gss.error().to_string();
  // The server's connection threads end before the test does: one still running when the
  // process exits races its teardown.
  { auto closing = std::move(*ok); }
  kvoril_server::binary::testing::wait_for_connections_to_end(host, 2);
}

// A connect that failed only because every server refused the login says so; a refusal is the
// server's answer, not a check the client made, and one unreachable endpoint leaves it a network
// failure.
TEST(DriverLoginTest, ConnectTellsEveryLoginRefused) {
  auto refuse = [](Stream& s, int) {
    (void)read(s);
    // 4096 is exactly kMinIterations, so the client goes on to send its proof and meets the
    // Failure. With 4095, as in `few` below, the client itself would stop the login and
    // `login_refused` would stay false.
    write(s, hs::AuthChallenge{{}, 4096, "x"}.encode());
    (void)read(s);
    write(s, hs::AuthOutcome{hs::AuthOutcome::Failure{"authentication failed"}}.encode());
  };
  FakeServer a(refuse), b(refuse);
  FakeServer few([](Stream& s, int) { anonymous_login(s, 4095); });
  // Nothing answers here, so in the mixed case one endpoint fails without having refused the
  // login.
  const std::string down = closed_port_endpoint();
  struct Case {
    const char* label;
    std::vector<std::string> endpoints;
    bool refused;
  } cases[] = {
      {"one refuses", {a.endpoint()}, true},
      {"both refuse", {a.endpoint(), b.endpoint()}, true},
      {"one refuses, one is down", {a.endpoint(), down}, false},
      {"the client refuses the challenge", {few.endpoint()}, false},
  };
  for (const auto& c : cases) {
    auto r = Client::connect_inner(c.endpoints, "u", "pw", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.label;
    // The flag is set where the handshake turns a Failure outcome into an error. A refused connect
    // or a failed check of the challenge leaves it false.
    EXPECT_EQ(r.error().login_refused, c.refused) << c.label << ": " << r.error().to_string();
    // The text starts alike in the four cases, so a caller has to read the flag to tell a refusal
    // from a network failure.
    EXPECT_TRUE(r.error().to_string().starts_with("no endpoint reachable: ")) << c.label;
  }
}

// A failed connect gets the one hint its error leaves out, and the example client names the user
// it was refused as, once.
TEST(DriverLoginTest, FailedConnectsCarryTheirHint) {
  auto dir = kvoril_server::binary::testing::temp_dir("driver_hints");
  auto host = std::make_shared<kvoril_server::binary::testing::EngineHost>(dir);
  const std::string open_server =
      "127.0.0.1:" + std::to_string(kvoril_server::binary::testing::start_server(host));
  // A TLS-only listener drops a plain hello with a reset.
  FakeServer tls_only([](Stream& s, int) {
    // Lingering for zero seconds makes the close send a reset instead of an orderly end, which is
    // the failure the TLS hint is tied to.
    const linger hard{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    (void)read(s);
  });
  const std::string no_password =
      "this server takes no password (it runs without logins); drop --password";
  const std::string add_tls = "the server may require TLS: add --tls or --tls-ca FILE";
  struct Case {
    const char* label;
    std::string endpoint, password;
    bool tls_used;
    std::optional<std::string> hint;
  } cases[] = {
      {"a password for a server without logins", open_server, "pw", false, no_password},
      {"a plain hello reset", tls_only.endpoint(), "", false, add_tls},
      {"a reset although TLS was used", tls_only.endpoint(), "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Client::connect_inner({c.endpoint}, "u", c.password, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.label;
    // The third case connects in plain too. It differs from the second in the `tls_used` argument
    // alone, and that is what takes the hint away.
    EXPECT_EQ(kvoril_driver::connect_hint(r.error(), !c.password.empty(), c.tls_used), c.hint)
        << c.label << ": " << r.error().to_string();
  }
  kvoril_server::binary::testing::wait_for_connections_to_end(host, 2);

  FakeServer refuse([](Stream& s, int) {
    (void)read(s);
    write(s, hs::AuthChallenge{{}, 4096, "x"}.encode());
    (void)read(s);
    write(s, hs::AuthOutcome{hs::AuthOutcome::Failure{"authentication failed"}}.encode());
  });
  // No --user is given, so the name in the message below is the example client's default.
  kvoril::testing::Child query(KVORIL_QUERY_BINARY, {"--addr", refuse.endpoint(), "SELECT 1"});
  // The time limit keeps a hung child from blocking the test run.
  EXPECT_EQ(query.wait(std::chrono::seconds(30)), 1) << query.err();
  // Comparing the whole of stderr also shows that the name appears once and that no hint follows a
  // refusal.
  EXPECT_EQ(query.err(), "kvoril-query: authentication failed for user \"admin\"\n");
}

TEST(DriverLoginTest, ChallengeChecks) {
  std::vector<std::string> nonces;
  std::mutex mu;
  struct Case {
    const char* label;
    std::function<void(Stream&)> server;
    std::string error;  // empty: the login succeeds
  } cases[] = {
      {"outcome instead of a challenge",
       [](Stream& s) {
         (void)read(s);
         // A well-formed frame of the wrong type: it fails in AuthChallenge::decode, so the error
         // is a protocol one and not a refused login.
         write(s, hs::AuthOutcome{hs::AuthOutcome::Success{}}.encode());
       },
       "protocol error: malformed message: unexpected handshake tag"},
      {"too few iterations", [](Stream& s) { anonymous_login(s, 4095); },
       "authentication failed: server asked for 4095 iterations"},
      {"too many iterations", [](Stream& s) { anonymous_login(s, 10'000'001); },
       "authentication failed: server asked for 10000001 iterations"},
      {"refused", [](Stream& s) {
         (void)read(s);
         write(s, hs::AuthChallenge{{}, 4096, "x"}.encode());
         (void)read(s);
         write(s, hs::AuthOutcome{hs::AuthOutcome::Failure{"nope"}}.encode());
       },
       "authentication failed: nope"},
      {"lowest count accepted", [](Stream& s) { anonymous_login(s, 4096); }, ""},
  };
  for (auto& c : cases) {
    // The server lives for one round and joins its workers at the end of it, so capturing `c` by
    // reference holds.
    FakeServer server([&](Stream& s, int) {
      c.server(s);
    });
    // Calls dial directly, so the error text comes without the "no endpoint reachable" prefix that
    // connect_inner adds.
    auto r = dial(server.endpoint(), "u", "", std::nullopt, std::nullopt);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.label;
  }
  // Client nonces are 24 random bytes in hex, different on every login.
  {
    FakeServer server([&](Stream& s, int) {
      auto start = anonymous_login(s);
      std::lock_guard lock(mu);
      if (start) nonces.push_back(start->client_nonce);
    });
    for (int i = 0; i < 2; ++i) {
      // The stream dial returns is dropped at once, which closes the connection and lets the
      // server's worker finish.
      ASSERT_TRUE(dial(server.endpoint(), "u", "", std::nullopt, std::nullopt));
    }
    // The client may finish its login before the server's worker records the nonce: the
    // server's end joins its workers.
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(nonces.size(), 2u);
  // 24 bytes at two hex digits a byte make 48 characters.
  EXPECT_EQ(nonces[0].size(), 48u);
  EXPECT_EQ(nonces[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(DriverEndpointTest, ListsAreDeduplicatedAndOrderedByReachability) {
  std::atomic<int> logins{0};
  FakeServer b([&](Stream& s, int) {
    if (anonymous_login(s)) ++logins;
  });
  std::string a = closed_port_endpoint();
  auto empty = Client::connect_inner({}, "u", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "no endpoint reachable: no endpoints given");

  // `a` is given first but cannot be reached, so it moves behind `b`.
  EXPECT_EQ(order_by_latency({a, b.endpoint()}), (std::vector<std::string>{b.endpoint(), a}));
  // Three entries go in and two come out: the second `a` is dropped, and the client keeps the
  // latency order instead of the given one.
  auto c = Client::connect_inner({a, b.endpoint(), a}, "u", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->endpoints(), (std::vector<std::string>{b.endpoint(), a}));
  EXPECT_EQ(c->endpoint(), b.endpoint());

  std::string a2 = closed_port_endpoint();
  // With both endpoints down the given order stands, `a` and then `a2`, and the error names the
  // one tried last.
  auto none = Client::connect_inner({a, a2}, "u", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().to_string().starts_with("no endpoint reachable: " + a2 +
                                                  ": connection error: Connection refused"))
      << none.error().to_string();
}

TEST(DriverRetryTest, OnlyReadsAndUnsentRequestsAreSentAgain) {
  std::atomic<int> requests{0};
  struct Case {
    std::string sql;
    bool resent;
  } cases[] = {{"INSERT INTO t (id) VALUES (1)", false},
               {"  select 1", true},
               {"Show tables", true},
               {"DELETE FROM t", false}};
  for (const auto& c : cases) {
    requests = 0;
    // The first connection reads one request and vanishes without an answer; later ones answer.
    FakeServer fresh([&](Stream& s, int n) {
      anonymous_login(s);
      for (;;) {
        auto req = frame::read_frame(s);
        if (!req) return;
        ++requests;
        // Relies on a lone endpoint being dialed without a probe first. If a probe took number 0,
        // the login would land on connection 1 and get an answer, and the INSERT case would fail.
        if (n == 0) return;
        answer(s, {msg::Mutation{1}});
      }
    });
    auto client = Client::connect_inner({fresh.endpoint()}, "u", "", std::nullopt, std::nullopt);
    ASSERT_TRUE(client.has_value());
    auto r = client->execute_with(c.sql, 1);
    EXPECT_EQ(r.has_value(), c.resent) << c.sql;
    if (!c.resent) {
      // The caller sees the lost connection itself, since the client cannot know whether the write
      // ran.
      EXPECT_EQ(r.error().kind, DriverError::Kind::Connection) << c.sql;
    }
    // A resent read is counted on connection 0 and again on connection 1. A write is counted once,
    // on connection 0.
    EXPECT_EQ(requests.load(), c.resent ? 2 : 1) << c.sql;
    // Either way the client is connected again.
    auto next = client->execute_with("INSERT INTO t (id) VALUES (2)", 1);
    // This statement is a write, which is not sent again after a lost answer, so its success shows
    // the broken connection had already been replaced.
    EXPECT_TRUE(next.has_value()) << c.sql;
  }
}

// Answers read with their rows left in the frame: rows and chunks come back as row sets, other
// answers as responses, a server's error and a broken frame as errors, and a read whose
// connection broke is sent again.
TEST(DriverRowsTest, RowsStayInTheirFrame) {
  using kvoril_types::value::Value;
  const msg::Rows rows{{"id", "name"},
                       {{Value::from_int(1), Value::from_string("one")},
                        {Value::from_int(2), Value::from_string("two")}}};
  std::vector<std::uint8_t> cut;
  msg::Response{rows}.encode_into(cut);
  // One byte short: write_frame still sends a complete frame of that shorter length, so the read
  // succeeds and decoding the message is what fails.
  cut.pop_back();
  FakeServer server([&](Stream& s, int n) {
    anonymous_login(s);
    if (n == 0) {
      (void)frame::read_frame(s);  // the first read is lost with its connection
      return;
    }
    // The order must match the calls below: the resent first read gets the rows, then come the
    // chunk, the mutation and the error, and last the cut answer.
    const std::vector<msg::Response> answers = {
        {rows}, {msg::RowsChunk{rows.rows}}, {msg::Mutation{4}}, {msg::Error{"no such table"}}};
    for (const auto& a : answers) {
      // Waits for a request before each answer, so no answer is on the wire ahead of its
      // statement.
      if (!frame::read_frame(s)) return;
      answer(s, a);
    }
    if (frame::read_frame(s)) write(s, cut);
  });
  auto client = Client::connect_inner({server.endpoint()}, "u", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value());

  // Sent twice: connection 0 takes the request and closes, and the answer comes from connection 1.
  auto first = client->execute_rows("SELECT id, name FROM t", 1);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const auto* set = std::get_if<RowSet>(&*first);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->columns(), (std::vector<std::string_view>{"id", "name"}));
  EXPECT_EQ(set->view().to_rows(), rows.rows);
  EXPECT_EQ(set->row(1).field(1).as_string(), "two");

  auto chunk = client->execute_rows("SELECT 2", 1);
  ASSERT_TRUE(chunk.has_value());
  ASSERT_TRUE(std::holds_alternative<RowSet>(*chunk));
  // A chunk carries rows without a header, so its set has no column names although its rows can be
  // read.
  EXPECT_TRUE(std::get<RowSet>(*chunk).columns().empty());
  EXPECT_EQ(std::get<RowSet>(*chunk).view().to_rows(), rows.rows);

  auto mutation = client->execute_rows("DELETE FROM t", 1);
  ASSERT_TRUE(mutation.has_value());
  EXPECT_EQ(std::get<Response>(*mutation), (Response{msg::Mutation{4}}));

  auto refused = client->execute_rows("SELECT * FROM nowhere", 1);
  ASSERT_FALSE(refused.has_value());
  // An Error message is turned into a DriverError, so callers don't find it inside the Answer.
  EXPECT_EQ(refused.error().kind, DriverError::Kind::Server);

  auto broken = client->execute_rows("SELECT 3", 1);
  ASSERT_FALSE(broken.has_value());
  // The frame arrived whole, so this is not a lost connection and the read is not sent again. The
  // script has no further answer to give.
  EXPECT_EQ(broken.error().kind, DriverError::Kind::Protocol);
  EXPECT_EQ(broken.error().to_string(), "protocol error: malformed message: unexpected end");
}

// The example client prints a rows answer as a table from its frame; a chunk that came without
// its header is no table: it is refused and the statements after it still run.
TEST(DriverRowsTest, ExampleClientRefusesABareChunk) {
  using kvoril_types::value::Value;
  const msg::Rows rows{{"id", "name"},
                       {{Value::from_int(1), Value::from_string("one")},
                        {Value::from_int(2), Value::from_string("two")}}};
  FakeServer server([&](Stream& s, int) {
    if (!anonymous_login(s)) return;
    // The chunk goes first, so that the table for the second statement proves the client carried
    // on after the refusal.
    for (const msg::Response& a : {msg::Response{msg::RowsChunk{rows.rows}}, msg::Response{rows}}) {
      if (!frame::read_frame(s)) return;
      answer(s, a);
    }
  });
  kvoril::testing::Child query(KVORIL_QUERY_BINARY,
                               {"--addr", server.endpoint(), "--user", "u", "SELECT 1", "SELECT 2"});
  const std::optional<int> status = query.wait(std::chrono::seconds(30));
  // One refused statement makes the exit status 1 even though the next one succeeded.
  EXPECT_EQ(status, 1) << query.err();
  EXPECT_EQ(query.err(), "kvoril-query: unexpected answer\n");
  // Stdout holds the second answer alone: a header, tab-separated rows and a count. The refusal
  // went to stderr.
  EXPECT_EQ(query.out(), "id\tname\n1\tone\n2\ttwo\n(2 rows)\n");
}

TEST(DriverRetryTest, OversizedRequestIsRefusedBeforeSending) {
  std::atomic<int> requests{0}, connections{0};
  FakeServer server([&](Stream& s, int) {
    ++connections;
    anonymous_login(s);
    while (frame::read_frame(s)) ++requests;
  });
  auto client = Client::connect_inner({server.endpoint()}, "u", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value());
  // The text alone is as long as the largest frame, so the rest of the request message pushes it
  // over the limit.
  std::string sql(frame::kMaxFrameLen, 'x');
  // The first word is not a read-only one, but nothing reached the socket, so the client still
  // reconnects and tries once more. The second try fails on the same size check.
  auto r = client->execute_with(sql, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "connection error: frame too large");
  // The workers count on their own threads, so a request sent by mistake gets a moment to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connections.load(), 2);  // one reconnect
  EXPECT_EQ(requests.load(), 0);
}

TEST(DriverRetryTest, ReconnectPutsTheBrokenEndpointLast) {
  // Shared by both servers, so whichever of them gets the first login is the one that breaks.
  std::atomic<int> served{0};
  auto script = [&](Stream& s, int) {
    // A latency probe ends here and leaves `served` alone. Counted, it would use up the one break
    // meant for a real login.
    if (!anonymous_login(s)) return;
    if (served++ == 0) return;  // the very first connection breaks
    while (auto req = frame::read_frame(s)) answer(s, {msg::Ddl{}});
  };
  FakeServer x(script), y(script);
  auto client = Client::connect_inner({x.endpoint(), y.endpoint()}, "u", "", std::nullopt,
                                      std::nullopt);
  ASSERT_TRUE(client.has_value());
  // Latency decides which server comes first, so the test records the choice instead of assuming
  // it.
  std::string first = client->endpoint();
  auto r = client->execute_with("SELECT 1", 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_NE(client->endpoint(), first);
  // The endpoint that broke moves to the end of the list, so the resent SELECT went to the other
  // one.
  EXPECT_EQ(client->endpoints().back(), first);
}

TEST(DriverTlsTest, TrustSettings) {
  kvoril_net::testing::CertDir certs;
  auto missing = TlsConfig::make(certs.path("none.pem"), false, "localhost");
  ASSERT_FALSE(missing.has_value());
  // The file is opened while the settings are made, so a wrong path fails here, before any
  // connect.
  EXPECT_EQ(missing.error().kind, kvoril_net::IoError::Kind::InvalidInput);
  EXPECT_TRUE(missing.error().message.starts_with("open " + certs.path("none.pem")));
  EXPECT_TRUE(TlsConfig::make(std::nullopt, false, "localhost")->config->verifies);
  EXPECT_FALSE(TlsConfig::make(std::nullopt, true, "localhost")->config->verifies);
  // A CA file wins over the switch.
  EXPECT_TRUE(TlsConfig::make(certs.path("cert.pem"), true, "localhost")->config->verifies);
}

}  // namespace
}  // namespace kvoril_driver
