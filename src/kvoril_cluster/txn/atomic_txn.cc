/*
 * Runs single-partition atomic transactions over a buffer kept in the caller's slot. Beginning one
 * pins a partition and fills the slot; committing empties it, records the whole write set as one
 * entry in the per-database transaction log by compare-and-set, and only then writes the rows
 * themselves. That log entry decides the outcome: once it is in place the transaction counts as
 * committed, even if some rows are not yet written. The entry is found by the transaction's nonce,
 * and its timestamp is the one every row carries.
 */
#include "kvoril_cluster/txn/atomic_txn.h"

#include <mutex>
#include <utility>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_types/key.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::txn {

namespace {

using kvoril_engine::EngineError;
namespace names = kvoril_engine::names;

EngineError local_poisoned() { return EngineError::cluster("local lock poisoned"); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A function-local static is built on first use, so the mutex is ready even if another static
// initializer installs a hook early.
std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& after_manifest_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

// Replaces the hook that commit_atomic runs between recording the manifest and applying rows; an
// empty function turns it off.
void set_after_manifest_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu());
  after_manifest_hook() = std::move(hook);
}

// Rejects tables whose writes could not be confined to the pinned partition. The table must have
// distribution columns, and side structures that live elsewhere (TOAST blobs, unique reservations,
// global index entries) rule it out, because one log entry could not cover them.
EResult<void> txn_check_table(const kvoril_engine::exec::Database& db, std::string_view table,
                              const std::vector<std::string>& columns) {
  const std::string shown(names::split(table).second);
  const auto& tables = db.catalog().tables;
  const auto found = tables.find(std::string(table));
  if (found == tables.end() || found->second.distribute_by.empty()) {
    return std::unexpected(EngineError::unsupported(
        "'" + shown +
        "' is not a row table — only rows of distribute_by tables can be written in an ATOMIC "
        "PARTITION transaction"));
  }
  const auto& def = found->second;
  // The whole lists are compared, order included: a table distributed by (a, b) fails against
  // pinned columns (b, a).
  if (def.distribute_by != columns) {
    return std::unexpected(EngineError::constraint(
        "table '" + shown + "' is not distributed by the pinned partition columns (" +
        joined(columns) + ")"));
  }
  if (def.toast_threshold) {
    return std::unexpected(EngineError::unsupported(
        "table '" + shown +
        "' has value-TOAST enabled — its out-of-line blobs live outside the partition and "
        "cannot commit atomically"));
  }
  if (!db.unique_indexes_of(table).empty()) {
    return std::unexpected(EngineError::unsupported(
        "table '" + shown +
        "' has a UNIQUE index — uniqueness reservations live outside the partition and cannot "
        "commit atomically"));
  }
  if (!db.global_indexes_of(table).empty()) {
    return std::unexpected(EngineError::unsupported(
        "table '" + shown +
        "' has a GLOBAL index — its entry table lives outside the partition and cannot commit "
        "atomically"));
  }
  return {};
}

