#pragma once
// Index upkeep owed by late rows: a replica row whose stamp lies at or below its table's applied
// watermark is past what the open-time replay covers, so before it is appended to the log (whose
// file keeps the record through a kill, synced or not) it is recorded as owed: appended to
// applier.owed.log, later folded into applier.owed (compact JSON of [stored table, key hex,
// physical, logical]; both 0600).
// Its task is then queued like any other; an entry goes once its upkeep has run and no index of
// its table holds an uncommitted change at or below its stamp. At open every owed key is derived
// again from its stored row; the file then keeps the entries an index has not made durable yet.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/maintenance.h"

namespace kvoril_engine::exec {

using OwedKey = Database::OwedKey;

std::string encode_owed(const std::vector<OwedKey>& entries);
// None for anything but an array of exactly such quadruples (lowercase or uppercase hex).
std::optional<std::vector<OwedKey>> decode_owed(std::string_view text);

// The entries on disk: the base file's, then the journal's (applier.owed.log, one entry per
// line, appended as rows are owed). An undecodable base owes nothing it can name (the rows' own
// replay still ran); so does an undecodable journal line, or a torn last one.
EResult<std::vector<OwedKey>> owed_on_disk(Database& db);
// Records the task as owed and makes the record durable: one journal append and flush.
EResult<void> record_owed(Database& db, const MaintTask& task);
EResult<void> persist_owed(Database& db);
// Called when a task's upkeep has run.
void owed_task_applied(Database& db, const MaintTask& task);
// Drops the entries whose upkeep has run and whose table's indexes committed it; rewrites the
// file when any went. A failed rewrite only leaves work for the next open.
void prune_owed(Database& db);
// At open, before the file is read: names `to` in every entry of applier.owed that names
// `from`, rewriting the file only when one does. A file that cannot be read fails.
EResult<void> rename_owed_file(Database& db, const std::string& from, const std::string& to);
// At open, after the deferred replay: the owed keys' entries put again from their stored rows,
// entries those rows do not give dropped, search and vector fed the row or its deletion.
EResult<void> recover_owed(Database& db);

}  // namespace kvoril_engine::exec
