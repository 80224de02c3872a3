// Grouped and sorted search SELECTs answered inside the index: which statements are handed to
// it, the answers against the row path (the same statement with the index declining), the
// refusals, and a differential over random tables.
//
// KVORIL_FTS_AGG_DIFF_ROWS sets the differential table's size (CI size by default; 10000 for
// the full run), KVORIL_FTS_AGG_DIFF_SEED its random seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "base/test_sizes.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/search/search_sql.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::search {
namespace {

using exec::AggTarget;
using exec::EngineOptions;
using exec::testing::ScriptDriver;
using Lines = std::vector<std::string>;

// Statements that return no rows and no count answer with this single line. Tests compare the
// whole list, so extra output fails the check as well.
const Lines kOk{"ok"};

// Runs the mapping on parsed text alone, with no database and no table, so what it accepts depends
// on the statement's shape and not on which columns an index holds. An empty result means either
// that the text did not parse to a SELECT, which also fails an EXPECT here, or that the mapping
// declined.
std::optional<AggMapping> mapping_of(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st) << sql;
  // The pointer looks into the statement held by st, so st has to stay alive until the mapping
  // call below has returned.
  const auto* select = st ? st->get_if<exec::Select>() : nullptr;
  EXPECT_NE(select, nullptr) << sql;
  if (select == nullptr) return std::nullopt;
  return fts_sql_layer().map_search_aggregate(*select);
}

// Accepted statements are checked on both halves of the mapping: the request sent to the index,
// and the list that says how to put each SELECT item together from its reply.
TEST(MapSearchAggregate, StatementsTheIndexIsHandedAndTheTargetOfEachItem) {
  const AggTarget g = AggTarget::group();
  // The argument is a position in the request's metrics array, not in the SELECT list. For "brand,
  // COUNT(*)" the targets are the group key and then metric 0, although COUNT(*) is the second
  // item.
  auto m = [](std::size_t i) { return AggTarget::of_metric(i); };
  struct Case {
    std::string sql;
    std::string request;  // the wire form
    std::vector<AggTarget> targets;
  } cases[] = {
      {"SELECT COUNT(*), AVG(price) FROM t WHERE MATCH(b, 'x')",
       R"({"group_by":null,"metrics":[{"func":"count","column":null},{"func":"avg","column":"price"}]})",
       {m(0), m(1)}},
      {"SELECT brand, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY brand",
       R"({"group_by":{"Keyword":"brand"},"metrics":[{"func":"count","column":null}]})",
       {g, m(0)}},
      {"SELECT time_bucket(3600000, ts), MAX(v) FROM t WHERE MATCH(b, 'x') "
       "GROUP BY time_bucket(3600000, ts)",
       R"({"group_by":{"DateHistogram":{"column":"ts","interval_ms":3600000}},"metrics":[{"func":"max","column":"v"}]})",
       {g, m(0)}},
      // The group key anywhere and more than once; every aggregate of the table.
      {"SELECT COUNT(a), brand, COUNT(DISTINCT a), APPROX_COUNT_DISTINCT(a), SUM(a), MIN(a), "
       "brand AS again FROM t WHERE MATCH(b, 'x') GROUP BY brand",
       R"({"group_by":{"Keyword":"brand"},"metrics":[{"func":"valuecount","column":"a"},{"func":"countdistinct","column":"a"},{"func":"approxcountdistinct","column":"a"},{"func":"sum","column":"a"},{"func":"min","column":"a"}]})",
       {m(0), g, m(1), m(2), m(3), m(4), g}},
      // One row whatever LIMIT keeps.
      {"SELECT SUM(a) FROM t WHERE MATCH(b, 'x') LIMIT 1",
       R"({"group_by":null,"metrics":[{"func":"sum","column":"a"}]})",
       {m(0)}},
  };
  for (const auto& c : cases) {
    auto got = mapping_of(c.sql);
    ASSERT_TRUE(got) << c.sql;
    // Compared as JSON text, so key order, the lower-case function names and an explicit null for
    // a missing column or grouping are all part of the expectation.
    EXPECT_EQ(got->first.to_json(), c.request) << c.sql;
    EXPECT_EQ(got->second, c.targets) << c.sql;
  }
  // Shapes that change groups after aggregation, compute over a column or an aggregate, or select
  // something that is neither the group key nor a supported metric. Each has to be declined whole;
  // there is no partial hand-over.
  const std::string none[] = {
      "SELECT brand, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY brand HAVING COUNT(*) > 1",
      "SELECT COUNT(*) FROM t WHERE MATCH(b, 'x') OFFSET 1",
      "SELECT brand, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY brand ORDER BY brand",
      "SELECT time_bucket(0, ts), COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY time_bucket(0, ts)",
      "SELECT COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY time_bucket(n, ts)",
      "SELECT COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY bucket(3600000, ts)",
      "SELECT a, b, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY a, b",
      "SELECT SUM(price * 2) FROM t WHERE MATCH(b, 'x')",
      "SELECT SUM(DISTINCT x) FROM t WHERE MATCH(b, 'x')",
      "SELECT COUNT(*) + 1 FROM t WHERE MATCH(b, 'x')",
      "SELECT brand, COUNT(*) FROM t WHERE MATCH(b, 'x')",
      "SELECT *, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY brand",
      "SELECT brand, other, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY brand",
      "SELECT brand, PERCENTILE(a, 0.5) FROM t WHERE MATCH(b, 'x') GROUP BY brand",
      // Which groups a LIMIT keeps is the row path's order.
      "SELECT brand, COUNT(*) FROM t WHERE MATCH(b, 'x') GROUP BY brand LIMIT 2",
      "SELECT brand, TOP 1 BY a FROM t WHERE MATCH(b, 'x') GROUP BY brand TOP 1 BY a",
  };
  for (const auto& sql : none) {
    auto st = kvoril_sql::parser::parse(sql);
    if (!st) continue;  // a shape the parser refuses never reaches the mapping
    const auto* select = st->get_if<exec::Select>();
    ASSERT_NE(select, nullptr) << sql;
    EXPECT_FALSE(fts_sql_layer().map_search_aggregate(*select)) << sql;
  }
}

// Each test gets its own fixture object, opened on a directory from fresh_dir, so table and index
// names can repeat between tests. Most tests run a statement through both() and compare the two
// answers.
class SearchAggTest : public ::testing::Test {
 protected:
  SearchAggTest() : SearchAggTest(EngineOptions{}) {}
  // Derived fixtures pass other engine options through this constructor. The database is opened in
  // the body, so the options must be complete before it runs.
  explicit SearchAggTest(EngineOptions options)
      : driver_(exec::testing::fresh_dir("search_agg"), options) {
    // A non-fatal check, because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(driver_.exec("open"), kOk);
  }

