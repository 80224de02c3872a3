// RESTORE FROM: a round trip through BACKUP, the refusals and failed opens that keep the data in
// place, and the roll forward from the WAL archive to a point in time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/ops/backup.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_engine::exec {
namespace {

namespace fs = std::filesystem;
using testing::ScriptDriver;
using testing::run_ok;
using testing::one;

std::vector<std::pair<Bytes, Bytes>> scan_all(const Database& db, const std::string& name,
                                              bool index) {
  std::vector<std::pair<Bytes, Bytes>> out;
  const auto& engines = index ? db.index_engines() : db.table_engines();
  const auto it = engines.find(name);
  if (it == engines.end()) {
    ADD_FAILURE() << name << " is not open";
    return out;
  }
  const auto all = it->second->scan();
  EXPECT_TRUE(all);
  if (all) {
    for (const auto& item : *all) out.emplace_back(item.key, item.value);
  }
  return out;
}

std::vector<std::int64_t> ids(Database& db, const std::string& table) {
  std::vector<std::int64_t> out;
  auto rows = testing::visible_rows(db, table, nullptr);
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (rows) {
    for (const auto& [key, doc] : *rows) out.push_back(doc.get("id")->as_int());
  }
  return out;
}

// (time, value) of every sample the time-series store holds, in order.
std::vector<std::pair<std::int64_t, double>> samples(Database& db, const std::string& table) {
  std::vector<std::pair<std::int64_t, double>> out;
  auto store = ts_store(db, table);
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return out;
  auto series = (*store)->query({}, INT64_MIN, INT64_MAX);
  EXPECT_TRUE(series);
  if (!series) return out;
  for (const auto& [labels, got] : *series) {
    for (const auto& sample : got) out.emplace_back(sample.ts, sample.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Samples = std::vector<std::pair<std::int64_t, double>>;

std::string backup(ScriptDriver& d, const fs::path& target) {
  const auto out = d.exec("BACKUP TO '" + target.string() + "'");
  EXPECT_EQ(out.size(), 2u) << out[0];
  return target.string();
}

TEST(RestoreTest, RoundTripBringsBackEveryRowDefinitionAndCredential) {
  ScriptDriver d(testing::fresh_dir("restore_round") / "data", EngineOptions{});
  const std::string big(300, 'L');
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)
    CREATE INDEX t_v ON t (v)
    CREATE USER alice PASSWORD 'pw-1'
    CREATE TIMESERIES TABLE m (SERIES KEY (host))
  )sql");
  run_ok(d, "INSERT INTO t (id, v, body) VALUES (1, 'a', '" + big + "'), (2, 'b', 'c')\n");
  run_ok(d, "INSERT INTO m (host, ts, cpu) VALUES ('a', 5, 1.0)\n");
  const fs::path root = testing::fresh_dir("restore_round_backups");
  const std::string b = backup(d, root / "b");
  const auto rows = scan_all(*d.db(), "t", false);
  const auto blobs = scan_all(*d.db(), "__toast__t", false);
  const auto entries = scan_all(*d.db(), "t_v", true);
  const catalog::Catalog catalog = d.db()->catalog();
  ASSERT_EQ(samples(*d.db(), "m"), (Samples{{5, 1.0}}));

  // Everything after the backup is undone by the restore.
  run_ok(d, R"sql(
    INSERT INTO t (id, v) VALUES (3, 'z')
    DELETE FROM t WHERE id = 2
    DROP USER alice
    CREATE TABLE extra (PRIMARY KEY (id))
    INSERT INTO m (host, ts, cpu) VALUES ('b', 6, 2.0)
  )sql");
  const fs::path data = d.data_dir();
  EXPECT_EQ(one(d, "RESTORE FROM '" + b + "'"),
            "columns: restored_from, previous_data\n[\"" + b + "\",\"" +
                (data.parent_path() / "data.pre-restore").string() + "\"]");
  EXPECT_EQ(d.db()->catalog(), catalog);
  EXPECT_EQ(scan_all(*d.db(), "t", false), rows);
  EXPECT_EQ(scan_all(*d.db(), "__toast__t", false), blobs);
  EXPECT_EQ(scan_all(*d.db(), "t_v", true), entries);
  EXPECT_TRUE(d.db()->catalog().users.contains("alice"));
  EXPECT_FALSE(d.db()->catalog().tables.contains("extra"));
  EXPECT_EQ(samples(*d.db(), "m"), (Samples{{5, 1.0}}));
  EXPECT_EQ(one(d, "SELECT body FROM t WHERE id = 1"), "columns: body\n[\"" + big + "\"]");
  EXPECT_FALSE(fs::exists(data / kBackupManifest));

  // The restored database takes writes, and the data it replaced is kept whole beside it.
  run_ok(d, "INSERT INTO t (id, v) VALUES (4, 'w')\n");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 2, 4}));
  {
    auto previous =
        Database::open_with_options(data.parent_path() / "data.pre-restore", EngineOptions{});
    ASSERT_TRUE(previous) << previous.error().to_string();
    EXPECT_EQ(ids(**previous, "t"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE((*previous)->catalog().tables.contains("extra"));
    EXPECT_FALSE((*previous)->catalog().users.contains("alice"));
  }

  // A second restore finds the first sibling taken; a backup of restored data restores too.
  const std::string b2 = backup(d, root / "b2");
  EXPECT_TRUE(check_backup(b2));
  EXPECT_EQ(one(d, "RESTORE FROM '" + b2 + "'"),
            "columns: restored_from, previous_data\n[\"" + b2 + "\",\"" +
                (data.parent_path() / "data.pre-restore-1").string() + "\"]");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 2, 4}));
}

