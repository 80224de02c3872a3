#pragma once
// A cache-line fetch that the compiler keeps.
//
// g++ 12 for plain x86-64 drops __builtin_prefetch(p, 1) (no PREFETCHW in the base ISA) and, in
// some inlined loops, read prefetches as well; this one always becomes an instruction.

namespace base {

inline void prefetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace base
