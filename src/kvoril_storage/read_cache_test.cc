/*
 * Checks the cache through its public calls: how limits become shards, what is kept, what is
 * evicted and what is counted. Most eviction tests choose limits that give a single shard, so
 * arrival order and byte sums can be worked out without knowing where a key hashes. The helpers
 * turn text into keys and answers and back.
 */
#include "kvoril_storage/read_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace kvoril_storage::cache {
namespace {

// The span points into the caller's text, so a temporary string lasts just long enough for the
// call it is passed to.
std::span<const std::uint8_t> k(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

CachedAnswer value_of(std::string_view v, std::uint64_t physical = 1) {
  return CachedAnswer::version(Hlc{physical, 0}, {v.begin(), v.end()});
}

// Gives "-" for a miss and "?" for a tombstone or absent answer. It goes through lookup, so each
// use also moves the hit or miss counter.
std::string held(ReadCache& cache, std::string_view key) {
  auto found = cache.lookup(k(key));
  if (!found) return "-";
  if (found->kind != CachedAnswer::Kind::Version) return "?";
  return std::string(found->value->begin(), found->value->end());
}

TEST(StorageReadCache, ShardLayoutFromLimits) {
  struct Case {
    std::uint64_t entries, bytes;
    std::vector<std::uint64_t> capacities, budgets;  // of the first and last shard when longer
    std::size_t shards;
  };
  // The byte limit lowers the shard count: 100000 / 65536 leaves one shard, and 2 / 65536 is 0,
  // raised to one. 67108864 / 65536 is 1024, so there the cap of 64 decides. For 100 entries over
  // 64 shards, the first 36 shards hold two and the others one.
  const Case cases[] = {
      {0, 0, {}, {}, 0},
      {10, 0, {1, 1}, {0, 0}, 10},
      {100, 100000, {100}, {100000}, 1},
      {3, 2, {3}, {2}, 1},
      {100, 0, {2, 1}, {0, 0}, 64},
      {1000, 200000, {334, 333}, {66667, 66666}, 3},
      {16384, 67108864, {256, 256}, {1048576, 1048576}, 64},
  };
  for (const auto& c : cases) {
    ReadCache cache(c.entries, c.bytes);
    ASSERT_EQ(cache.shard_count(), c.shards) << c.entries << "/" << c.bytes;
    EXPECT_EQ(cache.is_enabled(), c.shards > 0);
    // Without shards there is no first or last one to look at, and the expected lists are empty.
    if (c.shards == 0) continue;
    EXPECT_EQ(cache.shard_capacity(0), c.capacities.front());
    EXPECT_EQ(cache.shard_capacity(c.shards - 1), c.capacities.back());
    EXPECT_EQ(cache.shard_budget(0), c.budgets.front());
    EXPECT_EQ(cache.shard_budget(c.shards - 1), c.budgets.back());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.shards; ++i) total += cache.shard_capacity(i);
    // Handing out the remainder must neither lose nor add entries.
    EXPECT_EQ(total, c.entries);
  }
}

TEST(StorageReadCache, DisabledCacheDoesNothing) {
  ReadCache cache(0, 1 << 20);
  cache.store(k("a"), value_of("1"));
  EXPECT_FALSE(cache.lookup(k("a")).has_value());
  cache.remove(k("a"));
  cache.clear();
  // Even the lookup above counts no miss, because it returns before reaching the counters.
  EXPECT_EQ(cache.hits() + cache.misses() + cache.evictions() + cache.entry_count(), 0u);
}

TEST(StorageReadCache, KeepsEveryKindOfAnswer) {
  ReadCache cache(100, 100000);
  cache.store(k("v"), value_of("payload", 7));
  cache.store(k("t"), CachedAnswer::tombstone(Hlc{9, 2}));
  cache.store(k("n"), CachedAnswer::absent());
  auto v = cache.lookup(k("v"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->kind, CachedAnswer::Kind::Version);
  EXPECT_EQ(v->hlc, (Hlc{7, 0}));
  EXPECT_EQ(held(cache, "v"), "payload");
  auto t = cache.lookup(k("t"));
  EXPECT_EQ(t->kind, CachedAnswer::Kind::Tombstone);
  EXPECT_EQ(t->hlc, (Hlc{9, 2}));
  EXPECT_EQ(cache.lookup(k("n"))->kind, CachedAnswer::Kind::Absent);
  EXPECT_FALSE(cache.lookup(k("other")).has_value());
  // Two lookups of "v", one of them inside held, plus "t" and "n"; the absent answer is a hit like
  // the others.
  EXPECT_EQ(cache.hits(), 4u);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.entry_count(), 3u);
  cache.clear();
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(StorageReadCache, EvictsFirstInFirstOutIgnoringHitsAndReplacements) {
  ReadCache cache(3, 100000);  // one shard of three entries
  for (const char* key : {"a", "b", "c"}) cache.store(k(key), value_of(key));
  EXPECT_EQ(held(cache, "a"), "a");    // a hit does not move "a"
  cache.store(k("a"), value_of("A"));  // nor does replacing it
  EXPECT_EQ(held(cache, "a"), "A");
  // Each entry is charged 2 + 1 + 80 = 83 bytes, far below the budget, so the entry limit alone
  // forces "a" out.
  cache.store(k("d"), value_of("d"));
  EXPECT_EQ(held(cache, "a"), "-");
  EXPECT_EQ(held(cache, "b"), "b");
  EXPECT_EQ(cache.evictions(), 1u);
}

TEST(StorageReadCache, ByteBudgetChargesKeysValuesAndOverhead) {
  ReadCache cache(4, 400);  // one shard, budget 400
  std::string hundred(100, 'x');
  cache.store(k("k1"), value_of(hundred));  // 2*2 + 100 + 80 = 184
  cache.store(k("k2"), value_of(hundred));  // 368
  EXPECT_EQ(cache.entry_count(), 2u);
  cache.store(k("k3"), value_of(hundred));  // 552 > 400: "k1" goes
  EXPECT_EQ(held(cache, "k1"), "-");
  EXPECT_EQ(cache.entry_count(), 2u);
  // A tombstone has no value, so it is charged 2*2 + 80 = 84. Replacing must give back the old
  // 184, or the next store would go over 400 and evict.
  cache.store(k("k2"), CachedAnswer::tombstone(Hlc{1, 1}));  // 368 - 184 + 84 = 268
  cache.store(k("k4"), CachedAnswer::absent());              // 352
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.evictions(), 1u);

  ReadCache tiny(3, 2);  // every store is over budget at once and evicts itself
  // Each charge is 2*4 + 1 + 80 = 89 against a budget of 2.
  for (int i = 0; i < 5; ++i) tiny.store(k("key" + std::to_string(i)), value_of("v"));
  EXPECT_EQ(tiny.entry_count(), 0u);
  EXPECT_EQ(tiny.evictions(), 5u);
}

TEST(StorageReadCache, RemovedKeysLeaveTheQueueWithoutEvictingOthers) {
  ReadCache cache(2, 100000);  // one shard of two entries
  cache.store(k("a"), value_of("a"));
  cache.remove(k("a"));
  EXPECT_EQ(held(cache, "a"), "-");
  cache.store(k("b"), value_of("b"));
  // The queue is now "a", "b", "c" with only two entries held, so the eviction loop does not run
  // and the trim alone drops "a".
  cache.store(k("c"), value_of("c"));  // the stale "a" is trimmed, nothing evicted
  EXPECT_EQ(held(cache, "b"), "b");
  EXPECT_EQ(held(cache, "c"), "c");
  EXPECT_EQ(cache.evictions(), 0u);
  // Three entries exceed the limit of two, and "b" is now the oldest arrival.
  cache.store(k("d"), value_of("d"));
  EXPECT_EQ(held(cache, "b"), "-");
  EXPECT_EQ(held(cache, "c"), "c");
  EXPECT_EQ(cache.evictions(), 1u);
}

TEST(StorageReadCache, ManyShardsHoldTheirShareOfKeys) {
  ReadCache cache(640, 0);  // 64 shards of ten
  for (int i = 0; i < 5000; ++i) cache.store(k("key" + std::to_string(i)), value_of("v"));
  EXPECT_LE(cache.entry_count(), 640u);
  // Some 78 keys fall to each shard on average, so nearly all shards should fill their ten places;
  // a poor spread would leave many short.
  EXPECT_GT(cache.entry_count(), 500u);  // FNV-1a spreads keys over the shards
  // The keys are distinct and none is removed, so each one stored is either still held or was
  // evicted.
  EXPECT_EQ(cache.evictions(), 5000u - cache.entry_count());
  // The last key stored is at the back of its shard's queue, so it cannot have been evicted.
  EXPECT_EQ(held(cache, "key4999"), "v");
}

}  // namespace
}  // namespace kvoril_storage::cache
