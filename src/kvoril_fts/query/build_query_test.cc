/*
 * Checks what build_query makes of a SearchQuery in three ways: by the debug string of the built
 * query, by the rows it finds, and by how a CollectCheck stops it. The fixture opens one real
 * index per test, and build() runs a query against that index and its field view. Expected trees
 * are put together by hand from small helpers and compared as text, so clause order and nesting
 * count as well as content. Tests that search put their rows first, commit, and only then search.
 * The last test needs no index and covers regular expression escaping alone.
 */
#include "kvoril_fts/query/build_query.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/test_temp_dir.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/search_index_test_support.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/disjunction_max_query.h"
#include "wendrix/query/empty_query.h"
#include "wendrix/query/fuzzy_query/fuzzy_query.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/term_query.h"

namespace kvoril_fts::query {
namespace {

namespace wq = wendrix::query;
using index::SearchIndex;
using index::testing::key_bytes;
using wendrix::schema::Field;
using wendrix::schema::Term;

// title 2 (text), title.keyword 3, body 4 (text), price 5 (long).
constexpr Field kTitle(2);
constexpr Field kBody(4);

// Takes the text as the finished term, with no analyzer in between. Callers therefore write what
// analysis would leave: "red" for title and body, but "Red" for title.keyword.
QueryBox term(Field field, std::string_view text) {
  return std::make_unique<wq::TermQuery>(Term::from_field_text(field, text),
                                         wendrix::schema::IndexRecordOption::kWithFreqs);
}
// The second argument is 1 here, while the "not" and "boosted" cases, which hold a Must clause,
// pass 0. The nested queries inside those cases still come from this helper and keep their 1.
QueryBox should_all(std::vector<QueryBox> queries) {
  std::vector<wq::BooleanQuery::Clause> clauses;
  for (auto& q : queries) clauses.emplace_back(wq::Occur::Should, std::move(q));
  return std::make_unique<wq::BooleanQuery>(std::move(clauses), 1);
}
// Each word's position is its index in the list and the slop is 0, so only the words side by side
// in this order match.
QueryBox phrase(Field field, std::vector<std::string_view> words) {
  wq::PhraseTerms terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    terms.emplace_back(i, Term::from_field_text(field, words[i]));
  }
  return std::make_unique<wq::PhraseQuery>(
      *wq::PhraseQuery::new_with_offset_and_slop(std::move(terms), 0));
}
// The 0.0f is the tie breaker: the fields that are not the best one add nothing to a document's
// score.
QueryBox dis_max(std::vector<QueryBox> queries) {
  return std::make_unique<wq::DisjunctionMaxQuery>(std::move(queries), 0.0f);
}
QueryBox regex(Field field, std::string_view pattern) {
  return std::make_unique<wq::RegexQuery>(*wq::RegexQuery::from_pattern(pattern, field));
}
// QueryBox is a unique_ptr and cannot be copied, so a braced vector initializer would not compile.
// The pack is moved in one by one instead, from left to right, which keeps the clause order that
// the debug strings show.
template <class... Q>
std::vector<QueryBox> list(Q... queries) {
  std::vector<QueryBox> out;
  (out.push_back(std::move(queries)), ...);
  return out;
}

class BuildQueryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why the tests use index_
  // without looking whether it is set. The options decide the field numbers above: title.keyword
  // takes 3 and so moves body to 4.
  void SetUp() override {
    std::vector<std::string> columns{"title", "body", "price"};
    std::vector<std::pair<std::string, std::string>> options{
        {"title.keyword", "true"}, {"price.type", "long"}, {"synonyms", "nyc, new york"}};
    auto config = SearchIndexConfig::from_declaration(columns, options);
    ASSERT_TRUE(config.has_value());
    auto opened = SearchIndex::open(tmp_.path, *config, 16'777'216, {.num_cpus = 1});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    index_.emplace(std::move(*opened));
  }

  // The QueryFields is a temporary that only borrows from the index. It lives until build_query
  // returns, which is as long as the call needs it.
  Result<QueryBox> build(const SearchQuery& query) const {
    return build_query(index_->index(), QueryFields::of(*index_), query);
  }
  // Success and failure both come back as one string, so a single table can hold expected queries
  // next to expected error texts.
  std::string debug(const SearchQuery& query) const {
    auto built = build(query);
    return built ? (*built)->debug_string() : built.error().to_string();
  }

