// The deferred-maintenance apply loop driven by a writer thread: row-only writes queued from
// outside the database lock end up maintained, the watermark and its file follow, a failing task
// holds its table's watermark below it until a retry succeeds, and the log segments of the
// writes whose upkeep is still owed survive flushes.

#include "kvoril_engine/exec/write/apply_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;
namespace fs = std::filesystem;

using testing::entries;
using testing::expected;
using testing::pk;
using testing::row_of;

// Fails the upkeep of every row whose v is 2 while `fail` is set.
struct FlakySearch : SearchLayer {
  std::atomic<bool> fail{false};
  std::atomic<int> failures{0};
  std::expected<void, EngineError> put_unrefreshed(std::string_view, const Document& d,
                                                   const KeyBytes&, Hlc) override {
    if (fail && d.get("v")->as_int() == 2) {
      ++failures;
      return std::unexpected(EngineError::constraint("boom"));
    }
    return {};
  }
};

struct Fixture {
  fs::path dir;
  std::shared_ptr<FlakySearch> search = std::make_shared<FlakySearch>();
  std::unique_ptr<DatabaseLock> lock;

  explicit Fixture(std::string_view name, EngineOptions options = {})
      : dir(testing::fresh_dir(name)) {
    FeatureLayers layers;
    layers.search = search;
    auto db = Database::open_with_options(dir, options, layers);
    EXPECT_TRUE(db);
    for (const char* sql : {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX ix ON t (v)",
                            "CREATE TABLE u (PRIMARY KEY (id))", "CREATE INDEX iu ON u (v)"}) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st && (*db)->execute_statement(std::move(*st))) << sql;
    }
    lock = std::make_unique<DatabaseLock>("database", std::move(*db));
  }

  // A replica write: row-only under the lock, synced and queued after it is released.
  void replicate(MaintenanceApplier& applier, const std::string& table,
                 const std::vector<Database::BatchRow>& rows) {
    std::optional<PendingCommit> pending;
    std::vector<MaintTask> tasks;
    {
      auto db = lock->write();
      auto applied = apply_batch_row_only(**db, table, rows);
      ASSERT_TRUE(applied) << applied.error().to_string();
      pending = std::move(applied->first);
      tasks = std::move(applied->second);
    }
    if (pending) {
      ASSERT_TRUE(pending->sync());
    }
    for (auto& t : tasks) {
      ASSERT_TRUE(applier.enqueue(std::move(t)));
    }
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ApplyLoop, QueuedTasksAreAppliedAndTheirWatermarksSaved) {
  Fixture fx("apply_loop_basic");
  std::uint64_t last_t = 0, last_u = 0;
  {
    // Small batches and chunks, so that the writer's batches straddle them.
    MaintenanceApplier applier(*fx.lock, {.batch = 7, .chunk = 3, .wait = std::chrono::milliseconds(5)});
    std::thread writer([&] {
      std::mt19937 rng(11);
      std::uint64_t wall = 1000;
      for (int round = 0; round < 40; ++round) {
        const std::string table = rng() % 2 ? "t" : "u";
        std::vector<Database::BatchRow> rows;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 9); i < n; ++i) {
          const auto id = static_cast<std::int64_t>(rng() % 12);
          const bool put = rng() % 4 != 0;
          rows.push_back({pk(id), put ? row_of(id, static_cast<std::int64_t>(rng() % 4)) : Bytes{},
                          Hlc{++wall, 0}, put});
          (table == "t" ? last_t : last_u) = wall;
        }
        fx.replicate(applier, table, rows);
      }
    });
    writer.join();
    ASSERT_TRUE(applier.drain(std::chrono::seconds(20)));
    EXPECT_EQ(applier.pending(), 0u);
  }
  auto db = fx.lock->write();
  EXPECT_EQ(entries(**db, "ix"), expected(**db, "t"));
  EXPECT_EQ(entries(**db, "iu"), expected(**db, "u"));
  EXPECT_EQ((*db)->applied_watermarks().at("t"), (Hlc{last_t, 0}));
  EXPECT_EQ((*db)->table_engines().at("t")->applied_watermark(), (Hlc{last_t, 0}));
  EXPECT_EQ(read_text(fx.dir / "applier.watermarks"),
            "[[\"t\"," + std::to_string(last_t) + ",0],[\"u\"," + std::to_string(last_u) + ",0]]");
}

