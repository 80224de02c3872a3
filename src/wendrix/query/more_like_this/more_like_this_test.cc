// More-like-this: the refusals, the bounded and deterministic term selection, the clause boosts
// and the noise-word tests.

#include "wendrix/query/more_like_this/more_like_this.h"

#include <gtest/gtest.h>

#include "wendrix/core/searcher.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/testing/text_corpus.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;
using schema::document::OwnedValue;

// Both frequency floors are 1, so a term that occurs once, in a single document, still qualifies.
// The limit of 25 leads to 26 kept terms, because the selection holds one more than
// max_query_terms; the clause counts in the tests below rest on that.
MoreLikeThis layer_settings() {
  MoreLikeThis mlt;
  mlt.min_doc_frequency = 1;
  mlt.min_term_frequency = 1;
  mlt.max_query_terms = 25;
  mlt.boost_factor = 1.0f;
  return mlt;
}

// Passes the text as a field value instead of a document address, so a test can use a source text
// that is not itself in the corpus.
MoreLikeThisTarget body_text(std::string text) {
  MoreLikeThisTarget::Fields fields;
  fields.emplace_back(Field(testing::kBody),
                      std::vector<OwnedValue>{OwnedValue::str(std::move(text))});
  return MoreLikeThisTarget::document_fields(std::move(fields));
}

// Words w0 .. w39, each in one document; a source with word wK repeated K + 1 times.
struct FortyWords {
  std::vector<std::string> texts;
  std::string source;
  FortyWords() {
    // Each wK stands in one document, so all forty share the same document frequency and the
    // repeat count in the source alone decides their rank. "filler" is in each document but not in
    // the source, so it cannot become a term.
    for (int k = 0; k < 40; ++k) {
      texts.push_back("w" + std::to_string(k) + " filler");
      // The bound is inclusive: w0 is written once and w39 forty times, so no two words tie.
      for (int r = 0; r <= k; ++r) source += "w" + std::to_string(k) + " ";
    }
  }
};

TEST(MoreLikeThisTest, RefusedRequests) {
  testing::TextCorpus corpus({std::vector<std::string>{"a b"}});
  const core::Searcher searcher = corpus.searcher();
  const ScoringMode enabled = ScoringMode::enabled(searcher);
  struct Case {
    MoreLikeThisTarget target;
    bool scoring;
    std::string text;
  };
  // bad_number puts a string into a numeric field. bad_facet starts with a valid facet and then a
  // number, so the refusal has to come from the second value.
  MoreLikeThisTarget::Fields bad_number, bad_facet;
  bad_number.emplace_back(Field(testing::kNum), std::vector<OwnedValue>{OwnedValue::str("1")});
  bad_facet.emplace_back(Field(testing::kTag),
                         std::vector<OwnedValue>{OwnedValue::facet(*schema::Facet::from_text("/a")),
                                                 OwnedValue::u64(3)});
  std::vector<Case> cases;
  // The field list is empty here too, yet the scoring message is expected: the scoring mode has to
  // be checked before the target is looked at.
  cases.push_back({MoreLikeThisTarget::document_fields({}), false,
                   "MoreLikeThisQuery requires to enable scoring."});
  cases.push_back({MoreLikeThisTarget::document_fields({}), true,
                   "Cannot create more like this query on empty field values. The document may "
                   "not have stored fields"});
  cases.push_back({MoreLikeThisTarget::document_fields(bad_number), true, "invalid value"});
  cases.push_back({MoreLikeThisTarget::document_fields(bad_facet), true, "invalid field value"});
  for (const Case& c : cases) {
    const MoreLikeThisQuery q(layer_settings(), c.target);
    // The disabled mode is still given the searcher, so the refusal depends on the mode and not on
    // a missing searcher.
    auto w = q.weight(c.scoring ? enabled : ScoringMode::disabled(searcher.schema(), &searcher));
    // Has to stop the test on failure, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(w.has_value()) << c.text;
    EXPECT_EQ(w.error().text(), c.text);
  }
  // A lone pair without values, or on a field without an inverted index: no clause.
  MoreLikeThisTarget::Fields empty_values, not_indexed;
  // The list holds one pair, so it is not the refused empty list; the pair just yields no terms.
  empty_values.emplace_back(Field(testing::kBody), std::vector<OwnedValue>{});
  not_indexed.emplace_back(Field(testing::kNote), std::vector<OwnedValue>{OwnedValue::str("a")});
  for (auto* fields : {&empty_values, &not_indexed}) {
    const MoreLikeThisQuery q(layer_settings(), MoreLikeThisTarget::document_fields(*fields));
    WeightBox w = *q.weight(enabled);
    // A query without clauses is still a valid weight, and it matches no document, not even "a b".
    EXPECT_EQ(*w->count(searcher.segment_reader(0)), 0u);
  }
}

