#pragma once
// The cluster's one fan-out: the same worker once per member, all at once, results in the order
// of the members. It knows nothing of requests or quorums; a member's failure is whatever the
// worker returns for it.

#include <concepts>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace kvoril_cluster::replication {

// One result per item, result i for item i. Fewer than two items run on the calling thread, so
// a stop there reaches the caller as it is. Otherwise one thread per item, all started before
// the first is waited for; a worker that stops makes the caller stop with "scatter worker
// panicked", but only once every worker has ended, since they borrow the caller's state.
template <class Item, class Worker>
requires std::invocable<const Worker&, const Item&>
auto scatter(std::span<const Item> items, const Worker& worker)
    -> std::vector<std::invoke_result_t<const Worker&, const Item&>> {
  using Result = std::invoke_result_t<const Worker&, const Item&>;
  std::vector<Result> out;
  out.reserve(items.size());
  if (items.size() < 2) {
    for (const Item& item : items) out.push_back(worker(item));
    return out;
  }
  std::vector<std::optional<Result>> slots(items.size());
  bool spawn_failed = false;
  {
    base::ScopedThreads scope;
    for (std::size_t i = 0; i < items.size(); ++i) {
      try {
        scope.spawn([&worker, &slots, &items, i] {
          try {
            slots[i].emplace(worker(items[i]));
          } catch (const std::exception& e) {
            base::log_stop("scatter worker", e.what());
            throw;
          }
        });
      } catch (const std::system_error&) {
        spawn_failed = true;
        break;
      }
    }
    auto joined = scope.join();
    if (spawn_failed) base::stop_thread("failed to spawn thread");
    if (!joined) base::stop_thread("scatter worker panicked");
  }
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

template <class Item, class Worker>
auto scatter(const std::vector<Item>& items, const Worker& worker) {
  return scatter(std::span<const Item>(items), worker);
}

}  // namespace kvoril_cluster::replication
