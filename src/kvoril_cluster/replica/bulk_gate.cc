/*
 * Counts permits under the mutex and lets callers wait on the condition variable until one is free
 * or the deadline passes.
 */
#include "kvoril_cluster/replica/bulk_gate.h"

namespace kvoril_cluster::replica {

BulkPermit::BulkPermit(BulkPermit&& other) noexcept : state_(other.state_), wake_(other.wake_) {
  // The emptied source returns nothing on destruction; otherwise one permit would be given back
  // twice.
  other.state_ = nullptr;
}

BulkPermit::~BulkPermit() {
  if (!state_) return;
  {
    auto g = state_->lock();
    if (g->in_flight > 0) --g->in_flight;
  }
  wake_->notify_one();
}

std::optional<BulkPermit> BulkGate::acquire(std::chrono::milliseconds wait) {
  const Instant deadline = now() + wait;
  auto g = state_.lock();
  while (g->in_flight >= g->max) {
    const Instant at = now();
    if (at >= deadline) return std::nullopt;
    // The predicate is tested under the lock, so a wakeup whose permit was already taken keeps
    // waiting.
    const bool freed = wake_.wait_for(g, deadline - at,
                                      [](const BulkGateState& s) { return s.in_flight < s.max; });
    if (!freed && clock_) continue;  // an injected clock decides when the wait is over
    if (!freed) return std::nullopt;
  }
  ++g->in_flight;
  return BulkPermit(&state_, &wake_);
}

}  // namespace kvoril_cluster::replica
