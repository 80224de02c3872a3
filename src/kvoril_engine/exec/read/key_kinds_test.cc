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

// Kinds the engine notes but no live key has (their rows deleted, or lying between a table's
// first and last key) only add targets that find nothing: every path over the key and over an
// index gives what the full scan gives, before and after the rows reach a table.
TEST(KeyKindsTest, KindsWithoutLiveKeysChangeNoResult) {
  ScriptDriver d(testing::fresh_dir("key_kinds_gone"), EngineOptions{});
  ASSERT_EQ(d.exec("open"), std::vector<std::string>{"ok"});
  ASSERT_EQ(d.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
  ASSERT_EQ(d.exec("CREATE INDEX t_a ON t (a)"), std::vector<std::string>{"ok"});
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_EQ(d.exec("INSERT INTO t (id, a) VALUES (" + id + ", " + std::to_string(i % 7) + ")"),
              std::vector<std::string>{"affected 1"});
  }
  // Rows of other key and index kinds that are gone again.
  for (const char* id : {"2.5", "'k'", "TRUE", "'2020-01-01'", "40.0"}) {
    ASSERT_EQ(d.exec(std::string("INSERT INTO t (id, a) VALUES (") + id + ", 1.5)"),
              std::vector<std::string>{"affected 1"});
    ASSERT_EQ(d.exec(std::string("DELETE FROM t WHERE id = ") + id),
              std::vector<std::string>{"affected 1"});
  }
  ASSERT_EQ(d.exec("INSERT INTO t (id, a) VALUES (100, 'x')"),
            std::vector<std::string>{"affected 1"});
  ASSERT_EQ(d.exec("DELETE FROM t WHERE id = 100"), std::vector<std::string>{"affected 1"});
  const auto tags = d.db()->table_engines().at("t")->key_tags();
  ASSERT_TRUE(kvoril_storage::engine::KeyTagSummary::has(tags, 0x03));  // the Float key's
  ASSERT_TRUE(kvoril_storage::engine::KeyTagSummary::has(tags, 0x05));  // the Text key's

  struct Query {
    std::string filter, tail, scan_tail;
  };
  const std::vector<Query> queries = {
      {"id = 5", "", ""},
      {"id = 5.0", "", ""},
      {"id IN (3, 4.0, 'k')", "", ""},
      {"id BETWEEN 3 AND 9", "", ""},
      {"id >= 30", " ORDER BY id LIMIT 3", " ORDER BY coalesce(id, NULL) LIMIT 3"},
      {"id < 12", " ORDER BY id DESC LIMIT 4", " ORDER BY coalesce(id, NULL) DESC LIMIT 4"},
      {"a = 3", " ORDER BY a LIMIT 5", " ORDER BY coalesce(a, NULL) LIMIT 5"},
      {"a > 2", " ORDER BY a LIMIT 4", " ORDER BY coalesce(a, NULL) LIMIT 4"},
      {"a >= 1 AND a < 3", "", ""},
      {"id IS NOT NULL", " ORDER BY id LIMIT 3", " ORDER BY coalesce(id, NULL) LIMIT 3"},
      {"id IS NOT NULL", " ORDER BY id DESC LIMIT 3", " ORDER BY coalesce(id, NULL) DESC LIMIT 3"},
      {"a IS NOT NULL", " ORDER BY a LIMIT 3", " ORDER BY coalesce(a, NULL) LIMIT 3"},
  };
  auto compare_all = [&](const char* when) {
    for (const Query& q : queries) {
      for (const std::string head : {"SELECT id, a FROM t", "SELECT COUNT(*) FROM t"}) {
        const bool count = head.starts_with("SELECT COUNT");
        const std::string planned = head + " WHERE " + q.filter + (count ? "" : q.tail);
        const std::string scanned =
            head + " WHERE (" + q.filter + ") OR FALSE" + (count ? "" : q.scan_tail);
        const auto want = d.exec(scanned);
        EXPECT_GT(want.size(), 1u) << scanned;  // the column line and a row at least
        EXPECT_EQ(d.exec(planned), want) << planned << " (" << when << ")";
      }
    }
  };
  compare_all("as written");
  ASSERT_TRUE(d.db()->table_engines().at("t")->flush());
  ASSERT_TRUE(d.db()->index_engines().at("t_a")->flush());
  ASSERT_EQ(d.exec("reopen"), std::vector<std::string>{"ok"});
  compare_all("read from tables");
}

}  // namespace
}  // namespace kvoril_engine::exec
