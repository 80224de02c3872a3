// Backfills of local, geo and global indexes: page counts, readiness, repair pages, a corrupt
// row, the resume at open, and the health SHOW INDEXES reports.

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/show_catalog.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// Fixture around a script driver with one table t keyed by id. Tests either call the page
// functions by hand to count pages, or let statements drain the pending backfills themselves.
class BackfillTest : public ::testing::Test {
 protected:
  explicit BackfillTest(EngineOptions o = {}) : driver_(testing::fresh_dir("backfill"), o) {
    ok("open");
    ok("CREATE TABLE t (PRIMARY KEY (id))");
  }
  void ok(const std::string& command) {
    EXPECT_EQ(driver_.exec(command), std::vector<std::string>{"ok"}) << command;
  }
  // Fetched from the driver on each use, because a command such as plant-index reopens the
  // database.
  Database& db() { return *driver_.db(); }
  // Row i gets v = i % 3, three tags and a valid point, so n rows give n entries on v, 3n on
  // tags[] and n on loc. Inserts go in batches of 500: 4096 rows take nine statements, the last
  // with 96 rows.
  void fill(int rows) {
    for (int at = 0; at < rows; at += 500) {
      std::string insert = "INSERT INTO t (id, v, tags, loc) VALUES ";
      for (int i = at; i < std::min(rows, at + 500); ++i) {
        insert += (i > at ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 3) +
                  ", ['a', 'b', 'c'], {'lat': 1.5, 'lon': 2.5})";
      }
      driver_.exec(insert);
    }
  }
  // Creates the index with the statement path's drain held back, then counts the pages.
  int pages(const std::string& create, const std::string& name, bool geo = false) {
    // With maintenance deferred, the CREATE leaves the index building. Otherwise the statement
    // would run the backfill itself and there would be no pages left to count.
    db().defer_maintenance = true;
    ok(create);
    db().defer_maintenance = false;
    int n = 0;
    std::optional<Bytes> cursor;
    do {
      ++n;
      auto next = geo ? db().backfill_geo_page(name, cursor, 4096)
                      : db().backfill_index_page(name, cursor, 4096);
      EXPECT_TRUE(next) << next.error().to_string();
      // Leaves before the dereference below; the expectation above records a failure but does not
      // stop the loop.
      if (!next) break;
      cursor = *next;
    } while (cursor);
    return n;
  }
  std::size_t entries(const std::string& name) {
    return db().index_engines().at(name)->scan()->size();
  }

  ScriptDriver driver_;
};

TEST_F(BackfillTest, AFullLastPageTakesOneMorePage) {
  fill(4096);
  // The first page holds exactly 4096 rows and returns a cursor; the second is empty and marks the
  // index ready.
  EXPECT_EQ(pages("CREATE INDEX ix ON t (v)", "ix"), 2);
  EXPECT_FALSE(db().catalog().indexes.at("ix").building);
  EXPECT_EQ(entries("ix"), 4096u);
  EXPECT_EQ(driver_.exec("DELETE FROM t WHERE id = 4095"), std::vector<std::string>{"affected 1"});
  EXPECT_EQ(pages("CREATE INDEX iy ON t (tags[])", "iy"), 2);  // the tombstone counts
  // Only the 4095 live rows give entries, three each, so 12285 in all.
  EXPECT_EQ(entries("iy"), 3u * 4095u);
}

TEST_F(BackfillTest, ShortTableTakesOnePageAndGeoRowsWithoutAPointAreSkipped) {
  // One row short of the limit, so the first page is also the last.
  fill(4095);
  EXPECT_EQ(pages("CREATE INDEX ix ON t (v)", "ix"), 1);
  EXPECT_EQ(driver_.exec("UPDATE t SET loc = 'nowhere' WHERE id = 0"),
            std::vector<std::string>{"affected 1"});
  EXPECT_EQ(pages("CREATE GEO INDEX gl ON t (loc)", "gl", true), 1);
  EXPECT_FALSE(db().catalog().geo_indexes.at("gl").building);
  // Row 0 no longer holds a point, which leaves 4094 of the 4095 rows with an entry.
  EXPECT_EQ(entries("gl"), 4094u);
}

