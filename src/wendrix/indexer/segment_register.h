#pragma once
// One of the segment manager's two registers: the entries of a set of segments by id.

#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "wendrix/indexer/segment_entry.h"

namespace wendrix::indexer {

struct SegmentIdHash {
  std::size_t operator()(const index::SegmentId& id) const {
    // Ids are random: any 8 of their bytes hash well.
    std::size_t h = 0;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return h;
  }
};

class SegmentRegister {
 public:
  std::vector<index::SegmentId> segment_ids() const;
  void remove_segment(const index::SegmentId& id) { entries_.erase(id); }
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<index::SegmentMeta> get_mergeable_segments(
      const std::set<index::SegmentId>& in_merge) const;
  std::optional<SegmentEntry> get(const index::SegmentId& id) const;
  // Replaces an entry stored under the same id.
  void add_entry(SegmentEntry entry);
  void clear() { entries_.clear(); }
  // An empty register contains no id; an empty list is contained in any non-empty one.
  bool contains_all(const std::vector<index::SegmentId>& ids) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<index::SegmentId, SegmentEntry, SegmentIdHash> entries_;
};

}  // namespace wendrix::indexer