TEST(MoreLikeThisTest, KeepsTheBestTermsWithRelativeBoosts) {
  const FortyWords words;
  testing::TextCorpus corpus({words.texts});
  const core::Searcher searcher = corpus.searcher();
  const MoreLikeThis mlt = layer_settings();
  TermFrequencies frequencies;
  ASSERT_TRUE(mlt.add_term_frequencies(searcher, Field(testing::kBody),
                                       {OwnedValue::str(words.source)}, frequencies));
  // One entry for each distinct word; the repeats raise the count and add no entries.
  ASSERT_EQ(frequencies.size(), 40u);
  std::vector<ScoreTerm> kept = *mlt.create_score_term(searcher, frequencies);
  const BooleanQuery q = mlt.create_query(kept);
  // 25 + 1 of the 40 terms survive, so w0 to w13 are dropped.
  ASSERT_EQ(q.clauses().size(), 26u);
  EXPECT_EQ(q.minimum_number_should_match(), 1u);
  // Best first: w39 (40 occurrences) down to w14.
  const float best = kept.front().score;
  // Clauses are expected in the order of kept, which is why one index serves both.
  for (std::size_t i = 0; i < q.clauses().size(); ++i) {
    // The reference casts throw if a clause is not a boost around a term query, so a wrong shape
    // fails the test as well.
    const auto& boost = dynamic_cast<const BoostQuery&>(*q.clauses()[i].second);
    const auto& term = dynamic_cast<const TermQuery&>(boost.query());
    EXPECT_EQ(term.term(),
              Term::from_field_text(Field(testing::kBody), "w" + std::to_string(39 - i)));
    // The floats are compared exactly, so the expected value is computed as score times factor,
    // then divided by best. Another order of operations could round differently. The best term
    // gets exactly 1.
    EXPECT_EQ(boost.boost(), i == 0 ? 1.0f : kept[i].score * 1.0f / best);
  }
  // Unset factor: plain term clauses.
  MoreLikeThis plain = mlt;
  // Without a factor the term query is the clause itself, with no boost wrapped around it.
  plain.boost_factor.reset();
  EXPECT_NE(dynamic_cast<const TermQuery*>(plain.create_query(kept).clauses()[0].second.get()),
            nullptr);
  // The whole request: documents holding a kept term.
  const MoreLikeThisQuery query(mlt, body_text(words.source));
  WeightBox w = *query.weight(ScoringMode::enabled(searcher));
  // One matching clause is enough and each kept word is in its own document, so 26 terms give 26
  // documents.
  EXPECT_EQ(*w->count(searcher.segment_reader(0)), 26u);
}

