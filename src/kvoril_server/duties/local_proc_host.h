#pragma once
// The procedure host of the standalone server's background callers (the job host): they hold no
// side of the Database lock, so each operation takes the side it needs for itself alone, the
// write side for one statement at a time. Other sessions interleave between the statements of a
// run, so a run is not atomic against other writers. The caller must not hold the lock (its
// write side is not re-entrant). A poisoned lock never stops the thread: a lookup then finds no
// procedure, and the other operations fail "server lock poisoned".

#include "base/sync.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/proc/proc_host.h"

namespace kvoril_server::jobs {

class LocalProcHost final : public kvoril_engine::proc::ProcHost {
 public:
  using DatabaseLock = base::RwLock<std::unique_ptr<kvoril_engine::exec::Database>>;
  explicit LocalProcHost(DatabaseLock& lock) : lock_(lock) {}

  std::optional<kvoril_engine::catalog::ProcDef> lookup(std::string_view stored_name) override;
  kvoril_engine::proc::EResult<kvoril_engine::proc::QueryOutput> step(
      kvoril_sql::ast::Statement statement) override;
  kvoril_engine::proc::EResult<std::vector<std::string>> primary_key(
      std::string_view table) override;

 private:
  DatabaseLock& lock_;
};

}  // namespace kvoril_server::jobs
