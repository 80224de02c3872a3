#pragma once
// Applying queued deletes to segments: to a freshly built one (only documents older than each
// delete) and to an existing one, brought up to a target opstamp and persisted as a delete file.

#include <cstdint>
#include <optional>
#include <span>

#include "wendrix/error.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/delete_queue.h"
#include "wendrix/indexer/segment_entry.h"
#include "wendrix_common/bitset.h"

namespace wendrix::index {
class SegmentReader;
}

namespace wendrix::indexer {

// Absent: every matched document counts as older than any delete. Present: the opstamp of each
// document, by doc id.
using DocOpstampMapping = std::optional<std::span<const Opstamp>>;

// Applies the operations ahead of the cursor stamped at most target_opstamp. True when at least
// one document was cleared (the set may have changed). On an error the cursor stays on the
// failing operation.
Result<bool> compute_deleted_bitset(wendrix_common::BitSet& alive,
                                    const index::SegmentReader& reader, DeleteCursor& cursor,
                                    DocOpstampMapping mapping, Opstamp target_opstamp);

// For a segment a worker has just built; doc_opstamps must not be empty. None when nothing was
// deleted; the segment is not opened when no delete is pending.
Result<std::optional<wendrix_common::BitSet>> apply_deletes(
    const index::Segment& segment, DeleteCursor& cursor, std::span<const Opstamp> doc_opstamps);

// Brings the entry's deletes up to target_opstamp, writing a new delete file when more documents
// are deleted than its meta records. The entry's meta changes only on success.
Result<void> advance_deletes(index::Segment segment, SegmentEntry& entry, Opstamp target_opstamp);

}  // namespace wendrix::indexer
