// A statement that writes tables with change streams, committed through stream.journal: its
// rows and events are one flushed record before any of them is applied, and the table logs they
// go to are synced only when the journal is reset (when it is full, before any other write path
// settles it, and at close). A commit whose record does not fit an empty journal goes through
// txn.journal instead.

#include "kvoril_engine/exec/db/stream_commit.h"

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/write/unique_claims.h"
#include "kvoril_engine/stream/stream_events.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::slog::server_log;
using kvoril_types::value::Value;

// A failure after a statement's record is durable.
struct StatementOwedError {
  std::string cause;
  std::string to_string() const {
    return cause +
           "; the statement is committed in stream.journal and completes before the next write "
           "or at the next open";
  }
};

struct StreamReplayError {
  std::string cause;
  std::string to_string() const {
    return "cannot replay the interrupted statements in stream.journal (" + cause +
           "); they are still pending and stream.journal is kept for the next open";
  }
};

// The stamp each write of a commit is stored under, which its record carries so that a replay
// writes the same versions: an event's is its id's, which is also that of the row it describes;
// any other write's is one above the key's newest version.
EResult<std::map<TxnKey, Hlc>> commit_stamps(Database& db, const TxnBuffer& writes) {
  std::map<TxnKey, Hlc> stamps;
  // The write set is ordered by table: whether one is a log is asked once.
  const std::string* last_table = nullptr;
  std::optional<std::string> stream;
  for (const auto& [at, doc] : writes) {
    if (!doc) continue;
    if (last_table == nullptr || *last_table != at.first) {
      stream = stream::stream_of_log(db, at.first);
      last_table = &at.first;
    }
    const Value* id = stream ? doc->get("id") : nullptr;
    if (id == nullptr || !id->get_string()) continue;
    auto parsed = stream::parse_event_id(*id->get_string());
    if (!parsed) continue;
    stamps.emplace(at, parsed->first);
    const std::string& table = db.catalog().streams.at(*stream).table;
    stamps.emplace(TxnKey{table, std::move(parsed->second)}, parsed->first);
  }
  for (const auto& [at, doc] : writes) {
    if (stamps.contains(at)) continue;
    Engine* engine = KV_TRY(db.table_engine_mut(at.first));
    Hlc stamp = engine->clock().now();
    auto newest = engine->get_versioned(at.second);
    if (!newest) return std::unexpected(EngineError::storage(newest.error()));
    if (*newest && (*newest)->stamp >= stamp) stamp = engine->clock().observe((*newest)->stamp);
    stamps.emplace(at, stamp);
  }
  return stamps;
}

// Whether any table the writes go to has a unique index: only then can they claim values.
bool has_unique_index(const Database& db, const TxnBuffer& writes) {
  const std::string* last_table = nullptr;
  for (const auto& [at, doc] : writes) {
    if (last_table != nullptr && *last_table == at.first) continue;
    last_table = &at.first;
    if (!db.unique_indexes_of(at.first).empty()) return true;
  }
  return false;
}

}  // namespace

StreamCommitState::~StreamCommitState() {
  if (owed) return;
  if (sync_unsynced() && !journal.empty()) (void)journal.reset();
}

void StreamCommitState::keep_unsynced(std::vector<kvoril_storage::engine::PendingCommit>& commits) {
  for (auto& c : commits) {
    const void* handle = c.handle.get();
    unsynced.insert_or_assign(handle, std::move(c));
  }
  commits.clear();
}

EResult<void> StreamCommitState::sync_unsynced() {
  while (!unsynced.empty()) {
    auto first = unsynced.begin();
    if (auto s = first->second.sync(); !s) return std::unexpected(EngineError::storage(s.error()));
    unsynced.erase(first);
  }
  return {};
}

StreamCommitState& Database::stream_commits() {
  if (!stream_commits_) stream_commits_ = std::make_shared<StreamCommitState>(fs(), data_dir_);
  return *stream_commits_;
}

