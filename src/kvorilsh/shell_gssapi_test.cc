/*
 * Runs the shell's whole main() against a server in the same process, logging in by Kerberos, once
 * with a ticket and once without. The first run is judged by its exit status, the printed row
 * count and the server's login log, the second by its exit status and error text. The setup order
 * matters: the keytab is prepared before the options are moved into the context, and the user is
 * created before the server takes its first connection. The directory is removed last, after a
 * wait for the connections to end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kvoril_gssapi/testing_kdc.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/context.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_server/session/session_entry.h"
#include "kvorilsh/shell.h"

namespace kvorilsh {
namespace {

namespace bt = kvoril_server::binary::testing;
namespace shared = kvoril_server::shared;
namespace fs = std::filesystem;

// The pointers in argv refer to the strings of args, which is taken by value so that main gets
// writable text that lives through the call. The closing null follows the C convention and is not
// counted: eleven arguments give argc 11 and twelve pointers.
int run_main(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return kvorilsh::main(static_cast<int>(args.size()), argv.data());
}

TEST(ShellKerberos, ExecutesAsThePrincipal) {
  KVORIL_REQUIRE_KDC(kdc);
  fs::path dir = bt::temp_dir("shell_kerberos");
  auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
  ASSERT_TRUE(db) << db.error().to_string();
  auto auth = kvoril_server::authn::AuthState::required(kvoril_server::authn::DecoyKey{});
  ASSERT_TRUE(auth);
  shared::ContextOptions options;
  options.config.auth.superuser = "admin";
  options.config.auth.gssapi_enabled = true;
  options.config.auth.gssapi_keytab = kdc->service_keytab();
  options.config.observability.login_log_file = (dir / "login.log").string();
  options.config.observability.query_log_enabled = false;
  ASSERT_TRUE(kvoril_server::startup::prepare_keytab(options.config));
  auto ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                               std::move(*auth), std::move(options));
  // The user name is the full principal, realm included, because the login log is expected to show
  // exactly that text.
  auto made = shared::execute_as(*ctx, "admin", "CREATE USER \"alice@TEST.LOCAL\" GSSAPI");
  ASSERT_TRUE(std::holds_alternative<kvoril_proto::message::Ddl>(made.body));
  std::uint16_t port = bt::start_server(std::make_shared<kvoril_server::binary::ContextHost>(ctx));

  // No user name is passed, so the name in the login log has to come from the ticket.
  const std::vector<std::string> args = {"kvorilsh",
                                         "-H",
                                         "127.0.0.1",
                                         "-P",
                                         std::to_string(port),
                                         "--auth-mechanism",
                                         "gssapi",
                                         "--gssapi-spn",
                                         "kvoril/localhost@TEST.LOCAL",
                                         "-e",
                                         "SELECT 1"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_main(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("(1 row)"), std::string::npos) << out << err;
  // The log is read back as a file, so pending entries must be written out first.
  ctx->audit()->flush();
  std::ifstream log(dir / "login.log");
  std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(logged.find("[login] user=alice@TEST.LOCAL role=alice@TEST.LOCAL"), std::string::npos)
      << logged;

  // Without a ticket the shell says what to do.
  kdc->use_no_ticket();
  ::testing::internal::CaptureStderr();
  code = run_main(args);
  err = ::testing::internal::GetCapturedStderr();
  kdc->use_ticket_of("alice");
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("authentication failed: gssapi init failed (did you kinit?): kerberos: "),
            std::string::npos)
      << err;

  // Polls up to 500 times at 10 ms, about 5 seconds, for the connection count to reach zero.
  // Running out of time does not fail the test.
  for (int i = 0; i < 500 && ctx->binary_connections().load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvorilsh
