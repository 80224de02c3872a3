#pragma once
// The memory guard (use against the memory limit, with hysteresis) and the disk guard (free space
// against watermarks), shared by the standalone tiers and a cluster node.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kvoril_cluster::host {

// cgroup v2 memory.max below 2^60, else MemTotal.
std::optional<std::uint64_t> detected_limit(const std::filesystem::path& root = "/");
// (anon, file) bytes of the cgroup.
std::optional<std::pair<std::uint64_t, std::uint64_t>> anon_file_breakdown(
    const std::filesystem::path& root = "/");
// The bytes in use that cannot be dropped cheaply: cgroup use less its file cache, else the
// process's resident set.
std::uint64_t memory_in_use(const std::filesystem::path& root = "/");

struct MemoryGuard {
  std::atomic<std::uint64_t> used{0};
  std::atomic<std::uint64_t> limit{0};
  std::atomic<bool> over{false};
  std::filesystem::path root = "/";

  explicit MemoryGuard(std::filesystem::path root = "/");
  // Re-detects the limit, measures the use and gives the new over flag: set above 85 % of the
  // limit, cleared at or below 70 %. A limit of 0 (none detected) clears the flag, so a vanished
  // limit cannot leave writes shed for ever.
  bool sample();
  // The same with a measured use and a limit.
  bool apply(std::uint64_t used_bytes, std::uint64_t limit_bytes);
};

using LogLine = std::function<void(const std::string&)>;

// The last pressure tier noted and the purges done when it fell. One process-wide instance
// serves note_pressure_tier; tests build their own with their own hooks and clock.
class PressureTiers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    bool purge_on_relax = false;
    std::function<bool()> purge;  // empty: no purge hook installed
    std::function<std::optional<std::string>()> summary;
    LogLine log;
  };

  // Purges (at most once a minute, counting failed attempts) when the tier falls.
  void note(std::uint8_t tier, Clock::time_point now, const Hooks& hooks);
  std::uint64_t purges() const { return purges_.load(); }

 private:
  std::atomic<std::uint8_t> last_tier_{0};
  std::atomic<std::uint64_t> purges_{0};
  std::mutex last_purge_mu_;
  std::optional<Clock::time_point> last_purge_;
};

// 0 normal, 1 releasing, 2 shedding, 3 disk writes blocked. Purges the allocator through its
// hook when the tier falls and PURGE_ON_RELAX is set; logs to the server log.
void note_pressure_tier(std::uint8_t tier);
std::uint64_t purges();
// "jemalloc: allocated … MB, resident … MB, retained … MB", or nothing without statistics.
std::optional<std::string> alloc_summary();

struct Watermark {
  struct Default {
    bool operator==(const Default&) const = default;
  };
  struct Bytes {
    std::uint64_t n = 0;
    bool operator==(const Bytes&) const = default;
  };
  struct Percent {
    std::uint64_t p = 0;
    bool operator==(const Percent&) const = default;
  };
  std::variant<Default, Bytes, Percent> v;
  bool operator==(const Watermark&) const = default;

  static std::expected<Watermark, std::string> parse(std::string_view text);
  // (bytes, percent) as the guard keeps it.
  std::pair<std::uint64_t, std::uint64_t> pair() const;
};

using FsSpaceProbe = std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(
    const std::filesystem::path&)>;
struct DiskGuard {
  std::atomic<std::uint64_t> avail{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> low_bytes{0}, low_pct{0}, resume_bytes{0}, resume_pct{0};
  std::atomic<std::uint64_t> rejections{0};
  std::atomic<bool> blocked{false};

  void set_watermarks(const Watermark& low, const Watermark& resume);
  // The new blocked flag; unchanged when the space cannot be measured.
  bool sample(const std::filesystem::path& data_dir, const FsSpaceProbe& probe, const LogLine& log);
};

}  // namespace kvoril_cluster::host
