// Search indexes end to end through the statement entry: DDL, ranked and key-set search, the
// refusal texts, refresh with an injected clock, stamps, restart catch-up.

#include "kvoril_engine/search/search_layer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_fts/query/build_query.h"
#include "kvoril_engine/search/search_sql.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/crypto.h"
#include "wendrix/directory/fault_directory.h"

namespace kvoril_engine::search {
namespace {

using exec::EngineOptions;
using exec::testing::ScriptDriver;
using Lines = std::vector<std::string>;
namespace fq = kvoril_fts::query;

const Lines kOk{"ok"};

class SearchLayerTest : public ::testing::Test {
 protected:
  SearchLayerTest() : SearchLayerTest(EngineOptions{}) {}
  explicit SearchLayerTest(EngineOptions options)
      : driver_(exec::testing::fresh_dir("search_layer"), options) {
    EXPECT_EQ(driver_.exec("open"), kOk);
  }
  void setup_docs() {
    ASSERT_EQ(driver_.exec("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
    ASSERT_EQ(sql("INSERT INTO docs (id, title, body) VALUES (1, 'fox', 'the quick brown fox "
                  "jumps over the fox'), (2, 'dog', 'a lazy dog sleeps'), (3, 'news', 'a fox "
                  "was seen near the river bank today')"),
              Lines{"affected 3"});
  }
  Lines sql(const std::string& text) { return driver_.exec(text); }
  // A read-only statement under the read side, as a SELECT of a read-only session runs.
  Lines read(const std::string& text) {
    auto st = kvoril_sql::parser::parse(text);
    EXPECT_TRUE(st) << text;
    auto out = std::as_const(*driver_.db()).execute_session_read_statement("default", std::move(*st));
    if (!out) return {"error: " + out.error().to_string()};
    const auto* output = std::get_if<exec::QueryOutput>(&out->value);
    const auto* rows = output == nullptr ? nullptr : output->rows_value();
    return {rows == nullptr ? "no rows" : std::to_string(rows->rows.size()) + " rows"};
  }
  SearchIndexes& state() { return *search_state(*driver_.db()); }
  bool exists(const std::string& rel) { return std::filesystem::exists(driver_.data_dir() / rel); }

  ScriptDriver driver_;
};

TEST_F(SearchLayerTest, CreateSearchBestFirstThenDropRemovesTheDirectory) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body)"), kOk);
  EXPECT_TRUE(exists("fts/s"));
  Lines got = sql("SELECT id, score() FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC "
                  "LIMIT 5");
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "columns: id, score");
  // Row 1 names the fox twice in a shorter body, so it ranks first.
  EXPECT_TRUE(got[1].starts_with("[1,")) << got[1];
  EXPECT_TRUE(got[2].starts_with("[3,")) << got[2];
  const double first = std::stod(got[1].substr(3));
  const double second = std::stod(got[2].substr(3));
  EXPECT_GT(first, second);
  EXPECT_GT(second, 0.0);
  // Key-set retrieval: every match, score 0.
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') AND id > 1"),
            (Lines{"columns: id", "[3]"}));
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(title, 'dog') OR MATCH(body, 'river') ORDER BY "
                "id"),
            (Lines{"columns: id", "[2]", "[3]"}));
  EXPECT_EQ(sql("SELECT id FROM docs WHERE NOT MATCH(body, 'fox') AND MATCH(body, 'a')"),
            (Lines{"columns: id", "[2]"}));
  EXPECT_EQ(sql("DROP SEARCH INDEX s"), kOk);
  EXPECT_FALSE(exists("fts/s"));
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox')"),
            Lines{"error: unsupported: table 'docs' has no search index"});
}

// EXPLAIN names the index the search layer picks for the WHERE, the retrieval form and whether
// ordinary predicates filter the matches afterwards; a WHERE no index can serve fails as the
// SELECT would.
TEST_F(SearchLayerTest, ExplainShowsTheSearchPlan) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX a_title ON docs (title)"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body)"), kOk);
  ASSERT_EQ(sql("CREATE TABLE bare (PRIMARY KEY (id))"), kOk);
  const std::string residual =
      R"j(["residual_filter","ordinary predicates filter the matches after the index"])j";
  struct Case {
    std::string select;
    Lines plan;  // the lines after the statement's own, or the error
  };
  const Case cases[] = {
      {"SELECT id, score() FROM docs WHERE MATCH(body, 'fox') AND id > 1 ORDER BY score() DESC "
       "LIMIT 5",
       {R"j(["access","BM25 top-k pushdown via 's' (k = 5)"])j", residual}},
      {"SELECT id FROM docs WHERE MATCH(title, 'fox') OR NOT MATCH(title, 'dog')",
       {R"j(["access","unranked search via 'a_title' (all matching keys)"])j"}},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY id LIMIT 2",
       {R"j(["access","search via 's', index-ordered top-k when the sort column is a declared fast field (else gather + sort)"])j"}},
      {"SELECT count(*) FROM docs WHERE MATCH(body, 'fox')",
       {R"j(["access","search aggregation: exact fast-field facet pushdown via 's' (declines to the row gather on any inexactness)"])j"}},
      {"SELECT count(*) FROM docs WHERE MATCH(body, 'fox') AND id > 1",
       {R"j(["access","search aggregation: row-gather fallback via 's' (shape not servable by the fast-field pushdown)"])j"}},
      {"SELECT id FROM docs WHERE MATCH(nope, 'fox')",
       {"error: unsupported: no search index on table 'docs' covers column 'nope'"}},
      {"SELECT id FROM bare WHERE MATCH(body, 'fox')",
       {"error: unsupported: table 'bare' has no search index"}},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') OR id = 2",
       {"error: unsupported: search predicates compose with AND/OR/NOT among themselves; mixing "
        "them with ordinary conditions under OR/NOT is not supported"}},
  };
  for (const Case& c : cases) {
    Lines got = sql("EXPLAIN " + c.select);
    if (!got.empty() && got[0].starts_with("columns:")) {
      // The header and the statement's own line; then the plan.
      Lines plan;
      for (const auto& line : got) {
        if (line.find(R"j(["access")j") == 0 || line.find(R"j(["residual_filter")j") == 0) {
          plan.push_back(line);
        }
      }
      got = plan;
    }
    EXPECT_EQ(got, c.plan) << c.select << "\n"
                           << ::testing::PrintToString(sql("EXPLAIN " + c.select));
  }
}

