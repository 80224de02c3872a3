#include "kvoril_storage/ttl.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kvoril_storage/clock_test_util.h"
#include "kvoril_storage/flush_test_util.h"
#include "kvoril_storage/hlc.h"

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

// ---- The engine's TTL sweep and block migration jobs ----

namespace kvoril_storage::engine {
namespace {

using flushtest::Pairs;

class StorageTtl : public flushtest::EngineJobs {};

TEST_F(StorageTtl, SweepDropsExpiredEntriesAndBacksOffWhenItDropsNothing) {
  auto e = open();
  std::uint64_t now = now_wall_ms();
  // No TTL, no sweep.
  put(*e, "old", "v", Hlc{now - 60000, 0});
  put(*e, "new", "v", Hlc{now, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_FALSE(e->take_ttl_compact_job());
  e->set_ttl_ms(30000);
  put(*e, "x", "v", Hlc{now, 0});
  ASSERT_TRUE(e->flush());
  auto job = e->take_ttl_compact_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->ttl_sweep);
  EXPECT_TRUE(job->bottom);
  EXPECT_EQ(job->inputs.size(), 2u);
  ASSERT_TRUE(job->expire_before_ms);
  EXPECT_GE(e->last_ttl_sweep_ms(), now);
  EXPECT_EQ(run_job(*e, std::move(*job)), 1u);
  EXPECT_EQ(e->ttl_backoff(), 0u);
  EXPECT_TRUE(e->l0().empty());
  ASSERT_EQ(e->levels().size(), 1u);
  EXPECT_EQ(scan(*e), (Pairs{{"new", "v"}, {"x", "v"}}));
  // Not due again within the interval.
  EXPECT_FALSE(e->take_ttl_compact_job());

  // A sweep interval of 0 turns sweeps off.
  EngineOptions o = options();
  o.ttl_sweep_secs = 0;
  dir_ = "/data/never";
  auto never = open(std::move(o));
  never->set_ttl_ms(1);
  put(*never, "k", "v", Hlc{now - 10000, 0});
  ASSERT_TRUE(never->flush());
  EXPECT_FALSE(never->take_ttl_compact_job());
}

// The engine reads one clock, the one it is opened with: its stamps, TTL expiry, the expired
// memtable's freeze and the sweep's interval and cutoff all follow it, with no waiting.
TEST_F(StorageTtl, OneInjectedClockDrivesStampsExpiryFreezesAndSweeps) {
  testutil::ManualClock clock(1'000'000'000);
  EngineOptions o = options();
  o.wall_clock = clock.wall();
  o.ttl_sweep_secs = 60;
  auto e = open(std::move(o));
  EXPECT_EQ(e->last_freeze_ms(), clock.now());
  auto stamped = e->put_deferred(flushtest::b("a"), flushtest::b("1"));
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->stamp, (Hlc{clock.now(), 0}));

  e->set_ttl_ms(10'000);
  clock.advance(10'000);  // exactly the TTL old: still live
  EXPECT_TRUE(e->get(flushtest::b("a")).value());
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}}));
  clock.advance(1);
  EXPECT_FALSE(e->get(flushtest::b("a")).value());
  EXPECT_EQ(scan(*e), Pairs{});

