/*
 * Converts a host statistics record to and from JSON through the base JSON writer and reader. The
 * encoder and the decoder each spell out the whole field list, and the two lists must agree in
 * names and order. The string functions at the end wrap them for callers that hold plain text and
 * want an error as a string.
 */
#include "kvoril_cluster/host/host_stats_json.h"

namespace kvoril_cluster::host {

// The order of these calls is the order of the keys on the wire. A new field goes at the end, in
// both lists, because the array form tells fields apart by position alone.
void encode_json(base::json::Writer& w, const HostStats& s) {
  w.begin_object();
  w.member("cpu_percent", s.cpu_percent);
  w.member("cpus", s.cpus);
  w.member("load1", s.load1);
  w.member("mem_total_bytes", s.mem_total_bytes);
  w.member("mem_used_bytes", s.mem_used_bytes);
  w.member("rss_bytes", s.rss_bytes);
  w.member("disk_read_bytes_total", s.disk_read_bytes_total);
  w.member("disk_written_bytes_total", s.disk_written_bytes_total);
  w.member("disk_read_bps", s.disk_read_bps);
  w.member("disk_write_bps", s.disk_write_bps);
  w.member("disk_total_bytes", s.disk_total_bytes);
  w.member("disk_available_bytes", s.disk_available_bytes);
  w.member("cpu_pressure_pct", s.cpu_pressure_pct);
  w.member("uptime_secs", s.uptime_secs);
  w.member("restarts", s.restarts);
  w.member("oom_kills", s.oom_kills);
  w.member("mem_anon_bytes", s.mem_anon_bytes);
  w.member("mem_file_bytes", s.mem_file_bytes);
  w.member("alloc_allocated_bytes", s.alloc_allocated_bytes);
  w.member("alloc_resident_bytes", s.alloc_resident_bytes);
  w.member("alloc_retained_bytes", s.alloc_retained_bytes);
  w.member("repairing", s.repairing);
  w.member("data_dir_bytes", s.data_dir_bytes);
  w.member("resyncing", s.resyncing);
  w.member("resync_progress", s.resync_progress);
  w.member("resync_source", s.resync_source);
  w.member("stale_secs", s.stale_secs);
  w.member("topology_since_ms", s.topology_since_ms);
  w.end_object();
}

base::json::Status decode_json(base::json::Reader& r, HostStats& s) {
  namespace json = base::json;
  // Clears whatever the caller's record held, so an optional field that is absent ends up at its
  // default and not at a value from an earlier read.
  s = HostStats{};
  // In the array form the n-th value goes to the n-th entry of this list, so [1.0,2,3.0,...] sets
  // cpu_percent, cpus and load1. Entries made with `field` must be present; those with
  // `field_or_default` may be missing, and they stay behind the required ones so that a shorter
  // array can leave them out. Turning an optional entry into a required one would refuse records
  // from members that do not send it.
  return r.read_struct("HostStats",
                       {
                           json::field("cpu_percent", s.cpu_percent),
                           json::field("cpus", s.cpus),
                           json::field("load1", s.load1),
                           json::field("mem_total_bytes", s.mem_total_bytes),
                           json::field("mem_used_bytes", s.mem_used_bytes),
                           json::field("rss_bytes", s.rss_bytes),
                           json::field("disk_read_bytes_total", s.disk_read_bytes_total),
                           json::field("disk_written_bytes_total", s.disk_written_bytes_total),
                           json::field("disk_read_bps", s.disk_read_bps),
                           json::field("disk_write_bps", s.disk_write_bps),
                           json::field("disk_total_bytes", s.disk_total_bytes),
                           json::field("disk_available_bytes", s.disk_available_bytes),
                           json::field_or_default("cpu_pressure_pct", s.cpu_pressure_pct),
                           json::field_or_default("uptime_secs", s.uptime_secs),
                           json::field_or_default("restarts", s.restarts),
                           json::field_or_default("oom_kills", s.oom_kills),
                           json::field_or_default("mem_anon_bytes", s.mem_anon_bytes),
                           json::field_or_default("mem_file_bytes", s.mem_file_bytes),
                           json::field_or_default("alloc_allocated_bytes", s.alloc_allocated_bytes),
                           json::field_or_default("alloc_resident_bytes", s.alloc_resident_bytes),
                           json::field_or_default("alloc_retained_bytes", s.alloc_retained_bytes),
                           json::field_or_default("repairing", s.repairing),
                           json::field_or_default("data_dir_bytes", s.data_dir_bytes),
                           json::field_or_default("resyncing", s.resyncing),
                           json::field_or_default("resync_progress", s.resync_progress),
                           json::field_or_default("resync_source", s.resync_source),
                           json::field_or_default("stale_secs", s.stale_secs),
                           json::field_or_default("topology_since_ms", s.topology_since_ms),
                       });
}

std::string host_stats_to_json(const HostStats& s) { return base::json::to_string_compact(s); }

// A refusal of any kind comes back as text, and no partly filled record reaches the caller.
std::expected<HostStats, std::string> host_stats_from_json(std::string_view text) {
  auto s = base::json::from_str<HostStats>(text);
  if (!s) return std::unexpected(s.error().to_string());
  // Moves the record out of the local result, which spares a copy of its string.
  return std::move(*s);
}

}  // namespace kvoril_cluster::host
