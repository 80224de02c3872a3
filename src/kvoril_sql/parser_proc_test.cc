// The procedure language: CREATE PROCEDURE, blocks, handlers and the statements of a body.

#include <gtest/gtest.h>

#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {
namespace {

using ast::ProcStmt;

// Checks the procedure parser through the public parse() call, comparing trees by their debug text
// and errors by their exact wording. Short bodies are wrapped into a procedure named p by
// body_of(), while whole definitions are parsed directly. Other tests look at single fields where
// the debug text of the steps would not show them, such as the stored body text. The helper here
// gives null both for a failed parse and for another kind of statement.
const ast::CreateProcedure* procedure(const PResult<ast::Statement>& r) {
  return r ? r->get_if<ast::CreateProcedure>() : nullptr;
}

// The debug forms of the body's steps, joined by "; ", or "error: " and the display text.
std::string body_of(std::string_view body) {
  // The fixed name p is what appears as the context in the expected errors. Only the part between
  // BEGIN and END varies, so a body without its last semicolon runs straight into END.
  auto r = parse("CREATE PROCEDURE p() BEGIN " + std::string(body) + " END");
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  // Handlers are not printed for the procedure itself, only the steps of its body. procedure(r)
  // can be used directly because the wrapped text is a CREATE PROCEDURE and the parse succeeded.
  for (const ProcStmt& s : procedure(r)->body) {
    if (!out.empty()) out += "; ";
    out += s.debug_string();
  }
  return out;
}

// Covers each compound and simple step with a valid form, and many with a broken one beside it.
// Several bodies end in END IF, END WHILE or END FOR without a semicolon, which shows that it is
// optional there, while SET x = 1 without one is an error.
TEST(SqlProcStatements, BodiesToTreesOrErrors) {
  // Shared by the cases that open or end a transaction. COMMIT is refused after it is parsed,
  // while the BEGIN forms are refused by lookahead, yet both must give the same text.
  const std::string transaction =
      "error: p: a procedure body cannot open or end a transaction \xE2\x80\x94 run the CALL "
      "inside BEGIN ATOMIC PARTITION instead";
  // Expected for statements that parse correctly on their own but are not allowed in a body, such
  // as CREATE TABLE and SET CONSISTENCY.
  const std::string not_data =
      "error: p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no "
      "session control)";
  // expected is a std::string because some entries are built by joining a run of spaces or reuse
  // the messages above.
  struct Case {
    const char* body;
    std::string expected;
  } cases[] = {
      {"IF a > 1 THEN SET x = 1; ELSEIF a > 0 THEN SET x = 2; ELSE SET x = 3; END IF;",
       "If { branches: [(Binary { op: Gt, left: Column(\"a\"), right: Literal(Int(1)) }, [Set { "
       "name: \"x\", value: Literal(Int(1)) }]), (Binary { op: Gt, left: Column(\"a\"), right: "
       "Literal(Int(0)) }, [Set { name: \"x\", value: Literal(Int(2)) }])], else_body: [Set { "
       "name: \"x\", value: Literal(Int(3)) }] }"},
      {"if a then leave; end if", "If { branches: [(Column(\"a\"), [Leave])], else_body: [] }"},
      {"IF a THEN SET x = 1; END; ", "error: unexpected token \"Semicolon\", expected END IF in p"},
      {"IF a SET x = 1; END IF;",
       "error: unexpected token \"Keyword(Set)\", expected THEN after IF <condition>"},
      {"WHILE n > 0 DO SET n = n - 1; END WHILE",
       "While { cond: Binary { op: Gt, left: Column(\"n\"), right: Literal(Int(0)) }, body: [Set "
       "{ name: \"n\", value: Binary { op: Sub, left: Column(\"n\"), right: Literal(Int(1)) } }] "
       "}"},
      {"WHILE n > 0 SET n = n - 1; END WHILE;",
       "error: unexpected token \"Keyword(Set)\", expected DO after WHILE <condition>"},
      {"WHILE c DO LEAVE; END;", "error: unexpected token \"Semicolon\", expected END WHILE in p"},
      {"FOR r IN (SELECT 1) DO CALL q(r); END FOR",
       "ForIn { var: \"r\", select: Select { distinct: false, nearest: None, rrf: None, rerank: "
       "None, items: [Expr { expr: Literal(Int(1)), alias: None }], from: \"\", from_alias: \"\", "
       "joins: [], filter: None, group_by: [], group_top: None, having: None, set_ops: [], "
       "order_by: [], limit: None, offset: None, after: None, limit_param: None, offset_param: "
       "None }, body: [Sql(Call(Call { name: \"q\", args: [Column(\"r\")] }))] }"},
      {"FOR r OF (SELECT 1) DO LEAVE; END FOR;",
       "error: p: FOR <var> IN (<query>) DO \xE2\x80\xA6"},
      {"FOR r IN (SELECT 1) LEAVE; END FOR;",
       "error: unexpected token \"Ident(\\\"LEAVE\\\")\", expected DO after FOR <var> IN "
       "(<query>)"},
      {"SELECT a INTO FROM t;", "error: SELECT \xE2\x80\xA6 INTO needs one or more variable names"},
      {"SELECT a INTO x, FROM t;",
       "error: SELECT \xE2\x80\xA6 INTO needs one or more variable names"},
      {"DECLARE n INTEGER DEFAULT 0; DECLARE s varchar; declare b Boolean;",
       "Declare { name: \"n\", ty: \"INT\", default: Some(Literal(Int(0))) }; Declare { name: "
       "\"s\", ty: \"TEXT\", default: None }; Declare { name: \"b\", ty: \"BOOL\", default: None "
       "}"},
      {"DECLARE d DATE;",
       "error: unknown parameter type 'DATE' (TEXT, INT, FLOAT, BOOL, TIMESTAMP, JSON, ARRAY, "
       "ANY)"},
      {"DECLARE c CURSOR SELECT 1;", "error: p: DECLARE c CURSOR FOR <query>"},
      {"OPEN c; FETCH c INTO a, b; CLOSE c;",
       "Open { cursor: \"c\" }; Fetch { cursor: \"c\", into: [\"a\", \"b\"] }; Close { cursor: "
       "\"c\" }"},
      {"FETCH c a;", "error: p: FETCH c INTO <var> [, <var>]"},
      {"RETURN;", "Return { value: None }"},
      {"RETURN x + 1;",
       "Return { value: Some(Scalar(Binary { op: Add, left: Column(\"x\"), right: Literal(Int(1)) "
       "})) }"},
      {"RETURN {a: 1, 'b c': x};",
       "Return { value: Some(Document([(\"a\", Literal(Int(1))), (\"b c\", Column(\"x\"))])) }"},
      {"RETURN {};", "Return { value: Some(Document([])) }"},
      {"RETURN {1: x};", "error: p: RETURN {\xE2\x80\xA6} needs an identifier or string key," +
                             std::string(38, ' ') + "found Int(1)"},
      {"INSERT INTO t (id) VALUES (1); DELETE FROM t;",
       "Sql(Insert(Insert { table: \"t\", columns: [\"id\"], rows: [[Literal(Int(1))]], "
       "on_conflict: None })); Sql(Delete(Delete { table: \"t\", filter: None }))"},
      {"COMMIT;", transaction},
      {"BEGIN TRANSACTION;", transaction},
      {"BEGIN ATOMIC PARTITION (a = 1);", transaction},
      {"CREATE TABLE u (PRIMARY KEY (id));", not_data},
      {"SET CONSISTENCY ONE;", not_data},
      {"SET x = 1",
       "error: unexpected token \"Ident(\\\"END\\\")\", expected ';' after each "
       "statement in p's body"},
      {"BEGIN SET x = 1; END;",
       "Block { body: [Set { name: \"x\", value: Literal(Int(1)) }], handlers: [] }"},
      {"LEAVE; BEGIN END", "error: p: an empty BEGIN block"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the body is printed to show which
  // one failed.
  for (const Case& c : cases) EXPECT_EQ(body_of(c.body), c.expected) << c.body;
}

// Follows three queries through the cut: one with two targets and a FROM, one with a target and no
// FROM, and one with no INTO. Cutting in the first two must not disturb the steps after them,
// since they all share one token list.
TEST(SqlProcStatements, SelectIntoCutsItsTargetsFromTheQuery) {
  auto r = parse(
      "CREATE PROCEDURE p() BEGIN SELECT a, b INTO x, y FROM t WHERE a > (1); SELECT 1 INTO z; "
      "SELECT a FROM t; END");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& body = procedure(r)->body;
  // An ASSERT, because the lines below index the three steps and must not run on a shorter body.
  ASSERT_EQ(body.size(), 3u);
  const auto* first = body[0].get_if<ProcStmt::SelectInto>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->into, (std::vector<std::string>{"x", "y"}));
  // Two items, the table and the filter show that exactly INTO x, y was removed: one token fewer
  // or more would have damaged the list or the FROM after it.
  EXPECT_EQ(first->select->items.size(), 2u);
  EXPECT_EQ(first->select->from, "t");
  EXPECT_TRUE(first->select->filter.has_value());
  const auto* second = body[1].get_if<ProcStmt::SelectInto>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->into, (std::vector<std::string>{"z"}));
  // The query is left as SELECT 1, which has no table to name.
  EXPECT_TRUE(second->select->from.empty());
  // With no INTO the query is kept as an ordinary embedded statement, not as a SelectInto with no
  // targets.
  EXPECT_EQ(body[2].kind(), ProcStmt::Kind::Sql);
  // The stored text keeps every token written, the cut INTO lists included.
  EXPECT_EQ(procedure(r)->body_sql,
            "SELECT a, b INTO x, y FROM t WHERE a > (1); SELECT 1 INTO z; SELECT a FROM t;");
}

// Mixes upper and lower case throughout, since the words of the definition are matched without
// regard to case while parameter names keep theirs.
TEST(SqlProcDefinitions, ParametersDefinerAndHandlers) {
  auto r = parse(
      "CREATE PROCEDURE IF NOT EXISTS p(a INT, A varchar, d Document) definer 'O''Brien' begin "
      "SET x = a; EXCEPTION when others, Not_Found then SET y = 2; WHEN TYPE_ERROR THEN LEAVE; "
      "end");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& p = *procedure(r);
  EXPECT_TRUE(p.if_not_exists);
  ASSERT_EQ(p.params.size(), 3u);
  // a and A are accepted side by side, which shows that the duplicate check is case-sensitive.
  EXPECT_EQ(p.params[1].name, "A");
  // Synonyms are stored under one name: varchar becomes TEXT and Document becomes JSON.
  EXPECT_EQ(p.params[1].ty, "TEXT");
  EXPECT_EQ(p.params[2].ty, "JSON");
  // The doubled quote inside the SQL string stands for a single one.
  EXPECT_EQ(p.definer, "O'Brien");
  ASSERT_EQ(p.handlers.size(), 2u);
  // One handler may carry several conditions. They are stored in lower case and in the order
  // written, while the second WHEN opens a separate handler.
  EXPECT_EQ(p.handlers[0].conditions, (std::vector<std::string>{"others", "not_found"}));
  EXPECT_EQ(p.handlers[1].conditions, (std::vector<std::string>{"type_error"}));
  // The text keeps the spelling of the source, such as Not_Found, and includes the handlers, but
  // neither the outer BEGIN nor END.
  EXPECT_EQ(p.body_sql,
            "SET x = a; EXCEPTION when others, Not_Found then SET y = 2; WHEN TYPE_ERROR THEN "
            "LEAVE;");
}

// Each entry breaks a definition in one place and pins the whole message. The unclosed ones show
// which parser noticed the end of input: a body, a handler and an IF block each word it
// differently.
TEST(SqlProcDefinitions, Errors) {
  // Repeats the condition list with its run of spaces, so that a change to the parser's wording
  // shows up here.
  const std::string conditions =
      "OTHERS, NOT_FOUND, CONSTRAINT," + std::string(18, ' ') + "UNIQUE_VIOLATION, TYPE_ERROR";
  struct Case {
    const char* sql;
    std::string error;
  } cases[] = {
      {"CREATE PROCEDURE p() BEGIN END", "procedure p has an empty body"},
      {"CREATE PROCEDURE p() BEGIN EXCEPTION WHEN others THEN LEAVE; END",
       "procedure p has an empty body"},
      {"CREATE PROCEDURE p() BEGIN BEGIN END; END", "p: an empty BEGIN block"},
      {"CREATE PROCEDURE p()", "procedure p needs a BEGIN \xE2\x80\xA6 END body"},
      {"CREATE PROCEDURE p() SET x = 1;", "procedure p needs a BEGIN \xE2\x80\xA6 END body"},
      {"CREATE PROCEDURE p BEGIN LEAVE; END",
       "unexpected token \"Keyword(Begin)\", expected LParen"},
      {"CREATE PROCEDURE p(a INT BEGIN LEAVE; END",
       "unexpected token \"Keyword(Begin)\", expected RParen"},
      {"CREATE PROCEDURE p(a INT, a TEXT) BEGIN LEAVE; END",
       "duplicate parameter 'a' in procedure p"},
      {"CREATE PROCEDURE p(a 'x') BEGIN LEAVE; END",
       "each procedure parameter needs a type (TEXT, INT, FLOAT, BOOL, TIMESTAMP, JSON, ARRAY, or "
       "ANY)"},
      {"CREATE PROCEDURE p() DEFINER admin BEGIN LEAVE; END",
       "expected a quoted string, found Keyword(Admin)"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1; EXCEPTION WHEN oops THEN LEAVE; END",
       "unknown EXCEPTION condition 'oops' (" + conditions + ", UNSUPPORTED)"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1; EXCEPTION WHEN 1 THEN LEAVE; END",
       "an EXCEPTION condition is " + conditions + " or UNSUPPORTED"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1; EXCEPTION END",
       "unexpected token \"Ident(\\\"END\\\")\", expected WHEN after EXCEPTION"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1; EXCEPTION WHEN others LEAVE; END",
       "unexpected token \"Ident(\\\"LEAVE\\\")\", expected THEN after an EXCEPTION condition"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1; EXCEPTION WHEN others THEN END",
       "p: an EXCEPTION handler needs at least one statement"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1; EXCEPTION WHEN others THEN LEAVE;",
       "unexpected end of input, expected END to close p's EXCEPTION block"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1;",
       "unexpected end of input, expected END to close p's body"},
      {"CREATE PROCEDURE p() BEGIN BEGIN SET x = 1;",
       "unexpected end of input, expected END to close p's body"},
      {"CREATE PROCEDURE p() BEGIN IF a THEN SET x = 1;",
       "unexpected end of input, expected END to close a block in p"},
      {"CREATE PROCEDURE p() BEGIN SET x = 1",
       "unexpected end of input, expected ';' after each statement in p's body"},
      {"CREATE PROCEDURE p() BEGIN CREATE PROCEDURE q() BEGIN LEAVE; END; END",
       "p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no session "
       "control)"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.sql);
    // Must stop the test if the parse succeeds, because reading error() from a result that holds a
    // value is not valid.
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().to_string(), c.error) << c.sql;
  }
}

// Nested blocks count against the parser's nesting limit instead of exhausting the stack.
TEST(SqlProcDefinitions, DeepNestingIsRefused) {
  // The text needs no END words: with 5000 nested IFs the limit is reached long before the input
  // runs out, so the nesting error comes instead of the one for a missing END.
  std::string deep = "CREATE PROCEDURE p() BEGIN ";
  for (int i = 0; i < 5000; ++i) deep += "IF a THEN ";
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "statement nested too deeply (more than 128 levels)");

  // The accepted side of the limit: the procedure's body and 100 nested blocks make 101 levels,
  // below the 128 in the message.
  std::string ok = "CREATE PROCEDURE p() BEGIN ";
  for (int i = 0; i < 100; ++i) ok += "BEGIN ";
  // Gives the innermost block a step, since an empty block is refused. The outer ones each hold
  // the next block as their only step.
  ok += "LEAVE; ";
  // One END for each of the 100 blocks and one for the procedure. No semicolons follow them, which
  // a BEGIN block permits.
  for (int i = 0; i < 101; ++i) ok += "END ";
  EXPECT_TRUE(parse(ok));
}

}  // namespace
}  // namespace kvoril_sql::parser
