// Kill -9 at any point of the commit cycle: a child process puts and commits batches and tells
// each acknowledged commit; the parent kills it after an acknowledgement, with puts in flight,
// or while it is held inside a commit (on a segment file's sync or on the rename of meta.json).
// After every kill the reopened index validates, holds exactly the rows of the last
// acknowledged commit and reports its stamp. The parent waits on the pipe, never on a timer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "base/test_sizes.h"
#include "base/test_temp_dir.h"
#include "kvoril_fts/index/child_process_test_support.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/search_index_test_support.h"
#include "wendrix/directory/fault_directory.h"

namespace kvoril_fts::index {
namespace {

namespace fs = std::filesystem;
using testing::key_bytes;
using testing::row;
using testing::title_body_config;

constexpr std::uint64_t kBudget = 16'777'216;
constexpr int kBatch = 40;
// CI size; KVORIL_HEAVY=1 or KVORIL_FTS_CRASH_CYCLES raises it.
constexpr int kDefaultCycles = 12;

enum class KillPoint : int { kAfterAck = 0, kMidPuts = 1, kSegmentSync = 2, kMetaRename = 3 };

std::string key_of(std::uint64_t batch, int i) {
  return "b" + std::to_string(batch) + "-" + std::to_string(i);
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The child's crash loop: batch b holds kBatch rows stamped (b + 1, i); each commit is told as
// "C <b>". At the target batch it stops where the parent asked and says so.
void run_crash_child() {
  const fs::path dir = env_or("KVORIL_FTS_CHILD_DIR", "");
  const auto point = static_cast<KillPoint>(std::atoi(env_or("KVORIL_FTS_KILL_POINT", "0")));
  const std::uint64_t target = std::strtoull(env_or("KVORIL_FTS_KILL_BATCH", "0"), nullptr, 10);
  std::shared_ptr<std::unique_ptr<wendrix::directory::Directory>> last =
      std::make_shared<std::unique_ptr<wendrix::directory::Directory>>();
  OpenOptions options{.num_cpus = 1, .wrap_directory = [last](auto inner) {
                        auto fault =
                            std::make_unique<wendrix::directory::FaultDirectory>(std::move(inner));
                        *last = fault->box_clone();
                        return std::unique_ptr<wendrix::directory::Directory>(std::move(fault));
                      }};
  auto index = SearchIndex::open(dir, title_body_config(), kBudget, options);
  if (!index) {
    testing::tell_parent("E " + index.error().to_string());
    return;
  }
  const auto& fault = static_cast<const wendrix::directory::FaultDirectory&>(**last);
  std::uint64_t batch = index->watermark() ? index->watermark()->physical : 0;
  std::vector<std::shared_ptr<wendrix::directory::PausePoint>> pauses;
  for (;; ++batch) {
    for (int i = 0; i < kBatch; ++i) {
      if (batch == target && point == KillPoint::kMidPuts && i == kBatch / 2) {
        testing::tell_parent("H");
        testing::wait_parent();
      }
      auto put = index->put(key_bytes(key_of(batch, i)), row("title " + key_of(batch, i), "body"),
                            {batch + 1, static_cast<std::uint32_t>(i)});
      if (!put) testing::tell_parent("E " + put.error().to_string());
    }
    if (batch == target && (point == KillPoint::kSegmentSync || point == KillPoint::kMetaRename)) {
      const std::string call =
          point == KillPoint::kSegmentSync ? "terminate:*" : "atomic_write:meta.json";
      pauses.push_back(fault.pause_at(call, [] { testing::tell_parent("P"); }));
    }
    auto committed = index->commit();
    if (!committed) {
      testing::tell_parent("E " + committed.error().to_string());
      return;
    }
    testing::tell_parent("C " + std::to_string(batch));
    if (batch == target) testing::wait_parent();
  }
}

void run_hold_child() {
  auto index = SearchIndex::open(env_or("KVORIL_FTS_CHILD_DIR", ""), title_body_config(), kBudget,
                                 OpenOptions{.num_cpus = 1});
  testing::tell_parent(index ? "holding" : "E " + index.error().to_string());
  testing::wait_parent();
}

// The child side of the tests that need a second process; skipped when run directly.
TEST(SearchIndexChild, Run) {
  const std::string role = env_or("KVORIL_FTS_CHILD_ROLE", "");
  if (role.empty()) GTEST_SKIP() << "runs only as the child of another test";
  if (role == "crash") run_crash_child();
  if (role == "hold") run_hold_child();
  std::_Exit(0);
}

void crash_cycles(const fs::path& dir, int cycles, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::optional<std::uint64_t> acked;  // the last acknowledged batch
  int kills[4] = {};
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto point = static_cast<KillPoint>(rng() % 4);
    const std::uint64_t next = acked ? *acked + 1 : 0;
    const std::uint64_t target = next + rng() % 3;
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " point " +
                 std::to_string(static_cast<int>(point)) + " batch " + std::to_string(target));
    {
      testing::ChildProcess child(
          "crash", {"KVORIL_FTS_CHILD_DIR=" + dir.string(),
                    "KVORIL_FTS_KILL_POINT=" + std::to_string(static_cast<int>(point)),
                    "KVORIL_FTS_KILL_BATCH=" + std::to_string(target)});
      for (;;) {
        const std::string line = child.read_line();
        ASSERT_FALSE(line.empty()) << "the child ended early";
        ASSERT_NE(line[0], 'E') << line;
        if (line[0] == 'C') {
          acked = std::stoull(line.substr(2));
          if (*acked == target) {
            ASSERT_EQ(point, KillPoint::kAfterAck) << "the child passed its kill point";
            break;
          }
          continue;
        }
        break;  // "H" or "P": held where the kill should land
      }
      child.kill();
      ++kills[static_cast<int>(point)];
    }
    auto index = SearchIndex::open(dir, title_body_config(), kBudget, OpenOptions{.num_cpus = 1});
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto damaged = index->index().validate_checksum();
    ASSERT_TRUE(damaged.has_value());
    EXPECT_TRUE(damaged->empty());
    if (!acked) {
      EXPECT_EQ(index->watermark(), std::nullopt);
      EXPECT_EQ(index->stats().docs, 0u);
      continue;
    }
    EXPECT_EQ(index->watermark(), (Hlc{*acked + 1, kBatch - 1}));
    ASSERT_EQ(index->stats().docs, (*acked + 1) * kBatch);
    // Every acknowledged row exactly once; with the count, nothing else.
    for (std::uint64_t b = 0; b <= *acked; ++b) {
      for (int i = 0; i < kBatch; ++i) {
        ASSERT_EQ(testing::docs_with_key(*index, key_of(b, i)), 1u) << key_of(b, i);
      }
    }
  }
  std::cout << dir << ": " << cycles << " kills: " << kills[0] << " after an acknowledgement, "
            << kills[1] << " with puts in flight, " << kills[2] << " in a segment sync, "
            << kills[3] << " before the meta.json rename\n";
}

TEST(SearchIndexCrash, ReopenAfterKillFindsTheLastAcknowledgedCommit) {
  const int cycles =
      base::testing::test_size("KVORIL_FTS_CRASH_CYCLES", kDefaultCycles, 5 * kDefaultCycles);
  const std::uint32_t seed = std::random_device{}();
  std::cout << "crash loop seed " << seed << "\n";
  std::vector<fs::path> roots{fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) roots.push_back("/dev/shm");
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const fs::path& root = roots[r];
    SCOPED_TRACE(root.string());
    const fs::path dir = root / ("kvoril_fts_crash_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    crash_cycles(dir, cycles, seed + static_cast<std::uint32_t>(r));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace kvoril_fts::index
