// Joins: the shape of joined rows, the hash-join key pair, failures and the byte budget.

#include "kvoril_engine/exec/read/join.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using Lines = std::vector<std::string>;
using testing::ScriptDriver;

// Each test gets its own freshly opened database, seeded through SQL, and compares whole output
// lines including their order, so changing a seed row shifts expectations in several tests. The
// rows are chosen for the edges: a 3 has a NULL k and no partner in b, b 13 names an a_id of 7
// that no row of a has, and e stays empty.
class JoinTest : public ::testing::Test {
 protected:
  // The checks are EXPECT because gtest's ASSERT macros return from the enclosing function, which
  // a constructor does not allow. A failed seed statement is therefore reported here while the
  // test body still runs.
  JoinTest() : driver_(testing::fresh_dir("join"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), Lines{"ok"});
    for (const char* sql : {
             "CREATE TABLE a (PRIMARY KEY (id))",
             "CREATE TABLE b (PRIMARY KEY (id))",
             "CREATE TABLE e (PRIMARY KEY (id))",
             "INSERT INTO a (id, title, k) VALUES (1, 'one', 1), (2, 'two', 2.5), (3, 'three', "
             "NULL)",
             "INSERT INTO b (id, a_id, title, x) VALUES (10, 1, 'b10', 5), (11, 1, 'b11', 2), "
             "(12, 2, 'b12', 9), (13, 7, 'b13', 4)",
         }) {
      const Lines out = driver_.exec(sql);
      EXPECT_EQ(out.size(), 1u);
      EXPECT_FALSE(out.empty() || out[0].starts_with("error")) << sql << ": " << out[0];
    }
  }
  ScriptDriver driver_;
};

