/*
 * Declares the entry points that write or delete a row under a stamp given by the caller, one key
 * at a time or as a batch. They differ in what is left to the caller: the void forms return no
 * commit, the buffered ones return a PendingCommit still to be synced, and the row-only ones add
 * the upkeep tasks that MaintenanceApplier can run later.
 */
#pragma once
// Row changes whose bytes and stamp were fixed elsewhere: replicas, witnesses, restore replay.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/maintenance.h"

namespace kvoril_engine::exec {

using BatchRow = Database::BatchRow;

EResult<void> apply_put(Database& db, std::string_view table, const Bytes& key, const Bytes& row,
                        Hlc hlc);
EResult<void> apply_delete(Database& db, std::string_view table, const Bytes& key, Hlc hlc);
EResult<PendingCommit> apply_put_buffered(Database& db, std::string_view table, const Bytes& key,
                                          const Bytes& row, Hlc hlc);
EResult<PendingCommit> apply_delete_buffered(Database& db, std::string_view table, const Bytes& key,
                                             Hlc hlc);
EResult<PendingCommit> apply_put_row_buffered(Database& db, std::string_view table,
                                              const Bytes& key, const Bytes& row, Hlc hlc);
EResult<PendingCommit> apply_delete_row_buffered(Database& db, std::string_view table,
                                                 const Bytes& key, Hlc hlc);
EResult<std::pair<PendingCommit, std::optional<MaintTask>>> apply_put_row_only(
    Database& db, std::string_view table, const Bytes& key, const Bytes& row, Hlc hlc);
EResult<std::pair<PendingCommit, std::optional<MaintTask>>> apply_delete_row_only(
    Database& db, std::string_view table, const Bytes& key, Hlc hlc);
// Call it under the database write lock, but sync the commit and enqueue the tasks after releasing
// it, since enqueue can block until the applier thread gets that lock. The commit is optional, so
// test it before syncing.
EResult<std::pair<std::optional<PendingCommit>, std::vector<MaintTask>>> apply_batch_row_only(
    Database& db, std::string_view table, const std::vector<BatchRow>& rows);
EResult<std::optional<PendingCommit>> apply_batch_buffered(Database& db, std::string_view table,
                                                           const std::vector<BatchRow>& rows);
EResult<void> put_internal(Database& db, std::string_view table, const Bytes& key,
                           const Document& doc);

}  // namespace kvoril_engine::exec
