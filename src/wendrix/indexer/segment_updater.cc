#include "wendrix/indexer/segment_updater.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/delete_application.h"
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

struct SegmentUpdater::Inner {
  Inner(index::Index idx, SegmentManager manager, Stamper s)
      : index(std::move(idx)), segment_manager(std::move(manager)), stamper(std::move(s)) {}

  index::Index index;
  SegmentManager segment_manager;
  base::RwLock<std::shared_ptr<const index::IndexMeta>> current_meta{"current_meta"};
  std::shared_ptr<base::ThreadPool> updater_pool;
  std::shared_ptr<base::ThreadPool> merge_pool;
  std::atomic<bool> killed{false};
  Stamper stamper;
};

Result<SegmentUpdater> SegmentUpdater::create(index::Index index, Stamper stamper,
                                              const DeleteCursor& delete_cursor,
                                              std::size_t num_merge_threads) {
  index::IndexMeta loaded = KV_TRY(index.load_metas());
  SegmentManager manager = SegmentManager::from_metas(loaded.segments, delete_cursor);
  auto inner = std::make_shared<Inner>(std::move(index), std::move(manager), std::move(stamper));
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
  loaded.segments.clear();
  SegmentUpdater updater(std::move(inner));
  // Leftovers of a crashed commit would collide with the delete files of the coming ones.
  (void)garbage_collect_files(updater);
  return updater;
}

void SegmentUpdater::spawn_on_updater(std::move_only_function<void()> job) const {
  inner_->updater_pool->spawn(std::move(job));
}

void SegmentUpdater::kill() const { inner_->killed.store(true); }
bool SegmentUpdater::is_killed() const { return inner_->killed.load(); }
const index::Index& SegmentUpdater::index() const { return inner_->index; }

void SegmentUpdater::drain() const {
  auto [future, sender] = FutureResult<void>::create("segment updater drained");
  spawn_on_updater(
      [sender = std::move(sender)]() mutable { (void)std::move(sender).send(Result<void>()); });
  (void)std::move(future).wait();
}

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
    std::vector<SegmentEntry> entries = inner.segment_manager.all_entries();
    for (SegmentEntry& entry : entries) {
      KV_TRY(advance_deletes(inner.index.segment(entry.meta), entry, opstamp));
    }
    inner.segment_manager.commit_entries(std::move(entries));
    KV_TRY(self.save_metas(opstamp, std::move(payload)));
    (void)garbage_collect_files(self);
    self.consider_merge_options();
    return opstamp;
  });
}

Result<void> SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
  if (is_killed()) return {};
  std::vector<index::SegmentMeta> metas = inner_->segment_manager.committed_metas();
  std::stable_sort(metas.begin(), metas.end(),
                   [](const index::SegmentMeta& a, const index::SegmentMeta& b) {
                     return a.max_doc() > b.max_doc();
                   });
  auto meta = std::make_shared<index::IndexMeta>(index::IndexMeta{
      inner_->index.settings(), std::move(metas), inner_->index.schema(), opstamp,
      std::move(payload)});
  KV_TRY(indexer::save_metas(*meta, inner_->index.directory()));
  *inner_->current_meta.write() = std::move(meta);
  return {};
}

void SegmentUpdater::consider_merge_options() const {
  auto [committed, uncommitted] = inner_->segment_manager.mergeable_metas({});
  for (auto* list : {&committed, &uncommitted}) {
    if (list->size() == 1 && !(*list)[0].has_deletes()) list->clear();
  }
  // Taken on every run, merge or not: the opstamps that follow depend on it.
  (void)inner_->stamper.stamp();
}

Result<directory::GarbageCollectionResult> garbage_collect_files(const SegmentUpdater& updater) {
  wendrix_common::log::info(kLogTarget, "Running garbage collection");
  index::Index index = updater.index();
  const index::SegmentMetaInventory inventory = index.inventory();
  return index.directory().collect_garbage([&inventory] {
    std::set<std::filesystem::path> living;
    for (const index::SegmentMeta& meta : inventory.live_metas()) {
      std::set<std::filesystem::path> files = meta.list_files();
      living.insert(files.begin(), files.end());
    }
    living.insert(index::META_FILEPATH);
    return living;
  });
}

}  // namespace wendrix::indexer