  // Members are destroyed in reverse order, so index_ goes before the directory it was opened in.
  // Keep tmp_ declared first.
  base::testing::TempDir tmp_;
  std::optional<SearchIndex> index_;
};

TEST_F(BuildQueryTest, SearchQueriesBecomeLibraryQueries) {
  struct Case {
    std::string name;
    SearchQuery query;
    std::string expected;  // a debug form, or the error text
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, SearchQuery query, std::string expected) {
    cases.push_back({std::move(name), std::move(query), std::move(expected)});
  };
  // One above kMaxFuzzyDistance is refused; the next case shows that 2 itself is still accepted.
  add("fuzzy distance 3", Fuzzy{"title", "x", 3}, "fuzzy distance 3 exceeds the maximum of 2");
  add("fuzzy distance 2", Fuzzy{"body", "x", 2},
      should_all(list(QueryBox(std::make_unique<wq::FuzzyTermQuery>(
                     Term::from_field_text(kBody, "x"), 2, true))))
          ->debug_string());
  // The dot of the prefix is text and gets a backslash; the ".*" after it is appended by the
  // builder and stays an operator.
  add("prefix escapes", Prefix{"title", "a.b"}, regex(kTitle, "a\\.b.*")->debug_string());
  // The letter is two bytes in UTF-8 and must reach the pattern whole and without a backslash.
  add("prefix of a non-ASCII letter", Prefix{"title", "\xc3\xa9"},
      regex(kTitle, "\xc3\xa9.*")->debug_string());
  // "?" becomes "." and "*" becomes ".*", so "f?o*" gives "f.o.*". Other characters are literals,
  // as the "+" in the next case shows.
  add("wildcard", Wildcard{"title", "f?o*"}, regex(kTitle, "f.o.*")->debug_string());
  add("wildcard escapes", Wildcard{"title", "a+b"}, regex(kTitle, "a\\+b")->debug_string());
  // The expected text stops at ": " because the library's own message follows; the loop below then
  // compares only the start.
  add("regexp refused", Regexp{"title", "("}, "invalid pattern '(': ");
  add("long column", Match{"price", "7"},
      "column 'price' is declared Long \u2014 text predicates need a text or keyword column");
  add("unknown column", Match{"colour", "red"},
      "column 'colour' is not covered by the search index");
  // title resolves, but one unknown column still fails the whole query instead of being passed
  // over.
  add("multi match with one unknown column", MultiMatch{{"title", "colour"}, "x", false},
      "column 'colour' is not covered by the search index");
  // "NYC" is analyzed to nyc, which is in the synonym group. The alternative of two words joins as
  // a phrase, so a title with "new" and "york" apart is no match through it.
  add("synonym word", Match{"title", "NYC"},
      should_all(list(term(kTitle, "nyc"), phrase(kTitle, {"new", "york"})))->debug_string());
  // In the other direction the words of the text itself remain separate terms, and only the
  // alternative nyc is added, as a plain term because it is one word.
  add("synonym phrase", Match{"title", "New York"},
      should_all(list(term(kTitle, "new"), term(kTitle, "york"), term(kTitle, "nyc")))
          ->debug_string());
  // Analysis leaves no token, and the result matches nothing rather than everything.
  add("only punctuation", Match{"title", "!!"}, wq::EmptyQuery().debug_string());
  add("phrase of one word", Phrase{"body", "Shoes", 0}, term(kBody, "shoes")->debug_string());
  // The outer level has one clause per word and the inner dis-max picks the best field for that
  // word. The per-field case below nests the other way round: a dis-max over fields, each with its
  // own boolean query.
  add("term centric", MultiMatch{{"title", "body"}, "red shoes", true},
      should_all(list(dis_max(list(term(kTitle, "red"), term(kBody, "red"))),
                      dis_max(list(term(kTitle, "shoes"), term(kBody, "shoes")))))
          ->debug_string());
  add("multi match per field", MultiMatch{{"title", "body"}, "red", false},
      dis_max(list(should_all(list(term(kTitle, "red"))), should_all(list(term(kBody, "red")))))
          ->debug_string());
  // An empty list of fields matches nothing. This differs from a Match whose field is absent,
  // which searches all text fields.
  add("multi match without fields", MultiMatch{{}, "red", true}, wq::EmptyQuery().debug_string());
  // The empty conjunction holds for all documents, and the empty disjunction below for none.
  add("empty all", All{}, wq::AllQuery().debug_string());
  add("empty any", Any{}, wq::EmptyQuery().debug_string());
  {
    // MustNot only takes documents away from what other clauses match, so the negation needs the
    // AllQuery as the set to subtract from.
    std::vector<wq::BooleanQuery::Clause> clauses;
    clauses.emplace_back(wq::Occur::Must, std::make_unique<wq::AllQuery>());
    clauses.emplace_back(wq::Occur::MustNot, should_all(list(term(kBody, "red"))));
    add("not", Not{SearchQuery(Match{"body", "red"})},
        wq::BooleanQuery(std::move(clauses), 0).debug_string());
  }
  {
    // The Must clause alone decides which documents match; the Should clause can only add to the
    // score of those that also hold "blue".
    std::vector<wq::BooleanQuery::Clause> clauses;
    clauses.emplace_back(wq::Occur::Must, should_all(list(term(kBody, "red"))));
    clauses.emplace_back(wq::Occur::Should, should_all(list(term(kBody, "blue"))));
    add("boosted", Boosted{SearchQuery(Match{"body", "red"}), {SearchQuery(Match{"body", "blue"})}},
        wq::BooleanQuery(std::move(clauses), 0).debug_string());
  }
  // The first child builds without trouble, yet its query is dropped and only the error of the
  // second comes back.
  add("child error ends the build",
      All{{SearchQuery(Match{"body", "x"}), SearchQuery(Fuzzy{"body", "x", 9})}},
      "fuzzy distance 9 exceeds the maximum of 2");
  add("query string error", QueryString{"colour:red"}, "invalid search query: ");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = debug(c.query);
    // A trailing ": " marks an expected text as a prefix. A complete expected text must therefore
    // not end that way, or it would be compared too loosely.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(BuildQueryTest, BoostIsNeutralWithinOneFloatEpsilon) {
  struct Case {
    float boost;
    bool wrapped;
  };
  // 1.0000001f is the next float above 1, exactly one epsilon away; that is not below
  // kBoostEpsilon, so it is wrapped. 0.99999994f is the next float below 1, only half an epsilon
  // away, and counts as neutral.
  for (const Case c :
       {Case{1.0f, false}, Case{1.0000001f, true}, Case{0.99999994f, false}, Case{2.0f, true}}) {
    // The boost is changed in a vector of the test's own, and the span in fields points into it,
    // so it has to outlive the build_query call. With analyzers left empty, no ready-built
    // analyzer is handed in.
    std::vector<FieldRuntime> runtimes = index_->runtimes();
    runtimes[2].boost = c.boost;  // body
    const QueryFields fields{.runtimes = runtimes, .synonyms = {}};
    auto built = build_query(index_->index(), fields, Match{"body", "red"});
    ASSERT_TRUE(built.has_value());
    const std::string inner = should_all(list(term(kBody, "red")))->debug_string();
    EXPECT_EQ((*built)->debug_string(),
              c.wrapped
                  ? wq::BoostQuery(should_all(list(term(kBody, "red"))), c.boost).debug_string()
                  : inner)
        << c.boost;
  }
}

