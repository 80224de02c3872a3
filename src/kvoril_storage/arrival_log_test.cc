#include "kvoril_storage/arrival_log.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvoril_storage {
namespace {

constexpr std::int64_t kNothing = ArrivalLog::kNothing;

TEST(ArrivalLog, LowestAfterACountIsExactAtTheCountsItWasAskedAt) {
  ArrivalLog log;
  EXPECT_EQ(log.lowest_after(0), kNothing) << "nothing arrived";
  for (std::int64_t key : {500, 400, 900}) log.note(key);
  EXPECT_EQ(log.lowest_after(0), 400);
  // The ask ends the stretch: a later, older arrival is told apart from the first three.
  log.note(950);
  log.note(100);
  log.note(kNothing);  // a removal counts but adds nothing to read
  log.note(700);
  const struct {
    std::uint64_t seen;
    std::optional<std::int64_t> lowest;
  } cases[] = {
      {0, 100},
      {3, 100},
      {7, kNothing},
      {8, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log.lowest_after(c.seen), c.lowest) << c.seen;
  // Asked at 7 above, so the next arrival stands alone.
  log.note(600);
  EXPECT_EQ(log.lowest_after(7), 600);
  EXPECT_EQ(log.count(), 8u);
}

TEST(ArrivalLog, AnAskInsideAStretchGetsItsWholeLowest) {
  ArrivalLog log;
  log.note(10);
  log.note(20);
  log.note(30);
  // Never asked in between: arrival 3 shares its stretch with 1 and 2, so the answer may read
  // more than it must, never less.
  EXPECT_EQ(log.lowest_after(2), 10);
}

TEST(ArrivalLog, OnlyTheNewestStretchesAreKept) {
  ArrivalLog log;
  for (std::size_t i = 0; i < ArrivalLog::kMaxStretches + 2; ++i) {
    log.note(static_cast<std::int64_t>(1000 - i));
    (void)log.lowest_after(log.count());
  }
  // Stretches 1 and 2 are gone; the oldest kept starts at arrival 3.
  EXPECT_EQ(log.lowest_after(0), std::nullopt);
  EXPECT_EQ(log.lowest_after(1), std::nullopt);
  EXPECT_EQ(log.lowest_after(2), static_cast<std::int64_t>(1000 - ArrivalLog::kMaxStretches - 1));
  EXPECT_EQ(log.lowest_after(log.count() - 1),
            static_cast<std::int64_t>(1000 - ArrivalLog::kMaxStretches - 1));
}

}  // namespace
}  // namespace kvoril_storage
