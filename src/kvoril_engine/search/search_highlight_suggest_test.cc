// HIGHLIGHT and SUGGEST through the statement entry: the argument checks with their texts, the
// highlight values of each search path, and suggestions on the read and the write path.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kvoril_engine/search/search_highlight.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::search {
namespace {

using Lines = std::vector<std::string>;

// Built from the same constant as the code under test, so a new wording of the usage text needs no
// change here.
std::string usage_error() { return "error: type error: " + std::string(kHighlightUsage); }

// The two indexes overlap on body: s covers title, body and price, b covers body alone. A test
// therefore picks the serving index through the columns its predicate names: a query on body is
// served by b, one that also names title by s.
class HighlightSuggestSql : public ::testing::Test {
 protected:
  HighlightSuggestSql() : driver_(exec::testing::fresh_dir("hl_suggest"), exec::EngineOptions{}) {
    // ASSERT macros cannot be used in a constructor, so a failed setup step is reported while the
    // later steps still run.
    EXPECT_EQ(driver_.exec("open"), Lines{"ok"});
    EXPECT_EQ(driver_.exec("CREATE TABLE docs (PRIMARY KEY (id))"), Lines{"ok"});
    // The assertions depend on these words. fox stands in rows 1 and 2; quick stands in rows 1 and
    // 4, twice in row 4, so a doc_freq of 2 counts rows and not occurrences. The <b> and the & in
    // the bodies show how snippets escape their source text.
    EXPECT_EQ(driver_.exec("INSERT INTO docs (id, title, body, price) VALUES "
                           "(1, 'one', 'The quick brown fox', 10), "
                           "(2, 'two', 'a <b> fox', 20), "
                           "(3, 'three', 'Tom & Jerry', 30), "
                           "(4, 'four', 'quick quick quack', 40)"),
              Lines{"affected 4"});
    // price is declared long so that there is a covered column which HIGHLIGHT and SUGGEST both
    // have to refuse.
    EXPECT_EQ(driver_.exec("CREATE SEARCH INDEX s ON docs (title, body, price) WITH "
                           "(price.type = 'long')"),
              Lines{"ok"});
    // The interval of ten minutes keeps a timed refresh out of the test, so a new row reaches b
    // only through a commit that a statement causes.
    EXPECT_EQ(driver_.exec("CREATE SEARCH INDEX b ON docs (body) WITH (refresh_ms = '600000')"),
              Lines{"ok"});
  }
  // Either path of the session entry, rows as "columns: …" then one JSON array per row.
  Lines run(const std::string& text, bool read_only = false) {
    // Parsed anew on each run, because execution takes the statement by move.
    auto st = kvoril_sql::parser::parse(text);
    if (!st) return {"parse error"};
    // std::as_const makes the read-only call go through a const database, as a read-only session
    // would.
    auto out =
        read_only
            ? std::as_const(*driver_.db()).execute_session_read_statement("default", std::move(*st))
            : driver_.db()->execute_session_statement("default", std::move(*st));
    if (!out) return {"error: " + out.error().to_string()};
    // An outcome that is no query output, or one without rows, prints as "no rows" and so cannot
    // be mistaken for an empty result, which still has its header line.
    const auto* output = std::get_if<exec::QueryOutput>(&out->value);
    const auto* rows = output == nullptr ? nullptr : output->rows_value();
    if (rows == nullptr) return {"no rows"};
    std::string header = "columns:";
    for (std::size_t i = 0; i < rows->columns.size(); ++i) {
      header += (i ? ", " : " ") + rows->columns[i];
    }
    Lines lines{header};
    for (const auto& row : rows->rows) {
      nlohmann::json a = nlohmann::json::array();
      // to_json keeps the type visible: numbers print bare, text is quoted, and a list of
      // fragments becomes a nested array, as in [3,["Tom &amp;"]].
      for (const auto& v : row) a.push_back(v.to_json());
      lines.push_back(a.dump());
    }
    return lines;
  }

