#include "wendrix_sstable/block_cache.h"

#include <algorithm>
#include <string>

namespace wendrix_sstable {
namespace {

// Shards spread concurrent readers over several locks, but each must still hold a fair number
// of blocks or a small cache would keep nothing.
constexpr std::size_t kMaxShards = 8;
constexpr std::size_t kMinShardBytes = 256u << 10;

}  // namespace

BlockCache::BlockCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {
  const std::size_t n = std::clamp<std::size_t>(capacity_bytes / kMinShardBytes, 1, kMaxShards);
  shard_capacity_ = capacity_bytes / n;
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    shards_.push_back(std::make_unique<base::Mutex<Shard>>("sstable block cache " + std::to_string(i)));
  }
}

base::Mutex<BlockCache::Shard>& BlockCache::shard_of(std::uint64_t block_start) {
  // Block starts are a few KiB apart: mix the bits so neighbours land in different shards.
  std::uint64_t h = block_start * 0x9E3779B97F4A7C15ull;
  return *shards_[(h >> 32) % shards_.size()];
}

BlockBody BlockCache::get(std::uint64_t block_start) {
  auto guard = shard_of(block_start).lock();
  Shard& s = *guard;
  const auto it = s.map.find(block_start);
  if (it == s.map.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void BlockCache::insert(std::uint64_t block_start, BlockBody body) {
  if (!body) return;
  const std::size_t need = charge(*body);
  if (need > shard_capacity_) return;
  auto guard = shard_of(block_start).lock();
  Shard& s = *guard;
  // Two readers may miss on the same block at once; the first body stays.
  if (const auto it = s.map.find(block_start); it != s.map.end()) {
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return;
  }
  while (s.bytes + need > shard_capacity_ && !s.lru.empty()) {
    auto& victim = s.lru.back();
    s.bytes -= charge(*victim.second);
    s.map.erase(victim.first);
    s.lru.pop_back();
  }
  s.lru.emplace_front(block_start, std::move(body));
  s.map.emplace(block_start, s.lru.begin());
  s.bytes += need;
}

BlockCacheStats BlockCache::stats() {
  BlockCacheStats out;
  out.hits = hits_.load(std::memory_order_relaxed);
  out.misses = misses_.load(std::memory_order_relaxed);
  for (auto& m : shards_) {
    auto guard = m->lock();
    out.entries += guard->map.size();
    out.bytes += guard->bytes;
  }
  return out;
}

}  // namespace wendrix_sstable
