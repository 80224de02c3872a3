// Replica row apply paths and their deferred index upkeep: refusal of corrupt rows, row-only
// writes plus tasks giving the same entries as immediate upkeep, the applied watermarks and
// their file, and the re-application at open of versions a stop left unmaintained.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/index_test_util.h"
#include "kvoril_engine/exec/write/owed.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_storage/compaction.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;
using testing::ScriptDriver;
namespace fs = std::filesystem;

using testing::entries;
using testing::expected;
using testing::pk;
using testing::row_of;

void setup(ScriptDriver& driver) {
  for (const auto& fault : driver.run(R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE INDEX ix ON t (v)
    CREATE TABLE p (PRIMARY KEY (id))
  )")) {
    ADD_FAILURE() << fault;
  }
}

TEST(ApplyPaths, CorruptRowRefusedOnIndexedTableAndStoredOnPlainOne) {
  ScriptDriver driver(testing::fresh_dir("apply_corrupt"), EngineOptions{});
  setup(driver);
  Database& db = *driver.db();
  Bytes bytes = row_of(1, 5);
  bytes.push_back(0);
  struct Case {
    std::string_view table;
    bool stored;
  };
  for (const Case& c : {Case{"t", false}, Case{"p", true}}) {
    for (int buffered = 0; buffered < 2; ++buffered) {
      SCOPED_TRACE(std::string(c.table) + (buffered ? " buffered" : " full"));
      EResult<void> r;
      if (buffered) {
        auto b = apply_put_buffered(db, c.table, pk(1), bytes, Hlc{100, 0});
        if (b) {
          ASSERT_TRUE(b->sync());
        } else {
          r = std::unexpected(std::move(b.error()));
        }
      } else {
        r = apply_put(db, c.table, pk(1), bytes, Hlc{100, 0});
      }
      if (c.stored) {
        ASSERT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "constraint violation: corrupt replicated row: trailing bytes after value");
      }
      auto got = db.table_engines().at(std::string(c.table))->get(pk(1));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->has_value(), c.stored);
    }
  }
  // A value that is not a document.
  auto r = apply_put(db, "t", pk(2), Value::from_int(3).encode(), Hlc{101, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "constraint violation: replicated row is not a document");
  EXPECT_TRUE(entries(db, "ix").empty());
}

TEST(ApplyPaths, ReceivedStampIsKeptAndLocalClockMovesPastIt) {
  ScriptDriver driver(testing::fresh_dir("apply_stamp"), EngineOptions{});
  setup(driver);
  Database& db = *driver.db();
  const Hlc far{(std::uint64_t{1} << 50), 7};
  ASSERT_TRUE(apply_put(db, "p", pk(1), row_of(1, 1), far));
  auto v = db.table_engines().at("p")->get_versioned(pk(1));
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->stamp, far);
  EXPECT_GT(db.table_engines().at("p")->clock().now(), far);
}

TEST(ApplyPaths, RowOnlyTasksMatchImmediateUpkeep) {
  ScriptDriver driver(testing::fresh_dir("apply_model"), EngineOptions{});
  for (const auto& fault : driver.run(R"(
    open
    CREATE TABLE a (PRIMARY KEY (id))
    CREATE INDEX ia ON a (v)
    CREATE TABLE b (PRIMARY KEY (id))
    CREATE INDEX ib ON b (v)
  )")) {
    ADD_FAILURE() << fault;
  }
  Database& db = *driver.db();
  std::mt19937 rng(4711);
  std::uint64_t wall = 1000;
  for (int round = 0; round < 30; ++round) {
    std::vector<Database::BatchRow> rows;
    for (int i = 0; i < 6; ++i) {
      const auto id = static_cast<std::int64_t>(rng() % 8);
      const bool put = rng() % 4 != 0;
      rows.push_back({pk(id), put ? row_of(id, static_cast<std::int64_t>(rng() % 3)) : Bytes{},
                      Hlc{++wall, 0}, put});
    }
    // a: row-only batch, tasks applied later; b: immediate upkeep of the same rows.
    auto applied = apply_batch_row_only(db, "a", rows);
    ASSERT_TRUE(applied);
    ASSERT_TRUE(applied->first);
    ASSERT_TRUE(applied->first->sync());
    EXPECT_EQ(applied->second.size(), rows.size());
    for (const auto& r : rows) {
      ASSERT_TRUE(r.put ? apply_put(db, "b", r.key, r.row, r.hlc)
                        : apply_delete(db, "b", r.key, r.hlc));
    }
    auto pass = apply_maintenance_pass(db, std::move(applied->second));
    EXPECT_TRUE(pass.retry.empty());
    EXPECT_TRUE(pass.failures.empty());
    EXPECT_EQ(db.applied_watermarks().at("a"), Hlc(wall, 0));
  }
  const auto rows_a = testing::visible_rows(db, "a", nullptr);
  const auto rows_b = testing::visible_rows(db, "b", nullptr);
  ASSERT_TRUE(rows_a && rows_b);
  EXPECT_EQ(*rows_a, *rows_b);
  EXPECT_EQ(entries(db, "ia"), entries(db, "ib"));
  EXPECT_EQ(entries(db, "ia"), expected(db, "a"));
}

