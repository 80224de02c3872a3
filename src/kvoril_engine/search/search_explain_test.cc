// EXPLAIN SCORE through the statement entry on both paths: the explanation's top value against
// the row's score(), rows without an explanation, the refusal texts, and what each path sees of
// a row written just before.

#include "kvoril_engine/search/search_explain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::search {
namespace {

using exec::testing::ScriptDriver;
using Lines = std::vector<std::string>;

const Lines kOk{"ok"};
const Lines kNoRow{"columns: explanation"};

// The explanation in a result row, as the driver prints it (a JSON array of one string).
nlohmann::json parsed(const std::string& row) {
  return nlohmann::json::parse(nlohmann::json::parse(row).at(0).get<std::string>());
}

class SearchExplainTest : public ::testing::Test {
 protected:
  SearchExplainTest() : driver_(exec::testing::fresh_dir("search_explain"), exec::EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), kOk);
    EXPECT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
    EXPECT_EQ(sql("INSERT INTO docs (id, title, body, price) VALUES "
                  "(1, 'fox tales', 'the quick brown fox jumps over the fox', 3), "
                  "(2, 'dogs', 'a lazy dog sleeps', 9), "
                  "(7, 'a fox', 'a fox was seen near the river bank today', 12), "
                  "(8, 'river', 'the river bank', 1)"),
              Lines{"affected 4"});
    EXPECT_EQ(sql("CREATE SEARCH INDEX s ON docs (title, body) WITH (refresh_ms = '600000')"), kOk);
  }
  Lines sql(const std::string& text) { return driver_.exec(text); }

  // On the read-only path, as a read-only session runs it.
  Lines read(const std::string& text) {
    auto st = kvoril_sql::parser::parse(text);
    EXPECT_TRUE(st.has_value()) << text;
    auto out =
        std::as_const(*driver_.db()).execute_session_read_statement("default", std::move(*st));
    if (!out) return {"error: " + out.error().to_string()};
    const auto* rows = std::get<exec::QueryOutput>(out->value).rows_value();
    EXPECT_TRUE(rows != nullptr);
    Lines lines{"columns: " + rows->columns.at(0)};
    for (const auto& row : rows->rows) {
      lines.push_back(nlohmann::json::array({*row.at(0).get_string()}).dump());
    }
    return lines;
  }

  // score() of each row under the WHERE, by id.
  std::map<std::int64_t, float> scores(const std::string& where) {
    auto st = kvoril_sql::parser::parse("SELECT id, score() FROM docs WHERE " + where +
                                        " ORDER BY score() DESC LIMIT 100");
    EXPECT_TRUE(st.has_value());
    auto out =
        std::as_const(*driver_.db()).execute_session_read_statement("default", std::move(*st));
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    std::map<std::int64_t, float> by_id;
    if (!out) return by_id;
    for (const auto& row : std::get<exec::QueryOutput>(out->value).rows_value()->rows) {
      by_id[*row[0].get_int()] = static_cast<float>(*row[1].get_float());
    }
    return by_id;
  }

  ScriptDriver driver_;
};

// Every row, under several predicates: a matching row's explanation opens with its score(),
// a row that does not match or does not exist has none, and ordinary conditions beside the
// search predicate change nothing.
TEST_F(SearchExplainTest, TopValueIsTheRowsScore) {
  // A search on the write side commits the rows.
  ASSERT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') AND id = 0"), Lines{"columns: id"});
  const std::string predicates[] = {
      "MATCH(body, 'fox')",
      "MATCH(body, 'river bank')",
      "MATCH(title, 'fox') AND MATCH(body, 'fox')",
      "MATCH(body, 'fox') OR MATCH(title, 'river')",
      "SEARCH('body:fox title:river')",
  };
  for (const std::string& where : predicates) {
    const auto by_id = scores(where);
    ASSERT_FALSE(by_id.empty()) << where;
    for (const std::int64_t id : {1, 2, 7, 8, 99}) {
      for (const bool with_filter : {false, true}) {
        const std::string statement = "EXPLAIN SCORE SELECT * FROM docs WHERE " +
                                      (with_filter ? "(" + where + ") AND price > 1000" : where) +
                                      " FOR " + std::to_string(id);
        const Lines got = read(statement);
        auto it = by_id.find(id);
        if (it == by_id.end()) {
          EXPECT_EQ(got, kNoRow) << statement;
          EXPECT_EQ(sql(statement), kNoRow) << statement;
          continue;
        }
        ASSERT_EQ(got.size(), 2u) << statement;
        EXPECT_EQ(got[0], "columns: explanation");
        const auto json = parsed(got[1]);
        EXPECT_EQ(json["value"].get<float>(), it->second) << statement << "\n" << got[1];
        EXPECT_TRUE(json["description"].is_string());
        // The write path gives the same text.
        const Lines written = sql(statement);
        ASSERT_EQ(written.size(), 2u) << statement;
        EXPECT_EQ(parsed(written[1]), json) << statement;
      }
    }
  }
}

TEST_F(SearchExplainTest, RefusalsOnBothPaths) {
  const struct {
    std::string statement;
    std::string error;
  } cases[] = {
      {"EXPLAIN SCORE SELECT * FROM docs WHERE price > 5 FOR 7",
       "type error: EXPLAIN SCORE needs a MATCH()/SEARCH() predicate in the WHERE"},
      {"EXPLAIN SCORE SELECT * FROM docs FOR 7",
       "type error: EXPLAIN SCORE needs a MATCH()/SEARCH() predicate in the WHERE"},
      {"EXPLAIN SCORE SELECT * FROM docs WHERE MATCH(body, 'fox') OR price > 5 FOR 7",
       "unsupported: search predicates compose with AND/OR/NOT among themselves; mixing them with "
       "ordinary conditions under OR/NOT is not supported"},
      {"EXPLAIN SCORE SELECT * FROM docs WHERE MATCH(nothing, 'fox') FOR 7",
       "unsupported: no search index on table 'docs' covers column 'nothing'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.statement), Lines{"error: " + c.error}) << c.statement;
    EXPECT_EQ(sql(c.statement), Lines{"error: " + c.error}) << c.statement;
  }
  // The server backend's form has its own text.
  auto none = search_explain(*driver_.db(), names::qualify("default", "docs"), nullptr,
                             exec::Value::from_int(7));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "type error: score explain needs a MATCH()/SEARCH() predicate");
}

// A row written just before, not yet committed to the index: the read-write path commits first
// and explains it, the read-only path sees the index as of its last commit.
TEST_F(SearchExplainTest, WritePathSeesAJustWrittenRow) {
  const std::string statement = "EXPLAIN SCORE SELECT * FROM docs WHERE MATCH(body, 'fox') FOR 20";
  ASSERT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') AND id = 0"), Lines{"columns: id"});
  ASSERT_EQ(sql("INSERT INTO docs (id, title, body) VALUES (20, 'new', 'fox fox fox')"),
            Lines{"affected 1"});
  EXPECT_EQ(read(statement), kNoRow);
  const Lines written = sql(statement);
  ASSERT_EQ(written.size(), 2u);
  const auto json = parsed(written[1]);
  EXPECT_EQ(json["value"].get<float>(), scores("MATCH(body, 'fox')").at(20));
  // Committed now, the read-only path sees it too.
  const Lines now = read(statement);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(parsed(now[1]), json);
}

}  // namespace
}  // namespace kvoril_engine::search
