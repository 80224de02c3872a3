// Phrase-prefix query: where the expanded word must stand, the expansion bound, the prefix
// end, the prefix-alone range and the doc-set contract of the scorer.

#include "wendrix/query/phrase_prefix_query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "wendrix/query/range_query/range_query.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/text_corpus.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;

// The field can be changed so that a test can aim at one without positions.
Term body_term(std::string_view word, std::uint32_t field = testing::kBody) {
  return Term::from_field_text(Field(field), word);
}

// The result is dereferenced unchecked, so the list must be one the query accepts. Offsets are
// explicit so that a case can leave a gap; in the calls here the last pair has the highest offset
// and is taken as the prefix.
PhrasePrefixQuery prefix_query(const std::vector<std::pair<std::uint64_t, std::string>>& words) {
  PhraseTerms terms;
  for (const auto& [offset, w] : words) terms.emplace_back(offset, body_term(w));
  return *PhrasePrefixQuery::new_with_offset(std::move(terms));
}

TEST(PhrasePrefixQueryTest, WhereTheExpandedWordStands) {
  struct Case {
    std::string doc;
    std::vector<std::pair<std::uint64_t, std::string>> phrase;
    std::uint32_t freq;  // 0: no match
  };
  // With big at 0 and the prefix at 2, "big x apple" matches and "big apple" does not. After two
  // full words the expected counts differ: a prefix at offset 3 is met by "the big apple" and not
  // by "the big x apple". Occurrences add up over the expanded words, so apple and apricot give 2.
  // The last case shows that a word before the prefix is compared whole.
  const std::vector<Case> cases = {
      {"big apple", {{0, "big"}, {1, "ap"}}, 1},
      {"apple big", {{0, "big"}, {1, "ap"}}, 0},
      {"big x apple", {{0, "big"}, {1, "ap"}}, 0},
      {"big x apple", {{0, "big"}, {2, "ap"}}, 1},
      {"big apple", {{0, "big"}, {2, "ap"}}, 0},
      {"the big apple the big apricot", {{0, "the"}, {1, "big"}, {2, "ap"}}, 2},
      {"the big apple", {{0, "the"}, {1, "big"}, {3, "ap"}}, 1},
      {"the big x apple", {{0, "the"}, {1, "big"}, {3, "ap"}}, 0},
      {"the bigger apple", {{0, "the"}, {1, "big"}, {2, "ap"}}, 0},
  };
  for (const Case& c : cases) {
    // The second document puts the words of the phrases into the segment's dictionary, so a scorer
    // exists even where the first document does not match. It adds no match itself: its big is
    // followed by the and x.
    testing::TextCorpus corpus({{c.doc, "apple apricot big the x"}});
    const core::Searcher searcher = corpus.searcher();
    const PhrasePrefixQuery q = prefix_query(c.phrase);
    SCOPED_TRACE(c.doc + " / " + q.debug_string());
    WeightBox w = *q.weight(ScoringMode::enabled(searcher));
    // The cast holds because each phrase here has a full word before the prefix; a prefix alone
    // gets another weight type.
    auto s = *dynamic_cast<const PhrasePrefixWeight&>(*w).phrase_scorer(searcher.segment_reader(0),
                                                                        1.0f);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->doc(), c.freq > 0 ? 0u : END_OF_DOCS);
    if (c.freq == 0) continue;
    EXPECT_EQ(s->phrase_freq(), c.freq);
    Explanation e = *w->explain(searcher.segment_reader(0), 0);
    EXPECT_EQ(e.description(), "Phrase Prefix Scorer");
    EXPECT_EQ(e.value(), s->score());
    // With a single full word before the prefix the score is a flat 1, although scoring is
    // enabled.
    if (c.phrase.size() == 2) EXPECT_EQ(s->score(), 1.0f);
  }
}

TEST(PhrasePrefixQueryTest, ExpansionStopsAtFiftyTermsInByteOrder) {
  std::vector<std::string> texts;
  // Sixty documents hold ap00 to ap59, padded to two digits so that byte order is number order.
  // Each of these words occurs in one document, so the counts below equal the number of words the
  // prefix was expanded to.
  for (int i = 0; i < 60; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "ap%02d", i);
    texts.push_back(std::string("big ") + word);
  }
  testing::TextCorpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  EXPECT_EQ(*prefix_query({{0, "big"}, {1, "ap"}}).count(searcher), 50u);
  // The prefix alone has the same bound.
  EXPECT_EQ(*prefix_query({{0, "ap"}}).count(searcher), 50u);
  // Nothing in the dictionary starts with the prefix: a scorer without matches.
  WeightBox w = *prefix_query({{0, "big"}, {1, "zz"}}).weight(ScoringMode::enabled(searcher));
  EXPECT_EQ((*w->scorer(searcher.segment_reader(0), 1.0f))->doc(), END_OF_DOCS);
}

