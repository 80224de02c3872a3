#include "kvoril_cluster/repair/ae_control.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace kvoril_cluster::repair {
namespace {

using std::chrono::seconds;
using Duration = AeClock::Duration;

// A clock that only moves when the pacing waits: each wait takes its whole timeout unless the
// test's hook says the wake-up came earlier.
struct FakeTime {
  AeClock::Instant t = AeClock::Instant{} + std::chrono::hours(1000);
  std::uint64_t unix_ms = 1'700'000'000'000;
  std::vector<Duration> waits;
  // Called on a wait with its timeout and the held lock; returns how long the wait lasted.
  std::function<Duration(Duration, std::unique_lock<std::mutex>&)> on_wait;

  AeClock clock() {
    AeClock c;
    c.now = [this] { return t; };
    c.unix_ms = [this] { return unix_ms; };
    c.wait = [this](std::condition_variable&, std::unique_lock<std::mutex>& lock, Duration d) {
      waits.push_back(d);
      const Duration lasted = on_wait ? on_wait(d, lock) : d;
      t += lasted;
      unix_ms += std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count();
    };
    return c;
  }
};

std::vector<std::int64_t> in_secs(const std::vector<Duration>& waits) {
  std::vector<std::int64_t> out;
  for (auto d : waits) out.push_back(std::chrono::duration_cast<seconds>(d).count());
  return out;
}

TEST(AePacing, GrowthAndClampTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base, max, x, grown;
  };
  const Case cases[] = {
      {60, 0, 60, 90},
      {60, 0, 90, 135},
      {60, 0, 135, 202},
      {60, 0, 202, 240},  // 303 is past the ceiling of 4 x 60
      {60, 0, 240, 240},
      {60, 30, 60, 60},  // a maximum below the base lifts to it
      {60, 100, 90, 100},
      {1, 0, 1, 3},                   // x + 2 beats x * 3 / 2 for small x
      {0, 0, 0, 2},                   // the floor of a zero base is 1
      {kMax / 2, 0, kMax - 1, kMax},  // saturating, no wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ae_grow(c.base, c.max, c.x), c.grown) << c.base << " " << c.max << " " << c.x;
  }
  EXPECT_EQ(ae_clamp(60, 0, 5), 60u);
  EXPECT_EQ(ae_clamp(60, 0, 10'000), 240u);
  EXPECT_EQ(ae_ceiling(kMax / 2, 0), kMax);
}

TEST(AePacing, CleanPassesStretchTheWaitToTheCeilingAndARepairBringsItBack) {
  FakeTime time;
  AeControl ae(60, time.clock());
  ae.configure(60, 0, true);
  std::vector<std::uint64_t> reported;
  for (int pass = 0; pass < 6; ++pass) {
    ASSERT_TRUE(ae.sleep_until_due());
    time.t += seconds(7);  // the pass itself; the next wait starts at its end
    time.unix_ms += 7000;
    ae.record_success(7, 0);
    reported.push_back(ae.interval_in_force());
  }
  EXPECT_EQ(in_secs(time.waits), (std::vector<std::int64_t>{60, 90, 135, 202, 240, 240}));
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{90, 135, 202, 240, 240, 240}));
  EXPECT_EQ(ae.last_pass_secs.load(), 7u);
  EXPECT_EQ(ae.last_pass_unix_ms.load(), time.unix_ms);

  ae.record_success(3, 12);  // a pass that repaired rows
  EXPECT_EQ(ae.current_secs.load(), 60u);
  time.waits.clear();
  ASSERT_TRUE(ae.sleep_until_due());
  EXPECT_EQ(in_secs(time.waits), (std::vector<std::int64_t>{60}));
  EXPECT_EQ(ae.last_pass_secs.load(), 3u);
}

