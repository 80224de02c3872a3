/*
 * Each feature query reads the atomic override first and the cached detection second, so forcing
 * scalar code takes effect at the next query without detecting again.
 */
#include "wendrix_bitpacker/cpu.h"

#include <atomic>

namespace wendrix_bitpacker {
namespace {

std::atomic<bool> g_force_scalar{false};

struct Features {
  bool sse2;
  bool avx2;
};

const Features& features() {
  static const Features detected = [] {
    __builtin_cpu_init();
    return Features{__builtin_cpu_supports("sse2") != 0, __builtin_cpu_supports("avx2") != 0};
  }();
  return detected;
}

}  // namespace

bool has_sse2() { return !scalar_forced() && features().sse2; }
bool has_avx2() { return !scalar_forced() && features().avx2; }

void force_scalar_for_testing(bool force) {
  // Relaxed order is enough because the flag publishes no other data.
  g_force_scalar.store(force, std::memory_order_relaxed);
}
bool scalar_forced() { return g_force_scalar.load(std::memory_order_relaxed); }

}  // namespace wendrix_bitpacker