TEST_F(SearchLayerTest, RefusalTexts) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body)"), kOk);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (id))"), kOk);
  struct Case {
    const char* statement;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') OR id = 2",
       "unsupported: search predicates compose with AND/OR/NOT among themselves; mixing them "
       "with ordinary conditions under OR/NOT is not supported"},
      {"SELECT id FROM docs WHERE FUZZY(body, 'fox', 256)",
       "type error: FUZZY distance is too large"},
      {"SELECT id FROM docs WHERE BOOSTED(MATCH(body, 'fox'))",
       "type error: BOOSTED(required, optional...) needs at least one optional predicate "
       "(without one it is just the required predicate)"},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC",
       "unsupported: ORDER BY score() requires LIMIT"},
      {"SELECT id FROM t WHERE MATCH(body, 'fox')", "unsupported: table 't' has no search index"},
      {"SELECT id FROM w_none WHERE MATCH(body, 'x')", "table \"w_none\" does not exist"},
      {"SELECT id FROM docs WHERE MATCH(title, 'fox') AND MATCH(nope, 'x')",
       "unsupported: no search index on table 'docs' covers column 'nope'"},
      {"ALTER SEARCH INDEX s SET (title.type = 'keyword')",
       "type error: 'title.type' is an index-time option — DROP and re-CREATE the index to change "
       "it (ALTER SET takes synonyms, refresh_ms, <col>.search_analyzer, <col>.boost)"},
      {"CREATE SEARCH INDEX s ON docs (title)", "index \"s\" already exists"},
  };
  for (const Case& c : cases) {
    const Lines got = sql(c.statement);
    ASSERT_EQ(got.size(), 1u) << c.statement;
    EXPECT_NE(got[0].find(c.error), std::string::npos) << c.statement << "\n" << got[0];
  }
}

// Without ORDER BY a search is key-set retrieval: every matching row, each with score 0.0,
// whether a LIMIT or a residual filter is given or not.
TEST_F(SearchLayerTest, KeySetRowsScoreZero) {
  ASSERT_EQ(sql("CREATE TABLE ft (PRIMARY KEY (id))"), kOk);
  ASSERT_EQ(sql("INSERT INTO ft (id, body) VALUES (1,'The quick brown fox'),(2,'a lazy dog'),"
                "(3,'fox and dog'),(5,'the fox jumps over the fox')"),
            Lines{"affected 4"});
  ASSERT_EQ(sql("CREATE SEARCH INDEX ft_s ON ft (body, cat) WITH (cat.type = 'keyword', "
                "refresh_ms = '0')"),
            kOk);
  const struct {
    std::string statement;
    Lines rows;
  } cases[] = {
      {"SELECT id, score() FROM ft WHERE MATCH(body, 'fox') LIMIT 10",
       {"columns: id, score", "[1,0.0]", "[3,0.0]", "[5,0.0]"}},
      {"SELECT id, score() FROM ft WHERE MATCH(body, 'fox')",
       {"columns: id, score", "[1,0.0]", "[3,0.0]", "[5,0.0]"}},
      {"SELECT id, score() AS s FROM ft WHERE MATCH(body, 'fox') AND id > 1 LIMIT 1",
       {"columns: id, s", "[3,0.0]"}},
      {"SELECT score() FROM ft WHERE MATCH(body, 'dog') AND id <> 2",
       {"columns: score", "[0.0]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sql(c.statement), c.rows) << c.statement;
}

// The index checks its statement's deadline and kill flag while it collects matches, every
// 1,024 documents, so KILL QUERY ends a search part-way through its collection whatever the form;
// a hook stands in for the other session's KILL at the first check.
TEST_F(SearchLayerTest, KillQueryEndsASearchWhileTheIndexCollects) {
  ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
  std::string values;
  for (int i = 0; i < 5000; ++i) values += (i ? ", (" : "(") + std::to_string(i) + ", 'fox')";
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES " + values), Lines{"affected 5000"});
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  scan_meter::StatementObserver observer;
  std::atomic<int> checks{0};
  kvoril_fts::query::set_collect_hook([&] {
    if (checks.fetch_add(1) == 0) observer.killed->store(true);
  });
  auto watched = scan_meter::observe(observer);
  for (const std::string statement : {"SELECT id FROM docs WHERE MATCH(body, 'fox')",
                                      "SELECT count(*) FROM docs WHERE MATCH(body, 'fox')",
                                      "SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY id "
                                      "LIMIT 3"}) {
    checks = 0;
    observer.killed->store(false);
    EXPECT_EQ(sql(statement), Lines{"error: resource limit: terminated by KILL QUERY"})
        << statement;
    EXPECT_EQ(checks.load(), 1) << statement;
  }
  kvoril_fts::query::set_collect_hook(nullptr);
}

// A many-word FUZZY spends its time expanding each word against the dictionary and scoring
// documents it does not keep, long before it hands over many matches: KILL and the statement
// timeout stop it there, with their own texts. The index is far smaller than a check interval.
TEST_F(SearchLayerTest, KillAndTimeoutStopAFuzzySearchWhileItExpandsItsWords) {
  ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
  std::string values;
  for (int i = 0; i < 300; ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", 'mem" + std::to_string(i * 37 % 1000) +
              " mem" + std::to_string(i * 91 % 1000) + "')";
  }
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES " + values), Lines{"affected 300"});
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  std::string words;
  for (int i = 0; i < 200; ++i) words += (i ? " memry" : "memry") + std::to_string(i);
  const std::string ranked =
      "SELECT id FROM docs WHERE FUZZY(body, '" + words + "', 2) ORDER BY score() DESC LIMIT 10";
  const std::string counted = "SELECT count(*) FROM docs WHERE FUZZY(body, '" + words + "', 2)";
  ASSERT_EQ(sql(ranked).size(), 11u);  // ten rows, under no limit

  scan_meter::StatementObserver observer;
  std::atomic<int> checks{0};
  std::function<void()> on_first;
  kvoril_fts::query::set_collect_hook([&] {
    if (checks.fetch_add(1) == 0) on_first();
  });
  auto watched = scan_meter::observe(observer);
  on_first = [&] { observer.killed->store(true); };
  for (const std::string& statement : {ranked, counted}) {
    checks = 0;
    observer.killed->store(false);
    EXPECT_EQ(sql(statement), Lines{"error: resource limit: terminated by KILL QUERY"})
        << statement;
    EXPECT_EQ(checks.load(), 1) << statement;
  }
  observer.killed->store(false);
  // The first check finds the statement's second already spent.
  driver_.db()->statement_timeout_secs = 1;
  on_first = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1050)); };
  checks = 0;
  EXPECT_EQ(sql(ranked), Lines{"error: resource limit: statement timeout: exceeded "
                               "storage.statement_timeout_secs"});
  EXPECT_EQ(checks.load(), 1);
  driver_.db()->statement_timeout_secs = 0;
  kvoril_fts::query::set_collect_hook(nullptr);
}

TEST_F(SearchLayerTest, NoIndexCoversBothColumnsLeavesTheColumnEmpty) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX a ON docs (title)"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX b ON docs (body)"), kOk);
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(title, 'fox') AND MATCH(body, 'fox')"),
            Lines{"error: unsupported: no search index on table 'docs' covers column ''"});
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(title, 'fox')"), (Lines{"columns: id", "[1]"}));
}

