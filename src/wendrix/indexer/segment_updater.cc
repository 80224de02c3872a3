/*
 * Coordinates commits, merges and file cleanup for one index. Changes to the segment set run as
 * tasks on a pool with a single thread, while the merging itself runs on a second pool. Adding a
 * segment, committing and ending a merge each finish by looking for new merges, so one merge can
 * lead to the next. A merge works on copied entries and then hands its result to an updater task,
 * which catches up on deletes, swaps the segments and saves the metas if the committed set
 * changed. Handles share one Inner, and the merge inventory records which segments are being
 * merged.
 */
#include "wendrix/indexer/segment_updater.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/delete_application.h"
#include "wendrix/indexer/merger.h"
#include "wendrix/indexer/segment_serializer.h"
#include "wendrix/indexer/segment_manager.h"
#include "wendrix_common/log.h"

namespace wendrix::indexer {
namespace {
constexpr std::string_view kLogTarget = "wendrix::indexer::segment_updater";
}  // namespace

Result<void> save_metas(const index::IndexMeta& metas, const directory::Directory& directory) {
  wendrix_common::log::info(kLogTarget, "save metas");
  std::string text = base::json::to_string_pretty(metas);
  text.push_back('\n');
  // The directory is synced before the meta file is replaced, so the segment files it names are
  // durable by the time it points to them. In the other order a crash could leave a meta naming
  // missing files.
  KV_TRY(directory.sync_directory());
  KV_TRY(directory.atomic_write(
      index::META_FILEPATH,
      wendrix_common::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  if (wendrix_common::log::enabled(wendrix_common::log::Level::kDebug)) {
    text.pop_back();
    wendrix_common::log::debug(kLogTarget, "Saved metas " + base::debug_quoted(text));
  }
  return {};
}

// Shared between the inventory and the deleter of each operation, so an operation may outlive the
// inventory that counted it. The list holds weak pointers and keeps no merge alive. The separate
// count is needed because a weak pointer expires before the deleter has finished.
struct MergeInventory::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::weak_ptr<const InnerMergeOperation>> operations;
  std::size_t alive = 0;
};

MergeInventory::MergeInventory() : state_(std::make_shared<State>()) {}

std::set<index::SegmentId> MergeInventory::segments_in_merge() const {
  // The operations are held until the lock is released: a merge ending meanwhile may leave one
  // of them as its last owner, and the last owner's release takes this same lock.
  std::vector<std::shared_ptr<const InnerMergeOperation>> held;
  std::set<index::SegmentId> ids;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& weak : state_->operations) {
      // Null once the last owner has let go but its deleter has not yet swept the list; that
      // merge's segments are then left out.
      if (auto op = weak.lock()) {
        ids.insert(op->segment_ids.begin(), op->segment_ids.end());
        held.push_back(std::move(op));
      }
    }
  }
  return ids;
}

std::size_t MergeInventory::num_alive() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

// Covers the merges known at that moment. Nothing here stops a new operation from being registered
// right after the wait ends.
void MergeInventory::wait_until_empty() const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->alive == 0; });
}

MergeOperation::MergeOperation(const MergeInventory& inventory, Opstamp opstamp,
                               std::vector<index::SegmentId> segment_ids) {
  std::shared_ptr<MergeInventory::State> state = inventory.state_;
  auto* raw = new InnerMergeOperation{opstamp, std::move(segment_ids)};
  // The release runs in the deleter, so copies of a MergeOperation count as one merge that ends
  // with its last copy.
  inner_ = std::shared_ptr<const InnerMergeOperation>(raw, [state](const InnerMergeOperation* op) {
    // Freed before the count drops, so whoever sees zero knows that the operation itself is gone.
    delete op;
    {
      std::lock_guard lock(state->mu);
      --state->alive;
      // The pointer to this operation has already expired here, so the sweep removes it too.
      std::erase_if(state->operations, [](const auto& weak) { return weak.expired(); });
    }
    state->changed.notify_all();
  });
  {
    std::lock_guard lock(state->mu);
    ++state->alive;
    state->operations.push_back(inner_);
  }
  state->changed.notify_all();
}

