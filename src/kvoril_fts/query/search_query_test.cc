/*
 * Checks the JSON form of SearchQuery in both directions: fixed pairs of tree and text, different
 * spellings of one query, texts that must be refused, the nesting limit, and random trees that
 * must survive a round trip. The first two tests load through read(), which reports a failed parse
 * and carries on. Generator builds the random trees from one seeded engine whose state all its
 * draws share.
 */
#include "kvoril_fts/query/search_query.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kvoril_fts::query {
namespace {

// On a failed parse this records the failure and returns a default query, which holds an empty
// Match, so the calling loop goes on to its next text.
SearchQuery read(std::string_view text) {
  auto q = SearchQuery::from_json(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
  return q.value_or(SearchQuery());
}

TEST(SearchQuery, WritesEveryVariantInItsWireForm) {
  struct Case {
    SearchQuery query;
    std::string json;
  };
  // Not appears only inside Any here. Its child is spelled SearchQuery(Prefix{...}) because going
  // from Prefix to SearchQuery to Box would take two user-defined conversions, and the language
  // applies only one implicitly.
  const std::vector<Case> cases = {
      {Match{std::nullopt, "x"}, R"({"Match":{"field":null,"text":"x"}})"},
      {Phrase{"title", "a b", 2}, R"({"Phrase":{"field":"title","text":"a b","slop":2}})"},
      {Fuzzy{std::nullopt, "x", 255}, R"({"Fuzzy":{"field":null,"text":"x","distance":255}})"},
      {Prefix{"t", "dr\"aft\n"}, R"({"Prefix":{"field":"t","text":"dr\"aft\n"}})"},
      {Wildcard{"t", "a*?"}, R"({"Wildcard":{"field":"t","pattern":"a*?"}})"},
      {Regexp{std::nullopt, "[a-z]+"}, R"({"Regexp":{"field":null,"pattern":"[a-z]+"}})"},
      {MoreLikeThis{"t", "like"}, R"({"MoreLikeThis":{"field":"t","text":"like"}})"},
      {MultiMatch{{"a", "b"}, "x", true},
       R"({"MultiMatch":{"fields":["a","b"],"text":"x","term_centric":true}})"},
      {MultiMatch{{}, "x", false},
       R"({"MultiMatch":{"fields":[],"text":"x","term_centric":false}})"},
      {QueryString{"a AND b"}, R"({"QueryString":"a AND b"})"},
      {All{}, R"({"All":[]})"},
      {Any{{Match{"title", "red shoes"}, Not{SearchQuery(Prefix{std::nullopt, "draft"})}}},
       R"({"Any":[{"Match":{"field":"title","text":"red shoes"}},)"
       R"({"Not":{"Prefix":{"field":null,"text":"draft"}}}]})"},
      {Boosted{SearchQuery(QueryString{"q"}), {All{}, Match{std::nullopt, "m"}}},
       R"({"Boosted":{"required":{"QueryString":"q"},"optional":[{"All":[]},)"
       R"({"Match":{"field":null,"text":"m"}}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.query.to_json(), c.json);
    EXPECT_EQ(read(c.json), c.query) << c.json;
  }
}

TEST(SearchQuery, ReadsObjectAndArrayForms) {
  const SearchQuery no_field = Match{std::nullopt, "x"};
  const std::vector<std::string> same_match = {
      R"({"Match":{"text":"x"}})",
      R"({"Match":{"field":null,"text":"x"}})",
      R"({"Match":[null,"x"]})",
      R"({"Match":{"text":"x","boost":2,"more":{"a":[1,{"b":null}]}}})",  // unknown keys skipped
      " \n\t{ \"Match\" : { \"text\" : \"x\" } } \r\n ",
  };
  for (const auto& text : same_match) {
    EXPECT_EQ(read(text), no_field) << text;
    // Whatever form was read, the writer gives one form: the object with `field` spelled out as
    // null.
    EXPECT_EQ(read(text).to_json(), R"({"Match":{"field":null,"text":"x"}})");
  }
  // 4294967295 is the largest slop a std::uint32_t holds; the refused texts below include the next
  // number.
  EXPECT_EQ(read(R"({"Phrase":["t","a b",4294967295]})"),
            SearchQuery(Phrase{"t", "a b", 4294967295u}));
  EXPECT_EQ(read(R"({"Fuzzy":{"distance":3,"text":"x","field":"t"}})"),
            SearchQuery(Fuzzy{"t", "x", 3}));  // refused only when built
  EXPECT_EQ(read(R"({"Boosted":[{"All":[]},[]]})"), SearchQuery(Boosted{SearchQuery(All{}), {}}));
  EXPECT_EQ(read(R"({"MultiMatch":[["a"],"x",false]})"),
            SearchQuery(MultiMatch{{"a"}, "x", false}));
}

TEST(SearchQuery, RefusesMalformedTexts) {
  // Numbers just past a type's range must fail, not wrap: 256 cut to eight bits would become
  // distance 0.
  const std::vector<std::string> refused = {
      R"({"Match":{"text":"x","text":"y"}})",  // a repeated key
      R"({"Match":{"field":"a","field":"b","text":"y"}})",
      R"({"match":{"text":"x"}})",           // names are case-sensitive
      R"({"Match":{"text":"x"},"Any":[]})",  // a second top-level key
      R"("All")",                            // a bare variant name
      R"({"Fuzzy":{"field":"t","text":"x","distance":256}})",
      R"({"Fuzzy":{"field":"t","text":"x","distance":1.5}})",
      R"({"Phrase":{"field":"t","text":"x","slop":-1}})",
      R"({"Phrase":{"field":"t","text":"x","slop":4294967296}})",
      R"({"Phrase":{"field":"title","text":"a b"}})",  // no slop: no defaults
      R"({"Match":{"field":"t"}})",
      R"({"Match":{"field":null,"text":null}})",
      R"({"Match":{"field":1,"text":"x"}})",
      R"({"Match":{"text":5}})",
      R"({"Match":[null]})",          // too few elements
      R"({"Match":[null,"x","y"]})",  // too many
      R"({"MultiMatch":{"fields":["a"],"text":"x","term_centric":1}})",
      R"({"MultiMatch":{"fields":"a","text":"x","term_centric":true}})",
      R"({"Boosted":{"required":{"All":[]}}})",
      R"({"QueryString":["q"]})",
      R"({"All":{"Match":{"text":"x"}}})",
      R"({"Not":[]})",
      R"({"Match":{"text":"x"}} x)",  // trailing text
      R"({"Match":{"text":"x"}}{})",
      R"({"Match":{"text":"x"})",
      R"({})",
      R"([])",
      "",
      "null",
  };
  for (const auto& text : refused) {
    auto q = SearchQuery::from_json(text);
    // The streamed message is evaluated only when the check fails, that is when q holds a query,
    // so q-> is valid there.
    EXPECT_FALSE(q.has_value()) << text << " read as " << q->to_json();
    if (!q) {
      EXPECT_EQ(q.error().kind(), FtsError::Kind::kInvalid);
    }
  }
  // Column 27 is the closing quote of the second "text" key, so the error is placed at the key and
  // not at its value "y".
  EXPECT_EQ(SearchQuery::from_json(R"({"Match":{"text":"x","text":"y"}})").error().to_string(),
            "duplicate field `text` at line 1 column 27");
}

std::string nested_nots(int depth) {
  // Each Not is one object; the innermost QueryString one more.
  std::string text;
  // For depth 3, two Nots are opened around the QueryString, which closes itself, and two braces
  // follow. depth must be at least 1: with 0 the count of closing braces, depth - 1, would wrap to
  // a huge number.
  for (int i = 0; i < depth - 1; ++i) text += R"({"Not":)";
  text += R"({"QueryString":"q"})";
  text.append(static_cast<std::size_t>(depth - 1), '}');
  return text;
}

TEST(SearchQuery, NestsAtMost127Levels) {
  auto deepest = SearchQuery::from_json(nested_nots(127));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().to_string();
  EXPECT_EQ(deepest->to_json(), nested_nots(127));
  auto too_deep = SearchQuery::from_json(nested_nots(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().to_string().starts_with("recursion limit exceeded"))
      << too_deep.error().to_string();
  // Lists and field objects count too: 63 All levels take 126, the innermost Match two more.
  std::string lists;
  for (int i = 0; i < 63; ++i) lists += R"({"All":[)";
  lists += R"({"Match":{"text":"x"}})";
  for (int i = 0; i < 63; ++i) lists += "]}";
  EXPECT_FALSE(SearchQuery::from_json(lists).has_value());
  // A deep text that is refused costs no more than its own length: a million open brackets.
  EXPECT_FALSE(SearchQuery::from_json(std::string(1'000'000, '[')).has_value());
}

// Random query trees of every variant, written and read back.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  SearchQuery query(int depth) {
    // At depth 0 only kinds 0 to 8 can be drawn, which have no child queries; the other four pass
    // depth - 1 down, so the recursion ends.
    const std::size_t kind = below(depth > 0 ? 13 : 9);
    switch (kind) {
      case 0:
        return Match{field(), text()};
      case 1:
        return Phrase{field(), text(), static_cast<std::uint32_t>(rng_())};
      case 2:
        // The cast keeps the low eight bits, so distances up to 255 occur; the model accepts them.
        return Fuzzy{field(), text(), static_cast<std::uint8_t>(rng_())};
      case 3:
        return Prefix{field(), text()};
      case 4:
        return Wildcard{field(), text()};
      case 5:
        return Regexp{field(), text()};
      case 6:
        return MoreLikeThis{field(), text()};
      case 7: {
        std::vector<std::string> fields;
        for (std::size_t n = below(3); n > 0; --n) fields.push_back(text());
        return MultiMatch{std::move(fields), text(), below(2) == 1};
      }
      case 8:
        return QueryString{text()};
      case 9:
        return All{children(depth)};
      case 10:
        return Any{children(depth)};
      case 11:
        return Not{query(depth - 1)};
      default:
        return Boosted{query(depth - 1), children(depth)};
    }
  }

