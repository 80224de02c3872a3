/*
 * Exercises limit detection, the memory and disk guards, the pressure tiers, the runtime counters
 * and the host sample. File readers are pointed at a temporary tree that each test fills with
 * /proc and cgroup text, while times, free space and purge hooks are passed in, so no test waits
 * or depends on the machine's load. The previous sample behind the rates is shared by the whole
 * process, so tests that check rates reset it first.
 */
#include "kvoril_cluster/host/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_cluster/host/guards.h"

namespace kvoril_cluster::host {
namespace {

namespace fs = std::filesystem;

// A fixture tree standing in for / : files under proc/ and sys/fs/cgroup/.
struct Root {
  fs::path dir;
  // The process id and the test name keep parallel runs apart; a tree left by an earlier run is
  // removed first.
  Root() {
    dir = fs::temp_directory_path() /
          ("kvoril_host_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Root() { fs::remove_all(dir); }
  // Replaces the whole file. The stream is a temporary, so it is closed at the end of the
  // statement and the next read sees the full text.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
};

constexpr std::uint64_t MiB = 1 << 20;

// Walks one tree from the host total to a cgroup limit, each step replacing one file.
TEST(HostLimits, CgroupThenMeminfo) {
  Root r;
  r.put("proc/meminfo", "MemFree: 1 kB\nMemTotal:       16384 kB\nMemAvailable: 4096 kB\n");
  EXPECT_EQ(detected_limit(r.dir), 16384u * 1024);
  // "max" is no number, so the host total stays in force.
  r.put("sys/fs/cgroup/memory.max", "max\n");
  EXPECT_EQ(detected_limit(r.dir), 16384u * 1024);
  // 2^60 itself already counts as no limit; a limit has to be below it.
  r.put("sys/fs/cgroup/memory.max", std::to_string(std::uint64_t{1} << 60));
  EXPECT_EQ(detected_limit(r.dir), 16384u * 1024);
  // Surrounding blanks and a leading plus are accepted.
  r.put("sys/fs/cgroup/memory.max", " +1000 \n");
  EXPECT_EQ(detected_limit(r.dir), 1000u);

  // Use: cgroup current less its file cache, else the resident pages.
  r.put("proc/self/statm", "100 25 3\n");
  EXPECT_EQ(memory_in_use(r.dir), 25u * 4096);
  r.put("sys/fs/cgroup/memory.current", "900\n");
  // The cache taken off is active plus inactive, 100 + 50, not the `file` line: 900 - 150 = 750.
  r.put("sys/fs/cgroup/memory.stat", "anon 500\nfile 300\nactive_file 100\ninactive_file 50\n");
  EXPECT_EQ(memory_in_use(r.dir), 750u);
  EXPECT_EQ(anon_file_breakdown(r.dir), std::make_pair(std::uint64_t{500}, std::uint64_t{300}));
  // The first `anon` line decides; the valid one after it does not rescue the result.
  r.put("sys/fs/cgroup/memory.stat", "anon x\nanon 5\nfile 3\n");
  EXPECT_FALSE(anon_file_breakdown(r.dir));
}

// The use and limit are passed directly, and the missing root keeps the files of the real machine
// out of the test.
TEST(HostGuards, MemoryHysteresis) {
  MemoryGuard g("/nonexistent-root");
  // Step 10: set above 850, held above 700, cleared at 700.
  const std::pair<std::uint64_t, bool> steps[] = {
      {850, false}, {851, true}, {701, true}, {700, false}, {800, false}};
  // The steps share one guard, so order matters: 701 is over only because 851 came before it, and
  // 800 is not over because 700 cleared the flag.
  for (auto [used, over] : steps) EXPECT_EQ(g.apply(used, 1000), over) << used;
  // A limit of 0 gives false however large the use.
  EXPECT_FALSE(g.apply(5000, 0));
}

// The same hysteresis as with direct numbers, but through the files, so each reading of
// memory.current lies 50 above the use that is compared.
TEST(HostGuards, MemorySampleOverCgroupFixture) {
  Root r;
  r.put("sys/fs/cgroup/memory.max", "1000\n");
  r.put("sys/fs/cgroup/memory.stat", "anon 1\nactive_file 30\ninactive_file 20\n");
  MemoryGuard g(r.dir);
  // The constructor has already read the limit; no sample has been taken yet.
  EXPECT_EQ(g.limit.load(), 1000u);
  // Use is memory.current less the 50 bytes of file cache.
  const std::pair<std::uint64_t, bool> steps[] = {
      {900, false}, {901, true}, {751, true}, {750, false}, {850, false}};
  for (auto [current, over] : steps) {
    r.put("sys/fs/cgroup/memory.current", std::to_string(current));
    EXPECT_EQ(g.sample(), over) << current;
    EXPECT_EQ(g.used.load(), current - 50);
  }

  // A limit that changes between samples keeps the state: over at 851 of 1000 stays over at
  // 701 of 1001 (the step is still 10).
  r.put("sys/fs/cgroup/memory.current", "901");
  // Sets the flag again at 851, since the steps above ended with it cleared.
  ASSERT_TRUE(g.sample());
  r.put("sys/fs/cgroup/memory.max", "1001");
  r.put("sys/fs/cgroup/memory.current", "751");
  EXPECT_TRUE(g.sample());
  EXPECT_EQ(g.limit.load(), 1001u);

  // Every limit gone (no memory.max, no meminfo): the flag clears, the last use stays.
  fs::remove(r.dir / "sys/fs/cgroup/memory.max");
  // memory.current still says 751, yet the use is not measured anew without a limit.
  EXPECT_FALSE(g.sample());
  EXPECT_FALSE(g.over.load());
  EXPECT_EQ(g.limit.load(), 0u);
  EXPECT_EQ(g.used.load(), 701u);
  // With a limit again (the host total, 1024 bytes) the flag must climb past 85 % anew.
  r.put("proc/meminfo", "MemTotal: 1 kB\n");
  // The use is 701 of 1024, under the upper mark, and the flag starts from cleared.
  EXPECT_FALSE(g.sample());
  EXPECT_EQ(g.limit.load(), 1024u);
  r.put("sys/fs/cgroup/memory.current", "901");
  // A hundredth of 1024, rounded down, is 10, so the flag sets above 850; 901 less 50 is 851.
  EXPECT_TRUE(g.sample());
}

// Drives one instance through a timetable and records each purge attempt, counted purge and log
// line.
TEST(HostGuards, PurgeOnTierRelax) {
  using Clock = PressureTiers::Clock;
  // Times are offsets from an invented instant, so a minute's spacing is tested without waiting.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    int at_secs;
    std::uint8_t tier;
    bool purge_ok;
    std::uint64_t purges_after;
  };
  const Step steps[] = {
      {0, 2, true, 0},  // raising never purges
      {1, 1, true, 1},  // a relax purges
      {2, 2, true, 1},
      {30, 1, true, 1},  // within 60 s of the last attempt
      {70, 2, true, 1},
      {71, 0, false, 1},  // failed: no count, no line, but the spacing starts again
      {72, 2, true, 1},
      {120, 1, true, 1},  // 49 s after the failed attempt
      {131, 0, true, 2},  // 60 s after the failed attempt
      {132, 2, true, 2},
      {140, 0, true, 2},  // 9 s after the last one
  };
  PressureTiers tiers;
  std::vector<std::string> lines;
  std::vector<int> attempts;
  for (const Step& s : steps) {
    PressureTiers::Hooks hooks;
    hooks.purge_on_relax = true;
    // `ok` and `at` are copied for this step, while the attempt list is shared by reference across
    // the steps.
    hooks.purge = [&, ok = s.purge_ok, at = s.at_secs] {
      attempts.push_back(at);
      return ok;
    };
    hooks.summary = [] { return std::optional<std::string>("jemalloc: x"); };
    hooks.log = [&](const std::string& l) { lines.push_back(l); };
    tiers.note(s.tier, t0 + std::chrono::seconds(s.at_secs), hooks);
    EXPECT_EQ(tiers.purges(), s.purges_after) << s.at_secs;
  }
  // The failed attempt at 71 is listed here though it was not counted. It moves the earliest next
  // one to 131, which is why the fall at 120 finds no purge.
  EXPECT_EQ(attempts, (std::vector<int>{1, 71, 131}));
  // Two lines for two successful purges. The second reads 1 -> 0, which shows that the fall at 120
  // was noted as the last tier although nothing was purged then.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "kvoril: jemalloc purge on tier relax (2 -> 1); before [jemalloc: x], "
                       "after [jemalloc: x]",
                       "kvoril: jemalloc purge on tier relax (1 -> 0); before [jemalloc: x], "
                       "after [jemalloc: x]"}));

