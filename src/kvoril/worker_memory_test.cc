// The broker's worker threads and the program's allocator: these run where jemalloc is linked.

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_server/mqtt/worker_pool.h"

namespace kvoril {
namespace {

std::size_t dirty_pages(unsigned arena) {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  EXPECT_EQ(mallctl("epoch", &epoch, &len, &epoch, len), 0);
  std::size_t pages = 0;
  len = sizeof pages;
  const std::string name = "stats.arenas." + std::to_string(arena) + ".pdirty";
  EXPECT_EQ(mallctl(name.c_str(), &pages, &len, nullptr, 0), 0);
  return pages;
}

// A busy worker allocates through its own cache, not the arena every worker shares; once it has
// waited a moment without work, what its tasks freed goes back to the system instead of staying
// resident for the allocator's decay, which in this process (no background thread) only
// allocations would drive.
TEST(WorkerMemory, BusyWorkersCacheAndQuietOnesGiveFreedPagesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer serves new and malloc itself";
#endif
  kvoril_server::mqtt::WorkerPool pool(2, 256 * 1024);
  bool cached = false;
  unsigned arena = 0;
  auto done = pool.run("memory-test", [&] {
    std::size_t len = sizeof cached;
    EXPECT_EQ(mallctl("thread.tcache.enabled", &cached, &len, nullptr, 0), 0);
    len = sizeof arena;
    EXPECT_EQ(mallctl("thread.arena", &arena, &len, nullptr, 0), 0);
    // 16 MiB in blocks beyond any cache's sizes: freed, they are the arena's dirty pages.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64; ++i) {
      blocks.emplace_back(new char[256 << 10]);
      for (std::size_t at = 0; at < (256u << 10); at += 4096) blocks.back()[at] = 1;
    }
  });
  ASSERT_TRUE(done) << done.error();
  done->join();
  EXPECT_TRUE(cached) << "worker threads allocate without a cache of their own";
  const std::size_t at_end = dirty_pages(arena);
  EXPECT_GE(at_end, 1024u) << "the freed blocks left no dirty pages to give back";
  // The hand-back comes a short quiet time after the task, later if a purge ran just before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t now = at_end;
  while (now > at_end / 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = dirty_pages(arena);
  }
  EXPECT_LE(now, at_end / 8) << "of " << at_end << " dirty pages after the task";
}

// A burst of connects starts far more workers than a churn keeps busy; only so many of them
// cache, so that the burst does not leave what hundreds of caches took spread over the arena.
TEST(WorkerMemory, ABurstOfWorkersKeepsOnlySoManyCaches) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer serves new and malloc itself";
#endif
  constexpr int kBurst = 96;
  kvoril_server::mqtt::WorkerPool pool(0, 256 * 1024);
  std::latch all_in(kBurst);
  std::atomic<int> cached{0};
  std::vector<kvoril_server::mqtt::WorkerPool::Done> dones;
  for (int i = 0; i < kBurst; ++i) {
    auto done = pool.run("burst-test", [&] {
      bool on = false;
      std::size_t len = sizeof on;
      EXPECT_EQ(mallctl("thread.tcache.enabled", &on, &len, nullptr, 0), 0);
      if (on) cached.fetch_add(1);
      // All at once, as a burst holds them.
      all_in.arrive_and_wait();
    });
    ASSERT_TRUE(done) << done.error();
    dones.push_back(std::move(*done));
  }
  for (auto& d : dones) d.join();
  EXPECT_LE(cached.load(), 64);
  // Workers of the test before may still be ending and hold their turn.
  EXPECT_GE(cached.load(), 32);
}

}  // namespace
}  // namespace kvoril
