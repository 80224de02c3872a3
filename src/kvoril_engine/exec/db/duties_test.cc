// Background duties on a FaultFs database: empty databases, jobs whose engine was dropped or
// re-created before they finished, failed builds handed out again, files a failed MANIFEST
// write orphaned, and the memtable sizes memory relief flushes.

#include "kvoril_engine/exec/db/duties.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::exec::duties {
namespace {

namespace op = kvoril_storage::posfile::op;
using kvoril_storage::posfile::FaultFs;
using kvoril_types::value::Value;

// The primary key is the single integer, so a key built here equals the one a scan of the same row
// returns.
Bytes key(int i) { return testing::pk_key({Value::from_int(i)}); }

// One database on its own FaultFs. The default limits, a 1 GiB flush threshold (1 << 30) and an L0
// trigger of 100, are far above what the tests write, so a test makes a duty due by lowering just
// the limit it is about.
struct Fixture {
  std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>();
  std::unique_ptr<Database> db;
  // Incremented before each use, so the first put is stamped 101 and a later put is always newer
  // than an earlier one.
  std::uint64_t stamp = 100;

  explicit Fixture(std::uint64_t flush_threshold = 1 << 30, std::uint64_t l0_trigger = 100,
                   std::uint64_t block_bytes = 16384) {
    EngineOptions o;
    o.fs = fs;
    o.block_bytes = block_bytes;
    o.flush_threshold_bytes = flush_threshold;
    o.l0_trigger = l0_trigger;
    auto opened = Database::open_with_options("/data", o);
    EXPECT_TRUE(opened) << opened.error().to_string();
    db = std::move(*opened);
  }
  void sql(const std::string& text) {
    auto st = kvoril_sql::parser::parse(text);
    ASSERT_TRUE(st) << text;
    auto out = db->execute_statement(std::move(*st));
    ASSERT_TRUE(out) << text << ": " << out.error().to_string();
  }
  Engine& engine(const std::string& table) { return *db->table_engines().at(table); }
  // Writes straight to the table's engine, past SQL: the value is filler, not a document, and its
  // length is what sets the memtable's size. The append is only buffered until the sync of its
  // pending commit.
  void put(const std::string& table, int k, std::size_t value_bytes = 8) {
    auto w = engine(table).append_buffered(key(k), Hlc{++stamp, 0}, Bytes(value_bytes, 'x'));
    ASSERT_TRUE(w);
    ASSERT_TRUE(engine(table).pending(*w).sync());
  }
  // Keys in the order the scan yields them. A failed scan is recorded as a test failure and gives
  // an empty list.
  std::vector<Bytes> keys(const std::string& table) {
    auto all = engine(table).scan();
    EXPECT_TRUE(all);
    std::vector<Bytes> out;
    if (all) {
      for (auto& p : *all) out.push_back(p.key);
    }
    return out;
  }
  bool exists(const std::filesystem::path& p) { return fs->stat(p).has_value(); }
  // Collects the flush jobs and builds them with the lock "released".
  std::vector<std::pair<DutyJob<FlushJob>, std::expected<SsTableRef, StorageError>>> built() {
    std::vector<std::pair<DutyJob<FlushJob>, std::expected<SsTableRef, StorageError>>> out;
    for (auto& job : background_flush_jobs(*db)) {
      // Built before the job is moved into the result, since the build reads it. A failed build is
      // kept beside its job too, because finish_flush_job takes either outcome.
      auto table = Engine::build_flush(job.job);
      out.emplace_back(std::move(job), std::move(table));
    }
    return out;
  }
};

TEST(Duties, NoEnginesNoJobsAndNothingReleased) {
  Fixture fx;
  ASSERT_TRUE(fx.db->table_engines().empty());
  ASSERT_TRUE(fx.db->index_engines().empty());
  EXPECT_TRUE(background_flush_jobs(*fx.db).empty());
  EXPECT_TRUE(background_sweep_jobs(*fx.db).empty());
  EXPECT_TRUE(background_compact_jobs(*fx.db).empty());
  EXPECT_EQ(release_memory_under_pressure(*fx.db, true), 0u);
  EXPECT_EQ(release_memory_under_pressure(*fx.db, false), 0u);
  EXPECT_EQ(rewrap_stale_tails(*fx.db, 10), 0u);
  // Returns nothing to compare; the check is that it runs on a database without engines.
  archive_maintenance(*fx.db);
}

TEST(Duties, AJobIsFinishedOnlyAgainstTheEngineItCameFrom) {
  struct Case {
    std::string name;
    bool recreate;
  };
  for (const Case& c : {Case{"dropped", false}, Case{"recreated", true}}) {
    SCOPED_TRACE(c.name);
    // With a threshold of one byte a single put fills the memtable, so a flush job is due after
    // each write.
    Fixture fx(/*flush_threshold=*/1);
    fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
    fx.put("t", 1);  // a full memtable: frozen at once
    auto jobs = fx.built();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(jobs[0].second);
    // Copied now, because the job is moved into finish_flush_job and the path is needed afterwards
    // to see that the file is gone.
    const auto reserved = jobs[0].first.job.path;
    fx.sql("DROP TABLE t");
    if (c.recreate) {
      fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
      fx.put("t", 2);  // the new engine's first frozen memtable, numbered like the old one
    }
    auto [job, table] = std::move(jobs[0]);
    // A job whose engine is gone counts as success, not as an error: its table is discarded and
    // nothing is installed.
    EXPECT_TRUE(finish_flush_job(*fx.db, std::move(job), std::move(table)));
    EXPECT_FALSE(fx.exists(reserved));
    if (c.recreate) {
      // The two engines share a name and a memtable number, so only the incarnation tells them
      // apart. Had the old table been installed, L0 would hold it and key 1 of the dropped table
      // would be back.
      EXPECT_TRUE(fx.engine("t").l0().empty());
      EXPECT_EQ(fx.keys("t"), std::vector<Bytes>{key(2)});
      // The new engine's own memtable is still handed out and installs.
      auto again = fx.built();
      ASSERT_EQ(again.size(), 1u);
      auto [j2, t2] = std::move(again[0]);
      ASSERT_TRUE(finish_flush_job(*fx.db, std::move(j2), std::move(t2)));
      EXPECT_EQ(fx.engine("t").l0().size(), 1u);
      EXPECT_EQ(fx.keys("t"), std::vector<Bytes>{key(2)});
    } else {
      EXPECT_FALSE(fx.db->table_engines().contains("t"));
    }
  }
}

TEST(Duties, CompactionOfADroppedTableDropsItsOutput) {
  // Flushes at one byte and compacts from an L0 trigger of 2; the three tables flushed below
  // exceed it.
  Fixture fx(1, 2);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  for (int i = 0; i < 3; ++i) {
    fx.put("t", i);
    // Flushing after each put gives every row an L0 table of its own instead of one table with all
    // three.
    for (auto& [job, table] : fx.built()) ASSERT_TRUE(finish_flush_job(*fx.db, std::move(job), std::move(table)));
  }
  ASSERT_EQ(fx.engine("t").l0().size(), 3u);
  auto jobs = background_compact_jobs(*fx.db);
  ASSERT_EQ(jobs.size(), 1u);
  auto built = Engine::build_compact(jobs[0].job);
  ASSERT_TRUE(built);
  const auto reserved = jobs[0].job.output;
  fx.sql("DROP TABLE t");
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  EXPECT_TRUE(finish_compact_job(*fx.db, std::move(jobs[0]), std::move(built)));
  EXPECT_FALSE(fx.exists(reserved));
  // The new table has had no writes, so any table or key found here could only come from the old
  // engine's compaction.
  EXPECT_TRUE(fx.engine("t").level_tables().empty());
  EXPECT_TRUE(fx.keys("t").empty());
}

TEST(Duties, FailedBuildIsHandedOutAgainAndAFailedManifestOrphanIsRemovedLater) {
  Fixture fx(1);
  fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
  fx.put("t", 1);
  auto jobs = background_flush_jobs(*fx.db);
  ASSERT_EQ(jobs.size(), 1u);
  // Names the memtable behind the job; the same number on the next job shows that the failed build
  // did not lose it.
  const auto seq = jobs[0].job.wal_seq;
  ASSERT_TRUE(finish_flush_job(*fx.db, std::move(jobs[0]),
                               std::unexpected(StorageError::io_errno(5))));
  auto again = fx.built();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first.job.wal_seq, seq);

