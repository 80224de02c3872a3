#include "kvoril_server/mqtt/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kvoril_server::mqtt {
namespace {

// Touches about `bytes` of stack below the caller.
[[gnu::noinline]] int go_deep(std::size_t bytes) {
  volatile char block[4096];
  for (std::size_t i = 0; i < sizeof block; i += 64) block[i] = static_cast<char>(i);
  if (bytes <= sizeof block) return block[0];
  return go_deep(bytes - sizeof block) + block[64];
}

struct Resident {
  std::size_t below = 0;  // pages resident below the measuring frame
  std::size_t pages = 0;  // pages looked at
};

// The calling thread's stack pages below its frame that are resident.
[[gnu::noinline]] Resident resident_below_frame() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* base = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &base, &size), 0);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Two pages of margin: this frame and the calls made from it.
  const std::uintptr_t end = (frame & ~(page - 1)) - 2 * page;
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  Resident r;
  if (end <= low) return r;
  r.pages = (end - low) / page;
  std::vector<unsigned char> in(r.pages);
  EXPECT_EQ(::mincore(base, end - low, in.data()), 0);
  for (unsigned char v : in) r.below += v & 1;
  return r;
}

// What a deep call touched on a worker's stack leaves once the stack is trimmed, and only then.
TEST(WorkerPool, TrimmedStackHoldsNothingBelowTheFrame) {
  WorkerPool pool(0, 256 * 1024);
  for (bool trim : {false, true}) {
    Resident seen;
    auto done = pool.run("trim-test", [&] {
      (void)go_deep(128 * 1024);
      if (trim) trim_stack();
      seen = resident_below_frame();
    });
    ASSERT_TRUE(done) << done.error();
    done->join();
    ASSERT_GT(seen.pages, 16u) << "the stack is too small to tell";
    if (trim) {
      EXPECT_EQ(seen.below, 0u) << "of " << seen.pages;
    } else {
      EXPECT_GE(seen.below, 16u) << "the deep call left nothing to trim, of " << seen.pages;
    }
  }
}

// A task's captures go when it ends, before its waiter is let go and while no other task is on
// its way to the thread: a connection's task holds its socket and session.
TEST(WorkerPool, EndedTaskReleasesWhatItHoldsBeforeTheNextTask) {
  WorkerPool pool(4, 256 * 1024);
  for (int round = 0; round < 3; ++round) {
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> seen = held;
    auto done = pool.run("release-test", [held = std::move(held)] { (void)*held; });
    ASSERT_TRUE(done) << done.error();
    done->join();
    EXPECT_TRUE(seen.expired()) << "round " << round;
  }
}

}  // namespace
}  // namespace kvoril_server::mqtt
