// Stored procedures end to end through the session entry: the DDL, CALL, the interpreter's
// messages, handlers, RETURN shapes, SHOW PROCEDURES, EXPLAIN CALL and runaway loops.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kvoril_engine/proc/proc_ddl.h"
#include "kvoril_engine/testing/script_test_util.h"

namespace kvoril_engine::exec {
namespace {

using testing::run_ok;
using testing::ScriptDriver;

// Gives each test a freshly opened database with table t, keyed by id, holding v = 10, 20 and 30
// for ids 1 to 3. Expected sums, row counts and cursor positions below depend on these three rows.
class ProcedureTest : public ::testing::Test {
 protected:
  ProcedureTest() : d_(testing::fresh_dir("procedures"), EngineOptions{}) {
    run_ok(d_, R"(
      open
      CREATE TABLE t (PRIMARY KEY (id))
      INSERT INTO t (id, v) VALUES (1, 10), (2, 20), (3, 30)
    )");
  }
  ScriptDriver d_;
};

// The recursive p is built in two steps, because a CREATE that calls an unknown name is refused: a
// plain p first, then a replacement through IF NOT EXISTS that calls itself. The argument cases
// show that NULL fits any declared type, that FLOAT takes an integer and that INT refuses 1.5.
// Argument errors carry no statement number, since they arise before the first step.
TEST_F(ProcedureTest, CallAndArgumentMessages) {
  run_ok(d_, R"(
    CREATE PROCEDURE p(n INT) BEGIN RETURN n; END
    CREATE PROCEDURE IF NOT EXISTS p(n INT) BEGIN CALL p(n + 1); END
    CALL p(0)
    -- error: resource limit: procedure call nested more than 16 deep at 'p' — a recursive CALL cycle?
    DROP PROCEDURE p
    CREATE PROCEDURE p(a INT, b TEXT) BEGIN RETURN a; END
    CALL p(1)
    -- error: constraint violation: procedure p takes 2 argument(s), got 1
    CALL p(1, 7)
    -- error: type error: parameter b is TEXT, got Int
    CALL p(1, col)
    -- error: unsupported: CALL p: argument references column 'col', but a call site has no row — pass a literal, a bind parameter, or a constant expression
    CALL p(1.5, NULL)
    -- error: type error: parameter a is INT, got Float
    CALL p(NULL, NULL)
    -- columns: result
    -- [null]
    CALL nowhere()
    -- error: constraint violation: procedure 'nowhere' does not exist
    DROP PROCEDURE p
    CREATE PROCEDURE p(x TEXT, f FLOAT) BEGIN RETURN {x: x, f: f}; END
    CALL p(7, 1)
    -- error: type error: parameter x is TEXT, got Int
    CALL p('a', 7)
    -- columns: x, f
    -- ["a",7]
  )");
}

// The number in a message counts top-level statements of the body, so a DECLARE failing inside an
// IF is reported as statement 2, the IF itself. The last procedure shows block scope: the inner x
// goes from 2 to 12 while the outer one stays 1. Only a second declaration in the same block is an
// error.
TEST_F(ProcedureTest, StepErrorsNameTheirTopLevelStatement) {
  run_ok(d_, R"(
    CREATE PROCEDURE p() BEGIN DECLARE a INT DEFAULT 1; DECLARE b INT DEFAULT 'x'; END
    CALL p()
    -- error: constraint violation: procedure p, statement 2: type error: parameter b is INT, got String
    DROP PROCEDURE p
    CREATE PROCEDURE p() BEGIN DECLARE a INT DEFAULT 1; IF a = 1 THEN DECLARE b INT DEFAULT 'x'; END IF; END
    CALL p()
    -- error: constraint violation: procedure p, statement 2: type error: parameter b is INT, got String
    DROP PROCEDURE p
    CREATE PROCEDURE p() BEGIN SET y = 1; END
    CALL p()
    -- error: constraint violation: procedure p, statement 1: constraint violation: 'y' is not declared — DECLARE it, or is it a typo?
    DROP PROCEDURE p
    CREATE PROCEDURE p() BEGIN DECLARE x INT; DECLARE y INT; DECLARE z INT; SELECT id, v INTO x, y, z FROM t; END
    CALL p()
    -- error: constraint violation: procedure p, statement 4: type error: SELECT … INTO has 3 target(s) but the query returns 2 column(s)
    DROP PROCEDURE p
    CREATE PROCEDURE p() BEGIN DECLARE x INT DEFAULT 1; DECLARE x INT; END
    CALL p()
    -- error: constraint violation: procedure p, statement 2: constraint violation: 'x' is already declared in this block
    DROP PROCEDURE p
    CREATE PROCEDURE p() BEGIN DECLARE x INT DEFAULT 1; BEGIN DECLARE x INT DEFAULT 2; SET x = x + 10; END; RETURN x; END
    CALL p()
    -- columns: result
    -- [1]
    DROP PROCEDURE q
    -- error: constraint violation: procedure 'q' does not exist
  )");
}

// One INTO target may take the first of several columns; only more targets than columns is an
// error. For k = 2 it gets v = 20. For k = 9 no row matches, which is no error but overwrites the
// default 5 with null and leaves FOUND false. The variable before is set ahead of any SELECT and
// shows that FOUND starts as false.
TEST_F(ProcedureTest, SelectIntoFound) {
  run_ok(d_, R"(
    CREATE PROCEDURE p(k INT) BEGIN DECLARE a INT DEFAULT 5; DECLARE before BOOL DEFAULT FOUND; SELECT v, id, v INTO a FROM t WHERE id = k; RETURN {a: a, found: FOUND, before: before}; END
    CALL p(2)
    -- columns: a, found, before
    -- [20,true,false]
    CALL p(9)
    -- columns: a, found, before
    -- [null,false,false]
  )");
}

// Each refusal comes from CREATE, not from CALL, so it also covers statements in handlers, in FOR
// loops and in a WHILE whose condition is never true. The accepted t.id = id differs from the
// refused id = id only by its qualifier. Calling q(2) then changes exactly one row, the one whose
// key equals the bound k.
TEST_F(ProcedureTest, DefinitionChecks) {
  run_ok(d_, R"(
    CREATE PROCEDURE p() BEGIN CREATE TABLE u (PRIMARY KEY (id)); END
    -- error: parse error: p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no session control)
    CREATE PROCEDURE p() BEGIN SELECT 1; EXCEPTION WHEN others THEN DROP TABLE t; END
    -- error: parse error: p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no session control)
    CREATE PROCEDURE p() BEGIN FOR r IN (SELECT 1) DO COMMIT; END FOR; END
    -- error: parse error: p: a procedure body cannot open or end a transaction — run the CALL inside BEGIN ATOMIC PARTITION instead
    CREATE PROCEDURE p() BEGIN SELECT v FROM missing; END
    -- error: table "missing" does not exist
    CREATE PROCEDURE p() BEGIN WHILE 1 = 0 DO CALL q(); END WHILE; END
    -- error: constraint violation: procedure p calls 'q', which does not exist
    CREATE PROCEDURE p(id INT) BEGIN UPDATE t SET v = 1 WHERE id = id; END
    -- error: constraint violation: procedure p: 'id' is both a parameter/variable and the column 'id' it is compared against — every bare 'id' in the body becomes the BOUND VALUE, so the comparison is always true. Rename it (p_id) or qualify the column (<table>.id)
    CREATE PROCEDURE p(id INT) BEGIN UPDATE t SET v = 1 WHERE t.id = id; END
    CREATE PROCEDURE p(id INT) BEGIN UPDATE t SET v = 1 WHERE t.id = id; END
    -- error: constraint violation: procedure 'p' already exists
    CREATE PROCEDURE q(k INT) BEGIN UPDATE t SET v = 1 WHERE id = k; END
    CALL q(2)
    -- affected 1
    SELECT id, v FROM t WHERE id = 2
    -- columns: id, v
    -- [2,1]
  )");
  // This is a copy, not a reference, so the comparison below sets the old definition against
  // whatever the catalog holds after the repeated CREATE.
  const auto first = d_.db()->catalog().procedures.at("p");
  run_ok(d_,
         "CREATE PROCEDURE IF NOT EXISTS p(id INT) BEGIN UPDATE t SET v = 1 WHERE t.id = id; END");
  EXPECT_EQ(d_.db()->catalog().procedures.at("p"), first);
  // The same statement with a different body replaces the definition. The stored body is the text
  // between BEGIN and END, and the footprint is computed anew, from update to delete.
  run_ok(d_, "CREATE PROCEDURE IF NOT EXISTS p(id INT) BEGIN DELETE FROM t WHERE t.id = id; END");
  EXPECT_EQ(d_.db()->catalog().procedures.at("p").body, "DELETE FROM t WHERE t.id = id;");
  EXPECT_EQ(d_.db()->catalog().procedures.at("p").footprint,
            (std::vector<std::pair<std::string, std::string>>{{"delete", "t"}}));
}