TEST_F(SearchLayerTest, ReadSideSeesTheLastCommitWriteSideCommitsFirst) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body) WITH (refresh_ms = '600000')"), kOk);
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"2 rows"});
  // The write side commits the dirty index before it reads.
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY id"),
            (Lines{"columns: id", "[1]", "[3]", "[4]"}));
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"3 rows"});
}

TEST_F(SearchLayerTest, DefaultRefreshCommitsAtTheFirstTickAfterOneSecond) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body)"), kOk);
  auto t = Clock::now();
  state().now = [&t] { return t; };
  state().live.at("s").last_refresh = t;
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  const std::uint64_t before = state().commits;
  t += std::chrono::milliseconds(999);
  EXPECT_FALSE(search_refresh_due(*driver_.db()));
  ASSERT_TRUE(search_refresh_tick(*driver_.db()));
  EXPECT_EQ(state().commits, before);
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"2 rows"});
  t += std::chrono::milliseconds(1);
  EXPECT_TRUE(search_refresh_due(*driver_.db()));
  ASSERT_TRUE(search_refresh_tick(*driver_.db()));
  EXPECT_EQ(state().commits, before + 1);
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"3 rows"});
}

TEST_F(SearchLayerTest, DeletesCommitNothingUntilTheRefreshIsDue) {
  ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
  std::string insert = "INSERT INTO docs (id, body) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    insert += (i ? ", (" : "(") + std::to_string(i) + ", 'fox number " + std::to_string(i) + "')";
  }
  ASSERT_EQ(sql(insert), Lines{"affected 1000"});
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body)"), kOk);
  auto t = Clock::now();
  state().now = [&t] { return t; };
  state().live.at("s").last_refresh = t;
  const std::uint64_t before = state().commits;
  ASSERT_EQ(sql("DELETE FROM docs WHERE id >= 0"), Lines{"affected 1000"});
  EXPECT_EQ(state().commits, before);
  EXPECT_EQ(state().live.at("s").index.pending_ops(), 1000u);
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"0 rows"});  // rows gone
  t += std::chrono::seconds(1);
  ASSERT_TRUE(search_refresh_tick(*driver_.db()));
  EXPECT_EQ(state().commits, before + 1);
  EXPECT_EQ(state().live.at("s").index.stats().docs, 0u);
}

TEST_F(SearchLayerTest, AMultiRowInsertIsSearchableAsRowByRowInsertsAre) {
  ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (1000, 'delta')"), Lines{"affected 1"});
  ASSERT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'delta')"), (Lines{"columns: id", "[1000]"}));
  // 600 rows reach the writer in several hand-offs; a key written twice in the statement keeps
  // its later row, whether the two share a hand-off or not, and a later row that indexes
  // nothing leaves no document behind.
  std::string insert = "INSERT INTO docs (id, body) VALUES (5, 'alpha'), (7, 'gamma'), "
                       "(9, 'zeta'), (1000, 'epsilon'), (9, 'eta')";
  for (int i = 0; i < 600; ++i) {
    if (i == 5 || i == 7 || i == 9) continue;
    insert += ", (" + std::to_string(i) + ", 'fox')";
  }
  insert += ", (5, 'beta'), (7, NULL)";
  ASSERT_EQ(sql(insert), Lines{"affected 604"});
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"0 rows"});
  EXPECT_EQ(state().live.at("s").index.pending_ops(), 604u);
  for (const char* gone : {"alpha", "gamma", "zeta", "delta"}) {
    EXPECT_EQ(sql(std::string("SELECT id FROM docs WHERE MATCH(body, '") + gone + "')"),
              Lines{"columns: id"})
        << gone;
  }
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'beta')"), (Lines{"columns: id", "[5]"}));
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'epsilon')"),
            (Lines{"columns: id", "[1000]"}));
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'eta')"), (Lines{"columns: id", "[9]"}));
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"597 rows"});
  // 597 foxes, beta, eta and epsilon: one document per key that indexes something.
  EXPECT_EQ(state().live.at("s").index.stats().docs, 600u);
}

TEST_F(SearchLayerTest, StampsMakeReplayedAndOlderStatementsNoOps) {
  setup_docs();
  Database& db = *driver_.db();
  ASSERT_TRUE(db.execute_session_with_hlc("default", "CREATE SEARCH INDEX s ON docs (body)", 5000, 0));
  const std::uint64_t commits = state().commits;
  // The same stamp again changes nothing.
  ASSERT_TRUE(db.execute_session_with_hlc("default", "CREATE SEARCH INDEX s ON docs (body)", 5000, 0));
  EXPECT_EQ(state().commits, commits);
  // DROP IF EXISTS of a missing name records a dropped stamp; an older CREATE is then ignored.
  ASSERT_TRUE(db.execute_session_with_hlc("default", "DROP SEARCH INDEX IF EXISTS q", 7000, 0));
  const auto& v = db.catalog().schema_versions.at("s:q");
  EXPECT_TRUE(v.dropped);
  EXPECT_EQ(v.physical, 7000u);
  ASSERT_TRUE(db.execute_session_with_hlc("default", "CREATE SEARCH INDEX q ON docs (body)", 6000, 0));
  EXPECT_FALSE(db.catalog().search_indexes.contains("q"));
  EXPECT_FALSE(exists("fts/q"));
}

TEST_F(SearchLayerTest, AlterMovesTheKeyToTheEndAndSetsTheInterval) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '5', body.boost = '2')"),
            kOk);
  ASSERT_EQ(sql("ALTER SEARCH INDEX s SET (refresh_ms = '0')"), kOk);
  const auto& def = driver_.db()->catalog().search_indexes.at("s");
  ASSERT_EQ(def.options.size(), 2u);
  EXPECT_EQ(def.options.back(), (std::pair<std::string, std::string>{"refresh_ms", "0"}));
  EXPECT_EQ(state().live.at("s").refresh_ms, 0u);
  // With refresh_ms 0 every write statement's refresh commits.
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"3 rows"});
  EXPECT_EQ(sql("REBUILD SEARCH INDEX s"), kOk);
  EXPECT_EQ(sql("REBUILD SEARCH INDEX nope"), Lines{"error: index \"nope\" does not exist"});
}

TEST_F(SearchLayerTest, RenameColumnRebuildsTheIndex) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body)"), kOk);
  ASSERT_EQ(sql("ALTER TABLE docs RENAME COLUMN body TO text"), kOk);
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(text, 'fox') ORDER BY id"),
            (Lines{"columns: id", "[1]", "[3]"}));
}

TEST_F(SearchLayerTest, RestartCatchesUpUncommittedRows) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  ASSERT_EQ(sql("DELETE FROM docs WHERE id = 3"), Lines{"affected 1"});
  // Closing without a commit: the index holds only what CREATE committed.
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"2 rows"});
  EXPECT_EQ(state().health("s"), "ok");
}

