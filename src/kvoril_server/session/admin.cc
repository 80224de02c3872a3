#include "kvoril_server/session/admin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"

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

Value admin_opt_number(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(nullptr); }
Value admin_opt_bool(const std::optional<bool>& v) { return v ? Value(*v) : Value(nullptr); }

Value admin_id_array(const std::vector<std::string>& ids) {
  Value a = Value::array();
  for (const auto& id : ids) a.push_back(id);
  return a;
}

// The cluster status: the snapshot, the probed peer rows and the sorted member ids.
Value admin_cluster_status(kvoril_cluster::node::Node& node) {
  const auto s = node.stats();
  const auto peers = node.peer_stats(true);
  std::vector<std::string> members = node.member_ids();
  std::sort(members.begin(), members.end());
  std::vector<std::string> configured_only, ring_only, disagreeing;
  Value rows = Value::array();
  for (const auto& p : peers) {
    if (p.in_config && !p.in_ring) configured_only.push_back(p.id);
    if (p.in_ring && !p.in_config) ring_only.push_back(p.id);
    if (p.reachable == true &&
        (p.lists_self != true || !p.member_count || *p.member_count != members.size()))
      disagreeing.push_back(p.id);
    Value row = Value::object();
    row.add_member("addr", p.addr);
    row.add_member("clock_offset_ms",
                   p.clock_offset_ms ? Value(*p.clock_offset_ms) : Value(nullptr));
    row.add_member("hints_pending", p.hints_pending);
    row.add_member("id", p.id);
    row.add_member("in_config", p.in_config);
    row.add_member("in_ring", p.in_ring);
    row.add_member("lag_ms", admin_opt_number(p.lag_ms));
    row.add_member("lists_self", admin_opt_bool(p.lists_self));
    row.add_member("reachable", admin_opt_bool(p.reachable));
    row.add_member("reported_epoch", admin_opt_number(p.epoch));
    row.add_member("reported_members", admin_opt_number(p.member_count));
    row.add_member("rows", admin_opt_number(p.rows));
    rows.push_back(std::move(row));
  }
  Value discrepancies = Value::object();
  discrepancies.add_member("configured_not_in_ring", admin_id_array(configured_only));
  discrepancies.add_member("membership_disagreement", admin_id_array(disagreeing));
  discrepancies.add_member("ring_not_configured", admin_id_array(ring_only));
  Value body = Value::object();
  body.add_member("clustered", true);
  body.add_member("configured", admin_id_array(s.configured));
  body.add_member("discrepancies", std::move(discrepancies));
  body.add_member("epoch", node.current_epoch());
  body.add_member("members", admin_id_array(members));
  body.add_member("node_id", node.id());
  body.add_member("peers", std::move(rows));
  // Only on a member that drained itself out: every other answer keeps its members.
  if (s.removed_at_epoch) body.add_member("removed_at_epoch", *s.removed_at_epoch);
  body.add_member("replication_factor", static_cast<std::uint64_t>(node.config().replication_factor));
  body.add_member("resharding", s.resharding);
  body.add_member("resync_progress",
                  std::isfinite(s.resync_progress) ? Value(s.resync_progress) : Value(nullptr));
  body.add_member("resyncing", s.resyncing);
  body.add_member("self_in_ring", s.self_in_ring);
  body.sort_keys();
  return body;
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
  if (const auto* set = std::get_if<ConfigSet>(&cmd);
      set != nullptr && !ctx.is_superuser(role) && kvoril_config::is_superuser_key(set->key)) {
    ctx.metrics().hot().authz_denied().add(1);
    return {403, error_object("permission denied: only the superuser may set " + set->key)};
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
  count();
  if (std::holds_alternative<Status>(cmd)) return {200, admin_cluster_status(*ctx.backend().as_node())};
  if (std::holds_alternative<Repair>(cmd)) {
    auto repaired = kvoril_cluster::repair::repair_cluster(*ctx.backend().as_node());
    if (!repaired) return {400, error_object(repaired.error().to_string())};
    Value body = Value::object();
    body.add_member("ok", true);
    body.add_member("repaired", *repaired);
    return {200, std::move(body)};
  }
  auto& node = *ctx.backend().as_node();
  if (const auto* add = std::get_if<AddNode>(&cmd)) {
    auto held = lock(ctx);
    // Members are known by their internode address.
    auto added = kvoril_cluster::membership::add_member(node, add->addr, add->addr);
    if (!added) return {400, error_object(added.error().to_string())};
    Value body = Value::object();
    body.add_member("added", add->addr);
    body.add_member("epoch", node.current_epoch());
    body.add_member("ok", true);
    return {200, std::move(body)};
  }
  if (const auto* remove = std::get_if<RemoveNode>(&cmd)) {
    auto held = lock(ctx);
    auto removed = kvoril_cluster::membership::remove_member(node, remove->id);
    if (!removed) return {400, error_object(removed.error().to_string())};
    Value body = Value::object();
    body.add_member("epoch", node.current_epoch());
    body.add_member("ok", true);
    body.add_member("removed", remove->id);
    return {200, std::move(body)};
  }
  auto held = lock(ctx);
  auto reclaimed = kvoril_cluster::membership::reclaim_cluster(node);
  if (!reclaimed) return {400, error_object(reclaimed.error().to_string())};
  Value body = Value::object();
  body.add_member("ok", true);
  body.add_member("reclaimed", *reclaimed);
  return {200, std::move(body)};
}

}  // namespace kvoril_server::admin
