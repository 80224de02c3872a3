/*
 * Delivers a broadcast by copying the live callbacks out of a weakly held list and running them in
 * order on a new thread. The outcome travels through a sender owned by that thread: success is
 * sent after the last callback, and dropping the sender unsent fails the result. Threads that
 * broadcast() starts are parked in pending_ until a later broadcast or the destructor joins them.
 */
#include "wendrix/directory/watch_event_router.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "base/thread.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/log.h"

namespace wendrix::directory {
namespace {

constexpr const char* kLogTarget = "wendrix::directory::watch_event_router";

// The list whose callbacks the current thread runs; compared only, never dereferenced.
thread_local const WatchCallbackList* t_running_list = nullptr;

}  // namespace

WatchCallbackList::~WatchCallbackList() { reap(true); }

WatchSubscription WatchCallbackList::subscribe(WatchCallback callback) {
  auto holder = std::make_shared<const WatchCallback>(std::move(callback));
  router_.write()->push_back(holder);
  return WatchSubscription(std::move(holder));
}

// Takes the write lock because expired entries are removed on the way. Returning copies lets
// callbacks run without the lock, so they may subscribe. With A expired, [A, B, C] becomes [C, B],
// which is also the calling order.
std::vector<WatchCallback> WatchCallbackList::take_live_callbacks() {
  std::vector<WatchCallback> run;
  auto list = router_.write();
  std::size_t i = 0;
  while (i < list->size()) {
    if (auto holder = (*list)[i].lock()) {
      run.push_back(*holder);
      ++i;
    } else {
      // Swap-remove, then look at the same position again.
      (*list)[i] = std::move(list->back());
      list->pop_back();
    }
  }
  return run;
}

// The caller joins the thread itself, so no finished flag is needed.
WatchCallbackList::Run WatchCallbackList::broadcast_run() { return start_run(nullptr); }

WatchCallbackList::Run WatchCallbackList::start_run(std::shared_ptr<std::atomic<bool>> done) {
  std::vector<WatchCallback> run = take_live_callbacks();
  auto [result, sender] = FutureResult<void>::create(kCallbackPanicked);
  if (run.empty()) {
    std::move(sender).send({});
    return {std::move(result), {}};
  }
  std::thread thread;
  try {
    // If the spawn throws, the closure and its sender are destroyed, so the waiter gets a failure
    // instead of waiting forever.
    thread = base::spawn("watch-callbacks", [this, run = std::move(run), sender = std::move(sender),
                                             done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), "watch-callbacks");
      // The only use of the list on this thread is storing its address, so the loop can continue
      // even if a callback destroys the list.
      t_running_list = this;
      // Marks the thread finished however it ends, so a later broadcast may join it.
      struct MarkDone {
        std::shared_ptr<std::atomic<bool>> flag;
        ~MarkDone() {
          if (flag) flag->store(true, std::memory_order_release);
        }
      } mark{std::move(done)};
      // Locals, so a stopping callback drops the sender and the waiter sees the failure.
      auto callbacks = std::move(run);
      auto finished = std::move(sender);
      for (auto& callback : callbacks) {
        WatchCallback current = std::move(callback);
        current.call();
      }
      // Releases the callbacks before reporting success, so a waiter that resumes knows this run
      // no longer holds them.
      callbacks.clear();
      std::move(finished).send({});
    });
  } catch (const std::system_error& e) {
    wendrix_common::IoError error(wendrix_common::io_error_kind_from_errno(e.code().value()),
                                  e.code().message(), e.code().value());
    wendrix_common::log::error(
        kLogTarget,
        "Failed to spawn thread to call watch callbacks. Cause: " + error.debug_string());
  }
  return {std::move(result), std::move(thread)};
}

FutureResult<void> WatchCallbackList::broadcast() {
  // Joins finished threads first, so they do not pile up over repeated broadcasts.
  reap(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Run run = start_run(done);
  if (run.thread.joinable()) {
    std::lock_guard lock(pending_mu_);
    pending_.push_back({std::move(run.thread), std::move(done)});
  }
  return std::move(run.result);
}

void WatchCallbackList::reap(bool all) {
  std::vector<Pending> joining;
  {
    std::lock_guard lock(pending_mu_);
    std::vector<Pending> running;
    for (auto& p : pending_) {
      // The acquire load pairs with the release store made as the thread finishes.
      if (all || p.done->load(std::memory_order_acquire)) {
        joining.push_back(std::move(p));
      } else {
        running.push_back(std::move(p));
      }
    }
    pending_ = std::move(running);
  }
  // Joining happens outside pending_mu_, so a callback that broadcasts on this list can take the
  // mutex while its thread is being joined.
  for (auto& p : joining) {
    // A thread that joined itself would deadlock.
    if (p.thread.get_id() == std::this_thread::get_id()) {
      // The list is torn down from inside one of its own callbacks; this thread ends right after.
      p.thread.detach();
    } else {
      p.thread.join();
    }
  }
}

bool WatchCallbackList::is_callback_thread() const { return t_running_list == this; }

}  // namespace wendrix::directory