TEST_F(SearchLayerTest, DropDatabaseRemovesItsIndexesOnEveryTable) {
  setup_docs();
  ASSERT_EQ(sql("CREATE DATABASE d"), kOk);
  ASSERT_EQ(sql("USE d"), kOk);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (id))"), kOk);
  ASSERT_EQ(sql("INSERT INTO t (id, body) VALUES (1, 'fox')"), Lines{"affected 1"});
  ASSERT_EQ(sql("CREATE SEARCH INDEX own ON t (body)"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX other ON default.docs (body)"), kOk);
  ASSERT_EQ(sql("USE default"), kOk);
  const auto& indexes = driver_.db()->catalog().search_indexes;
  ASSERT_EQ(indexes.size(), 2u);
  std::vector<std::filesystem::path> dirs;
  for (const auto& [name, def] : indexes) {
    dirs.push_back(driver_.data_dir() / "fts" / name);
    EXPECT_TRUE(std::filesystem::exists(dirs.back())) << name;
  }
  ASSERT_EQ(sql("DROP DATABASE d"), kOk);
  EXPECT_TRUE(driver_.db()->catalog().search_indexes.empty());
  EXPECT_TRUE(state().live.empty());
  for (const auto& dir : dirs) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST_F(SearchLayerTest, BackupHoldsEveryAcknowledgedRow) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  const auto target = exec::testing::fresh_dir("search_backup") / "copy";
  const Lines backup = sql("BACKUP TO '" + target.string() + "'");
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(backup[0].starts_with("columns:")) << backup[0];
  EngineOptions deferred;
  deferred.defer_startup_work = true;  // the copied index as it is, before any catch-up
  ScriptDriver restored(target, deferred);
  ASSERT_EQ(restored.exec("open"), kOk);
  EXPECT_EQ(search_state(*restored.db())->live.at("s").index.stats().docs, 4u);
}

// Rows acknowledged into an index that never committed them survive a kill -9: the next open
// catches the index up from its committed watermark.
TEST_F(SearchLayerTest, KillNineLosesNoRow) {
  const int cycles = base::testing::test_size("KVORIL_FTS_CRASH_CYCLES", 2, 10);
  ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  int next = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const int rows = cycle == 0 ? 5000 : 300;
    std::string script = "crash\n";
    for (int done = 0; done < rows; done += 1000) {
      std::string insert = "INSERT INTO docs (id, body) VALUES ";
      for (int i = 0; i < std::min(1000, rows - done); ++i, ++next) {
        insert += (i ? ", (" : "(") + std::to_string(next) + ", 'fox " + std::to_string(next) + "')";
      }
      script += insert + "\n";
    }
    script += "end\nopen\n";
    ASSERT_EQ(driver_.run(script), Lines{}) << "cycle " << cycle;
    const Lines log = driver_.exec("log");
    EXPECT_NE(std::find(log.begin(), log.end(), "kvoril: search catch-up complete: s"), log.end())
        << ::testing::PrintToString(log);
    EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"),
              Lines{std::to_string(next) + " rows"})
        << "cycle " << cycle;
  }
}

// A FaultDirectory under every index directory the layer opens, reachable by the test.
struct IndexFaults {
  std::shared_ptr<std::unique_ptr<wendrix::directory::Directory>> last =
      std::make_shared<std::unique_ptr<wendrix::directory::Directory>>();
  kvoril_fts::index::OpenOptions options() const {
    return {.num_cpus = 1, .wrap_directory = [last = last](auto inner) {
              auto fault = std::make_unique<wendrix::directory::FaultDirectory>(std::move(inner));
              *last = fault->box_clone();
              return std::unique_ptr<wendrix::directory::Directory>(std::move(fault));
            }};
  }
  const wendrix::directory::FaultDirectory& fault() const {
    return static_cast<const wendrix::directory::FaultDirectory&>(**last);
  }
};

// A writer that failed takes every row fed since the last commit with it. The next commit must
// feed the table again from the committed watermark before it records a newer one, or the rows
// lost with the writer stay out of the index for good (a restart catches up only above it).
TEST_F(SearchLayerTest, WriterLossRefeedsBeforeTheWatermarkMoves) {
  using wendrix::directory::Fault;
  using wendrix::directory::FaultOp;
  struct Case {
    const char* table;
    FaultOp op;  // kTerminate fails the commit, kOpenWrite kills a worker and so a later put
  };
  for (const Case& c :
       {Case{"lost_commit", FaultOp::kTerminate}, Case{"lost_put", FaultOp::kOpenWrite}}) {
    SCOPED_TRACE(c.table);
    const std::string t = c.table;
    ASSERT_EQ(sql("CREATE TABLE " + t + " (PRIMARY KEY (id))"), kOk);
    ASSERT_EQ(sql("INSERT INTO " + t + " (id, body) VALUES (1, 'fox one'), (2, 'fox two')"),
              Lines{"affected 2"});
    IndexFaults faults;
    state().open_options = faults.options();
    ASSERT_EQ(
        sql("CREATE SEARCH INDEX s_" + t + " ON " + t + " (body) WITH (refresh_ms = '600000')"),
        kOk);
    state().open_options = {};
    faults.fault().fail_nth(c.op, 1, Fault::os_error(EIO));
    int id = 3;
    const std::string search = "SELECT id FROM " + t + " WHERE MATCH(body, 'fox') ORDER BY id";
    if (c.op == FaultOp::kTerminate) {
      for (; id < 6; ++id) {
        ASSERT_EQ(
            sql("INSERT INTO " + t + " (id, body) VALUES (" + std::to_string(id) + ", 'fox')"),
            Lines{"affected 1"});
      }
      const Lines failed = sql(search);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_TRUE(failed[0].starts_with("error: ")) << failed[0];
    } else {
      bool put_failed = false;
      for (; id < 2000 && !put_failed; ++id) {
        const Lines got =
            sql("INSERT INTO " + t + " (id, body) VALUES (" + std::to_string(id) + ", 'fox')");
        put_failed = got != Lines{"affected 1"};
        if (!put_failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(put_failed) << "the worker never died";
    }
    // A row after the loss, then a commit that succeeds and moves the watermark past it.
    ASSERT_EQ(sql("INSERT INTO " + t + " (id, body) VALUES (100000, 'fox last')"),
              Lines{"affected 1"});
    const Lines stored = sql("SELECT id FROM " + t + " ORDER BY id");
    ASSERT_GT(stored.size(), 5u);
    EXPECT_EQ(sql(search), stored);
    EXPECT_EQ(state().live.at("s_" + t).refeed, false);
    ASSERT_EQ(driver_.exec("reopen"), kOk);
    EXPECT_EQ(sql(search), stored);
  }
}

// RESTORE opens the copy into the same layer and the running database takes it over: the layer
// must re-feed from the database that holds it afterwards, not from the copy's, which is gone.
TEST_F(SearchLayerTest, AfterRestoreALostWriterRefeedsFromTheRestoredTable) {
  using wendrix::directory::Fault;
  using wendrix::directory::FaultOp;
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  const auto copy = exec::testing::fresh_dir("search_restore") / "copy";
  const Lines backup = sql("BACKUP TO '" + copy.string() + "'");
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(backup[0].starts_with("columns:")) << backup[0];
  IndexFaults faults;
  state().open_options = faults.options();
  const Lines restored = sql("RESTORE FROM '" + copy.string() + "'");
  state().open_options = {};
  ASSERT_FALSE(restored.empty());
  ASSERT_TRUE(restored[0].starts_with("columns:")) << restored[0];
  EXPECT_EQ(state().owner, driver_.db());
  // A commit that fails takes rows 4 and 5 with its writer; the next one re-feeds them.
  faults.fault().fail_nth(FaultOp::kTerminate, 1, Fault::os_error(EIO));
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'fox four'), (5, 'fox five')"),
            Lines{"affected 2"});
  const std::string search = "SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY id";
  const Lines failed = sql(search);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("error: ")) << failed[0];
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (6, 'fox six')"), Lines{"affected 1"});
  EXPECT_EQ(sql(search), (Lines{"columns: id", "[1]", "[3]", "[4]", "[5]", "[6]"}));
}

