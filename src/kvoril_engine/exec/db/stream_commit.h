#pragma once
// What a database keeps of stream.journal between statements: the journal, the table-log commits
// its records left unsynced, and a record whose apply has not completed.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/stream_journal.h"
#include "kvoril_storage/engine.h"

namespace kvoril_engine::exec {

struct StreamCommitState {
  explicit StreamCommitState(kvoril_storage::posfile::FileSystem& fs,
                             const std::filesystem::path& dir)
      : journal(fs, dir) {}
  // A clean close makes the records' writes durable and retires them, so the next open replays
  // nothing; a record still owed stays for that open.
  ~StreamCommitState();

  void keep_unsynced(std::vector<kvoril_storage::engine::PendingCommit>& commits);
  // Syncs every collected commit; the first failure is returned and the rest stay collected.
  EResult<void> sync_unsynced();

  StreamJournal journal;
  // The last commit per log handle; syncing it syncs everything before it in that log.
  std::map<const void*, kvoril_storage::engine::PendingCommit> unsynced;
  // The body of a durable record whose apply failed or was cut short.
  std::optional<std::vector<std::uint8_t>> owed;
  // The tables the live records write: a write to one of them that bypasses the journal
  // retires it first. Empty whenever the journal is.
  std::set<std::string, std::less<>> tables;
};

}  // namespace kvoril_engine::exec