EResult<QueryOutput> Database::commit_statement() {
  std::optional<TxnBuffer> writes = std::exchange(session_txn_, std::nullopt);
  if (!writes) return std::unexpected(EngineError::constraint("no transaction in progress"));
  KV_TRY(settle_txn_journal());
  KV_TRY(precheck_commit(*writes));
  KV_TRY(layers_.streams->journal_events(*this, *writes));
  auto stamps = KV_TRY(commit_stamps(*this, *writes));
  StreamRecord record{std::move(*writes), std::move(stamps)};
  std::vector<std::uint8_t> body = encode_stream_record(record);
  if (!StreamJournal::can_hold(body.size())) {
    // The records before it go first, as at COMMIT: one left live could put back, at the next
    // open, a row this statement deletes once its tombstone is compacted away.
    KV_TRY(settle_stream_journal());
    return commit_write_set(std::move(record.writes));
  }
  StreamCommitState& state = stream_commits();
  ClaimList claimed;
  EResult<void> journaled;
  if (has_unique_index(*this, record.writes)) {
    journaled = claim_commit_uniques(*this, record.writes, claimed);
  }
  if (journaled && !state.journal.has_room(body.size())) journaled = settle_stream_journal();
  if (journaled) journaled = state.journal.append(body);
  if (!journaled) {
    release_claims(*this, claimed);
    return std::unexpected(std::move(journaled.error()));
  }
  // The write set is ordered by table: each is looked up once.
  const std::string* last_table = nullptr;
  for (const auto& [at, doc] : record.writes) {
    if (last_table != nullptr && *last_table == at.first) continue;
    last_table = &at.first;
    state.tables.insert(at.first);
  }
  // Owed from here until applied, also to a close that a probe's throw starts.
  state.owed = std::move(body);
  if (commit_probe) commit_probe(CommitPoint::kJournaled);
  std::vector<PendingCommit> unsynced;
  auto applied = apply_write_set(std::move(record.writes), std::move(record.stamps), &unsynced);
  state.keep_unsynced(unsynced);
  if (!applied) {
    // A log that refused the first event leaves nothing applied: the statement is taken back.
    if (events_refused_ && state.journal.retract_last()) {
      state.owed.reset();
      release_claims(*this, claimed);
      return std::unexpected(std::move(applied.error()));
    }
    return std::unexpected(EngineError::storage(StatementOwedError{applied.error().to_string()}));
  }
  state.owed.reset();
  if (commit_probe) commit_probe(CommitPoint::kSynced);
  return QueryOutput::done();
}

EResult<void> Database::retry_owed_record() {
  if (!stream_commits_ || !stream_commits_->owed) return {};
  StreamCommitState& state = *stream_commits_;
  auto record = decode_stream_record(*state.owed);
  if (!record) return std::unexpected(EngineError::storage(StatementOwedError{"damaged record"}));
  std::vector<PendingCommit> unsynced;
  auto applied = apply_write_set(std::move(record->writes), std::move(record->stamps), &unsynced);
  state.keep_unsynced(unsynced);
  if (!applied) {
    return std::unexpected(EngineError::storage(StatementOwedError{applied.error().to_string()}));
  }
  state.owed.reset();
  return {};
}

EResult<void> Database::settle_stream_journal() {
  if (applying_journal_ || !stream_commits_) return {};
  StreamCommitState& state = *stream_commits_;
  KV_TRY(retry_owed_record());
  KV_TRY(state.sync_unsynced());
  if (state.journal.empty()) return {};
  KV_TRY(state.journal.reset());
  state.tables.clear();
  return {};
}

EResult<void> Database::retire_stream_records_of(std::string_view table) {
  if (!stream_commits_ || !stream_commits_->tables.contains(table)) return {};
  return settle_stream_journal();
}

EResult<void> Database::retire_stream_journal() { return settle_stream_journal(); }

EResult<void> Database::replay_stream_journal() {
  auto bytes = kvoril_storage::posfile::read_file(fs(), data_dir_ / kStreamJournalName);
  if (!bytes && is_not_found(bytes.error())) return {};
  if (!bytes) {
    return std::unexpected(
        EngineError::storage(StreamReplayError{"it cannot be read: " + bytes.error().to_string()}));
  }
  std::vector<StreamRecord> records = parse_stream_journal(*bytes);
  if (records.empty()) return {};
  std::size_t writes = 0;
  std::vector<PendingCommit> unsynced;
  replaying_at_open_ = true;
  for (auto& record : records) {
    // A version a later write superseded stays as that write left it, its upkeep included.
    for (auto it = record.writes.begin(); it != record.writes.end();) {
      auto engine = tables_.find(it->first.first);
      if (engine == tables_.end()) {
        ++it;
        continue;
      }
      auto stored = engine->second->get_versioned(it->first.second);
      const bool superseded = stored && *stored && record.stamps.at(it->first) < (*stored)->stamp;
      it = superseded ? record.writes.erase(it) : std::next(it);
    }
    writes += record.writes.size();
    auto applied = apply_write_set(std::move(record.writes), std::move(record.stamps), &unsynced);
    if (!applied) {
      replaying_at_open_ = false;
      return std::unexpected(EngineError::storage(StreamReplayError{applied.error().to_string()}));
    }
  }
  replaying_at_open_ = false;
  StreamCommitState& state = stream_commits();
  state.keep_unsynced(unsynced);
  if (auto synced = state.sync_unsynced(); !synced) {
    return std::unexpected(EngineError::storage(StreamReplayError{synced.error().to_string()}));
  }
  if (auto reset = state.journal.reset(); !reset) {
    return std::unexpected(EngineError::storage(StreamReplayError{reset.error().to_string()}));
  }
  server_log("kvoril: replayed " + std::to_string(records.size()) + " statements (" +
             std::to_string(writes) + " writes) from stream.journal");
  return {};
}

}  // namespace kvoril_engine::exec
