#include "kvoril_server/duties/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/stats.h"
#include "kvoril_storage/engine.h"

namespace kvoril_server::services {
namespace {

namespace fs = std::filesystem;

TEST(Services, MaintenanceRoundsRunUntilTheLockIsPoisoned) {
  const fs::path dir = fs::temp_directory_path() / ("kv_services_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
    ASSERT_TRUE(db);
    shared::LocalBackend local(std::move(*db));
    std::vector<std::string> lines;
    auto log = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_TRUE(maintenance_round(local, log));
    EXPECT_TRUE(lines.empty());
    {
      auto guard = local.lock().write();
      // Memory relief under the write side, as the tier thread runs it.
      (void)release_memory(**guard, true);
    }
    try {
      auto guard = local.lock().write();
      throw std::runtime_error("a statement stopped while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(maintenance_round(local, log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kvoril: maintenance backfill stopped: Database lock is poisoned; the maintenance thread ends");
  }
  fs::remove_all(dir);
}

// Engine options under which every write fills the memtable and two level-0 tables compact.
kvoril_storage::engine::EngineOptions filling_options() {
  kvoril_storage::engine::EngineOptions o;
  o.flush_threshold_bytes = 1;
  o.l0_trigger = 2;
  return o;
}

void create_table_t(shared::LocalBackend& local) {
  auto guard = local.lock().write();
  auto st = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
  ASSERT_TRUE(st);
  ASSERT_TRUE((**guard).execute_statement(std::move(*st)));
}

// A standalone server's frozen memtables go to level 0 in the background, so that a writer does
// not meet four of them and flush them all (and compact) while every other writer waits.
TEST(Services, StorageRoundsFlushFrozenMemtablesAndCompactLevelZero) {
  const fs::path dir = fs::temp_directory_path() / ("kv_storage_jobs_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, filling_options());
    ASSERT_TRUE(db);
    shared::LocalBackend local(std::move(*db));
    // The rounds stand in for the server's storage threads, drivers of the engines: with none,
    // the third write would flush the memtables itself.
    const auto driver = [&] {
      auto guard = local.lock().read();
      return (**guard).options().write_pacing->attach_driver();
    }();
    EXPECT_EQ(storage_jobs_round(local), StorageRound::idle);
    auto engine = [&](auto& guard) -> kvoril_storage::engine::Engine& {
      return *(**guard).table_engines().at("t");
    };
    ASSERT_NO_FATAL_FAILURE(create_table_t(local));
    {
      auto guard = local.lock().write();
      for (int i = 0; i < 3; ++i) {
        std::string k = "k" + std::to_string(i);
        auto w = engine(guard).append_buffered(kvoril_engine::exec::Bytes(k.begin(), k.end()),
                                               kvoril_storage::Hlc{100 + std::uint64_t(i), 0},
                                               kvoril_engine::exec::Bytes(8, 'v'));
        ASSERT_TRUE(w);
      }
      EXPECT_EQ(engine(guard).frozen().size(), 3u);
    }
    EXPECT_EQ(storage_jobs_round(local), StorageRound::worked);
    {
      auto guard = local.lock().write();
      EXPECT_TRUE(engine(guard).frozen().empty());
      EXPECT_EQ(engine(guard).flushes(), 3u);
      // Three level-0 tables over the trigger of two: compacted in the same round.
      EXPECT_LT(engine(guard).l0().size(), 2u);
      EXPECT_GE(engine(guard).stats().compactions, 1u);
    }
    EXPECT_EQ(storage_jobs_round(local), StorageRound::idle);
  }
  fs::remove_all(dir);
}

// A compaction can take seconds; flushes go on beside it, so writers that fill memtables while
// it builds never meet the fourth frozen memtable and stop to flush by themselves.
TEST(Services, FlushesGoOnWhileACompactionIsHeld) {
  const fs::path dir = fs::temp_directory_path() / ("kv_storage_held_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, filling_options());
    ASSERT_TRUE(db);
    shared::LocalBackend local(std::move(*db));
    ASSERT_NO_FATAL_FAILURE(create_table_t(local));
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    set_compaction_build_hook([&] {
      std::unique_lock l(mu);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    });
    auto release = [&] {
      std::lock_guard l(mu);
      released = true;
      cv.notify_all();
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> drivers;
    for (StorageDuty duty : {StorageDuty::flush, StorageDuty::compact}) {
      drivers.push_back(base::spawn("storage-test", [&local, duty, &stop] {
        EXPECT_TRUE(drive_storage_duty(local, duty, stop));
      }));
    }
    auto engine = [&](auto& guard) -> kvoril_storage::engine::Engine& {
      return *(**guard).table_engines().at("t");
    };
    auto write = [&](int i) {
      auto guard = local.lock().write();
      std::string k = "k" + std::to_string(i);
      return engine(guard)
          .append_buffered(kvoril_engine::exec::Bytes(k.begin(), k.end()),
                           kvoril_storage::Hlc{100 + std::uint64_t(i), 0},
                           kvoril_engine::exec::Bytes(8, 'v'))
          .has_value();
    };
    // Waits (bounded) until the flushes have taken every frozen memtable of t to level 0.
    auto drained = [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        {
          auto guard = local.lock().write();
          if (engine(guard).frozen().empty()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    };
    ASSERT_TRUE(write(0));
    ASSERT_TRUE(write(1));
    // Two level-0 tables reach the trigger: the compaction starts and is held in its build.
    ASSERT_TRUE(drained());
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
    }
    bool flowed = true;
    for (int i = 2; i < 10 && flowed; ++i) flowed = write(i) && drained();
    {
      auto guard = local.lock().write();
      const auto st = engine(guard).stats();
      EXPECT_TRUE(flowed) << engine(guard).frozen().size() << " frozen memtables wait";
      EXPECT_EQ(st.write_stopped_micros, 0u);
      EXPECT_EQ(st.compactions, 0u);  // still held
      EXPECT_EQ(engine(guard).l0().size(), 10u);
    }
    release();
    // Once let go the compaction installs: the two tables it took leave level 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool compacted = false;
    while (!compacted && std::chrono::steady_clock::now() < deadline) {
      {
        auto guard = local.lock().write();
        compacted = engine(guard).stats().compactions >= 1;
      }
      if (!compacted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(compacted);
    stop = true;
    for (auto& t : drivers) t.join();
    set_compaction_build_hook(nullptr);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_server::services
