#include "kvoril_engine/exec/plan/screen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using testing::where;
Bytes encoded(const std::string& json) {
  Value v = Value::from_json(nlohmann::json::parse(json));
  return Value::encode_document(*v.get_document());
}

const char* name(Verdict v) {
  switch (v) {
    case Verdict::Reject:
      return "reject";
    case Verdict::Accept:
      return "accept";
    case Verdict::Undecided:
      return "undecided";
  }
  return "?";
}

TEST(FilterScreenTest, VerdictsOfStoredRows) {
  struct Case {
    const char* where;
    bool whole;
    const char* row;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"age > 30", true, R"({"age": 25})", "reject"},
      {"age > 30", true, R"({"age": 40})", "accept"},
      {"age > 30", false, R"({"age": 40})", "undecided"},
      {"age > 30", false, R"({"age": 30})", "reject"},
      {"age > 30", true, R"({"name": "x"})", "reject"},
      {"age > 30", false, R"({"name": "x"})", "undecided"},
      {"age > 30", true, R"({"age": "40"})", "reject"},
      {"age > 30", false, R"({"age": "40"})", "undecided"},
      {"tags = 'x'", false, R"({"tags": ["x", "y"]})", "undecided"},
      {"tags = 'x'", true, R"({"tags": ["x", "y"]})", "accept"},
      {"x = 5 AND x > 10", false, R"({"x": 7})", "reject"},
      {"x >= 5 AND x <= 5", true, R"({"x": 5.0})", "accept"},
      {"lower(name) = 'bob' AND age > 30", true, R"({"name": "Bob", "age": 30})", "reject"},
      {"lower(name) = 'bob' AND age > 30", true, R"({"name": "Bob", "age": 31})", "undecided"},
      {"a.b = 1", true, R"({"a": {"b": 1}})", "accept"},
      {"a.b = 1", true, R"({"a": {"b": 2}})", "reject"},
      {"a.b = 1", true, R"({"a": 1})", "reject"},
      {"s = 'x' OR n > 3", true, R"({"n": 4})", "accept"},
  };
  for (const Case& c : cases) {
    Expr f = where(c.where);
    auto screen = FilterScreen::make(&f, c.whole);
    ASSERT_TRUE(screen) << c.where;
    auto v = screen->screen(encoded(c.row));
    ASSERT_TRUE(v) << c.where << " " << c.row << ": " << v.error().to_string();
    EXPECT_STREQ(name(*v), c.verdict) << c.where << " on " << c.row;
  }
}

// Comparison-only filters are decided without the evaluator; every verdict must be the one the
// evaluator gives, across kinds, NULLs, missing fields, arrays, paths and literals on the left.
TEST(FilterScreenTest, ComparisonFiltersAgreeWithTheEvaluator) {
  const std::vector<std::string> filters = {
      "x = 5",        "x <> 5",           "5 < x",          "x >= 5 AND x < 7",
      "x <= 'm'",     "x = 5 AND y = 'a'", "x > y",         "a.b >= 1 AND x <> 6",
      "x = NULL",     "x <> 'a' AND 2 <= x", "t = '2024-01-01T00:00:00Z'",
  };
  const std::vector<std::string> rows = {
      R"({"x": 5})",          R"({"x": 6.5, "y": "a"})", R"({"x": "k"})",
      R"({"x": null})",       R"({"y": "a"})",           R"({"x": [5, 6]})",
      R"({"x": 7, "y": 3})",  R"({"x": 5, "a": {"b": 2}})", R"({"x": {"b": 1}})",
      R"({"x": 1e300})",      R"({"t": "2024-01-01T00:00:00Z"})", R"({"x": true})",
  };
  for (const auto& text : filters) {
    Expr f = where(text);
    auto screen = FilterScreen::make(&f, true);
    ASSERT_TRUE(screen) << text;
    for (const auto& row : rows) {
      const Bytes bytes = encoded(row);
      auto v = screen->screen(bytes);
      Value doc = Value::from_json(nlohmann::json::parse(row));
      auto want = eval::eval_predicate(f, *doc.get_document());
      ASSERT_EQ(v.has_value(), want.has_value()) << text << " on " << row;
      if (!v || *v == Verdict::Undecided) continue;
      EXPECT_EQ(*v == Verdict::Accept, *want) << text << " on " << row;
    }
  }
}

TEST(FilterScreenTest, UndecidableRowsAndMissingScreens) {
  Expr f = where("age > 30");
  auto screen = FilterScreen::make(&f, true);
  ASSERT_TRUE(screen);
  // A reserved field (name starting with byte 1) needs the full decode even where a check fails.
  kvoril_types::value::Document d;
  d.insert("age", Value::from_int(1));
  d.insert("\x01toast", Value::from_array({}));
  EXPECT_EQ(*screen->screen(Value::encode_document(d)), Verdict::Undecided);
  EXPECT_EQ(*screen->screen(Value::from_int(3).encode()), Verdict::Undecided);
  EXPECT_EQ(*screen->screen(Bytes{0x0A, 0x05}), Verdict::Undecided);

  Expr func = where("lower(name) = 'bob'");
  EXPECT_FALSE(FilterScreen::make(&func, true));
  EXPECT_FALSE(FilterScreen::make(nullptr, true));

  Expr not_bool = where("age + 1");
  auto typed = FilterScreen::make(&not_bool, true);
  ASSERT_TRUE(typed);
  auto v = typed->screen(encoded(R"({"age": 1})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "type error: expected boolean, found Int");
}

}  // namespace
}  // namespace kvoril_engine::exec
