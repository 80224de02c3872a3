#include "kvoril_server/session/admin.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvoril_server/rest/server.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::admin {
namespace {

using testing::run_text;

// The command a request becomes, in a short text form; "404" for none.
std::string parsed(std::string_view path, std::string_view body) {
  auto cmd = parse(path, body);
  if (!cmd) return "404";
  struct Visitor {
    std::string operator()(const Status&) const { return "status"; }
    std::string operator()(const AddNode& c) const { return "add " + c.addr; }
    std::string operator()(const RemoveNode& c) const { return "remove " + c.id; }
    std::string operator()(const Repair&) const { return "repair"; }
    std::string operator()(const Reclaim&) const { return "reclaim"; }
    std::string operator()(const Slow&) const { return "slow"; }
    std::string operator()(const ConfigShow&) const { return "config"; }
    std::string operator()(const ConfigGet& c) const { return "get " + c.key; }
    std::string operator()(const ConfigSet& c) const { return "set " + c.key + "=" + c.value; }
  };
  return std::visit(Visitor{}, *cmd);
}

TEST(AdminParse, PathsAndBodiesBecomeCommands) {
  struct Case {
    std::string path, body, want;
  };
  const std::vector<Case> cases = {
      {"/admin/status", "", "status"},
      {"/admin/status", "ignored", "status"},
      {"/admin/status/", "", "404"},
      {"/admin/Status", "", "404"},
      {"/admin/", "", "404"},
      {"/admin/nosuch", "", "404"},
      {"/admin/repair", "", "repair"},
      {"/admin/reclaim", "", "reclaim"},
      {"/admin/slow", "", "slow"},
      {"/admin/config", "", "config"},
      // A plain body is the one field, trimmed.
      {"/admin/add-node", "  10.0.0.5:7000\n", "add 10.0.0.5:7000"},
      {"/admin/add-node", R"({"addr":"n2:7000"})", "add n2:7000"},
      {"/admin/add-node", R"({"addr":""})", "404"},
      {"/admin/add-node", R"({"addr":5})", "404"},
      {"/admin/add-node", R"({"address":"n2"})", "404"},
      {"/admin/add-node", "{not json", "404"},
      {"/admin/add-node", "", "404"},
      {"/admin/add-node", "\u3000\t", "404"},  // Unicode white space only
      {"/admin/remove-node", R"({"id":"n3"})", "remove n3"},
      {"/admin/config/get", R"({"key":"server.read_only"})", "get server.read_only"},
      {"/admin/config/get", "[1]", "get [1]"},  // not "{": taken whole
      // The plain body is both the key and the value.
      {"/admin/config/set", "server.read_only", "set server.read_only=server.read_only"},
      {"/admin/config/set", R"({"key":"ui.enabled","value":"false"})", "set ui.enabled=false"},
      {"/admin/config/set", R"({"key":"ui.enabled","value":""})", "set ui.enabled="},
      {"/admin/config/set", R"({"key":"ui.enabled"})", "set ui.enabled="},
      {"/admin/config/set", R"({"key":"ui.enabled","value":true})", "set ui.enabled="},
      {"/admin/config/set", R"({"value":"true"})", "404"},
      {"/admin/config/set", R"(["key"])", "set [\"key\"]=[\"key\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.path, c.body), c.want) << c.path << " " << c.body;
}

TEST(AdminParse, OptFieldTellsEmptyFromMissing) {
  EXPECT_EQ(opt_field("  "), std::optional<std::string>(""));
  EXPECT_EQ(opt_field(R"({"value":""})"), std::optional<std::string>(""));
  EXPECT_EQ(opt_field(R"({"value":null})"), std::nullopt);
  EXPECT_EQ(opt_field(R"({"value":"x"} trailing)"), std::nullopt);
  EXPECT_EQ(opt_field("plain text"), std::optional<std::string>("plain text"));
}

struct AdminHandle : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx = testing::make_context(dir.path);

  std::string answer(std::string_view role, const AdminCmd& cmd) {
    auto [status, body] = handle(*ctx, role, cmd);
    return std::to_string(status) + " " + base::json::to_string_compact(body);
  }
};

TEST_F(AdminHandle, PrivilegesAreCheckedAndDenialsCounted) {
  ASSERT_EQ(run_text(*ctx, "admin", "CREATE USER mon PASSWORD 'pw'"), "ok");
  ASSERT_EQ(run_text(*ctx, "admin", "CREATE USER nobody PASSWORD 'pw'"), "ok");
  ASSERT_EQ(run_text(*ctx, "admin", "GRANT MONITOR ON * TO mon"), "ok");

  EXPECT_EQ(answer("nobody", ConfigSet{"server.read_only", "true"}),
            R"(403 {"error":"permission denied: Admin on Global"})");
  EXPECT_EQ(answer("nobody", Slow{}), R"(403 {"error":"permission denied: Monitor on Global"})");
  EXPECT_EQ(answer("mon", ConfigSet{"server.read_only", "true"}),
            R"(403 {"error":"permission denied: Admin on Global"})");
  EXPECT_EQ(ctx->metrics().hot().authz_denied().value(), 3u);
  EXPECT_FALSE(ctx->is_read_only());  // nothing was applied

  EXPECT_EQ(answer("mon", ConfigGet{"server.read_only"}),
            R"(200 {"key":"server.read_only","value":false})");
  EXPECT_EQ(answer("mon", Status{}), R"(200 {"clustered":false})");
  EXPECT_EQ(ctx->metrics().get("kvoril_admin_total{op=\"config_get\"}"), 1u);
}

TEST_F(AdminHandle, StandaloneRefusesMembershipAndCountsOnlyWhatRan) {
  const std::string standalone =
      R"(400 {"error":"this node is standalone; set `seeds` to form a cluster"})";
  EXPECT_EQ(answer("admin", AddNode{"n2:7000"}), standalone);
  EXPECT_EQ(answer("admin", RemoveNode{"n2:7000"}), standalone);
  EXPECT_EQ(answer("admin", Repair{}), standalone);
  EXPECT_EQ(answer("admin", Reclaim{}), standalone);
  EXPECT_EQ(answer("admin", Status{}), R"(200 {"clustered":false})");
  for (const char* op : {"status", "add_node", "remove_node", "repair", "reclaim"}) {
    EXPECT_EQ(ctx->metrics().get("kvoril_admin_total{op=\"" + std::string(op) + "\"}"), 0u) << op;
  }
  EXPECT_EQ(answer("admin", Slow{}), R"(200 {"capacity":64,"slow_queries":[]})");
  EXPECT_EQ(ctx->metrics().get("kvoril_admin_total{op=\"slow\"}"), 1u);
}

TEST_F(AdminHandle, ConfigAnswersKeepTheirKeysInByteOrder) {
  EXPECT_EQ(answer("admin", ConfigSet{"ui.enabled", "false"}),
            R"(200 {"applied":true,"key":"ui.enabled","ok":true,"persisted":false,)"
            R"("restart_required":false})");
  EXPECT_EQ(answer("admin", ConfigGet{"nosuch.key"}),
            R"(404 {"error":"unknown config key: nosuch.key"})");
  auto [status, shown] = handle(*ctx, "admin", ConfigShow{});
  EXPECT_EQ(status, 200);
  const base::json::Value* ui = shown.find("ui");
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->find("enabled")->as_bool(), false);
  std::string previous;
  for (const auto& member : *shown.as_object()) {
    EXPECT_LT(previous, member.key);
    previous = member.key;
  }
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// A server with logins and a configuration file, reached over SQL and over HTTP: adm2 holds
// ADMIN ON *, ga holds GRANT ON * and has granted himself ADMIN.
struct SuperuserKeys : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path file = dir.path / "kvoril.toml";
  std::shared_ptr<shared::Context> ctx;
  std::uint16_t port = 0;

  void SetUp() override {
    { std::ofstream(file) << "[observability]\nslow_query_ms = 300\n"; }
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::required(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    ASSERT_TRUE(auth->add_user("admin", "PW", "admin"));
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    options.config.server.data_dir = (dir.path / "data").string();
    options.config_path = file.string();
    ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                            std::move(*auth), std::move(options));
    for (const char* sql : {"CREATE USER adm2 PASSWORD 'pw'", "GRANT ADMIN ON * TO adm2",
                            "CREATE USER ga PASSWORD 'pw'", "GRANT GRANT ON * TO ga"}) {
      ASSERT_EQ(run_text(*ctx, "admin", sql), "ok") << sql;
    }
    ASSERT_EQ(run_text(*ctx, "ga", "GRANT ADMIN ON * TO ga"), "ok");
    auto listening = rest::spawn("127.0.0.1:0", ctx, false, 0);
    ASSERT_TRUE(listening) << listening.error().message;
    port = listening->local.port;
    listening->thread.detach();
  }

  std::string over_sql(std::string_view user, std::string_view key, std::string_view value) {
    return run_text(*ctx, user,
                    "SET CONFIG " + std::string(key) + " = '" + std::string(value) + "'");
  }
  // The status line's code and the body.
  std::string over_http(std::string_view user, std::string_view key, std::string_view value) {
    const std::string body =
        R"({"key":")" + std::string(key) + R"(","value":")" + std::string(value) + R"("})";
    std::string out = shell(
        "curl -sS -o - -w ' %{http_code}' -u " + std::string(user) +
        " -H 'Content-Type: application/json' -XPOST http://127.0.0.1:" + std::to_string(port) +
        "/admin/config/set --data-binary '" + body + "'");
    return out;
  }
};

TEST_F(SuperuserKeys, OnlyTheSuperuserSetsThemOverSqlAndHttp) {
  const std::string target = (dir.path / "pwned.log").string();
  struct Case {
    std::string key, value;
  };
  const std::vector<Case> cases = {
      {"auth.superuser", "adm2"},
      {"auth.superuser_password", "stolen"},
      {"auth.failed_login_rate_limit", "1000000"},
      {"encryption.tls_key_file", "/etc/shadow"},
      {"server.data_dir", (dir.path / "elsewhere").string()},
      {"storage.wal_archive_dir", (dir.path / "archive").string()},
      {"observability.query_log_file", target},
      {"observability.login_log_file", target},
      {"observability.query_log_masked", "false"},
      {"witness.primary_tls_ca", target},
      {"inference.tls_ca", target},
  };
  const std::string file_before = slurp(file);
  const kvoril_config::Config config_before = ctx->config_snapshot();
  const std::uint64_t denied_before = ctx->metrics().hot().authz_denied().value();
  struct Login {
    std::string user, password;
  };
  for (const Login& who : {Login{"adm2", "pw"}, Login{"ga", "pw"}}) {
    for (const Case& c : cases) {
      const std::string refusal = "permission denied: only the superuser may set " + c.key;
      EXPECT_EQ(over_sql(who.user, c.key, c.value), "error: " + refusal)
          << who.user << " " << c.key;
      EXPECT_EQ(over_http(who.user + ":" + who.password, c.key, c.value),
                R"({"error":")" + refusal + R"("} 403)")
          << who.user << " " << c.key;
    }
  }
  EXPECT_EQ(ctx->metrics().hot().authz_denied().value() - denied_before, 2 * 2 * cases.size());
  EXPECT_EQ(slurp(file), file_before);
  EXPECT_TRUE(ctx->config_snapshot() == config_before);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "archive"));

  // Other keys stay with every administrator; the held-back ones with the superuser.
  const std::string applied =
      "key=applied,value=true;key=key,value=observability.slow_query_ms;key=ok,value=true;"
      "key=persisted,value=true;key=restart_required,value=false";
  EXPECT_EQ(over_sql("adm2", "observability.slow_query_ms", "250"), applied);
  EXPECT_EQ(ctx->config_snapshot().observability.slow_query_ms, 250u);
  EXPECT_TRUE(over_http("adm2:pw", "observability.slow_query_ms", "260").ends_with(" 200"));
  EXPECT_EQ(ctx->config_snapshot().observability.slow_query_ms, 260u);
  EXPECT_TRUE(over_http("admin:PW", "observability.query_log_masked", "false").ends_with(" 200"));
  EXPECT_FALSE(ctx->config_snapshot().observability.query_log_masked);
  EXPECT_EQ(over_sql("admin", "auth.failed_login_rate_limit", "7").find("error"),
            std::string::npos);
  EXPECT_EQ(ctx->config_snapshot().auth.failed_login_rate_limit, 7u);
  const std::string file_after = slurp(file);
  EXPECT_NE(file_after.find("slow_query_ms = 260"), std::string::npos) << file_after;
  EXPECT_NE(file_after.find("query_log_masked = false"), std::string::npos) << file_after;
}

}  // namespace
}  // namespace kvoril_server::admin
