#include "kvoril_engine/exec/write/purge_rows.h"

#include <tuple>

#include "base/result.h"
#include "kvoril_engine/exec/write/index_upkeep.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/vector/vector_layer.h"

namespace kvoril_engine::exec {

std::optional<RowKept> why_kept(const Database& db, std::string_view table, const ConfirmedRow& row,
                                const std::optional<kvoril_storage::engine::Versioned>& newest) {
  if (!newest) return RowKept::kGone;
  if (newest->stamp != row.stamp) return RowKept::kRewritten;
  // A queued task of this row applied after the entries are removed would put them back for a
  // row that is gone; stamps are not kept per key, so any task at or below the row's waits it.
  const auto& flying = db.maint_in_flight();
  if (auto f = flying.find(std::string(table));
      f != flying.end() && !f->second.empty() && !(row.stamp < *f->second.begin())) {
    return RowKept::kUpkeepDue;
  }
  const auto& owed = db.owed_upkeep();
  auto o = owed.lower_bound(Database::OwedKey{std::string(table), row.key, Hlc{}});
  if (o != owed.end() && std::get<0>(o->first) == table && std::get<1>(o->first) == row.key) {
    return RowKept::kUpkeepDue;
  }
  return std::nullopt;
}

EResult<std::uint64_t> purge_confirmed_rows(Database& db, std::string_view table,
                                            const std::vector<ConfirmedRow>& rows) {
  Engine* engine = KV_TRY(db.table_engine_mut(table));
  std::vector<kvoril_storage::engine::PurgeKey> purge;
  PendingMap pending;
  bool searched = false;
  bool vectored = false;
  const IndexList indexes = db.indexes_on(table);
  for (const ConfirmedRow& row : rows) {
    auto newest = engine->get_versioned(row.key);
    if (!newest) return std::unexpected(EngineError::storage(newest.error()));
    if (why_kept(db, table, row, *newest)) continue;
    if (auto doc = decode_stored_doc((*newest)->ver.value)) {
      for (const auto& [name, paths] : indexes) {
        KV_TRY(index_del(db, name, paths, *doc, row.key, &pending));
      }
      KV_TRY(maintain_geo_del(db, table, &*doc, row.key, &pending));
    }
    db.maintain_vectors_del(table, row.key, row.stamp);
    db.search_del_unrefreshed(table, row.key, row.stamp);
    searched = vectored = true;
    purge.push_back({row.key, row.stamp});
  }
  if (purge.empty()) return 0;

  // No version of these rows will be left for an open to redo their upkeep from: the entries'
  // removal is durable before the rows go, so a crash in between leaves a row without entries,
  // which the next reclaim drops, never entries without a row.
  for (const auto& [name, commit] : pending) {
    if (auto synced = commit.sync(); !synced) {
      return std::unexpected(EngineError::storage(synced.error()));
    }
  }
  if (searched) KV_TRY(db.layers().search->commit_dirty(table));
  if (vectored) {
    for (const auto& [name, def] : db.catalog().vector_indexes) {
      if (def.table == table) vector::save_vector_snapshot_if_dirty(db, name);
    }
  }
  auto removed = engine->purge(purge);
  if (!removed) return std::unexpected(EngineError::storage(removed.error()));
  return *removed;
}

}  // namespace kvoril_engine::exec
