/*
 * Checks the meter's limits through exact error texts and the exact row at which each one bites.
 * Rows are often ticked one at a time, so the position of a failure shows whether a check ran on
 * that row or waited for a multiple of 1024. The meter's state is per thread while the slot
 * settings are process-wide, so tests rely on guards ending, and on resets, to leave nothing for
 * the next one.
 */
#include "kvoril_engine/scan_meter/scan_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/channel.h"
#include "base/thread.h"

namespace kvoril_engine::scan_meter {
namespace {

std::string error_of(const Result& r) { return r ? "ok" : r.error().to_string(); }

// Ticks one row at a time and reports the row at which the first failure came.
std::pair<std::uint64_t, std::string> run_rows(std::uint64_t rows) {
  // Rows count from 1, which leaves 0 free to mean that no row failed.
  for (std::uint64_t i = 1; i <= rows; ++i) {
    if (auto r = tick(1); !r) return {i, r.error().to_string()};
  }
  return {0, "ok"};
}

TEST(ScanMeterTest, RowBudgetByteBudgetAndDeadline) {
  {
    Armed armed = arm(100, 0, 0);
    EXPECT_EQ(run_rows(100).second, "ok");
    EXPECT_EQ(error_of(tick(1)),
              "resource limit: scan budget exceeded (101 rows examined): narrow the filter, add a "
              "covering index, or raise storage.scan_row_budget");
  }
  // The end of the guard cleared the count, so the next block starts from zero.
  EXPECT_EQ(examined(), 0u);
  {
    Armed armed = arm(0, 1000, 0);
    EXPECT_EQ(error_of(charge_bytes(600)), "ok");
    EXPECT_EQ(error_of(charge_bytes(400)), "ok");
    // 600 + 400 meets the budget exactly and passes; one more byte is the overrun.
    EXPECT_EQ(error_of(charge_bytes(1)),
              "resource limit: scan result exceeded 1000 bytes materialized: add a LIMIT, narrow "
              "the projection/filter, or raise storage.scan_byte_budget");
  }
  {
    // A timeout beyond what the clock can hold saturates instead of wrapping into the past.
    Armed armed = arm(0, 0, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(armed.owns());
    // 5000 rows cross a multiple of 1024, so this call does compare the clock with the saturated
    // deadline.
    EXPECT_EQ(error_of(tick(5000)), "ok");
  }
  {
    Armed armed = arm(0, 0, 1);
    EXPECT_EQ(error_of(tick(1024)), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(error_of(tick(1)), "ok");  // the clock is read only at a multiple of 1024 rows
    // 1025 + 1023 = 2048, the next multiple, so the expired deadline is noticed here.
    EXPECT_EQ(error_of(tick(1023)),
              "resource limit: statement timeout: exceeded storage.statement_timeout_secs");
  }
}

TEST(ScanMeterTest, NestedStatementCountsIntoTheOuterOne) {
  Armed outer = arm(10, 0, 0);
  EXPECT_TRUE(outer.owns());
  EXPECT_TRUE(tick(6));
  {
    Armed inner = arm(1000, 0, 0);
    // The inner limit of 1000 is ignored, and the end of its guard must not clear the count: 6 + 4
    // = 10 stays, and the next row breaks the outer budget.
    EXPECT_FALSE(inner.owns());
    EXPECT_TRUE(tick(4));
  }
  EXPECT_EQ(examined(), 10u);
  EXPECT_FALSE(tick(1));
}

TEST(ScanMeterTest, FoldingMarkLiftsOnlyTheRowBudget) {
  Armed armed = arm(10, 0, 0);
  set_retain_free(true);
  EXPECT_TRUE(tick(500));
  set_retain_free(false);
  // The 500 marked rows were still counted, so this row makes 501 against a budget of 10.
  EXPECT_FALSE(tick(1));
}

TEST(ScanMeterTest, KillIsSeenAtTheNextMultipleOf1024Rows) {
  struct Case {
    std::optional<std::string> reason;
    std::string text;
  };
  for (const Case& c :
       {Case{std::nullopt, "resource limit: terminated by KILL QUERY"},
        Case{"the overload sentinel", "resource limit: terminated by the overload sentinel"}}) {
    StatementObserver obs;
    Observed watching = observe(obs);
    Armed armed = arm(0, 0, 0);  // unarmed, still counted because observed
    EXPECT_EQ(run_rows(10).second, "ok");
    if (c.reason) *obs.reason->lock() = *c.reason;
    obs.killed->store(true);
    auto [row, text] = run_rows(5000);
    // Ten rows were ticked before the kill, so row 1014 of this run is row 1024 of the statement.
    EXPECT_EQ(row, 1024u - 10u);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(obs.progress->load(), 1024u);
    // Zero rows cross no multiple, so the kill flag is not read although the count stands at 1024.
    EXPECT_EQ(error_of(tick(0)), "ok");
    set_totals(0, 0);
  }
}

TEST(ScanMeterTest, EachObservedStatementCountsFromZero) {
  for (int statement = 0; statement < 2; ++statement) {
    StatementObserver obs;
    Observed watching = observe(obs);
    ASSERT_TRUE(tick(1500).has_value());
    // Had the count carried over, the second round would read 2100 + 1500 = 3600.
    EXPECT_EQ(examined(), 1500u) << statement;
    ASSERT_TRUE(tick(600).has_value());  // the count is published at each multiple of 1024
    EXPECT_EQ(obs.progress->load(), 2100u) << statement;
  }
  EXPECT_EQ(examined(), 0u);
}

TEST(ScanMeterTest, HeavyScansTakeASlotAndReturnIt) {
  SCAN_SLOTS_MAX = 1;
  HEAVY_SCAN_ROWS = 10000;
  const std::uint64_t refusals = SCAN_ADMISSION_REFUSALS.load();
  auto [held_tx, held] = base::channel<int>(0);
  auto [release, release_rx] = base::channel<int>(0);
  std::thread holder =
      base::spawn("slot holder", [&, held_tx = held_tx, release_rx = release_rx]() mutable {
        Armed armed = arm(1000000, 0, 0);
        // Just enough rows to take the slot; the guard then keeps it until the release message
        // arrives.
        auto [row, text] = run_rows(10240);
        (void)held_tx.send(holds_scan_slot() && text == "ok" ? 1 : 0);
        (void)release_rx.recv();
      });
  ASSERT_EQ(held.recv(), 1);
  {
    Armed armed = arm(1000000, 0, 0);
    auto [row, text] = run_rows(20000);
    // The first multiple of 1024 at or above 10000 asks for the slot.
    EXPECT_EQ(row, 10240u);
    EXPECT_EQ(text,
              "resource limit: too many concurrent scans: retry shortly, or raise "
              "iwm.max_concurrent_scans");
    // run_rows stops at its first failure, so a single refusal is counted.
    EXPECT_EQ(SCAN_ADMISSION_REFUSALS.load(), refusals + 1);
  }
  (void)release.send(1);
  holder.join();
  EXPECT_EQ(SCAN_SLOTS_HELD.load(), 0u);
  {
    Armed armed = arm(1000000, 0, 0);
    EXPECT_EQ(run_rows(10240).second, "ok");
    EXPECT_TRUE(holds_scan_slot());
  }
  EXPECT_EQ(SCAN_SLOTS_HELD.load(), 0u);
  // The cap is process-wide and would reach later tests in this process if left at 1.
  SCAN_SLOTS_MAX = 0;
}

TEST(ScanMeterTest, WorkersShareTheStatementCounts) {
  Armed armed = arm(5000, 0, 0);
  EXPECT_TRUE(tick(100));
  ParallelMeter meter = fork();
  {
    base::ScopedThreads threads;
    for (int w = 0; w < 3; ++w) {
      threads.spawn([&meter] {
        WorkerArmed worker = adopt(meter);
        // 700 rows stay below 1024, so no tick adds to the shared counter; the worker guard adds
        // them when it ends.
        for (int i = 0; i < 700; ++i) (void)tick(1);
      });
    }
  }
  EXPECT_EQ(meter.shared->rows.load(), 100u + 3 * 700u);
  ParallelMeter over = fork();
  // Ten rows of the budget remain, yet the worker notices at its own row 1024, when it first adds
  // to the shared counter: 4990 + 1024 = 6014.
  over.shared->rows = 4990;
  std::string seen;
  {
    base::ScopedThreads threads;
    threads.spawn([&] {
      WorkerArmed worker = adopt(over);
      for (int i = 0; i < 1024 && seen.empty(); ++i) {
        if (auto r = tick(1); !r) seen = r.error().to_string();
      }
    });
  }
  EXPECT_EQ(seen,
            "resource limit: scan budget exceeded (6014 rows examined): narrow the filter, add a "
            "covering index, or raise storage.scan_row_budget");
}

// A worker watches the statement it works for: a kill stops it at its own next multiple of 1024
// rows, and once it leaves the meter the thread watches nothing.
TEST(ScanMeterTest, AWorkerSeesTheKillOfItsStatementAndDropsItAfter) {
  StatementObserver obs;
  Observed watching = observe(obs);
  Armed armed = arm(0, 0, 0);
  ParallelMeter meter = fork();
  std::pair<std::uint64_t, std::string> stopped;
  std::string after;
  {
    base::ScopedThreads threads;
    threads.spawn([&] {
      {
        WorkerArmed worker = adopt(meter);
        EXPECT_EQ(run_rows(10).second, "ok");
        obs.killed->store(true);
        stopped = run_rows(5000);
      }
      // With the worker guard gone the thread has no limit and no observer, so tick returns before
      // counting and the kill flag, still set, goes unread.
      after = run_rows(5000).second;
    });
  }
  EXPECT_EQ(stopped.first, 1024u - 10u);
  EXPECT_EQ(stopped.second, "resource limit: terminated by KILL QUERY");
  EXPECT_EQ(obs.progress->load(), 1024u);
  EXPECT_EQ(after, "ok");
  set_totals(0, 0);
}

}  // namespace
}  // namespace kvoril_engine::scan_meter
