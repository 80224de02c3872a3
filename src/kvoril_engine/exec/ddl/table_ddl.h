#pragma once
// CREATE TABLE and DROP TABLE.

#include <string>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- Table definitions (table_ddl.cc) ----
EResult<QueryOutput> create_table(Database& db, const kvoril_sql::ast::CreateTable& stmt);
EResult<QueryOutput> drop_table(Database& db, const std::string& name, bool if_exists);

}  // namespace kvoril_engine::exec