  ASSERT_TRUE(e->freeze_expired().value());
  EXPECT_EQ(e->last_freeze_ms(), clock.now());
  ASSERT_TRUE(e->flush());
  auto sweep = e->take_ttl_compact_job();
  ASSERT_TRUE(sweep);
  EXPECT_EQ(e->last_ttl_sweep_ms(), clock.now());
  EXPECT_EQ(sweep->expire_before_ms, clock.now() - 10'000);
  EXPECT_EQ(run_job(*e, std::move(*sweep)), 1u);

  // A fruitless sweep doubles the interval: due again after 60 s, then after 120 s.
  put(*e, "b", "2", Hlc{clock.now() + 3'600'000, 0});  // an hour ahead: never expires here
  ASSERT_TRUE(e->flush());
  EXPECT_FALSE(e->take_ttl_compact_job());
  clock.advance(60'000);
  sweep = e->take_ttl_compact_job();
  ASSERT_TRUE(sweep);
  EXPECT_EQ(run_job(*e, std::move(*sweep)), 0u);
  clock.advance(119'999);
  EXPECT_FALSE(e->take_ttl_compact_job());
  clock.advance(1);
  EXPECT_TRUE(e->take_ttl_compact_job());
}

TEST_F(StorageTtl, FruitlessSweepDoublesTheNextInterval) {
  EngineOptions o = options();
  o.ttl_sweep_secs = 1;
  auto e = open(std::move(o));
  e->set_ttl_ms(3600 * 1000);
  put(*e, "k", "v", Hlc{now_wall_ms(), 0});
  ASSERT_TRUE(e->flush());
  auto job = e->take_ttl_compact_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(run_job(*e, std::move(*job)), 0u);
  EXPECT_EQ(e->ttl_backoff(), 1u);
  // The next sweep is due 2 s after this one, not 1 s.
  std::uint64_t last = e->last_ttl_sweep_ms();
  EXPECT_EQ(ttl_sweep_interval_ms(1, e->ttl_backoff()), 2000u);
  EXPECT_FALSE(e->take_ttl_compact_job());
  EXPECT_EQ(e->last_ttl_sweep_ms(), last);
}

TEST_F(StorageTtl, RewritesOnlyEnginesWhoseTablesAreSmall) {
  EngineOptions o = options();
  o.flush_threshold_bytes = 4096;
  o.block_bytes = 1024;
  auto e = open(std::move(o));
  EXPECT_FALSE(e->take_block_migrate_job());  // no tables
  e->set_ttl_ms(1000);
  EXPECT_FALSE(e->take_ttl_compact_job());
  // Values that do not compress, so file sizes follow the data.
  std::mt19937_64 rng(7);
  auto value = [&] {
    std::string v;
    while (v.size() < 50) v += std::to_string(rng());
    return v;
  };
  std::uint64_t now = now_wall_ms();
  for (int i = 0; i < 30; ++i) put(*e, "k" + std::to_string(100 + i), value(), Hlc{now, 0});
  ASSERT_TRUE(e->flush());
  ASSERT_EQ(e->l0().size(), 1u);
  ASSERT_LE(e->l0()[0]->file_size(), 4096u);
  ASSERT_GE(e->l0()[0]->blocks().size(), 2u);
  // Blocks of about 1 KiB: a migration rewrites them at the engine's block size...
  auto migrate = e->take_block_migrate_job();
  ASSERT_TRUE(migrate);
  EXPECT_FALSE(migrate->ttl_sweep);
  EXPECT_EQ(migrate->block_bytes, 1024u);
  // ... and once the tables exceed the threshold neither rewrite is taken.
  for (int i = 0; i < 60; ++i) put(*e, "m" + std::to_string(100 + i), value(), Hlc{now, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_FALSE(e->take_block_migrate_job());
  EXPECT_FALSE(e->take_ttl_compact_job());
}

TEST_F(StorageTtl, MigrationGivesTablesFullSizedBlocks) {
  EngineOptions small = options();
  small.block_bytes = 1024;
  auto e = open(std::move(small));
  std::string value(200, 'y');
  for (int i = 0; i < 100; ++i)
    put(*e, "k" + std::to_string(100 + i), value, Hlc{1000 + std::uint64_t(i), 0});
  ASSERT_TRUE(e->flush());
  Pairs before = scan(*e);
  e.reset();
  auto reopened = open();  // default block size 16384
  auto job = reopened->take_block_migrate_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->block_bytes, 16384u);
  run_job(*reopened, std::move(*job));
  ASSERT_EQ(reopened->levels().size(), 1u);
  EXPECT_FALSE(has_small_blocks(reopened->levels()[0]->blocks()));
  EXPECT_FALSE(reopened->take_block_migrate_job());
  EXPECT_EQ(scan(*reopened), before);
}

}  // namespace
}  // namespace kvoril_storage::engine
