/*
 * Tells whether the process is short of memory or the data directory short of disk, and has the
 * allocator purge when memory pressure falls. MemoryGuard and DiskGuard each keep a flag between
 * samples, and the flag's present state picks the threshold for the next sample, so a reading
 * between the two thresholds changes nothing. Memory figures come from the cgroup first and from
 * /proc otherwise; disk figures come from the caller's probe. Watermark text is parsed once,
 * stored as numbers by set_watermarks, and turned into bytes against the disk's total at each
 * sample.
 */
#include "kvoril_cluster/host/guards.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_cluster/host/proc_files.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::host {
namespace {

namespace fs = std::filesystem;

// One instance for the whole process, built on first use, so that note_pressure_tier and purges()
// see the same last tier and count.
PressureTiers& process_tiers() {
  static PressureTiers tiers;
  return tiers;
}

// The product is formed in 128 bits and clamped to 64 before the division, so the result is at
// most UINT64_MAX / d. d must not be zero.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  if (p > UINT64_MAX) p = UINT64_MAX;
  return static_cast<std::uint64_t>(p) / d;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::optional<std::uint64_t> detected_limit(const fs::path& root) {
  // A cgroup value of 2^60 or more counts as no limit, and the machine's MemTotal is used instead.
  if (auto m = cgroup_read("memory.max", root); m && *m < (std::uint64_t{1} << 60)) return m;
  auto text = files::read(files::under(root, "/proc/meminfo"));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= 8 || line.compare(0, 9, "MemTotal:") != 0) continue;
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    auto n = parse_number(value);
    if (!n) return std::nullopt;
    // meminfo counts in kB: "MemTotal: 2048 kB" gives 2097152 bytes.
    return *n * 1024;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> anon_file_breakdown(const fs::path& root) {
  auto text = files::read(files::under(root, "/sys/fs/cgroup/memory.stat"));
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> anon;
  std::optional<std::uint64_t> file;
  bool anon_seen = false, file_seen = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The trailing space keeps longer names such as "anon_thp" from matching. An absent or
    // unreadable anon figure fails the whole call, while file falls back to 0.
    if (!anon_seen && line.size() >= 5 && line.compare(0, 5, "anon ") == 0) {
      anon_seen = true;
      anon = parse_number(files::trim(std::string_view(line).substr(5)));
      if (!anon) return std::nullopt;
    } else if (!file_seen && line.compare(0, 5, "file ") == 0) {
      file_seen = true;
      file = parse_number(files::trim(std::string_view(line).substr(5)));
    }
  }
  if (!anon) return std::nullopt;
  return std::make_pair(*anon, file.value_or(0));
}

std::uint64_t memory_in_use(const fs::path& root) {
  // Page cache is taken off the cgroup's figure because the kernel can reclaim it; counting it
  // would make heavy file reading look like memory pressure.
  if (auto current = cgroup_read("memory.current", root)) {
    std::uint64_t cache = 0;
    if (auto text = files::read(files::under(root, "/sys/fs/cgroup/memory.stat"))) {
      std::istringstream in(*text);
      std::string key, value;
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> key >> value;
        if (key == "active_file" || key == "inactive_file")
          cache += parse_number(value).value_or(0);
        // Extraction from a blank line leaves both strings as they were, so without the clearing
        // the previous line's cache figure would be added again.
        key.clear();
        value.clear();
      }
    }
    // The two files are read at different moments, so the cache sum can exceed the total; the
    // unsigned subtraction would then wrap.
    return *current > cache ? *current - cache : 0;
  }
  auto statm = files::read(files::under(root, "/proc/self/statm"));
  if (!statm) return 0;
  std::istringstream fields(*statm);
  std::string size, resident;
  fields >> size >> resident;
  // The second statm field is the resident size in pages, taken as 4096 bytes each.
  return parse_number(resident).value_or(0) * 4096;
}

