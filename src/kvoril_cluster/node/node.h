#pragma once
// The cluster member: one per server process in cluster mode, built once around the opened
// Database and shared by counted references from then on. It owns the Database behind the
// "local lock", the membership behind the "topo lock" (both writer-preferring), the internode
// pool and the node's counters and guard state. Its background threads hold weak references and
// are started through the starters their owners install (see NodeThread); the node joins them
// on shutdown.
//
// Lock order, where two are held: "membership lock" before "topo lock" before "local lock".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/sync.h"
#include "kvoril_auth/scram.h"
#include "kvoril_cluster/host/guards.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_cluster/node/stats.h"
#include "kvoril_cluster/node/status_probes.h"
#include "kvoril_cluster/host/tier_rounds.h"
#include "kvoril_cluster/internode/listener.h"
#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/maint/registry.h"
#include "kvoril_cluster/paxos/state.h"
#include "kvoril_cluster/repair/ae_control.h"
#include "kvoril_cluster/replica/bulk_gate.h"
#include "kvoril_cluster/replication/hints.h"
#include "kvoril_cluster/replication/write_op.h"
#include "kvoril_cluster/ring/topology.h"
#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/schema_sync.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/exec/write/apply_loop.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/job/job.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_cluster::exec {
struct ClusterTxn;
}  // namespace kvoril_cluster::exec
namespace kvoril_cluster::txn {
struct TxnBuf;
}  // namespace kvoril_cluster::txn

namespace kvoril_cluster::node {

using kvoril_engine::exec::Database;
using kvoril_engine::exec::DatabaseLock;
using kvoril_storage::hlc::Hlc;
using ring::MemberList;
using ring::NodeId;
using ring::Topology;

// The clock offset to most peers past which a member refuses to coordinate writes; a write is
// restamped above a newer version only within as much of its own stamp, since a clock error
// beyond that is refused, so such a version came later.
inline constexpr std::int64_t kClockOffsetLimitMs = 500;
// Rounds of a row write or batch, the first included, when replicas hold newer versions.
inline constexpr int kRestampRounds = 3;

// Whether a write stamped `start` that a replica found beaten by `newer` is stamped again.
inline bool restamp_within_window(Hlc start, Hlc newer) {
  return newer.physical <= start.physical + static_cast<std::uint64_t>(kClockOffsetLimitMs);
}

// The shared consistency byte: 0 ONE, 1 QUORUM, 2 ALL.
enum class ConsistencyByte : std::uint8_t { One = 0, Quorum = 1, All = 2 };

struct NodeConfig {
  NodeId id;            // this node's internode address
  std::string address;  // the same text as id
  MemberList members;   // one entry per seed, id and address both the seed text
  std::shared_ptr<const transport::Authenticator> auth;
  std::uint32_t replication_factor = 3;
  std::uint64_t anti_entropy_interval_secs = 60;
  std::uint64_t hint_max_age_secs = 86400;
  std::uint64_t hint_max_disk_mb = 1024;  // 0: no cap
  std::uint32_t vnodes_per_node = 256;    // 0 builds one vnode per member
  bool start_services = true;
  ConsistencyByte read_consistency = ConsistencyByte::Quorum;
  ConsistencyByte write_consistency = ConsistencyByte::Quorum;
  // The process's one guard pair, which the server's status and write admission read too; the
  // node keeps guards of its own when these are not given.
  host::MemoryGuard* memory_guard = nullptr;
  host::DiskGuard* disk_guard = nullptr;
  // The deferred-maintenance apply loop's sizes (tests shrink them).
  kvoril_engine::exec::ApplyLoopOptions apply_loop;
};

// The `topology` file: line 1 the epoch, then one "<id> <address>" line per member.
struct TopologyFile {
  std::uint64_t epoch = 0;
  MemberList members;
  bool operator==(const TopologyFile&) const = default;
};
inline constexpr std::string_view kTopologyFile = "topology";
// The member list before the change of the same epoch, while a join window is open.
inline constexpr std::string_view kPreviousTopologyFile = "topology.previous";
// Nothing when the text is unusable (see the reader's rules in node.cc).
std::optional<TopologyFile> parse_topology(std::string_view text);
// Nothing for a missing, unreadable or unusable file; a leftover <name>.tmp is ignored.
std::optional<TopologyFile> read_topology(const std::filesystem::path& data_dir,
                                          std::string_view name = kTopologyFile);
// <name>.tmp, fsync, rename over <name>, fsync of the directory.
std::expected<void, std::string> write_topology(const std::filesystem::path& data_dir,
                                                const TopologyFile& file,
                                                std::string_view name = kTopologyFile);

// An empty file beside the topology file while a member without one resyncs, so that a restart
// before the resync ends resumes it.
inline constexpr std::string_view kResyncMarkerFile = "resync.pending";
bool has_resync_marker(const std::filesystem::path& data_dir);
// Created, flushed and its directory flushed; false when that failed.
bool set_resync_marker(const std::filesystem::path& data_dir);
void clear_resync_marker(const std::filesystem::path& data_dir);

// Concurrent bulk requests this node serves: 2 when the count is unknown, 1 below 2 processors,
// half the count below 8, 4 from 8.
std::uint64_t bulk_permits(std::optional<unsigned> cpus);
// Processors this process may run on (its affinity mask), nothing when it cannot be read.
std::optional<unsigned> available_cpus();

using host::memory_breakdown_text;

// A random delay below 2^(min(attempt, 7) + 1) ms between compare-and-set attempts.
std::chrono::milliseconds cas_backoff(std::uint32_t attempt);

// Every ASCII letter and digit kept, any other character (not byte) becomes "_".
std::string sanitize_node_id(std::string_view id);

// The parts of a stored table name after its database separator (U+001F), or all of it.
std::string_view bare_table_name(std::string_view table);

// Labels in their given order, "__field__" left out: name, 0x00, value, 0x00 for each.
std::string ts_placement_key(const std::vector<std::pair<std::string, std::string>>& labels);

struct TablePlacement {
  struct DefaultRing {
    bool operator==(const DefaultRing&) const = default;
  };
  struct TableRing {
    std::uint32_t replication_factor = 0;
    bool operator==(const TableRing&) const = default;
  };
  struct Pinned {
    std::vector<NodeId> nodes;
    bool operator==(const Pinned&) const = default;
  };
  std::variant<DefaultRing, TableRing, Pinned> v;
  bool operator==(const TablePlacement&) const = default;

