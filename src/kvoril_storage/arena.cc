#include "kvoril_storage/arena.h"

#include <algorithm>

namespace kvoril_storage::arena {

void* Arena::allocate_in_new_block(std::size_t bytes) {
  // A large request gets a block of its own, so the current block's tail is not wasted.
  if (bytes > next_block_bytes_ / 4) {
    auto& block = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
    reserved_ += bytes;
    return block.get();
  }
  // new[] aligns to at least alignof(std::max_align_t), which covers every request.
  std::size_t size = next_block_bytes_;
  next_block_bytes_ = std::min(next_block_bytes_ * 2, kMaxBlockBytes);
  auto& block = blocks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(size));
  reserved_ += size;
  cursor_ = block.get() + bytes;
  left_ = size - bytes;
  return block.get();
}

}  // namespace kvoril_storage::arena
