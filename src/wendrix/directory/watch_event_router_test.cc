/*
 * Checks the callback list's observable rules: when a thread is started, in which order callbacks
 * run, what subscribing or dropping during a run changes, and how a stopped callback fails the
 * result. Promises and atomics hold a run at a known point where timing matters, and waiting on
 * the result comes before its effects are checked.
 */
#include "wendrix/directory/watch_event_router.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace wendrix::directory {
namespace {

// Records names from callback threads and hands them to the test thread, hence the mutex.
// Recorders capture this object's address, so it must outlive any run that calls them.
class Journal {
 public:
  WatchCallback recorder(std::string name) {
    return WatchCallback([this, name] {
      std::lock_guard lock(mu_);
      calls_.push_back(name);
    });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Empties the journal as well, so each check sees only the calls since the previous one.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(WatchCallbackListTest, NothingLiveMeansNoThreadAndAnAlreadySuccessfulResult) {
  WatchCallbackList list;
  WatchCallbackList::Run run = list.broadcast_run();
  EXPECT_FALSE(run.thread.joinable());
  EXPECT_TRUE(std::move(run.result).wait().has_value());

  // The subscription ends with this scope, leaving an expired entry that the next broadcast must
  // discard without starting a thread.
  Journal journal;
  { WatchSubscription dropped = list.subscribe(journal.recorder("gone")); }
  run = list.broadcast_run();
  EXPECT_FALSE(run.thread.joinable());
  EXPECT_TRUE(std::move(run.result).wait().has_value());
  EXPECT_TRUE(journal.take().empty());
}

TEST(WatchCallbackListTest, DroppedEntryIsReplacedByTheLastOne) {
  WatchCallbackList list;
  Journal journal;
  auto a = std::make_unique<WatchSubscription>(list.subscribe(journal.recorder("A")));
  WatchSubscription b = list.subscribe(journal.recorder("B"));
  WatchSubscription c = list.subscribe(journal.recorder("C"));
  a.reset();
  ASSERT_TRUE(list.broadcast().wait().has_value());
  // A's slot was filled by C, the last entry, and B kept its place. The second broadcast finds
  // nothing expired, so the order stays.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"C", "B"}));
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"C", "B"}));
}

TEST(WatchCallbackListTest, CallbacksRunOnTheirOwnNamedThread) {
  WatchCallbackList list;
  std::string thread_name;
  WatchSubscription s = list.subscribe(WatchCallback([&] {
    // Linux limits thread names to 16 bytes with the terminator; "watch-callbacks" takes 15 plus
    // 1.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
  }));
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_EQ(thread_name, "watch-callbacks");
}

TEST(WatchCallbackListTest, SubscribingFromACallbackTakesEffectAtTheNextBroadcast) {
  WatchCallbackList list;
  Journal journal;
  std::vector<WatchSubscription> late;
  WatchSubscription first = list.subscribe(WatchCallback([&] {
    // Subscribing here needs the list's write lock, so it would hang if the run held that lock.
    // The check on late keeps the second broadcast from adding another entry.
    if (late.empty()) late.push_back(list.subscribe(journal.recorder("late")));
  }));
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_TRUE(journal.take().empty());
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"late"}));
}

TEST(WatchCallbackListTest, CopiedCallbackStillRunsAfterItsSubscriptionIsDropped) {
  WatchCallbackList list;
  Journal journal;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool is_first = true;
  WatchSubscription blocker = list.subscribe(WatchCallback([&] {
    // The second broadcast calls this again. Returning early avoids a second set_value on the same
    // promise, which would throw.
    if (!std::exchange(is_first, false)) return;
    entered.set_value();
    released.wait();
  }));
  auto second = std::make_unique<WatchSubscription>(list.subscribe(journal.recorder("second")));
  FutureResult<void> result = list.broadcast();
  entered.get_future().wait();
  // The run is now inside the first callback and already has its own copy of the second, so
  // dropping the subscription affects only later broadcasts.
  second.reset();
  release.set_value();
  ASSERT_TRUE(std::move(result).wait().has_value());
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"second"}));
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_TRUE(journal.take().empty());
}

TEST(WatchCallbackListTest, BroadcastWhileAnEarlierRunIsStillBusy) {
  WatchCallbackList list;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  WatchSubscription slow = list.subscribe(WatchCallback([&] {
    // Only the first call blocks, so the second run can finish while the first is held.
    if (calls.fetch_add(1) == 0) released.wait();
  }));
  FutureResult<void> first = list.broadcast();
  while (calls.load() == 0) std::this_thread::yield();
  // Started only after the first run has counted its call; otherwise this run might be the one
  // that blocks, and waiting for it below would hang.
  FutureResult<void> second = list.broadcast();  // the first run's thread is not finished
  EXPECT_TRUE(std::move(second).wait().has_value());
  release.set_value();
  EXPECT_TRUE(std::move(first).wait().has_value());
  EXPECT_EQ(calls.load(), 2);
}

TEST(WatchCallbackListTest, StoppingCallbackEndsTheRunAndFailsTheResult) {
  WatchCallbackList list;
  Journal journal;
  // Replaces the stop logger for the deliberate stop below; it is reset once the run has ended.
  base::set_stop_logger([](const std::string&) {});
  WatchSubscription a = list.subscribe(journal.recorder("A"));
  WatchSubscription stopper =
      list.subscribe(WatchCallback([] { base::stop_thread("callback broke an invariant"); }));
  WatchSubscription c = list.subscribe(journal.recorder("C"));
  auto result = list.broadcast().wait();
  base::set_stop_logger({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WendrixError::Kind::kSystemError);
  EXPECT_EQ(result.error().to_string(), "System error.'One of the callback panicked.'");
  // A ran before the stop and stays recorded. C came after the stopping callback and was not
  // called.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace wendrix::directory