  // A SELECT answers with one "columns: ..." line followed by one JSON array per row; a failure is
  // a single "error: ..." line. The size checks in the tests count the header line too.
  Lines sql(const std::string& text) { return driver_.exec(text); }
  // Looked up through the driver on each call and not kept, because a test may reopen the database
  // between two uses.
  SearchIndexes& state() { return *search_state(*driver_.db()); }

  // The statement answered twice: as it runs, and with the index declining every sorted and
  // aggregated search; whether the index answered the first.
  struct Both {
    // Output of the first run, whoever produced it. When answered is false these lines came from
    // the row path or are an error, so equality with rows says something about the index only
    // together with answered.
    Lines index;
    Lines rows;
    bool answered = false;
  };
  // Runs the text twice, so it is meant for SELECTs. The first run may also commit pending index
  // writes, which the second run then finds done; a test that counts commits relies on this.
  Both both(const std::string& text) {
    Both out;
    // The engine counts the searches its index answered, and a change across the first run is the
    // evidence for answered. The counter is read again before the second run, so that run cannot
    // influence the result.
    const std::uint64_t before = state().index_answers;
    out.index = sql(text);
    out.answered = state().index_answers != before;
    state().decline_index_answers = true;
    out.rows = sql(text);
    // Without this reset the flag would stay on for the rest of the test, and later statements
    // would go to the row path while the test expects an index answer.
    state().decline_index_answers = false;
    return out;
  }

  // Only the primary key is declared; the other columns appear with the inserts. The ASSERT leaves
  // just this helper, so a test carries on after a failure here and reports further errors.
  void create_table(const std::string& name) {
    ASSERT_EQ(sql("CREATE TABLE " + name + " (PRIMARY KEY (id))"), kOk);
  }
  // The index is named s whatever the table. Tests that need several indexes in one database write
  // their own CREATE statement with distinct names.
  void index(const std::string& table, const std::string& columns, const std::string& with) {
    ASSERT_EQ(sql("CREATE SEARCH INDEX s ON " + table + " (" + columns + ") WITH (" + with + ")"),
              kOk);
  }

  ScriptDriver driver_;
};

// GROUP BY without ORDER BY promises no row order, so grouped answers are compared as sorted text.
// The header keeps its place, and a lone error line comes back unchanged.
Lines sorted_rows(Lines lines) {
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

TEST_F(SearchAggTest, GroupedMetricsAnswerIndexSideAsTheRowPathDoes) {
  create_table("t");
  // Row 6 does not match 'red', and its price of 1000 would stand out in any sum that wrongly took
  // it in. Row 4 has no brand and forms the null group; row 5 has a brand but neither price nor w,
  // so it counts in COUNT(*) and not in the metrics over those columns.
  ASSERT_EQ(sql("INSERT INTO t (id, body, brand, price, w) VALUES "
                "(1, 'red fox', 'acme', 10, 1.5), (2, 'red dog', 'acme', 20, 2.5), "
                "(3, 'red cat', 'zeta', 5, 0.25), (4, 'red owl', NULL, 7, 4.0), "
                "(5, 'red hen', 'zeta', NULL, NULL), (6, 'blue fox', 'acme', 1000, 9.0)"),
            Lines{"affected 6"});
  index("t", "body, brand, price, w",
        "brand.type = 'keyword', price.type = 'long', w.type = 'double'");
  // Includes searches without a match. In SQL an ungrouped aggregate still gives one row there and
  // a grouped one gives none, and the index has to keep that difference.
  const std::string grouped[] = {
      "SELECT brand, COUNT(*), SUM(price), AVG(price), MIN(w), MAX(w), COUNT(price) FROM t "
      "WHERE MATCH(body, 'red') GROUP BY brand",
      "SELECT COUNT(*), SUM(price), AVG(w) FROM t WHERE MATCH(body, 'red')",
      "SELECT COUNT(*), COUNT(DISTINCT brand), APPROX_COUNT_DISTINCT(price), COUNT(w) FROM t "
      "WHERE MATCH(body, 'red')",
      "SELECT MIN(w), MAX(w) FROM t WHERE MATCH(body, 'red')",
      "SELECT SUM(price), MIN(price), COUNT(*) FROM t WHERE MATCH(body, 'nothing')",
      "SELECT brand, COUNT(*) FROM t WHERE MATCH(body, 'nothing') GROUP BY brand",
  };
  for (const auto& q : grouped) {
    auto got = both(q);
    // Checked apart from the equality below, which would also hold if the index had declined and
    // the rows had answered both runs.
    EXPECT_TRUE(got.answered) << q;
    EXPECT_EQ(sorted_rows(got.index), sorted_rows(got.rows)) << q;
  }
  // Literal values, so that an error shared by both paths would show. acme is 10 + 20 = 30 over
  // two rows; zeta counts two rows but sums to 5, since one price is NULL; the row without a brand
  // is a group of its own. The lines are not sorted here, so the null group coming first is
  // checked too.
  EXPECT_EQ(
      sql("SELECT brand, COUNT(*), SUM(price) FROM t WHERE MATCH(body, 'red') GROUP BY "
          "brand"),
      (Lines{"columns: brand, count, sum", "[null,1,7]", "[\"acme\",2,30]", "[\"zeta\",2,5]"}));
  // A column the index does not hold: the index refuses the grouping with the way out.
  EXPECT_EQ(sql("SELECT nope, COUNT(*) FROM t WHERE MATCH(body, 'red') GROUP BY nope"),
            Lines{"error: type error: GROUP BY column 'nope' is not on the search index — declare "
                  "it as a keyword fast field (WITH ('nope.type' = 'keyword') + REBUILD SEARCH "
                  "INDEX) to group index-side, or group without a search predicate"});
  // With an ordinary predicate left over the row path aggregates.
  auto residual = both(
      "SELECT brand, COUNT(*) FROM t WHERE MATCH(body, 'red') AND id > 1 "
      "GROUP BY brand");
  // The index can count its matches but cannot apply id > 1 to them before counting, so the whole
  // aggregation moves to the rows. Both runs then take the same path and are compared without
  // sorting.
  EXPECT_FALSE(residual.answered);
  EXPECT_EQ(residual.index, residual.rows);
}

// Metrics over a text column (with or without a keyword sub-field) are no index answer: the
// rows answer them as they answer the same statement without the search predicate's help.
TEST_F(SearchAggTest, MetricsOverATextColumnAreTheRowPathsAnswer) {
  create_table("t");
  ASSERT_EQ(sql("INSERT INTO t (id, body, tag, note, n) VALUES "
                "(1, 'govo bebe', 'tag03', 'x', 1), (2, 'govo', 'tag04', 'y', 20), "
                "(3, 'bebe', 'tag03', 'x', 5), (4, 'govo too', 'tag03', NULL, 7)"),
            Lines{"affected 4"});
  // tag is text with a keyword sub-field and note is plain text, which gives the two kinds of text
  // column the cases below aggregate over.
  index("t", "body, tag, note, n", "tag.keyword = true, n.type = 'long'");
  // The search for 'govo' matches rows 1, 2 and 4. Their tags are tag03, tag04 and tag03, hence
  // three values and two distinct ones; their notes are x, y and NULL, hence a count of 2 and a
  // maximum of y. The condition n > 0 holds for all three.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT count(DISTINCT tag) FROM t WHERE match(body, 'govo')", "[2]"},
      {"SELECT count(tag) FROM t WHERE match(body, 'govo')", "[3]"},
      {"SELECT max(tag), min(tag) FROM t WHERE match(body, 'govo')", R"(["tag04","tag03"])"},
      {"SELECT count(note), count(DISTINCT note), max(note) FROM t WHERE match(body, 'govo')",
       R"([2,2,"y"])"},
      {"SELECT count(DISTINCT tag), count(*) FROM t WHERE match(body, 'govo') AND n > 0", "[2,3]"},
  };
  for (const auto& [q, want] : cases) {
    auto got = both(q);
    // One header and one row. The message prints the first line, which is the error text if the
    // statement failed, and the fatal check protects the access to index[1] below.
    ASSERT_EQ(got.index.size(), 2u) << q << ": " << (got.index.empty() ? "" : got.index[0]);
    EXPECT_EQ(got.index[1], want) << q;
    EXPECT_EQ(got.index, got.rows) << q;
  }
}

