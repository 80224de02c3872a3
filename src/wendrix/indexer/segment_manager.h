#pragma once
// The segment updater's record of which segments the index holds, committed or not. One lock
// covers both registers; everything handed out is a copy, so slow work runs outside it.

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "wendrix/error.h"
#include "wendrix/indexer/segment_register.h"

namespace wendrix::indexer {

enum class RegisterKind : std::uint8_t { kUncommitted, kCommitted };

struct SegmentRegisters {
  SegmentRegister uncommitted;
  SegmentRegister committed;
};

class SegmentManager {
 public:
  // Every meta committed, each with a copy of cursor.
  static SegmentManager from_metas(const std::vector<index::SegmentMeta>& metas,
                                   const DeleteCursor& cursor);

  void add_uncommitted(SegmentEntry entry);
  // Uncommitted entries first, then committed ones.
  std::vector<SegmentEntry> all_entries();
  // Both registers emptied, then every entry committed.
  void commit_entries(std::vector<SegmentEntry> entries);
  void clear_all();
  // Removes committed segments whose documents are all deleted (max_doc 0 included).
  void drop_empty_committed();
  std::vector<index::SegmentMeta> committed_metas();
  // (committed, uncommitted) metas of segments not in a merge.
  std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>> mergeable_metas(
      const std::set<index::SegmentId>& in_merge);
  // The entries in the order of ids, all from one register.
  Result<std::vector<SegmentEntry>> entries_for_merge(const std::vector<index::SegmentId>& ids);
  // Replaces the sources by merged in the register that holds them all.
  Result<RegisterKind> finish_merge(const std::vector<index::SegmentId>& ids,
                                    std::optional<SegmentEntry> merged);

  SegmentManager(SegmentManager&& other) noexcept
      : registers_("SegmentManager", std::move(*other.registers_.write())) {}

 private:
  SegmentManager() : registers_("SegmentManager") {}
  base::ReadGuard<SegmentRegisters> read();
  base::WriteGuard<SegmentRegisters> write();

  base::RwLock<SegmentRegisters> registers_;
};

}  // namespace wendrix::indexer
