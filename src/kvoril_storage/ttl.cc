#include "kvoril_storage/ttl.h"

#include <algorithm>
#include <limits>

namespace kvoril_storage::engine {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

std::uint64_t ttl_sweep_interval_ms(std::uint64_t ttl_sweep_secs, std::uint32_t backoff) {
  std::uint64_t factor = std::uint64_t{1} << std::min(backoff, kMaxTtlBackoffShift);
  return saturating_mul(saturating_mul(ttl_sweep_secs, 1000), factor);
}

bool ttl_sweep_due(std::uint64_t now_ms, std::uint64_t last_ms, std::uint64_t interval_ms) {
  std::uint64_t since = now_ms > last_ms ? now_ms - last_ms : 0;
  return since >= interval_ms;
}

std::uint32_t ttl_backoff_after(std::uint32_t backoff, std::uint64_t dropped) {
  if (dropped > 0) return 0;
  return backoff == std::numeric_limits<std::uint32_t>::max() ? backoff : backoff + 1;
}

bool has_small_blocks(std::span<const sstable::BlockMeta> blocks) {
  if (blocks.size() < 2) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) sum += blocks[i].raw_len;
  std::uint64_t mean = sum / (blocks.size() - 1);
  return mean >= 1 && mean < kSmallBlockBytes;
}

}  // namespace kvoril_storage::engine
