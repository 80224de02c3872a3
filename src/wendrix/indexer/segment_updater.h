#pragma once
// The one place where the set of segments of an index changes. Additions, commits and (later)
// ends of merges run one at a time on the "segment_updater" thread; callers get a one-shot
// result for each task they queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wendrix/directory/directory.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/error.h"
#include "wendrix/future_result.h"
#include "wendrix/index/index.h"
#include "wendrix/index/index_meta.h"
#include "wendrix/indexer/delete_queue.h"
#include "wendrix/indexer/merge_policy.h"
#include "wendrix/indexer/segment_entry.h"
#include "wendrix/indexer/stamper.h"

namespace wendrix::indexer {

// Writes meta.json: the pretty JSON of metas and a line feed. The directory is synced first, so
// every file the new meta.json names is durable before it is relied on; the atomic write then
// replaces the file whole, leaving the previous one in place on failure.
Result<void> save_metas(const index::IndexMeta& metas, const directory::Directory& directory);

struct InnerMergeOperation {
  Opstamp opstamp = 0;
  std::vector<index::SegmentId> segment_ids;
};

class MergeInventory;

// While any copy lives, its segments count as in merge.
class MergeOperation {
 public:
  MergeOperation(const MergeInventory& inventory, Opstamp opstamp,
                 std::vector<index::SegmentId> segment_ids);
  Opstamp target_opstamp() const { return inner_->opstamp; }
  const std::vector<index::SegmentId>& segment_ids() const { return inner_->segment_ids; }

 private:
  std::shared_ptr<const InnerMergeOperation> inner_;
};

// Lists the merge operations of which a copy still exists.
class MergeInventory {
 public:
  MergeInventory();
  std::set<index::SegmentId> segments_in_merge() const;
  std::size_t num_alive() const;
  // Blocks until no operation is alive.
  void wait_until_empty() const;

 private:
  friend class MergeOperation;
  struct State;
  std::shared_ptr<State> state_;
};

class SegmentUpdater {
 public:
  struct Inner;

  // Every segment of meta.json starts committed. Files that no segment names (a crashed
  // commit's delete files, say) are collected before any task runs.
  static Result<SegmentUpdater> create(index::Index index, Stamper stamper,
                                       const DeleteCursor& delete_cursor,
                                       std::size_t num_merge_threads);

  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Answers the opstamp once meta.json names the committed segments.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
  void remove_all_segments() const;

  // From now on no task is queued and no meta.json is written. Never undone.
  void kill() const;
  bool is_killed() const;
  // Waits until every task queued so far has run and released what it held.
  void drain() const;

  std::shared_ptr<const index::IndexMeta> load_meta() const;
  Result<void> save_metas(Opstamp opstamp, std::optional<std::string> payload) const;
  void consider_merge_options() const;
  const index::Index& index() const;
  const MergeInventory& merge_inventory() const;
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy) const;

  // Starts the merge on the merge pool; answers the merged segment's meta, or none when the
  // sources held no alive document.
  FutureResult<std::optional<index::SegmentMeta>> start_merge(MergeOperation operation) const;
  // On the merge thread: hands the merged entry to the updater thread and waits for the swap.
  Result<std::optional<index::SegmentMeta>> end_merge(MergeOperation operation,
                                                      std::optional<SegmentEntry> entry) const;

  template <class T>
  FutureResult<T> schedule_task(std::move_only_function<Result<T>()> task) const;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void spawn_on_updater(std::move_only_function<void()> job) const;

  std::shared_ptr<Inner> inner_;
};

Result<directory::GarbageCollectionResult> garbage_collect_files(const SegmentUpdater& updater);

// Brings the entries up to target_opstamp and merges them into a new segment; none when they
// hold no alive document.
Result<std::optional<SegmentEntry>> execute_merge(const index::Index& index,
                                                  std::vector<SegmentEntry> entries,
                                                  Opstamp target_opstamp);

template <class T>
FutureResult<T> SegmentUpdater::schedule_task(std::move_only_function<Result<T>()> task) const {
  if (is_killed()) {
    return FutureResult<T>::failed(WendrixError::system_error("Segment updater killed"));
  }
  auto [future, sender] = FutureResult<T>::create(
      "A segment_updater future did not succeed. This should never happen.");
  spawn_on_updater([task = std::move(task), sender = std::move(sender)]() mutable {
    Result<T> result = [&]() -> Result<T> {
      // A broken invariant inside a task fails that task rather than the process.
      try {
        return task();
      } catch (const std::exception& e) {
        return std::unexpected(WendrixError::error_in_thread(e.what()));
      }
    }();
    task = nullptr;  // what the task held goes before the answer is seen
    (void)std::move(sender).send(std::move(result));
  });
  return std::move(future);
}

}  // namespace wendrix::indexer
