#pragma once
// Session-level statements: the kinds the session entry answers itself, after the privilege
// checks and before registration, on every front end.

#include <optional>
#include <string_view>

#include "kvoril_proto/message.h"
#include "kvoril_server/context.h"

namespace kvoril_sql::ast {
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_server::shared {

// Whether the entry answers this kind itself.
bool is_session_level(const kvoril_sql::ast::Statement& statement);

// The answer to a session-level statement. SHOW QUERIES, KILL QUERY and SHOW SLOW QUERIES are
// answered from the registries; the kinds whose services are not part of this server yet answer
// an "unsupported" error.
kvoril_proto::message::Response answer_session_statement(
    Context& ctx, std::string_view user, const kvoril_sql::ast::Statement& statement);

}  // namespace kvoril_server::shared
