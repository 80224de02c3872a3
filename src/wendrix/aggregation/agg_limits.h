#pragma once
// The parameters of one aggregation run: memory and bucket limits, with one memory counter
// shared by every copy of the limits holder, and the analyzer registry that filter queries
// are parsed with.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "wendrix/aggregation/error.h"
#include "wendrix/tokenizer/tokenizer_manager.h"

namespace wendrix::aggregation {

inline constexpr std::uint64_t kDefaultMemoryLimit = 500'000'000;
inline constexpr std::uint32_t kDefaultBucketLimit = 65'000;

// Copies share the counter and start with nothing charged; a holder gives back what it
// charged when it is dropped. Copies may be used on different threads at once; each copy
// belongs to one thread.
class AggregationLimits {
 public:
  AggregationLimits() : AggregationLimits(kDefaultMemoryLimit, kDefaultBucketLimit) {}
  AggregationLimits(std::uint64_t memory_limit, std::uint32_t bucket_limit);
  AggregationLimits(const AggregationLimits& other);
  AggregationLimits& operator=(const AggregationLimits& other);
  // A moved-from holder has handed its charge to the new one.
  AggregationLimits(AggregationLimits&& other) noexcept;
  AggregationLimits& operator=(AggregationLimits&& other) noexcept;
  ~AggregationLimits();

  // Charges n bytes; fails when the shared total then exceeds the memory limit. A failed
  // charge stays on the counter until this holder is dropped.
  base::Result<void, AggregationError> add_memory_consumed(std::uint64_t n);

  std::uint64_t memory_limit() const { return memory_limit_; }
  std::uint32_t bucket_limit() const { return bucket_limit_; }
  // What this holder has charged.
  std::uint64_t allocated() const { return allocated_; }
  // What all live holders of this run have charged.
  std::uint64_t memory_consumption() const;

 private:
  void release();

  std::shared_ptr<std::atomic<std::uint64_t>> memory_consumption_;
  std::uint64_t memory_limit_;
  std::uint64_t allocated_ = 0;
  std::uint32_t bucket_limit_;
};

struct AggContextParams {
  AggregationLimits limits;
  // Copies share one registry.
  tokenizer::TokenizerManager tokenizers;

  AggContextParams(AggregationLimits limits, tokenizer::TokenizerManager tokenizers)
      : limits(std::move(limits)), tokenizers(std::move(tokenizers)) {}
};

}  // namespace wendrix::aggregation