 private:
  // Gives a value from 0 to n - 1. n must be at least 1, as 0 - 1 wraps round to the largest
  // std::size_t.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string text() {
    // Includes pieces that need escaping or span several bytes. Each is appended whole, so the
    // multi-byte ones are never split and the text stays valid UTF-8.
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "/", "*"};
    std::string out;
    for (std::size_t n = below(6); n > 0; --n) out += pieces[below(pieces.size())];
    return out;
  }
  std::optional<std::string> field() {
    // About one field in three is absent; text() may return an empty string, which must stay
    // distinct from null.
    if (below(3) == 0) return std::nullopt;
    return text();
  }
  std::vector<SearchQuery> children(int depth) {
    std::vector<SearchQuery> out;
    // Up to three children. depth is above 0 here, since query() draws the kinds with children
    // only then.
    for (std::size_t n = below(4); n > 0; --n) out.push_back(query(depth - 1));
    return out;
  }

  std::mt19937 rng_;
};

TEST(SearchQuery, EveryTreeReadsBackAsWritten) {
  // The fixed seed repeats the same trees on each run with the same standard library.
  Generator gen(42);
  for (int i = 0; i < 2000; ++i) {
    // At depth 4 the JSON nests at most 15 levels, four Boosted of three each and then a
    // MultiMatch of three, well below the limit of 127.
    const SearchQuery q = gen.query(4);
    const std::string json = q.to_json();
    auto back = SearchQuery::from_json(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().to_string();
    // Tree and text are compared separately: this finds a lost or altered value, the next line a
    // change in the written form.
    ASSERT_EQ(*back, q) << json;
    ASSERT_EQ(back->to_json(), json);
    const SearchQuery copy = q;  // copies are deep
    ASSERT_EQ(copy, q);
  }
}

}  // namespace
}  // namespace kvoril_fts::query