TEST_F(BuildQueryTest, AllTextFieldsWhenNoFieldIsNamed) {
  auto built = build(Match{std::nullopt, "Red"});
  ASSERT_TRUE(built.has_value());
  // The long column price is left out. title.keyword keeps "Red" as written, while the two text
  // fields look for "red".
  EXPECT_EQ((*built)->debug_string(), dis_max(list(should_all(list(term(kTitle, "red"))),
                                                   should_all(list(term(Field(3), "Red"))),
                                                   should_all(list(term(kBody, "red")))))
                                          ->debug_string());
  auto mlt = build(MoreLikeThis{"body", "red shoes"});
  ASSERT_TRUE(mlt.has_value());
  EXPECT_TRUE((*mlt)->debug_string().starts_with("ForceScoring(MoreLikeThisQuery"))
      << (*mlt)->debug_string();
}

TEST_F(BuildQueryTest, BuiltQueriesFindTheRows) {
  auto put = [&](std::string_view key, std::string title, std::string body) {
    ASSERT_TRUE(index_->put(key_bytes(key), index::testing::row(std::move(title), std::move(body)),
                            {1, 0}));
  };
  put("1", "Trip to New York", "red shoes and a hat");
  put("2", "NYC guide", "blue shoes");
  put("3", "Paris", "red hat");
  ASSERT_TRUE(index_->commit());
  const auto searcher = index_->reader().searcher();
  // gtest's ASSERT macros need a function that returns void, so this lambda uses EXPECT and
  // returns 999 on failure, a count that no expectation below asks for.
  auto count = [&](const SearchQuery& q) -> std::uint64_t {
    auto built = build(q);
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    if (!built) return 999;
    auto n = (*built)->count(searcher);
    EXPECT_TRUE(n.has_value()) << n.error().to_string();
    return n.value_or(999);
  };
  EXPECT_EQ(count(Match{"title", "nyc"}), 2u);  // the synonym finds "New York" too
  // Only row 1 has the two words side by side; row 2 has "shoes" and row 3 has "red", each without
  // the other.
  EXPECT_EQ(count(Phrase{"body", "red shoes", 0}), 1u);
  EXPECT_EQ(count(Prefix{"body", "sho"}), 2u);
  EXPECT_EQ(count(Wildcard{"body", "h?t"}), 2u);
  // "shoos" is one substitution away from "shoes", which rows 1 and 2 contain.
  EXPECT_EQ(count(Fuzzy{"body", "shoos", 1}), 2u);
  // One word in either field is enough: row 3 matches on both "paris" and "hat", row 1 on "hat"
  // alone.
  EXPECT_EQ(count(MultiMatch{{"title", "body"}, "paris hat", true}), 2u);
  EXPECT_EQ(count(Not{SearchQuery(Match{"body", "red"})}), 1u);
  EXPECT_EQ(count(All{{SearchQuery(Match{"body", "red"}), SearchQuery(Match{"body", "hat"})}}), 2u);
  EXPECT_EQ(count(All{}), 3u);
  EXPECT_EQ(count(Any{}), 0u);
  EXPECT_EQ(count(QueryString{"body:blue OR title:paris"}), 2u);
  EXPECT_EQ(count(Match{"title.keyword", "Paris"}), 1u);
}

