#pragma once
// The cluster statement executor's texts and the per-connection transaction slot it is lent.
// The executor itself is Node::execute_session_parsed_txn (executor.cc): DDL goes to every
// member through the DDL broadcast, catalog reads, EXPLAIN, USE and BACKUP run on the local
// Database, and data statements run through the engine's runner over a Coordinator.
//
// Kept free of the node's header: the server's session entry includes it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kvoril_cluster/txn/txn_buf.h"

namespace kvoril_cluster::exec {

// A client connection's slot for an atomic partition transaction, lent to the executor with
// every statement of the connection: empty, or the one open transaction.
struct ClusterTxn {
  std::optional<txn::TxnBuf> buf;
  bool is_open() const { return buf.has_value(); }
};

inline constexpr std::string_view kNoMultiStatementTxn =
    "multi-statement transactions are not supported in cluster mode (writes are autocommitted "
    "per statement; for multi-row atomicity within one partition use BEGIN ATOMIC PARTITION on "
    "distribute_by tables)";
inline constexpr std::string_view kAtomicNeedsConnection =
    "BEGIN ATOMIC PARTITION needs a driver connection (stateless surfaces autocommit)";
inline constexpr std::string_view kRestoreOffline =
    "RESTORE is not available on a cluster — stop the node and restore its data directory "
    "offline, then let repair converge it";
inline constexpr std::string_view kRestorePointInTime =
    "point-in-time RESTORE is not available on a live cluster — stop EVERY member, run the same "
    "RESTORE ... TO TIMESTAMP on each node's data directory offline (identical target: replicas "
    "converge only if they replay to the same instant), then start the ring and let repair close "
    "what any down node missed";

// Candidate keys an index read resolves as point reads before it turns to one paged merge.
inline constexpr std::uint64_t kIndexPointReadBound = 256;

}  // namespace kvoril_cluster::exec
