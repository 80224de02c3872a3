#include "kvoril_server/session_admin.h"

#include <string>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_sql/ast.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::shared {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;
using Kind = ast::Statement::Kind;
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
  kvoril_types::slog::server_log("kvoril: KILL QUERY " + std::to_string(id) + " by " +
                                 std::string(user) + ": user=" + killed->user +
                                 " via=" + killed->via +
                                 " elapsed=" + std::to_string(reg.elapsed_ms(*killed)) +
                                 "ms sql=" + killed->sql);
  msg::Rows rows;
  rows.columns = {"killed", "user", "sql"};
  rows.rows.push_back(
      {int_value(killed->id), Value::from_string(killed->user), Value::from_string(killed->sql)});
  return msg::Response{std::move(rows)};
}

msg::Response show_slow_queries(Context& ctx, std::optional<std::uint64_t> limit) {
  msg::Rows rows;
  rows.columns = {"seq", "elapsed_ms", "sql"};
  for (const auto& e : ctx.slowlog().entries()) {
    if (limit && rows.rows.size() >= *limit) break;
    rows.rows.push_back({int_value(e.seq), int_value(e.elapsed_ms), Value::from_string(e.sql)});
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
    case Kind::SetConsistency:
    case Kind::RepairCluster:
    case Kind::Reclaim:
    case Kind::AlterCluster:
    case Kind::AlterClusterName:
    case Kind::AlterNodeName: return true;
    default: return false;
  }
}

msg::Response answer_session_statement(Context& ctx, std::string_view user,
                                       const ast::Statement& s) {
  switch (s.kind()) {
    case Kind::ShowQueries: return show_queries(ctx);
    case Kind::KillQuery: return kill_query(ctx, user, s.get_if<ast::Statement::KillQuery>()->id);
    case Kind::ShowSlowQueries:
      return show_slow_queries(ctx, s.get_if<ast::Statement::ShowSlowQueries>()->limit);
    default:
      return error(kvoril_engine::EngineError::unsupported(std::string(s.kind_name()) +
                                                           " is not available in this build")
                       .to_string());
  }
}

}  // namespace kvoril_server::shared
