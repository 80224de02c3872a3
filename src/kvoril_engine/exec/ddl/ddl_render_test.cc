// Rendered DDL: exact texts, and every rendered table and index run again in a fresh database
// gives back the same definitions.

#include "kvoril_engine/exec/ddl/ddl_render.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/show_catalog.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// Compares rendered text character by character, so spacing, option order and quoting are all
// fixed here. The definitions are filled by position, which means that reordering fields in the
// catalog structs would change what these cases test.
TEST(DdlRenderTest, TextsOfTheRenderers) {
  catalog::TableDef plain;
  plain.primary_key = {"id"};
  // Starts from `plain` and sets each option that `table_create_ddl` can write, so the three forms
  // differ just by what they leave out. The member o'k is there to force a doubled quote.
  catalog::TableDef every = plain;
  every.ttl_ms = 900;
  every.memory = true;
  every.replication = 3;
  every.pinned_nodes = {"n1", "o'k"};
  every.witness = false;
  every.toast_threshold = 512;
  every.distribute_by = {"a"};
  // A retention with a window of 0 must give no OOO part; the next definition has the opposite
  // mix, a window and no retention.
  catalog::TsTableDef ts{{"host", "region"}, 500, 0, {}, std::nullopt};
  catalog::TsTableDef ts_ooo{{"host"}, std::nullopt, 30, {}, std::nullopt};
  // The three flags are, in order, building, global and unique. This index is marked as building
  // but is not global, so no WITH clause is expected.
  catalog::IndexDef unique{"t", {"a", "b.c"}, true, false, true};
  // Building and global, not unique: the text must lack "ready = true". The next definition has
  // building off and must have it in the create form, while the show form leaves it out.
  catalog::IndexDef global_building{"t", {"tags[]"}, true, true, false};
  catalog::IndexDef global_ready{"t", {"v"}, false, true, false};
  catalog::SearchIndexDef search{"t", {"body"}, {{"analyzer", "it's"}}};
  // The key cat.type has a dot that must stay bare, and the numeric text 0 must still come out in
  // quotes.
  catalog::SearchIndexDef fields{"t", {"body", "cat"}, {{"cat.type", "keyword"}, {"refresh_ms", "0"}}};
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {table_create_ddl("t", plain, TableDdlForm::kShow), "CREATE TABLE t (PRIMARY KEY (id))"},
      {table_create_ddl("t", every, TableDdlForm::kShow),
       "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 900, memory = true, replication = 3, "
       "nodes = ['n1', 'o''k'], witness = false, toast_threshold = 512, distribute_by = (a))"},
      {table_create_ddl("t", every, TableDdlForm::kReplay),
       "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id)) WITH (ttl = 900, memory = true, "
       "toast_threshold = 512, distribute_by = (a))"},
      {table_create_ddl("t", every, TableDdlForm::kAdmit),
       "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id)) WITH (ttl = 900, memory = true, "
       "replication = 3, nodes = ['n1', 'o''k'], witness = false, toast_threshold = 512, "
       "distribute_by = (a))"},
      {table_create_ddl("t", plain, TableDdlForm::kAdmit),
       "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))"},
      {table_create_ddl("select", plain, TableDdlForm::kShow),
       "CREATE TABLE \"select\" (PRIMARY KEY (id))"},
      {table_create_ddl("we\"ird", plain, TableDdlForm::kShow),
       "CREATE TABLE \"we\"\"ird\" (PRIMARY KEY (id))"},
      {ts_create_ddl("s", ts),
       "CREATE TIMESERIES TABLE IF NOT EXISTS s (SERIES KEY (host, region), RETENTION 500ms)"},
      {ts_create_ddl("s", ts_ooo),
       "CREATE TIMESERIES TABLE IF NOT EXISTS s (SERIES KEY (host), OOO 30ms)"},
      {rollup_create_ddl("r", "s", 0, std::nullopt),
       "CREATE ROLLUP IF NOT EXISTS r ON s BUCKET 0ms"},
      {index_create_ddl("u", "t", unique), "CREATE UNIQUE INDEX IF NOT EXISTS u ON t (a, b.c)"},
      {index_create_ddl("g", "t", global_building),
       "CREATE INDEX IF NOT EXISTS g ON t (tags[]) WITH (global = true)"},
      {index_create_ddl("g", "t", global_ready),
       "CREATE INDEX IF NOT EXISTS g ON t (v) WITH (global = true, ready = true)"},
      {index_show_ddl("g", "t", global_ready), "CREATE INDEX g ON t (v) WITH (global = true)"},
      {index_show_ddl("u", "t", unique), "CREATE UNIQUE INDEX u ON t (a, b.c)"},
      {search_index_create_ddl("s", "t", search),
       "CREATE SEARCH INDEX IF NOT EXISTS s ON t (body) WITH (analyzer = 'it''s')"},
      {search_index_create_ddl("ft_s", "ft", fields, false),
       "CREATE SEARCH INDEX ft_s ON ft (body, cat) WITH (cat.type = 'keyword', refresh_ms = '0')"},
      {geo_index_create_ddl("gx", "t", {"t", "loc", true}, false),
       "CREATE GEO INDEX gx ON t (loc)"},
      {ddl_path("order.by[]"), "\"order\".\"by\"[]"},
  };
  // Uses EXPECT rather than ASSERT, so one wrong text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Tables and indexes made in one database, rendered by SHOW CREATE TABLE and run in another,
