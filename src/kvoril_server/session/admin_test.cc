#include "kvoril_server/session/admin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace kvoril_server::admin
