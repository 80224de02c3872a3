#pragma once
// Session-level statements: the kinds the session entry answers itself, after the privilege
// checks and before registration, on every front end.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/context.h"

namespace kvoril_sql::ast {
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_server::shared {

// Whether the entry answers this kind itself.
bool is_session_level(const kvoril_sql::ast::Statement& statement);

// The answer to a session-level statement: the registries (SHOW QUERIES, SHOW MAINTENANCE,
// KILL QUERY), the OOM counters, the renames, and the administration commands shared with
// /admin/, whose JSON answers become (key, value) rows.
kvoril_proto::message::Response answer_session_statement(
    Context& ctx, std::string_view user, const kvoril_sql::ast::Statement& statement);

// SQL LIKE over Unicode scalar values, whole text, case-sensitive, no escape: "%" any run,
// "_" one character. Time is linear in pattern length times text length.
bool like_match(std::string_view pattern, std::string_view text);

// Flattens a JSON value into (key, text) pairs: object members as prefix.name, array elements
// as prefix.index, strings without quotes, other scalars as JSON text; empty containers give
// nothing.
void json_kv_rows(const std::string& prefix, const base::json::Value& value,
                  std::vector<std::pair<std::string, std::string>>& out);

}  // namespace kvoril_server::shared
