/*
 * Holds the fixed lists of metric families and builds the names of the labelled info series. The
 * Metrics constructor walks registered_families once and stores each row's kind and help text, so
 * these families have metadata before a value arrives. The first-use rows are not loaded there;
 * add, set and counter_slot in Metrics create that metadata, with empty help, when a family first
 * turns up. Rows give the bare family name, and Metrics cuts a series name at its opening brace to
 * find the matching entry. The info builders must therefore start with exactly the family name
 * used in the table.
 */
#include "kvoril_server/observe/metric_catalogue.h"

namespace kvoril_server::metrics {
namespace {

// This text names the labels that build_info_series writes, and nothing ties the two together, so
// a renamed or added label needs a change here by hand. In the table that follows, the kind tells
// how a value behaves, not how its name ends: kvoril_vector_indexed_total is a gauge because it
// reports the vectors held at the moment. A kind registered from this table stays in force
// whichever call feeds the family later, because ensure_meta leaves an existing entry alone.
constexpr std::string_view kBuildInfoHelp =
    "Build metadata; always 1, labelled with version/git_sha/compiler.";

// clang-format off
constexpr FamilySpec kRegistered[] = {
    {"kvoril_rest_requests_total", kCounter, "REST requests served, by path class (query/insert/es/prom/ui/ops/admin/other)."},
    {"kvoril_rest_request_duration_us_total", kCounter, "Total time serving REST requests, microseconds, by path class (divide by kvoril_rest_requests_total for the average)."},
    {"kvoril_up", kGauge, "1 if the server is up."},
    {"kvoril_build_info", kGauge, kBuildInfoHelp},
    {"kvoril_node_info", kGauge, "Node identity; always 1, labelled with node_id and role."},
    {"kvoril_start_time_seconds", kGauge, "Unix time the process started."},
    {"kvoril_uptime_seconds", kGauge, "Seconds since the process started."},
    {"kvoril_queries_total", kCounter, "Statements executed, by type."},
    {"kvoril_query_duration_seconds", kHistogram, "Statement execution latency in seconds, by type."},
    {"kvoril_queries_in_flight", kGauge, "Statements currently executing."},
    {"kvoril_query_errors_total", kCounter, "Failed statements, by error class."},
    {"kvoril_rows_scanned_total", kCounter, "Rows examined while serving queries."},
    {"kvoril_rows_returned_total", kCounter, "Rows returned to clients."},
    {"kvoril_rows_written_total", kCounter, "Rows written (inserted/updated/deleted) by mutations."},
    {"kvoril_bytes_returned_total", kCounter, "Bytes of result data returned to clients."},
    {"kvoril_slow_queries_total", kCounter, "Statements slower than slow_query_ms."},
    {"kvoril_authz_denied_total", kCounter, "Statements denied by RBAC."},
    {"kvoril_logins_total", kCounter, "Successful authentications."},
    {"kvoril_login_failures_total", kCounter, "Rejected authentications."},
    {"kvoril_admin_total", kCounter, "Admin control-plane operations, by op."},
    {"kvoril_transactions_total", kCounter, "Transaction control statements, by kind (begin/commit/rollback)."},
    {"kvoril_connections_active", kGauge, "Open client connections, by endpoint (binary/rest)."},
    {"kvoril_connections_total", kCounter, "Client connections accepted, by endpoint."},
    {"kvoril_storage_tables", kGauge, "Number of tables in the catalog."},
    {"kvoril_storage_indexes", kGauge, "Number of secondary indexes."},
    {"kvoril_storage_memtable_bytes", kGauge, "Approximate live memtable footprint across all engines."},
    {"kvoril_storage_memtable_max_bytes", kGauge, "Largest single-engine memtable footprint (active + frozen), memory tables excluded. Sustained readings above kvoril_storage_flush_threshold_bytes mean the background flusher is not keeping up."},
    {"kvoril_storage_flush_threshold_bytes", kGauge, "Per-engine memtable flush threshold in force on this node (sized by the memory plan)."},
    {"kvoril_maintenance_longest_job_seconds", kGauge, "Age of the longest in-flight background maintenance job (SHOW MAINTENANCE); hours-old jobs indicate a stuck build or backfill."},
    {"kvoril_flusher_last_tick_age_seconds", kGauge, "Seconds since the background flusher/maintenance thread completed a tick. A growing age means that thread is wedged, wherever it stalled."},
    {"kvoril_storage_sstables", kGauge, "On-disk SSTable count across all engines."},
    {"kvoril_storage_disk_bytes", kGauge, "On-disk bytes across all SSTables."},
    {"kvoril_storage_flushes_total", kCounter, "Memtable flushes installed as SSTables."},
    {"kvoril_storage_compactions_total", kCounter, "Compaction passes completed."},
    {"kvoril_storage_compaction_bytes_total", kCounter, "Bytes written by compaction."},
    {"kvoril_storage_write_delayed_us_total", kCounter, "Time writers waited, microseconds, for the reduced write rate while frozen memtables or level-0 tables piled up because flushes or compactions fell behind."},
    {"kvoril_storage_write_stopped_us_total", kCounter, "Time writers stopped, microseconds, to flush by themselves at the hard limit of frozen memtables, with every other writer of the table waiting. Growth means flushes do not keep up."},
    {"kvoril_wal_bytes", kGauge, "Live write-ahead log size in bytes."},
    {"kvoril_wal_fsyncs_total", kCounter, "WAL fsyncs issued."},
    {"kvoril_cache_hits_total", kCounter, "Read-cache hits."},
    {"kvoril_cache_misses_total", kCounter, "Read-cache misses."},
    {"kvoril_cache_evictions_total", kCounter, "Read-cache evictions."},
    {"kvoril_cache_entries", kGauge, "Live read-cache entries."},
    {"kvoril_cluster_search_shard_missing_total", kCounter, "Ranked searches (vector/full-text) that ran with a shard missing because a peer could not answer."},
    {"kvoril_jobs_runs_total", kCounter, "Scheduled job runs executed by this node (any outcome)."},
    {"kvoril_jobs_failures_total", kCounter, "Scheduled job runs that ended in error. A stalled job is visible here and in SHOW JOBS, never inferred from absence."},
    {"kvoril_jobs_deferred_total", kCounter, "Scheduled job ticks the workload manager deferred: the run did NOT start and was rescheduled."},
    {"kvoril_iwm_state", kGauge, "IWM node state: 0 normal, 1 elevated, 2 overloaded (shedding), 3 critical (disk writes blocked)."},
    {"kvoril_iwm_disk_write_block", kGauge, "1 while disk-growing writes are blocked for lack of free space."},
    {"kvoril_iwm_disk_rejections_total", kCounter, "Writes rejected by the low-disk guard."},
    {"kvoril_iwm_sentinel_kills_total", kCounter, "Statements killed by the IWM sentinel (iwm.sentinel = auto)."},
    {"kvoril_iwm_conn_rejections_total", kCounter, "Connections refused by the IWM rate gate (iwm.conn_rate)."},
    {"kvoril_iwm_ops_rejections_total", kCounter, "Statements refused by the Overloaded ops ceiling (iwm.ops_rate_overloaded)."},
    {"kvoril_block_cache_bytes", kGauge, "Decompressed bytes resident across all tables' block caches."},
    {"kvoril_block_cache_hits_total", kCounter, "Block-cache hits."},
    {"kvoril_block_cache_misses_total", kCounter, "Block-cache misses."},
    {"kvoril_block_cache_evictions_total", kCounter, "Block-cache evictions."},
    {"kvoril_bloom_negative_lookups_total", kCounter, "Point reads resolved absent by the Bloom/SSTable layer."},
    {"kvoril_table_live_keys", kGauge, "Live keys per table (opt-in per-table metric)."},
    {"kvoril_table_tombstones", kGauge, "Tombstones per table (opt-in per-table metric)."},
    {"kvoril_table_disk_bytes", kGauge, "On-disk bytes per table, all table kinds (opt-in per-table metric)."},
    {"kvoril_ts_table_series", kGauge, "Series per time-series table (opt-in per-table metric)."},
    {"kvoril_ts_table_samples_appended_total", kCounter, "Samples appended per time-series table (opt-in per-table metric)."},
    {"kvoril_ts_table_samples_rejected_total", kCounter, "Samples rejected (OOO/series-limit) per time-series table (opt-in per-table metric)."},
    {"kvoril_vector_indexes", kGauge, "Number of HNSW vector indexes."},
    {"kvoril_vector_indexed_total", kGauge, "Total vectors held across HNSW indexes."},
    {"kvoril_vector_rebuild_seconds", kGauge, "Time to rebuild vector indexes on the last open."},
    {"kvoril_membership_epoch", kGauge, "Cluster membership epoch (bumps on every ring change)."},
    {"kvoril_cluster_members", kGauge, "Cluster members visible from this node."},
    {"kvoril_cluster_resharding", kGauge, "1 while a join/decommission dual-write window is open."},
    {"kvoril_cluster_writes_total", kCounter, "Coordinated writes, by consistency level."},
    {"kvoril_cluster_reads_total", kCounter, "Coordinated reads, by consistency level."},
    {"kvoril_cluster_quorum_failures_total", kCounter, "Operations that failed to reach quorum, by kind (read/write)."},
    {"kvoril_cluster_read_repairs_total", kCounter, "Read-repair writes pushed to lagging replicas."},
    {"kvoril_storage_legacy_block_bytes", kGauge, "On-disk bytes in SSTables written under an older (smaller) block-size target. Compaction rewrites them at the current target; zero = block-size migration complete on this node. A plateau marks cold tables no compaction will touch."},
    {"kvoril_storage_legacy_block_files", kGauge, "File count behind kvoril_storage_legacy_block_bytes."},
    {"kvoril_storage_quarantined_tables", kGauge, "Tables whose files were damaged (torn/corrupt SSTable or WAL) and were quarantined at startup instead of refusing the whole open. Statements on them error with the cause; restore the table's directory (backup or wipe-resync from peers) or DROP TABLE to discard. Non-zero should alert."},
    {"kvoril_wal_archived_segments_total", kCounter, "Sealed WAL segments copied into the point-in-time-recovery archive (storage.wal_archive_dir) before deletion. Zero forever means archiving is off."},
    {"kvoril_wal_archived_bytes_total", kCounter, "Bytes of sealed WAL segments copied into the point-in-time-recovery archive."},
    {"kvoril_wal_archive_backlog_segments", kGauge, "Sealed WAL segments the archive REFUSED, so this node did not delete them. Non-zero means the archive is behind (full or unmounted volume) and the data directory is growing; it is deliberately preferred to a gapped archive, which would still look restorable. Should alert."},
    {"kvoril_batch_spliced_rows_total", kCounter, "Rows executed through the spliced executemany fast path (plain INSERT batches run as multi-row statements instead of once per row). Zero while drivers send batches means the fallback per-row loop is carrying them — check for ON CONFLICT shapes or bind errors."},
    {"kvoril_storage_kek_stale_files", kGauge, "KEK rotation progress: files (SSTables, WALs, sealed WAL segments) whose data key is still wrapped by a KEK other than the current primary. The background sweep rewraps them; zero means no file references a previous KEK and its keyfile can be retired."},
    {"kvoril_alloc_purges_total", kCounter, "jemalloc arena purges executed on IWM tier relax (iwm.jemalloc_purge_on_relax; off by default). Each purge also logs the before/after allocator split."},
    {"kvoril_ae_passes_total", kCounter, "Anti-entropy pass attempts by outcome: reconciled (fixed rows), converged (found nothing), deferred (pressure/peer), failed."},
    {"kvoril_ae_rows_reconciled_total", kCounter, "Rows fixed by anti-entropy passes — the divergence actually found. The adaptive cadence's feedback signal."},
    {"kvoril_ae_interval_seconds", kGauge, "Current effective anti-entropy interval. Fixed at cluster.anti_entropy_interval_secs unless anti_entropy_adaptive is on; then floor..ceiling, relaxing while passes converge and snapping to the floor when one reconciles."},
    {"kvoril_ae_last_pass_seconds", kGauge, "Duration of the last COMPLETED anti-entropy pass (deferred attempts excluded)."},
    {"kvoril_ae_last_pass_at_seconds", kGauge, "Unix time the last completed anti-entropy pass finished. Alert when now() minus this exceeds the ceiling — a stuck loop looks exactly like a healthy backed-off one without it."},
    {"kvoril_cluster_hints_stored_total", kCounter, "Hinted-handoff writes buffered for unreachable replicas."},
    {"kvoril_cluster_hints_replayed_total", kCounter, "Hinted-handoff writes successfully replayed."},
    {"kvoril_cluster_hints_expired_total", kCounter, "Hints dropped without delivery: a replica's whole hint log once nothing was appended to it for cluster.hint_max_age_secs (a log still being written is kept, however old its first hints), hints over the per-replica hint_max_disk_mb cap, or the log of a replica that left the ring. Anti-entropy repair covers what they carried; a growing rate means a replica is persistently behind or gone."},
    {"kvoril_cluster_hints_corrupt_total", kCounter, "Damaged stretches of hint logs (a bad checksum or a length the file cannot hold) that a replay stepped over to the next whole record. Each is logged with the file and offset; anti-entropy repair covers what they carried. Non-zero points at the disk."},
    {"kvoril_cluster_hint_sync_failures_total", kCounter, "Failed syncs of hint logs or the hints directory. Each is logged; the hints appended since that log's last sync may not survive a crash, and a drain whose put-back could not be synced keeps its drain file. Non-zero points at the disk."},
    {"kvoril_cluster_hints_pending", kGauge, "Hinted-handoff writes currently buffered."},
    {"kvoril_cluster_peer_requests_total", kCounter, "Internode RPCs issued by the coordinator."},
    {"kvoril_cluster_peer_errors_total", kCounter, "Internode RPCs that errored or timed out."},
    {"kvoril_cluster_hints_pending_peer", kGauge, "Hinted-handoff writes currently buffered, per peer (exact backlog)."},
    {"kvoril_cluster_clock_offset_ms", kGauge, "How far the peer's wall clock is from this node's, in ms (its sign is in the cluster status), from the fastest round trip of the last 10 s; absent while the peer does not answer."},
    {"kvoril_cluster_writes_restamped_total", kCounter, "Row writes replicated again above a newer version a replica held (clock skew between coordinators)."},
    {"kvoril_cluster_replication_lag_ms", kGauge, "Approx. ms between this node's HLC frontier and the latest write it has confirmed a peer applied (0/absent until a write is confirmed)."},
};

// Each kind here follows from the call that feeds the family: Metrics::add and counter_slot make a
// counter, Metrics::set makes a gauge. That is why several names ending in _total are listed as
// gauges, such as kvoril_cluster_cas_rounds_total: the feeder stores a ready total with set
// instead of adding to it. If a feeder moves from one call to the other, its row must change as
// well, since this table records the outcome and does not drive it. A family that needs a help
// text belongs in kRegistered, because ensure_meta stores an empty one.
constexpr FirstUseFamily kFirstUse[] = {
    {"kvoril_host_cpus", kGauge},
    {"kvoril_host_cpu_percent", kGauge},
    {"kvoril_host_mem_total_bytes", kGauge},
    {"kvoril_host_mem_used_bytes", kGauge},
    {"kvoril_host_rss_bytes", kGauge},
    {"kvoril_host_disk_read_bytes_total", kGauge},
    {"kvoril_host_disk_written_bytes_total", kGauge},
    {"kvoril_host_disk_total_bytes", kGauge},
    {"kvoril_host_disk_available_bytes", kGauge},
    {"kvoril_memory_used_bytes", kGauge},
    {"kvoril_memory_limit_bytes", kGauge},
    {"kvoril_memory_anon_bytes", kGauge},
    {"kvoril_memory_file_bytes", kGauge},
    {"kvoril_memory_shedding_writes", kGauge},
    {"kvoril_alloc_allocated_bytes", kGauge},
    {"kvoril_alloc_resident_bytes", kGauge},
    {"kvoril_alloc_retained_bytes", kGauge},
    {"kvoril_search_indexes", kGauge},
    {"kvoril_search_docs_total", kGauge},
    {"kvoril_search_disk_bytes", kGauge},
    {"kvoril_search_rebuild_seconds", kGauge},
    {"kvoril_stream_events_lost_total", kGauge},
    {"kvoril_queries_disconnect_kills_total", kGauge},
    {"kvoril_iwm_heavy_scans_running", kGauge},
    {"kvoril_iwm_scan_admission_refusals_total", kGauge},
    {"kvoril_cluster_cas_retries_total", kGauge},
    {"kvoril_cluster_cas_rounds_total", kGauge},
    {"kvoril_cluster_cas_contention_failures_total", kGauge},
    {"kvoril_cluster_index_union_incomplete_total", kGauge},
    {"kvoril_ts_table_blocks", kGauge},
    {"kvoril_ts_table_maintenance_errors_total", kGauge},
    {"kvoril_witness_last_seen_age_seconds", kGauge},
    {"kvoril_witness_oldest_sync_age_seconds", kGauge},
    {"kvoril_mqtt_connect_total", kCounter},
    {"kvoril_mqtt_packets_total", kCounter},
    {"kvoril_mqtt_sessions_expired_total", kCounter},
    {"kvoril_mqtt_messages_dropped_total", kCounter},
    {"kvoril_mqtt_sink_rows_total", kCounter},
    {"kvoril_mqtt_sink_dropped_total", kCounter},
    {"kvoril_mqtt_cluster_forward_failed_total", kCounter},
    {"kvoril_mqtt_cluster_forward_dropped_total", kCounter},
    {"kvoril_auth_refused_total", kCounter},
    {"kvoril_connections_refused_total", kCounter},
    {"kvoril_query_stream_total", kCounter},
    {"kvoril_promql_windowed_partials_total", kCounter},
};
// clang-format on

static_assert(std::size(kRegistered) == 100);
// Both array sizes are deduced from their rows, so these checks are what notices a row added or
// dropped by accident. A deliberate change means editing the number here and the same number in
// the header's opening comment, which the compiler cannot check. The count says nothing about
// content: a row replaced by a second copy of another still passes.
static_assert(std::size(kFirstUse) == 45);

}  // namespace

// The span covers a constexpr array with static storage, whose names and help texts are views of
// string literals, so callers may keep it, or a view taken from it, for the life of the process.
// Reading it needs no lock because nothing writes to it, and it is ready before dynamic
// initialisation because it is a compile-time constant. Metrics() registers the rows front to back
// with insert_or_assign, so if a family appeared twice, the later row's kind and help would
// replace the earlier ones.
std::span<const FamilySpec> registered_families() { return kRegistered; }
// Same lifetime as the span above. For these families the kind is settled by whichever update
// comes first: after an add, a later set on the same family changes the value but leaves the
// family a counter, as ensure_meta does not touch an entry that exists. For the same reason a
// family listed in both tables would keep the kind and help from kRegistered.
std::span<const FirstUseFamily> first_use_families() { return kFirstUse; }

// The result is a whole series name, labels included, in the form Metrics uses as a map key. It
// has to start with the family name followed directly by a brace, because
// set_build_info_disclosure searches for that prefix to learn which name to show or hide; a longer
// family such as kvoril_build_info_x would not match there. A label added or moved here needs the
// same change in redacted_build_info_series, so that both forms keep one set of labels.
std::string build_info_series() {
  // The version and the label name are string_views, which operator+ does not join to a
  // std::string before C++26, hence the explicit copies. The values of git_sha and compiler are
  // fixed words, so the result changes only with kVersion or kCompilerLabel.
  return "kvoril_build_info{version=\"" + std::string(kVersion) + "\",git_sha=\"unknown\"," +
         std::string(kCompilerLabel) + "=\"unknown\"}";
}

// Keeps the labels but empties their values, so a reader still finds the family in its usual shape
// without the build details. The text is the same on each call, and set_build_info_disclosure
// relies on that: it erases this exact key when details are shown and inserts it when they are
// hidden. In byte order this name sorts before the full one, since after the opening quote of
// version a closing quote (0x22) precedes the digit 0 (0x30). A prefix search would meet it first
// if both were stored, so the full name has to be remembered before this one is inserted.
std::string redacted_build_info_series() {
  return "kvoril_build_info{version=\"\",git_sha=\"\"," + std::string(kCompilerLabel) + "=\"\"}";
}

// Both values go between the quotes exactly as given, with no escaping, so they must not contain a
// quote, a backslash or a newline. For example, n1 and r1 give
// kvoril_node_info{node_id="n1",role="r1"}, and empty arguments give empty labels, not a missing
// label. The values are part of the series name, so a node whose role changes gets a different
// key: setting the new series does not replace the old one, which stays until it is erased.
std::string node_info_series(std::string_view node_id, std::string_view role) {
  return "kvoril_node_info{node_id=\"" + std::string(node_id) + "\",role=\"" + std::string(role) +
         "\"}";
}

}  // namespace kvoril_server::metrics
