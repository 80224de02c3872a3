#pragma once
// Sharded cache of point-read answers in front of an engine's tables.
//
// Up to 64 shards, each FIFO (no reordering on hits) under its own "read cache" mutex, with an
// entry limit and an optional byte budget. The shard of a key is FNV-1a 64 of its bytes modulo
// the shard count. An entry is charged 2 × key length + value length + 80 bytes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "kvoril_storage/bytes.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::cache {

// A cached answer: a version (stamp and value), a tombstone (stamp), or absent from every source.
struct CachedAnswer {
  enum class Kind : std::uint8_t { Version, Tombstone, Absent };

  Kind kind = Kind::Absent;
  Hlc hlc;
  SharedVec value;  // Version only

  static CachedAnswer version(Hlc hlc, std::vector<std::uint8_t> value);
  static CachedAnswer tombstone(Hlc hlc) { return {Kind::Tombstone, hlc, nullptr}; }
  static CachedAnswer absent() { return {}; }

  std::uint64_t value_size() const { return value ? value->size() : 0; }
};

// Shard of a read cache. Keys whose entries were removed stay in `order` until they reach its
// front.
struct Inner {
  struct SeededHash {
    using is_transparent = void;
    std::uint64_t k0, k1;
    std::size_t operator()(std::string_view key) const noexcept;
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  Inner(std::uint64_t capacity, std::uint64_t budget, SeededHash hash);

  std::deque<std::string> order;
  std::unordered_map<std::string, CachedAnswer, SeededHash, KeyEq> entries;
  std::uint64_t capacity;
  std::uint64_t budget;  // 0: no byte limit
  std::uint64_t bytes = 0;
};

class ReadCache {
 public:
  // `entry_limit` 0 gives a disabled cache (no shards; every operation does nothing);
  // `byte_limit` 0 means no byte limit.
  ReadCache(std::uint64_t entry_limit, std::uint64_t byte_limit);
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Counts a hit or a miss.
  std::optional<CachedAnswer> lookup(std::span<const std::uint8_t> key);
  // May evict older entries of the key's shard.
  void store(std::span<const std::uint8_t> key, CachedAnswer answer);
  void remove(std::span<const std::uint8_t> key);
  void clear();

  bool is_enabled() const { return !shards_.empty(); }
  std::size_t shard_count() const { return shards_.size(); }
  std::uint64_t shard_capacity(std::size_t i) const { return capacities_[i]; }
  std::uint64_t shard_budget(std::size_t i) const { return budgets_[i]; }
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  // Entries held by all shards.
  std::uint64_t entry_count();

 private:
  base::Mutex<Inner>& shard_of(std::string_view key);

  std::vector<std::unique_ptr<base::Mutex<Inner>>> shards_;
  std::vector<std::uint64_t> capacities_;
  std::vector<std::uint64_t> budgets_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
  // Entries stored and not yet removed or evicted, over all shards; lets a write skip the shard
  // lock while nothing is cached (a fill).
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace kvoril_storage::cache