  // Pinned for a non-empty list, else TableRing for a set factor, else DefaultRing.
  static TablePlacement from(const kvoril_engine::exec::PlacementPair& record);
};

// The part of a row's encoded key that places it: a global index entry's value, the first
// `distribute_cols` key components, or the whole key.
std::span<const std::uint8_t> placement_key(std::string_view table, std::uint64_t distribute_cols,
                                           std::span<const std::uint8_t> key);

struct FullPlacement {
  TablePlacement current;
  std::optional<TablePlacement> previous;
  std::uint64_t distribute_cols = 0;
  bool operator==(const FullPlacement&) const = default;
};

// The node's background threads after the deferred-maintenance apply loop, in start order.
enum class NodeThread : std::uint8_t { MaintenanceWorker, HintDrainRetry, Guard, BgDelivery };
inline constexpr std::size_t kNodeThreadCount = 4;

class Node;
struct GatherSink;  // read/gather.h
// Starts one thread for a node; the thread must hold only the weak reference it is given.
using ThreadStarter = std::function<std::thread(std::weak_ptr<Node>)>;
// Installed by the thread's owner before the first node is built; the first one set stays.
void set_thread_starter(NodeThread which, ThreadStarter starter);

using replica::BulkGateState;

using repair::AeControl;

// The resync detector's rule: a peer holding at least this much, and more than twice the local
// data, puts this node into the resyncing state.
inline constexpr std::uint64_t kResyncMinPeerBytes = std::uint64_t{32} << 20;
inline constexpr std::chrono::seconds kResyncCheckEvery{10};
bool resync_warranted(std::uint64_t largest_peer_bytes, std::uint64_t local_bytes);
// A member that started without a topology file while its peers list it in their ring was
// wiped: it resyncs from the peers that kept their topology file since before it started, this
// much before at least, so that clocks a little apart cannot make a peer that settled after the
// start (a cluster being born) look older.
inline constexpr std::uint64_t kSettledBeforeStartMs = 2000;
// The detector's pace while such a member has not yet heard from any peer.
inline constexpr std::chrono::seconds kRejoinCheckEvery{1};
// Whether a peer is a source for a member that started at `start_ms` without a topology file:
// it lists the member in its ring and kept its own topology file from before that start.
bool rejoin_source(bool lists_member, std::uint64_t peer_topology_since_ms, std::uint64_t start_ms);
// A peer's name in the resync log line and sources: its id up to its last ":".
std::string resync_source_name(std::string_view member_id);

// A table a repair pass verified against every peer: while it keeps changing, later passes with
// the same peers skip it for a few passes.
struct HotVerify {
  std::vector<NodeId> peers;  // sorted
  std::uint64_t verified_pass = 0;
  kvoril_engine::exec::repair::RepairVersion version;
};

class Node : public internode::InternodeHost, public std::enable_shared_from_this<Node> {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using ReadGuard = base::ReadGuard<std::unique_ptr<Database>>;
  using WriteGuard = base::WriteGuard<std::unique_ptr<Database>>;
  template <class T>
  using EResult = std::expected<T, kvoril_engine::EngineError>;
  using Bytes = std::vector<std::uint8_t>;
  using BatchRow = Database::BatchRow;

  // Builds the node around `db` (see node.cc for the steps). The only refusal, shown after
  // "kvoril: ": two members whose ids have the same file-name form.
  static std::expected<std::shared_ptr<Node>, std::string> create(std::unique_ptr<Database> db,
                                                                  NodeConfig config);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Wakes the node's threads and joins them; later calls do nothing.
  void shutdown();
  bool is_stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Sleeps up to `d` unless shutdown comes first; false once the node is stopping.
  bool wait_running(std::chrono::milliseconds d);

  // Opens the internode port; the error ends the server's start.
  transport::IoResult<void> serve_internode();

  const NodeId& id() const { return id_; }
  const NodeConfig& config() const { return config_; }
  DatabaseLock& db() { return db_; }
  base::RwLock<Topology>& topo() { return topo_; }
  internode::Pool& pool() { return pool_; }