TEST(ApplyPaths, EmptyBatchesAndBatchErrors) {
  ScriptDriver driver(testing::fresh_dir("apply_batch"), EngineOptions{});
  setup(driver);
  Database& db = *driver.db();
  auto none = apply_batch_row_only(db, "t", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first);
  EXPECT_TRUE(none->second.empty());
  auto none2 = apply_batch_buffered(db, "t", {});
  ASSERT_TRUE(none2);
  EXPECT_FALSE(*none2);
  // The second row is corrupt: the first stays written, the third is not applied.
  Bytes bad = row_of(2, 2);
  bad.push_back(1);
  std::vector<Database::BatchRow> rows{{pk(1), row_of(1, 1), Hlc{10, 0}, true},
                                       {pk(2), bad, Hlc{11, 0}, true},
                                       {pk(3), row_of(3, 3), Hlc{12, 0}, true}};
  auto r = apply_batch_buffered(db, "t", rows);
  ASSERT_FALSE(r);
  auto& e = *db.table_engines().at("t");
  EXPECT_TRUE(e.get(pk(1)).value().has_value());
  EXPECT_FALSE(e.get(pk(2)).value().has_value());
  EXPECT_FALSE(e.get(pk(3)).value().has_value());
  // Unknown table: nothing written, no task.
  auto missing = apply_batch_row_only(db, "nope", rows);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::TableNotFound);
  // A delete of a key never stored on an indexed table hands back a task with neither row.
  auto del = apply_delete_row_only(db, "t", pk(9), Hlc{13, 0});
  ASSERT_TRUE(del);
  ASSERT_TRUE(del->second);
  EXPECT_FALSE(del->second->old_row);
  EXPECT_FALSE(del->second->new_row);
  // No task for a table without derived structures.
  auto plain = apply_put_row_only(db, "p", pk(1), row_of(1, 1), Hlc{14, 0});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->second);
}

TEST(ApplyPaths, LateReplicaWriteBehindANewerVersionOwesNoUpkeep) {
  for (const bool row_only : {true, false}) {
    SCOPED_TRACE(row_only ? "row-only" : "full");
    ScriptDriver driver(testing::fresh_dir(row_only ? "apply_late_ro" : "apply_late_full"),
                        EngineOptions{});
    setup(driver);
    Database& db = *driver.db();
    ASSERT_TRUE(apply_put(db, "t", pk(1), row_of(1, 1), Hlc{200, 0}));
    // Stored, but the version at 200 stays the one every read sees.
    if (row_only) {
      auto late_put = apply_put_row_only(db, "t", pk(1), row_of(1, 2), Hlc{100, 0});
      ASSERT_TRUE(late_put);
      EXPECT_FALSE(late_put->second);
      auto late_del = apply_delete_row_only(db, "t", pk(1), Hlc{150, 0});
      ASSERT_TRUE(late_del);
      EXPECT_FALSE(late_del->second);
    } else {
      ASSERT_TRUE(apply_put(db, "t", pk(1), row_of(1, 2), Hlc{100, 0}));
      ASSERT_TRUE(apply_delete(db, "t", pk(1), Hlc{150, 0}));
    }
    EXPECT_EQ(entries(db, "ix"), expected(db, "t"));
    EXPECT_EQ(entries(db, "ix"), (std::set<Bytes>{index_entry_key({Value::from_int(1)}, pk(1))}));
  }
}