// The table gone has to exist while the procedures are created and is dropped afterwards, so that
// their SELECT fails at run time. In p the constraint handler is passed over and the second one
// matches, as one WHEN may list several kinds. In q the handler cannot see inside, which belonged
// to the block that failed. The nesting limit in r passes through WHEN others, so 'caught' is
// never returned.
TEST_F(ProcedureTest, HandlersCatchWhatTheyName) {
  run_ok(d_, R"(
    CREATE TABLE gone (PRIMARY KEY (id))
    CREATE PROCEDURE p() BEGIN SELECT id FROM gone; EXCEPTION WHEN constraint THEN RETURN 'wrong'; WHEN others, not_found THEN RETURN {k: error_kind, m: error_message}; END
    CREATE PROCEDURE q() BEGIN DECLARE n INT DEFAULT 0; BEGIN DECLARE inside INT DEFAULT 5; SELECT id FROM gone; EXCEPTION WHEN not_found THEN SET inside = 1; END; RETURN n; END
    DROP TABLE gone
    CALL p()
    -- columns: k, m
    -- ["not_found","table \"gone\" does not exist"]
    # A nested block's handler steps are numbered as steps of the body.
    CALL q()
    -- error: constraint violation: procedure q, statement 1: constraint violation: 'inside' is not declared — DECLARE it, or is it a typo?
    CREATE PROCEDURE r(n INT) BEGIN RETURN n; END
    CREATE PROCEDURE IF NOT EXISTS r(n INT) BEGIN CALL r(n + 1); EXCEPTION WHEN others THEN RETURN 'caught'; END
    CALL r(0)
    -- error: resource limit: procedure call nested more than 16 deep at 'r' — a recursive CALL cycle?
  )");
}

