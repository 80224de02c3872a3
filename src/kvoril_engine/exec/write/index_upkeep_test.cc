// Secondary, multikey and geo entries stay exactly those the stored rows give, under random
// inserts, rewrites and deletes; a statement syncs each engine's log once.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_storage/stats.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Array;
using testing::ScriptDriver;

// index name -> (entry key -> value) of every live entry.
using Entries = std::map<std::string, std::map<Bytes, Bytes>>;

Entries stored_entries(Database& db, const std::vector<std::string>& names) {
  Entries out;
  for (const auto& n : names) {
    auto& m = out[n];
    auto pairs = db.index_engines().at(n)->scan();
    EXPECT_TRUE(pairs);
    for (auto& p : *pairs) m[p.key] = p.value;
  }
  return out;
}

// The entries the visible rows give, computed independently of the write path.
Entries expected_entries(Database& db, std::string_view table) {
  Entries out;
  out["ix"];
  out["mk"];
  out["gl"];
  auto rows = testing::visible_rows(db, table, nullptr);
  EXPECT_TRUE(rows);
  for (const auto& [pk, doc] : *rows) {
    out["ix"][index_entry_key({doc.get("v") ? *doc.get("v") : Value::null()}, pk)] = pk;
    if (const Value* tags = doc.get("tags"); tags && tags->get_array()) {
      for (const auto& t : *tags->get_array()) out["mk"][index_entry_key({t}, pk)] = pk;
    } else {
      out["mk"][index_entry_key({tags ? *tags : Value::null()}, pk)] = pk;
    }
    if (auto g = geo_entry_key(doc, "loc", pk)) out["gl"][*g] = pk;
  }
  return out;
}

Document random_doc(std::mt19937& rng, std::int64_t id) {
  Document d;
  d.insert("id", Value::from_int(id));
  switch (rng() % 4) {
    case 0:
      break;  // no v at all
    case 1:
      d.insert("v", Value::null());
      break;
    default:
      d.insert("v", Value::from_int(static_cast<std::int64_t>(rng() % 5)));
  }
  if (rng() % 4 != 0) {
    Array tags;
    const int n = static_cast<int>(rng() % 4);  // empty arrays give no entry
    for (int i = 0; i < n; ++i) tags.push_back(Value::from_string("t" + std::to_string(rng() % 6)));
    d.insert("tags", Value::from_array(std::move(tags)));
  } else if (rng() % 2) {
    d.insert("tags", Value::from_string("solo"));
  }
  if (rng() % 3 != 0) {
    Document loc;
    loc.insert("lat", Value::from_float(static_cast<double>(rng() % 180) - 90.0));
    loc.insert("lon", Value::from_float(static_cast<double>(rng() % 360) - 180.0));
    d.insert("loc", Value::from_document(std::move(loc)));
  }
  return d;
}

TEST(IndexUpkeepTest, EntriesFollowRandomRewritesExactly) {
  ScriptDriver driver(testing::fresh_dir("upkeep_model"), EngineOptions{});
  for (const auto& fault : driver.run(R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE INDEX ix ON t (v)
    CREATE INDEX mk ON t (tags[])
    CREATE GEO INDEX gl ON t (loc)
  )")) {
    ADD_FAILURE() << fault;
  }
  Database& db = *driver.db();
  std::mt19937 rng(20261217);
  for (int round = 0; round < 60; ++round) {
    {
      LocalCluster lc(db);
      for (int op = 0; op < 8; ++op) {
        const std::int64_t id = static_cast<std::int64_t>(rng() % 12);
        const Bytes pk = testing::pk_key({Value::from_int(id)});
        auto stored = db.committed_doc("t", pk);
        ASSERT_TRUE(stored);
        if (rng() % 4 == 0) {
          if (*stored) {
            ASSERT_TRUE(lc.del("t", pk, **stored));
          }
        } else {
          ASSERT_TRUE(lc.put("t", pk, random_doc(rng, id)));
        }
      }
      ASSERT_TRUE(lc.flush_pending());
    }
    // Statements too: an UPDATE rewrites many rows at once, a DELETE removes some.
    if (round % 10 == 3) driver.exec("UPDATE t SET v = 9 WHERE id < 4");
    if (round % 10 == 7) driver.exec("DELETE FROM t WHERE id > 9");
    ASSERT_EQ(stored_entries(db, {"ix", "mk", "gl"}), expected_entries(db, "t"))
        << "round " << round;
  }
  // And the same after a reopen, from the logs.
  ASSERT_EQ(driver.exec("reopen"), std::vector<std::string>{"ok"});
  EXPECT_EQ(stored_entries(*driver.db(), {"ix", "mk", "gl"}), expected_entries(*driver.db(), "t"));
}

