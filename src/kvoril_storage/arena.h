#pragma once
// Bump allocation for the memtable: its nodes are freed only all together, with the arena, so an
// allocation is a pointer bump and nodes written one after another share cache lines.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kvoril_storage::arena {

// Memory of a large structure read at random (an arena block, an index table): from a huge page
// up it is aligned to and advised as huge pages, so its reads miss the TLB less and its first
// touch faults once per huge page; below, it is aligned to a cache line. Uninitialised.
inline constexpr std::size_t kLineBytes = 64;
struct PagesFree {
  std::size_t align;
  void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{align}); }
};
using Pages = std::unique_ptr<std::byte[], PagesFree>;
Pages allocate_pages(std::size_t bytes);

// A block of kMaxBlockBytes whose pages are already backed, when one is ready: a helper thread
// keeps a few filled, so the writer that opens a block of a large memtable does not wait while
// the system zeroes fresh memory for it (milliseconds per block, where memory is backed lazily).
// Without a ready one, a block allocated here as allocate_pages does.
Pages take_block();
// Hands a backed block of kMaxBlockBytes (a dead arena's) to the reserve, to be taken before the
// helper backs fresh ones; freed when the reserve holds enough.
void give_block(Pages block);

class Arena {
 public:
  // Blocks start small (an engine that takes few writes keeps a small memtable) and double.
  static constexpr std::size_t kFirstBlockBytes = 4096;
  static constexpr std::size_t kMaxBlockBytes = std::size_t{2} << 20;

  Arena() = default;
  // Its blocks of kMaxBlockBytes go back to the reserve.
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` uninitialised bytes aligned to `align` (a power of two, at most
  // alignof(std::max_align_t)), valid for the life of the arena.
  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t pad = (0 - reinterpret_cast<std::uintptr_t>(cursor_)) & (align - 1);
    if (bytes + pad <= left_) {
      std::byte* p = cursor_ + pad;
      cursor_ = p + bytes;
      left_ -= bytes + pad;
      return p;
    }
    return allocate_in_new_block(bytes);
  }

  // Bytes taken from the allocator so far.
  std::size_t reserved() const { return reserved_; }

 private:
  void* allocate_in_new_block(std::size_t bytes);

  std::vector<Pages> blocks_;
  // Blocks of kMaxBlockBytes, taken from the reserve.
  std::vector<Pages> whole_blocks_;
  std::byte* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_bytes_ = kFirstBlockBytes;
  std::size_t reserved_ = 0;
};

}  // namespace kvoril_storage::arena
