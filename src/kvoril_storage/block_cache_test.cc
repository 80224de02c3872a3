#include "kvoril_storage/block_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvoril_storage::sstable {
namespace {

Block block_of(std::size_t size, std::uint8_t fill = 1) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

// Offsets that land in shard 0 for table id 0: multiples of 4.
constexpr std::uint64_t kShard0[] = {0, 4, 8, 12, 16};

TEST(StorageBlockCache, NeverCachesABlockLargerThanAShardBudget) {
  BlockCache cache(4096);
  EXPECT_EQ(cache.shard_budget(), 1024u);
  cache.insert(1, 0, block_of(1024));
  cache.insert(1, 1, block_of(1025));
  EXPECT_NE(cache.get(1, 0), nullptr);
  EXPECT_EQ(cache.get(1, 1), nullptr);
  EXPECT_EQ(cache.bytes(), 1024u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 1u);

  for (std::uint64_t capacity : {0, 3}) {
    BlockCache tiny(capacity);
    EXPECT_EQ(tiny.shard_budget(), 1u);
    tiny.insert(0, 0, block_of(1));
    tiny.insert(0, 1, block_of(2));
    EXPECT_EQ(tiny.bytes(), 1u);
  }
}

TEST(StorageBlockCache, EvictsInInsertionOrderEvenAfterHits) {
  BlockCache cache(4800);  // 1200 per shard
  cache.insert(0, kShard0[0], block_of(600));
  cache.insert(0, kShard0[1], block_of(500));
  ASSERT_NE(cache.get(0, kShard0[0]), nullptr);  // a hit does not protect it
  Block held = cache.get(0, kShard0[0]);
  cache.insert(0, kShard0[2], block_of(300));
  EXPECT_EQ(cache.get(0, kShard0[0]), nullptr);
  EXPECT_NE(cache.get(0, kShard0[1]), nullptr);
  EXPECT_NE(cache.get(0, kShard0[2]), nullptr);
  EXPECT_EQ(cache.bytes(), 800u);
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_EQ(held->size(), 600u);  // an evicted block lives on for its readers

  // Another shard is untouched by shard 0's budget.
  cache.insert(0, 1, block_of(1200));
  EXPECT_EQ(cache.bytes(), 2000u);
}

TEST(StorageBlockCache, ReinsertingAKeyCountsItsBytesOnce) {
  BlockCache cache(4096);
  cache.insert(3, 8, block_of(100, 1));
  cache.insert(3, 8, block_of(100, 2));
  EXPECT_EQ(cache.bytes(), 100u);
  EXPECT_EQ((*cache.get(3, 8))[0], 2);
  cache.insert(3, 8, block_of(40, 3));
  EXPECT_EQ(cache.bytes(), 40u);
}

TEST(StorageBlockCache, ShrinkClearAndTableRemoval) {
  BlockCache cache(4000);  // 1000 per shard
  for (std::uint64_t off : {kShard0[0], kShard0[1], kShard0[2], kShard0[3]}) {
    cache.insert(0, off, block_of(250));
  }
  EXPECT_EQ(cache.shrink_to(1, 4), 750u);
  EXPECT_EQ(cache.bytes(), 250u);
  EXPECT_NE(cache.get(0, kShard0[3]), nullptr);  // the newest stays
  EXPECT_EQ(cache.evictions(), 3u);
  EXPECT_EQ(cache.shrink_to(1, 0), 0u);  // denominator 0 counts as 1

  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);

  // Two tables interleaved in one shard; dropping one keeps the other's order.
  cache.insert(4, 0, block_of(300));  // 4 ^ 0 = 4 -> shard 0
  cache.insert(0, 4, block_of(300));  // shard 0
  cache.insert(4, 8, block_of(300));  // 4 ^ 8 = 12 -> shard 0
  cache.insert(0, 8, block_of(300));  // shard 0: 1200 > 1000, evicts (4, 0)
  EXPECT_EQ(cache.get(4, 0), nullptr);
  cache.remove_table(4);
  EXPECT_EQ(cache.get(4, 8), nullptr);
  EXPECT_EQ(cache.bytes(), 600u);
  std::uint64_t evictions = cache.evictions();
  cache.insert(0, 12, block_of(500));  // 1100 > 1000: the oldest of table 0 goes first
  EXPECT_EQ(cache.get(0, 4), nullptr);
  EXPECT_NE(cache.get(0, 8), nullptr);
  EXPECT_EQ(cache.evictions(), evictions + 1);
}

TEST(StorageBlockCache, CacheIdsAreDistinctAndIncreasing) {
  std::uint64_t a = next_cache_id();
  std::uint64_t b = next_cache_id();
  EXPECT_GT(b, a);
}

TEST(StorageBlockCache, ConcurrentUseKeepsTheBudget) {
  BlockCache cache(40000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        cache.insert(t, i, block_of(100 + i % 50));
        (void)cache.get(t, i / 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.bytes(), 40000u);
  EXPECT_EQ(cache.hits() + cache.misses(), 8000u);
}

}  // namespace
}  // namespace kvoril_storage::sstable
