#include "kvoril_storage/retain.h"

#include <algorithm>

#include "base/result.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace fs = std::filesystem;

Result<Engine::Survivors> Engine::write_survivors(
    const std::function<bool(const VersionedEntry&)>& drop) {
  // Survivors stream from the merge straight into the writer: one entry in memory at a time.
  KWayMerge merge = merged_iter();
  Survivors out;
  auto pull = [&]() -> std::optional<Result<VersionedEntry>> {
    while (auto item = merge.next()) {
      if (!*item) return Result<VersionedEntry>(std::unexpected(std::move(item->error())));
      if (drop(**item)) {
        ++out.removed;
        continue;
      }
      return std::move(*item);
    }
    return std::nullopt;
  };

  auto first = pull();
  if (first && !*first) return std::unexpected(std::move(first->error()));
  if (!first) {
    return out;
  }
  std::uint64_t expected = mem_.entry_count();
  for (const auto& f : frozen_) expected += f.memtable->entry_count();
  for_each_table([&](const SsTableRef& t) { expected += t->entry_count(); });
  sstable::WriteOptions w;
  w.path = next_table_path();
  w.expected_entries = std::max<std::uint64_t>(expected, 1);
  w.block_bytes = opts_.block_bytes;
  w.codec = opts_.last_level_codec;
  if (opts_.at_rest && opts_.keyring) w.kek = opts_.keyring->current();
  w.cache = sstable::CacheSettings{opts_.block_cache_bytes, block_cache_};
  std::optional<VersionedEntry> current = std::move(**first);
  bool handed_first = false;
  auto source = [&]() -> std::optional<Result<sstable::EntryRef>> {
    if (handed_first) {
      auto next = pull();
      if (!next) return std::nullopt;
      if (!*next) return Result<sstable::EntryRef>(std::unexpected(std::move(next->error())));
      current = std::move(**next);
    }
    handed_first = true;
    sstable::EntryRef r{current->key, current->stamp, std::nullopt};
    if (current->ver.value) r.value = ByteView(*current->ver.value);
    return r;
  };
  auto written = sstable::SsTable::write_stream(opts_.fs, w, source);
  if (!written) {
    // Nothing refers to the partial file.
    posfile::remove_files(*opts_.fs, {w.path});
    return std::unexpected(std::move(written.error()));
  }
  out.table = std::move(*written);
  return out;
}

Result<std::uint64_t> Engine::keep_survivors_in_memory(
    const std::function<bool(const VersionedEntry&)>& drop) {
  KWayMerge merge = merged_iter();
  Memtable kept;
  std::uint64_t removed = 0;
  while (auto item = merge.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    if (drop(**item)) {
      ++removed;
      continue;
    }
    kept.insert(std::move((*item)->key), (*item)->stamp, std::move((*item)->ver));
  }
  if (removed == 0) return 0;
  mem_ = std::move(kept);
  frozen_.clear();
  read_cache_ =
      std::make_unique<cache::ReadCache>(opts_.read_cache_entries, opts_.read_cache_bytes);
  // Removed, not written: nothing for a follower to read.
  arrivals_.note(ArrivalLog::kNothing);
  digest_.reset();
  KV_TRY(wal_->truncate());
  return removed;
}

std::vector<SsTableRef> Engine::install_survivors(SsTableRef table) {
  std::vector<SsTableRef> obsolete;
  for_each_table([&](const SsTableRef& t) { obsolete.push_back(t); });
  l0_.clear();
  std::vector<std::vector<SsTableRef>> tree(1);
  if (table) tree[0].push_back(std::move(table));
  set_levels(std::move(tree));
  // The new table holds what the memtables held: the tables' newest stamp is learnt again.
  tables_newest_known_ = false;

  // A segment the archive did not take is kept in archive_pending; a release stops there.
  for (const auto& f : frozen_) (void)archive_segment(f.wal_seq, f.seg_range);

  mem_ = Memtable();
  frozen_.clear();
  read_cache_ =
      std::make_unique<cache::ReadCache>(opts_.read_cache_entries, opts_.read_cache_bytes);
  arrivals_.note(ArrivalLog::kNothing);
  digest_.reset();
  return obsolete;
}

Result<std::uint64_t> Engine::retain(const KeySet& keys) {
  if (keys.empty()) return 0;

  // Most calls remove something; a set that matches nothing must leave the engine exactly as it
  // was, so that is settled by point probes (stopping at the first hit) before anything is
  // written.
  bool any = false;
  for (const Bytes& key : keys) {
    if (mem_.get_stamp(key)) any = true;
    for (const auto& f : frozen_) any = any || f.memtable->get_stamp(key).has_value();
    std::optional<StorageError> error;
    for_each_table([&](const SsTableRef& t) {
      if (any || error) return;
      auto found = t->get(key);
      if (!found) {
        error = std::move(found.error());
      } else if (*found) {
        any = true;
      }
    });
    if (error) return std::unexpected(std::move(*error));
    if (any) break;
  }
  if (!any) return 0;

  auto in_set = [&](const VersionedEntry& e) { return keys.contains(e.key); };
  // A memory-only engine has no tables: the survivors make its new memtable.
  if (opts_.ephemeral) return keep_survivors_in_memory(in_set);

  Survivors kept = KV_TRY(write_survivors(in_set));
  SsTableRef table = std::move(kept.table);
  if (kept.removed == 0) {
    if (table) posfile::remove_files(*opts_.fs, {table->path()});
    return 0;
  }

  // Records that only the active log holds have never reached the archive: with one configured
  // they are sealed into a segment first, so the truncation below cannot take them from it.
  std::optional<std::pair<std::uint64_t, std::optional<wal::StampRange>>> sealed;
  if (archive_ && !opts_.ephemeral && wal_->has_unsealed_records()) {
    std::uint64_t number = next_wal_seq_++;
    auto range = rotate_log(number);
    if (!range) {
      if (table) posfile::remove_files(*opts_.fs, {table->path()});
      return std::unexpected(std::move(range.error()));
    }
    last_freeze_ms_ = now_ms();
    sealed = std::pair{number, *range};
  }

  std::vector<SsTableRef> obsolete = install_survivors(std::move(table));
  if (sealed) (void)archive_segment(sealed->first, sealed->second);

  KV_TRY(persist_manifest());
  // Every record of every closed segment is now in the new table (or removed on purpose).
  flushed_seq_ = std::max(flushed_seq_, next_wal_seq_ - 1);
  KV_TRY(wal_->truncate());
  // Only segments the archive still lacks stay.
  (void)release_segments_through(next_wal_seq_);
  // Scans made before the call may still read the old tables: their files go once let go.
  retire(obsolete);
  obsolete.clear();
  remove_retired();
  return kept.removed;
}

}  // namespace kvoril_storage::engine
