// Proves that a reader does not allocate what an input merely announces. Every form of the global
// allocation functions is replaced, consistently, so sanitizer builds see matching pairs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "wendrix_common/serialize.h"

namespace {

std::atomic<bool> is_tracking{false};
std::atomic<std::size_t> largest_request{0};

void note(std::size_t size) {
  if (!is_tracking.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
  }
}

void* allocate(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  return nullptr;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note(size);
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace wendrix_common {
namespace {

TEST(ReaderAllocationTest, AnnouncedLengthBeyondInputReservesNothingLarge) {
  // A text announcing 2^32 bytes followed by three.
  std::vector<std::uint8_t> input;
  VInt{std::uint64_t{1} << 32}.serialize_into_vec(input);
  ASSERT_EQ(input.size(), 5u);
  input.insert(input.end(), {'a', 'b', 'c'});

  // The tracker must see what it is meant to see.
  largest_request = 0;
  is_tracking = true;
  std::string probe(100000, 'x');
  is_tracking = false;
  ASSERT_GE(largest_request.load(), 100000u);

  largest_request = 0;
  is_tracking = true;
  Bytes in(input);
  auto text = deserialize<std::string>(in);
  is_tracking = false;

  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "failed to fill whole buffer");
  EXPECT_LT(largest_request.load(), 4096u);
}

}  // namespace
}  // namespace wendrix_common
