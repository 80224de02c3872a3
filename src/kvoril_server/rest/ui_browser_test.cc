// The built-in UI in a real browser: headless Chromium, driven by a small DevTools script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kvoril_server/rest/server.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::rest {
namespace {

using shared::Backend;
using shared::ContextOptions;

// Runs the whole path in one process: a fresh engine on disk, a context with required
// authentication, a live listener, and an external script that logs in as the user created here.
// The script's exit code decides the main check.
TEST(UiBrowser, LogsInRunsAQueryAndOpensTheDataTab) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv_uibrowser_XXXXXX").string();
  // mkdtemp replaces the six X's in place, so root may be built from pattern only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root(pattern);
  auto db = kvoril_engine::exec::Database::open_with_options(root / "data", {});
  ASSERT_TRUE(db) << db.error().to_string();
  auto auth = authn::AuthState::required(authn::DecoyKey{});
  ASSERT_TRUE(auth);
  ContextOptions options;
  options.config.auth.superuser = "admin";
  options.config.observability.query_log_enabled = false;
  auto ctx = std::make_shared<Context>(Backend::local(std::move(*db)), std::move(*auth),
                                       std::move(options));
  // ASSERT_EQ returns from this lambda only: a failed statement marks the test as failed, but the
  // next ones still run.
  auto admin = [&](const std::string& sql) {
    std::string database = "default";
    auto r = shared::execute_session_via(*ctx, "admin", database, sql, shared::kConsistencyUnset,
                                         "test");
    auto* e = std::get_if<kvoril_proto::message::Error>(&r.body);
    ASSERT_EQ(e, nullptr) << sql << ": " << e->message;
  };
  admin("CREATE USER viewer PASSWORD 'pw-1'");
  admin("GRANT SELECT ON * TO viewer");
  admin("GRANT ADMIN ON * TO viewer");
  // Cell values and a table name carry HTML markup, which would become elements if a page inserted
  // them as HTML instead of text.
  admin("CREATE TABLE marks (PRIMARY KEY (id))");
  admin("INSERT INTO marks (id, v) VALUES (1, '<b>x</b><i>'), (2, '<img src=x onerror=alert(1)>')");
  admin("CREATE TABLE \"<img src=x onerror=alert(1)>\" (PRIMARY KEY (id))");
  admin("CREATE TABLE big (PRIMARY KEY (id))");
  std::string rows = "INSERT INTO big (id, v) VALUES (1, '=1+1')";
  // Row 1 was written above, so the loop adds 2 to 1500, all in one INSERT.
  for (int i = 2; i <= 1500; ++i)
    rows += ", (" + std::to_string(i) + ", 'r" + std::to_string(i) + "')";
  admin(rows);

  // Port 0 lets the system pick a free port; the script gets the real one from listening->local.
  auto listening = spawn("127.0.0.1:0", ctx, false, 0);
  ASSERT_TRUE(listening) << listening.error().message;
  listening->thread.detach();

  const std::filesystem::path out = std::filesystem::path(KVORIL_TEST_BINARY_DIR) / "ui_browser";
  // Clears an earlier run's output, so screenshots found below come from this run.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::string cmd =
      "/usr/bin/python3 " KVORIL_SOURCE_DIR "/src/kvoril_server/ui/browser_drive.py " +
      std::to_string(listening->local.port) + " viewer pw-1 " + out.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // Chromium missing or unable to start is a failure: the install script provides it.
  EXPECT_EQ(rc, 0) << "browser run failed (exit " << WEXITSTATUS(rc) << "); see the output above";
  for (std::string_view shot : {"login.png", "overview.png", "console.png"}) {
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(out / shot, ec), 1000u) << shot;
  }
  std::filesystem::remove_all(out / "profile");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kvoril_server::rest
