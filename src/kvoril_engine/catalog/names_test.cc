/*
 * These tests pin down how the names module turns the names a user writes into stored names and
 * back. The first ones call the helpers directly, with the separator byte spelled out in the
 * expected strings. The middle ones run whole statements, parsed from SQL or built by hand,
 * through resolve_statement and then read the rewritten fields. The last one drives a full script
 * against a fresh data directory, so parser, name resolution and execution have to agree on which
 * table a quoted or unquoted point means.
 */
#include "kvoril_engine/catalog/names.h"

#include <gtest/gtest.h>

#include <string>

#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::names {
namespace {

// The stored form of table orders in database sales, the byte 0x1F between the two words. Many
// cases below use it both as input and as expected output.
const std::string kSalesOrders = std::string("sales") + kSeparator + "orders";

TEST(CatalogNames, QualifySplitAndResolveFollowRulesQAndT) {
  EXPECT_EQ(qualify("default", "orders"), "orders");
  EXPECT_EQ(qualify("sales", "orders"), kSalesOrders);
  // A point has no meaning to qualify. The whole of x.y stays the bare name, where
  // resolve_table_ref would have read x as a database.
  EXPECT_EQ(qualify("sales", "x.y"), std::string("sales") + kSeparator + "x.y");  // rule Q

  EXPECT_EQ(split("orders").first, "default");
  EXPECT_EQ(split("orders").second, "orders");
  // Two separators: only the first one splits, so the second stays inside the bare part as
  // ordinary data.
  const std::string nested = kSalesOrders + kSeparator + "more";
  // The parts come back as string views, so the text they are taken from is kept in a named local
  // instead of being passed as a temporary.
  auto [db, bare] = split(nested);
  EXPECT_EQ(db, "sales");
  EXPECT_EQ(bare, std::string("orders") + kSeparator + "more");

  struct Case {
    const char* reference;
    const char* session;
    std::string stored;
  };
  // The session database matters only when the reference names none: orders under sales gains the
  // prefix, while default.orders under sales drops it and is stored bare. Only the first point
  // splits, so a.b.c becomes database a and name b.c. An empty part before a point is kept as an
  // empty database, whereas an empty part before the separator byte means the session's database.
  const Case cases[] = {
      {"orders", "default", "orders"},
      {"orders", "sales", kSalesOrders},
      {"default.orders", "sales", "orders"},
      {"sales.orders", "default", kSalesOrders},
      {"a.b.c", "x", std::string("a") + kSeparator + "b.c"},
      {".t", "x", std::string(1, kSeparator) + "t"},
      // The parser's separator: one name holding a point, with or without a database.
      {"\x1fmy.table", "default", "my.table"},
      {"\x1fmy.table", "sales", std::string("sales") + kSeparator + "my.table"},
      {"sales\x1fmy.t", "x", std::string("sales") + kSeparator + "my.t"},
      {"default\x1fmy.t", "x", "my.t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_table_ref(c.reference, c.session), c.stored) << c.reference;
  }
}

TEST(CatalogNames, DisplayNamesAndHumanizedErrors) {
  // The same stored name reads differently per session: plain orders from inside sales,
  // sales.orders from elsewhere. A name stored without a separator gets the default prefix as soon
  // as the session is in another database.
  EXPECT_EQ(display_name(kSalesOrders, "sales"), "orders");
  EXPECT_EQ(display_name(kSalesOrders, "default"), "sales.orders");
  EXPECT_EQ(display_name("orders", "sales"), "default.orders");
  EXPECT_EQ(display_name("orders", "default"), "orders");

  EXPECT_EQ(humanize_error(EngineError::table_not_found(kSalesOrders), "default").to_string(),
            "table \"sales.orders\" does not exist");
  EXPECT_EQ(humanize_error(EngineError::table_exists(kSalesOrders), "sales").to_string(),
            "table \"orders\" already exists");
  // The stored name ix has no separator, so it belongs to default, and a session in sales sees it
  // with that database written out.
  EXPECT_EQ(humanize_error(EngineError::index_not_found("ix"), "sales").to_string(),
            "index \"default.ix\" does not exist");
  EXPECT_EQ(humanize_error(EngineError::index_exists(kSalesOrders), "sales").to_string(),
            "index \"orders\" already exists");
  // Database kinds and messages pass untouched.
  EXPECT_EQ(humanize_error(EngineError::database_not_found("sales"), "x").to_string(),
            "database \"sales\" does not exist");
  // The text here has exactly the shape of a stored name, yet it must come back with its separator
  // byte intact, because rewriting goes by the kind of the error and not by what the text looks
  // like. Comparing text() leaves out the prefix that to_string adds.
  EXPECT_EQ(humanize_error(EngineError::constraint(kSalesOrders), "default").text(), kSalesOrders);
  // Without humanising, the separator shows escaped.
  EXPECT_EQ(EngineError::table_not_found(kSalesOrders).to_string(),
            "table \"sales\\u{1f}orders\" does not exist");
}

TEST(CatalogNames, ValidDatabaseNames) {
  // The string of 64 letters is the longest accepted name; the list of refused names below starts
  // one past it, at 65.
  for (std::string good : {std::string("a"), std::string("A-1_b"), std::string(64, 'z')}) {
    EXPECT_TRUE(valid_database_name(good)) << good;
  }
  // Each element is wrapped in std::string because a braced list in a range-for needs one common
  // element type. The refused é is two bytes, both outside ASCII, and the last entry carries the
  // separator, which would shift the point where a stored name splits.
  for (std::string bad :
       {std::string(), std::string(65, 'z'), std::string("default"), std::string("a b"),
        std::string("a.b"), std::string("caf\xc3\xa9"), std::string("a/b"), std::string("a\x1f")}) {
    EXPECT_FALSE(valid_database_name(bad)) << bad;
  }
}

TEST(CatalogNames, ObjectNamesThatCannotBePathsOrGrantTextsAreRefused) {
  // Object names are looser than database names: a point, non-ASCII text and a colon all pass. The
  // name a:b is accepted because a colon matters only as part of one of the three reserved
  // prefixes.
  for (std::string good : {"orders", "x.y", "_stream_s", "__gidx__ix", "caf\xc3\xa9", "a:b"}) {
    EXPECT_TRUE(check_object_name(good, "table").has_value()) << good;
  }
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded NUL keeps its full
    // length of 3.
    std::string name;
    const char* text;
  };
  // The literal with 0x1F is written in two pieces because b is a hex digit and would otherwise be
  // read as part of the escape. In the expected texts control characters appear escaped, the tab
  // as \t and the others as their code point in hex.
  const Case cases[] = {
      {"", "invalid table name \"\": a name may not be empty"},
      {".", "invalid table name \".\": a name may not be \".\" or \"..\""},
      {"..", "invalid table name \"..\": a name may not be \".\" or \"..\""},
      {"a/b", "invalid table name \"a/b\": a name may not contain \"/\""},
      {std::string("a\0b", 3),
       "invalid table name \"a\\u{0}b\": a name may not contain control "
       "characters"},
      {"a\x1f"
       "b",
       "invalid table name \"a\\u{1f}b\": a name may not contain control characters"},
      {"a\x7f", "invalid table name \"a\\u{7f}\": a name may not contain control characters"},
      {"a\tb", "invalid table name \"a\\tb\": a name may not contain control characters"},
      {"db:x", "invalid table name \"db:x\": a name may not start with \"db:\""},
      {"topic:x", "invalid table name \"topic:x\": a name may not start with \"topic:\""},
      {"proc:x", "invalid table name \"proc:x\": a name may not start with \"proc:\""},
  };
  for (const Case& c : cases) {
    auto checked = check_object_name(c.name, "table");
    // A fatal check, since the lines after it call error(), which must not be called on a result
    // that holds a value.
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().kind(), EngineError::Kind::Constraint);
    EXPECT_EQ(checked.error().to_string(), std::string("constraint violation: ") + c.text);
  }
}