// State behind every copy of the handle. Tasks capture such a copy, so Inner lives until the last
// of them has released it.
struct SegmentUpdater::Inner {
  Inner(index::Index idx, SegmentManager manager, Stamper s)
      : index(std::move(idx)), segment_manager(std::move(manager)), stamper(std::move(s)) {}

  index::Index index;
  SegmentManager segment_manager;
  // Holds a pointer to a constant meta that is replaced as a whole. A reader keeps its snapshot
  // even if a commit follows.
  base::RwLock<std::shared_ptr<const index::IndexMeta>> current_meta{"current_meta"};
  std::shared_ptr<base::ThreadPool> updater_pool;
  std::shared_ptr<base::ThreadPool> merge_pool;
  std::atomic<bool> killed{false};
  Stamper stamper;
  base::RwLock<std::shared_ptr<const MergePolicy>> merge_policy{
      "merge_policy", std::make_shared<const LogMergePolicy>()};
  MergeInventory merge_inventory;
};

Result<SegmentUpdater> SegmentUpdater::create(index::Index index, Stamper stamper,
                                              const DeleteCursor& delete_cursor,
                                              std::size_t num_merge_threads) {
  index::IndexMeta loaded = KV_TRY(index.load_metas());
  SegmentManager manager = SegmentManager::from_metas(loaded.segments, delete_cursor);
  auto inner = std::make_shared<Inner>(std::move(index), std::move(manager), std::move(stamper));
  // The single thread is what puts commits, added segments and merge endings in sequence. With
  // more threads, the read and write steps inside those tasks could interleave.
  auto updater_pool = base::ThreadPool::build(
      {.num_threads = 1, .thread_name_prefix = "segment_updater", .failure_handler = {}});
  if (!updater_pool) {
    return std::unexpected(WendrixError::system_error("Failed to spawn segment updater thread"));
  }
  inner->updater_pool = std::move(*updater_pool);
  auto merge_pool = base::ThreadPool::build(
      {.num_threads = num_merge_threads,
       .thread_name_prefix = "merge_thread_",
       .failure_handler = [](const std::string&, const std::string& message) {
         // Must match the text thrown in start_merge word for word. That failure has already been
         // sent to the waiting caller, so it is not logged again.
         if (message != "Panic caught in merge thread") {
           wendrix_common::log::error(kLogTarget, "uncaught merge panic");
         }
       }});
  if (!merge_pool) {
    return std::unexpected(WendrixError::system_error("Failed to spawn segment merging thread"));
  }
  inner->merge_pool = std::move(*merge_pool);
  index::IndexMeta current = KV_TRY(inner->index.load_metas());
  *inner->current_meta.write() = std::make_shared<const index::IndexMeta>(std::move(current));
  // Lets go of these metas before the collection below, which spares the files of metas that are
  // still live.
  loaded.segments.clear();
  SegmentUpdater updater(std::move(inner));
  // Leftovers of a crashed commit would collide with the delete files of the coming ones.
  (void)garbage_collect_files(updater);
  return updater;
}

void SegmentUpdater::spawn_on_updater(std::move_only_function<void()> job) const {
  inner_->updater_pool->spawn(std::move(job));
}

// Sets a flag and interrupts nothing. Later, save_metas skips its write and end_merge refuses the
// merged segment.
void SegmentUpdater::kill() const { inner_->killed.store(true); }
bool SegmentUpdater::is_killed() const { return inner_->killed.load(); }
const index::Index& SegmentUpdater::index() const { return inner_->index; }

// Relies on the one updater thread taking jobs in order: once the empty job has run, those queued
// before it are done. Called from the updater thread itself, it would wait for a job that cannot
// start.
void SegmentUpdater::drain() const {
  auto [future, sender] = FutureResult<void>::create("segment updater drained");
  spawn_on_updater(
      [sender = std::move(sender)]() mutable { (void)std::move(sender).send(Result<void>()); });
  (void)std::move(future).wait();
}