  // Purging off, or no purge hook installed: nothing happens and no spacing starts.
  PressureTiers quiet;
  PressureTiers::Hooks off;
  // purge_on_relax is still false here, so the hook must not run although it is installed.
  off.purge = [&] {
    attempts.push_back(-1);
    return true;
  };
  quiet.note(2, t0, off);
  quiet.note(1, t0, off);
  PressureTiers::Hooks no_hook;
  no_hook.purge_on_relax = true;
  quiet.note(2, t0, no_hook);
  quiet.note(1, t0, no_hook);
  // All these calls carry the same time t0. Had either earlier fall started the spacing, this one
  // would be held back and the count would stay 0.
  off.purge_on_relax = true;
  quiet.note(2, t0, off);
  quiet.note(1, t0, off);  // the first real attempt
  EXPECT_EQ(attempts.back(), -1);
  EXPECT_EQ(quiet.purges(), 1u);
}

// A percent must lie in 1 to 90. A size without a unit is in MB, so 512 means 536870912 bytes, and
// 1.5g is 1610612736. Blank text selects the default, whereas zero, negative, infinite and NaN
// sizes are refused. The messages are compared in full.
TEST(HostGuards, WatermarkTexts) {
  using W = Watermark;
  const std::pair<const char*, std::expected<W, std::string>> cases[] = {
      {"15%", W{W::Percent{15}}},
      {"+7%", W{W::Percent{7}}},
      {"  90 %  ", W{W::Percent{90}}},
      {"0%", std::unexpected("watermark: percent 0 outside 1..=90")},
      {"91%", std::unexpected("watermark: percent 91 outside 1..=90")},
      {"%", std::unexpected("watermark: bad percent \"%\"")},
      {"-5%", std::unexpected("watermark: bad percent \"-5%\"")},
      {"x%", std::unexpected("watermark: bad percent \"x%\"")},
      {"2GB", W{W::Bytes{2147483648}}},
      {"2gb", W{W::Bytes{2147483648}}},
      {"2g", W{W::Bytes{2147483648}}},
      {"2 g", W{W::Bytes{2147483648}}},
      {"512", W{W::Bytes{536870912}}},
      {"512MB", W{W::Bytes{536870912}}},
      {"1.5g", W{W::Bytes{1610612736}}},
      {"0", std::unexpected("watermark: cannot parse size \"0\"")},
      {"-1", std::unexpected("watermark: cannot parse size \"-1\"")},
      {"inf", std::unexpected("watermark: cannot parse size \"inf\"")},
      {"nan", std::unexpected("watermark: cannot parse size \"nan\"")},
      {"   ", W{W::Default{}}},
      {"", W{W::Default{}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(W::parse(text), want) << text;
}

// Follows a guard down through the low mark and up through the resume mark, one byte to either
// side of each.
TEST(HostGuards, DiskBlocksAtLowAndResumesAboveResume) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  // Total first, then available, the order the probe has to return.
  std::pair<std::uint64_t, std::uint64_t> space{100ull << 30, 3ull << 30};
  bool measurable = true;
  // Reads `space` and `measurable` by reference, so changing them steers the next sample.
  FsSpaceProbe probe =
      [&](const fs::path&) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (!measurable) return std::nullopt;
    return space;
  };
  DiskGuard g;
  // 100 GiB with no watermarks: block below 2 GiB, resume at 4 GiB.
  EXPECT_FALSE(g.sample("/d", probe, log));
  // One byte under 2 GiB is enough to block.
  space.second = (2ull << 30) - 1;
  EXPECT_TRUE(g.sample("/d", probe, log));
  EXPECT_TRUE(g.sample("/d", probe, log));
  // With no measurement the guard keeps its last answer, here blocked.
  measurable = false;
  EXPECT_TRUE(g.sample("/d", probe, log));
  measurable = true;
  // One byte short of the resume mark; above the low mark alone does not unblock.
  space.second = (4ull << 30) - 1;
  EXPECT_TRUE(g.sample("/d", probe, log));
  space.second = 4ull << 30;
  EXPECT_FALSE(g.sample("/d", probe, log));
  // Seven samples but two lines: the guard logs when its state changes, not on each blocked
  // sample.
  ASSERT_EQ(lines.size(), 2u);
  // 2 GiB less one byte shows as 2047 MB because the figure is rounded down.
  EXPECT_EQ(lines[0],
            "kvoril: disk guard — BLOCKING writes: 2047 MB available of 102400 MB (low watermark "
            "2048 MB; resumes at "
            "4096 MB). Reads, deletes and compaction continue.");
  EXPECT_EQ(lines[1],
            "kvoril: disk guard — writes resumed: 4096 MB available (resume watermark 4096 MB)");

  // 10 GiB: 5 % is 512 MiB; a resume watermark below the low one resumes at low + 1.
  DiskGuard small;
  small.set_watermarks(Watermark{Watermark::Default{}}, Watermark{Watermark::Bytes{1}});
  space = {10ull << 30, 512ull * MiB};
  // Exactly at the low mark is not yet blocked.
  EXPECT_FALSE(small.sample("/d", probe, log));
  space.second = 512ull * MiB - 1;
  EXPECT_TRUE(small.sample("/d", probe, log));
  // Once blocked, the same 512 MiB no longer suffices; a resume mark of 1 byte would otherwise let
  // the state flip at this very value.
  space.second = 512ull * MiB;
  EXPECT_TRUE(small.sample("/d", probe, log));
  space.second = 512ull * MiB + 1;
  EXPECT_FALSE(small.sample("/d", probe, log));
}

// Plays two starts, a counter reset and then samples over one tree, so each expectation builds on
// the files left by the lines before.
TEST(HostCounters, StartsResetsAndSample) {
  Root r;
  fs::path data = r.dir / "data";
  r.put("sys/fs/cgroup/memory.events", "low 0\noom_kill 4\n");
  // The data directory does not exist yet; the call creates it, and with no earlier mark all 4
  // kills are reported.
  EXPECT_EQ(record_start(data, r.dir), std::make_pair(std::uint64_t{1}, std::uint64_t{4}));
  r.put("sys/fs/cgroup/memory.events", "oom_kill 6\n");
  EXPECT_EQ(record_start(data, r.dir), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
  // No baseline was stored, so all 6 kills are returned and 6 becomes the baseline.
  EXPECT_EQ(reset_oom_counter(data, r.dir).value(), 6u);
  r.put("sys/fs/cgroup/memory.events", "oom_kill 9\n");

  r.put("proc/loadavg", "1.25 0.5 0.1 1/100 42\n");
  r.put("proc/self/statm", "100 25 3\n");
  r.put("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  r.put("proc/pressure/cpu", "some avg10=3.50 avg60=1.00\nfull avg10=9.99\n");
  r.put("proc/uptime", "1000.50 10.0\n");
  // Field 22 (the 20th token after the command) is the start time in ticks.
  r.put("proc/self/stat",
        "42 (kv oril) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 50000 20 21\n");
  r.put("proc/stat", "cpu  100 0 100 700 100 0 0\ncpu0 1 1 1 1 1\n");
  r.put("proc/diskstats",
        "8 0 sda 1 0 10 0 2 0 20 0 0 0\n8 1 sda1 1 0 99 0 2 0 99 0 0 0\n7 0 loop0 1 0 99 0 2 0 99 "
        "0 0 0\n"
        "259 0 nvme0n1 1 0 4 0 2 0 8 0 0 0\n259 1 nvme0n1p1 1 0 99 0 2 0 99 0 0 0\n");
  // Drops any sample left by another test in this process, which would otherwise give this first
  // one a rate.
  reset_rate_state();
  HostStats s = sample_at(data, r.dir, 10'000);
  EXPECT_DOUBLE_EQ(s.load1, 1.25);
  EXPECT_EQ(s.rss_bytes, 25u * 4096);
  EXPECT_EQ(s.mem_total_bytes, 1000u * 1024);
  EXPECT_EQ(s.mem_used_bytes, 750u * 1024);
  EXPECT_DOUBLE_EQ(s.cpu_pressure_pct, 3.5);
  // 1000.50 s less 50000 ticks at 100 a second is 500.5, cut to whole seconds. The blank in "(kv
  // oril)" must not shift the fields.
  EXPECT_EQ(s.uptime_secs, 500u);
  // Two starts make one restart.
  EXPECT_EQ(s.restarts, 1u);
  // 9 kills now less the baseline of 6.
  EXPECT_EQ(s.oom_kills, 3u);
  // sda and nvme0n1 count; their partitions and loop0, each with 99 sectors, do not.
  EXPECT_EQ(s.disk_read_bytes_total, (10u + 4u) * 512);
  EXPECT_EQ(s.disk_written_bytes_total, (20u + 8u) * 512);
  EXPECT_EQ(s.cpu_percent, 0);
  // The total rises from 1000 to 1200 and busy from 200 to 300, so half of the interval was busy.
  r.put("proc/stat", "cpu  150 0 150 750 150 0 0\n");
  r.put("proc/diskstats", "8 0 sda 1 0 1034 0 2 0 20 0 0 0\n");
  EXPECT_EQ(sample_at(data, r.dir, 10'500).cpu_percent, 0);  // under a second: the old rates
  // The sample at 10'500 left the stored one in place, so this interval runs from 10'000 and lasts
  // 2 s.
  HostStats later = sample_at(data, r.dir, 12'000);
  EXPECT_DOUBLE_EQ(later.cpu_percent, 100.0 * 100 / 200);
  EXPECT_DOUBLE_EQ(later.disk_read_bps, (1034.0 * 512 - 14.0 * 512) / 2);
}

// One device line per round, so each total shows directly whether that name was counted.
TEST(HostSample, CountsWholeDevicesOnly) {
  Root r;
  const std::pair<const char*, bool> devices[] = {
      {"sda", true},   {"vda", true},        {"nvme0n1", true},    {"mmcblk0", true},
      {"sda1", false}, {"nvme0n1p1", false}, {"mmcblk0p1", false}, {"loop0", false},
      {"ram0", false}, {"zram0", false},     {"dm-0", false},      {"sr0", false},
      {"fd0", false},  {"md0", false},
  };
  for (auto [name, counted] : devices) {
    // Sectors read are token 6, sectors written token 10.
    r.put("proc/diskstats", std::string("   8       0 ") + name + " 1 0 10 0 2 0 20 0 0 0 0\n");
    reset_rate_state();
    HostStats s = sample_at(r.dir / "data", r.dir, 1000);
    EXPECT_EQ(s.disk_read_bytes_total, counted ? 10u * 512 : 0u) << name;
    EXPECT_EQ(s.disk_written_bytes_total, counted ? 20u * 512 : 0u) << name;
  }
}

TEST(HostSample, RatesCoverAtLeastASecond) {
  Root r;
  // Five numbers, the fewest the CPU parser accepts: `busy` stands as user time, `idle` fourth,
  // and iowait is 0.
  auto put = [&](std::uint64_t busy, std::uint64_t idle, std::uint64_t sectors) {
    r.put("proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0\n");
    r.put("proc/diskstats", "8 0 sda 1 0 " + std::to_string(sectors) + " 0 1 0 0 0 0 0 0\n");
  };
  reset_rate_state();
  put(100, 900, 0);
  EXPECT_EQ(sample_at(r.dir / "data", r.dir, 5'000).cpu_percent,
            0);  // the first sample has no rates
  put(400, 1000, 2000);
  HostStats first = sample_at(r.dir / "data", r.dir, 6'500);
  // Busy rose by 300 while the total went from 1000 to 1400, over the 1.5 s since the first
  // sample.
  EXPECT_DOUBLE_EQ(first.cpu_percent, 300.0 * 100 / 400);
  EXPECT_DOUBLE_EQ(first.disk_read_bps, 2000.0 * 512 / 1.5);
  // Large changes that must not show yet, as the next sample comes too soon to compute from them.
  put(1000, 1000, 9000);
  HostStats repeat = sample_at(r.dir / "data", r.dir, 7'000);  // 500 ms later: the same rates
  EXPECT_DOUBLE_EQ(repeat.cpu_percent, first.cpu_percent);
  EXPECT_DOUBLE_EQ(repeat.disk_read_bps, first.disk_read_bps);
  HostStats back =
      sample_at(r.dir / "data", r.dir, 1'000);  // a clock that went back: the same rates
  EXPECT_DOUBLE_EQ(back.disk_read_bps, first.disk_read_bps);
  // Only four numbers on the aggregate line: busy and total are 0, so no CPU share.
  r.put("proc/stat", "cpu  1 2 3 4\n");
  // 2.5 s after the stored sample the rates are computed anew, and a total of 0, below the stored
  // 1400, gives 0 in place of the earlier 75 %.
  EXPECT_EQ(sample_at(r.dir / "data", r.dir, 9'000).cpu_percent, 0);
}

TEST(HostSample, MemoryFromCgroupElseMeminfo) {
  Root r;
  r.put("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 10 kB\nMemAvailable: 500 kB\n");
  // Present in every case, so memory.max alone decides which source is used.
  r.put("sys/fs/cgroup/memory.current", "300\n");
  struct Case {
    const char* max;  // nullptr: no file
    std::uint64_t total, used;
  };
  // The meminfo cases expect 2000 - 500 = 1500 kB in use, from MemAvailable and not from MemFree.
  const Case cases[] = {
      {"700\n", 700, 300},
      {"max\n", 2000u * 1024, 1500u * 1024},
      {"1152921504606846976", 2000u * 1024, 1500u * 1024},  // 2^60 is no limit
      {nullptr, 2000u * 1024, 1500u * 1024},
  };
  for (const Case& c : cases) {
    // Removes the file left by the previous round, so the nullptr case really finds none. As that
    // case is last, the checks after the loop also run without a cgroup limit.
    fs::remove(r.dir / "sys/fs/cgroup/memory.max");
    if (c.max) r.put("sys/fs/cgroup/memory.max", c.max);
    HostStats s = sample_at(r.dir / "data", r.dir, 0);
    EXPECT_EQ(s.mem_total_bytes, c.total) << (c.max ? c.max : "none");
    EXPECT_EQ(s.mem_used_bytes, c.used) << (c.max ? c.max : "none");
  }
  r.put("proc/meminfo", "MemTotal: 2000 kB\n");  // no MemAvailable: all of it is in use
  EXPECT_EQ(sample_at(r.dir / "data", r.dir, 0).mem_used_bytes, 2000u * 1024);
  // With neither source left, the total stays 0 and the sample still returns.
  fs::remove(r.dir / "proc/meminfo");
  EXPECT_EQ(sample_at(r.dir / "data", r.dir, 0).mem_total_bytes, 0u);
}

}  // namespace
}  // namespace kvoril_cluster::host
