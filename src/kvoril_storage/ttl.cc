// TTL sweep timing, small-block detection and the engine's sweep and migration jobs; see ttl.h.

#include "kvoril_storage/ttl.h"

#include <algorithm>
#include <limits>

#include "kvoril_storage/compaction.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it, and the zero test keeps the division
  // valid.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

std::uint64_t ttl_sweep_interval_ms(std::uint64_t ttl_sweep_secs, std::uint32_t backoff) {
  // The back-off keeps counting past the cap, and a shift of 64 or more would be undefined. With
  // 900 s and a back-off of 10 the factor stays 64, giving 57,600,000 ms.
  std::uint64_t factor = std::uint64_t{1} << std::min(backoff, kMaxTtlBackoffShift);
  return saturating_mul(saturating_mul(ttl_sweep_secs, 1000), factor);
}

bool ttl_sweep_due(std::uint64_t now_ms, std::uint64_t last_ms, std::uint64_t interval_ms) {
  // Unsigned subtraction would wrap for a clock behind last_ms and make the sweep due at once.
  std::uint64_t since = now_ms > last_ms ? now_ms - last_ms : 0;
  return since >= interval_ms;
}

std::uint32_t ttl_backoff_after(std::uint32_t backoff, std::uint64_t dropped) {
  if (dropped > 0) return 0;
  // Wrapping to 0 would bring back the shortest interval.
  return backoff == std::numeric_limits<std::uint32_t>::max() ? backoff : backoff + 1;
}

bool has_small_blocks(std::span<const sstable::BlockMeta> blocks) {
  // Also keeps the division by size() - 1 below from dividing by zero.
  if (blocks.size() < 2) return false;
  std::uint64_t sum = 0;
  // The last block holds whatever was left over, so its size says nothing. Raw lengths 12287,
  // 12288 and 1 give 24575 / 2 = 12287, just under the limit.
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) sum += blocks[i].raw_len;
  std::uint64_t mean = sum / (blocks.size() - 1);
  return mean >= 1 && mean < kSmallBlockBytes;
}

namespace {

// Both rewrites take every table: level 0 newest first, then level 1 down. The output is the
// bottom and becomes the only level table.
std::vector<SsTableRef> every_table(const Engine& e) {
  std::vector<SsTableRef> inputs = e.l0();
  inputs.insert(inputs.end(), e.levels().begin(), e.levels().end());
  return inputs;
}

// Rewriting everything is bounded by taking only engines whose tables are small in total.
bool tables_fit_rewrite(const Engine& e) {
  std::uint64_t total = 0;
  for (const auto& t : e.l0()) total += t->file_size();
  for (const auto& t : e.levels()) total += t->file_size();
  // A total equal to the threshold still fits.
  return total <= e.options().flush_threshold_bytes;
}

}  // namespace

std::optional<CompactJob> Engine::take_ttl_compact_job() {
  if (!ttl_ms_ || opts_.ephemeral || opts_.ttl_sweep_secs == 0) return std::nullopt;
  std::uint64_t now = now_ms();
  if (!ttl_sweep_due(now, last_ttl_sweep_ms_,
                     ttl_sweep_interval_ms(opts_.ttl_sweep_secs, ttl_backoff_))) {
    return std::nullopt;
  }
  if (l0_.empty() && levels_.empty()) return std::nullopt;
  if (!tables_fit_rewrite(*this)) return std::nullopt;
  // Stamped when the job is taken, not when it finishes, so another call within the interval gets
  // none. The early returns above leave the stamp alone, so those engines are checked again at the
  // next call.
  last_ttl_sweep_ms_ = now;
  return make_compact_job(*this, every_table(*this), true, true, now);
}

std::optional<CompactJob> Engine::take_block_migrate_job() {
  bool small = false;
  for_each_table([&](const SsTableRef& t) { small = small || has_small_blocks(t->blocks()); });
  if (!small || !tables_fit_rewrite(*this)) return std::nullopt;
  // No interval paces this job, and the sweep's stamp stays untouched.
  return make_compact_job(*this, every_table(*this), true, false, now_ms());
}

}  // namespace kvoril_storage::engine
