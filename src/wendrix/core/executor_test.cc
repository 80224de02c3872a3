/*
 * Checks that mapping over a list behaves alike on the calling thread and on a worker pool:
 * outputs in input order, errors passed through, empty lists accepted. The pool cases also cover
 * worker names, a job that stops instead of returning, and values that can only be moved. Sleeps
 * and a latch force the schedules that these checks depend on.
 */
#include "wendrix/core/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "wendrix_common/log.h"

namespace wendrix::core {
namespace {

std::string thread_name() {
  // Linux thread names hold 15 characters and a terminator, so "wendrix-warm-0", at 14, is read
  // back whole.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

Executor pool_of(std::size_t n, std::string prefix) {
  auto executor = Executor::multi_thread(n, std::move(prefix));
  EXPECT_TRUE(executor.has_value());
  return std::move(*executor);
}

TEST(ExecutorTest, EmptyInputsGiveEmptyOutputsOnBothVariants) {
  auto identity = [](int v) -> Result<int> { return v; };
  // Copying an executor into the list shares its pool. With no inputs the pool path has zero slots
  // to fill, so nothing counts as missing.
  for (const Executor& e : {Executor::single_thread(), pool_of(2, "wendrix-e-")}) {
    auto out = e.map(identity, std::vector<int>{});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
}

TEST(ExecutorTest, PoolWorkersCarryThePrefixAndTheirNumber) {
  Executor e = pool_of(2, "wendrix-warm-");
  ASSERT_FALSE(e.is_single_thread());
  // Neither call can return before the other has started, so one worker cannot serve both inputs.
  // The pool needs at least two workers, or the test would hang.
  std::latch both(2);
  auto names = e.map(
      [&](int) -> Result<std::string> {
        both.arrive_and_wait();  // each of the two calls holds one worker
        return thread_name();
      },
      std::vector<int>{0, 1});
  ASSERT_TRUE(names.has_value());
  // Which worker takes which input is open, hence the comparison as sets.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"wendrix-warm-0", "wendrix-warm-1"}));
}

TEST(ExecutorTest, PoolKeepsInputOrderWhateverTheFinishingOrder) {
  Executor e = pool_of(4, "wendrix-order-");
  std::vector<int> inputs = {0, 1, 2, 3, 4, 5, 6, 7};
  auto out = e.map(
      [](int v) -> Result<int> {
        // Earlier inputs finish later.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (8 - v)));
        return v * 10;
      },
      inputs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70}));
}

TEST(ExecutorTest, SingleThreadStopsAtTheFirstError) {
  // A plain int is enough because the calls run on this thread; on a pool the counter would have
  // to be atomic.
  int calls = 0;
  auto out = Executor::single_thread().map(
      [&](std::string s) -> Result<std::string> {
        ++calls;
        if (s == "b") return std::unexpected(WendrixError::invalid_argument(s));
        return s;
      },
      std::vector<std::string>{"a", "b", "c"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "An invalid argument was passed: 'b'");
  // The loop returns at "b", so "c" is never passed to the function.
  EXPECT_EQ(calls, 2);
}

TEST(ExecutorTest, PoolReturnsAFunctionsError) {
  Executor e = pool_of(3, "wendrix-err-");
  auto out = e.map(
      [](int v) -> Result<int> {
        // Only one input fails, so the result is fixed; with several failures, the error received
        // first would be returned.
        if (v == 4) return std::unexpected(WendrixError::schema_error("four"));
        return v;
      },
      std::vector<int>{1, 2, 3, 4, 5});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "Schema error: 'four'");
}

TEST(ExecutorTest, StoppedJobFailsTheMapIsLoggedAndThePoolSurvives) {
  // The sink is set up before the pool does any work, so the stop is captured.
  wendrix_common::log::CaptureSink capture;
  Executor e = pool_of(2, "wendrix-stop-");
  auto out = e.map(
      [](int v) -> Result<int> {
        if (v == 1) base::stop_thread("invariant broken");
        return v;
      },
      std::vector<int>{0, 1, 2});
  ASSERT_FALSE(out.has_value());
  // Inputs 0 and 2 deliver, but two filled slots out of three fail the whole map.
  EXPECT_EQ(out.error().kind(), WendrixError::Kind::kInternalError);
  EXPECT_EQ(out.error().to_string(), "Internal error: 'One of the mapped execution failed.'");

  auto logged = capture.records_for("wendrix::core::executor");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, wendrix_common::log::Level::kError);
  // A zero result from rfind at position 0 means "starts with"; the worker number is left out
  // because either worker may run the job.
  EXPECT_EQ(logged[0].message.rfind("thread 'wendrix-stop-", 0), 0u);
  EXPECT_NE(logged[0].message.find("stopped: invariant broken"), std::string::npos);

  // The same pool is used again, to show that a stopped job does not disable it.
  auto again = e.map([](int v) -> Result<int> { return v + 1; }, std::vector<int>{1, 2, 3});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (std::vector<int>{2, 3, 4}));
}

// Passing unique_ptr both ways proves that map moves values at each step, through the job, the
// channel and the slots, since a copy would not compile.
TEST(ExecutorTest, MoveOnlyInputsAndOutputs) {
  Executor e = pool_of(2, "wendrix-move-");
  std::vector<std::unique_ptr<int>> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(std::make_unique<int>(i));
  auto out = e.map(
      [](std::unique_ptr<int> p) -> Result<std::unique_ptr<int>> {
        *p *= 2;
        return p;
      },
      std::move(inputs));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*(*out)[i], 2 * i);
}

}  // namespace
}  // namespace wendrix::core
