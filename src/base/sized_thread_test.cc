/*
 * Checks spawn_sized from start to end of a thread: a body that needs its stack, a stop inside the
 * body, sizes that cannot work, and a detached run.
 */
#include "base/sized_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace base {
namespace {

// Touches `bytes` of its own frame so that a too-small stack faults instead of passing.
[[gnu::noinline]] std::uint64_t use_stack(std::size_t bytes) {
  // volatile keeps the compiler from dropping the writes and reads that touch the stack.
  volatile std::uint8_t block[200 * 1024];
  std::size_t n = bytes < sizeof block ? bytes : sizeof block;
  for (std::size_t i = 0; i < n; i += 512) block[i] = static_cast<std::uint8_t>(i >> 9);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; i += 512) sum += block[i];
  return sum;
}

TEST(SpawnSized, RunsABodyThatUsesMostOfItsStack) {
  std::atomic<std::uint64_t> sum{0};
  auto t = spawn_sized("sized-test", 262144, [&] { sum = use_stack(200 * 1024); });
  ASSERT_TRUE(t.has_value()) << t.error();
  t->join();
  std::uint64_t expect = 0;
  for (std::size_t i = 0; i < 200 * 1024; i += 512) expect += static_cast<std::uint8_t>(i >> 9);
  EXPECT_EQ(sum.load(), expect);
}

TEST(SpawnSized, AStopInTheBodyEndsOnlyThatThread) {
  std::string logged;
  set_stop_logger([&](const std::string& line) { logged = line; });
  auto t = spawn_sized("sized-stop", 65536, [] { stop_thread("broken invariant"); });
  ASSERT_TRUE(t.has_value());
  // The join orders the logger's write before the read below, and lets the logger go while the
  // string it refers to still exists.
  t->join();
  set_stop_logger(nullptr);
  EXPECT_EQ(logged, "kvoril: thread 'sized-stop' stopped: broken invariant");
}

TEST(SpawnSized, ImpossibleSizesGiveTheErrorText) {
  // With 4096-byte pages, 1 rounds up to one page, below the pthread minimum; SIZE_MAX is refused
  // by the overflow checks before any thread attribute is made.
  for (std::size_t size : {std::size_t{1}, SIZE_MAX / 2, SIZE_MAX}) {
    bool ran = false;
    auto t = spawn_sized("too-big", size, [&] { ran = true; });
    ASSERT_FALSE(t.has_value()) << size;
    EXPECT_TRUE(t.error().starts_with("cannot start thread too-big: ")) << t.error();
    EXPECT_GT(t.error().size(), std::string("cannot start thread too-big: ").size());
    EXPECT_FALSE(ran);
  }
}

TEST(SpawnSized, DetachedThreadStillRuns) {
  std::atomic<bool> done{false};
  auto t = spawn_sized("sized-detach", 262144, [&] { done = true; });
  ASSERT_TRUE(t.has_value());
  t->detach();
  // A detached thread cannot be joined, so its flag is polled, for at least two seconds before
  // giving up.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace base
