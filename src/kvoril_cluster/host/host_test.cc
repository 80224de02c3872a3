#include "kvoril_cluster/host/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kvoril_cluster/host/guards.h"

namespace kvoril_cluster::host {
namespace {

namespace fs = std::filesystem;

// A fixture tree standing in for / : files under proc/ and sys/fs/cgroup/.
struct Root {
  fs::path dir;
  Root() {
    dir = fs::temp_directory_path() /
          ("kvoril_host_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Root() { fs::remove_all(dir); }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
};

constexpr std::uint64_t MiB = 1 << 20;

TEST(HostLimits, CgroupThenMeminfo) {
  Root r;
  r.put("proc/meminfo", "MemFree: 1 kB\nMemTotal:       16384 kB\nMemAvailable: 4096 kB\n");
  EXPECT_EQ(detected_limit(r.dir), 16384u * 1024);
  r.put("sys/fs/cgroup/memory.max", "max\n");
  EXPECT_EQ(detected_limit(r.dir), 16384u * 1024);
  r.put("sys/fs/cgroup/memory.max", std::to_string(std::uint64_t{1} << 60));
  EXPECT_EQ(detected_limit(r.dir), 16384u * 1024);
  r.put("sys/fs/cgroup/memory.max", " +1000 \n");
  EXPECT_EQ(detected_limit(r.dir), 1000u);

  // Use: cgroup current less its file cache, else the resident pages.
  r.put("proc/self/statm", "100 25 3\n");
  EXPECT_EQ(memory_in_use(r.dir), 25u * 4096);
  r.put("sys/fs/cgroup/memory.current", "900\n");
  r.put("sys/fs/cgroup/memory.stat", "anon 500\nfile 300\nactive_file 100\ninactive_file 50\n");
  EXPECT_EQ(memory_in_use(r.dir), 750u);
  EXPECT_EQ(anon_file_breakdown(r.dir), std::make_pair(std::uint64_t{500}, std::uint64_t{300}));
  r.put("sys/fs/cgroup/memory.stat", "anon x\nanon 5\nfile 3\n");
  EXPECT_FALSE(anon_file_breakdown(r.dir));
}

TEST(HostGuards, MemoryHysteresis) {
  MemoryGuard g("/nonexistent-root");
  // Step 10: set above 850, held above 700, cleared at 700.
  const std::pair<std::uint64_t, bool> steps[] = {
      {850, false}, {851, true}, {701, true}, {700, false}, {800, false}};
  for (auto [used, over] : steps) EXPECT_EQ(g.apply(used, 1000), over) << used;
  EXPECT_FALSE(g.apply(5000, 0));
}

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
      {"2 g", W{W::Bytes{2147483648}}},
      {"512", W{W::Bytes{536870912}}},
      {"512MB", W{W::Bytes{536870912}}},
      {"1.5g", W{W::Bytes{1610612736}}},
      {"0", std::unexpected("watermark: cannot parse size \"0\"")},
      {"-1", std::unexpected("watermark: cannot parse size \"-1\"")},
      {"inf", std::unexpected("watermark: cannot parse size \"inf\"")},
      {"nan", std::unexpected("watermark: cannot parse size \"nan\"")},
      {"   ", W{W::Default{}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(W::parse(text), want) << text;
}

TEST(HostGuards, DiskBlocksAtLowAndResumesAboveResume) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  std::pair<std::uint64_t, std::uint64_t> space{100ull << 30, 3ull << 30};
  bool measurable = true;
  FsSpaceProbe probe =
      [&](const fs::path&) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (!measurable) return std::nullopt;
    return space;
  };
  DiskGuard g;
  // 100 GiB with no watermarks: block below 2 GiB, resume at 4 GiB.
  EXPECT_FALSE(g.sample("/d", probe, log));
  space.second = (2ull << 30) - 1;
  EXPECT_TRUE(g.sample("/d", probe, log));
  EXPECT_TRUE(g.sample("/d", probe, log));
  measurable = false;
  EXPECT_TRUE(g.sample("/d", probe, log));
  measurable = true;
  space.second = (4ull << 30) - 1;
  EXPECT_TRUE(g.sample("/d", probe, log));
  space.second = 4ull << 30;
  EXPECT_FALSE(g.sample("/d", probe, log));
  ASSERT_EQ(lines.size(), 2u);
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
  EXPECT_FALSE(small.sample("/d", probe, log));
  space.second = 512ull * MiB - 1;
  EXPECT_TRUE(small.sample("/d", probe, log));
  space.second = 512ull * MiB;
  EXPECT_TRUE(small.sample("/d", probe, log));
  space.second = 512ull * MiB + 1;
  EXPECT_FALSE(small.sample("/d", probe, log));
}

TEST(HostCounters, StartsResetsAndSample) {
  Root r;
  fs::path data = r.dir / "data";
  r.put("sys/fs/cgroup/memory.events", "low 0\noom_kill 4\n");
  EXPECT_EQ(record_start(data, r.dir), std::make_pair(std::uint64_t{1}, std::uint64_t{4}));
  r.put("sys/fs/cgroup/memory.events", "oom_kill 6\n");
  EXPECT_EQ(record_start(data, r.dir), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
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
  reset_rate_state();
  HostStats s = sample_at(data, r.dir, 10'000);
  EXPECT_DOUBLE_EQ(s.load1, 1.25);
  EXPECT_EQ(s.rss_bytes, 25u * 4096);
  EXPECT_EQ(s.mem_total_bytes, 1000u * 1024);
  EXPECT_EQ(s.mem_used_bytes, 750u * 1024);
  EXPECT_DOUBLE_EQ(s.cpu_pressure_pct, 3.5);
  EXPECT_EQ(s.uptime_secs, 500u);
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_EQ(s.oom_kills, 3u);
  EXPECT_EQ(s.disk_read_bytes_total, (10u + 4u) * 512);
  EXPECT_EQ(s.disk_written_bytes_total, (20u + 8u) * 512);
  EXPECT_EQ(s.cpu_percent, 0);
  r.put("proc/stat", "cpu  150 0 150 750 150 0 0\n");
  r.put("proc/diskstats", "8 0 sda 1 0 1034 0 2 0 20 0 0 0\n");
  EXPECT_EQ(sample_at(data, r.dir, 10'500).cpu_percent, 0);  // under a second: the old rates
  HostStats later = sample_at(data, r.dir, 12'000);
  EXPECT_DOUBLE_EQ(later.cpu_percent, 100.0 * 100 / 200);
  EXPECT_DOUBLE_EQ(later.disk_read_bps, (1034.0 * 512 - 14.0 * 512) / 2);
}

}  // namespace
}  // namespace kvoril_cluster::host
