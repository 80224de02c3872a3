#pragma once
// Watch callbacks: index readers subscribe to learn of new commits, and a directory's watcher
// broadcasts to them. The list holds its callbacks weakly; a WatchSubscription is the only strong
// reference, so dropping it ends the subscription.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "wendrix/future_result.h"

namespace wendrix::directory {

// A shared callable; copies call the one function. It may run on any thread.
class WatchCallback {
 public:
  explicit WatchCallback(std::function<void()> f)
      : f_(std::make_shared<const std::function<void()>>(std::move(f))) {}
  void call() const { (*f_)(); }

 private:
  std::shared_ptr<const std::function<void()>> f_;
};

class WatchSubscription {
 public:
  WatchSubscription() = default;
  explicit WatchSubscription(std::shared_ptr<const WatchCallback> holder)
      : holder_(std::move(holder)) {}

 private:
  std::shared_ptr<const WatchCallback> holder_;
};

inline constexpr const char* kCallbackPanicked = "One of the callback panicked.";

class WatchCallbackList {
 public:
  // A broadcast whose "watch-callbacks" thread the caller joins.
  struct Run {
    FutureResult<void> result;
    std::thread thread;  // not joinable when no thread was needed or none could start
  };

  WatchCallbackList() : router_("watch callback list") {}
  // Joins the threads of broadcasts whose callers did not take them.
  ~WatchCallbackList();
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;

  WatchSubscription subscribe(WatchCallback callback);

  // Calls every live callback once, in list order, on a new "watch-callbacks" thread, and
  // succeeds when all have returned. A callback that stops its thread leaves the rest uncalled
  // and the result fails with SystemError kCallbackPanicked. No live callback: no thread, and an
  // already successful result.
  FutureResult<void> broadcast();
  Run broadcast_run();

  // True on a "watch-callbacks" thread of this list: whoever tears down a watcher from inside a
  // callback must not wait for the watcher, which waits for this thread.
  bool is_callback_thread() const;

 private:
  struct Pending {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::vector<WatchCallback> take_live_callbacks();
  Run start_run(std::shared_ptr<std::atomic<bool>> done);
  void reap(bool all);

  base::RwLock<std::vector<std::weak_ptr<const WatchCallback>>> router_;
  std::mutex pending_mu_;
  std::vector<Pending> pending_;
};

}  // namespace wendrix::directory