// The server log lines written while `run` runs, without their time stamps.
Lines logged_by(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  std::istringstream in(::testing::internal::GetCapturedStderr());
  Lines out;
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("kvoril: "); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// Capitals lower to the ordinary sigma, so only a new index, which folds the final one too,
// meets a word however it was written. An index recorded before the fold keeps answering as it
// did, says so at open, and folds once REBUILD SEARCH INDEX asks for it.
TEST_F(SearchLayerTest, FinalSigmaMatchesAcrossCaseFromTheFoldOn) {
  const std::string rows = "(7, 'ΟΔΟΣ'), (11, 'σοφος'), (12, 'ΣΟΦΟΣ οδοσ')";
  for (const std::string t : {"docs", "older"}) {
    ASSERT_EQ(sql("CREATE TABLE " + t + " (PRIMARY KEY (id))"), kOk);
    ASSERT_EQ(sql("INSERT INTO " + t + " (id, body) VALUES " + rows), Lines{"affected 3"});
  }
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (body.keyword = 'true')"), kOk);
  Database& db = *driver_.db();
  ASSERT_TRUE(
      catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& cat) {
        cat.search_indexes["g_s"] = catalog::SearchIndexDef{"older", {"body"}, {}};
        return EResult<void>{};
      }));
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  const Lines opened = driver_.exec("log");
  EXPECT_EQ(std::count(opened.begin(), opened.end(),
                       "kvoril: search index g_s predates the final-sigma fold — REBUILD SEARCH "
                       "INDEX g_s to apply it"),
            1)
      << ::testing::PrintToString(opened);
  for (const std::string& line : opened) EXPECT_EQ(line.find("index s "), std::string::npos);

  struct Case {
    std::string search;
    Lines folded;  // a new index
    Lines kept;    // one built before the fold
  };
  const Lines none{"columns: id"};
  const Case cases[] = {
      {"MATCH(body, 'οδος')", {"columns: id", "[7]", "[12]"}, none},
      {"MATCH(body, 'οδοσ')", {"columns: id", "[7]", "[12]"}, {"columns: id", "[7]", "[12]"}},
      {"MATCH(body, 'ΟΔΟΣ')", {"columns: id", "[7]", "[12]"}, {"columns: id", "[7]", "[12]"}},
      {"MATCH(body, 'ΣΟΦΟΣ')", {"columns: id", "[11]", "[12]"}, {"columns: id", "[12]"}},
      {"MATCH(body, 'σοφος')", {"columns: id", "[11]", "[12]"}, {"columns: id", "[11]"}},
      {"MATCH_PHRASE(body, 'Σοφος οδος')", {"columns: id", "[12]"}, none},
      {"FUZZY(body, 'σοφος', 0)", {"columns: id", "[11]", "[12]"}, {"columns: id", "[11]"}},
      // The keyword form keeps the text as written.
      {"MATCH(body.keyword, 'σοφος')", {"columns: id", "[11]"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql("SELECT id FROM docs WHERE " + c.search + " ORDER BY id"), c.folded) << c.search;
    if (!c.kept.empty()) {
      EXPECT_EQ(sql("SELECT id FROM older WHERE " + c.search + " ORDER BY id"), c.kept) << c.search;
    }
  }
  EXPECT_EQ(sql("SELECT id, HIGHLIGHT(body) FROM docs WHERE MATCH(body, 'οδος') ORDER BY id"),
            (Lines{"columns: id, highlight", "[7,\"<b>ΟΔΟΣ</b>\"]", "[12,\"ΣΟΦΟΣ <b>οδοσ</b>\"]"}));

  // A rebuild that heals keeps the recorded analysis; the asked-for one moves to the fold.
  ASSERT_TRUE(state().rebuild_index(*driver_.db(), "g_s").has_value());
  EXPECT_EQ(sql("SELECT id FROM older WHERE MATCH(body, 'σοφος') ORDER BY id"),
            (Lines{"columns: id", "[11]"}));
  ASSERT_EQ(sql("REBUILD SEARCH INDEX g_s"), kOk);
  for (const Case& c : cases) {
    if (c.kept.empty()) continue;
    EXPECT_EQ(sql("SELECT id FROM older WHERE " + c.search + " ORDER BY id"), c.folded) << c.search;
  }
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  const Lines again = driver_.exec("log");
  EXPECT_FALSE(again.empty());
  for (const std::string& line : again) EXPECT_EQ(line.find("predates"), std::string::npos);
  EXPECT_EQ(sql("SELECT id FROM older WHERE MATCH(body, 'οδος') ORDER BY id"),
            (Lines{"columns: id", "[7]", "[12]"}));
  // Changing a query-time option keeps the analysis the files were built with.
  ASSERT_EQ(sql("ALTER SEARCH INDEX s SET (body.boost = '2')"), kOk);
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'σοφος') ORDER BY id"),
            (Lines{"columns: id", "[11]", "[12]"}));

  // A REBUILD cut short after it recorded the fold leaves files of the older analysis: the open
  // finds them unlike the record and builds them again with the fold.
  ASSERT_TRUE(catalog::commit_change(driver_.db()->catalog_mut(), driver_.db()->data_dir(),
                                     driver_.db()->fs(), [&](catalog::Catalog& cat) {
                                       cat.search_indexes["g_s"].analysis =
                                           catalog::kSearchAnalysisKeepsFinalSigma;
                                       return EResult<void>{};
                                     }));
  ASSERT_EQ(driver_.exec("reopen"), kOk);  // the folded files unlike the record: built again
  EXPECT_EQ(sql("SELECT id FROM older WHERE MATCH(body, 'σοφος') ORDER BY id"),
            (Lines{"columns: id", "[11]"}));
  ASSERT_TRUE(catalog::commit_change(driver_.db()->catalog_mut(), driver_.db()->data_dir(),
                                     driver_.db()->fs(), [&](catalog::Catalog& cat) {
                                       cat.search_indexes["g_s"].analysis =
                                           catalog::kSearchAnalysisCurrent;
                                       return EResult<void>{};
                                     }));
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  const Lines healed = driver_.exec("log");
  EXPECT_NE(std::find_if(healed.begin(), healed.end(),
                         [](const std::string& line) {
                           return line.starts_with(
                               "kvoril: search index 'g_s' needs rebuild: index schema does not "
                               "match the catalog definition");
                         }),
            healed.end())
      << ::testing::PrintToString(healed);
  EXPECT_EQ(sql("SELECT id FROM older WHERE MATCH(body, 'σοφος') ORDER BY id"),
            (Lines{"columns: id", "[11]", "[12]"}));
}

