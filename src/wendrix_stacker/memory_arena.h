#pragma once
// The indexing arena: an append-only store of 1 MiB zero-filled pages, at most 4096 of them
// (fewer when asked, so that tests can fill one), addressed by 32-bit Addr values (bits 20..31
// page id, bits 0..19 offset). An allocation never crosses a page; bytes left at the end of an
// earlier page stay unused. Nothing is freed before the arena itself.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wendrix_stacker {

inline constexpr std::uint32_t kPageSize = 1u << 20;
inline constexpr std::uint32_t kNumBitsPageAddr = 20;
inline constexpr std::uint32_t kMaxPages = 4096;

class Addr {
 public:
  constexpr Addr() = default;
  constexpr explicit Addr(std::uint32_t value) : value_(value) {}
  static constexpr Addr new_addr(std::uint32_t page_id, std::uint32_t offset) {
    return Addr((page_id << kNumBitsPageAddr) | offset);
  }
  static constexpr Addr null_pointer() { return Addr(0xFFFFFFFFu); }

  constexpr bool is_null() const { return value_ == 0xFFFFFFFFu; }
  constexpr std::uint32_t page_id() const { return value_ >> kNumBitsPageAddr; }
  constexpr std::uint32_t page_local_addr() const { return value_ & (kPageSize - 1); }
  // Stays inside the allocation's page: allocations never cross one.
  constexpr Addr offset(std::uint32_t k) const { return Addr(value_ + k); }
  constexpr std::uint32_t value() const { return value_; }

  friend constexpr bool operator==(Addr, Addr) = default;
  std::string debug_string() const { return "Addr(" + std::to_string(value_) + ")"; }

 private:
  std::uint32_t value_ = 0xFFFFFFFFu;
};

// The one way indexing memory runs out short of the heap itself: a page past the arena's limit.
struct ArenaError {
  std::string to_string() const { return "indexing memory arena is full"; }
  friend bool operator==(const ArenaError&, const ArenaError&) = default;
};

template <class T>
using ArenaResult = std::expected<T, ArenaError>;

class MemoryArena {
 public:
  // max_pages is 1 to kMaxPages.
  explicit MemoryArena(std::uint32_t max_pages = kMaxPages);
  ~MemoryArena();
  MemoryArena(MemoryArena&& other) noexcept;
  MemoryArena& operator=(MemoryArena&& other) noexcept;

  // n is at most kPageSize.
  ArenaResult<Addr> allocate(std::uint32_t n) {
    if (std::uint64_t{last_len_} + n <= kPageSize) {
      const Addr addr = Addr::new_addr(num_pages_ - 1, last_len_);
      last_len_ += n;
      return addr;
    }
    return add_page(n);
  }

  // Pages lie one after another, so an address is a plain offset from the base.
  std::uint8_t* bytes_mut(Addr addr) { return base_ + addr.value(); }
  const std::uint8_t* bytes(Addr addr) const { return base_ + addr.value(); }
  std::span<const std::uint8_t> bytes(Addr addr, std::uint32_t len) const {
    return {bytes(addr), len};
  }
  std::span<std::uint8_t> bytes_mut(Addr addr, std::uint32_t len) { return {bytes_mut(addr), len}; }

  std::uint32_t read_u32(Addr addr) const {
    std::uint32_t v;
    std::memcpy(&v, bytes(addr), 4);
    return le32(v);
  }
  void write_u32(Addr addr, std::uint32_t v) {
    v = le32(v);
    std::memcpy(bytes_mut(addr), &v, 4);
  }

  std::uint64_t mem_usage() const { return std::uint64_t{num_pages_} * kPageSize; }
  std::size_t num_pages() const { return num_pages_; }
  std::uint32_t last_page_len() const { return last_len_; }

 private:
  static constexpr std::uint32_t le32(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
    return v;
  }
  ArenaResult<Addr> add_page(std::uint32_t n);
  void release();

  // The address space of every page the arena may ever have is reserved at once; pages become
  // usable as they are added, two at a time so that huge pages can back them.
  void* mapping_ = nullptr;
  std::size_t mapping_len_ = 0;
  std::uint8_t* base_ = nullptr;
  std::uint32_t max_pages_ = kMaxPages;
  std::uint32_t num_pages_ = 0;
  std::uint32_t committed_pages_ = 0;
  std::uint32_t last_len_ = 0;
};

}  // namespace wendrix_stacker
