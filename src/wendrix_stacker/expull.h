#pragma once
// An append-only byte list in arena blocks of doubling size. Block n (the first is 3) holds
// 2^min(n, 15) bytes: 8, 16, ..., 32,768, then 32,768 forever. Each block is allocated as its
// capacity plus 4 bytes; those 4 hold the next block's Addr (u32 LE) once it exists. The header
// is a small value copied freely into recorders and column writers.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "wendrix_stacker/memory_arena.h"

namespace wendrix_stacker {

class ExpUnrolledLinkedListWriter;

struct ExpUnrolledLinkedList {
  std::uint32_t block_num = 2;
  Addr head = Addr::null_pointer();
  Addr tail = Addr::null_pointer();
  std::uint16_t remaining_cap = 0;

  static constexpr std::uint32_t block_capacity(std::uint32_t n) { return 1u << (n < 15 ? n : 15); }

  ExpUnrolledLinkedListWriter writer(MemoryArena& arena);
  // Appends the whole content to out without clearing it.
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;
};

class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(list), arena_(arena) {}

  ArenaResult<void> extend_from_slice(std::span<const std::uint8_t> bytes) {
    // Most appends are a few bytes that fit the open block.
    if (bytes.size() <= list_.remaining_cap) {
      if (bytes.empty()) return {};  // a list with no block yet has a null tail
      std::memcpy(arena_.bytes_mut(list_.tail), bytes.data(), bytes.size());
      list_.tail = list_.tail.offset(static_cast<std::uint32_t>(bytes.size()));
      list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - bytes.size());
      return {};
    }
    return extend_across_blocks(bytes);
  }

 private:
  ArenaResult<void> extend_across_blocks(std::span<const std::uint8_t> bytes);
  ArenaResult<void> increment_num_blocks();

  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

inline ExpUnrolledLinkedListWriter ExpUnrolledLinkedList::writer(MemoryArena& arena) {
  return ExpUnrolledLinkedListWriter(*this, arena);
}

}  // namespace wendrix_stacker