// A background commit that keeps failing is logged once per streak and retried after a wait that
// doubles from the refresh interval: the ticks and memory relief in between neither feed the table
// again nor commit, a write-side search still gets the error, and a commit that succeeds ends it.
TEST_F(SearchLayerTest, FailingCommitsBackOffAndAreLoggedOncePerStreak) {
  using wendrix::directory::Fault;
  using wendrix::directory::FaultOp;
  setup_docs();
  IndexFaults faults;
  state().open_options = faults.options();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body)"), kOk);
  state().open_options = {};
  auto t = Clock::now();
  state().now = [&t] { return t; };
  state().live.at("s").last_refresh = t;
  const auto start = t;
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  Database& db = *driver_.db();
  const auto terminates = [&] { return faults.fault().calls(FaultOp::kTerminate); };
  const Lines streak = logged_by([&] {
    // Due at 1 s; then retried after 1 s, 2 s and 4 s.
    const std::set<int> attempts{1000, 2000, 4000, 8000};
    for (int ms = 200; ms <= 8800; ms += 200) {
      SCOPED_TRACE(ms);
      t = start + std::chrono::milliseconds(ms);
      const bool attempt = attempts.contains(ms);
      EXPECT_EQ(search_refresh_due(db), attempt);
      if (attempt) faults.fault().fail_nth(FaultOp::kTerminate, 1, Fault::os_error(EIO));
      const auto calls = terminates();
      const auto refeeds = state().refeeds;
      EXPECT_EQ(search_refresh_tick(db).has_value(), !attempt);
      if (ms > 1000 && !attempt) state().commit_uncommitted();
      EXPECT_EQ(terminates() != calls, attempt);
      EXPECT_EQ(state().refeeds - refeeds, attempt && ms > 1000 ? 1u : 0u);
    }
    faults.fault().fail_nth(FaultOp::kTerminate, 1, Fault::os_error(EIO));
    const Lines failed = sql("SELECT id FROM docs WHERE MATCH(body, 'fox')");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("error: ")) << failed[0];
  });
  ASSERT_EQ(streak.size(), 1u) << ::testing::PrintToString(streak);
  EXPECT_TRUE(streak[0].starts_with("kvoril: search index 's' commit failed: ")) << streak[0];
  EXPECT_TRUE(streak[0].ends_with("; retrying in 1000 ms")) << streak[0];
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"2 rows"});
  // The write-side failure doubled the wait again, to 16 s.
  t += std::chrono::milliseconds(15999);
  EXPECT_FALSE(search_refresh_due(db));
  t += std::chrono::milliseconds(1);
  const Lines healed = logged_by([&] { EXPECT_TRUE(search_refresh_tick(db)); });
  EXPECT_EQ(healed, Lines{"kvoril: search index 's' commit succeeded after 5 failed attempts"});
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"3 rows"});
  EXPECT_FALSE(search_refresh_due(db));
  // A new streak is logged again, with the wait back at the refresh interval.
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (5, 'fox five')"), Lines{"affected 1"});
  t += std::chrono::seconds(1);
  faults.fault().fail_nth(FaultOp::kTerminate, 1, Fault::os_error(EIO));
  const Lines again = logged_by([&] { EXPECT_FALSE(search_refresh_tick(db)); });
  ASSERT_EQ(again.size(), 1u) << ::testing::PrintToString(again);
  EXPECT_TRUE(again[0].ends_with("; retrying in 1000 ms")) << again[0];
}

// A row whose indexed column is kept out of line (stored before the column was indexed, as a
// member that learns of the index late holds it) is indexed with its real text, as the write path
// indexed it: by the catch-up after a restart (rows already flushed), by the maintenance the open
// redoes for rows still in the memtable, and by a rebuild.
TEST_F(SearchLayerTest, OutOfLineValuesAreIndexedWithTheirText) {
  struct Case {
    const char* table;
    bool flushed;
  };
  const Case cases[] = {{"flushed", true}, {"in_memtable", false}};
  for (const Case& c : cases) {
    const std::string t = c.table;
    ASSERT_EQ(sql("CREATE TABLE " + t + " (PRIMARY KEY (id)) WITH (toast_threshold = 16)"), kOk);
    ASSERT_EQ(sql("INSERT INTO " + t +
                  " (id, body) VALUES (1, 'a fox well above the inline "
                  "threshold'), (2, 'fox')"),
              Lines{"affected 2"});
    Database& db = *driver_.db();
    ASSERT_TRUE(db.table_engines().contains(exec::toast_table(t)))
        << "the long body is not kept out of line";
    if (c.flushed) {
      ASSERT_TRUE(db.table_engines().at(t)->flush());
      ASSERT_TRUE(db.table_engines().at(exec::toast_table(t))->flush());
    }
    ASSERT_TRUE(catalog::commit_change(
        db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& cat) {
          cat.search_indexes["s_" + t] = catalog::SearchIndexDef{t, {"body"}, {}};
          return EResult<void>{};
        }));
  }
  ASSERT_EQ(driver_.exec("reopen"), kOk);  // empty indexes, caught up from no watermark
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string t = c.table;
    const std::string search =
        "SELECT id FROM " + t + " WHERE MATCH(body, 'threshold') ORDER BY id";
    EXPECT_EQ(sql(search), (Lines{"columns: id", "[1]"}));
    ASSERT_EQ(sql("REBUILD SEARCH INDEX s_" + t), kOk);
    EXPECT_EQ(sql(search), (Lines{"columns: id", "[1]"}));
    EXPECT_EQ(sql("SELECT id FROM " + t + " WHERE MATCH(body, 'fox') ORDER BY id"),
              (Lines{"columns: id", "[1]", "[2]"}));
  }
}

class DeferredSearchTest : public SearchLayerTest {
 protected:
  DeferredSearchTest() : SearchLayerTest(deferred()) {}
  static EngineOptions deferred() {
    EngineOptions o;
    o.defer_startup_work = true;
    return o;
  }
};