TEST(MoreLikeThisTest, TiesAtTheCutOffAreChosenByTermBytes) {
  std::vector<std::string> texts;
  const std::vector<std::string> tied = {"delta", "alpha", "echo", "charlie", "bravo"};
  // One word per document and one occurrence each in the source give all five words the same
  // score.
  for (const std::string& w : tied) texts.push_back(w);
  testing::TextCorpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  MoreLikeThis mlt = layer_settings();
  mlt.max_query_terms = 1;  // keeps two
  for (int round = 0; round < 3; ++round) {
    std::string source;
    // Rotates the source: round 0 begins with delta, round 1 with alpha, round 2 with echo. The
    // selection must not change with the order in which terms are met.
    for (std::size_t i = 0; i < tied.size(); ++i) source += tied[(i + round) % tied.size()] + " ";
    TermFrequencies frequencies;
    ASSERT_TRUE(mlt.add_term_frequencies(searcher, Field(testing::kBody), {OwnedValue::str(source)},
                                         frequencies));
    std::vector<ScoreTerm> kept = *mlt.create_score_term(searcher, frequencies);
    ASSERT_EQ(kept.size(), 2u);
    // Among equal scores the smallest term bytes win, so alpha and bravo stay in each round,
    // although delta is indexed first.
    EXPECT_EQ(kept[0].term, Term::from_field_text(Field(testing::kBody), "alpha"));
    EXPECT_EQ(kept[1].term, Term::from_field_text(Field(testing::kBody), "bravo"));
  }
}

TEST(MoreLikeThisTest, NoiseWordsAndNumberWords) {
  MoreLikeThis mlt;
  // Equal bounds leave only words of length 3, which shows that both limits are inclusive: "abc"
  // passes while "ab" and "abcd" do not.
  mlt.min_word_length = 3;
  mlt.max_word_length = 3;
  // Stop words are compared with case: "The" is noise, while "the" has an allowed length and
  // passes.
  mlt.stop_words = {"The"};
  struct Case {
    const char* word;
    bool noise;
  };
  for (const Case& c : {Case{"", true}, Case{"ab", true}, Case{"abc", false}, Case{"abcd", true},
                        Case{"the", false}, Case{"The", true}}) {
    EXPECT_EQ(mlt.is_noise_word(c.word), c.noise) << c.word;
  }
  EXPECT_EQ(f64_word(2.0), "2");
  EXPECT_EQ(f64_word(0.5), "0.5");
  // The sign of zero has to survive, although -0.0 compares equal to 0.0.
  EXPECT_EQ(f64_word(-0.0), "-0");
  EXPECT_EQ(f64_word(std::nan("")), "NaN");
  EXPECT_EQ(f64_word(-INFINITY), "-inf");
  // Numbers are tested by their decimal text; dates never are.
  testing::TextCorpus corpus({std::vector<std::string>{"a"}});
  const core::Searcher searcher = corpus.searcher();
  MoreLikeThis numbers;
  numbers.min_word_length = 3;
  TermFrequencies frequencies;
  // "42" has two digits and falls under the minimum length of 3, while "420" is kept.
  ASSERT_TRUE(numbers.add_term_frequencies(
      searcher, Field(testing::kNum), {OwnedValue::u64(42), OwnedValue::u64(420)}, frequencies));
  // 5.1 and 5.9 seconds are both cut down to second 5, so the two dates become one term counted
  // twice.
  ASSERT_TRUE(numbers.add_term_frequencies(
      searcher, Field(testing::kWhen),
      {OwnedValue::date(wendrix_common::DateTime::from_timestamp_nanos(5'100'000'000)),
       OwnedValue::date(wendrix_common::DateTime::from_timestamp_nanos(5'900'000'000))},
      frequencies));
  // The boolean is accepted without an error but adds no term, so the expected map has no entry
  // for it.
  ASSERT_TRUE(numbers.add_term_frequencies(searcher, Field(testing::kFlag),
                                           {OwnedValue::boolean(true)}, frequencies));
  TermFrequencies want = {{Term::from_field_u64(Field(testing::kNum), 420), 1},
                          {Term::from_field_date(Field(testing::kWhen),
                                                 wendrix_common::DateTime::from_timestamp_secs(5)),
                           2}};
  // Comparing the whole map also catches terms that should not have been added.
  EXPECT_EQ(frequencies, want);
}

}  // namespace
}  // namespace wendrix::query
