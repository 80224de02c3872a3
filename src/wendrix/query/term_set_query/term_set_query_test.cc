// Term-set query: de-duplication, one clause per field, the empty set, prefix-related keys and
// the schema check.

#include "wendrix/query/term_set_query/term_set_query.h"

#include <gtest/gtest.h>

#include "wendrix/query/automaton_weight/automaton_weight.h"
#include "wendrix/query/regex_query/regex_query.h"
#include "wendrix/testing/text_corpus.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;

Term in_body(std::string_view w) { return Term::from_field_text(Field(testing::kBody), w); }
Term in_title(std::string_view w) { return Term::from_field_text(Field(testing::kTitle), w); }

// Collects the matching ids of the first segment only, which is enough because each corpus here is
// read as a single segment.
std::vector<DocId> matches(const Query& q, const core::Searcher& searcher) {
  WeightBox w = *q.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  ScorerBox s = *w->scorer(searcher.segment_reader(0), 1.0f);
  std::vector<DocId> out;
  for (DocId d = s->doc(); d != END_OF_DOCS; d = s->advance()) out.push_back(d);
  return out;
}

TEST(TermSetQueryTest, MatchesAnyTermOfItsField) {
  // Each text goes to both body and title; title terms are checked through other words.
  testing::TextCorpus corpus({{"ab", "abc", "abd", "x", "y ab", "z"}});
  const core::Searcher searcher = corpus.searcher();
  using Docs = std::vector<DocId>;
  struct Case {
    std::vector<Term> terms;
    Docs want;
  };
  // "ab" is a prefix of "abc", and both must match without letting in "abd": documents 0 and 4
  // hold "ab", document 1 holds "abc". Repeating a term changes nothing. The third case joins a
  // body clause (document 3) with a title clause (document 5). An unknown word and an empty set
  // both match nothing.
  const std::vector<Case> cases = {
      {{in_body("ab"), in_body("abc")}, {0, 1, 4}},
      {{in_body("abc"), in_body("abc"), in_body("abc")}, {1}},
      {{in_body("x"), in_title("z")}, {3, 5}},
      {{in_body("nowhere")}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const TermSetQuery q(c.terms);
    SCOPED_TRACE(q.debug_string());
    EXPECT_EQ(matches(q, searcher), c.want);
  }
  // Three terms go in and two remain, one under each of two fields, so the visitor is called
  // twice.
  const TermSetQuery dup({in_body("abc"), in_body("abc"), in_title("z")});
  std::vector<std::string> visited;
  dup.query_terms([&](const Term& t, bool positions) {
    EXPECT_FALSE(positions);
    visited.push_back(t.debug_string());
  });
  EXPECT_EQ(visited.size(), 2u);
  EXPECT_EQ(dup.terms_map().size(), 2u);
  // One field: the clause's own scorer, scoring the boost.
  WeightBox w = *TermSetQuery({in_body("ab")}).weight(ScoringMode::enabled(searcher));
  ScorerBox s = *w->scorer(searcher.segment_reader(0), 3.0f);
  // Scoring is enabled here, yet the score is just the boost of 3. It can be read at once because
  // the scorer already stands on document 0.
  EXPECT_EQ(s->score(), 3.0f);
}

TEST(TermSetQueryTest, RefusesFieldsWithoutAnInvertedIndex) {
  testing::TextCorpus corpus({std::vector<std::string>{"a"}});
  const core::Searcher searcher = corpus.searcher();
  const TermSetQuery q({Term::from_field_text(Field(testing::kNote), "f")});
  // The refusal comes from building the weight, before any segment is read.
  EXPECT_EQ(q.weight(ScoringMode::enabled(searcher)).error().to_string(),
            "Schema error: 'Field \"note\" is not indexed.'");
}

TEST(AutomatonWeightTest, ExplainAndEmptySegments) {
  testing::TextCorpus corpus({std::vector<std::string>{"ab", "cd"}});
  const core::Searcher searcher = corpus.searcher();
  const index::SegmentReader& segment = searcher.segment_reader(0);
  WeightBox w = *RegexQuery::from_pattern("ab", Field(testing::kBody))
                     ->weight(ScoringMode::enabled(searcher));
  // This pins the weight's type, so the expectations below are known to exercise AutomatonWeight,
  // the same template that term sets use.
  ASSERT_NE(dynamic_cast<AutomatonWeight<wendrix_fst::regex::Regex>*>(w.get()), nullptr);
  Explanation e = *w->explain(segment, 0);
  EXPECT_EQ(e.description(), "AutomatonScorer");
  // An automaton match scores a constant 1 even with scoring enabled, so the explanation has no
  // details to list.
  EXPECT_EQ(e.value(), 1.0f);
  EXPECT_FALSE(e.details().has_value());
  // Document 1 holds only "cd". The weight gives this error for a document that is in the segment
  // but does not match the pattern.
  EXPECT_EQ(w->explain(segment, 1).error().text(), "Document does not exist");
  EXPECT_EQ(*w->count(segment), 1u);
}

}  // namespace
}  // namespace wendrix::query
