/*
 * Adapts the engine's Database to the ProcHost interface by passing each request straight on; it
 * keeps only a reference, so the Database must outlive it.
 */
#include "kvoril_engine/proc/embedded_host.h"

#include "kvoril_engine/proc/proc_ddl.h"

namespace kvoril_engine::exec {

std::optional<catalog::ProcDef> EmbeddedProcHost::lookup(std::string_view stored_name) {
  return procedure_def(db_, stored_name);
}

EResult<QueryOutput> EmbeddedProcHost::step(kvoril_sql::ast::Statement statement) {
  return db_.run_data_statement(statement);
}

EResult<std::vector<std::string>> EmbeddedProcHost::primary_key(std::string_view table) {
  return db_.table_primary_key(table);
}

}  // namespace kvoril_engine::exec