TEST(ApplyPaths, RowOnlyWriteTheWatermarkAlreadyCoversIsOwedOnDiskThenQueued) {
  ScriptDriver driver(testing::fresh_dir("apply_below_mark"), EngineOptions{});
  setup(driver);
  Database& db = *driver.db();
  set_applied_watermark(db, "t", Hlc{100, 0});
  const auto owed = [&] {
    auto on_disk = owed_on_disk(db);
    EXPECT_TRUE(on_disk);
    return on_disk ? *on_disk : std::vector<OwedKey>{};
  };
  // Recovery only redoes versions above the watermark: the upkeep is recorded as owed first.
  auto put = apply_put_row_only(db, "t", pk(1), row_of(1, 4), Hlc{50, 0});
  ASSERT_TRUE(put && put->second);
  EXPECT_TRUE(entries(db, "ix").empty());
  EXPECT_EQ(owed(), (std::vector<OwedKey>{{"t", pk(1), {50, 0}}}));
  ASSERT_TRUE(apply_maintenance_pass(db, {std::move(*put->second)}).failures.empty());
  EXPECT_EQ(entries(db, "ix"), (std::set<Bytes>{index_entry_key({Value::from_int(4)}, pk(1))}));
  EXPECT_EQ(owed(), std::vector<OwedKey>{});  // its upkeep ran and nothing holds it uncommitted
  auto del = apply_delete_row_only(db, "t", pk(1), Hlc{60, 0});
  ASSERT_TRUE(del && del->second);
  ASSERT_TRUE(apply_maintenance_pass(db, {std::move(*del->second)}).failures.empty());
  EXPECT_TRUE(entries(db, "ix").empty());
  // Above the watermark the task is handed back as usual, owing nothing on disk.
  auto above = apply_put_row_only(db, "t", pk(2), row_of(2, 5), Hlc{101, 0});
  ASSERT_TRUE(above && above->second);
  EXPECT_EQ(owed(), std::vector<OwedKey>{});
}

// A late write's record reaches the log file when appended, and a killed process leaves it
// there: when its upkeep could not be owed on disk, none of it may have been written.
TEST(ApplyPaths, LateWriteThatCannotBeOwedLeavesNothingAKillKeeps) {
  namespace op = kvoril_storage::posfile::op;
  for (const auto& [put, failing] : {std::pair{true, op::kWrite}, std::pair{false, op::kWrite},
                                     std::pair{true, op::kSyncData}}) {
    SCOPED_TRACE(put ? "put" : "delete");
    SCOPED_TRACE(failing == op::kWrite ? "write fails" : "flush fails");
    auto fsys = std::make_shared<kvoril_storage::posfile::FaultFs>();
    // A kill, not a power loss: every byte written survives.
    fsys->set_crash_model({.fate = kvoril_storage::posfile::CrashModel::Fate::kKeep});
    EngineOptions options;
    options.fs = fsys;
    ScriptDriver driver("/data", options);
    setup(driver);
    {
      Database& db = *driver.db();
      ASSERT_TRUE(apply_put(db, "t", pk(2), row_of(2, 3), Hlc{40, 0}));
      set_applied_watermark(db, "t", Hlc{100, 0});
      ASSERT_TRUE(persist_applied_watermarks(db));
      fsys->add_fault({.ops = failing, .path_contains = "applier.owed"});
      auto late = put ? apply_put_row_only(db, "t", pk(1), row_of(1, 4), Hlc{50, 0})
                      : apply_delete_row_only(db, "t", pk(2), Hlc{60, 0});
      ASSERT_FALSE(late);
      fsys->clear_faults();
    }
    fsys->crash();
    driver.exec("close");
    ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"});
    Database& db = *driver.db();
    EXPECT_EQ(entries(db, "ix"), expected(db, "t"));
    EXPECT_EQ(entries(db, "ix"), (std::set<Bytes>{index_entry_key({Value::from_int(3)}, pk(2))}));
  }
}

