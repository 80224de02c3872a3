#include "kvoril_storage/write_controller.h"

#include <gtest/gtest.h>

#include "kvoril_storage/clock_test_util.h"
#include "kvoril_storage/flush_test_util.h"
#include "kvoril_storage/stats.h"

namespace kvoril_storage::engine {
namespace {

struct Fixture {
  testutil::ManualClock clock{1000};
  WriteLimits limits{.frozen_slowdown = 2,
                     .frozen_stop = 4,
                     .l0_slowdown = 12,
                     .l0_step = 4,
                     .delayed_bytes_per_sec = 1'000'000,  // one byte a microsecond
                     .max_delay_us = 50'000};
  WriteController wc{limits, [c = clock] { return c.now() * 1000; }};
};

TEST(StorageWriteController, PressureFollowsTheSoftAndHardLimits) {
  Fixture f;
  struct Case {
    std::size_t frozen, l0;
    WritePressure want;
    std::uint64_t rate;
  };
  const Case cases[] = {
      {0, 0, WritePressure::normal, 0},       {1, 11, WritePressure::normal, 0},
      {2, 0, WritePressure::delayed, 1'000'000}, {3, 0, WritePressure::delayed, 500'000},
      {0, 12, WritePressure::delayed, 1'000'000}, {0, 15, WritePressure::delayed, 1'000'000},
      {0, 16, WritePressure::delayed, 500'000},  {0, 20, WritePressure::delayed, 250'000},
      {3, 20, WritePressure::delayed, 250'000},  {4, 0, WritePressure::stopped, 0},
      {9, 40, WritePressure::stopped, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frozen << " frozen, " << c.l0 << " l0");
    EXPECT_EQ(f.wc.pressure(c.frozen, c.l0), c.want);
    if (c.want == WritePressure::delayed) {
      EXPECT_EQ(f.wc.delayed_rate(c.frozen, c.l0), c.rate);
    } else {
      // Below the soft limit and at the stop nobody waits for the rate.
      EXPECT_EQ(f.wc.delay_for(c.frozen, c.l0, 1'000'000), 0u);
    }
  }
}

TEST(StorageWriteController, DelayedWritesShareTheRateOverTheClock) {
  Fixture f;
  // The first delayed write passes; the next waits for the first one's share (2 ms at 1 B/us).
  EXPECT_EQ(f.wc.delay_for(2, 0, 2000), 0u);
  EXPECT_EQ(f.wc.delay_for(2, 0, 2000), 2000u);
  // That write started at +2 ms and holds the rate until +4 ms; 1 ms later it waits 3 ms.
  f.clock.advance(1);
  EXPECT_EQ(f.wc.delay_for(2, 0, 1000), 3000u);
  // One more frozen memtable halves the rate: the 1000 bytes just charged cost 2 ms.
  f.clock.advance(4);  // +5 ms: the rate is free from +5 ms
  EXPECT_EQ(f.wc.delay_for(3, 0, 1000), 0u);
  EXPECT_EQ(f.wc.delay_for(3, 0, 1000), 2000u);
  // Idle time is not saved up as credit beyond the present.
  f.clock.advance(100);
  EXPECT_EQ(f.wc.delay_for(3, 0, 1000), 0u);
  EXPECT_EQ(f.wc.delay_for(3, 0, 1000), 2000u);
  // A huge write waits no longer than the cap, nor makes the next one wait longer.
  f.clock.advance(100);
  EXPECT_EQ(f.wc.delay_for(2, 0, 10'000'000), 0u);
  EXPECT_EQ(f.wc.delay_for(2, 0, 10), 50'000u);
  // Back under the soft limit the rate is forgotten: a new delayed stretch starts free.
  EXPECT_EQ(f.wc.delay_for(1, 0, 10), 0u);
  EXPECT_EQ(f.wc.delay_for(2, 0, 10), 0u);
}

TEST(StorageWriteController, CountsDelayedAndStoppedTime) {
  Fixture f;
  f.wc.note_delayed(120);
  f.wc.note_delayed(30);
  f.wc.note_stopped(7);
  EXPECT_EQ(f.wc.delayed_micros(), 150u);
  EXPECT_EQ(f.wc.stopped_micros(), 7u);
}

class StorageWriteDelay : public flushtest::EngineJobs {};

// Every write fills the memtable: the third and fourth meet two and three frozen memtables and
// are delayed, the fifth meets four and flushes them itself.
TEST_F(StorageWriteDelay, WritesAreDelayedBeforeTheStopAndBothAreCounted) {
  EngineOptions o = options();
  o.flush_threshold_bytes = 1;
  o.l0_trigger = 100;
  // The pacing clock stands still, so what a write waits does not hang on how long the writes
  // before it took.
  o.write_pacing_clock = [] { return std::uint64_t{1'000'000}; };
  auto e = open(std::move(o));
  const std::string big(4 << 20, 'v');  // its share of the rate is over the cap
  for (int i = 0; i < 4; ++i) {
    put(*e, "k" + std::to_string(i), big, Hlc{100 + std::uint64_t(i), 0});
    EXPECT_EQ(e->stats().write_stopped_micros, 0u);
  }
  // The fourth write waited for the third one's share of the rate (the cap, 50 ms).
  EXPECT_EQ(e->stats().write_delayed_micros, 50'000u);
  EXPECT_EQ(e->frozen().size(), 4u);
  put(*e, "k4", big, Hlc{104, 0});
  EXPECT_TRUE(e->frozen().empty());
  EXPECT_GT(e->stats().write_stopped_micros, 0u);
}

}  // namespace
}  // namespace kvoril_storage::engine