// come out as equal catalog records.
TEST(DdlRenderTest, ShowCreateTableReadsBackToTheSameDefinitions) {
  // `a` is the source and `b` the target. They use separate directories, so what `b` holds at the
  // end can come just from the rendered statements.
  ScriptDriver a(testing::fresh_dir("render_a"), EngineOptions{});
  ScriptDriver b(testing::fresh_dir("render_b"), EngineOptions{});
  // The script favours names that are hard to write back: reserved words such as select, from, key
  // and order, a name with a double quote inside, a path with a quoted component and one ending in
  // "[]". `run` returns the faults it found, and reporting them here keeps a broken setup from
  // looking like a rendering error.
  for (const auto& fault : a.run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id, "key")) WITH (ttl = 900, replication = 2, witness = false, toast_threshold = 512, distribute_by = (id))
    CREATE TABLE "select" (PRIMARY KEY (id)) WITH (nodes = ['n1', 'o''k'])
    CREATE TABLE "we""ird" (PRIMARY KEY (id))
    CREATE TABLE m (PRIMARY KEY (id)) WITH (memory = true)
    INSERT INTO t (id, "key", a, b) VALUES (1, 2, 3, {'c': 4})
    CREATE UNIQUE INDEX u ON t (a, b.c)
    CREATE INDEX "from" ON "select" ("order".x, tags[])
    CREATE INDEX g ON "we""ird" (v) WITH (global = true)
    CREATE GEO INDEX loc ON t (place)
    CREATE SEARCH INDEX ft_s ON t (body, cat, "order") WITH (cat.type = 'keyword', "order".boost = '2')
  )sql")) {
    ADD_FAILURE() << fault;
  }
  for (const auto& fault : b.run("open")) ADD_FAILURE() << fault;
  const auto& cat = a.db()->catalog();
  // Declared as std::string so that the literals become full strings. These are the plain names,
  // without SQL quoting: we"ird has one quote here and two in the script.
  for (const std::string table : {"t", "select", "we\"ird", "m"}) {
    auto rs = show_create_table(*a.db(), table);
    ASSERT_TRUE(rs) << rs.error().to_string();
    // The rows are run in the order given. The table's own statement comes before those of its
    // indexes, which need the table to exist.
    for (const auto& row : rs->rows) {
      const std::string& sql = row.at(0).as_string();
      auto st = kvoril_sql::parser::parse(sql);
      ASSERT_TRUE(st) << sql;
      // The parsed statement is moved away here, so a failure is reported with `sql`, the text it
      // came from.
      auto out = b.db()->execute_session_statement("default", std::move(*st));
      EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
    }
  }
  const auto& back = b.db()->catalog();
  // Compares whole maps, so a missing or extra entry fails just as a differing option does.
  EXPECT_EQ(back.tables, cat.tables);
  EXPECT_EQ(back.indexes, cat.indexes);
  EXPECT_EQ(back.geo_indexes, cat.geo_indexes);
  // An ASSERT, because the next check reads the first entry and needs it to exist. For search
  // indexes, the comparison covers the count and the option list.
  ASSERT_EQ(back.search_indexes.size(), 1u);
  EXPECT_EQ(back.search_indexes.begin()->second.options,
            cat.search_indexes.begin()->second.options);
}

// Works in a database made by the script rather than in the default one. The expected rows show
// the names as a user would type them after USE shop, with no trace of the database.
TEST(DdlRenderTest, ShowCreateTableNamesBareAndRefusesUnknownTables) {
  ScriptDriver d(testing::fresh_dir("render_db"), EngineOptions{});
  // In these scripts the "--" lines under a statement are its expected output. A difference comes
  // back as a fault, so an empty loop means that the test passed.
  for (const auto& fault : d.run(R"sql(
    open
    CREATE DATABASE shop
    USE shop
    CREATE TABLE orders (PRIMARY KEY (id))
    CREATE INDEX by_v ON orders (v)
    SHOW CREATE TABLE orders
    -- columns: statement
    -- ["CREATE TABLE orders (PRIMARY KEY (id))"]
    -- ["CREATE INDEX by_v ON orders (v)"]
    SHOW CREATE TABLE nope
    -- error: table "nope" does not exist
  )sql")) {
    ADD_FAILURE() << fault;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
