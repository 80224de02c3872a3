/*
 * Runs Kerberos logins end to end against a test KDC, over the binary protocol and over HTTP with
 * curl. The fixture starts one server context behind both listeners; the tests then switch the
 * client's ticket or the live configuration and look at the answers and the log files. Both kinds
 * of state must be put back between cases, because the ticket belongs to the shared KDC and the
 * configuration to the running server. The last test needs no KDC and checks the mapping from
 * principal to user directly on a local database.
 */
#include "kvoril_server/auth/gssapi_login.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/test_peers.h"
#include "kvoril_driver/client.h"
#include "kvoril_gssapi/testing_kdc.h"
#include "kvoril_net/testing.h"
#include "kvoril_proto/frame.h"
#include "kvoril_proto/handshake.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/context.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_server/rest/server.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::gssapi_login {
namespace {

namespace msg = kvoril_proto::message;
namespace fs = std::filesystem;
using binary::testing::RawSession;

// The service the driver asks a ticket for; its host part is also the name that curl uses in the
// URL.
constexpr const char* kSpn = "kvoril/localhost@TEST.LOCAL";

// A file that cannot be opened reads as empty text, so a log that does not exist yet is simply one
// without a match.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server answers a refused login before it writes the record: wait for the record.
bool eventually_logged(const fs::path& p, const std::string& text) {
  // At most 300 rounds of 10 ms, about 3 seconds; a match ends the wait at once.
  for (int i = 0; i < 300; ++i) {
    if (slurp(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs a shell command and gives its standard output.
std::string run(const std::string& command) {
  // The exit status is not reported, and a command that cannot be started gives empty text, so
  // callers judge by the output.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A server with password logins for the superuser and Kerberos logins, listening on loopback
// for the binary protocol and HTTP, its login and query logs in the test's directory.
class KerberosLogin : public ::testing::Test {
 protected:
  // Obtained from Kdc::get() and not freed here. It stays null when no KDC can be had, which
  // TearDown has to allow for.
  kvoril_gssapi::testing::Kdc* kdc = nullptr;
  fs::path dir = binary::testing::temp_dir("gssapi_login");
  std::shared_ptr<shared::Context> ctx;
  std::uint16_t binary_port = 0, http_port = 0;

  void SetUp() override {
    kdc = kvoril_gssapi::testing::Kdc::get();
    if (kdc == nullptr) KVORIL_PEER_MISSING() << kvoril_gssapi::testing::Kdc::why_not();
    // Starts from alice's ticket, whichever one an earlier test switched to.
    kdc->use_ticket_of("alice");
    auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::required(authn::DecoyKey{});
    ASSERT_TRUE(auth && auth->add_user("admin", "pw", "admin"));
    shared::ContextOptions options;
    auto& c = options.config;
    c.auth.superuser = "admin";
    c.auth.gssapi_enabled = true;
    c.auth.gssapi_keytab = kdc->service_keytab();
    // Zero keeps the many refused logins of these tests from running into the limit; the curl test
    // raises it for a moment to see a 429.
    c.auth.failed_login_rate_limit = 0;
    c.observability.login_log_file = (dir / "login.log").string();
    c.observability.query_log_file = (dir / "query.log").string();
    // Must come before the context is made, since options is moved into it.
    ASSERT_TRUE(startup::prepare_keytab(c));
    ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                            std::move(*auth), std::move(options));
    binary_port = binary::testing::start_server(std::make_shared<binary::ContextHost>(ctx));
    // Port 0 lets the system choose a free port, which is read back from the result below.
    auto listening = rest::spawn("127.0.0.1:0", ctx, false, 7443);
    ASSERT_TRUE(listening) << listening.error().message;
    http_port = listening->local.port;
    // Nobody joins the HTTP thread; it holds its own share of the context.
    listening->thread.detach();
    // The user is named by the whole principal, realm included, and the name is quoted because of
    // its "@" and dot.
    auto made = shared::execute_as(*ctx, "admin", "CREATE USER \"alice@TEST.LOCAL\" GSSAPI");
    ASSERT_TRUE(std::holds_alternative<msg::Ddl>(made.body)) << made.debug_string();
  }
  void TearDown() override {
    if (kdc != nullptr) kdc->use_ticket_of("alice");
    // ctx is still empty if SetUp stopped early. Otherwise open binary connections get up to 500
    // rounds of 10 ms, about 5 seconds, to end before their directory is removed.
    if (ctx) {
      for (int i = 0; i < 500 && ctx->binary_connections().load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::remove_all(dir);
  }

  // Sends a name without an account and an empty password, so that only the Kerberos ticket can
  // make the login succeed.
  kvoril_driver::DResult<kvoril_driver::Client> connect() {
    return kvoril_driver::Client::connect_inner({"127.0.0.1:" + std::to_string(binary_port)},
                                                "ignored", "", std::string(kSpn), std::nullopt);
  }
  // Changes the configuration of the running server; negotiate_user reads the flag on each call,
  // so no restart is needed.
  void set_gssapi(bool on) {
    auto guard = ctx->config_lock().try_write();
    ASSERT_TRUE(guard);
    (*guard)->auth.gssapi_enabled = on;
  }
  // Gives just the HTTP status: the body and the error output go to files that the next call
  // overwrites. The URL keeps the name "localhost", to match the service principal, while
  // --resolve ties it to 127.0.0.1. The arguments pass through a shell, so headers need their own
  // quotes.
  std::string curl(const std::string& args) {
    const std::string host = "localhost:" + std::to_string(http_port);
    return run("curl -s --resolve " + host + ":127.0.0.1 -o " + (dir / "body").string() +
               " -w '%{http_code}' " + args + " -XPOST http://" + host + "/query -d 'SELECT 1' 2>" +
               (dir / "curl.err").string());
  }
};

TEST_F(KerberosLogin, BinaryLoginRunsAsThePrincipalsUser) {
  auto client = connect();
  ASSERT_TRUE(client) << client.error().to_string();
  auto one = client->execute_with("SELECT 1", client->consistency);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_TRUE(std::holds_alternative<msg::Rows>(one->body)) << one->debug_string();

  // The session runs as the GSSAPI user; the name sent at the start plays no part.
  auto admin = RawSession::dial(binary_port, "admin", "pw");
  // The Kerberos client is still connected, so its session must be among the listed ones.
  auto listed = admin.query("SELECT auth_user FROM drivers");
  const auto* rows = std::get_if<msg::Rows>(&listed.body);
  ASSERT_NE(rows, nullptr) << listed.debug_string();
  std::vector<std::string> users;
  for (const auto& r : rows->rows) users.push_back(r[0].as_string());
  EXPECT_NE(std::find(users.begin(), users.end(), "alice@TEST.LOCAL"), users.end());
  EXPECT_EQ(std::find(users.begin(), users.end(), "ignored"), users.end());
  // Flushed first, so the record is in the file when it is read.
  ctx->audit()->flush();
  EXPECT_NE(slurp(dir / "login.log").find("[login] user=alice@TEST.LOCAL role=alice@TEST.LOCAL"),
            std::string::npos)
      << slurp(dir / "login.log");
}

TEST_F(KerberosLogin, RefusedLoginsSayWhy) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;  // of the driver's error text
    std::string logged;  // the failed-login record
  };
  // The first case has no log text to look for: without a ticket the driver fails on its own side.
  // The refused principal is logged by its Kerberos name, but with GSSAPI off no principal is
  // known, so the record carries the name sent at the start.
  const std::vector<Case> cases = {
      {"no ticket", [&] { kdc->use_no_ticket(); },
       "authentication failed: gssapi init failed (did you kinit?): kerberos: ", ""},
      {"principal without a user", [&] { kdc->use_ticket_of("bob"); },
       "authentication failed: no GSSAPI user for principal \"bob@TEST.LOCAL\" (create one with "
       "CREATE USER … GSSAPI)",
       "[login-failed] user=bob@TEST.LOCAL"},
      {"GSSAPI off", [&] { set_gssapi(false); },
       "authentication failed: GSSAPI authentication is not enabled",
       "[login-failed] user=ignored"},
  };
  for (const Case& c : cases) {
    // Undoes what the previous case arranged, so each case differs from a working login in one
    // point only.
    kdc->use_ticket_of("alice");
    set_gssapi(true);
    c.arrange();
    auto client = connect();
    ASSERT_FALSE(client) << c.name;
    const std::string text = client.error().to_string();
    const std::string want =
        "no endpoint reachable: 127.0.0.1:" + std::to_string(binary_port) + ": " + c.prefix;
    // Only the beginning is compared, since the text after "kerberos: " comes from the Kerberos
    // library and may vary.
    EXPECT_EQ(text.substr(0, want.size()), want) << c.name << ": " << text;
    if (!c.logged.empty()) EXPECT_TRUE(eventually_logged(dir / "login.log", c.logged)) << c.name;
  }
}

TEST_F(KerberosLogin, TokenTheAcceptorRefuses) {
  namespace hs = kvoril_proto::handshake;
  // Speaks the protocol by hand, because the driver would send only a proper token.
  auto stream = kvoril_net::Stream::plain(kvoril_net::testing::connect_loopback(binary_port));
  ASSERT_TRUE(kvoril_proto::frame::write_frame(
      stream, hs::AuthStart{"mallory", "n", hs::kMechGssapi}.encode()));
  // Three bytes that do not form a complete token, sent without waiting for an answer to the first
  // frame.
  ASSERT_TRUE(kvoril_proto::frame::write_frame(stream, hs::AuthToken{{0x60, 1, 2}}.encode()));
  auto answer = kvoril_proto::frame::read_frame(stream);
  ASSERT_TRUE(answer);
  auto outcome = hs::AuthOutcome::decode(*answer);
  ASSERT_TRUE(outcome);
  const auto* failure = std::get_if<hs::AuthOutcome::Failure>(&outcome->result);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->message.starts_with("GSSAPI authentication failed: kerberos: "))
      << failure->message;
  EXPECT_FALSE(kvoril_proto::frame::read_frame(stream)) << "the connection is closed";
  // No principal was established, so the record falls back to the name in the start frame.
  EXPECT_TRUE(eventually_logged(dir / "login.log", "[login-failed] user=mallory"));
}

TEST_F(KerberosLogin, HttpNegotiateWithCurl) {
  // curl lists SPNEGO among its features only when it was built with it.
  if (run("curl -V").find("SPNEGO") == std::string::npos) KVORIL_PEER_MISSING() << "curl without SPNEGO";
  // The empty user in "-u :" makes curl use the ticket, and -v writes the sent headers to
  // curl.err, where the replay below finds them.
  EXPECT_EQ(curl("-v --negotiate -u :"), "200") << slurp(dir / "body") << slurp(dir / "curl.err");
  ctx->audit()->flush();
  EXPECT_NE(slurp(dir / "query.log").find("user=alice@TEST.LOCAL db=default"), std::string::npos)
      << slurp(dir / "query.log");

  // The same header a second time is a replay.
  const std::string trace = slurp(dir / "curl.err");
  const std::string mark = "> Authorization: Negotiate ";
  auto at = trace.find(mark);
  ASSERT_NE(at, std::string::npos) << trace;
  auto end = trace.find_first_of("\r\n", at);
  // Skips the "> " that curl puts before a sent header: with at 10 and end 50, the 38 characters
  // from index 12 are taken.
  const std::string header = trace.substr(at + 2, end - at - 2);
  EXPECT_EQ(curl("-H '" + header + "'"), "401");

  // Not Base64: refused like a wrong password.
  EXPECT_EQ(curl("-H 'Authorization: Negotiate %%%'"), "401");

  // A 401 offers Negotiate first only while GSSAPI is on.
  EXPECT_EQ(curl("-D " + (dir / "head").string()), "401");
  std::string head = slurp(dir / "head");
  // The line break is part of the search, so this is the bare offer without a token after it.
  auto negotiate = head.find("WWW-Authenticate: Negotiate\r\n");
  ASSERT_NE(negotiate, std::string::npos) << head;
  EXPECT_LT(negotiate, head.find("WWW-Authenticate: Basic"));
  // Refused Negotiate headers are charged to the peer like wrong passwords.
  {
    // The inner block releases the write lock before curl runs, as the server needs to read the
    // same configuration.
    auto guard = ctx->config_lock().try_write();
    ASSERT_TRUE(guard);
    (*guard)->auth.failed_login_rate_limit = 1;
  }
  std::string last;
  // Stops at the first 429 and allows six tries, so the test does not depend on exactly which
  // request crosses the limit.
  for (int i = 0; i < 6 && last != "429"; ++i) last = curl("-H '" + header + "'");
  EXPECT_EQ(last, "429");
  {
    // Put back to zero, or the 401 checks below could get a 429.
    auto guard = ctx->config_lock().try_write();
    ASSERT_TRUE(guard);
    (*guard)->auth.failed_login_rate_limit = 0;
  }

  set_gssapi(false);
  EXPECT_EQ(curl("-D " + (dir / "head").string()), "401");
  // curl wrote the file anew, so the offer seen earlier cannot be found here by mistake.
  EXPECT_EQ(slurp(dir / "head").find("Negotiate"), std::string::npos);
  EXPECT_EQ(curl("--negotiate -u :"), "401");
}

}  // namespace

TEST(PrincipalMapping, OnlyTheWholePrincipalAndNeverTheSuperuser) {
  auto dir = binary::testing::temp_dir("principal_mapping");
  // Each call opens the same directory, so users created under one context are there for the next
  // one.
  auto context = [&](const std::string& superuser) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
    EXPECT_TRUE(db) << db.error().to_string();
    shared::ContextOptions options;
    options.config.auth.superuser = superuser;
    options.config.observability.query_log_enabled = false;
    // Password logins play no part here; the mapping looks only at the catalog and the superuser's
    // name.
    auto auth = authn::AuthState::disabled(authn::DecoyKey{});
    return std::make_unique<shared::Context>(shared::Backend::local(std::move(*db)),
                                             std::move(*auth), std::move(options));
  };
  {
    // The block ends this context, and with it the first database, before the directory is opened
    // again.
    auto ctx = context("admin");
    for (const char* sql :
         {"CREATE USER \"alice@TEST.LOCAL\" GSSAPI", "CREATE USER \"root@TEST.LOCAL\" GSSAPI",
          "CREATE USER carol PASSWORD 'pw'"}) {
      auto r = shared::execute_as(*ctx, "admin", sql);
      ASSERT_TRUE(std::holds_alternative<msg::Ddl>(r.body)) << sql << ": " << r.debug_string();
    }
    // Allowed while the superuser is "admin". The same principal is refused below, where only the
    // superuser's name has changed.
    EXPECT_EQ(user_for_principal(*ctx, "root@TEST.LOCAL"), "root@TEST.LOCAL");
  }
  // The same catalog under a server whose superuser has since been named like a GSSAPI user.
  auto ctx = context("root@TEST.LOCAL");
  EXPECT_EQ(user_for_principal(*ctx, "alice@TEST.LOCAL"), "alice@TEST.LOCAL");
  // In order: no realm, another realm, different case, the superuser, and a user who exists but
  // logs in by password.
  for (const char* refused :
       {"alice", "alice@OTHER.REALM", "ALICE@TEST.LOCAL", "root@TEST.LOCAL", "carol"})
    EXPECT_EQ(user_for_principal(*ctx, refused), std::nullopt) << refused;
  // Closes the database before its files are removed.
  ctx.reset();
  fs::remove_all(dir);
}

}  // namespace kvoril_server::gssapi_login
