/*
 * Pins down the printed forms, copy behaviour and walk orders of the syntax tree, and the message
 * texts of parse and bind errors. The tests build trees by hand, without the parser, and mostly
 * compare whole strings, so a renamed, added or reordered field shows up as a failure. Copy tests
 * change one tree and then look at the other, and walk tests record the names a callback receives
 * in sequence.
 */
#include <gtest/gtest.h>

#include "kvoril_sql/ast.h"
#include "kvoril_sql/bind_error.h"
#include "kvoril_sql/parse_error.h"

namespace kvoril_sql::ast {
namespace {

Expr col(std::string n) { return Expr::column(std::move(n)); }
Expr int_lit(int64_t v) { return Expr::literal(Value::from_int(v)); }

// Sets only the star item and the table; every other field keeps its default, which the full
// printout further down relies on.
Select select_from(std::string table) {
  Select s;
  s.items.push_back(SelectItem::wildcard());
  s.from = std::move(table);
  return s;
}

// The shapes are a bare name without fields, a name with its fields in braces, and a record type
// of its own wrapped in its kind name. The last is why Delete appears twice, as in "Delete(Delete
// { ... })".
TEST(SqlStatementTree, DebugFormsOfTheThreeShapes) {
  EXPECT_EQ(Statement(Statement::ShowTables{}).debug_string(), "ShowTables");
  EXPECT_EQ(Statement(Statement::DropIndex{"idx", true}).debug_string(),
            "DropIndex { name: \"idx\", if_exists: true }");
  // Only three values are given, so the printed limit of 5 comes from the default of that field.
  EXPECT_EQ(Statement(Statement::Suggest{"ab", "si", std::nullopt}).debug_string(),
            "Suggest { text: \"ab\", index: \"si\", column: None, limit: 5 }");
  EXPECT_EQ(Statement(Delete{"t", Expr::binary(BinaryOp::Gt, col("a"), int_lit(1))})
                .debug_string(),
            "Delete(Delete { table: \"t\", filter: Some(Binary { op: Gt, left: Column(\"a\"), "
            "right: Literal(Int(1)) }) })");
  EXPECT_EQ(Statement(Statement::Grant{"select", GrantObject::of(GrantObject::Kind::Table, "t"),
                                       "bob"})
                .debug_string(),
            "Grant { privilege: \"select\", object: Table(\"t\"), to: \"bob\" }");
  EXPECT_EQ(Statement(Statement::BeginAtomic{{{"region", Value::from_string("eu")}}})
                .debug_string(),
            "BeginAtomic { partition: [(\"region\", String(\"eu\"))] }");
  // A default OnConflict prints as DoNothing, and Some(...) around it shows that the clause is
  // present at all.
  Insert ins{"t", {"a", "b"}, {{int_lit(1), int_lit(2)}}, OnConflict{}};
  EXPECT_EQ(Statement(ins).debug_string(),
            "Insert(Insert { table: \"t\", columns: [\"a\", \"b\"], rows: [[Literal(Int(1)), "
            "Literal(Int(2))]], on_conflict: Some(DoNothing) })");
  EXPECT_EQ(Statement(AlterTable{"t", AlterAction::rename_column("a", "b")}).debug_string(),
            "AlterTable(AlterTable { name: \"t\", action: RenameColumn { from: \"a\", to: \"b\" } "
            "})");
}

TEST(SqlStatementTree, SelectDebugFormListsEveryField) {
  Select s = select_from("t");
  s.from_alias = "t";
  s.items.push_back(SelectItem::of(col("a"), "x"));
  s.joins.push_back(Join{JoinKind::Left, "u", "", std::nullopt});
  // Index 0 is a real parameter and must print as Some(0), distinct from the None of offset_param.
  s.limit_param = 0;
  EXPECT_EQ(Statement(s).debug_string(),
            "Select(Select { distinct: false, nearest: None, rrf: None, rerank: None, items: "
            "[Wildcard, Expr { expr: Column(\"a\"), alias: Some(\"x\") }], from: \"t\", "
            "from_alias: \"t\", joins: [Join { kind: Left, table: \"u\", alias: \"\", on: None }], "
            "filter: None, group_by: [], group_top: None, having: None, set_ops: [], order_by: "
            "[], limit: None, offset: None, after: None, limit_param: Some(0), offset_param: "
            "None })");
}

// Redaction must hide the value but keep the fact that one is set, hence Some(<redacted>) rather
// than None. The substring checks come before the exact text so that a leak is reported as such
// even if the layout changes too.
TEST(SqlStatementTree, SecretsNeverShow) {
  CreateUser u{"bob", false, "hunter2", "SCRAM-SHA-256$4096:abc", false};
  std::string d = Statement(u).debug_string();
  EXPECT_EQ(d.find("hunter2"), std::string::npos);
  EXPECT_EQ(d.find("4096:abc"), std::string::npos);
  EXPECT_EQ(d,
            "CreateUser(CreateUser { name: \"bob\", if_not_exists: false, password: "
            "Some(<redacted>), verifier: Some(<redacted>), gssapi: false })");
  EXPECT_EQ(Statement(Statement::AlterUser{"bob", "pw"}).debug_string(),
            "AlterUser { name: \"bob\", password: <redacted> }");
  // For SetConfig the key decides: the token setting loses its value, while the cache size stays
  // readable.
  EXPECT_EQ(Statement(Statement::SetConfig{"auth.internode_token", "s3cret"}).debug_string(),
            "SetConfig { key: \"auth.internode_token\", value: \"<redacted>\" }");
  EXPECT_EQ(Statement(Statement::SetConfig{"storage.block_cache_mb", "64"}).debug_string(),
            "SetConfig { key: \"storage.block_cache_mb\", value: \"64\" }");
}

TEST(SqlStatementTree, DeepCopyOfExplainIsIndependent) {
  Select big = select_from("t");
  // The thousand keys give the copy a sizeable nested list to duplicate, and the first of them is
  // changed below to show that the lists are not shared.
  for (int i = 0; i < 1000; ++i) big.group_by.push_back(col("c" + std::to_string(i)));
  big.limit = 10;
  Statement src(Statement::Explain{Statement(big)});
  Statement copy = src;
  // The pointer leads into the child owned by the copy, so the writes below go through the Explain
  // wrapper. If both wrappers shared one child, the original would change with it.
  auto* inner = copy.get_if<Statement::Explain>()->statement->get_if<Select>();
  ASSERT_NE(inner, nullptr);
  inner->limit = 99;
  inner->group_by[0] = col("changed");
  const auto* orig = src.get_if<Statement::Explain>()->statement->get_if<Select>();
  EXPECT_EQ(orig->limit, 10u);
  EXPECT_EQ(orig->group_by[0], col("c0"));
  EXPECT_NE(src.debug_string(), copy.debug_string());
  // Assigning a statement from its own child.
  src = *src.get_if<Statement::Explain>()->statement;
  // The assigned child was owned by the very Explain it replaces, so its content must be taken
  // over before the old tree is destroyed. orig pointed into that old tree and is not used from
  // here on.
  EXPECT_EQ(src.kind(), Statement::Kind::Select);
  EXPECT_EQ(src.kind_name(), "Select");
}

// The numbers are positions in the enumeration, so a kind inserted above Explain shifts all three.
// The kind() checks tie a built statement to its enumerator, so the two lists cannot drift apart
// unnoticed for these kinds.
TEST(SqlStatementTree, KindsFollowDeclarationOrder) {
  EXPECT_EQ(kind_name(Statement::Kind::CreateTable), "CreateTable");
  EXPECT_EQ(static_cast<int>(Statement::Kind::Explain), 28);
  EXPECT_EQ(static_cast<int>(Statement::Kind::Select), 47);
  EXPECT_EQ(Statement(Statement::ShowGrants{}).kind(), Statement::Kind::ShowGrants);
  EXPECT_EQ(static_cast<int>(Statement::Kind::ShowGrants), 74);
  EXPECT_EQ(Statement(Call{"p", {}}).kind(), Statement::Kind::Call);
}

// The walk takes the FROM table, then the joins, then each UNION branch in the same way, giving a,
// b, c, d, e. The callback gets the stored string by reference, so assigning to it renames the
// table in the tree.
TEST(SqlSelectTree, ForEachTableMutVisitsInOrder) {
  Select s = select_from("a");
  s.joins.push_back(Join{JoinKind::Inner, "b", "", std::nullopt});
  s.joins.push_back(Join{JoinKind::Cross, "c", "", std::nullopt});
  Select branch = select_from("d");
  branch.joins.push_back(Join{JoinKind::Left, "e", "", std::nullopt});
  s.set_ops.push_back(SetOp{true, branch});
  std::vector<std::string> seen;
  s.for_each_table_mut([&](std::string& name) {
    seen.push_back(name);
    name = "db." + name;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(s.from, "db.a");
  // The branch was copied into set_ops, so the renamed join is looked up there and not in the
  // local variable.
  EXPECT_EQ(s.set_ops[0].select.joins[0].table, "db.e");

  Select none;  // SELECT 1: no FROM, no callback
  none.items.push_back(SelectItem::of(int_lit(1)));
  int calls = 0;
  none.for_each_table_mut([&](std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // Leaving out the second argument of SelectItem::of means no alias, which differs from an empty
  // one.
  EXPECT_FALSE(none.items[0].alias.has_value());
}

// Bindings include the loop variable as well as declarations, and r comes before c because the
// loop introduces it ahead of its body. The query of the loop counts as SQL and reaches the
// callback as a Statement of kind Select, before the DELETE in the body.
TEST(SqlProcTree, WalksVisitQueriesAndBindingsInSourceOrder) {
  // DECLARE a; BEGIN DECLARE b; END; FOR r IN (SELECT * FROM t) DO DECLARE c; DELETE FROM u; END
  std::vector<ProcStmt> loop_body;
  loop_body.push_back(ProcStmt::Declare{"c", "INT", std::nullopt});
  loop_body.push_back(ProcStmt::Sql{Statement(Delete{"u", std::nullopt})});
  std::vector<ProcStmt> steps;
  // The default value of a is an expression and not a statement, so it adds nothing to the sql
  // list.
  steps.push_back(ProcStmt::Declare{"a", "INT", int_lit(1)});
  steps.push_back(ProcStmt::Block{{ProcStmt::Declare{"b", "TEXT", std::nullopt}}, {}});
  steps.push_back(ProcStmt::ForIn{"r", select_from("t"), loop_body});
  std::vector<std::string> names;
  std::vector<std::string> sql;
  for (const ProcStmt& s : steps) {
    s.for_each_binding([&](const std::string& n) { names.push_back(n); });
    s.for_each_sql([&](const Statement& st) { sql.push_back(std::string(st.kind_name())); });
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "r", "c"}));
  EXPECT_EQ(sql, (std::vector<std::string>{"Select", "Delete"}));
  EXPECT_EQ(steps[0].debug_string(),
            "Declare { name: \"a\", ty: \"INT\", default: Some(Literal(Int(1))) }");
  EXPECT_EQ(ProcStmt(ProcStmt::Leave{}).debug_string(), "Leave");

  CreateProcedure proc;
  proc.name = "p";
  proc.body = steps;
  Statement st(proc);
  Statement copy = st;
  // Clearing the body of the copy must leave the three steps of the original, so a procedure body
  // is copied in depth like an Explain child.
  copy.get_if<CreateProcedure>()->body.clear();
  EXPECT_EQ(st.get_if<CreateProcedure>()->body.size(), 3u);
}

}  // namespace
}  // namespace kvoril_sql::ast

namespace kvoril_sql::parser {
namespace {

// Token text is quoted twice: the token prints as Ident("x"), and the message then puts that in
// quotes and escapes the inner ones. The number in the second case is one above the largest signed
// 64-bit value.
TEST(SqlParseErrorDisplay, TextsOfEveryKind) {
  using token::Token;
  struct Case {
    ParseError e;
    const char* text;
  };
  const Case cases[] = {
      {ParseError::lex(token::LexError::unterminated_string()),
       "lex error: unterminated string literal"},
      {ParseError::lex(token::LexError::invalid_number("9223372036854775808")),
       "lex error: invalid number literal: 9223372036854775808"},
      {ParseError::unexpected(Token::ident("x").debug_string(), "end of input"),
       "unexpected token \"Ident(\\\"x\\\")\", expected end of input"},
      {ParseError::unexpected(Token::keyword(token::Keyword::From).debug_string(), "identifier"),
       "unexpected token \"Keyword(From)\", expected identifier"},
      // A quote inside a string token: three backslashes, then the quote; a backslash: four.
      {ParseError::unexpected(Token::str("a\"b\\c").debug_string(), "x"),
       "unexpected token \"Str(\\\"a\\\\\\\"b\\\\\\\\c\\\")\", expected x"},
      {ParseError::unexpected_eof("a statement"),
       "unexpected end of input, expected a statement"},
      {ParseError::other("EXPLAIN cannot wrap another EXPLAIN"),
       "EXPLAIN cannot wrap another EXPLAIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  // debug_string shows the structure of the error, whereas to_string gives the sentence shown to
  // users; a lexer error keeps its inner kind inside Lex(...).
  EXPECT_EQ(ParseError::unexpected_eof("From").debug_string(),
            "UnexpectedEof { expected: \"From\" }");
  EXPECT_EQ(ParseError::lex(token::LexError::unexpected_char(U'%')).debug_string(),
            "Lex(UnexpectedChar('%'))");
}

TEST(SqlBindErrorDisplay, TextsOfEveryKind) {
  // The expected count comes first and the given count second; swapping them would still compile.
  EXPECT_EQ(bind::BindError::arity(0, 1).to_string(), "statement expects 0 parameters, got 1");
  EXPECT_EQ(bind::BindError::unpreparable().to_string(), "statement kind cannot be prepared");
  // The text of an invalid error is passed through unchanged, so the caller has to supply the
  // whole sentence.
  EXPECT_EQ(bind::BindError::invalid("LIMIT parameter must be a non-negative integer, got Int")
                .to_string(),
            "LIMIT parameter must be a non-negative integer, got Int");
}

}  // namespace
}  // namespace kvoril_sql::parser
