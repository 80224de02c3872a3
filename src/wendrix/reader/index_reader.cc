/*
 * Builds complete index views and swaps them in as the current searcher. A build opens the
 * segments under the meta lock, takes a generation id, opens the document stores and runs the
 * warmers; the result is published once all of that has succeeded, so a failure leaves the current
 * searcher in place. The builder makes the first view itself and, unless the policy is manual,
 * subscribes the same reload to directory changes.
 */
#include "wendrix/reader/index_reader.h"

#include "base/result.h"
#include "wendrix/index/segment.h"
#include "wendrix_common/log.h"

namespace wendrix::reader {

core::Searcher IndexReader::searcher() const { return inner_->searcher(); }

Result<void> IndexReader::reload() const { return inner_->reload(); }

const WarmingState& IndexReader::warming_state() const { return inner_->warming_state(); }

Result<std::shared_ptr<const core::SearcherInner>> InnerIndexReader::create_searcher() {
  std::vector<index::SegmentReader> segment_readers;
  {
    auto lock = index_.directory().acquire_lock(directory::META_LOCK);
    if (!lock) return std::unexpected(WendrixError::lock_failure(std::move(lock.error()), std::nullopt));
    // Garbage collection takes the same lock: no file goes between listing and opening.
    std::vector<index::Segment> segments = KV_TRY(index_.searchable_segments());
    segment_readers.reserve(segments.size());
    for (const index::Segment& segment : segments) {
      segment_readers.push_back(KV_TRY(index::SegmentReader::open(segment)));
    }
  }
  // A failure from here on uses up the id: if the build with id 1 stops at a store or a warmer,
  // the next one to get this far takes 2. Ids grow but may have gaps.
  const std::uint64_t generation_id = generation_counter_.fetch_add(1);
  auto generation = generation_inventory_->track(
      core::SearcherGeneration::from_segment_readers(segment_readers, generation_id));
  std::vector<store::StoreReader> store_readers;
  store_readers.reserve(segment_readers.size());
  // Same order as the segment readers, so one segment ordinal indexes both lists.
  for (const index::SegmentReader& reader : segment_readers) {
    store_readers.push_back(KV_TRY(store::StoreReader::open(reader.doc_store_file(), store_cache_blocks_)));
  }
  auto inner = std::make_shared<const core::SearcherInner>(core::SearcherInner{
      index_.schema(), index_, std::move(segment_readers), std::move(store_readers),
      std::move(generation)});
  // Warming comes before publishing, so the reader does not hand out this view until the warmers
  // have finished.
  KV_TRY(warming_state_->warm_new_searcher_generation(core::Searcher(inner)));
  return inner;
}

Result<void> InnerIndexReader::reload() {
  // Held across build and publish: otherwise a slow build with id 1 could be published after a
  // faster one with id 2.
  std::lock_guard lock(reload_mu_);
  auto searcher = KV_TRY(create_searcher());
  publish(std::move(searcher));
  return {};
}

Result<IndexReader> IndexReaderBuilder::try_into() const {
  auto inventory = std::make_shared<GenerationInventory>();
  auto warming = std::make_unique<WarmingState>(warming_threads_, warmers_, inventory, gc_interval_);
  auto inner = std::make_shared<InnerIndexReader>(index_, store_cache_blocks_, std::move(warming),
                                                  inventory);
  KV_TRY(inner->reload());
  if (reload_policy_ == ReloadPolicy::kManual) return IndexReader(std::move(inner), std::nullopt);
  // The callback holds the reader strongly; the directory holds the callback only weakly, so
  // it stops firing once this reader's subscription is gone.
  directory::WatchCallback callback([inner] {
    // The callback returns nothing, so a failed rebuild is logged and the previous searcher stays
    // current.
    if (auto reloaded = inner->reload(); !reloaded) {
      wendrix_common::log::error(kReaderTarget,
                                 "Error while loading searcher after commit was detected. " +
                                     reloaded.error().debug_string());
    }
  });
  directory::WatchSubscription subscription = KV_TRY(index_.directory().watch(std::move(callback)));
  return IndexReader(std::move(inner), std::move(subscription));
}

}  // namespace wendrix::reader

namespace wendrix::index {

reader::IndexReaderBuilder Index::reader_builder() const { return reader::IndexReaderBuilder(*this); }

}  // namespace wendrix::index
