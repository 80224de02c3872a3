#include "kvoril_storage/write_controller.h"

#include <algorithm>
#include <chrono>

namespace kvoril_storage::engine {

namespace {

std::uint64_t steady_micros() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

WriteController::WriteController(WriteLimits limits, NowMicros now)
    : limits_(limits), now_(now ? std::move(now) : NowMicros(steady_micros)) {}

WritePressure WriteController::pressure(std::size_t frozen, std::size_t l0) const {
  if (frozen >= limits_.frozen_stop) return WritePressure::stopped;
  if (frozen >= limits_.frozen_slowdown || l0 >= limits_.l0_slowdown) {
    return WritePressure::delayed;
  }
  return WritePressure::normal;
}

std::uint64_t WriteController::delayed_rate(std::size_t frozen, std::size_t l0) const {
  std::size_t halvings = 0;
  if (frozen >= limits_.frozen_slowdown) halvings = frozen - limits_.frozen_slowdown;
  if (l0 >= limits_.l0_slowdown) {
    halvings = std::max(halvings, (l0 - limits_.l0_slowdown) / std::max<std::size_t>(limits_.l0_step, 1));
  }
  halvings = std::min<std::size_t>(halvings, 10);
  return std::max<std::uint64_t>(limits_.delayed_bytes_per_sec >> halvings, 1);
}

std::uint64_t WriteController::delay_for(std::size_t frozen, std::size_t l0,
                                         std::uint64_t bytes) {
  if (pressure(frozen, l0) != WritePressure::delayed) {
    delaying_ = false;
    return 0;
  }
  std::uint64_t now = now_();
  if (!delaying_) {
    delaying_ = true;
    next_free_us_ = now;
  }
  std::uint64_t start = std::max(now, next_free_us_);
  std::uint64_t wait = std::min(start - now, limits_.max_delay_us);
  // Time to write the bytes at the rate; a write never holds the rate for more than the cap.
  std::uint64_t cost = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(static_cast<long double>(bytes) * 1'000'000.0L /
                                 static_cast<long double>(delayed_rate(frozen, l0))),
      limits_.max_delay_us);
  next_free_us_ = now + wait + cost;
  return wait;
}

}  // namespace kvoril_storage::engine
