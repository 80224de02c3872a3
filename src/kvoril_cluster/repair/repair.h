#pragma once
// Anti-entropy repair of one member against its peers: content digests of what two members
// should agree on, the ordered merge of one table with one peer, the repair pass over schema,
// row tables and global indexes, and the cluster-wide sweep behind REPAIR CLUSTER.
//
// Every pass runs under the node's repair slot (`repair_running`, 0 free, 1 taken), so one
// member never runs two passes at once; each runner adds 1 to `repair_passes` when its pass
// succeeds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/error.h"
#include "kvoril_storage/digest.h"

namespace kvoril_cluster::repair {

using kvoril_engine::EngineError;
using kvoril_storage::engine::DigestBuckets;
using node::Hlc;
using node::Node;
using node::NodeId;
template <class T>
using EResult = std::expected<T, EngineError>;

inline constexpr std::uint64_t kRepairPageRows = 2000;
inline constexpr std::uint32_t kRepairBusyRetries = 30;
// Digests ignore what was written this recently on both sides, so ongoing writes alone do not
// force a merge.
inline constexpr std::uint64_t kDigestLagMs = 30000;

// ---- Digests ----
// A scan of this member's stamps: the newest version of every key whose replicas include this
// member or `peer`, folded into 4096 buckets; with `as_of`, keys whose newest version is later
// are left out.
EResult<DigestBuckets> repair_digest_scan(Node& node, std::string_view table, const NodeId& peer,
                                          std::optional<Hlc> as_of);
// The maintained digest when the table is copied everywhere and it is current, else a cached
// or fresh scan.
EResult<DigestBuckets> repair_digest(Node& node, std::string_view table, const NodeId& peer);
EResult<DigestBuckets> repair_digest_as_of(Node& node, std::string_view table, const NodeId& peer,
                                           Hlc as_of);
// Compares one table's maintained digest (round robin over the tables that have one) with a
// scan; a difference drops the maintained digest.
void digest_self_check(Node& node);
// The as-of stamp of a comparison: the wall clock 30 s ago (0 before that), logical 0.
Hlc digest_as_of_now();

// ---- One table with one peer ----
struct TableRepairOutcome {
  struct Done {
    std::uint64_t rows = 0;
    bool in_sync = false;
    bool operator==(const Done&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  struct PeerFailed {
    bool operator==(const PeerFailed&) const = default;
  };
  std::variant<Done, Unsupported, PeerFailed> v;
  bool operator==(const TableRepairOutcome&) const = default;
};
// Digests are compared as of `as_of`, by default digest_as_of_now().
EResult<TableRepairOutcome> repair_table_with(Node& node, std::string_view table,
                                              const NodeId& peer_id, const std::string& peer_addr,
                                              std::optional<Hlc> as_of = std::nullopt);

// One request retried while the peer is busy, timing out or behind an open circuit breaker:
// 30 attempts 500 ms apart; the last outcome otherwise.
transport::IoResult<internode::Response> repair_call_busy_retry(Node& node,
                                                                const std::string& peer_addr,
                                                                const internode::Request& request);

// Which of two versions of one key wins: the later stamp; at an equal stamp a live row over a
// deletion, then the greater bytes. True when `a` strictly wins over `b`.
bool version_wins(Hlc a_stamp, bool a_live, std::span<const std::uint8_t> a_value, Hlc b_stamp,
                  bool b_live, std::span<const std::uint8_t> b_value);

// ---- Passes ----
// One pass of this member against every peer; the caller holds the repair slot. The count of
// repairs made (rows moved, global-index entries fixed).
EResult<std::uint64_t> repair_inner(Node& node);
// The schema leg of a pass with the given peers alone: their entries run here, this member's
// are sent to them. The number of peers whose schema was read.
std::size_t sync_schema(Node& node, const node::MemberList& peers);

// The repair slot: compare-and-swap of `repair_running` from 0 to 1, retried every 250 ms.
void acquire_repair_slot(Node& node);
void release_repair_slot(Node& node);
// Holds the slot for its lifetime.
class RepairSlot {
 public:
  explicit RepairSlot(Node& node) : node_(node) { acquire_repair_slot(node_); }
  ~RepairSlot() { release_repair_slot(node_); }
  RepairSlot(const RepairSlot&) = delete;
  RepairSlot& operator=(const RepairSlot&) = delete;

 private:
  Node& node_;
};
// What a pass or a digest scan ends with once the node is shutting down: it stops at its next
// step, so the slot is soon free and shutdown does not wait for every table and retry.
EngineError repair_stopped();

// Takes the slot, runs repair_inner, frees the slot and counts the pass when it succeeded.
EResult<std::uint64_t> run_repair_pass(Node& node);

// A full sweep here (no hot-table deferral), then a Repair request to every peer in turn whose
// outcome is ignored; the local count.
EResult<std::uint64_t> repair_cluster(Node& node);
// What a member does for a received Repair request: a full sweep under its own slot.
internode::Response serve_repair_request(Node& node);

// ---- Tombstone floor ----
// In cluster mode every table keeps its deletion markers at least the hint age limit, so that
// repair cannot bring back a row whose deletion a replica missed while hints still cover it.
// Applies `node.hint_max_age_secs` to every open table and to tables opened later.
void apply_tombstone_floor(Node& node);

// Test seam: every pause of repair code goes through it (std::this_thread::sleep_for unless set).
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void set_repair_sleep(SleepFn sleep);
void repair_sleep(std::chrono::milliseconds d);

}  // namespace kvoril_cluster::repair
