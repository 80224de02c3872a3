/*
 * Turns pressure from frozen memtables and level-0 tables into a wait per write, and carries that
 * wait to a point where it can be slept off. A write's counts choose a pressure and a rate, and
 * wait_at books its bytes on a timeline kept in next_free_us_. Deadlines from delay_until mean
 * something to WritePacing::serve only if both objects read the same clock. WriteController's
 * fields are plain, so its callers must serialize charges, while WritePacing keeps its shared
 * counters in atomics.
 */
#include "kvoril_storage/write_controller.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace kvoril_storage::engine {

namespace {

std::uint64_t steady_micros() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void sleep_micros(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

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
    // The stronger source decides; the two are not added. With the default limits, 3 frozen and 20
    // level-0 tables give max(1, (20 - 12) / 4) = 2 halvings, a quarter of the rate.
    halvings = std::max(halvings, (l0 - limits_.l0_slowdown) / std::max<std::size_t>(limits_.l0_step, 1));
  }
  // The cap keeps the shift below the width of the rate, and the floor of 1 below keeps wait_at
  // from dividing by zero.
  halvings = std::min<std::size_t>(halvings, 10);
  return std::max<std::uint64_t>(limits_.delayed_bytes_per_sec >> halvings, 1);
}

std::uint64_t WriteController::wait_at(std::uint64_t now, std::size_t frozen, std::size_t l0,
                                       std::uint64_t bytes) {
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
  // Built from the capped wait, so the backlog never runs more than two caps past now. At 1
  // byte/us, two 2000-byte writes at 1,000,000 wait 0 and 2000, leaving 1,004,000.
  next_free_us_ = now + wait + cost;
  return wait;
}

std::uint64_t WriteController::delay_for(std::size_t frozen, std::size_t l0, std::uint64_t bytes) {
  if (pressure(frozen, l0) != WritePressure::delayed) {
    delaying_ = false;
    return 0;
  }
  return wait_at(now_(), frozen, l0, bytes);
}

std::uint64_t WriteController::delay_until(std::size_t frozen, std::size_t l0,
                                           std::uint64_t bytes) {
  if (pressure(frozen, l0) != WritePressure::delayed) {
    delaying_ = false;
    return 0;
  }
  const std::uint64_t now = now_();
  const std::uint64_t wait = wait_at(now, frozen, l0, bytes);
  if (wait == 0) return 0;
  const std::uint64_t until = now + wait;
  // Deadlines of 1,002,000 and 1,004,000 given at 1,000,000 add 2000 each, not 2000 and 4000.
  const std::uint64_t from = std::max(now, owed_until_us_);
  if (until > from) delayed_us_ += until - from;
  owed_until_us_ = std::max(owed_until_us_, until);
  return until;
}

WritePacing::WritePacing(NowMicros now, Sleep sleep)
    : now_(now ? std::move(now) : NowMicros(steady_micros)),
      sleep_(sleep ? std::move(sleep) : Sleep(sleep_micros)) {}

WritePacing::Driver::Driver(std::shared_ptr<WritePacing> pacing) : pacing_(std::move(pacing)) {
  if (pacing_) pacing_->drivers_.fetch_add(1, std::memory_order_relaxed);
}

WritePacing::Driver& WritePacing::Driver::operator=(Driver&& other) noexcept {
  if (this != &other) {
    // Gives up this guard's own count first; the moved-in one is already counted, and its emptied
    // source will not subtract it again.
    if (pacing_) pacing_->drivers_.fetch_sub(1, std::memory_order_relaxed);
    pacing_ = std::move(other.pacing_);
  }
  return *this;
}

WritePacing::Driver::~Driver() {
  if (pacing_) pacing_->drivers_.fetch_sub(1, std::memory_order_relaxed);
}

void WritePacing::owe_until(std::uint64_t deadline_us) {
  std::uint64_t owed = owed_until_.load(std::memory_order_relaxed);
  // A failed exchange reloads owed, so the loop ends once a later deadline is stored by anyone.
  while (owed < deadline_us &&
         !owed_until_.compare_exchange_weak(owed, deadline_us, std::memory_order_relaxed)) {
  }
}

void WritePacing::serve(std::uint64_t deadline_us) const {
  if (deadline_us == 0) return;
  const std::uint64_t now = now_();
  // The comparison also keeps the unsigned subtraction from wrapping into a huge sleep.
  if (deadline_us > now) sleep_(deadline_us - now);
}

}  // namespace kvoril_storage::engine
