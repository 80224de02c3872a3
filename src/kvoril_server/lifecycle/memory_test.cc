/*
 * Pins down how a storage memory target is parsed, turned into sizes and printed. The plain tests
 * call from_target, resolve_under, storage_sizes and budget_line on literal values. The
 * MemoryLimitTest cases build a small file tree in a temporary directory and pass its root, so the
 * real machine's limits never enter the result. Within a fixture test the files pile up from one
 * put to the next, so the order of the steps is part of what is checked.
 */
#include "kvoril_server/lifecycle/memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kvoril_config/config.h"

namespace kvoril_server::memory {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

TEST(MemoryBudgetTest, TargetsGiveTheirSizes) {
  // 512 MiB: the reference row.
  EXPECT_EQ(MemoryBudget::from_target(512 * kMiB),
            (MemoryBudget{512 * kMiB, 128 * kMiB, 1048576, 256 * kMiB, 64 * kMiB, 64 * kMiB,
                          32 * kMiB, 50000, 64 * kMiB}));
  // One byte still gets every lower bound.
  EXPECT_EQ(MemoryBudget::from_target(1),
            (MemoryBudget{1, 16 * kMiB, 0, 0, 16 * kMiB, 4 * kMiB, 32 * kMiB, 50000, 4 * kMiB}));
  // Bounds are inclusive; the caps hold at the top.
  EXPECT_EQ(MemoryBudget::from_target(64 * kMiB).memtable, 16 * kMiB);
  // An eighth of 8 GiB is exactly the 1 GiB asserted here.
  EXPECT_EQ(MemoryBudget::from_target(8 * kGiB).block_cache, kGiB);
  const MemoryBudget huge = MemoryBudget::from_target(64 * kGiB);
  // A quarter of 64 GiB would be 16 GiB, so this shows the 1 GiB cap. The scan figures are capped
  // too: a sixteenth would be 4 GiB but 2 GiB is expected, and the rows follow the capped bytes at
  // one per 1024, giving 2097152.
  EXPECT_EQ(huge.memtable, kGiB);
  EXPECT_EQ(huge.ts_head, 256 * kMiB);
  EXPECT_EQ(huge.scan_bytes, 2 * kGiB);
  EXPECT_EQ(huge.scan_rows, 2 * kGiB / 1024);
  // Just below 32 MiB the fixed small sizes apply, at 32 MiB the eighths.
  EXPECT_EQ(MemoryBudget::from_target(32 * kMiB - 1).ts_head, 4 * kMiB);
  // An eighth of 32 MiB is 4 MiB, the same as the fixed size, so the figure does not jump at the
  // switch.
  EXPECT_EQ(MemoryBudget::from_target(32 * kMiB).ts_head, 4 * kMiB);
  EXPECT_EQ(MemoryBudget::from_target(48 * kMiB).block_cache, 6 * kMiB);
}

TEST(MemoryBudgetTest, ValuesResolveToTargetsOrTheirErrors) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> target;  // nullopt: no budget
    const char* error;                    // non-null: refused with this text
  };
  // A bare number counts in MiB, so "0.000001" is about 1.05 bytes and gives 1. Case and
  // surrounding blanks, Unicode ones included, do not matter. Too large a value saturates at the
  // 64-bit maximum, while zero, negative, non-finite, hexadecimal and kilobyte values are refused
  // with the input quoted as typed.
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"  ", std::nullopt, nullptr},
      {"OFF", std::nullopt, nullptr},
      {"512", 512 * kMiB, nullptr},
      {"1.5GB", 1610612736, nullptr},
      {"  2 g  ", 2 * kGiB, nullptr},
      {"64M", 64 * kMiB, nullptr},
      {"64mb", 64 * kMiB, nullptr},
      {"1e3", 1000 * kMiB, nullptr},
      {"0.000001", 1, nullptr},
      {"\u00a0"
       "3G\u3000",
       3 * kGiB, nullptr},
      {"1e30g", 18446744073709551615u, nullptr},
      {"0", {}, "memory_target: cannot parse size \"0\""},
      {"-1", {}, "memory_target: cannot parse size \"-1\""},
      {"inf", {}, "memory_target: cannot parse size \"inf\""},
      {"nan", {}, "memory_target: cannot parse size \"nan\""},
      {"1kb", {}, "memory_target: cannot parse size \"1kb\""},
      {"12KB", {}, "memory_target: cannot parse size \"12KB\""},
      {"g", {}, "memory_target: cannot parse size \"g\""},
      {"mb", {}, "memory_target: cannot parse size \"mb\""},
      {"1e", {}, "memory_target: cannot parse size \"1e\""},
      {".", {}, "memory_target: cannot parse size \".\""},
      {"0x10", {}, "memory_target: cannot parse size \"0x10\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // No row says "auto", so the root is a path that need not exist.
    auto r = resolve_under(c.value, "/nonexistent-root");
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Two layers are told apart here: the outer result says whether the text was accepted, the
      // inner optional whether it asked for a budget.
      if (!c.target) {
        EXPECT_FALSE(r->has_value());
      } else {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->target, *c.target);
      }
    }
  }
}

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's trees.
    root_ = std::filesystem::temp_directory_path() /
            ("kvoril-memlimit-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Replaces the file's whole text. The stream is a temporary, so it is closed, and the text
  // written out, before the next statement reads it. Binary mode keeps the "\r\n" endings as
  // given.
  void put(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::filesystem::path root_;
};

TEST_F(MemoryLimitTest, CgroupV2ThenV1ThenMeminfo) {
  EXPECT_EQ(detected_memory_limit_under(root_), std::nullopt);
  EXPECT_EQ(resolve_under("auto", root_).error(),
            "memory_target = \"auto\": no memory limit detectable");

  // The first MemTotal line wins over the later 5 kB one, and its carriage return does no harm.
  put("proc/meminfo", "MemFree: 1 kB\r\nMemTotal:       16303428 kB\r\nMemTotal: 5 kB\n");
  EXPECT_EQ(detected_memory_limit_under(root_), 16303428ull * 1024);
  // v1's unlimited value sits above the 2^60 bound and moves on.
  put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(detected_memory_limit_under(root_), 16303428ull * 1024);
  put("sys/fs/cgroup/memory/memory.limit_in_bytes", "+1073741824\n");
  EXPECT_EQ(detected_memory_limit_under(root_), kGiB);
  // The word "max" means no v2 limit, so the v1 figure of 1 GiB still answers.
  put("sys/fs/cgroup/memory.max", "max\n");
  EXPECT_EQ(detected_memory_limit_under(root_), kGiB);
  put("sys/fs/cgroup/memory.max", "4294967296\n");
  EXPECT_EQ(detected_memory_limit_under(root_), 4 * kGiB);
  // "auto" is matched without regard to case and takes half the detected limit: 4 GiB gives 2 GiB.
  auto r = resolve_under("Auto", root_);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->target, 2 * kGiB);
}

