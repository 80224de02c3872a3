#pragma once
// The procedure host of the engine's own dispatcher: the caller holds the Database exclusively
// for the whole call, so each step runs straight on the data-plane runner with a local cluster
// and no locking happens here.

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/proc/proc_host.h"

namespace kvoril_engine::exec {

class EmbeddedProcHost final : public proc::ProcHost {
 public:
  explicit EmbeddedProcHost(Database& db) : db_(db) {}

  std::optional<catalog::ProcDef> lookup(std::string_view stored_name) override;
  EResult<QueryOutput> step(kvoril_sql::ast::Statement statement) override;
  EResult<std::vector<std::string>> primary_key(std::string_view table) override;

 private:
  Database& db_;
};

}  // namespace kvoril_engine::exec
