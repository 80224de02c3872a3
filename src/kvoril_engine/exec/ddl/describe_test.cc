// DESCRIBE and DESCRIBE FULL: catalog columns, sampled field kinds and the EXACT cache.

#include "kvoril_engine/exec/ddl/describe.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;
using testing::run_ok;

// Checks the descriptions mostly through scripts, in which the "--" lines after a statement give
// the output it must produce. Direct calls to describe_full take over where a script shows too
// little, as with the scan counter or a damaged row. Each test opens a directory of its own, so no
// catalog or cache entry passes between them. In this first case "Zeta" sorts ahead of "a.b" by
// byte order, and foreign_ix must not show up under t because it belongs to the other table.
TEST(DescribeTest, KeyColumnsThenIndexedColumnsWithLabels) {
  // The planted index stays building: nothing drains backfills at open.
  EngineOptions options;
  options.defer_startup_work = true;
  ScriptDriver d(testing::fresh_dir("describe_catalog"), options);
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (tenant, id))
    CREATE TABLE other (PRIMARY KEY (id))
    CREATE INDEX idx ON t (tags[])
    CREATE INDEX pair ON t (tenant, a.b)
    CREATE GEO INDEX loc ON t (tags)
    CREATE INDEX foreign_ix ON other (tags)
    CREATE INDEX low ON t (zeta)
    plant-index Upper t Zeta building
    DESCRIBE t
    -- columns: column, key, indexes
    -- ["tenant","primary key (1/2)","pair (secondary)"]
    -- ["id","primary key (2/2)",""]
    -- ["Zeta","","Upper (secondary, building)"]
    -- ["a.b","","pair (secondary)"]
    -- ["tags","","idx (secondary), loc (geo)"]
    -- ["zeta","","low (secondary)"]
    DESCRIBE other
    -- columns: column, key, indexes
    -- ["id","primary key",""]
    -- ["tags","","foreign_ix (secondary)"]
    DESCRIBE missing
    -- error: table "missing" does not exist
    DROP TABLE other
    DESCRIBE other
    -- error: table "other" does not exist
  )sql");
}

TEST(DescribeTest, TimeSeriesKeyEndsWithTs) {
  ScriptDriver d(testing::fresh_dir("describe_ts"), EngineOptions{});
  // The catalog is planted before open because it is read from there. "m" is not among the tables,
  // so the lookup has to fall through to the time series, and the full form shows blank types
  // since no stored field is found.
  run_ok(d, R"sql(
    plant catalog.json {"tables":{},"indexes":{},"timeseries":{"m":{"series_key":["host"]}}}
    open
    DESCRIBE m
    -- columns: column, key, indexes
    -- ["host","primary key (1/2)",""]
    -- ["ts","primary key (2/2)",""]
    DESCRIBE m FULL EXACT
    -- columns: column, type, key, indexes
    -- ["host","","primary key (1/2)",""]
    -- ["ts","","primary key (2/2)",""]
  )sql");
}

TEST(DescribeTest, KeyCells) {
  const std::vector<std::string> one = {"id"};
  // "a" is held twice on purpose, to pin down which position is reported.
  const std::vector<std::string> three = {"a", "b", "a"};
  struct Case {
    const std::vector<std::string>* keys;
    std::string column;
    std::string cell;
  } cases[] = {
      {&one, "id", "primary key"},
      {&one, "x", ""},
      {&three, "b", "primary key (2/3)"},
      {&three, "a", "primary key (1/3)"},  // the first position that holds it
      {&three, "id", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_key_cell(*c.keys, c.column), c.cell) << c.column;
  }
}