TEST(CatalogNames, StoredNamesAreCheckedPartByPart) {
  EXPECT_TRUE(check_stored_name(kSalesOrders, "table").has_value());
  EXPECT_TRUE(check_stored_name("orders", "table").has_value());
  // In order: a second separator left in the bare part, where it counts as a control character; an
  // empty database; an empty bare name; then two dots as the database and as the bare name. The
  // last two show that both halves are checked, not just the string as a whole.
  for (std::string bad :
       {kSalesOrders + kSeparator + "x", std::string("\x1forders"), std::string("sales\x1f"),
        std::string("..\x1f"
                    "x"),
        std::string("sales\x1f..")}) {
    auto checked = check_stored_name(bad, "index");
    ASSERT_FALSE(checked.has_value()) << bad;
    // Only the start of the message is compared, because these names fail for different reasons.
    // The word index comes from the second argument of the call.
    EXPECT_TRUE(checked.error().text().starts_with("invalid index name ")) << bad;
  }
}

}  // namespace
}  // namespace kvoril_engine::names

namespace kvoril_engine::names {
namespace {

namespace ast = kvoril_sql::ast;
using ast::Statement;

// Builds the expected stored names, for rule T as well as rule Q. It leans on qualify, whose own
// output the first test compares with literal separators.
std::string q(std::string_view db, std::string_view name) { return qualify(db, name); }

// Parses one statement and resolves it as a session in database db would. The check is EXPECT
// because gtest's ASSERT macros work only in functions returning void.
Statement parsed(std::string_view sql, std::string_view db) {
  auto stmt = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  // After a failed parse the test carries on, so a harmless SHOW TABLES stands in and the empty
  // result is never dereferenced.
  Statement s = stmt ? std::move(*stmt) : Statement(Statement::ShowTables{});
  resolve_statement(s, db);
  return s;
}

// For statements built by hand instead of parsed. It takes the statement by value, so the caller's
// own node keeps its unresolved names.
Statement resolved(Statement s, std::string_view db) {
  resolve_statement(s, db);
  return s;
}

TEST(CatalogNames, DataStatementsResolveTableReferencesByRuleT) {
  Statement sel = parsed(
      "SELECT a FROM orders JOIN hr.staff ON orders.x = staff.x UNION SELECT a FROM default.old",
      "sales");
  const auto* s = sel.get_if<ast::Select>();
  // Fatal, like the size checks below, because the next lines dereference the pointer and index
  // the vectors.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->from, q("sales", "orders"));
  ASSERT_EQ(s->joins.size(), 1u);
  EXPECT_EQ(s->joins[0].table, q("hr", "staff"));
  ASSERT_EQ(s->set_ops.size(), 1u);
  // The second SELECT of the UNION sits inside the first one's set_ops, so resolution has to
  // descend into it. Its default.old loses the prefix although the session is in sales.
  EXPECT_EQ(s->set_ops[0].select.from, "old");

  // The pointer from get_if is used within the same full expression, while the temporary statement
  // is still alive. Keeping it for a later line would need a named statement, as above.
  EXPECT_EQ(parsed("INSERT INTO t (a) VALUES (1)", "sales").get_if<ast::Insert>()->table,
            q("sales", "t"));
  EXPECT_EQ(parsed("UPDATE hr.t SET a = 1", "sales").get_if<ast::Update>()->table, q("hr", "t"));
  EXPECT_EQ(parsed("DELETE FROM t", "default").get_if<ast::Delete>()->table, "t");
  EXPECT_EQ(parsed("DESCRIBE t", "sales").get_if<Statement::Describe>()->table, q("sales", "t"));
  EXPECT_EQ(parsed("SHOW CREATE TABLE a.b", "x").get_if<Statement::ShowCreateTable>()->table,
            q("a", "b"));

  // EXPLAIN resolves what it wraps; EXPLAIN SCORE qualifies its FROM table by rule Q.
  Statement explain = parsed("EXPLAIN SELECT a FROM t JOIN u ON t.x = u.x", "sales");
  const auto& wrapped = *explain.get_if<Statement::Explain>()->statement;
  EXPECT_EQ(wrapped.get_if<ast::Select>()->from, q("sales", "t"));
  EXPECT_EQ(wrapped.get_if<ast::Select>()->joins[0].table, q("sales", "u"));
  Statement score = parsed("EXPLAIN SCORE SELECT a FROM hr.t FOR 1", "sales");
  // The point does not split here: hr.t becomes a table of that whole name in sales, unlike the
  // plain SELECT forms above, which would give table t of hr.
  EXPECT_EQ(score.get_if<Statement::ExplainScore>()->select->from, q("sales", "hr.t"));
}

TEST(CatalogNames, ObjectNamesResolveByRuleQWithoutSplitting) {
  EXPECT_EQ(parsed("SUGGEST 'ap' ON idx", "sales").get_if<Statement::Suggest>()->index,
            q("sales", "idx"));
  EXPECT_EQ(parsed("CALL p(1)", "sales").get_if<ast::Call>()->name, q("sales", "p"));
  EXPECT_EQ(parsed("CALL p(1)", "default").get_if<ast::Call>()->name, "p");

  // One statement, two rules: the index name x.y stays whole and lands in sales, while the table
  // hr.t is split and lands in hr.
  ast::CreateIndex ix;
  ix.name = "x.y";
  ix.table = "hr.t";
  Statement created = resolved(ix, "sales");
  EXPECT_EQ(created.get_if<ast::CreateIndex>()->name, q("sales", "x.y"));
  EXPECT_EQ(created.get_if<ast::CreateIndex>()->table, q("hr", "t"));
  EXPECT_EQ(resolved(Statement::DropIndex{"x.y"}, "sales").get_if<Statement::DropIndex>()->name,
            q("sales", "x.y"));
  EXPECT_EQ(resolved(Statement::DropIndex{"x.y"}, "default").get_if<Statement::DropIndex>()->name,
            "x.y");

  // A trigger carries three names to rewrite: its own, its table's and that of the procedure it
  // calls. Missing one would leave a bare name that reads as an object of default.
  ast::CreateTrigger trg;
  trg.name = "tr";
  trg.table = "t";
  trg.call.name = "p";
  Statement trigger = resolved(trg, "sales");
  EXPECT_EQ(trigger.get_if<ast::CreateTrigger>()->name, q("sales", "tr"));
  EXPECT_EQ(trigger.get_if<ast::CreateTrigger>()->table, q("sales", "t"));
  EXPECT_EQ(trigger.get_if<ast::CreateTrigger>()->call.name, q("sales", "p"));

  ast::CreateJob job;
  job.name = "j";
  job.call.name = "other.p";
  Statement j = resolved(job, "sales");
  EXPECT_EQ(j.get_if<ast::CreateJob>()->name, q("sales", "j"));
  // The procedure name is not split either, so other.p is a procedure of that full name in sales,
  // not p in a database called other.
  EXPECT_EQ(j.get_if<ast::CreateJob>()->call.name, q("sales", "other.p"));

  ast::CreateRollup rollup;
  rollup.name = "r";
  rollup.table = "hr.m";
  Statement r = resolved(rollup, "sales");
  EXPECT_EQ(r.get_if<ast::CreateRollup>()->name, q("sales", "r"));
  EXPECT_EQ(r.get_if<ast::CreateRollup>()->table, q("hr", "m"));

  // Both the old and the new table name follow rule T, so under sales the target hr.u resolves to
  // hr while t resolves to sales.
  ast::AlterTable rename{"t", ast::AlterAction::rename_table("hr.u")};
  Statement alter = resolved(rename, "sales");
  EXPECT_EQ(alter.get_if<ast::AlterTable>()->name, q("sales", "t"));
  EXPECT_EQ(alter.get_if<ast::AlterTable>()->action.new_name, q("hr", "u"));
  // Column names are not stored names and must come through unchanged, even though they sit in the
  // same action type as a new table name.
  ast::AlterTable column{"t", ast::AlterAction::rename_column("a", "b")};
  Statement renamed = resolved(column, "sales");
  EXPECT_EQ(renamed.get_if<ast::AlterTable>()->action.from, "a");
  EXPECT_EQ(renamed.get_if<ast::AlterTable>()->action.to, "b");
}

TEST(CatalogNames, GrantTargetsResolveByTheirKind) {
  using Kind = ast::GrantObject::Kind;
  struct Case {
    Kind kind;
    const char* name;
    std::string stored;
  };
  // The kind decides: a table is split at the point, a procedure is not, and databases and topics
  // stay as written.
  const Case cases[] = {
      {Kind::Table, "t", q("sales", "t")},
      {Kind::Table, "hr.t", q("hr", "t")},
      {Kind::Procedure, "x.p", q("sales", "x.p")},
      {Kind::Database, "hr", "hr"},
      {Kind::MqttTopic, "a/#", "a/#"},
  };
  for (const Case& c : cases) {
    Statement::Grant grant{"select", ast::GrantObject::of(c.kind, c.name), "r"};
    EXPECT_EQ(resolved(grant, "sales").get_if<Statement::Grant>()->object.name, c.stored) << c.name;
    // A revoke must reach the same stored name as the grant for the same target, or the two would
    // speak of different objects.
    Statement::Revoke revoke{"select", ast::GrantObject::of(c.kind, c.name), "r"};
    EXPECT_EQ(resolved(revoke, "sales").get_if<Statement::Revoke>()->object.name, c.stored)
        << c.name;
  }
  // Users, roles and databases are not stored by database.
  Statement::DropUser drop{"alice"};
  EXPECT_EQ(resolved(drop, "sales").get_if<Statement::DropUser>()->name, "alice");
  Statement::UseDatabase use{"hr"};
  EXPECT_EQ(resolved(use, "sales").get_if<Statement::UseDatabase>()->name, "hr");
}

}  // namespace
}  // namespace kvoril_engine::names

