/*
 * Keeps a run's memory charge on an atomic counter shared by copied holders, while each holder
 * records its own part in allocated_. Charging raises both figures, and release, called by the
 * destructor and both assignments, subtracts the holder's part again. A move carries that part
 * over and a copy does not, so no charge is given back twice.
 */
#include "wendrix/aggregation/agg_limits.h"

#include <utility>

namespace wendrix::aggregation {

AggregationLimits::AggregationLimits(std::uint64_t memory_limit, std::uint32_t bucket_limit)
    : memory_consumption_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      memory_limit_(memory_limit),
      bucket_limit_(bucket_limit) {}

AggregationLimits::AggregationLimits(const AggregationLimits& other)
    : memory_consumption_(other.memory_consumption_),
      memory_limit_(other.memory_limit_),
      bucket_limit_(other.bucket_limit_) {}

AggregationLimits& AggregationLimits::operator=(const AggregationLimits& other) {
  if (this == &other) return *this;
  // Must come before the pointer changes, or the old charge would be subtracted from the new
  // counter.
  release();
  memory_consumption_ = other.memory_consumption_;
  memory_limit_ = other.memory_limit_;
  bucket_limit_ = other.bucket_limit_;
  return *this;
}

AggregationLimits::AggregationLimits(AggregationLimits&& other) noexcept
    : memory_consumption_(std::move(other.memory_consumption_)),
      memory_limit_(other.memory_limit_),
      allocated_(std::exchange(other.allocated_, 0)),
      bucket_limit_(other.bucket_limit_) {}

AggregationLimits& AggregationLimits::operator=(AggregationLimits&& other) noexcept {
  if (this == &other) return *this;
  release();
  memory_consumption_ = std::move(other.memory_consumption_);
  memory_limit_ = other.memory_limit_;
  allocated_ = std::exchange(other.allocated_, 0);
  bucket_limit_ = other.bucket_limit_;
  return *this;
}

AggregationLimits::~AggregationLimits() { release(); }

void AggregationLimits::release() {
  // The pointer is null once a holder has been moved from.
  if (memory_consumption_ && allocated_ > 0) memory_consumption_->fetch_sub(allocated_);
  allocated_ = 0;
}

base::Result<void, AggregationError> AggregationLimits::add_memory_consumed(std::uint64_t n) {
  // fetch_add returns the value before the addition, so n is added again. With a limit of 100 and
  // 90 charged, 10 passes and 11 fails.
  const std::uint64_t total = memory_consumption_->fetch_add(n) + n;
  allocated_ += n;
  if (total > memory_limit_) {
    return std::unexpected(AggregationError::memory_exceeded(
        wendrix_common::ByteCount{memory_limit_}, wendrix_common::ByteCount{total}));
  }
  return {};
}

std::uint64_t AggregationLimits::memory_consumption() const {
  return memory_consumption_ ? memory_consumption_->load() : 0;
}

}  // namespace wendrix::aggregation
