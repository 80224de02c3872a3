// The repair pass of one member against every peer: schema pulled and pushed, every persistent
// table merged with every peer (recently verified busy tables deferred, a whole-table exchange
// for peers that cannot page), one digest self-check, and the global indexes healed. Also the
// repair slot, the cluster-wide sweep and the tombstone floor.

#include <algorithm>
#include <chrono>
#include <map>

#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_engine/exec/ddl/schema_sync.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/write/global_index.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::repair {
namespace {

namespace erepair = kvoril_engine::exec::repair;
namespace kx = kvoril_engine::exec;
using internode::Request;
using internode::Response;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counted against repair_passes, which run_repair_pass raises only after a success, so a failed
// pass does not use up one of the three.
constexpr std::uint64_t kHotPasses = 3;
// Rows moved for one table across all peers: 32 still let it count as verified, 33 drop its record
// so that the next pass compares it.
constexpr std::uint64_t kHotRowLimit = 33;
constexpr std::uint32_t kPeerTries = 3;
// Counts tables given up on, not single calls. With a peer that fails on four tables, the calls
// are 3 + 3 + 3 + 1 = 10, with 6 pauses between them.
constexpr std::uint32_t kPeerFailLimit = 3;
constexpr milliseconds kPeerRetryPause{10500};

EngineError pass_lock_poisoned() { return EngineError::cluster("local lock poisoned"); }

// Rounds down, so 59.9 s gives 59. A negative duration becomes 0 here, because the unsigned cast
// would turn it into a huge number.
std::uint64_t whole_secs(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A limit of 0 means no limit and gives false. Dividing before multiplying keeps a large limit
// from overflowing: 1000 / 100 * 75 = 750, and use must be above that.
bool above_three_quarters(const Node& node) {
  const std::uint64_t limit = node.memory_guard.limit.load();
  return limit != 0 && node.memory_guard.used.load() > limit / 100 * 75;
}

// ---- Schema ----

// One peer's schema entry, run here under its stamp when it is of the DDL group.
void apply_peer_entry(Node& node, const kx::SchemaEntry& entry) {
  // The text is parsed first to learn its kind. Text that does not parse, or an INSERT among the
  // peer's entries, is dropped here, so no row gets in by way of the schema.
  auto parsed = kvoril_sql::parser::parse(entry.ddl);
  if (!parsed || !dispatch::carries_ddl(parsed->kind())) return;
  auto guard = node.db().try_write();
  if (!guard) return;
  // Errors (an object that exists already, a stale stamp) are the usual outcome of a replay.
  (void)kx::apply_schema_entry(***guard, entry);
}

// Pulls from a peer and then pushes to it, one peer after another. A peer that fails to answer is
// not counted but is still sent this member's schema; a stop returns the count so far.
std::size_t schema_leg(Node& node, const node::MemberList& peers) {
  std::size_t read = 0;
  for (const auto& [id, addr] : peers) {
    if (node.is_stopping()) return read;
    if (auto answer = node.pool().call(addr, Request{Request::SchemaSync{}})) {
      if (const auto* schema = std::get_if<Response::Schema>(&answer->kind)) {
        ++read;
        for (std::size_t i = 0; i < schema->entries.size(); ++i) {
          const auto& [database, ddl, stamp] = schema->entries[i];
          // The incarnations are a list parallel to the entries and may be shorter; an entry past
          // its end gets a default Hlc rather than a read out of bounds.
          const Hlc incarnation = i < schema->incarnations.size() ? schema->incarnations[i] : Hlc{};
          apply_peer_entry(node, kx::SchemaEntry{database, ddl, stamp, incarnation});
        }
      }
    }
    // Read again for each peer, after its entries were applied, so a table just learned from the
    // first peer is already part of what the second one is sent.
    auto own = node.schema_sync();
    if (!own) continue;
    for (const auto& e : *own) {
      (void)node.pool().call(
          addr, Request{Request::Execute{e.database, e.ddl, e.stamp, {e.incarnation}}});
    }
  }
  return read;
}

// ---- Whole-table exchange ----

bool has_id(const std::vector<NodeId>& ids, const NodeId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Loads both copies of the table whole, compares them key by key and moves the winners in at most
// one batch each way. If either copy cannot be read it returns 0 before anything has moved.
std::uint64_t whole_table_exchange(Node& node, const std::string& table, const NodeId& peer_id,
                                   const std::string& peer_addr) {
  const node::FullPlacement placement = node.table_placement_full(table);
  std::vector<erepair::VersionedRow> mine;
  {
    // The rows are copied out and the lock is released at the end of this block, so a slow peer
    // does not keep the database locked during the call below.
    auto guard = node.db().try_read();
    if (!guard) return 0;
    auto rows = erepair::local_scan_versioned_with_tombstones(***guard, table);
    if (!rows) return 0;
    mine = std::move(*rows);
  }
  auto answer = node.pool().call(peer_addr, Request{Request::ScanVersioned{table}});
  if (!answer) return 0;
  const auto* scan = std::get_if<Response::Scan>(&answer->kind);
  if (scan == nullptr) return 0;

  // Both maps point into `mine` and into the rows inside `answer`, so neither may be changed or
  // released while the maps are in use. If a key came twice, the later row would stand for it.
  std::map<node::Node::Bytes, const erepair::VersionedRow*> local_by_key;
  for (const auto& r : mine) local_by_key[r.key] = &r;
  std::map<node::Node::Bytes, const internode::Row*> peer_by_key;
  for (const auto& r : scan->rows) peer_by_key[r.key] = &r;

  std::vector<Node::BatchRow> to_here;
  std::vector<Node::BatchRow> to_peer;
  // A dropped table's rows go nowhere, whichever side still holds them.
  const Hlc incarnation = node.table_incarnation(table);
  // A peer row comes here if this member lacks the key or the row strictly wins, and this member
  // is a replica. Mine at stamp 100 against their deletion at 150: the deletion comes here.
  // Identical versions win on neither side, so they stay put.
  for (const auto& r : scan->rows) {
    if (r.stamp < incarnation) continue;
    auto it = local_by_key.find(r.key);
    const bool wins =
        it == local_by_key.end() || version_wins(r.stamp, r.present, r.document, it->second->stamp,
                                                 it->second->live, it->second->value);
    if (wins && has_id(node.effective_replicas_in(placement, table, r.key), node.id())) {
      to_here.push_back({r.key, r.document, r.stamp, r.present});
    }
  }
  // The same test the other way, with the peer's place among the replicas deciding. This member
  // need not be a replica itself, so rows it still holds after a placement change can reach their
  // new owner.
  for (const auto& r : mine) {
    if (r.stamp < incarnation) continue;
    auto it = peer_by_key.find(r.key);
    const bool wins =
        it == peer_by_key.end() || version_wins(r.stamp, r.live, r.value, it->second->stamp,
                                                it->second->present, it->second->document);
    if (wins && has_id(node.effective_replicas_in(placement, table, r.key), peer_id)) {
      to_peer.push_back({r.key, r.value, r.stamp, r.live});
    }
  }
  std::uint64_t count = 0;
  // Each direction counts only if its whole batch was accepted, and a failure in one does not hold
  // back the other.
  if (!to_here.empty() && node.apply_batch_local(table, to_here)) count += to_here.size();
  if (!to_peer.empty() && node.send_batch(peer_addr, table, to_peer)) count += to_peer.size();
  return count;
}

// ---- Row tables ----

struct RowLeg {
  std::uint64_t rows = 0;
  std::uint64_t deferred = 0;
  // Turns false when a full disk or memory ends the loop early, or when a peer used up its calls
  // for a table. repair_inner then does not end a resync.
  bool complete = true;
  std::string slowest;
  Clock::duration slowest_took{};
};

// Sorted because deferrable compares the whole list with ==; the same peers listed in another
// order must not look like a change of membership.
std::vector<NodeId> sorted_ids(const node::MemberList& peers) {
  std::vector<NodeId> ids;
  for (const auto& [id, addr] : peers) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// True for a table that changed since it was verified, with the same peers, at most three passes
// ago. Verified in pass 10, it is put off in 11, 12 and 13 and compared in 14. A new peer, an
// unavailable lock or no record means comparing now.
bool deferrable(Node& node, const std::string& table, const erepair::RepairVersion& version,
                const std::vector<NodeId>& peer_ids, std::uint64_t pass) {
  auto hot = node.hot_verify.try_lock();
  if (!hot) return false;
  auto it = (*hot)->find(table);
  if (it == (*hot)->end()) return false;
  const node::HotVerify& rec = it->second;
  const std::uint64_t since = pass > rec.verified_pass ? pass - rec.verified_pass : 0;
  return !(rec.version == version) && rec.peers == peer_ids && since <= kHotPasses;
}

// Failing peers only clear `complete`; the leg returns an error when the tables cannot be listed,
// the node is stopping, or repair_table_with itself returns one.
EResult<RowLeg> row_leg(Node& node, std::optional<maint::MaintGuard>& job, bool for_resync) {
  std::vector<std::string> tables;
  {
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(pass_lock_poisoned());
    tables = (***guard).persistent_table_names();
  }
  auto listed = [&](const std::string& t) {
    return std::find(tables.begin(), tables.end(), t) != tables.end();
  };
  // Removes what is remembered about tables that no longer exist, so the map does not grow with
  // every dropped name. If the lock is not had, a later pass does it.
  if (auto cache = node.digest_cache.try_lock()) {
    std::erase_if(**cache, [&](const auto& e) { return !listed(e.first); });
  }
  if (auto hot = node.hot_verify.try_lock()) {
    std::erase_if(**hot, [&](const auto& e) { return !listed(e.first); });
  }
  // Read and cleared in one atomic step: a request made after this point stays set for the next
  // pass, where a separate load and store could wipe it out.
  const bool full_sweep = node.full_sweep_requested.exchange(false);
  const bool defer_hot = !full_sweep && !for_resync;
  // Anti-entropy leaves the last 30 s to writes still under way; an asked-for repair, and one
  // that is to end a resync, is to cover everything written before it started.
  std::optional<Hlc> as_of;
  // The highest logical counter takes in every stamp of the current millisecond. Left empty,
  // `as_of` makes repair_table_with use its own default.
  if (full_sweep || for_resync) as_of = Hlc{kvoril_storage::hlc::now_wall_ms(), UINT32_MAX};

  const std::vector<NodeId> peer_ids = sorted_ids(node.peers_with_ids());
  std::vector<std::string> moving;
  if (auto guard = node.db().try_read()) moving = erepair::tables_in_placement_transition(***guard);
  const std::uint64_t pass = node.repair_passes.load();

  std::map<NodeId, std::uint32_t> failures;
  RowLeg leg;
  for (const std::string& table : tables) {
    if (node.is_stopping()) return std::unexpected(repair_stopped());
    // Leaves the loop without an error, so the rows already moved are counted and the later legs
    // of the pass still run.
    if (node.disk_guard.blocked.load() || node.memory_guard.over.load()) {
      leg.complete = false;
      break;
    }
    if (above_three_quarters(node)) repair_sleep(milliseconds(250));
    // Taken before any peer is compared. A write that lands during the comparison then makes the
    // table differ from the recorded version, so it counts as changed next time.
    std::optional<erepair::RepairVersion> version;
    if (auto guard = node.db().try_read()) version = erepair::table_repair_version(***guard, table);
    const bool in_transition = std::find(moving.begin(), moving.end(), table) != moving.end();
    // A table whose placement is changing is compared in each pass, however recently it was
    // verified, since its rows may still have to reach other members.
    if (defer_hot && !in_transition && version &&
        deferrable(node, table, *version, peer_ids, pass)) {
      ++leg.deferred;
      continue;
    }
    if (job) job->progress("row tables: '" + table + "'");
    const auto started = Clock::now();
    bool table_ok = true;
    std::uint64_t table_rows = 0;
    for (const auto& [peer_id, peer_addr] : node.peers_with_ids()) {
      std::uint32_t& failed = failures[peer_id];
      // Ends by one of the breaks or returns below. With a peer that keeps failing, calls 1 and 2
      // are each followed by a pause and call 3 gives up on this table.
      for (std::uint32_t call = 1;; ++call) {
        auto outcome = repair_table_with(node, table, peer_id, peer_addr, as_of);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (const auto* done = std::get_if<TableRepairOutcome::Done>(&outcome->v)) {
          table_rows += done->rows;
          repair_sleep(milliseconds(done->in_sync ? 10 : 250));
          break;
        }
        // Not a failure: the peer is not asked again, and the table can still count as verified.
        if (std::holds_alternative<TableRepairOutcome::Unsupported>(outcome->v)) {
          table_rows += whole_table_exchange(node, table, peer_id, peer_addr);
          repair_sleep(milliseconds(250));
          break;
        }
        // A peer that already failed three times in this pass gets one call per table.
        if (failed >= kPeerFailLimit || call >= kPeerTries) {
          ++failed;
          table_ok = false;
          leg.complete = false;
          break;
        }
        repair_sleep(kPeerRetryPause);
        if (node.is_stopping()) return std::unexpected(repair_stopped());
      }
    }
    // Three outcomes: all peers done and under 33 rows records the table as verified; 33 or more
    // erases the record; a failed peer with, say, 5 rows moved leaves an earlier record as it was.
    if (table_ok && table_rows < kHotRowLimit) {
      if (version) {
        if (auto hot = node.hot_verify.try_lock()) {
          (**hot)[table] = node::HotVerify{peer_ids, pass, *version};
        }
      }
    } else if (table_rows >= kHotRowLimit) {
      if (auto hot = node.hot_verify.try_lock()) (*hot)->erase(table);
    }
    leg.rows += table_rows;
    const auto took = Clock::now() - started;
    // The time includes the pauses and retries. The test for an empty name lets the first compared
    // table in even if it took no measurable time.
    if (leg.slowest.empty() || took > leg.slowest_took) {
      leg.slowest = table;
      leg.slowest_took = took;
    }
  }
  if (leg.deferred > 0) {
    kvoril_types::slog::server_log(
        "kvoril: anti-entropy — deferred " + std::to_string(leg.deferred) +
        " hot table(s) (re-verified every " + std::to_string(kHotPasses + 1) +
        " passes; REPAIR CLUSTER forces a full sweep)");
  }
  return leg;
}

// ---- Global indexes ----

std::uint64_t heal_pages(Node& node, const std::string& index, bool collect) {
  // Walks the index a page at a time, taking the write lock anew for each, so other work can get
  // in during the pause. A stop or an error ends the walk early and keeps the count so far.
  std::uint64_t fixed = 0;
  std::optional<node::Node::Bytes> cursor;
  for (bool first = true;; first = false) {
    if (!first) repair_sleep(milliseconds(25));
    if (node.is_stopping()) break;
    auto guard = node.db().try_write();
    if (!guard) break;
    auto page = collect ? kx::gidx_gc_page(***guard, index, cursor, kRepairPageRows)
                        : kx::gidx_heal_page(***guard, index, cursor, kRepairPageRows);
    if (!page) break;
    // Added before the cursor is looked at, because the last page carries fixes too but no next
    // cursor.
    fixed += page->second;
    if (!page->first) break;
    cursor = std::move(page->first);
  }
  return fixed;
}

std::uint64_t gidx_leg(Node& node) {
  std::vector<std::pair<std::string, bool>> indexes;
  {
    auto guard = node.db().try_read();
    if (!guard) return 0;
    indexes = kx::all_global_indexes(***guard);
  }
  std::uint64_t fixed = 0;
  for (const auto& [name, building] : indexes) {
    if (building) {
      // A half-built index is queued, not healed. The search keeps it from being queued again by
      // each pass while it waits.
      auto queue = node.gidx_backfill_queue.try_lock();
      if (!queue) continue;
      if (std::find((*queue)->begin(), (*queue)->end(), name) == (*queue)->end()) {
        kvoril_types::slog::server_log("kvoril: global index '" + name +
                                       "' still building — re-driving backfill");
        (*queue)->push_back(name);
      }
      continue;
    }
    // A member holding only part of the side table has its entries moved by the row-table
    // leg; the entries it holds are checked against their rows where the side table is whole.
    if (node.holds_full_table(kx::gidx_table(name))) {
      fixed += heal_pages(node, name, false);
      fixed += heal_pages(node, name, true);
    }
  }
  if (fixed > 0) {
    kvoril_types::slog::server_log("kvoril: global-index verify fixed " + std::to_string(fixed) +
                                   " entries");
  }
  return fixed;
}

void log_legs(const RowLeg& rows, Clock::duration rows_took, Clock::duration ts_took,
              const std::string& suffix) {
  // Only the row and ts times decide: 40 s + 25 s is logged, while a long gidx leg alone is not.
  if (whole_secs(rows_took + ts_took) < 60) return;
  kvoril_types::slog::server_log(
      "kvoril: anti-entropy legs — row tables " + std::to_string(whole_secs(rows_took)) +
      "s (slowest '" + rows.slowest + "' " + std::to_string(whole_secs(rows.slowest_took)) +
      "s), ts " + std::to_string(whole_secs(ts_took)) + "s" + suffix);
}

}  // namespace

std::size_t sync_schema(Node& node, const node::MemberList& peers) {
  return schema_leg(node, peers);
}

EResult<std::uint64_t> repair_inner(Node& node) {
  std::optional<maint::MaintGuard> job = node.maint_start("anti-entropy pass");
  const node::MemberList peers = node.peers_with_ids();
  // Only a pass begun while resyncing covers what the member lacked.
  const bool for_resync = node.resyncing.load();
  // Comes before the row leg, which lists the tables once at its start: a table first learned from
  // a peer here has its rows merged in this same pass.
  schema_leg(node, peers);

  const auto rows_started = Clock::now();
  auto rows = row_leg(node, job, for_resync);
  if (!rows) return std::unexpected(std::move(rows.error()));
  bool complete = rows->complete;
  const auto rows_took = Clock::now() - rows_started;

  digest_self_check(node);

  if (job) job->progress("ts leg");
  const auto ts_started = Clock::now();
  auto series = ts::ts_repair_leg(node);
  const auto ts_took = Clock::now() - ts_started;
  // Fails the whole pass even though rows may have moved: it is not counted, and
  // last_repair_complete keeps its earlier value.
  if (!series) {
    log_legs(*rows, rows_took, ts_took, " (ts leg FAILED, gidx skipped)");
    return std::unexpected(std::move(series.error()));
  }

  const auto gidx_started = Clock::now();
  const std::uint64_t fixed = gidx_leg(node);
  const auto gidx_took = Clock::now() - gidx_started;

  log_legs(*rows, rows_took, ts_took, ", gidx " + std::to_string(whole_secs(gidx_took)) + "s");
  node.last_repair_complete.store(complete);
  if (for_resync && complete) node.resync_pass_done.store(true);
  return rows->rows + *series + fixed;
}

EngineError repair_stopped() { return EngineError::cluster("node is shutting down"); }

// Waits without a time limit and does not know who holds the slot, so a caller that already has it
// would wait for itself for ever.
void acquire_repair_slot(Node& node) {
  for (;;) {
    // Must be set to 0 on each round: a failed exchange writes the current 1 into it, and the next
    // try would then match 1 and take a slot that is in use.
    std::uint8_t free = 0;
    if (node.repair_running.compare_exchange_strong(free, 1)) return;
    repair_sleep(milliseconds(250));
  }
}

void release_repair_slot(Node& node) { node.repair_running.store(0); }

EResult<std::uint64_t> run_repair_pass(Node& node) {
  EResult<std::uint64_t> out = std::unexpected(EngineError::cluster("repair pass did not run"));
  {
    // The inner block frees the slot before the pass is counted, and also on an error.
    RepairSlot slot(node);
    out = repair_inner(node);
  }
  if (out) node.repair_passes.fetch_add(1);
  return out;
}

EResult<std::uint64_t> repair_cluster(Node& node) {
  node.full_sweep_requested.store(true);
  auto done = run_repair_pass(node);
  // If the pass fails here, no peer is asked to repair.
  if (!done) return done;
  for (const std::string& addr : node.peer_addrs()) {
    // The peer answers after its whole pass; whatever it answers, the count is this member's.
    (void)node.pool().call(addr, Request{Request::Repair{}}, /*resend=*/false);
  }
  return done;
}

// Does not pass the request on to other peers; otherwise members would keep setting off sweeps in
// one another.
Response serve_repair_request(Node& node) {
  node.full_sweep_requested.store(true);
  auto done = run_repair_pass(node);
  if (!done) return Response::Err{done.error().to_string()};
  return Response::Ack{};
}

void apply_tombstone_floor(Node& node) {
  const std::uint64_t secs = node.hint_max_age_secs.load();
  // Hints that never age out (0) keep deletion markers for ever as well.
  const std::uint64_t floor_ms = secs == 0 || secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
  auto guard = node.db().try_write();
  if (!guard) return;
  kx::Database& db = ***guard;
  // The field serves tables opened later and the call below those open now; one write lock covers
  // both, so no table can be opened in between with the old floor.
  db.tombstone_floor_ms = floor_ms;
  erepair::set_tombstone_retention_by_table(db, {}, floor_ms);
}

}  // namespace kvoril_cluster::repair
