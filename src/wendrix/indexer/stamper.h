#pragma once
// The writer's one counter of operation stamps; copies share it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace wendrix::indexer {

using Opstamp = std::uint64_t;

class Stamper {
 public:
  explicit Stamper(Opstamp first_opstamp)
      : counter_(std::make_shared<std::atomic<Opstamp>>(first_opstamp)) {}

  // The value before the increment: the first stamp equals the first opstamp.
  Opstamp stamp() const { return counter_->fetch_add(1); }
  Opstamp revert(Opstamp value) const {
    counter_->store(value);
    return value;
  }
  // The stamp the next call would return.
  Opstamp peek() const { return counter_->load(); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace wendrix::indexer