  exec::testing::ScriptDriver driver_;
};

TEST_F(HighlightSuggestSql, HighlightArgumentsAreCheckedBeforeTheSearch) {
  // Only s covers title, so s serves the statement.
  const std::string where = " FROM docs WHERE MATCH(body, 'fox') AND MATCH(title, 'one')";
  // The cases go from malformed arguments over conflicting options to columns that cannot be
  // highlighted. The last two are well formed and pass collect_highlights, which knows nothing of
  // the index. The fragment counts 11 and 0 lie just outside the allowed range on either side.
  const struct {
    std::string items;
    std::string error;
  } cases[] = {
      {"HIGHLIGHT(body, 0)", usage_error()},
      {"HIGHLIGHT(body, 'x')", usage_error()},
      {"HIGHLIGHT(body, 10, '[')", usage_error()},
      {"HIGHLIGHT(body, 10, '[', ']', -1)", usage_error()},
      {"HIGHLIGHT(body, 10, '[', ']', 0, 11)", usage_error()},
      {"HIGHLIGHT(body, 10, '[', ']', 0, 0)", usage_error()},
      {"HIGHLIGHT(body, 10, '[', ']', 0, 1, 1)", usage_error()},
      {"HIGHLIGHT(body, 10, 3, ']')", usage_error()},
      {"HIGHLIGHT('body')", usage_error()},
      {"HIGHLIGHT()", usage_error()},
      {"upper(HIGHLIGHT(body, 0))", usage_error()},
      {"HIGHLIGHT(body), HIGHLIGHT(body, 80)",
       "error: type error: conflicting HIGHLIGHT options for column 'body'"},
      {"id, highlight(body, 150, '<b>', '</b>', 0, 1), HIGHLIGHT(body, 150, '[', ']')",
       "error: type error: conflicting HIGHLIGHT options for column 'body'"},
      {"HIGHLIGHT(price)",
       "error: type error: HIGHLIGHT needs a text or keyword column, 'price' is declared Long"},
      {"HIGHLIGHT(nope)", "error: type error: column 'nope' is not covered by the search index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("SELECT " + c.items + where), Lines{c.error}) << c.items;
    EXPECT_EQ(run("SELECT " + c.items + where, true), Lines{c.error}) << c.items;
  }
  // One column asked twice with the same options is one request.
  EXPECT_EQ(run("SELECT id, HIGHLIGHT(body) AS h1, HIGHLIGHT(body, 150) AS h2 FROM docs WHERE "
                "MATCH(body, 'fox') AND id = 1"),
            (Lines{"columns: id, h1, h2",
                   R"([1,"The quick brown <b>fox</b>","The quick brown <b>fox</b>"])"}));
  // Without a search predicate there is no query to take terms from, so the call is refused
  // instead of giving empty text.
  EXPECT_EQ(run("SELECT HIGHLIGHT(body) FROM docs WHERE id = 1"),
            Lines{"error: type error: HIGHLIGHT() is only valid in a query with a MATCH()/SEARCH() "
                  "predicate"});
}

// Only the source text is escaped, not the inserted tags: 'a <b> fox' gives a &lt;b&gt; [fox].
// Where body has no match, no_match_size sets how much of its start is returned. The limit counts
// characters before escaping: 5 takes 'Tom &' from 'Tom & Jerry' and prints Tom &amp;, while the
// default returns an empty string. A fragment count above 1 gives an array even when it holds a
// single fragment.
TEST_F(HighlightSuggestSql, EverySearchPathHighlightsItsRows) {
  const struct {
    std::string select;
    Lines rows;
  } cases[] = {
      {"SELECT id, HIGHLIGHT(body) AS h FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC "
       "LIMIT 5",
       {"columns: id, h", R"([2,"a &lt;b&gt; <b>fox</b>"])",
        R"([1,"The quick brown <b>fox</b>"])"}},
      {"SELECT id, HIGHLIGHT(body, 150, '[', ']') AS h FROM docs WHERE MATCH(body, 'fox')",
       {"columns: id, h", R"([1,"The quick brown [fox]"])", R"([2,"a &lt;b&gt; [fox]"])"}},
      {"SELECT id, HIGHLIGHT(body, 150, '[', ']', 5, 3) AS h FROM docs WHERE MATCH(body, 'fox') "
       "OR MATCH(title, 'three') ORDER BY price DESC LIMIT 3",
       {"columns: id, h", R"([3,["Tom &amp;"]])", R"([2,["a &lt;b&gt; [fox]"]])",
        R"([1,["The quick brown [fox]"]])"}},
      {"SELECT id, HIGHLIGHT(body, 150, '<b>', '</b>', 5) AS h FROM docs WHERE MATCH(title, "
       "'three')",
       {"columns: id, h", R"([3,"Tom &amp;"])"}},
      {"SELECT id, HIGHLIGHT(body) AS h FROM docs WHERE MATCH(title, 'one')",
       {"columns: id, h", R"([1,""])"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.select), c.rows) << c.select;
    EXPECT_EQ(run(c.select, true), c.rows) << c.select;
  }
}

// The form a cluster member uses for its own shard: the index that covers the query on the table.
TEST_F(HighlightSuggestSql, HighlighterOfATableComesFromItsCoveringIndex) {
  // Built by hand instead of parsed, so the test covers only the choice of the index and the
  // highlighter itself.
  const exec::SearchQuery fox = kvoril_fts::query::Match{std::string("body"), "fox"};
  auto h = search_highlighter(*driver_.db(), "docs", fox, "body", {});
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  // snippet takes free text, so the text need not be in any row; the empty options give the
  // default <b> tags.
  EXPECT_EQ(h->snippet("a fox & a hen"), "a <b>fox</b> &amp; a hen");
  // Index b serves a body-only query, and b does not cover title.
  auto uncovered = search_highlighter(*driver_.db(), "docs", fox, "title", {});
  ASSERT_FALSE(uncovered.has_value());
  EXPECT_EQ(uncovered.error().to_string(),
            "type error: column 'title' is not covered by the search index");
  // Resolving the index fails first, before the column is looked at.
  auto bare = search_highlighter(*driver_.db(), "nosuch", fox, "body", {});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().to_string(), "table \"nosuch\" does not exist");
}

TEST_F(HighlightSuggestSql, SuggestResolvesTheColumnAndCommitsOnlyOnTheWritePath) {
  const Lines header{"columns: input, suggestion, distance, doc_freq"};
  // Puts the header before the expected rows; a case without suggestions expects the header alone.
  auto with = [&](Lines rows) {
    Lines out = header;
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
  };
  // Swapping two neighbouring letters counts as one edit: quikc is 1 away from quick, and 2 from
  // quack, which needs a changed letter as well. LIMIT applies to each input word, so 'quikc fxo'
  // with LIMIT 1 still gives two rows, one per word. Without COLUMN, s is ambiguous between title
  // and body, while b has just one text column.
  const struct {
    std::string statement;
    Lines expected;
  } cases[] = {
      {"SUGGEST 'quikc' ON b", with({R"(["quikc","quick",1,2])", R"(["quikc","quack",2,1])"})},
      {"SUGGEST 'quikc' ON b LIMIT 1", with({R"(["quikc","quick",1,2])"})},
      {"SUGGEST 'quikc fxo' ON s COLUMN body LIMIT 1",
       with({R"(["quikc","quick",1,2])", R"(["fxo","fox",1,2])"})},
      {"SUGGEST 'tow' ON s COLUMN title", with({R"(["tow","two",1,1])"})},
      {"SUGGEST '' ON b", header},
      {"SUGGEST 'quick' ON s",
       {"error: type error: SUGGEST needs COLUMN <col> when the index covers several text "
        "columns"}},
      {"SUGGEST 'quick' ON s COLUMN price",
       {"error: type error: SUGGEST needs a text column covered by the index, got 'price'"}},
      {"SUGGEST 'quick' ON nope", {R"(error: index "nope" does not exist)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.statement), c.expected) << c.statement;
    EXPECT_EQ(run(c.statement, true), c.expected) << c.statement;
  }
  // A row written since the last commit: the read path does not see it, the write path commits
  // the index first.
  ASSERT_EQ(driver_.exec("INSERT INTO docs (id, body) VALUES (5, 'quirk')"), Lines{"affected 1"});
  // quirc is two changed letters away from quick. quack would need three and is not suggested.
  const Lines before = with({R"(["quirc","quick",2,2])"});
  // The nearer word comes first, although quirk is in one row and quick in two.
  const Lines after = with({R"(["quirc","quirk",1,1])", R"(["quirc","quick",2,2])"});
  // The order of these three runs matters: the write run commits the row for later readers too, so
  // the old state can only be seen before it.
  EXPECT_EQ(run("SUGGEST 'quirc' ON b", true), before);
  EXPECT_EQ(run("SUGGEST 'quirc' ON b"), after);
  EXPECT_EQ(run("SUGGEST 'quirc' ON b", true), after);
}

}  // namespace
}  // namespace kvoril_engine::search