TEST(AePacing, OutcomesOtherThanACleanPass) {
  FakeTime time;
  AeControl ae(60, time.clock());
  ae.configure(60, 0, true);
  ae.record_success(1, 0);
  ae.record_success(1, 0);
  ASSERT_EQ(ae.current_secs.load(), 135u);

  // Pressure and failures wait the interval again without growing it or touching the figures.
  ae.record_deferred();
  ae.record_failed();
  EXPECT_EQ(ae.current_secs.load(), 135u);
  EXPECT_EQ(ae.last_pass_secs.load(), 1u);

  // A failed pass leaves suspected divergence in place: the next wait is the base.
  ae.nudge();
  ae.record_failed();
  EXPECT_TRUE(ae.divergence_suspected.load());
  ASSERT_TRUE(ae.sleep_until_due());
  EXPECT_EQ(in_secs(time.waits), (std::vector<std::int64_t>{60}));

  // A single member grows the interval like a clean pass and clears the flag.
  ae.record_single_member();
  EXPECT_EQ(ae.current_secs.load(), 202u);
  EXPECT_FALSE(ae.divergence_suspected.load());
  EXPECT_EQ(ae.last_pass_secs.load(), 0u);
  EXPECT_EQ(ae.last_pass_unix_ms.load(), time.unix_ms);

  // Without adaptive pacing the wait is the base whatever the current interval holds.
  ae.configure(60, 0, false);
  ae.current_secs.store(240);
  time.waits.clear();
  ae.record_deferred();
  ASSERT_TRUE(ae.sleep_until_due());
  EXPECT_EQ(in_secs(time.waits), (std::vector<std::int64_t>{60}));
  EXPECT_EQ(ae.interval_in_force(), 60u);
  ae.nudge();  // no effect without adaptive pacing
  EXPECT_FALSE(ae.divergence_suspected.load());
}

TEST(AePacing, ConfigureAndNudgeRecomputeAWaitInProgress) {
  struct Case {
    const char* what;
    bool adaptive;
    std::uint64_t grown;
    std::function<void(AeControl&)> during;  // 10 s into the first wait
    std::vector<std::int64_t> waits;
  };
  const Case cases[] = {
      {"shorter interval: due at once",
       false,
       60,
       [](AeControl& ae) { ae.configure(2, 0, false); },
       {60}},
      {"longer interval: the wait extends",
       false,
       60,
       [](AeControl& ae) { ae.configure(120, 0, false); },
       {60, 110}},
      {"interval 0 becomes 1 s", false, 60, [](AeControl& ae) { ae.configure(0, 0, false); }, {60}},
      {"nudge on a grown interval: the base since the last pass",
       true,
       240,
       [](AeControl& ae) { ae.nudge(); },
       {240, 50}},
  };
  for (const auto& c : cases) {
    FakeTime time;
    AeControl ae(60, time.clock());
    ae.configure(60, 0, c.adaptive);
    ae.current_secs.store(c.grown);
    time.on_wait = [&](Duration d, std::unique_lock<std::mutex>& lock) -> Duration {
      if (time.waits.size() > 1) return d;
      // Another thread acts while this one waits, and its wake-up ends the wait early.
      lock.unlock();
      c.during(ae);
      lock.lock();
      return seconds(10);
    };
    const auto start = time.t;
    ASSERT_TRUE(ae.sleep_until_due()) << c.what;
    EXPECT_EQ(in_secs(time.waits), c.waits) << c.what;
    std::int64_t total = 10;
    if (c.waits.size() > 1) total += c.waits[1];
    EXPECT_EQ(std::chrono::duration_cast<seconds>(time.t - start).count(), total) << c.what;
  }
}

TEST(AePacing, RealWaitsWakeForConfigureAndStop) {
  // The real clock: a waiter on a 60 s interval is woken by a shorter one, and by a stop.
  AeControl ae(60);
  auto due = std::async(std::launch::async, [&] { return ae.sleep_until_due(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  ae.configure(1, 0, false);
  ASSERT_EQ(due.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(due.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));

  ae.configure(60, 0, false);
  ae.record_success(0, 0);
  auto stopped = std::async(std::launch::async, [&] { return ae.sleep_until_due(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ae.stop();
  ASSERT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace kvoril_cluster::repair
