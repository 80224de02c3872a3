// The server's vector duties over a real database: the 600 s checkpoint writes only changed
// indexes and only when due, the start-up rebuild fills indexes the open could not load, and the
// shutdown flush saves changed graphs so the next start loads them.

#include "kvoril_server/duties/vector_duties.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_server/context.h"
#include "kvoril_server/lifecycle/startup.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_server::vector_duties {
namespace {

namespace fs = std::filesystem;
using kvoril_engine::exec::Database;
using Bytes = std::vector<std::uint8_t>;

// The process id in the name keeps test processes that run at the same time apart, and removing
// the directory clears what an earlier run with the same id may have left. The path returned does
// not exist yet.
fs::path fresh(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("kv_vduties_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  return dir;
}

// The assertions end this helper, not the calling test: after a statement that fails to parse or
// run, the test is marked failed but goes on with its next line.
void run(Database& db, const std::string& sql) {
  auto stmt = kvoril_sql::parser::parse(sql);
  ASSERT_TRUE(stmt) << sql;
  auto r = db.execute_session_statement("default", std::move(*stmt));
  ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
}

std::unique_ptr<Database> open(const fs::path& dir, bool deferred = false,
                               bool file_backed = false) {
  kvoril_storage::engine::EngineOptions o;
  o.defer_startup_work = deferred;
  o.vector_file_backed = file_backed;
  auto db = Database::open_with_options(dir, o);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// A failed read gives empty bytes, so the tests take an empty result to mean that the index has no
// snapshot file.
Bytes file_of(const fs::path& dir, const std::string& index) {
  auto b =
      kvoril_storage::posfile::read_file(*kvoril_storage::posfile::default_file_system(),
                                         kvoril_engine::vector::vector_snapshot_path(dir, index));
  return b ? *b : Bytes{};
}

// The rows go in before the indexes are created, so both graphs are filled by a backfill and not
// by the inserts.
void seed(Database& db) {
  run(db, "CREATE TABLE t (PRIMARY KEY (id))");
  run(db, "INSERT INTO t (id, a, b) VALUES (1, [1, 0], [1, 0]), (2, [0, 1], [0, 1])");
  run(db, "CREATE VECTOR INDEX va ON t (a) DIM 2 USING l2");
  run(db, "CREATE VECTOR INDEX vb ON t (b) DIM 2 USING l2");
}

TEST(VectorDutiesTest, TheCheckpointIsDueEvery600Seconds) {
  auto now = std::chrono::steady_clock::time_point{};
  // The ticker reads the clock through this reference and takes its start from it at construction,
  // so moving now is all it takes to let time pass.
  CheckpointTicker ticker([&] { return now; });
  now += std::chrono::seconds(599);
  EXPECT_FALSE(ticker.due());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(ticker.due());
  // The call that answered true restarted the period at 600 s, so the next true comes at 1200 s
  // and not at 1199 s.
  EXPECT_FALSE(ticker.due());
  now += std::chrono::seconds(599);
  EXPECT_FALSE(ticker.due());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(ticker.due());
}

TEST(VectorDutiesTest, CheckpointsWriteOnlyChangedIndexes) {
  const fs::path dir = fresh("checkpoint");
  shared::LocalBackend local(open(dir));
  {
    auto db = local.lock().write();
    seed(**db);
  }
  // Taken after the write lock's scope has closed; checkpoint takes the database lock itself, so
  // it must not be called while this thread holds it.
  const Bytes a0 = file_of(dir, "va"), b0 = file_of(dir, "vb");
  ASSERT_FALSE(a0.empty());
  ASSERT_FALSE(b0.empty());
  EXPECT_FALSE(checkpoint(local));  // both were saved when their backfill ended
  {
    auto db = local.lock().write();
    run(**db, "INSERT INTO t (id, a) VALUES (3, [2, 2])");  // only va gets a vector
  }
  EXPECT_TRUE(checkpoint(local));
  EXPECT_NE(file_of(dir, "va"), a0);
  EXPECT_EQ(file_of(dir, "vb"), b0);
  EXPECT_FALSE(checkpoint(local));
  fs::remove_all(dir);
}

TEST(VectorDutiesTest, StartupRebuildsAndShutdownSaves) {
  const fs::path dir = fresh("startup");
  {
    auto db = open(dir);
    seed(*db);
    // Added after the backfills have ended, so both graphs have changes their snapshots lack and
    // the flush has work to do.
    run(*db, "INSERT INTO t (id, a, b) VALUES (3, [2, 2], [3, 3])");
    // The shutdown flush saves the changed graphs.
    ASSERT_TRUE(startup::flush_for_shutdown(*db));
    EXPECT_FALSE(kvoril_engine::vector::has_dirty_vector_indexes(*db));
  }
  // Without its snapshot vb cannot be loaded by the next open, while va still can; the test needs
  // one index of each sort.
  fs::remove(kvoril_engine::vector::vector_snapshot_path(dir, "vb"));
  shared::LocalBackend local(open(dir, /*deferred=*/true));
  {
    auto db = local.lock().read();
    const auto* state = kvoril_engine::vector::vector_state(**db);
    EXPECT_EQ(state->vector_graphs.at("va").live(), 3u);  // loaded, caught up, not building
    EXPECT_FALSE(state->vector_building.contains("va"));
    EXPECT_TRUE(state->vector_building.contains("vb"));  // left to the start-up thread
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(run_startup_rebuilds(local, [&](const std::string& l) { lines.push_back(l); }));
  // Exactly one line: va was loaded at open and must not be rebuilt.
  EXPECT_EQ(lines, std::vector<std::string>{"kvoril: startup vector rebuild complete: vb"});
  {
    auto db = local.lock().read();
    const auto* state = kvoril_engine::vector::vector_state(**db);
    EXPECT_FALSE(state->vector_building.contains("vb"));
    EXPECT_EQ(state->vector_graphs.at("vb").live(), 3u);
  }
  EXPECT_FALSE(file_of(dir, "vb").empty());
  // Nothing left: a second pass logs nothing.
  lines.clear();
  EXPECT_TRUE(run_startup_rebuilds(local, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
  fs::remove_all(dir);
}

TEST(VectorDutiesTest, MaintenanceMergesADueFileBackedIndex) {
  const fs::path dir = fresh("merge");
  shared::LocalBackend local(open(dir, false, /*file_backed=*/true));
  {
    auto db = local.lock().write();
    run(**db, "CREATE TABLE t (PRIMARY KEY (id))");
    run(**db, "INSERT INTO t (id, e) VALUES (0, [0, 0]), (1, [1, 0]), (2, [0, 1]), (3, [1, 1])");
    run(**db, "CREATE VECTOR INDEX v ON t (e) DIM 2 USING l2");  // frozen: a 4-record base
    EXPECT_TRUE(kvoril_engine::vector::vector_merges_due(**db).empty());
    // Twenty statements of 500 rows give ids 4 to 10003, which with the first four rows makes the
    // 10004 records expected after the merge.
    for (int chunk = 0; chunk < 20; ++chunk) {
      std::string sql = "INSERT INTO t (id, e) VALUES ";
      for (int i = 0; i < 500; ++i) {
        const int id = 4 + chunk * 500 + i;
        // The vectors repeat after 97 * 89 = 8633 ids, so some records share a vector; the count
        // below still expects one record per row.
        sql += (i ? ", (" : "(") + std::to_string(id) + ", [" + std::to_string(id % 97) + ", " +
               std::to_string(id % 89) + "])";
      }
      run(**db, sql);
    }
    EXPECT_EQ(kvoril_engine::vector::vector_merges_due(**db), std::vector<std::string>{"v"});
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(run_vector_merges(
      local, [&](const std::string& l) { lines.push_back(l); }, std::chrono::milliseconds(0)));
  // Failures are logged, so no lines means that the merge went through.
  EXPECT_TRUE(lines.empty());
  {
    auto db = local.lock().read();
    const auto& g = kvoril_engine::vector::vector_state(**db)->vector_graphs.at("v");
    EXPECT_EQ(g.base_count(), 10004u);
    // The merge has moved the added nodes into the base, which leaves none outside it and nothing
    // due.
    EXPECT_TRUE(g.node_count() == 0);
    EXPECT_TRUE(kvoril_engine::vector::vector_merges_due(**db).empty());
  }
  const Bytes b = file_of(dir, "v");
  // Stops the test before the slice below, which reads bytes 12 to 19 and would run past the end
  // of a shorter file.
  ASSERT_GT(b.size(), 20u);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 20), "KVHNSW04");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_server::vector_duties