TEST_F(SearchAggTest, LongMetricsAreExactAndAnOverflowingSumFailsAsTheRowPathDoes) {
  create_table("t");
  // With p62 = 2^62 the group "near" sums to 2^62 + (2^62 - 1) + 3 - 7 = 2^63 - 5, which still
  // fits, while "over" reaches 2^63 + 2 and does not. With p53 = 2^53 the group "odd" sums to 2^53
  // - 1.
  const std::int64_t p62 = std::int64_t{1} << 62;
  const std::int64_t p53 = std::int64_t{1} << 53;
  auto row = [](int id, const std::string& g, std::int64_t v) {
    return "(" + std::to_string(id) + ", 'x', '" + g + "', " + std::to_string(v) + ")";
  };
  // "near": a total within a few units of 2^63, which 64-bit floats cannot tell from 2^63;
  // "odd": values above 2^53 that floats round; "over": a total past 2^63 - 1.
  ASSERT_EQ(sql("INSERT INTO t (id, body, g, v) VALUES " + row(1, "near", p62) + ", " +
                row(2, "near", p62 - 1) + ", " + row(3, "near", 3) + ", " + row(4, "near", -7) +
                ", " + row(5, "odd", p53 + 1) + ", " + row(6, "odd", p53 + 3) + ", " +
                row(7, "odd", -(p53 + 5)) + ", " + row(8, "over", p62) + ", " +
                row(9, "over", p62 - 1) + ", " + row(10, "over", 3)),
            Lines{"affected 10"});
  index("t", "body, g, v", "g.type = 'keyword', v.type = 'long'");
  const std::string head = "columns: g, sum, min, max";
  struct Case {
    // The expected sum for "near" is written as p62 + (p62 - 1) - 4 so that the test's own
    // arithmetic stays in range: the first step gives 2^63 - 1, the largest 64-bit value, whereas
    // p62 + p62 would overflow.
    std::string group;
    Lines want;
    bool answered;
  } cases[] = {
      {"near",
       {head,
        "[\"near\"," + std::to_string(p62 + (p62 - 1) - 4) + ",-7," + std::to_string(p62) + "]"},
       true},
      {"odd",
       {head, "[\"odd\"," + std::to_string(p53 - 1) + "," + std::to_string(-(p53 + 5)) + "," +
                  std::to_string(p53 + 3) + "]"},
       true},
      // The overflow is the row path's own error: the index gives no answer.
      {"over", {"error: type error: integer overflow in sum()"}, false},
  };
  for (const auto& c : cases) {
    // The group is picked by a search over the keyword column, so no ordinary predicate is left.
    const std::string q =
        "SELECT g, SUM(v), MIN(v), MAX(v) FROM t WHERE MATCH(g, '" + c.group + "') GROUP BY g";
    auto got = both(q);
    EXPECT_EQ(got.index, got.rows) << q;
    EXPECT_EQ(got.index, c.want) << q;
    // For "over" the error text alone would not tell which path raised it; the unchanged counter
    // shows that the index stepped aside.
    EXPECT_EQ(got.answered, c.answered) << q;
  }
  // The average is compared with the row path and not with a literal, since both have to arrive at
  // the same rounded double from exact long totals.
  for (const std::string g : {"near", "odd"}) {
    auto avg = both("SELECT AVG(v) FROM t WHERE MATCH(g, '" + g + "')");
    EXPECT_TRUE(avg.answered) << g;
    EXPECT_EQ(avg.index, avg.rows) << g;
  }
}

TEST_F(SearchAggTest, DateBucketsAnswerIndexSideOnlyWhenEveryMatchHasADate) {
  create_table("t");
  // In buckets of 3600000 ms, rows 1 and 2 both fall into the one starting at 1699999200000, and
  // row 3 lies exactly three widths later, so the search for 'x' gives two groups. Row 4 matches
  // only 'y' and has no date.
  ASSERT_EQ(sql("INSERT INTO t (id, body, ts) VALUES (1, 'x', to_timestamp(1700000000123)), "
                "(2, 'x', to_timestamp(1700000400000)), (3, 'x', to_timestamp(1700010000000)), "
                "(4, 'y', NULL)"),
            Lines{"affected 4"});
  index("t", "body, ts", "ts.type = 'date'");
  const std::string q =
      "SELECT time_bucket(3600000, ts) AS h, COUNT(*) FROM t WHERE %s GROUP BY "
      "time_bucket(3600000, ts)";
  // Puts the condition in place of the single %s. The bucket expression is spelled the same in the
  // SELECT list and in GROUP BY, which lets the mapping take the item as the group key.
  auto with = [&](const std::string& where) {
    std::string s = q;
    s.replace(s.find("%s"), 2, where);
    return s;
  };
  auto dated = both(with("MATCH(body, 'x')"));
  EXPECT_TRUE(dated.answered);
  EXPECT_EQ(sorted_rows(dated.index), sorted_rows(dated.rows));
  // The header and two buckets.
  EXPECT_EQ(dated.index.size(), 3u) << ::testing::PrintToString(dated.index);
  // The OR brings in row 4. One match without a date is enough to send the whole statement to the
  // row path, even though the other three could be bucketed by the index.
  auto undated = both(with("MATCH(body, 'x') OR MATCH(body, 'y')"));
  EXPECT_FALSE(undated.answered);
  EXPECT_EQ(undated.index, undated.rows);
}

