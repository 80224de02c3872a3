// SHOW TABLES and SHOW INDEXES in their session and sessionless forms.

#include "kvoril_engine/exec/ddl/show_catalog.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

std::vector<std::string> texts(const result::ResultSet& rs) {
  std::vector<std::string> out;
  for (const auto& row : rs.rows) {
    std::string line;
    // An empty line marks the first cell, so the separator is left out only there; a null cell
    // prints as NULL.
    for (const auto& v : row) line += (line.empty() ? "" : " | ") + v.to_string();
    out.push_back(line);
  }
  return out;
}

TEST(ShowCatalogTest, TablesHideSideTablesAndKeepToTheirDatabase) {
  ScriptDriver d(testing::fresh_dir("show_tables"), EngineOptions{});
  // The comment lines after a SHOW are its expected output. The first SHOW TABLES lists columns
  // alone, so it expects no rows before a table exists.
  for (const auto& fault : d.run(R"sql(
    open
    SHOW TABLES
    -- columns: table, primary_key, replication, nodes, witness, transition, kind
    CREATE TABLE b (PRIMARY KEY (id, k)) WITH (toast_threshold = 64)
    CREATE TABLE a (PRIMARY KEY (id)) WITH (nodes = ['n1', 'n2'], witness = false)
    CREATE TABLE c (PRIMARY KEY (id)) WITH (replication = 3)
    CREATE TABLE "__toast_" (PRIMARY KEY (id))
    CREATE UNIQUE INDEX u ON a (v)
    CREATE INDEX g ON a (w) WITH (global = true)
    CREATE DATABASE shop
    USE shop
    CREATE TABLE orders (PRIMARY KEY (id))
    USE default
    SHOW TABLES
    -- columns: table, primary_key, replication, nodes, witness, transition, kind
    -- ["__toast_","id",null,null,true,false,"row"]
    -- ["a","id",2,"n1,n2",false,false,"row"]
    -- ["b","id, k",null,null,true,false,"row"]
    -- ["c","id",3,null,true,false,"row"]
  )sql")) {
    // A non-fatal failure reports each fault of the script and still lets the checks below run.
    ADD_FAILURE() << fault;
  }
  Database& db = *d.db();
  // The side tables must be in the catalog for this test to mean anything: it proves that the
  // listings leave them out, not that they were never created. They come from the toast threshold
  // on b, the unique index u and the global index g.
  EXPECT_TRUE(db.catalog().tables.contains("__toast__b"));
  EXPECT_TRUE(db.catalog().tables.contains("__uniq__u"));
  EXPECT_TRUE(db.catalog().tables.contains("__gidx__g"));
  EXPECT_EQ(texts(show_tables(db)),
            (std::vector<std::string>{"__toast_ | id", "a | id", "b | id, k", "c | id",
                                      "shop\x1f"
                                      "orders | id"}));
  // The tables made outside shop must not appear, and orders comes back without its prefix.
  EXPECT_EQ(texts(show_tables_in(db, "shop")),
            (std::vector<std::string>{"orders | id | NULL | NULL | true | false | row"}));
}

TEST(ShowCatalogTest, IndexesShowKindHealthAndDefinition) {
  ScriptDriver d(testing::fresh_dir("show_indexes"), EngineOptions{});
  // All four indexes belong to shop, so the last SHOW INDEXES, run after USE default, expects
  // columns and no rows. The definition of g carries ready = true, which its CREATE did not give.
  for (const auto& fault : d.run(R"sql(
    open
    CREATE DATABASE shop
    USE shop
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE UNIQUE INDEX u ON t (a, b.c)
    CREATE INDEX m ON t (tags[])
    CREATE INDEX g ON t (w) WITH (global = true)
    CREATE GEO INDEX loc ON t (place)
    SHOW INDEXES
    -- columns: index, table, kind, columns, local, definition
    -- ["g","t","global","w","ok","CREATE INDEX IF NOT EXISTS g ON t (w) WITH (global = true, ready = true)"]
    -- ["loc","t","geo","place","ok","CREATE GEO INDEX IF NOT EXISTS loc ON t (place)"]
    -- ["m","t","secondary","tags[]","ok","CREATE INDEX IF NOT EXISTS m ON t (tags[])"]
    -- ["u","t","secondary","a, b.c","ok","CREATE UNIQUE INDEX IF NOT EXISTS u ON t (a, b.c)"]
    USE default
    SHOW INDEXES
    -- columns: index, table, kind, columns, local, definition
  )sql")) {
    ADD_FAILURE() << fault;
  }
  Database& db = *d.db();
  auto all = show_indexes(db);
  // This has to be fatal, since the next checks index into the rows.
  ASSERT_EQ(all.rows.size(), 4u);
  // Row 0 is g by name order. A \x escape takes in every hex digit that follows, so it ends before
  // g; a name starting with a to f would need a split literal.
  EXPECT_EQ(all.rows[0][0].as_string(), "shop\x1fg");
  EXPECT_EQ(all.rows[0][1].as_string(), "shop\x1ft");
  EXPECT_EQ(db.index_local_health("shop\x1fm", IndexKind::kSecondary), "ok");
  // An index name the database does not know reports "missing" rather than failing.
  EXPECT_EQ(db.index_local_health("shop\x1fnone", IndexKind::kSecondary), "missing");
  EXPECT_EQ(db.index_local_health("shop\x1floc", IndexKind::kGeo), "ok");
  // The lookup takes the database and the bare index name apart, and finds u only in the database
  // that holds it.
  EXPECT_EQ(db.index_owner_table("shop", "u"), std::optional<std::string>("t"));
  EXPECT_EQ(db.index_owner_table("default", "u"), std::nullopt);
}

}  // namespace
}  // namespace kvoril_engine::exec
