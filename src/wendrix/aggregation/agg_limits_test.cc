/*
 * Checks how AggregationLimits charges memory against a limit and how AggContextParams shares its
 * registry between copies. Copies of a limits object add to one common counter, while each tracks
 * its own charges and returns them when it is destroyed. The tests therefore control lifetimes
 * closely, through reset(), inner scopes and moves, and read the counter before and after.
 */
#include "wendrix/aggregation/agg_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace wendrix::aggregation {
namespace {

TEST(AggregationLimitsTest, DefaultsAndAChargeAtTheLimit) {
  AggregationLimits limits;
  EXPECT_EQ(limits.memory_limit(), 500'000'000u);
  EXPECT_EQ(limits.bucket_limit(), 65'000u);

  AggregationLimits small(100, 10);
  ASSERT_TRUE(small.add_memory_consumed(60).has_value());
  ASSERT_TRUE(small.add_memory_consumed(40).has_value());  // total 100 == limit passes
  auto over = small.add_memory_consumed(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), AggregationError::Kind::kMemoryExceeded);
  EXPECT_EQ(over.error().to_string(),
            "Aborting aggregation because memory limit was exceeded. Limit: 100 B, Current: 101 B");
  // The failed charge stays until the holder goes.
  EXPECT_EQ(small.memory_consumption(), 101u);
  EXPECT_EQ(small.allocated(), 101u);
}

TEST(AggregationLimitsTest, CopiesShareTheCounterAndGiveBackTheirShare) {
  AggregationLimits original;
  std::optional<AggregationLimits> first(original);
  AggregationLimits second(original);
  EXPECT_EQ(first->allocated(), 0u);
  ASSERT_TRUE(first->add_memory_consumed(300'000'000).has_value());
  // Each copy asks for 300 MB; the common total of 600 MB passes the default 500 MB, though
  // neither copy does so alone.
  auto over = second.add_memory_consumed(300'000'000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(),
            "Aborting aggregation because memory limit was exceeded. Limit: 500.00 MB, Current: "
            "600.00 MB");
  // Only the first copy's 300 MB go back; the 300 MB left belong to the second copy's failed
  // charge.
  first.reset();
  EXPECT_EQ(original.memory_consumption(), 300'000'000u);
  EXPECT_EQ(second.allocated(), 300'000'000u);

  // A copy made after charges starts with none of its own.
  AggregationLimits third(second);
  EXPECT_EQ(third.allocated(), 0u);
  { AggregationLimits moved(std::move(second)); }
  // The move carries the charge along, so it is returned once, when moved ends.
  EXPECT_EQ(original.memory_consumption(), 0u);
}

TEST(AggregationLimitsTest, CopiesChargeFromManyThreads) {
  AggregationLimits original(1'000'000'000, 10);
  {
    // All copies exist before a thread starts, so the references the threads capture stay valid.
    std::vector<AggregationLimits> copies(8, original);
    std::vector<std::thread> threads;
    for (auto& copy : copies) {
      threads.emplace_back([&copy] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(copy.add_memory_consumed(7).has_value());
      });
    }
    // Joining comes first so that the total is final: 8 * 1000 * 7 = 56,000 bytes.
    for (auto& t : threads) t.join();
    EXPECT_EQ(original.memory_consumption(), 8u * 1000u * 7u);
  }
  EXPECT_EQ(original.memory_consumption(), 0u);
}

TEST(AggContextParamsTest, CopiesShareTheAnalyzerRegistry) {
  AggContextParams params{AggregationLimits(), tokenizer::TokenizerManager()};
  AggContextParams copy = params;
  EXPECT_FALSE(copy.tokenizers.get("raw").has_value());
  // Registered through params after the copy was made, yet the copy finds it.
  params.tokenizers.register_("raw", tokenizer::TokenizerManager::default_().get("raw").value());
  EXPECT_TRUE(copy.tokenizers.get("raw").has_value());
}

TEST(ByteCountTextTest, LimitTextsUseDecimalUnits) {
  EXPECT_EQ(wendrix_common::ByteCount{500'000'000}.to_string(), "500.00 MB");
  EXPECT_EQ(wendrix_common::ByteCount{999}.to_string(), "999 B");
  EXPECT_EQ(wendrix_common::ByteCount{1000}.to_string(), "1.00 KB");
  EXPECT_EQ(AggregationError::invalid_request("abc").to_string(), "InvalidRequest: \"abc\"");
}

}  // namespace
}  // namespace wendrix::aggregation
