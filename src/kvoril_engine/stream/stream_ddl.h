#pragma once
// CREATE STREAM, DROP STREAM and SHOW STREAMS. A stream's log table lives and dies with it.

#include <string>
#include <string_view>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_sql::ast {
struct CreateStream;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::stream {

using exec::Database;
using exec::EResult;
using exec::QueryOutput;

EResult<QueryOutput> create_stream(Database& db, const kvoril_sql::ast::CreateStream& st);
// DROP STREAM IF EXISTS of a stream that does not exist records the drop and removes nothing, so
// an ordinary table named like its log is left alone.
EResult<QueryOutput> drop_stream(Database& db, const std::string& name, bool if_exists);
// name, table, predicate, consumers, lag of every stream of `database`.
result::ResultSet show_streams_in(const Database& db, std::string_view database);

}  // namespace kvoril_engine::stream
