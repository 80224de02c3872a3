/*
 * Checks the query parser, its fold and rewrite steps, and the tree's equality, hash and default
 * field. Most checks turn a tree into a short text and compare it with an expected picture, so a
 * failure shows both shapes. The picture drops some differences, so tests that depend on exact
 * contents compare trees instead. Growth of parse time is judged by the ratio of two measured
 * costs, except for one fixed limit on nested parentheses.
 */
#include "wendrix_query_grammar/query_grammar.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"

namespace wendrix_query_grammar {
namespace {

// A compact picture of a tree: an unmarked pair is "_", a literal is its phrase with the
// field before a colon, quotes by delimiter, then "~slop" and "*" for a prefix.
std::string show_bound(const UserInputBound& b, bool lower) {
  // Brackets tell the kinds apart: the query ">*" gives "{*", an exclusive bound whose text is a
  // star, while "(*" means no bound at all.
  switch (b.kind) {
    case UserInputBound::Kind::Inclusive:
      return lower ? "[" + b.text : b.text + "]";
    case UserInputBound::Kind::Exclusive:
      return lower ? "{" + b.text : b.text + "}";
    case UserInputBound::Kind::Unbounded:
      return lower ? "(*" : "*)";
  }
  return "?";
}

// An absent field prints nothing, but a present, empty one still prints its colon, so the two stay
// distinct.
std::string show_field(const std::optional<std::string>& f) { return f ? *f + ":" : ""; }

// Text is not escaped again, so a bare word "abc~2" and an unquoted literal abc with slop 2 print
// alike; compare trees where that matters.
std::string show(const UserInputLeaf& leaf) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          std::string q = v.delimiter == Delimiter::DoubleQuotes   ? "\""
                          : v.delimiter == Delimiter::SingleQuotes ? "'"
                                                                   : "";
          std::string s = show_field(v.field) + q + v.phrase + q;
          if (v.slop) s += "~" + std::to_string(v.slop);
          if (v.prefix) s += "*";
          return s;
        } else if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
          return "ALL";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
          return "range(" + show_field(v.field) + show_bound(v.lower, true) + "," +
                 show_bound(v.upper, false) + ")";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
          std::string s = "set(" + show_field(v.field);
          for (std::size_t i = 0; i < v.elements.size(); ++i) s += (i ? "|" : "") + v.elements[i];
          return s + ")";
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
          return "exists(" + v.field + ")";
        } else {
          return "regex(" + show_field(v.field) + v.pattern + ")";
        }
      },
      leaf.value);
}

std::string show(const UserInputAst& ast) {
  if (ast.is_leaf()) return show(ast.as_leaf().leaf);
  if (ast.is_boost()) {
    return "(" + show(*ast.as_boost().child) + ")^" + base::plain_float_text(ast.as_boost().boost);
  }
  std::string s = "[";
  bool first = true;
  for (const auto& [occur, child] : ast.as_clause().items) {
    if (!first) s += ", ";
    first = false;
    s += "(" + std::string(occur ? occur_text(*occur) : "_") + ", " + show(child) + ")";
  }
  return s + "]";
}

// Folds every syntax error into one word. A literal ERROR would print the same, so no case should
// use that word as its query.
std::string parsed(std::string_view query) {
  auto ast = parse_query(query);
  return ast ? show(*ast) : "ERROR";
}

UserInputAst lit(std::string phrase, std::optional<std::string> field = std::nullopt) {
  return UserInputAst::leaf({UserInputLiteral{std::move(field), std::move(phrase)}});
}

std::vector<ClauseItem> items(std::optional<Occur> o1, UserInputAst a1) {
  std::vector<ClauseItem> v;
  v.emplace_back(o1, std::move(a1));
  return v;
}

