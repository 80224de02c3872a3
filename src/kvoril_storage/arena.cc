#include "kvoril_storage/arena.h"

#include <sys/mman.h>

#include <algorithm>

namespace kvoril_storage::arena {

Pages allocate_pages(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t align = bytes >= kHugePage ? kHugePage : kLineBytes;
  Pages p(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{align})),
          PagesFree{align});
  // Advice only: without huge pages the memory serves as it is.
  if (align == kHugePage) ::madvise(p.get(), bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
  return p;
}

void* Arena::allocate_in_new_block(std::size_t bytes) {
  // A large request gets a block of its own, so the current block's tail is not wasted.
  if (bytes > next_block_bytes_ / 4) {
    auto& block = blocks_.emplace_back(allocate_pages(bytes));
    reserved_ += bytes;
    return block.get();
  }
  // Blocks align to a cache line at least, which covers every request.
  std::size_t size = next_block_bytes_;
  next_block_bytes_ = std::min(next_block_bytes_ * 2, kMaxBlockBytes);
  auto& block = blocks_.emplace_back(allocate_pages(size));
  reserved_ += size;
  cursor_ = block.get() + bytes;
  left_ = size - bytes;
  return block.get();
}

}  // namespace kvoril_storage::arena
