/*
 * Checks the SQL parser by giving it text and comparing the outcome, either a printed tree or a
 * whole error message, with an expected string. The helpers at the top turn a parse result into
 * such a string, so a grammar rule can be tested by adding one row to a table. Where a printed
 * form is too coarse, tests read fields of the tree directly, and two of them drive the token
 * cursor and the free functions without parsing a statement through the cursor. The last group
 * covers size: nesting depth, operator chains, wide statements, reserved capacity and random token
 * sequences. The tests share no state, so they can run in any order.
 */
#include "kvoril_sql/parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace kvoril_sql::parser {
namespace {

using ast::Expr;
using ast::Statement;

// Compact shape of an expression: (Op left right), columns bare, literals by their debug form.
std::string shape(const Expr& e) {
  // Recurses into the operands and puts parentheses around every operator, so grouping shows up in
  // the text: a + b * c comes back as (Add a (Mul b c)), while the other grouping would read (Mul
  // (Add a b) c).
  switch (e.kind()) {
    case Expr::Kind::Literal: return e.get_if<Expr::Literal>()->value.debug_string();
    // The index is printed so that a test can see how placeholders were numbered: the second ? in
    // a text appears as ?1.
    case Expr::Kind::Parameter: return "?" + std::to_string(e.get_if<Expr::Parameter>()->index);
    case Expr::Kind::Column: return e.get_if<Expr::Column>()->name;
    case Expr::Kind::Unary: {
      const auto* u = e.get_if<Expr::Unary>();
      return "(" + std::string(ast::debug_string(u->op)) + " " + shape(*u->expr) + ")";
    }
    case Expr::Kind::Binary: {
      const auto* b = e.get_if<Expr::Binary>();
      return "(" + std::string(ast::debug_string(b->op)) + " " + shape(*b->left) + " " +
             shape(*b->right) + ")";
    }
    // For the predicate forms the negated flag becomes part of the tag instead of a surrounding
    // (Not ...). That keeps x IS NOT NULL, printed (NotNull x), distinct from a prefix NOT applied
    // to an IS NULL test.
    case Expr::Kind::IsNull: {
      const auto* n = e.get_if<Expr::IsNull>();
      return std::string(n->negated ? "(NotNull " : "(IsNull ") + shape(*n->expr) + ")";
    }
    case Expr::Kind::InList: {
      const auto* n = e.get_if<Expr::InList>();
      std::string out = n->negated ? "(NotIn " : "(In ";
      out += shape(*n->expr);
      // The tested expression comes first and the list members follow in source order, so x NOT IN
      // (1, 2) prints as (NotIn x Int(1) Int(2)).
      for (const Expr& x : n->list) out += " " + shape(x);
      return out + ")";
    }
    case Expr::Kind::Between: {
      const auto* n = e.get_if<Expr::Between>();
      return std::string(n->negated ? "(NotBetween " : "(Between ") + shape(*n->expr) + " " +
             shape(*n->lo) + " " + shape(*n->hi) + ")";
    }
    case Expr::Kind::Like: {
      const auto* n = e.get_if<Expr::Like>();
      std::string op = n->case_insensitive ? "ILike" : "Like";
      // The std::string around the conditional is needed: both of its arms are string literals,
      // and adding one to "(" would be pointer arithmetic that does not compile.
      return "(" + std::string(n->negated ? "Not" : "") + op + " " + shape(*n->expr) + " " +
             shape(*n->pattern) + ")";
    }
    // Kinds without a compact form, such as function calls and aggregates, fall back to the full
    // debug text, so a table may still contain them.
    default: return e.debug_string();
  }
}

std::string parse_error(std::string_view sql) {
  auto r = parse(sql);
  // A text that parses when an error was expected returns its tree behind "parsed: ". The
  // comparison then fails with a readable message, and error() is not called on a result that
  // holds a value.
  if (r) return "parsed: " + r->debug_string();
  return r.error().to_string();
}

// The shape of the WHERE expression of "SELECT * FROM t WHERE <expr>".
std::string where_shape(std::string_view expr) {
  // Only the part after WHERE varies between cases. The dereference of filter below relies on this
  // prefix, because a select without WHERE leaves the filter empty.
  auto r = parse("SELECT * FROM t WHERE " + std::string(expr));
  // Failures come back as text too, which lets a table of shapes also hold an input that must be
  // refused, such as the one containing ||.
  if (!r) return "error: " + r.error().to_string();
  return shape(*r->get_if<ast::Select>()->filter);
}

// Pins how tightly operators bind, from loosest to tightest: OR, AND, NOT, comparisons and
// predicates, + and -, * and /, prefix minus. Operators of equal rank group to the left, so a - b
// - c is (Sub (Sub a b) c).
TEST(SqlExprGrammar, PrecedenceLadder) {
  struct Case {
    const char* expr;
    const char* shape;
  };
  // Some rows guard less obvious rules. The first AND after BETWEEN belongs to the range and the
  // next one is logical. A minus before a number stays a Neg node and is not folded into the
  // literal. A duration becomes a plain integer: 5m gives 5 * 60 * 1000 = 300000.
  const Case cases[] = {
      {"a OR b AND c", "(Or a (And b c))"},
      {"a AND b OR c", "(Or (And a b) c)"},
      {"NOT a = b", "(Not (Eq a b))"},
      {"NOT a OR b", "(Or (Not a) b)"},
      {"NOT NOT a", "(Not (Not a))"},
      {"x BETWEEN 1 AND 5 AND y = 2", "(And (Between x Int(1) Int(5)) (Eq y Int(2)))"},
      {"a + b * c", "(Add a (Mul b c))"},
      {"(a + b) * c", "(Mul (Add a b) c)"},
      {"a - b - c", "(Sub (Sub a b) c)"},
      {"a / b * c", "(Mul (Div a b) c)"},
      {"-a * b", "(Mul (Neg a) b)"},
      {"-2", "(Neg Int(2))"},
      {"- -2", "(Neg (Neg Int(2)))"},
      {"a < b + 1", "(Lt a (Add b Int(1)))"},
      {"a <> b", "(NotEq a b)"},
      {"a >= -1.5", "(GtEq a (Neg Float(1.5)))"},
      {"x IS NULL", "(IsNull x)"},
      {"x IS NOT NULL", "(NotNull x)"},
      {"x NOT IN (1, 2)", "(NotIn x Int(1) Int(2))"},
      {"x in (a or b, 2)", "(In x (Or a b) Int(2))"},
      {"name NOT LIKE 'a%'", "(NotLike name String(\"a%\"))"},
      {"name ilike 'a%' || 'b'", "error: lex error: unexpected character: '|'"},
      {"name NOT ILIKE 'A%'", "(NotILike name String(\"A%\"))"},
      {"x NOT BETWEEN 1 AND 5", "(NotBetween x Int(1) Int(5))"},
      {"t.col = db.t.col", "(Eq t.col db.t.col)"},
      {"t.\"count\" = 1", "(Eq t.count Int(1))"},
      {"a = ? AND b = ?", "(And (Eq a ?0) (Eq b ?1))"},
      {"d = 5m", "(Eq d Int(300000))"},
  };
  // EXPECT keeps the loop going after a mismatch, and streaming the input names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(where_shape(c.expr), c.shape) << c.expr;
}

// Covers the operands that expressions are built from: aggregates, casts, function calls, constant
// arrays and documents, and literals. The full debug form is used because the function name and
// argument kind matter here, not the grouping.
TEST(SqlExprGrammar, PrimaryForms) {
  struct Case {
    const char* expr;
    const char* debug;
  };
  // Several rows show a rewrite. CAST becomes a call named after its target, so INTEGER gives
  // to_int. A percentile fraction is stored in ten-thousandths, so 0.95 gives 9500 and 1 gives
  // 10000. Function names are lowercased. Inside an array -2 is folded to Int(-2), and a repeated
  // document key keeps its last value, so a ends up as 2. Without a parenthesis, cast is an
  // ordinary column name.
  const Case cases[] = {
      {"count(*)", "Aggregate { func: Count, arg: Star }"},
      {"COUNT(DISTINCT x)", "Aggregate { func: Count, arg: Distinct(Column(\"x\")) }"},
      {"sum(*)", "Aggregate { func: Sum, arg: Star }"},
      {"percentile(x, 0.95)", "Aggregate { func: Percentile(9500), arg: Expr(Column(\"x\")) }"},
      {"percentile(x, 1)", "Aggregate { func: Percentile(10000), arg: Expr(Column(\"x\")) }"},
      {"Approx_Count_Distinct(u)", "Aggregate { func: Count, arg: ApproxDistinct(Column(\"u\")) }"},
      {"RATE(x)", "Aggregate { func: Rate, arg: Expr(Column(\"x\")) }"},
      {"cast(x as INTEGER)", "Func { name: \"to_int\", args: [Column(\"x\")] }"},
      {"CAST(x AS datetime)", "Func { name: \"to_timestamp\", args: [Column(\"x\")] }"},
      {"cast", "Column(\"cast\")"},
      {"Now()", "Func { name: \"now\", args: [] }"},
      {"LOWER(x)", "Func { name: \"lower\", args: [Column(\"x\")] }"},
      {"if(a, 1)", "Func { name: \"if\", args: [Column(\"a\"), Literal(Int(1))] }"},
      {"[1, -2, 'x', [true]]",
       "Literal(Array([Int(1), Int(-2), String(\"x\"), Array([Bool(true)])]))"},
      {"[]", "Literal(Array([]))"},
      {"{a: 1, 'b c': [1], a: 2}",
       "Literal(Document(Document({\"a\": Int(2), \"b c\": Array([Int(1)])})))"},
      {"{'from': null}", "Literal(Document(Document({\"from\": Null})))"},
      {"{}", "Literal(Document(Document({})))"},
      {"NULL", "Literal(Null)"},
      {"'it''s'", "Literal(String(\"it's\"))"},
  };
  for (const auto& c : cases) {
    // The expression is placed in the select list, so it is read back below as the first item.
    auto r = parse("SELECT " + std::string(c.expr) + " FROM t");
    // ASSERT is required because the next line dereferences the result. The streamed operands are
    // evaluated only when the check fails, so error() is not called on a successful parse.
    ASSERT_TRUE(r) << c.expr << ": " << r.error().to_string();
    EXPECT_EQ(r->get_if<ast::Select>()->items[0].expr.debug_string(), c.debug) << c.expr;
  }
}

// A row shared by the two error tests that follow. The error is the whole message and is compared
// exactly, so rewording a message in the parser means changing its row as well.
struct ErrorCase {
  const char* sql;
  const char* error;
};

// Errors raised inside expressions. The message names the token where parsing stopped and what
// would have been accepted there, so these rows also pin how far the parser gets before it gives
// up.
TEST(SqlExprGrammar, Errors) {
  // Comparisons do not chain, so in a = b = c the second = is left over and reported. A fraction
  // of -0.5 is refused as not being a literal, before its range matters, since the minus is an
  // operator. Messages for rate() repeat the user's spelling, hence both rate() and RATE(). After
  // a dot a reserved word needs quotes: t.count fails here, while t."count" parses in the
  // precedence table.
  const ErrorCase cases[] = {
      {"select", "unexpected end of input, expected an expression"},
      {"select t.count from t", "unexpected token \"Keyword(Count)\", expected identifier"},
      {"select cast(x as money) from t",
       "CAST target type \"money\" is not supported (INT/FLOAT/STRING/BOOL/TIMESTAMP)"},
      {"select cast(x as 5) from t",
       "unexpected token \"Int(5)\", expected a type name (INT/FLOAT/STRING/BOOL/TIMESTAMP)"},
      {"select cast(x as varchar(10)) from t", "unexpected token \"LParen\", expected RParen"},
      {"select count from t", "unexpected token \"Keyword(From)\", expected LParen"},
      {"select count", "unexpected end of input, expected LParen"},
      {"select max(a, b) from t", "unexpected token \"Comma\", expected RParen"},
      {"select percentile(x) from t", "PERCENTILE(expr, p) takes exactly two arguments"},
      {"select percentile(x, 0) from t", "PERCENTILE fraction must be in (0, 1] (e.g. 0.95)"},
      {"select percentile(x, 1.5) from t", "PERCENTILE fraction must be in (0, 1] (e.g. 0.95)"},
      {"select percentile(x, -0.5) from t", "PERCENTILE fraction must be a numeric literal"},
      {"select approx_count_distinct(a, b) from t",
       "APPROX_COUNT_DISTINCT(expr) takes exactly one argument"},
      {"select rate(x, y) from t", "rate() takes exactly one argument"},
      {"select RATE() from t", "RATE() takes exactly one argument"},
      {"select if(a) from t", "IF(condition, then [, else]) takes two or three arguments"},
      {"select [a] from t", "array elements must be constant literals"},
      {"select [?] from t", "array elements must be constant literals"},
      {"select {from: 1} from t",
       "unexpected token \"Keyword(From)\", expected object key (identifier or string; quote "
       "reserved words: {'from': ...})"},
      {"select {a: b} from t", "object values must be constant literals"},
      {"select * from t where x is true", "unexpected token \"Keyword(True)\", expected Null"},
      {"select * from t where x in ()", "unexpected token \"RParen\", expected an expression"},
      {"select * from t where x in (select a from t)",
       "unexpected token \"Keyword(Select)\", expected an expression"},
      {"select * from t where a = b = c", "unexpected token \"Eq\", expected end of input"},
      {"select * from t where a not = b", "unexpected token \"Keyword(Not)\", expected end of input"},
      {"select * from t where x between 1 or 2", "unexpected token \"Keyword(Or)\", expected And"},
      {"select 'x", "lex error: unterminated string literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.sql), c.error) << c.sql;
}

// Errors at statement level: where a statement may start and end, the order of clauses, and the
// limits on numbers in clauses.
TEST(SqlParserEntry, StatementErrors) {
  // One trailing semicolon is accepted, so select 1;; is refused at the second. Many rows write
  // "from t x" because a bare word after the table is taken as its alias; without the x, rerank
  // becomes the alias and the error moves on to top. The RRF constant must fit in 1 to 4294967295,
  // and the rows with 0 and 4294967296 sit just outside that range. LIMIT must come before OFFSET,
  // and a select without FROM takes neither WHERE nor LIMIT.
  const ErrorCase cases[] = {
      {"", "unexpected end of input, expected a statement"},
      {"  -- nothing\n", "unexpected end of input, expected a statement"},
      {";", "unexpected token \"Semicolon\", expected a statement"},
      {"select 1 2", "unexpected token \"Int(2)\", expected end of input"},
      {"select 1;;", "unexpected token \"Semicolon\", expected end of input"},
      {"select 1; select 2", "unexpected token \"Keyword(Select)\", expected end of input"},
      {"delete t", "unexpected token \"Ident(\\\"t\\\")\", expected From"},
      {"SHOW TABLES x", "unexpected token \"Ident(\\\"x\\\")\", expected end of input"},
      {"insert into t (a, b) values (1)", "INSERT row has 1 values but 2 columns"},
      {"insert into t (a, b, c) values (1, 2)", "INSERT row has 2 values but 3 columns"},
      {"insert into t (a) values ()", "INSERT row has 0 values but 1 columns"},
      {"insert into t values (1)", "unexpected token \"Keyword(Values)\", expected LParen"},
      {"insert into t (a) values (1) on duplicate key update a = 1",
       "unexpected token \"Ident(\\\"duplicate\\\")\", expected CONFLICT after ON"},
      {"insert into t (a) values (1) on conflict update",
       "unexpected token \"Keyword(Update)\", expected DO after ON CONFLICT"},
      {"insert into t (a) values (1) on conflict do",
       "unexpected end of input, expected NOTHING or UPDATE SET after ON CONFLICT DO"},
      {"EXPLAIN EXPLAIN SELECT 1", "EXPLAIN cannot wrap another EXPLAIN"},
      {"EXPLAIN EXPLAIN SCORE SELECT a FROM t FOR 1", "EXPLAIN cannot wrap another EXPLAIN"},
      {"explain score select a from t for a",
       "EXPLAIN SCORE FOR takes a literal primary-key value"},
      {"explain score select a from t", "EXPLAIN SCORE needs `FOR <primary-key literal>`"},
      {"select * from t x rank by rrf (0)", "RRF constant must be >= 1"},
      {"select * from t x rank by rrf (4294967296)", "RRF constant too large"},
      {"select * from t x rank by bm25", "expected RRF after RANK BY"},
      {"select * from t x rank rrf", "unexpected token \"Ident(\\\"rrf\\\")\", expected By"},
      {"select * from t x rerank top 0", "RERANK TOP must be >= 1"},
      {"select * from t x rerank with model", "expected a quoted string, found Ident(\"model\")"},
      {"select g from t group by g top 0 by x", "TOP 0 is not useful"},
      {"select * from t rerank top 5", "unexpected token \"Ident(\\\"top\\\")\", expected end of input"},
      {"select *", "unexpected end of input, expected From"},
      {"select 1, * where x", "unexpected token \"Keyword(Where)\", expected From"},
      {"select 1 where x = 1", "unexpected token \"Keyword(Where)\", expected end of input"},
      {"select 1 limit 1", "unexpected token \"Keyword(Limit)\", expected end of input"},
      {"select 1 union select 2", "unexpected token \"Keyword(Union)\", expected end of input"},
      {"select a from t union values", "unexpected token \"Keyword(Values)\", expected Select"},
      {"select a from t limit -1", "unexpected token \"Minus\", expected non-negative integer"},
      {"select a from t limit 1.5", "unexpected token \"Float(1.5)\", expected non-negative integer"},
      {"select a from t limit 5m",
       "unexpected token \"Duration(300000)\", expected non-negative integer"},
      {"select a from t offset 1 limit 1", "unexpected token \"Keyword(Limit)\", expected end of input"},
      {"select * from t as 5", "unexpected token \"Int(5)\", expected identifier"},
      {"select * from t as", "unexpected token \"Eof\", expected identifier"},
      {"select * from t left outer u", "unexpected token \"Ident(\\\"u\\\")\", expected Join"},
      {"select * from t nearest (v, [1])", "unexpected token \"RParen\", expected Comma"},
      {"CALL 5", "unexpected token \"Ident(\\\"CALL\\\")\", expected a statement"},
      {"call p(1", "unexpected end of input, expected RParen"},
      {"update t a = 1", "unexpected token \"Ident(\\\"a\\\")\", expected Set"},
      {"from t", "unexpected token \"Keyword(From)\", expected a statement"},
      {"'x'", "unexpected token \"Str(\\\"x\\\")\", expected a statement"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.sql), c.error) << c.sql;
}

// One accepted spelling or more for the commands that are not queries, compared by the debug form
// of the whole statement. EXPLAIN SCORE is checked separately at the end through its fields.
TEST(SqlStatementDispatch, CommandAndAdminForms) {
  struct Case {
    const char* sql;
    const char* debug;
  };
  // Look at the stored values as well as the statement kind. SET CONFIG keeps its value as text in
  // a normal form: 1.50 becomes "1.5", 2.0 becomes "2" and 1e20 is written out in digits. A
  // consistency level is uppercased, while names keep their spelling. USE DATABASE with nothing
  // after it selects a database called DATABASE. SUGGEST without LIMIT uses 5.
  const Case cases[] = {
      {"show tables", "ShowTables"},
      {"Show Tables;", "ShowTables"},
      {"SHOW CREATE TABLE db.t", "ShowCreateTable { table: \"db.t\" }"},
      {"show grants", "ShowGrants { role: None }"},
      {"show grants for bob", "ShowGrants { role: Some(\"bob\") }"},
      {"register witness 'w''1'",
       "RegisterWitness { witness_id: \"w'1\", region: \"\", watermarks: None }"},
      {"REGISTER WITNESS 'w' REGION 'eu' WATERMARKS {'a.b': {rows: 1}}",
       "RegisterWitness { witness_id: \"w\", region: \"eu\", watermarks: "
       "Some(Document(Document({\"a.b\": Document(Document({\"rows\": Int(1)}))}))) }"},
      {"show config like 'storage.%'", "ShowConfig { like: Some(\"storage.%\") }"},
      {"show slow queries", "ShowSlowQueries { limit: None }"},
      {"show slow queries limit 3", "ShowSlowQueries { limit: Some(3) }"},
      {"show streams", "ShowStreams"},
      {"show maintenance", "ShowMaintenance"},
      {"USE DATABASE sales", "UseDatabase { name: \"sales\" }"},
      {"use sales", "UseDatabase { name: \"sales\" }"},
      {"USE DATABASE", "UseDatabase { name: \"DATABASE\" }"},
      {"kill query 0", "KillQuery { id: 0 }"},
      {"reset oom counter", "ResetOomCounter { node: None }"},
      {"reset oom counter on 'n1'", "ResetOomCounter { node: Some(\"n1\") }"},
      {"backup to '/b'", "Backup { path: \"/b\" }"},
      {"restore from '/b' to timestamp '2024-01-01'",
       "Restore { path: \"/b\", to_timestamp: Some(\"2024-01-01\") }"},
      {"repair cluster", "RepairCluster"},
      {"reclaim", "Reclaim"},
      {"rebuild search index si", "RebuildSearchIndex { name: \"si\" }"},
      {"SUGGEST 'ap' ON idx", "Suggest { text: \"ap\", index: \"idx\", column: None, limit: 5 }"},
      {"suggest 'ap' on idx column a.b limit 3",
       "Suggest { text: \"ap\", index: \"idx\", column: Some(\"a.b\"), limit: 3 }"},
      {"describe t", "Describe { table: \"t\", full: false, sample: None, exact: false }"},
      {"DESC t FULL EXACT", "Describe { table: \"t\", full: true, sample: None, exact: true }"},
      {"describe db.t full sample 10",
       "Describe { table: \"db.t\", full: true, sample: Some(10), exact: false }"},
      {"begin", "Begin"},
      {"BEGIN TRANSACTION", "Begin"},
      {"COMMIT TRANSACTION;", "Commit"},
      {"rollback", "Rollback"},
      {"BEGIN ATOMIC PARTITION (region = 'eu', shard = -3)",
       "BeginAtomic { partition: [(\"region\", String(\"eu\")), (\"shard\", Int(-3))] }"},
      {"set consistency quorum", "SetConsistency { level: \"QUORUM\" }"},
      {"SET CONSISTENCY ALL", "SetConsistency { level: \"ALL\" }"},
      {"SET CONFIG a.b = 1.50", "SetConfig { key: \"a.b\", value: \"1.5\" }"},
      {"SET CONFIG a.b = 3", "SetConfig { key: \"a.b\", value: \"3\" }"},
      {"SET CONFIG a.b = 2.0", "SetConfig { key: \"a.b\", value: \"2\" }"},
      {"SET CONFIG a.b = 1e20", "SetConfig { key: \"a.b\", value: \"100000000000000000000\" }"},
      {"SET CONFIG a.b = TRUE", "SetConfig { key: \"a.b\", value: \"true\" }"},
      {"SET CONFIG a.b = 'x'", "SetConfig { key: \"a.b\", value: \"x\" }"},
      {"EXPLAIN SHOW TABLES", "Explain { statement: ShowTables }"},
      {"call p()", "Call(Call { name: \"p\", args: [] })"},
      {"CALL p(1, 'a', ?)",
       "Call(Call { name: \"p\", args: [Literal(Int(1)), Literal(String(\"a\")), Parameter(0)] })"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.sql);
    // A row that fails to parse ends the test here, so the rows after it are not reported in that
    // run.
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r->debug_string(), c.debug) << c.sql;
  }
  auto score = parse("explain score select a from t for -5");
  ASSERT_TRUE(score);
  const auto* es = score->get_if<Statement::ExplainScore>();
  // get_if yields a null pointer when the statement is of another kind, so this check has to come
  // before the field accesses.
  ASSERT_NE(es, nullptr);
  // The key is a value and not an expression, so the minus in "for -5" must already have been
  // applied to it.
  EXPECT_EQ(es->key, ast::Value::from_int(-5));
  EXPECT_EQ(es->select->from, "t");
  // NULL counts as a literal key here, unlike in BEGIN ATOMIC PARTITION, which refuses it.
  EXPECT_EQ(parse("explain score select a from t for null")
                ->get_if<Statement::ExplainScore>()
                ->key.debug_string(),
            "Null");
}

TEST(SqlStatementDispatch, CommandErrors) {
  // The message really contains a run of 26 spaces. Building the run by count keeps it visible in
  // the source and out of reach of an editor that collapses blanks.
  const std::string show_expected =
      "TABLES, CREATE TABLE, INDEXES, STREAMS, GRANTS, STATUS, DATABASES, CLUSTER," +
      std::string(26, ' ') + "CONFIG, QUERIES, or SLOW QUERIES after SHOW";
  // Guards the expected text itself: 75 characters before the gap, 26 spaces and 43 after it make
  // 144. If this fails, the constant above was changed, not the parser.
  ASSERT_EQ(show_expected.size(), 144u);
  // This message has a gap of the same sort, here 38 spaces wide.
  const std::string slow_limit =
      "SHOW SLOW QUERIES LIMIT expects a positive integer," + std::string(38, ' ') + "found Int(0)";
  // The rows hold std::string, not const char*, because some messages are put together at run time
  // and the row must own the result. The bytes E2 80 A6 and E2 80 94 in the messages are the UTF-8
  // forms of an ellipsis and a long dash. Among the rules pinned here, SAMPLE is accepted only
  // after FULL, limits and sample sizes start at 1, and a SET CONFIG value can be neither negative
  // nor a duration.
  const struct {
    std::string sql;
    std::string error;
  } cases[] = {
      {"SHOW FOO", "unexpected token \"Ident(\\\"FOO\\\")\", expected " + show_expected},
      {"show", "unexpected end of input, expected " + show_expected},
      {"SHOW SLOW QUERIES LIMIT 0", slow_limit},
      {"show slow x", "unexpected token \"Ident(\\\"x\\\")\", expected QUERIES after SHOW SLOW"},
      {"show create index", "unexpected token \"Keyword(Index)\", expected TABLE after SHOW CREATE"},
      {"show config like x", "SHOW CONFIG LIKE expects a quoted pattern, found Ident(\"x\")"},
      {"KILL QUERY -1", "KILL QUERY expects a query id from SHOW QUERIES, found Minus"},
      {"KILL 7", "unexpected token \"Int(7)\", expected QUERY after KILL"},
      {"reset counter", "unexpected token \"Ident(\\\"counter\\\")\", expected OOM after RESET"},
      {"reset oom", "unexpected end of input, expected COUNTER after RESET OOM"},
      {"reset oom counter on n1",
       "RESET OOM COUNTER ON expects a node id string (as shown by SHOW CLUSTER / node_stats), "
       "found Ident(\"n1\")"},
      {"BACKUP '/b'", "BACKUP TO '<path>'"},
      {"BACKUP TO b", "BACKUP TO takes a quoted path"},
      {"RESTORE '/b'", "RESTORE FROM '<path>'"},
      {"RESTORE FROM b", "RESTORE FROM takes a quoted path"},
      {"RESTORE FROM '/b' TO '2024-01-01'", "RESTORE FROM '<path>' TO TIMESTAMP '<when>'"},
      {"RESTORE FROM '/b' TO TIMESTAMP now", "TO TIMESTAMP takes a quoted instant"},
      {"repair", "unexpected end of input, expected CLUSTER after REPAIR"},
      {"rebuild index x", "unexpected token \"Keyword(Index)\", expected SEARCH INDEX after REBUILD"},
      {"SUGGEST ap ON idx", "SUGGEST expects a quoted input string, found Ident(\"ap\")"},
      {"SUGGEST 'ap' TO idx", "unexpected token \"Keyword(To)\", expected On"},
      {"SUGGEST 'ap' ON idx LIMIT 0", "SUGGEST LIMIT expects a positive integer, found Int(0)"},
      {"DESCRIBE t SAMPLE 10", "unexpected token \"Ident(\\\"SAMPLE\\\")\", expected end of input"},
      {"DESCRIBE t FULL SAMPLE 0",
       "DESCRIBE \xE2\x80\xA6 SAMPLE expects a positive integer, found Int(0)"},
      {"BEGIN ATOMIC (x = 1)", "expected PARTITION after BEGIN ATOMIC"},
      {"BEGIN ATOMIC PARTITION (r = NULL)", "partition value for r must not be NULL"},
      {"BEGIN ATOMIC PARTITION (r = a + 1)", "partition value for r must be a literal"},
      {"BEGIN ATOMIC PARTITION ('r' = 1)", "expected a partition column name, found Str(\"r\")"},
      {"set consistency 'one'",
       "SET CONSISTENCY takes ONE, QUORUM, or ALL \xE2\x80\x94 found Str(\"one\")"},
      {"SET CONSISTENCY two", "SET CONSISTENCY takes ONE, QUORUM, or ALL"},
      {"SET CONFIG a.b = 5m", "SET CONFIG expects a literal value, found Duration(300000)"},
      {"SET CONFIG a.b = -1", "SET CONFIG expects a literal value, found Minus"},
      {"SET x = 1", "unexpected token \"Ident(\\\"x\\\")\", expected CONFIG or CONSISTENCY after SET"},
      {"CREATE TABLE t (a) PRIMARY KEY (a)",
       "unexpected token \"Ident(\\\"a\\\")\", expected Primary"},
  };
  // A command that is wrongly accepted shows up as "parsed: ..." in the failure output.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.sql), c.error) << c.sql;
}

// Reads the fields of the select node one by one, to show which clause fills which field and which
// fields stay empty.
TEST(SqlSelectParsing, ClausesFillTheTree) {
  auto r = parse(
      "select * from t order by a desc, b limit 10 offset 5 after (3, 'x')");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& s = *r->get_if<ast::Select>();
  ASSERT_EQ(s.order_by.size(), 2u);
  EXPECT_TRUE(s.order_by[0].descending);
  // Without DESC a sort key is ascending, and DESC affects only the key it follows.
  EXPECT_FALSE(s.order_by[1].descending);
  EXPECT_EQ(s.limit, 10u);
  EXPECT_EQ(s.offset, 5u);
  ASSERT_TRUE(s.after.has_value());
  EXPECT_EQ(s.after->size(), 2u);
  // A limit is stored either as a number or as a placeholder index. A literal leaves limit_param
  // empty, and the third statement below checks the opposite case.
  EXPECT_FALSE(s.limit_param.has_value());

  // Assigning to r replaces the statement that s refers to, so s must not be read from here on.
  // The same holds for u after the next assignment.
  r = parse("select a from t union select a from u union all select a from v order by a");
  ASSERT_TRUE(r);
  const auto& u = *r->get_if<ast::Select>();
  ASSERT_EQ(u.set_ops.size(), 2u);
  // The all flag is stored with the branch that the keyword introduces: plain UNION brings in u,
  // UNION ALL brings in v.
  EXPECT_FALSE(u.set_ops[0].all);
  EXPECT_TRUE(u.set_ops[1].all);
  EXPECT_EQ(u.set_ops[1].select.from, "v");
  // The trailing ORDER BY sorts the combined result, so it is found on the outer select and not on
  // the last branch.
  EXPECT_EQ(u.order_by.size(), 1u);

  r = parse("select * from t where a = ? limit ? offset ?");
  ASSERT_TRUE(r);
  const auto& p = *r->get_if<ast::Select>();
  EXPECT_EQ(shape(*p.filter), "(Eq a ?0)");
  // Placeholders share one counter that runs in text order across clauses: WHERE takes 0, LIMIT
  // takes 1 and OFFSET takes 2.
  EXPECT_EQ(p.limit_param, 1);
  EXPECT_EQ(p.offset_param, 2);
  EXPECT_FALSE(p.limit.has_value());
}

// Pins the complete debug text of a select, empty fields included. A new field, or a change in
// their order, shows up here and has to be added to both rows.
TEST(SqlSelectParsing, CoreDebugForms) {
  struct Case {
    const char* sql;
    const char* debug;
  };
  // A select without FROM has an empty table name. A joined table without an alias uses its own
  // name, so u appears as both table and alias. LEFT OUTER is the same kind as LEFT, and a CROSS
  // join carries no ON condition.
  const Case cases[] = {
      {"SELECT 1 + 1",
       "Select(Select { distinct: false, nearest: None, rrf: None, rerank: None, items: [Expr { "
       "expr: Binary { op: Add, left: Literal(Int(1)), right: Literal(Int(1)) }, alias: None }], "
       "from: \"\", from_alias: \"\", joins: [], filter: None, group_by: [], group_top: None, "
       "having: None, set_ops: [], order_by: [], limit: None, offset: None, after: None, "
       "limit_param: None, offset_param: None })"},
      {"SELECT DISTINCT a b, c AS d FROM db1.orders o LEFT OUTER JOIN u ON o.id = u.id "
       "CROSS JOIN db.v x",
       "Select(Select { distinct: true, nearest: None, rrf: None, rerank: None, items: [Expr { "
       "expr: Column(\"a\"), alias: Some(\"b\") }, Expr { expr: Column(\"c\"), alias: "
       "Some(\"d\") }], from: \"db1.orders\", from_alias: \"o\", joins: [Join { kind: Left, "
       "table: \"u\", alias: \"u\", on: Some(Binary { op: Eq, left: Column(\"o.id\"), right: "
       "Column(\"u.id\") }) }, Join { kind: Cross, table: \"db.v\", alias: \"x\", on: None }], "
       "filter: None, group_by: [], group_top: None, having: None, set_ops: [], order_by: [], "
       "limit: None, offset: None, after: None, limit_param: None, offset_param: None })"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r->debug_string(), c.debug) << c.sql;
  }
}

// Covers vector search, rank fusion, reranking and per-group top rows, first all in one statement
// and then one at a time for their defaults and limits.
TEST(SqlSelectParsing, SearchClauses) {
  // The text also fixes a clause order that must be accepted: NEAREST, WHERE, RANK BY, RERANK,
  // GROUP BY with its TOP, then HAVING.
  auto r = parse(
      "select * from docs d nearest (emb, [0.5, 1], 10) where a = 1 rank by rrf rerank on "
      "body with 'm1' query 'q' top 20 group by g top 3 by score asc having count(*) > 1");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& s = *r->get_if<ast::Select>();
  ASSERT_TRUE(s.nearest.has_value());
  EXPECT_EQ(s.nearest->path, "emb");
  // k is kept as an expression and not as a number, so it is compared by its debug text.
  EXPECT_EQ(s.nearest->k.debug_string(), "Literal(Int(10))");
  // RANK BY RRF was written without parentheses, and 60 is the constant it then receives.
  EXPECT_EQ(s.rrf->constant, 60u);
  std::string text;
  s.rerank->append_debug(text);
  EXPECT_EQ(text, "Rerank { column: Some(\"body\"), model: Some(\"m1\"), query: Some(\"q\"), top: 20 }");
  // append_debug adds to the end of the string it is given, so the buffer must be emptied before
  // the next node is printed.
  text.clear();
  s.group_top->append_debug(text);
  EXPECT_EQ(text, "GroupTopK { k: 3, by: Column(\"score\"), ascending: true }");
  EXPECT_EQ(s.having->debug_string(),
            "Binary { op: Gt, left: Aggregate { func: Count, arg: Star }, right: Literal(Int(1)) }");

  // Returns the select by value because the parse result it comes from dies with the call. EXPECT
  // is used because a failing ASSERT executes a plain return, which does not compile in a lambda
  // that returns a value.
  auto one = [](std::string_view sql) {
    auto r = parse(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r ? *r->get_if<ast::Select>() : ast::Select();
  };
  // These two constants are the ends of the accepted range; the values one step outside it are
  // among the refused statements above.
  EXPECT_EQ(one("select * from t x rank by rrf (1)").rrf->constant, 1u);
  EXPECT_EQ(one("select * from t x rank by rrf (4294967295)").rrf->constant, 4294967295u);
  // A bare RERANK leaves column, model and query empty and takes 100 as its top.
  ast::Select plain = one("select * from t x rerank");
  EXPECT_EQ(plain.rerank->top, 100u);
  EXPECT_FALSE(plain.rerank->column || plain.rerank->model || plain.rerank->query);
  // TOP inside GROUP BY keeps the highest values unless ASC is written, the opposite of the
  // default for ORDER BY.
  EXPECT_FALSE(one("select g from t group by g top 3 by score").group_top->ascending);
  // An identifier right after the table is its alias, clause words included.
  EXPECT_EQ(one("select * from t rerank").from_alias, "rerank");
  EXPECT_FALSE(one("select * from t rerank").rerank.has_value());
}

// Checks the complete trees of the statements that change data, including both ON CONFLICT
// actions.
TEST(SqlDataStatements, InsertUpdateDeleteShapes) {
  struct Case {
    const char* sql;
    const char* debug;
  };
  // A dotted target such as doc.x and a qualified table such as db.t are each kept as one string.
  // In an update the placeholders of SET are numbered before those of WHERE, so they run 0, 1, 2.
  // A delete without WHERE has no filter.
  const Case cases[] = {
      {"insert into t (a, b) values (1, 2), (3, 4)",
       "Insert(Insert { table: \"t\", columns: [\"a\", \"b\"], rows: [[Literal(Int(1)), "
       "Literal(Int(2))], [Literal(Int(3)), Literal(Int(4))]], on_conflict: None })"},
      {"insert into db.t (a) values (1) on conflict do nothing",
       "Insert(Insert { table: \"db.t\", columns: [\"a\"], rows: [[Literal(Int(1))]], "
       "on_conflict: Some(DoNothing) })"},
      {"insert into t (a) values (?) on conflict do update set a = 2, b = a + 1",
       "Insert(Insert { table: \"t\", columns: [\"a\"], rows: [[Parameter(0)]], on_conflict: "
       "Some(DoUpdate([(\"a\", Literal(Int(2))), (\"b\", Binary { op: Add, left: "
       "Column(\"a\"), right: Literal(Int(1)) })])) })"},
      {"update t set doc.x = 1 where id = 5",
       "Update(Update { table: \"t\", assignments: [(\"doc.x\", Literal(Int(1)))], filter: "
       "Some(Binary { op: Eq, left: Column(\"id\"), right: Literal(Int(5)) }) })"},
      {"update t set a = ?, b = ? where c = ?",
       "Update(Update { table: \"t\", assignments: [(\"a\", Parameter(0)), (\"b\", "
       "Parameter(1))], filter: Some(Binary { op: Eq, left: Column(\"c\"), right: "
       "Parameter(2) }) })"},
      {"delete from db.t where a > 1",
       "Delete(Delete { table: \"db.t\", filter: Some(Binary { op: Gt, left: Column(\"a\"), "
       "right: Literal(Int(1)) }) })"},
      {"delete from t", "Delete(Delete { table: \"t\", filter: None })"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r->debug_string(), c.debug) << c.sql;
  }
}

// Drives the Parser class directly to check what its small steps consume, which the statement
// parsers build on.
TEST(SqlParserFrame, CursorStaysOnEof) {
  auto toks = token::tokenize("a");
  ASSERT_TRUE(toks);
  // The token vector is moved into the parser, so toks must not be used afterwards.
  Parser p(std::move(*toks));
  EXPECT_EQ(p.advance().debug_string(), "Ident(\"a\")");
  EXPECT_TRUE(p.advance().is_eof());
  // Advancing at the end returns the end token again and stays there. Code that reads on after the
  // last token therefore cannot run off the vector.
  EXPECT_TRUE(p.advance().is_eof());
  // The identifier sits at position 0 and the end token at 1. Three calls to advance leave the
  // position at 1.
  EXPECT_EQ(p.pos(), 1u);
  EXPECT_EQ(p.expect_kind(token::TokenKind::RParen).error().to_string(),
            "unexpected end of input, expected RParen");

  auto t2 = token::tokenize("Foo a.b.c tags[] tags[x");
  Parser q(std::move(*t2));
  // Identifiers are compared with their case, and a failed eat consumes nothing. The next line
  // depends on that, as it matches the same token.
  EXPECT_FALSE(q.eat(token::Token::ident("foo")));
  EXPECT_TRUE(q.eat(token::Token::ident("Foo")));
  // A table name takes at most two parts, so a.b.c stops after b. The two checks that follow pick
  // up the remaining dot and c.
  EXPECT_EQ(*q.parse_table_name(), "a.b");
  EXPECT_TRUE(q.eat_kind(token::TokenKind::Dot));
  EXPECT_TRUE(q.eat(token::Token::ident("c")));
  EXPECT_EQ(*q.parse_index_path(), "tags[]");
  // Only an empty pair of brackets may follow an index path, so the x right after [ is reported.
  EXPECT_EQ(q.parse_index_path().error().to_string(),
            "unexpected token \"Ident(\\\"x\\\")\", expected RBracket");
}

TEST(SqlParserFrame, FreeFunctions) {
  EXPECT_EQ(bare_table("a.b.c"), "c");
  EXPECT_EQ(bare_table("t"), "t");
  // Turns an expression into its constant, or "none" if it is not one. The expression has to pass
  // through a real select list, since const_value works on a parsed node.
  auto cv = [](std::string_view e) {
    auto r = parse("SELECT " + std::string(e) + " FROM t");
    auto v = const_value(r->get_if<ast::Select>()->items[0].expr);
    return v ? v->debug_string() : std::string("none");
  };
  EXPECT_EQ(cv("-5"), "Int(-5)");
  EXPECT_EQ(cv("-1.5"), "Float(-1.5)");
  EXPECT_EQ(cv("'x'"), "String(\"x\")");
  // One minus in front of a number is folded, but not a second one, and arithmetic is not
  // evaluated either. A minus before a string gives no constant.
  EXPECT_EQ(cv("-(-5)"), "none");
  EXPECT_EQ(cv("1+1"), "none");
  EXPECT_EQ(cv("-'x'"), "none");
  EXPECT_EQ(ts_agg_func("RATE")->debug_string(), "Rate");
  EXPECT_EQ(ts_agg_func("Last")->debug_string(), "Last");
  // The lookup ignores case but needs the whole name, so a longer word that starts with rate does
  // not match.
  EXPECT_FALSE(ts_agg_func("rates").has_value());
}

// Two separate limits are tested: 128 levels of nested constructs and 1000 levels of expression
// tree. Input beyond either must produce an ordinary error instead of exhausting the stack, while
// sheer width must still be accepted.
TEST(SqlParserLimits, DeepAndHugeInputsNeverCrash) {
  std::string parens = "SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(parse_error(parens), "statement nested too deeply (more than 128 levels)");
  std::string brackets = "SELECT " + std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_error(brackets), "statement nested too deeply (more than 128 levels)");
  std::string nots = "SELECT * FROM t WHERE ";
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  nots += "a";
  EXPECT_EQ(parse_error(nots), "statement nested too deeply (more than 128 levels)");
  std::string minus = "SELECT " + std::string(100000, '-') + "1";  // -- starts a comment
  EXPECT_EQ(parse_error(minus), "unexpected end of input, expected an expression");
  std::string negs = "SELECT ";
  // The space after each minus matters, since two adjacent ones would start a comment as in the
  // case above.
  for (int i = 0; i < 100000; ++i) negs += "- ";
  negs += "1";
  EXPECT_EQ(parse_error(negs), "statement nested too deeply (more than 128 levels)");
  std::string explains;
  for (int i = 0; i < 100000; ++i) explains += "EXPLAIN ";
  explains += "SELECT 1";
  // With this many EXPLAINs the depth error is the one reported, ahead of the rule that EXPLAIN
  // cannot wrap another.
  EXPECT_EQ(parse_error(explains), "statement nested too deeply (more than 128 levels)");

  // 10 MB: a flat operator chain is refused by its depth, a wide statement parses.
  std::string chain = "SELECT 1";
  while (chain.size() < 10'000'000) chain += " + 1234567890";
  // No parentheses are involved here, but operators group to the left and each one puts the tree a
  // level deeper. At 13 characters per step, 10 MB holds roughly 769,000 of them.
  EXPECT_EQ(parse_error(chain), "expression too deep (more than 1000 levels)");
  std::string ors = "SELECT * FROM t WHERE a = 1";
  while (ors.size() < 1'000'000) ors += " OR a = 1";
  // OR chains hit the same limit, so a long list of alternatives has to be written with IN.
  EXPECT_EQ(parse_error(ors), "expression too deep (more than 1000 levels)");
  const std::string payload(100, 'x');
  std::string rows = "INSERT INTO t (a, b) VALUES (1, '" + payload + "')";
  while (rows.size() < 10'000'000) rows += ", (1, '" + payload + "')";
  auto big = parse(rows);
  ASSERT_TRUE(big) << big.error().to_string();
  // Each added row takes 109 characters, so 10 MB holds about 91,700 of them; 90,000 is a round
  // lower bound. Rows lie side by side and add no depth.
  EXPECT_GT(big->get_if<ast::Insert>()->rows.size(), 90'000u);
  std::string list = "SELECT * FROM t WHERE a IN (0";
  while (list.size() < 1'000'000) list += ", 12345";
  list += ")";
  // About 142,000 values in a single IN list also count as width and must parse.
  ASSERT_TRUE(parse(list));

  // Just inside the limits.
  std::string ok = "SELECT 1";
  // 990 additions stay just below the 1000 levels allowed for a tree.
  for (int i = 0; i < 990; ++i) ok += "+1";
  EXPECT_TRUE(parse(ok));
  std::string ok_parens = "SELECT " + std::string(120, '(') + "1" + std::string(120, ')');
  EXPECT_TRUE(parse(ok_parens));
}

// The select list is reserved ahead of parsing it; each branch of a UNION must reserve for its
// own items, not for every comma to the end of the text (that grows with the square of it).
TEST(SqlParserLimits, UnionBranchesReserveOnlyTheirOwnItems) {
  // The first select is the outer one. The 300 added below become its set_ops, and only those are
  // counted.
  std::string sql = "SELECT a FROM t";
  // The parentheses and the array are there to mislead a simple count: the text of a branch has a
  // comma inside [4, 5] that does not separate items.
  for (int i = 0; i < 300; ++i) sql += " UNION SELECT 1, 2, (3), [4, 5]";
  auto r = parse(sql);
  ASSERT_TRUE(r) << r.error().to_string();
  // This has to be a reference. A copied vector need not keep the spare capacity of its source,
  // and capacity is what is measured.
  const auto& branches = r->get_if<ast::Select>()->set_ops;
  ASSERT_EQ(branches.size(), 300u);
  std::size_t items = 0;
  std::size_t reserved = 0;
  for (const auto& op : branches) {
    items += op.select.items.size();
    reserved += op.select.items.capacity();
  }
  EXPECT_EQ(items, 1200u);
  // Twice the item count, 2400, leaves room for a rough estimate per branch. Reserving for every
  // comma up to the end of the text would come to about 4 * (1 + 2 + ... + 300) = 180,600.
  EXPECT_LE(reserved, 2 * items);
}

// Returns an empty string for n of zero, which the builders below use when only the outermost
// level is wanted.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Every nesting construct costs one level: 128 of them parse, 129 are refused with the limit's
// message, so the number it names is the number the user wrote.
TEST(SqlParserLimits, EachNestingLevelCountsOnce) {
  const std::string kTooDeep = "statement nested too deeply (more than 128 levels)";
  struct Nesting {
    const char* what;
    // Builds the text with n levels of the construct. It is a function and not a string because
    // the same row is needed at 128 and at 129 levels.
    std::function<std::string(int)> build;
    std::string at_limit;  // the error expected at 128 levels; empty when the text parses
  };
  auto in_procedure = [](std::string_view open, std::string_view close) {
    // The procedure's body is the first level.
    return [open = std::string(open), close = std::string(close)](int n) {
      // Only n - 1 blocks are written because the body already counts: for n = 128 there are 127
      // of them, with LEAVE as the innermost statement.
      return "CREATE PROCEDURE p() BEGIN " + repeat(open, n - 1) + "LEAVE; " +
             repeat(close, n - 1) + "END";
    };
  };
  // A new construct that can nest should get a row here. EXPLAIN is the only row with its own
  // error: 128 of them pass the depth check but then break the rule against wrapping, while 129
  // fail on depth first.
  const Nesting cases[] = {
      {"parentheses", [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n); }},
      {"function calls",
       [](int n) { return "SELECT " + repeat("f(", n) + "1" + repeat(")", n) + " FROM t"; }},
      {"aggregates",
       [](int n) { return "SELECT " + repeat("count(", n) + "a" + repeat(")", n) + " FROM t"; }},
      {"casts", [](int n) { return "SELECT " + repeat("cast(", n) + "1" + repeat(" AS int)", n); }},
      {"if calls", [](int n) { return "SELECT " + repeat("if(", n) + "a" + repeat(", 2)", n); }},
      {"time-series aggregates",
       [](int n) { return "SELECT " + repeat("rate(", n) + "a" + repeat(")", n) + " FROM t"; }},
      {"IN lists",
       [](int n) { return "SELECT * FROM t WHERE " + repeat("a IN (", n) + "1" + repeat(")", n); }},
      {"arrays", [](int n) { return "SELECT " + repeat("[", n) + repeat("]", n); }},
      {"objects", [](int n) { return "SELECT " + repeat("{a: ", n) + "1" + repeat("}", n); }},
      {"NOT", [](int n) { return "SELECT * FROM t WHERE " + repeat("NOT ", n) + "a"; }},
      {"prefix minus", [](int n) { return "SELECT " + repeat("- ", n) + "1"; }},
      {"EXPLAIN", [](int n) { return repeat("EXPLAIN ", n) + "SELECT 1"; },
       "EXPLAIN cannot wrap another EXPLAIN"},
      {"procedure blocks", in_procedure("BEGIN ", "END; ")},
      {"procedure IF", in_procedure("IF a THEN ", "END IF; ")},
      {"procedure WHILE", in_procedure("WHILE a DO ", "END WHILE; ")},
      {"procedure FOR", in_procedure("FOR r IN (SELECT a FROM t) DO ", "END FOR; ")},
      {"calls inside procedure blocks",
       [](int n) {
         // Splits the levels to show that statements and expressions draw on one counter. For n =
         // 128 it is 64 blocks and 64 calls; for n = 129 it is 64 and 65, which must be refused
         // although neither kind comes near the limit alone.
         int blocks = n / 2;  // the body and blocks - 1 IF levels
         int calls = n - blocks;
         return "CREATE PROCEDURE p() BEGIN " + repeat("IF a THEN ", blocks - 1) + "SELECT " +
                repeat("f(", calls) + "1" + repeat(")", calls) + " FROM t; " +
                repeat("END IF; ", blocks - 1) + "END";
       }},
      {"mixed expression forms",
       [](int n) {
         std::string open;
         std::string close;
         const char* opens[] = {"(", "f(", "NOT ", "a IN (", "cast("};
         const char* closes[] = {")", ")", "", ")", " AS int)"};
         for (int i = 0; i < n; ++i) {
           open += opens[i % 5];
           // The closing piece goes in front of the earlier ones, so the constructs are closed in
           // the reverse of the order they were opened. NOT has nothing to close, so its entry is
           // empty, but it still has to be there to keep the two arrays aligned.
           close = closes[i % 5] + close;
         }
         return "SELECT * FROM t WHERE " + open + "1" + close;
       }},
  };
  for (const Nesting& c : cases) {
    auto at_limit = parse(c.build(128));
    if (c.at_limit.empty()) {
      EXPECT_TRUE(at_limit) << c.what << ": " << at_limit.error().to_string();
    } else {
      ASSERT_FALSE(at_limit) << c.what;
      EXPECT_EQ(at_limit.error().to_string(), c.at_limit) << c.what;
    }
    auto beyond = parse(c.build(129));
    // ASSERT stops the test before error() is called on a result that parsed.
    ASSERT_FALSE(beyond) << c.what;
    EXPECT_EQ(beyond.error().to_string(), kTooDeep) << c.what;
  }
}

// Joins valid words and symbols at random. Such input gets further into the grammar than random
// bytes would, and any outcome is accepted as long as it is a usable tree or an error with a
// message.
TEST(SqlParserLimits, RandomTokenSoupsNeverCrash) {
  static const char* const kPieces[] = {
      "select", "from", "where", "insert", "into", "values", "update", "set", "delete", "(",
      ")", "[", "]", "{", "}", ",", ".", "*", "+", "-", "/", "=", "<>", "<", ">=", "?", ";",
      ":", "and", "or", "not", "is", "null", "in", "like", "between", "t", "a", "b", "1",
      "2.5", "'s'", "5m", "count", "sum", "distinct", "group", "by", "order", "limit",
      "offset", "union", "all", "join", "left", "on", "as", "explain", "show", "tables",
      "begin", "atomic", "partition", "call", "cast", "percentile", "if", "rank", "rrf",
      "rerank", "top", "nearest", "after", "having", "conflict", "do", "nothing", "describe",
      "full", "sample", "suggest", "kill", "query", "use", "create", "table"};
  // The seed is fixed and the generator's sequence is laid down by the C++ standard. Picking with
  // % instead of a library distribution, whose results may differ between implementations, keeps a
  // failing run repeatable.
  std::mt19937_64 rng(99);
  int parsed = 0;
  for (int run = 0; run < 20000; ++run) {
    std::string sql;
    // Gives 0 to 29 pieces, so the empty text is among the inputs.
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      sql += kPieces[rng() % std::size(kPieces)];
      // The space keeps neighbouring pieces apart as tokens; without it two minus signs would
      // begin a comment and words would run together.
      sql += ' ';
    }
    auto r = parse(sql);
    if (r) {
      ++parsed;
      (void)r->debug_string();
      // A copy of the statement must print the same as the original, which exercises copying on
      // tree shapes nobody wrote by hand.
      Statement copy = *r;
      EXPECT_EQ(copy.debug_string(), r->debug_string());
    } else {
      EXPECT_FALSE(r.error().to_string().empty());
    }
  }
  // Makes sure the success branch ran at least once; otherwise the copy check above could pass
  // without having tested anything.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace kvoril_sql::parser
