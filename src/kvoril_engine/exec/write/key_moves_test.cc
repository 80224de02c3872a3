// Writes that move rows or hand unique values between rows of one statement or transaction:
// key-changing UPDATEs, ON CONFLICT merges that set the key, NULLs in unique columns and values a
// transaction frees and takes again. The wall clock stands still, so a claim of the statement's
// own rows that only the claim window would free shows as a refusal.

#include <gtest/gtest.h>

#include <atomic>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

using testing::ScriptDriver;

// Runs SQL scripts against one database per test, with the expected output written as comment
// lines under each statement, and turns every mismatch the driver reports into a test failure. The
// clock handed to the engine reads now_, which no test advances, so time never frees a unique
// value: it can be taken again only if the write that gave it up also released its claim. Most
// tests load kTable first and then run a second script on the same driver, which sees the rows
// left by the first. Several scripts reopen the database to check the stored state as well.
class KeyMoves : public ::testing::Test {
 protected:
  KeyMoves() : driver_(testing::fresh_dir("key_moves"), options()) {}

  EngineOptions options() {
    EngineOptions o;
    // The clock captures the fixture and reads now_ at each call, so it may only be called while
    // the fixture is alive.
    o.wall_clock = [this] { return now_.load(); };
    return o;
  }
  void run(const std::string& script) {
    for (const auto& fault : driver_.run(script)) ADD_FAILURE() << fault;
  }

  // Declared ahead of driver_ on purpose: members are built in this order and destroyed in
  // reverse, so the value the clock reads exists for the driver's whole life.
  std::atomic<std::uint64_t> now_{1'700'000'000'000};
  ScriptDriver driver_;
};

constexpr const char* kTable = R"sql(
    open
    CREATE TABLE w (PRIMARY KEY (id))
    CREATE UNIQUE INDEX w_code ON w (code)
    INSERT INTO w (id, code) VALUES (1, 'a'), (2, 'b'), (3, 'c')
)sql";

// Row 1 goes to 10 and then, with the others, up by 100 to 110, carrying 'a' along. The insert of
// 'a' is refused while row 110 lives and goes through once that row is deleted, so the claim must
// follow the row and end with it.
TEST_F(KeyMoves, AKeyChangingUpdateMovesTheRowWithItsUniqueValue) {
  run(kTable);
  run(R"sql(
    UPDATE w SET id = 10 WHERE id = 1
    -- affected 1
    SELECT id, code FROM w
    -- columns: id, code
    -- [2,"b"]
    -- [3,"c"]
    -- [10,"a"]
    SELECT id FROM w WHERE code = 'a'
    -- columns: id
    -- [10]
    UPDATE w SET id = id + 100
    -- affected 3
    SELECT id, code FROM w
    -- columns: id, code
    -- [102,"b"]
    -- [103,"c"]
    -- [110,"a"]
    reopen
    SELECT id FROM w WHERE code = 'b'
    -- columns: id
    -- [102]
    INSERT INTO w (id, code) VALUES (4, 'a')
    -- error: unique violation: index "w_code" already has a
    DELETE FROM w WHERE id = 110
    -- affected 1
    INSERT INTO w (id, code) VALUES (4, 'a')
  )sql");
}

// Setting every code to 'z' fails on the statement's own rows, as three rows cannot share one
// value. In the two-row insert (7, 'q') comes before the refused (8, 'b'); the closing insert of
// the same row shows that neither the row nor a claim on 'q' stayed behind.
TEST_F(KeyMoves, ARefusedMoveChangesNothing) {
  run(kTable);
  run(R"sql(
    UPDATE w SET id = id + 10, code = 'c' WHERE id = 1
    -- error: unique violation: index "w_code" already has c
    UPDATE w SET code = 'z'
    -- error: unique violation: index "w_code" already has z
    UPDATE w SET id = 3 WHERE id = 1
    -- error: constraint violation: UPDATE would move a row onto primary key 3, which another row holds; nothing was changed
    INSERT INTO w (id, code) VALUES (7, 'q'), (8, 'b')
    -- error: unique violation: index "w_code" already has b
    SELECT id, code FROM w
    -- columns: id, code
    -- [1,"a"]
    -- [2,"b"]
    -- [3,"c"]
    SELECT id FROM w WHERE code = 'q'
    -- columns: id
    INSERT INTO w (id, code) VALUES (7, 'q')
  )sql");
}

// Uniqueness has to be judged on the statement's result, not row by row: n + 1 gives row 1 the
// value 2 that row 2 is just leaving, and 3 - b swaps 1 and 2 between the two 'x' rows. The last
// insert takes n = 1, which the first update set free.
TEST_F(KeyMoves, RowsOfOneStatementTradeTheirValues) {
  run(R"sql(
    open
    CREATE TABLE w (PRIMARY KEY (id))
    CREATE UNIQUE INDEX w_n ON w (n)
    CREATE UNIQUE INDEX w_pair ON w (a, b)
    INSERT INTO w (id, n, a, b) VALUES (1, 1, 'x', 1), (2, 2, 'x', 2), (3, 3, 'y', 1)
    UPDATE w SET n = n + 1
    -- affected 3
    UPDATE w SET b = 3 - b WHERE a = 'x'
    -- affected 2
    UPDATE w SET a = 'x', b = 3 WHERE id = 3
    -- affected 1
    UPDATE w SET a = 'x', b = 1 WHERE id = 3
    -- error: unique violation: index "w_pair" already has (x, 1)
    SELECT id, n, a, b FROM w
    -- columns: id, n, a, b
    -- [1,2,"x",2]
    -- [2,3,"x",1]
    -- [3,4,"x",3]
    SELECT id FROM w WHERE a = 'x' AND b = 1
    -- columns: id
    -- [2]
    INSERT INTO w (id, n) VALUES (9, 1)
  )sql");
}

