/*
 * Takes one snapshot of machine and process figures from /proc, cgroup v2 and statvfs, and keeps
 * small decimal counters in files under the data directory. Text is cut into lines and tokens and
 * handed to strict number parsers, so a source that is missing or malformed leaves its fields at
 * zero and does not stop the rest. CPU and disk rates are differences against a previous sample
 * held process-wide behind a mutex, whatever root or directory is passed. The start bookkeeping
 * should run once per process start, since sampling derives restarts and OOM kills from the files
 * it writes.
 */
#include "kvoril_cluster/host/host.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "kvoril_cluster/host/guards.h"
#include "kvoril_cluster/host/proc_files.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_cluster::host {
namespace {

namespace fs = std::filesystem;

// The views point into `line`, whose text must outlive them. Runs of blanks give no empty tokens,
// so the double blank in "cpu  100 0" still yields three.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b". The views
// share the lifetime of `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The whole token has to be a number; "1.5x" is refused because parsing stops before its end.
// from_chars ignores the locale, so the decimal sign is a point.
std::optional<double> parse_float(std::string_view t) {
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return d;
}

// The key is matched as a prefix, so callers pass it with its colon. The first matching line
// decides, even when its value is malformed. The values are in kB, hence 16384 becomes 16777216
// bytes.
std::optional<std::uint64_t> meminfo(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    if (!line.starts_with(key)) continue;
    auto t = tokens(line);
    if (t.size() < 2) return std::nullopt;
    auto n = parse_number(t[1]);
    if (!n) return std::nullopt;
    return *n * 1024;
  }
  return std::nullopt;
}

// Converting a negative, NaN or too large double to an integer is undefined, so the range is
// settled first; `!(d > 0)` catches NaN as well.
std::uint64_t to_u64(double d) {
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}

// Partitions repeat the I/O of their disk, and dm and md devices that of the disks beneath them,
// so adding them would count the same bytes twice.
bool counted_device(std::string_view name) {
  for (std::string_view skip : {"loop", "ram", "zram", "dm-", "sr", "fd", "md"})
    if (name.starts_with(skip)) return false;
  // These disks end in a digit themselves, so the 'p' tells the partition: nvme0n1 counts,
  // nvme0n1p1 does not.
  if (name.starts_with("nvme") || name.starts_with("mmcblk")) return name.find('p') == std::string_view::npos;
  return !name.empty() && !(name.back() >= '0' && name.back() <= '9');
}

// The raw counters of the sample that last set the rates, with those rates, which are handed out
// again until a full second has passed.
struct RateState {
  bool filled = false;
  std::uint64_t at_ms = 0, busy = 0, total = 0, read = 0, written = 0;
  double cpu = 0, read_bps = 0, write_bps = 0;
};
std::mutex rate_mu;
RateState rate_state;

}  // namespace

// An overflow shows in `ec` and trailing text in `p`, so "12kB" gives nothing, not 12.
std::optional<std::uint64_t> parse_number(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> cgroup_read(std::string_view name, const fs::path& root) {
  auto text = files::read(files::under(root, "/sys/fs/cgroup") / name);
  if (!text) return std::nullopt;
  return parse_number(files::trim(*text));
}

std::optional<std::uint64_t> cgroup_oom_kills(const fs::path& root) {
  auto text = files::read(files::under(root, "/sys/fs/cgroup/memory.events"));
  if (!text) return std::nullopt;
  for (auto line : lines_of(*text))
    if (line.starts_with("oom_kill ")) return parse_number(files::trim(line.substr(9)));
  return std::nullopt;
}

// statvfs gives what `df -P -k` prints, without starting a process every few seconds.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fs_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is zero.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out the blocks reserved for root, unlike f_bfree.
  return std::make_pair(std::uint64_t{st.f_blocks} * unit, std::uint64_t{st.f_bavail} * unit);
}

// A missing file and a malformed one both read as 0, so a new data directory needs no setup.
std::uint64_t read_runtime_counter(const fs::path& data_dir, std::string_view name) {
  auto text = files::read(data_dir / "runtime" / name);
  if (!text) return 0;
  return parse_number(files::trim(*text)).value_or(0);
}