MemoryGuard::MemoryGuard(fs::path r) : root(std::move(r)) {
  limit = detected_limit(root).value_or(0);
}

bool MemoryGuard::apply(std::uint64_t used_bytes, std::uint64_t limit_bytes) {
  limit = limit_bytes;
  if (limit_bytes == 0) {
    over = false;
    return false;
  }
  used = used_bytes;
  const std::uint64_t step = limit_bytes / 100;
  // The flag sets above 85 steps and clears at 70 or below. With a limit of 1000 the step is 10:
  // 851 sets it, 701 keeps it set and 700 clears it.
  const bool now = over.load() ? used_bytes > step * 70 : used_bytes > step * 85;
  if (now != over.load()) over = now;
  return now;
}

bool MemoryGuard::sample() {
  const std::uint64_t l = detected_limit(root).value_or(0);
  if (l == 0) {
    // Nothing to measure against; the flag clears so that writes are not shed for ever.
    limit = 0;
    over = false;
    return false;
  }
  return apply(memory_in_use(root), l);
}

std::optional<std::string> alloc_summary() {
  auto a = memguard::alloc_stats();
  if (!a) return std::nullopt;
  return "jemalloc: allocated " + std::to_string(a->allocated >> 20) + " MB, resident " +
         std::to_string(a->resident >> 20) + " MB, retained " + std::to_string(a->retained >> 20) +
         " MB";
}

void PressureTiers::note(std::uint8_t tier, Clock::time_point now, const Hooks& hooks) {
  // The tier is recorded before any early return, so a fall skipped by the 60-second limit is not
  // retried later: 2 to 1 purges, and 1 to 0 half a minute after it does not.
  const std::uint8_t old = last_tier_.exchange(tier);
  if (tier >= old || !hooks.purge_on_relax || !hooks.purge) return;
  {
    std::lock_guard g(last_purge_mu_);
    if (last_purge_ && (now < *last_purge_ || now - *last_purge_ < std::chrono::seconds(60))) {
      return;
    }
    // Stamped before the purge runs, so a purge that reports failure also uses up the minute. The
    // lock ends here and is not held during the purge.
    last_purge_ = now;
  }
  auto summary = [&] { return hooks.summary ? hooks.summary() : std::nullopt; };
  const std::optional<std::string> before = summary();
  if (!hooks.purge()) return;
  ++purges_;
  const std::optional<std::string> after = summary();
  if (hooks.log) {
    hooks.log("kvoril: jemalloc purge on tier relax (" + std::to_string(old) + " -> " +
              std::to_string(tier) + "); before [" + before.value_or("") + "], after [" +
              after.value_or("") + "]");
  }
}

std::uint64_t purges() { return process_tiers().purges(); }

void note_pressure_tier(std::uint8_t tier) {
  PressureTiers::Hooks hooks;
  hooks.purge_on_relax = memguard::PURGE_ON_RELAX.load();
  // Without a registered hook purge stays empty, and note() stops after recording the tier.
  if (memguard::has_alloc_purge_hook()) hooks.purge = memguard::alloc_purge;
  hooks.summary = alloc_summary;
  hooks.log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  process_tiers().note(tier, PressureTiers::Clock::now(), hooks);
}