TEST(RestoreTest, RefusedOrUnopenableBackupsLeaveThePreviousDataServing) {
  ScriptDriver d(testing::fresh_dir("restore_refuse") / "data", EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1)\n");
  const fs::path root = testing::fresh_dir("restore_refuse_backups");
  const std::string good = backup(d, root / "good");
  run_ok(d, "INSERT INTO t (id) VALUES (2)\n");

  const fs::path bare = root / "bare";
  fs::create_directories(bare);
  // A journal that cannot be read fails the open of the restored copy.
  const fs::path unopenable = root / "unopenable";
  fs::copy(good, unopenable, fs::copy_options::recursive);
  fs::create_directories(unopenable / "txn.journal");

  struct Case {
    std::string statement;
    std::string error_start;
  } cases[] = {
      {"RESTORE FROM '" + bare.string() + "'",
       "error: unsupported: '" + bare.string() +
           "' does not look like a kvoril backup (no catalog.json)"},
      {"RESTORE FROM '" + good + "' TO TIMESTAMP '-5'",
       "error: unsupported: TO TIMESTAMP '-5': expected an ISO-8601 instant"},
      {"RESTORE FROM '" + unopenable.string() + "'",
       "error: unsupported: restored data failed to open (storage error: cannot replay the "
       "interrupted "
       "transaction commit in txn.journal"},
  };
  const fs::path data = d.data_dir();
  for (const auto& c : cases) {
    const std::string got = one(d, c.statement);
    EXPECT_EQ(got.rfind(c.error_start, 0), 0u) << got;
    EXPECT_FALSE(fs::exists(data.parent_path() / "data.pre-restore")) << c.statement;
    EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 2})) << c.statement;
  }
  EXPECT_NE(one(d, "RESTORE FROM '" + unopenable.string() + "'").find("previous data reinstated"),
            std::string::npos);
  // Still the live database: it writes, and it closes and opens as itself.
  run_ok(d, "INSERT INTO t (id) VALUES (3)\nclose\nopen\n");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 2, 3}));
}

