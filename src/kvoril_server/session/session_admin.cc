#include "kvoril_server/session/session_admin.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "kvoril_server/session/admin.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/witnesses/registry.h"
#include "kvoril_sql/ast.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::shared {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;
using Kind = ast::Statement::Kind;
using S = ast::Statement;
using kvoril_types::value::Value;

namespace {

msg::Response error(std::string text) { return msg::Response{msg::Error{std::move(text)}}; }

Value int_value(std::uint64_t v) {
  return Value::from_int(v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                   : static_cast<std::int64_t>(v));
}

msg::Response show_queries(Context& ctx) {
  msg::Rows rows;
  rows.columns = {"id", "user", "db", "via", "elapsed_ms", "rows_examined", "sql"};
  auto& reg = ctx.queries();
  for (const auto& r : reg.list()) {
    rows.rows.push_back({int_value(r.id), Value::from_string(r.user),
                         Value::from_string(r.database), Value::from_string(r.via),
                         int_value(reg.elapsed_ms(r)), int_value(r.rows_examined()),
                         Value::from_string(r.sql)});
  }
  return msg::Response{std::move(rows)};
}

msg::Response kill_query(Context& ctx, std::string_view user, std::uint64_t id) {
  auto& reg = ctx.queries();
  auto killed = reg.kill_with_reason(id, "KILL QUERY");
  if (!killed) {
    return error("no running query with id " + std::to_string(id) +
                 " (it may have already finished)");
  }
  kvoril_types::slog::server_log(
      "kvoril: KILL QUERY " + std::to_string(id) + " by " + std::string(user) +
      ": user=" + killed->user + " via=" + killed->via +
      " elapsed=" + std::to_string(reg.elapsed_ms(*killed)) + "ms sql=" + killed->sql);
  msg::Rows rows;
  rows.columns = {"killed", "user", "sql"};
  rows.rows.push_back(
      {int_value(killed->id), Value::from_string(killed->user), Value::from_string(killed->sql)});
  return msg::Response{std::move(rows)};
}

msg::Response show_maintenance(Context& ctx) {
  msg::Rows rows;
  rows.columns = {"id", "kind", "target", "elapsed_ms", "progress"};
  for (const kvoril_cluster::maint::MaintRow& r : ctx.maintenance().list()) {
    rows.rows.push_back({int_value(r.id), Value::from_string(std::string(r.kind)),
                         Value::from_string(r.target), int_value(r.elapsed_ms),
                         Value::from_string(r.progress)});
  }
  return msg::Response{std::move(rows)};
}

constexpr std::string_view kWitnessStamped =
    "reset stamped \u2014 applies on the witness's next pull cycle";

// Stamps a witness's reset time; the witness applies it when it next pulls.
msg::Row witness_reset_row(Context& ctx, std::string_view user, const std::string& witness_id) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  auto stamped =
      naming::exec_bound(ctx, "UPDATE witnesses SET oom_reset_at = ? WHERE witness_id = ?",
                         {Value::from_int(now_ms), Value::from_string(witness_id)});
  std::string status = stamped ? std::string(kWitnessStamped) : "stamp failed: " + stamped.error();
  kvoril_types::slog::server_log("kvoril: RESET OOM COUNTER on witness " + witness_id + " by " +
                                 std::string(user) + ": " + status);
  return {Value::from_string(witness_id), Value(), Value::from_string(std::move(status))};
}

