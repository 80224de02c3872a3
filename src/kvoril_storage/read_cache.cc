/*
 * Holds recent point-read answers in shards that lock separately, so work on keys of different
 * shards does not contend. An unseeded hash of the key picks the shard, and a seeded one then
 * finds the entry in that shard's map. The map, the arrival queue and the byte tally change
 * together under the shard's lock, while the hit, miss, eviction and held counters are atomics
 * shared by the shards. A store adds first and evicts afterwards, oldest arrival first, until the
 * shard is within both limits.
 */
#include "kvoril_storage/read_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/random.h"
#include "base/siphash.h"

namespace kvoril_storage::cache {
namespace {

constexpr std::uint64_t kEntryOverhead = 80;
constexpr std::uint64_t kMaxShards = 64;
constexpr std::uint64_t kMinShardBudget = 65536;

// The key counts twice because the map and the queue each own a copy. Charges are recomputed when
// an entry leaves, so this must depend on nothing but the key length and the stored answer.
std::uint64_t charge_of(std::size_t key_len, const CachedAnswer& answer) {
  return 2 * std::uint64_t{key_len} + answer.value_size() + kEntryOverhead;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t fnv1a(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : key) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Borrows the caller's bytes; store makes its own strings from the view.
std::string_view as_view(std::span<const std::uint8_t> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}


Inner::SeededHash random_hash() {
  std::uint64_t seed[2];
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(seed), sizeof seed);
  if (!base::fill_os_random(bytes)) {
    // The seed only spreads keys over buckets; it guards no secret, so a cache is still built.
    auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed[0] = t * 0x9e3779b97f4a7c15ULL;
    seed[1] = reinterpret_cast<std::uintptr_t>(&seed) ^ (t >> 17);
  }
  return {seed[0], seed[1]};
}

}  // namespace

// The bytes sit behind a shared pointer, so the copy that lookup makes under the lock does not
// copy the value.
CachedAnswer CachedAnswer::version(Hlc hlc, std::vector<std::uint8_t> value) {
  return {Kind::Version, hlc, std::make_shared<const std::vector<std::uint8_t>>(std::move(value))};
}

std::size_t Inner::SeededHash::operator()(std::string_view key) const noexcept {
  return static_cast<std::size_t>(base::siphash13(k0, k1, key));
}

Inner::Inner(std::uint64_t capacity, std::uint64_t budget, SeededHash hash)
    : entries(0, hash), capacity(capacity), budget(budget) {}

// No shard count exceeds the entry limit, so each shard can hold at least one entry. With limits
// 1000 and 200000, 200000 / 65536 gives 3 shards, of 334, 333 and 333 entries.
ReadCache::ReadCache(std::uint64_t entry_limit, std::uint64_t byte_limit) {
  std::uint64_t shards = std::min(entry_limit, kMaxShards);
  if (byte_limit > 0)
    shards = std::min(shards, std::max<std::uint64_t>(1, byte_limit / kMinShardBudget));
  for (std::uint64_t i = 0; i < shards; ++i) {
    std::uint64_t capacity = entry_limit / shards + (i < entry_limit % shards ? 1 : 0);
    // The first shards take the remainder, here 66667, 66667 and 66666 bytes. The floor of 1
    // matters because a budget of 0 would mean no limit.
    std::uint64_t budget =
        byte_limit == 0
            ? 0
            : std::max<std::uint64_t>(1, byte_limit / shards + (i < byte_limit % shards ? 1 : 0));
    capacities_.push_back(capacity);
    budgets_.push_back(budget);
    shards_.push_back(
        std::make_unique<base::Mutex<Inner>>("read cache", capacity, budget, random_hash()));
  }
}

// Needs at least one shard, as the modulo would otherwise divide by zero; callers check first.
base::Mutex<Inner>& ReadCache::shard_of(std::string_view key) {
  return *shards_[fnv1a(key) % shards_.size()];
}

std::optional<CachedAnswer> ReadCache::lookup(std::span<const std::uint8_t> key) {
  if (shards_.empty()) return std::nullopt;
  std::string_view k = as_view(key);
  std::optional<CachedAnswer> found;
  {
    auto inner = shard_of(k).lock();
    // A cached Absent answer is found too and counts as a hit; nullopt means only that the cache
    // does not know.
    if (auto it = inner->entries.find(k); it != inner->entries.end()) found = it->second;
  }
  (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void ReadCache::store(std::span<const std::uint8_t> key, CachedAnswer answer) {
  if (shards_.empty()) return;
  std::string_view k = as_view(key);
  auto inner = shard_of(k).lock();
  // The charge is taken before the answer is moved from below.
  inner->bytes = add_sat(inner->bytes, charge_of(k.size(), answer));
  if (auto it = inner->entries.find(k); it != inner->entries.end()) {
    // The replaced answer's charge must come off before it is overwritten. The key keeps its place
    // in the queue.
    inner->bytes = sub_sat(inner->bytes, charge_of(k.size(), it->second));
    it->second = std::move(answer);
  } else {
    inner->entries.emplace(std::string(k), std::move(answer));
    inner->order.emplace_back(k);
    held_.fetch_add(1, std::memory_order_relaxed);
  }
  // The new entry is not exempt: one that exceeds the budget by itself pushes out the older ones
  // and then goes too.
  while (inner->entries.size() > inner->capacity ||
         (inner->budget != 0 && inner->bytes > inner->budget)) {
    if (inner->order.empty()) break;
    std::string front = std::move(inner->order.front());
    inner->order.pop_front();
    // A queue key whose entry was already removed is passed over and not counted as an eviction.
    if (auto it = inner->entries.find(front); it != inner->entries.end()) {
      inner->bytes = sub_sat(inner->bytes, charge_of(front.size(), it->second));
      inner->entries.erase(it);
      held_.fetch_sub(1, std::memory_order_relaxed);
      evictions_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Drop queue keys of entries that writes removed, so the queue stays bounded.
  while (inner->order.size() > inner->capacity && !inner->entries.contains(inner->order.front())) {
    inner->order.pop_front();
  }
}

void ReadCache::remove(std::span<const std::uint8_t> key) {
  // Writers hold the engine exclusively, so no store of this key can race with the check.
  if (shards_.empty() || held_.load(std::memory_order_relaxed) == 0) return;
  std::string_view k = as_view(key);
  auto inner = shard_of(k).lock();
  if (auto it = inner->entries.find(k); it != inner->entries.end()) {
    // Only the map entry and its charge go; finding the key in the queue would take a linear
    // search.
    inner->bytes = sub_sat(inner->bytes, charge_of(k.size(), it->second));
    inner->entries.erase(it);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ReadCache::clear() {
  for (auto& shard : shards_) {
    auto inner = shard->lock();
    // Subtracts this shard's share instead of zeroing the counter, which also covers entries in
    // the other shards.
    held_.fetch_sub(inner->entries.size(), std::memory_order_relaxed);
    inner->entries.clear();
    inner->order.clear();
    inner->bytes = 0;
  }
}

std::uint64_t ReadCache::entry_count() {
  std::uint64_t total = 0;
  // Shards are locked one after another, so with concurrent writes the sum need not match any
  // single moment.
  for (auto& shard : shards_) total += shard->lock()->entries.size();
  return total;
}

}  // namespace kvoril_storage::cache