// Opens a transaction in an empty slot. The slot is assigned last, so an error on any earlier step
// leaves it closed, and a begin on an open slot leaves the running transaction untouched.
EResult<void> begin_atomic(node::Node& node, std::string_view database,
                           const std::vector<std::pair<std::string, Value>>& partition,
                           exec::ClusterTxn& slot) {
  if (slot.is_open()) return std::unexpected(EngineError::constraint(std::string(kTxnInProgress)));
  kvoril_types::value::Array values;
  std::vector<std::string> columns;
  for (const auto& [column, value] : partition) {
    columns.push_back(column);
    values.push_back(value);
  }
  // The values are encoded as one array key and cut to the prefix spanning all of them, so two
  // partition columns give a two-element prefix. That prefix later serves as the log row's key,
  // which makes transactions on the same partition meet on one row.
  const Bytes key = Value::from_array(std::move(values)).encode_key();
  const auto prefix = kvoril_types::value::encoded_array_prefix(key, partition.size());
  if (!prefix) return std::unexpected(EngineError::constraint(std::string(kBadPartitionValues)));

  const std::string log_table = kvoril_engine::exec::txnlog_table(database);
  bool exists = false;
  {
    // The inner scope drops the read guard before the DDL broadcast, so the database lock is not
    // held across it.
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(local_poisoned());
    exists = (***guard).catalog().tables.contains(log_table);
  }
  if (!exists) {
    if (auto made = node.broadcast_ddl(database, kTxnlogDdl); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }

  const Hlc at = node.hlc.now();
  TxnBuf buf;
  buf.database = std::string(database);
  buf.partition_columns = std::move(columns);
  buf.partition_prefix.assign(prefix->begin(), prefix->end());
  // Node id plus both clock parts identify the transaction: node n1 at physical 500, logical 2
  // gives "n1:500:2". Commit uses it to find its own entry in the log row.
  buf.nonce = node.id() + ":" + std::to_string(at.physical) + ":" + std::to_string(at.logical);
  slot.buf = std::move(buf);
  return {};
}

// Dropping the buffer is enough, since nothing reaches the log or the tables before commit.
EResult<void> rollback_atomic(exec::ClusterTxn& slot) {
  if (!slot.is_open()) return std::unexpected(EngineError::constraint(std::string(kNoTxn)));
  slot.buf.reset();
  return {};
}

// Sends writes in runs of adjacent entries for the same table: tables A, A, B make two batches,
// while A, B, A make three. Returns true only if every batch succeeded, and so also for an empty
// list. With stop_at_failure false, later batches are still tried after one fails.
bool apply_writes(node::Node& node, const std::vector<TxnWrite>& writes, Hlc stamp,
                  std::uint8_t consistency, bool stop_at_failure) {
  bool all = true;
  std::size_t at = 0;
  while (at < writes.size()) {
    const std::string& table = writes[at].table;
    std::vector<node::Node::BatchRow> rows;
    for (; at < writes.size() && writes[at].table == table; ++at) {
      const TxnWrite& w = writes[at];
      // A write without a value is a delete: it travels as empty bytes with the last flag false,
      // which keeps it distinct from a stored empty value.
      rows.push_back({w.key, w.value.value_or(Bytes{}), stamp, w.value.has_value()});
    }
    if (!node.replicate_batch(table, rows, consistency)) {
      all = false;
      if (stop_at_failure) return false;
    }
  }
  return all;
}

EResult<bool> txn_mark_applied(node::Node& node, std::string_view log_table, const Bytes& key,
                               std::string_view nonce) {
  return node.cas_update_row(
      log_table, key,
      [nonce](const std::optional<Document>& current) {
        return mark_applied_update(current, nonce);
      },
      kQuorum);
}

EResult<void> commit_atomic(node::Node& node, exec::ClusterTxn& slot, std::uint8_t consistency) {
  if (!slot.is_open()) return std::unexpected(EngineError::constraint(std::string(kNoTxn)));
  // The buffer leaves the slot before anything can fail, so the transaction is closed on every
  // path below, including errors; a retry has to begin again.
  const TxnBuf buf = std::move(*slot.buf);
  slot.buf.reset();
  if (buf.writes.empty()) return {};

  {
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(local_poisoned());
    const std::string* last = nullptr;
    for (const auto& [where, doc] : buf.writes) {
      // Adjacent writes to the same table are checked once. The pointer stays valid because buf is
      // const and outlives the loop.
      if (last != nullptr && *last == where.first) continue;
      last = &where.first;
      if (auto ok = txn_check_table(***guard, where.first, buf.partition_columns); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }

  const Value write_set = write_set_of(buf.writes);
  const std::string log_table = kvoril_engine::exec::txnlog_table(buf.database);
  const std::string node_id = node.id();
  // The clock is passed as a callable, so the stamp is taken inside the update and not fixed
  // beforehand.
  auto recorded = node.cas_update_row(
      log_table, buf.partition_prefix,
      [&](const std::optional<Document>& current) {
        return commit_update(
            current, [&node] { return node.hlc.now(); }, node_id, buf.nonce, write_set);
      },
      kQuorum);
  if (!recorded) {
    // An outcome the compare-and-set could not learn may still have landed; a committed entry
    // must not be reported as failed, since the sweep would apply it later.
    auto seen = node.point_get(log_table, buf.partition_prefix, kQuorum);
    // The original error is returned only if the re-read fails, finds no row, or finds no entry
    // with this nonce.
    if (!seen || seen->empty() || !txn_entry_hlc_of(seen->front().second, buf.nonce)) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mu());
      // Copied under the lock but called after its release, so a hook may itself call
      // set_after_manifest_hook without deadlocking.
      hook = after_manifest_hook();
    }
    if (hook) hook();
  }

  // The stamp is read back from the log at quorum, so the rows carry exactly the timestamp the
  // committed entry holds. Without an entry for this nonce, no row is written.
  auto manifest = node.point_get(log_table, buf.partition_prefix, kQuorum);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  std::optional<Hlc> stamp;
  if (!manifest->empty()) stamp = txn_entry_hlc_of(manifest->front().second, buf.nonce);
  if (!stamp) return std::unexpected(EngineError::cluster(std::string(kNotLanded)));

  // Only the node default is replaced by quorum; an explicit level is passed through and affects
  // the row writes, not the log operations.
  const std::uint8_t level = consistency == kNodeDefault ? kQuorum : consistency;
  std::vector<TxnWrite> writes;
  writes.reserve(buf.writes.size());
  for (const auto& [where, doc] : buf.writes) {
    writes.push_back({where.first, where.second,
                      doc ? std::optional<Bytes>(Value::encode_document(*doc)) : std::nullopt});
  }
  // The entry is marked applied only when every batch succeeded, so a partial apply stays
  // unmarked. Either way the commit returns success, because the outcome was settled by the log
  // entry; the result of marking is ignored for the same reason.
  if (apply_writes(node, writes, *stamp, level, false)) {
    (void)txn_mark_applied(node, log_table, buf.partition_prefix, buf.nonce);
  } else {
    kvoril_types::slog::server_log("kvoril: txn " + buf.nonce +
                                   ": partial apply after committed manifest — sweeper will "
                                   "converge");
  }
  return {};
}

}  // namespace kvoril_cluster::txn
