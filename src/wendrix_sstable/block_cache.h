#pragma once
// Decompressed block bodies of one table, most recently used kept, bounded in bytes. Point
// lookups spend most of their time decompressing one block; a hot block is decompressed once.
// Entries are shared: a reader keeps its body alive after the cache has dropped it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace wendrix_sstable {

// A decompressed block. A cached one also keeps every kRestartEvery-th key in full, so a point
// lookup scans at most that many keys instead of half the block.
inline constexpr std::size_t kRestartEvery = 32;
struct DecodedBlock {
  struct Restart {
    std::uint32_t next_header;  // offset in the keys section of the key after this one
    std::uint32_t key_at;       // offset of the key in restart_keys
    std::uint32_t key_len;
  };
  std::vector<std::uint8_t> body;
  // Where its bytes ended in the table: blocks are keyed by their start, and a damaged address
  // may give two blocks one start.
  std::uint64_t source_end = 0;
  std::vector<Restart> restarts;  // keys 0, kRestartEvery, 2 * kRestartEvery, ...
  std::vector<std::uint8_t> restart_keys;
};
using BlockBody = std::shared_ptr<const DecodedBlock>;

// What one entry is charged on top of its body: list node, map node, shared control block.
inline constexpr std::size_t kBlockCacheEntryOverhead = 128;
// Per table. Lazily filled, so a table nobody reads costs nothing.
inline constexpr std::size_t kDefaultBlockCacheBytes = 8u << 20;

struct BlockCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t entries = 0;
  std::size_t bytes = 0;  // charged bytes, never above the capacity
};

class BlockCache {
 public:
  // Blocks are keyed by their start offset in the table.
  explicit BlockCache(std::size_t capacity_bytes);

  std::size_t capacity_bytes() const { return capacity_; }
  // The body, now most recently used; null when absent.
  BlockBody get(std::uint64_t block_start);
  // Evicts least recently used entries of its shard until the body fits; a body larger than a
  // shard is not kept.
  void insert(std::uint64_t block_start, BlockBody body);
  BlockCacheStats stats();

  static std::size_t charge(const DecodedBlock& b) {
    return b.body.size() + b.restarts.size() * sizeof(DecodedBlock::Restart) + b.restart_keys.size() +
           kBlockCacheEntryOverhead;
  }

 private:
  struct Shard {
    std::list<std::pair<std::uint64_t, BlockBody>> lru;  // front: most recent
    std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, BlockBody>>::iterator> map;
    std::size_t bytes = 0;
  };
  base::Mutex<Shard>& shard_of(std::uint64_t block_start);

  std::size_t capacity_;
  std::size_t shard_capacity_;
  std::vector<std::unique_ptr<base::Mutex<Shard>>> shards_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace wendrix_sstable
