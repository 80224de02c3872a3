#pragma once
// CREATE [UNIQUE] INDEX, DROP INDEX, CREATE GEO INDEX and DROP GEO INDEX.

#include <string>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- Index definitions (index_ddl.cc) ----
EResult<QueryOutput> create_index(Database& db, const kvoril_sql::ast::CreateIndex& stmt);
EResult<QueryOutput> drop_index(Database& db, const std::string& name, bool if_exists);
EResult<QueryOutput> create_geo_index(Database& db, const kvoril_sql::ast::CreateGeoIndex& stmt);
EResult<QueryOutput> drop_geo_index(Database& db, const std::string& name, bool if_exists);

}  // namespace kvoril_engine::exec
