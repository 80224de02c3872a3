// Stored procedures end to end through the session entry: the DDL, CALL, the interpreter's
// messages, handlers, RETURN shapes, SHOW PROCEDURES, EXPLAIN CALL and runaway loops.

#include <gtest/gtest.h>

#include "kvoril_engine/testing/script_test_util.h"

namespace kvoril_engine::exec {
namespace {

using testing::run_ok;
using testing::ScriptDriver;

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

TEST_F(ProcedureTest, DefinitionChecks) {
  run_ok(d_, R"(
    CREATE PROCEDURE p() BEGIN CREATE TABLE u (PRIMARY KEY (id)); END
    -- error: parse error: p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no session control)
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
  const auto first = d_.db()->catalog().procedures.at("p");
  run_ok(d_, "CREATE PROCEDURE IF NOT EXISTS p(id INT) BEGIN UPDATE t SET v = 1 WHERE t.id = id; END");
  EXPECT_EQ(d_.db()->catalog().procedures.at("p"), first);
  run_ok(d_, "CREATE PROCEDURE IF NOT EXISTS p(id INT) BEGIN DELETE FROM t WHERE t.id = id; END");
  EXPECT_EQ(d_.db()->catalog().procedures.at("p").body, "DELETE FROM t WHERE t.id = id;");
  EXPECT_EQ(d_.db()->catalog().procedures.at("p").footprint,
            (std::vector<std::pair<std::string, std::string>>{{"delete", "t"}}));
}

}  // namespace
}  // namespace kvoril_engine::exec
