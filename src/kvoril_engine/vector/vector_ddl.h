#pragma once
// CREATE, ALTER and DROP VECTOR INDEX, and the questions the rest of the engine asks about
// vector indexes: which cover a table, which covers a column, whether one may be searched yet.
//
// Every statement takes a schema stamp and records it under "v:" + name, so a replicated DDL
// older than or equal to the recorded one changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::vector {

using exec::Database;
using exec::EResult;
using exec::QueryOutput;

EResult<QueryOutput> create_vector_index(Database& db,
                                         const kvoril_sql::ast::CreateVectorIndex& st);
EResult<QueryOutput> alter_vector_index(Database& db, const std::string& name,
                                        const kvoril_sql::ast::OptionList& options);
EResult<QueryOutput> drop_vector_index(Database& db, const std::string& name, bool if_exists);

// Fails with "vector index '…' is rebuilding — retry shortly" while its backfill runs.
EResult<void> vector_index_ready(const Database& db, std::string_view name);
// (index name, path) of every vector index on exactly this table, in name order.
std::vector<std::pair<std::string, std::string>> vector_indexes_on(const Database& db,
                                                                   std::string_view table);
// The indexes of vector_indexes_on that read their vectors from the rows (not EMBED ones).
exec::VectorColumns vector_columns_of(const Database& db, std::string_view table);
// The first index, in name order, on exactly this table and path.
std::optional<std::string> vector_index_for(const Database& db, std::string_view table,
                                            std::string_view path);

}  // namespace kvoril_engine::vector
