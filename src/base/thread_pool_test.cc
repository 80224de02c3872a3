/*
 * Exercises the pool with real threads: worker names, stops in jobs and in scope bodies, nested
 * scopes, teardown and the global pool. Latches, not sleeps, force most of the interleavings the
 * checks depend on, so a pool that loses a worker tends to show up as a hang. Failures collects
 * what the failure handler is told, under its own mutex because the handler runs on worker
 * threads.
 */
#include "base/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The handler captures this, so a Failures must outlive the pool it serves; the tests declare it
// before the pool.
struct Failures {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  ThreadPool::FailureHandler handler() {
    return [this](const std::string& thread, const std::string& message) {
      std::lock_guard lock(mu);
      seen.emplace_back(thread, message);
    };
  }
};

std::shared_ptr<ThreadPool> make_pool(std::size_t n, std::string prefix,
                                      ThreadPool::FailureHandler handler = {}) {
  auto pool = ThreadPool::build({n, std::move(prefix), std::move(handler)});
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

TEST(ThreadPoolTest, WorkersAreNamedPrefixAndIndex) {
  auto pool = make_pool(3, "kv-pool-");
  EXPECT_EQ(pool->num_threads(), 3u);
  std::mutex mu;
  std::set<std::string> names;
  std::latch all_started(3);
  auto done = pool->scope([&](ThreadPool::Scope& s) {
    for (int i = 0; i < 3; ++i) {
      s.spawn([&] {
        // Every job waits for the others, so each runs on its own worker.
        all_started.arrive_and_wait();
        std::lock_guard lock(mu);
        names.insert(thread_name());
      });
    }
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(names, (std::set<std::string>{"kv-pool-0", "kv-pool-1", "kv-pool-2"}));
  // The test's own thread ran the scope body, which does not make it a worker.
  EXPECT_FALSE(pool->is_current_worker());
}

TEST(ThreadPoolTest, StopInScopedJobReachesWaiterAndPoolSurvives) {
  Failures failures;
  auto pool = make_pool(2, "kv-stop-", failures.handler());
  std::atomic<int> ran{0};
  auto done = pool->scope([&](ThreadPool::Scope& s) {
    for (int i = 0; i < 4; ++i) {
      s.spawn([&, i] {
        // The throw comes before the increment, so of the four jobs only 0, 1 and 3 count and ran
        // ends at 3.
        if (i == 2) stop_thread("invariant broken in job");
        ++ran;
      });
    }
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "invariant broken in job");
  EXPECT_EQ(ran.load(), 3);
  {
    std::lock_guard lock(failures.mu);
    ASSERT_EQ(failures.seen.size(), 1u);
    // Either worker may have picked up the job, so only the prefix of the name is fixed.
    EXPECT_EQ(failures.seen[0].first.rfind("kv-stop-", 0), 0u);
    EXPECT_EQ(failures.seen[0].second, "invariant broken in job");
  }
  // Both workers still serve.
  std::latch both(2);
  // Each job blocks until the other has arrived, so this returns only if two workers are alive.
  auto again = pool->scope([&](ThreadPool::Scope& s) {
    for (int i = 0; i < 2; ++i) s.spawn([&] { both.arrive_and_wait(); });
  });
  EXPECT_TRUE(again.has_value());
}

TEST(ThreadPoolTest, DetachedStopGoesToFailureHandler) {
  Failures failures;
  auto pool = make_pool(1, "kv-det-", failures.handler());
  std::latch finished(1);
  // With one worker and a first-in, first-out queue, the second job starts only after the first
  // one's stop has been reported. Waiting for the latch therefore makes the check on seen
  // reliable.
  pool->spawn([] { stop_thread("detached stop"); });
  pool->spawn([&] { finished.count_down(); });
  finished.wait();
  std::lock_guard lock(failures.mu);
  ASSERT_EQ(failures.seen.size(), 1u);
  EXPECT_EQ(failures.seen[0], (std::pair<std::string, std::string>{"kv-det-0", "detached stop"}));
}

TEST(ThreadPoolTest, StopWithoutHandlerIsLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger refers to locals of this test, so it has to be removed before they go out of scope.
  set_stop_logger([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  {
    auto pool = make_pool(1, "kv-log-");
    auto done = pool->scope([](ThreadPool::Scope& s) { s.spawn([] { stop_thread("lost"); }); });
    EXPECT_FALSE(done.has_value());
  }
  set_stop_logger(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "kvoril: thread 'kv-log-0' stopped: lost");
}

// The single worker waits on an inner scope while inside an outer job, so it must run queued jobs
// itself or nothing would move. Four outer jobs with four inner ones each give 16 leaves.
TEST(ThreadPoolTest, NestedScopesOnOneWorkerDoNotDeadlock) {
  auto pool = make_pool(1, "kv-nest-");
  std::atomic<int> leaves{0};
  auto done = pool->scope([&](ThreadPool::Scope& outer) {
    for (int i = 0; i < 4; ++i) {
      outer.spawn([&] {
        auto inner = pool->scope([&](ThreadPool::Scope& s) {
          for (int j = 0; j < 4; ++j) s.spawn([&] { ++leaves; });
        });
        EXPECT_TRUE(inner.has_value());
      });
    }
  });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(leaves.load(), 16);
}

TEST(ThreadPoolTest, StopInScopeBodyIsRethrownAfterItsJobsFinish) {
  auto pool = make_pool(2, "kv-body-");
  std::atomic<bool> job_finished{false};
  try {
    (void)pool->scope([&](ThreadPool::Scope& s) {
      s.spawn([&] {
        // The delay lets the body throw while this job is still unfinished, so a scope that
        // unwound early would be caught with job_finished still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        job_finished = true;
      });
      stop_thread("body stop");
    });
    FAIL() << "scope returned";
  } catch (const ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "body stop");
    EXPECT_TRUE(job_finished.load());
  }
}

TEST(ThreadPoolTest, DroppingThePoolRunsQueuedJobsFirst) {
  std::atomic<int> ran{0};
  {
    auto pool = make_pool(1, "kv-drain-");
    // One worker makes it likely that jobs are still queued when the pool goes out of scope; the
    // destructor has to drain them all, giving 20.
    for (int i = 0; i < 20; ++i) pool->spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(ThreadPoolTest, PoolDroppedByItsOwnJobShutsDown) {
  // A worker joining itself would end the process; the dropping job must complete normally.
  Failures failures;
  auto pool = make_pool(2, "kv-self-", failures.handler());
  std::latch dropped(1);
  // Taken before the pool is moved into the job below, which leaves pool null.
  ThreadPool* raw = pool.get();
  raw->spawn([owned = std::move(pool), &dropped]() mutable {
    // This drops the last owner on a worker thread, so the destructor joins the other worker and
    // detaches this one.
    owned.reset();
    dropped.count_down();
  });
  dropped.wait();
  std::lock_guard lock(failures.mu);
  EXPECT_TRUE(failures.seen.empty());
}

TEST(ThreadPoolTest, GlobalPoolIsBuiltOnce) {
  // The pool outlives the test, so a repeated run finds it built already.
  const bool was_built = ThreadPool::global() != nullptr;
  auto first = ThreadPool::build_global({2, "kv-global-", {}});
  EXPECT_EQ(first.has_value(), !was_built);
  ASSERT_NE(ThreadPool::global(), nullptr);
  // Holds on a repeated run too, since the earlier build also asked for two threads.
  EXPECT_EQ(ThreadPool::global()->num_threads(), 2u);
  auto second = ThreadPool::build_global({1, "kv-other-", {}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "The global thread pool has already been initialized.");
}

}  // namespace
}  // namespace base