TEST_F(SearchAggTest, SignedZerosAndWideBucketsGiveTheRowPathsAnswer) {
  create_table("t");
  // -0.0 and 0.0 are two values to MIN, MAX and COUNT(DISTINCT) of the rows, whatever their
  // order of arrival.
  ASSERT_EQ(sql("INSERT INTO t (id, body, brand, w, ts) VALUES "
                "(1, 'x', 'a', -0.0, to_timestamp(-1500)), (2, 'x', 'a', 0.0, to_timestamp(7)), "
                "(3, 'x', 'b', 0.0, to_timestamp(500)), (4, 'x', 'b', -0.0, to_timestamp(9))"),
            Lines{"affected 4"});
  index("t", "body, brand, w, ts", "brand.type = 'keyword', w.type = 'double', ts.type = 'date'");
  // No claim is made here about who answers; what has to hold is that both runs agree. The
  // timestamps include one before 1970, so the wide bucket also has to handle a negative value.
  const std::string queries[] = {
      "SELECT brand, MIN(w), MAX(w) FROM t WHERE MATCH(body, 'x') GROUP BY brand",
      "SELECT MIN(w), MAX(w) FROM t WHERE MATCH(body, 'x')",
      "SELECT COUNT(DISTINCT w) FROM t WHERE MATCH(body, 'x')",
      // Wider than the index's date buckets reach.
      "SELECT time_bucket(10000000000000, ts), COUNT(*) FROM t WHERE MATCH(body, 'x') GROUP BY "
      "time_bucket(10000000000000, ts)",
  };
  for (const auto& q : queries) {
    auto got = both(q);
    // Compared as output text and not as numbers: in C++ -0.0 == 0.0 is true, which would hide a
    // difference in sign.
    EXPECT_EQ(sorted_rows(got.index), sorted_rows(got.rows)) << q;
  }
}

TEST_F(SearchAggTest, SortedSearchGivesTheRowPathsOrderAndPagesTiesOnce) {
  create_table("t");
  std::string insert = "INSERT INTO t (id, body, price, tag, ts) VALUES ";
  // 50 rows of one price and 10 of others, inserted out of key order.
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so i * 37 mod 60 visits each id from 0 to 59 once, in the order
    // 0, 37, 14, 51 and so on. Ties that came back in insertion order instead of key order would
    // therefore be noticed.
    const int id = (i * 37) % 60;
    // Ids 0 to 49 cost 100 and ids 50 to 59 cost their own id, so ascending order starts with 50
    // to 59 and then runs through the fifty tied rows by key.
    const int price = id < 50 ? 100 : id;
    // The tag repeats every seven ids, which gives ties for the keyword sort, and the timestamp
    // grows with the id, so sorting by ts is sorting by id.
    insert += (i ? ", (" : "(") + std::to_string(id) + ", 'x', " + std::to_string(price) + ", 't" +
              std::to_string(id % 7) + "', to_timestamp(" +
              std::to_string(1700000000000 + 123 + id) + "))";
  }
  ASSERT_EQ(sql(insert), Lines{"affected 60"});
  // Row 60 has neither price nor ts and a body of its own, so it stays out of the searches for 'x'
  // and joins only where a query asks for 'y' as well.
  ASSERT_EQ(sql("INSERT INTO t (id, body, tag) VALUES (60, 'y', 't0')"), Lines{"affected 1"});
  index("t", "body, price, tag, ts", "price.type = 'long', tag.type = 'keyword', ts.type = 'date'");
  // Paged through the tied run: every row once, in key order among equal prices.
  for (const char* dir : {"", " DESC"}) {
    std::vector<std::string> seen;
    // Six pages of ten cover the 60 rows that match 'x'. Page borders fall inside the tied run,
    // where an unstable order among equal prices would repeat some rows and lose others.
    for (int offset = 0; offset < 60; offset += 10) {
      auto page = both("SELECT id FROM t WHERE MATCH(body, 'x') ORDER BY price" + std::string(dir) +
                       " LIMIT 10 OFFSET " + std::to_string(offset));
      EXPECT_TRUE(page.answered) << offset;
      EXPECT_EQ(page.index, page.rows) << dir << offset;
      // Ten rows and the header. It has to be fatal, because the next line skips the header by its
      // position.
      ASSERT_EQ(page.index.size(), 11u) << ::testing::PrintToString(page.index);
      seen.insert(seen.end(), page.index.begin() + 1, page.index.end());
    }
    std::vector<std::string> unique = seen;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    // Sixty lines were collected, so sixty distinct ones mean that no row came twice and none was
    // left out.
    EXPECT_EQ(unique.size(), 60u) << dir;
  }
  // A date column comes back as the row's timestamp; a keyword sorts by its bytes.
  for (const std::string q : {"SELECT id, ts FROM t WHERE MATCH(body, 'x') ORDER BY ts LIMIT 2",
                              "SELECT id, tag FROM t WHERE MATCH(body, 'x') ORDER BY tag DESC "
                              "LIMIT 12"}) {
    // Eight rows carry t6 and eight carry t5, so the LIMIT of 12 cuts through the t5 ties after
    // four of them, and the choice of those four must agree as well.
    auto got = both(q);
    EXPECT_TRUE(got.answered) << q;
    EXPECT_EQ(got.index, got.rows) << q;
  }
  // One matching row without a price: no index answer, and the row path's NULL order (last
  // ascending, first descending).
  for (const char* dir : {"", " DESC"}) {
    auto got = both(
        "SELECT id, price FROM t WHERE MATCH(body, 'x') OR MATCH(body, 'y') ORDER BY "
        "price" +
        std::string(dir) + " LIMIT 3");
    // Row 60 matches through the OR. Its missing price makes the index decline in both directions,
    // also ascending, where the row is not among the three returned.
    EXPECT_FALSE(got.answered) << dir;
    EXPECT_EQ(got.index, got.rows) << dir;
    // Ascending, the three lowest prices are 50, 51 and 52. Descending, the NULL comes first and
    // the tied price of 100 follows in key order, beginning with ids 0 and 1.
    const Lines want = std::string(dir).empty()
                           ? Lines{"columns: id, price", "[50,50]", "[51,51]", "[52,52]"}
                           : Lines{"columns: id, price", "[60,null]", "[0,100]", "[1,100]"};
    EXPECT_EQ(got.index, want) << dir;
  }
  // A filter that keeps one row in ten: the index is asked again until LIMIT rows are found.
  auto filtered = both(
      "SELECT id FROM t WHERE MATCH(body, 'x') AND id IN (3, 13, 23, 33, 43, 53) "
      "ORDER BY price LIMIT 5");
  // Unlike an aggregate, a sorted search can keep its index order while rows are dropped by an
  // ordinary predicate, so this still counts as an index answer.
  EXPECT_TRUE(filtered.answered);
  EXPECT_EQ(filtered.index, filtered.rows);
  // Row 53 costs 53 and the others cost 100, so it comes first and the rest follow by key. Row 43
  // passes the filter and falls to the LIMIT.
  EXPECT_EQ(filtered.index, (Lines{"columns: id", "[53]", "[3]", "[13]", "[23]", "[33]"}));
}