TEST_F(DeferredSearchTest, CatchUpRefusesSearchesUntilItsLastPage) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  const auto committed = state().live.at("s").index.watermark();
  for (int i = 10; i < 20; ++i) {
    ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (" + std::to_string(i) + ", 'fox " +
                  std::to_string(i) + "')"),
              Lines{"affected 1"});
  }
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  auto pending = take_pending_search_catchups(*driver_.db());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second, committed);
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox')"),
            Lines{"error: unsupported: search index 's' is rebuilding after restart — retry "
                  "shortly"});
  std::optional<exec::Bytes> resume;
  int pages = 0;
  while (true) {
    auto page = search_catchup_page(*driver_.db(), "s", pending[0].second, resume, 4);
    ASSERT_TRUE(page);
    ++pages;
    if (!*page) break;
    // A commit mid catch-up keeps the watermark it started from.
    state().commit_uncommitted();
    EXPECT_EQ(state().live.at("s").index.watermark(), committed);
    resume = *page;
  }
  EXPECT_EQ(pages, 4);  // 13 rows in pages of 4
  EXPECT_EQ(state().health("s"), "ok");
  EXPECT_EQ(read("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{"12 rows"});
  EXPECT_GT(*state().live.at("s").index.watermark(), *committed);
}

// A catch-up that fails part-way leaves the index refusing searches, its watermark where it was
// before the restart, until a tick after the back-off feeds it again from there and ends it.
TEST_F(DeferredSearchTest, AFailedCatchUpIsFinishedByALaterTick) {
  using wendrix::directory::Fault;
  using wendrix::directory::FaultOp;
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  const auto committed = state().live.at("s").index.watermark();
  for (int i = 10; i < 20; ++i) {
    ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (" + std::to_string(i) + ", 'fox " +
                  std::to_string(i) + "')"),
              Lines{"affected 1"});
  }
  ASSERT_EQ(driver_.exec("close"), kOk);
  IndexFaults faults;
  auto layer = std::make_shared<SearchIndexes>();
  layer->open_options = faults.options();
  auto t = Clock::now();
  layer->now = [&t] { return t; };
  exec::FeatureLayers layers;
  layers.search = layer;
  auto opened = Database::open_with_options(driver_.data_dir(), deferred(), std::move(layers));
  ASSERT_TRUE(opened);
  Database& db = **opened;
  const auto search = [&] {
    auto st = kvoril_sql::parser::parse("SELECT id FROM docs WHERE MATCH(body, 'fox')");
    auto out = std::as_const(db).execute_session_read_statement("default", std::move(*st));
    if (!out) return "error: " + out.error().to_string();
    return std::to_string(std::get<exec::QueryOutput>(out->value).rows_value()->rows.size()) +
           " rows";
  };
  auto pending = take_pending_search_catchups(db);
  ASSERT_EQ(pending.size(), 1u);
  // The final page's commit fails, as the server's catch-up pass meets it.
  faults.fault().fail_nth(FaultOp::kTerminate, 1, Fault::os_error(EIO));
  int pages = 0;
  const Lines failed = logged_by([&] {
    std::optional<exec::Bytes> resume;
    for (; pages < 10; ++pages) {
      auto next = search_catchup_page(db, "s", pending[0].second, resume, 4);
      if (!next) break;
      ASSERT_TRUE(*next) << "the catch-up ended despite the fault";
      resume = *next;
    }
  });
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
  EXPECT_TRUE(failed[0].starts_with("kvoril: search catch-up failed on s: ")) << failed[0];
  EXPECT_TRUE(failed[0].ends_with("; retrying in 60000 ms")) << failed[0];
  EXPECT_EQ(search(),
            "error: unsupported: search index 's' is rebuilding after restart — retry shortly");
  EXPECT_EQ(layer->live.at("s").index.watermark(), committed);
  // Memory relief within the wait commits nothing, and the catch-up keeps the old watermark.
  t += std::chrono::milliseconds(59999);
  const auto calls = faults.fault().calls(FaultOp::kTerminate);
  EXPECT_FALSE(search_refresh_due(db));
  ASSERT_TRUE(search_refresh_tick(db));
  layer->commit_uncommitted();
  EXPECT_EQ(faults.fault().calls(FaultOp::kTerminate), calls);
  t += std::chrono::milliseconds(1);
  EXPECT_TRUE(search_refresh_due(db));
  const Lines done = logged_by([&] { EXPECT_TRUE(search_refresh_tick(db)); });
  EXPECT_EQ(done, Lines{"kvoril: search catch-up complete: s"});
  EXPECT_EQ(layer->health("s"), "ok");
  EXPECT_EQ(search(), "12 rows");
  EXPECT_GT(*layer->live.at("s").index.watermark(), *committed);
  EXPECT_FALSE(search_refresh_due(db));
}

TEST_F(DeferredSearchTest, ShutdownCommitLeavesNothingToCatchUp) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  ASSERT_EQ(sql("INSERT INTO docs (id, body) VALUES (4, 'another fox')"), Lines{"affected 1"});
  // What the shutdown flush does before the process ends.
  driver_.db()->layers().search->commit_uncommitted();
  auto page = driver_.db()->table_engines().at("docs")->scan_versioned_page(std::nullopt, 100);
  ASSERT_TRUE(page);
  Hlc newest{};
  for (const auto& e : *page) newest = std::max(newest, e.stamp);
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  auto pending = take_pending_search_catchups(*driver_.db());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second, newest);
  EXPECT_EQ(state().live.at("s").index.stats().docs, 4u);
  auto last = search_catchup_page(*driver_.db(), "s", pending[0].second, std::nullopt, 1024);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  EXPECT_EQ(state().live.at("s").index.watermark(), newest);
}

class EncryptedSearchTest : public SearchLayerTest {
 protected:
  static EngineOptions sealed() {
    EngineOptions o;
    kvoril_storage::crypto::KeyBytes k{};
    k.fill(0x42);
    o.keyring = kvoril_storage::crypto::Keyring(kvoril_storage::crypto::Kek(k));
    o.at_rest = true;
    return o;
  }
};

// No search file is sealed: with encryption on, CREATE is refused and an older index stays
// closed, refusing searches, while DROP still removes it.
TEST_F(EncryptedSearchTest, IndexesAreRefusedWhileEncryptionIsOn) {
  setup_docs();
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body)"), kOk);
  ScriptDriver& d = driver_;
  ASSERT_EQ(d.exec("close"), kOk);
  ScriptDriver sealed_driver(d.data_dir(), sealed());
  ASSERT_EQ(sealed_driver.exec("open"), kOk);
  const Lines log = sealed_driver.exec("log");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "kvoril: search index 's' not opened: encryption.at_rest_enabled is on and "
                      "search index files are not sealed"),
            log.end())
      << ::testing::PrintToString(log);
  const std::string refusal =
      "error: unsupported: search indexes are refused while encryption.at_rest_enabled is on — "
      "their files would hold terms and primary keys in the clear";
  EXPECT_EQ(sealed_driver.exec("SELECT id FROM docs WHERE MATCH(body, 'fox')"), Lines{refusal});
  EXPECT_EQ(sealed_driver.exec("CREATE SEARCH INDEX t ON docs (title)"), Lines{refusal});
  EXPECT_EQ(sealed_driver.exec("DROP SEARCH INDEX s"), kOk);
  EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "fts" / "s"));
}