TEST(IndexUpkeepTest, AThousandRowInsertSyncsTheTableAndTheIndexOnceEach) {
  ScriptDriver driver(testing::fresh_dir("upkeep_syncs"), EngineOptions{});
  for (const auto& fault :
       driver.run("open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE INDEX ix ON t (v)\n")) {
    ADD_FAILURE() << fault;
  }
  Database& db = *driver.db();
  auto syncs = [&] {
    return db.table_engines().at("t")->stats().wal_fsyncs +
           db.index_engines().at("ix")->stats().wal_fsyncs;
  };
  std::string insert = "INSERT INTO t (id, v) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    insert += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
  }
  const std::uint64_t before = syncs();
  EXPECT_EQ(driver.exec(insert), std::vector<std::string>{"affected 1000"});
  EXPECT_EQ(syncs(), before + 2);
  EXPECT_EQ(db.index_engines().at("ix")->scan()->size(), 1000u);
}

// A table whose one index is a secondary, a unique or a geo index keeps that index's entries
// through SQL inserts, updates and deletes, each of which takes the row-only write path when the
// table has no index at all.
TEST(IndexUpkeepTest, ATablesOnlyIndexOfEachKindFollowsItsStatements) {
  struct Case {
    const char* index;
    std::string entries;  // the index as expected_entries names it; empty: compared by queries
    bool is_unique = false;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX ix ON t (v)", "ix"},
      {"CREATE UNIQUE INDEX ux ON t (v)", "", true},
      {"CREATE GEO INDEX gl ON t (loc)", "gl"},
  };
  const std::string loc = R"({"lat": 1.0, "lon": 2.0})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ScriptDriver driver(testing::fresh_dir("upkeep_alone"), EngineOptions{});
    for (const auto& fault :
         driver.run("open\nCREATE TABLE t (PRIMARY KEY (id))\n" + std::string(c.index) + "\n")) {
      ADD_FAILURE() << fault;
    }
    for (const std::string sql : {
             "INSERT INTO t (id, v, loc) VALUES (1, 1, " + loc + "), (2, 2, " + loc + "), (3, 3, " +
                 loc + ")",
             std::string("UPDATE t SET v = 4 WHERE id = 2"),
             std::string("DELETE FROM t WHERE id = 1"),
             "INSERT INTO t (id, v, loc) VALUES (5, 5, " + loc + ")",
         }) {
      EXPECT_EQ(driver.exec(sql).at(0).rfind("affected", 0), 0u) << sql;
    }
    if (c.is_unique) {
      // The value an update moved onto row 2 and the one a delete set free.
      EXPECT_EQ(driver.exec("INSERT INTO t (id, v) VALUES (9, 4)").at(0).rfind("error: ", 0), 0u);
      EXPECT_EQ(driver.exec("INSERT INTO t (id, v) VALUES (8, 1)"),
                std::vector<std::string>{"affected 1"});
    }
    if (!c.entries.empty()) {
      EXPECT_EQ(stored_entries(*driver.db(), {c.entries}).at(c.entries),
                expected_entries(*driver.db(), "t").at(c.entries));
    }
    for (const std::string filter :
         {"v = 4", "v = 1", "v >= 3", "geo_distance(loc, 1.0, 2.0) < 500"}) {
      EXPECT_EQ(driver.exec("SELECT id FROM t WHERE " + filter + " ORDER BY id"),
                driver.exec("SELECT id FROM t WHERE (" + filter + ") OR FALSE ORDER BY id"))
          << filter;
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
