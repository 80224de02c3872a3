/*
 * Checks local row counts, index-only counts, matching counts and distinct values against a
 * database in a fresh directory, filled through SQL and driver commands. Results are compared with
 * fixed numbers and, in several tests, with a second way of counting: a row-by-row evaluation of
 * the filter, or the same statement in a form that indexes do not answer. The tests call the local
 * functions directly, so one that needs an open transaction must install it in the database first
 * and take it back afterwards.
 */
#include "kvoril_engine/exec/read/counts.h"

#include <gtest/gtest.h>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using testing::where;
using testing::pk_key;
using kvoril_types::value::Array;
using testing::ScriptDriver;

class CountsTest : public ::testing::Test {
 protected:
  // Running "open" here means a test body can use db() from its first line.
  CountsTest() : driver_(testing::fresh_dir("counts"), EngineOptions{}) { sql("open"); }

  Database& db() { return *driver_.db(); }

  // The ASSERT leaves this helper and not the test that called it, so a failed statement is
  // reported and the test body goes on.
  void sql(const std::string& line) {
    auto got = driver_.exec(line);
    ASSERT_FALSE(got.empty()) << line;
    EXPECT_FALSE(got[0].starts_with("error:")) << line << ": " << got[0];
  }

  // The count a row-by-row evaluation of the filter gives.
  std::uint64_t naive_count(const std::string& table, const Expr& filter) {
    // The session transaction is passed along so that the reference count looks at the same rows
    // as the function under test.
    auto rows = testing::visible_rows(db(), table, db().session_txn());
    EXPECT_TRUE(rows);
    std::uint64_t n = 0;
    for (const auto& [k, doc] : *rows) n += *eval::eval_predicate(filter, doc) ? 1 : 0;
    return n;
  }

  // Checks the count against naive_count and also returns it, so that the caller can pin the
  // number: a mistake shared by both ways of counting would otherwise go unseen.
  std::uint64_t matching(const std::string& text) {
    const Expr f = where(text);
    auto n = local_count_matching(db(), "t", &f);
    EXPECT_TRUE(n) << text << ": " << n.error().to_string();
    EXPECT_EQ(*n, naive_count("t", f)) << text;
    return *n;
  }

  ScriptDriver driver_;
};

TEST_F(CountsTest, RowCountIsLiveKeysAndDeclinesInsideATransaction) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("INSERT INTO t (id) VALUES (1), (2), (3)");
  sql("DELETE FROM t WHERE id = 2");
  // The deleted key does not count, since its newest version is not a value: 3 - 1 = 2.
  EXPECT_EQ(*local_count_rows(db(), "t"), std::optional<std::uint64_t>(2));
  EXPECT_EQ(local_count_rows(db(), "nope").error().to_string(), "table \"nope\" does not exist");
  // An empty buffer is enough, because both functions look just at whether a session transaction
  // is installed. Declining is a success that holds no number, not an error, hence the comparison
  // with nullopt after unwrapping.
  std::optional<TxnBuffer> txn = TxnBuffer{};
  db().install_session_txn(txn);
  EXPECT_EQ(*local_count_rows(db(), "t"), std::nullopt);
  EXPECT_EQ(*local_count_filtered(db(), "t", nullptr), std::nullopt);
  db().take_session_txn(txn);
}

// Separates two effects of the scan meter: entries examined are ticked, so a kill can stop the
// walk, but no rows are retained, so the row budget does not apply.
TEST_F(CountsTest, RowCountIsMeteredButNotBudgeted) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  std::string values = "(0)";
  for (int i = 1; i < 1100; ++i) values += ", (" + std::to_string(i) + ")";
  sql("INSERT INTO t (id) VALUES " + values);
  {
    auto armed = scan_meter::arm(10, 0, 0);
    // The meter may already have counted earlier work, so the test measures the difference: one
    // tick per key makes 1100.
    const std::uint64_t before = scan_meter::examined();
    EXPECT_EQ(*local_count_rows(db(), "t"), std::optional<std::uint64_t>(1100));
    EXPECT_EQ(scan_meter::examined() - before, 1100u);
    // RetainFree restores the former setting when the count returns. A mark left behind would lift
    // the budget from later statements too.
    EXPECT_FALSE(scan_meter::retain_free());
  }
  scan_meter::StatementObserver observer;
  // The flag is set before the count starts, so the error has to come out of a tick during the
  // walk. The distinct scan below runs under the same observer and must stop in the same way.
  observer.killed->store(true);
  auto watched = scan_meter::observe(observer);
  auto killed = local_count_rows(db(), "t");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().to_string(), "resource limit: terminated by KILL QUERY");
  auto distinct = local_distinct_values(db(), "t", "id", nullptr);
  ASSERT_FALSE(distinct);
  EXPECT_EQ(distinct.error().to_string(), "resource limit: terminated by KILL QUERY");
}

