#pragma once
// Measurements of this machine and process from /proc, cgroup v2 and the file system, and the
// small counters under <data_dir>/runtime that survive restarts. Every reader takes the root
// under which /proc and /sys are looked up, so tests hand in a fixture tree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvoril_cluster::host {

struct HostStats {
  double cpu_percent = 0;
  std::uint32_t cpus = 0;
  double load1 = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t disk_read_bytes_total = 0;
  std::uint64_t disk_written_bytes_total = 0;
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_available_bytes = 0;
  double cpu_pressure_pct = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t restarts = 0;
  std::uint64_t oom_kills = 0;
  std::uint64_t mem_anon_bytes = 0;
  std::uint64_t mem_file_bytes = 0;
  std::uint64_t alloc_allocated_bytes = 0;
  std::uint64_t alloc_resident_bytes = 0;
  std::uint64_t alloc_retained_bytes = 0;
  bool repairing = false;
  std::uint64_t data_dir_bytes = 0;
  bool resyncing = false;
  double resync_progress = 0;
  std::string resync_source;
  std::uint64_t stale_secs = 0;
  // Wall ms since which the member has kept a topology file; 0 while it has none.
  std::uint64_t topology_since_ms = 0;
};

// An unsigned decimal with at most one leading '+'; nothing for anything else.
std::optional<std::uint64_t> parse_number(std::string_view text);

// /sys/fs/cgroup/<name> as a number ("max" and other words give nothing).
std::optional<std::uint64_t> cgroup_read(std::string_view name, const std::filesystem::path& root = "/");
std::optional<std::uint64_t> cgroup_oom_kills(const std::filesystem::path& root = "/");
// (total bytes, available bytes) of the file system holding `path`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fs_space(const std::filesystem::path& path);

std::uint64_t read_runtime_counter(const std::filesystem::path& data_dir, std::string_view name);
std::expected<void, std::string> write_runtime_counter(const std::filesystem::path& data_dir, std::string_view name,
                                                       std::uint64_t value);

// (this start's number, OOM kills since the previous start).
std::pair<std::uint64_t, std::uint64_t> record_start(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& root = "/");
// The kills `oom_kills` showed before the reset.
std::expected<std::uint64_t, std::string> reset_oom_counter(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& root = "/");

// Never fails: what cannot be read is 0. `now_ms` is the wall clock (tests pass their own).
HostStats sample(const std::filesystem::path& data_dir, const std::filesystem::path& root = "/");
HostStats sample_at(const std::filesystem::path& data_dir, const std::filesystem::path& root, std::uint64_t now_ms);
// Forgets the previous sample, so the next one starts the rates afresh (tests).
void reset_rate_state();

}  // namespace kvoril_cluster::host
