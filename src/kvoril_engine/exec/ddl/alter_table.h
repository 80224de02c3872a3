#pragma once
// ALTER TABLE: SET options, RENAME TO and RENAME COLUMN, and the resumption of a rename a crash cut
// short.

#include <string>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- ALTER TABLE (alter_table.cc, rename_column.cc) ----
EResult<QueryOutput> alter_table(Database& db, const kvoril_sql::ast::AlterTable& stmt);
// Renames a top-level field in the table's definitions and rows; the local indexes are
// emptied and refilled by backfill. A target already used by the schema or a row is refused.
EResult<QueryOutput> rename_column(Database& db, const std::string& table, const std::string& from,
                                   const std::string& to);
EResult<QueryOutput> rename_table(Database& db, const std::string& from, const std::string& to);
// Completes a RENAME TO that a crash cut short (its journal is still on disk).
EResult<void> resume_table_rename(Database& db);
// The restartable pass of a column rename; `read` holds the rows when the caller read them.
EResult<void> run_column_rename(Database& db, const ColumnRename& r, const StoredRows* read);
// Completes a RENAME COLUMN that a crash cut short.
EResult<void> resume_column_rename(Database& db);

}  // namespace kvoril_engine::exec