  std::optional<std::filesystem::path> data_dir();
  // Nothing when the local lock is poisoned or busy for longer than the bounded wait.
  std::optional<kvoril_engine::exec::DbStats> db_stats(bool details);
  // The read side of the local lock within `bound` (1.5 s unless given; tried every 25 ms);
  // nothing when it stays busy or is poisoned.
  std::optional<ReadGuard> local_read_bounded(
      std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // The write side the same way, 500 ms unless given.
  std::optional<WriteGuard> local_write_bounded(
      std::chrono::milliseconds bound = std::chrono::milliseconds(500));
  // The on-disk data size from the statistics, kept in cached_data_bytes; nothing when the
  // bounded read gives nothing.
  std::optional<std::uint64_t> local_data_bytes_fresh();

  // ---- Resync (resync.cc) ----
  // 1 when not resyncing; else the high-water local data volume (table files and logs) over the
  // target (the largest peer size in the host cache, kept once known), at most 1; 0 while no
  // target is known.
  double resync_progress();
  // The resync sources joined with ", ", empty when not resyncing.
  std::string resync_source();
  // "<host>:<client port>" of every member known to be resyncing, this one included; sorted,
  // without duplicates. The host of a member id is the part before its last ":".
  std::vector<std::string> resyncing_client_endpoints(std::uint16_t client_port);
  // One cycle of the resync detector: ends a resync once a complete repair pass has run (and
  // then gives a member without a topology file one), or starts one: on a member that started
  // without a topology file, once, when the first peers answer and some of them are rejoin
  // sources; on any member when some peer holds at least 32 MiB and more than twice its data.
  void resync_detect_once(const host::LogLine& log);
  // The detector thread: a cycle at once, then every 10 s (every second while a member without
  // a topology file waits for its first answer) until shutdown.
  void run_resync_detector();
  // Called once the topology file is on disk: from then on this member is settled.
  void note_topology_written();
  // Writes the topology file (the installed epoch and members) when there is none yet.
  void settle_topology();
  std::uint64_t current_epoch();
  // Peers plus this node, which always counts.
  std::size_t member_count();
  std::optional<std::string> peer_addr(const NodeId& id);

  // ---- Member queries, each a fresh copy taken under the read side of the "topo lock" ----
  std::vector<NodeId> member_ids();
  MemberList members_snapshot();
  std::vector<std::string> peer_addrs();
  std::vector<std::string> peer_internode_addrs() { return peer_addrs(); }
  MemberList peers_with_ids();
  MemberList peer_addrs_with_ids() { return peers_with_ids(); }

  // ---- Placement; read-only, no I/O, never fails ----
  FullPlacement table_placement_full(std::string_view table);
  std::uint64_t distribute_cols(std::string_view table);
  std::vector<NodeId> placed_replicas(const TablePlacement& placement,
                                      std::span<const std::uint8_t> key);
  std::vector<NodeId> replicas_for_rf(std::span<const std::uint8_t> key, std::size_t rf);
  std::vector<NodeId> effective_replicas(std::string_view table, std::span<const std::uint8_t> key);
  // The same over a placement already read (table_placement_full or placement_in).
  std::vector<NodeId> effective_replicas_in(const FullPlacement& placement, std::string_view table,
                                            std::span<const std::uint8_t> key);
  bool holds_full_table(std::string_view table);
  // The same over a placement already read (placement_in, under the caller's hold of the local
  // lock) and a member count taken before that hold, so that no second hold is needed.
  bool holds_full_placement(const FullPlacement& placement, std::size_t members);
  static FullPlacement placement_in(const Database& db, std::string_view table);
  bool table_is_full_copy(std::string_view table);

  // The memory detail of the guard's pressure lines, from the cgroup and the allocator hook.
  std::string memory_breakdown() const;

  // ---- Hints (replication/hints.cc, hint_replay.cc) ----
  // Records one missed write for one peer: its memory queue, past the cap its hint log; a hint
  // that cannot be kept is dropped (anti-entropy repair covers it).
  void store_hint(const NodeId& peer, std::string_view table, std::span<const std::uint8_t> key,
                  const replication::WriteOp& op, Hlc hlc);
  // store_hint for every item, in order.
  void hint_batch(const NodeId& peer, std::string_view table,
                  std::span<const replication::BatchWrite> items);
  // Appends one record to the peer's hint log; true only when the whole record was written. A
  // new record is counted among the peer's disk hints; a `put_back` one (from a drain) already is.
  bool spill_hint_to_disk(const NodeId& peer, std::string_view table,
                          std::span<const std::uint8_t> key, const replication::WriteOp& op,
                          Hlc hlc, bool put_back = false);
  // Hint log records of the peer's log (and its drain file) not yet delivered.
  std::uint64_t disk_hints_for(const NodeId& peer);
  // `n` records of the peer's log delivered or dropped.
  void disk_hints_gone(const NodeId& peer, std::uint64_t n);
  // <data dir>/hints/<sanitized id>.hintlog; nothing without a hints directory.
  std::optional<std::filesystem::path> hint_log_path(const NodeId& peer);
  // <data dir>/hints, created (0700) on every call; nothing without a data directory or when it
  // cannot be created.
  std::optional<std::filesystem::path> hint_dir();
  bool hints_pending();
  // Whether hint logs (*.hintlog) wait under <data dir>/hints; drain files do not count.
  bool has_disk_hints();
  // Queues the samples a replica did not accept; dropped past kTsHintCap queued for the peer.
  void queue_ts_hint(const NodeId& peer, std::string_view table,
                     std::vector<internode::Sample> samples);
  // Delivers what it can of the memory queues, the time-series queues and the hint logs, and
  // keeps the rest; the count of writes and samples delivered.
  std::uint64_t flush_hints();
  // Both limits at once, as the live configuration changes either.
  void set_hint_limits(std::uint64_t max_age_secs, std::uint64_t max_disk_mb);
  // Syncs the logs appended to since their last sync; with `only_if_due`, only when the last
  // group sync is kHintSyncEvery old.
  void sync_hint_logs(bool only_if_due);

  // ---- Replica-side writes (replica/apply.cc) ----
  // One received write, rows only; its index upkeep goes to the apply loop. `document` none is a
  // deletion.
  // `newer`, when given, receives the stored version the write did not beat (see replicate).
  EResult<void> apply_write_local(std::string_view table, const Bytes& key,
                                  const std::optional<Bytes>& document, Hlc stamp,
                                  std::optional<Hlc>* newer = nullptr);
  // The items newer than the stored versions, in chunks of 64, with one sync at the end;
  // `newer` receives the newest stored version of the stale items.
  EResult<void> apply_batch_local(std::string_view table, const std::vector<BatchRow>& items,
                                  std::optional<Hlc>* newer = nullptr);
  // One chunk, rows only; the caller syncs the commit.
  EResult<std::optional<kvoril_storage::engine::PendingCommit>> apply_batch_buffered(
      std::string_view table, const std::vector<BatchRow>& items);
  EResult<void> enqueue_maintenance(kvoril_engine::exec::MaintTask task);
  // Tasks queued or being applied by the deferred-maintenance apply loop.
  std::uint64_t maint_backlog() const;
  kvoril_engine::exec::MaintenanceApplier& maintenance_applier() { return *applier_; }
  replica::BulkGate bulk_gate_for(replica::BulkGate::Clock clock = {}) {
    return replica::BulkGate(bulk_gate, bulk_gate_cv, std::move(clock));
  }
  // The catalog as DDL entries, under the read side of the local lock waited for without bound.
  // A joiner is sent the admission form, which carries every table's placement.
  EResult<std::vector<kvoril_engine::exec::SchemaEntry>> schema_sync(
      kvoril_engine::exec::TableDdlForm tables = kvoril_engine::exec::TableDdlForm::kReplay);
  // Set once by the MQTT broker; a later install is dropped.
  void set_mqtt_handler(std::function<void(Bytes)> handler);
  std::function<void(Bytes)> mqtt_handler();

  // ---- InternodeHost ----
  const transport::Authenticator& authenticator() const override { return *config_.auth; }
  std::string internode_addr() const override { return config_.address; }
  bool seed_contact_enabled() const override { return config_.start_services; }
  std::uint64_t anti_entropy_interval_secs() const override {
    return config_.anti_entropy_interval_secs;
  }
  internode::Response apply_local(const internode::Request& request,
                                  transport::PeerRole role) override;
  void run_service(internode::ServiceThread which) override;
  std::optional<internode::ClockStamp> clock_stamp() override;
  void observe_clock(const internode::ClockStamp& theirs) override;

  // ---- The peers' clocks (clock.cc) ----
  // The trailer of a peer's answer, with this member's wall ms when it asked and when it heard.
  void note_clock_sample(const std::string& addr, const internode::ClockStamp& theirs,
                         std::uint64_t sent_ms, std::uint64_t received_ms);
  // By peer address: the peer's wall clock minus this member's, from the lowest round trip of
  // the last 10 s; peers that did not answer within it are absent.
  std::map<std::string, std::int64_t> clock_offsets();
  // "clock offset … exceeds 500 ms …" while the offset to more than half of the peers that
  // answered lately is above 500 ms: writes and DDL are not coordinated here then.
  std::optional<kvoril_engine::EngineError> clock_refusal();
  // Pings every peer every 3 s, so that each offset stays measured. A peer answering again
  // after a silence, or one a schema change did not reach, has its schema synced with this
  // member's at once: otherwise a member cut off during a DROP and CREATE serves the dropped
  // rows until the next repair pass.
  void run_clock_probe();
  // A peer that did not acknowledge a schema change.
  void note_schema_behind(const std::string& addr);

  // Told the guard flags after every guard-loop cycle; the first sink installed stays.
  void set_pressure_sink(std::function<void(bool shedding, bool blocking)> sink);
  void report_pressure(bool shedding, bool blocking);

  // ---- Statistics (stats.cc) ----
  ClusterCounters counters;
  // In-memory hints per peer: queued, or taken by a replay and not yet delivered.
  std::map<NodeId, std::uint64_t> hint_queue_lengths();
  ClusterStats stats();
  // Ring and configured peers sorted by id; `probe` asks them all for their status at once
  // (800 ms a step), sharing the probes of status calls made together, with no lock held.
  std::vector<PeerStat> peer_stats(bool probe);
  // The members the operator configured: the seeds, as completed membership changes left them.
  MemberList configured_members();
  using HostRow = std::pair<NodeId, std::optional<host::HostStats>>;
  // This node first, then the other members in member-list order; a peer that missed a probe is
  // served from the host cache for 120 s.
  std::vector<HostRow> cluster_host_stats();
  std::vector<HostRow> cluster_host_stats_at(Instant now);
  // Per member addressed, in member-list order: the kills absorbed, or the failure text.
  using OomResetRow = std::pair<NodeId, std::variant<std::uint64_t, std::string>>;
  std::expected<std::vector<OomResetRow>, std::string> reset_oom_counters(
      std::optional<std::string_view> only);

 private:
  // Declared before the references bound to them.
  std::unique_ptr<host::MemoryGuard> own_memory_guard_;
  std::unique_ptr<host::DiskGuard> own_disk_guard_;

 public:
  // ---- State other parts of the cluster layer work on ----
  host::MemoryGuard& memory_guard;
  host::DiskGuard& disk_guard;
  // Hint log records not yet delivered, all logs: what keeps replays coming; 1 for logs of an
  // earlier run that hold no whole record.
  std::atomic<std::uint64_t> disk_hints{0};
  std::atomic<std::uint64_t> hints_stored{0};
  std::atomic<std::uint64_t> hints_replayed{0};
  std::atomic<std::uint64_t> hints_expired{0};
  // Damaged stretches of hint logs a replay stepped over, and failed syncs of hint logs.
  std::atomic<std::uint64_t> hints_corrupt{0};
  std::atomic<std::uint64_t> hint_sync_failures{0};
  base::Mutex<replication::HintQueues> hints{"hints lock"};
  // Memory hints a replay took out of `hints` and has neither delivered nor put back, per peer;
  // taken only inside "hints lock" or alone.
  base::Mutex<std::map<NodeId, std::uint64_t>> hints_in_flight{"hints in flight lock"};
  // Hint log records per sanitized id, kept up by every spill, delivery and recount; taken
  // only inside "hint spill lock" or alone.
  base::Mutex<std::map<std::string, std::uint64_t>> disk_hints_by_log{"disk hint count lock"};
  base::Mutex<replication::TsHintQueues> ts_hints{"ts hints lock"};
  base::Mutex<replication::HintSpill> hint_spill{"hint spill lock"};
  base::Mutex<BulkGateState> bulk_gate{"bulk gate lock"};
  base::Condvar bulk_gate_cv;
  std::atomic<std::uint8_t> repair_running{0};
  std::atomic<bool> full_sweep_requested{false};
  // A placement-change repair waits for the repair slot; no second one is started meanwhile.
  std::atomic<bool> placement_repair_waiting{false};
  // Written by every repair pass that succeeds: whether it finished with every peer answering.
  std::atomic<bool> last_repair_complete{false};
  // Set by a pass begun while resyncing that finished with every peer answering, comparing
  // everything written before it began: what ends the resync. Cleared when one starts.
  std::atomic<bool> resync_pass_done{false};
  std::atomic<std::uint64_t> selfcheck_cursor{0};
  base::Mutex<std::map<std::string, HotVerify>> hot_verify{"hot verify lock"};
  std::uint64_t scan_row_budget = 0;
  std::uint64_t scan_byte_budget = 0;
  std::uint64_t statement_timeout_secs = 0;
  // Copies of the configuration (0: never age out, no cap), read without a lock.
  std::atomic<std::uint64_t> hint_max_age_secs{0};
  std::atomic<std::uint64_t> hint_max_disk_mb{0};
  // The largest peer data size when the resync was detected (0: not known yet), and the
  // high-water local data volume since.
  std::atomic<std::uint64_t> resync_target_bytes{0};
  std::atomic<std::uint64_t> resync_progress_bytes{0};
  // Wall ms of this process's start; the wall ms since which this member has kept a topology
  // file (its start when it found one, else when it first wrote one; 0 while it has none).
  std::uint64_t start_wall_ms = 0;
  std::atomic<std::uint64_t> topology_since_ms{0};
  // Set at start on a member without a topology file until the detector has decided, from the
  // first peers that answered, whether it was wiped; cleared unheard once it is admitted by a
  // membership change or completes a repair pass.
  std::atomic<bool> rejoin_undecided{false};
  std::atomic<std::uint64_t> cached_data_bytes{0};
  std::atomic<std::uint64_t> repair_passes{0};
  std::atomic<std::uint64_t> write_high_water_ms{0};
  std::atomic<std::uint64_t> movement_batch_rows{1024};
  std::atomic<std::uint64_t> bootstrap_duty_pct{50};
  std::atomic<std::uint64_t> movement_pause_ms{0};
  AeControl ae;
  std::atomic<bool> repairing{false};
  std::atomic<bool> resyncing{false};
  std::atomic<bool> repair_pass_flag{true};
  std::atomic<bool> flush_queued{false};
  base::Mutex<std::vector<std::string>> resync_sources{"resync sources"};
  base::Mutex<std::vector<std::string>> gidx_backfill_queue{"gidx backfill lock"};
  base::Mutex<Instant> next_placement_check{"placement check lock"};
  std::mutex membership_lock;
  // Set while this member drains its rows to the survivors of its removal.
  std::atomic<bool> draining{false};
  // Set once this member's own drain succeeded; cleared when a membership lists it again. Out of
  // the ring with this set, the member was removed and its process has nothing left to do.
  std::atomic<bool> has_drained_out{false};
  kvoril_storage::hlc::HlcClock hlc;
  // Newest acknowledged write stamp per peer.
  base::Mutex<std::map<NodeId, Hlc>> acked{"acked lock"};
  // Peers' host samples: (sample, when received, whether the peer is still answering).
  base::Mutex<std::map<NodeId, std::tuple<host::HostStats, Instant, bool>>> host_cache{
      "host cache lock"};
  // Per table: repair-pass baselines of placement transitions, (peer, passes).
  base::Mutex<std::map<std::string, std::vector<std::pair<NodeId, std::uint64_t>>>> movement_marks{
      "movement marks lock"};
  // Per table: ((newest stamp, row count), bucket digests).
  base::Mutex<
      std::map<std::string, std::pair<std::pair<Hlc, std::uint64_t>, std::vector<std::uint64_t>>>>
      digest_cache{"digest cache lock"};
  base::Mutex<std::map<std::string, Instant>> digest_cooldown{"digest cooldown lock"};

  // ---- Replicated writes (replication/replicate.cc) ----
  // One key write at a consistency byte (3: the node's default write level): applied here when
  // this node is a replica, sent to as many peers as the level needs, the rest delivered in the
  // background and every miss hinted. A missed quorum may still have been applied.
  // `newer`, when given, receives the newest version a replica (this node included) already
  // held that the write did not beat: one as new as the write or newer, the same write resent
  // aside.
  EResult<void> replicate(std::string_view table, const Bytes& key,
                          const replication::WriteOp& op, Hlc hlc, std::uint8_t consistency,
                          std::optional<Hlc>* newer = nullptr);
  // A row write stamped `start` (its statement's): when a replica held a version at least as
  // new and stamped no later than start + kRestampWindowMs, the write is stamped just above it
  // and replicated again at the same level, at most kRestampRounds rounds in all, so that an
  // acknowledged write never loses to an earlier one through a slow clock. A version stamped
  // later than that came after the write (the write was held, by a slow read or replica), and
  // the write stays at its stamp, superseded. `written` receives the stamp it ended with.
  EResult<void> replicate_restamped(std::string_view table, const Bytes& key,
                                    const replication::WriteOp& op, Hlc start,
                                    std::uint8_t consistency, Hlc* written = nullptr);
  // Puts and deletions (BatchRow::put false) of many keys of one table, grouped by replica list,
  // one request per replica and group. `newer` as for replicate, over every row.
  EResult<void> replicate_batch(std::string_view table, const std::vector<BatchRow>& rows,
                                std::uint8_t consistency, std::optional<Hlc>* newer = nullptr);
  // Whether the peer acknowledged, or the transport error.
  transport::IoResult<bool> send_write(const std::string& address, std::string_view table,
                                       const Bytes& key, const replication::WriteOp& op, Hlc hlc,
                                       std::optional<Hlc>* newer = nullptr);
  // True only when the peer applied every item; never an error. A peer that does not know batch
  // requests gets the items one by one.
  bool send_batch(const std::string& address, std::string_view table,
                  const std::vector<replication::BatchWrite>& items,
                  std::optional<Hlc>* newer = nullptr);
  // Raises the peer's newest acknowledged stamp.
  void note_acked(const NodeId& peer, Hlc hlc);
  // Queues on the delivery channel without waiting; the task back when it is full or closed.
  std::expected<void, replication::BgTask> try_queue(replication::BgTask task);
  // Taken once, by the delivery worker.
  std::optional<base::Receiver<replication::BgTask>> take_bg_receiver();

  // ---- Point reads (read/point_get.cc) ----
  using PointRows = std::vector<std::pair<Bytes, kvoril_types::value::Document>>;
  // The newest version of one key from its replicas at a consistency byte (3: the node's
  // default read level), repaired onto the replicas that answered an older one before it is
  // returned; empty for no row, a deletion or an expired row. With `stamp`, a returned row's
  // stamp is put there.
  EResult<PointRows> point_get(std::string_view table, const Bytes& key, std::uint8_t consistency,
                               Hlc* stamp = nullptr);
  // Drops the hidden fields and puts back the out-of-line fields the manifest lists (only those
  // in `wanted`, when given), each read with point_get at `level`.
  EResult<void> toast_resolve_cluster(std::string_view table, const Bytes& key,
                                      kvoril_types::value::Document& doc,
                                      const std::set<std::string>* wanted, std::uint8_t level);
  // The table's time-to-live; none when unknown, unset or the local lock is poisoned.
  std::optional<std::uint64_t> table_ttl_ms(std::string_view table);
  // The table's incarnation: versions stamped below it, which a member that missed a DROP may
  // still hold, are neither returned nor copied. (0, 0) when unknown or the lock is poisoned.
  Hlc table_incarnation(std::string_view table);

  // ---- Whole-table gather (read/gather.cc) ----
  // Every member that may hold the table (or the key range the candidate keys or the filter's
  // primary-key prefix give) read in pages, merged by last writer wins, and each surviving row
  // filtered, projected and handed to the sink. The rows are returned for a Collect sink (cut to
  // its limit), none for the others. The quorum is judged once every row has gone to the sink,
  // so a Count, Distinct or Fold sink may have taken rows when the quorum error is returned.
  EResult<PointRows> cluster_scan_collect(std::string_view table, std::uint8_t consistency,
                                          const std::set<Bytes>* candidates,
                                          const kvoril_sql::ast::Expr* filter,
                                          const GatherSink& sink,
                                          const std::set<std::string>* projection);
  // The primary-key column paths; none when the table is unknown or the local lock is poisoned.
  std::optional<std::vector<std::string>> table_primary_key(std::string_view table);

  // ---- Candidate fetch (exec/coord_gathered.cc) ----
  // The rows of a known key set: up to 256 keys one point read each in ascending key order
  // (each counted on the scan meter first, the projection unused), more through one gather
  // restricted to them. No filter is applied; callers filter what they get.
  EResult<PointRows> resolve_candidates(std::string_view table, std::set<Bytes> keys,
                                        std::uint8_t consistency,
                                        const std::set<std::string>* projection);
  // The same rows that satisfy the filter (NULL counts as false), each handed to `callback`.
  EResult<void> resolve_candidates_fold(
      std::string_view table, std::set<Bytes> keys, std::uint8_t consistency,
      const kvoril_sql::ast::Expr* filter, const std::set<std::string>* projection,
      const std::function<EResult<void>(const Bytes&, kvoril_types::value::Document)>& callback);

  // ---- Secondary-index and filtered reads (read/index_read.cc) ----
  // A union of primary keys from every member; `complete` only when each of them answered.
  struct CandidateKeys {
    std::set<Bytes> keys;
    bool complete = false;
  };
  using RowFoldFn = std::function<EResult<void>(const Bytes&, kvoril_types::value::Document)>;
  // The keys this node's index holds in the range, and those every peer's holds: a local scan
  // error ends it before any peer is asked; a peer that gives no keys makes the union
  // incomplete (counted in index_union_incomplete) and its keys are dropped.
  EResult<CandidateKeys> index_candidate_keys(std::string_view index,
                                              const std::optional<Bytes>& lower,
                                              const std::optional<Bytes>& upper);
  // The rows of the index range's candidates, unfiltered; none when the union was incomplete.
  EResult<std::optional<PointRows>> index_lookup(std::string_view table, std::string_view index,
                                                 const std::optional<Bytes>& lower,
                                                 const std::optional<Bytes>& upper,
                                                 std::uint8_t consistency);
  // Every member evaluates the filter on its own rows and names the keys that match; the rows
  // of those keys, unfiltered, or none when a member did not answer or, asking no one, when the
  // filter cannot travel to the members.
  EResult<std::optional<PointRows>> filtered_lookup(std::string_view table,
                                                    const kvoril_sql::ast::Expr& filter,
                                                    std::uint8_t consistency,
                                                    const std::set<std::string>* projection);
  // The same keys' rows that satisfy the filter handed to `callback`; false (nothing folded)
  // when a member did not answer.
  EResult<bool> filtered_lookup_fold(std::string_view table, const kvoril_sql::ast::Expr& filter,
                                     std::uint8_t consistency,
                                     const std::set<std::string>* projection,
                                     const RowFoldFn& callback);

  // ---- Full-text and vector search across members (search/) ----
  using ScoredRows = std::vector<kvoril_engine::exec::ScoredRow>;
  using AggRows = std::vector<kvoril_fts::AggRow>;
  // Every member's hits for the query (this node's first, its index committed when dirty),
  // best score per key, resolved best first with point reads at `consistency`, filtered and
  // highlighted until the limit is met. A member that gives no hits is counted in
  // search_shard_missing and left out.
  EResult<ScoredRows> search(std::string_view table, const kvoril_engine::exec::SearchQuery& query,
                             std::optional<std::uint64_t> limit, const kvoril_sql::ast::Expr* filter,
                             const std::vector<kvoril_engine::exec::HighlightRequest>& highlights,
                             std::uint8_t consistency);
  // EXPLAIN SCORE of one row, asked of the row's replicas in order (this node when it is one).
  EResult<std::optional<std::string>> search_explain(std::string_view table,
                                                     const kvoril_sql::ast::Expr& filter,
                                                     const kvoril_types::value::Value& key);
  // The local index's fields; nothing when there is none or the local lock is poisoned.
  std::optional<std::vector<std::pair<std::string, std::string>>> search_index_fields(
      std::string_view table);
  // The k nearest rows through the named index on every member, nearest first; quantized
  // indexes gather four times the candidates and are re-scored exactly from the rows.
  EResult<ScoredRows> vector_search(std::string_view index, const std::vector<float>& query,
                                    std::uint64_t k, const kvoril_sql::ast::Expr* filter,
                                    std::uint8_t consistency);
  // This node's share of a sharded sorted search or aggregation: the rows of the ring arcs it is
  // primary for; none (not served) for DISTRIBUTE BY tables, another epoch than `epoch`, a
  // resharding or no primary arcs.
  EResult<std::optional<ScoredRows>> search_sorted_shard(
      std::string_view table, const kvoril_engine::exec::SearchQuery& query,
      const kvoril_fts::SortSpec& sort, std::uint64_t limit,
      const std::vector<kvoril_engine::exec::HighlightRequest>& highlights, std::uint64_t epoch);
  EResult<std::optional<AggRows>> search_agg_shard(std::string_view table,
                                                   const kvoril_engine::exec::SearchQuery& query,
                                                   const kvoril_fts::AggRequest& request,
                                                   std::uint64_t epoch);
  // The primary arcs of this node at `epoch`; none when the shard gate refuses.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> shard_arcs(
      std::string_view table, std::uint64_t epoch);

