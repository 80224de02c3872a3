/*
 * Drives the live configuration through config_set, config_get_json and SQL, then compares three
 * places: the answer, the running snapshot and the file on disk. Each test builds a context over a
 * fresh temporary directory, with or without a configuration file, and most changes go through
 * config_set. That call checks a change on a copy, then writes and applies it, so the tests for
 * refusals also look at what must have stayed the same. The remaining tests cover secrets,
 * read-only mode, a poisoned lock, the audit settings and log file paths.
 */
#include "kvoril_server/session/config_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::shared {
namespace {

namespace fs = std::filesystem;
using testing::run_text;

// A file that cannot be opened gives an empty string, the same as an empty file, so a test
// comparing the content fails instead of crashing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts status and body into one string, such as "200 {...}", so that a single comparison covers
// both and a mismatch prints both.
std::string compact(const JsonAnswer& a) {
  return std::to_string(a.first) + " " + base::json::to_string_compact(a.second);
}

struct ConfigAccess : ::testing::Test {
  testing::TempDir dir;
  // Initialized from dir, so it has to be declared after it. The fixture only names the file; a
  // test that wants content writes it before building the context.
  fs::path file = dir.path / "kvoril.toml";

  // The given path replaces any config_path already set in options. The rest of options, such as a
  // prepared running configuration, is passed on unchanged.
  std::shared_ptr<Context> with_file(const fs::path& path, ContextOptions options = {}) {
    options.config_path = path.string();
    return testing::make_context(dir.path, std::move(options));
  }
};

TEST_F(ConfigAccess, SetAnswersByKindOfKeyAndPersists) {
  { std::ofstream(file) << "[server]\nrest_port = 7555\n"; }
  auto ctx = with_file(file);
  const std::string ok = R"({"applied":true,"key":"server.read_only","ok":true,"persisted":true,)"
                         R"("restart_required":false})";
  struct Case {
    std::string key, value, want;
  };
  // The first two cases succeed and differ in kind: read_only applies at once, while the memtable
  // size waits for a restart. The other three fail at successive steps: no section in the key, an
  // unknown section, an unknown field.
  const std::vector<Case> cases = {
      {"server.read_only", "true", "200 " + ok},
      {"storage.memtable_size_mb", "128",
       R"(200 {"applied":false,"key":"storage.memtable_size_mb","ok":true,"persisted":true,)"
       R"("restart_required":true})"},
      {"x", "1", R"(400 {"error":"key must be `section.field`, got `x`"})"},
      {"nosuch.key", "1", R"(400 {"error":"unknown config section: `nosuch`"})"},
      {"server.nosuch", "1", R"(400 {"error":"unknown config key: `server.nosuch`"})"},
  };
  for (const auto& c : cases) {
    auto answer = ctx->config_set(c.key, c.value);
    // Sorting the members keeps the comparison independent of the order in which config_set adds
    // them.
    answer.second.sort_keys();
    EXPECT_EQ(compact(answer), c.want) << c.key;
  }
  // 70000 is above 65535, the largest port. Only the start of the message is compared, since the
  // reason after it comes from the configuration library.
  const std::string bad = compact(ctx->config_set("server.quic_port", "70000"));
  EXPECT_EQ(bad.rfind(R"(400 {"error":"invalid value for `server.quic_port`: )", 0), 0u) << bad;

  // Above the largest TOML integer the file could not hold it: refused before anything changes.
  const std::string huge =
      compact(ctx->config_set("storage.memtable_size_mb", "18446744073709551615"));
  // The value is 2^64 - 1, while a signed 64-bit integer ends at 9223372036854775807.
  EXPECT_EQ(huge.rfind(R"(400 {"error":"invalid value for `storage.memtable_size_mb`: )", 0), 0u)
      << huge;

  EXPECT_TRUE(ctx->is_read_only());
  // A key that needs a restart is still stored in the running configuration: it reads back as 128
  // although the answer said applied is false.
  EXPECT_EQ(compact(ctx->config_get_json("storage.memtable_size_mb")),
            R"(200 {"key":"storage.memtable_size_mb","value":128})");
  auto back = kvoril_config::Config::from_toml_str(slurp(file));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->server.read_only);
  EXPECT_EQ(back->storage.memtable_size_mb, 128u);
  EXPECT_EQ(back->server.rest_port, 7555);  // the file's own setting stays
  EXPECT_EQ(back->server.quic_port,
            kvoril_config::Config{}.server.quic_port);  // refused: unchanged
}

// The file keeps its own seven lines plus the change; the running configuration's secrets from
// the command line and the environment, and its defaults, stay out of it; 0644 becomes 0600.
TEST_F(ConfigAccess, SetWritesOnlyTheFileOwnKeysPlusTheChange) {
  const std::string text =
      "# build box\n"
      "[server]\n"
      "rest_port = 7555  # behind the proxy\n"
      "read_only = false\n"
      "\n"
      "[observability]\n"
      "slow_query_ms = 200\n";
  { std::ofstream(file) << text; }
  ::chmod(file.c_str(), 0644);
  ContextOptions options;
  // The running configuration starts out equal to the file, and the two secrets are then added in
  // memory only. If one showed up in the file, it could only have come from there.
  options.config = *kvoril_config::Config::from_toml_str(text);
  options.config.auth.superuser_password = "cli-only-password";
  options.config.inference.api_key = "env-only-key";
  auto ctx = with_file(file, std::move(options));

  EXPECT_EQ(ctx->config_set("observability.slow_query_ms", "7").first, 200);
  std::string want = text;
  // "= 200" is five characters long and occurs once in the text, so only the slow_query_ms value
  // changes. Comments, blank lines and key order must survive the write exactly.
  want.replace(want.find("= 200"), 5, "= 7");
  EXPECT_EQ(slurp(file), want);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(ctx->config_set("witness.password", "set-by-the-operator").first, 200);
  const std::string after = slurp(file);
  // The file had no [witness] section, so one is appended after a blank line. This secret is
  // written because it is the change itself, unlike the two that exist only in memory.
  EXPECT_EQ(after, want + "\n[witness]\npassword = \"set-by-the-operator\"\n");
  EXPECT_EQ(ctx->config_snapshot().auth.superuser_password, "cli-only-password");
  EXPECT_EQ(ctx->config_snapshot().observability.slow_query_ms, 7u);
}

TEST_F(ConfigAccess, AFileThatCannotBeWrittenChangesNothing) {
  const fs::path unwritable = dir.path / "no-such-dir" / "kvoril.toml";
  auto ctx = with_file(unwritable);
  const std::string prefix =
      "500 {\"error\":\"could not write " + unwritable.string() + ": No such file or directory";
  // One key is live and the other needs a restart; both must fail in the same way, with 500 and
  // not 400, because the value is fine and the write is what failed.
  for (const char* key : {"server.read_only", "storage.memtable_size_mb"}) {
    const std::string got = compact(ctx->config_set(key, "1"));
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  }
  // The snapshot still holds the defaults, so a failed write leaves no change behind in memory.
  EXPECT_FALSE(ctx->is_read_only());
  EXPECT_EQ(ctx->config_snapshot().storage.memtable_size_mb,
            kvoril_config::Config{}.storage.memtable_size_mb);
}

TEST_F(ConfigAccess, WithoutAFileNothingIsPersisted) {
  auto ctx = testing::make_context(dir.path);
  auto answer = ctx->config_set("ui.enabled", "false");
  EXPECT_EQ(answer.first, 200);
  EXPECT_EQ(answer.second.find("persisted")->as_bool(), false);
  // The warning is added only when a key needs a restart and there is no file. ui.enabled applies
  // at once, so the member is absent and find gives null.
  EXPECT_EQ(answer.second.find("warning"), nullptr);
  EXPECT_FALSE(ctx->config_snapshot().ui.enabled);
}

TEST_F(ConfigAccess, SecretsFromOptionsNeverReachTheFileAndAreMaskedWhenShown) {
  { std::ofstream(file) << "[ui]\nenabled = false\n"; }
  ContextOptions options;
  options.config.ui.enabled = false;
  options.config.auth.superuser_password = "from-the-command-line";
  auto ctx = with_file(file, std::move(options));
  ASSERT_EQ(ctx->config_set("server.read_only", "true").first, 200);
  const std::string written = slurp(file);
  EXPECT_EQ(written.find("from-the-command-line"), std::string::npos);
  auto back = kvoril_config::Config::from_toml_str(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->ui.enabled);
  EXPECT_TRUE(back->server.read_only);
  EXPECT_EQ(ctx->config_snapshot().auth.superuser_password, "from-the-command-line");

  // The real password is still in the snapshot, as checked above; masking happens when it is
  // shown. Single key, full listing and SHOW CONFIG are tested separately because each is its own
  // way out.
  EXPECT_EQ(compact(ctx->config_get_json("auth.superuser_password")),
            R"(200 {"key":"auth.superuser_password","value":"***"})");
  EXPECT_EQ(*ctx->config_show_json().find("auth")->find("superuser_password")->as_string(), "***");
  EXPECT_EQ(run_text(*ctx, "admin", "SHOW CONFIG LIKE 'auth.superuser_pass%'"),
            "key=auth.superuser_password,value=***");
  // An unset password is shown as an empty string and not as "***", so an operator can tell
  // whether one is set.
  EXPECT_EQ(
      compact(
          testing::make_context(dir.path / "other")->config_get_json("auth.superuser_password")),
      R"(200 {"key":"auth.superuser_password","value":""})");
}

TEST_F(ConfigAccess, ReadOnlySetAtRunTimeRefusesEveryClientsWrites) {
  auto ctx = testing::make_context(dir.path);
  ASSERT_EQ(run_text(*ctx, "admin", "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(run_text(*ctx, "admin", "CREATE USER bob PASSWORD 'pw'"), "ok");
  ASSERT_EQ(run_text(*ctx, "admin", "GRANT INSERT ON t TO bob"), "ok");
  // Bob's insert succeeds first, which shows that his grant works. The refusal after SET CONFIG is
  // then due to read-only mode and not to a missing privilege.
  ASSERT_EQ(run_text(*ctx, "bob", "INSERT INTO t (id) VALUES (1)"), "affected 1");
  EXPECT_EQ(run_text(*ctx, "admin", "SET CONFIG server.read_only = 'true'"),
            "key=applied,value=true;key=key,value=server.read_only;key=ok,value=true;"
            "key=persisted,value=false;key=restart_required,value=false");
  EXPECT_EQ(run_text(*ctx, "bob", "INSERT INTO t (id) VALUES (2)"),
            "error: read-only node: mutations are disabled (server.read_only = true)");
  // The superuser is refused as well: read-only mode is no privilege check that admin could pass.
  EXPECT_EQ(run_text(*ctx, "admin", "INSERT INTO t (id) VALUES (3)"),
            "error: read-only node: mutations are disabled (server.read_only = true)");
}

TEST_F(ConfigAccess, APoisonedConfigurationIsReadAsDefaultsAndNeverChanged) {
  auto ctx = testing::make_context(dir.path);
  try {
    // The exception leaves the block while the write guard is held, and that poisons the lock.
    // Later reads fall back to the defaults, whereas config_set stops with 500 before it changes
    // anything.
    auto guard = ctx->config_lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(compact(ctx->config_set("ui.enabled", "false")),
            R"(500 {"error":"config lock poisoned"})");
  EXPECT_EQ(compact(ctx->config_get_json("ui.enabled")),
            R"(200 {"key":"ui.enabled","value":true})");
}

TEST_F(ConfigAccess, ObservabilityChangesReplaceTheAuditSettings) {
  auto ctx = testing::make_context(dir.path);
  int built = 0;
  // The builder counts its calls. Installing it does not run it, so one observability change must
  // leave the count at exactly 1.
  ctx->set_audit_builder([&](const kvoril_config::ObservabilityConfig& obs) {
    ++built;
    return std::make_shared<audit::ThresholdOnlyAudit>(obs.slow_query_ms);
  });
  ASSERT_EQ(ctx->config_set("observability.slow_query_ms", "5").first, 200);
  EXPECT_EQ(ctx->audit()->slow_query_ms(), 5u);
  ASSERT_EQ(ctx->config_set("server.read_only", "false").first, 200);
  EXPECT_EQ(built, 1);  // other sections leave the audit settings alone
}

TEST_F(ConfigAccess, LogPathsAreRefusedInsideTheDataDirectoryOrThroughLinks) {
  auto ctx = testing::make_context(dir.path);
  const fs::path data = dir.path / "data";
  const fs::path outside = dir.path / "logs";
  fs::create_directories(outside);
  // The link lies outside the data directory, so the directory check passes and it is the open
  // without following links that refuses it. Whether the target exists makes no difference.
  fs::create_symlink(data / "catalog.json", outside / "link.log");
  fs::create_directories(data / "sub");
  // Here the directory part is the link. It is resolved before the comparison, so
  // datalink/query.log counts as a path inside data.
  fs::create_directory_symlink(data, dir.path / "datalink");

  struct Case {
    fs::path path;
    std::string why;  // empty: accepted
  };
  // The directory itself is refused because it cannot be opened for writing. The accepted path
  // comes last and does not exist yet, so the check has to create it.
  const std::vector<Case> cases = {
      {data / "catalog.json", "is inside the data directory"},
      {data / "sub" / "new.log", "is inside the data directory"},
      {dir.path / "datalink" / "query.log", "is inside the data directory"},
      {outside / "link.log", "is a symbolic link"},
      {outside, "is not a regular file"},
      {outside / "query.log", ""},
  };
  for (const auto& c : cases) {
    const std::string got =
        compact(ctx->config_set("observability.query_log_file", c.path.string()));
    if (c.why.empty()) {
      EXPECT_EQ(got.rfind("200 ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, "400 {\"error\":\"invalid value for `observability.query_log_file`: " +
                         c.path.string() + " " + c.why + "\"}");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((outside / "query.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ctx->config_snapshot().observability.query_log_file, (outside / "query.log").string());
  EXPECT_EQ(ctx->config_set("observability.query_log_file", "").first, 200);  // turned off
  EXPECT_EQ(::lstat((data / "sub" / "new.log").c_str(), &st), -1);            // nothing was created
}

}  // namespace
}  // namespace kvoril_server::shared
