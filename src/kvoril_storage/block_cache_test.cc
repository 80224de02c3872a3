#include "kvoril_storage/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kvoril_storage::sstable {
namespace {

Block block_of(std::size_t size, std::uint8_t fill = 1) {
  bytes::Buffer b(size);
  std::fill(b.data(), b.data() + size, fill);
  return std::make_shared<const bytes::Buffer>(std::move(b));
}

// The first n offsets (counting up from 0) whose blocks of `table` share one shard.
std::vector<std::uint64_t> offsets_in_shard(std::uint64_t table, std::size_t shard, std::size_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t off = 0; out.size() < n; ++off) {
    if (BlockCache::shard_index(table, off) == shard) out.push_back(off);
  }
  return out;
}

const std::vector<std::uint64_t> kShard0 = offsets_in_shard(0, 0, 5);
const std::uint64_t kOtherShard = offsets_in_shard(0, 1, 1)[0];

// A block is let in on its second miss; a block missed once leaves the others' history alone, and
// a newer miss in the same slot takes its place.
TEST(StorageBlockCache, LetsInABlockOnItsSecondMiss) {
  BlockCache cache(16 << 20);
  for (std::uint64_t off = 0; off < 64; ++off) EXPECT_FALSE(cache.admit(1, off * 16384));
  for (std::uint64_t off = 0; off < 64; ++off) EXPECT_FALSE(cache.admit(2, off * 16384));
  std::size_t remembered = 0;
  for (std::uint64_t off = 0; off < 64; ++off) remembered += cache.admit(1, off * 16384);
  // 1,024 slots for 128 blocks: only a collision with table 2 can have pushed one out.
  EXPECT_GE(remembered, 54u);
  EXPECT_TRUE(cache.admit(2, 0) || cache.admit(2, 0));

  BlockCache tiny(0);  // 64 slots: a long run of other misses forgets the first
  EXPECT_FALSE(tiny.admit(7, 0));
  for (std::uint64_t off = 1; off <= 4096; ++off) tiny.admit(7, off);
  EXPECT_FALSE(tiny.admit(7, 0));
}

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
  cache.insert(0, kOtherShard, block_of(1200));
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

TEST(StorageBlockCache, LowPriorityInsertsNeverEvict) {
  BlockCache cache(4000);  // 1000 per shard
  EXPECT_TRUE(cache.insert_if_room(0, kShard0[0], block_of(600, 1)));
  EXPECT_FALSE(cache.insert_if_room(0, kShard0[1], block_of(401)));  // would need an eviction
  EXPECT_TRUE(cache.insert_if_room(0, kShard0[1], block_of(400)));   // exactly fills the shard
  EXPECT_FALSE(cache.insert_if_room(0, kShard0[0], block_of(10, 2)));  // held: left as it is
  EXPECT_EQ((*cache.get(0, kShard0[0]))[0], 1);
  EXPECT_FALSE(cache.insert_if_room(0, kOtherShard, block_of(1001)));  // above a shard's budget
  EXPECT_FALSE(cache.insert_if_room(0, kOtherShard, nullptr));
  EXPECT_EQ(cache.bytes(), 1000u);
  EXPECT_EQ(cache.evictions(), 0u);

  // Low-priority blocks take their place in the queue: an ordinary insert evicts them in order.
  cache.insert(0, kShard0[2], block_of(500));
  EXPECT_EQ(cache.get(0, kShard0[0]), nullptr);
  EXPECT_NE(cache.get(0, kShard0[1]), nullptr);
  EXPECT_EQ(cache.evictions(), 1u);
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
  const std::vector<std::uint64_t> t4 = offsets_in_shard(4, 0, 2);
  const std::vector<std::uint64_t>& t0 = kShard0;
  cache.insert(4, t4[0], block_of(300));
  cache.insert(0, t0[0], block_of(300));
  cache.insert(4, t4[1], block_of(300));
  cache.insert(0, t0[1], block_of(300));  // 1200 > 1000, evicts (4, t4[0])
  EXPECT_EQ(cache.get(4, t4[0]), nullptr);
  cache.remove_table(4);
  EXPECT_EQ(cache.get(4, t4[1]), nullptr);
  EXPECT_EQ(cache.bytes(), 600u);
  std::uint64_t evictions = cache.evictions();
  cache.insert(0, t0[2], block_of(500));  // 1100 > 1000: the oldest of table 0 goes first
  EXPECT_EQ(cache.get(0, t0[0]), nullptr);
  EXPECT_NE(cache.get(0, t0[1]), nullptr);
  EXPECT_EQ(cache.evictions(), evictions + 1);
}