// Merges that are still running are not stopped. Their sources are gone from the registers, so
// finish_merge will refuse them.
void SegmentUpdater::remove_all_segments() const { inner_->segment_manager.clear_all(); }

std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  return *inner_->current_meta.read();
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  SegmentUpdater self = *this;
  return schedule_task<void>(
      [self = std::move(self), entry = std::move(entry)]() mutable -> Result<void> {
        self.inner_->segment_manager.add_uncommitted(std::move(entry));
        self.consider_merge_options();
        return {};
      });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) const {
  SegmentUpdater self = *this;
  return schedule_task<Opstamp>([self = std::move(self), opstamp,
                                 payload = std::move(payload)]() mutable -> Result<Opstamp> {
    Inner& inner = *self.inner_;
    // These are copies, so if advancing the deletes fails halfway the registers still hold the old
    // entries.
    std::vector<SegmentEntry> entries = inner.segment_manager.all_entries();
    for (SegmentEntry& entry : entries) {
      // Brings each segment, committed or not, up to the deletes of this commit before its meta is
      // recorded.
      KV_TRY(advance_deletes(inner.index.segment(entry.meta), entry, opstamp));
    }
    // Comes before save_metas, which builds the meta file from the committed register.
    inner.segment_manager.commit_entries(std::move(entries));
    KV_TRY(self.save_metas(opstamp, std::move(payload)));
    (void)garbage_collect_files(self);
    // Runs after the save because merges of committed segments aim at the opstamp in the current
    // meta, which the save has just moved forward.
    self.consider_merge_options();
    return opstamp;
  });
}

Result<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
  // A killed updater reports success without writing, so the meta file stays as it was.
  if (is_killed()) return {};
  std::vector<index::SegmentMeta> metas = inner_->segment_manager.committed_metas();
  // Largest segment first: max_doc values 10, 30 and 20 are saved as 30, 20, 10.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const index::SegmentMeta& a, const index::SegmentMeta& b) {
                     return a.max_doc() > b.max_doc();
                   });
  auto meta = std::make_shared<index::IndexMeta>(index::IndexMeta{
      inner_->index.settings(), std::move(metas), inner_->index.schema(), opstamp,
      std::move(payload)});
  // The in-memory meta is replaced after this write succeeds, so load_meta never runs ahead of the
  // file.
  KV_TRY(indexer::save_metas(*meta, inner_->index.directory()));
  *inner_->current_meta.write() = std::move(meta);
  return {};
}

const MergeInventory& SegmentUpdater::merge_inventory() const { return inner_->merge_inventory; }

// The caller gets its own share of the policy and can go on using it while set_merge_policy
// installs another.
std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  return *inner_->merge_policy.read();
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) const {
  *inner_->merge_policy.write() = std::move(policy);
}

void SegmentUpdater::consider_merge_options() const {
  const std::set<index::SegmentId> in_merge = inner_->merge_inventory.segments_in_merge();
  auto [committed, uncommitted] = inner_->segment_manager.mergeable_metas(in_merge);
  for (auto* list : {&committed, &uncommitted}) {
    // Merging a lone segment without deletes would just copy it. One with deletes stays listed, as
    // a rewrite can shed them.
    if (list->size() == 1 && !(*list)[0].has_deletes()) list->clear();
  }
  std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  // Taken on every run, merge or not: the opstamps that follow depend on it.
  const Opstamp current_opstamp = inner_->stamper.stamp();
  std::vector<MergeOperation> operations;
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted)) {
    // Building the operation already registers it in the inventory, so its segments count as in a
    // merge before the job starts.
    operations.emplace_back(inner_->merge_inventory, current_opstamp, std::move(c.segment_ids));
  }
  // Committed segments are merged at the last commit's opstamp, so deletes not yet committed stay
  // out of them. With a commit at 100 and a delete at 105, the merged segment does not apply that
  // delete; a later commit will.
  const Opstamp commit_opstamp = load_meta()->opstamp;
  for (MergeCandidate& c : policy->compute_merge_candidates(committed)) {
    operations.emplace_back(inner_->merge_inventory, commit_opstamp, std::move(c.segment_ids));
  }
  // The future is dropped because nobody waits here. The merge runs anyway and reports through the
  // log and end_merge.
  for (MergeOperation& op : operations) (void)start_merge(std::move(op));
}

