/*
 * Keeps table blocks in memory, split over shards that each have a lock, a map, a queue of keys
 * and a byte total. Lookups copy the shared pointers out under the read lock; inserts take the
 * write lock, update map, queue and total together, then evict from the queue's front. A separate
 * lock-free table of recent misses answers admit, which neither reads nor fills the shards, so the
 * caller does the insert itself.
 */
#include "kvoril_storage/block_cache.h"

#include <algorithm>
#include <limits>

namespace kvoril_storage::sstable {
namespace {

std::atomic<std::uint64_t> g_next_cache_id{0};  // NEXT_CACHE_ID
constexpr std::uint64_t kAdmitBlockBytes = 16384;

// An overflowing product is clamped: wrapping could give shrink_to a tiny target and empty the
// shards.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

std::uint64_t next_cache_id() { return g_next_cache_id.fetch_add(1, std::memory_order_relaxed); }

std::size_t BlockCache::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t x = k.table_id * 0x9e3779b97f4a7c15ULL ^ k.offset;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

BlockCache::BlockCache(std::uint64_t capacity_bytes)
    : budget_(capacity_bytes < kShards ? 1 : capacity_bytes / kShards) {
  for (std::size_t i = 0; i < kShards; ++i) {
    // Writers first: a steady stream of lookups never holds an insert off for good.
    shards_.push_back(std::make_unique<base::RwLock<Inner>>(base::kWritersFirst, "block cache"));
  }
  // One slot per 16 KiB block the cache could hold, at least 64.
  std::size_t slots = 64;
  while (slots < (1 << 24) && slots < capacity_bytes / kAdmitBlockBytes) slots *= 2;
  // The slots start at zero, which no tag equals. Their count is a power of two, so the mask can
  // stand in for a modulo: a capacity of 16 MiB gives 1024 slots and mask 1023.
  missed_ = std::make_unique<std::atomic<std::uint64_t>[]>(slots);
  missed_mask_ = slots - 1;
}

bool BlockCache::admit(std::uint64_t table_id, std::uint64_t offset) {
  // Nonzero, so that an empty slot matches nothing.
  std::uint64_t tag = KeyHash{}(Key{table_id, offset}) | 1;
  // The shift leaves 24 bits, just enough for the largest table of 2^24 slots, and keeps the
  // forced low bit out of the choice.
  auto& slot = missed_[(tag >> 40) & missed_mask_];
  if (slot.load(std::memory_order_relaxed) == tag) return true;
  slot.store(tag, std::memory_order_relaxed);
  return false;
}

Block BlockCache::get(std::uint64_t table_id, std::uint64_t offset) {
  return get_indexed(table_id, offset).first;
}

std::pair<Block, BlockIndex> BlockCache::get_indexed(std::uint64_t table_id,
                                                     std::uint64_t offset) {
  Key key{table_id, offset};
  std::pair<Block, BlockIndex> found;
  {
    auto inner = shard_of(key).read();
    if (auto it = inner->blocks.find(key); it != inner->blocks.end()) {
      found = {it->second.block, it->second.index};
    }
  }
  (found.first ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void BlockCache::insert(std::uint64_t table_id, std::uint64_t offset, Block block) {
  insert(table_id, offset, std::move(block), nullptr);
}

void BlockCache::insert(std::uint64_t table_id, std::uint64_t offset, Block block,
                        BlockIndex index) {
  if (!block) return;
  Inner::Entry entry{std::move(block), std::move(index)};
  std::uint64_t size = entry.size();
  if (size > budget_) return;
  Key key{table_id, offset};
  auto inner = shard_of(key).write();
  // The entry is copied here, not moved, so it is still whole for the replacement below when the
  // key exists.
  auto [it, is_new] = inner->blocks.try_emplace(key, entry);
  if (is_new) {
    inner->fifo.push_back(key);
    inner->total += size;
  } else {
    // A replaced block keeps its old place in the queue, since a second push would list the key
    // twice. Replacing 100 bytes by 40 in a total of 100 gives 40.
    inner->total = inner->total - it->second.size() + size;
    it->second = std::move(entry);
  }
  evict_down_to(*inner, budget_);
}

bool BlockCache::insert_if_room(std::uint64_t table_id, std::uint64_t offset, Block block) {
  if (!block) return false;
  Inner::Entry entry{std::move(block), nullptr};
  const std::uint64_t size = entry.size();
  if (size > budget_) return false;
  Key key{table_id, offset};
  auto inner = shard_of(key).write();
  // The size check above keeps this subtraction from wrapping. With a budget of 1000 and 600 held,
  // 400 bytes fit but 401 do not.
  if (inner->total > budget_ - size || inner->blocks.contains(key)) return false;
  inner->blocks.emplace(key, std::move(entry));
  inner->fifo.push_back(key);
  inner->total += size;
  return true;
}

// The caller must hold the shard's write lock.
std::uint64_t BlockCache::evict_down_to(Inner& inner, std::uint64_t target) {
  std::uint64_t freed = 0;
  while (inner.total > target && !inner.fifo.empty()) {
    Key front = inner.fifo.front();
    inner.fifo.pop_front();
    if (auto it = inner.blocks.find(front); it != inner.blocks.end()) {
      std::uint64_t size = it->second.size();
      inner.total -= size;
      freed += size;
      inner.blocks.erase(it);
      evictions_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return freed;
}

// Shards are locked one after another, so under concurrent inserts the sum is no single moment's
// total.
std::uint64_t BlockCache::bytes() {
  std::uint64_t total = 0;
  for (auto& shard : shards_) total += shard->read()->total;
  return total;
}

void BlockCache::clear() {
  for (auto& shard : shards_) {
    auto inner = shard->write();
    inner->blocks.clear();
    inner->fifo.clear();
    inner->total = 0;
  }
}

std::uint64_t BlockCache::shrink_to(std::uint64_t num, std::uint64_t den) {
  // Multiplying first keeps small fractions: 1000 × 1 / 4 is 250. The budget itself stays, so
  // shards may fill up again.
  std::uint64_t target = saturating_mul(budget_, num) / (den == 0 ? 1 : den);
  std::uint64_t freed = 0;
  for (auto& shard : shards_) {
    auto inner = shard->write();
    freed += evict_down_to(*inner, target);
  }
  return freed;
}

void BlockCache::remove_table(std::uint64_t table_id) {
  for (auto& shard : shards_) {
    auto inner = shard->write();
    std::erase_if(inner->blocks, [&](const auto& entry) {
      if (entry.first.table_id != table_id) return false;
      inner->total -= entry.second.size();
      return true;
    });
    // A key left queued would, after a reinsert, evict the new block too early.
    std::erase_if(inner->fifo, [&](const Key& k) { return k.table_id == table_id; });
  }
}

}  // namespace kvoril_storage::sstable