// A kill -9 between catch-up pages, after commits the refresh made meanwhile, re-feeds from the
// old watermark at the next start: no row is lost however often it happens.
TEST_F(DeferredSearchTest, KillDuringCatchUpPagesLosesNoRow) {
  const int cycles = base::testing::test_size("KVORIL_FTS_CRASH_CYCLES", 3, 15);
  ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')"), kOk);
  // Keys in descending order of their stamps: a catch-up in key order meets the newest first.
  for (int at = 3000; at > 0; at -= 500) {
    std::string insert = "INSERT INTO docs (id, body) VALUES ";
    for (int i = at - 1; i >= at - 500; --i) {
      insert += (i != at - 1 ? ", (" : "(") + std::to_string(i) + ", 'fox " + std::to_string(i) + "')";
    }
    ASSERT_EQ(sql(insert), Lines{"affected 500"});
  }
  ASSERT_EQ(driver_.exec("close"), kOk);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      EngineOptions o;
      o.defer_startup_work = true;
      auto db = Database::open_with_options(driver_.data_dir(), o);
      if (!db) _exit(2);
      auto pending = take_pending_search_catchups(**db);
      if (pending.size() != 1) _exit(3);
      std::optional<exec::Bytes> resume;
      for (int page = 0; page <= cycle; ++page) {
        auto next = search_catchup_page(**db, "s", pending[0].second, resume, 256);
        if (!next || !*next) _exit(4);
        (*db)->layers().search->commit_uncommitted();  // a tick's commit mid catch-up
        resume = *next;
      }
      raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "cycle " << cycle;
  }
  EngineOptions o;
  ScriptDriver final_open(driver_.data_dir(), o);
  ASSERT_EQ(final_open.exec("open"), kOk);
  auto st = kvoril_sql::parser::parse("SELECT id FROM docs WHERE MATCH(body, 'fox')");
  ASSERT_TRUE(st);
  auto out = std::as_const(*final_open.db()).execute_session_read_statement("default", std::move(*st));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<exec::QueryOutput>(out->value).rows_value()->rows.size(), 3000u);
}

TEST(SearchDefTest, Covers) {
  catalog::SearchIndexDef def{"t", {"body", "title"},
                              {{"body.keyword", "true"}, {"title.keyword", "true"},
                               {"title.keyword", "false"}, {"title.copy_to", "all"}}};
  struct Case {
    const char* column;
    bool covered;
  };
  for (const Case& c : {Case{"body", true}, Case{"body.keyword", true}, Case{"title.keyword", false},
                        Case{"all", true}, Case{"other", false}, Case{"other.keyword", false},
                        Case{"Body", false}}) {
    EXPECT_EQ(def.covers(c.column), c.covered) << c.column;
  }
  EXPECT_EQ(catalog::SearchIndexDef{}.with_clause(), "");
}

// The WHERE of "SELECT * FROM t WHERE <text>" split into its search queries and residual.
TEST(SplitSearchFilterTest, ExpressionsToQueriesOrErrors) {
  struct Case {
    const char* where;
    const char* queries;  // the queries' JSON joined by " | ", or the error
    const char* residual;
  };
  const Case cases[] = {
      {"MATCH(body, 'cat')", R"({"Match":{"field":"body","text":"cat"}})", ""},
      {"price > 5 AND MATCH(body,'cat') AND qty < 3", R"({"Match":{"field":"body","text":"cat"}})",
       "residual"},
      {"MATCH(a,'x') OR NOT FUZZY(b,'y')",
       R"({"Any":[{"Match":{"field":"a","text":"x"}},{"Not":{"Fuzzy":{"field":"b","text":"y","distance":1}}}]})",
       ""},
      {"MATCH(a,'x') AND MATCH(b,'y')",
       R"({"Match":{"field":"a","text":"x"}} | {"Match":{"field":"b","text":"y"}})", ""},
      {"FUZZY(a, 'x', 255)", R"({"Fuzzy":{"field":"a","text":"x","distance":255}})", ""},
      {"FUZZY(a, 'x', -1)", "type error: FUZZY distance must be a non-negative integer literal", ""},
      {"FUZZY(1, 'x', 300)", "type error: FUZZY distance is too large", ""},
      {"MATCH_PHRASE(a, 'x y', 4294967296)", "type error: MATCH_PHRASE slop is too large", ""},
      {"MATCH_CROSS(a, 'x')",
       "type error: MATCH_CROSS(column, ..., 'text') needs at least two columns (use MATCH() for "
       "one)",
       ""},
      {"MATCH_BEST(a, 'b', 'x')",
       "type error: MATCH_CROSS(column, ..., 'text') takes a column as its first argument", ""},
      {"MATCH_CROSS(a, b, c)",
       "type error: MATCH_CROSS(column, ..., 'text') takes a string literal as its query text", ""},
      {"BOOSTED(MATCH(a,'x'), price > 5)",
       "type error: BOOSTED() arguments must be search predicates (MATCH()-family functions "
       "composed with AND/OR/NOT)",
       ""},
      {"SEARCH(body)", "type error: SEARCH('query') takes a string literal as its query text", ""},
      {"MATCH(a,'x') = true",
       "unsupported: search predicates compose with AND/OR/NOT among themselves; mixing them with "
       "ordinary conditions under OR/NOT is not supported",
       ""},
      {"NOT (MATCH(a,'x') AND price > 5)",
       "unsupported: search predicates compose with AND/OR/NOT among themselves; mixing them with "
       "ordinary conditions under OR/NOT is not supported",
       ""},
      {"price > 5", "", "residual"},
  };
  for (const Case& c : cases) {
    const auto where = exec::testing::where(c.where);
    auto split = split_search_filter(&where);
    std::string got;
    if (!split) {
      got = split.error().to_string();
    } else {
      for (const auto& q : split->queries) got += (got.empty() ? "" : " | ") + q.to_json();
    }
    EXPECT_EQ(got, c.queries) << c.where;
    if (split) EXPECT_EQ(split->residual.has_value(), c.residual[0] != 0) << c.where;
  }
  const auto boosted = exec::testing::where("BOOSTED(MATCH(a,'x'), MATCH(b,'y'), FUZZY(c,'z'))");
  auto q = filter_search_query(&boosted);
  ASSERT_TRUE(q && *q);
  const auto* b = std::get_if<fq::Boosted>(&(*q)->value());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->optional.size(), 2u);
}

}  // namespace
}  // namespace kvoril_engine::search