std::expected<void, std::string> write_runtime_counter(const fs::path& data_dir, std::string_view name,
                                                       std::uint64_t value) {
  const fs::path dir = data_dir / "runtime";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // `ec` is tested, not the return value, which is false also when the directory already exists.
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  const std::string text = std::to_string(value);
  auto& fsys = *kvoril_storage::posfile::default_file_system();
  auto r = kvoril_storage::posfile::replace_file_durably(
      fsys, dir / std::string(name), dir / (std::string(name) + ".tmp"),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  if (!r) return std::unexpected("write " + (dir / std::string(name)).string() + ": " + r.error().to_string());
  return {};
}

// With counts of 4 and then 6 kills at two successive starts, the results are {1, 4} and {2, 2}.
std::pair<std::uint64_t, std::uint64_t> record_start(const fs::path& data_dir, const fs::path& root) {
  // A start is never refused over its own bookkeeping: write errors are ignored.
  const std::uint64_t n = read_runtime_counter(data_dir, "starts") + 1;
  (void)write_runtime_counter(data_dir, "starts", n);
  const std::uint64_t k = cgroup_oom_kills(root).value_or(0);
  // Must be read before the next line replaces it with the present count.
  const std::uint64_t p = read_runtime_counter(data_dir, "oom_kills_at_start");
  (void)write_runtime_counter(data_dir, "oom_kills_at_start", k);
  // A recreated cgroup counts from 0 again. A baseline left at 6 would hide new kills until the
  // count passed 6, so it comes down to the present count.
  if (k < read_runtime_counter(data_dir, "oom_kills_baseline")) (void)write_runtime_counter(data_dir, "oom_kills_baseline", k);
  return {n, k < p ? 0 : k - p};
}

// Moves the baseline up to the present count; with 6 kills and no baseline it returns 6, and a
// later count of 9 shows as 3. Unlike at a start, a failed write is reported, because the shown
// count has then not been reset.
std::expected<std::uint64_t, std::string> reset_oom_counter(const fs::path& data_dir, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(data_dir / "runtime", ec);
  if (ec) return std::unexpected("create " + (data_dir / "runtime").string() + ": " + ec.message());
  const std::uint64_t k = cgroup_oom_kills(root).value_or(0);
  const std::uint64_t b = read_runtime_counter(data_dir, "oom_kills_baseline");
  if (auto w = write_runtime_counter(data_dir, "oom_kills_baseline", k); !w) return std::unexpected(w.error());
  return k < b ? 0 : k - b;
}

void reset_rate_state() {
  std::lock_guard g(rate_mu);
  rate_state = RateState{};
}

// The repair, resync, topology, staleness and data_dir_bytes fields are not measured here and keep
// their defaults.
HostStats sample_at(const fs::path& data_dir, const fs::path& root, std::uint64_t now_ms) {
  HostStats s;
  // The affinity mask belongs to the running process, not to a fixture tree, so `cpus` stays 0
  // under another root.
  const bool real_root = root == fs::path("/");
  if (real_root) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) s.cpus = static_cast<std::uint32_t>(CPU_COUNT(&set));
  }
  if (auto t = files::read(files::under(root, "/proc/loadavg"))) {
    auto tok = tokens(*t);
    if (!tok.empty()) s.load1 = parse_float(tok[0]).value_or(0);
  }
  if (auto t = files::read(files::under(root, "/proc/self/statm"))) {
    auto tok = tokens(*t);
    if (tok.size() >= 2) s.rss_bytes = parse_number(tok[1]).value_or(0) * 4096;
  }
  auto m = cgroup_read("memory.max", root);
  auto c = cgroup_read("memory.current", root);
  // Limit and use are taken from the cgroup together or not at all, so that they describe the same
  // scope.
  if (m && c && *m < (std::uint64_t{1} << 60)) {
    s.mem_total_bytes = *m;
    s.mem_used_bytes = *c;
  } else if (auto t = files::read(files::under(root, "/proc/meminfo"))) {
    if (auto total = meminfo(*t, "MemTotal:")) {
      s.mem_total_bytes = *total;
      auto avail = meminfo(*t, "MemAvailable:");
      // Without MemAvailable the whole total counts as used; an available figure above the total
      // gives 0 where the subtraction would wrap.
      s.mem_used_bytes = !avail ? *total : (*avail > *total ? 0 : *total - *avail);
    }
  }
  if (auto t = files::read(files::under(root, "/proc/pressure/cpu"))) {
    for (auto line : lines_of(*t)) {
      if (!line.starts_with("some")) continue;
      for (auto tok : tokens(line))
        if (tok.starts_with("avg10=")) {
          s.cpu_pressure_pct = parse_float(tok.substr(6)).value_or(0);
          break;
        }
      break;
    }
  }
  if (auto stat = files::read(files::under(root, "/proc/self/stat")); stat) {
    // The command name may itself hold blanks and parentheses, so fields are counted from the last
    // ')'.
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 <= stat->size()) {
      auto tok = tokens(std::string_view(*stat).substr(close + 2));
      auto up = files::read(files::under(root, "/proc/uptime"));
      if (tok.size() >= 20 && up) {
        // The tokens begin at field 3 of the line, which puts field 22, the start time, at index
        // 19.
        auto start = parse_number(tok[19]);
        auto upt = tokens(*up);
        auto u = upt.empty() ? std::nullopt : parse_float(upt[0]);
        // At 100 ticks a second, 50000 ticks is 500 s after boot; with an uptime of 1000.50 s the
        // result is 500.
        if (start && u) s.uptime_secs = to_u64(*u - static_cast<double>(*start) / 100.0);
      }
    }
  }
  std::uint64_t starts = read_runtime_counter(data_dir, "starts");
  s.restarts = starts == 0 ? 0 : starts - 1;
  auto k = cgroup_oom_kills(root);
  std::uint64_t b = read_runtime_counter(data_dir, "oom_kills_baseline");
  s.oom_kills = k && *k >= b ? *k - b : 0;
  if (auto af = anon_file_breakdown(root)) std::tie(s.mem_anon_bytes, s.mem_file_bytes) = *af;
  if (auto a = memguard::alloc_stats()) {
    s.alloc_allocated_bytes = a->allocated;
    s.alloc_resident_bytes = a->resident;
    s.alloc_retained_bytes = a->retained;
  }
  if (!data_dir.empty())
    if (auto sp = fs_space(data_dir)) std::tie(s.disk_total_bytes, s.disk_available_bytes) = *sp;

  std::uint64_t busy = 0, total = 0;
  if (auto t = files::read(files::under(root, "/proc/stat"))) {
    for (auto line : lines_of(*t)) {
      // The blank in the key selects the aggregate line and passes over "cpu0".
      if (!line.starts_with("cpu ")) continue;
      std::vector<std::uint64_t> nums;
      // The label "cpu" is no number and drops out, so index 3 is idle and 4 is iowait. For 100 0
      // 100 700 100 the total is 1000 and busy 200.
      for (auto tok : tokens(line))
        if (auto n = parse_number(tok)) nums.push_back(*n);
      if (nums.size() >= 5) {
        for (auto n : nums) total += n;
        busy = total - nums[3] - nums[4];
      }
      break;
    }
  }
  if (auto t = files::read(files::under(root, "/proc/diskstats"))) {
    for (auto line : lines_of(*t)) {
      auto tok = tokens(line);
      if (tok.size() < 10 || !counted_device(tok[2])) continue;
      // The kernel reports sectors of 512 bytes here, whatever the device's own sector size.
      s.disk_read_bytes_total += parse_number(tok[5]).value_or(0) * 512;
      s.disk_written_bytes_total += parse_number(tok[9]).value_or(0) * 512;
    }
  }
  {
    std::lock_guard g(rate_mu);
    RateState& r = rate_state;
    if (!r.filled) {
      r = RateState{true, now_ms, busy, total, s.disk_read_bytes_total, s.disk_written_bytes_total, 0, 0, 0};
    } else if (now_ms >= r.at_ms && now_ms - r.at_ms >= 1000) {
      // Busy going from 100 to 400 while the total goes from 1000 to 1400 gives 75 %. Counters
      // that fell give 0.
      r.cpu = total > r.total ? static_cast<double>(busy > r.busy ? busy - r.busy : 0) * 100.0 /
                                    static_cast<double>(total - r.total)
                              : 0;
      double d = static_cast<double>(now_ms - r.at_ms) / 1000.0;
      r.read_bps = static_cast<double>(s.disk_read_bytes_total > r.read ? s.disk_read_bytes_total - r.read : 0) / d;
      r.write_bps =
          static_cast<double>(s.disk_written_bytes_total > r.written ? s.disk_written_bytes_total - r.written : 0) / d;
      // The stored sample moves only when rates are computed, so frequent callers still get
      // intervals of at least a second.
      r.at_ms = now_ms;
      r.busy = busy;
      r.total = total;
      r.read = s.disk_read_bytes_total;
      r.written = s.disk_written_bytes_total;
    }
    s.cpu_percent = r.cpu;
    s.disk_read_bps = r.read_bps;
    s.disk_write_bps = r.write_bps;
  }
  return s;
}

HostStats sample(const fs::path& data_dir, const fs::path& root) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return sample_at(data_dir, root, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

}  // namespace kvoril_cluster::host
