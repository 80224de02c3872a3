#include "kvoril_storage/ttl.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kvoril_storage::engine {
namespace {

TEST(StorageTtlSweep, FruitlessSweepsDoubleTheIntervalUpToSixtyFourTimes) {
  std::uint32_t backoff = 0;
  std::vector<std::uint64_t> intervals;
  for (int i = 0; i < 9; ++i) {
    intervals.push_back(ttl_sweep_interval_ms(900, backoff));
    backoff = ttl_backoff_after(backoff, 0);
  }
  std::vector<std::uint64_t> want = {900000,   1800000,  3600000,  7200000, 14400000,
                                     28800000, 57600000, 57600000, 57600000};
  EXPECT_EQ(intervals, want);
  // A sweep that dropped something starts over.
  EXPECT_EQ(ttl_backoff_after(backoff, 3), 0u);
  EXPECT_EQ(ttl_sweep_interval_ms(900, 10), 64u * 900000);
  constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(ttl_backoff_after(kU32, 0), kU32);
  EXPECT_EQ(ttl_sweep_interval_ms(std::numeric_limits<std::uint64_t>::max() / 1000, 6),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(StorageTtlSweep, DueOnlyAfterAFullInterval) {
  EXPECT_TRUE(ttl_sweep_due(5000, 0, 5000));
  EXPECT_FALSE(ttl_sweep_due(4999, 0, 5000));
  // A clock that went backwards waits a full interval again.
  EXPECT_FALSE(ttl_sweep_due(100, 200, 1));
  EXPECT_TRUE(ttl_sweep_due(100, 200, 0));
}

TEST(StorageTtlSweep, SmallBlocksQualifyForMigration) {
  auto blocks = [](std::vector<std::uint32_t> raw) {
    std::vector<sstable::BlockMeta> out;
    for (auto r : raw) out.push_back(sstable::BlockMeta{.raw_len = r});
    return out;
  };
  EXPECT_TRUE(has_small_blocks(blocks({4096, 4096, 16384})));
  EXPECT_FALSE(has_small_blocks(blocks({100})));
  EXPECT_FALSE(has_small_blocks(blocks({12288, 12288, 1})));
  EXPECT_TRUE(has_small_blocks(blocks({12287, 12288, 1})));
  EXPECT_FALSE(has_small_blocks(blocks({0, 0, 500})));
  EXPECT_FALSE(has_small_blocks(blocks({16384, 16384})));
}

}  // namespace
}  // namespace kvoril_storage::engine