TEST_F(JoinTest, JoinedRowsFollowTheJoinKinds) {
  struct Case {
    const char* sql;
    Lines out;
  };
  // Line order is part of each expectation. In the first case a 1 meets b 10 (x 5) but not b 11 (x
  // 2), because the rest of the ON condition still filters the pairs the key equality finds. In
  // the last one a 3 has only its padded row, which COUNT(*) counts as 1 while SUM has no value to
  // add and gives null.
  const std::vector<Case> cases = {
      {"SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id AND b.x > 3",
       {"columns: a.id, b.id", "[1,10]", "[2,12]"}},
      {"SELECT a.id, b.id FROM a JOIN b ON b.a_id = a.id",
       {"columns: a.id, b.id", "[1,10]", "[1,11]", "[2,12]"}},
      {"SELECT a.id, b.id FROM a LEFT JOIN b ON a.id = b.a_id WHERE b.id IS NULL",
       {"columns: a.id, b.id", "[3,null]"}},
      {"SELECT a.id, b.id, x FROM a RIGHT JOIN b ON a.id = b.a_id",
       {"columns: a.id, b.id, x", "[1,10,5]", "[1,11,2]", "[2,12,9]", "[null,13,4]"}},
      // An empty left side: one padded row per right row.
      {"SELECT e.id, b.id FROM e RIGHT JOIN b ON e.id = b.a_id",
       {"columns: e.id, b.id", "[null,10]", "[null,11]", "[null,12]", "[null,13]"}},
      {"SELECT a.id, b.id FROM a JOIN b ON a.id < b.x - 6",
       {"columns: a.id, b.id", "[1,12]", "[2,12]"}},
      {"SELECT a.id, b.id FROM a CROSS JOIN b WHERE a.id = 3 AND b.x < 5",
       {"columns: a.id, b.id", "[3,11]", "[3,13]"}},
      // The FROM table supplies the top-level title; the joined table's stays under its binding.
      {"SELECT title, b.title FROM a JOIN b ON a.id = b.a_id WHERE b.id = 12",
       {"columns: title, b.title", "[\"two\",\"b12\"]"}},
      // A self-join without aliases binds both rows as a; the field a holds the second one.
      {"SELECT a.id FROM a JOIN a ON a.id = a.id",
       {"columns: a.id", "[1]", "[2]", "[3]", "[1]", "[2]", "[3]", "[1]", "[2]", "[3]"}},
      {"SELECT x.id, y.id FROM a AS x JOIN a AS y ON x.k = y.k",
       {"columns: x.id, y.id", "[1,1]", "[2,2]"}},
      {"SELECT a.id FROM a JOIN b ON a.id = b.a_id UNION SELECT id FROM e",
       {"columns: a.id", "[1]", "[2]"}},
      {"SELECT a.id, COUNT(*), SUM(b.x) FROM a LEFT JOIN b ON a.id = b.a_id GROUP BY a.id",
       {"columns: a.id, count, sum", "[1,2,7]", "[2,1,9]", "[3,1,null]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(driver_.exec(c.sql), c.out) << c.sql;
}

// Int, Float and Timestamp values that compare equal have to land on one hash key. NULL must land
// on none: a 3 and n 4 both hold NULL in k, yet no line pairs them.
TEST_F(JoinTest, NumbersOfEveryKindMeetInTheHash) {
  ASSERT_EQ(driver_.exec("CREATE TABLE n (PRIMARY KEY (id))"), Lines{"ok"});
  ASSERT_EQ(
      driver_.exec("INSERT INTO n (id, k) VALUES (1, 1), (2, 1.0), (3, CAST(1 AS TIMESTAMP)), "
                   "(4, NULL), (5, 'x')"),
      Lines{"affected 5"});
  // k is 1, 2.5 and NULL in a: only the three numeric 1s meet a.id 1.
  EXPECT_EQ(driver_.exec("SELECT a.id, n.id FROM a JOIN n ON a.k = n.k"),
            (Lines{"columns: a.id, n.id", "[1,1]", "[1,2]", "[1,3]"}));
}

// No database is needed, as the ON text is parsed and handed straight to key_pair with b as the
// joined binding. The pair lists the other side's path first whichever way the equality is
// written, so "b.a_id = a.id" also gives a.id, then a_id with its binding removed. An unqualified
// id counts as the other side.
TEST(JoinKeys, TheKeyPairIsFoundOnEitherSide) {
  struct Case {
    const char* on;
    std::optional<std::pair<std::string, std::string>> pair;
  };
  using P = std::pair<std::string, std::string>;
  // The nullopt cases have no equality that a hash lookup could rely on: both paths belong to b,
  // the comparison is a range, or the equality sits under OR, where a.id = 1 alone can accept a
  // pair whose keys differ.
  for (const Case& c : std::vector<Case>{
           {"a.id = b.a_id", P{"a.id", "a_id"}},
           {"b.a_id = a.id", P{"a.id", "a_id"}},
           {"b.x > 3 AND id = b.a_id", P{"id", "a_id"}},
           {"a.id = b.a_id AND b.x > 3", P{"a.id", "a_id"}},
           {"b.p = b.q", std::nullopt},
           {"a.x < b.y", std::nullopt},
           {"a.id = 1 OR a.id = b.a_id", std::nullopt},
       }) {
    auto st = kvoril_sql::parser::parse(std::string("SELECT * FROM a JOIN b ON ") + c.on);
    ASSERT_TRUE(st) << c.on;
    EXPECT_EQ(equi_key_paths::key_pair(*st->get_if<Select>()->joins[0].on, "b"), c.pair) << c.on;
  }
  EXPECT_EQ(join_hash_key(Value::from_int(1)), join_hash_key(Value::from_float(1.0)));
  // The decimal is 100 with scale 2, that is 1.00, so it must share its key with the Timestamp 1.
  EXPECT_EQ(join_hash_key(Value::from_timestamp(1)), join_hash_key(Value::from_decimal(100, 2)));
  // Negative zero equals zero but has a different bit pattern, so a key taken from the raw float
  // bits would separate the two.
  EXPECT_EQ(join_hash_key(Value::from_float(-0.0)), join_hash_key(Value::from_int(0)));
  EXPECT_NE(join_hash_key(Value::from_string("1")), join_hash_key(Value::from_int(1)));
  EXPECT_EQ(join_hash_key(Value::null()), std::nullopt);
  // NaN gets no key, just like NULL, so it cannot meet another NaN through the hash.
  EXPECT_EQ(join_hash_key(Value::from_float(NAN)), std::nullopt);
}

// Equalities the hash key alone cannot find: an array holds the values it equals, and a text
// that names an instant equals the Timestamp. Each join, streamed (named columns) or gathered
// (`*`), inner or padded, gives what the nested loop of CROSS JOIN … WHERE gives.
TEST_F(JoinTest, ArrayAndInstantKeysMeetAsTheNestedLoopMeetsThem) {
  for (const char* sql : {
           "CREATE TABLE l (PRIMARY KEY (id))",
           "CREATE TABLE r (PRIMARY KEY (id))",
           "INSERT INTO l (id, tags) VALUES (1, ['x', 'y']), (2, 'x'), (3, ['z']), (4, [1, 2])",
           "INSERT INTO l (id, tags) VALUES (5, CAST(86400000 AS TIMESTAMP)), (6, NULL)",
           "INSERT INTO r (id, t) VALUES (1, 'x'), (2, 'y'), (3, ['x', 'y']), (4, 2.0), "
           "(5, '1970-01-02'), (6, ['q'])",
       }) {
    const Lines out = driver_.exec(sql);
    ASSERT_FALSE(out.empty() || out[0].starts_with("error")) << sql << ": " << out[0];
  }
  struct Case {
    const char* join;   // the ON form
    const char* cross;  // the same pairs by the nested loop
    Lines want;
  };
  // Swapping the operands changes the result, since only an array on the left of = matches by its
  // elements. With l.tags on the left, l 1 meets 'x', 'y' and the equal array; with r.t on the
  // left it meets only the equal array, while l 2 now also meets r 3. The pair [5,5] holds in both
  // because 86400000 milliseconds is 1970-01-02.
  const std::vector<Case> cases = {
      {"SELECT l.id, r.id FROM l JOIN r ON l.tags = r.t",
       "SELECT l.id, r.id FROM l CROSS JOIN r WHERE l.tags = r.t",
       {"columns: l.id, r.id", "[1,1]", "[1,2]", "[1,3]", "[2,1]", "[4,4]", "[5,5]"}},
      {"SELECT l.id, r.id FROM l JOIN r ON r.t = l.tags",
       "SELECT l.id, r.id FROM l CROSS JOIN r WHERE r.t = l.tags",
       {"columns: l.id, r.id", "[1,3]", "[2,1]", "[2,3]", "[5,5]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver_.exec(c.join), c.want) << c.join;
    EXPECT_EQ(driver_.exec(c.cross), c.want) << c.cross;
  }
  // Padding: a left row meets nothing only when the nested loop finds nothing for it.
  EXPECT_EQ(driver_.exec("SELECT l.id, r.id FROM l LEFT JOIN r ON l.tags = r.t"),
            (Lines{"columns: l.id, r.id", "[1,1]", "[1,2]", "[1,3]", "[2,1]", "[3,null]", "[4,4]",
                   "[5,5]", "[6,null]"}));
  // Rows come out grouped by right row here, so [2,1] precedes [1,2], unlike in the LEFT JOIN
  // above.
  EXPECT_EQ(driver_.exec("SELECT l.id, r.id FROM l RIGHT JOIN r ON l.tags = r.t"),
            (Lines{"columns: l.id, r.id", "[1,1]", "[2,1]", "[1,2]", "[1,3]", "[4,4]", "[5,5]",
                   "[null,6]"}));
  // The gathered join (`*` reads whole rows) keys the same way.
  const Lines star = driver_.exec("SELECT * FROM l LEFT JOIN r ON l.tags = r.t");
  // The second OR branch is implied by the first, so it adds no pairs. The OR only keeps key_pair
  // from finding an equality, which makes this query the unhashed reference for the one above.
  const Lines cross =
      driver_.exec("SELECT * FROM l LEFT JOIN r ON l.tags = r.t OR (l.tags = r.t AND l.id < 0)");
  // One column line plus the eight rows of the LEFT JOIN above. Without this check, two identical
  // error outputs would pass the comparison that follows.
  EXPECT_EQ(star.size(), 9u);
  EXPECT_EQ(star, cross);
}

TEST_F(JoinTest, ANonBooleanConditionFailsWithTheEvaluatorsError) {
  // The value is 2 because a.id + 1 is 2 for the first row of a.
  const std::string want = "error: " + eval::expected_boolean(Value::from_int(2)).to_string();
  EXPECT_EQ(driver_.exec("SELECT a.id FROM a JOIN b ON a.id + 1"), Lines{want});
  EXPECT_EQ(driver_.exec("SELECT a.id FROM a JOIN b ON a.id = b.a_id WHERE a.id + 1"), Lines{want});
}

// Three copies of 200 rows make 8,000,000 combinations, about one for each byte of the budget, so
// the join must stop with an error although COUNT(*) would return a single row.
TEST_F(JoinTest, ARunawayCrossJoinFailsWithTheByteBudget) {
  std::string sql = "INSERT INTO e (id, v) VALUES ";
  for (int i = 0; i < 200; ++i) sql += (i ? ", (" : "(") + std::to_string(i) + ", 'vvvvvvvv')";
  ASSERT_EQ(driver_.exec(sql), Lines{"affected 200"});
  // 8 << 20 is the 8388608 quoted in the expected message, so the two must change together. It is
  // set after the insert, leaving the setup under the default budget.
  driver_.db()->scan_byte_budget = 8 << 20;
  const Lines out = driver_.exec("SELECT COUNT(*) FROM e CROSS JOIN e AS f CROSS JOIN e AS g");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(
      out[0].starts_with("error: resource limit: scan result exceeded 8388608 bytes "
                         "materialized"))
      << out[0];
}

}  // namespace
}  // namespace kvoril_engine::exec
