#include "kvoril_storage/write_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A writer that owes its charges instead of sleeping them is not held back between its writes:
// each deadline covers the ones before it, and only what it adds is counted, so the writer owes
// and is counted what sleeping before each write would have cost it.
TEST(StorageWriteController, OwedDeadlinesOverlapAndCountOnce) {
  Fixture f;
  EXPECT_EQ(f.wc.delay_until(2, 0, 2000), 0u);
  EXPECT_EQ(f.wc.delay_until(2, 0, 2000), 1'002'000u);
  EXPECT_EQ(f.wc.delay_until(2, 0, 2000), 1'004'000u);
  EXPECT_EQ(f.wc.delayed_micros(), 4000u);
  // Past the deadline, the next charge counts from now.
  f.clock.advance(10);
  EXPECT_EQ(f.wc.delay_until(2, 0, 1000), 0u);  // the rate is free again
  EXPECT_EQ(f.wc.delay_until(2, 0, 1000), 1'011'000u);
  EXPECT_EQ(f.wc.delayed_micros(), 5000u);
  // No pressure, no charge.
  EXPECT_EQ(f.wc.delay_until(1, 0, 1000), 0u);
  EXPECT_EQ(f.wc.delayed_micros(), 5000u);
}

TEST(StorageWriteController, CountsDelayedAndStoppedTime) {
  Fixture f;
  f.wc.note_delayed(120);
  f.wc.note_delayed(30);
  f.wc.note_stopped(7);
  EXPECT_EQ(f.wc.delayed_micros(), 150u);
  EXPECT_EQ(f.wc.stopped_micros(), 7u);
}

// A pacing clock that stands still, so what a write is charged does not hang on how long the
// writes before it took, and a sleep that only records what it was asked for.
struct StillPacing {
  std::shared_ptr<std::vector<std::uint64_t>> slept =
      std::make_shared<std::vector<std::uint64_t>>();
  WritePacingRef pacing = std::make_shared<WritePacing>(
      [] { return std::uint64_t{1'000'000}; }, [s = slept](std::uint64_t us) { s->push_back(us); });
};

class StorageWriteDelay : public flushtest::EngineJobs {};

// Every write fills the memtable. With a driver attached, the third and fourth writes meet two
// and three frozen memtables and are charged their share of the rate, which they owe rather than
// sleep; the fifth meets four and flushes them itself. With no driver nobody would catch up: no
// write is delayed, and the writer flushes by itself once two frozen memtables wait.
TEST_F(StorageWriteDelay, OnlyADrivenEngineDelaysItsWritersAndNeverSleepsInTheWrite) {
  struct Case {
    bool driven;
    std::vector<std::size_t> frozen_after;  // frozen memtables after each of the five writes
    std::uint64_t owed_after_fourth;        // the deadline the writes owe, on the pacing clock
    std::uint64_t delayed;
  };
  const Case cases[] = {
      {true, {1, 2, 3, 4, 0}, 1'050'000, 50'000},
      {false, {1, 2, 0, 1, 2}, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driven ? "driven" : "no driver");
    dir_ = "/data/tables/t" + std::to_string(++n);
    StillPacing still;
    std::optional<WritePacing::Driver> driver;
    if (c.driven) driver.emplace(still.pacing->attach_driver());
    EngineOptions o = options();
    o.flush_threshold_bytes = 1;
    o.l0_trigger = 100;
    o.write_pacing = still.pacing;
    auto e = open(std::move(o));
    ASSERT_TRUE(e);
    const std::string big(4 << 20, 'v');  // its share of the rate is over the cap
    std::uint64_t owed = 0;
    for (int i = 0; i < 5; ++i) {
      put(*e, "k" + std::to_string(i), big, Hlc{100 + std::uint64_t(i), 0});
      EXPECT_EQ(e->frozen().size(), c.frozen_after[i]) << "after write " << i;
      if (i == 3) owed = still.pacing->take_owed();
    }
    // The fourth write waited for the third one's share of the rate (the cap, 50 ms).
    EXPECT_EQ(owed, c.owed_after_fourth);
    EXPECT_EQ(e->stats().write_delayed_micros, c.delayed);
    EXPECT_GT(e->stats().write_stopped_micros, 0u);
    // Nothing slept inside the writes; the writer serves what it owes afterwards.
    EXPECT_TRUE(still.slept->empty());
    WriteDelay{still.pacing, owed}.serve();
    const std::vector<std::uint64_t> served =
        c.driven ? std::vector<std::uint64_t>{50'000} : std::vector<std::uint64_t>{};
    EXPECT_EQ(*still.slept, served);
  }
}

// Level-0 tables piling up past the soft limit delay only the writers of a driven engine, whose
// compactions will take them; an engine nobody compacts in the background is not held.
TEST_F(StorageWriteDelay, LevelZeroPressureDelaysOnlyADrivenEngine) {
  int n = 0;
  for (bool driven : {true, false}) {
    SCOPED_TRACE(driven ? "driven" : "no driver");
    dir_ = "/data/tables/l" + std::to_string(++n);
    StillPacing still;
    std::optional<WritePacing::Driver> driver;
    if (driven) driver.emplace(still.pacing->attach_driver());
    EngineOptions o = options();
    o.l0_trigger = 100;
    o.write_pacing = still.pacing;
    auto e = open(std::move(o));
    ASSERT_TRUE(e);
    for (std::uint64_t i = 0; i < WriteLimits{}.l0_slowdown; ++i) {
      put(*e, "k" + std::to_string(i), "v", Hlc{100 + i, 0});
      ASSERT_TRUE(e->flush());
    }
    ASSERT_EQ(e->l0().size(), WriteLimits{}.l0_slowdown);
    const std::string value(1 << 16, 'v');
    put(*e, "a", value, Hlc{200, 0});
    put(*e, "b", value, Hlc{201, 0});
    // The second write waits for the first one's share: 64 KiB at 16 MiB/s.
    EXPECT_EQ(still.pacing->take_owed(), driven ? 1'000'000u + 3906u : 0u);
    EXPECT_EQ(e->stats().write_delayed_micros, driven ? 3906u : 0u);
    EXPECT_TRUE(still.slept->empty());
  }
}

// A driver counts while its guard lives; one that ends leaves the engines undriven again, so
// writers stop owing delays nobody works off.
TEST(StorageWritePacing, DriversAttachWhileTheirGuardsLiveAndOwedDeadlinesKeepTheLatest) {
  StillPacing still;
  EXPECT_FALSE(still.pacing->has_driver());
  {
    auto flush = still.pacing->attach_driver();
    auto moved = std::move(flush);
    {
      auto compact = still.pacing->attach_driver();
      EXPECT_TRUE(still.pacing->has_driver());
    }
    EXPECT_TRUE(still.pacing->has_driver());
  }
  EXPECT_FALSE(still.pacing->has_driver());
  // Deadlines of several engines' writes: the latest is owed, once.
  still.pacing->owe_until(1'004'000);
  still.pacing->owe_until(1'009'000);
  still.pacing->owe_until(1'002'000);
  EXPECT_EQ(still.pacing->take_owed(), 1'009'000u);
  EXPECT_EQ(still.pacing->take_owed(), 0u);
  // A deadline already passed, or none, costs no sleep.
  still.pacing->serve(999'000);
  still.pacing->serve(0);
  still.pacing->serve(1'000'250);
  EXPECT_EQ(*still.slept, std::vector<std::uint64_t>{250});
}

}  // namespace
}  // namespace kvoril_storage::engine