// A word repeated in a text is one clause boosted by its count: the same hits in the same order
// with the scores of the clause repeated, and a text of any number of repeats builds one clause.
// A query of more distinct terms than the cap, counted over all its predicates, is refused.
TEST_F(BuildQueryTest, RepeatedWordsScoreAsTheirCopiesAndDistinctTermsAreCapped) {
  const std::vector<std::string> words = {"red", "blue", "shoes", "hat", "green"};
  // Row i gets 1 to 7 words, stepping through the list by 1 to 4. These steps share no factor with
  // 5, so a word returns only after all five were used, and rows of 6 or 7 words repeat some. Row
  // 5, for example, is "red shoes green blue hat red". Length and word frequency thus both vary
  // the scores.
  for (int i = 0; i < 40; ++i) {
    std::string body;
    for (int w = 0; w < 1 + i % 7; ++w) body += words[(i * 3 + w * (i % 4 + 1)) % 5] + " ";
    ASSERT_TRUE(index_->put(key_bytes(std::to_string(i)), index::testing::row("t", body), {1, 0}));
  }
  ASSERT_TRUE(index_->commit());
  const auto searcher = index_->reader().searcher();
  using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
  // There is room for 100 results and only 40 rows, so the ranking holds every match and none is
  // cut off at the end.
  auto ranked = [&](const wq::Query& q) {
    auto found = searcher.search(q, Top(0, 100));
    EXPECT_TRUE(found.has_value());
    return found.value_or(Top::Fruit{});
  };
  // The index has a synonym group, so a run of one word counts once: red comes three times.
  auto built = build(Match{"body", "red red shoes red blue red"});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  // Clauses stand in the order in which the words first occur. A word that counts once gets no
  // BoostQuery around it.
  EXPECT_EQ((*built)->debug_string(),
            should_all(list(QueryBox(std::make_unique<wq::BoostQuery>(term(kBody, "red"), 3.0f)),
                            term(kBody, "shoes"), term(kBody, "blue")))
                ->debug_string());
  const QueryBox copies =
      should_all(list(term(kBody, "red"), term(kBody, "shoes"), term(kBody, "red"),
                      term(kBody, "blue"), term(kBody, "red")));
  // Every match scores as with the copies, up to float rounding (the boost multiplies where the
  // copies add), so the ranking differs at most between documents within rounding of each other.
  const auto got = ranked(**built);
  const auto want = ranked(*copies);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_GE(got.size(), 20u);
  std::map<std::uint32_t, float> want_by_doc;
  for (const auto& [score, address] : want) want_by_doc[address.doc_id] = score;
  // The comparison by rank still passes when two documents with nearly equal scores swap places.
  // The comparison by document then makes sure that each score belongs to the right one.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].first, want[i].first) << "rank " << i;
    ASSERT_TRUE(want_by_doc.contains(got[i].second.doc_id));
    EXPECT_FLOAT_EQ(got[i].first, want_by_doc[got[i].second.doc_id]) << "doc " << got[i].second.doc_id;
  }

  // The two words alternate, so no run of one word is collapsed and each counts 150,000 times. The
  // text has far more words than kMaxQueryTerms but only two distinct ones, and so it is accepted.
  std::string repeated;
  for (int i = 0; i < 300000; ++i) repeated += i % 2 == 0 ? "red " : "blue ";
  auto two = build(Match{"body", repeated});
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(
      (*two)->debug_string(),
      should_all(list(QueryBox(std::make_unique<wq::BoostQuery>(term(kBody, "red"), 150000.0f)),
                      QueryBox(std::make_unique<wq::BoostQuery>(term(kBody, "blue"), 150000.0f))))
          ->debug_string());

  // Exactly kMaxQueryTerms distinct words, which is still allowed. The space after the last word
  // keeps "one_more" below from melting into it.
  std::string distinct;
  for (std::size_t i = 0; i < kMaxQueryTerms; ++i) distinct += "w" + std::to_string(i) + " ";
  EXPECT_TRUE(build(Match{"body", distinct}).has_value());
  const std::string refused = "a search query takes at most 16384 distinct terms";
  struct Case {
    std::string name;
    SearchQuery query;
  };
  // In the second case "w0" already occurs in the body text, yet for title it counts again, which
  // makes 16384 + 1.
  const std::vector<Case> over = {
      {"one text", Match{"body", distinct + "one_more"}},
      {"two predicates", All{{SearchQuery(Match{"body", distinct}),
                              SearchQuery(Match{"title", "w0"})}}},
  };
  for (const Case& c : over) {
    auto r = build(c.query);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), FtsError::Kind::kUnsupported) << c.name;
    EXPECT_EQ(r.error().to_string(), refused) << c.name;
  }
  // The tally belongs to one build: the next one starts from none.
  EXPECT_TRUE(build(Match{"body", distinct}).has_value());
}