// The running database keeps serving from its own engines when the restored copy fails to
// open, even when its directory could not be opened afresh either.
TEST(RestoreTest, AFailedRestoreLeavesTheRunningDatabaseAsItWas) {
  ScriptDriver d(testing::fresh_dir("restore_keep") / "data", EngineOptions{});
  run_ok(d,
         "open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE INDEX t_v ON t (v)\n"
         "INSERT INTO t (id, v) VALUES (1, 5)\n");
  const fs::path root = testing::fresh_dir("restore_keep_backups");
  const std::string good = backup(d, root / "good");
  run_ok(d, "INSERT INTO t (id, v) VALUES (2, 5)\n");
  const fs::path unopenable = root / "unopenable";
  fs::copy(good, unopenable, fs::copy_options::recursive);
  fs::create_directories(unopenable / "txn.journal");
  // The running data would not open again now either.
  fs::create_directories(d.data_dir() / "txn.journal");
  const std::string got = one(d, "RESTORE FROM '" + unopenable.string() + "'");
  EXPECT_NE(got.find("previous data reinstated"), std::string::npos) << got;
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 2}));
  run_ok(d, "INSERT INTO t (id, v) VALUES (3, 5)\n");
  EXPECT_EQ(one(d, "SELECT id FROM t WHERE v = 5"), "columns: id\n[1]\n[2]\n[3]");
  fs::remove_all(d.data_dir() / "txn.journal");
  run_ok(d, "close\nopen\n");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(RestoreTest, FlushJobsTakenBeforeARestoreAreStoppedAndWriteNothing) {
  EngineOptions options;
  options.flush_threshold_bytes = 64;
  ScriptDriver d(testing::fresh_dir("restore_jobs") / "data", options);
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1)\n");
  const std::string b = backup(d, testing::fresh_dir("restore_jobs_b") / "b");
  run_ok(d, "INSERT INTO t (id, pad) VALUES (2, 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx')\n");
  auto jobs = duties::background_flush_jobs(*d.db());
  ASSERT_FALSE(jobs.empty());
  ASSERT_EQ(d.exec("RESTORE FROM '" + b + "'").size(), 2u);
  // Taken before the restore, built after it: refused, so that no file of the old memtable lands
  // in the restored directory, and finished without touching any file there.
  for (auto& job : jobs) {
    const fs::path path = job.job.path;
    auto built = duties::build_flush_job(job);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().to_string().find("replaced by RESTORE"), std::string::npos);
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(duties::finish_flush_job(*d.db(), std::move(job), std::move(built)));
  }
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1}));
  run_ok(d, "close\nopen\n");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1}));
  // Jobs taken after the restore build and install as usual.
  run_ok(d, "INSERT INTO t (id, pad) VALUES (3, 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx')\n");
  for (auto& job : duties::background_flush_jobs(*d.db())) {
    auto built = duties::build_flush_job(job);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_TRUE(duties::finish_flush_job(*d.db(), std::move(job), std::move(built)));
  }
  run_ok(d, "close\nopen\n");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1, 3}));
}

