#pragma once
// Warmers prepare per-searcher state before a new view becomes visible, and learn from a
// collector thread which views are still alive so that they can drop the state of the others.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "wendrix/core/searcher.h"
#include "wendrix/error.h"

namespace wendrix::reader {

using core::SearcherGeneration;

// Implemented by callers; shared between the building thread, pool workers and the collector.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual Result<void> warm(const core::Searcher& searcher) = 0;
  // live: the generations some searcher still refers to.
  virtual void garbage_collect(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

// The generations some handle still refers to; holds only weak references.
class GenerationInventory {
 public:
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const SearcherGeneration>> items_;
};

struct WarmingStateInner {
  std::size_t warming_threads = 1;
  std::vector<std::weak_ptr<Warmer>> warmers;
  bool gc_thread_started = false;
  std::set<std::uint64_t> warmed_generation_ids;
  std::shared_ptr<GenerationInventory> generation_inventory;

  // Drops the warmers whose owners released them; the survivors, held for the operation.
  std::vector<std::shared_ptr<Warmer>> pruned_warmers();
};

class WarmingState {
 public:
  WarmingState(std::size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               std::shared_ptr<GenerationInventory> inventory,
               std::chrono::milliseconds gc_interval = std::chrono::seconds(1));
  // Wakes the collector thread and joins it.
  ~WarmingState();
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  // Runs every live warmer on the searcher; the first failure is the result. Starts the
  // collector thread the first time a live warmer is found.
  Result<void> warm_new_searcher_generation(const core::Searcher& searcher);

  bool has_gc_thread() const;
  std::set<std::uint64_t> warmed_generation_ids() const;

 private:
  using Inner = base::Mutex<WarmingStateInner>;
  struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
  };
  static void collect_loop(std::weak_ptr<Inner> state, Collector* collector,
                           std::chrono::milliseconds interval);
  static void collect_once(Inner& state);

  std::shared_ptr<Inner> inner_;
  std::chrono::milliseconds gc_interval_;
  std::unique_ptr<Collector> collector_;
};

inline constexpr const char* kWarmingTarget = "wendrix::reader::warming";

}  // namespace wendrix::reader
