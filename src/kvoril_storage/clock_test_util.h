#pragma once
// A wall clock for tests that moves only when the test moves it, to be given to an engine as its
// EngineOptions::wall_clock.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine::testutil {

class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start_ms)
      : ms_(std::make_shared<std::atomic<std::uint64_t>>(start_ms)) {}

  // The clock as an engine reads it; copies share this clock's time.
  hlc::WallClock wall() const {
    return [ms = ms_] { return ms->load(); };
  }
  std::uint64_t now() const { return ms_->load(); }
  void advance(std::uint64_t ms) { ms_->fetch_add(ms); }
  void set(std::uint64_t ms) { ms_->store(ms); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> ms_;
};

}  // namespace kvoril_storage::engine::testutil
