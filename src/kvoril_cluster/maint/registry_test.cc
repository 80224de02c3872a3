// The maintenance registry: ids in registration order, elapsed times from the registry's clock
// (0 when it reads earlier than the start), and concurrent registration, progress and listing.

#include "kvoril_cluster/maint/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace kvoril_cluster::maint {
namespace {

TEST(MaintRegistry, ListsInIdOrderWithElapsedTimesFromItsClock) {
  Instant now = std::chrono::steady_clock::now();
  auto registry = std::make_shared<MaintRegistry>([&] { return now; });
  EXPECT_TRUE(registry->list().empty());
  EXPECT_EQ(registry->longest_job_seconds(), 0u);

  std::vector<std::optional<MaintGuard>> guards;
  for (int i = 0; i < 200; ++i) guards.emplace_back(registry->start("vector merge", "v"));
  now += std::chrono::microseconds(2999999);
  auto rows = registry->list();
  ASSERT_EQ(rows.size(), 200u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, rows[i - 1].id + 1);
  EXPECT_EQ(rows[0].elapsed_ms, 2999u);  // whole milliseconds
  EXPECT_EQ(registry->longest_job_seconds(), 2u);

  // A clock that reads earlier than a job's start gives 0, never a wrapped figure.
  now -= std::chrono::seconds(10);
  for (const auto& row : registry->list()) EXPECT_EQ(row.elapsed_ms, 0u);

  // Progress of a listed job replaces the text; a moved-from guard neither lists nor removes.
  guards[5]->progress("page 64");
  guards[5]->progress("page 128");
  MaintGuard moved = std::move(*guards[5]);
  guards[5].reset();
  rows = registry->list();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows[5].progress, "page 128");
  EXPECT_EQ(rows[5].id, moved.id());
  guards.clear();
  ASSERT_EQ(registry->list().size(), 1u);
}

TEST(MaintRegistry, ConcurrentJobsComeAndGoWhileOthersList) {
  auto registry = std::make_shared<MaintRegistry>(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 500; ++i) {
        MaintGuard g = registry->start(t % 2 ? "hint drain" : "anti-entropy pass");
        g.progress(std::to_string(i));
        if (i % 50 == 0) (void)registry->list();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const auto& row : registry->list()) EXPECT_FALSE(row.kind.empty());
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(registry->list().empty());
  // 2000 registrations took 2000 ids: the next is the 2001st.
  EXPECT_EQ(registry->start("compaction").id(), 2001u);
}

}  // namespace
}  // namespace kvoril_cluster::maint
