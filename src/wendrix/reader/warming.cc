/*
 * Runs warmers on a new searcher before it is published and later tells them which generations are
 * still alive. The inventory and the state hold generations and warmers weakly, so being listed
 * keeps neither alive. The first warm call that finds a live warmer starts one collector thread,
 * which wakes at an interval and compares the warmed ids with the live ones. Warming and
 * collecting both hold the state lock from start to end, so they never overlap.
 */
#include "wendrix/reader/warming.h"

#include <pthread.h>

#include <system_error>

#include "base/result.h"
#include "wendrix/core/executor.h"
#include "wendrix_common/log.h"

namespace wendrix::reader {

std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration generation) {
  auto shared = std::make_shared<const SearcherGeneration>(std::move(generation));
  std::lock_guard lock(mu_);
  // Dropping expired entries here keeps the list from growing with every reload.
  std::erase_if(items_, [](const auto& weak) { return weak.expired(); });
  items_.push_back(shared);
  return shared;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> live;
  for (const auto& weak : items_) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

// Both callers hold the state lock, since this rewrites the warmer list. Order is kept, so a
// single warming thread runs the warmers as they were given.
std::vector<std::shared_ptr<Warmer>> WarmingStateInner::pruned_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const auto& weak : warmers) {
    if (auto strong = weak.lock()) {
      kept.push_back(weak);
      live.push_back(std::move(strong));
    }
  }
  warmers = std::move(kept);
  return live;
}

WarmingState::WarmingState(std::size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           std::shared_ptr<GenerationInventory> inventory,
                           std::chrono::milliseconds gc_interval)
    : inner_(std::make_shared<Inner>("warming state")), gc_interval_(gc_interval) {
  auto guard = inner_->lock();
  guard->warming_threads = warming_threads;
  guard->warmers = std::move(warmers);
  guard->generation_inventory = std::move(inventory);
}

WarmingState::~WarmingState() {
  if (!collector_) return;
  {
    // Setting the flag under the mutex keeps the collector from testing it just before the change
    // and then sleeping through the notify.
    std::lock_guard lock(collector_->mu);
    collector_->stop = true;
  }
  collector_->cv.notify_all();
  // The loop uses the collector by raw pointer, so it must end before the object goes.
  if (collector_->thread.joinable()) collector_->thread.join();
}

bool WarmingState::has_gc_thread() const { return inner_->lock()->gc_thread_started; }

std::set<std::uint64_t> WarmingState::warmed_generation_ids() const {
  return inner_->lock()->warmed_generation_ids;
}

Result<void> WarmingState::warm_new_searcher_generation(const core::Searcher& searcher) {
  auto guard = inner_->lock();
  std::vector<std::shared_ptr<Warmer>> warmers = guard->pruned_warmers();
  if (warmers.empty()) return {};
  if (!guard->gc_thread_started) {
    auto collector = std::make_unique<Collector>();
    try {
      collector->thread = std::thread(collect_loop, std::weak_ptr<Inner>(inner_), collector.get(),
                                      gc_interval_);
    } catch (const std::system_error&) {
      return std::unexpected(WendrixError::system_error("Failed to spawn warmer GC thread"));
    }
    collector_ = std::move(collector);
    guard->gc_thread_started = true;
  }
  // Recorded before warming, so a generation whose warming fails is still noticed by the collector
  // once it is gone.
  guard->warmed_generation_ids.insert(searcher.generation().generation_id);
  // Four threads and two warmers give a pool of two; a single warmer runs without a pool.
  const std::size_t n = std::min(guard->warming_threads, warmers.size());
  core::Executor executor = core::Executor::single_thread();
  if (n >= 2) executor = KV_TRY(core::Executor::multi_thread(n, "wendrix-warm-"));
  auto warmed = executor.map(
      [&searcher](std::shared_ptr<Warmer> warmer) -> Result<bool> {
        KV_TRY(warmer->warm(searcher));
        return true;
      },
      std::move(warmers));
  if (!warmed) return std::unexpected(std::move(warmed.error()));
  return {};
}

void WarmingState::collect_once(Inner& state) {
  auto guard = state.lock();
  const std::vector<std::shared_ptr<const SearcherGeneration>> live =
      guard->generation_inventory->list();
  std::set<std::uint64_t> live_ids;
  for (const auto& generation : live) live_ids.insert(generation->generation_id);
  const bool all_live = std::ranges::all_of(
      guard->warmed_generation_ids, [&](std::uint64_t id) { return live_ids.contains(id); });
  if (all_live) return;
  for (const std::shared_ptr<Warmer>& warmer : guard->pruned_warmers()) {
    warmer->garbage_collect(live);
  }
  // Reached after the warmers have returned; if one throws, the old set stays and the next pass
  // reports again. With 0 and 1 warmed and just 1 alive, the set becomes {1}.
  guard->warmed_generation_ids = std::move(live_ids);
}

void WarmingState::collect_loop(std::weak_ptr<Inner> state, Collector* collector,
                                std::chrono::milliseconds interval) {
  // Fifteen characters, the longest thread name Linux accepts.
  pthread_setname_np(pthread_self(), "wendrix-warm-gc");
  std::unique_lock lock(collector->mu);
  while (!collector->cv.wait_for(lock, interval, [collector] { return collector->stop; })) {
    // Unlocked during the pass so the destructor can set stop meanwhile; it then waits in join for
    // the pass to end.
    lock.unlock();
    try {
      if (std::shared_ptr<Inner> strong = state.lock()) collect_once(*strong);
    } catch (...) {
      // An exception leaving the thread function would end the process, so it is logged and the
      // loop goes on.
      wendrix_common::log::error(kWarmingTarget, "Panic in Warmer GC Any { .. }");
    }
    lock.lock();
  }
}

}  // namespace wendrix::reader
