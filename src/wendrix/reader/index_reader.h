#pragma once
// The read side of an open index: one current searcher, rebuilt completely on reload (and, under
// the on-commit policy, whenever meta.json changes) and swapped in atomically. Handles taken
// before a reload keep their view.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wendrix/core/searcher.h"
#include "wendrix/directory/watch_event_router.h"
#include "wendrix/error.h"
#include "wendrix/index/index.h"
#include "wendrix/reader/warming.h"

namespace wendrix::reader {

enum class ReloadPolicy : std::uint8_t { kManual, kOnCommit };

class InnerIndexReader;

class IndexReader {
 public:
  // Never waits for a build in progress.
  core::Searcher searcher() const;
  // Builds a new view and makes it current; on failure the current one stays.
  Result<void> reload() const;

  const WarmingState& warming_state() const;

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::optional<directory::WatchSubscription> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  std::shared_ptr<InnerIndexReader> inner_;
  // Keeps the on-commit callback registered for as long as the reader lives.
  std::optional<directory::WatchSubscription> watch_;
};

class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(index::Index index) : index_(std::move(index)) {}

  IndexReaderBuilder reload_policy(ReloadPolicy policy) const {
    IndexReaderBuilder b = *this;
    b.reload_policy_ = policy;
    return b;
  }
  // The reader never keeps a warmer alive.
  IndexReaderBuilder warmers(std::vector<std::weak_ptr<Warmer>> warmers) const {
    IndexReaderBuilder b = *this;
    b.warmers_ = std::move(warmers);
    return b;
  }
  IndexReaderBuilder warming_threads(std::size_t n) const {
    IndexReaderBuilder b = *this;
    b.warming_threads_ = n;
    return b;
  }
  IndexReaderBuilder store_cache_blocks(std::size_t n) const {
    IndexReaderBuilder b = *this;
    b.store_cache_blocks_ = n;
    return b;
  }
  // For tests of the collector: how often it looks for dead generations.
  IndexReaderBuilder gc_interval(std::chrono::milliseconds interval) const {
    IndexReaderBuilder b = *this;
    b.gc_interval_ = interval;
    return b;
  }

  // The reader with its first searcher.
  Result<IndexReader> try_into() const;

 private:
  index::Index index_;
  ReloadPolicy reload_policy_ = ReloadPolicy::kOnCommit;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  std::size_t warming_threads_ = 1;
  std::size_t store_cache_blocks_ = 100;
  std::chrono::milliseconds gc_interval_ = std::chrono::seconds(1);
};

// Shared by the reader and its reload callback.
class InnerIndexReader {
 public:
  InnerIndexReader(index::Index index, std::size_t store_cache_blocks,
                   std::unique_ptr<WarmingState> warming_state,
                   std::shared_ptr<GenerationInventory> inventory)
      : index_(std::move(index)),
        store_cache_blocks_(store_cache_blocks),
        warming_state_(std::move(warming_state)),
        generation_inventory_(std::move(inventory)) {}

  // A new view, warmed but not published.
  Result<std::shared_ptr<const core::SearcherInner>> create_searcher();
  // Builds and publishes under one lock, so views never go backwards.
  Result<void> reload();
  core::Searcher searcher() const { return core::Searcher(current_.load()); }
  void publish(std::shared_ptr<const core::SearcherInner> searcher) { current_.store(std::move(searcher)); }
  const WarmingState& warming_state() const { return *warming_state_; }

 private:
  index::Index index_;
  std::size_t store_cache_blocks_;
  std::unique_ptr<WarmingState> warming_state_;
  std::atomic<std::uint64_t> generation_counter_{0};
  std::shared_ptr<GenerationInventory> generation_inventory_;
  std::atomic<std::shared_ptr<const core::SearcherInner>> current_;
  std::mutex reload_mu_;
};

inline constexpr const char* kReaderTarget = "wendrix::reader";

}  // namespace wendrix::reader
