/*
 * Turns queued delete operations into cleared bits in a segment's set of live documents. Both
 * entry points share one loop, which runs each pending operation over the segment and moves the
 * cursor past it. A new segment is handled with the stamps of its documents and yields a set in
 * memory; an existing one is handled without them, combined with its stored deletes and written to
 * a file if their number grew.
 */
#include "wendrix/indexer/delete_application.h"

#include <algorithm>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix_common/writer.h"

namespace wendrix::indexer {

Result<bool> compute_deleted_bitset(wendrix_common::BitSet& alive,
                                    const index::SegmentReader& reader, DeleteCursor& cursor,
                                    DocOpstampMapping mapping, Opstamp target_opstamp) {
  bool might_change = false;
  while (const DeleteOperation* op = cursor.get()) {
    // The queue keeps push order, so lower stamps can follow. With target 10 and stamps 4, 9, 11,
    // 3 the loop stops at 11, and 3 waits behind it.
    if (op->opstamp > target_opstamp) break;
    const Opstamp delete_opstamp = op->opstamp;
    KV_TRY(op->target->for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
      for (query::DocId doc : docs) {
        // A document stamped after the delete is newer than it and survives.
        if (mapping && (*mapping)[doc] >= delete_opstamp) continue;
        alive.remove(doc);
        // Set on a match, even if the bit was already clear.
        might_change = true;
      }
    }));
    cursor.advance();
  }
  return might_change;
}

Result<std::optional<wendrix_common::BitSet>> apply_deletes(
    const index::Segment& segment, DeleteCursor& cursor, std::span<const Opstamp> doc_opstamps) {
  using Out = std::optional<wendrix_common::BitSet>;
  if (cursor.get() == nullptr) return Out();
  index::SegmentReader reader = KV_TRY(index::SegmentReader::open(segment));
  if (doc_opstamps.empty()) base::stop_thread("Empty DocOpstamp is forbidden");
  // Stamps 3, 4, 6, 7 give target 7: a delete at 5 clears documents 0 and 1, and one at 8 stays
  // ahead of the cursor for a later advance.
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  auto alive = wendrix_common::BitSet::with_max_value_and_full(segment.meta().max_doc());
  const bool changed = KV_TRY(compute_deleted_bitset(alive, reader, cursor, doc_opstamps, target));
  if (!changed) return Out();
  return Out(std::move(alive));
}

Result<void> advance_deletes(index::Segment segment, SegmentEntry& entry, Opstamp target_opstamp) {
  // Already at the target, unless a delete stamped at most the target is still pending: a new
  // writer's first stamp equals the opstamp of the commit it starts from, so a segment whose
  // deletes stand at that opstamp can still have a delete of the same stamp ahead of it.
  if (entry.meta.delete_opstamp() == target_opstamp) {
    const DeleteOperation* pending = entry.delete_cursor.get();
    if (pending == nullptr || pending->opstamp > target_opstamp) return {};
  }
  // Deletes held only in memory still need a file, so they go on even with nothing pending.
  if (!entry.alive_bitset && entry.delete_cursor.get() == nullptr) return {};
  index::SegmentReader reader = KV_TRY(index::SegmentReader::open(segment));
  wendrix_common::BitSet alive =
      entry.alive_bitset ? *entry.alive_bitset
                         : wendrix_common::BitSet::with_max_value_and_full(reader.max_doc());
  const std::uint32_t before = segment.meta().num_deleted_docs();
  KV_TRY(compute_deleted_bitset(alive, reader, entry.delete_cursor, std::nullopt, target_opstamp));
  // Without this, a set that started full would bring back documents deleted by an earlier file.
  if (const auto& stored = reader.alive_bitset()) alive.intersect_update(stored->bitset());
  const auto deleted = static_cast<std::uint32_t>(reader.max_doc() - alive.len());
  if (deleted > before) {
    // The new meta comes first because its opstamp names the file to create.
    segment = segment.with_meta(segment.meta().with_delete_meta(deleted, target_opstamp));
    auto write = segment.open_write(index::SegmentFileKind::kDelete);
    if (!write) return std::unexpected(WendrixError(std::move(write.error())));
    if (auto done = alive.serialize(**write); !done) {
      return std::unexpected(WendrixError(std::move(done.error())));
    }
    if (auto done = (*write)->flush(); !done) {
      return std::unexpected(WendrixError(std::move(done.error())));
    }
    if (auto done = wendrix_common::terminate(std::move(*write)); !done) {
      return std::unexpected(WendrixError(std::move(done.error())));
    }
  }
  // Reached only once the file is complete, so an early return leaves the old meta.
  entry.meta = segment.meta();
  return {};
}

}  // namespace wendrix::indexer
