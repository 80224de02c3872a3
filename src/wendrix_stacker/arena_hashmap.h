#pragma once
// Open-addressing map from byte keys to small fixed-size values whose entries live in a
// MemoryArena. An entry is, unaligned: key length (u16 LE), the key bytes, then the value's
// bytes. Keys longer than 65,535 bytes are cut to their first 65,535. Slots are (addr, hash),
// 8 bytes each for accounting; probing is linear from hash + 1 and the table is doubled before a
// lookup whenever it is half full, so it never holds more than half its slots.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "wendrix_stacker/memory_arena.h"

namespace wendrix_stacker {

inline constexpr std::size_t kMaxKeyLen = 65535;
inline constexpr std::uint32_t kMurmurSeed = 0xC13F64AFu;

namespace murmur_detail {
inline constexpr std::uint32_t kM = 0x5BD1E995u;
[[gnu::always_inline]] inline std::uint32_t mix_blocks(std::uint32_t h, const std::uint8_t* p,
                                                       std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i, p += 4) {
    std::uint32_t b;  // the four bytes little-endian
    std::memcpy(&b, p, 4);
    if constexpr (std::endian::native == std::endian::big) b = __builtin_bswap32(b);
    b *= kM;
    b ^= b >> 24;
    b *= kM;
    h *= kM;
    h ^= b;
  }
  return h;
}
// The last 0 to 3 bytes, then the final mix.
[[gnu::always_inline]] inline std::uint32_t finish(std::uint32_t h, const std::uint8_t* p,
                                                   std::size_t rest) {
  switch (rest) {
    case 3:
      h ^= std::uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= std::uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= kM;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= kM;
  h ^= h >> 15;
  return h;
}
}  // namespace murmur_detail

// MurmurHash2, 32-bit, over the bytes as given.
inline std::uint32_t murmurhash2(std::span<const std::uint8_t> key) {
  const auto len = static_cast<std::uint32_t>(key.size());
  const std::uint32_t h = murmur_detail::mix_blocks(kMurmurSeed ^ len, key.data(), key.size() / 4);
  return murmur_detail::finish(h, key.data() + key.size() / 4 * 4, key.size() % 4);
}

// murmurhash2 of head followed by tail, for a head of a multiple of 4 bytes: the same value,
// without a copy of the two joined to read back.
[[gnu::always_inline]] inline std::uint32_t murmurhash2_joined(std::span<const std::uint8_t> head,
                                                               std::span<const std::uint8_t> tail) {
  const auto len = static_cast<std::uint32_t>(head.size() + tail.size());
  std::uint32_t h = murmur_detail::mix_blocks(kMurmurSeed ^ len, head.data(), head.size() / 4);
  h = murmur_detail::mix_blocks(h, tail.data(), tail.size() / 4);
  return murmur_detail::finish(h, tail.data() + tail.size() / 4 * 4, tail.size() % 4);
}

// Byte equality of two keys of n bytes; short keys, the common case, without a library call.
inline bool keys_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n <= 16 && n >= 8) {
    std::uint64_t a0, b0, a1, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 8 && n >= 4) {
    std::uint32_t a0, b0, a1, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// Memory for large tables in 2 MiB pages where the system offers them: a lookup touches a
// random slot, and small pages would cost a TLB miss on nearly every one.
void* allocate_table(std::size_t bytes);
void free_table(void* p, std::size_t bytes);

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_table(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { free_table(p, n * sizeof(T)); }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

class SharedArenaHashMap {
 public:
  struct TableSlot {
    Addr addr = Addr::null_pointer();
    std::uint32_t hash = 0;
    bool is_empty() const { return addr.is_null(); }
  };
  static constexpr std::uint64_t kSlotSize = 8;

  // n > 0; the table gets the largest power of two not above n.
  static SharedArenaHashMap with_capacity(std::size_t n);
  // The table with_capacity(n) gives, set aside in mem_usage from the start, but allocated as
  // it fills, from at most initial slots (a power of two) doubling as every table does: a
  // table sized for a whole budget that a small segment never fills costs no memory to
  // clear, and its lookups stay within fewer cache lines.
  static SharedArenaHashMap with_reserved_capacity(std::size_t n, std::size_t initial);

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  // The slots allocated.
  std::size_t capacity() const { return table_.size(); }
  // The slots set aside: the allocated ones, or more while a reserved table is still smaller.
  std::size_t reserved_capacity() const { return std::max(table_.size(), reserved_); }
  std::uint64_t mem_usage() const { return reserved_capacity() * kSlotSize; }

  void resize();
  // Frees the slot table; afterwards only reads by address are valid.
  void release_table() {
    decltype(table_)().swap(table_);
    mask_ = 0;
    reserved_ = 0;
  }

  // updater(std::optional<V>) -> V; the value stored under the key is returned. Fails only when
  // the arena has no page left for a new entry.
  template <class V, class F>
  ArenaResult<V> mutate_or_create(std::span<const std::uint8_t> key, MemoryArena& arena,
                                  F&& updater) {
    const std::uint32_t hash = cut_and_hash(key);
    return mutate_or_create_hashed<V>(key, hash, arena, std::forward<F>(updater));
  }

  // Cuts the key to kMaxKeyLen and gives the hash the map files it under.
  static std::uint32_t cut_and_hash(std::span<const std::uint8_t>& key) {
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    return murmurhash2(key);
  }

  // Hints that a lookup of the hash comes soon: its first slot is fetched into the cache.
  void prefetch_slot(std::uint32_t hash) const { __builtin_prefetch(&table_[(hash + 1) & mask_]); }
  // The second step of the hint, once the slot is near: the entry it points to, if its hash
  // matches. Gives the entry's first byte (for a later look at its value) or null.
  const std::uint8_t* prefetch_entry(std::uint32_t hash, const MemoryArena& arena) const {
    const TableSlot& slot = table_[(hash + 1) & mask_];
    if (slot.is_empty() || slot.hash != hash) return nullptr;
    const std::uint8_t* entry = arena.bytes(slot.addr);
    __builtin_prefetch(entry);
    return entry;
  }
  // The value bytes of an entry prefetch_entry gave.
  static const std::uint8_t* entry_value(const std::uint8_t* entry) {
    return entry + 2 + (entry[0] | (std::size_t{entry[1]} << 8));
  }

  // Where a key is or would go: its value bytes when present, else the empty slot that ends
  // its probe. Grows the table first when it is half full, as mutate_or_create does; the slot
  // stays valid until the next call that may grow the table.
  struct Probe {
    TableSlot* slot;
    std::uint8_t* value;  // null when the key is absent
  };
  Probe probe_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, MemoryArena& arena) {
    if (len_ * 2 >= table_.size()) resize();
    for (std::uint32_t i = hash + 1;; ++i) {
      TableSlot& slot = table_[i & mask_];
      if (slot.is_empty()) return {&slot, nullptr};
      if (slot.hash != hash) continue;
      std::uint8_t* p = arena.bytes_mut(slot.addr);
      const std::size_t stored_len = p[0] | (std::size_t{p[1]} << 8);
      if (stored_len == key.size() && keys_equal(p + 2, key.data(), stored_len)) {
        return {&slot, p + 2 + stored_len};
      }
    }
  }
  // Files a new entry at the empty slot a probe of the same key gave.
  template <class V>
  ArenaResult<void> insert_at(const Probe& probe, std::span<const std::uint8_t> key,
                              std::uint32_t hash, MemoryArena& arena, const V& v) {
    static_assert(std::is_trivially_copyable_v<V>);
    const auto key_len = static_cast<std::uint32_t>(key.size());
    ArenaResult<Addr> allocated =
        arena.allocate(2 + key_len + static_cast<std::uint32_t>(sizeof(V)));
    if (!allocated) return std::unexpected(allocated.error());
    std::uint8_t* p = arena.bytes_mut(*allocated);
    p[0] = static_cast<std::uint8_t>(key_len);
    p[1] = static_cast<std::uint8_t>(key_len >> 8);
    if (key_len != 0) std::memcpy(p + 2, key.data(), key_len);
    std::memcpy(p + 2 + key_len, &v, sizeof(V));
    *probe.slot = TableSlot{*allocated, hash};
    ++len_;
    return {};
  }

  // Takes out the entry at addr, filed under hash, if the table holds it; its bytes stay in the
  // arena. The entries after it in its probe run move back into the gap where their own probe
  // allows, so that every lookup still finds them.
  void remove(Addr addr, std::uint32_t hash) {
    std::size_t hole = (hash + 1) & mask_;
    while (table_[hole].addr != addr) {
      if (table_[hole].is_empty()) return;
      hole = (hole + 1) & mask_;
    }
    for (std::size_t j = (hole + 1) & mask_; !table_[j].is_empty(); j = (j + 1) & mask_) {
      const std::size_t home = (table_[j].hash + 1) & mask_;
      // An entry whose probe starts after the hole, up to its own slot, cannot move before it.
      const bool is_after_hole =
          hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (is_after_hole) continue;
      table_[hole] = table_[j];
      hole = j;
    }
    table_[hole] = TableSlot{};
    --len_;
  }

  // mutate_or_create for a key already cut, with its cut_and_hash value.
  template <class V, class F>
  ArenaResult<V> mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash,
                                         MemoryArena& arena, F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    const Probe probe = probe_hashed(key, hash, arena);
    if (probe.value != nullptr) {
      V v;
      std::memcpy(&v, probe.value, sizeof(V));
      V updated = updater(std::optional<V>(v));
      std::memcpy(probe.value, &updated, sizeof(V));
      return updated;
    }
    V v = updater(std::optional<V>());
    ArenaResult<void> inserted = insert_at(probe, key, hash, arena, v);
    if (!inserted) return std::unexpected(inserted.error());
    return v;
  }

  // The value stored under the key, if any (no table growth).
  template <class V>
  std::optional<V> get(std::span<const std::uint8_t> key, const MemoryArena& arena) const {
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    const std::uint32_t hash = murmurhash2(key);
    for (std::uint32_t i = hash + 1;; ++i) {
      const TableSlot& slot = table_[i & mask_];
      if (slot.is_empty()) return std::nullopt;
      if (slot.hash != hash) continue;
      const std::uint8_t* p = arena.bytes(slot.addr);
      const std::size_t stored_len = p[0] | (std::size_t{p[1]} << 8);
      if (stored_len == key.size() &&
          (stored_len == 0 || std::memcmp(p + 2, key.data(), stored_len) == 0)) {
        return read<V>(arena, slot.addr.offset(2 + static_cast<std::uint32_t>(stored_len)));
      }
    }
  }

  // Every entry in table order: (key bytes, value address). The order is not meaningful.
  std::vector<std::pair<std::span<const std::uint8_t>, Addr>> iter(const MemoryArena& arena) const;
  // The same entries handed to visit(key, value address) one by one, without a list of them: a
  // caller that reads the key bytes does so while the entry is still in the cache.
  template <class F>
  void for_each(const MemoryArena& arena, F&& visit) const {
    // Entries lie in arena order, not table order: the one a few slots ahead is fetched early.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (i + kAhead < table_.size() && !table_[i + kAhead].is_empty()) {
        __builtin_prefetch(arena.bytes(table_[i + kAhead].addr));
      }
      const TableSlot& slot = table_[i];
      if (slot.is_empty()) continue;
      const std::uint8_t* p = arena.bytes(slot.addr);
      const std::uint32_t key_len = p[0] | (std::uint32_t{p[1]} << 8);
      visit(std::span<const std::uint8_t>(p + 2, key_len), slot.addr.offset(2 + key_len));
    }
  }

  template <class V>
  static V read(const MemoryArena& arena, Addr value_addr) {
    static_assert(std::is_trivially_copyable_v<V>);
    V v;
    std::memcpy(&v, arena.bytes(value_addr), sizeof(V));
    return v;
  }

 private:
  std::vector<TableSlot, TableAllocator<TableSlot>> table_;
  std::size_t mask_ = 0;
  std::size_t len_ = 0;
  std::size_t reserved_ = 0;
};