TEST_F(BackfillTest, ABuildingIndexRefusesScansAndTheStatementPathFinishesIt) {
  fill(10);
  db().defer_maintenance = true;
  ok("CREATE INDEX ix ON t (v)");
  // A scan without bounds must be refused while entries may be missing, rather than return a
  // partial answer.
  auto keys = index_scan_keys(db(), "ix", std::nullopt, std::nullopt);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().to_string(), "unsupported: index 'ix' is still building — retry shortly");
  EXPECT_EQ(show_indexes(db()).rows.at(0).at(4).as_string(), "building");
  db().defer_maintenance = false;
  ok("CREATE INDEX iy ON t (v)");  // its drain takes both
  EXPECT_EQ(show_indexes(db()).rows.at(0).at(4).as_string(), "ok");
  EXPECT_EQ(show_indexes(db()).rows.at(1).at(4).as_string(), "ok");
  EXPECT_EQ(entries("ix"), 10u);
  // Among ids 0 to 9, i % 3 is 1 for 1, 4 and 7.
  EXPECT_EQ(driver_.exec("SELECT id FROM t WHERE v = 1 ORDER BY id"),
            (std::vector<std::string>{"columns: id", "[1]", "[4]", "[7]"}));
}

TEST_F(BackfillTest, ACorruptRowStopsTheBackfillUntilItIsMended) {
  fill(3);
  Engine* e = *db().table_engine_mut("t");
  const Bytes pk = testing::pk_key({Value::from_int(1)});
  // Written straight to the engine, since an INSERT could not store bytes that fail to decode.
  auto bad = e->put_deferred(pk, Bytes{0xee, 0x00});
  ASSERT_TRUE(bad && bad->pending.sync());
  ::testing::internal::CaptureStderr();
  // The CREATE still answers ok. The failed backfill shows only on stderr, in the building flag
  // and in the pending list.
  ok("CREATE INDEX ix ON t (v)");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kvoril: backfill of index 'ix' failed: constraint violation: corrupt row"),
            std::string::npos)
      << log;
  EXPECT_TRUE(db().catalog().indexes.at("ix").building);
  EXPECT_EQ(db().pending_index_backfills(), std::vector<std::string>{"ix"});
  Document mended;
  mended.insert("id", Value::from_int(1));
  mended.insert("v", Value::from_int(1));
  // Uses the same key, so the readable document becomes the row's newest version and the walk can
  // get past it.
  auto fixed = e->put_deferred(pk, Value::encode_document(mended));
  ASSERT_TRUE(fixed && fixed->pending.sync());
  ok("CREATE TABLE u (PRIMARY KEY (id))");  // the next statement retries
  EXPECT_FALSE(db().catalog().indexes.at("ix").building);
  EXPECT_TRUE(db().pending_index_backfills().empty());
  // All three rows have entries, including the one that had stopped the earlier walk.
  EXPECT_EQ(entries("ix"), 3u);
}

TEST_F(BackfillTest, OpenResumesAnInterruptedBackfill) {
  fill(5);
  ok("plant-index ix t v building");  // reopens
  EXPECT_FALSE(db().catalog().indexes.at("ix").building);
  EXPECT_EQ(entries("ix"), 5u);
  const auto log = driver_.exec("log");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "kvoril: resuming index backfill interrupted by restart: ix"),
            log.end());
}