  // The MANIFEST cannot be renamed into place: the install fails and its table file stays.
  const auto orphan = again[0].first.job.path;
  // Sticky, so every rename of a matching path fails until clear_faults; the table file itself was
  // already built and is not affected.
  fx.fs->add_fault({.ops = op::kRename, .sticky = true, .path_contains = "MANIFEST"});
  auto [job, table] = std::move(again[0]);
  auto failed = finish_flush_job(*fx.db, std::move(job), std::move(table));
  fx.fs->clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Storage);
  EXPECT_TRUE(fx.exists(orphan));
  // The memtable is handed out once more; its install writes a MANIFEST without the orphan.
  auto last = fx.built();
  ASSERT_EQ(last.size(), 1u);
  // The retry reserves a new path, so it does not write over the file the failed install left
  // behind.
  EXPECT_NE(last[0].first.job.path, orphan);
  auto [j3, t3] = std::move(last[0]);
  ASSERT_TRUE(finish_flush_job(*fx.db, std::move(j3), std::move(t3)));
  EXPECT_FALSE(fx.exists(orphan));
  EXPECT_TRUE(fx.db->orphaned_flush_files.empty());
  EXPECT_EQ(fx.keys("t"), std::vector<Bytes>{key(1)});
}

TEST(Duties, OneBlockMigrationPerCallAndTablesFirst) {
  // Tables written in small blocks are due for migration to the configured size.
  Fixture fx(1 << 30, 100, 1024);
  fx.sql("CREATE TABLE a (PRIMARY KEY (id))");
  fx.sql("CREATE TABLE b (PRIMARY KEY (id))");
  fx.sql("CREATE INDEX ib ON b (v)");
  for (const std::string table : {"a", "b"}) {
    // 200 values of 64 bytes are 12800 bytes, many times the 1024-byte block size.
    for (int i = 0; i < 200; ++i) fx.put(table, i, 64);
    ASSERT_TRUE(fx.engine(table).flush());
  }
  using Collect = std::vector<DutyJob<CompactJob>> (*)(Database&);
  // Both collectors run on the same database. The second can get table a again only because the
  // failed finish before it gave the inputs back.
  for (Collect collect : {Collect{background_sweep_jobs}, Collect{background_compact_jobs}}) {
    auto jobs = collect(*fx.db);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs[0].is_index);
    EXPECT_EQ(jobs[0].name, "a");
    // Finishing a job whose build failed hands its inputs back and removes its output.
    const auto reserved = jobs[0].job.output;
    EXPECT_TRUE(finish_compact_job(*fx.db, std::move(jobs[0]),
                                   std::unexpected(StorageError::io_errno(5))));
    EXPECT_FALSE(fx.exists(reserved));
  }
  auto jobs = background_compact_jobs(*fx.db);
  ASSERT_EQ(jobs.size(), 1u);
  auto built = Engine::build_compact(jobs[0].job);
  ASSERT_TRUE(built);
  ASSERT_TRUE(finish_compact_job(*fx.db, std::move(jobs[0]), std::move(built)));
  EXPECT_EQ(fx.keys("a").size(), 200u);
  // The one flushed table was replaced by one table, not joined by a second, and all 200 rows
  // survived.
  EXPECT_EQ(fx.engine("a").l0().size() + fx.engine("a").levels().size(), 1u);
}