msg::Response reset_oom_counter(Context& ctx, std::string_view user,
                                const std::optional<std::string>& node) {
  const auto witnesses = kvoril_server::witnesses::read_all(ctx);
  msg::Rows rows;
  rows.columns = {"node", "absorbed", "status"};
  if (node) {
    for (const auto& w : witnesses) {
      if (w.witness_id == *node) {
        rows.rows.push_back(witness_reset_row(ctx, user, w.witness_id));
        return msg::Response{std::move(rows)};
      }
    }
  }
  auto reset = ctx.backend().reset_oom_counters(node ? std::optional<std::string_view>(*node)
                                                     : std::nullopt);
  if (!reset) {
    if (witnesses.empty()) return error(std::move(reset).error());
    std::string ids;
    for (const auto& w : witnesses) ids += (ids.empty() ? "" : ", ") + w.witness_id;
    return error(reset.error() + "; registered witnesses: " + ids);
  }
  for (auto& [id, outcome] : *reset) {
    std::string text;
    if (const auto* n = std::get_if<std::uint64_t>(&outcome)) {
      rows.rows.push_back({Value::from_string(id), int_value(*n), Value::from_string("ok")});
      text = "absorbed " + std::to_string(*n);
    } else {
      text = std::get<std::string>(outcome);
      rows.rows.push_back({Value::from_string(id), Value(), Value::from_string(text)});
    }
    kvoril_types::slog::server_log("kvoril: RESET OOM COUNTER on " + id + " by " +
                                   std::string(user) + ": " + text);
  }
  if (!node) {
    for (const auto& w : witnesses) rows.rows.push_back(witness_reset_row(ctx, user, w.witness_id));
  }
  return msg::Response{std::move(rows)};
}

msg::Response rename(Context& ctx, const ast::Statement& s) {
  if (ctx.config_snapshot().witness.enabled) {
    return error(
        "names are managed by the primary cluster \u2014 a witness mirrors identity and cannot "
        "rename; run this on a member");
  }
  std::expected<void, std::string> done;
  if (const auto* c = s.get_if<S::AlterClusterName>()) {
    done = naming::rename_cluster(ctx, c->name);
  } else {
    const auto* n = s.get_if<S::AlterNodeName>();
    done = naming::rename_node(ctx, n->node, n->name);
  }
  if (!done) return error(std::move(done).error());
  return msg::Response{msg::Ddl{}};
}

admin::AdminCmd admin_command(const ast::Statement& s) {
  switch (s.kind()) {
    case Kind::ShowCluster:
      return admin::Status{};
    case Kind::AlterCluster: {
      const auto* a = s.get_if<S::AlterCluster>();
      if (a->add) return admin::AddNode{a->node};
      return admin::RemoveNode{a->node};
    }
    case Kind::RepairCluster:
      return admin::Repair{};
    case Kind::Reclaim:
      return admin::Reclaim{};
    case Kind::ShowSlowQueries:
      return admin::Slow{};
    case Kind::ShowConfig:
      return admin::ConfigShow{};
    default: {
      const auto* c = s.get_if<S::SetConfig>();
      return admin::ConfigSet{c->key, c->value};
    }
  }
}

std::int64_t int_member(const base::json::Value& object, std::string_view name) {
  const base::json::Value* v = object.find(name);
  if (v == nullptr) return 0;
  return v->as_i64().value_or(0);
}

msg::Response slow_query_rows(const base::json::Value& body, std::optional<std::uint64_t> limit) {
  msg::Rows rows;
  rows.columns = {"seq", "elapsed_ms", "sql"};
  const base::json::Value* list = body.find("slow_queries");
  if (list != nullptr && list->is_array()) {
    for (const auto& entry : *list->as_array()) {
      if (!entry.is_object()) continue;
      const base::json::Value* sql = entry.find("sql");
      rows.rows.push_back({Value::from_int(int_member(entry, "seq")),
                           Value::from_int(int_member(entry, "elapsed_ms")),
                           Value::from_string(sql != nullptr && sql->is_string() ? *sql->as_string()
                                                                                 : std::string())});
    }
  }
  if (limit && rows.rows.size() >= *limit) rows.rows.resize(*limit);
  return msg::Response{std::move(rows)};
}