// Late rows held owed at once (a long hint replay before the vector checkpoint) cost an append
// each, not a rewrite of every entry held; the journal folds into the base file only once
// repeated entries make it outgrow what is owed, and what is on disk is always what is owed.
// Lines a crash or a failed write spoilt cost only themselves.
TEST(ApplyPaths, OwedEntriesAppendFoldAndSurviveSpoiltLines) {
  auto fsys = std::make_shared<kvoril_storage::posfile::FaultFs>();
  EngineOptions options;
  options.fs = fsys;
  ScriptDriver driver("/data", options);
  setup(driver);
  Database& db = *driver.db();
  const fs::path base = db.data_dir() / "applier.owed";
  const fs::path journal = db.data_dir() / "applier.owed.log";
  const auto sorted_on_disk = [&] {
    auto on_disk = owed_on_disk(db);
    EXPECT_TRUE(on_disk);
    if (!on_disk) return std::vector<OwedKey>{};
    std::ranges::sort(*on_disk);
    on_disk->erase(std::unique(on_disk->begin(), on_disk->end()), on_disk->end());
    return *on_disk;
  };
  std::vector<OwedKey> want;
  for (std::uint32_t i = 0; i < 2'000; ++i) {
    ASSERT_TRUE(record_owed(db, MaintTask{"t", pk(i), std::nullopt, std::nullopt, Hlc{7, i}}));
    want.emplace_back("t", pk(i), Hlc{7, i});
  }
  EXPECT_FALSE(fsys->stat(base)) << "an append rewrote the base file";
  std::ranges::sort(want);
  EXPECT_EQ(sorted_on_disk(), want);

  // One row owed again and again (replayed hints of one key) grows only the journal, until the
  // fold bounds it.
  std::uint64_t largest = 0;
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_TRUE(record_owed(db, MaintTask{"t", pk(0), std::nullopt, std::nullopt, Hlc{7, 0}}));
    if (auto st = fsys->stat(journal)) largest = std::max(largest, st->size);
  }
  EXPECT_TRUE(fsys->stat(base)) << "never folded";
  EXPECT_LE(largest, std::max<std::uint64_t>(64u << 10, 256u * want.size()) + 64);
  EXPECT_EQ(sorted_on_disk(), want);

  // A torn tail after a spoilt line: the next append starts a line of its own.
  ASSERT_TRUE(persist_owed(db));
  auto file = fsys->open(journal, kvoril_storage::posfile::OpenOptions::create_truncate(0600));
  ASSERT_TRUE(file);
  const std::string junk = "[\"t\",\"zz\",1,0]\n[\"t\",\"0a";
  ASSERT_TRUE(kvoril_storage::posfile::write_all_at(
      **file, std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), 0));
  ASSERT_TRUE(record_owed(db, MaintTask{"u", {0x0b}, std::nullopt, std::nullopt, Hlc{9, 1}}));
  want.emplace_back("u", Bytes{0x0b}, Hlc{9, 1});
  std::ranges::sort(want);
  EXPECT_EQ(sorted_on_disk(), want);
}

TEST(ApplyPaths, OwedTextRoundTripsAndRefusesAnythingElse) {
  const std::vector<OwedKey> two = {{"t", {0x0a, 0xff}, {100, 0}}, {"u", {}, {5, UINT32_MAX}}};
  EXPECT_EQ(encode_owed(two), "[[\"t\",\"0aff\",100,0],[\"u\",\"\",5,4294967295]]");
  EXPECT_EQ(decode_owed(encode_owed(two)), two);
  EXPECT_EQ(decode_owed("[]"), std::vector<OwedKey>{});
  for (const char* bad : {"", "{}", "[[\"t\",\"0g\",1,0]]", "[[\"t\",\"0\",1,0]]",
                          "[[\"t\",\"0a\",1,4294967296]]", "[[\"t\",\"0a\",1]]",
                          "[[\"t\",\"0a\",-1,0]]"}) {
    EXPECT_FALSE(decode_owed(bad)) << bad;
  }
}

TEST(ApplyPaths, TakeSessionTxnEmptiesAStaleSlot) {
  ScriptDriver driver(testing::fresh_dir("apply_take"), EngineOptions{});
  setup(driver);
  std::optional<TxnBuffer> slot = TxnBuffer{};
  driver.db()->take_session_txn(slot);
  EXPECT_FALSE(slot);
}