  // ---- Global indexes (read/global_index_read.cc) ----
  // The rows whose entries lie in the probe ranges (inclusive start, exclusive end), read from
  // as many replicas of each probed value as the level needs, unfiltered; none when a probe
  // lacks answers, a replica's answer fills the read limit or more than 10,000 keys are found.
  EResult<std::optional<PointRows>> global_index_lookup(
      std::string_view table, std::string_view index,
      const std::vector<std::pair<Bytes, Bytes>>& probes, std::uint8_t consistency);
  // Checks the index against its table on the rows and entries whose first replica this node
  // is: missing entries written back, stale and malformed ones deleted. The count of entries
  // healed; it never fails.
  std::uint64_t gidx_verify_sharded(std::string_view index);

  // ---- Paxos acceptor state (paxos/state.cc) ----
  static Bytes paxos_state_key(std::string_view table, std::span<const std::uint8_t> key) {
    return node::paxos_state_key(table, key);
  }
  // Opened on first use; nullptr while the store is unavailable (for the life of the process).
  PaxosStore* paxos_store() { return paxos_cell_.get(data_dir()); }

  // The acceptor operations (paxos/acceptor.cc): a PaxosPromise or PaxosAccepted, or an Err
  // ("paxos state unavailable", "paxos state corrupt", "paxos state write failed", "busy: …",
  // "paxos read: …").
  internode::Response paxos_prepare_local(std::string_view table, const Bytes& key, Hlc ballot,
                                          const std::string& proposer);
  internode::Response paxos_propose_local(std::string_view table, const Bytes& key, Hlc ballot,
                                          const std::string& proposer, Hlc value_stamp,
                                          const Bytes& value);