TEST(Duties, MemoryReliefFlushesMemtablesFromItsThreshold) {
  Fixture fx;
  fx.sql("CREATE TABLE probe (PRIMARY KEY (id))");
  fx.put("probe", 1, 1);
  // What one write of a 1-byte value charges beyond the value.
  const std::uint64_t charge = fx.engine("probe").memtable().size() - 1;
  fx.sql("DROP TABLE probe");
  struct Case {
    std::uint64_t bytes;
    bool severe;
    bool flushed;
  };
  // Each pair straddles one threshold by a single byte: 65535 stays and 65536 is flushed under
  // severe pressure, 4194303 stays and 4194304 is flushed under mild. The limits are therefore
  // inclusive.
  for (const Case& c : {Case{4194303, false, false}, Case{4194304, false, true},
                        Case{65535, true, false}, Case{65536, true, true}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.severe ? " severe" : " mild"));
    fx.sql("CREATE TABLE t (PRIMARY KEY (id))");
    fx.put("t", 1, c.bytes - charge);
    ASSERT_EQ(fx.engine("t").memtable().size(), c.bytes);
    const std::uint64_t released = release_memory_under_pressure(*fx.db, c.severe);
    EXPECT_EQ(fx.engine("t").memtable().size(), c.flushed ? 0u : c.bytes);
    EXPECT_EQ(fx.engine("t").l0().size(), c.flushed ? 1u : 0u);
    if (c.flushed) {
      EXPECT_GE(released, c.bytes);
    } else if (!c.severe) {
      EXPECT_LT(released, c.bytes);
    }
    // The next case creates t again and needs an empty memtable and no L0 tables to get its exact
    // sizes.
    fx.sql("DROP TABLE t");
  }
}

}  // namespace
}  // namespace kvoril_engine::exec::duties