std::expected<Watermark, std::string> Watermark::parse(std::string_view text) {
  const std::string_view t = base::trim_unicode_whitespace(text);
  if (t.empty()) return Watermark{Default{}};
  if (t.ends_with('%')) {
    std::string_view n = base::trim_unicode_whitespace(t.substr(0, t.size() - 1));
    auto v = parse_number(n);
    if (!v) return std::unexpected("watermark: bad percent " + base::debug_quoted(t));
    if (*v < 1 || *v > 90)
      return std::unexpected("watermark: percent " + std::to_string(*v) + " outside 1..=90");
    return Watermark{Percent{*v}};
  }
  const std::string lower = base::ascii_lower(t);
  std::string_view number = lower;
  // A number without a suffix is in MB: "512" means 536870912 bytes, and "1.5g" means 1610612736.
  double unit = 1024.0 * 1024.0;
  if (number.ends_with("gb")) {
    number.remove_suffix(2);
    unit = 1024.0 * 1024.0 * 1024.0;
  } else if (number.ends_with("g")) {
    number.remove_suffix(1);
    unit = 1024.0 * 1024.0 * 1024.0;
  } else if (number.ends_with("mb")) {
    number.remove_suffix(2);
  } else if (number.ends_with("m")) {
    number.remove_suffix(1);
  }
  number = base::trim_unicode_whitespace(number);
  // from_chars does not accept a leading plus sign.
  if (number.starts_with('+')) number.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  // from_chars stops at the first character it cannot use, so the end is checked as well: "5kb" is
  // refused rather than read as 5.
  const bool parsed = !number.empty() && p == number.data() + number.size() && ec == std::errc();
  // from_chars reads "inf" and "nan" too; neither is a size.
  if (!parsed || !std::isfinite(d) || !(d > 0))
    return std::unexpected("watermark: cannot parse size " + base::debug_quoted(t));
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the clamp.
  const double bytes = d * unit;
  return Watermark{
      Bytes{bytes >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(bytes)}};
}

// Zero means "not set" in either place; DiskGuard::sample tries bytes, then percent, then its own
// default.
std::pair<std::uint64_t, std::uint64_t> Watermark::pair() const {
  if (const auto* b = std::get_if<Bytes>(&v)) return {b->n, 0};
  if (const auto* p = std::get_if<Percent>(&v)) return {0, p->p};
  return {0, 0};
}

void DiskGuard::set_watermarks(const Watermark& low, const Watermark& resume) {
  auto r = resume.pair();
  resume_bytes = r.first;
  resume_pct = r.second;
  auto l = low.pair();
  low_bytes = l.first;
  low_pct = l.second;
}

bool DiskGuard::sample(const fs::path& data_dir, const FsSpaceProbe& probe, const LogLine& log) {
  auto space = probe(data_dir);
  // A failed probe keeps the last decision and the last figures.
  if (!space) return blocked.load();
  const auto [t, a] = *space;
  total = t;
  avail = a;
  // By default low is 5% of the disk but at most 2 GiB, and resume is twice low: a 100 GiB disk
  // blocks below 2 GiB and resumes at 4 GiB.
  std::uint64_t low = low_bytes.load() != 0 ? low_bytes.load()
                      : low_pct.load() != 0
                          ? mul_div(t, low_pct.load(), 100)
                          : std::min<std::uint64_t>(mul_div(t, 5, 100), std::uint64_t{2} << 30);
  std::uint64_t resume = resume_bytes.load() != 0 ? resume_bytes.load()
                         : resume_pct.load() != 0 ? mul_div(t, resume_pct.load(), 100)
                                                  : (low > UINT64_MAX / 2 ? UINT64_MAX : low * 2);
  // Resume is kept above low even when configured below it, otherwise writes could resume and
  // block again at the same free space. Low 1000 with resume 500 gives 1001.
  const std::uint64_t effective = std::max(resume, sat_add(low, 1));
  const bool was = blocked.load();
  const bool now = was ? a < effective : a < low;
  // Only a change of state is stored and logged, so repeated samples in one state stay quiet.
  if (now != was) {
    blocked = now;
    if (now) {
      log("kvoril: disk guard — BLOCKING writes: " + std::to_string(a >> 20) + " MB available of " +
          std::to_string(t >> 20) + " MB (low watermark " + std::to_string(low >> 20) +
          " MB; resumes at " + std::to_string(effective >> 20) +
          " MB). Reads, deletes and compaction continue.");
    } else {
      log("kvoril: disk guard — writes resumed: " + std::to_string(a >> 20) +
          " MB available (resume watermark " + std::to_string(effective >> 20) + " MB)");
    }
  }
  return now;
}

}  // namespace kvoril_cluster::host
