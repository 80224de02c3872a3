#include "kvoril_engine/exec/plan/screen.h"

#include <limits>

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

// Comparisons of a column with a literal are read from the stored bytes while the column holds
// a kind of fixed size; every verdict must still be the evaluator's, for each kind, exact
// Int/Float comparisons past 2^53, NaN, NULL, a missing field and the kinds left to decoding.
TEST(FilterScreenTest, StoredFieldComparisonsAgreeWithTheEvaluator) {
  const std::vector<std::string> filters = {
      "x < 100",
      "x = 9007199254740993",
      "x > 9007199254740992.0",
      "9007199254740992.0 < x",
      "x <= 2.5 AND y <> 0",
      "x >= 1.5 AND 3 > x",
      "x = true",
      "x = NULL",
      "x >= '2024-01-01T00:00:00Z'",
      "x <> 7",
      "y = 1 AND x = 0",
      // Bounds on one column that the range checks would merge: each conjunct still decides.
      "x < 100 AND x <= 100.0",
      "x > 99.5 AND x >= 99",
      "x = 9007199254740992 AND x = 9007199254740992.0",
      "x < 9007199254740993 AND x <= 9007199254740992.0",
      "x > 'a' AND x > 5",
  };
  const std::vector<Value> xs = {
      Value::from_int(99),
      Value::from_int(100),
      Value::from_int(9007199254740993),
      Value::from_int(9007199254740992),
      Value::from_int(std::numeric_limits<std::int64_t>::max()),
      Value::from_int(std::numeric_limits<std::int64_t>::min()),
      Value::from_float(9007199254740992.0),
      Value::from_float(std::numeric_limits<double>::quiet_NaN()),
      Value::from_float(-0.0),
      Value::from_float(99.5),
      Value::from_timestamp(1704067200000),
      Value::from_decimal(150, 2),
      Value::from_decimal(25, 1),
      Value::from_bool(true),
      Value(),
      Value::from_uuid(kvoril_types::value::Uuid{7}),
      Value::from_string("a"),
      Value::from_array({Value::from_int(7)}),
  };
  for (const auto& text : filters) {
    Expr f = where(text);
    auto screen = FilterScreen::make(&f, true);
    ASSERT_TRUE(screen) << text;
    // A row of fields of fixed size only is screened twice: the second time at the places the
    // screen learnt from the first.
    for (bool pad : {true, false}) {
      for (std::size_t i = 0; i <= xs.size(); ++i) {
        // The last row lacks x; every other row lacks y.
        kvoril_types::value::Document doc;
        if (i < xs.size()) doc.insert("x", xs[i]);
        if (i % 2 == 0) doc.insert("y", Value::from_int(static_cast<std::int64_t>(i % 4) / 2));
        if (pad) doc.insert("z", Value::from_string("pad"));
        const std::string row = Value::from_document(doc).debug_string();
        const auto encoded = Value::encode_document(doc);
        auto want = eval::eval_predicate(f, doc);
        for (int time = 0; time < 2; ++time) {
          auto v = screen->screen(encoded);
          ASSERT_EQ(v.has_value(), want.has_value()) << text << " on " << row;
          if (!v) continue;
          ASSERT_NE(*v, Verdict::Undecided) << text << " on " << row;
          EXPECT_EQ(*v == Verdict::Accept, *want) << text << " on " << row << " time " << time;
        }
      }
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