TEST_F(CountsTest, FilteredCountOfANegatedEqualityCountsNullsAndTheLiteralsKind) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("INSERT INTO t (id, status) VALUES (1, 'x'), (2, 'y'), (3, 'x'), (4, 'z'), (5, NULL)");
  sql("INSERT INTO t (id, other) VALUES (6, 1)");
  // Just status gets an index, which is why the filter on `other` below finds no answer in index
  // keys.
  sql("plant-index t_status t status");
  sql("index-fill t_status");
  struct Case {
    std::string filter;
    std::optional<std::uint64_t> want;
  };
  // For status <> 'x' OR NULL the count is 4: 'y', 'z', the stored NULL of row 5 and row 6, which
  // has no status. Two such conditions joined by AND give two negated equalities where the
  // function takes exactly one, so it declines.
  const Case cases[] = {
      {"status = 'x'", 2},
      {"status <> 'x' OR status IS NULL", 4},
      {"(status <> 'x' OR status IS NULL) AND (status <> 'y' OR status IS NULL)", std::nullopt},
      {"other = 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const Expr f = where(c.filter);
    auto n = local_count_filtered(db(), "t", &f);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, c.want);
    if (c.want) EXPECT_EQ(*c.want, naive_count("t", f));
  }
  EXPECT_EQ(*local_count_filtered(db(), "t", nullptr), std::nullopt);

  // Rows past a time-to-live are not in the index's view: such a table always declines.
  set_engine_ttl(**db().table_engine_mut("t"), 3'600'000);
  // The filter that gave 2 above now gives none. Having a time-to-live is enough for that, whether
  // or not a row has expired.
  const Expr f = where("status = 'x'");
  EXPECT_EQ(*local_count_filtered(db(), "t", &f), std::nullopt);
}

