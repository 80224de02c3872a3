#include "kvoril_storage/compaction.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kvoril_storage::engine {
namespace {

TEST(StorageCompactionPolicy, LevelLimitsGrowTenfoldAndSaturate) {
  EXPECT_EQ(level_limit(1024, 0), 1024u);
  EXPECT_EQ(level_limit(1024, 1), 10240u);
  EXPECT_EQ(level_limit(1024, 2), 102400u);
  EXPECT_EQ(level_limit(1024, 40), std::numeric_limits<std::uint64_t>::max());
}

TEST(StorageCompactionPolicy, PicksLevelZeroThenTheFirstOverfullLevel) {
  struct Case {
    const char* name;
    std::size_t l0;
    std::vector<std::uint64_t> levels;
    std::optional<CompactionPick> want;
  };
  const Case cases[] = {
      {"four level-0 tables, no levels", 4, {}, CompactionPick{true, 0, true}},
      {"four level-0 tables over one level", 4, {500}, CompactionPick{true, 0, true}},
      {"four level-0 tables over two levels", 4, {500, 9000}, CompactionPick{true, 0, false}},
      {"three level-0 tables", 3, {}, std::nullopt},
      {"level 1 over its limit merges with the last level", 0, {2000, 5000},
       CompactionPick{false, 0, true}},
      {"level 1 within its limit, last level huge", 0, {1000, 20000}, std::nullopt},
      {"level 1 exactly at its limit", 0, {1024, 5000}, std::nullopt},
      {"level 2 over its limit, above a third", 1, {10, 20000, 5}, CompactionPick{false, 1, true}},
      {"level 1 over its limit, two levels below", 0, {2000, 10, 10},
       CompactionPick{false, 0, false}},
      {"a lone level is never compacted", 0, {1000000}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = pick_compaction(c.l0, c.levels, 4, 1024);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->level0, c.want->level0) << c.name;
    EXPECT_EQ(got->level, c.want->level) << c.name;
    EXPECT_EQ(got->bottom, c.want->bottom) << c.name;
  }
}

TEST(StorageCompactionPolicy, TriggerZeroNeverNamesAnEmptyJob) {
  EXPECT_FALSE(pick_compaction(0, std::vector<std::uint64_t>{}, 0, 1024));
  EXPECT_TRUE(pick_compaction(1, std::vector<std::uint64_t>{}, 0, 1024));
}

}  // namespace
}  // namespace kvoril_storage::engine
