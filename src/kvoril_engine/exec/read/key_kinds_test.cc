// Point reads on a schemaless key column that holds keys of several kinds: the plan reads the
// key kinds the table's engine notes as stored, so every way a row reaches the engine, and every
// way the engine finds its rows again after an open, must note the kind of the row's key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

TEST(KeyKindsTest, EqualKeysOfAnotherKindAreFoundHoweverTheRowArrived) {
  struct Case {
    const char* name;
    std::string write;  // writes the row with the Float key 5.0
  };
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO t (id, v) VALUES (5.0, 'float')\n"},
      {"insert of several rows", "INSERT INTO t (id, v) VALUES (7, 'seven'), (5.0, 'float')\n"},
      {"transaction", "BEGIN\nINSERT INTO t (id, v) VALUES (5.0, 'float')\nCOMMIT\n"},
      {"row write below SQL", "put t [5.0] {\"id\": 5.0, \"v\": \"float\"}\n"},
  };
  // Only the Float key equals 5; the Int key beside it must not hide it.
  const std::string check =
      "SELECT v FROM t WHERE id = 5\n"
      "-- columns: v\n"
      "-- [\"float\"]\n"
      "SELECT v FROM t WHERE id = 6\n"
      "-- columns: v\n"
      "-- [\"int\"]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptDriver d(testing::fresh_dir("key_kinds"), EngineOptions{});
    EXPECT_EQ(d.run("open\nCREATE TABLE t (PRIMARY KEY (id))\n"
                    "INSERT INTO t (id, v) VALUES (6, 'int')\n" +
                    c.write),
              std::vector<std::string>{});
    EXPECT_EQ(d.run(check), std::vector<std::string>{}) << "as written";
    EXPECT_EQ(d.run("reopen\n" + check), std::vector<std::string>{}) << "replayed from the log";
    ASSERT_TRUE(d.db()->table_engines().at("t")->flush());
    EXPECT_EQ(d.run("reopen\n" + check), std::vector<std::string>{}) << "read from a table";
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
