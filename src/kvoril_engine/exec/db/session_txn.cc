// Session transactions and the commit through txn.journal.
//
// COMMIT: checks what the apply could refuse, makes the journal durable, applies the write set
// through the write path, syncs it, then removes the journal. Once the journal is durable the
// commit is decided: an apply that fails is retried before the next write and at the next open,
// and the error says so.

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/exec/write/unique_claims.h"
#include "kvoril_engine/stream/stream_events.h"
#include "kvoril_engine/stream/stream_names.h"

namespace kvoril_engine::exec {
namespace {

// A failure after the point of no return of a commit.
struct CommitOwedError {
  std::string cause;
  std::string to_string() const {
    return cause +
           "; the transaction is committed in txn.journal and completes before the next write "
           "or at the next open";
  }
};

struct JournalRemoveError {
  std::string cause;
  std::string to_string() const {
    return "txn.journal of a completed commit cannot be removed (" + cause +
           "); writes wait until it is";
  }
};

// Clears a flag on every way out of a scope.
struct FlagScope {
  bool& flag;
  explicit FlagScope(bool& f) : flag(f) { flag = true; }
  ~FlagScope() { flag = false; }
};

}  // namespace

void Database::install_session_txn(std::optional<TxnBuffer>& slot) {
  session_txn_ = std::exchange(slot, std::nullopt);
}

void Database::take_session_txn(std::optional<TxnBuffer>& slot) {
  slot = std::exchange(session_txn_, std::nullopt);
}

EResult<QueryOutput> Database::begin() {
  if (session_txn_) {
    return std::unexpected(EngineError::constraint("a transaction is already in progress"));
  }
  session_txn_.emplace();
  return QueryOutput::done();
}

EResult<QueryOutput> Database::rollback() {
  if (!std::exchange(session_txn_, std::nullopt)) {
    return std::unexpected(EngineError::constraint("no transaction in progress"));
  }
  return QueryOutput::done();
}

EResult<void> Database::precheck_commit(const TxnBuffer& writes) const {
  for (const auto& [key, doc] : writes) {
    const auto& table = key.first;
    if (!tables_.contains(table)) return std::unexpected(EngineError::table_not_found(table));
    const catalog::TableDef* def = KV_TRY(table_def(table));
    if (!doc) continue;
    if (doc->contains(kToastManifestField)) {
      return std::unexpected(
          EngineError::constraint("field names starting with U+0001 are reserved"));
    }
    KV_TRY(primary_key_bytes(def->primary_key, *doc));
    if (def->toast_threshold && !tables_.contains(toast_table(table))) {
      return std::unexpected(EngineError::table_not_found(toast_table(table)));
    }
  }
  return {};
}

EResult<QueryOutput> Database::commit() {
  std::optional<TxnBuffer> writes = std::exchange(session_txn_, std::nullopt);
  if (!writes) return std::unexpected(EngineError::constraint("no transaction in progress"));
  // An earlier commit that is still owed goes first; none may overwrite its journal.
  KV_TRY(settle_journal());
  KV_TRY(precheck_commit(*writes));
  // The events of the writes join them before the point of no return.
  KV_TRY(layers_.streams->journal_events(*this, *writes));
  return commit_write_set(std::move(*writes));
}

EResult<QueryOutput> Database::commit_write_set(TxnBuffer writes) {
  // A duplicate is refused before the point of no return; a commit refused here gives back the
  // claims it made.
  ClaimList claimed;
  auto journaled = claim_commit_uniques(*this, writes, claimed);
  if (journaled) journaled = write_txn_journal(fs(), data_dir_, writes);
  if (!journaled) {
    release_claims(*this, claimed);
    return std::unexpected(std::move(journaled.error()));
  }
  if (commit_probe) commit_probe(CommitPoint::kJournaled);
  pending_journal_ = writes;
  if (auto applied = apply_txn_writes(std::move(writes)); !applied) {
    // A log that refused the first event leaves nothing applied: the commit is taken back.
    if (events_refused_ && remove_txn_journal(fs(), data_dir_)) {
      pending_journal_.reset();
      release_claims(*this, claimed);
      return std::unexpected(std::move(applied.error()));
    }
    return std::unexpected(EngineError::storage(CommitOwedError{applied.error().to_string()}));
  }
  pending_journal_.reset();
  if (commit_probe) commit_probe(CommitPoint::kSynced);
  if (!remove_txn_journal(fs(), data_dir_)) stale_journal_ = true;
  return QueryOutput::done();
}

EResult<void> Database::apply_txn_writes(TxnBuffer writes) {
  auto stamps = stream::journaled_stamps(*this, writes);
  return apply_write_set(std::move(writes), std::move(stamps), nullptr);
}

EResult<void> Database::apply_write_set(TxnBuffer writes, std::map<TxnKey, Hlc> stamps,
                                        std::vector<PendingCommit>* unsynced) {
  // The write path's own entries must not settle the journal being applied.
  FlagScope guard(applying_journal_);
  LocalCluster lc(*this);
  // The journal may only go once its writes are durable, deferred commits or not; a record of
  // stream.journal stays until the commits handed back are synced.
  std::optional<std::vector<PendingCommit>> handed;
  if (unsynced != nullptr) {
    handed.emplace();
    std::swap(handed, deferred_commits);
  } else {
    lc.set_force_sync(true);
  }
  struct Restore {
    std::optional<std::vector<PendingCommit>>& slot;
    std::optional<std::vector<PendingCommit>>& saved;
    std::vector<PendingCommit>* out;
    ~Restore() {
      if (out == nullptr) return;
      std::swap(slot, saved);
      for (auto& c : *saved) out->push_back(std::move(c));
    }
  } restore{deferred_commits, handed, unsynced};
  events_refused_ = false;
  bool applied_any = false;
  EResult<void> outcome;
  if (unsynced != nullptr) {
    outcome = apply_row_batches(writes, stamps, true, applied_any, *unsynced);
    if (outcome) outcome = apply_row_batches(writes, stamps, false, applied_any, *unsynced);
    if (!outcome) return outcome;
  }
  lc.set_own_writes(writes);
  lc.set_journaled_stamps(std::move(stamps));
  // Events go first: a log that refuses one then fails the commit before any row is applied.
  std::vector<TxnBuffer::iterator> order, rows;
  order.reserve(writes.size());
  for (auto it = writes.begin(); it != writes.end(); ++it) {
    (stream::stream_of_log(*this, it->first.first) ? order : rows).push_back(it);
  }
  const std::size_t events = order.size();
  order.insert(order.end(), rows.begin(), rows.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto node = writes.extract(order[i]);
    const auto& [table, key] = node.key();
    if (node.mapped()) {
      auto put = lc.put_row(table, key, *node.mapped());
      if (!put && replaying_at_open_) {
        // An event that cannot be stored at open is counted lost; its write stands.
        if (auto stream = stream::stream_of_log(*this, table)) {
          stream::count_lost_event(*stream, table, put.error().to_string());
          continue;
        }
      }
      if (!put) {
        events_refused_ = !applied_any && i == 0 && events > 0;
        outcome = std::unexpected(std::move(put.error()));
        break;
      }
      if (*put) {
        if (auto r = search_refresh(table); !r) {
          outcome = std::unexpected(std::move(r.error()));
          break;
        }
      }
    } else {
      auto old = committed_doc(table, key);
      if (!old) {
        outcome = std::unexpected(std::move(old.error()));
        break;
      }
      auto deleted = lc.del(table, key, *old ? **old : Document());
      if (!deleted) {
        outcome = std::unexpected(std::move(deleted.error()));
        break;
      }
    }
  }
  if (outcome && commit_probe) commit_probe(CommitPoint::kApplied);
  auto flushed = lc.flush_pending();
  if (!outcome) return outcome;
  return flushed;
}

EResult<void> Database::apply_row_batches(TxnBuffer& writes, const std::map<TxnKey, Hlc>& stamps,
                                          bool logs, bool& applied_any,
                                          std::vector<PendingCommit>& unsynced) {
  // Tables that store nothing of a row but the row itself, the stream logs among them, take a
  // commit's puts as one batch each: one log append instead of one per row.
  auto row_only = [&](const std::string& table) {
    auto def = table_def(table);
    return def && !(*def)->toast_threshold && !tables_.contains(toast_table(table)) &&
           indexes_on(table).empty() && geo_indexes_on(table).empty() &&
           unique_indexes_of(table).empty() && global_indexes_of(table).empty();
  };
  auto table_end = [&](TxnBuffer::iterator it) {
    while (std::next(it) != writes.end() && std::next(it)->first.first == it->first.first) ++it;
    return std::next(it);
  };
  if (!logs) {
    // Events left to the row by row path still go before every row.
    for (auto it = writes.begin(); it != writes.end(); it = table_end(it)) {
      if (stream::stream_of_log(*this, it->first.first)) return {};
    }
  }
  for (auto it = writes.begin(); it != writes.end();) {
    const std::string table = it->first.first;
    auto next = table_end(it);
    const std::optional<std::string> stream = stream::stream_of_log(*this, table);
    if (stream.has_value() != logs || !row_only(table)) {
      it = next;
      continue;
    }
    std::vector<kvoril_storage::engine::BatchOp> ops;
    std::vector<Hlc> at;
    std::vector<TxnBuffer::iterator> batched;
    for (auto e = it; e != next; ++e) {
      if (!e->second) continue;
      ops.push_back({e->first.second, Value::encode_document(*e->second)});
      at.push_back(stamps.at(e->first));
      batched.push_back(e);
    }
    it = next;
    if (ops.empty()) continue;
    Engine* engine = KV_TRY(table_engine_mut(table));
    auto batch = engine->write_batch_at(std::move(ops), at);
    if (!batch && replaying_at_open_ && stream) {
      // Events that cannot be stored at open are counted lost; their writes stand.
      for (auto e : batched) {
        stream::count_lost_event(*stream, table, batch.error().to_string());
        writes.erase(e);
      }
      continue;
    }
    if (!batch) {
      events_refused_ = logs && !applied_any;
      return std::unexpected(EngineError::storage(batch.error()));
    }
    applied_any = true;
    unsynced.push_back(std::move(*batch));
    for (std::size_t i = 0; i < batched.size(); ++i) {
      const auto& [key, doc] = *batched[i];
      maintain_vectors_put(table, *doc, key.second, at[i]);
      KV_TRY(search_put_unrefreshed(table, *doc, key.second, at[i]));
    }
    KV_TRY(search_refresh(table));
    for (auto e : batched) writes.erase(e);
  }
  return {};
}

EResult<void> Database::settle_journal() {
  KV_TRY(settle_txn_journal());
  return settle_stream_journal();
}

EResult<void> Database::settle_txn_journal() {
  if (applying_journal_) return {};
  KV_TRY(retry_owed_record());
  if (pending_journal_) {
    if (auto applied = apply_txn_writes(*pending_journal_); !applied) {
      return std::unexpected(EngineError::storage(CommitOwedError{applied.error().to_string()}));
    }
    pending_journal_.reset();
    stale_journal_ = true;
  }
  if (stale_journal_) {
    if (auto removed = remove_txn_journal(fs(), data_dir_); !removed) {
      return std::unexpected(EngineError::storage(JournalRemoveError{removed.error().to_string()}));
    }
    stale_journal_ = false;
  }
  return {};
}

}  // namespace kvoril_engine::exec
