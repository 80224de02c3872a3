// CREATE and DROP of secondary and geo indexes: refusals, shared names, DROP DATABASE.

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// Runs CREATE and DROP through scripts that state the expected error after each refused statement,
// then looks at the catalog for what a script does not print. run returns the mismatches it found,
// and each is added as a failure, so one bad step does not hide the others. The first test covers
// refusals and names shared between kinds, the second what DROP DATABASE takes with it.
TEST(IndexDdlTest, RefusalsAndNamesSharedAcrossKinds) {
  ScriptDriver d(testing::fresh_dir("index_names"), EngineOptions{});
  for (const auto& fault : d.run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE TABLE m (PRIMARY KEY (id)) WITH (memory = true)
    CREATE TABLE big (PRIMARY KEY (id)) WITH (toast_threshold = 16)
    INSERT INTO big (id, body) VALUES (1, 'a text long enough to go out of line')
    CREATE GEO INDEX x ON t (loc)
    CREATE INDEX x ON t (v)
    -- error: index "x" already exists
    CREATE INDEX y ON t (a[], b[])
    -- error: unsupported: at most one multikey ([]) component per index
    CREATE INDEX y ON t (a[], b, "c")
    CREATE INDEX z ON m (v)
    -- error: unsupported: indexes on memory tables are not supported
    CREATE INDEX z ON nope (v)
    -- error: table "nope" does not exist
    CREATE INDEX z ON big (body)
    -- error: constraint violation: cannot index 'body' on value-TOAST table 'big': rows already stored out-of-line would be invisible to the index. Set toast_threshold = 0 and rewrite existing rows first.
    DROP INDEX z
    -- error: index "z" does not exist
    DROP INDEX IF EXISTS z
    CREATE INDEX IF NOT EXISTS y ON t (other)
  )sql")) {
    ADD_FAILURE() << fault;
  }
  const auto& cat = d.db()->catalog();
  // The last statement named y again with another path; IF NOT EXISTS must leave the first
  // definition untouched.
  EXPECT_EQ(cat.indexes.at("y").paths, (std::vector<std::string>{"a[]", "b", "c"}));
  // z was never created, yet DROP INDEX IF EXISTS must still record it as dropped.
  EXPECT_TRUE(cat.schema_versions.at("i:z").dropped);
}

TEST(IndexDdlTest, DropDatabaseTakesItsIndexesOnOtherDatabasesTables) {
  ScriptDriver d(testing::fresh_dir("drop_db_indexes"), EngineOptions{});
  // The indexes belong to shop but cover a table in default, so dropping shop has to reach across
  // databases. The final INSERT shows that t survives and can be written without them.
  for (const auto& fault : d.run(R"sql(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v, loc) VALUES (1, 2, [1.0, 2.0])
    CREATE DATABASE shop
    USE shop
    CREATE INDEX ix ON default.t (v)
    CREATE GEO INDEX gx ON default.t (loc)
    USE default
    DROP DATABASE shop
    INSERT INTO t (id, v, loc) VALUES (2, 3, [1.0, 2.0])
    -- affected 1
  )sql")) {
    ADD_FAILURE() << fault;
  }
  Database& db = *d.db();
  EXPECT_TRUE(db.catalog().indexes.empty());
  EXPECT_TRUE(db.catalog().geo_indexes.empty());
  // Empty definitions are not enough: an engine still open would outlast its index.
  EXPECT_TRUE(db.index_engines().empty());
  // Index names are stored with the database in front, hence "shop\x1fix" for both the directory
  // and the version keys.
  EXPECT_FALSE(std::filesystem::exists(index_dir(d.data_dir(), "shop\x1fix")));
  EXPECT_TRUE(db.catalog().schema_versions.at("i:shop\x1fix").dropped);
  EXPECT_TRUE(db.catalog().schema_versions.at("g:shop\x1fgx").dropped);
}

}  // namespace
}  // namespace kvoril_engine::exec
