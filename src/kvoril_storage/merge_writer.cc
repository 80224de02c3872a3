/*
 * Runs compaction merges and writes the surviving entries into new tables. merge_write wraps the
 * k-way merge as a pull source and hands it to write_merged, whose filter skips rejected entries
 * while the table writer pulls. merge_write_split drives the same kind of merge itself and pushes
 * entries into a writer, because it has to decide between two entries whether to close one table
 * and begin another. Both routes count what they drop and return the first error they meet.
 */
#include "kvoril_storage/merge_writer.h"

#include <algorithm>

#include "base/result.h"
#include "base/thread.h"

#include "kvoril_storage/kway_merge.h"
#include "kvoril_storage/merge_iter.h"
#include "kvoril_storage/sstable_writer.h"

namespace kvoril_storage::engine {

// A tombstone spared by the first test still faces the TTL test: at the bottom with
// tombstone_before_ms 100 and expire_before_ms 500, one stamped 100 passes the first and is
// dropped by the second.
bool is_dropped(const DropRules& rules, Hlc stamp, bool is_tombstone) {
  if (rules.bottom && is_tombstone && stamp.physical < rules.tombstone_before_ms) return true;
  return rules.expire_before_ms && stamp.physical < *rules.expire_before_ms;
}

// Unsigned subtraction would wrap when the age exceeds the clock. The result is 0 instead, and
// since is_dropped compares strictly, a cutoff of 0 drops nothing.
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
      // The end of the stream and an error both pass through unchanged.
      if (!item || !item->has_value()) return item;
      const sstable::EntryRef& e = **item;
      // A dropped entry must loop on to the next one; returning an empty item here would read as
      // the end of the stream and cut the table short.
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
  // Replaces whatever the caller set. The sum is an upper bound, since keys shared between inputs
  // come out once and some entries are dropped.
  output.expected_entries = 0;
  std::vector<MergeSourcePtr<SharedBytes>> sources;
  for (const auto& t : inputs) {
    output.expected_entries += t->entry_count();
    sources.push_back(table_shared_source(t, std::nullopt, std::nullopt));
  }
  SharedKWayMerge merge(std::move(sources), false);
  // Lives outside the lambda because the ref's value is a view into it; a ref holds only until the
  // next pull overwrites this entry.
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

std::expected<SplitResult, StorageError> merge_write_split(
    posfile::FileSystemRef fs, MergeOutput output, const std::vector<std::filesystem::path>& paths,
    std::uint64_t target_bytes, const std::vector<sstable::SsTableRef>& inputs,
    const DropRules& rules, const std::vector<std::vector<std::uint8_t>>& boundaries) {
  std::uint64_t expected = 0;
  std::uint64_t input_bytes = 0;
  std::vector<MergeSourcePtr<SharedBytes>> sources;
  for (const auto& t : inputs) {
    expected += t->entry_count();
    input_bytes += t->file_size();
    sources.push_back(table_shared_source(t, std::nullopt, std::nullopt));
  }
  // Each cut table's filter is sized for its share of the entries, with a margin: one sized for
  // the whole merge would repeat the whole filter in every table.
  std::uint64_t per_table = expected;
  // With 1000 entries, 400 MB of input and a 100 MB target, the share is 0.25 and each table is
  // sized for 312 + 16 = 328 entries.
  if (target_bytes > 0 && input_bytes > target_bytes && paths.size() > 1) {
    long double share = static_cast<long double>(target_bytes) / input_bytes;
    per_table = std::min<std::uint64_t>(
        expected, static_cast<std::uint64_t>(expected * share * 1.25L) + 16);
  }
  SharedKWayMerge merge(std::move(sources), false);
  SplitResult out;
  std::optional<sstable::SsTableWriter> writer;
  std::size_t next_path = 0;
  std::size_t next_boundary = 0;
  auto begin_table = [&]() -> Result<void> {
    // The table on the last path takes all that remains, so it is sized by expected, which has
    // been counted down by the entries already written.
    bool last = next_path + 1 >= paths.size();
    sstable::WriteOptions w{.path = paths[next_path++],
                            .expected_entries = last ? expected : per_table,
                            .block_bytes = output.block_bytes,
                            .codec = output.codec,
                            .kek = output.kek,
                            .cache = output.cache};
    writer.emplace(KV_TRY(sstable::SsTableWriter::create(fs, std::move(w))));
    return {};
  };
  auto end_table = [&]() -> Result<void> {
    auto table = writer->finish();
    writer.reset();
    if (!table) return std::unexpected(std::move(table.error()));
    out.tables.push_back(std::move(*table));
    return {};
  };
  // begin_table indexes paths unchecked. This stop covers the first table, and the next_path tests
  // before each cut in the loop cover the later ones.
  if (paths.empty()) base::stop_thread("compaction output paths");
  while (auto item = merge.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    MergeEntry<SharedBytes>& e = **item;
    if (is_dropped(rules, e.stamp, e.ver.is_tombstone())) {
      ++out.dropped;
      continue;
    }
    bool crossed = false;
    // Passes every boundary at or below the key, so several crossed at once make one cut. A
    // boundary is used up even when the table is still too small to cut.
    while (next_boundary < boundaries.size() &&
           memtable::compare_keys(boundaries[next_boundary], e.key) <= 0) {
      ++next_boundary;
      crossed = true;
    }
    // Closing before the add makes the crossing key the first of the next table.
    if (crossed && writer && target_bytes > 0 && next_path < paths.size() &&
        writer->bytes_written() >= target_bytes / 2) {
      KV_TRY(end_table());
    }
    // Opened only when a key is at hand, so a cut after the final entry leaves no empty table
    // behind.
    if (!writer) KV_TRY(begin_table());
    std::optional<ByteView> value;
    if (e.ver.value) value = bytes_of(*e.ver.value);
    KV_TRY(writer->add(e.key, e.stamp, value));
    expected = expected > 0 ? expected - 1 : 0;
    if (target_bytes > 0 && next_path < paths.size() && writer->bytes_written() >= target_bytes) {
      KV_TRY(end_table());
    }
  }
  // Reached with no table when the inputs are empty or all entries were dropped; opening one here
  // yields the single empty table.
  if (!writer && out.tables.empty()) KV_TRY(begin_table());
  if (writer) KV_TRY(end_table());
  return out;
}

}  // namespace kvoril_storage::engine
