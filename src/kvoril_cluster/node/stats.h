#pragma once
// The node's statistics: the counters the replication, read, CAS, anti-entropy and job paths
// raise, the one-snapshot record the status surfaces read, and the per-peer rows.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_cluster/ring/ring.h"

namespace kvoril_cluster::node {

using ring::NodeId;

// Atomic, only ever raised; each read on its own. The hint counters sit with the hint queues.
struct ClusterCounters {
  std::atomic<std::uint64_t> writes_total{0}, write_quorum_failures{0};
  // Row writes replicated again, stamped above a newer version a replica held.
  std::atomic<std::uint64_t> writes_restamped{0};
  std::atomic<std::uint64_t> reads_total{0}, read_quorum_failures{0}, read_repairs{0};
  std::atomic<std::uint64_t> peer_requests{0}, peer_errors{0};
  std::atomic<std::uint64_t> cas_rounds{0}, cas_retries{0}, cas_contention_failures{0};
  std::atomic<std::uint64_t> index_union_incomplete{0}, search_shard_missing{0};
  std::atomic<std::uint64_t> ae_reconciled{0}, ae_converged{0}, ae_deferred{0}, ae_failed{0};
  std::atomic<std::uint64_t> ae_rows_reconciled{0};
  // Paged scans this node answered for peers: repair merges and read gathers alike (a quorum
  // scan of a table asks every replica for pages).
  std::atomic<std::uint64_t> scan_pages_served{0};
  // Pages this node's repair merges asked of peers, each page once however often a busy peer
  // was asked again; a pass that finds every table in sync asks for none.
  std::atomic<std::uint64_t> repair_pages_asked{0};
  std::atomic<std::uint64_t> jobs_ok{0}, jobs_failed{0}, jobs_deferred{0};
};

struct PeerStat {
  NodeId id;
  std::string addr;
  bool in_ring = false;
  bool in_config = false;
  std::optional<bool> reachable;
  std::optional<std::uint64_t> lag_ms;
  // Writes waiting for the peer: queued in memory, being replayed, or in its hint log.
  std::uint64_t hints_pending = 0;
  // Only from a NodeStatus answer.
  std::optional<std::uint64_t> epoch, member_count, hlc_ms, rows;
  std::optional<bool> lists_self;
  // The peer's wall clock minus this member's (ms), while it answered within the last 10 s.
  std::optional<std::int64_t> clock_offset_ms;
  bool operator==(const PeerStat&) const = default;
};

struct ClusterStats {
  NodeId node_id;
  std::vector<std::string> configured;  // sorted, unique
  std::vector<PeerStat> peers;          // unprobed
  std::string resync_source;

  std::string write_consistency, read_consistency;
  std::uint64_t epoch = 0, members = 0, replication_factor = 0, hints_pending = 0;
  std::uint64_t writes_total = 0, write_quorum_failures = 0, writes_restamped = 0;
  std::uint64_t reads_total = 0, read_quorum_failures = 0, read_repairs = 0;
  std::uint64_t hints_stored = 0, hints_replayed = 0, hints_expired = 0;
  std::uint64_t hints_corrupt = 0, hint_sync_failures = 0;
  std::uint64_t peer_requests = 0, peer_errors = 0;
  std::uint64_t cas_rounds = 0, cas_retries = 0, cas_contention_failures = 0;
  std::uint64_t index_union_incomplete = 0, search_shard_missing = 0;
  std::uint64_t ae_reconciled = 0, ae_converged = 0, ae_deferred = 0, ae_failed = 0;
  std::uint64_t ae_rows_reconciled = 0, ae_interval_secs = 0, ae_last_pass_secs = 0,
                ae_last_pass_at_ms = 0;
  std::uint64_t jobs_ok = 0, jobs_failed = 0, jobs_deferred = 0;
  // The repair slot is taken, the last successful pass covered every peer, and the resync's
  // target and high-water progress in bytes.
  bool repair_running = false, last_repair_complete = false;
  std::uint64_t resync_target_bytes = 0, resync_progress_bytes = 0;
  std::uint64_t memory_used_bytes = 0, memory_limit_bytes = 0, disk_rejections = 0;
  double resync_progress = 1.0;
  bool resharding = false, self_in_ring = false, shedding_writes = false,
       disk_write_block = false, resyncing = false;
  // Out of the ring after its own drain: the epoch of the membership it holds.
  std::optional<std::uint64_t> removed_at_epoch;
  std::uint8_t iwm_state = 0;
};

// The anti-entropy interval in force: base (1 for 0) without adaptive pacing, else the current
// interval clamped into [base, max raised to base, or 4 x base when max is 0].
std::uint64_t ae_interval_secs(std::uint64_t base, std::uint64_t max, std::uint64_t current,
                               bool adaptive);
// 3 disk block, 2 memory shedding, else 1 above 75 % of a known limit, else 0.
std::uint8_t iwm_state(bool disk_block, bool shedding, std::uint64_t used, std::uint64_t limit);

// "one", "quorum", "all".
std::string consistency_name(std::uint8_t byte);

}  // namespace kvoril_cluster::node