// A RESTORE waits for a job being built: the directory is replaced only once the build ended.
TEST(RestoreTest, StoppingJobsWaitsForABuildUnderWay) {
  auto gate = std::make_shared<JobGate>();
  auto building = gate->issue();
  auto waiting = gate->issue();
  ASSERT_TRUE(building->begin());
  std::atomic<bool> stopped{false};
  std::thread stopper = base::spawn("restore-stop", [&] {
    gate->stop_all();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  building->end();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(building->replaced());
  EXPECT_FALSE(waiting->begin());  // stopped before it began
  auto fresh = gate->issue();
  EXPECT_TRUE(fresh->begin());
  EXPECT_FALSE(fresh->replaced());
  fresh->end();
}

// Writes a row with a stamp of the test's choosing, as a replica write would.
void put_at(Database& db, std::int64_t id, Hlc stamp) {
  Document doc;
  doc.insert("id", Value::from_int(id));
  ASSERT_TRUE(apply_put(db, "t", testing::pk_key({Value::from_int(id)}),
                        Value::encode_document(doc), stamp));
}

TEST(PointInTimeTest, ReplaysTheArchiveUpToTheTargetMillisecond) {
  const fs::path root = testing::fresh_dir("restore_pitr");
  EngineOptions options;
  options.wal_archive_dir = root / "archive";
  options.wal_archive_max_lag_secs = 0;
  ScriptDriver d(root / "data", options);
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1)\n");
  // A table whose log deletion waits on its maintenance watermark.
  set_applied_watermark(*d.db(), "t", Hlc{1, 0});
  ASSERT_TRUE(persist_applied_watermarks(*d.db()));
  const std::string b = backup(d, root / "b");
  run_ok(d, "INSERT INTO t (id) VALUES (2)\nDELETE FROM t WHERE id = 1\n");
  // Past anything the wall clock has stamped so far.
  const std::uint64_t at = kvoril_storage::now_wall_ms() + 60'000;
  put_at(*d.db(), 3, Hlc{at, 7});
  put_at(*d.db(), 4, Hlc{at + 1, 0});
  // Closes the log segment, which puts it into the archive once the watermark covers it.
  set_applied_watermark(*d.db(), "t", Hlc{at + 1, 0});
  ASSERT_TRUE((*d.db()->table_engine_mut("t"))->flush());
  const std::string target = std::to_string(at);

  // Records 2, the delete of 1, and 3 at the target millisecond; 1 itself is in the backup and
  // 4 is a millisecond late.
  const auto out = d.exec("RESTORE FROM '" + b + "' TO TIMESTAMP '" + target + "'");
  ASSERT_EQ(out.size(), 2u) << out[0];
  EXPECT_EQ(out[0], "columns: restored_from, previous_data, replayed_to, segments, records");
  EXPECT_TRUE(out[1].ends_with(",1,3]")) << out[1];
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{2, 3}));
  // The replayed records had their full upkeep: the watermark covers them, in the engine too, and
  // survives a reopen.
  EXPECT_EQ(d.db()->applied_watermarks().at("t"), (Hlc{at, 7}));
  EXPECT_EQ(d.db()->table_engines().at("t")->applied_watermark(), (Hlc{at, 7}));
  run_ok(d, "close\nopen\n");
  EXPECT_EQ(d.db()->applied_watermarks().at("t"), (Hlc{at, 7}));

  // A target before the first write after the backup gives the backup's rows.
  const auto early = d.exec("RESTORE FROM '" + b + "' TO TIMESTAMP '1000'");
  ASSERT_EQ(early.size(), 2u) << early[0];
  EXPECT_TRUE(early[1].ends_with(",0,0]")) << early[1];
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1}));

  // DDL after the backup inside the window cannot be replayed; the backup stays restored.
  run_ok(d, "CREATE TABLE u (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (9)\n");
  const std::string crossed = one(d, "RESTORE FROM '" + b + "' TO TIMESTAMP '" + target + "'");
  EXPECT_EQ(crossed.rfind("error: unsupported: RESTORE ... TO TIMESTAMP crosses a schema change "
                          "(t:u) — the WAL archive holds row mutations only",
                          0),
            0u)
      << crossed;
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1}));
}

TEST(PointInTimeTest, ManySchemaChangesAreListedFirstEightInOrder) {
  const fs::path root = testing::fresh_dir("restore_pitr_ddl");
  EngineOptions options;
  options.wal_archive_dir = root / "archive";
  ScriptDriver d(root / "data", options);
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  const std::string b = backup(d, root / "b");
  for (const char* name : {"k", "c", "j", "a", "i", "b", "h", "d", "g", "e"}) {
    run_ok(d, std::string("CREATE TABLE ") + name + " (PRIMARY KEY (id))\n");
  }
  const std::string got = one(d, "RESTORE FROM '" + b + "' TO TIMESTAMP '" +
                                     std::to_string(kvoril_storage::now_wall_ms() + 1000) + "'");
  EXPECT_EQ(got.rfind("error: unsupported: RESTORE ... TO TIMESTAMP crosses a schema change (t:a, "
                      "t:b, t:c, t:d, t:e, t:g, t:h, t:i) — ",
                      0),
            0u)
      << got;
  // A target before every one of them crosses none.
  const auto early = d.exec("RESTORE FROM '" + b + "' TO TIMESTAMP '1000'");
  EXPECT_EQ(early.size(), 2u) << early[0];
}