// Covers what a CALL yields: a scalar under the column result, a document spread over its keys,
// the last statement's outcome, or a plain ok if no statement ran. In last() the LEAVE ends the
// body, so the update's 3 rows are the outcome and the SELECT does not run. In total() the loop
// stops at id 2 with 10 + 20 = 30; the third row would make it 60.
TEST_F(ProcedureTest, OutcomesOfABody) {
  run_ok(d_, R"(
    CREATE PROCEDURE five() BEGIN RETURN 5; END
    CALL five()
    -- columns: result
    -- [5]
    CREATE PROCEDURE doc() BEGIN RETURN {a: 1, b: 'x'}; END
    CALL doc()
    -- columns: a, b
    -- [1,"x"]
    CREATE PROCEDURE last() BEGIN UPDATE t SET w = 1; LEAVE; SELECT id FROM t; END
    CALL last()
    -- affected 3
    CREATE PROCEDURE nothing() BEGIN DECLARE i INT DEFAULT 0; END
    CALL nothing()
    -- ok
    CREATE PROCEDURE early() BEGIN DECLARE i INT DEFAULT 0; WHILE TRUE DO SET i = i + 1; IF i = 4 THEN RETURN i; END IF; END WHILE; END
    CALL early()
    -- columns: result
    -- [4]
    CREATE PROCEDURE total() BEGIN DECLARE s INT DEFAULT 0; FOR r IN (SELECT id, v FROM t) DO SET s = s + r.v; IF r.id = 2 THEN LEAVE; END IF; END FOR; RETURN s; END
    CALL total()
    -- columns: result
    -- [30]
  )");
}

