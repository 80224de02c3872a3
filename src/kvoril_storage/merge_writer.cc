#include "kvoril_storage/merge_writer.h"

#include "kvoril_storage/kway_merge.h"
#include "kvoril_storage/merge_iter.h"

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
  sstable::EntrySource kept =
      [&]() -> std::optional<std::expected<sstable::EntryRef, StorageError>> {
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

std::expected<MergeResult, StorageError> merge_write(posfile::FileSystemRef fs, MergeOutput output,
                                                     const std::vector<sstable::SsTableRef>& inputs,
                                                     const DropRules& rules) {
  output.expected_entries = 0;
  std::vector<MergeSourcePtr<SharedBytes>> sources;
  for (const auto& t : inputs) {
    output.expected_entries += t->entry_count();
    sources.push_back(table_shared_source(t, std::nullopt, std::nullopt));
  }
  SharedKWayMerge merge(std::move(sources), false);
  MergeEntry<SharedBytes> current;
  sstable::EntrySource merged = [&]() -> std::optional<Result<sstable::EntryRef>> {
    auto item = merge.next();
    if (!item) return std::nullopt;
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    current = std::move(**item);
    sstable::EntryRef ref{current.key, current.stamp, std::nullopt};
    if (current.ver.value) ref.value = bytes_of(*current.ver.value);
    return ref;
  };
  return write_merged(std::move(fs), output, merged, rules);
}

}  // namespace kvoril_storage::engine