TEST(PointInTimeTest, DamagedSegmentStopsTheReplayNamingIt) {
  const fs::path root = testing::fresh_dir("restore_pitr_damaged");
  EngineOptions options;
  options.wal_archive_dir = root / "archive";
  ScriptDriver d(root / "data", options);
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1)\n");
  const std::string b = backup(d, root / "b");
  run_ok(d, "INSERT INTO t (id, pad) VALUES (2, 'xxxxxxxxxxxxxxxxxxxxxxxx')\n");
  ASSERT_TRUE((*d.db()->table_engine_mut("t"))->flush());
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(root / "archive" / "tables" / "t")) {
    if (e.path().extension() == ".wal") segments.push_back(e.path());
  }
  ASSERT_EQ(segments.size(), 1u);
  {
    // The last byte of the last record, flipped (a fixed value may already be there): its
    // checksum no longer matches.
    std::fstream f(segments[0], std::ios::in | std::ios::out | std::ios::binary);
    const auto last = static_cast<std::streamoff>(fs::file_size(segments[0]) - 1);
    f.seekg(last);
    const char was = static_cast<char>(f.get());
    f.seekp(last);
    f.put(static_cast<char>(~was));
  }
  const std::string got = one(d, "RESTORE FROM '" + b + "' TO TIMESTAMP '" +
                                     std::to_string(kvoril_storage::now_wall_ms() + 1000) + "'");
  EXPECT_EQ(got.rfind("error: unsupported: replaying " + segments[0].string() + ": ", 0), 0u)
      << got;
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1}));
}

TEST(PointInTimeTest, TimeSeriesSamplesReplayFromTheirOwnArchive) {
  const fs::path root = testing::fresh_dir("restore_pitr_ts");
  EngineOptions options;
  options.wal_archive_dir = root / "archive";
  ScriptDriver d(root / "data", options);
  run_ok(d, R"sql(
    open
    CREATE TIMESERIES TABLE m (SERIES KEY (host))
    INSERT INTO m (host, ts, cpu) VALUES ('a', 5, 1.0)
  )sql");
  const std::string b = backup(d, root / "b");
  run_ok(d, "INSERT INTO m (host, ts, cpu) VALUES ('b', 6, 2.0)\n");
  ASSERT_TRUE(ts_flush(*d.db(), "m"));
  ASSERT_EQ(samples(*d.db(), "m"), (Samples{{5, 1.0}, {6, 2.0}}));
  const auto out = d.exec("RESTORE FROM '" + b + "' TO TIMESTAMP '" +
                          std::to_string(kvoril_storage::now_wall_ms() + 1000) + "'");
  ASSERT_EQ(out.size(), 2u) << out[0];
  EXPECT_EQ(samples(*d.db(), "m"), (Samples{{5, 1.0}, {6, 2.0}}));
  // Logged before any sample: the backup's own sample alone.
  ASSERT_EQ(d.exec("RESTORE FROM '" + b + "' TO TIMESTAMP '1000'").size(), 2u);
  EXPECT_EQ(samples(*d.db(), "m"), (Samples{{5, 1.0}}));
}

TEST(PointInTimeTest, WithoutAnArchiveTheBackupStateStays) {
  ScriptDriver d(testing::fresh_dir("restore_pitr_none") / "data", EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id) VALUES (1)\n");
  const std::string b = backup(d, testing::fresh_dir("restore_pitr_none_b") / "b");
  run_ok(d, "INSERT INTO t (id) VALUES (2)\n");
  EXPECT_EQ(one(d, "RESTORE FROM '" + b + "' TO TIMESTAMP '2026-08-19T14:06:00Z'"),
            "error: unsupported: RESTORE ... TO TIMESTAMP needs storage.wal_archive_dir — without "
            "an archive there is nothing to replay onto the backup");
  EXPECT_EQ(ids(*d.db(), "t"), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(fs::exists(d.data_dir().parent_path() / "data.pre-restore"));
}

}  // namespace
}  // namespace kvoril_engine::exec