FutureResult<std::optional<index::SegmentMeta>> SegmentUpdater::start_merge(
    MergeOperation operation) const {
  using Answer = std::optional<index::SegmentMeta>;
  if (operation.segment_ids().empty()) base::stop_thread("Segment_ids cannot be empty.");
  // Copies the entries, so the long merge runs without the manager's lock. If the segments have
  // moved or vanished, the caller gets a failed future and the operation is released on return.
  auto entries = inner_->segment_manager.entries_for_merge(operation.segment_ids());
  if (!entries) {
    wendrix_common::log::warn(kLogTarget,
                              "Starting the merge failed for the following reason. This is not "
                              "fatal. " + entries.error().debug_string());
    return FutureResult<Answer>::failed(std::move(entries.error()));
  }
  std::string ids;
  for (const auto& id : operation.segment_ids()) ids += " " + id.short_uuid_string();
  wendrix_common::log::info(kLogTarget, "Starting merge  - [" + ids + " ]");
  auto [future, sender] = FutureResult<Answer>::create("Merge operation failed.");
  // The handle and the operation sit in optionals so that the job can release them at a chosen
  // moment, before it answers.
  inner_->merge_pool->spawn([updater = std::optional<SegmentUpdater>(*this),
                             entries = std::move(*entries), op = std::optional(std::move(operation)),
                             sender = std::move(sender)]() mutable {
    Result<Answer> answer = [&]() -> Result<Answer> {
      Result<std::optional<SegmentEntry>> merged;
      // Guards the merge itself. An exception is turned into an error for the waiting caller, then
      // the handle and the operation are released, and the thread stop is thrown last.
      try {
        merged = execute_merge(updater->index(), std::move(entries), op->target_opstamp());
      } catch (const std::exception& e) {
        (void)std::move(sender).send(std::unexpected(
            WendrixError::system_error(std::string("Merge thread panicked: ") + e.what())));
        updater.reset();
        op.reset();
        throw base::ThreadStop("Panic caught in merge thread");
      }
      if (!merged) {
        wendrix_common::log::warn(kLogTarget, "Merge was cancelled: " +
                                                  merged.error().debug_string());
        return std::unexpected(std::move(merged.error()));
      }
      // Passes a copy of the operation, so the inventory still counts this merge while end_merge
      // waits for the updater thread.
      return updater->end_merge(*op, std::move(*merged));
    }();
    // The handle goes before the operation, so whoever waits for the merges to end also finds
    // the updater released.
    updater.reset();
    op.reset();
    (void)std::move(sender).send(std::move(answer));
  });
  return std::move(future);
}