TEST_F(SearchAggTest, WritesAreSeenAndTheReadSideAnswersFromTheCommittedIndex) {
  create_table("t");
  ASSERT_EQ(sql("INSERT INTO t (id, body, brand) VALUES (1, 'x', 'a')"), Lines{"affected 1"});
  // The refresh interval is far longer than the test runs, so pending writes reach the index
  // through a statement that commits them and not through a timer.
  index("t", "body, brand", "brand.type = 'keyword', refresh_ms = '600000'");
  // Written after the index was built, so these two rows are still waiting for a commit when the
  // read below runs.
  ASSERT_EQ(sql("INSERT INTO t (id, body, brand) VALUES (2, 'x', 'a'), (3, 'x', 'b')"),
            Lines{"affected 2"});
  const std::string q = "SELECT brand, COUNT(*) FROM t WHERE MATCH(body, 'x') GROUP BY brand";
  // A read-only statement answers from the index as committed.
  auto st = kvoril_sql::parser::parse(q);
  ASSERT_TRUE(st);
  auto read =
      std::as_const(*driver_.db()).execute_session_read_statement("default", std::move(*st));
  ASSERT_TRUE(read) << read.error().to_string();
  const auto* output = std::get_if<exec::QueryOutput>(&read->value);
  ASSERT_NE(output, nullptr);
  ASSERT_NE(output->rows_value(), nullptr);
  // Only row 1 is counted. Rows 2 and 3 are stored in the table but not committed to the index, so
  // brand b is absent and a counts 1 instead of 2.
  EXPECT_EQ(output->rows_value()->rows,
            (std::vector<std::vector<exec::Value>>{
                {exec::Value::from_string("a"), exec::Value::from_int(1)}}));
  // The statement path commits the index first.
  EXPECT_EQ(sql(q), (Lines{"columns: brand, count", "[\"a\",2]", "[\"b\",1]"}));
  // 'c' is the highest brand, so the descending search returns row 4 only if this insert was
  // committed to the index before the search ran.
  EXPECT_EQ(sql("INSERT INTO t (id, body, brand) VALUES (4, 'x', 'c')"), Lines{"affected 1"});
  EXPECT_EQ(sql("SELECT id FROM t WHERE MATCH(body, 'x') ORDER BY brand DESC LIMIT 1"),
            (Lines{"columns: id", "[4]"}));
  // The plan reports the hand-over from the same mapping.
  auto plan_of = [&](const std::string& text) {
    auto parsed = kvoril_sql::parser::parse(text);
    EXPECT_TRUE(parsed);
    // The result has two layers, an error and then an absent plan, and both are tested before
    // aggregate_mapped is read. The Select pointer belongs to parsed, which outlives the call.
    auto plan = state().plan_select(*driver_.db(), *parsed->get_if<exec::Select>());
    EXPECT_TRUE(plan && *plan) << text;
    return plan && *plan && (*plan)->aggregate_mapped;
  };
  EXPECT_TRUE(plan_of(q));
  // A LIMIT over groups is refused by the mapping itself, while the next statement is kept back
  // because id > 1 is left over after the search.
  EXPECT_FALSE(plan_of(q + " LIMIT 1"));
  EXPECT_FALSE(
      plan_of("SELECT brand, COUNT(*) FROM t WHERE MATCH(body, 'x') AND id > 1 GROUP BY "
              "brand"));
}

// Each a value of the column's type and one the index would convert, with a query the index
// answers for rows that all conform.
struct ConvertedCase {
  // All three are SQL text. odd is spliced into an INSERT as it stands, so a string literal brings
  // its own quotes, and query holds %t once, where the table name goes.
  std::string type, odd, query;
};
// Two tests share this list, and one of them expects fixed numbers of marker files, one for each
// case and one more. Adding or removing a case means changing those counts; that test also drops
// t0 and st1, which come from the first two entries.
const std::vector<ConvertedCase>& converted_cases() {
  static const std::vector<ConvertedCase> cases = {
      {"keyword", "5", "SELECT c, COUNT(*) FROM %t WHERE MATCH(body, 'x') GROUP BY c"},
      {"keyword", "['a', 'b']", "SELECT c, COUNT(*) FROM %t WHERE MATCH(body, 'x') GROUP BY c"},
      {"double", "2", "SELECT SUM(c), MAX(c) FROM %t WHERE MATCH(body, 'x')"},
      {"long", "2.5", "SELECT SUM(c) FROM %t WHERE MATCH(body, 'x')"},
      {"date", "1700000000000",
       "SELECT time_bucket(3600000, c), COUNT(*) FROM %t WHERE MATCH(body, 'x') GROUP BY "
       "time_bucket(3600000, c)"},
      {"long", "'7'", "SELECT id FROM %t WHERE MATCH(body, 'x') ORDER BY c DESC LIMIT 1"},
  };
  return cases;
}
// Keyed by the index type of a case and read with at(), which throws for a missing key, so a new
// type in the cases needs a value here as well.
const std::map<std::string, std::string>& conforming_values() {
  static const std::map<std::string, std::string> good = {{"keyword", "'a'"},
                                                          {"double", "1.5"},
                                                          {"long", "3"},
                                                          {"date", "to_timestamp(1700000000001)"}};
  return good;
}

