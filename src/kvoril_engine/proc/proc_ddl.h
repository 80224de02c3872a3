#pragma once
// Stored procedures over a Database: CREATE and DROP PROCEDURE, CALL through the embedded host,
// SHOW PROCEDURES, and the tables a procedure writes. Names are stored names; CREATE, DROP and
// CALL need the Database exclusively, the lookups only the read side.
//
// Every change is stamped under "prc:" + stored name in the schema versions, so a CREATE or
// DROP stamped before the recorded change succeeds without effect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_sql::ast {
struct Call;
struct CreateProcedure;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::exec {

EResult<QueryOutput> create_procedure(Database& db, const kvoril_sql::ast::CreateProcedure& c);
EResult<QueryOutput> drop_procedure(Database& db, const std::string& stored_name, bool if_exists);
std::optional<catalog::ProcDef> procedure_def(const Database& db, std::string_view stored_name);
EResult<QueryOutput> call_procedure(Database& db, const kvoril_sql::ast::Call& call);
// The tables the procedure or anything it calls inserts into, updates or deletes from, each
// once, in footprint order.
std::vector<std::string> procedure_write_tables(const Database& db, std::string_view name,
                                                std::string_view database);
// Columns name, params, definer, created: the procedures of one database by stored name.
result::ResultSet show_procedures_in(const Database& db, std::string_view database);

}  // namespace kvoril_engine::exec
