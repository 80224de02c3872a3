#include "kvoril_storage/merge_writer.h"

namespace kvoril_storage::engine {

bool is_dropped(const DropRules& rules, Hlc stamp, bool is_tombstone) {
  if (rules.bottom && is_tombstone && stamp.physical < rules.tombstone_before_ms) return true;
  return rules.expire_before_ms && stamp.physical < *rules.expire_before_ms;
}

std::uint64_t cutoff_before(std::uint64_t now_ms, std::uint64_t age_ms) {
  return now_ms > age_ms ? now_ms - age_ms : 0;
}

std::expected<MergeResult, StorageError> write_merged(posfile::FileSystemRef fs,
                                                      const MergeOutput& output,
                                                      const sstable::EntrySource& merged,
                                                      const DropRules& rules) {
  std::uint64_t dropped = 0;
  sstable::EntrySource kept = [&]() -> std::optional<std::expected<sstable::EntryRef, StorageError>> {
    while (true) {
      auto item = merged();
      if (!item || !item->has_value()) return item;
      const sstable::EntryRef& e = **item;
      if (!is_dropped(rules, e.stamp, !e.value.has_value())) return item;
      ++dropped;
    }
  };
  sstable::WriteOptions w{.path = output.path,
                          .expected_entries = output.expected_entries,
                          .block_bytes = output.block_bytes,
                          .codec = output.codec,
                          .kek = output.kek,
                          .cache = output.cache};
  auto table = sstable::SsTable::write_stream(std::move(fs), w, kept);
  if (!table) return std::unexpected(std::move(table.error()));
  return MergeResult{std::move(*table), dropped};
}

}  // namespace kvoril_storage::engine
