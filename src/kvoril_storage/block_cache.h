#pragma once
// Byte-budgeted cache of decoded (decrypted, decompressed) table blocks, normally shared by all
// engines of a database. Four shards, each first-in-first-out under its own "block cache" lock;
// a hit does not reorder, so lookups share the lock and parallel readers of one shard wait only
// for an insert or an eviction, not for each other. A key is (table cache id, block offset); its
// shard is (id XOR offset) mod 4. A block larger than a shard's budget is never cached.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "kvoril_storage/bytes.h"

namespace kvoril_storage::sstable {

// A decoded block: immutable and shared, so it outlives its eviction for readers holding it.
using Block = SharedBuffer;
// The offset of every entry of a decoded block, found once when a point lookup first needs it,
// so later lookups in the block binary-search instead of walking it.
using BlockIndex = std::shared_ptr<const std::vector<std::uint32_t>>;

// Draws the next table cache id from the process-wide counter (the first is 0).
std::uint64_t next_cache_id();

class BlockCache {
 public:
  static constexpr std::size_t kShards = 4;

  // Per-shard budget: capacity / 4, or 1 when the capacity is below 4.
  explicit BlockCache(std::uint64_t capacity_bytes);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The shared block, or null.
  Block get(std::uint64_t table_id, std::uint64_t offset);
  void insert(std::uint64_t table_id, std::uint64_t offset, Block block);
  // The same with the block's entry index (null when none was stored with it). The index is
  // charged to the budget with the block.
  std::pair<Block, BlockIndex> get_indexed(std::uint64_t table_id, std::uint64_t offset);
  void insert(std::uint64_t table_id, std::uint64_t offset, Block block, BlockIndex index);
  // The low-priority insert of long scans: the block goes in only when its shard has room for
  // it without evicting anything, so a scan larger than the cache does not push out what point
  // reads and shorter scans keep there. A key already held is left as it is. Whether it went in.
  bool insert_if_room(std::uint64_t table_id, std::uint64_t offset, Block block);
  // Whether a point read should cache the block it has to read: only on the block's second miss
  // within about a cache's worth of blocks. Under a working set larger than the cache most blocks
  // would be evicted before a second lookup used them, and each would have been written into
  // cold memory for nothing; blocks read again soon are the ones worth keeping.
  bool admit(std::uint64_t table_id, std::uint64_t offset);
  // Bytes held over all shards.
  std::uint64_t bytes();
  void clear();
  // Evicts from the front of every shard until it holds at most budget × num / den bytes
  // (den 0 counts as 1); returns the bytes freed.
  std::uint64_t shrink_to(std::uint64_t num, std::uint64_t den);
  // Drops every block of one table (its cache id), keeping the order of the others. Not counted
  // as evictions.
  void remove_table(std::uint64_t table_id);

  // The shard of a block. The key is mixed first: block offsets of one table often share their
  // low bits (equal-sized blocks), and a plain (id XOR offset) mod 4 would pile them into one shard.
  static std::size_t shard_index(std::uint64_t table_id, std::uint64_t offset) {
    std::uint64_t h = (table_id * 0x9E3779B97F4A7C15ULL) ^ offset;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h % kShards);
  }
  std::uint64_t shard_budget() const { return budget_; }
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    std::uint64_t table_id;
    std::uint64_t offset;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Inner {
    std::deque<Key> fifo;
    struct Entry {
      Block block;
      BlockIndex index;
      std::uint64_t size() const {
        return block->size() + (index ? index->size() * sizeof(std::uint32_t) : 0);
      }
    };
    std::unordered_map<Key, Entry, KeyHash> blocks;
    std::uint64_t total = 0;
  };

  base::RwLock<Inner>& shard_of(const Key& key) {
    return *shards_[shard_index(key.table_id, key.offset)];
  }
  // Pops from the front while the shard holds more than `target`; returns the bytes freed.
  std::uint64_t evict_down_to(Inner& inner, std::uint64_t target);

  std::uint64_t budget_;
  std::vector<std::unique_ptr<base::RwLock<Inner>>> shards_;
  // Blocks missed lately, one per slot by hash (a lost race or a collision only delays a block).
  std::unique_ptr<std::atomic<std::uint64_t>[]> missed_;
  std::size_t missed_mask_ = 0;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

using BlockCacheRef = std::shared_ptr<BlockCache>;

}  // namespace kvoril_storage::sstable
