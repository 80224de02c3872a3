#pragma once
// EXPLAIN: the plan a statement would take, as (aspect, decision) lines.

#include <string_view>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- EXPLAIN (explain.cc) ----
EResult<result::ResultSet> explain_statement(const Database& db,
                                             const kvoril_sql::ast::Statement& statement);

}  // namespace kvoril_engine::exec
