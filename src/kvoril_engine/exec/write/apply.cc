// Row changes whose bytes and stamp were fixed elsewhere (replicas, witnesses, restore replay,
// change-stream logs), with their derived structures kept in step now or handed back for later.

#include "kvoril_engine/exec/write/apply.h"

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/index_upkeep.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/exec/write/owed.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

// The replicated row as a document, refusing what the table could not index.
EResult<Document> decode_replicated(const Bytes& bytes) {
  auto v = Value::decode(bytes);
  if (!v) {
    return std::unexpected(EngineError::constraint("corrupt replicated row: " + v.error().detail()));
  }
  if (!v->get_document()) {
    return std::unexpected(EngineError::constraint("replicated row is not a document"));
  }
  return std::move(*v->get_document());
}

}  // namespace

std::optional<Document> decode_stored_doc(const std::optional<MaintBytes>& b) {
  if (!b) return std::nullopt;
  auto v = Value::decode(*b);
  if (!v || !v->get_document()) return std::nullopt;
  return std::move(*v->get_document());
}

DecodedMaint MaintTask::decode(MaintTask task) {
  DecodedMaint d;
  d.old = decode_stored_doc(task.old_row);
  d.new_doc = decode_stored_doc(task.new_row);
  d.table = std::move(task.table);
  d.key = std::move(task.key);
  d.hlc = task.hlc;
  return d;
}

