#pragma once
// One segment as the segment updater tracks it: its meta, the deletes applied to it in memory
// when it was built, and how far into the delete queue it has been brought.

#include <optional>

#include "wendrix/index/segment_meta.h"
#include "wendrix/indexer/delete_queue.h"
#include "wendrix_common/bitset.h"

namespace wendrix::indexer {

struct SegmentEntry {
  index::SegmentMeta meta;
  // Deletes applied when the segment was built, possibly not yet in a delete file.
  std::optional<wendrix_common::BitSet> alive_bitset;
  // Just after the last delete applied to the segment.
  DeleteCursor delete_cursor;

  const index::SegmentId& segment_id() const { return meta.id(); }
};

}  // namespace wendrix::indexer
