// Materialised range and page scans: merges of the engine's sources drained by one collecting
// step each. A source error ends the scan with that error; no partial result is returned.

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/merge_iter.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace {

using memtable::compare_keys;
using memtable::LatestEntry;

// B selects what the merge carries: Bytes for full versions, NoBytes for stamp scans, where an
// entry still tells a value from a tombstone. Order is kept as given, so the list must already run
// in the direction of the merge that will consume it.
template <class B>
std::vector<MergeEntry<B>> entries_of(std::vector<LatestEntry> latest) {
  std::vector<MergeEntry<B>> out;
  out.reserve(latest.size());
  for (auto& e : latest) out.push_back(MergeEntry<B>{std::move(e.key), e.stamp, convert_ver<B>(e.ver)});
  return out;
}

template <class B>
MergeSourcePtr<B> vector_source(std::vector<LatestEntry> latest) {
  return std::make_unique<VectorSource<B>>(entries_of<B>(std::move(latest)));
}

// Drains a merge; `keep` returns false to stop. Stops at the first error and returns it.
template <class B, class F>
Result<void> drain(BasicKWayMerge<B>& merge, F&& keep) {
  // The entry on which `keep` returns false is the last one pulled, so an error lying beyond a
  // full page is not met. Stopping early counts as success.
  while (auto item = merge.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    if (!keep(std::move(**item))) break;
  }
  return {};
}

// Equal bounds hold nothing: from "b" to "b" is empty, as is "c" to "b". A range with a missing
// bound is never treated as empty here.
bool empty_range(std::optional<ByteView> start, std::optional<ByteView> end) {
  return start && end && compare_keys(*start, *end) >= 0;
}

}  // namespace

// Pairs are taken as scan_range_iter yields them; unlike scan_range, this loop has no tombstone or
// expiry test of its own.
Result<std::vector<LivePair>> Engine::scan() const {
  std::vector<LivePair> out;
  auto it = scan_range_iter(std::nullopt, std::nullopt);
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(LivePair{std::move((*item)->key), std::move((*item)->value).into_vec()});
  }
  return out;
}

Result<std::vector<LivePair>> Engine::scan_range(std::optional<ByteView> start,
                                                 std::optional<ByteView> end) const {
  std::vector<LivePair> out;
  // The largest size_t stands for no limit. A real limit would be wrong at this point, since it
  // would also count the tombstones and expired entries dropped below.
  auto versions = KV_TRY(scan_versioned_range(start, end, ~std::size_t{0}));
  for (auto& e : versions) {
    // Tombstones can go only now, after the merge: each one first had to hide the older versions
    // of its key. The test also guards the dereference of the value on the next line, and expiry
    // is judged by the physical part of the stamp.
    if (e.ver.is_tombstone() || is_expired(e.stamp.physical)) continue;
    out.push_back(LivePair{std::move(e.key), std::move(*e.ver.value)});
  }
  return out;
}

// Tables are read whole over the range when the scan is built: this suits bounded ranges.
Result<std::vector<VersionedEntry>> Engine::scan_versioned_range(std::optional<ByteView> start,
                                                                 std::optional<ByteView> end,
                                                                 std::size_t limit) const {
  std::vector<VersionedEntry> out;
  // Zero must be caught here: the callback below appends before it compares with the limit, so it
  // would return one entry for a limit of 0.
  if (limit == 0 || empty_range(start, end)) return out;
  std::vector<MergeSourcePtr<Bytes>> sources;
  sources.push_back(vector_source<Bytes>(mem_.range_latest(start, end)));
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    sources.push_back(vector_source<Bytes>(it->memtable->range_latest(start, end)));
  }
  // The callback has no return value with which to stop the walk, so the first error is parked
  // here and the remaining tables are passed over unread.
  std::optional<StorageError> error;
  for_each_table([&](const SsTableRef& t) {
    if (error) return;
    auto entries = t->range(start, end);
    if (!entries) {
      error = std::move(entries.error());
      return;
    }
    std::vector<MergeEntry<Bytes>> converted;
    converted.reserve(entries->size());
    for (auto& e : *entries) {
      converted.push_back(MergeEntry<Bytes>{std::move(e.key), e.stamp,
                                            e.value ? Ver::of(std::move(*e.value))
                                                    : Ver::tombstone()});
    }
    sources.push_back(std::make_unique<VectorSource<Bytes>>(std::move(converted)));
  });
  // Checked before merging: without the failed table, an older version or a deleted key from
  // another source could win.
  if (error) return std::unexpected(std::move(*error));
  // The second argument is the direction: false merges upwards, true downwards as in
  // scan_stamps_page_desc.
  KWayMerge merge(std::move(sources), false);
  KV_TRY(drain(merge, [&](VersionedEntry&& e) {
    out.push_back(std::move(e));
    return out.size() < limit;
  }));
  return out;
}