  // ---- Compare-and-set (paxos/cas.cc) ----
  // Called with the current row (none when missing or deleted), once per attempt: a new row,
  // none for "no change", or an error that ends the call.
  using CasUpdate = std::function<EResult<std::optional<kvoril_types::value::Document>>(
      const std::optional<kvoril_types::value::Document>&)>;
  // Whether the update was applied; a "CAS outcome unknown: …" cluster error when an own value
  // may still be committed later.
  EResult<bool> cas_update_row(std::string_view table, const Bytes& key, const CasUpdate& update,
                               std::uint8_t consistency);
  // The table's global indexes with their columns, read under the local lock.
  EResult<kvoril_engine::exec::IndexList> global_indexes_of(std::string_view table);
  // The global-index entry changes of one row change from `old` to `fresh` (none: no row),
  // replicated at `consistency`: per index its removed entries, then its added ones, each with
  // its own stamp from `stamp`. The first error ends it; nothing is rolled back
  // (exec/coord_write.cc).
  EResult<void> write_global_entries(const kvoril_engine::exec::IndexList& indexes,
                                     const Bytes& key,
                                     const std::optional<kvoril_types::value::Document>& old,
                                     const std::optional<kvoril_types::value::Document>& fresh,
                                     std::uint8_t consistency,
                                     const std::function<Hlc()>& stamp);

