/*
 * Feeds the tier rules made-up readings on a made-up clock, so that thresholds, throttling and log
 * lines can be checked to the second without real memory pressure. The guard turns a reading into
 * a shedding verdict, and the round turns the verdict into a tier, a release and log lines. The
 * last test does the same for watermark texts.
 */
#include "kvoril_server/duties/memtier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kvoril_server::memtier {
namespace {

using Clock = TierRounds::Clock;
constexpr std::uint64_t MiB = 1 << 20;

TEST(MemoryTiers, ThousandMebibyteLimit) {
  const std::uint64_t limit = 1000 * MiB;
  // Exactly three quarters is still tier 0; one byte more, on the next line, is tier 1. Shedding
  // gives tier 2 whatever the usage, and a limit of 0 switches the tiers off.
  EXPECT_EQ(memory_tier(false, 750 * MiB, limit), 0);
  EXPECT_EQ(memory_tier(false, (limit / 100) * 75 + 1, limit), 1);
  EXPECT_EQ(memory_tier(true, 10, limit), 2);
  EXPECT_EQ(memory_tier(false, 999 * MiB, 0), 0);
}

TEST(MemoryTiers, EpisodeLinesAndReleaseThrottle) {
  const std::uint64_t limit = 1000 * MiB;
  std::vector<std::string> lines;
  std::vector<bool> releases;
  TierRounds rounds;
  // The first release frees nothing and later ones 3 MiB, so the "released 3 MB" line can only
  // come from a later release.
  auto release = [&](bool aggressive) -> std::optional<std::uint64_t> {
    releases.push_back(aggressive);
    return releases.size() == 1 ? std::optional<std::uint64_t>(0)
                                : std::optional<std::uint64_t>(3 * MiB);
  };
  auto detail = [] { return std::string(" [d]"); };
  auto log = [&](const std::string& l) { lines.push_back(l); };
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // The root does not exist, and the readings come in through apply alone.
  host::MemoryGuard g("/nonexistent-root");
  // Tier 1 at 800 MiB, then shedding from 860 MiB within the throttle window.
  bool over = g.apply(800 * MiB, limit);
  EXPECT_EQ(rounds.round(t0, 800 * MiB, limit, over, false, release, detail, log), 1);
  // 860 of 1000 is above 85 %, so shedding starts at second 5; the later times count from there.
  over = g.apply(860 * MiB, limit);
  EXPECT_EQ(rounds.round(t0 + std::chrono::seconds(5), 860 * MiB, limit, over, false, release,
                         detail, log),
            2);
  EXPECT_EQ(releases, (std::vector<bool>{false}));  // the aggressive release waits for 10 s
  for (int s = 6; s <= 150; ++s) {
    over = g.apply(820 * MiB, limit);  // between 70 % and 85 %: still shedding
    rounds.round(t0 + std::chrono::seconds(s), 820 * MiB, limit, over, false, release, detail, log);
  }
  // 60 % is below the 70 % mark and ends the shedding. The disk block passed in the same round
  // makes the tier 3.
  over = g.apply(600 * MiB, limit);
  EXPECT_EQ(rounds.round(t0 + std::chrono::seconds(155), 600 * MiB, limit, over, true, release,
                         detail, log),
            3);
  std::vector<std::string> want = {
      "kvoril: memory ramp — 800/1000 MB [d]",
      "kvoril: memory pressure — SHEDDING client writes at 860/1000 MB [d]",
      "kvoril: memory pressure — released 3 MB of memtables/block caches, committed search writers",
  };
  ASSERT_GE(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  int still = 0;
  for (const auto& l : lines)
    if (l.starts_with("kvoril: memory pressure — still shedding after ")) ++still;
  // Shedding began at second 5, so the 60 s and 120 s reports fall at seconds 65 and 125; the loop
  // ends before a third.
  EXPECT_EQ(still, 2);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "kvoril: memory pressure — still shedding after 60s at 820/1000 MB [d] — "
                      "releases are not freeing "
                      "enough; OOM risk"),
            lines.end());
  // 155 - 5 = 150 s of shedding.
  EXPECT_EQ(lines.back(), "kvoril: memory pressure — recovered after 150s, now 600/1000 MB");
  EXPECT_EQ(releases.front(), false);
  EXPECT_EQ(releases[1], true);
}

TEST(MemoryTiers, WatermarkApplierReportsAFailingPairOnce) {
  host::DiskGuard guard;
  WatermarkApplier applier;
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  applier.apply("10%", "", guard, log);
  EXPECT_EQ(guard.low_pct.load(), 10u);
  // 0 % is out of range, so the guard keeps its 10 %, and the repeat below adds no line.
  applier.apply("0%", "", guard, log);
  applier.apply("0%", "", guard, log);
  EXPECT_EQ(guard.low_pct.load(), 10u);
  applier.apply("2GB", "", guard, log);
  // Storing a size clears the percentage, so only one form is in force at a time.
  EXPECT_EQ(guard.low_bytes.load(), 2ull << 30);
  EXPECT_EQ(guard.low_pct.load(), 0u);
  applier.apply("0%", "", guard, log);  // the same failing pair as before: silent
  // Both sides fail here, and each gets its own line.
  applier.apply("x", "y", guard, log);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "kvoril: iwm config ignored — watermark: percent 0 outside 1..=90",
                       "kvoril: iwm config ignored — watermark: cannot parse size \"x\"",
                       "kvoril: iwm config ignored — watermark: cannot parse size \"y\""}));
}

}  // namespace
}  // namespace kvoril_server::memtier