// Follows definitions through two databases, a reopen and a dropped database. The final DROP
// PROCEDURE IF EXISTS names a procedure that never existed, on purpose: the tombstone it leaves is
// what the later stamp checks use.
TEST_F(ProcedureTest, ShowDropAndStamps) {
  run_ok(d_, R"(
    CREATE DATABASE d
    USE d
    CREATE TABLE u (PRIMARY KEY (id))
    CREATE PROCEDURE ins(a INT, b TEXT) BEGIN INSERT INTO u (id, b) VALUES (a, b); END
    CALL ins(1, 'one')
    -- affected 1
    SELECT id, b FROM u
    -- columns: id, b
    -- [1,"one"]
    CREATE TABLE gone (PRIMARY KEY (id))
    CREATE PROCEDURE lost() BEGIN DELETE FROM gone; END
    DROP TABLE gone
    CALL lost()
    -- error: constraint violation: procedure lost, statement 1: table "gone" does not exist
    DROP PROCEDURE lost
    USE default
    CREATE PROCEDURE plain() BEGIN RETURN 1; END
    DROP PROCEDURE IF EXISTS missing
  )");
  auto lines = d_.exec("SHOW PROCEDURES");
  // One header and one row: ins exists too, but in database d, so it must not show up while
  // default is in use.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "columns: name, params, definer, created");
  // Only the start of the row is compared because the created column changes from run to run.
  EXPECT_TRUE(lines[1].starts_with("[\"plain\",\"\",\"\",")) << lines[1];
  run_ok(d_, "USE d");
  lines = d_.exec("SHOW PROCEDURES");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[\"ins\",\"a INT, b TEXT\",\"\",")) << lines[1];
  const auto& cat = d_.db()->catalog();
  // A stored name outside the default database is the database, the byte 0x1f and the local name.
  // A hex escape takes in every hex digit after it, so a local name starting with a to f would
  // need the literal split after \x1f.
  EXPECT_EQ(cat.procedures.at("d\x1fins").footprint,
            (std::vector<std::pair<std::string, std::string>>{{"insert", "d\x1fu"}}));
  EXPECT_TRUE(cat.schema_versions.at("prc:missing").dropped);
  // The creation time is the physical part of the same stamp that versions the entry, so the two
  // must agree exactly.
  EXPECT_EQ(cat.procedures.at("plain").created_ms, cat.schema_versions.at("prc:plain").physical);
  // The catalog file holds the tombstone too.
  std::ifstream file(d_.data_dir() / "catalog.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"prc:missing\""), std::string::npos);
  // The reopen comes first, so the checks below read state loaded from disk. Dropping the database
  // must remove its procedures and leave a tombstone for each, just as a DROP PROCEDURE does.
  run_ok(d_, R"(
    USE default
    reopen
    DROP DATABASE d
  )");
  EXPECT_FALSE(d_.db()->catalog().procedures.contains("d\x1fins"));
  EXPECT_TRUE(d_.db()->catalog().schema_versions.at("prc:d\x1fins").dropped);
  EXPECT_TRUE(d_.db()->catalog().schema_versions.at("prc:missing").dropped);
  // A replayed CREATE stamped before the drop changes nothing.
  const auto tomb = d_.db()->catalog().schema_versions.at("prc:missing");
  // The forced stamp equals the tombstone's in both parts, so this also pins down that an equal
  // stamp counts as stale, not only an older one.
  d_.db()->forced_ddl_stamp = Hlc{tomb.physical, tomb.logical};
  run_ok(d_, "CREATE PROCEDURE missing() BEGIN RETURN 1; END");
  // Without the reset, later DDL in this test would go on using the forced stamp.
  d_.db()->forced_ddl_stamp.reset();
  EXPECT_FALSE(d_.db()->catalog().procedures.contains("missing"));
}

