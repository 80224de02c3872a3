/*
 * Checks the allocator reader and purge against the running jemalloc, first directly and then
 * through the memory guard they are registered with.
 */
#include "kvoril/alloc_hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kvoril {
namespace {

TEST(AllocHooksTest, StatisticsFollowAllocationsAndPurgeIsAccepted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer serves new and malloc itself, so jemalloc's counters do not "
                  "see these blocks";
#endif
  auto before = read_alloc_stats();
  ASSERT_TRUE(before.has_value()) << "the program's allocator is jemalloc";
  // 64 MiB that stays allocated: the refreshed snapshot must see it.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.emplace_back(new char[1 << 20]);
    // Writes one byte in each block so that the memory is really used.
    blocks.back()[0] = static_cast<char>(i);
  }
  auto after = read_alloc_stats();
  ASSERT_TRUE(after.has_value());
  // The blocks add 64 MiB; asking for 60 leaves 4 MiB for unrelated memory freed between the two
  // snapshots.
  EXPECT_GE(after->allocated, before->allocated + (60u << 20));
  EXPECT_GE(after->resident, after->allocated / 2);
  blocks.clear();
  EXPECT_TRUE(purge_alloc());

  // The memory guard sees the registered hooks; a second registration keeps the first.
  register_alloc_stats();
  register_alloc_purge();
  kvoril_cluster::host::memguard::set_alloc_stats_hook([] {
    return std::optional<kvoril_cluster::host::memguard::AllocStats>(
        kvoril_cluster::host::memguard::AllocStats{1, 2, 3});
  });
  // Returns false, so the last check fails if this hook displaces purge_alloc. The {1, 2, 3} above
  // plays the same part for the statistics.
  kvoril_cluster::host::memguard::set_alloc_purge_hook([] { return false; });
  auto through_guard = kvoril_cluster::host::memguard::alloc_stats();
  ASSERT_TRUE(through_guard.has_value());
  EXPECT_NE(*through_guard, (kvoril_cluster::host::memguard::AllocStats{1, 2, 3}));
  EXPECT_TRUE(kvoril_cluster::host::memguard::alloc_purge());
}

}  // namespace
}  // namespace kvoril
