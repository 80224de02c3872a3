#include "kvoril_server/admin.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kvoril_server::admin {
namespace {

using base::json::Value;
using kvoril_auth::rbac::Object;
using kvoril_auth::rbac::Privilege;
using shared::JsonAnswer;

constexpr std::string_view kStandalone = "this node is standalone; set `seeds` to form a cluster";

Value error_object(std::string text) {
  Value body = Value::object();
  body.add_member("error", std::move(text));
  return body;
}

struct Needs {
  Privilege privilege;
  std::string_view label;
};

Needs needs(const AdminCmd& cmd) {
  struct Visitor {
    Needs operator()(const Status&) const { return {Privilege::Monitor, "status"}; }
    Needs operator()(const AddNode&) const { return {Privilege::Admin, "add_node"}; }
    Needs operator()(const RemoveNode&) const { return {Privilege::Admin, "remove_node"}; }
    Needs operator()(const Repair&) const { return {Privilege::Admin, "repair"}; }
    Needs operator()(const Reclaim&) const { return {Privilege::Admin, "reclaim"}; }
    Needs operator()(const Slow&) const { return {Privilege::Monitor, "slow"}; }
    Needs operator()(const ConfigShow&) const { return {Privilege::Monitor, "config_show"}; }
    Needs operator()(const ConfigGet&) const { return {Privilege::Monitor, "config_get"}; }
    Needs operator()(const ConfigSet&) const { return {Privilege::Admin, "config_set"}; }
  };
  return std::visit(Visitor{}, cmd);
}

// The body parsed as a JSON object, or nothing.
std::optional<Value> object_body(std::string_view trimmed) {
  auto doc = base::json::parse(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::optional<std::string> field(std::string_view body, std::string_view name) {
  const std::string_view t = base::trim_unicode_whitespace(body);
  if (t.empty()) return std::nullopt;
  if (t.front() != '{') return std::string(t);
  auto doc = object_body(t);
  if (!doc) return std::nullopt;
  const Value* member = doc->find(name);
  if (member == nullptr || !member->is_string() || member->as_string()->empty()) {
    return std::nullopt;
  }
  return *member->as_string();
}

std::optional<std::string> opt_field(std::string_view body) {
  const std::string_view t = base::trim_unicode_whitespace(body);
  if (t.empty()) return std::string();
  if (t.front() != '{') return std::string(t);
  auto doc = object_body(t);
  if (!doc) return std::nullopt;
  const Value* member = doc->find("value");
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

std::optional<AdminCmd> parse(std::string_view path, std::string_view body) {
  if (path == "/admin/status") return Status{};
  if (path == "/admin/add-node") {
    auto addr = field(body, "addr");
    if (!addr) return std::nullopt;
    return AddNode{std::move(*addr)};
  }
  if (path == "/admin/remove-node") {
    auto id = field(body, "id");
    if (!id) return std::nullopt;
    return RemoveNode{std::move(*id)};
  }
  if (path == "/admin/repair") return Repair{};
  if (path == "/admin/reclaim") return Reclaim{};
  if (path == "/admin/slow") return Slow{};
  if (path == "/admin/config") return ConfigShow{};
  if (path == "/admin/config/get") {
    auto key = field(body, "key");
    if (!key) return std::nullopt;
    return ConfigGet{std::move(*key)};
  }
  if (path == "/admin/config/set") {
    auto key = field(body, "key");
    if (!key) return std::nullopt;
    return ConfigSet{std::move(*key), opt_field(body).value_or(std::string())};
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> lock(shared::Context& ctx) {
  return std::unique_lock<std::mutex>(ctx.admin_mutex());
}

JsonAnswer handle(shared::Context& ctx, std::string_view role, const AdminCmd& cmd) {
  const Needs need = needs(cmd);
  if (!ctx.is_superuser(role) &&
      !ctx.backend().has_privilege(role, need.privilege, Object::global())) {
    ctx.metrics().hot().authz_denied().add(1);
    return {403, error_object(std::string("permission denied: ") +
                              (need.privilege == Privilege::Admin ? "Admin" : "Monitor") +
                              " on Global")};
  }
  auto count = [&] {
    ctx.metrics().add("kvoril_admin_total{op=\"" + std::string(need.label) + "\"}", 1);
  };

  if (std::holds_alternative<Slow>(cmd)) {
    count();
    auto snapshot = base::json::parse(ctx.slowlog().snapshot().dump());
    Value body = snapshot ? std::move(*snapshot) : Value::object();
    body.sort_keys();
    return {200, std::move(body)};
  }
  if (std::holds_alternative<ConfigShow>(cmd)) {
    count();
    Value body = ctx.config_show_json();
    body.sort_keys();
    return {200, std::move(body)};
  }
  if (const auto* get = std::get_if<ConfigGet>(&cmd)) {
    count();
    auto answer = ctx.config_get_json(get->key);
    answer.second.sort_keys();
    return answer;
  }
  if (const auto* set = std::get_if<ConfigSet>(&cmd)) {
    count();
    auto answer = ctx.config_set(set->key, set->value);
    answer.second.sort_keys();
    return answer;
  }

  if (!ctx.backend().is_cluster()) {
    if (std::holds_alternative<Status>(cmd)) {
      Value body = Value::object();
      body.add_member("clustered", false);
      return {200, std::move(body)};
    }
    return {400, error_object(std::string(kStandalone))};
  }
  // A cluster backend carries no membership runtime in this build: refuse rather than answer
  // a status or a change that was never made.
  count();
  return {400, error_object("cluster membership is not available on this node")};
}

}  // namespace kvoril_server::admin
