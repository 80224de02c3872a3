#include "wendrix_stacker/memory_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <utility>

namespace wendrix_stacker {

namespace {

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::uint32_t kPagesPerCommit = kHugePage / kPageSize;
// Arenas that stay this small (most column tables) keep small pages: a huge page would give
// each of them 2 MiB of resident memory.
constexpr std::uint32_t kSmallPages = 2;

}  // namespace

// The reservation costs address space only: no memory is committed to PROT_NONE pages, and
// pages made writable are backed (zero-filled) on their first touch.
MemoryArena::MemoryArena(std::uint32_t max_pages)
    : max_pages_(std::clamp<std::uint32_t>(max_pages, 1, kMaxPages)) {
  mapping_len_ = std::size_t{max_pages_} * kPageSize + kHugePage;
  mapping_ = mmap(nullptr, mapping_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                  -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  const auto at = reinterpret_cast<std::uintptr_t>(mapping_);
  base_ = reinterpret_cast<std::uint8_t*>((at + kHugePage - 1) / kHugePage * kHugePage);
  // Only a hint: small pages work as well. A random lookup in a large arena would otherwise miss
  // the TLB nearly every time.
  if (max_pages_ > kSmallPages) {
    (void)madvise(base_ + std::size_t{kSmallPages} * kPageSize,
                  std::size_t{max_pages_ - kSmallPages} * kPageSize, MADV_HUGEPAGE);
  }
  if (!add_page(0)) throw std::bad_alloc();
}

MemoryArena::~MemoryArena() { release(); }

void MemoryArena::release() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_len_);
  mapping_ = nullptr;
  mapping_len_ = 0;
  base_ = nullptr;
  num_pages_ = 0;
  committed_pages_ = 0;
  last_len_ = 0;
}

MemoryArena::MemoryArena(MemoryArena&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_len_(std::exchange(other.mapping_len_, 0)),
      base_(std::exchange(other.base_, nullptr)),
      max_pages_(other.max_pages_),
      num_pages_(std::exchange(other.num_pages_, 0)),
      committed_pages_(std::exchange(other.committed_pages_, 0)),
      last_len_(std::exchange(other.last_len_, 0)) {}

MemoryArena& MemoryArena::operator=(MemoryArena&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_len_ = std::exchange(other.mapping_len_, 0);
    base_ = std::exchange(other.base_, nullptr);
    max_pages_ = other.max_pages_;
    num_pages_ = std::exchange(other.num_pages_, 0);
    committed_pages_ = std::exchange(other.committed_pages_, 0);
    last_len_ = std::exchange(other.last_len_, 0);
  }
  return *this;
}

ArenaResult<Addr> MemoryArena::add_page(std::uint32_t n) {
  const std::uint32_t page_id = num_pages_;
  if (page_id >= max_pages_) return std::unexpected(ArenaError{});
  if (page_id >= committed_pages_) {
    const std::uint32_t count = std::min(kPagesPerCommit, max_pages_ - committed_pages_);
    if (mprotect(base_ + std::size_t{committed_pages_} * kPageSize, std::size_t{count} * kPageSize,
                 PROT_READ | PROT_WRITE) != 0) {
      throw std::bad_alloc();
    }
    committed_pages_ += count;
  }
  ++num_pages_;
  last_len_ = n;
  return Addr::new_addr(page_id, 0);
}

}  // namespace wendrix_stacker
