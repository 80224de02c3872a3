/*
 * Paces repair passes by computing an interval with saturating arithmetic and blocking a thread
 * until that much time has passed since the current period began. The record methods each restart
 * the period, so one of them has to follow every cycle, or the next sleep_until_due returns at
 * once. Settings and flags are atomics stored without the mutex; configure and nudge store first,
 * then lock and notify, and a woken waiter works out its remaining time afresh from the unchanged
 * period start.
 */
#include "kvoril_cluster/repair/ae_control.h"

#include <algorithm>
#include <limits>

namespace kvoril_cluster::repair {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}

}  // namespace

std::uint64_t ae_floor(std::uint64_t base_secs) { return std::max<std::uint64_t>(base_secs, 1); }

std::uint64_t ae_ceiling(std::uint64_t base_secs, std::uint64_t max_secs) {
  const std::uint64_t b = ae_floor(base_secs);
  // Raising the maximum to the floor keeps the bounds ordered, which std::clamp requires: base 60
  // with maximum 30 gives 60, not 30.
  return max_secs != 0 ? std::max(max_secs, b) : sat_mul(b, 4);
}

std::uint64_t ae_clamp(std::uint64_t base_secs, std::uint64_t max_secs, std::uint64_t x) {
  return std::clamp(x, ae_floor(base_secs), ae_ceiling(base_secs, max_secs));
}

std::uint64_t ae_grow(std::uint64_t base_secs, std::uint64_t max_secs, std::uint64_t x) {
  // The x + 2 term keeps small values moving, since 1 * 3 / 2 is 1 again in whole seconds. It also
  // wins once the product saturates, because half of the saturated value can be below x.
  return ae_clamp(base_secs, max_secs, std::max(sat_add(x, 2), sat_mul(x, 3) / 2));
}

AeClock AeClock::system() {
  AeClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.unix_ms = []() -> std::uint64_t {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  };
  c.wait = [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Duration d) {
    wake.wait_for(lock, d);
  };
  return c;
}

AeControl::AeControl(std::uint64_t interval_secs, AeClock clock) : clock_(std::move(clock)) {
  const std::uint64_t b = ae_floor(interval_secs);
  base_secs.store(b);
  current_secs.store(b);
  last_pass_ = clock_.now();
}

std::uint64_t AeControl::due_interval_secs() const {
  // The grown interval is bypassed here, not reset: with 135 stored and a floor of 60, a flagged
  // wait lasts 60 and current_secs still holds 135.
  if (!adaptive.load() || divergence_suspected.load()) return floor();
  return clamp(current_secs.load());
}

std::uint64_t AeControl::interval_in_force() const {
  return adaptive.load() ? clamp(current_secs.load()) : floor();
}

bool AeControl::sleep_until_due() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    const Instant now = clock_.now();
    const auto elapsed = now > last_pass_ ? now - last_pass_ : AeClock::Duration::zero();
    // Seconds beyond what a duration holds are as good as for ever.
    const std::uint64_t secs = std::min<std::uint64_t>(due_interval_secs(), 1ULL << 32);
    // With nanosecond ticks, the cap of 2^32 seconds is about 4.3e18, which still fits a signed
    // 64-bit count.
    const auto interval = std::chrono::duration_cast<AeClock::Duration>(std::chrono::seconds(secs));
    if (elapsed >= interval) return true;
    // An early or spurious return is harmless, as the loop rechecks everything. If the interval
    // becomes 120 after 10 seconds, the next wait is 110.
    clock_.wait(wake_, lock, interval - elapsed);
  }
}

void AeControl::configure(std::uint64_t interval_secs, std::uint64_t max_interval_secs,
                          bool adaptive_on) {
  const std::uint64_t b = ae_floor(interval_secs);
  base_secs.store(b);
  max_secs.store(max_interval_secs);
  adaptive.store(adaptive_on);
  current_secs.store(b);
  // Taken and dropped so that a waiter between its check and its wait cannot miss the wake-up.
  { std::lock_guard lock(mu_); }
  wake_.notify_all();
}

void AeControl::nudge() {
  if (!adaptive.load()) return;
  divergence_suspected.store(true);
  { std::lock_guard lock(mu_); }
  wake_.notify_all();
}

void AeControl::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void AeControl::restart_period() {
  std::lock_guard lock(mu_);
  last_pass_ = clock_.now();
}

void AeControl::record_single_member() {
  current_secs.store(grow(current_secs.load()));
  divergence_suspected.store(false);
  last_pass_secs.store(0);
  last_pass_unix_ms.store(clock_.unix_ms());
  restart_period();
}

void AeControl::record_deferred() {
  // The divergence flag is left alone, so a pass that was nudged and then failed is retried after
  // the floor.
  current_secs.store(clamp(current_secs.load()));
  restart_period();
}

void AeControl::record_success(std::uint64_t took_secs, std::uint64_t rows) {
  current_secs.store(rows == 0 ? grow(current_secs.load()) : floor());
  divergence_suspected.store(false);
  last_pass_secs.store(took_secs);
  last_pass_unix_ms.store(clock_.unix_ms());
  restart_period();
}

AeControl::Instant AeControl::last_pass() const {
  std::lock_guard lock(mu_);
  return last_pass_;
}

}  // namespace kvoril_cluster::repair