// A malformed first MemTotal line ends the search with no limit; the good line after it is not
// tried. A missing unit or final newline is accepted, so "MemTotal: 3" gives 3 * 1024 = 3072.
TEST_F(MemoryLimitTest, TheFirstMemTotalLineDecides) {
  put("proc/meminfo", "MemTotal:\nMemTotal: 7 kB\n");
  EXPECT_EQ(detected_memory_limit_under(root_), std::nullopt);
  put("proc/meminfo", "MemTotal: x kB\nMemTotal: 7 kB\n");
  EXPECT_EQ(detected_memory_limit_under(root_), std::nullopt);
  put("proc/meminfo", "MemTotal:7 kB\n");  // one field only: "MemTotal:7"
  EXPECT_EQ(detected_memory_limit_under(root_), std::nullopt);
  put("proc/meminfo", "MemTotal: 3");
  EXPECT_EQ(detected_memory_limit_under(root_), 3072u);
}

TEST(MemoryBudgetTest, WithoutABudgetTheKeysDecide) {
  kvoril_config::Config config;
  config.storage.memtable_size_mb = 0;
  config.storage.read_cache_entries = 18446744073709551615u;
  config.storage.scan_byte_budget = 7;
  config.storage.scan_row_budget = 9;
  // A memtable of 0 MB is raised to 1 MiB, and the cache's byte size stays at the 64-bit maximum
  // instead of wrapping. The target is 0 because no budget was given.
  EXPECT_EQ(storage_sizes(config, std::nullopt),
            (MemoryBudget{0, kMiB, 18446744073709551615u, 18446744073709551615u, 64 * kMiB, 0, 7, 9,
                          16 * kMiB}));
  const MemoryBudget b = MemoryBudget::from_target(512 * kMiB);
  // With a budget the keys set above (0, 7 and 9 among them) have no effect.
  EXPECT_EQ(storage_sizes(config, b), b);
  EXPECT_EQ(budget_line(b),
            "kvoril: storage memory target 512 MB (memtable 128 MB, read cache 1048576 entries, "
            "search writer 64 MB/index, ts head 64 MB/table, scan 32 MB / 50000 rows, block "
            "cache 64 MB/table)");
}

}  // namespace
}  // namespace kvoril_server::memory
