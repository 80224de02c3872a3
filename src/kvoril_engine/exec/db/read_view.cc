/*
 * Gives a SELECT its own frozen copy of what it reads, so that it can run after the database lock
 * is released. Preparation checks the statement, takes the statement gate, snapshots the engines
 * and moves everything into one object; the run then installs the view on its thread. From there a
 * thread-local pointer steers the database's accessors to the snapshots instead of the live maps.
 * Preparation must happen under the read side, because it walks the live catalog and engine maps.
 */
#include "kvoril_engine/exec/db/read_view.h"

#include <utility>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {

namespace ast = kvoril_sql::ast;
using Kind = ast::Statement::Kind;

namespace {

thread_local const ReadView* t_view = nullptr;

template <class Map>
bool has_def_on(const Map& map, const std::string& table) {
  for (const auto& [name, def] : map)
    if (def.table == table) return true;
  return false;
}

}  // namespace

const ReadView* ReadView::current() { return t_view; }

// A null view installs nothing, so a view already on the thread stays in force. The previous
// pointer is saved either way, which lets scopes nest as long as they end in reverse order on the
// same thread.
ReadViewScope::ReadViewScope(const ReadView* view) : previous_(t_view) {
  if (view != nullptr) t_view = view;
}

ReadViewScope::~ReadViewScope() { t_view = previous_; }

ReadViewPause::ReadViewPause() : previous_(t_view) { t_view = nullptr; }

ReadViewPause::~ReadViewPause() { t_view = previous_; }

const ReadView* Database::viewing() const {
  const ReadView* v = t_view;
  // The view counts only for the database it was taken from; another database used on the same
  // thread still answers from its live state.
  return v != nullptr && &v->db() == this ? v : nullptr;
}

const catalog::Catalog& Database::catalog() const {
  if (const ReadView* v = viewing()) return v->catalog();
  return catalog_;
}

const std::map<std::string, std::unique_ptr<Engine>>& Database::table_engines() const {
  if (const ReadView* v = viewing()) return v->tables();
  return tables_;
}

const std::map<std::string, std::unique_ptr<Engine>>& Database::index_engines() const {
  if (const ReadView* v = viewing()) return v->indexes();
  return indexes_;
}

std::shared_ptr<const catalog::Catalog> Database::catalog_copy() const {
  // Readers share the read side, so the one that finds the copy stale remakes it for all.
  std::lock_guard lock(catalog_copy_mu_);
  // A copy made at change count 7 is handed out until the count moves to 8. Views holding the
  // older copy keep it alive through their shared pointer.
  if (!catalog_copy_ || catalog_copy_at_ != catalog_changes_) {
    catalog_copy_ = std::make_shared<const catalog::Catalog>(catalog_);
    catalog_copy_at_ = catalog_changes_;
  }
  return catalog_copy_;
}

std::optional<ReadView> ReadView::take(const Database& db, const std::vector<std::string>& tables) {
  const catalog::Catalog& cat = db.catalog();
  const auto& live_tables = db.table_engines();
  const auto& live_indexes = db.index_engines();
  ReadView view;
  view.db_ = &db;
  auto add = [](std::map<std::string, std::unique_ptr<Engine>>& into, const auto& from,
                const std::string& name) {
    // One snapshot per name, so every read of an engine within the view sees the same state.
    if (into.contains(name)) return;
    // An engine that does not exist is skipped, not treated as a failure.
    if (auto it = from.find(name); it != from.end()) into.emplace(name, it->second->snapshot());
  };
  for (const std::string& t : tables) {
    // A self-join names its table twice; the second mention has nothing left to add.
    if (view.tables_.contains(t)) continue;
    // Rows that reach another layer are read from it as it stands, which no view holds.
    if (!cat.tables.contains(t) || cat.timeseries.contains(t) || db.quarantined().contains(t) ||
        has_def_on(cat.vector_indexes, t) || has_def_on(cat.search_indexes, t) ||
        has_def_on(cat.streams, t) || !live_tables.contains(t)) {
      return std::nullopt;
    }
    add(view.tables_, live_tables, t);
    add(view.tables_, live_tables, toast_table(t));
    for (const auto& [name, def] : cat.indexes) {
      if (def.table != t) continue;
      // An index that is both global and unique adds two side tables here, besides its own engine
      // below.
      if (def.global) add(view.tables_, live_tables, gidx_table(name));
      if (def.unique) add(view.tables_, live_tables, uniq_table(name));
      add(view.indexes_, live_indexes, name);
    }
    for (const auto& [name, def] : cat.geo_indexes) {
      if (def.table == t) add(view.indexes_, live_indexes, name);
    }
  }
  view.catalog_ = db.catalog_copy();
  return view;
}

std::optional<ViewRead> prepare_view_read(const Database& db, std::string_view database,
                                          ast::Statement& statement) {
  auto* select = statement.get_if<ast::Select>();
  if (select == nullptr || select->nearest || db.session_txn() != nullptr ||
      db.viewing() != nullptr) {
    return std::nullopt;
  }
  if (select->filter && expr_calls_search(*select->filter)) return std::nullopt;
  std::vector<std::string> tables;
  bool unnamed = false;
  select->for_each_table_mut([&](std::string& name) {
    if (name.empty()) {
      unnamed = true;
    } else {
      // The resolved name goes into a separate list and the statement keeps its own spelling,
      // since a refusal further down must hand it back unchanged.
      tables.push_back(names::resolve_table_ref(name, database));
    }
  });
  // A query of no table reads nothing a view would hold.
  if (unnamed || tables.empty()) return std::nullopt;
  // Tried without waiting: if the shared hold is not to be had, no view is made.
  auto gate = db.statement_gate().try_read();
  if (!gate) return std::nullopt;
  auto view = ReadView::take(db, tables);
  if (!view) return std::nullopt;
  // The statement is moved out only here, past the last refusal. The budgets and timeout are
  // copied, so later changes to the database's settings do not reach this run.
  ViewRead read{.db = &db,
                .statement = std::move(statement),
                .database = std::string(database),
                .view = std::move(*view),
                .gate = std::move(*gate),
                .row_budget = db.scan_row_budget,
                .byte_budget = db.scan_byte_budget,
                .timeout_secs = db.statement_timeout_secs};
  names::resolve_statement(read.statement, database);
  return read;
}

EResult<SessionEffect> run_view_read(ViewRead read, std::optional<PendingRerank>* rerank_out) {
  // Declared after the parameter that owns the view, so the thread's pointer is restored before
  // the view is destroyed.
  ReadViewScope scope(&read.view);
  const Database& db = *read.db;
  if (db.view_read_probe) db.view_read_probe();
  auto out = db.execute_view_select(read.statement, read, rerank_out);
  if (!out) return std::unexpected(names::humanize_error(std::move(out.error()), read.database));
  return SessionEffect{std::move(*out)};
}

bool takes_statement_gate(const ast::Statement& statement) {
  switch (statement.kind()) {
    case Kind::DropTable:
    case Kind::AlterTable:
    case Kind::DropIndex:
    case Kind::DropGeoIndex:
    case Kind::DropDatabase:
    case Kind::Restore:
      return true;
    default:
      return false;
  }
}

}  // namespace kvoril_engine::exec