  // ---- SQL on the cluster (exec/executor.cc, exec/ddl_broadcast.cc, exec/bridges.cc) ----
  // One parsed statement of a session in `database` at a consistency byte (3: the node's
  // defaults); `sql` is the text as the client sent it. `txn` is the connection's slot, none for
  // stateless surfaces. Privileges and the read-only setting are the caller's.
  EResult<kvoril_engine::result::SessionEffect> execute_session_parsed_txn(
      std::string_view database, std::string_view sql, kvoril_sql::ast::Statement statement,
      std::uint8_t consistency, exec::ClusterTxn* txn);
  // One statement of an open atomic partition transaction, its writes buffered in `buf`.
  EResult<kvoril_engine::result::SessionEffect> execute_in_txn(
      std::string_view database, kvoril_sql::ast::Statement statement, std::uint8_t consistency,
      txn::TxnBuf& buf);
  // Runs one DDL text here under a fresh stamp, then on every peer with the same stamp; fails
  // unless a majority of the members applied it (where it ran, it stays applied).
  EResult<void> broadcast_ddl(std::string_view database, std::string_view sql);
  // Users and grants as the local Database has them; a poisoned local lock answers none, false
  // or empty.
  std::optional<kvoril_auth::scram::ScramCredential> auth_user(std::string_view user);
  bool has_privilege(std::string_view role, kvoril_auth::rbac::Privilege privilege,
                     const kvoril_auth::rbac::Object& object);
  std::optional<std::string> external_user_role(std::string_view name);
  std::vector<std::string> mqtt_topic_filters(std::string_view role,
                                              kvoril_auth::rbac::Privilege privilege);
  // "CREATE USER <name> VERIFIER '<verifier>'" for a fresh salt: the text carries no password.
  // Fails only when the system gives no random bytes.
  static EResult<std::string> render_user_verifier_ddl(std::string_view user,
                                                       std::string_view password);
  // Forwards one MQTT payload to a peer; true only when it answered Ack within 500 ms.
  bool mqtt_send(const std::string& address, Bytes payload);
  // ---- end of SQL on the cluster ----

