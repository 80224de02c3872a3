/*
 * Keeps the index's segments in two registers, uncommitted and committed, behind one lock that the
 * public methods take through read() or write(). New segments enter as uncommitted, a commit
 * rewrites both registers at once, and a merge copies its sources out with entries_for_merge and
 * later swaps them for the result with finish_merge. A commit or a clear may come between those
 * two calls, so finish_merge looks the sources up afresh.
 */
#include "wendrix/indexer/segment_manager.h"

#include "base/thread.h"
#include "wendrix_common/log.h"

namespace wendrix::indexer {

namespace {

constexpr std::string_view kLogTarget = "wendrix::indexer::segment_manager";

std::string ids_debug(const std::vector<index::SegmentId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].debug_string();
  }
  return out + "]";
}

}  // namespace

// A missing guard stops the thread, so callers use the result unchecked. No method here may call
// another locking method while it still holds a guard.
base::ReadGuard<SegmentRegisters> SegmentManager::read() {
  auto guard = registers_.try_read();
  if (!guard) base::stop_thread("Failed to acquire read lock on SegmentManager.");
  return std::move(*guard);
}

base::WriteGuard<SegmentRegisters> SegmentManager::write() {
  auto guard = registers_.try_write();
  if (!guard) base::stop_thread("Failed to acquire write lock on SegmentManager.");
  return std::move(*guard);
}

SegmentManager SegmentManager::from_metas(const std::vector<index::SegmentMeta>& metas,
                                          const DeleteCursor& cursor) {
  SegmentManager manager;
  auto registers = manager.write();
  for (const index::SegmentMeta& meta : metas) {
    registers->committed.add_entry(SegmentEntry{meta, std::nullopt, cursor});
  }
  return manager;
}

void SegmentManager::add_uncommitted(SegmentEntry entry) {
  write()->uncommitted.add_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::all_entries() {
  auto registers = read();
  std::vector<SegmentEntry> out = registers->uncommitted.segment_entries();
  std::vector<SegmentEntry> committed = registers->committed.segment_entries();
  out.insert(out.end(), std::make_move_iterator(committed.begin()),
             std::make_move_iterator(committed.end()));
  return out;
}

// Entries left out of the argument are forgotten, so a caller must pass on whatever it wants to
// keep from either register. The single write guard hides the emptied state in between from
// readers.
void SegmentManager::commit_entries(std::vector<SegmentEntry> entries) {
  auto registers = write();
  registers->committed.clear();
  registers->uncommitted.clear();
  for (SegmentEntry& entry : entries) registers->committed.add_entry(std::move(entry));
}

void SegmentManager::clear_all() {
  auto registers = write();
  registers->committed.clear();
  registers->uncommitted.clear();
}

void SegmentManager::drop_empty_committed() {
  auto registers = write();
  // The loop runs over a copy of the entries, so removing from the register does not disturb the
  // iteration. With max_doc 5, a segment with 5 deletes goes and one with 4 stays.
  for (const SegmentEntry& entry : registers->committed.segment_entries()) {
    if (entry.meta.num_deleted_docs() == entry.meta.max_doc()) {
      registers->committed.remove_segment(entry.meta.id());
    }
  }
}

std::vector<index::SegmentMeta> SegmentManager::committed_metas() {
  // This getter changes the register first. The call takes and releases the write lock by itself,
  // so it has to come before read() below.
  drop_empty_committed();
  auto registers = read();
  std::vector<index::SegmentMeta> out;
  for (const SegmentEntry& entry : registers->committed.segment_entries()) {
    out.push_back(entry.meta);
  }
  return out;
}

std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>>
SegmentManager::mergeable_metas(const std::set<index::SegmentId>& in_merge) {
  // One guard spans both lists, so a commit cannot make a segment appear in both or in neither.
  auto registers = read();
  return {registers->committed.get_mergeable_segments(in_merge),
          registers->uncommitted.get_mergeable_segments(in_merge)};
}

Result<std::vector<SegmentEntry>> SegmentManager::entries_for_merge(
    const std::vector<index::SegmentId>& ids) {
  auto registers = read();
  const SegmentRegister* source = nullptr;
  // A merge may not mix registers: one uncommitted and one committed id match neither branch and
  // are refused.
  if (registers->uncommitted.contains_all(ids)) {
    source = &registers->uncommitted;
  } else if (registers->committed.contains_all(ids)) {
    source = &registers->committed;
  } else {
    return std::unexpected(WendrixError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const index::SegmentId& id : ids) {
    auto entry = source->get(id);
    if (!entry) {
      base::stop_thread("Segment id not found " + id.debug_string() +
                        ". Should never happen because of the contains all if-block.");
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<RegisterKind> SegmentManager::finish_merge(const std::vector<index::SegmentId>& ids,
                                                  std::optional<SegmentEntry> merged) {
  auto registers = write();
  SegmentRegister* target = nullptr;
  RegisterKind kind;
  // The sources may have been committed since the merge started, so the register is chosen by
  // where they are now. The returned kind tells the caller whether the committed set changed.
  if (registers->uncommitted.contains_all(ids)) {
    target = &registers->uncommitted;
    kind = RegisterKind::kUncommitted;
  } else if (registers->committed.contains_all(ids)) {
    target = &registers->committed;
    kind = RegisterKind::kCommitted;
  } else {
    if (wendrix_common::log::enabled(wendrix_common::log::Level::kWarn)) {
      wendrix_common::log::warn(
          kLogTarget, "couldn't find segment in SegmentManager: " + ids_debug(ids) +
                          ", committed: " + ids_debug(registers->committed.segment_ids()) +
                          ", uncommitted: " + ids_debug(registers->uncommitted.segment_ids()));
      wendrix_common::log::warn(kLogTarget, "couldn't find segment in SegmentManager");
    }
    return std::unexpected(WendrixError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not "
        "necessarily a bug, and can happen after a rollback for instance."));
  }
  // Reached once every source has been found, so a refused merge leaves both registers as they
  // were. Without a merged entry the sources are simply removed.
  for (const index::SegmentId& id : ids) target->remove_segment(id);
  if (merged) target->add_entry(std::move(*merged));
  return kind;
}

}  // namespace wendrix::indexer