// Equal-sized blocks sit at offsets with equal low bits; they must still use every shard, or
// three quarters of the cache would stand idle for such a table.
TEST(StorageBlockCache, EqualSizedBlocksOfOneTableSpreadOverEveryShard) {
  for (std::uint64_t table : {0u, 1u, 7u}) {
    std::size_t per_shard[4] = {};
    for (std::uint64_t i = 0; i < 4000; ++i) ++per_shard[BlockCache::shard_index(table, i * 16384)];
    for (std::size_t n : per_shard) {
      EXPECT_GT(n, 800u);
      EXPECT_LT(n, 1200u);
    }
  }
  BlockCache cache(4 * 16384 * 16);
  for (std::uint64_t i = 0; i < 64; ++i) cache.insert(9, i * 16384, block_of(16384));
  EXPECT_GT(cache.bytes(), 40u * 16384);  // far more than one shard's 16 blocks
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

// Readers looking up blocks together while others insert, evict, shrink and drop a table: a hit
// is always the block stored under its key, whole, and stays readable after it is evicted.
TEST(StorageBlockCache, ConcurrentLookupsSeeOnlyTheBlockOfTheirKey) {
  BlockCache cache(64 * 512);
  auto fill_of = [](std::uint64_t table, std::uint64_t offset) {
    return static_cast<std::uint8_t>(1 + (table * 31 + offset) % 250);
  };
  auto size_of = [](std::uint64_t offset) { return std::size_t{256 + (offset % 7) * 64}; };
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> bad = 0, hits = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::vector<Block> kept;
      for (std::uint64_t i = 0; !stop.load() || i < 20000; ++i) {
        if (i > 400000) break;
        const std::uint64_t table = (i + r) % 3, offset = (i * 7 + r) % 96;
        auto [block, index] = cache.get_indexed(table, offset);
        if (!block) continue;
        ++hits;
        const std::uint8_t want = fill_of(table, offset);
        if (block->size() != size_of(offset) ||
            std::any_of(block->data(), block->data() + block->size(),
                        [&](std::uint8_t c) { return c != want; })) {
          ++bad;
        }
        if (index && (index->size() != 1 || (*index)[0] != offset)) ++bad;
        if (kept.size() < 64) kept.push_back(std::move(block));
      }
      for (const Block& k : kept) {
        if (std::any_of(k->data(), k->data() + k->size(),
                        [&](std::uint8_t c) { return c != k->data()[0]; })) {
          ++bad;
        }
      }
    });
  }
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < 30000; ++i) {
      const std::uint64_t table = i % 3, offset = (i * 13) % 96;
      Block block = block_of(size_of(offset), fill_of(table, offset));
      switch (i % 5) {
        case 0:
          cache.insert(table, offset, block,
                       std::make_shared<const std::vector<std::uint32_t>>(1, offset));
          break;
        case 1:
          (void)cache.insert_if_room(table, offset, block);
          break;
        case 2:
          if (i % 1000 == 2) (void)cache.shrink_to(1, 2);
          if (i % 1500 == 2) cache.remove_table(table);
          [[fallthrough]];
        default:
          cache.insert(table, offset, block);
      }
    }
    stop = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
  EXPECT_LE(cache.bytes(), 64u * 512);
}

}  // namespace
}  // namespace kvoril_storage::sstable