// Here a calls b and itself, and b calls a. Since callees must exist at CREATE, a starts without
// calls and is replaced once b is there.
TEST_F(ProcedureTest, FootprintsOfRecursiveProceduresAreFinite) {
  run_ok(d_, R"(
    CREATE TABLE u (PRIMARY KEY (id))
    CREATE PROCEDURE a() BEGIN SELECT id FROM t; END
    CREATE PROCEDURE b() BEGIN CALL a(); UPDATE u SET x = 1; END
    CREATE PROCEDURE IF NOT EXISTS a() BEGIN SELECT id FROM t; CALL b(); CALL a(); DELETE FROM t WHERE id = 0; END
    CREATE PROCEDURE reader() BEGIN SELECT id FROM t; SELECT id FROM u; END
  )");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Database& db = *d_.db();
  // A procedure's own entries come first, then those of its callees: select and delete on t from
  // a, then update on u from b. Meeting a again adds nothing, which is what ends the walk.
  EXPECT_EQ(db.procedure_footprint("a", "default"),
            (Pairs{{"select", "t"}, {"delete", "t"}, {"update", "u"}}));
  // The stored list holds direct calls only, in the order they first appear in the body.
  EXPECT_EQ(db.catalog().procedures.at("a").calls, (std::vector<std::string>{"b", "a"}));
  // For b the order is its own u, then t through a. The select on t is filtered out and the delete
  // on t keeps the table in the list.
  EXPECT_EQ(procedure_write_tables(db, "b", "default"), (std::vector<std::string>{"u", "t"}));
  EXPECT_TRUE(procedure_write_tables(db, "reader", "default").empty());
}

// EXPLAIN and the interpreter must count steps alike, or the numbers in error messages would not
// match the plan. The four steps of p are DECLARE, UPDATE, SELECT INTO and RETURN; the RETURN in
// its handler is not among them.
TEST_F(ProcedureTest, ExplainCallCountsTheStepsTheInterpreterRuns) {
  run_ok(d_, R"(
    CREATE PROCEDURE p(k INT) BEGIN DECLARE n INT DEFAULT 0; UPDATE t SET w = k WHERE id = k; SELECT v INTO n FROM t WHERE id = k; RETURN n; EXCEPTION WHEN others THEN RETURN 0; END
    CALL p(1)
    -- columns: result
    -- [10]
  )");
  auto lines = d_.exec("EXPLAIN CALL p(1)");
  ASSERT_GE(lines.size(), 6u);
  // The plan row is read by position, so the size check above guards the index. A row added ahead
  // of it in the EXPLAIN output would shift it.
  EXPECT_EQ(lines[5],
            "[\"plan\",\"4 step(s), 1 exception handler(s), run at this coordinator; a RETURN's "
            "value is the result, otherwise the last statement's rows\"]");
  // The interpreter numbers the same four steps.
  run_ok(d_, R"(
    CREATE PROCEDURE q() BEGIN DECLARE n INT DEFAULT 0; SET n = 1; SET n = 2; SET m = 3; END
    CALL q()
    -- error: constraint violation: procedure q, statement 4: constraint violation: 'm' is not declared — DECLARE it, or is it a typo?
  )");
  lines = d_.exec("EXPLAIN CALL q()");
  ASSERT_GE(lines.size(), 6u);
  // Without handlers the text goes straight from the step count to "run", so this also checks that
  // the handler part is left out.
  EXPECT_TRUE(lines[5].starts_with("[\"plan\",\"4 step(s), run")) << lines[5];
}

// The loop touches no table, so the limits have to be checked by the interpreter as it runs and
// not only by scans. After each stop a plain SELECT must still work, which shows that the failed
// call did not keep the database held.
TEST_F(ProcedureTest, RunawayLoopsStopAndReleaseTheDatabase) {
  run_ok(d_, R"(
    CREATE PROCEDURE spin() BEGIN DECLARE i INT DEFAULT 0; WHILE 1 = 1 DO SET i = i + 1; END WHILE; END
  )");
  // The first call spins until this limit is reached, so the test takes about a second.
  d_.db()->statement_timeout_secs = 1;
  run_ok(d_, R"(
    CALL spin()
    -- error: resource limit: statement timeout: exceeded storage.statement_timeout_secs
    SELECT id FROM t WHERE id = 1
    -- columns: id
    -- [1]
  )");
  // The time limit is set back to 0 so that the second stop comes from the row budget, which the
  // loop's own turns use up.
  d_.db()->statement_timeout_secs = 0;
  d_.db()->scan_row_budget = 10000;
  const std::string err = testing::one(d_, "CALL spin()");
  // Only the start is compared, as the message goes on with details inside the parentheses.
  EXPECT_TRUE(err.starts_with("error: resource limit: scan budget exceeded (")) << err;
  run_ok(d_, R"(
    SELECT id FROM t WHERE id = 1
    -- columns: id
    -- [1]
  )");
}

