/*
 * Copies readings kept elsewhere in the process into the metrics registry, and refills the status
 * cache from a background thread of its own. The collector runs when GET /metrics is served, just
 * before the registry is rendered; it sets the figures shared by both kinds of server first, then
 * takes the guard figures from the node's snapshot on a cluster member, or from the memory tier's
 * guards on a standalone server. Witness ages keep a slower pace through one shared timestamp. The
 * cache refill talks to the node and the witness registry before it takes the cache's lock, so
 * status readers do not wait for that work.
 */
#include "kvoril_server/rest/runtime_metrics.h"

#include <cmath>
#include <thread>

#include "base/thread.h"
#include "kvoril_cluster/host/guards.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_server/duties/memtier.h"
#include "kvoril_server/session/naming.h"
#include "kvoril_server/witnesses/registry.h"

namespace kvoril_server::shared {

// Works byte by byte, which leaves UTF-8 intact because the bytes of a multi-byte character are
// 0x80 or above and match none of the three cases. A name such as a"b comes out as a\"b. The
// surrounding quotes are the caller's to add.
std::string label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // The backslash needs escaping as much as the quote: a value ending in a bare backslash would
    // escape the closing quote of its label and spoil the line.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Nearest whole number with halves rounded away from zero: 12.5 gives 13 and 0.4 gives 0.
std::uint64_t rounded_percent(double p) {
  // Written as a negated comparison so that NaN, for which p > 0 is false, gives 0 together with
  // zero and the negatives.
  if (!(p > 0)) return 0;
  const double r = std::round(p);
  // The bound is 2^64, the first double too large for the result type. Converting it or anything
  // above, infinity included, would be undefined, so those values saturate.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

namespace {

// Called from both the cluster and the standalone branch of the collection, since these figures
// come from the context and from process-wide counters rather than from a node's snapshot.
void set_kill_and_scan_figures(Context& ctx) {
  auto& m = ctx.metrics();
  m.set("kvoril_iwm_sentinel_kills_total", ctx.queries().sentinel_kills());
  m.set("kvoril_queries_disconnect_kills_total", ctx.queries().disconnect_kills());
  m.set("kvoril_iwm_heavy_scans_running", kvoril_engine::scan_meter::SCAN_SLOTS_HELD.load());
  m.set("kvoril_iwm_scan_admission_refusals_total", kvoril_engine::scan_meter::SCAN_ADMISSION_REFUSALS.load());
}

std::uint64_t metrics_unix_secs_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number,
  // so it reads as 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// A cluster member's figures, all from the node's snapshot and guards.
void set_node_figures(Context& ctx, const kvoril_cluster::node::ClusterStats& s) {
  auto& m = ctx.metrics();
  // Flags go out as 0 or 1, because the registry's scalars are unsigned numbers.
  const std::pair<const char*, std::uint64_t> guards[] = {
      {"kvoril_membership_epoch", s.epoch},
      {"kvoril_cluster_members", s.members},
      {"kvoril_cluster_resharding", s.resharding ? 1u : 0u},
      {"kvoril_cluster_hints_pending", s.hints_pending},
      {"kvoril_memory_shedding_writes", s.shedding_writes ? 1u : 0u},
      {"kvoril_memory_used_bytes", s.memory_used_bytes},
      {"kvoril_memory_limit_bytes", s.memory_limit_bytes},
      {"kvoril_iwm_state", s.iwm_state},
      {"kvoril_iwm_disk_write_block", s.disk_write_block ? 1u : 0u},
      {"kvoril_iwm_disk_rejections_total", s.disk_rejections},
  };
  for (const auto& [name, value] : guards) m.set(name, value);
  set_kill_and_scan_figures(ctx);
  // Both of these breakdowns are optional: when the host or the allocator gives none, their series
  // are not set in this collection, rather than set to a misleading 0.
  if (auto split = host::anon_file_breakdown()) {
    m.set("kvoril_memory_anon_bytes", split->first);
    m.set("kvoril_memory_file_bytes", split->second);
  }
  if (auto alloc = host::memguard::alloc_stats()) {
    m.set("kvoril_alloc_allocated_bytes", alloc->allocated);
    m.set("kvoril_alloc_resident_bytes", alloc->resident);
    m.set("kvoril_alloc_retained_bytes", alloc->retained);
  }
  m.set("kvoril_alloc_purges_total", host::purges());
  // Names are strings here because some carry labels built at run time. The consistency level is
  // part of the name, so after a change of level the same counter is written under a different
  // series. Runs are the sum of successes and failures: 7 and 2 give 9 runs and 2 failures, with
  // deferred jobs counted apart. The time of the last pass is cut from milliseconds to whole
  // seconds.
  const std::pair<std::string, std::uint64_t> counts[] = {
      {"kvoril_cluster_writes_total{consistency=\"" + label_value(s.write_consistency) + "\"}",
       s.writes_total},
      {"kvoril_cluster_reads_total{consistency=\"" + label_value(s.read_consistency) + "\"}",
       s.reads_total},
      {"kvoril_cluster_quorum_failures_total{kind=\"write\"}", s.write_quorum_failures},
      {"kvoril_cluster_quorum_failures_total{kind=\"read\"}", s.read_quorum_failures},
      {"kvoril_cluster_read_repairs_total", s.read_repairs},
      {"kvoril_ae_passes_total{outcome=\"reconciled\"}", s.ae_reconciled},
      {"kvoril_ae_passes_total{outcome=\"converged\"}", s.ae_converged},
      {"kvoril_ae_passes_total{outcome=\"deferred\"}", s.ae_deferred},
      {"kvoril_ae_passes_total{outcome=\"failed\"}", s.ae_failed},
      {"kvoril_ae_rows_reconciled_total", s.ae_rows_reconciled},
      {"kvoril_ae_interval_seconds", s.ae_interval_secs},
      {"kvoril_ae_last_pass_seconds", s.ae_last_pass_secs},
      {"kvoril_ae_last_pass_at_seconds", s.ae_last_pass_at_ms / 1000},
      {"kvoril_cluster_hints_stored_total", s.hints_stored},
      {"kvoril_cluster_hints_expired_total", s.hints_expired},
      {"kvoril_cluster_hints_replayed_total", s.hints_replayed},
      {"kvoril_cluster_hints_corrupt_total", s.hints_corrupt},
      {"kvoril_cluster_hint_sync_failures_total", s.hint_sync_failures},
      {"kvoril_cluster_peer_requests_total", s.peer_requests},
      {"kvoril_cluster_peer_errors_total", s.peer_errors},
      {"kvoril_cluster_writes_restamped_total", s.writes_restamped},
      {"kvoril_cluster_cas_rounds_total", s.cas_rounds},
      {"kvoril_cluster_cas_retries_total", s.cas_retries},
      {"kvoril_cluster_cas_contention_failures_total", s.cas_contention_failures},
      {"kvoril_cluster_index_union_incomplete_total", s.index_union_incomplete},
      {"kvoril_cluster_search_shard_missing_total", s.search_shard_missing},
      {"kvoril_jobs_runs_total", s.jobs_ok + s.jobs_failed},
      {"kvoril_jobs_failures_total", s.jobs_failed},
      {"kvoril_jobs_deferred_total", s.jobs_deferred},
  };
  for (const auto& [name, value] : counts) m.set(name, value);
  for (const auto& p : s.peers) {
    const std::string l = "{peer=\"" + label_value(p.id) + "\"}";
    m.set("kvoril_cluster_hints_pending_peer" + l, p.hints_pending);
    // The test is for presence, not for a nonzero value: a measured lag of 0 is still written,
    // while a peer without a measurement gets no lag series here.
    if (p.lag_ms) m.set("kvoril_cluster_replication_lag_ms" + l, *p.lag_ms);
    // Scalars are unsigned: the size of the offset; its sign is in the cluster status.
    if (p.clock_offset_ms) {
      // The magnitude is taken by subtracting in unsigned arithmetic. An offset of -250 gives 250,
      // and even the smallest 64-bit value, which has no positive counterpart to negate to, gives
      // 2^63 without overflow.
      const std::int64_t o = *p.clock_offset_ms;
      m.set("kvoril_cluster_clock_offset_ms" + l,
            o < 0 ? 0 - static_cast<std::uint64_t>(o) : static_cast<std::uint64_t>(o));
    }
  }
}

// Whole seconds between two millisecond times, rounded down: 10000 and 7501 differ by 2499 and
// give 2. A time ahead of now gives 0.
std::uint64_t age_secs(std::uint64_t now_ms, std::int64_t at_ms) {
  // One operand is unsigned and the other signed, so a 64-bit subtraction would wrap for a future
  // time; 128 bits hold the difference of any two inputs.
  const __int128 age = static_cast<__int128>(now_ms) - at_ms;
  return age > 0 ? static_cast<std::uint64_t>(age / 1000) : 0;
}

void set_witness_figures(Context& ctx) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  // Overlapping collections may both read in the same minute; that only repeats the work.
  const std::uint64_t last = WITNESS_METRICS_LAST_MS.load();
  // The first collection only starts the interval. Zero doubles as the mark for "not started",
  // which is why the current time is stored before leaving.
  if (last == 0) {
    WITNESS_METRICS_LAST_MS.store(now);
    return;
  }
  // With a stored time of 1000000, a collection at 1059999 leaves here and one at 1060000 goes on
  // to read.
  if (now < last + 60000) return;
  // Stored before the registry is read, so collections that begin while a slow read is under way
  // find the new time and return early.
  WITNESS_METRICS_LAST_MS.store(now);
  auto& m = ctx.metrics();
  for (const auto& w : witnesses::read_all(ctx)) {
    const std::string l = "{witness=\"" + label_value(w.witness_id) + "\"}";
    m.set("kvoril_witness_last_seen_age_seconds" + l, age_secs(now, w.last_seen_at));
    // A witness without an oldest sync time gets only its last-seen age.
    if (auto oldest = w.oldest_sync_at_ms())
      m.set("kvoril_witness_oldest_sync_age_seconds" + l, age_secs(now, *oldest));
  }
}

}  // namespace

// Must run before the registry is rendered, as the /metrics route does, or the page shows the
// previous collection's readings. Sources that cannot be read are skipped one by one, so the
// remaining figures still appear.
void collect_runtime_metrics(Context& ctx) {
  auto& m = ctx.metrics();
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(ctx.now() - ctx.created_at());
  m.set("kvoril_uptime_seconds", elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0);
  bool disclose = false;  // a damaged setting hides the version rather than shows it
  if (auto guard = ctx.config_lock().try_read()) disclose = (*guard)->server.version_disclosure;
  m.set_build_info_disclosure(disclose);
  m.set("kvoril_maintenance_longest_job_seconds", ctx.maintenance().longest_job_seconds());
  if (auto* node = ctx.backend().as_node()) {
    // Zero stands for a pass that has not happened yet. That case and a stamp ahead of the clock
    // both report an age of 0; a plain unsigned subtraction would give the whole time since 1970
    // or a wrapped number.
    const std::uint64_t last = node->last_maint_pass_secs();
    const std::uint64_t now = metrics_unix_secs_now();
    m.set("kvoril_flusher_last_tick_age_seconds", last == 0 || now < last ? 0 : now - last);
  }
  // Relaxed order is enough, because the counter is read by itself and no other data depends on
  // it.
  m.set("kvoril_stream_events_lost_total",
        kvoril_engine::stream::STREAM_EVENTS_LOST.load(std::memory_order_relaxed));

  // Stays off when the configuration cannot be read, so the per-table breakdown is requested only
  // by a setting that was actually seen.
  bool per_table = false;
  if (auto guard = ctx.config_lock().try_read()) per_table = (*guard)->observability.per_table_metrics;
  if (auto st = ctx.backend().db_stats(per_table)) {
    // The general index count adds secondary and vector indexes, so 3 and 2 give 5, and the vector
    // ones also have a series of their own; search indexes are reported only separately. Rebuild
    // times drop their fraction: 1999 ms becomes 1 second.
    const std::pair<const char*, std::uint64_t> figures[] = {
        {"kvoril_storage_tables", st->tables},
        {"kvoril_storage_indexes", st->secondary_indexes + st->vector_indexes},
        {"kvoril_storage_memtable_bytes", st->memtable_bytes},
        {"kvoril_storage_memtable_max_bytes", st->memtable_max_bytes},
        {"kvoril_storage_flush_threshold_bytes", st->flush_threshold_bytes},
        {"kvoril_storage_sstables", st->sstable_count},
        {"kvoril_storage_disk_bytes", st->disk_bytes},
        {"kvoril_storage_flushes_total", st->flushes},
        {"kvoril_storage_compactions_total", st->compactions},
        {"kvoril_storage_compaction_bytes_total", st->compaction_bytes},
        {"kvoril_storage_write_delayed_us_total", st->write_delayed_micros},
        {"kvoril_storage_write_stopped_us_total", st->write_stopped_micros},
        {"kvoril_storage_legacy_block_bytes", st->legacy_block_bytes},
        {"kvoril_storage_legacy_block_files", st->legacy_block_files},
        {"kvoril_storage_kek_stale_files", st->kek_stale_files},
        {"kvoril_storage_quarantined_tables", st->quarantined_tables},
        {"kvoril_wal_bytes", st->wal_bytes},
        {"kvoril_wal_fsyncs_total", st->wal_fsyncs},
        {"kvoril_wal_archived_segments_total", st->wal_archived_segments},
        {"kvoril_wal_archived_bytes_total", st->wal_archived_bytes},
        {"kvoril_wal_archive_backlog_segments", st->wal_archive_backlog_segments},
        {"kvoril_cache_hits_total", st->cache_hits},
        {"kvoril_cache_misses_total", st->cache_misses},
        {"kvoril_cache_evictions_total", st->cache_evictions},
        {"kvoril_cache_entries", st->cache_entries},
        {"kvoril_block_cache_bytes", st->block_cache_bytes},
        {"kvoril_block_cache_hits_total", st->block_cache_hits},
        {"kvoril_block_cache_misses_total", st->block_cache_misses},
        {"kvoril_block_cache_evictions_total", st->block_cache_evictions},
        {"kvoril_bloom_negative_lookups_total", st->bloom_negatives},
        {"kvoril_vector_indexes", st->vector_indexes},
        {"kvoril_vector_indexed_total", st->vectors_indexed},
        {"kvoril_vector_rebuild_seconds", st->vector_rebuild_ms / 1000},
        {"kvoril_search_indexes", st->search_indexes},
        {"kvoril_search_docs_total", st->search_docs},
        {"kvoril_search_disk_bytes", st->search_disk_bytes},
        {"kvoril_search_rebuild_seconds", st->search_rebuild_ms / 1000},
    };
    for (const auto& [name, value] : figures) m.set(name, value);
    // Used by both loops below, so the label order cannot drift apart between them. A table "docs"
    // in "default" gives {db="default",table="docs"}.
    auto labels = [](const std::string& db, const std::string& table) {
      return "{db=\"" + label_value(db) + "\",table=\"" + label_value(table) + "\"}";
    };
    for (const auto& t : st->table_stats) {
      const std::string l = labels(t.database, t.table);
      m.set("kvoril_table_live_keys" + l, t.live_keys);
      m.set("kvoril_table_tombstones" + l, t.tombstones);
      m.set("kvoril_table_disk_bytes" + l, t.disk_bytes);
    }
    // Disk use has the same series name as in the loop above, so one query over
    // kvoril_table_disk_bytes covers both lists of tables.
    for (const auto& t : st->ts_stats) {
      const std::string l = labels(t.database, t.table);
      m.set("kvoril_table_disk_bytes" + l, t.disk_bytes);
      m.set("kvoril_ts_table_series" + l, t.series);
      m.set("kvoril_ts_table_samples_appended_total" + l, t.samples_appended);
      m.set("kvoril_ts_table_blocks" + l, t.blocks);
      m.set("kvoril_ts_table_maintenance_errors_total" + l, t.maintenance_errors);
      m.set("kvoril_ts_table_samples_rejected_total" + l, t.samples_rejected);
    }
  }

  const host::HostStats h = host::sample(ctx.backend().data_dir().value_or(""));
  m.set("kvoril_host_cpu_percent", rounded_percent(h.cpu_percent));
  m.set("kvoril_host_cpus", h.cpus);
  m.set("kvoril_host_mem_total_bytes", h.mem_total_bytes);
  m.set("kvoril_host_mem_used_bytes", h.mem_used_bytes);
  m.set("kvoril_host_rss_bytes", h.rss_bytes);
  m.set("kvoril_host_disk_read_bytes_total", h.disk_read_bytes_total);
  m.set("kvoril_host_disk_written_bytes_total", h.disk_written_bytes_total);
  m.set("kvoril_host_disk_total_bytes", h.disk_total_bytes);
  m.set("kvoril_host_disk_available_bytes", h.disk_available_bytes);

  // Placed ahead of the branch below, whose cluster side returns early; moved after it, cluster
  // members would lose the witness ages and the gate refusals.
  set_witness_figures(ctx);

  m.set("kvoril_iwm_conn_rejections_total", ctx.connection_gate().refusals());
  m.set("kvoril_iwm_ops_rejections_total", ctx.statement_gate().refusals());

  // The return matters: the standalone code below writes the same shedding, state and disk names,
  // and would replace the node's figures with those of the local guards.
  if (auto* node = ctx.backend().as_node()) {
    set_node_figures(ctx, node->stats());
    return;
  }
  // Standalone: the memory tiers' own guards.
  const host::MemoryGuard& g = memtier::GUARD();
  const host::DiskGuard& d = memtier::DISK();
  // Loaded once, so the shedding flag and the state derived from it agree within one collection
  // even if the guard changes meanwhile.
  const bool shedding = g.over.load();
  // Either source is enough to count as blocked, and the rejections of both are added up below: 4
  // and 1 are reported as 5.
  const bool disk_blocked = d.blocked.load() || ctx.pressure().blocking_writes.load();
  m.set("kvoril_memory_shedding_writes", shedding ? 1 : 0);
  // A disk block outranks memory: the state is 3 whatever the memory guard says, and the memory
  // tier is worked out only while the disk accepts writes.
  m.set("kvoril_iwm_state", disk_blocked ? 3 : memtier::memory_tier(shedding, g.used.load(), g.limit.load()));
  m.set("kvoril_iwm_disk_write_block", disk_blocked ? 1 : 0);
  m.set("kvoril_iwm_disk_rejections_total", d.rejections.load() + ctx.pressure().disk_rejections.load());
  set_kill_and_scan_figures(ctx);
}

// Collects the name, aliases and witnesses into locals and then replaces the cached fields under
// one write lock, so a reader holding the lock does not see a half-filled refresh.
void refresh_status_cache(Context& ctx) {
  auto* node = ctx.backend().as_node();
  if (node == nullptr) return;
  // The snapshot only proves the node answers; its figures are read fresh by each page.
  (void)node->stats();
  std::string name = naming::cluster_name(ctx).value_or(std::string());
  auto aliases = naming::all_aliases(ctx);
  std::vector<StatusCache::Witness> witnesses;
  for (const auto& w : kvoril_server::witnesses::read_all(ctx)) {
    std::vector<std::pair<std::string, std::uint64_t>> synced;
    // Watermarks map a table to a document with an integer synced_at: {"docs":{"synced_at":1700}}
    // yields the pair docs, 1700. Missing watermarks give an empty list, an entry of another shape
    // is skipped without losing its neighbours, and a negative time becomes 0.
    if (const auto* entries = w.watermarks ? w.watermarks->get_document() : nullptr) {
      for (const auto& [table, entry] : *entries) {
        const auto* fields = entry.get_document();
        const auto* at = fields != nullptr ? fields->get("synced_at") : nullptr;
        if (at != nullptr && at->get_int() != nullptr)
          synced.emplace_back(table, static_cast<std::uint64_t>(std::max<std::int64_t>(*at->get_int(), 0)));
      }
    }
    witnesses.push_back(StatusCache::Witness{
        .id = w.witness_id,
        .alias = w.alias,
        .region = w.region,
        .registered_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(w.registered_at, 0)),
        .last_seen_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(w.last_seen_at, 0)),
        .watermarks = std::move(synced)});
  }
  // Taken last, after the slow reads. If the lock cannot be had, this round's data is dropped and
  // the old contents keep their old refresh time; the next round tries again.
  auto cache = ctx.status().try_write();
  if (!cache) return;
  (*cache)->cluster_name = std::move(name);
  (*cache)->aliases = std::move(aliases);
  (*cache)->witnesses = std::move(witnesses);
  (*cache)->refreshed_at = std::chrono::steady_clock::now();
}

void refresh_status_periodically(Context& ctx, const std::function<void(Context&)>& refresh,
                                 const std::function<bool(std::chrono::seconds)>& pause) {
  // The test comes after the body, so a pause that returns false at once still allows one refresh.
  do {
    refresh(ctx);
  } while (pause(kStatusRefreshPause));
}

void start_status_refresher(std::shared_ptr<Context> ctx) {
  // The thread is detached and loops without end, so it owns a share of the context; a reference
  // could outlive what it refers to.
  base::spawn("kvoril-status-cache", [ctx = std::move(ctx)] {
    // sleep_for resumes after a signal for the time that remains.
    refresh_status_periodically(*ctx, refresh_status_cache, [](std::chrono::seconds d) {
      std::this_thread::sleep_for(d);
      return true;
    });
  }).detach();
}

}  // namespace kvoril_server::shared
