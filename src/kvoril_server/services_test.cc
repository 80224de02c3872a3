/*
 * Checks that a maintenance round succeeds silently on a working backend, then returns false with
 * a single log line once the lock is poisoned.
 */
#include "kvoril_server/services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/context.h"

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
      // The guard is destroyed by stack unwinding while the exception is in flight, which leaves
      // the lock poisoned for the round below.
      auto guard = local.lock().write();
      throw std::runtime_error("a statement stopped while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(maintenance_round(local, log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kvoril: maintenance backfill stopped: Database lock is poisoned; the maintenance thread ends");
  }
  // The inner scope has ended, so the backend is destroyed before its directory is deleted.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_server::services