TEST_F(SearchAggTest, ValuesTheIndexConvertsSendSortsAndAggregatesToTheRowPath) {
  // Each a conforming row and one whose value the index would convert; the index declines.
  const std::vector<ConvertedCase>& cases = converted_cases();
  const std::map<std::string, std::string>& good = conforming_values();
  int n = 0;
  for (const auto& c : cases) {
    const std::string t = "t" + std::to_string(n++);
    create_table(t);
    ASSERT_EQ(sql("INSERT INTO " + t + " (id, body, c) VALUES (1, 'x', " + good.at(c.type) +
                  "), (2, 'x', " + c.odd + ")"),
              Lines{"affected 2"});
    // One index per table, all alive at the same time, hence a name made from the table's: st0,
    // st1 and so on. The helper's fixed name s is left for table d further down.
    ASSERT_EQ(sql("CREATE SEARCH INDEX s" + t + " ON " + t + " (body, c) WITH (c.type = '" +
                  c.type + "')"),
              kOk);
    std::string q = c.query;
    q.replace(q.find("%t"), 2, t);
    auto got = both(q);
    // One odd value among the matches is enough. The index may have converted it on the way in, so
    // its stored form can give a different answer from the row's own value.
    EXPECT_FALSE(got.answered) << q;
    EXPECT_EQ(got.index, got.rows) << q;
  }
  // A converted value written later, then a restart: the doubt stays until a rebuild over rows
  // that all conform.
  create_table("d");
  ASSERT_EQ(sql("INSERT INTO d (id, body, w) VALUES (1, 'x', 1.5)"), Lines{"affected 1"});
  index("d", "body, w", "w.type = 'double'");
  const std::string q = "SELECT SUM(w) FROM d WHERE MATCH(body, 'x')";
  // The starting point: with 1.5 alone in the column the index does answer, so the refusals that
  // follow come from the value written next.
  EXPECT_TRUE(both(q).answered);
  // An integer in a column indexed as double. The row keeps the integer, and 1.5 + 2 gives the 3.5
  // expected below from the row path.
  ASSERT_EQ(sql("INSERT INTO d (id, body, w) VALUES (2, 'x', 2)"), Lines{"affected 1"});
  auto mixed = both(q);
  EXPECT_FALSE(mixed.answered);
  EXPECT_EQ(mixed.index, (Lines{"columns: sum", "[3.5]"}));
  // The six tables' indexes and this one: a marker each.
  auto markers = [&] {
    // Counts the files by extension, because the doubt about an index is kept on disk beside the
    // index data, which is how it can survive a reopen.
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(driver_.data_dir() / "fts")) {
      n += e.path().extension() == ".mixed" ? 1 : 0;
    }
    return n;
  };
  // Six cases and table d, each with one converted value.
  EXPECT_EQ(markers(), 7u);
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  // The reopen drops what was held in memory, so this refusal has to come from the marker on disk.
  EXPECT_FALSE(both(q).answered);
  ASSERT_EQ(sql("UPDATE d SET w = 2.0 WHERE id = 2"), Lines{"affected 1"});
  // Every row conforms now, yet the index still declines: replacing the odd value does not lift
  // the doubt. The rebuild below reads all rows afresh and does.
  EXPECT_FALSE(both(q).answered);
  ASSERT_EQ(sql("REBUILD SEARCH INDEX s"), kOk);
  auto clean = both(q);
  EXPECT_TRUE(clean.answered);
  EXPECT_EQ(clean.index, clean.rows);
  // The rebuild took away the marker of d and left the six others.
  EXPECT_EQ(markers(), 6u);
  ASSERT_EQ(sql("DROP TABLE t0"), kOk);
  ASSERT_EQ(sql("DROP SEARCH INDEX st1"), kOk);
  // Dropping a table and dropping an index each remove one marker, 6 - 2 = 4. A leftover file
  // could otherwise put a later index of the same name in doubt.
  EXPECT_EQ(markers(), 4u);
}

// Rows written after the index reach it as stored, their kinds read off the stored bytes; the
// index then answers exactly where it does for the same rows written before it, whose kinds the
// first build reads off their documents. Other columns of any kind, NULL and absent values
// leave a row conforming.
TEST_F(SearchAggTest, RowsWrittenAfterTheIndexAreCheckedAsStored) {
  // Numbers the tables across all loops, so each combination of case, odd or conforming value, and
  // creation order has a table of its own.
  int n = 0;
  int answered = 0;
  for (const ConvertedCase& c : converted_cases()) {
    for (bool odd : {false, true}) {
      const std::string good = conforming_values().at(c.type);
      // Row 2 has a NULL in c and row 3 holds the value under test. The column other, which is not
      // indexed, takes a float, a string, a list and a NULL, so a check that looked at the wrong
      // column would raise a false doubt.
      const std::string rows = "(1, 'x', " + good + ", 2.5), (2, 'x', NULL, 'y'), (3, 'x', " +
                               (odd ? c.odd : good) + ", [1]), (4, 'x', " + good + ", NULL)";
      // Indexed by index_first: slot 0 is for rows written before the index, slot 1 for rows
      // written after it.
      bool got[2] = {};
      for (bool index_first : {false, true}) {
        const std::string t = "u" + std::to_string(n++);
        create_table(t);
        const std::string create = "CREATE SEARCH INDEX s" + t + " ON " + t +
                                   " (body, c) WITH (c.type = '" + c.type + "')";
        if (index_first) ASSERT_EQ(sql(create), kOk);
        ASSERT_EQ(sql("INSERT INTO " + t + " (id, body, c, other) VALUES " + rows),
                  Lines{"affected 4"});
        // Leaves c out altogether, which is stored differently from the explicit NULL of row 2 and
        // must be just as harmless.
        ASSERT_EQ(sql("INSERT INTO " + t + " (id, body) VALUES (5, 'x')"), Lines{"affected 1"});
        if (!index_first) ASSERT_EQ(sql(create), kOk);
        std::string q = c.query;
        q.replace(q.find("%t"), 2, t);
        auto both_ways = both(q);
        got[index_first] = both_ways.answered;
        EXPECT_EQ(sorted_rows(both_ways.index), sorted_rows(both_ways.rows)) << q;
        if (odd) EXPECT_FALSE(both_ways.answered) << q;
      }
      // Equality and not a fixed outcome, because a statement may decline for another reason even
      // when all values conform: the rows with no value in c are enough for date buckets and
      // sorts. What matters is that both ways of reading the kinds reach the same decision.
      EXPECT_EQ(got[1], got[0]) << c.type << " " << c.odd << (odd ? " odd" : " conforming");
      answered += got[1];
    }
  }
  // Keeps the equality above from holding merely because both orders declined throughout. It
  // counts the runs in which the index existed first.
  EXPECT_GE(answered, 3);
}

