/*
 * Checks the stamp clock and the stored form of its stamps. Most clock tests inject a wall time
 * they set by hand, so exact stamps can be expected, and use peek() to confirm what the clock
 * kept. The concurrency test runs on the system clock instead and checks only order and
 * distinctness.
 */
#include "kvoril_storage/hlc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace kvoril_storage::hlc {
namespace {

// A clock whose wall time the test moves by hand.
struct ManualWall {
  // Starts at 0, so until a test stores a time, the stamps of a clock under test are driven by
  // what it observes.
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>();
  WallClock clock() const {
    // The lambda holds its own reference to the counter, so the HlcClock sees each later store and
    // does not depend on this object's lifetime.
    return [ms = ms] { return ms->load(); };
  }
};

constexpr std::uint64_t kW = 1'700'000'000'000;

TEST(StorageHlc, IssuesWithinOneMillisecondByCounter) {
  ManualWall wall;
  wall.ms->store(kW);
  HlcClock clock(wall.clock());
  EXPECT_EQ(clock.now(), (Hlc{kW, 0}));
  EXPECT_EQ(clock.now(), (Hlc{kW, 1}));
  EXPECT_EQ(clock.peek(), (Hlc{kW, 1}));
  wall.ms->store(kW + 1);
  EXPECT_EQ(clock.now(), (Hlc{kW + 1, 0}));
}

// A run is what as many calls of now() give in one millisecond, and the clock goes on past its
// last stamp; a run that would wrap the counter is refused and issues nothing.
TEST(StorageHlc, RunOfStampsTakesConsecutiveCountersOrNone) {
  ManualWall wall;
  wall.ms->store(kW);
  HlcClock clock(wall.clock());
  EXPECT_EQ(clock.now(), (Hlc{kW, 0}));
  EXPECT_EQ(clock.now_run(3), (Hlc{kW, 1}));
  EXPECT_EQ(clock.peek(), (Hlc{kW, 3}));
  EXPECT_EQ(clock.now(), (Hlc{kW, 4}));
  wall.ms->store(kW + 1);
  EXPECT_EQ(clock.now_run(1), (Hlc{kW + 1, 0}));
  EXPECT_EQ(clock.now(), (Hlc{kW + 1, 1}));

  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  (void)clock.observe(Hlc{kW + 9, top - 3});  // issues top - 2
  // The run would start at top - 1 and need top + 1 for its third stamp. The refusal leaves the
  // last stamp alone, so the run of two below still fits and ends exactly on top.
  EXPECT_EQ(clock.now_run(3), std::nullopt);
  EXPECT_EQ(clock.peek(), (Hlc{kW + 9, top - 2}));
  EXPECT_EQ(clock.now_run(2), (Hlc{kW + 9, top - 1}));
  EXPECT_EQ(clock.peek(), (Hlc{kW + 9, top}));
  // Here even the first counter wraps, from top to 0, which a separate check in now_run() catches.
  EXPECT_EQ(clock.now_run(1), std::nullopt);
  EXPECT_EQ(clock.peek(), (Hlc{kW + 9, top}));
}

TEST(StorageHlc, ObserveMergesRemoteStamps) {
  struct Case {
    const char* name;
    Hlc last;    // the clock's last stamp before the observe (logical part at least 1, or zero)
    Hlc remote;  // observed with the wall clock at kW
    Hlc expected;
  };
  const Case cases[] = {
      {"remote ahead of wall", {}, {kW + 5000, 7}, {kW + 5000, 8}},
      {"remote older than last acts as now", {kW + 10, 3}, {kW - 1, 9}, {kW + 10, 4}},
      {"remote equal to last", {kW + 10, 3}, {kW + 10, 3}, {kW + 10, 4}},
      {"wall ahead of both", {kW - 5, 2}, {kW - 1, 9}, {kW, 0}},
      {"fresh clock observing zero", {}, {0, 0}, {kW, 0}},
  };
  for (const auto& c : cases) {
    ManualWall wall;  // at 0 while `last` is set up
    HlcClock clock(wall.clock());
    // observe() adds one to the counter, so it is fed one less: for a last stamp of {kW + 10, 3}
    // it gets {kW + 10, 2}. A zero stamp needs no setup, and its counter minus one would wrap.
    if (c.last != Hlc{}) clock.observe(Hlc{c.last.physical, c.last.logical - 1});
    ASSERT_EQ(clock.peek(), c.last) << c.name;
    wall.ms->store(kW);
    EXPECT_EQ(clock.observe(c.remote), c.expected) << c.name;
    EXPECT_EQ(clock.peek(), c.expected) << c.name;
  }
}

TEST(StorageHlc, PoisonedMutexStopsTheThreadWithItsName) {
  bool fail = true;
  HlcClock clock([&]() -> std::uint64_t {
    // now() reads the wall clock while it holds the lock, so stopping the thread here poisons the
    // mutex.
    if (fail) base::stop_thread("wall clock broke");
    return kW;
  });
  EXPECT_THROW(clock.now(), base::ThreadStop);
  // The wall clock works again and peek() does not read it, so the stop expected below can come
  // only from the mutex.
  fail = false;
  try {
    clock.peek();
    FAIL() << "a poisoned clock must stop the thread";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "hlc mutex poisoned");
  }
}