// COUNT(*) answered from index keys, against the same statement that no index can answer.
TEST(CountPaths, IndexCountsKeepToWhatTheFilterAccepts) {
  ScriptDriver d(testing::fresh_dir("count_paths"), EngineOptions{});
  // Table t mixes kinds in one indexed column, a adds arrays, k mixes kinds in the primary key,
  // and g holds integers that doubles cannot tell apart. From 2^60 on, doubles lie 256 apart, so
  // 1152921504606847000, which is 2^60 + 24, would round to 2^60 itself.
  for (const char* sql : {
           "open",
           "CREATE TABLE t (PRIMARY KEY (id))",
           "CREATE INDEX t_s ON t (s)",
           "INSERT INTO t (id, s) VALUES (1, 'a'), (2, NULL), (3, 5), (4, TRUE), (5, {k: 1})",
           "INSERT INTO t (id, s) VALUES (6, 'b'), (7, 'c'), (8, 'b'), (10, FALSE)",
           "INSERT INTO t (id) VALUES (11)",
           "CREATE TABLE a (PRIMARY KEY (id))",
           "CREATE INDEX a_s ON a (s)",
           "INSERT INTO a (id, s) VALUES (1, [1]), (2, 'b'), (3, 'c'), (4, ['b'])",
           "CREATE TABLE k (PRIMARY KEY (id))",
           "INSERT INTO k (id) VALUES (1), (2), (3), (2.5), ('x'), (1000000000000000000.5)",
           "CREATE TABLE g (PRIMARY KEY (id))",
           "CREATE INDEX g_n ON g (n)",
           "INSERT INTO g (id, n) VALUES (1, 1152921504606846976), (2, 1152921504606847000)",
           "INSERT INTO g (id, n) VALUES (3, 1152921504606847176), (4, 9007199254740993)",
       }) {
    const std::vector<std::string> out = d.exec(sql);
    ASSERT_FALSE(out.empty() || out[0].starts_with("error")) << sql << ": " << out[0];
  }
  struct Case {
    const char* table;
    const char* filter;
    int want;
  };
  // In t, s < 'c' counts 'a' and both 'b', but not 5, TRUE or the object. The negated 'b' counts
  // 'a', 'c', the NULL and the missing value. In a, ['b'] holds the literal and is left out, so
  // [1] and 'c' remain. In g, the bound 1152921504606847076 is 2^60 + 100 and would also round to
  // 2^60; comparing doubles would then lose rows 1 and 2 and leave 1 instead of 3.
  const Case cases[] = {
      // A one-sided range stays within its bound's kind.
      {"t", "s < 'c'", 3},
      {"t", "s <= 'b'", 3},
      {"t", "s > 'a'", 3},
      {"t", "s >= 'b'", 3},
      {"t", "s > FALSE", 1},
      {"t", "s < TRUE", 1},
      // A negated equality: NULL and missing, and the other values of the literal's kind.
      {"t", "(s <> 'b' OR s IS NULL)", 4},
      {"t", "s IS NULL OR s <> 'b'", 4},
      {"t", "(s <> TRUE OR s IS NULL)", 3},
      // An array differs from a value it does not hold.
      {"a", "(s <> 'b' OR s IS NULL)", 2},
      // A key bound of one kind still counts the keys of every kind that compares with it.
      {"k", "id >= 2.0", 4},
      {"k", "id < 3 AND id IS NOT NULL", 3},
      {"k", "1152921504606846976 > id", 5},
      // Int bounds above 2^53 are compared exactly.
      {"g", "n < 1152921504606847076", 3},
      {"g", "n > 1152921504606846976", 2},
      {"g", "n >= 1152921504606847000 AND n <= 1152921504606847000", 1},
      {"g", "n > 9007199254740992 AND n < 9007199254740994", 1},
      {"g", "n <= 9007199254740992", 0},
  };
  for (const Case& c : cases) {
    const std::string head = std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE ";
    const std::vector<std::string> want = {"columns: count", "[" + std::to_string(c.want) + "]"};
    EXPECT_EQ(d.exec(head + c.filter), want) << c.filter;
    // Adding OR FALSE changes no row's acceptance, since NULL OR FALSE is still NULL, so both
    // statements must give the same count.
    EXPECT_EQ(d.exec(head + "(" + c.filter + ") OR FALSE"), want) << c.filter;
  }
}

TEST_F(CountsTest, MatchingCountAgreesWithRowByRowEvaluation) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("INSERT INTO t (id, a) VALUES (1, 4), (2, 5), (3, 6), (4, 9.5), (5, 10), (6, 11)");
  sql("INSERT INTO t (id, a) VALUES (7, 7.25), (8, 'seven'), (9, NULL)");
  sql("INSERT INTO t (id, b) VALUES (10, 1)");
  sql("plant-index t_a t a");
  sql("index-fill t_a");
  // The matches are 6, 9.5 and 7.25. The index range takes in its integer end points, so the
  // entries for 5 and 10 may be read as well; evaluating the filter on the fetched row is what
  // drops them.
  EXPECT_EQ(matching("a > 5 AND a < 10"), 3u);
  EXPECT_EQ(matching("a >= 5 AND a <= 10"), 5u);
  // A bound of 10.5 is no integer, so it is widened to 9.5 for the index range. The entry for 10
  // then lies inside it and falls to the filter, leaving 11.
  EXPECT_EQ(matching("a > 10.5"), 1u);
  // Rows 2, 3 and 4 lie in the key range, with a at 5, 6 and 9.5, of which two pass.
  EXPECT_EQ(matching("id >= 2 AND id < 5 AND a > 5"), 2u);
  EXPECT_EQ(matching("a = 'seven' OR b = 1"), 2u);
  // No filter accepts every row, including row 10, which has no a.
  EXPECT_EQ(*local_count_matching(db(), "t", nullptr), 10u);
  EXPECT_EQ(local_count_matching(db(), "nope", nullptr).error().to_string(),
            "table \"nope\" does not exist");
}

