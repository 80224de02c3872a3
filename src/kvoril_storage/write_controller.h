#pragma once
// Back-pressure on writers before the stop. When frozen memtables or level-0 tables pile up
// because a background driver's flushes and compactions fall behind, each write is charged its
// share of a reduced write rate, so the driver catches up while writers slow down gradually; only
// at the hard limit does a writer stop to flush by itself (flush.h).
//
// The charge is owed, not slept: the engine runs under its owner's exclusive lock, and a writer
// sleeping there would hold every other statement of the owner too. The owner takes what its
// writes owe before it lets the lock go (WritePacing::take_owed) and the writer serves it after,
// beside the commit sync. An engine no driver takes jobs from is never delayed, since nobody
// would catch up meanwhile: it flushes by itself at the soft limit instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kvoril_storage::engine {

struct WriteLimits {
  // Frozen memtables waiting from which writes are delayed (or, with no driver, from which a
  // writer flushes by itself); at frozen_stop a driven engine's writer flushes.
  std::size_t frozen_slowdown = 2;
  std::size_t frozen_stop = 4;
  // Level-0 tables from which writes are delayed; every l0_step more halve the rate again.
  std::size_t l0_slowdown = 12;
  std::size_t l0_step = 4;
  // The rate at the soft limit; each frozen memtable further halves it.
  std::uint64_t delayed_bytes_per_sec = 16ull << 20;
  // No single write waits longer than this for its share of the rate.
  std::uint64_t max_delay_us = 50'000;
};

enum class WritePressure { normal, delayed, stopped };

class WriteController {
 public:
  using NowMicros = std::function<std::uint64_t()>;

  explicit WriteController(WriteLimits limits = {}, NowMicros now = nullptr);

  WritePressure pressure(std::size_t frozen, std::size_t l0) const;
  // The rate a delayed writer gets under this pressure, in bytes per second.
  std::uint64_t delayed_rate(std::size_t frozen, std::size_t l0) const;
  // Microseconds a write of `bytes` waits before it appends, charged to the rate: 0 when the
  // pressure is normal or stopped (the stop is the writer's own flush) and for the first
  // write of a delayed stretch; each later write waits until the writes before it have had
  // their share of the rate.
  std::uint64_t delay_for(std::size_t frozen, std::size_t l0, std::uint64_t bytes);
  // The same charge as a deadline on the pacing clock before which the writer may not go on
  // (0: none), for a writer that serves it later. Charges of one writer that is not held back
  // between its writes overlap: only the time a deadline adds beyond the one already owed is
  // counted as delayed.
  std::uint64_t delay_until(std::size_t frozen, std::size_t l0, std::uint64_t bytes);

  void note_delayed(std::uint64_t us) { delayed_us_ += us; }
  void note_stopped(std::uint64_t us) { stopped_us_ += us; }
  std::uint64_t delayed_micros() const { return delayed_us_; }
  std::uint64_t stopped_micros() const { return stopped_us_; }
  const WriteLimits& limits() const { return limits_; }

 private:
  std::uint64_t wait_at(std::uint64_t now, std::size_t frozen, std::size_t l0, std::uint64_t bytes);

  WriteLimits limits_;
  NowMicros now_;
  std::uint64_t next_free_us_ = 0;  // when the rate has room for the next write
  bool delaying_ = false;
  std::uint64_t owed_until_us_ = 0;  // the latest deadline delay_until gave
  std::uint64_t delayed_us_ = 0;
  std::uint64_t stopped_us_ = 0;
};

// What the engines of one owner share about pacing: whether a background driver takes their
// flushes and compactions, and the delay their writes owe, kept as the latest deadline on the
// pacing clock. Writes charge it under the owner's exclusive lock; drivers attach from their own
// threads and a writer serves a taken delay with no lock held.
class WritePacing : public std::enable_shared_from_this<WritePacing> {
 public:
  using NowMicros = std::function<std::uint64_t()>;
  using Sleep = std::function<void(std::uint64_t us)>;

  // Empty: the steady clock, and a real sleep.
  explicit WritePacing(NowMicros now = nullptr, Sleep sleep = nullptr);

  // A driver is attached while its guard lives.
  class Driver {
   public:
    explicit Driver(std::shared_ptr<WritePacing> pacing);
    Driver(Driver&& other) noexcept = default;
    Driver& operator=(Driver&& other) noexcept;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver();

   private:
    std::shared_ptr<WritePacing> pacing_;
  };
  [[nodiscard]] Driver attach_driver() { return Driver(shared_from_this()); }
  bool has_driver() const { return drivers_.load(std::memory_order_relaxed) > 0; }

  std::uint64_t now() const { return now_(); }
  const NowMicros& clock() const { return now_; }
  void owe_until(std::uint64_t deadline_us);
  // The deadline owed since the last take (0: none), and nothing owed after.
  std::uint64_t take_owed() { return owed_until_.exchange(0, std::memory_order_relaxed); }
  // Sleeps until the deadline; at once when it has passed or is 0.
  void serve(std::uint64_t deadline_us) const;

 private:
  NowMicros now_;
  Sleep sleep_;
  std::atomic<int> drivers_{0};
  std::atomic<std::uint64_t> owed_until_{0};
};

using WritePacingRef = std::shared_ptr<WritePacing>;

// A delay taken from an owner's pacing, to be served once the owner's lock is released.
struct WriteDelay {
  WritePacingRef pacing;
  std::uint64_t until_us = 0;
  bool is_owed() const { return pacing && until_us != 0; }
  void serve() const {
    if (is_owed()) pacing->serve(until_us);
  }
};

inline WriteDelay take_write_delay(const WritePacingRef& pacing) {
  if (!pacing) return {};
  return WriteDelay{pacing, pacing->take_owed()};
}

}  // namespace kvoril_storage::engine
