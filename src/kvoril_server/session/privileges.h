#pragma once
// Statement privilege checks: before the session entry runs a parsed statement it asks here
// whether the session user may run it and whether the node's read-only setting lets it through.
// Each kind maps to one privilege on one object; CALL and CREATE JOB are also checked against
// the called procedure's footprint (every table it reads or writes, nested calls included).

#include <optional>
#include <string>
#include <string_view>

#include "kvoril_proto/message.h"
#include "kvoril_server/context.h"

namespace kvoril_sql::ast {
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_server::privileges {

inline constexpr std::string_view kReadOnlyText =
    "read-only node: mutations are disabled (server.read_only = true)";

// The refusal text, or nothing when the statement may run. Each refusal for a missing privilege
// adds one to kvoril_authz_denied_total. A read-only node refuses every client's changes, the
// superuser's included (without logins every client is the superuser); only the statements the
// server issues itself (`is_internal`) still change data there.
std::optional<std::string> check_statement(shared::Context& ctx, std::string_view user,
                                           std::string_view database,
                                           const kvoril_sql::ast::Statement& statement,
                                           bool is_internal);

// SHOW STREAMS rows as a reader sees them: a predicate holds the literals of its table's rows,
// so it is shown as "***" unless the user may SELECT the stream's table. Superusers see all.
void hide_unreadable_stream_predicates(shared::Context& ctx, std::string_view user,
                                       std::string_view database,
                                       kvoril_proto::message::Response& answer);

}  // namespace kvoril_server::privileges
