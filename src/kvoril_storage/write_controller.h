#pragma once
// Back-pressure on writers before the stop. When frozen memtables or level-0 tables pile up
// because flushes and compactions fall behind, each write first waits for its share of a
// reduced write rate, so the background catches up while writers slow down gradually; only at
// the hard limit does a writer stop to flush by itself (flush.h).

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kvoril_storage::engine {

struct WriteLimits {
  // Frozen memtables waiting from which writes are delayed; at frozen_stop a writer flushes.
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

  void note_delayed(std::uint64_t us) { delayed_us_ += us; }
  void note_stopped(std::uint64_t us) { stopped_us_ += us; }
  std::uint64_t delayed_micros() const { return delayed_us_; }
  std::uint64_t stopped_micros() const { return stopped_us_; }
  const WriteLimits& limits() const { return limits_; }

 private:
  WriteLimits limits_;
  NowMicros now_;
  std::uint64_t next_free_us_ = 0;  // when the rate has room for the next write
  bool delaying_ = false;
  std::uint64_t delayed_us_ = 0;
  std::uint64_t stopped_us_ = 0;
};

}  // namespace kvoril_storage::engine
