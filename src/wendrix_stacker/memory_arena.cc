#include "wendrix_stacker/memory_arena.h"

#include <bit>

namespace wendrix_stacker {

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  pages_.push_back(new_page(0, 0));
}

// calloc: fresh pages come zeroed from the system without touching them, so an arena costs only
// the memory it uses.
MemoryArena::Page MemoryArena::new_page(std::uint32_t page_id, std::uint32_t len) {
  auto* data = static_cast<std::uint8_t*>(std::calloc(kPageSize, 1));
  if (data == nullptr) throw std::bad_alloc();
  return Page{std::unique_ptr<std::uint8_t[], FreeDeleter>(data), page_id, len};
}

ArenaResult<Addr> MemoryArena::allocate(std::uint32_t n) {
  Page& last = pages_.back();
  if (std::uint64_t{last.len} + n <= kPageSize) {
    Addr addr = Addr::new_addr(last.page_id, last.len);
    last.len += n;
    return addr;
  }
  return add_page(n);
}

ArenaResult<Addr> MemoryArena::add_page(std::uint32_t n) {
  auto page_id = static_cast<std::uint32_t>(pages_.size());
  if (page_id >= kMaxPages) return std::unexpected(ArenaError{});
  pages_.push_back(new_page(page_id, n));
  return Addr::new_addr(page_id, 0);
}

}  // namespace wendrix_stacker
