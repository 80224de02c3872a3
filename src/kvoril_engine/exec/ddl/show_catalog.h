#pragma once
// SHOW CREATE TABLE, SHOW TABLES and SHOW INDEXES: answered from the catalog alone.

#include <string_view>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- SHOW CREATE TABLE, SHOW TABLES, SHOW INDEXES (show_catalog.cc) ----
EResult<result::ResultSet> show_create_table(const Database& db, std::string_view table);
// Session forms: one database, bare names. Sessionless forms: every database, stored names.
result::ResultSet show_tables_in(const Database& db, std::string_view database);
result::ResultSet show_tables(const Database& db);
result::ResultSet show_indexes_in(const Database& db, std::string_view database);
result::ResultSet show_indexes(const Database& db);

}  // namespace kvoril_engine::exec
