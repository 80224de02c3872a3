#pragma once
// What a table took in after a given number of arrivals (row versions, samples), told by the
// lowest key among them: a stamp's wall ms, a sample's time. A follower that read the table when
// it had taken N learns from where to read again to find everything that came later, whatever
// time the later arrivals carry. The lowest key is kept per stretch of arrivals between two
// asks, so an asker gets an exact answer for the count it was told; only the newest
// kMaxStretches stretches are kept, and an older count is answered with nothing.
//
// Writers hold the table exclusively; asks may run beside each other under a shared hold.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace kvoril_storage {

class ArrivalLog {
 public:
  static constexpr std::size_t kMaxStretches = 1024;
  // The lowest key of no arrivals at all.
  static constexpr std::int64_t kNothing = std::numeric_limits<std::int64_t>::max();

  ArrivalLog() = default;
  ArrivalLog(ArrivalLog&& other) noexcept
      : stretches_(std::move(other.stretches_)),
        count_(other.count_),
        cut_(other.cut_.load(std::memory_order_relaxed)) {}
  ArrivalLog& operator=(ArrivalLog&& other) noexcept {
    stretches_ = std::move(other.stretches_);
    count_ = other.count_;
    cut_.store(other.cut_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // One arrival of key `key`; kNothing counts an arrival that adds nothing to read.
  void note(std::int64_t key) {
    ++count_;
    if (stretches_.empty() || cut_.exchange(false, std::memory_order_relaxed)) {
      stretches_.push_back({count_, key});
      if (stretches_.size() > kMaxStretches) stretches_.pop_front();
      return;
    }
    if (key < stretches_.back().lowest) stretches_.back().lowest = key;
  }

  std::uint64_t count() const { return count_; }

  // Ends the current stretch, as an ask does: a follower told count() now is answered exactly
  // when it asks with it.
  void cut() const { cut_.store(true, std::memory_order_relaxed); }

  // The lowest key among the arrivals after the first `seen`: kNothing when there were none;
  // nothing when the record no longer reaches back to arrival seen + 1 or `seen` lies beyond
  // the count. Ends the current stretch: the next arrival starts a new one.
  std::optional<std::int64_t> lowest_after(std::uint64_t seen) const {
    cut();
    if (seen > count_) return std::nullopt;
    if (seen == count_) return kNothing;
    std::int64_t lowest = kNothing;
    for (auto it = stretches_.rbegin(); it != stretches_.rend(); ++it) {
      if (it->lowest < lowest) lowest = it->lowest;
      if (it->first <= seen + 1) return lowest;
    }
    return std::nullopt;
  }

 private:
  struct Stretch {
    std::uint64_t first = 0;  // the number of its first arrival, counting from 1
    std::int64_t lowest = kNothing;
  };
  std::deque<Stretch> stretches_;
  std::uint64_t count_ = 0;
  mutable std::atomic<bool> cut_{false};
};

}  // namespace kvoril_storage
