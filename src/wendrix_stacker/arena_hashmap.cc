/*
 * Allocates the slot tables and holds the map's construction, growth and listing. A table's length
 * is kept a power of two so that mask_ = length - 1 can replace a modulo; with_capacity and resize
 * therefore set the two together.
 */
#include "wendrix_stacker/arena_hashmap.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <new>

#include "base/thread.h"

namespace wendrix_stacker {

namespace {
constexpr std::size_t kHugePage = 2u << 20;
}

void* allocate_table(std::size_t bytes) {
  if (bytes < kHugePage) {
    // malloc(0) may return null, which would look like exhausted memory, so one byte is requested
    // instead.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Rounds up to a multiple of the alignment: 3 MiB becomes 4 MiB.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  (void)madvise(p, rounded, MADV_HUGEPAGE);  // only a hint: small pages work as well
  return p;
}

void free_table(void* p, std::size_t) { std::free(p); }

SharedArenaHashMap SharedArenaHashMap::with_capacity(std::size_t n) {
  if (n == 0) throw base::ThreadStop("assertion failed: n > 0");
  SharedArenaHashMap map;
  const std::size_t size = std::bit_floor(n);
  map.table_.assign(size, TableSlot{});
  map.mask_ = size - 1;
  return map;
}

SharedArenaHashMap SharedArenaHashMap::with_reserved_capacity(std::size_t n, std::size_t initial) {
  if (initial == 0 || !std::has_single_bit(initial)) {
    throw base::ThreadStop("assertion failed: initial is a power of two");
  }
  // The smaller number wins: n = 4 with initial 8 starts at 4 slots.
  SharedArenaHashMap map = with_capacity(std::min(n, initial));
  map.reserved_ = std::bit_floor(n);
  return map;
}

void SharedArenaHashMap::resize() {
  const std::size_t new_len = std::max<std::size_t>(table_.size() * 2, 8);
  auto old = std::exchange(table_, decltype(table_)(new_len));
  mask_ = new_len - 1;
  for (const TableSlot& slot : old) {
    if (slot.is_empty()) continue;
    // The stored hashes place entries anew without reading the arena, from hash + 1 as lookups do.
    // The keys are already distinct, so the first empty slot will do.
    for (std::uint32_t i = slot.hash + 1;; ++i) {
      TableSlot& dest = table_[i & mask_];
      if (dest.is_empty()) {
        dest = slot;
        break;
      }
    }
  }
}

std::vector<std::pair<std::span<const std::uint8_t>, Addr>> SharedArenaHashMap::iter(
    const MemoryArena& arena) const {
  std::vector<std::pair<std::span<const std::uint8_t>, Addr>> out;
  out.reserve(len_);
  for (const TableSlot& slot : table_) {
    if (slot.is_empty()) continue;
    const std::uint8_t* p = arena.bytes(slot.addr);
    const std::uint32_t key_len = p[0] | (std::uint32_t{p[1]} << 8);
    out.emplace_back(std::span<const std::uint8_t>(p + 2, key_len), slot.addr.offset(2 + key_len));
  }
  return out;
}

}  // namespace wendrix_stacker
