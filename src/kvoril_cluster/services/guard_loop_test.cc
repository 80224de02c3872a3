/*
 * Drives GuardLoop::cycle with made-up times and injected samples, so hours of guard behaviour run
 * without sleeping. The table test feeds memory curves through drive() and compares the log lines,
 * tiers and disk probes with what each scenario expects. The other tests cover the strength of
 * releases, the disk guard's block and resume marks, and the environment built from a real node
 * with a poisoned lock.
 */
#include "kvoril_cluster/services/guard_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"

namespace kvoril_cluster::services {
namespace {

namespace fs = std::filesystem;
using Clock = GuardLoop::Clock;
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = 1 << 30;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// What a run of the loop did, one cycle per second.
struct LoopRun {
  // Lines and releases grow only when something happens, while tiers and pressure get one entry
  // per cycle, so their index is the second t.
  std::vector<std::string> lines;
  std::vector<std::uint8_t> tiers;
  std::vector<bool> releases;  // aggressive?
  std::vector<std::pair<bool, bool>> pressure;
  int probes = 0;
};

// One memory curve and the exact log lines it must give, in order. The default released_mb of 0
// stands for releases that free nothing; the expected lines then hold no "released" message.
struct Scenario {
  const char* name;
  std::uint64_t limit_mb;
  int seconds;
  std::function<std::uint64_t(int)> used_mb;  // at second t
  std::vector<std::string> want_lines;
  std::optional<std::uint64_t> released_mb = 0;  // nothing: the lock is poisoned
};

// Runs one scenario against fresh guards and a fresh loop, so no episode or disk interval carries
// over from the scenario before.
LoopRun drive(const Scenario& s) {
  LoopRun run;
  host::MemoryGuard memory("/nonexistent-root");
  host::DiskGuard disk;
  GuardLoop loop;
  int t = 0;
  GuardEnv env;
  env.memory = &memory;
  env.disk = &disk;
  // Reads t by reference, so each cycle sees the usage of its own second. The loop at the end must
  // advance this same t and not declare a new one.
  env.sample_memory = [&] { return memory.apply(s.used_mb(t) * MiB, s.limit_mb * MiB); };
  env.data_dir = [] { return std::optional<fs::path>("/data"); };
  env.probe = [&](const fs::path&) {
    ++run.probes;
    // The pair is total space, then available space. With 50 GiB free the disk guard stays open,
    // so the tiers in these runs come from memory alone.
    return std::optional(std::pair<std::uint64_t, std::uint64_t>{100 * GiB, 50 * GiB});
  };
  env.release = [&](bool aggressive) -> std::optional<std::uint64_t> {
    run.releases.push_back(aggressive);
    if (!s.released_mb) return std::nullopt;
    return *s.released_mb * MiB;
  };
  env.detail = [] { return std::string(" (anon 1 MB, file 2 MB)"); };
  env.log = [&](const std::string& l) { run.lines.push_back(l); };
  env.note_tier = [&](std::uint8_t tier) { run.tiers.push_back(tier); };
  env.pressure = [&](bool shed, bool block) { run.pressure.emplace_back(shed, block); };
  for (t = 0; t < s.seconds; ++t) loop.cycle(t0 + std::chrono::seconds(t), env);
  return run;
}

std::string ramp(int used) {
  return "kvoril: memory ramp — " + std::to_string(used) + "/1000 MB (anon 1 MB, file 2 MB)";
}

TEST(GuardLoop, MemoryScenarios) {
  const std::string skipped = "kvoril: memory release skipped: local lock poisoned";
  // Shedding starts at 860 MB, lasts through 820 and ends at 600, with a reminder at 60 s and at
  // 120 s. A steady 600 gives a ramp line at seconds 0, 900 and 1800; a dip to 500 at second 10
  // allows a new one at 11. At 800, above three quarters but not shedding, releases come at 0, 10,
  // 20 and 30. In the last case the fall to 100 at second 30 ends the episode, so the skipped
  // release is logged again at 31.
  const Scenario scenarios[] = {
      {"shedding episode",
       1000,
       136,
       [](int t) -> std::uint64_t { return t < 5     ? 860
                                           : t < 130 ? 820
                                                     : 600; },
       {"kvoril: memory pressure — SHEDDING writes at 860/1000 MB (anon 1 MB, file 2 MB)",
        ramp(860),
        "kvoril: memory pressure — still shedding after 60s at 820/1000 MB (anon 1 MB, file 2 "
        "MB) — releases are not freeing enough; OOM risk",
        "kvoril: memory pressure — still shedding after 120s at 820/1000 MB (anon 1 MB, file 2 "
        "MB) — releases are not freeing enough; OOM risk",
        "kvoril: memory pressure — recovered after 130s, now 600/1000 MB"}},
      {"ramp at most every 900 s",
       1000,
       1801,
       [](int) -> std::uint64_t { return 600; },
       {ramp(600), ramp(600), ramp(600)}},
      {"ramp again at once after falling to half",
       1000,
       13,
       [](int t) -> std::uint64_t { return t == 10 ? 500 : 600; },
       {ramp(600), ramp(600)}},
      {"no limit", 0, 20, [](int) -> std::uint64_t { return 999999; }, {}},
      {"releases every 10 s above three quarters",
       1000,
       31,
       [](int) -> std::uint64_t { return 800; },
       {"kvoril: memory pressure — released 3 MB of memtables/block caches, committed search "
        "writers",
        ramp(800),
        "kvoril: memory pressure — released 3 MB of memtables/block caches, committed search "
        "writers",
        "kvoril: memory pressure — released 3 MB of memtables/block caches, committed search "
        "writers",
        "kvoril: memory pressure — released 3 MB of memtables/block caches, committed search "
        "writers"},
       3},
      {"a poisoned lock is reported once per episode",
       1000,
       45,
       [](int t) -> std::uint64_t { return t == 30 ? 100 : 800; },
       {skipped, ramp(800), skipped, ramp(800)},
       std::nullopt},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const LoopRun run = drive(s);
    EXPECT_EQ(run.lines, s.want_lines);
    ASSERT_EQ(run.tiers.size(), static_cast<std::size_t>(s.seconds));
    for (int t = 0; t < s.seconds; ++t) {
      const std::uint64_t used = s.used_mb(t);
      // For 1000 MB the mark is 750 MB: 800 counts as high, 600 does not. A limit of 0 means no
      // limit, so nothing is high.
      const bool high = s.limit_mb != 0 && used * MiB > (s.limit_mb * MiB / 100) * 75;
      // Shedding also keeps the tier above 0, so tier 0 needs both low usage and no shedding.
      EXPECT_EQ(run.tiers[t] == 0, !high && run.pressure[t].first == false) << t;
    }
    // The division rounds up because second 0 is sampled too: 136 cycles probe at 0, 10 and so on
    // to 130, which is 14, and (136 + 9) / 10 is 14.
    EXPECT_EQ(run.probes, (s.seconds + 9) / 10);  // the disk every 10 s
  }
}

TEST(GuardLoop, ReleasesAreAggressiveOnlyWhileShedding) {
  Scenario s{"", 1000, 25, [](int t) -> std::uint64_t { return t < 12 ? 800 : 900; }, {}};
  const LoopRun run = drive(s);
  // Level 1 at 0 and 10, level 2 from 12 on: the next release is at 20, aggressive.
  EXPECT_EQ(run.releases, (std::vector<bool>{false, false, true}));
  // Usage steps from 800 to 900 at second 12, and the tier follows in that same cycle, unlike the
  // disk state, which reaches the tier one cycle late.
  EXPECT_EQ(run.tiers[11], 1);
  EXPECT_EQ(run.tiers[12], 2);
  EXPECT_TRUE(run.pressure[12].first);
}

TEST(GuardLoop, DiskFillsWithinTenSecondsAndResumes) {
  host::MemoryGuard memory("/nonexistent-root");
  host::DiskGuard disk;
  GuardLoop loop;
  std::vector<std::string> lines;
  std::vector<std::uint8_t> tiers;
  std::vector<bool> blocking;
  // The probe and data_dir read avail and have_dir by reference, so changing them between runs
  // changes what the next disk sample finds.
  std::uint64_t avail = 50 * GiB;
  bool have_dir = true;
  int probes = 0;
  GuardEnv env;
  env.memory = &memory;
  env.disk = &disk;
  env.sample_memory = [&] { return memory.apply(0, 0); };
  env.data_dir = [&] { return have_dir ? std::optional<fs::path>("/data") : std::nullopt; };
  env.probe = [&](const fs::path& dir) {
    EXPECT_EQ(dir, "/data");
    ++probes;
    return std::optional(std::pair<std::uint64_t, std::uint64_t>{100 * GiB, avail});
  };
  // The memory sample is 0 used with limit 0, so any call to release is an error in this test.
  env.release = [](bool) -> std::optional<std::uint64_t> {
    ADD_FAILURE() << "no memory limit: no release";
    return 0;
  };
  env.detail = [] { return std::string(); };
  env.log = [&](const std::string& l) { lines.push_back(l); };
  env.note_tier = [&](std::uint8_t tier) { tiers.push_back(tier); };
  env.pressure = [&](bool, bool block) { blocking.push_back(block); };

  int t = 0;
  // The end is exclusive and t carries on from the last call: run_until(3) runs seconds 0 to 2,
  // and run_until(11) then runs 3 to 10.
  auto run_until = [&](int end) {
    for (; t < end; ++t) loop.cycle(t0 + std::chrono::seconds(t), env);
  };
  run_until(3);  // the first cycle samples the disk: 50 GiB free
  avail = 1 * GiB;
  run_until(11);  // noticed at 10
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "kvoril: disk guard — BLOCKING writes: 1024 MB available of 102400 MB (low "
                       "watermark 2048 MB; resumes at 4096 MB). Reads, deletes and compaction "
                       "continue."}));
  // Space has been low since second 3, but the guard does not learn of it until the next sample at
  // 10.
  EXPECT_FALSE(blocking[9]);
  EXPECT_TRUE(blocking[10]);
  // The tier follows one cycle after the guard blocks.
  EXPECT_EQ(tiers[10], 0);
  run_until(12);
  EXPECT_EQ(tiers[11], 3);
  // One byte under the 4096 MB resume mark. It is well above the 2048 MB low mark, yet the guard
  // stays blocked until the higher mark is reached.
  avail = 4096 * MiB - 1;
  run_until(21);  // sampled at 20, still under the resume mark: nothing logged
  EXPECT_EQ(lines.size(), 1u);
  // The sample due at 30 finds no directory and is not retried at 31, so the next probe comes at
  // 40.
  have_dir = false;  // a poisoned database lock: no sample, the state stays
  run_until(31);
  EXPECT_TRUE(blocking.back());
  have_dir = true;
  // Exactly the resume mark, which is enough to lift the block.
  avail = 4096 * MiB;
  run_until(41);
  EXPECT_EQ(probes, 4);  // at 0, 10, 20 and 40
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "kvoril: disk guard — writes resumed: 4096 MB available (resume watermark 4096 MB)");
  EXPECT_FALSE(blocking.back());
  EXPECT_EQ(tiers.back(), 3);  // this cycle still saw the blocked state of the last one
  run_until(42);
  EXPECT_EQ(tiers.back(), 0);

  // A clock that reads earlier than the last disk sample skips the sample.
  loop.cycle(t0, env);
  EXPECT_EQ(probes, 4);
}