TEST_F(SearchAggTest, AConvertedValueIsNotCommittedUntilItsMarkerIsOnDisk) {
  create_table("d");
  ASSERT_EQ(sql("INSERT INTO d (id, body, w) VALUES (1, 'x', 1.5)"), Lines{"affected 1"});
  // The long refresh interval keeps a timed commit from changing the commit count that is compared
  // below.
  index("d", "body, w", "w.type = 'double', refresh_ms = '600000'");
  ASSERT_EQ(state().live.size(), 1u);
  LiveSearchIndex& live = state().live.begin()->second;
  // The += appends to the path text without a separator, so the marker is a sibling of the index
  // directory and not a file inside it.
  std::filesystem::path marker = live.index.dir();
  marker += ".mixed";
  // A directory where the marker goes: creating the file fails, as on a full or broken disk.
  ASSERT_TRUE(std::filesystem::create_directory(marker));
  // The insert itself succeeds. The marker is needed when the index commits, so the failure
  // appears in the next search.
  ASSERT_EQ(sql("INSERT INTO d (id, body, w) VALUES (2, 'x', 2)"), Lines{"affected 1"});
  const std::string q = "SELECT SUM(w) FROM d WHERE MATCH(body, 'x')";
  const std::uint64_t commits = state().commits;
  const Lines failed = sql(q);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("could not record that it holds converted values"), std::string::npos)
      << failed[0];
  // The search failed before anything was committed. Otherwise the index could hold a converted
  // value with no record of it, and after a restart it would answer again.
  EXPECT_EQ(state().commits, commits);
  // This search does not use w at all and gets the same error, since it needs the same commit.
  EXPECT_EQ(sql("SELECT id FROM d WHERE MATCH(body, 'x') ORDER BY id LIMIT 5"), failed)
      << "every commit waits for the marker";
  // Once the marker can be written the next commit writes it and lands.
  std::filesystem::remove(marker);
  auto healed = both(q);
  // The commit goes through, but the index now holds a converted value, so the sum still comes
  // from the rows.
  EXPECT_FALSE(healed.answered);
  EXPECT_EQ(healed.index, (Lines{"columns: sum", "[3.5]"}));
  // One commit, although both() runs the statement twice: the second run finds nothing left to
  // commit.
  EXPECT_EQ(state().commits, commits + 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
}

class DeferredSearchAggTest : public SearchAggTest {
 protected:
  // The options come from a static function because they are needed before the base class is
  // built, when there is no object yet to call a member on.
  DeferredSearchAggTest() : SearchAggTest(deferred()) {}
  static EngineOptions deferred() {
    EngineOptions o;
    o.defer_startup_work = true;
    return o;
  }
};

// While the index is behind, these statements fail with a message that asks for a retry. They
// neither fall back to the rows nor answer from an index that may be incomplete.
TEST_F(DeferredSearchAggTest, GroupedAndSortedSearchesRefuseWhileTheIndexCatchesUp) {
  create_table("t");
  ASSERT_EQ(sql("INSERT INTO t (id, body, brand) VALUES (1, 'x', 'a'), (2, 'x', 'b')"),
            Lines{"affected 2"});
  index("t", "body, brand", "brand.type = 'keyword'");
  ASSERT_EQ(driver_.exec("reopen"), kOk);
  // Takes the catch-up work that the reopen left waiting, so the test decides when it runs and can
  // query in between.
  auto pending = take_pending_search_catchups(*driver_.db());
  ASSERT_EQ(pending.size(), 1u);
  const Lines refused{
      "error: unsupported: search index 's' is rebuilding after restart — retry shortly"};
  EXPECT_EQ(sql("SELECT brand, COUNT(*) FROM t WHERE MATCH(body, 'x') GROUP BY brand"), refused);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM t WHERE MATCH(body, 'x')"), refused);
  EXPECT_EQ(sql("SELECT id FROM t WHERE MATCH(body, 'x') ORDER BY brand LIMIT 1"), refused);
  // A page of up to 1024 rows covers both rows at once, so the first call reports nothing left to
  // follow, and the search after it is answered.
  auto page = search_catchup_page(*driver_.db(), "s", pending[0].second, std::nullopt, 1024);
  ASSERT_TRUE(page);
  EXPECT_FALSE(*page);
  EXPECT_EQ(sql("SELECT id FROM t WHERE MATCH(body, 'x') ORDER BY brand DESC LIMIT 1"),
            (Lines{"columns: id", "[2]"}));
}

// ---- Differential ----

constexpr const char* kAggWords[] = {"fox",   "dog",  "cat",  "river", "bank", "quick",
                                     "brown", "lazy", "jump", "tree",  "hill", "stone"};
// Six brands for thousands of rows give large groups: at 2000 rows with a tenth left NULL, about
// 300 rows each.
constexpr const char* kBrands[] = {"acme", "globex", "initech", "umbrella", "hooli", "stark"};