// The map together with an arena of its own.
class ArenaHashMap {
 public:
  static ArenaHashMap with_capacity(std::size_t n, std::uint32_t max_pages = kMaxPages) {
    return ArenaHashMap(SharedArenaHashMap::with_capacity(n), max_pages);
  }
  static ArenaHashMap with_reserved_capacity(std::size_t n, std::size_t initial,
                                             std::uint32_t max_pages = kMaxPages) {
    return ArenaHashMap(SharedArenaHashMap::with_reserved_capacity(n, initial), max_pages);
  }
  // Four slots, as the columnar writer starts.
  ArenaHashMap() : ArenaHashMap(SharedArenaHashMap::with_capacity(4), kMaxPages) {}

  template <class V, class F>
  ArenaResult<V> mutate_or_create(std::span<const std::uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <class V, class F>
  ArenaResult<V> mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash,
                                         F&& updater) {
    return map_.mutate_or_create_hashed<V>(key, hash, arena_, std::forward<F>(updater));
  }
  SharedArenaHashMap::Probe probe_hashed(std::span<const std::uint8_t> key, std::uint32_t hash) {
    return map_.probe_hashed(key, hash, arena_);
  }
  template <class V>
  ArenaResult<void> insert_at(const SharedArenaHashMap::Probe& probe,
                              std::span<const std::uint8_t> key, std::uint32_t hash, const V& v) {
    return map_.insert_at(probe, key, hash, arena_, v);
  }
  void remove(Addr addr, std::uint32_t hash) { map_.remove(addr, hash); }
  // Frees the slot table; afterwards only reads by address are valid.
  void release_table() { map_.release_table(); }
  void prefetch_slot(std::uint32_t hash) const { map_.prefetch_slot(hash); }
  const std::uint8_t* prefetch_entry(std::uint32_t hash) const {
    return map_.prefetch_entry(hash, arena_);
  }
  template <class V>
  std::optional<V> get(std::span<const std::uint8_t> key) const {
    return map_.get<V>(key, arena_);
  }
  template <class V>
  V read(Addr value_addr) const {
    return SharedArenaHashMap::read<V>(arena_, value_addr);
  }
  std::vector<std::pair<std::span<const std::uint8_t>, Addr>> iter() const {
    return map_.iter(arena_);
  }
  template <class F>
  void for_each(F&& visit) const {
    map_.for_each(arena_, std::forward<F>(visit));
  }

  std::size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  std::size_t capacity() const { return map_.capacity(); }
  std::size_t reserved_capacity() const { return map_.reserved_capacity(); }
  std::uint64_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

 private:
  ArenaHashMap(SharedArenaHashMap map, std::uint32_t max_pages)
      : map_(std::move(map)), arena_(max_pages) {}

  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace wendrix_stacker