// The statement's check runs while the library works without handing over matches: building
// each fuzzy word's automaton, expanding it against the dictionary, building each clause's
// scorer, and scoring documents a ranked search passes over. None of that reaches the per-match
// count here: the index holds far fewer matches than a check interval, or all but one score alike
// and so never beat the pruning threshold of the best one.
TEST_F(BuildQueryTest, TheCheckStopsSearchesThatHandOverNoMatchesMeanwhile) {
  // i * 8 + w runs from 0 to 2399, and 7919 shares no factor with 100000, so the 2,400 numbers are
  // all different and each word enters the dictionary once.
  for (int i = 0; i < 300; ++i) {
    std::string body;
    for (int w = 0; w < 8; ++w) body += "mem" + std::to_string((i * 8 + w) * 7919 % 100000) + " ";
    ASSERT_TRUE(
        index_->put(key_bytes("d" + std::to_string(i)), index::testing::row("t", body), {1, 0}));
  }
  // Row 2500 holds the word three times and is the single best match. It sits in the middle, so
  // many rows come before it and many after. The body "x" keeps these rows away from the fuzzy
  // words.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(index_->put(key_bytes("s" + std::to_string(i)),
                            index::testing::row(i == 2500 ? "same same same" : "same", "x"),
                            {1, 0}));
  }
  ASSERT_TRUE(index_->commit());
  std::string words;
  // 200 different words give 200 fuzzy clauses. "memry12" is two deletions away from "mem12", so
  // distance 2 just reaches words of the dictionary's form.
  for (int i = 0; i < 200; ++i) words += "memry" + std::to_string(i) + " ";
  struct Case {
    std::string name;
    SearchQuery query;
    bool ranked;
    std::uint64_t at_least;  // calls of a search that runs to its end
  };
  const std::vector<Case> cases = {
      // At least one call between each two of the 200 clause scorer builds.
      {"ranked 200-word fuzzy", Fuzzy{"body", words, 2}, true, 200},
      {"counted 200-word fuzzy", Fuzzy{"body", words, 2}, false, 200},
      // One clause: the calls come from the walk of the 2,400-word dictionary alone.
      {"one fuzzy word", Fuzzy{"body", "mem12345", 2}, false, 2},
      // One best of 5,000: the others are scored, and handed over only until it is found.
      {"ranked behind one best", Match{"title", "same"}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error of the search, none when it ran to its end.
    auto run = [&]() -> std::optional<std::string> {
      // Ranked cases ask for the single best row, which lets the search pass over documents that
      // cannot beat it; the others collect the keys of all matches.
      if (c.ranked) {
        auto top = index_->search_top(c.query, 1);
        if (!top) return top.error().to_string();
        return std::nullopt;
      }
      auto keys = index_->search_keys(c.query);
      if (!keys) return keys.error().to_string();
      return std::nullopt;
    };
    std::uint64_t calls = 0;
    {
      // The comma expression counts the call and then lets the search go on. This first run finds
      // out how many calls a complete search makes, and the stop points below are derived from
      // that number.
      CollectCheckScope scope([&] { return ++calls, true; });
      const auto error = run();
      ASSERT_FALSE(error.has_value()) << *error;
    }
    EXPECT_GE(calls, c.at_least);
    // Stops at the first, a middle and the last call; with 200 calls these are 1, 101 and 200. The
    // last one relies on the same search making the same number of calls each time.
    for (const std::uint64_t stop_at : {std::uint64_t{1}, calls / 2 + 1, calls}) {
      std::uint64_t made = 0;
      // Returns false on call number stop_at: with stop_at 1, the very first call already stops
      // the search.
      CollectCheckScope scope([&] { return ++made < stop_at; });
      const auto error = run();
      ASSERT_TRUE(error.has_value()) << "stop at " << stop_at;
      EXPECT_NE(error->find(kCollectStopped), std::string::npos) << *error;
      // Stopped at once: no call after the one that said stop.
      EXPECT_EQ(made, stop_at);
    }
  }
  // Each word's automaton is built with the query's weight, before any segment is searched.
  std::uint64_t calls = 0;
  // The 100th call says stop, halfway through the 200 words. The scope must be alive while build()
  // runs, because that is when the query receives its check.
  CollectCheckScope scope([&] { return ++calls < 100; });
  auto built = build(Fuzzy{"body", words, 2});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto searcher = index_->reader().searcher();
  // Only the weight is made and nothing is collected, so the failure has to come from this step.
  auto weight = (*built)->weight(wq::ScoringMode::enabled(searcher));
  ASSERT_FALSE(weight.has_value());
  EXPECT_NE(weight.error().to_string().find(kCollectStopped), std::string::npos)
      << weight.error().to_string();
  // Exactly 100: the remaining words are not tried after the check said stop.
  EXPECT_EQ(calls, 100u);
}

TEST(PushRegexLiteral, EscapesExactlyTheEscapeSet) {
  std::string pattern;
  for (char c : std::string_view(kRegexEscapeSet)) push_regex_literal(pattern, {&c, 1});
  std::string expected;
  for (char c : std::string_view(kRegexEscapeSet)) expected += std::string("\\") + c;
  EXPECT_EQ(pattern, expected);
  // The loop above takes its expectation from the set itself and would still pass if a character
  // were dropped from it. The fixed size notices that.
  EXPECT_EQ(kRegexEscapeSet.size(), 20u);
  std::string plain;
  push_regex_literal(plain, "a");
  // Both bytes go in with one call, as push_regex_literal takes a whole UTF-8 sequence as its
  // character.
  push_regex_literal(plain, "\xc3\xa9");
  EXPECT_EQ(plain, "a\xc3\xa9");
}

}  // namespace
}  // namespace kvoril_fts::query