namespace kvoril_engine::exec {
namespace {

// A quoted identifier holding a point names one table; an unquoted point, or a point between two
// quoted names, separates a database.
TEST(QuotedTableNames, AQuotedNameWithAPointIsOneName) {
  testing::ScriptDriver d(testing::fresh_dir("quoted_names"), EngineOptions{});
  // Table "my.t" of default and table t of database my exist side by side, holding ids 1 and 2,
  // which is how the script tells them apart. The self-join keeps 1 < 2 and returns 1. After USE
  // my, the quoted name means a table my.t inside my, which does not exist, so reaching the old
  // one takes "default" in front. Lines starting with two dashes give the expected outcome of the
  // statement above them.
  testing::run_ok(d, R"(open
CREATE TABLE "my.t" (PRIMARY KEY (id))
INSERT INTO "my.t" (id, v) VALUES (1, 'x')
SELECT id, v FROM "my.t"
-- columns: id, v
-- [1,"x"]
SELECT id FROM my.t
-- error: table "my.t" does not exist
CREATE DATABASE my
CREATE TABLE my.t (PRIMARY KEY (id))
INSERT INTO "my"."t" (id) VALUES (2)
SELECT id FROM my.t
-- columns: id
-- [2]
SELECT id FROM "my.t"
-- columns: id
-- [1]
UPDATE "my.t" SET v = 'y' WHERE id = 1
-- affected 1
CREATE INDEX mt_v ON "my.t" (v)
SELECT t.id FROM "my.t" AS t JOIN my.t AS u ON t.id < u.id
-- columns: t.id
-- [1]
USE my
SELECT id FROM "my.t"
-- error: table "my.t" does not exist
SELECT id FROM "default"."my.t"
-- columns: id
-- [1]
DELETE FROM "default"."my.t" WHERE id = 1
-- affected 1
)");
}

}  // namespace
}  // namespace kvoril_engine::exec