// A value freed by a delete or an update can be taken by another row before the commit. A clash
// with a row outside the transaction shows up later: the insert of 'c@x' reports one affected row
// and it is the COMMIT that is refused.
TEST_F(KeyMoves, InsideATransactionMovesAndFreedValuesCommit) {
  run(kTable);
  run(R"sql(
    BEGIN
    UPDATE w SET id = 10 WHERE id = 1
    -- affected 1
    COMMIT
    BEGIN
    UPDATE w SET id = id + 100
    -- affected 3
    COMMIT
    SELECT id, code FROM w
    -- columns: id, code
    -- [102,"b"]
    -- [103,"c"]
    -- [110,"a"]
    CREATE TABLE u (PRIMARY KEY (id))
    CREATE UNIQUE INDEX u_email ON u (email)
    INSERT INTO u (id, email) VALUES (1, 'a@x'), (2, 'b@x')
    BEGIN
    DELETE FROM u WHERE id = 1
    -- affected 1
    INSERT INTO u (id, email) VALUES (5, 'a@x')
    -- affected 1
    COMMIT
    BEGIN
    UPDATE u SET email = 'c@x' WHERE id = 2
    -- affected 1
    INSERT INTO u (id, email) VALUES (6, 'b@x')
    -- affected 1
    COMMIT
    BEGIN
    INSERT INTO u (id, email) VALUES (7, 'c@x')
    -- affected 1
    COMMIT
    -- error: unique violation: index "u_email" already has c@x
    SELECT id, email FROM u
    -- columns: id, email
    -- [2,"c@x"]
    -- [5,"a@x"]
    -- [6,"b@x"]
    reopen
    SELECT id FROM u WHERE email = 'b@x'
    -- columns: id
    -- [6]
    INSERT INTO u (id, email) VALUES (8, 'a@x')
    -- error: unique violation: index "u_email" already has a@x
  )sql");
}

// One NULL column exempts the whole pair, so ('y', NULL) may repeat, as may (NULL, 1). NULL + 1 is
// still NULL, so that update causes no clash either. The update inside the transaction counts 6
// rows because it also sees the one just inserted. Only the second full pair ('y', 1) is refused.
TEST_F(KeyMoves, NullIsNoValueForUniqueness) {
  run(R"sql(
    open
    CREATE TABLE w (PRIMARY KEY (id))
    CREATE UNIQUE INDEX w_n ON w (n)
    CREATE UNIQUE INDEX w_pair ON w (a, b)
    INSERT INTO w (id, n, a, b) VALUES (1, NULL, 'x', NULL), (2, NULL, 'x', NULL)
    UPDATE w SET n = n + 1
    -- affected 2
    UPDATE w SET a = 'y'
    -- affected 2
    INSERT INTO w (id, n, a, b) VALUES (3, NULL, 'y', NULL), (4, NULL, NULL, 1), (5, NULL, NULL, 1)
    -- affected 3
    BEGIN
    INSERT INTO w (id, n, a, b) VALUES (6, NULL, 'y', NULL)
    UPDATE w SET n = NULL, b = NULL
    -- affected 6
    COMMIT
    INSERT INTO w (id, n, a, b) VALUES (7, NULL, 'y', 1) ON CONFLICT DO NOTHING
    -- affected 1
    INSERT INTO w (id, n, a, b) VALUES (8, NULL, 'y', 1)
    -- error: unique violation: index "w_pair" already has (y, 1)
  )sql");
}

// The stored row is what moves: the insert of (1, 'z') meets row 1 and sets only its id, so row 5
// keeps 'a' and 'z' is dropped. With code = excluded.code the proposed values are taken instead,
// giving 12 'q' and 13 'r'. The refused statement that starts with (9, 'n') must not leave row 9
// behind.
TEST_F(KeyMoves, OnConflictThatSetsTheKeyMovesTheRow) {
  run(kTable);
  run(R"sql(
    INSERT INTO w (id, code) VALUES (1, 'z') ON CONFLICT DO UPDATE SET id = 5
    -- affected 1
    SELECT id, code FROM w WHERE id = 5
    -- columns: id, code
    -- [5,"a"]
    SELECT id FROM w WHERE code = 'a'
    -- columns: id
    -- [5]
    SELECT id FROM w WHERE id = 1
    -- columns: id
    INSERT INTO w (id, code) VALUES (5, 'q') ON CONFLICT DO UPDATE SET id = 2
    -- error: constraint violation: ON CONFLICT DO UPDATE would move a row onto primary key 2, which another row holds; nothing was changed
    INSERT INTO w (id, code) VALUES (9, 'n'), (2, 'q') ON CONFLICT DO UPDATE SET code = 'c'
    -- error: unique violation: index "w_code" already has c
    SELECT id FROM w WHERE id = 9
    -- columns: id
    INSERT INTO w (id, code) VALUES (2, 'q'), (3, 'r') ON CONFLICT DO UPDATE SET id = id + 10, code = excluded.code
    -- affected 2
    reopen
    SELECT id, code FROM w
    -- columns: id, code
    -- [5,"a"]
    -- [12,"q"]
    -- [13,"r"]
    SELECT id FROM w WHERE code = 'q'
    -- columns: id
    -- [12]
    DELETE FROM w WHERE id = 5
    -- affected 1
    BEGIN
    INSERT INTO w (id, code) VALUES (12, 'x') ON CONFLICT DO UPDATE SET id = 20
    -- affected 1
    COMMIT
    SELECT id, code FROM w WHERE code = 'q'
    -- columns: id, code
    -- [20,"q"]
  )sql");
}

}  // namespace
}  // namespace kvoril_engine::exec
