#include "kvoril_storage/purge.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/result.h"
#include "kvoril_storage/manifest.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

std::vector<ReplayedPurge> settle_replayed_purges(std::vector<wal::WalRecord>& records) {
  if (std::none_of(records.begin(), records.end(),
                   [](const wal::WalRecord& r) { return r.is_purge(); })) {
    return {};
  }
  std::vector<ReplayedPurge> purges;
  // Walked from the end: a record is dropped by a purge of its key that follows it.
  std::map<Bytes, Hlc> dropped_through;
  std::vector<bool> keep(records.size(), true);
  for (std::size_t i = records.size(); i-- > 0;) {
    wal::WalRecord& r = records[i];
    if (r.is_purge()) {
      auto [it, fresh] = dropped_through.try_emplace(r.key, r.stamp);
      if (!fresh && it->second < r.stamp) it->second = r.stamp;
      purges.push_back({{r.key, r.stamp}, *r.purge_floor});
      keep[i] = false;
      continue;
    }
    auto it = dropped_through.find(r.key);
    if (it != dropped_through.end() && !(it->second < r.stamp)) keep[i] = false;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) records[out] = std::move(records[i]);
    ++out;
  }
  records.resize(out);
  std::reverse(purges.begin(), purges.end());
  return purges;
}

Result<std::uint64_t> Engine::purge(const std::vector<PurgeKey>& keys) {
  // Only keys whose newest version goes are logged and counted: a version shadowed by a newer
  // one is already invisible, and a purge that drops nothing leaves the engine as it was.
  std::map<Bytes, Hlc> through;
  for (const PurgeKey& k : keys) {
    std::optional<Hlc> newest;
    auto note = [&](const std::optional<std::pair<Hlc, bool>>& found) {
      if (found && (!newest || *newest < found->first)) newest = found->first;
    };
    note(mem_.get_stamp(k.key));
    for (const auto& f : frozen_) note(f.memtable->get_stamp(k.key));
    auto in_tables = KV_TRY(table_version(k.key));
    if (in_tables && (!newest || *newest < in_tables->stamp)) newest = in_tables->stamp;
    if (!newest || k.through < *newest) continue;
    auto [it, fresh] = through.try_emplace(k.key, k.through);
    if (!fresh && it->second < k.through) it->second = k.through;
  }
  if (through.empty()) return 0;

  auto purged = [&](const VersionedEntry& e) {
    auto it = through.find(e.key);
    return it != through.end() && !(it->second < e.stamp);
  };
  if (opts_.ephemeral) return keep_survivors_in_memory(purged);

  // Logged and durable before anything changes: from here on an open drops these versions
  // whatever state a crash leaves the tables and the MANIFEST in.
  const std::uint64_t table_floor = next_table_seq_;
  std::vector<wal::WalOp> ops;
  ops.reserve(through.size());
  for (const auto& [key, stamp] : through) {
    ops.push_back(wal::WalOp{stamp, key, std::nullopt, table_floor});
  }
  const wal::WalCommit commit = KV_TRY(wal_->append_ops(ops));
  ops.clear();
  KV_TRY(wal_->sync()->sync_through(commit));

  Survivors kept = KV_TRY(write_survivors(purged));
  std::optional<Hlc> newest_logged = mem_.max_hlc();
  for (const auto& f : frozen_) {
    if (f.max_hlc && (!newest_logged || *newest_logged < *f.max_hlc)) newest_logged = f.max_hlc;
  }
  std::vector<SsTableRef> obsolete = install_survivors(std::move(kept.table));
  KV_TRY(persist_manifest());

  // The active log, its purge records last, becomes a segment of its own; every record before
  // them is in the new table. Releasing by prefix keeps it while an older segment stays.
  const std::uint64_t number = next_wal_seq_++;
  auto range = KV_TRY(rotate_log(number));
  last_freeze_ms_ = now_ms();
  (void)archive_segment(number, range);
  const std::uint64_t first_seq = flushed_seq_ + 1;
  flushed_seq_ = std::max(flushed_seq_, number);
  // Records still owed their deferred upkeep must replay after a crash, as after a flush.
  if (newest_logged && applied_watermark_ && *newest_logged > *applied_watermark_) {
    held_segments_.emplace_back(first_seq, *newest_logged);
  }
  (void)release_segments_through(next_wal_seq_);
  // Scans made before the call may still read the old tables: their files go once let go.
  retire(obsolete);
  obsolete.clear();
  remove_retired();
  return kept.removed;
}

Result<void> Engine::finish_purges_at_open(const std::vector<PurgeKey>& keys) {
  std::map<Bytes, Hlc> through;
  for (const PurgeKey& k : keys) {
    auto [it, fresh] = through.try_emplace(k.key, k.through);
    if (!fresh && it->second < k.through) it->second = k.through;
  }
  auto purged = [&](const VersionedEntry& e) {
    auto it = through.find(e.key);
    return it != through.end() && !(it->second < e.stamp);
  };
  // Replay has already left the purged versions out of the memtable. What it holds is redone
  // for deferred upkeep once the engine is open, and the segments it came from must stay until
  // that upkeep is applied: only the tables are rewritten.
  memtable::Memtable replayed = std::exchange(mem_, memtable::Memtable());
  auto kept = write_survivors(purged);
  if (!kept) {
    mem_ = std::move(replayed);
    return std::unexpected(std::move(kept.error()));
  }
  std::vector<SsTableRef> obsolete = install_survivors(std::move(kept->table));
  mem_ = std::move(replayed);
  KV_TRY(persist_manifest());
  retire(obsolete);
  obsolete.clear();
  remove_retired();
  return {};
}

}  // namespace kvoril_storage::engine
