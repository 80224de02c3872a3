// Edge coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc: every basic block calls
// __sanitizer_cov_trace_pc, which records the edge (previous block, this block) in the shared map
// that AFL++'s runtime (afl-compiler-rt.o) sets up, the way AFL's classic instrumentation hashes
// edges. Debian's afl-gcc-fast plugin refuses the GCC it ships with (a version-string check), so
// the coverage comes from GCC's own hook instead.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

enum { kMapSize = 1 << 16 };

static __thread uintptr_t prev_location;

// The hook itself must carry no instrumentation, or it would call itself.
__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc(void) {
  uintptr_t location = (uintptr_t)__builtin_return_address(0);
  location = ((location >> 4) ^ (location << 8)) & (kMapSize - 1);
  __afl_area_ptr[location ^ prev_location]++;
  prev_location = location >> 1;
}
