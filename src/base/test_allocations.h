#pragma once
// For tests that watch their allocations: replaces every form of the global operator new and
// delete (plain and array; throwing and nothrow; default and extended alignment; sized and
// unsized delete) with the malloc family, and reports each request to a hook. Include it in
// exactly one source file of a test binary and define there
//
//   void kvoril_test_note_allocation(std::size_t bytes);
//
// Every form is replaced because a form left out keeps the sanitizer's (or the library's) own
// operator: a block it allocates and one of ours frees, or the other way round (stable_sort's
// nothrow buffer, say), is an alloc-dealloc mismatch under AddressSanitizer.

#include <cstddef>
#include <cstdlib>
#include <new>

void kvoril_test_note_allocation(std::size_t bytes);

namespace kvoril_test_allocations {

inline void* allocate(std::size_t n) noexcept {
  kvoril_test_note_allocation(n);
  return std::malloc(n == 0 ? 1 : n);
}

inline void* allocate_aligned(std::size_t n, std::align_val_t al) noexcept {
  kvoril_test_note_allocation(n);
  std::size_t alignment = static_cast<std::size_t>(al);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, n == 0 ? 1 : n) != 0) return nullptr;
  return p;
}

inline void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace kvoril_test_allocations

// The compiler pairs new with delete by name and cannot see that both sides are malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  return kvoril_test_allocations::or_throw(kvoril_test_allocations::allocate(n));
}
void* operator new[](std::size_t n) {
  return kvoril_test_allocations::or_throw(kvoril_test_allocations::allocate(n));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return kvoril_test_allocations::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return kvoril_test_allocations::allocate(n);
}
void* operator new(std::size_t n, std::align_val_t al) {
  return kvoril_test_allocations::or_throw(kvoril_test_allocations::allocate_aligned(n, al));
}
void* operator new[](std::size_t n, std::align_val_t al) {
  return kvoril_test_allocations::or_throw(kvoril_test_allocations::allocate_aligned(n, al));
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return kvoril_test_allocations::allocate_aligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return kvoril_test_allocations::allocate_aligned(n, al);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
