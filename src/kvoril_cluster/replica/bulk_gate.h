#pragma once
// The cap on replicated batches a node applies at once. A batch takes a permit before it is
// applied and gives it back when it ends, whatever the outcome; one that finds every permit taken
// for the whole wait is refused, so that its sender retries or keeps a hint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/sync.h"

namespace kvoril_cluster::replica {

// Permits in use and the limit, under the "bulk gate lock".
struct BulkGateState {
  std::uint64_t in_flight = 0;
  std::uint64_t max = 1;
};

class BulkPermit {
 public:
  BulkPermit(BulkPermit&& other) noexcept;
  BulkPermit& operator=(BulkPermit&&) = delete;
  BulkPermit(const BulkPermit&) = delete;
  ~BulkPermit();

 private:
  friend class BulkGate;
  BulkPermit(base::Mutex<BulkGateState>* state, base::Condvar* wake) : state_(state), wake_(wake) {}
  base::Mutex<BulkGateState>* state_;
  base::Condvar* wake_;
};

class BulkGate {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;
  static constexpr std::chrono::milliseconds kWait{2000};

  // The state and its "bulk gate wait" belong to the node and outlive every permit. `clock` is
  // the monotonic clock the deadline is read from; the steady clock when empty.
  BulkGate(base::Mutex<BulkGateState>& state, base::Condvar& wake, Clock clock = {})
      : state_(state), wake_(wake), clock_(std::move(clock)) {}

  // A permit, or none once every permit stayed taken for `wait`.
  std::optional<BulkPermit> acquire(std::chrono::milliseconds wait = kWait);

 private:
  Instant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  base::Mutex<BulkGateState>& state_;
  base::Condvar& wake_;
  Clock clock_;
};

}  // namespace kvoril_cluster::replica
