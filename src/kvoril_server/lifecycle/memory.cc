/*
 * Turns the memory_target setting into sizes for the parts of storage. resolve_under reads the
 * text as no budget, as half of a detected limit, or as an explicit size, and from_target splits
 * the resulting bytes by fixed fractions with floors and ceilings. storage_sizes takes that budget
 * if there is one and otherwise fills the sizes from the plain config. Detection reads system
 * files below a root path, so a different directory tree can take the place of "/".
 */
#include "kvoril_server/lifecycle/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/text.h"
#include "kvoril_config/config.h"

namespace kvoril_server::memory {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An empty file gives an empty string rather than none, which parse_unsigned then refuses.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Digits only, at most one leading '+', no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so "12x" would pass as 12 without
  // the check on the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> cgroup_limit(const std::filesystem::path& file) {
  auto text = read_whole(file);
  if (!text) return std::nullopt;
  auto v = parse_unsigned(base::trim_unicode_whitespace(*text));
  // None means no usable limit here, and the caller tries its next source. That covers the word
  // "max", which cgroup v2 writes for unlimited, and the huge number cgroup v1 reports instead.
  if (!v || *v >= (std::uint64_t{1} << 60)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> meminfo_limit(const std::filesystem::path& file) {
  auto text = read_whole(file);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 9 || !line.starts_with("MemTotal:")) continue;
    // The second white-space-separated field.
    std::size_t i = 0;
    int field = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (start == i) break;
      if (++field == 2) {
        // For "MemTotal: 16384 kB" this field is 16384 and the result 16777216 bytes. The bound is
        // checked before multiplying, so the product cannot wrap.
        auto kb = parse_unsigned(line.substr(start, i - start));
        if (!kb || *kb > kMax / 1024) return std::nullopt;
        return *kb * 1024;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A decimal floating-point number, or inf/infinity/nan; nothing on any other text.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const std::string lower = base::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // Digits may stand on either side of the point, so "5." and ".5" pass while "." alone does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod takes exactly this grammar once it is validated; it needs a terminated copy.
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::string cannot_parse(std::string_view value) {
  return "memory_target: cannot parse size " + base::debug_quoted(value);
}

}  // namespace

// Each part is computed from t on its own. A target of 1 GiB gives a 256 MiB memtable, 2097152
// cache entries, a 64 MiB search writer (t / 8 is 128 MiB, above the ceiling), a 128 MiB ts head
// and 64 MiB or 65536 rows per scan. The floors hold however small t is.
MemoryBudget MemoryBudget::from_target(std::uint64_t t) {
  MemoryBudget b;
  b.target = t;
  b.memtable = std::clamp(t / 4, 16 * kMiB, kGiB);
  b.read_cache_entries = t / 512;
  b.read_cache_bytes = t / 2;
  b.search_writer = std::clamp(t / 8, 16 * kMiB, 64 * kMiB);
  // At 32 MiB an eighth is exactly 4 MiB, so the size does not jump at the threshold.
  b.ts_head = t < 32 * kMiB ? 4 * kMiB : std::min(t / 8, 256 * kMiB);
  b.scan_bytes = std::clamp(t / 16, 32 * kMiB, 2 * kGiB);
  b.scan_rows = std::max<std::uint64_t>(b.scan_bytes / 1024, 50000);
  b.block_cache = t < 32 * kMiB ? 4 * kMiB : std::min(t / 8, kGiB);
  return b;
}

std::optional<std::uint64_t> detected_memory_limit_under(const std::filesystem::path& root) {
  // The leading slash is dropped because joining an absolute path with "/" would discard root.
  auto under = [&](std::string_view absolute) { return root / absolute.substr(1); };
  // The first source with a usable value wins, not the smallest: cgroup v2, then v1, then the
  // machine's total memory.
  if (auto v = cgroup_limit(under("/sys/fs/cgroup/memory.max"))) return v;
  if (auto v = cgroup_limit(under("/sys/fs/cgroup/memory/memory.limit_in_bytes"))) return v;
  return meminfo_limit(under("/proc/meminfo"));
}

std::optional<std::uint64_t> detected_memory_limit() { return detected_memory_limit_under("/"); }

std::expected<std::optional<MemoryBudget>, std::string> resolve_under(
    std::string_view memory_target, const std::filesystem::path& root) {
  const std::string_view value = base::trim_unicode_whitespace(memory_target);
  if (value.empty() || base::equals_ignore_ascii_case(value, "off")) {
    // Success without a budget, which storage_sizes answers with the configured sizes; an error is
    // kept for text that cannot be resolved.
    return std::optional<MemoryBudget>{};
  }
  if (base::equals_ignore_ascii_case(value, "auto")) {
    auto limit = detected_memory_limit_under(root);
    if (!limit)
      return std::unexpected(std::string("memory_target = \"auto\": no memory limit detectable"));
    return MemoryBudget::from_target(*limit / 2);
  }
  const std::string lower = base::ascii_lower(value);
  std::string_view number = lower;
  // A number without a suffix counts in MiB: "512" and "512mb" both give 536870912 bytes, and
  // "1.5g" gives 1610612736.
  double multiplier = static_cast<double>(kMiB);
  if (number.ends_with("gb")) {
    number.remove_suffix(2);
    multiplier = static_cast<double>(kGiB);
  } else if (number.ends_with("g")) {
    number.remove_suffix(1);
    multiplier = static_cast<double>(kGiB);
  } else if (number.ends_with("mb")) {
    number.remove_suffix(2);
  } else if (number.ends_with("m")) {
    number.remove_suffix(1);
  }
  auto parsed = parse_float(base::trim_unicode_whitespace(number));
  // parse_float lets inf, nan and negative numbers through, so they are refused here along with
  // zero. The message quotes the trimmed text in its original case.
  if (!parsed || !std::isfinite(*parsed) || *parsed <= 0)
    return std::unexpected(cannot_parse(value));
  const double bytes = *parsed * multiplier;
  // 2^64 is the first double the conversion cannot hold.
  const std::uint64_t target =
      bytes >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(bytes);
  return MemoryBudget::from_target(target);
}

std::expected<std::optional<MemoryBudget>, std::string> resolve(std::string_view memory_target) {
  return resolve_under(memory_target, "/");
}

MemoryBudget storage_sizes(const kvoril_config::Config& config,
                           const std::optional<MemoryBudget>& budget) {
  if (budget) return *budget;
  const auto& s = config.storage;
  MemoryBudget b;
  const std::uint64_t mb = std::max<std::uint64_t>(s.memtable_size_mb, 1);
  // Compared by division first, so an oversized setting saturates instead of wrapping to a small
  // memtable.
  b.memtable = mb > kMax / kMiB ? kMax : mb * kMiB;
  b.read_cache_entries = s.read_cache_entries;
  // Counts 4096 bytes per entry, so 1000 entries allow 4096000 bytes, with the same saturation.
  b.read_cache_bytes = s.read_cache_entries > kMax / 4096 ? kMax : s.read_cache_entries * 4096;
  b.search_writer = 64 * kMiB;
  b.ts_head = 0;
  b.scan_bytes = s.scan_byte_budget;
  b.scan_rows = s.scan_row_budget;
  b.block_cache = 16 * kMiB;
  return b;
}

// The divisions drop fractions, so a size of 1.5 MiB prints as 1 MB.
std::string budget_line(const MemoryBudget& b) {
  return fmt::format(
      "kvoril: storage memory target {} MB (memtable {} MB, read cache {} entries, search writer "
      "{} MB/index, ts head {} MB/table, scan {} MB / {} rows, block cache {} MB/table)",
      b.target / kMiB, b.memtable / kMiB, b.read_cache_entries, b.search_writer / kMiB,
      b.ts_head / kMiB, b.scan_bytes / kMiB, b.scan_rows, b.block_cache / kMiB);
}

}  // namespace kvoril_server::memory