// Each memtable contributes at most `limit` keys: the first `limit` keys of the merged page are
// among the first `limit` keys of every source.
Result<std::vector<VersionedEntry>> Engine::scan_versioned_page(std::optional<ByteView> after,
                                                                std::size_t limit) const {
  // `after` is exclusive, so a caller continues with the last key it received. With keys a to e,
  // after "b" and limit 2 give c and d, and the next call passes "d". Tombstones are returned and
  // count towards the limit.
  std::vector<VersionedEntry> out;
  if (limit == 0) return out;
  std::vector<MergeSourcePtr<Bytes>> sources;
  sources.push_back(vector_source<Bytes>(mem_.range_latest_page(after, limit)));
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    sources.push_back(vector_source<Bytes>(it->memtable->range_latest_page(after, limit)));
  }
  // The lambda carries its own copy of the bound, so it depends neither on the caller's bytes nor
  // on this stack frame when it runs. A table's read errors surface later, through drain.
  std::optional<Bytes> from;
  if (after) from.emplace(after->begin(), after->end());
  for_each_run(after, std::nullopt, sources, [from](const TablePtr& t) {
    return table_source_after(t, from ? std::optional<ByteView>(*from) : std::nullopt);
  });
  KWayMerge merge(std::move(sources), false);
  KV_TRY(drain(merge, [&](VersionedEntry&& e) {
    // Returning true skips a key at or before the bound without using up the limit. Do not filter
    // other keys here: the memtables supplied just `limit` keys, so skipping one could leave a gap
    // in the page.
    if (after && compare_keys(e.key, *after) <= 0) return true;
    out.push_back(std::move(e));
    return out.size() < limit;
  }));
  return out;
}

// The callback never stops the merge, so this holds the newest version of every key in memory at
// once. Expired entries are not filtered out.
Result<std::vector<VersionedEntry>> Engine::scan_versioned_with_tombstones() const {
  std::vector<VersionedEntry> out;
  KWayMerge merge = merged_iter();
  KV_TRY(drain(merge, [&](VersionedEntry&& e) {
    out.push_back(std::move(e));
    return true;
  }));
  return out;
}

namespace {

// Shared by both directions, which differ only in `skip`. On failure it fills `error` and still
// returns what it had collected, so callers must test `error` before using the result. The limit
// must be at least 1, because an entry is appended before the comparison.
std::vector<StampEntry> take_stamps(StampMerge& merge, std::size_t limit,
                                    const std::function<bool(ByteView)>& skip,
                                    std::optional<StorageError>& error) {
  std::vector<StampEntry> out;
  auto done = drain(merge, [&](MergeEntry<NoBytes>&& e) {
    if (skip(e.key)) return true;
    // The last field is false for a tombstone, so deletions are listed with their stamps too.
    out.push_back(StampEntry{std::move(e.key), e.stamp, e.ver.is_value()});
    return out.size() < limit;
  });
  if (!done) error = std::move(done.error());
  return out;
}

}  // namespace

Result<std::vector<StampEntry>> Engine::scan_stamps_page(std::optional<ByteView> after,
                                                         std::size_t limit) const {
  if (limit == 0) return std::vector<StampEntry>{};
  // Follows the steps of scan_versioned_page, but with sources that carry no value bytes, for
  // callers that need only keys, stamps and whether a value exists.
  std::vector<MergeSourcePtr<NoBytes>> sources;
  sources.push_back(vector_source<NoBytes>(mem_.range_latest_page(after, limit)));
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    sources.push_back(vector_source<NoBytes>(it->memtable->range_latest_page(after, limit)));
  }
  std::optional<Bytes> from;
  if (after) from.emplace(after->begin(), after->end());
  for_each_run(after, std::nullopt, sources, [from](const TablePtr& t) {
    return table_stamps_source(t, from ? std::optional<ByteView>(*from) : std::nullopt);
  });
  StampMerge merge(std::move(sources), false);
  std::optional<StorageError> error;
  auto out = take_stamps(
      merge, limit, [&](ByteView k) { return after && compare_keys(k, *after) <= 0; }, error);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Pages downwards from an exclusive upper bound: with keys a to e, before "d" and limit 2 give c
// and b, and the next call passes "b". Without a bound it starts at the highest key.
Result<std::vector<StampEntry>> Engine::scan_stamps_page_desc(std::optional<ByteView> before,
                                                              std::size_t limit) const {
  if (limit == 0) return std::vector<StampEntry>{};
  std::vector<MergeSourcePtr<NoBytes>> sources;
  // Each source must run downwards to suit the reversed merge below, hence the _desc variants
  // throughout; one ascending source would break the order of the page.
  sources.push_back(vector_source<NoBytes>(mem_.range_latest_page_desc(before, limit)));
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    sources.push_back(vector_source<NoBytes>(it->memtable->range_latest_page_desc(before, limit)));
  }
  std::optional<Bytes> to;
  if (before) to.emplace(before->begin(), before->end());
  for_each_run_desc(before, sources, [to](const TablePtr& t) {
    return table_stamps_desc_source(t, to ? std::optional<ByteView>(*to) : std::nullopt);
  });
  StampMerge merge(std::move(sources), true);
  std::optional<StorageError> error;
  auto out = take_stamps(
      merge, limit, [&](ByteView k) { return before && compare_keys(k, *before) >= 0; }, error);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace kvoril_storage::engine
