// UPDATE of known keys, one compare-and-set per row: the filter and the assignments are applied
// to the row as the compare-and-set finds it, so a concurrent change of the row is never lost.

#include <set>
#include <string>

#include "base/result.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/vector/vector_ddl.h"

namespace kvoril_cluster::exec {

using kvoril_engine::EngineError;
using kvoril_types::value::Document;

std::expected<std::optional<Document>, EngineError> updated_row(
    const kvoril_sql::ast::Update& update, const Document& row) {
  if (update.filter && !KV_TRY(kvoril_engine::eval::eval_predicate(*update.filter, row))) {
    return std::optional<Document>();
  }
  Document next = row;
  for (const auto& [path, expr] : update.assignments) {
    kvoril_engine::exec::set_path(next, path, KV_TRY(kvoril_engine::eval::eval(expr, row)));
  }
  return std::optional<Document>(std::move(next));
}

Coordinator::R<std::optional<std::uint64_t>> Coordinator::cas_update_rows(
    const kvoril_sql::ast::Update& update, const std::vector<Bytes>& keys) {
  const std::optional<std::uint64_t> not_handled;
  const kvoril_sql::ast::Expr* filter = update.filter ? &*update.filter : nullptr;
  std::optional<PinnedKeys> pinned;
  {
    auto guard = node_->db().try_read();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    const auto& db = ***guard;
    const auto& tables = db.catalog().tables;
    if (auto def = tables.find(update.table); def != tables.end() && def->second.toast_threshold) {
      return not_handled;
    }
    // Both are checked over every row before the first write, which a row-by-row
    // compare-and-set cannot do.
    if (!db.unique_indexes_of(update.table).empty()) return not_handled;
    if (!kvoril_engine::vector::vector_columns_of(db, update.table).empty()) return not_handled;
    if (auto pk = db.table_primary_key(update.table)) pinned = pinned_keys(*pk, filter);
  }
  if (!KV_TRY(node_->global_indexes_of(update.table)).empty()) return not_handled;
  auto change = [&](const std::optional<Document>& current) -> R<std::optional<Document>> {
    if (!current) return std::optional<Document>();
    return updated_row(update, *current);
  };
  // Keys the WHERE pins under other kinds than its literals' (a row keyed 5 for id = 5.0) come
  // after the given ones, none of them twice; the filter judges each row as it is found.
  const std::vector<Bytes> extra = [&] {
    std::vector<Bytes> out;
    if (!pinned || pinned->single) return out;
    const std::set<Bytes> given(keys.begin(), keys.end());
    for (const Bytes& key : pinned->keys) {
      if (!given.contains(key)) out.push_back(key);
    }
    return out;
  }();
  std::uint64_t count = 0;
  for (const std::vector<Bytes>* list : {&keys, &extra}) {
    for (const Bytes& key : *list) {
      if (KV_TRY(node_->cas_update_row(update.table, key, change, consistency_))) ++count;
    }
  }
  return std::optional<std::uint64_t>(count);
}

}  // namespace kvoril_cluster::exec

namespace kvoril_cluster::node {

Node::EResult<kvoril_engine::exec::IndexList> Node::global_indexes_of(std::string_view table) {
  auto guard = db_.try_read();
  if (!guard) return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
  return (**guard)->global_indexes_of(table);
}

}  // namespace kvoril_cluster::node