TEST(QueryGrammarTest, ParsesTheLanguage) {
  struct Case {
    std::string query;
    std::string tree;
  };
  // AND binds tighter than OR: "a OR b AND c" nests b and c in their own Must clause under a
  // Should. A lone "+a" shrinks to a, but "-a" keeps its clause, since a bare leaf has nowhere to
  // hold MustNot. A slop of 4294967295 fits 32 unsigned bits and one more is an error. The boost
  // 1.0000000000000001 rounds to exactly 1 as a double, so it vanishes like "^1". One literal is
  // split before b because b would otherwise be read as a further hex digit.
  const Case cases[] = {
      // Operators, marks and their precedence.
      {"a", "a"},
      {"+a", "a"},
      {"-a", "[(MustNot, a)]"},
      {"NOT a", "[(MustNot, a)]"},
      {"a b", "[(_, a), (_, b)]"},
      {"a a", "[(_, a)]"},
      {"a +a", "[(_, a), (Must, a)]"},
      {"a -b", "[(_, a), (MustNot, b)]"},
      {"+a +b", "[(Must, a), (Must, b)]"},
      {"a AND b", "[(Must, a), (Must, b)]"},
      {"a OR b", "[(Should, a), (Should, b)]"},
      {"a OR b OR c", "[(Should, a), (Should, b), (Should, c)]"},
      {"a OR b AND c", "[(Should, a), (Should, [(Must, b), (Must, c)])]"},
      {"a AND b OR c", "[(Should, [(Must, a), (Must, b)]), (Should, c)]"},
      {"a b AND c", "[(_, a), (Should, [(Must, b), (Must, c)])]"},
      {"a OR b c", "[(Should, a), (Should, b), (_, c)]"},
      {"a OR -b", "[(Should, a), (Should, [(MustNot, b)])]"},
      {"-a OR b", "[(Should, [(MustNot, a)]), (Should, b)]"},
      {"a AND -b", "[(Must, a), (MustNot, b)]"},
      {"a AND NOT b", "[(Must, a), (Must, [(MustNot, b)])]"},
      {"(-a) b", "[(MustNot, a), (_, b)]"},
      {"a AND", "ERROR"},
      {"AND a", "ERROR"},
      {"a AND  b", "[(Must, a), (Must, b)]"},
      {"a AND\tb", "ERROR"},
      {"x (a)AND b", "[(_, x), (Should, [(Must, a), (Must, b)])]"},
      {"(a)AND b", "ERROR"},
      {"+ a", "ERROR"},
      {"NOT", "ERROR"},
      {"IN", "ERROR"},
      {"a\xC2\xA0"
       "b",
       "ERROR"},
      // Fields and field groups.
      {"title:(a b)", "[(_, title:a), (_, title:b)]"},
      {"title:(a body:b)", "[(_, title:a), (_, body:b)]"},
      {"title :x", "title:x"},
      {"title: x", "title:x"},
      {"ti\\:tle:x", "ti:tle:x"},
      {"a:b:c", "ERROR"},
      // Exists and all.
      {"title:*", "exists(title)"},
      {"title:(*)", "exists(title)"},
      {"*", "ALL"},
      {"(*)", "ALL"},
      {"*abc", "*abc"},
      // Ranges and sets.
      {"title:[1 TO *}", "range(title:[1,*))"},
      {"price:>=10", "range(price:[10,*))"},
      {"[a TO b]", "range([a,b])"},
      {"{a TO b]", "range({a,b])"},
      {"[* TO b}", "range((*,b})"},
      {"[a TO b ]", "range([a,b])"},
      {"[-5 TO 7]", "range([-5,7])"},
      {">= 5", "range([5,*))"},
      {"<5", "range((*,5})"},
      {">*", "range({*,*))"},
      {"<=x", "range((*,x])"},
      {"tag: IN [x 'y z']", "set(tag:x|y z)"},
      {"IN [a b ]", "ERROR"},
      {"IN []", "set()"},
      {"IN [ ]", "set()"},
      // Words, quotes and escapes.
      {"a\\ b", "a b"},
      {"a\\*", "a\\*"},
      {"\\AND", "\\AND"},
      {"\"AND\"", "\"AND\""},
      {"\"a\\\"b\"", "\"a\"b\""},
      {"\"ab", "ERROR"},
      {"\"\"", "\"\""},
      {"\"a b\"~2", "\"a b\"~2"},
      {"\"a b\"*", "\"a b\"*"},
      {"\"a\"~", "ERROR"},
      {"\"a\"~4294967296", "ERROR"},
      {"\"a\"~4294967295", "\"a\"~4294967295"},
      {"abc~2", "abc~2"},
      {"a-b", "a-b"},
      {"year:-5", "year:-5"},
      {"-5", "[(MustNot, 5)]"},
      // Regexes.
      {"/ab/", "regex(ab)"},
      {"/ab/c", "/ab/c"},
      {"//", "//"},
      {"body:/ab\\/c/", "regex(body:ab/c)"},
      {"(/a\\d/)", "regex(a\\d)"},
      // Boosts.
      {"a^2", "(a)^2"},
      {"a^1", "a"},
      {"a^1.0000000000000001", "a"},
      {"a^0", "(a)^0"},
      {"a^", "ERROR"},
      {"(a b)^3", "([(_, a), (_, b)])^3"},
      {"-a^2", "[(MustNot, (a)^2)]"},
      // Empty.
      {"", "[]"},
      {" \t\r\n ", "[]"},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and the streamed query
  // names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.query), c.tree) << c.query;
}

TEST(QueryGrammarTest, BuildsFieldsAndDelimitersExactly) {
  auto ast = parse_query("title:'y z'");
  ASSERT_TRUE(ast);
  UserInputLiteral want{"title", "y z", Delimiter::SingleQuotes};
  EXPECT_EQ(*ast, UserInputAst::leaf({want}));
  // An unfielded literal keeps an absent field, not an empty one.
  EXPECT_EQ(*parse_query("a"), lit("a"));
  EXPECT_NE(*parse_query("a"), lit("a", ""));
}

// How much more processor time this thread spends parsing `large` than `small`, four times
// shorter; each side is its cheapest of a few parses taken in turn. Processor time, not elapsed
// time: a busy machine delays a parse but does not make it do more work.
double cost_ratio(const std::string& small, const std::string& large) {
  auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  auto cost = [&](const std::string& text) {
    const double start = cpu_ns();
    auto parsed = parse_query(text);
    // The clock is read before the check below and before the tree is destroyed, so neither counts
    // towards the cost.
    const double took = cpu_ns() - start;
    EXPECT_TRUE(parsed || text.empty());
    return took;
  };
  // Infinity lets the first measurement replace it; keeping the minimum discards runs slowed by
  // cold caches or interrupts.
  double least_small = std::numeric_limits<double>::infinity(), least_large = least_small;
  for (int i = 0; i < 3; ++i) {
    least_small = std::min(least_small, cost(small));
    least_large = std::min(least_large, cost(large));
  }
  // The floor of one nanosecond keeps the division defined when the clock did not advance between
  // the two readings.
  return least_large / std::max(least_small, 1.0);
}

// Between linear (4) and quadratic (16) growth at four times the input.
constexpr double kLinearAtFourTimes = 8;

TEST(QueryGrammarTest, NestingIsLinearAndCapped) {
  auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  auto start = std::chrono::steady_clock::now();
  // Depth 200 lies below the cap, so it has to parse. A parser that tried each group twice would
  // double the work per level, up to 2^200 steps, and the 10 ms limit would catch that.
  auto ok = parse_query(nested(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, lit("a"));
  EXPECT_LT(took, std::chrono::milliseconds(10));

  // The cap is inclusive: 256 levels parse and 257 fail. The far deeper inputs have to come back
  // as errors rather than exhaust the stack.
  EXPECT_TRUE(parse_query(nested(kMaxNesting)));
  EXPECT_FALSE(parse_query(nested(kMaxNesting + 1)));
  EXPECT_FALSE(parse_query(nested(10000)));
  EXPECT_FALSE(parse_query(std::string(10000, '(')));
  // NOT counts towards the same cap. The text ends in a valid operand, so depth alone makes it
  // fail.
  std::string nots;
  for (int i = 0; i < 10000; ++i) nots += "NOT ";
  EXPECT_FALSE(parse_query(nots + "a"));
}

TEST(QueryGrammarTest, LongInputsParseInLinearTime) {
  // Tabs may stand in field names, so a naive parse rescans the rest of the text per operand.
  auto texts = [](int operands) {
    std::pair<std::string, std::string> tabs_words;
    for (int i = 0; i < operands; ++i) {
      tabs_words.first += "a\t";
      tabs_words.second += "ab OR ";
    }
    // A dangling operator is a syntax error, so the chain needs a last operand; c differs from ab
    // and therefore survives as a second clause item.
    tabs_words.second += "c";
    return tabs_words;
  };
  auto [tabs, words] = texts(20000);
  auto t = parse_query(tabs);
  auto w = parse_query(words);
  ASSERT_TRUE(t);
  EXPECT_EQ(show(*t), "[(_, a)]");  // every repeat of a is dropped
  ASSERT_TRUE(w);
  EXPECT_EQ(w->as_clause().items.size(), 2u);
  // Four times the operands: linear is about 4 times the cost, the rescan about 16.
  auto [short_tabs, short_words] = texts(2500);
  auto [long_tabs, long_words] = texts(10000);
  EXPECT_LT(cost_ratio(short_tabs, long_tabs), kLinearAtFourTimes);
  EXPECT_LT(cost_ratio(short_words, long_words), kLinearAtFourTimes);
}

TEST(QueryGrammarTest, InvalidUtf8IsASyntaxError) { EXPECT_FALSE(parse_query("a \xff")); }

TEST(QueryGrammarTest, InterpretEscape) {
  EXPECT_EQ(interpret_escape("a\\ b"), "a b");
  EXPECT_EQ(interpret_escape("a\\*"), "a\\*");
  EXPECT_EQ(interpret_escape("\\(\\)\\-\\:"), "()-:");
  // The escaped character takes three bytes, and dropping the backslash must leave them all. The
  // literal is split so that b is not taken as another hex digit.
  EXPECT_EQ(interpret_escape("a\\\xE3\x80\x80"
                             "b"),
            "a\xE3\x80\x80"
            "b");
  EXPECT_EQ(interpret_escape("a\\"), "a\\");
}

TEST(QueryGrammarTest, FoldReportsAnOperatorBeforeTheFirstTerm) {
  std::vector<SequenceItem> seq;
  // The first item has no left operand for its And, which gives the single error at position 0.
  // The term itself is kept: a and b still end up as two Must items.
  seq.push_back({BinaryOperand::And, std::nullopt, lit("a")});
  seq.push_back({BinaryOperand::And, std::nullopt, lit("b")});
  auto [ast, errors] = aggregate_infallible_expressions(std::move(seq));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (LenientErrorInternal{0, "Found unexpected boolean operator before term"}));
  EXPECT_EQ(show(ast), "[(Must, a), (Must, b)]");

  // A mark without a term adds neither a clause item nor an error.
  auto [empty, none] =
      aggregate_infallible_expressions({{std::nullopt, Occur::Must, std::nullopt}});
  EXPECT_EQ(show(empty), "[]");
  EXPECT_TRUE(none.empty());
}

TEST(QueryGrammarTest, RewriteIsIdempotentAndLiftsLonePairs) {
  // (_, [(MustNot, a)]) becomes (MustNot, a); a marked pair keeps its clause.
  std::vector<ClauseItem> v;
  v.emplace_back(std::nullopt, UserInputAst::clause(items(Occur::MustNot, lit("a"))));
  v.emplace_back(Occur::Should, UserInputAst::clause(items(Occur::MustNot, lit("b"))));
  v.emplace_back(std::nullopt, UserInputAst::clause(items(Occur::MustNot, lit("a"))));
  // The first and third pairs are equal, so only one survives, and being unmarked it gives up its
  // clause wrapper. The pair with b stays wrapped because one item cannot hold both Should and
  // MustNot.
  auto once = rewrite_ast(UserInputAst::clause(std::move(v)));
  EXPECT_EQ(show(once), "[(MustNot, a), (Should, [(MustNot, b)])]");
  EXPECT_EQ(rewrite_ast(once), once);
}

TEST(UserInputAstTest, SetDefaultField) {
  std::vector<ClauseItem> v;
  v.emplace_back(std::nullopt, lit("a"));
  v.emplace_back(Occur::Must, lit("b", "body"));
  v.emplace_back(std::nullopt, UserInputAst::leaf({UserInputLeaf::Exists{"x"}}));
  // Hides a match-all leaf under a clause inside a boost, to show that the default field reaches
  // through both; the leaf turns into exists(title).
  v.emplace_back(std::nullopt,
                 UserInputAst::boost(UserInputAst::clause(items(
                                         std::nullopt, UserInputAst::leaf({UserInputLeaf::All{}}))),
                                     2.0));
  v.emplace_back(std::nullopt, UserInputAst::leaf({UserInputLeaf::Regex{std::nullopt, "r"}}));
  auto ast = UserInputAst::clause(std::move(v));
  ast.set_default_field("title");
  EXPECT_EQ(show(ast),
            "[(_, title:a), (Must, body:b), (_, exists(x)), (_, ([(_, exists(title))])^2), "
            "(_, regex(title:r))]");
  auto empty = UserInputAst::clause({});
  empty.set_default_field("title");
  EXPECT_EQ(show(empty), "[]");
}

TEST(UserInputAstTest, EqualityAndHashing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Differs from the first NaN in its bits, so a hash of the raw bits would tell them apart
  // although the boosts count as equal.
  const double other_nan = -std::numeric_limits<double>::signaling_NaN();
  auto b1 = UserInputAst::boost(lit("a"), nan);
  auto b2 = UserInputAst::boost(lit("a"), other_nan);
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(hash_ast(b1), hash_ast(b2));
  // The two zeros compare equal but differ in the sign bit, so the hash has to merge them before
  // reading bits.
  auto z1 = UserInputAst::boost(lit("a"), 0.0);
  auto z2 = UserInputAst::boost(lit("a"), -0.0);
  EXPECT_EQ(z1, z2);
  EXPECT_EQ(hash_ast(z1), hash_ast(z2));
  EXPECT_NE(UserInputAst::boost(lit("a"), 2.0), UserInputAst::boost(lit("b"), 2.0));
  EXPECT_NE(UserInputAst::boost(lit("a"), 2.0), UserInputAst::boost(lit("a"), 3.0));
  EXPECT_NE(b1, lit("a"));

  // No mark is a state of its own, not shorthand for Should, and the hash has to keep the two
  // apart as well.
  auto absent = UserInputAst::clause(items(std::nullopt, lit("a")));
  auto should = UserInputAst::clause(items(Occur::Should, lit("a")));
  EXPECT_NE(absent, should);
  EXPECT_NE(hash_ast(absent), hash_ast(should));

  auto set = [](std::vector<std::string> e) {
    return UserInputAst::leaf({UserInputLeaf::Set{"f", std::move(e)}});
  };
  EXPECT_NE(set({"x", "y"}), set({"y", "x"}));
  EXPECT_EQ(set({"x", "y"}), set({"x", "y"}));
  EXPECT_EQ(hash_ast(set({"x", "y"})), hash_ast(set({"x", "y"})));

  // Clones are deep: changing the clone leaves the original.
  auto original = UserInputAst::boost(UserInputAst::clause(items(std::nullopt, lit("a"))), 2.0);
  auto clone = original;
  // The child sits behind a box; a shallow copy would share it, and the original would then print
  // t:a as well.
  clone.as_boost().child->set_default_field("t");
  EXPECT_NE(clone, original);
  EXPECT_EQ(show(original), "([(_, a)])^2");
}

}  // namespace
}  // namespace wendrix_query_grammar