TEST(PhrasePrefixQueryTest, PrefixEndAndThePrefixAlone) {
  using Bytes = std::vector<std::uint8_t>;
  // The end is the smallest byte string above everything that starts with the prefix: trailing
  // 0xFF bytes are dropped and the last byte left is raised by one, so 61 62 FF gives 61 63. An
  // empty prefix, or one of 0xFF bytes alone, has no such end.
  EXPECT_EQ(prefix_end(Bytes{0x61, 0x62, 0xFF}), (Bytes{0x61, 0x63}));
  EXPECT_EQ(prefix_end(Bytes{0x61}), (Bytes{0x62}));
  EXPECT_EQ(prefix_end(Bytes{}), std::nullopt);
  EXPECT_EQ(prefix_end(Bytes{0xFF, 0xFF}), std::nullopt);

  testing::TextCorpus corpus({{"apple pie", "apricot", "banana"}});
  const core::Searcher searcher = corpus.searcher();
  // On a field without positions, scored or not: the range weight, scoring the boost.
  const PhrasePrefixQuery alone = *PhrasePrefixQuery::new_({body_term("ap", testing::kTitle)});
  WeightBox w = *alone.weight(ScoringMode::enabled(searcher));
  ASSERT_NE(dynamic_cast<InvertedIndexRangeWeight*>(w.get()), nullptr);
  ScorerBox s = *w->scorer(searcher.segment_reader(0), 2.5f);
  std::vector<DocId> seen;
  for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) {
    seen.push_back(d);
    EXPECT_EQ(s->score(), 2.5f);
  }
  EXPECT_EQ(seen, (std::vector<DocId>{0, 1}));
  bool visited = false;
  alone.query_terms([&](const Term&, bool) { visited = true; });
  EXPECT_FALSE(visited);

  // Building this query succeeds because no schema is involved yet; weight refuses it, since a
  // word before the prefix needs positions.
  const PhrasePrefixQuery two = *PhrasePrefixQuery::new_(
      {body_term("big", testing::kTitle), body_term("ap", testing::kTitle)});
  EXPECT_EQ(two.weight(ScoringMode::enabled(searcher)).error().kind(),
            WendrixError::Kind::kSchemaError);
  EXPECT_EQ(PhrasePrefixQuery::new_({}).error().text(),
            "A phrase prefix query is required to have at least one term.");
  EXPECT_EQ(prefix_query({{0, "big"}, {1, "ap"}}).debug_string(),
            "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, "
            "\"big\"))], prefix: (1, Term(field=0, type=Str, \"ap\")), max_expansions: 50 }");
}

TEST(PhrasePrefixQueryTest, ScorerKeepsTheDocSetContract) {
  // The fixed seed repeats the same documents on each run. The word bigger is in the list to catch
  // a full word being matched as a prefix.
  std::mt19937_64 rng(1702);
  const char* words[] = {"the", "big", "apple", "apricot", "bigger"};
  std::vector<std::vector<std::string>> tokens;
  std::vector<std::string> texts;
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> t;
    const int n = 1 + static_cast<int>(rng() % 6);
    std::string text;
    for (int k = 0; k < n; ++k) {
      t.push_back(words[rng() % 5]);
      text += (k ? " " : "") + t.back();
    }
    tokens.push_back(std::move(t));
    texts.push_back(std::move(text));
  }
  testing::TextCorpus corpus({texts});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  for (const std::vector<std::string>& phrase :
       std::vector<std::vector<std::string>>{{"big", "ap"}, {"the", "big", "ap"}}) {
    std::vector<std::pair<std::uint64_t, std::string>> ws;
    for (std::size_t i = 0; i < phrase.size(); ++i) ws.emplace_back(i, phrase[i]);
    std::shared_ptr<Weight> w = *prefix_query(ws).weight(ScoringMode::enabled(searcher));
    std::vector<DocId> members;
    for (DocId d = 0; d < tokens.size(); ++d) {
      const auto& t = tokens[d];
      bool found = false;
      // Brute-force reference. The bound adds instead of subtracting, so a text shorter than the
      // phrase ends the loop rather than wrapping below zero. For the tokens the, big, apple and
      // the phrase big, ap the match is at s = 1: token 2 starts with ap and token 1 equals big.
      for (std::size_t s = 0; s + phrase.size() <= t.size() && !found; ++s) {
        found = t[s + phrase.size() - 1].starts_with(phrase.back());
        for (std::size_t k = 0; k + 1 < phrase.size(); ++k) found = found && t[s + k] == phrase[k];
      }
      if (found) members.push_back(d);
    }
    {
      ScorerBox s = *w->scorer(segment, 1.0f);
      std::vector<DocId> got;
      for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) got.push_back(d);
      ASSERT_EQ(got, members);
    }
    testing::check_doc_set_contract({[&segment, w]() -> std::unique_ptr<DocSet> {
                                       return std::move(*w->scorer(segment, 1.0f));
                                     },
                                     members, segment.max_doc()});
  }
}

}  // namespace
}  // namespace wendrix::query
