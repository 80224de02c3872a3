#include "wendrix_sstable/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "base/thread.h"
#include "wendrix_sstable/dictionary.h"
#include "wendrix_sstable/test_util.h"

namespace wendrix_sstable {
namespace {

using testing::Bytes;
using testing::bytes_of;
using Dict = Dictionary<VoidSSTable>;

BlockBody body_of(std::size_t n, std::uint8_t fill) {
  auto b = std::make_shared<DecodedBlock>();
  b->body.assign(n, fill);
  return b;
}
std::size_t charge_of(std::size_t n) { return BlockCache::charge(*body_of(n, 0)); }

Dict open_with_cache(Bytes bytes, std::size_t cache_bytes) {
  return Dict::open(wendrix_common::FileSlice::from_vec(std::move(bytes)), {.block_cache_bytes = cache_bytes})
      .value();
}

TEST(SSTableBlockCache, EvictsLeastRecentlyUsedWithinTheByteCap) {
  const std::size_t one = charge_of(1000);
  BlockCache cache(2 * one);  // small enough for a single shard: exact LRU order
  cache.insert(0, body_of(1000, 'a'));
  cache.insert(10, body_of(1000, 'b'));
  ASSERT_NE(cache.get(0), nullptr);  // 0 is now the most recent: 10 goes first
  cache.insert(20, body_of(1000, 'c'));
  EXPECT_EQ(cache.get(10), nullptr);
  ASSERT_NE(cache.get(0), nullptr);
  EXPECT_EQ(cache.get(0)->body[0], 'a');
  EXPECT_EQ(cache.get(20)->body[0], 'c');
  const auto st = cache.stats();
  EXPECT_EQ(st.entries, 2u);
  EXPECT_EQ(st.bytes, 2 * one);

  // A body larger than the whole cache is not kept and evicts nothing.
  cache.insert(30, body_of(3000, 'd'));
  EXPECT_EQ(cache.get(30), nullptr);
  EXPECT_EQ(cache.stats().entries, 2u);

  // A second insert of a cached block keeps the first body.
  cache.insert(20, body_of(1000, 'e'));
  EXPECT_EQ(cache.get(20)->body[0], 'c');
}

TEST(SSTableBlockCache, ShardedCacheNeverExceedsItsCap) {
  const std::size_t cap = 4u << 20;
  BlockCache cache(cap);
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    cache.insert(rng() % 4000 * 4096, body_of(1000 + rng() % 7000, 'x'));
    ASSERT_LE(cache.stats().bytes, cap) << i;
  }
  EXPECT_GT(cache.stats().bytes, cap / 2);  // the shards are actually used
}

TEST(SSTableBlockCache, EvictedBodyStaysValidForItsReader) {
  BlockCache cache(charge_of(100));
  cache.insert(0, body_of(100, 'a'));
  const BlockBody held = cache.get(0);
  cache.insert(1, body_of(100, 'b'));
  EXPECT_EQ(cache.get(0), nullptr);
  EXPECT_EQ(held->body[99], 'a');
}

// Every lookup agrees with the cache off, the cache tiny (constant eviction) and the cache large.
TEST(SSTableBlockCache, LookupsAgreeWithAndWithoutTheCache) {
  const auto keys = testing::numbered_keys(3000);
  const Bytes table = testing::void_table(keys);
  const Dict off = open_with_cache(table, 0);
  const Dict tiny = open_with_cache(table, 3 * 6000);
  const Dict large = open_with_cache(table, 64u << 20);
  EXPECT_EQ(off.block_cache(), nullptr);
  std::vector<std::uint8_t> a, b;
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t i = 0; i < keys.size(); i += 7) {
      Bytes probe = keys[i];
      for (const Bytes& k : {keys[i], (probe.push_back(0), probe)}) {
        const auto want = k == keys[i] ? OrdLookup::found(i) : OrdLookup::next(i + 1);
        EXPECT_EQ(off.term_ord_or_next(k).value(), want) << i;
        EXPECT_EQ(tiny.term_ord_or_next(k).value(), want) << i;
        EXPECT_EQ(large.term_ord_or_next(k).value(), want) << i;
      }
      for (const Dict* d : {&off, &tiny, &large}) {
        ASSERT_TRUE(d->ord_to_term(i, a).value());
        EXPECT_EQ(a, keys[i]);
      }
    }
  }
  EXPECT_FALSE(large.ord_to_term(keys.size(), b).value());
  const auto st = large.block_cache()->stats();
  EXPECT_GT(st.hits, st.misses);
  EXPECT_LE(tiny.block_cache()->stats().bytes, 3u * 6000);
}

