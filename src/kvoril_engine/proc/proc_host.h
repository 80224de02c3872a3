#pragma once
// The procedure interpreter's host: every embedded statement, every lookup of a called procedure
// and every primary-key question of a procedure run goes through one. The host decides under
// which lock and through which data path a statement runs; the interpreter never touches storage
// or the catalog itself. A host is made per call by its caller and outlives the call, nested
// CALLs included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::proc {

using result::QueryOutput;
template <class T>
using EResult = std::expected<T, EngineError>;

class ProcHost {
 public:
  virtual ~ProcHost() = default;
  // A copy of the stored definition, or none.
  virtual std::optional<catalog::ProcDef> lookup(std::string_view stored_name) = 0;
  // One statement whose variables are already replaced by their values.
  virtual EResult<QueryOutput> step(kvoril_sql::ast::Statement statement) = 0;
  // The table's key columns in key order.
  virtual EResult<std::vector<std::string>> primary_key(std::string_view table) = 0;
};

// One measured statement of a call: its 1-based position in the list, executions, rows returned
// or affected, and elapsed milliseconds, summed over the executions.
struct StatementStat {
  std::uint64_t ordinal = 0;
  std::uint64_t calls = 0;
  std::uint64_t rows = 0;
  std::uint64_t ms = 0;

  friend bool operator==(const StatementStat&, const StatementStat&) = default;
};

// What one call did, filled by every invocation of it, nested ones included.
struct RunEffects {
  std::vector<StatementStat> statements;
  // Stored table names, each once, in the order first written.
  std::vector<std::string> tables_written;
};

}  // namespace kvoril_engine::proc