// Records every change event, which the deferred upkeep emits once per task.
struct Recorder : StreamLayer {
  std::vector<std::tuple<std::optional<std::int64_t>, std::int64_t, Hlc>> changes;
  std::expected<void, EngineError> emit_change(Database&, std::string_view,
                                               const std::optional<Document>& old,
                                               const Document& doc, const KeyBytes&,
                                               Hlc h) override {
    std::optional<std::int64_t> o;
    if (old) o = old->get("v")->as_int();
    changes.emplace_back(o, doc.get("v")->as_int(), h);
    return {};
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DeferredMaintenance, RecoveryReappliesVersionsPastTheWatermark) {
  using Change = std::tuple<std::optional<std::int64_t>, std::int64_t, Hlc>;
  struct Case {
    std::string name;
    std::optional<std::string> file;  // applier.watermarks before the reopen
    std::vector<Change> want;
    std::optional<Hlc> mark;  // none: the table is left without an entry
  };
  const std::vector<Case> cases{
      {"past_100", R"([["t",100,0]])",
       {{100, 120, Hlc{120, 0}}, {120, 130, Hlc{130, 0}}}, Hlc{130, 0}},
      // No entry: redone from the start of what the log replayed.
      {"no_entry", "[]",
       {{std::nullopt, 90, Hlc{90, 0}}, {90, 100, Hlc{100, 0}}, {100, 120, Hlc{120, 0}},
        {120, 130, Hlc{130, 0}}},
       std::nullopt},
      {"malformed", R"([["t",100,4294967296]])",
       {{std::nullopt, 90, Hlc{90, 0}}, {90, 100, Hlc{100, 0}}, {100, 120, Hlc{120, 0}},
        {120, 130, Hlc{130, 0}}},
       std::nullopt},
      {"all_done", R"([["t",130,0]])", {}, Hlc{130, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::fresh_dir("recover_" + c.name);
    {
      ScriptDriver driver(dir, EngineOptions{});
      setup(driver);
      for (std::uint64_t s : {90, 100, 120, 130}) {
        auto r = apply_put_row_only(*driver.db(), "t", pk(1),
                                    row_of(1, static_cast<std::int64_t>(s)), Hlc{s, 0});
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->first.sync());
      }
    }
    if (c.file) std::ofstream(dir / "applier.watermarks", std::ios::binary) << *c.file;
    auto rec = std::make_shared<Recorder>();
    FeatureLayers layers;
    layers.streams = rec;
    auto db = Database::open_with_options(dir, EngineOptions{}, layers);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(rec->changes, c.want);
    const auto& marks = (*db)->applied_watermarks();
    const auto* engine = (*db)->table_engines().at("t").get();
    if (c.mark) {
      EXPECT_EQ(marks.at("t"), *c.mark);
      EXPECT_EQ(engine->applied_watermark(), c.mark);
      EXPECT_EQ(read_text(dir / "applier.watermarks"),
                "[[\"t\"," + std::to_string(c.mark->physical) + ",0]]");
    } else {
      EXPECT_FALSE(marks.contains("t"));
      EXPECT_FALSE(engine->applied_watermark());
      EXPECT_EQ(read_text(dir / "applier.watermarks"), "[]");
    }
    if (!c.want.empty()) {
      EXPECT_EQ(entries(**db, "ix"),
                std::set<Bytes>{index_entry_key({Value::from_int(130)}, pk(1))});
    }
  }
}

// A table rename cut short by a kill, at each of its steps: the open that completes it moves the
// table's applied watermark and its owed upkeep to the new name, so the late row whose upkeep was
// owed gets its index entry, and the new name starts at the old one's watermark.
TEST(DeferredMaintenance, RenameCompletedAtOpenMovesWatermarkAndOwedUpkeep) {
  enum Step { kJournalOnly, kTableMoved, kCatalogSaved };
  for (Step step : {kJournalOnly, kTableMoved, kCatalogSaved}) {
    SCOPED_TRACE(step);
    const fs::path dir = testing::fresh_dir("rename_resume_maint");
    Hlc rename_stamp{1, 0};
    {
      ScriptDriver driver(dir, EngineOptions{});
      setup(driver);
      Database& db = *driver.db();
      ASSERT_TRUE(apply_put(db, "t", pk(2), row_of(2, 3), Hlc{40, 0}));
      set_applied_watermark(db, "t", Hlc{100, 0});
      ASSERT_TRUE(persist_applied_watermarks(db));
      // Late, so owed on disk; killed before its task ran.
      auto late = apply_put_row_only(db, "t", pk(1), row_of(1, 4), Hlc{50, 0});
      ASSERT_TRUE(late && late->first.sync() && late->second);
      ASSERT_TRUE((*db.table_engine_mut("t"))->flush());
      if (step == kCatalogSaved) {
        ASSERT_EQ(driver.exec("ALTER TABLE t RENAME TO n"), std::vector<std::string>{"ok"});
        const auto& v = db.catalog().schema_versions.at("t:t");
        rename_stamp = Hlc{v.physical, v.logical};
      }
    }
    // What the disk holds when the kill came before the maintenance files moved.
    std::ofstream(dir / "applier.watermarks", std::ios::binary) << R"([["t",100,0]])";
    std::ofstream(dir / "applier.owed", std::ios::binary) << encode_owed({{"t", pk(1), {50, 0}}});
    std::ofstream(dir / "rename.journal", std::ios::binary) << nlohmann::json{
        {"from", "t"},
        {"to", "n"},
        {"physical", rename_stamp.physical},
        {"logical", rename_stamp.logical}}.dump();
    if (step == kTableMoved) fs::rename(dir / "tables/t", dir / "tables/n");
    auto db = Database::open_with_options(dir, EngineOptions{});
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_FALSE(fs::exists(dir / "rename.journal"));
    EXPECT_EQ((*db)->applied_watermarks(), (std::map<std::string, Hlc>{{"n", Hlc{100, 0}}}));
    EXPECT_EQ((*db)->table_engines().at("n")->applied_watermark(), (Hlc{100, 0}));
    EXPECT_EQ(read_text(dir / "applier.watermarks"), R"([["n",100,0]])");
    EXPECT_EQ(read_text(dir / "applier.owed"), "[]");  // re-derived, then emptied
    EXPECT_EQ(entries(**db, "ix"), expected(**db, "n"));
    EXPECT_EQ(entries(**db, "ix"), (std::set<Bytes>{index_entry_key({Value::from_int(4)}, pk(1)),
                                                    index_entry_key({Value::from_int(3)}, pk(2))}));
  }
}

// A journal left behind by a rename that completed: a table created since under the old name
// keeps its own watermark.
TEST(DeferredMaintenance, StaleRenameJournalLeavesANewTablesWatermark) {
  const fs::path dir = testing::fresh_dir("rename_stale_maint");
  {
    ScriptDriver driver(dir, EngineOptions{});
    setup(driver);
    for (const char* sql : {"ALTER TABLE t RENAME TO n", "CREATE TABLE t (PRIMARY KEY (id))"}) {
      ASSERT_EQ(driver.exec(sql), std::vector<std::string>{"ok"}) << sql;
    }
    Database& db = *driver.db();
    set_applied_watermark(db, "n", Hlc{30, 0});
    set_applied_watermark(db, "t", Hlc{70, 0});
    ASSERT_TRUE(persist_applied_watermarks(db));
  }
  std::ofstream(dir / "rename.journal", std::ios::binary)
      << R"({"from":"t","logical":0,"physical":1,"to":"n"})";
  auto db = Database::open_with_options(dir, EngineOptions{});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "rename.journal"));
  EXPECT_EQ((*db)->applied_watermarks(),
            (std::map<std::string, Hlc>{{"n", Hlc{30, 0}}, {"t", Hlc{70, 0}}}));
}