msg::Response admin_statement(Context& ctx, std::string_view user, const ast::Statement& s) {
  auto [status, body] = admin::handle(ctx, user, admin_command(s));
  if (status != 200) {
    const base::json::Value* e = body.find("error");
    return error(e != nullptr && e->is_string() ? *e->as_string()
                                                : std::string("admin operation failed"));
  }
  if (const auto* slow = s.get_if<S::ShowSlowQueries>()) return slow_query_rows(body, slow->limit);
  std::vector<std::pair<std::string, std::string>> pairs;
  json_kv_rows("", body, pairs);
  std::sort(pairs.begin(), pairs.end());
  const auto* show = s.get_if<S::ShowConfig>();
  msg::Rows rows;
  rows.columns = {"key", "value"};
  for (auto& [key, value] : pairs) {
    if (show != nullptr && show->like && !like_match(*show->like, key)) continue;
    rows.rows.push_back({Value::from_string(std::move(key)), Value::from_string(std::move(value))});
  }
  return msg::Response{std::move(rows)};
}

}  // namespace

bool is_session_level(const ast::Statement& s) {
  switch (s.kind()) {
    case Kind::ShowCluster:
    case Kind::ShowConfig:
    case Kind::SetConfig:
    case Kind::ShowSlowQueries:
    case Kind::ShowQueries:
    case Kind::ShowMaintenance:
    case Kind::KillQuery:
    case Kind::ResetOomCounter:
    case Kind::RegisterWitness:
    case Kind::SetConsistency:
    case Kind::RepairCluster:
    case Kind::Reclaim:
    case Kind::AlterCluster:
    case Kind::AlterClusterName:
    case Kind::AlterNodeName:
      return true;
    default:
      return false;
  }
}

msg::Response answer_session_statement(Context& ctx, std::string_view user,
                                       const ast::Statement& s) {
  switch (s.kind()) {
    case Kind::ShowQueries:
      return show_queries(ctx);
    case Kind::KillQuery:
      return kill_query(ctx, user, s.get_if<ast::Statement::KillQuery>()->id);
    case Kind::ShowMaintenance:
      return show_maintenance(ctx);
    case Kind::ResetOomCounter:
      return reset_oom_counter(ctx, user, s.get_if<S::ResetOomCounter>()->node);
    case Kind::RegisterWitness: {
      const auto& r = *s.get_if<S::RegisterWitness>();
      auto done = kvoril_server::witnesses::register_caller(ctx, user, r.witness_id, r.region,
                                                            r.watermarks);
      if (!done) return error(std::move(done).error());
      return msg::Response{msg::Ddl{}};
    }
    case Kind::SetConsistency:
      return error(
          "SET CONSISTENCY is per-connection session state: it works on binary-protocol sessions "
          "(kvorilsh, drivers); the stateless REST gateway has no session \u2014 use the "
          "cluster's defaults or a driver");
    case Kind::AlterClusterName:
    case Kind::AlterNodeName:
      return rename(ctx, s);
    default:
      return admin_statement(ctx, user, s);
  }
}

bool like_match(std::string_view pattern, std::string_view text) {
  auto decode = [](std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) out.push_back(base::next_code_point(s, i));
    return out;
  };
  const std::vector<char32_t> p = decode(pattern), t = decode(text);
  // matched[j]: the pattern read so far matches the first j characters of the text.
  std::vector<char> matched(t.size() + 1, 0), next(t.size() + 1, 0);
  matched[0] = 1;
  for (char32_t c : p) {
    next[0] = c == U'%' && matched[0];
    for (std::size_t j = 1; j <= t.size(); ++j) {
      if (c == U'%') {
        next[j] = matched[j] || next[j - 1];
      } else {
        next[j] = matched[j - 1] && (c == U'_' || c == t[j - 1]);
      }
    }
    matched.swap(next);
  }
  return matched[t.size()] != 0;
}

void json_kv_rows(const std::string& prefix, const base::json::Value& value,
                  std::vector<std::pair<std::string, std::string>>& out) {
  auto join = [&](std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
  };
  if (const std::string* s = value.as_string()) {
    out.emplace_back(prefix, *s);
  } else if (const auto* array = value.as_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      json_kv_rows(prefix + "." + std::to_string(i), (*array)[i], out);
    }
  } else if (const auto* object = value.as_object()) {
    for (const auto& member : *object) json_kv_rows(join(member.key), member.value, out);
  } else {
    out.emplace_back(prefix, base::json::to_string_compact(value));
  }
}

}  // namespace kvoril_server::shared