// The node's own environment: releases under the local lock, the poisoned lock reported once.
TEST(GuardLoop, NodeReleasesUnderItsLocalLock) {
  node::testing::TempDir dir;
  auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
  ASSERT_TRUE(db) << db.error().to_string();
  host::MemoryGuard memory("/nonexistent-root");
  host::DiskGuard disk;
  node::NodeConfig config =
      node::testing::config_for("127.1.0.1:7001", {{"127.1.0.1:7001", "127.1.0.1:7001"}});
  config.memory_guard = &memory;
  config.disk_guard = &disk;
  auto made = node::Node::create(std::move(*db), std::move(config));
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<node::Node> n = *made;
  // The node must use the very guards passed in its config, since the test scripts memory through
  // its own object and expects the node to report from it.
  EXPECT_EQ(&n->memory_guard, &memory);
  EXPECT_EQ(&n->disk_guard, &disk);
  std::vector<std::pair<bool, bool>> seen;
  n->set_pressure_sink([&](bool shed, bool block) { seen.emplace_back(shed, block); });

  // Only the log, tier note, memory sample and disk probe are replaced below. The data directory,
  // the release and the pressure report stay the node's own.
  GuardEnv env = node_guard_env(*n);
  std::vector<std::string> lines;
  env.log = [&](const std::string& l) { lines.push_back(l); };
  env.note_tier = [](std::uint8_t) {};
  env.sample_memory = [&] { return memory.apply(900 * MiB, 1000 * MiB); };
  // The data directory of the node's Database, which certainly has free space.
  env.probe = [&](const fs::path& p) {
    EXPECT_EQ(p, dir.path);
    return std::optional(std::pair<std::uint64_t, std::uint64_t>{100 * GiB, 50 * GiB});
  };
  GuardLoop loop;
  loop.cycle(t0, env);
  ASSERT_EQ(seen.size(), 1u);
  // 900 of 1000 MB sheds while the disk has room. The pair reaches the sink through the node's
  // report_pressure.
  EXPECT_EQ(seen[0], std::make_pair(true, false));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("kvoril: memory pressure — SHEDDING writes at 900/1000 MB");
  }));

  // From here the release callback cannot take the write lock and returns nothing, which the
  // rounds log as a skipped release.
  node::testing::poison(n->db());
  lines.clear();
  // Steps of 10 s make a release due in each of the four cycles, yet usage stays in one episode,
  // so one line is expected.
  for (int t = 10; t <= 40; t += 10) loop.cycle(t0 + std::chrono::seconds(t), env);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "kvoril: memory release skipped: local lock poisoned"),
      1);
  n->shutdown();
}

}  // namespace
}  // namespace kvoril_cluster::services