namespace {

// Appends the row version as received, after moving the engine's clock past its stamp.
EResult<PendingCommit> append_row(Database& db, std::string_view table, const Bytes& key,
                                  std::optional<Bytes> value, Hlc hlc, bool deferred = false) {
  KV_TRY(db.retire_stream_records_of(table));
  Engine* engine = KV_TRY(db.table_engine_mut(table));
  // From the first write whose upkeep is deferred, the log must outlive flushes until the
  // applied watermark covers it; the lowest stamp keeps every segment until the first batch.
  if (deferred && !engine->applied_watermark()) engine->raise_applied_watermark(Hlc{});
  engine->clock().observe(hlc);
  auto commit = engine->append_buffered(key, hlc, std::move(value));
  if (!commit) return std::unexpected(EngineError::storage(commit.error()));
  return engine->pending(*commit);
}

EResult<void> sync(const PendingCommit& pending) {
  if (auto s = pending.sync(); !s) return std::unexpected(EngineError::storage(s.error()));
  return {};
}

// Raw bytes of the newest live version; a failed read counts as none.
std::optional<Bytes> stored_bytes(const std::map<std::string, std::unique_ptr<Engine>>& tables,
                                  std::string_view table, const Bytes& key) {
  auto it = tables.find(std::string(table));
  if (it == tables.end()) return std::nullopt;
  auto got = it->second->get(key);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Whether the key already holds a version stamped after `hlc`: a replica write that arrives
// late (hinted handoff, repair) changes nothing a read sees, so it owes no index upkeep. A
// task for it would replace the newer version's entries by its own.
bool shadowed(const std::map<std::string, std::unique_ptr<Engine>>& tables,
              std::string_view table, const Bytes& key, Hlc hlc) {
  auto it = tables.find(std::string(table));
  if (it == tables.end()) return false;
  auto got = it->second->get_versioned(key);
  return got && *got && hlc < (*got)->stamp;
}

}  // namespace

// Shared by the full and row-buffered puts: decode, drop the old entries, append, then derive
// from the new document. `synced` makes the row durable before any derived structure is fed.
static EResult<PendingCommit> put_with_upkeep(Database& db, std::string_view table,
                                              const Bytes& key, const Bytes& bytes, Hlc hlc,
                                              bool synced) {
  const bool need = db.needs_doc_on_write(table);
  std::optional<Document> doc;
  if (need) doc = KV_TRY(decode_replicated(bytes));
  std::optional<Document> pre;
  if (db.stream_pre_image(table)) {
    if (auto got = db.committed_doc(table, key)) pre = std::move(*got);
  }
  const bool late = need && shadowed(db.table_engines(), table, key, hlc);
  if (need && !late) KV_TRY(index_del_previous(db, table, key));
  PendingCommit pending = KV_TRY(append_row(db, table, key, bytes, hlc));
  if (synced) KV_TRY(sync(pending));
  if (!need || late) return pending;
  for (const auto& [name, paths] : db.indexes_on(table)) {
    KV_TRY(index_put(db, name, paths, *doc, key));
  }
  db.maintain_vectors_put(table, *doc, key, hlc);
  KV_TRY(maintain_geo_put(db, table, *doc, key));
  KV_TRY(db.search_put_unrefreshed(table, *doc, key, hlc));
  if (synced) KV_TRY(db.search_refresh(table));
  KV_TRY(db.stream_emit_change(table, pre, *doc, key, hlc));
  return pending;
}

static EResult<PendingCommit> delete_with_upkeep(Database& db, std::string_view table,
                                                 const Bytes& key, Hlc hlc, bool full) {
  const bool late = shadowed(db.table_engines(), table, key, hlc);
  const std::optional<Bytes> old = stored_bytes(db.table_engines(), table, key);
  PendingCommit pending = KV_TRY(append_row(db, table, key, std::nullopt, hlc));
  if (full) KV_TRY(sync(pending));
  if (late) return pending;
  const std::optional<Document> olddoc = decode_stored_doc(old);
  if (olddoc) {
    for (const auto& [name, paths] : db.indexes_on(table)) {
      KV_TRY(index_del(db, name, paths, *olddoc, key));
    }
    KV_TRY(maintain_geo_del(db, table, &*olddoc, key));
  }
  db.maintain_vectors_del(table, key, hlc);
  // The search layer removes and commits in one step; the buffered forms commit after it anyway.
  KV_TRY(db.maintain_search_del(table, key, hlc));
  if (full) KV_TRY(db.stream_emit_delete(table, olddoc, key, hlc));
  return pending;
}

EResult<void> apply_put(Database& db, std::string_view table, const Bytes& key, const Bytes& row,
                        Hlc hlc) {
  KV_TRY(put_with_upkeep(db, table, key, row, hlc, true));
  return {};
}

EResult<void> apply_delete(Database& db, std::string_view table, const Bytes& key, Hlc hlc) {
  KV_TRY(delete_with_upkeep(db, table, key, hlc, true));
  return {};
}

EResult<PendingCommit> apply_put_row_buffered(Database& db, std::string_view table,
                                              const Bytes& key, const Bytes& row, Hlc hlc) {
  return put_with_upkeep(db, table, key, row, hlc, false);
}

EResult<PendingCommit> apply_delete_row_buffered(Database& db, std::string_view table,
                                                 const Bytes& key, Hlc hlc) {
  return delete_with_upkeep(db, table, key, hlc, false);
}

EResult<PendingCommit> apply_put_buffered(Database& db, std::string_view table, const Bytes& key,
                                          const Bytes& row, Hlc hlc) {
  PendingCommit pending = KV_TRY(apply_put_row_buffered(db, table, key, row, hlc));
  KV_TRY(db.search_refresh(table));
  return pending;
}

EResult<PendingCommit> apply_delete_buffered(Database& db, std::string_view table, const Bytes& key,
                                             Hlc hlc) {
  PendingCommit pending = KV_TRY(apply_delete_row_buffered(db, table, key, hlc));
  KV_TRY(db.search_refresh(table));
  return pending;
}

// Whether a task stamped `hlc` would fall at or below the table's applied watermark, where
// recovery no longer looks: a late replica write (hinted handoff, repair) of a key that has no
// newer version.
static bool below_watermark(const std::map<std::string, std::unique_ptr<Engine>>& tables,
                            std::string_view table, Hlc hlc) {
  auto it = tables.find(std::string(table));
  if (it == tables.end()) return false;
  const auto mark = it->second->applied_watermark();
  return mark && Hlc{} < *mark && !(*mark < hlc);
}

// A late row is past what the open-time replay covers, so its upkeep is owed on disk before any
// of the row's bytes reach the log: the log file keeps an appended record through a kill of the
// process (and the system may write it back at any moment) whether or not it was synced yet.
// True when the entry is new, so that a failed append can let it go.
static EResult<bool> owe_if_late(Database& db, const std::optional<MaintTask>& task) {
  if (!task || !below_watermark(db.tables_mut(), task->table, task->hlc)) return false;
  const bool fresh = !db.owed_upkeep_mut().contains(OwedKey{task->table, task->key, task->hlc});
  KV_TRY(record_owed(db, *task));
  return fresh;
}

// Appends the row-only version, owed first when late; its task then holds the watermark below
// its stamp until the apply loop has run it.
static EResult<std::pair<PendingCommit, std::optional<MaintTask>>> append_row_only(
    Database& db, std::string_view table, const Bytes& key, std::optional<Bytes> row, Hlc hlc,
    std::optional<MaintTask> task) {
  const bool owed = KV_TRY(owe_if_late(db, task));
  auto pending = append_row(db, table, key, std::move(row), hlc, task.has_value());
  if (!pending) {
    // Nothing was written, so nothing is owed; the next pass prunes the entry.
    if (owed) owed_task_applied(db, *task);
    return std::unexpected(std::move(pending.error()));
  }
  if (task) db.maint_in_flight_mut()[task->table].insert(task->hlc);
  return std::pair{std::move(*pending), std::move(task)};
}

EResult<std::pair<PendingCommit, std::optional<MaintTask>>> apply_put_row_only(
    Database& db, std::string_view table, const Bytes& key, const Bytes& row, Hlc hlc) {
  std::optional<MaintTask> task;
  if (db.needs_doc_on_write(table) && !shadowed(db.tables_mut(), table, key, hlc)) {
    task = MaintTask{std::string(table), key, stored_bytes(db.tables_mut(), table, key), row, hlc};
  }
  return append_row_only(db, table, key, row, hlc, std::move(task));
}

EResult<std::pair<PendingCommit, std::optional<MaintTask>>> apply_delete_row_only(
    Database& db, std::string_view table, const Bytes& key, Hlc hlc) {
  std::optional<MaintTask> task;
  if (db.needs_doc_on_write(table) && !shadowed(db.tables_mut(), table, key, hlc)) {
    task = MaintTask{std::string(table), key, stored_bytes(db.tables_mut(), table, key),
                     std::nullopt, hlc};
  }
  return append_row_only(db, table, key, std::nullopt, hlc, std::move(task));
}

EResult<std::pair<std::optional<PendingCommit>, std::vector<MaintTask>>> apply_batch_row_only(
    Database& db, std::string_view table, const std::vector<BatchRow>& rows) {
  std::optional<PendingCommit> last;
  std::vector<MaintTask> tasks;
  for (const auto& r : rows) {
    auto applied = r.put ? apply_put_row_only(db, table, r.key, r.row, r.hlc)
                         : apply_delete_row_only(db, table, r.key, r.hlc);
    if (!applied) {
      // The tasks collected so far are dropped: nothing waits for them any more.
      auto& flying = db.maint_in_flight_mut()[std::string(table)];
      for (const auto& t : tasks) {
        if (auto it = flying.find(t.hlc); it != flying.end()) flying.erase(it);
      }
      return std::unexpected(std::move(applied.error()));
    }
    last = std::move(applied->first);
    if (applied->second) tasks.push_back(std::move(*applied->second));
  }
  return std::pair{std::move(last), std::move(tasks)};
}

EResult<std::optional<PendingCommit>> apply_batch_buffered(Database& db, std::string_view table,
                                                           const std::vector<BatchRow>& rows) {
  std::optional<PendingCommit> last;
  for (const auto& r : rows) {
    auto applied = r.put ? apply_put_row_buffered(db, table, r.key, r.row, r.hlc)
                         : apply_delete_row_buffered(db, table, r.key, r.hlc);
    if (!applied) return std::unexpected(std::move(applied.error()));
    last = std::move(*applied);
  }
  KV_TRY(db.search_refresh(table));
  return last;
}

EResult<void> put_internal(Database& db, std::string_view table, const Bytes& key,
                           const Document& doc) {
  LocalCluster lc(db);
  auto put = lc.put_row(table, key, doc);
  EResult<void> refreshed;
  if (put && *put) refreshed = db.search_refresh(table);
  auto flushed = lc.flush_pending();
  if (!put) return std::unexpected(std::move(put.error()));
  if (!refreshed) return refreshed;
  return flushed;
}

}  // namespace kvoril_engine::exec