TEST_F(BackfillTest, GlobalIndexBackfillAndRepairPages) {
  // Equal to the page limit used below, so the backfill needs a second, empty page.
  fill(2048);
  db().owned_by_cluster_node = true;  // the CREATE leaves the backfill to us
  ok("CREATE INDEX g ON t (v) WITH (global = true)");
  db().owned_by_cluster_node = false;
  EXPECT_EQ(show_indexes(db()).rows.at(0).at(2).as_string(), "global (building)");
  int n = 0;
  std::optional<Bytes> cursor;
  do {
    ++n;
    auto next = db().backfill_gidx_page("g", cursor, 2048);
    ASSERT_TRUE(next) << next.error().to_string();
    cursor = *next;
  } while (cursor);
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(db().catalog().indexes.at("g").building);
  // Finishing also records a schema version for the index, under its name prefixed with "i:".
  EXPECT_TRUE(db().catalog().schema_versions.contains("i:g"));
  Engine* side = *db().table_engine_mut("__gidx__g");
  EXPECT_EQ(side->scan()->size(), 2048u);

  // Heal: one entry lost comes back once.
  const Bytes pk = testing::pk_key({Value::from_int(5)});
  // Row 5 has v = 5 % 3 = 2, so this is the one entry it gives.
  const Bytes lost = *gidx_entry_key({Value::from_int(2)}, pk);
  ASSERT_TRUE(side->delete_key(lost));
  auto heal = db().gidx_heal_page("g", std::nullopt, 4096);
  ASSERT_TRUE(heal);
  EXPECT_EQ(heal->second, 1u);
  // A second pass finds nothing to restore, so healing settles after one run.
  EXPECT_EQ(db().gidx_heal_page("g", std::nullopt, 4096)->second, 0u);
  // The value is just an empty document: unlike a local entry, whose value is the primary key, a
  // global entry carries it only in its key.
  EXPECT_EQ(*side->get(lost), Bytes(std::begin(kEmptyDocument), std::end(kEmptyDocument)));

  // Gc: an entry no row gives any more, and malformed keys, go; live ones stay.
  const Bytes stale = *gidx_entry_key({Value::from_int(1)}, pk);  // row 5 has v = 2
  // One well-formed key with the wrong value for row 5 and two that do not parse as entries, hence
  // the count of 3 below.
  for (const Bytes& k : {stale, Bytes{0x01}, Bytes{0x00, 0x09, 0x01}}) {
    auto put = side->put_deferred(k, Bytes(std::begin(kEmptyDocument), std::end(kEmptyDocument)));
    ASSERT_TRUE(put && put->pending.sync());
  }
  auto gc = db().gidx_gc_page("g", std::nullopt, 4096);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->second, 3u);
  EXPECT_EQ(db().gidx_gc_page("g", std::nullopt, 4096)->second, 0u);
  EXPECT_EQ(side->scan()->size(), 2048u);
  auto produced = db().gidx_produced("g", {lost, stale, lost});
  ASSERT_TRUE(produced);
  // Candidates come back in order with duplicates kept; only the stale one, which no row gives, is
  // dropped.
  EXPECT_EQ(*produced, (std::vector<Bytes>{lost, lost}));
}

TEST_F(BackfillTest, GlobalIndexIsFilledByItsCreateAndKeptByWrites) {
  fill(20);
  // Without the cluster flag the CREATE runs the global backfill itself, so the index is ready
  // when the statement returns.
  ok("CREATE INDEX g ON t (v) WITH (global = true)");
  EXPECT_FALSE(db().catalog().indexes.at("g").building);
  EXPECT_EQ(show_indexes(db()).rows.at(0).at(4).as_string(), "ok");
  Engine* side = *db().table_engine_mut("__gidx__g");
  EXPECT_EQ(side->scan()->size(), 20u);
  driver_.exec("UPDATE t SET v = 7 WHERE id < 5");
  driver_.exec("DELETE FROM t WHERE id >= 15");
  // Zero removed and zero healed together show that the UPDATE and DELETE left neither extra nor
  // missing entries. The UPDATE moves five entries and the DELETE drops five, leaving 15 of 20.
  EXPECT_EQ(db().gidx_gc_page("g", std::nullopt, 4096)->second, 0u);
  EXPECT_EQ(db().gidx_heal_page("g", std::nullopt, 4096)->second, 0u);
  EXPECT_EQ(side->scan()->size(), 15u);
  ok("DROP INDEX g");
  EXPECT_FALSE(db().table_engines().contains("__gidx__g"));
  // Dropping the index removes its side table's engine, but the version record stays behind,
  // marked as dropped.
  EXPECT_TRUE(db().catalog().schema_versions.at("t:__gidx__g").dropped);
}

}  // namespace
}  // namespace kvoril_engine::exec