TEST(StorageHlc, NowAfterObservingTheFutureContinuesFromIt) {
  ManualWall wall;
  wall.ms->store(kW);
  HlcClock clock(wall.clock());
  EXPECT_EQ(clock.observe(Hlc{kW + 5000, 7}), (Hlc{kW + 5000, 8}));
  EXPECT_EQ(clock.now(), (Hlc{kW + 5000, 9}));
}

TEST(StorageHlc, WallClockSetBackNeverLowersAStamp) {
  ManualWall wall;
  wall.ms->store(kW);
  HlcClock clock(wall.clock());
  Hlc before = clock.now();
  // One hour back in milliseconds. The clock keeps the larger physical part it already issued and
  // moves the counter instead, hence {kW, 1}.
  wall.ms->store(kW - 3'600'000);
  Hlc after = clock.now();
  EXPECT_GT(after, before);
  EXPECT_EQ(after, (Hlc{kW, 1}));
}

TEST(StorageHlc, ConcurrentStampsAreDistinct) {
  HlcClock clock;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<Hlc>> seen(kThreads);
  {
    base::ScopedThreads threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.spawn([&, t] {
        Hlc prev;
        for (int i = 0; i < kEach; ++i) {
          // Alternates the two ways of issuing. Both must exceed this thread's previous stamp,
          // whatever the other threads took in between.
          Hlc h = i % 2 ? clock.now() : clock.observe(prev);
          ASSERT_GT(h, prev);
          // Each thread appends to its own vector, so no lock is needed; the vectors are read only
          // after the join.
          seen[t].push_back(prev = h);
        }
      });
    }
    ASSERT_TRUE(threads.join().has_value());
  }
  std::set<Hlc> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 4 * 5000 = 20000 entries mean that no two threads got the same
  // stamp.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(StorageHlc, StoredFormIsTwelveBytesBigEndianInStampOrder) {
  Hlc h{0x0102030405060708ULL, 0x090a0b0cU};
  auto b = h.to_bytes();
  EXPECT_EQ(b, (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(Hlc::from_bytes(b), h);
  EXPECT_EQ(h.debug_string(), "Hlc { physical: 72623859790382856, logical: 151653132 }");

  // The neighbours cross the places where byte order could go wrong: a full counter before the
  // next millisecond, and 1 before 256, which little-endian bytes would put the other way round.
  const Hlc ordered[] = {{0, 0}, {0, 1}, {0, 0xffffffff}, {1, 0}, {256, 0}, Hlc::max()};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]);
    EXPECT_LT(ordered[i].to_bytes(), ordered[i + 1].to_bytes());
  }
}

TEST(StorageHlc, WallMillisecondsBeforeTheEpochAreZero) {
  using namespace std::chrono;
  EXPECT_EQ(wall_ms_of(system_clock::time_point(-seconds(1))), 0u);
  // The 999 microseconds are cut off, not rounded up to 1235.
  EXPECT_EQ(wall_ms_of(system_clock::time_point(milliseconds(1234) + microseconds(999))), 1234u);
  // Reads the real system clock, so the machine's time must be later than kW.
  EXPECT_GT(now_wall_ms(), kW);
}

}  // namespace
}  // namespace kvoril_storage::hlc