TEST(SSTableBlockCache, ConcurrentReadersShareOneCache) {
  const auto keys = testing::numbered_keys(4000);
  // Room for a few blocks only, so readers keep evicting each other's blocks.
  const Dict d = open_with_cache(testing::void_table(keys), 4 * 6000);
  std::atomic<int> wrong{0};
  {
    base::ScopedThreads threads;
    for (int t = 0; t < 4; ++t) {
      threads.spawn([&, t] {
        std::mt19937 rng(t);
        std::vector<std::uint8_t> buf;
        for (int i = 0; i < 3000; ++i) {
          const std::uint64_t ord = rng() % keys.size();
          const auto found = d.term_ord_or_next(keys[ord]);
          if (!found || *found != OrdLookup::found(ord)) ++wrong;
          const auto back = d.ord_to_term(ord, buf);
          if (!back || !*back || buf != keys[ord]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(d.block_cache()->stats().bytes, 4u * 6000);
}

// A body that decompresses but whose keys are damaged must be read again (and refused again)
// next time, not served from the cache.
TEST(SSTableBlockCache, DamagedBlockIsNotCached) {
  Bytes table = testing::void_table({"a", "b", "c"});
  // One stored block: length word, flag 0, then the header of "a" (add 1, keep 0).
  ASSERT_EQ(table[4], 0);
  ASSERT_EQ(table[5], 0x10);
  table[5] = 0x11;  // keeps a byte the first key cannot have
  const Dict d = open_with_cache(table, 1u << 20);
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < 2; ++i) {
    const auto r = d.term_ord_or_next("b");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("key keeps more than its predecessor"), std::string::npos);
    EXPECT_FALSE(d.ord_to_term(1, buf).has_value());
  }
  const auto st = d.block_cache()->stats();
  EXPECT_EQ(st.entries, 0u);
  EXPECT_EQ(st.hits, 0u);

  // The same bytes undamaged are cached on first use.
  table[5] = 0x10;
  const Dict good = open_with_cache(table, 1u << 20);
  EXPECT_EQ(good.term_ord_or_next("b").value(), OrdLookup::found(1));
  EXPECT_EQ(good.term_ord_or_next("c").value(), OrdLookup::found(2));
  EXPECT_EQ(good.block_cache()->stats().entries, 1u);
  EXPECT_EQ(good.block_cache()->stats().hits, 1u);
}

// A damaged address that shares a cached block's start but cuts its bytes short is refused as it
// would be uncached, not answered from the cache.
TEST(SSTableBlockCache, CachedStartWithAShortRangeIsStillRefused) {
  const Dict d = open_with_cache(testing::void_table(testing::numbered_keys(2000)), 1u << 20);
  const auto addr = d.index().get_block(1).value();
  ASSERT_TRUE(d.block_body(addr).has_value());
  BlockAddr cut = addr;
  cut.byte_range.end = cut.byte_range.start + 10;
  EXPECT_FALSE(d.block_body(cut).has_value());
  EXPECT_TRUE(d.block_body(addr).has_value());
  EXPECT_EQ(d.block_cache()->stats().entries, 1u);
}

}  // namespace
}  // namespace wendrix_sstable