Result<std::optional<index::SegmentMeta>> SegmentUpdater::end_merge(
    MergeOperation operation, std::optional<SegmentEntry> entry) const {
  std::optional<index::SegmentMeta> kept;
  // Copied now because the entry moves into the task below. Stays empty when the merge left no
  // documents.
  if (entry) kept = entry->meta;
  if (is_killed()) return std::unexpected(WendrixError::system_error("Segment updater killed"));
  SegmentUpdater self = *this;
  auto task = [self = std::move(self), op = std::optional(std::move(operation)),
               entry = std::move(entry)]() mutable -> Result<void> {
    Inner& inner = *self.inner_;
    if (entry) {
      // A copy of the cursor, so peeking at the next delete does not move the entry's own
      // position.
      DeleteCursor cursor = entry->delete_cursor;
      if (const DeleteOperation* pending = cursor.get()) {
        const Opstamp committed = self.load_meta()->opstamp;
        // True when a commit has passed deletes that the merge did not apply. For a merge up to
        // 100, a delete at 110 and a commit at 120, the segment is advanced to 120; a delete at
        // 130 would wait.
        if (pending->opstamp < committed) {
          auto advanced = advance_deletes(inner.index.segment(entry->meta), *entry, committed);
          if (!advanced) {
            wendrix_common::log::error(kLogTarget,
                                       "Merge was cancelled (advancing deletes failed): " +
                                           advanced.error().debug_string());
            return std::unexpected(std::move(advanced.error()));
          }
        }
      }
    }
    std::shared_ptr<const index::IndexMeta> previous = self.load_meta();
    const RegisterKind kind =
        KV_TRY(inner.segment_manager.finish_merge(op->segment_ids(), std::move(entry)));
    if (kind == RegisterKind::kCommitted) {
      // A merge changes the segments but not the commit point, so the opstamp and payload of the
      // last commit are written again. Uncommitted segments are not in the meta file, so their
      // merges skip this.
      KV_TRY(self.save_metas(previous->opstamp, previous->payload));
    }
    self.consider_merge_options();
    // The previous meta still lists the merged sources. Held any longer, it would keep their files
    // from being collected below.
    previous.reset();
    op.reset();
    (void)garbage_collect_files(self);
    return {};
  };
  // Blocks the merge thread until the swap is done. This must not run on the updater thread, which
  // would then wait for itself.
  KV_TRY(schedule_task<void>(std::move(task)).wait());
  return kept;
}

Result<std::optional<SegmentEntry>> execute_merge(const index::Index& index,
                                                  std::vector<SegmentEntry> entries,
                                                  Opstamp target_opstamp) {
  std::uint64_t alive = 0;
  for (const SegmentEntry& entry : entries) alive += entry.meta.num_docs();
  // With no documents left no segment is written, and end_merge merely removes the sources. The
  // count is taken before the deletes below are applied, so those may still lower it.
  if (alive == 0) return std::optional<SegmentEntry>();
  index::Segment merged = KV_TRY(index.new_segment());
  for (SegmentEntry& entry : entries) {
    // Every source is brought to the same opstamp, which lets a single cursor stand for the merged
    // segment.
    KV_TRY(advance_deletes(index.segment(entry.meta), entry, target_opstamp));
  }
  // At least one entry exists, since the count above was not zero.
  DeleteCursor cursor = entries.front().delete_cursor;
  std::vector<index::Segment> segments;
  // Built after the deletes were advanced, so the merger opens the updated metas and not the
  // earlier ones.
  for (const SegmentEntry& entry : entries) segments.push_back(index.segment(entry.meta));
  IndexMerger merger = KV_TRY(IndexMerger::open(index.schema(), segments));
  SegmentSerializer serializer = KV_TRY(SegmentSerializer::for_segment(merged));
  const std::uint32_t max_doc = KV_TRY(merger.write(std::move(serializer)));
  // The document count is known only after writing, so it is put into the meta here.
  return std::optional<SegmentEntry>(
      SegmentEntry{merged.meta().with_max_doc(max_doc), std::nullopt, std::move(cursor)});
}

Result<directory::GarbageCollectionResult> garbage_collect_files(const SegmentUpdater& updater) {
  wendrix_common::log::info(kLogTarget, "Running garbage collection");
  index::Index index = updater.index();
  const index::SegmentMetaInventory inventory = index.inventory();
  // Files to keep come from the inventory's live metas, not from the registers, so a meta still
  // held by a running task protects its files.
  return index.directory().collect_garbage([&inventory] {
    std::set<std::filesystem::path> living;
    for (const index::SegmentMeta& meta : inventory.live_metas()) {
      std::set<std::filesystem::path> files = meta.list_files();
      living.insert(files.begin(), files.end());
    }
    // Belongs to no segment, so without this line it would be missing from the set of files to
    // keep.
    living.insert(index::META_FILEPATH);
    return living;
  });
}

}  // namespace wendrix::indexer
