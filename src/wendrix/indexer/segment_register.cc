/*
 * Implements a hash map of segment entries keyed by segment id, whose readers return copies, so a
 * result stays valid after the register changes. The order of the returned lists is that of the
 * map and means nothing.
 */
#include "wendrix/indexer/segment_register.h"

#include <algorithm>

namespace wendrix::indexer {

std::vector<index::SegmentId> SegmentRegister::segment_ids() const {
  std::vector<index::SegmentId> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<index::SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::set<index::SegmentId>& in_merge) const {
  std::vector<index::SegmentMeta> out;
  for (const auto& [id, entry] : entries_) {
    if (!in_merge.contains(entry.meta.id())) out.push_back(entry.meta);
  }
  return out;
}

std::optional<SegmentEntry> SegmentRegister::get(const index::SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SegmentRegister::add_entry(SegmentEntry entry) {
  // Copied before the entry is moved from, so the key does not depend on a moved-from meta.
  const index::SegmentId id = entry.meta.id();
  entries_.insert_or_assign(id, std::move(entry));
}

bool SegmentRegister::contains_all(const std::vector<index::SegmentId>& ids) const {
  // Without this line an empty id list would match an empty register, because all_of is true for
  // no elements.
  if (entries_.empty()) return false;
  return std::all_of(ids.begin(), ids.end(),
                     [&](const index::SegmentId& id) { return entries_.contains(id); });
}

}  // namespace wendrix::indexer
