/*
 * Grows a byte list block by block and reads it back. An append too big for the open block fills
 * it, then links a new arena block behind it. Reading follows the links from head and derives each
 * block's size from its number, so writer and reader must count blocks alike.
 */
#include "wendrix_stacker/expull.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/thread.h"

namespace wendrix_stacker {

ArenaResult<void> ExpUnrolledLinkedListWriter::increment_num_blocks() {
  if (list_.block_num == std::numeric_limits<std::uint32_t>::max()) {
    throw base::ThreadStop(
        "ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
  }
  const std::uint32_t block_num = list_.block_num + 1;
  const std::uint32_t cap = ExpUnrolledLinkedList::block_capacity(block_num);
  ArenaResult<Addr> addr = arena_.allocate(cap + 4);
  if (!addr) return std::unexpected(addr.error());
  // Only commit the new header once the block exists, so a failed append leaves a readable list.
  list_.block_num = block_num;
  if (list_.head.is_null()) {
    list_.head = *addr;
  } else {
    // The old block is full here, so tail sits just past its data, on the 4 link bytes.
    arena_.write_u32(list_.tail, addr->value());
  }
  list_.tail = *addr;
  list_.remaining_cap = static_cast<std::uint16_t>(cap);
  return {};
}

// If an allocation fails, the bytes copied so far stay in the list. With 20 bytes on an empty
// list, block 3 takes 8 and block 4 takes 12, leaving remaining_cap at 4.
ArenaResult<void> ExpUnrolledLinkedListWriter::extend_across_blocks(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (list_.remaining_cap == 0) {
      ArenaResult<void> grown = increment_num_blocks();
      if (!grown) return grown;
    }
    const std::size_t n = std::min<std::size_t>(list_.remaining_cap, bytes.size());
    std::memcpy(arena_.bytes_mut(list_.tail), bytes.data(), n);
    list_.tail = list_.tail.offset(static_cast<std::uint32_t>(n));
    list_.remaining_cap = static_cast<std::uint16_t>(list_.remaining_cap - n);
    bytes = bytes.subspan(n);
  }
  return {};
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena,
                                        std::vector<std::uint8_t>& out) const {
  if (head.is_null()) return;
  const std::uint32_t last = block_capacity(block_num);
  // A larger value would make the subtraction at the end wrap to a huge length.
  if (remaining_cap > last) {
    throw base::ThreadStop(
        "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" +
        std::to_string(remaining_cap) + ") > block_size (" + std::to_string(last) +
        "). This indicates a serious bug, please report! (block_num=" + std::to_string(block_num) +
        ", head=" + head.debug_string() + ", tail=" + tail.debug_string() + ")");
  }
  Addr a = head;
  for (std::uint32_t n = 3; n < block_num; ++n) {
    const std::uint32_t cap = block_capacity(n);
    const std::uint8_t* p = arena.bytes(a);
    out.insert(out.end(), p, p + cap);
    a = Addr(arena.read_u32(a.offset(cap)));
  }
  // Only the last block can be partly filled.
  const std::uint8_t* p = arena.bytes(a);
  out.insert(out.end(), p, p + (last - remaining_cap));
}

}  // namespace wendrix_stacker
