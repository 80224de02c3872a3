#include "kvoril_storage/compaction.h"

#include <limits>

namespace kvoril_storage::engine {

std::uint64_t level_limit(std::uint64_t level_base_entries, std::size_t index) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = level_base_entries;
  for (std::size_t i = 0; i < index; ++i) {
    if (limit > kMax / 10) return kMax;
    limit *= 10;
  }
  return limit;
}

std::optional<CompactionPick> pick_compaction(std::size_t l0_tables,
                                              std::span<const std::uint64_t> level_entries,
                                              std::uint64_t l0_trigger,
                                              std::uint64_t level_base_entries) {
  // A trigger of 0 with no level-0 table would name an empty job over and over.
  if (l0_tables > 0 && l0_tables >= l0_trigger) {
    return CompactionPick{.level0 = true, .level = 0, .bottom = level_entries.size() < 2};
  }
  for (std::size_t i = 0; i + 1 < level_entries.size(); ++i) {
    if (level_entries[i] > level_limit(level_base_entries, i)) {
      return CompactionPick{.level0 = false, .level = i, .bottom = i + 2 == level_entries.size()};
    }
  }
  return std::nullopt;
}

}  // namespace kvoril_storage::engine