TEST(DeferredMaintenance, WatermarkFileIsCompactEscapedAndNeverLowered) {
  const fs::path dir = testing::fresh_dir("watermarks_file");
  const std::string other = std::string("sales") + '\x1f' + "orders";
  {
    auto db = Database::open_with_options(dir, EngineOptions{});
    ASSERT_TRUE(db);
    EXPECT_EQ(read_text(dir / "applier.watermarks"), "[]");
    set_applied_watermark(**db, other, Hlc{7, 4294967295u});
    set_applied_watermark(**db, "t", Hlc{9, 0});
    // An older batch maximum does not move the mark back.
    set_applied_watermark(**db, "t", Hlc{5, 0});
    ASSERT_TRUE(persist_applied_watermarks(**db));
  }
  EXPECT_EQ(read_text(dir / "applier.watermarks"),
            "[[\"sales\\u001forders\",7,4294967295],[\"t\",9,0]]");
  auto db = Database::open_with_options(dir, EngineOptions{});
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->applied_watermarks(),
            (std::map<std::string, Hlc>{{other, Hlc{7, 4294967295u}}, {"t", Hlc{9, 0}}}));
}

TEST(DeferredMaintenance, WatermarkStaysBelowATaskHandedOutButNotYetApplied) {
  ScriptDriver driver(testing::fresh_dir("in_flight"), EngineOptions{});
  setup(driver);
  Database& db = *driver.db();
  auto newer = apply_put_row_only(db, "t", pk(1), row_of(1, 1), Hlc{100, 0});
  // A late replica write, its task still on its way to the apply loop.
  auto late = apply_put_row_only(db, "t", pk(2), row_of(2, 2), Hlc{50, 3});
  ASSERT_TRUE(newer && newer->second && late && late->second);
  EXPECT_TRUE(apply_maintenance_pass(db, {std::move(*newer->second)}).failures.empty());
  EXPECT_EQ(db.applied_watermarks().at("t"), (Hlc{50, 2}));
  EXPECT_EQ(db.table_engines().at("t")->applied_watermark(), (Hlc{50, 2}));
  // With nothing in flight any more, the mark the first pass reached is set too.
  EXPECT_TRUE(apply_maintenance_pass(db, {std::move(*late->second)}).failures.empty());
  EXPECT_EQ(db.applied_watermarks().at("t"), (Hlc{100, 0}));
  EXPECT_EQ(entries(db, "ix"), expected(db, "t"));
}