  // ---- Jobs, procedures and streams on the cluster (jobs/job_host.cc) ----
  // Whether a user (the job's definer) holds a privilege, by name, on a stored table.
  using JobAuthorizer = std::function<bool(std::string_view user, std::string_view privilege,
                                           std::string_view table)>;
  using JobOutcomes = std::vector<std::pair<std::string, kvoril_engine::job::Outcome>>;
  // Replaces the installed authorizer; a poisoned slot keeps what it holds.
  void set_job_authorizer(JobAuthorizer authorizer);
  // None before the server installs one, or when the slot is poisoned.
  std::shared_ptr<const JobAuthorizer> job_authorizer();
  // The scheduler thread: a pass at once, then the next when the earliest job is due (100 ms to
  // 5 s after the pass ends, sooner on CREATE JOB), until the node is dropped or stopped. It
  // holds the node only for the length of a pass.
  void spawn_job_scheduler();
  // One pass over every job of the catalog: (bare name, outcome) of each tick that returned.
  JobOutcomes job_tick_once();
  // The same at a given wall-clock time, logging through `log` (tests fix both).
  JobOutcomes job_tick_at(std::int64_t now_ms, const std::function<void(const std::string&)>& log);
  // The same, also setting `earliest_due` to the earliest next_run after now_ms that the ticks
  // left (none when no tick left one).
  JobOutcomes job_tick_at(std::int64_t now_ms, const std::function<void(const std::string&)>& log,
                          std::optional<std::int64_t>& earliest_due);
  // Whether the ring makes this node the first replica of the job's name (true on an empty ring).
  bool is_primary_for_job(std::string_view job);
  // A job's CALL text run in `database` through the coordinator at QUORUM.
  EResult<std::pair<kvoril_engine::result::QueryOutput, kvoril_engine::proc::RunEffects>>
  run_job_call(std::string_view database, std::string_view call_text,
               const kvoril_engine::job::RunContext& context);
  // Up to `limit` events of a change-stream log (stored name) in id order, after `after` when
  // given, read at ONE.
  EResult<std::vector<kvoril_types::value::Document>> stream_events_after(
      std::string_view log_table, std::optional<std::string_view> after, std::size_t limit);
  // The columns a streamed SELECT * of the table stands for, from this node's rows alone.
  EResult<std::vector<std::string>> wildcard_stream_columns(std::string_view table,
                                                            const kvoril_sql::ast::Expr* filter);

