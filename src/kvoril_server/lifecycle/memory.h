#pragma once
// One memory figure (`storage.memory_target`) in place of per-cache tuning: the target and the
// eight storage sizes derived from it, or the same sizes from the individual keys.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvoril_config {
struct Config;
}

namespace kvoril_server::memory {

// Field order is the budget line's order.
struct MemoryBudget {
  std::uint64_t target = 0;
  std::uint64_t memtable = 0;
  std::uint64_t read_cache_entries = 0;
  std::uint64_t read_cache_bytes = 0;
  std::uint64_t search_writer = 0;
  std::uint64_t ts_head = 0;
  std::uint64_t scan_bytes = 0;
  std::uint64_t scan_rows = 0;
  std::uint64_t block_cache = 0;

  bool operator==(const MemoryBudget&) const = default;

  // The sizes a target of `target` bytes gives.
  static MemoryBudget from_target(std::uint64_t target);
};

// Nothing for an empty or "off" value; a budget; or the error text.
std::expected<std::optional<MemoryBudget>, std::string> resolve(std::string_view memory_target);

// The process's memory limit: cgroup v2, then cgroup v1, then the machine's MemTotal.
std::optional<std::uint64_t> detected_memory_limit();
// The same with every file looked up under `root` (tests give a fixture tree).
std::optional<std::uint64_t> detected_memory_limit_under(const std::filesystem::path& root);
// `resolve` with "auto" answered from files under `root`.
std::expected<std::optional<MemoryBudget>, std::string> resolve_under(
    std::string_view memory_target, const std::filesystem::path& root);

// The eight storage sizes: the budget's when there is one, else the individual keys'.
MemoryBudget storage_sizes(const kvoril_config::Config& config,
                           const std::optional<MemoryBudget>& budget);

// "kvoril: storage memory target … MB (memtable … MB, …)": written at start-up for a budget.
std::string budget_line(const MemoryBudget& budget);

}  // namespace kvoril_server::memory
