// Coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc: every basic block calls
// __sanitizer_cov_trace_pc, which records the edge (previous block, this block) in the shared map
// that AFL++'s runtime (afl-compiler-rt.o) sets up, the way AFL's classic instrumentation hashes
// edges. Debian's afl-gcc-fast plugin refuses the GCC it ships with (a version-string check), so
// the coverage comes from GCC's own hook instead.
//
// Stack depth counts as coverage too, as in libFuzzer's -use_stack_depth: each KiB of stack
// below the first hooked frame of a thread (each 4 KiB past 4 MiB) marks one map entry, so an
// input that recurses deeper than any before is kept, and the fuzzer can climb towards a stack
// overflow that no new edge would lead it to.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

enum {
  kMapSize = 1 << 16,
  kFineEntries = 4096,   // 4 MiB of stack in 1 KiB steps
  kDepthEntries = 5120,  // then 4 MiB more in 4 KiB steps
  kDepthBase = kMapSize - kDepthEntries,
};

static __thread uintptr_t prev_location;
static __thread uintptr_t stack_top;

// The hook itself must carry no instrumentation, or it would call itself.
__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc(void) {
  uintptr_t location = (uintptr_t)__builtin_return_address(0);
  location = ((location >> 4) ^ (location << 8)) & (kMapSize - 1);
  __afl_area_ptr[location ^ prev_location]++;
  prev_location = location >> 1;

  uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
  if (sp > stack_top) stack_top = sp;
  uintptr_t depth = stack_top - sp;
  uintptr_t step = depth >> 10;
  if (step >= kFineEntries) step = kFineEntries + ((depth - ((uintptr_t)kFineEntries << 10)) >> 12);
  if (step != 0 && step < kDepthEntries) __afl_area_ptr[kDepthBase + step] = 1;
}