  // Clamped to 1..90 (0 becomes 1).
  void set_bootstrap_duty_pct(std::uint64_t pct);
  // The pacing fields from the cluster section; wakes the pacing wait.
  void set_anti_entropy_pacing(std::uint64_t base_secs, std::uint64_t max_secs, bool adaptive);

  // Set once; a later install is dropped.
  void set_maintenance_registry(std::shared_ptr<maint::MaintRegistry> registry);
  std::shared_ptr<maint::MaintRegistry> maintenance_registry();

  // ---- Background maintenance (node_maint.cc, maint_worker.cc) ----
  // A registered job, listed while the guard lives; nothing when no registry is installed.
  std::optional<maint::MaintGuard> maint_start(std::string_view kind);
  std::optional<maint::MaintGuard> maint_start(std::string_view kind, std::string_view detail);
  // The refresh ticker's ticks: the read side first, the write side only when there is work.
  EResult<void> search_refresh_tick();
  void vector_checkpoint_tick();
  // Before the shutdown flush: waits up to 20 s for the deferred-maintenance backlog, then
  // relieves memory under the write side tried for 10 s; false when the lock stayed busy.
  bool prepare_shutdown();
  // Wall-clock seconds at which the maintenance worker's last pass ended, 0 before the first.
  std::uint64_t last_maint_pass_secs() const {
    return last_maint_pass_secs_.load(std::memory_order_relaxed);
  }
  void set_last_maint_pass_secs(std::uint64_t secs) {
    last_maint_pass_secs_.store(secs, std::memory_order_relaxed);
  }

 private:
  Node(std::unique_ptr<Database> db, NodeConfig config, Topology topology);
  // Records the sources and target, sets the flag and logs the detection.
  void start_resync(std::vector<std::string> sources, std::uint64_t target,
                    const host::LogLine& log);
  // The once-only question of a member that started without its topology file; true when it
  // started a resync.
  bool detect_rejoin(const host::LogLine& log);
  // The peer's status, on a fresh connection of at most 800 ms a step.
  StatusProbes::Answer probe_status(const std::string& addr);

  NodeId id_;
  DatabaseLock db_;
  // Declared after the lock it applies under, so that it ends first.
  std::unique_ptr<kvoril_engine::exec::MaintenanceApplier> applier_;
  base::Mutex<std::function<void(Bytes)>> mqtt_handler_{"mqtt handler lock"};
  base::RwLock<Topology> topo_;
  internode::Pool pool_;
  StatusProbes status_probes_{[this](const std::string& addr) { return probe_status(addr); }};
  base::Mutex<std::shared_ptr<maint::MaintRegistry>> maint_registry_{"maint registry lock"};
  std::atomic<std::uint64_t> last_maint_pass_secs_{0};
  NodeConfig config_;
  base::Mutex<std::function<void(bool, bool)>> pressure_sink_{"pressure sink lock"};

  struct ClockSample {
    std::int64_t second = 0;  // steady clock
    std::uint64_t rtt_ms = 0;
    std::int64_t offset_ms = 0;
  };
  struct ClockSamples {
    std::map<std::string, std::deque<ClockSample>> peers;  // the best of each second
    std::optional<std::chrono::steady_clock::time_point> last_log;
  };
  void refresh_clock_refusal();
  base::Mutex<ClockSamples> clock_samples_{"clock offsets lock"};
  base::Mutex<std::set<std::string>> schema_behind_{"schema behind lock"};
  std::atomic<bool> clock_refusing_{false};
  base::Mutex<std::string> clock_refusal_text_{"clock refusal lock"};

  std::atomic<bool> stopping_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
  base::Mutex<std::vector<std::thread>> threads_{"node threads lock"};
  std::optional<base::Sender<replication::BgTask>> bg_tx_;
  PaxosCell paxos_cell_;
  base::Mutex<std::optional<base::Receiver<replication::BgTask>>> bg_rx_{"bg receiver lock"};
  base::Mutex<std::shared_ptr<const JobAuthorizer>> job_authorizer_{"job authorizer lock"};
};

// The version of the key `db` holds that a write (put or deletion, its value and stamp) does not
// beat, unless it is that same write: what a replica answers with its Ack.
std::optional<Hlc> held_unbeaten(const Database& db, std::string_view table,
                                 std::span<const std::uint8_t> key, bool put,
                                 std::span<const std::uint8_t> value, Hlc stamp);

}  // namespace kvoril_cluster::node