TEST_F(CountsTest, CountsAndDistinctValuesSeeTheOpenTransaction) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("INSERT INTO t (id, c) VALUES (1, 'a'), (2, 'b'), (3, 'a')");
  sql("BEGIN");
  sql("INSERT INTO t (id, c) VALUES (4, 'c'), (5, 'a')");
  sql("DELETE FROM t WHERE id = 2");
  // BEGIN leaves the transaction with the driver's session. The calls below do not go through the
  // driver, so it must be installed by hand for them to see its writes.
  db().install_session_txn(driver_.session());
  const Expr f = where("c = 'a'");
  auto n = local_count_matching(db(), "t", &f);
  auto all = local_count_matching(db(), "t", nullptr);
  auto distinct = local_distinct_values(db(), "t", "c", nullptr);
  // The transaction goes back before the first ASSERT, which would leave the test on failure and
  // skip this step.
  db().take_session_txn(driver_.session());
  ASSERT_TRUE(n && all && distinct);
  // Rows 1, 3 and 5 hold 'a'. In all there are 3 + 2 - 1 = 4 rows, and 'b' is gone from the
  // distinct values because row 2 was its sole holder.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(*all, 4u);
  EXPECT_EQ(*distinct, (std::vector<Value>{Value::from_string("a"), Value::from_string("c")}));
}

TEST_F(CountsTest, DistinctValuesAreKeptApartByTheirKeyEncoding) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("INSERT INTO t (id, c, n) VALUES (1, 1, 1), (2, '1', 1), (3, 1, 2), (4, NULL, 1)");
  sql("INSERT INTO t (id, n) VALUES (5, 1)");
  sql("INSERT INTO t (id, c, n) VALUES (6, 1.5, 1), (7, 'b', 2)");
  auto all = local_distinct_values(db(), "t", "c", nullptr);
  ASSERT_TRUE(all) << all.error().to_string();
  // Int 1 of rows 1 and 3 appears once and stays apart from the string '1'. The NULL of row 4 and
  // the missing column of row 5 share one NULL.
  std::vector<Value> want = {Value::null(), Value::from_int(1), Value::from_float(1.5),
                             Value::from_string("1"), Value::from_string("b")};
  // Results come out in the byte order of their encoded keys. Sorting the expected list by the
  // same keys avoids writing down how the kinds rank.
  std::sort(want.begin(), want.end(),
            [](const Value& a, const Value& b) { return a.encode_key() < b.encode_key(); });
  EXPECT_EQ(*all, want);
  const Expr f = where("n = 2");
  EXPECT_EQ(*local_distinct_values(db(), "t", "c", &f),
            (std::vector<Value>{Value::from_int(1), Value::from_string("b")}));
}

TEST_F(CountsTest, UndecodableRowsFailCountsAndDistinctValues) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("INSERT INTO t (id, c) VALUES (1, 'a')");
  Engine* engine = *db().table_engine_mut("t");
  // An encoded empty document short of its last byte gives a row that is present but cannot be
  // decoded.
  Bytes torn = Value::encode_document(Document());
  torn.pop_back();
  // Written straight to the engine, since an INSERT would encode a whole document. The key is the
  // one that id 2 would have.
  ASSERT_TRUE(engine->put_deferred(pk_key({Value::from_int(2)}), torn)->pending.sync());
  auto n = local_count_matching(db(), "t", nullptr);
  // Row 1 is sound, yet the result is an error and not a count of 1: a row that does not decode is
  // never skipped. The distinct scan decodes rows in its own loop, so it is checked separately.
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().to_string().starts_with("constraint violation: corrupt row: "))
      << n.error().to_string();
  auto d = local_distinct_values(db(), "t", "c", nullptr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with("constraint violation: corrupt row: "));
}

}  // namespace
}  // namespace kvoril_engine::exec
