#pragma once
// Atomic partition transactions: BEGIN ATOMIC PARTITION pins a connection to one partition of
// distribute_by tables, its statements buffer their writes (txn_coordinator.h), and COMMIT
// records the write set in the partition manifest (manifest.h) by compare-and-set, then applies
// every write with the entry's one stamp and marks the entry applied. An entry in the manifest
// is committed: what its coordinator did not finish, the sweep (sweep.h) does.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_cluster/exec/executor.h"
#include "kvoril_cluster/txn/manifest.h"
#include "kvoril_engine/error.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::exec {
class Database;
}
namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::txn {

template <class T>
using EResult = std::expected<T, kvoril_engine::EngineError>;

inline constexpr std::string_view kTxnlogDdl =
    "CREATE TABLE IF NOT EXISTS __txnlog__ (PRIMARY KEY (k)) WITH (ttl = 7d, witness = false)";
inline constexpr std::string_view kNoTxn = "no transaction in progress";
inline constexpr std::string_view kTxnInProgress = "a transaction is already in progress";
inline constexpr std::string_view kBadPartitionValues = "partition values must be non-null scalars";
inline constexpr std::string_view kDdlInTxn =
    "DDL and USE are not allowed inside an ATOMIC PARTITION transaction (COMMIT or ROLLBACK "
    "first)";
inline constexpr std::string_view kOtherDatabase = "the transaction was opened in another database";
inline constexpr std::string_view kNotLanded =
    "COMMIT did not land in the partition manifest; nothing was applied — retry the transaction";

// Consistency bytes.
inline constexpr std::uint8_t kOne = 0;
inline constexpr std::uint8_t kQuorum = 1;
inline constexpr std::uint8_t kNodeDefault = 3;

// BEGIN ATOMIC PARTITION (column = value, ...) in `database`: creates the database's log table on
// every member when it is missing, then opens the transaction in the slot.
EResult<void> begin_atomic(node::Node& node, std::string_view database,
                           const std::vector<std::pair<std::string, Value>>& partition,
                           exec::ClusterTxn& slot);
EResult<void> rollback_atomic(exec::ClusterTxn& slot);
// COMMIT. The slot is empty afterwards whatever the outcome.
EResult<void> commit_atomic(node::Node& node, exec::ClusterTxn& slot, std::uint8_t consistency);

// Whether a table may be written by a transaction pinned on `columns`; the caller holds the read
// side of the local lock.
EResult<void> txn_check_table(const kvoril_engine::exec::Database& db, std::string_view table,
                              const std::vector<std::string>& columns);

// Sends the writes with `stamp`, grouped per table in their order, at `consistency`. True when
// every write was acknowledged as the level asks; with `stop_at_failure` the first failing group
// ends it.
bool apply_writes(node::Node& node, const std::vector<TxnWrite>& writes, Hlc stamp,
                  std::uint8_t consistency, bool stop_at_failure);

// The compare-and-set of the applied-marking update on one manifest row; its outcome.
EResult<bool> txn_mark_applied(node::Node& node, std::string_view log_table, const Bytes& key,
                               std::string_view nonce);

// Called by COMMIT right after its manifest compare-and-set succeeded; tests use it to stop the
// process there. Set once, before the server starts.
void set_after_manifest_hook(std::function<void()> hook);

}  // namespace kvoril_cluster::txn