// The shape of a cursor's query is checked when its DECLARE runs, so those procedures are created
// without complaint and fail at statement 1 of the CALL. FETCH needs an open cursor, both before
// the first OPEN and after a CLOSE. In again(), v > 10 leaves ids 2 and 3; two fetches reach id 3,
// and the second OPEN starts over, so the last FETCH reads 2 and 20. Fewer targets than columns
// are accepted, more are not.
TEST_F(ProcedureTest, CursorMessages) {
  run_ok(d_, R"(
    CREATE TABLE two (PRIMARY KEY (a, b))
    CREATE PROCEDURE early() BEGIN DECLARE c CURSOR FOR SELECT v FROM t; DECLARE x INT; FETCH c INTO x; END
    CALL early()
    -- error: constraint violation: procedure early, statement 3: constraint violation: cursor 'c' is not open — OPEN it first
    CREATE PROCEDURE closed() BEGIN DECLARE c CURSOR FOR SELECT v FROM t; DECLARE x INT; OPEN c; FETCH c INTO x; CLOSE c; FETCH c INTO x; END
    CALL closed()
    -- error: constraint violation: procedure closed, statement 6: constraint violation: cursor 'c' is not open — OPEN it first
    CREATE PROCEDURE wide() BEGIN DECLARE c CURSOR FOR SELECT v FROM t; DECLARE x INT; DECLARE y INT; OPEN c; FETCH c INTO x, y; END
    CALL wide()
    -- error: constraint violation: procedure wide, statement 5: type error: FETCH c INTO has 2 target(s) but the cursor projects 1
    CREATE PROCEDURE star() BEGIN DECLARE c CURSOR FOR SELECT * FROM t; END
    CALL star()
    -- error: constraint violation: procedure star, statement 1: unsupported: a cursor is a keyset scan over the primary key, so its query must project plain columns
    CREATE PROCEDURE sorted() BEGIN DECLARE c CURSOR FOR SELECT v FROM t ORDER BY v; END
    CALL sorted()
    -- error: constraint violation: procedure sorted, statement 1: unsupported: a cursor is a keyset scan over the primary key, so its query must be a plain SELECT of columns from one table with an optional WHERE — no join, grouping, ordering, limit or set operation
    CREATE PROCEDURE pair() BEGIN DECLARE c CURSOR FOR SELECT a FROM two; END
    CALL pair()
    -- error: constraint violation: procedure pair, statement 1: unsupported: a cursor is a keyset scan over the primary key, so its query needs a single-column primary key on its table
    CREATE PROCEDURE twice() BEGIN DECLARE c CURSOR FOR SELECT v FROM t; DECLARE c CURSOR FOR SELECT id FROM t; END
    CALL twice()
    -- error: constraint violation: procedure twice, statement 2: constraint violation: cursor 'c' is already declared
    CREATE PROCEDURE undeclared() BEGIN OPEN c; END
    CALL undeclared()
    -- error: constraint violation: procedure undeclared, statement 1: constraint violation: cursor 'c' is not declared
    CREATE PROCEDURE again() BEGIN DECLARE c CURSOR FOR SELECT id, v FROM t WHERE v > 10; DECLARE x INT; DECLARE y INT; OPEN c; FETCH c INTO x; FETCH c INTO x; OPEN c; FETCH c INTO x, y; RETURN {x: x, y: y}; END
    CALL again()
    -- columns: x, y
    -- [2,20]
  )");
}

}  // namespace
}  // namespace kvoril_engine::exec