// A late replica write stamped between a row's version and its later delete, arriving after a
// bottom compaction. The delete's log segment is still kept for its deferred upkeep when the
// compaction runs, and the next open replays it: the late write must not be maintained as the
// row's newest version now and lose to the replayed delete then.
TEST(DeferredMaintenance, LateWriteBelowACompactedDeleteMatchesItsIndexAfterAReopen) {
  const fs::path dir = testing::fresh_dir("late_below_delete");
  const std::uint64_t now = kvoril_storage::now_wall_ms();
  {
    ScriptDriver driver(dir, EngineOptions{});
    setup(driver);
    Database& db = *driver.db();
    Engine& engine = **db.table_engine_mut("t");
    auto put = apply_put_row_only(db, "t", pk(1), row_of(1, 1), Hlc{now - 9000, 0});
    ASSERT_TRUE(put && put->first.sync() && put->second);
    ASSERT_TRUE(apply_maintenance_pass(db, {std::move(*put->second)}).failures.empty());
    ASSERT_TRUE(engine.flush());
    auto del = apply_delete_row_only(db, "t", pk(1), Hlc{now - 5000, 0});
    ASSERT_TRUE(del && del->first.sync() && del->second);
    ASSERT_TRUE(engine.flush());  // while the delete's upkeep is owed: its segment stays
    ASSERT_TRUE(apply_maintenance_pass(db, {std::move(*del->second)}).failures.empty());
    std::vector<kvoril_storage::engine::SsTableRef> tables = engine.l0();
    tables.insert(tables.end(), engine.levels().begin(), engine.levels().end());
    auto job = kvoril_storage::engine::make_compact_job(engine, tables, true, false, now);
    auto built = Engine::build_compact(job);
    ASSERT_TRUE(built) << built.error().to_string();
    ASSERT_TRUE(engine.install_compact(std::move(job), std::move(built->tables), built->dropped));

    auto late = apply_put_row_only(db, "t", pk(1), row_of(1, 2), Hlc{now - 7000, 0});
    ASSERT_TRUE(late && late->first.sync());
    EXPECT_FALSE(late->second);
    EXPECT_EQ(entries(db, "ix"), expected(db, "t"));
    ASSERT_TRUE(persist_applied_watermarks(db));
  }
  auto db = Database::open_with_options(dir, EngineOptions{});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(expected(**db, "t").empty());
  EXPECT_EQ(entries(**db, "ix"), expected(**db, "t"));
}

// Always-failing search upkeep, for the retry contract of the apply loop.
struct FailingSearch : SearchLayer {
  bool fail = true;
  std::expected<void, EngineError> put_unrefreshed(std::string_view, const Document& d,
                                                   const KeyBytes&, Hlc) override {
    if (fail && d.get("v")->as_int() == 2) return std::unexpected(EngineError::constraint("boom"));
    return {};
  }
};

