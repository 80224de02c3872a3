#pragma once
// Anti-entropy pacing: when the node's next repair pass is due. A base interval from the
// configuration; with adaptive pacing, an interval that grows while passes find nothing and
// snaps back to the base when a pass repairs rows; and a divergence flag that other components
// raise (a stored hint, a drained hint, an admitted member) so that the next pass comes after the
// base interval whatever the grown one says.
//
// Every field but the start of the waiting period is a single atomic word, reread by the waiting
// thread on every wake-up; the mutex guards only that start and pairs with the condition
// variable. The mutex is a plain one: pacing has no half-changed state a stopped writer could
// leave behind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kvoril_cluster::repair {

// The pacing arithmetic, in whole seconds, saturating.
// Floor: the base, at least 1.
std::uint64_t ae_floor(std::uint64_t base_secs);
// Ceiling: the maximum raised to the floor; four times the floor when the maximum is 0.
std::uint64_t ae_ceiling(std::uint64_t base_secs, std::uint64_t max_secs);
// x limited to [floor, ceiling].
std::uint64_t ae_clamp(std::uint64_t base_secs, std::uint64_t max_secs, std::uint64_t x);
// clamp(max(x + 2, x * 3 / 2)).
std::uint64_t ae_grow(std::uint64_t base_secs, std::uint64_t max_secs, std::uint64_t x);

// The clocks and the wait of the pacing, so that tests drive it without sleeping.
struct AeClock {
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  std::function<Instant()> now;
  // Milliseconds since the Unix epoch, 0 before it.
  std::function<std::uint64_t()> unix_ms;
  // Blocks on `wake` under `lock` for at most `d`; may return early.
  std::function<void(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Duration d)>
      wait;

  static AeClock system();
};

class AeControl {
 public:
  using Instant = AeClock::Instant;

  // The state of a node just built: base = max(interval, 1), no ceiling, not adaptive, the
  // waiting period starting now.
  explicit AeControl(std::uint64_t interval_secs, AeClock clock = AeClock::system());
  AeControl(const AeControl&) = delete;
  AeControl& operator=(const AeControl&) = delete;

  std::atomic<std::uint64_t> base_secs{1};
  std::atomic<std::uint64_t> max_secs{0};  // 0: four times the base
  std::atomic<std::uint64_t> current_secs{1};
  // Whole seconds the last finished pass took, and its wall-clock end in ms.
  std::atomic<std::uint64_t> last_pass_secs{0};
  std::atomic<std::uint64_t> last_pass_unix_ms{0};
  std::atomic<bool> adaptive{false};
  std::atomic<bool> divergence_suspected{false};

  std::uint64_t floor() const { return ae_floor(base_secs.load()); }
  std::uint64_t clamp(std::uint64_t x) const {
    return ae_clamp(base_secs.load(), max_secs.load(), x);
  }
  std::uint64_t grow(std::uint64_t x) const {
    return ae_grow(base_secs.load(), max_secs.load(), x);
  }
  // The wait before the next pass as it stands now, in seconds.
  std::uint64_t due_interval_secs() const;
  // What the statistics report: the clamped current interval under adaptive pacing, else the
  // floor; the divergence flag does not enter it.
  std::uint64_t interval_in_force() const;

  // Blocks until the next pass is due; false once stop() was called.
  bool sleep_until_due();
  // New settings, the current interval back at the base, every waiter woken. The start of the
  // waiting period stays: a shorter interval takes effect at once, a longer one extends the wait.
  void configure(std::uint64_t interval_secs, std::uint64_t max_interval_secs, bool adaptive_on);
  // Under adaptive pacing, divergence is suspected and the waiter woken; otherwise nothing.
  void nudge();
  // Ends every wait for good (the node is shutting down).
  void stop();

  // The bookkeeping of the anti-entropy thread after each cycle.
  // A cluster of one member: nothing ran, the interval grows as after a clean pass.
  void record_single_member();
  // Deferred under pressure, or a failed pass: a full interval again, not grown.
  void record_deferred();
  void record_failed() { record_deferred(); }
  // A pass that returned success after `took_secs`, having repaired `rows`.
  void record_success(std::uint64_t took_secs, std::uint64_t rows);

  Instant last_pass() const;

 private:
  void restart_period();

  AeClock clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  Instant last_pass_;  // start of the current waiting period
  bool stopped_ = false;
};

}  // namespace kvoril_cluster::repair
