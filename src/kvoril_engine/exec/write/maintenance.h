#pragma once
// Deferred index maintenance: the task a row-only replica write hands back, and its decoded form.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using MaintBytes = std::vector<std::uint8_t>;

struct DecodedMaint {
  std::optional<kvoril_types::value::Document> old;
  std::optional<kvoril_types::value::Document> new_doc;
  std::string table;
  MaintBytes key;
  kvoril_storage::Hlc hlc;
};

// One row change whose index upkeep is left for later. The rows are the stored encodings.
struct MaintTask {
  std::string table;
  MaintBytes key;
  std::optional<MaintBytes> old_row;
  std::optional<MaintBytes> new_row;
  kvoril_storage::Hlc hlc;

  // Rows that do not decode to exactly one document count as absent; never fails.
  static DecodedMaint decode(MaintTask task);
};

// A row field as a document: only when it decodes whole to a document.
std::optional<kvoril_types::value::Document> decode_stored_doc(const std::optional<MaintBytes>& b);

// The text of applier.watermarks: a compact JSON array of [stored table name, wall-clock ms,
// logical counter] triples. Decoding gives none for anything but exactly that (a logical counter
// over 32 bits included); a later triple for a table replaces an earlier one. Encoding throws
// nlohmann::json::exception for a name that is not UTF-8.
std::string encode_applied_watermarks(const std::map<std::string, kvoril_storage::Hlc>& marks);
std::optional<std::map<std::string, kvoril_storage::Hlc>> decode_applied_watermarks(
    std::string_view text);

using PendingMap = Database::PendingMap;

// What one pass of the apply loop did: the tasks that failed, and those after them on the same
// table, stay queued for the next pass; a table's watermark stops below its first failure.
struct MaintPass {
  struct TableState {
    std::vector<Hlc> applied;
    std::optional<Hlc> lowest_pending;  // the lowest stamp left queued
  };
  std::vector<MaintTask> retry;
  std::vector<std::string> failures;
  std::map<std::string, TableState> tables;
};

// ---- Deferred index maintenance (maintenance.cc) ----
// The upkeep a row-only write left; the first error ends it, what was done stays. With
// `pending` the index and geo entries are left unsynced and recorded there, for the caller to
// sync once for many tasks.
EResult<void> apply_maintenance(Database& db, const DecodedMaint& task,
                                PendingMap* pending = nullptr);
// Never lowers the recorded stamp, in memory or in applier.watermarks.
void set_applied_watermark(Database& db, const std::string& table, Hlc stamp);
EResult<void> persist_applied_watermarks(Database& db);
// Re-applies the maintenance of every memtable version newer than its table's watermark.
EResult<void> recover_deferred_maintenance(Database& db);
// Tombstones the index and geo entries of the rows at `keys` that their stored row does not
// give; one walk of each index of the table.
EResult<void> drop_entries_rows_do_not_give(Database& db, const std::string& table,
                                            const std::set<Bytes>& keys);
// A pass may apply its tasks in several chunks, then finishes once: the watermarks of its
// tables are set and their search indexes refreshed (the caller persists the watermarks).
void apply_maintenance_chunk(Database& db, MaintPass& pass, std::vector<MaintTask> tasks);
void finish_maintenance_pass(Database& db, MaintPass& pass);
// Sets the watermarks a pass had to hold below an index's uncommitted change, as far as the
// indexes have committed since (the caller persists them), and drops the owed entries they
// have made durable. Every pass's finish runs it first.
void release_held_watermarks(Database& db);
MaintPass apply_maintenance_pass(Database& db, std::vector<MaintTask> tasks);
void load_applied_watermarks(Database& db);
// After a table rename: its watermark (raised on the reopened engine and persisted), in-flight
// stamps, held mark and owed upkeep move to the new name, and the tasks still queued under the
// old name are mapped to it as the apply loop meets them.
EResult<void> rename_maintenance_state(Database& db, const std::string& from,
                                       const std::string& to);
// The same for a rename an open completes, before the tables and these files are loaded: the
// table's entries in applier.watermarks and applier.owed move to the new name on disk (nothing
// of it is queued or in flight after a restart). A file that cannot be read fails.
EResult<void> resume_rename_maintenance_state(Database& db, const std::string& from,
                                              const std::string& to);

}  // namespace kvoril_engine::exec