TEST(DeferredMaintenance, WatermarkStopsBelowAFailedTaskWhichIsRetried) {
  const fs::path dir = testing::fresh_dir("retry");
  {
    ScriptDriver driver(dir, EngineOptions{});
    setup(driver);
  }
  auto search = std::make_shared<FailingSearch>();
  FeatureLayers layers;
  layers.search = search;
  auto opened = Database::open_with_options(dir, EngineOptions{}, layers);
  ASSERT_TRUE(opened);
  Database& db = **opened;
  std::vector<MaintTask> tasks;
  for (auto [id, v, s] : {std::tuple{1, 1, 5}, {2, 2, 9}, {3, 3, 12}}) {
    auto r =
        apply_put_row_only(db, "t", pk(id), row_of(id, v), Hlc{static_cast<std::uint64_t>(s), 0});
    ASSERT_TRUE(r);
    tasks.push_back(std::move(*r->second));
  }
  auto pass = apply_maintenance_pass(db, std::move(tasks));
  ASSERT_EQ(pass.retry.size(), 2u);
  ASSERT_EQ(pass.failures.size(), 1u);
  EXPECT_EQ(pass.failures[0], "kvoril: deferred maintenance failed on t: constraint violation: boom");
  EXPECT_EQ(db.applied_watermarks().at("t"), Hlc(5, 0));
  search->fail = false;
  auto again = apply_maintenance_pass(db, std::move(pass.retry));
  EXPECT_TRUE(again.retry.empty());
  EXPECT_EQ(db.applied_watermarks().at("t"), Hlc(12, 0));
  EXPECT_EQ(entries(db, "ix"), expected(db, "t"));
}

// Index upkeep redone at open after crashes: synced a batch at a time, so the flushes an open
// makes stay the same however many crashed rounds of writes its log holds.
TEST(DeferredMaintenance, RecoveryAfterCrashesSyncsPerBatchNotPerEntry) {
  namespace op = kvoril_storage::posfile::op;
  auto fsys = std::make_shared<kvoril_storage::posfile::FaultFs>();
  EngineOptions options;
  options.fs = fsys;
  ScriptDriver driver("/data", options);
  auto open = [&] { ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"}); };
  auto sql = [&](const std::string& s) {
    const auto out = driver.exec(s);
    ASSERT_TRUE(out.size() == 1 && !out[0].starts_with("error")) << s << ": " << out[0];
  };
  open();
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("CREATE INDEX t_v ON t (v)");
  sql("CREATE INDEX t_w ON t (w)");
  constexpr int kRounds = 5, kRows = 120;
  std::vector<std::uint64_t> open_syncs;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kRows; i += 40) {
      std::string values;
      for (int j = i; j < i + 40; ++j) {
        const int id = round * kRows + j;
        values += (values.empty() ? "(" : ", (") + std::to_string(id) + ", " +
                  std::to_string(id % 7) + ", " + std::to_string(id % 5) + ")";
      }
      sql("INSERT INTO t (id, v, w) VALUES " + values);
    }
    // Killed: nothing of the process's own shutdown reaches the disk.
    fsys->crash();
    driver.exec("close");
    const std::uint64_t before = fsys->calls(op::kSyncData | op::kSyncAll);
    open();
    open_syncs.push_back(fsys->calls(op::kSyncData | op::kSyncAll) - before);
    // What was redone is right: every index holds exactly the entries of the rows.
    auto rows = testing::visible_rows(*driver.db(), "t", nullptr);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), static_cast<std::size_t>((round + 1) * kRows));
    for (const auto& [name, col] : {std::pair{"t_v", "v"}, std::pair{"t_w", "w"}}) {
      std::set<Bytes> want;
      for (const auto& [k, d] : *rows) want.insert(index_entry_key({*d.get(col)}, k));
      EXPECT_EQ(entries(*driver.db(), name), want) << name << " after round " << round;
    }
  }
  // The last open redid five rounds of entries (1,200 each), the first one round.
  EXPECT_LE(open_syncs.back(), open_syncs.front() + 2) << ::testing::PrintToString(open_syncs);
  EXPECT_LT(open_syncs.back(), 40u) << ::testing::PrintToString(open_syncs);
}

}  // namespace
}  // namespace kvoril_engine::exec