// One random engine feeds both the table contents and the queries, so an additional draw anywhere
// changes all that follows it. The mapping from engine to range is left to the standard library,
// so a seed repeats a run with the same library but not necessarily with another.
class AggGenerator {
 public:
  explicit AggGenerator(std::uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps around for an unsigned zero.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // Both ends are included.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  std::string word() { return kAggWords[pick(std::size(kAggWords))]; }

  // Built from MATCH alone, so no ordinary predicate is left over and the query's shape decides
  // whether the index may answer. The two words can be equal, and then the AND NOT form matches
  // nothing, which exercises empty results.
  std::string predicate() {
    switch (pick(4)) {
      case 0:
        return "MATCH(body, '" + word() + "')";
      case 1:
        return "MATCH(body, '" + word() + " " + word() + "')";
      case 2:
        return "MATCH(body, '" + word() + "') AND MATCH(body, '" + word() + "')";
      default:
        return "(MATCH(body, '" + word() + "') AND NOT MATCH(body, '" + word() + "'))";
    }
  }

 private:
  std::mt19937_64 rng_;
};

struct Metric {
  std::string sql;
  bool approx = false;
};

// Rows compared cell by cell; an approximate distinct count within the estimator's error.
void expect_same(const Lines& index, const Lines& rows, const std::vector<bool>& approx,
                 const std::string& q) {
  // Fatal, because the loop below walks both lists with one index.
  ASSERT_EQ(index.size(), rows.size()) << q << "\n"
                                       << ::testing::PrintToString(index) << "\n"
                                       << ::testing::PrintToString(rows);
  // Errors and empty output have no cells to parse, so they must be equal as they stand.
  if (index.empty() || !index[0].starts_with("columns:")) {
    EXPECT_EQ(index, rows) << q;
    return;
  }
  EXPECT_EQ(index[0], rows[0]) << q;
  for (std::size_t i = 1; i < index.size(); ++i) {
    auto a = nlohmann::json::parse(index[i]);
    auto b = nlohmann::json::parse(rows[i]);
    ASSERT_EQ(a.size(), b.size()) << q;
    for (std::size_t c = 0; c < a.size(); ++c) {
      if (c < approx.size() && approx[c]) {
        // The tolerance follows the row path's count y, with a constant 1.0 for small counts: y =
        // 10 allows a difference of 1.7 and y = 1000 allows 71.
        const double x = a[c].get<double>(), y = b[c].get<double>();
        // Three standard errors of the library's sketch of 2^11 registers (1.04 / sqrt(2048)).
        EXPECT_LE(std::abs(x - y), 1.0 + 0.07 * y) << q << " column " << c;
      } else {
        EXPECT_EQ(a[c], b[c]) << q << " column " << c << "\n" << index[i] << "\n" << rows[i];
      }
    }
  }
}

// Rows by their exact cells, so approximate columns do not decide the pairing.
Lines by_exact_cells(Lines lines, const std::vector<bool>& approx) {
  if (lines.size() < 2 || !lines[0].starts_with("columns:")) return lines;
  // The sort key is the row with its approximate cells blanked out. If they took part, two
  // estimates a little apart could sort the same group to different places, and the comparison
  // would pair unrelated rows.
  auto exact = [&](const std::string& line) {
    auto j = nlohmann::json::parse(line);
    for (std::size_t c = 0; c < j.size() && c < approx.size(); ++c) {
      if (approx[c]) j[c] = nullptr;
    }
    return j.dump();
  };
  std::stable_sort(lines.begin() + 1, lines.end(),
                   [&](const auto& a, const auto& b) { return exact(a) < exact(b); });
  return lines;
}

TEST_F(SearchAggTest, DifferentialAgainstTheRowPathOverRandomTables) {
  const std::size_t n = base::testing::test_size("KVORIL_FTS_AGG_DIFF_ROWS", 2000, 10000);
  std::uint64_t seed = 5;
  if (const char* env = std::getenv("KVORIL_FTS_AGG_DIFF_SEED"))
    seed = std::strtoull(env, nullptr, 10);
  create_table("t");
  AggGenerator g(seed);
  const std::int64_t t0 = 1700000000000;
  // Rows go in by batches of 500, with std::min cutting the last batch short when n is not a
  // multiple of that.
  for (std::size_t at = 0; at < n; at += 500) {
    std::string insert = "INSERT INTO t (id, body, brand, price, qty, w, ts) VALUES ";
    for (std::size_t i = at; i < std::min(n, at + 500); ++i) {
      std::string body;
      for (std::size_t k = 0, words = 2 + g.pick(6); k < words; ++k)
        body += (k ? " " : "") + g.word();
      const std::string brand =
          g.pick(10) == 0 ? "NULL" : "'" + std::string(kBrands[g.pick(std::size(kBrands))]) + "'";
      const std::string price = g.pick(10) == 0 ? "NULL" : std::to_string(g.between(-500, 100000));
      const std::string qty = std::to_string(g.between(0, 40));
      // Multiples of 1/8 between -50 and 500 are exact in binary, and so are their sums at these
      // sizes, in whatever order they are added. That allows SUM(w) and AVG(w) to be compared for
      // equality. Three decimals are enough to write them, so std::to_string loses nothing.
      const std::string w = std::to_string(static_cast<double>(g.between(-400, 4000)) / 8.0);
      // Now and then a row without a date, so some buckets decline.
      const std::string ts =
          g.pick(200) == 0 ? "NULL"
                           : "to_timestamp(" + std::to_string(t0 + g.between(0, 864000000)) + ")";
      insert += (i == at ? "(" : ", (") + std::to_string(i) + ", '" + body + "', " + brand + ", " +
                price + ", " + qty + ", " + w + ", " + ts + ")";
    }
    ASSERT_EQ(sql(insert).size(), 1u);
  }
  index("t", "body, brand, price, qty, w, ts",
        "brand.type = 'keyword', price.type = 'long', qty.type = 'long', "
        "w.type = 'double', ts.type = 'date'");
  // COUNT(*) has to stay first, because the date bucket queries pick it as metrics[0].
  const std::vector<Metric> metrics = {
      {"COUNT(*)"},
      {"COUNT(price)"},
      {"SUM(price)"},
      {"AVG(price)"},
      {"MIN(price)"},
      {"MAX(qty)"},
      {"SUM(w)"},
      {"AVG(w)"},
      {"MIN(w)"},
      {"MAX(w)"},
      {"SUM(qty)"},
      {"COUNT(DISTINCT qty)"},
      {"APPROX_COUNT_DISTINCT(price)", true},
      {"COUNT(DISTINCT brand)"},
      {"APPROX_COUNT_DISTINCT(w)", true},
  };
  std::size_t answered = 0, declined = 0, compared_rows = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string where = g.predicate();
    std::string q;
    std::vector<bool> approx;
    bool ordered = false;
    // Shape 0 groups by brand, 1 by a date bucket, 2 aggregates without grouping, 3 sorts, and 4
    // sorts with an ordinary predicate left over.
    const std::size_t shape = g.pick(5);
    if (shape <= 2) {
      std::vector<std::string> items;
      if (shape == 0) {
        items.push_back("brand");
        approx.push_back(false);
      } else if (shape == 1) {
        items.push_back(g.pick(2) ? "time_bucket(3600000, ts)" : "time_bucket(86400000, ts)");
        // approx grows in step with items, so position c in it describes column c of the answer,
        // the group key included.
        approx.push_back(false);
      }
      for (std::size_t k = 0, count = 1 + g.pick(4); k < count; ++k) {
        // Date buckets take counts only; other metrics there decline.
        const Metric& m =
            shape == 1 && g.pick(3) != 0 ? metrics[0] : metrics[g.pick(metrics.size())];
        items.push_back(m.sql);
        approx.push_back(m.approx);
      }
      q = "SELECT ";
      for (std::size_t k = 0; k < items.size(); ++k) q += (k ? ", " : "") + items[k];
      q += " FROM t WHERE " + where;
      // The group expression is the first item, repeated word for word.
      if (shape != 2) q += " GROUP BY " + items[0];
    } else {
      static const char* kSortable[] = {"qty", "w", "ts", "brand", "price"};
      const std::string column = kSortable[g.pick(std::size(kSortable))];
      q = "SELECT id, " + column + " FROM t WHERE " + where;
      // qty runs from 0 to 40, so about a quarter of the matches pass and the index has to supply
      // more rows than the LIMIT asks for.
      if (shape == 4) q += " AND qty < 10";
      q += " ORDER BY " + column + (g.pick(2) ? " DESC" : "") + " LIMIT " +
           std::to_string(1 + g.pick(25));
      // Offsets reach 29, so some pages may begin past the last match and come back empty.
      if (g.pick(3) == 0) q += " OFFSET " + std::to_string(g.pick(30));
      ordered = true;
    }
    auto got = both(q);
    (got.answered ? answered : declined) += 1;
    if (ordered) {
      // A sorted answer has to agree line by line, order among ties included, so nothing is
      // rearranged before this comparison.
      EXPECT_EQ(got.index, got.rows) << q;
    } else {
      expect_same(by_exact_cells(got.index, approx), by_exact_cells(got.rows, approx), approx, q);
    }
    // Header and error lines are counted too.
    compared_rows += got.rows.size();
  }
  // Both the index answers and its declines are exercised, over rows that are there.
  EXPECT_GT(answered, 25u);
  EXPECT_GT(declined, 5u);
  // At most 120 of the counted lines are headers or errors, so passing 400 means that at least 281
  // rows of data were compared.
  EXPECT_GT(compared_rows, 400u);
}

}  // namespace
}  // namespace kvoril_engine::search
