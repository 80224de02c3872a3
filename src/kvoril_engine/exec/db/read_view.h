#pragma once
// ReadView: what a read statement outside a transaction reads once it has let the database lock
// go. Taken under the read side in one hold: the catalog as it stood, and a snapshot of every
// engine the statement's tables are read through (the tables, their large-value, unique and
// global-index side tables, their index engines). The run then holds no lock, so writers go on
// beside it; it answers as of the hold, seeing every write applied before it and none after.
//
// While a view is installed on a thread, the database's catalog(), table_engines(),
// index_engines() and session_txn() answer from it there, so the read paths run unchanged; a
// parallel fold installs its caller's view on its workers. Statements a view cannot hold (the
// vector, search, time-series and stream layers, SHOW, DESCRIBE, EXPLAIN, anything inside a
// transaction) keep the read side for their whole run.
//
// The statement gate orders view reads against the statements that drop, rename or rewrite a
// table, and RESTORE: a view read holds it shared for its run, those hold it exclusively, taken
// under the write side, so they wait for running reads as they did while reads held the lock.
// Row writes never take it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/ast.h"

namespace kvoril_engine::exec {

class ReadView {
 public:
  // Under the read side: the view of `tables` (stored names), or none when one of them is not a
  // plain table every read of which a view holds.
  static std::optional<ReadView> take(const Database& db, const std::vector<std::string>& tables);

  const Database& db() const { return *db_; }
  const catalog::Catalog& catalog() const { return *catalog_; }
  const std::map<std::string, std::unique_ptr<Engine>>& tables() const { return tables_; }
  const std::map<std::string, std::unique_ptr<Engine>>& indexes() const { return indexes_; }

  // The view installed on the calling thread, or none.
  static const ReadView* current();

 private:
  const Database* db_ = nullptr;
  std::shared_ptr<const catalog::Catalog> catalog_;
  std::map<std::string, std::unique_ptr<Engine>> tables_;
  std::map<std::string, std::unique_ptr<Engine>> indexes_;
};

// Installs a view on the calling thread for its lifetime (none: leaves the thread as it is).
class ReadViewScope {
 public:
  explicit ReadViewScope(const ReadView* view);
  ReadViewScope(const ReadViewScope&) = delete;
  ReadViewScope& operator=(const ReadViewScope&) = delete;
  ~ReadViewScope();

 private:
  const ReadView* previous_;
};

// Leaves the calling thread without a view for its lifetime: a caller's code run from inside a
// read over a view reads the database as it stands.
class ReadViewPause {
 public:
  ReadViewPause();
  ReadViewPause(const ReadViewPause&) = delete;
  ReadViewPause& operator=(const ReadViewPause&) = delete;
  ~ReadViewPause();

 private:
  const ReadView* previous_;
};

// A read statement with its view, ready to run with no lock held.
struct ViewRead {
  const Database* db = nullptr;
  kvoril_sql::ast::Statement statement;  // names resolved
  std::string database;
  ReadView view;
  std::optional<base::ReadGuard<bool>> gate;
  std::uint64_t row_budget = 0;
  std::uint64_t byte_budget = 0;
  std::uint64_t timeout_secs = 0;
};

// Under the read side: the statement with its view when it is a SELECT a view can hold, which
// then leaves `statement`; none otherwise, and `statement` is as it was.
std::optional<ViewRead> prepare_view_read(const Database& db, std::string_view database,
                                          kvoril_sql::ast::Statement& statement);
// With no lock held: runs the statement over its view, answering as the read side would have.
// `rerank_out` as for execute_session_read_statement.
EResult<SessionEffect> run_view_read(ViewRead read,
                                     std::optional<PendingRerank>* rerank_out = nullptr);

// Whether the statement drops, renames or rewrites a table or restores the database, and so
// waits for running view reads.
bool takes_statement_gate(const kvoril_sql::ast::Statement& statement);

}  // namespace kvoril_engine::exec
