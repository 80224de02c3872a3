/*
 * Checks the parts of the shell that need no server: splitting and hinting of statements, tracking
 * of USE, table text, detection of secrets, the history file and the help text. Most tests run a
 * table of inputs through one function and print the input when a row fails. Only the test of the
 * history file's mode touches the disk.
 */
#include "kvorilsh/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kvorilsh/history.h"

namespace kvorilsh {
namespace {

struct EndsCase {
  const char* text;
  std::size_t count;
};

TEST(StatementEnds, Table) {
  // A ';' counts only outside single quotes, where a doubled quote stays inside the literal and an
  // unclosed one hides everything after it. In a procedure body the inner ';' are skipped until
  // the END that closes the outermost BEGIN, and END IF must not be taken for it. A BEGIN that
  // opens a statement is an ordinary one, so "BEGIN; ...; COMMIT;" gives 3.
  const EndsCase cases[] = {
      {"SELECT 1; SELECT 2;", 2},
      {"SELECT ';' ;", 1},
      {"SELECT 'it''s; here';", 1},
      {"SELECT \"a;b\" ;", 2},         // double quotes are not recognised
      {"SELECT 1 -- x; y\n;", 2},      // nor are comments
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT;", 3},
      {"END; SELECT 1;", 2},
      {"SELECT 'unterminated; more;", 0},
      {"CREATE PROCEDURE p() BEGIN INSERT INTO t VALUES (1); IF x THEN SELECT 1; END IF; "
       "UPDATE t SET a = 1; END; SELECT 2;",
       2},
      {"create procedure p() begin insert into t values (1); if x then select 1; end if; "
       "update t set a = 1; end;",
       1},
      {"CREATE PROCEDURE p() BEGIN BEGIN SELECT 1; END; SELECT 2; END;", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement_ends(c.text).size(), c.count) << c.text;
  }
  std::string proc =
      "CREATE PROCEDURE p() BEGIN SELECT 1; IF a THEN SELECT 2; END IF; END;";
  auto ends = statement_ends(proc);
  ASSERT_EQ(ends.size(), 1u);
  // The offset is that of the ';' itself, the last byte of the text, and not the position after
  // it.
  EXPECT_EQ(ends[0], proc.size() - 1);
}

TEST(ParseConsistency, Table) {
  // Spaces around the word are dropped, including the non-ASCII U+00A0 and U+3000. A ';' is not,
  // so "Quorum;" is unrecognised and gives 3.
  const std::pair<const char*, int> cases[] = {
      {"one", 0},  {"QUORUM", 1}, {"  quorum \t", 1}, {"All", 2},
      {"Quorum;", 3}, {"", 3},   {"two", 3},         {"\u00a0one\u3000", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_consistency(text), want) << text;
}

TEST(Hints, ExpectedStatementUsesNearestKeyword) {
  const std::string expected = "parse error: expected a statement";
  // A swap of two letters costs two edits, so "shwo" is 2 away from SHOW. "deleet" is 2 away from
  // both DELETE and SELECT, and the tie goes to SELECT. "hello" is at least 4 away from either,
  // too far for a suggestion.
  const std::pair<const char*, const char*> cases[] = {
      {"selec 1;", "did you mean SELECT? Type 'help' for the full list of commands."},
      {"slect 1", "did you mean SELECT? Type 'help' for the full list of commands."},
      {"shwo tables;", "did you mean SHOW? Type 'help' for the full list of commands."},
      {"us db;", "did you mean USE? Type 'help' for the full list of commands."},
      {"upsert x", "did you mean INSERT? Type 'help' for the full list of commands."},
      {"deleet x", "did you mean SELECT? Type 'help' for the full list of commands."},
      {"hello;", "'hello' is not a statement. Try SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, SHOW — or 'help'."},
      {"frobnicate", "'frobnicate' is not a statement. Try SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, SHOW — or 'help'."},
  };
  for (auto [stmt, want] : cases) {
    auto h = hint_for(stmt, expected);
    ASSERT_TRUE(h.has_value()) << stmt;
    EXPECT_EQ(*h, want) << stmt;
  }
}

TEST(Hints, OtherMessages) {
  struct Case {
    const char* stmt;
    const char* message;
    std::optional<std::string> want;
  };
  // The hint depends on statement and message together: "expected LParen" gives the primary key
  // hint after CREATE TABLE but nothing after INSERT. The example in that hint reuses the table
  // name from the statement, or shows <name> when there is none. The last two rows pin that other
  // failures get no hint.
  const Case cases[] = {
      {"CREATE DB x", "expected TABLE, INDEX or DATABASE", "did you mean CREATE DATABASE <name>?"},
      {"drop schema x", "expected TABLE, INDEX", "did you mean DROP DATABASE <name>?"},
      {"CREATE FOO x", "expected TABLE, INDEX",
       "CREATE what? Try CREATE TABLE <name> (...);  CREATE INDEX ...;  or  CREATE DATABASE <name>;"},
      {"CREATE TABLE t;", "expected LParen", "CREATE TABLE needs a primary key, e.g.  CREATE TABLE t (PRIMARY KEY (id));"},
      {"CREATE TABLE", "expected LParen", "CREATE TABLE needs a primary key, e.g.  CREATE TABLE <name> (PRIMARY KEY (id));"},
      {"SELECT 1 \\", "lex error at 9",
       "stray '\\' character — kvoril does not use backslash line continuations; just keep typing until ';'."},
      {"SELECT 1 #", "lex error", "the statement contains a character kvoril cannot read; type 'help' to see valid syntax."},
      {"SHOW FOO", "expected a name after SHOW", "try: SHOW TABLES;  SHOW INDEXES;  SHOW STATUS;  or  SHOW DATABASES;"},
      {"USE x", "server error: database x does not exist",
       "no such database — run SHOW DATABASES; to list them, or CREATE DATABASE <name>; first."},
      {"SELECT * FROM t", "table t not found", std::nullopt},
      {"INSERT INTO t", "expected LParen", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hint_for(c.stmt, c.message), c.want) << c.stmt;
}

TEST(TrackUse, Table) {
  // The word DATABASE is optional and is not itself taken as a name, so "use database" changes
  // nothing. Closing ';' and spaces are cut off, while backquotes stay part of the tracked name.
  const std::pair<const char*, const char*> cases[] = {
      {"USE sales;", "sales"},   {"use database sales ;", "sales"}, {"USE", "default"},
      {"use database", "default"}, {"SELECT 1", "default"},       {"USE `q`;;", "`q`"},
      {"Use\tDATABASE\nx;", "x"},
  };
  for (auto [sql, want] : cases) {
    std::string tracked = "default";
    track_use(sql, tracked);
    EXPECT_EQ(tracked, want) << sql;
  }
}

// An entry holding any ':' is taken as complete, which is why the bare IPv6 address "::1" gets no
// port.
TEST(Endpoints, PortOnlyForBareHosts) {
  EXPECT_EQ(endpoints_of({"node1", "node2:7001", "::1"}, 7000),
            (std::vector<std::string>{"node1:7000", "node2:7001", "::1"}));
}

TEST(Render, TableWidthsAndPadding) {
  using kvoril_types::value::Value;
  dump::Rows rows;
  rows.push_back({Value::from_int(1), Value::from_string("ab")});
  rows.push_back({Value::from_int(22), Value::null()});
  // A column is as wide as its widest cell, header included: "id" and "22" give 2, "name" and
  // "NULL" give 4. The last column is padded too, so "ab" ends in two spaces.
  EXPECT_EQ(render::table_text({"id", "name"}, rows),
            "id | name\n"
            "---+-----\n"  // two dashes, "-+-", four dashes
            "1  | ab  \n"
            "22 | NULL\n"
            "(2 rows)\n");
  // Without rows the header alone sets the width, and the header, rule and count are still
  // printed.
  EXPECT_EQ(render::table_text({"a"}, {}), "a\n-\n(0 rows)\n");
  EXPECT_EQ(render::table_text({"a"}, {{Value::from_int(5)}}), "a\n-\n5\n(1 row)\n");
}

// A table printed from the rows' frame is the table printed from owned rows: texts with control
// characters and of varying widths, every other kind through its own text, and no rows.
TEST(Render, TableFromTheFrameIsTheTableFromOwnedRows) {
  using kvoril_types::value::Value;
  namespace msg = kvoril_proto::message;
  // A column name carries a control character as well, so headers must be escaped alike on both
  // paths.
  const std::vector<std::string> columns = {"id", "n\x1b", "value"};
  // The second entry stays empty and is the case without rows.
  std::vector<dump::Rows> cases(2);
  cases[0].push_back({Value::from_int(1), Value::from_string("x\x1b]0;t\x07"), Value::null()});
  cases[0].push_back({Value::from_int(22), Value::from_string("\xc3\xa9t\xc3\xa9"),
                      Value::from_float(0.1)});
  cases[0].push_back({Value::from_decimal(12345, 2), Value::from_bytes({0xab}),
                      Value::from_array({Value::from_bool(true), Value::from_string("q")})});
  cases[0].push_back({Value::from_timestamp(0), Value::from_uuid({1}), Value::from_string("")});
  for (const dump::Rows& rows : cases) {
    std::vector<std::uint8_t> frame;
    msg::Response{msg::Rows{columns, rows}}.encode_into(frame);
    auto view = msg::RowsView::decode(frame);
    ASSERT_TRUE(view);
    EXPECT_EQ(render::table_text(*view), render::table_text(columns, rows));
  }
}

TEST(Render, ControlCharactersAreEscaped) {
  using kvoril_types::value::Value;
  std::string t = render::table_text({"v"}, {{Value::from_string("x\x1b]0;title\x07")}});
  EXPECT_EQ(t.find('\x1b'), std::string::npos);
  EXPECT_NE(t.find("x\\u{1b}]0;title\\u{7}"), std::string::npos);
  // U+0085 takes two bytes in UTF-8 but is escaped once, by its code point; escaping byte by byte
  // would give two escapes.
  EXPECT_EQ(escape_controls("a\u0085b\x7f"), "a\\u{85}b\\u{7f}");
}

TEST(Render, PaddingCountsCharactersWidthCountsBytes) {
  // "é" is 2 bytes: the column is 2 wide, "é" gets one pad space, "x" gets one.
  EXPECT_EQ(render::join_padded({"é", "x"}, {2, 2}), "é  | x ");
  // A cell longer than its width is neither cut nor padded. The pad count must not be a plain
  // unsigned subtraction, since 1 - 3 would wrap to a huge number.
  EXPECT_EQ(render::join_padded({"abc"}, {1}), "abc");
}

TEST(Secrets, DetectedLines) {
  EXPECT_TRUE(carries_secret("CREATE USER u PASSWORD 'sekret';"));
  EXPECT_TRUE(carries_secret("alter user bob with verifier 'x'"));
  // The word password alone is not enough: here it is a column name, and the query may go into
  // history.
  EXPECT_FALSE(carries_secret("SELECT password FROM t;"));
  EXPECT_FALSE(carries_secret("CREATE TABLE users (id INT);"));
}

TEST(HistoryFile, EscapesRoundTrip) {
  // A newline is stored as backslash and n, and a backslash is doubled. Without the doubling, the
  // third entry, which holds a real backslash followed by n, would come back as two lines.
  std::vector<std::string> entries{"SELECT 1", "SELECT\n2;", "a\\nb", "x\\"};
  std::string file = History::encode(entries);
  EXPECT_EQ(file, "#V2\nSELECT 1\nSELECT\\n2;\na\\\\nb\nx\\\\\n");
  EXPECT_EQ(History::decode(file), entries);
  // Without the marker every line is an entry, escapes untouched.
  EXPECT_EQ(History::decode("a\\nb\nc\n"), (std::vector<std::string>{"a\\nb", "c"}));
}

TEST(HistoryFile, FilterAndLimit) {
  // An empty line and a repeat of the latest entry are refused. The comparison is exact, so " a"
  // after "a" is accepted.
  History h;
  EXPECT_FALSE(h.add(""));
  EXPECT_TRUE(h.add("a"));
  EXPECT_FALSE(h.add("a"));
  EXPECT_TRUE(h.add(" a"));
  for (int i = 0; i < 150; ++i) h.add("line " + std::to_string(i));
  ASSERT_EQ(h.entries().size(), kHistoryMax);
  EXPECT_EQ(h.entries().front(), "line 50");
  EXPECT_EQ(h.entries().back(), "line 149");
}

TEST(HistoryFile, SavedWithMode0600) {
  std::string dir = testing::TempDir() + "/kvorilsh_hist";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/.kvoril_history";
  // A file left by an earlier run could bring its own mode, so save has to create this one.
  std::filesystem::remove(path);
  History h;
  h.add("SELECT\n1;");
  ASSERT_TRUE(h.save(path));
  auto perms = std::filesystem::status(path).permissions();
  // The mask keeps the nine permission bits; equality then demands that group and others have
  // none.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  History back;
  back.load(path);
  EXPECT_EQ(back.entries(), (std::vector<std::string>{"SELECT\n1;"}));
}

TEST(Help, TwentyEightLines) {
  std::string help = kHelpText;
  // Line count and byte size are both pinned, so any edit of the help text that changes either has
  // to update these numbers.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 28);
  EXPECT_EQ(help.size(), 1222u);
}

}  // namespace
}  // namespace kvorilsh
