/*
 * Runs each host operation under a guard that lives for that one call, the read side for lookups
 * and the write side for a statement, and turns a lock that gives no guard into an ordinary
 * result.
 */
#include "kvoril_server/duties/local_proc_host.h"

#include "kvoril_engine/proc/proc_ddl.h"

namespace kvoril_server::jobs {
namespace {

kvoril_engine::EngineError poisoned() {
  return kvoril_engine::EngineError::cluster("server lock poisoned");
}

}  // namespace

std::optional<kvoril_engine::catalog::ProcDef> LocalProcHost::lookup(std::string_view stored_name) {
  auto guard = lock_.try_read();
  if (!guard) return std::nullopt;
  // The stars unwrap the attempt, the guard and the owning pointer.
  return kvoril_engine::exec::procedure_def(***guard, stored_name);
}

kvoril_engine::proc::EResult<kvoril_engine::proc::QueryOutput> LocalProcHost::step(
    kvoril_sql::ast::Statement statement) {
  auto guard = lock_.try_write();
  if (!guard) return std::unexpected(poisoned());
  return (***guard).execute_statement(std::move(statement));
}

kvoril_engine::proc::EResult<std::vector<std::string>> LocalProcHost::primary_key(
    std::string_view table) {
  auto guard = lock_.try_read();
  if (!guard) return std::unexpected(poisoned());
  return (***guard).table_primary_key(table);
}

}  // namespace kvoril_server::jobs
