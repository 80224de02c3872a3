#include "kvoril_engine/proc/embedded_host.h"

#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/proc/proc_ddl.h"

namespace kvoril_engine::exec {

std::optional<catalog::ProcDef> EmbeddedProcHost::lookup(std::string_view stored_name) {
  return procedure_def(db_, stored_name);
}

EResult<QueryOutput> EmbeddedProcHost::step(kvoril_sql::ast::Statement statement) {
  // A key-set page reads storage only, so inside a transaction it would miss the transaction's
  // own writes; the cursor refuses as the dispatcher does.
  if (const auto* sel = statement.get_if<kvoril_sql::ast::Select>();
      db_.session_txn() != nullptr && sel != nullptr && sel->after && plain_pk_page_shape(*sel)) {
    return std::unexpected(EngineError::unsupported(
        "keyset paging (AFTER) is not available inside an open transaction"));
  }
  LocalCluster lc(db_);
  auto out = run(statement, lc);
  auto flushed = lc.flush_pending();
  if (!out) return out;
  if (!flushed) return std::unexpected(durability_unknown(flushed.error()));
  return out;
}

EResult<std::vector<std::string>> EmbeddedProcHost::primary_key(std::string_view table) {
  return db_.table_primary_key(table);
}

}  // namespace kvoril_engine::exec