TEST(ApplyLoop, FailedTaskIsRetriedAndHoldsItsTablesWatermarkBelowIt) {
  Fixture fx("apply_loop_retry");
  fx.search->fail = true;
  MaintenanceApplier applier(*fx.lock, {.wait = std::chrono::milliseconds(5)});
  fx.replicate(applier, "t",
               {{pk(1), row_of(1, 1), Hlc{10, 0}, true},
                {pk(2), row_of(2, 2), Hlc{20, 0}, true},
                {pk(3), row_of(3, 3), Hlc{30, 0}, true}});
  // Another table's tasks are not held up by t's failure.
  fx.replicate(applier, "u", {{pk(1), row_of(1, 1), Hlc{40, 0}, true}});
  while (fx.search->failures < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(applier.drain(std::chrono::milliseconds(20)));
  {
    auto db = fx.lock->write();
    EXPECT_EQ((*db)->applied_watermarks().at("t"), (Hlc{10, 0}));
    EXPECT_EQ((*db)->table_engines().at("t")->applied_watermark(), (Hlc{10, 0}));
    // The failed task's index entry was written before its search upkeep failed; the task
    // behind it on the same table waits.
    EXPECT_EQ(entries(**db, "ix"), (std::set<Bytes>{index_entry_key({Value::from_int(1)}, pk(1)),
                                                    index_entry_key({Value::from_int(2)}, pk(2))}));
  }
  fx.search->fail = false;
  ASSERT_TRUE(applier.drain(std::chrono::seconds(20)));
  auto db = fx.lock->write();
  EXPECT_EQ((*db)->applied_watermarks().at("t"), (Hlc{30, 0}));
  EXPECT_EQ((*db)->applied_watermarks().at("u"), (Hlc{40, 0}));
  EXPECT_EQ(entries(**db, "ix"), expected(**db, "t"));
}

// A writer stopped while holding the database lock leaves it poisoned for good: the loop says so
// once, naming the lock, and leaves every task to the replay of the next open.
TEST(ApplyLoop, PoisonedLockIsLoggedOnceAndItsTasksLeftToRecovery) {
  Fixture fx("apply_loop_poisoned");
  std::vector<MaintTask> tasks;
  {
    std::vector<Database::BatchRow> rows;
    for (std::int64_t i = 0; i < 5; ++i)
      rows.push_back({pk(i), row_of(i, i), Hlc{100 + static_cast<std::uint64_t>(i), 0}, true});
    auto db = fx.lock->write();
    auto applied = apply_batch_row_only(**db, "t", rows);
    ASSERT_TRUE(applied && applied->first && applied->first->sync());
    tasks = std::move(applied->second);
  }
  ASSERT_EQ(tasks.size(), 5u);
  try {
    auto held = fx.lock->write();
    throw base::ThreadStop("test");
  } catch (const base::ThreadStop&) {
  }
  ::testing::internal::CaptureStderr();
  {
    MaintenanceApplier applier(*fx.lock,
                               {.batch = 2, .chunk = 1, .wait = std::chrono::milliseconds(5)});
    for (auto& t : tasks) EXPECT_TRUE(applier.enqueue(std::move(t)));
    EXPECT_TRUE(applier.drain(std::chrono::seconds(20)));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "kvoril: deferred maintenance skipped: database poisoned";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;

  fx.lock.reset();
  FeatureLayers layers;
  layers.search = fx.search;
  auto db = Database::open_with_options(fx.dir, {}, layers);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(entries(**db, "ix").size(), 5u);
  EXPECT_EQ(entries(**db, "ix"), expected(**db, "t"));
}

TEST(ApplyLoop, FlushKeepsTheLogOfWritesWhoseUpkeepIsOwed) {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 30;
  Fixture fx("apply_loop_retention", o);
  fx.search->fail = true;
  {
    MaintenanceApplier applier(*fx.lock, {.wait = std::chrono::milliseconds(5)});
    fx.replicate(applier, "t",
                 {{pk(1), row_of(1, 1), Hlc{10, 0}, true}, {pk(2), row_of(2, 2), Hlc{20, 0}, true}});
    while (fx.search->failures < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto db = fx.lock->write();
    Engine* engine = *(*db)->table_engine_mut("t");
    ASSERT_TRUE(engine->flush());
    // The flushed memtable holds stamp 20, above the watermark 10: its segment stays.
    EXPECT_EQ(engine->held_segments().size(), 1u);
    EXPECT_FALSE(kvoril_storage::wal::list_segments(*engine->options().fs, engine->wal().path())
                     .empty());
    // The applier is dropped with the task still failing; the process "stops" here.
  }
  fx.lock.reset();
  // The reopened table's memtable holds the flushed versions again and recovery redoes them.
  auto db = Database::open_with_options(fx.dir, EngineOptions{});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ((*db)->applied_watermarks().at("t"), (Hlc{20, 0}));
  EXPECT_EQ(entries(**db, "ix"), expected(**db, "t"));
  EXPECT_EQ(expected(**db, "t").size(), 2u);
}

}  // namespace
}  // namespace kvoril_engine::exec