TEST(DescribeFullTest, KindsPerTopLevelFieldAndSampleLimit) {
  ScriptDriver d(testing::fresh_dir("describe_full"), EngineOptions{});
  // Field "a" holds an int, a null and a string in turn, hence "int | null | string", while
  // "never" has an index but no value and so a blank type. SAMPLE 1 sees only the row with id 1,
  // which hides "b" and "B"; once that row is deleted the sample moves on to id 2, and "b" appears
  // while "tags" and "doc" go.
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE INDEX only_ix ON t (never)
    INSERT INTO t (id, a, tags, doc) VALUES (1, 5, [1, 'x'], {'n': 1})
    INSERT INTO t (id, a, b) VALUES (2, NULL, 'x')
    INSERT INTO t (id, a, B) VALUES (3, 'z', 1.5)
    DESCRIBE t FULL
    -- columns: column, type, key, indexes
    -- ["id","int","primary key",""]
    -- ["B","float","",""]
    -- ["a","int | null | string","",""]
    -- ["b","string","",""]
    -- ["doc","document","",""]
    -- ["never","","","only_ix (secondary)"]
    -- ["tags","array","",""]
    DESCRIBE t FULL SAMPLE 1
    -- columns: column, type, key, indexes
    -- ["id","int","primary key",""]
    -- ["a","int","",""]
    -- ["doc","document","",""]
    -- ["never","","","only_ix (secondary)"]
    -- ["tags","array","",""]
    DELETE FROM t WHERE id = 1
    DESCRIBE t FULL SAMPLE 1
    -- columns: column, type, key, indexes
    -- ["id","int","primary key",""]
    -- ["a","null","",""]
    -- ["b","string","",""]
    -- ["never","","","only_ix (secondary)"]
  )sql");
}

TEST(DescribeFullTest, ExactIsCachedUntilTheNextWrite) {
  ScriptDriver d(testing::fresh_dir("describe_cache"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a) VALUES (1, 1)
  )sql");
  Database& db = *d.db();
  // The counter belongs to the whole database, so the test compares against this starting value
  // and not against zero.
  const std::uint64_t before = db.field_type_scans();
  ASSERT_TRUE(describe_full(db, "t", std::nullopt, true));
  ASSERT_TRUE(describe_full(db, "t", std::nullopt, true));
  // Two exact calls add one scan: the second finds the entry with an unchanged write count.
  EXPECT_EQ(db.field_type_scans(), before + 1);

  // The insert moves the write count on, so the next exact call must scan again and pick up the
  // string.
  run_ok(d, "INSERT INTO t (id, a) VALUES (2, 'x')\n");
  auto rs = describe_full(db, "t", std::nullopt, true);
  ASSERT_TRUE(rs);
  EXPECT_EQ(db.field_type_scans(), before + 2);
  ASSERT_EQ(rs->rows.size(), 2u);
  // Row 0 is the key column "id" and row 1 is "a"; cell 1 is the type.
  EXPECT_EQ(rs->rows[1][1].as_string(), "int | string");

  // A dropped and re-created table does not inherit the old entry.
  run_ok(d, R"sql(
    DROP TABLE t
    CREATE TABLE t (PRIMARY KEY (id))
    DESCRIBE t FULL EXACT
    -- columns: column, type, key, indexes
    -- ["id","","primary key",""]
  )sql");
}

TEST(DescribeFullTest, UndecodableRowIsReported) {
  ScriptDriver d(testing::fresh_dir("describe_corrupt"), EngineOptions{});
  run_ok(d, R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a) VALUES (1, 1)
  )sql");
  Database& db = *d.db();
  Engine* engine = *db.table_engine_mut("t");
  // An encoded empty document short of its last byte, which cannot be decoded.
  Bytes torn = Value::encode_document(Document());
  torn.pop_back();
  // Written straight to the engine, since an INSERT would encode a whole document. Key 2 puts it
  // after the good row.
  ASSERT_TRUE(engine->put_deferred(testing::pk_key({Value::from_int(2)}), torn)->pending.sync());
  // Two rows are well inside the default sample, so the sampled call reaches the damage just as
  // the exact one does.
  for (bool exact : {false, true}) {
    auto rs = describe_full(db, "t", std::nullopt, exact);
    ASSERT_FALSE(rs);
    EXPECT_TRUE(rs.error().to_string().starts_with("constraint violation: corrupt row: "))
        << rs.error().to_string();
  }
  // The row before the damage is inside a sample that stops short of it.
  EXPECT_TRUE(describe_full(db, "t", 1, false));
}

}  // namespace
}  // namespace kvoril_engine::exec
